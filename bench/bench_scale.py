"""How loading, memory and the single-qubit search costs grow with the chip, with their targets.

Run after the set-up (bash scripts/setup.sh):
    .venv/bin/python bench/bench_scale.py [--sizes 12x6,32x32,64x64,100x100] [--repeat 5]

Chips: 12 x 6 is the sample chip (data/); the others are written by
`data/make_sample_chip.py --shape ROWSxCOLS --seed 7` into a cache folder
(default /tmp/kestrine-bench-chips) when they are not there yet: a 100 x 100 chip takes
about 75 s to write, once. Each size is measured in a fresh interpreter, so that its memory
figures are its own:

* load_file: wall time of the one load; the resident memory it holds (VmRSS after the load minus
  before) and the peak resident memory of the process by then (ru_maxrss);
* one full evaluation: single_err_model, and single_qubit_losses of one row, with a random
  allowed frequency per qubit (and, on the sample chip, loss_single_qubit);
* SingleQubitEvaluator.deltas per candidate, with 16 and with 64 candidates per call, over qubits
  taken evenly across the grid;
* one committed move of a random qubit to a random allowed frequency: move, and commit where the
  module has it (bench_kernels.commits);
* one heat-bath step at a fixed temperature (the middle of the allocation program's schedule):
  the native sweep where the module has it, and the program's former Python loop on deltas and
  move (bench_kernels.native_steps and python_steps: every eighth allowed frequency from a random
  first one, the draw, the commit).
Times are medians over --repeat batches with the profiler off; every figure is printed with its
ratio to the 12 x 6 chip, then the targets.

The machine is shared, so the figures are those of one run; a 100 x 100 chip can take several
GB while it loads.
"""

from __future__ import annotations

import argparse
import gc
import json
import math
import os
import random
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import KestrineCore as K
from bench_evaluators import median_call_time, quiet, resident_bytes, spread
from bench_kernels import commits, native_steps, python_steps

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))   # the allocator of this source tree
from kestrine_allocator.cli import parse_shape  # noqa: E402  (needs the path above)

SAMPLE = tuple(str(ROOT / "data" / f"sample_{name}.json") for name in ("qubit_data", "xtalk_sim"))
GENERATOR = ROOT / "data" / "make_sample_chip.py"
CHIP_SEED = 7
DEFAULT_SIZES = "12x6,32x32,64x64,100x100"
REFERENCE = (12, 6)
SAMPLED_QUBITS = 512            # qubits the per-qubit figures cycle over, evenly spread
SWEEP_STEPS = 4000              # heat-bath steps per timed batch (whole sweeps on small chips)
TEMPERATURE = 0.0118            # times the error per qubit: the middle of the program's schedule
MB = 2**20

# (key, label, unit) of the figures, in the order printed.
FIGURES = [
    ("qubits", "qubits", ""),
    ("load", "load_file", "s"),
    ("held", "memory held after loading (RSS after - before)", "MB"),
    ("peak", "peak RSS after loading (ru_maxrss)", "MB"),
    ("evaluator_held", "memory held by a SingleQubitEvaluator", "MB"),
    ("full", "single_err_model, one call", "us"),
    ("batch", "single_qubit_losses, one row", "us"),
    ("loss", "loss_single_qubit, one call (process-wide chip)", "us"),
    ("deltas16", "SingleQubitEvaluator.deltas per candidate (16)", "us"),
    ("deltas64", "SingleQubitEvaluator.deltas per candidate (64)", "us"),
    ("move", "SingleQubitEvaluator.move", "us"),
    ("commit", "SingleQubitEvaluator.commit", "us"),
    ("python_step", "heat-bath step, former Python loop", "us"),
    ("sweep_step", "heat-bath step, SingleQubitEvaluator.sweep", "us"),
    ("peak_end", "peak RSS at the end of the run", "MB"),
]


def parse_sizes(text: str) -> list[tuple[int, int]]:
    return [parse_shape(part) for part in text.split(",") if part.strip()]


def chip_files(size: tuple[int, int], cache: Path) -> tuple[str, str]:
    """The sample chip for 12 x 6, else the generated chip of that size, written if missing."""
    if size == REFERENCE:
        return SAMPLE
    rows, cols = size
    stem = cache / f"chip_{rows}x{cols}_seed{CHIP_SEED}"
    files = (f"{stem}_qubit_data.json", f"{stem}_xtalk_sim.json")
    if not all(os.path.exists(f) for f in files):
        cache.mkdir(parents=True, exist_ok=True)
        print(f"writing the {rows} x {cols} chip into {cache} ...", flush=True)
        subprocess.run([sys.executable, str(GENERATOR), "--shape", f"{rows}x{cols}",
                        "--seed", str(CHIP_SEED), "--qubit-data", files[0],
                        "--xtalk-sim", files[1]], check=True, stdout=subprocess.DEVNULL)
    return files


# ---------------------------------------------------------------- one size, in a child


def peak_bytes() -> int:
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024


