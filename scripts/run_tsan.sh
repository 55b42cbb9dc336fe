#!/usr/bin/env bash
# Builds the core library and the module with ThreadSanitizer and runs the evaluator, batch and
# search-kernel tests against that build: batches spread over two threads, kernels run on two
# evaluators from two Python threads at once, a batch and a running sweep each beside a thread
# that loads and assembles the chip again, every member of an evaluator (its repr among them)
# refused while a kernel runs on it, stop tokens set from other threads while kernels read
# them, the lower bound's threads (its relaxation built and raised on one, two and one per core,
# stopped from another), and the region sweeps (the regions of a colour side by side on two, three
# and eight threads, one of them refusing other calls while it runs). Any report fails the run and
# is printed.
#   bash scripts/run_tsan.sh [pytest arguments]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
cd "$root"
[ -x .venv/bin/cmake ] || bash scripts/setup.sh test examples
export PATH="$root/.venv/bin:$PATH"

py=.venv/bin/python
# Debug with -O1: fast enough, and the reports name lines. Only the module is needed.
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-O1 -g" \
    -DKESTRINE_TSAN=ON -DKESTRINE_WERROR=ON -DKESTRINE_TESTS=OFF -DKESTRINE_BENCH=OFF \
    -DPython_EXECUTABLE="$root/$py" -Dpybind11_DIR="$($py -m pybind11 --cmakedir)" >/dev/null
cmake --build build/tsan --target KestrineCore

# pytest captures stderr, and a halted process never shows what it captured: the reports go to
# files instead. The interpreter is not instrumented, so nothing is reported from inside it; its
# locks (the interpreter lock among them) are pthread calls, which the runtime intercepts, so
# what they order is known. No suppressions are needed.
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
export TSAN_OPTIONS="halt_on_error=1 report_signal_unsafe=0 log_path=$logs/report"
status=0
LD_PRELOAD="$(g++ -print-file-name=libtsan.so)" PYTHONPATH="$root/build/tsan" \
    KESTRINE_EXPECT_MODULE="$root/build/tsan" \
    $py -m pytest -p no:cacheprovider tests/test_evaluators.py tests/test_search_kernels.py \
    tests/test_lower_bound.py tests/test_region_search.py "$@" \
    || status=$?
if compgen -G "$logs/report*" >/dev/null; then
    cat "$logs"/report*
    status=1
fi
exit "$status"
