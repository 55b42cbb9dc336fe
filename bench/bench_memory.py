"""Memory and time of loading a large chip, each measured in a fresh interpreter.

Run after the set-up (bash scripts/setup.sh), with files written by data/make_sample_chip.py:

    python3 data/make_sample_chip.py --shape 64x64 --seed 7 \\
        --qubit-data /tmp/c64_q.json --xtalk-sim /tmp/c64_x.json
    .venv/bin/python bench/bench_memory.py 64x64 /tmp/c64_q.json /tmp/c64_x.json

Prints, for each run: the time of load_file, the resident memory held once it returned (RSS after
loading minus RSS after import, and the process's whole RSS), and the peak RSS of the process
(ru_maxrss). Targets: a 64 x 64 chip holds at most 200 MB; a 100 x 100 chip loads in at most 15 s,
holds at most 600 MB and peaks at no more than 1.5 GB.
"""

from __future__ import annotations

import argparse
import contextlib
import io
import json
import resource
import subprocess
import sys
import time


def rss_bytes() -> int:
    with open("/proc/self/status", encoding="ascii") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure_here(rows: int, cols: int, qubit_path: str, xtalk_path: str) -> dict:
    """Loads the chip in this process; what the parent prints."""
    import KestrineCore as K

    before = rss_bytes()
    chip = K.ChipError(rows, cols)
    start = time.perf_counter()
    # The progress lines are not part of the measurement.
    with contextlib.redirect_stdout(io.StringIO()):
        chip.load_file(qubit_path, xtalk_path)
    seconds = time.perf_counter() - start
    after = rss_bytes()
    return {"load_s": seconds, "held_mb": (after - before) / 2**20, "rss_mb": after / 2**20,
            "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
            "used": chip.n_available_qubits}


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("shape", help="ROWSxCOLS of the chip the files describe")
    parser.add_argument("qubit_data")
    parser.add_argument("xtalk_sim")
    parser.add_argument("--runs", type=int, default=1, help="fresh processes to measure")
    parser.add_argument("--here", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    rows, cols = (int(v) for v in args.shape.lower().split("x"))
    if args.here:
        # The loader's progress goes to the C library's stdout: keep it out of the result line.
        result = measure_here(rows, cols, args.qubit_data, args.xtalk_sim)
        sys.stderr.write("RESULT " + json.dumps(result) + "\n")
        return
    for run in range(args.runs):
        done = subprocess.run([sys.executable, __file__, "--here", args.shape, args.qubit_data,
                               args.xtalk_sim], capture_output=True, text=True, check=True)
        line = next(s for s in done.stderr.splitlines() if s.startswith("RESULT "))
        r = json.loads(line[len("RESULT "):])
        print(f"{args.shape} run {run + 1}: load_file {r['load_s']:.2f} s, held "
              f"{r['held_mb']:.0f} MB (process RSS {r['rss_mb']:.0f} MB), peak RSS "
              f"{r['peak_mb']:.0f} MB, {r['used']} used qubits")


if __name__ == "__main__":
    main()
