"""Benchmark of the evaluators' native search kernels on the sample chip.

Prints, each with its target ratio:

* one heat-bath step (about 11 candidates: every 8th allowed frequency from a random first one,
  the draw, the commit) in the native `sweep`, against the same step in a Python loop built on
  `deltas` and `move`, as the allocation program took it before the kernels (target: the native
  step at least 5 times faster);
* a commit without reading the total (`commit`) against `move`, which sums the total again;
* two sweeps on two evaluators from two Python threads at once, against one after the other
  (target: at least 1.6 times faster), beside the same ratio for two independent processes,
  which is what this machine's two cores allow.

Run:  .venv/bin/python bench/bench_kernels.py [--repeat N]
"""
from __future__ import annotations

import argparse
import contextlib
import math
import multiprocessing
import os
import sys
import threading
import time
from pathlib import Path

import numpy as np

import KestrineCore as K

DATA = Path(__file__).resolve().parent.parent / "data"
STRIDE = 8
SWEEPS = 300


def load_sample() -> K.ChipError:
    chip = K.ChipError(12, 6)
    with open(os.devnull, "w") as null, contextlib.redirect_stdout(null):
        chip.load_file(str(DATA / "sample_qubit_data.json"), str(DATA / "sample_xtalk_sim.json"))
    return chip


def replica(chip: K.ChipError, seed: int) -> tuple[K.SingleQubitEvaluator, list[np.ndarray]]:
    allow = [np.array(q.allow_freq) for q in chip.qubits if q.used]
    rng = np.random.default_rng(seed)
    ev = K.SingleQubitEvaluator(chip, np.array([a[rng.integers(len(a))] for a in allow]))
    ev.set_candidates(allow)
    return ev, allow


def temperature(ev: K.SingleQubitEvaluator, s: int) -> float:
    """The program's schedule: from 0.2 to 7e-4 times the start's error per qubit."""
    return 0.2 * ev.loss / len(ev.frequencies) * (7e-4 / 0.2) ** (s / SWEEPS)


def native_steps(chip: K.ChipError, seed: int, sweeps: int = SWEEPS, hot: float = 0.2,
                 cold: float = 7e-4) -> tuple[float, int]:
    """Seconds and steps of `sweeps` native sweeps, the temperature falling geometrically from
    `hot` to `cold` times the start's error per qubit (the program's schedule by default)."""
    ev, allow = replica(chip, seed)
    n = len(allow)
    rng = np.random.default_rng(seed)
    t0 = ev.loss / n
    start = time.perf_counter()
    for s in range(sweeps):
        ev.sweep(rng.permutation(n), hot * t0 * (cold / hot) ** (s / sweeps), seed, counter=s,
                 stride=STRIDE)
    return time.perf_counter() - start, sweeps * n


def python_steps(chip: K.ChipError, seed: int, sweeps: int = SWEEPS, hot: float = 0.2,
                 cold: float = 7e-4) -> tuple[float, int]:
    """The step of the program's former Python loop: Gumbel-max draw over one deltas call;
    the same sweeps and schedule as native_steps."""
    ev, allow = replica(chip, seed)
    n = len(allow)
    rng = np.random.default_rng(seed)
    strided = [[np.ascontiguousarray(a[ph::STRIDE]) for ph in range(STRIDE)] for a in allow]
    width = max(len(c) for ks in strided for c in ks) + 1
    current = ev.frequencies.tolist()
    t0 = ev.loss / n
    deltas, move = ev.deltas, ev.move
    start = time.perf_counter()
    for s in range(sweeps):
        inv_t = 1.0 / (hot * t0 * math.exp(math.log(cold / hot) * s / sweeps))
        order = rng.permutation(n).tolist()
        phases = rng.integers(STRIDE, size=n).tolist()
        noise = -np.log(-np.log(rng.random((n, width))))
        stay = noise[:, 0].tolist()
        for i in range(n):
            k = order[i]
            cand = strided[k][phases[i]]
            score = noise[i, 1:len(cand) + 1] - deltas(k, cand) * inv_t
            j = int(score.argmax())
            if score[j] > stay[i] and cand[j] != current[k]:
                current[k] = float(cand[j])
                move(k, current[k])
    return time.perf_counter() - start, sweeps * n


def commits(chip: K.ChipError, seed: int, lazy: bool, count: int = 20000) -> float:
    """Seconds per commit (or move) of a random qubit to a random allowed frequency."""
    ev, allow = replica(chip, seed)
    rng = np.random.default_rng(seed)
    picks = [(int(k), float(allow[k][rng.integers(len(allow[k]))]))
             for k in rng.integers(len(allow), size=count)]
    call = ev.commit if lazy else ev.move
    start = time.perf_counter()
    for k, f in picks:
        call(k, f)
    return (time.perf_counter() - start) / len(picks)


def _process_run(seed: int) -> float:
    return native_steps(load_sample(), seed)[0]


def parallel_gain(chip: K.ChipError) -> tuple[float, float]:
    """(threads, processes): two runs one after the other, over the same two at once."""
    serial = native_steps(chip, 1)[0] + native_steps(chip, 2)[0]
    out: dict[int, float] = {}

    def run(seed: int) -> None:
        out[seed] = native_steps(chip, seed)[0]

    start = time.perf_counter()
    threads = [threading.Thread(target=run, args=(s,)) for s in (1, 2)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    both = time.perf_counter() - start
    ctx = multiprocessing.get_context("fork")
    with ctx.Pool(2) as pool:
        alone = sum(pool.map(_process_run, [1, 2]))   # each alone in its process: serial cost
        start = time.perf_counter()
        pool.map(_process_run, [1, 2])
        at_once = time.perf_counter() - start
    return serial / both, alone / at_once


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--repeat", type=int, default=3, help="runs of each figure; the best counts")
    args = p.parse_args()
    K.set_profiler_enabled(False)
    chip = load_sample()
    native = min(native_steps(chip, 1)[0] for _ in range(args.repeat)) / (SWEEPS * 72)
    python = min(python_steps(chip, 1)[0] for _ in range(args.repeat)) / (SWEEPS * 72)
    print(f"heat-bath step, sample chip: native {native * 1e6:.2f} us, Python loop "
          f"{python * 1e6:.2f} us: {python / native:.1f}x faster (target >= 5x: "
          f"{'met' if python / native >= 5 else 'missed'})")
    commit = min(commits(chip, 3, True) for _ in range(args.repeat))
    move = min(commits(chip, 3, False) for _ in range(args.repeat))
    print(f"commit {commit * 1e6:.2f} us, move {move * 1e6:.2f} us on the sample chip")
    threads, processes = max(parallel_gain(chip) for _ in range(args.repeat))
    print(f"two sweeps from two threads: {threads:.2f}x against one after the other "
          f"(target >= 1.6x: {'met' if threads >= 1.6 else 'missed'}); two processes: "
          f"{processes:.2f}x (this machine's limit); load average {os.getloadavg()[0]:.1f}")
    sys.stdout.flush()


if __name__ == "__main__":
    main()
