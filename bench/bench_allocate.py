"""The allocation command's figures: the whole command (`python -m kestrine_allocator`, with
--no-progress, into a temporary folder) timed around its process, with the losses it reaches.

Run:  .venv/bin/python bench/bench_allocate.py [--sample-seeds 1,3,...] [--generated [IDS]]
                                              [--shape 32x32 [--sweeps 26000]]

  --sample-seeds  the sample chip, one default run per seed (default: the odd seeds 1 to 19).
                  Targets: each whole run within 3 s; at least 9 in 10 of the seeds within 1 %
                  of the best single-qubit loss known, 4.7314e-3 (at most 4.7787e-3).
  --generated     generated chips of up to 12 x 6: several seeds and sizes, one-wide grids,
                  defects (missing qubits, unusable couplers, single allowed frequencies, a
                  model that raises for some assignments) and up to 800 allowed frequencies per
                  qubit. Targets: every default run within 10 s; the time follows the chip's
                  size, not how finely its allowed frequencies are spaced (the runs with 200
                  and 800 allowed frequencies 1 MHz apart within 1.5 times the run of the same
                  chip with the generator's own spacing; 1.5 is this script's reading).
  --shape RxC     a generated chip of that size (generator seed --chip-seed, default 7).
                  Targets: 32 x 32 within 30 s at a single-qubit loss of at most 5.65e-3;
                  100 x 100 within 10 min and 2 GB of peak RSS. --sweeps N adds a run of the
                  same chip with --sweeps N (ten times the default for a run ten times longer)
                  to compare the loss.
Without any of the three, the sample seeds. Every run uses the command's defaults and the
options given with --options. The peak RSS is the child's ru_maxrss (the largest single
process, the restart workers included); "tree" is the largest sum over the child and its
workers, sampled every 0.25 s. Chip files and outputs go to a temporary folder (--workdir to
keep them); a case whose generator option is unknown (--generator names another generator) is
listed as skipped. The machine is shared: each figure is that of one run, at the load shown beside it.
"""
from __future__ import annotations

import argparse
import math
import shlex
import subprocess
import sys
import tempfile
from dataclasses import dataclass, field
from pathlib import Path

from allocator_runs import (GENERATOR, RUN_COLUMNS, SAMPLE_BEST_KNOWN, SAMPLE_QUBIT_DATA, Report,
                            Run, allowed_per_qubit, chip_options, fmt, generate_chip,
                            generator_options, machine_line, print_table, run_allocator)

DEFAULT_SEEDS = list(range(1, 20, 2))
SAMPLE_SECONDS = 3.0
WITHIN = 0.01            # of the best known single-qubit loss
SHARE_WITHIN = 0.9       # of the seeds
GENERATED_SECONDS = 10.0
SPACING_RATIO = 1.5
# (seconds, single-qubit loss, peak RSS in MB) per shape generated with seed 7; None: no target.
SHAPE_TARGETS = {(32, 32): (30.0, 5.65e-3, None), (100, 100): (600.0, None, 2048.0)}
# Best single-qubit losses known for generated chips (shape, generator seed): the 32 x 32 one
# from a run of 26,000 sweeps.
BEST_KNOWN = {((32, 32), 7): 5.65e-3}


@dataclass(frozen=True)
class Case:
    """A generated chip: an id for --generated, its shape, generator seed and defect options."""

    id: str
    shape: tuple[int, int]
    seed: int
    defects: tuple[str, ...] = ()
    spacing_of: str | None = None   # the case with the generator's own spacing, same chip


GENERATED = (
    Case("plain-1", (12, 6), 1),
    Case("plain-2", (12, 6), 2),
    Case("plain-3", (12, 6), 3),
    Case("6x6", (6, 6), 1),
    Case("12x3", (12, 3), 1),
    Case("12x1", (12, 1), 1),
    Case("1x8", (1, 8), 1),
    Case("allowed-1", (12, 6), 1, ("--allowed", "1")),
    Case("allowed-200", (12, 6), 1, ("--allowed", "200"), spacing_of="plain-1"),
    Case("allowed-800", (12, 6), 1, ("--allowed", "800"), spacing_of="plain-1"),
    Case("missing", (12, 6), 2, ("--missing", "0.1")),
    Case("missing-1wide", (12, 1), 2, ("--missing", "q3,q7")),
    Case("unusable", (12, 6), 3, ("--unusable-couplers", "0.1")),
    Case("all-unusable", (12, 6), 4, ("--all-couplers-unusable",)),
    Case("single-allowed", (12, 6), 5, ("--single-allowed", "0.2")),
    Case("raising", (12, 6), 6, ("--raising",)),
    Case("all-defects-800", (12, 6), 7, ("--missing", "0.1", "--unusable-couplers", "0.05",
                                         "--single-allowed", "0.1", "--raising",
                                         "--allowed", "800")),
)


@dataclass
class Chip:
    """A generated chip's files, or why there are none."""

    name: str
    shape: tuple[int, int]
    seed: int
    files: tuple[Path, Path] | None = None
    seconds: float = 0.0
    allowed: float | None = None
    skipped: str = ""
    runs: list[Run] = field(default_factory=list)


