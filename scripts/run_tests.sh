#!/usr/bin/env bash
# Sets up a fresh machine (see setup.sh) and runs every test: the C++ unit tests through ctest,
# the documentation built with warnings as errors (build_docs.sh: the tutorial executed, links
# checked; tests/test_docs.py then checks the built reference), the Python test suite and mypy
# in strict mode over the allocator package, then the tests again against an AddressSanitizer
# and UndefinedBehaviorSanitizer build (see run_sanitizers.sh), then the threaded evaluator
# and batch tests against a ThreadSanitizer build (see run_tsan.sh).
# Arguments go to pytest, except in the ThreadSanitizer run, which always runs its own file.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh test examples docs
ctest --test-dir build/py --output-on-failure
bash scripts/build_docs.sh --no-setup
# pytest exits 5 when it collects nothing, which counts as a failure here too.
.venv/bin/python -m pytest "$@"
.venv/bin/python -m mypy --strict python/kestrine_allocator
bash scripts/run_sanitizers.sh -q "$@"
bash scripts/run_tsan.sh -q
