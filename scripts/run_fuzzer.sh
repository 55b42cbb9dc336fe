#!/usr/bin/env bash
# Builds the libFuzzer harnesses of the loaders and of the chip-state reader with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer, and fuzzes each for the given number of
# seconds (default 60).
#   bash scripts/run_fuzzer.sh [seconds] [--keep]
# Without --keep, new inputs go to a temporary corpus; with --keep they are merged into
# tests/fuzz/corpus and tests/fuzz/state_corpus (minimised), for long local runs.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
seconds=${1:-60}
keep=${2:-}

missing=()
for pkg in clang libclang-rt-14-dev libfmt-dev rapidjson-dev; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed" || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi
[ -x .venv/bin/cmake ] || bash scripts/setup.sh
export PATH="$root/.venv/bin:$PATH"

# Debug with -O1: optimised enough to fuzz fast, and library assertions stay on.
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DKESTRINE_PYTHON=OFF -DKESTRINE_TESTS=OFF -DKESTRINE_BENCH=OFF -DKESTRINE_FUZZ=ON >/dev/null
cmake --build build/fuzz

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Each harness fuzzes for the given time; crash reproducers land in $work and the run fails on
# the first finding. The loaders start from tests/fuzz/corpus, the chip-state reader from
# tests/fuzz/state_corpus.
for harness in load:corpus state:state_corpus; do
    name=${harness%%:*}
    corpus=tests/fuzz/${harness#*:}
    mkdir -p "$work/$name"
    build/fuzz/kestrine_fuzz_$name -max_total_time="$seconds" -max_len=32768 -timeout=10 \
        -artifact_prefix="$work/" -print_final_stats=1 "$work/$name" "$corpus"
    if [ "$keep" = "--keep" ]; then
        mkdir -p "$work/merged-$name"
        build/fuzz/kestrine_fuzz_$name -merge=1 -max_len=32768 "$work/merged-$name" "$corpus" \
            "$work/$name"
        cp -n "$work/merged-$name"/* "$corpus/" 2>/dev/null || true
    fi
done
