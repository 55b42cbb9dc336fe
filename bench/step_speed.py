"""One native heat-bath step (SingleQubitEvaluator.sweep), this tree's module against the module
of commit 349a8ef, on the sample chip and on a generated 64 x 64 chip, in one run.

Run:  .venv/bin/python bench/step_speed.py [--sizes 12x6,64x64] [--rounds 3] [--batches 5]
                                           [--json OUT] [--cache DIR]

A step is what the allocator's annealing takes: `ev.sweep(order, temperature, seed, counter=c,
stride=8, limit=16)` over a shuffled order of every used qubit, the candidates being each
qubit's allowed frequencies (set_candidates), at the temperature in the middle of the search's
schedule (the geometric mean of T_START and T_END of kestrine_allocator/search.py, times the
start's error per qubit). Each version runs in a fresh interpreter (old: the baseline of
bench/baseline.py; new: the installed module), old and new alternating for --rounds rounds; each
child warms up, then times --batches batches of whole sweeps (at least STEPS steps each) around
the sweep calls alone. The figure is the median over every batch of a version, in ns per step;
the target is old / new >= 1.4. Both start from the same random allowed assignment, so the line
"same frequencies" says whether the two kernels also take the same steps.

The 64 x 64 chip is `data/make_sample_chip.py --shape 64x64 --seed 7`, written into the cache
folder (default /tmp/kestrine-bench-chips, shared with bench_scale.py) when missing.
"""
from __future__ import annotations

import argparse
import datetime
import hashlib
import json
import math
import os
import statistics
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
CACHE = Path("/tmp/kestrine-bench-chips")
SAMPLE_SHAPE = (12, 6)
DEFAULT_SIZES = "12x6,64x64"
STRIDE, LIMIT = 8, 16      # the search's STRIDE and STEP_LIMIT
STEPS = 20000              # steps per timed batch, at least (whole sweeps)
WARMUP = 4000              # steps before the first batch, at least
START_SEED, KERNEL_SEED = 5, 11
TARGET = 1.4


# ---------------------------------------------------------------- the child


def child(rows: int, cols: int, qubit_data: str, xtalk_sim: str, middle: float, batches: int,
          out: str) -> int:
    """Times the steps with whatever KestrineCore this interpreter imports (the helpers of
    bench_kernels and bench_evaluators run on either module); writes the figures to `out`."""
    import numpy as np

    import KestrineCore as K
    from bench_evaluators import quiet
    from bench_kernels import replica

    K.set_profiler_enabled(False)
    chip = K.ChipError(rows, cols)
    with quiet():
        chip.load_file(qubit_data, xtalk_sim)
    ev, allow = replica(chip, START_SEED)
    n = len(allow)
    temperature = middle * ev.loss / n
    per_batch = max(1, math.ceil(STEPS / n))
    warmup = max(1, math.ceil(WARMUP / n))
    rng = np.random.default_rng(START_SEED)
    counter = 0

    def sweeps(count: int) -> tuple[float, int]:
        nonlocal counter
        orders = [rng.permutation(n) for _ in range(count)]
        moves = 0
        begin = time.perf_counter()
        for order in orders:
            moves += ev.sweep(order, temperature, KERNEL_SEED, counter=counter, stride=STRIDE,
                              limit=LIMIT)
            counter += 1
        return time.perf_counter() - begin, moves

    sweeps(warmup)
    timed = [sweeps(per_batch) for _ in range(batches)]
    figures = {"qubits": n, "steps_per_batch": per_batch * n,
               "ns_per_step": [seconds / (per_batch * n) * 1e9 for seconds, _ in timed],
               "moves": sum(m for _, m in timed), "temperature": temperature,
               "frequencies": hashlib.sha256(ev.frequencies.tobytes()).hexdigest(),
               "module": K.__file__}
    Path(out).write_text(json.dumps(figures), encoding="utf-8")
    return 0


# ---------------------------------------------------------------- the parent


@dataclass
class Version:
    """One version's batches on one chip, over every round."""

    ns_per_step: list[float] = field(default_factory=list)
    frequencies: set[str] = field(default_factory=set)
    load_averages: list[float] = field(default_factory=list)
    moves: int = 0
    module: str | None = None
    error: str | None = None

    def median(self) -> float | None:
        return statistics.median(self.ns_per_step) if self.ns_per_step else None

    def record(self) -> dict[str, Any]:
        """The batches and the median as plain JSON."""
        return {**asdict(self), "frequencies": sorted(self.frequencies),
                "median": self.median()}


def run_child(env: dict[str, str], shape: tuple[int, int], files: tuple[str, str],
              middle: float, batches: int, into: Version) -> None:
    into.load_averages.append(os.getloadavg()[0])
    with tempfile.NamedTemporaryFile("r", suffix=".json", encoding="utf-8") as out:
        proc = subprocess.run([sys.executable, __file__, "--child", str(shape[0]),
                               str(shape[1]), *files, repr(middle), str(batches), out.name],
                              env=env, cwd=BENCH, capture_output=True, text=True)
        if proc.returncode != 0:
            lines = proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"]
            into.error = lines[-1]
            return
        got = json.load(out)
    into.ns_per_step += got["ns_per_step"]
    into.frequencies.add(got["frequencies"])
    into.moves += got["moves"]
    into.module = got["module"]


