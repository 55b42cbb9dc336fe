#!/usr/bin/env bash
# Sets up this checkout on a fresh Debian machine, idempotently: the Debian packages the build
# needs, a virtual environment in .venv, and KestrineCore built and installed into it (the CMake
# tree stays in build/py, so the C++ tests and benchmarks are built once with the module).
# Usage: bash scripts/setup.sh [extra ...]   (extras of pyproject.toml, e.g. test examples;
# docs for the documentation, which scripts/build_docs.sh builds)
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"

missing=()
# chromium: the interactive report's tests open it in a real (headless) browser.
for pkg in g++ libfmt-dev rapidjson-dev libgtest-dev libbenchmark-dev chromium; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    echo "Installing Debian packages: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

python=$(command -v python3.11 || command -v python3)
if [ ! -x .venv/bin/python ]; then
    "$python" -m venv .venv
fi
pip=(.venv/bin/python -m pip install --quiet --disable-pip-version-check)
"${pip[@]}" "pybind11>=2.10,<2.12" "scikit-build-core>=0.9" ninja "cmake>=3.18"

extras=$(IFS=,; echo "${*:-}")
package="."
[ -n "$extras" ] && package=".[${extras}]"
"${pip[@]}" --no-build-isolation \
    -Cbuild-dir=build/py \
    -Ccmake.define.KESTRINE_TESTS=ON \
    -Ccmake.define.KESTRINE_BENCH=ON \
    -Ccmake.define.KESTRINE_WERROR=ON \
    "$package"
