"""Incremental evaluators and batch losses against full evaluations, with their targets.

Run after the set-up (bash scripts/setup.sh):  .venv/bin/python bench/bench_evaluators.py

On the sample chip (12 x 6), with the profiler off:
  * SingleQubitEvaluator.deltas with 64 candidates, per candidate: at most 1/20 of one
    loss_single_qubit call; SingleQubitEvaluator.move: at most 1/3 of one call;
  * TwoQubitEvaluator.deltas per candidate and .move, likewise against loss_two_qubit;
  * single_qubit_losses and two_qubit_losses on 256 rows: threads=2 gives at least 1.7 times the
    rows per second of threads=1.
Then a 32 x 32 chip (1,024 qubits) beside the sample chip: a full evaluation of each model, deltas
per candidate, move, load_file, and the resident memory of the loaded chip (target: under
100 MB), measured in a fresh interpreter as RSS after load_file minus RSS after import.

Every time is the median over repeated batches of calls, each batch's mean per call. The machine
is shared, so the figures are those of one run; rerun for another sample.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import KestrineCore as K

ROOT = Path(__file__).resolve().parents[1]
QUBIT_DATA = str(ROOT / "data" / "sample_qubit_data.json")
XTALK_SIM = str(ROOT / "data" / "sample_xtalk_sim.json")
CANDIDATES = 64
BATCH_ROWS = 256
LARGE = (32, 32)


def median_call_time(fn, calls, repeats) -> float:
    """Median over `repeats` batches of the mean time of one call of fn(i), i counting calls, in
    microseconds."""
    fn(0)
    batches = []
    for _ in range(repeats):
        start = time.perf_counter()
        for i in range(calls):
            fn(i)
        batches.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(batches)


def batch_times(batch, chip, rows, repeats):
    """Median seconds of one batch call with threads=1 and with threads=2, the two measured in
    turn so that both meet the same load, and the median CPU time over wall time of the calls
    with two threads (below 2 when the machine lends fewer cores)."""
    batch(chip, rows, threads=2)
    walls = {1: [], 2: []}
    cores = []
    for _ in range(repeats):
        for threads in (1, 2):
            wall, cpu = time.perf_counter(), time.process_time()
            batch(chip, rows, threads=threads)
            walls[threads].append(time.perf_counter() - wall)
            if threads == 2:
                cores.append((time.process_time() - cpu) / walls[2][-1])
    return statistics.median(walls[1]), statistics.median(walls[2]), statistics.median(cores)


# ---------------------------------------------------------------- assignments


def qubit_assignment(chip, rng):
    """A random allowed frequency per used qubit."""
    return [rng.choice(q.allow_freq) for q in chip.qubits if q.used]


def coupler_assignment(chip):
    """Each coupler 30 MHz below the lower idle frequency of its qubits (with the qubits'
    frequencies assigned), -1 where a qubit is off."""
    idle = [q.frequency for q in chip.qubits]
    out = []
    for c in range(2 * chip.H * chip.W - chip.H - chip.W):
        a, b = chip.from_coupler_idx_to_qubits(c)
        low = min(idle[a], idle[b])
        out.append(low - 30.0 if low >= 0 else -1.0)
    return out


def spread(values, count):
    """`count` entries spread evenly over `values` (repeating when fewer)."""
    return [values[i * len(values) // count] if len(values) >= count else values[i % len(values)]
            for i in range(count)]


# ---------------------------------------------------------------- the large chip


def synthetic_qubit(rng, row, col, rows, cols):
    """One qubit entry: a checkerboard of idle bands as in the sample chip, a tunable spectrum
    clear of them, a T1 curve with a few dips, and crosstalk to the qubits within distance 3
    (coefficients decaying with distance)."""
    high = (row + col) % 2 == 1
    centre = (4800.0 if high else 4430.0) + rng.uniform(-30, 30)
    width = rng.uniform(240, 300)
    bottom, top = centre - width / 2, centre + width / 2
    anharm = float(rng.randint(-240, -195))
    shift = round(max(200.0, -anharm + rng.uniform(2, 10)), 3)
    ac = [round(top + rng.uniform(40, 160), 3), shift, round(rng.uniform(0.5, 1.5), 5),
          round(rng.uniform(-0.02, 0.02), 5), round(rng.uniform(0.3, 0.6), 5)]
    allow = list(range(math.floor(top), math.ceil(bottom) - 1, -rng.choice((2, 2, 3))))
    isolated = [round(rng.uniform(2e-4, 1.5e-3), 6) for _ in allow]
    quality = rng.uniform(1.1e6, 2.2e6)
    dips = [(rng.uniform(3000, 5600), rng.uniform(3, 12)) for _ in range(20)]
    t1_freq = list(range(3000, 5601, 10))
    t1 = [round(quality / (2 * math.pi * f) / (1 + sum(w * w / ((f - f0) ** 2 + w * w)
                                                        for f0, w in dips)), 2)
          for f in t1_freq]
    xy = {}
    for r in range(max(0, row - 3), min(rows, row + 4)):
        for c in range(max(0, col - 3), min(cols, col + 4)):
            d = math.hypot(r - row, c - col)
            if 0 < d <= 3:
                xy[f"q{r * cols + c + 1}"] = round(
                    0.018 * math.exp(-(d - 1) / 1.3) * math.exp(rng.gauss(0, 0.2)), 6)
    return {"allow_freq": allow, "isolated_error": isolated, "ac_spectrum": ac,
            "t1_spectrum": {"freq": t1_freq, "t1": t1}, "xy_crosstalk_coef": xy,
            "anharm": anharm}


def synthetic_chip_files(directory, rows, cols, seed=20240611):
    """The qubit-data file of a generated rows x cols chip, and the sample chip's crosstalk
    simulation file."""
    rng = random.Random(seed)
    data = {f"q{r * cols + c + 1}": synthetic_qubit(rng, r, c, rows, cols)
            for r in range(rows) for c in range(cols)}
    path = Path(directory) / f"qubit_data_{rows}x{cols}.json"
    path.write_text(json.dumps(data))
    return str(path), XTALK_SIM


# The one place that makes the large chip's files: swap in the sample-chip generator once it
# takes a grid size and a seed.
large_chip_files = synthetic_chip_files


@contextlib.contextmanager
def quiet():
    """Silences what the loader prints to the C standard output."""
    sys.stdout.flush()
    saved = os.dup(1)
    with open(os.devnull, "w") as null:
        os.dup2(null.fileno(), 1)
    try:
        yield
    finally:
        os.dup2(saved, 1)
        os.close(saved)


def resident_bytes() -> int:
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmRSS in /proc/self/status")


def measure_rss(rows, cols, qubit_path, xtalk_path) -> int:
    """RSS after load_file minus RSS after import, in a fresh interpreter."""
    out = subprocess.run([sys.executable, __file__, "--rss", str(rows), str(cols), qubit_path,
                          xtalk_path], check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1])


# ---------------------------------------------------------------- measurements


class Report:
    def __init__(self):
        self.targets = []

    @staticmethod
    def line(name, figure, unit="us"):
        print(f"  {name:54s} {figure:12.2f} {unit}")

    def target(self, name, ratio, limit, relation="<="):
        met = ratio <= limit if relation == "<=" else ratio >= limit
        self.targets.append(met)
        print(f"  {name:54s} ratio {ratio:8.3f}   target {relation} {limit:.3f}   "
              f"{'met' if met else 'NOT MET'}")


def evaluator_costs(chip, model, freqs, candidates_of, moves_of, repeats):
    """(deltas per candidate, move) in microseconds: deltas of CANDIDATES candidates and moves
    between two frequencies, cycling over every index."""
    e = model(chip, freqs)
    n = len(freqs)
    cands = [np.array(candidates_of(i)) for i in range(n)]
    moves = [moves_of(i) for i in range(n)]
    deltas = median_call_time(lambda i: e.deltas(i % n, cands[i % n]), 200, repeats) / CANDIDATES
    move = median_call_time(lambda i: e.move(i % n, moves[i % n][(i // n) % 2]), 500, repeats)
    return deltas, move


def single_costs(chip, freqs, repeats):
    used = [q for q in chip.qubits if q.used]
    return evaluator_costs(
        chip, K.SingleQubitEvaluator, freqs,
        lambda i: spread(used[i].allow_freq, CANDIDATES),
        lambda i: (used[i].allow_freq[0], used[i].allow_freq[-1]), repeats)


def two_costs(chip, gates, repeats):
    """With the chip's qubits at their idle frequencies already."""
    return evaluator_costs(
        chip, K.TwoQubitEvaluator, gates,
        lambda i: [gates[i] + 0.25 * (j - CANDIDATES // 2) for j in range(CANDIDATES)],
        lambda i: (gates[i] - 0.5, gates[i] + 0.5), repeats)


def sample_chip_figures(report, repeats):
    rng = random.Random(7)
    chip = K.Kestrine.get_chip()
    with quiet():
        chip.load_file(QUBIT_DATA, XTALK_SIM)
    print("Sample chip (12 x 6: 72 qubits, 126 couplers), profiler off")

    freqs = qubit_assignment(chip, rng)
    chip.assign_qubit_frequencies(freqs)  # the idle frequencies of the two-qubit model
    gates = coupler_assignment(chip)
    for evaluator, loss, assignment, costs in (
            ("SingleQubitEvaluator", K.loss_single_qubit, freqs, single_costs),
            ("TwoQubitEvaluator", K.loss_two_qubit, gates, two_costs)):
        full = median_call_time(lambda i: loss(assignment), 200, repeats)
        report.line(f"{loss.__name__}, one call", full)
        deltas, move = costs(chip, assignment, repeats)
        report.line(f"{evaluator}.deltas ({CANDIDATES}), per candidate", deltas)
        report.line(f"{evaluator}.move", move)
        report.target(f"  deltas per candidate / {loss.__name__}", deltas / full, 1 / 20)
        report.target(f"  move / {loss.__name__}", move / full, 1 / 3)

    # Rows of allowed frequencies; gate rows within 2 MHz of the design point.
    rows = np.array([qubit_assignment(chip, rng) for _ in range(BATCH_ROWS)])
    design = np.array(gates)
    offsets = (np.arange(BATCH_ROWS)[:, None] % 9 - 4) * 0.5
    gate_rows = np.where(design >= 0, design + offsets, design)
    for name, batch, data in (("single_qubit_losses", K.single_qubit_losses, rows),
                              ("two_qubit_losses", K.two_qubit_losses, gate_rows)):
        assert not np.isnan(batch(chip, data)).any(), name
        one, two, cores = batch_times(batch, chip, data, 3 * repeats)
        report.line(f"{name} ({BATCH_ROWS} rows), threads=1", BATCH_ROWS / one, "rows/s")
        report.line(f"{name} ({BATCH_ROWS} rows), threads=2", BATCH_ROWS / two, "rows/s")
        report.line("  cores kept busy by threads=2 (CPU time / wall time)", cores, "")
        report.target(f"  {name}: rows/s of threads=2 / threads=1", one / two, 1.7, ">=")
    with quiet():
        chip.load_file(QUBIT_DATA, XTALK_SIM)


def growth_figures(report, repeats, directory):
    """The same costs on the sample chip and the large chip, side by side."""
    rows, cols = LARGE
    large_paths = large_chip_files(directory, rows, cols)
    print(f"\nGrowth: the sample chip (12 x 6) beside a generated {rows} x {cols} chip "
          f"({rows * cols} qubits, {2 * rows * cols - rows - cols} couplers), profiler off")
    print(f"  {'':54s} {'12 x 6':>12s} {f'{rows} x {cols}':>12s} {'growth':>8s}")
    figures = {}
    for shape, paths in (((12, 6), (QUBIT_DATA, XTALK_SIM)), (LARGE, large_paths)):
        chip = K.ChipError(*shape)
        with quiet():
            load = median_call_time(lambda i: chip.load_file(*paths), 1, 3)
        freqs = qubit_assignment(chip, random.Random(11))
        chip.assign_qubit_frequencies(freqs)
        gates = coupler_assignment(chip)
        chip.assign_coupler_frequencies(gates)
        full_single = median_call_time(lambda i: K.single_err_model(chip, [], False), 20, repeats)
        full_two = median_call_time(lambda i: K.twoq_err_model(chip, [], False), 20, repeats)
        s_deltas, s_move = single_costs(chip, freqs, repeats)
        t_deltas, t_move = two_costs(chip, gates, repeats)
        rss = measure_rss(*shape, *paths) / 2**20
        figures[shape] = {
            "load_file": (load / 1e3, "ms"),
            "single_err_model, one call": (full_single, "us"),
            "SingleQubitEvaluator.deltas, per candidate": (s_deltas, "us"),
            "SingleQubitEvaluator.move": (s_move, "us"),
            "twoq_err_model, one call": (full_two, "us"),
            "TwoQubitEvaluator.deltas, per candidate": (t_deltas, "us"),
            "TwoQubitEvaluator.move": (t_move, "us"),
            "resident memory of the loaded chip": (rss, "MB"),
        }
    small, large = figures[(12, 6)], figures[LARGE]
    for name, (value, unit) in small.items():
        big = large[name][0]
        print(f"  {name + f' [{unit}]':54s} {value:12.2f} {big:12.2f} {big / value:7.1f}x")
    report.target(f"  resident memory of the {rows} x {cols} chip, MB",
                  large["resident memory of the loaded chip"][0], 100.0)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7, help="batches per figure (median)")
    parser.add_argument("--rss", nargs=4, metavar=("ROWS", "COLS", "QUBITS", "XTALK"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.rss:
        rows, cols, qubit_path, xtalk_path = args.rss
        chip = K.ChipError(int(rows), int(cols))
        before = resident_bytes()
        chip.load_file(qubit_path, xtalk_path)
        print(resident_bytes() - before)
        return 0

    K.set_profiler_enabled(False)
    load = os.getloadavg()[0]
    print(f"Figures of one run (medians of {args.repeats} batches of calls) on a shared machine "
          f"with {os.cpu_count()} cores, load average {load:.1f} at the start.\n")
    report = Report()
    sample_chip_figures(report, args.repeats)
    with tempfile.TemporaryDirectory() as directory:
        growth_figures(report, args.repeats, directory)
    K.set_profiler_enabled(True)
    met = sum(report.targets)
    print(f"\n{met} of {len(report.targets)} targets met.")
    return 0


if __name__ == "__main__":
    sys.exit(main())
