"""The module's losses side by side with hand-written NumPy and Numba versions and the C++ floor.

Run after the set-up (bash scripts/setup.sh):  .venv/bin/python bench/bench_compare.py [--markdown]

For each of two chips, the sample chip and a generated chip whose crosstalk reaches every pair
within grid distance 3 and more pairs in all (bench/generated_chip.py, written to a temporary
folder):
1. Loads the chip into the module's process-wide chip and, independently, into the arrays of
   numpy_model / numba_model.
2. For a few seeded assignments, checks that both hand-written versions give the module's
   losses to a relative 1e-12 (and stops if they do not: a fast wrong answer is no benchmark).
3. Times loss_single_qubit and loss_two_qubit: the module with its profiler off and on, NumPy,
   and Numba (compiled before timing). Batches of all cases are interleaved, so load from other
   processes on the machine hits every column alike; each figure is the median over batches.
4. Reads the C++ floor (the same losses on the same assignment without Python) and the
   profiler's clock cost from build/py/kestrine_bench when that binary exists, and prints what
   the profiler costs per call against what its clock reads alone would cost.
5. Prints every ratio the performance targets name, with the target and whether it is met.
"""

from __future__ import annotations

import argparse
import os

# One thread per library: helper threads that spin after a NumPy call would take the second
# core from the module's timings.
for _var in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
    os.environ.setdefault(_var, "1")

import contextlib
import json
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import KestrineCore as K
import numpy as np

from bench_losses import QUBIT_DATA, ROOT, XTALK_SIM, sample_assignment
from generated_chip import write_generated_chip
from numba_model import NumbaModel
from numpy_model import ChipArrays, NumpyModel

SEEDS = (7, 11, 23)  # the first one is also the assignment that is timed
REL_TOL = 1e-12
CPP_BENCH = ROOT / "build" / "py" / "kestrine_bench"
FLOOR_SINGLE = "BM_loss_single_qubit/profiler:0"
FLOOR_TWOQ = "BM_loss_two_qubit/profiler:0"
CLOCK = "BM_profiler_clock"
# (ratio row, loss, target, whether larger is better) of the performance targets.
TARGETS = [
    ("NumPy / module", "single", 10.0, True),
    ("NumPy / module", "two", 10.0, True),
    ("module call / floor", "single", 1.5, False),
    ("module call / floor", "two", 1.5, False),
    ("NumPy / module, profiler on", "single", 1.5, True),
]


@contextlib.contextmanager
def quiet_stdout():
    """The loader prints progress lines from C++ straight to file descriptor 1; keep them out of
    the table (and out of a README pasted from --markdown)."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "w") as devnull:
            os.dup2(devnull.fileno(), 1)
            yield
    finally:
        sys.stdout.flush()
        os.dup2(saved, 1)
        os.close(saved)


def rel_dev(got: float, want: float) -> float:
    return 0.0 if got == want else abs(got - want) / abs(want)


def check_against_module(chip, numpy_model: NumpyModel, numba_model: NumbaModel):
    """Both hand-written versions against the module on every seeded assignment.

    Returns the worst relative deviations {(impl, loss): value} and the assignment to time."""
    worst = {}
    timed = None
    for seed in SEEDS:
        qubit_freqs, coupler_freqs, _ = sample_assignment(chip, seed)
        timed = timed or (qubit_freqs, coupler_freqs)
        want = {
            "single": K.loss_single_qubit(qubit_freqs),
            "two": K.loss_two_qubit(coupler_freqs),  # at the qubit frequencies just assigned
        }
        for impl, model in (("NumPy", numpy_model), ("Numba", numba_model)):
            got = {
                "single": model.loss_single_qubit(qubit_freqs),
                "two": model.loss_two_qubit(coupler_freqs),
            }
            for loss in got:
                dev = rel_dev(got[loss], want[loss])
                if not dev <= REL_TOL:
                    raise AssertionError(
                        f"{impl} {loss}-qubit loss differs from the module for seed {seed}: "
                        f"{got[loss]!r} vs {want[loss]!r} (relative {dev:.3g})")
                worst[impl, loss] = max(worst.get((impl, loss), 0.0), dev)
    return worst, timed


def timed_batches(cases, repeats: int, target_batch_s: float):
    """Median per-call time in microseconds of each case.

    cases: {label: (fn, args, profiler_on)}. Each case gets a batch size that takes about
    target_batch_s, then the batches of all cases run in turn, `repeats` rounds."""
    calls = {}
    for label, (fn, args, profiler_on) in cases.items():
        K.set_profiler_enabled(profiler_on)
        fn(*args)
        start = time.perf_counter()
        n = 0
        while time.perf_counter() - start < 0.02:
            fn(*args)
            n += 1
        per_call = (time.perf_counter() - start) / n
        calls[label] = max(5, int(target_batch_s / per_call))
    samples = {label: [] for label in cases}
    for _ in range(repeats):
        for label, (fn, args, profiler_on) in cases.items():
            K.set_profiler_enabled(profiler_on)
            n = calls[label]
            start = time.perf_counter()
            for _ in range(n):
                fn(*args)
            samples[label].append((time.perf_counter() - start) / n * 1e6)
    K.set_profiler_enabled(True)
    return {label: statistics.median(s) for label, s in samples.items()}, calls


def scopes_per_call(fn, args) -> int:
    """Profiler scopes one call opens: the growth of every timer's count over that call."""
    K.set_profiler_enabled(True)
    before = K.profiler_report()
    fn(*args)
    after = K.profiler_report()
    return sum(count - before.get(name, (0, 0.0))[0] for name, (count, _) in after.items())


