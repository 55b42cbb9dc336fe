#!/usr/bin/env bash
# Builds the core library, the C++ unit tests and the module with AddressSanitizer and
# UndefinedBehaviorSanitizer (any report aborts), then runs the C++ tests and the whole Python
# test suite against that build, with the sanitizer runtime preloaded into Python.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
bash scripts/setup.sh test examples

py=.venv/bin/python
# Debug with -O1: library assertions stay on, as in the release build.
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DKESTRINE_SANITIZE=ON -DKESTRINE_WERROR=ON -DKESTRINE_BENCH=OFF \
    -DPython_EXECUTABLE="$root/$py" -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" >/dev/null
cmake --build build/asan

# allocator_may_return_null: a chip too large for memory raises MemoryError, as in a normal build.
export ASAN_OPTIONS=detect_leaks=0:abort_on_error=1:strict_string_checks=1:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan --output-on-failure

# The interpreter itself is not instrumented: preload the runtime so the module can load, and
# put the sanitized module ahead of the installed one.
asan_rt=$(g++ -print-file-name=libasan.so)
ubsan_rt=$(g++ -print-file-name=libubsan.so)
LD_PRELOAD="$asan_rt $ubsan_rt" PYTHONPATH="$root/build/asan" KESTRINE_EXPECT_MODULE="$root/build/asan" \
    $py -m pytest -p no:cacheprovider "$@"
