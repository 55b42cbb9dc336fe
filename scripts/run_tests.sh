#!/usr/bin/env bash
# Sets up a fresh machine (see setup.sh) and runs every test: the C++ unit tests through ctest
# and the Python test suite, then both again against an AddressSanitizer and
# UndefinedBehaviorSanitizer build (see run_sanitizers.sh). Arguments go to pytest.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh test examples
ctest --test-dir build/py --output-on-failure
# pytest exits 5 when it collects nothing, which counts as a failure here too.
.venv/bin/python -m pytest "$@"
bash scripts/run_sanitizers.sh -q "$@"