def step_time(steps_of, chip, sweeps: int, seed: int) -> float:
    """Microseconds per heat-bath step at TEMPERATURE over `sweeps` whole sweeps."""
    seconds, steps = steps_of(chip, seed, sweeps, TEMPERATURE, TEMPERATURE)
    return seconds / steps * 1e6


def timed_figures(chip, process_chip=None) -> dict:
    """One batch of each timed figure of this chip (microseconds per call, per candidate or
    per step), as functions of the batch number; with the process-wide chip (loaded with the
    same files), loss_single_qubit too."""
    used = [q for q in chip.qubits if q.used]
    n = len(used)
    rng = random.Random(11)
    freqs = [rng.choice(q.allow_freq) for q in used]
    chip.assign_qubit_frequencies(freqs)
    ev = K.SingleQubitEvaluator(chip, freqs)
    sample = sorted(random.Random(13).sample(range(n), min(SAMPLED_QUBITS, n)))
    m = len(sample)
    cands = {count: [np.array(spread(used[k].allow_freq, count)) for k in sample]
             for count in (16, 64)}
    calls = max(3, min(200, 20000 // n))
    moves = min(20000, max(200, 2_000_000 // n))
    sweeps = max(1, math.ceil(SWEEP_STEPS / n))
    row = np.array([freqs])

    def once(fn, count):
        return median_call_time(fn, count, 1)

    figures = {
        "full": lambda r: once(lambda i: K.single_err_model(chip, [], False), calls),
        "batch": lambda r: once(lambda i: K.single_qubit_losses(chip, row, threads=1), calls),
        "deltas16": lambda r: once(lambda i: ev.deltas(sample[i % m], cands[16][i % m]),
                                   2000) / 16,
        "deltas64": lambda r: once(lambda i: ev.deltas(sample[i % m], cands[64][i % m]),
                                   2000) / 64,
        "move": lambda r: 1e6 * commits(chip, 3 + r, False, moves),
        "python_step": lambda r: step_time(python_steps, chip, sweeps, 1 + r),
    }
    if hasattr(K.SingleQubitEvaluator, "commit"):
        figures["commit"] = lambda r: 1e6 * commits(chip, 3 + r, True, moves)
    if hasattr(K.SingleQubitEvaluator, "sweep"):
        figures["sweep_step"] = lambda r: step_time(native_steps, chip, sweeps, 1 + r)
    if process_chip is not None:
        figures["loss"] = lambda r: once(lambda i: K.loss_single_qubit(freqs), calls)
    return figures


def load_quietly(chip, files) -> float:
    with quiet():
        start = time.perf_counter()
        chip.load_file(*files)
        return time.perf_counter() - start


def measure(rows: int, cols: int, qubit_data: str, xtalk_sim: str, repeat: int) -> dict:
    """Every figure of one chip size, in this (fresh) process. Beside a larger chip, the sample
    chip is loaded too (after the memory figures) and each timed figure is measured on both in
    turn, batch by batch, so that both meet the same load of the machine."""
    K.set_profiler_enabled(False)
    figures: dict = {}
    chip = K.ChipError(rows, cols)
    gc.collect()
    before = resident_bytes()
    figures["load"] = load_quietly(chip, (qubit_data, xtalk_sim))
    figures["held"] = (resident_bytes() - before) / MB
    figures["peak"] = peak_bytes() / MB
    figures["qubits"] = sum(q.used for q in chip.qubits)

    subjects = {}
    if (rows, cols) == REFERENCE:
        process_chip = K.Kestrine.get_chip()
        load_quietly(process_chip, SAMPLE)
    else:
        process_chip = None
    after_load = resident_bytes()
    subjects["own"] = timed_figures(chip, process_chip)
    figures["evaluator_held"] = (resident_bytes() - after_load) / MB
    if (rows, cols) != REFERENCE:
        sample_chip, process_chip = K.ChipError(*REFERENCE), K.Kestrine.get_chip()
        load_quietly(sample_chip, SAMPLE)
        load_quietly(process_chip, SAMPLE)
        subjects["beside"] = timed_figures(sample_chip, process_chip)

    batches = {name: {key: [] for key in fns} for name, fns in subjects.items()}
    keys = list(dict.fromkeys(key for fns in subjects.values() for key in fns))
    for r in range(repeat):
        for key in keys:
            for name, fns in subjects.items():
                if key in fns:
                    batches[name][key].append(fns[key](r))
    figures.update({key: float(np.median(v)) for key, v in batches["own"].items()})
    if "beside" in batches:
        figures["beside"] = {key: float(np.median(v)) for key, v in batches["beside"].items()}
    figures["peak_end"] = peak_bytes() / MB
    return figures


# ---------------------------------------------------------------- the table


def run_child(size, files, repeat) -> dict:
    rows, cols = size
    with tempfile.NamedTemporaryFile("r", suffix=".json") as out:
        proc = subprocess.run([sys.executable, __file__, "--child", str(rows), str(cols),
                               *files, out.name, "--repeat", str(repeat)],
                              capture_output=True, text=True)
        if proc.returncode != 0:
            last = (proc.stderr.strip().splitlines() or [f"exit {proc.returncode}"])[-1]
            return {"failed": last}
        return json.load(out)


def cell(value, unit, reference) -> str:
    if not unit:
        return f"{value:,}"
    digits = 3 if unit == "s" else 2 if value < 100 else 1
    text = f"{value:,.{digits}f}"
    if isinstance(reference, (int, float)) and reference > 0:
        text += f" ({value / reference:.1f}x)"
    return text


def reference_of(results, size, key):
    """What a figure of `size` is compared with: the sample chip measured beside it in the same
    process for a time, else the sample chip's own run."""
    beside = results[size].get("beside", {})
    return beside.get(key, results.get(REFERENCE, {}).get(key))


def print_rows(sizes, figures_of, reference) -> None:
    print(f"{'':56s}" + "".join(f"{r} x {c}".rjust(24) for r, c in sizes))
    for key, label, unit in FIGURES:
        values = [figures_of(size).get(key) for size in sizes]
        if all(v is None for v in values):
            continue
        cells = ["-" if v is None else cell(v, unit, reference(size, key))
                 for size, v in zip(sizes, values)]
        name = f"{label} [{unit}]" if unit else label
        print(f"{name:56s}" + "".join(c.rjust(24) for c in cells))


def print_table(sizes, results) -> None:
    print()
    print_rows(sizes, lambda size: results[size],
               lambda size, key: reference_of(results, size, key))
    beside = [size for size in sizes if "beside" in results[size]]
    if beside:
        print("\nThe sample chip (12 x 6) timed beside each size, batch by batch in the same "
              "process (the ratios of times above are against these):")
        print_rows(beside, lambda size: results[size]["beside"], lambda size, key: None)
    for size in sizes:
        if "failed" in results[size]:
            print(f"{size[0]} x {size[1]}: failed: {results[size]['failed']}")


def number(results, size, key):
    value = results.get(size, {}).get(key)
    return value if isinstance(value, (int, float)) else None


def print_targets(results) -> None:
    """Each target whose figures this run has, with its ratio or figure."""
    big, huge = (64, 64), (100, 100)
    commit = "commit" if number(results, REFERENCE, "commit") is not None else "move"
    rows = [
        ("memory held after loading, 64 x 64 [MB]", number(results, big, "held"), 200.0),
        ("load_file, 100 x 100 [s]", number(results, huge, "load"), 15.0),
        ("memory held after loading, 100 x 100 [MB]", number(results, huge, "held"), 600.0),
        ("peak RSS after loading, 100 x 100 [MB]", number(results, huge, "peak"), 1536.0),
    ]
    for label, key, over, limit in (
            (f"{commit} of one qubit, 64 x 64 / 12 x 6", commit, big, 3.0),
            ("deltas per candidate (16), 64 x 64 / 12 x 6", "deltas16", big, 1.5)):
        a = number(results, over, key)
        b = reference_of(results, over, key) if over in results else None
        rows.append((label, a / b if a is not None and b else None, limit))
    a, b = number(results, REFERENCE, "deltas64"), number(results, REFERENCE, "loss")
    rows.append(("deltas per candidate (64) / loss_single_qubit, 12 x 6",
                 a / b if a is not None and b else None, 0.01))
    print("\nTargets")
    for label, value, limit in rows:
        if value is None:
            print(f"  {label:52s} {'not measured':>12s}   target <= {limit:g}")
        else:
            verdict = "met" if value <= limit else "NOT MET"
            print(f"  {label:52s} {value:12.4g}   target <= {limit:g}   {verdict}")


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=parse_sizes, default=parse_sizes(DEFAULT_SIZES),
                        metavar="ROWSxCOLS,...", help=f"chip sizes (default {DEFAULT_SIZES})")
    parser.add_argument("--repeat", type=int, default=5, help="batches per figure (median)")
    parser.add_argument("--cache", type=Path, default=Path("/tmp/kestrine-bench-chips"),
                        help="folder of the generated chips")
    parser.add_argument("--child", nargs=5, metavar=("ROWS", "COLS", "QUBITS", "XTALK", "OUT"),
                        help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.repeat < 1:
        parser.error("--repeat must be at least 1")
    if args.child:
        rows, cols, qubit_data, xtalk_sim, out = args.child
        figures = measure(int(rows), int(cols), qubit_data, xtalk_sim, args.repeat)
        Path(out).write_text(json.dumps(figures))
        return 0

    sizes = list(dict.fromkeys([REFERENCE, *args.sizes]))   # every ratio needs the sample chip
    print(f"One run on a shared machine with {os.cpu_count()} cores, load average "
          f"{os.getloadavg()[0]:.1f} at the start; medians of {args.repeat} batches, "
          f"profiler off.")
    results = {}
    for size in sizes:
        files = chip_files(size, args.cache)
        print(f"measuring {size[0]} x {size[1]} ...", flush=True)
        results[size] = run_child(size, files, args.repeat)
    print_table(sizes, results)
    print_targets(results)
    return 0


if __name__ == "__main__":
    sys.exit(main())