def fmt(value: float | None, form: str) -> str:
    return "-" if value is None else format(value, form)


def parse_sizes(text: str) -> list[tuple[int, int]]:
    sizes = []
    for part in text.split(","):
        rows, sep, cols = part.strip().lower().partition("x")
        if not sep or not rows.isdigit() or not cols.isdigit() or int(rows) * int(cols) == 0:
            raise argparse.ArgumentTypeError(f"sizes are ROWSxCOLS joined by commas: {text!r}")
        sizes.append((int(rows), int(cols)))
    return sizes


def chip_of(shape: tuple[int, int], cache: Path) -> tuple[str, str]:
    if shape == SAMPLE_SHAPE:
        return (str(ROOT / "data" / "sample_qubit_data.json"),
                str(ROOT / "data" / "sample_xtalk_sim.json"))
    from bench_scale import chip_files   # imported here: the child must not import this tree

    return chip_files(shape, cache)


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=parse_sizes, default=parse_sizes(DEFAULT_SIZES),
                        metavar="ROWSxCOLS,...", help=f"chips (default {DEFAULT_SIZES})")
    parser.add_argument("--rounds", type=int, default=3, help="children per version and chip")
    parser.add_argument("--batches", type=int, default=5, help="timed batches per child")
    parser.add_argument("--json", type=Path, default=None, metavar="OUT",
                        help="write the figures and the machine as JSON to OUT")
    parser.add_argument("--cache", type=Path, default=CACHE,
                        help=f"folder of the generated chips (default {CACHE})")
    parser.add_argument("--child", nargs=7, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.child:
        rows, cols, qubit_data, xtalk_sim, middle, batches, out = args.child
        return child(int(rows), int(cols), qubit_data, xtalk_sim, float(middle), int(batches),
                     out)
    if args.rounds < 1 or args.batches < 1:
        parser.error("--rounds and --batches must be at least 1")

    sys.path[:0] = [str(BENCH), str(ROOT / "python")]
    from baseline import ensure_baseline, tree_commit
    from kestrine_allocator.exports import cpu_model, usable_cores
    from kestrine_allocator.search import T_END, T_START

    middle = math.sqrt(T_START * T_END)
    baseline = ensure_baseline()
    envs = {"old": baseline.env(), "new": {**os.environ, "PYTHONPATH": str(ROOT / "python")}}
    began = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    start_load = os.getloadavg()
    print(f"One native heat-bath step (sweep, stride {STRIDE}, limit {LIMIT}, temperature "
          f"{middle:.4g} x the start's error per qubit), old ({baseline.commit[:7]}) against new "
          f"(the installed module), {args.rounds} alternating rounds of {args.batches} batches; "
          f"{usable_cores()} usable cores ({cpu_model()}), load average "
          f"{' '.join(f'{x:.2f}' for x in start_load)} at the start.", flush=True)
    results: dict[tuple[int, int], dict[str, Version]] = {}
    for shape in args.sizes:
        files = chip_of(shape, args.cache)
        got = results[shape] = {"old": Version(), "new": Version()}
        for r in range(args.rounds):
            for version in (("old", "new") if r % 2 == 0 else ("new", "old")):
                run_child(envs[version], shape, files, middle, args.batches, got[version])

    table = [["chip", "old ns/step", "new ns/step", "old/new", "target", "", "same frequencies",
              "load avg"]]
    doc_sizes: dict[str, Any] = {}
    for shape, got in results.items():
        old, new = got["old"].median(), got["new"].median()
        ratio = old / new if old is not None and new else None
        same = (len(got["old"].frequencies | got["new"].frequencies) == 1
                if old is not None and new is not None else None)
        loads = got["old"].load_averages + got["new"].load_averages
        name = f"{shape[0]}x{shape[1]}"
        table.append([name, fmt(old, ".1f"), fmt(new, ".1f"), fmt(ratio, ".3f"),
                      f">= {TARGET:g}",
                      "-" if ratio is None else "met" if ratio >= TARGET else "NOT MET",
                      "-" if same is None else "yes" if same else "no",
                      f"{min(loads):.2f}-{max(loads):.2f}"])
        doc_sizes[name] = {"old": got["old"].record(), "new": got["new"].record(),
                           "ratio_old_new": ratio, "same_frequencies": same,
                           "met": ratio is not None and ratio >= TARGET}
    print()
    widths = [max(len(row[i]) for row in table) for i in range(len(table[0]))]
    for row in table:
        print("  " + "  ".join(c.ljust(w) if i == 0 else c.rjust(w)
                               for i, (c, w) in enumerate(zip(row, widths))))
    for shape, got in results.items():
        for version, v in got.items():
            if v.error is not None:
                print(f"  {shape[0]}x{shape[1]} {version}: no figure (the run failed): "
                      f"{v.error}")
    end_load = os.getloadavg()
    print(f"\nLoad average at the end: {' '.join(f'{x:.2f}' for x in end_load)}.")
    if args.json is not None:
        doc = {"date": began, "baseline": baseline.commit,
               "machine": {"cpu": cpu_model(), "cores": usable_cores(),
                           "load_average": list(start_load), "load_average_end": list(end_load)},
               "commit": tree_commit(),
               "temperature_share": middle, "stride": STRIDE, "limit": LIMIT,
               "sizes": doc_sizes}
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(doc, indent=1) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
