"""The cost of scoring one qubit's candidate frequencies, per SIMD path, against a full evaluation.

Run after the set-up (bash scripts/setup.sh):  .venv/bin/python bench/bench_candidates.py

On the sample chip (12 x 6), in the process-wide chip with the profiler off, per path:
  * SingleQubitEvaluator.deltas with 16 and 64 candidates, per candidate, and that over one
    loss_single_qubit call (target with 64: at most 1/100);
  * one native heat-bath step (sweep with stride 8 over the allowed frequencies, about 11
    candidates a step), in microseconds (target: at most about 2.8);
  * with the 64 x 64 chip's files in /tmp (python3 data/make_sample_chip.py --shape 64x64
    --seed 7 --qubit-data /tmp/c64q.json --xtalk-sim /tmp/c64x.json), deltas with 16 candidates
    per candidate there over the same on the sample chip (target: at most 1.5).

The machine is shared: every figure is the best of several batches of calls (each batch's mean
per call), a whole run may be repeated with --runs, and --cpu times the thread's processor time
rather than the wall clock.
"""

from __future__ import annotations

import argparse
import os
import random
import sys
import time
from pathlib import Path

import numpy as np

import KestrineCore as K
from bench_evaluators import quiet, spread

ROOT = Path(__file__).resolve().parents[1]
SAMPLE = (str(ROOT / "data" / "sample_qubit_data.json"),
          str(ROOT / "data" / "sample_xtalk_sim.json"))
LARGE = ("/tmp/c64q.json", "/tmp/c64x.json")
STRIDE = 8
TEMPERATURE = 1e-5


CLOCK = time.perf_counter


def best_call_time(fn, calls, batches) -> float:
    """Best over `batches` batches of the mean time of one call of fn(i), in microseconds."""
    fn(0)
    best = float("inf")
    for _ in range(batches):
        start = CLOCK()
        for i in range(calls):
            fn(i)
        best = min(best, (CLOCK() - start) / calls * 1e6)
    return best


def load(paths, shape=None):
    """The process-wide chip (shape None) or a new one of that shape, loaded from `paths`; its
    used qubits and a random allowed frequency for each."""
    chip = K.Kestrine.get_chip() if shape is None else K.ChipError(*shape)
    with quiet():
        chip.load_file(*paths)
    rng = random.Random(7)
    used = [q for q in chip.qubits if q.used]
    freqs = [float(rng.choice(q.allow_freq)) for q in used]
    return chip, used, freqs


def deltas_per_candidate(e, used, count, batches):
    n = len(used)
    cands = [np.array(spread(q.allow_freq, count), dtype=float) for q in used]
    return best_call_time(lambda i: e.deltas(i % n, cands[i % n]), 4 * n, batches) / count


def sweep_step(e, used, batches):
    """Microseconds per heat-bath step, and the mean number of candidates a step scores."""
    e.set_candidates([np.array(q.allow_freq, dtype=float) for q in used])
    order = list(range(len(used)))
    start = list(e.frequencies)
    calls = iter(range(10**9))

    def one(_):
        e.sweep(order, TEMPERATURE, seed=next(calls), stride=STRIDE)

    step = best_call_time(one, 10, batches) / len(order)
    e.assign(start)
    scored = np.mean([len(q.allow_freq[::STRIDE]) for q in used])
    return step, scored


def run(batches, large):
    chip, used, freqs = load(SAMPLE)
    K.set_profiler_enabled(False)
    full = best_call_time(lambda i: K.loss_single_qubit(freqs), 200, batches)
    print(f"Sample chip ({chip.H} x {chip.W}, {len(used)} used qubits), profiler off")
    print(f"  loss_single_qubit: {full:8.2f} us")
    e = K.SingleQubitEvaluator(chip, freqs)
    big = None
    if large and all(os.path.exists(p) for p in LARGE):
        big_chip, big_used, big_freqs = load(LARGE, (64, 64))
        big = K.SingleQubitEvaluator(big_chip, big_freqs), big_used
    for path in K.simd_paths():
        K.set_simd_path(path)
        d16 = deltas_per_candidate(e, used, 16, batches)
        d64 = deltas_per_candidate(e, used, 64, batches)
        step, scored = sweep_step(e, used, batches)
        print(f"  [{path}]")
        print(f"    deltas, 16 candidates: {d16 * 1e3:8.1f} ns per candidate   "
              f"1/{full / d16:.0f} of the loss")
        print(f"    deltas, 64 candidates: {d64 * 1e3:8.1f} ns per candidate   "
              f"1/{full / d64:.0f} of the loss   (target 1/100 or less)")
        print(f"    heat-bath step ({scored:.1f} candidates): {step:6.2f} us   "
              f"(target 2.8 or less)")
        if big is not None:
            b16 = deltas_per_candidate(big[0], big[1], 16, batches)
            print(f"    64 x 64 chip, deltas with 16 candidates: {b16 * 1e3:8.1f} ns per candidate"
                  f"   {b16 / d16:.2f} x the sample chip's   (target 1.5 or less)")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--batches", type=int, default=7, help="batches per figure (best taken)")
    parser.add_argument("--runs", type=int, default=1, help="whole runs, one after the other")
    parser.add_argument("--no-large", action="store_true", help="skip the 64 x 64 chip")
    parser.add_argument("--cpu", action="store_true",
                        help="time this thread's processor time instead of the wall clock (on a "
                             "busy machine, what the calls cost without the time others take)")
    args = parser.parse_args(argv)
    global CLOCK
    CLOCK = time.thread_time if args.cpu else time.perf_counter
    saved = K.simd_path(), K.profiler_enabled()
    try:
        for _ in range(args.runs):
            run(args.batches, not args.no_large)
    finally:
        K.set_simd_path(saved[0])
        K.set_profiler_enabled(saved[1])
    return 0


if __name__ == "__main__":
    sys.exit(main())