def cpp_floor(min_time: str, qubit_data: str, xtalk_sim: str, assignment: Path):
    """Median real times (us) of the C++ benchmarks on the given chip and assignment, or None
    when the binary is not built."""
    if not CPP_BENCH.exists():
        return None
    names = "|".join(f"^{n}$" for n in (FLOOR_SINGLE, FLOOR_TWOQ, CLOCK))
    env = {**os.environ, "KESTRINE_DATA": str(ROOT / "data"), "KESTRINE_BENCH_QUBITS": qubit_data,
           "KESTRINE_BENCH_XTALK": xtalk_sim, "KESTRINE_BENCH_ASSIGNMENT": str(assignment)}
    run = subprocess.run(
        [str(CPP_BENCH), "--benchmark_format=json", f"--benchmark_filter={names}",
         f"--benchmark_min_time={min_time}", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true"],
        cwd=ROOT, env=env, capture_output=True, text=True,
    )
    if run.returncode != 0:
        raise SystemExit(f"{CPP_BENCH} failed ({run.returncode}):\n{run.stderr}")
    out = run.stdout
    to_us = {"ns": 1e-3, "us": 1.0, "ms": 1e3, "s": 1e6}
    floor = {}
    for row in json.loads(out)["benchmarks"]:
        if row.get("aggregate_name") == "median":
            floor[row["run_name"]] = row["real_time"] * to_us[row["time_unit"]]
    return floor


def write_assignment(path: Path, qubit_freqs, coupler_freqs) -> Path:
    """The assignment for kestrine_bench, one line per list; repr round-trips every double."""
    path.write_text(" ".join(map(repr, qubit_freqs)) + "\n"
                    + " ".join(map(repr, coupler_freqs)) + "\n")
    return path


def machine() -> str:
    model = "unknown CPU"
    with contextlib.suppress(OSError):
        for line in Path("/proc/cpuinfo").read_text().splitlines():
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{model}, {os.cpu_count()} cores"


def build_rows(t, floor, scopes):
    """The report of one chip as {label: (single-qubit figure, two-qubit figure)}, figures as
    numbers (None where not measured) with their kind."""
    clock = floor.get(CLOCK) if floor else None
    floor_of = {"single": floor.get(FLOOR_SINGLE) if floor else None,
                "two": floor.get(FLOOR_TWOQ) if floor else None}

    def ratio(a, b):
        return None if a is None or b is None else a / b

    def clock_bound(loss):
        # What the profiler would cost if it were nothing but its two clock reads per scope.
        return None if clock is None else t[f"module off {loss}"] + 2 * clock * scopes[loss]

    rows = {}
    for label, kind, fn in [
        ("module, profiler off", "us", lambda s: t[f"module off {s}"]),
        ("module, profiler on", "us", lambda s: t[f"module on {s}"]),
        ("NumPy", "us", lambda s: t[f"NumPy {s}"]),
        ("Numba", "us", lambda s: t[f"Numba {s}"]),
        ("NumPy / module", "x", lambda s: ratio(t[f"NumPy {s}"], t[f"module off {s}"])),
        ("NumPy / module, profiler on", "x",
         lambda s: ratio(t[f"NumPy {s}"], t[f"module on {s}"])),
        ("Numba / module", "x", lambda s: ratio(t[f"Numba {s}"], t[f"module off {s}"])),
        ("C++ floor (no Python)", "us", lambda s: floor_of[s]),
        ("module call / floor", "x", lambda s: ratio(t[f"module off {s}"], floor_of[s])),
        ("timed scopes per call", "n", lambda s: scopes[s]),
        ("profiler on / off", "x", lambda s: ratio(t[f"module on {s}"], t[f"module off {s}"])),
        ("on / (off + 2 clock reads per scope)", "x",
         lambda s: ratio(t[f"module on {s}"], clock_bound(s))),
    ]:
        rows[label] = (kind, fn("single"), fn("two"))
    return rows


def text(kind, value) -> str:
    if value is None:
        return "n/a"
    return {"us": f"{value:,.1f} us", "x": f"{value:.2f}x", "n": f"{value:,}"}[kind]


def target_lines(results):
    """One line per chip and target: the figure, the target and whether it is met."""
    lines = []
    for chip, (rows, _, _) in results.items():
        for label, loss, target, larger in TARGETS:
            kind, *figures = rows[label]
            value = figures[0 if loss == "single" else 1]
            name = "loss_single_qubit" if loss == "single" else "loss_two_qubit"
            sign = ">=" if larger else "<="
            if value is None:
                verdict = "not measured"
            else:
                verdict = "met" if (value >= target if larger else value <= target) else "NOT met"
            lines.append(f"{chip} chip, {name}, {label}: {text(kind, value)} "
                         f"(target {sign} {target:g}x): {verdict}")
    return lines


def measure_chip(name, qubit_data, xtalk_sim, workdir: Path, args):
    """Checks and times everything on one chip; returns (rows, notes, number of timed calls)."""
    chip = K.Kestrine.get_chip()
    with quiet_stdout():
        chip.load_file(qubit_data, xtalk_sim)
    arrays = ChipArrays.load(qubit_data, xtalk_sim, chip.H, chip.W)
    numpy_model, numba_model = NumpyModel(arrays), NumbaModel(arrays)
    start = time.perf_counter()
    numba_model.warm_up()
    compile_s = time.perf_counter() - start

    worst, (qubit_freqs, coupler_freqs) = check_against_module(chip, numpy_model, numba_model)

    # Every loss below starts from the same qubit frequencies (the two-qubit losses read them).
    chip.assign_qubit_frequencies(qubit_freqs)
    for model in (numpy_model, numba_model):
        model.assign_qubit_frequencies(np.asarray(qubit_freqs))
    cases = {
        "module off single": (K.loss_single_qubit, (qubit_freqs,), False),
        "module on single": (K.loss_single_qubit, (qubit_freqs,), True),
        "module off two": (K.loss_two_qubit, (coupler_freqs,), False),
        "module on two": (K.loss_two_qubit, (coupler_freqs,), True),
        "NumPy single": (numpy_model.loss_single_qubit, (qubit_freqs,), False),
        "NumPy two": (numpy_model.loss_two_qubit, (coupler_freqs,), False),
        "Numba single": (numba_model.loss_single_qubit, (qubit_freqs,), False),
        "Numba two": (numba_model.loss_two_qubit, (coupler_freqs,), False),
    }
    times, calls = timed_batches(cases, args.repeats, args.batch_ms / 1e3)
    load = os.getloadavg()[0]  # other processes on the machine inflate every figure alike
    scopes = {
        "single": scopes_per_call(K.loss_single_qubit, (qubit_freqs,)),
        "two": scopes_per_call(K.loss_two_qubit, (coupler_freqs,)),
    }
    assignment = write_assignment(workdir / f"{name}_assignment.txt", qubit_freqs, coupler_freqs)
    floor = cpp_floor(args.floor_min_time, qubit_data, xtalk_sim, assignment)

    active = sum(1 for b, q in enumerate(chip.qubits) if q.used
                 for g, mu in enumerate(q.xy_crosstalk) if g != b and mu >= 0.001)
    notes = [
        f"{name.capitalize()} chip: {chip.n_available_qubits} qubits, {len(coupler_freqs)} couplers,"
        f" {active:,} ordered qubit pairs with a crosstalk coefficient of at least 0.001; median"
        f" per-call time over {args.repeats} interleaved batches of {min(calls.values())}-"
        f"{max(calls.values())} calls; load average {load:.1f} at the end of the timing.",
        f"Checked against the module on seeds {', '.join(map(str, SEEDS))} (relative"
        f" {REL_TOL:g}): NumPy worst {worst['NumPy', 'single']:.1e} (single) /"
        f" {worst['NumPy', 'two']:.1e} (two), Numba worst {worst['Numba', 'single']:.1e} /"
        f" {worst['Numba', 'two']:.1e}.",
    ]
    if compile_s > 0.5:
        notes.append(f"Numba compiles both kernels in {compile_s:.1f} s on first use (not in the"
                     " times).")
    if load > (os.cpu_count() or 1):
        notes.append("The machine was busy (load above its core count): ratios within this process"
                     " hold, but the C++ floor ran at another moment; rerun on a quiet machine.")
    if floor is None:
        notes.append(f"No C++ floor: {CPP_BENCH.relative_to(ROOT)} is not built.")
    else:
        notes.append(f"C++ floor from {CPP_BENCH.relative_to(ROOT)} on the same assignment (median"
                     f" of 5 repetitions); one profiler clock read costs {floor[CLOCK] * 1e3:.1f}"
                     " ns.")
    return build_rows(times, floor, scopes), notes, calls


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--markdown", action="store_true", help="print a markdown table")
    parser.add_argument("--repeats", type=int, default=15, help="batches per figure (median)")
    parser.add_argument("--batch-ms", type=float, default=20.0, help="length of one batch")
    parser.add_argument("--floor-min-time", default="0.2",
                        help="--benchmark_min_time of each C++ repetition")
    args = parser.parse_args(argv)

    results = {}
    with tempfile.TemporaryDirectory() as tmp:
        workdir = Path(tmp)
        chips = {"sample": (QUBIT_DATA, XTALK_SIM), "generated": write_generated_chip(workdir)}
        for name, (qubit_data, xtalk_sim) in chips.items():
            results[name] = measure_chip(name, qubit_data, xtalk_sim, workdir, args)
        # The process-wide chip holds the sample chip again afterwards.
        with quiet_stdout():
            K.Kestrine.get_chip().load_file(QUBIT_DATA, XTALK_SIM)

    header = [""] + [f"{chip}: {loss}" for chip in results
                     for loss in ("loss_single_qubit", "loss_two_qubit")]
    labels = list(next(iter(results.values()))[0])
    table = [[label] + [text(rows[label][0], v) for rows, _, _ in results.values()
                        for v in rows[label][1:]] for label in labels]
    notes = [f"Machine: {machine()}; SIMD path {K.simd_path()}."]
    notes += [note for _, chip_notes, _ in results.values() for note in chip_notes]
    targets = target_lines(results)
    if args.markdown:
        print(f"| {' | '.join(header)} |")
        print("|---|" + "---:|" * (len(header) - 1))
        for row in table:
            print(f"| {' | '.join(row)} |")
        print()
        for line in targets:
            print(f"- {line}")
        print()
        for note in notes:
            print(f"- {note}")
    else:
        cols = [max(len(h), *(len(r[i]) for r in table)) for i, h in enumerate(header)]
        for row in [header] + table:
            print("  ".join([f"{row[0]:{cols[0]}s}"]
                            + [f"{v:>{c}s}" for v, c in zip(row[1:], cols[1:])]))
        print()
        for line in targets:
            print(line)
        print()
        for note in notes:
            print(note)
    return 0


if __name__ == "__main__":
    sys.exit(main())