def parse_seeds(text: str) -> list[int]:
    try:
        return [int(s) for s in text.split(",") if s.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a list of seeds") from None


def parse_shape(text: str) -> tuple[int, int]:
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not ROWSxCOLS") from None
    return rows, cols


def shape_text(shape: tuple[int, int]) -> str:
    return f"{shape[0]}x{shape[1]}"


def gap(loss: float | None, best: float | None) -> str:
    return "-" if loss is None or best is None else f"{100 * (loss / best - 1):+.2f} %"


TAIL_COLUMNS = ["vs best known", "peak RSS MB", "tree MB", "load", "problem"]


def tail_cells(r: Run, best: float | None) -> list[str]:
    return [gap(r.single, best), f"{r.peak_rss:.0f}", f"{r.tree_rss:.0f}", f"{r.load:.1f}",
            r.problem]


def make_chip(directory: Path, name: str, shape: tuple[int, int], seed: int,
              defects: tuple[str, ...], known: set[str], generator: Path) -> Chip:
    chip = Chip(name, shape, seed)
    unknown = [o for o in defects if o.startswith("--") and o not in known]
    if unknown:
        chip.skipped = f"the generator has no {', '.join(unknown)} yet"
        return chip
    try:
        *files, chip.seconds = generate_chip(directory, name, shape, seed, defects, generator)
    except subprocess.CalledProcessError as exc:
        said = (exc.stderr or exc.stdout or "").strip().splitlines()
        chip.skipped = f"the generator refused: {said[-1] if said else exc.returncode}"
        return chip
    chip.files = (files[0], files[1])
    chip.allowed = allowed_per_qubit(files[0])
    return chip


# ---------------------------------------------------------------- the sample chip


def sample_figures(report: Report, seeds: list[int], extra: list[str], directory: Path) -> None:
    allowed = allowed_per_qubit(SAMPLE_QUBIT_DATA)
    print(f"Sample chip (12 x 6, median {allowed:g} allowed frequencies per qubit), one default "
          f"run per seed; best single-qubit loss known {SAMPLE_BEST_KNOWN:.4e}")
    runs = []
    for seed in seeds:
        runs.append(run_allocator(f"sample-seed{seed}", ["--seed", str(seed), *extra], directory))
        print(f"    seed {seed}: {runs[-1].wall:.1f} s {runs[-1].problem}", flush=True)
    print_table(["seed", *RUN_COLUMNS, *TAIL_COLUMNS],
                [[str(seed), *r.cells(), *tail_cells(r, SAMPLE_BEST_KNOWN)]
                 for seed, r in zip(seeds, runs)])
    for seed, r in zip(seeds, runs):
        report.target(f"seed {seed}: whole run, s", r.wall if r.status == 0 else None,
                      SAMPLE_SECONDS, "s")
    limit = SAMPLE_BEST_KNOWN * (1 + WITHIN)
    within = sum(r.single is not None and r.single <= limit for r in runs)
    needed = math.ceil(SHARE_WITHIN * len(runs) - 1e-9)
    report.target(f"seeds within 1 % of the best known (<= {limit:.4e}), of {len(runs)}",
                  within, needed, "", ">=")


# ---------------------------------------------------------------- generated chips


def generated_figures(report: Report, ids: list[str] | None, extra: list[str],
                      directory: Path, generator: Path) -> None:
    known = generator_options(generator)
    cases = [c for c in GENERATED if ids is None or c.id in ids]
    print(f"Generated chips ({len(cases)}), one default run each (seed 1 of the command)")
    chips = {}
    for case in cases:
        chip = make_chip(directory, case.id, case.shape, case.seed, case.defects, known,
                         generator)
        if chip.files is not None:
            chip.runs.append(run_allocator(case.id, chip_options(*chip.files, case.shape)
                                           + extra, directory))
            print(f"    {case.id}: {chip.runs[0].wall:.1f} s {chip.runs[0].problem}", flush=True)
        chips[case.id] = chip
    rows = []
    for case in cases:
        chip = chips[case.id]
        r = chip.runs[0] if chip.runs else None
        n = case.shape[0] * case.shape[1]
        if r is None:
            rows.append([case.id, shape_text(case.shape), str(case.seed), " ".join(case.defects)]
                        + ["-"] * (len(RUN_COLUMNS) + 4) + [chip.skipped])
            continue
        used = len((r.result or {}).get("qubits", {})) or None
        rows.append([case.id, shape_text(case.shape), str(case.seed), " ".join(case.defects),
                     fmt(used, "d") + f"/{n}", fmt(chip.allowed, "g"), *r.cells(),
                     fmt(None if not used else r.wall / used, ".3f"), f"{r.load:.1f}", r.problem])
    print_table(["chip", "shape", "gen seed", "defects", "qubits", "allowed (median)",
                 *RUN_COLUMNS, "wall s/qubit", "load", "problem / skipped"], rows)
    for case in cases:
        runs = chips[case.id].runs
        if runs:
            r = runs[0]
            report.target(f"{case.id}: whole run, s", r.wall if r.status == 0 else None,
                          GENERATED_SECONDS, "s")
    for case in cases:
        base = chips.get(case.spacing_of or "")
        if case.spacing_of is None or not chips[case.id].runs or base is None or not base.runs:
            continue
        run, ref = chips[case.id].runs[0], base.runs[0]
        searches = (fmt(run.search_seconds / ref.search_seconds, ".2f")
                    if run.search_seconds and ref.search_seconds else "-")
        print(f"  {case.id} ({fmt(chips[case.id].allowed, 'g')} allowed) against "
              f"{case.spacing_of} ({fmt(base.allowed, 'g')} allowed): searches {searches}x")
        report.target(f"{case.id}: wall time / that of {case.spacing_of}", run.wall / ref.wall,
                      SPACING_RATIO, "x")


# ---------------------------------------------------------------- large chips


def shape_figures(report: Report, shapes: list[tuple[int, int]], chip_seed: int,
                  sweeps: float | None, extra: list[str], directory: Path,
                  generator: Path) -> None:
    for shape in shapes:
        name = f"chip-{shape_text(shape)}-seed{chip_seed}"
        chip = make_chip(directory, name, shape, chip_seed, (), set(), generator)
        print(f"\nGenerated {shape[0]} x {shape[1]} chip (generator seed {chip_seed}, "
              f"{chip.seconds:.1f} s to write, median {fmt(chip.allowed, 'g')} allowed "
              "frequencies per qubit)")
        if chip.files is None:
            print(f"  {chip.skipped}")
            continue
        options = chip_options(*chip.files, shape) + extra
        runs = [(" ".join(extra) or "defaults", run_allocator(name, options, directory))]
        print(f"    {runs[0][0]}: {runs[0][1].wall:.1f} s {runs[0][1].problem}", flush=True)
        if sweeps is not None:
            runs.append((" ".join([*extra, f"--sweeps {sweeps:g}"]),
                         run_allocator(f"{name}-sweeps", options + ["--sweeps", f"{sweeps:g}"],
                                       directory)))
        best = BEST_KNOWN.get((shape, chip_seed))
        found = [r.single for _, r in runs if r.single is not None]
        best = min([best, *found]) if best is not None else (min(found) if found else None)
        print_table(["run", *RUN_COLUMNS, *TAIL_COLUMNS],
                    [[label, *r.cells(), *tail_cells(r, best)] for label, r in runs])
        print(f"  best known: {fmt(best, '.4e')} (the lowest of the recorded best and these runs)")
        seconds, loss, rss = SHAPE_TARGETS.get(shape, (None, None, None))
        r = runs[0][1]
        ok = r.status == 0
        if seconds is not None:
            report.target(f"{shape_text(shape)}: whole run, s", r.wall if ok else None,
                          seconds, "s")
        if loss is not None:
            report.target(f"{shape_text(shape)}: single-qubit loss", r.single, loss)
        if rss is not None:
            report.target(f"{shape_text(shape)}: peak RSS, MB", r.peak_rss if ok else None,
                          rss, "MB")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sample-seeds", type=parse_seeds, nargs="?", const=DEFAULT_SEEDS,
                        help="seeds of the sample chip's runs (default: 1,3,...,19)")
    parser.add_argument("--generated", nargs="?", const="",
                        help="generated chips of up to 12 x 6 (all, or those ids: "
                             + ",".join(c.id for c in GENERATED) + ")")
    parser.add_argument("--shape", type=parse_shape, action="append", default=[],
                        help="a generated chip of this size (repeatable)")
    parser.add_argument("--chip-seed", type=int, default=7, help="generator seed of --shape")
    parser.add_argument("--sweeps", type=float, default=None,
                        help="with --shape: also a run with --sweeps N")
    parser.add_argument("--options", default="", help="more options for every run (quoted)")
    parser.add_argument("--generator", type=Path, default=GENERATOR,
                        help="the chip generator (default: data/make_sample_chip.py)")
    parser.add_argument("--workdir", type=Path, default=None,
                        help="keep chips and outputs in this folder (default: a temporary one)")
    args = parser.parse_args(argv)
    if args.sample_seeds is None and args.generated is None and not args.shape:
        args.sample_seeds = DEFAULT_SEEDS
    extra = shlex.split(args.options)
    ids = None if not args.generated else [i for i in args.generated.split(",") if i]
    unknown = set(ids or ()) - {c.id for c in GENERATED}
    if unknown:
        parser.error(f"--generated: no chip {', '.join(sorted(unknown))}")

    print(machine_line("The whole allocation command, one run per figure,") + "\n")
    report = Report()
    with tempfile.TemporaryDirectory(prefix="bench_allocate_") as scratch:
        directory = args.workdir or Path(scratch)
        directory.mkdir(parents=True, exist_ok=True)
        if args.sample_seeds:
            sample_figures(report, args.sample_seeds, extra, directory)
        if args.generated is not None:
            print()
            generated_figures(report, ids, extra, directory, args.generator)
        if args.shape:
            shape_figures(report, args.shape, args.chip_seed, args.sweeps, extra, directory,
                          args.generator)
    print("\n" + machine_line("At the end:"))
    report.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
