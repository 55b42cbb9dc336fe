"""The allocator's default run on the sample chip and on large generated chips, this tree against
the old defaults of commit 349a8ef, in one run on one machine, with the targets as ratios.

Run:  .venv/bin/python bench/large_chips.py [--cases sample,32x32] [--seeds 1,2,...] [--large]
                                            [--json OUT] [--cache DIR]

Each run is `kestrine_allocator.allocate(chip, seed=S)` with nothing else, in a fresh
interpreter: OLD imports the modules of the baseline worktree (bench/baseline.py builds it
when it is missing), NEW this tree's python/ and the installed KestrineCore. The two alternate
run by run (old first, then new first, ...), so that both meet the same load. The wall time is
measured in the child around allocate() alone; loading the chip (load_chip) is timed apart.

Cases, each against the lowest single-qubit loss known for it:
  sample   the sample chip (data/), seeds 1 to 10; 4.7314e-3. Target: every seed within 1 %
           in no more wall time than old (the sum over the seeds).
  32x32    `data/make_sample_chip.py --shape 32x32 --seed 7`, seed 1; 5.5921e-3. Target:
           within 0.5 % in no more wall time than old.
  100x100  the same generator with --shape 100x100 (only with --large: writing it takes about
           75 s, once, and a default run about 260 s), seed 1; 5.9012e-3. Target: within 1 % in
           no more wall time than old.
Generated chips are written into the cache folder (default /tmp/kestrine-bench-chips, shared
with bench_scale.py) when they are not there yet. The single-qubit loss is the target figure;
the two-qubit loss is printed beside it. --seeds replaces every case's seeds.
"""
from __future__ import annotations

import argparse
import datetime
import json
import os
import resource
import subprocess
import sys
import tempfile
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
BENCH = ROOT / "bench"
SAMPLE = (ROOT / "data" / "sample_qubit_data.json", ROOT / "data" / "sample_xtalk_sim.json")
CACHE = Path("/tmp/kestrine-bench-chips")
FAILED_RUN = "no figure (the run failed)"   # docs/perf/measure.py keeps no page with this


@dataclass(frozen=True)
class Case:
    """A chip, its seeds, the lowest single-qubit loss known for it and the excess allowed."""

    name: str
    shape: tuple[int, int]
    best_known: float
    within: float          # the excess over best_known allowed, a fraction
    seeds: tuple[int, ...]
    large: bool = False    # only with --large


CASES = (
    Case("sample", (12, 6), 4.7314e-3, 0.01, tuple(range(1, 11))),
    Case("32x32", (32, 32), 5.5921e-3, 0.005, (1,)),
    Case("100x100", (100, 100), 5.9012e-3, 0.01, (1,), large=True),
)


@dataclass
class Run:
    """One default run in a child: its figures, or why there are none."""

    version: str           # "old" or "new"
    seed: int
    load_average: float    # one-minute load average when the child started
    process: float = 0.0   # seconds of the whole child, interpreter start included
    wall: float | None = None       # seconds of allocate()
    load: float | None = None       # seconds of load_chip
    single: float | None = None
    two: float | None = None
    restarts: int | None = None
    peak_mb: float | None = None
    error: str | None = None
    module: str | None = None
    package: str | None = None

    @property
    def failed(self) -> bool:
        """No figure: the child failed, or allocate() reported an error."""
        return self.error is not None or self.single is None

    def excess(self, best: float) -> float | None:
        """The single-qubit loss over `best`, in %."""
        return None if self.single is None else (self.single / best - 1.0) * 100.0


@dataclass
class Outcome:
    """A case's runs and its verdict."""

    case: Case
    chip_files: tuple[str, str]
    runs: list[Run] = field(default_factory=list)

    def of(self, version: str) -> list[Run]:
        return [r for r in self.runs if r.version == version]

    def within_count(self, version: str) -> int:
        limit = self.case.within * 100.0
        return sum(1 for r in self.of(version)
                   if (e := r.excess(self.case.best_known)) is not None and e <= limit)

    def wall(self, version: str) -> float | None:
        """The sum of the version's allocate() times; None when a run of it failed."""
        runs = self.of(version)
        if not runs or any(r.failed or r.wall is None for r in runs):
            return None
        return sum(r.wall for r in runs if r.wall is not None)

    def ratio(self) -> float | None:
        old, new = self.wall("old"), self.wall("new")
        return None if old is None or new is None or old <= 0 else new / old

    def met(self) -> bool:
        ratio = self.ratio()
        return (self.within_count("new") == len(self.case.seeds) and ratio is not None
                and ratio <= 1.0)

    def summary(self) -> dict[str, Any]:
        return {"seeds": len(self.case.seeds), "within_old": self.within_count("old"),
                "within_new": self.within_count("new"), "wall_old": self.wall("old"),
                "wall_new": self.wall("new"), "wall_ratio": self.ratio(), "met": self.met()}


# ---------------------------------------------------------------- the child


def child(qubit_data: str, xtalk_sim: str, rows: int, cols: int, seed: int, out: str) -> int:
    """One default run in this interpreter, with whatever KestrineCore and kestrine_allocator
    its PYTHONPATH imports; writes its figures as JSON to `out`."""
    import KestrineCore
    import kestrine_allocator
    from kestrine_allocator import allocate, load_chip

    begin = time.perf_counter()
    chip = load_chip(qubit_data, xtalk_sim, (rows, cols))
    load = time.perf_counter() - begin
    begin = time.perf_counter()
    result = allocate(chip, seed=seed)
    wall = time.perf_counter() - begin
    figures = {"wall": wall, "load": load, "single": result.losses.single_qubit,
               "two": result.losses.two_qubit, "restarts": len(result.restarts),
               "error": result.error,
               "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024,
               "module": KestrineCore.__file__, "package": kestrine_allocator.__file__}
    Path(out).write_text(json.dumps(figures), encoding="utf-8")
    return 0


def run_child(version: str, env: dict[str, str], files: tuple[str, str],
              shape: tuple[int, int], seed: int) -> Run:
    run = Run(version, seed, os.getloadavg()[0])
    with tempfile.NamedTemporaryFile("r", suffix=".json", encoding="utf-8") as out:
        begin = time.perf_counter()
        proc = subprocess.run([sys.executable, __file__, "--child", *files, str(shape[0]),
                               str(shape[1]), str(seed), out.name],
                              env=env, cwd=BENCH, capture_output=True, text=True)
        run.process = time.perf_counter() - begin
        if proc.returncode != 0:
            lines = proc.stderr.strip().splitlines() or [f"exit status {proc.returncode}"]
            run.error = lines[-1]
            return run
        for key, value in json.load(out).items():
            setattr(run, key, value)
    return run


# ---------------------------------------------------------------- the parent


def parse_list(text: str) -> list[str]:
    return [part.strip() for part in text.split(",") if part.strip()]


def parse_seeds(text: str) -> tuple[int, ...]:
    try:
        seeds = tuple(int(part) for part in parse_list(text))
    except ValueError:
        raise argparse.ArgumentTypeError(f"seeds are whole numbers joined by commas: {text!r}")
    if not seeds or min(seeds) < 0:
        raise argparse.ArgumentTypeError(f"seeds are whole numbers, 0 or more: {text!r}")
    return seeds


def chip_of(case: Case, cache: Path) -> tuple[str, str]:
    if case.shape == (12, 6):
        return str(SAMPLE[0]), str(SAMPLE[1])
    sys.path.insert(0, str(BENCH))
    from bench_scale import chip_files   # imported here: the child must not import this tree

    return chip_files(case.shape, cache)


def new_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = str(ROOT / "python")
    return env


def machine() -> dict[str, Any]:
    sys.path.insert(0, str(ROOT / "python"))
    from kestrine_allocator.exports import cpu_model, usable_cores

    return {"cpu": cpu_model(), "cores": usable_cores(), "load_average": list(os.getloadavg())}


def fmt(value: float | None, form: str, suffix: str = "") -> str:
    return "-" if value is None else f"{value:{form}}{suffix}"


def signed(value: float | None) -> str:
    return "-" if value is None else f"{value:+.2f} %"


def print_case(outcome: Outcome) -> None:
    case = outcome.case
    rows, cols = case.shape
    print(f"\n{case.name}: {rows} x {cols}, best single-qubit loss known {case.best_known:.4e}, "
          f"target within {case.within * 100:g} % in no more wall time than old")
    head = ["seed", "version", "single-qubit", "excess", "two-qubit", "allocate() s",
            "new/old", "load_chip s", "process s", "restarts", "peak MB", "load avg"]
    table = [head]
    for seed in case.seeds:
        pair = {r.version: r for r in outcome.runs if r.seed == seed}
        old = pair.get("old")
        for version in ("old", "new"):
            r = pair.get(version)
            if r is None:
                continue
            ratio = (r.wall / old.wall if version == "new" and old is not None
                     and not r.failed and not old.failed and r.wall is not None and old.wall
                     else None)
            table.append([str(seed), version, fmt(r.single, ".4e"),
                          signed(r.excess(case.best_known)), fmt(r.two, ".4e"),
                          fmt(r.wall, ".2f"), fmt(ratio, ".3f"), fmt(r.load, ".2f"),
                          fmt(r.process, ".1f"), fmt(r.restarts, "d"), fmt(r.peak_mb, ".0f"),
                          f"{r.load_average:.2f}"])
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    for row in table:
        print("  " + "  ".join(c.rjust(w) for c, w in zip(row, widths)))
    for r in outcome.runs:
        if r.failed:
            print(f"  {r.version} seed {r.seed}: {FAILED_RUN}: "
                  f"{r.error or 'no single-qubit loss'}")


def print_targets(outcomes: list[Outcome]) -> None:
    print("\nTargets (new against old, same machine, same run)")
    for o in outcomes:
        n = len(o.case.seeds)
        s = o.summary()
        within = f"{o.case.within * 100:g} %"
        print(f"  {o.case.name:8s} within {within:6s} old {s['within_old']} of {n}, "
              f"new {s['within_new']} of {n};  allocate() s old {fmt(s['wall_old'], '.2f')}, "
              f"new {fmt(s['wall_new'], '.2f')}, new/old {fmt(s['wall_ratio'], '.3f')} "
              f"(target <= 1);  {'met' if o.met() else 'NOT MET'}")


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cases", type=parse_list, default=None,
                        help="cases joined by commas: sample, 32x32, 100x100 (default: sample "
                             "and 32x32, and 100x100 with --large)")
    parser.add_argument("--seeds", type=parse_seeds, default=None,
                        help="seeds joined by commas, for every case (default: each case's)")
    parser.add_argument("--large", action="store_true", help="the 100 x 100 chip too")
    parser.add_argument("--json", type=Path, default=None, metavar="OUT",
                        help="write the figures and the machine as JSON to OUT")
    parser.add_argument("--cache", type=Path, default=CACHE,
                        help=f"folder of the generated chips (default {CACHE})")
    parser.add_argument("--child", nargs=6, help=argparse.SUPPRESS,
                        metavar=("QUBITS", "XTALK", "ROWS", "COLS", "SEED", "OUT"))
    args = parser.parse_args(argv)
    if args.child:
        qubit_data, xtalk_sim, rows, cols, seed, out = args.child
        return child(qubit_data, xtalk_sim, int(rows), int(cols), int(seed), out)

    known = {case.name: case for case in CASES}
    names = args.cases if args.cases is not None else \
        [c.name for c in CASES if args.large or not c.large]
    unknown = [n for n in names if n not in known]
    if unknown:
        parser.error(f"unknown case(s) {', '.join(unknown)} (known: {', '.join(known)})")
    heavy = [n for n in names if known[n].large and not args.large]
    if heavy:
        parser.error(f"{', '.join(heavy)} needs --large")
    cases = [known[n] if args.seeds is None else
             Case(**{**asdict(known[n]), "seeds": args.seeds}) for n in names]

    sys.path.insert(0, str(BENCH))
    from baseline import ensure_baseline, tree_commit

    baseline = ensure_baseline()
    envs = {"old": baseline.env(), "new": new_env()}
    began = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    box = machine()
    print(f"Default runs of allocate(chip, seed=S), old ({baseline.commit[:7]}, "
          f"{baseline.worktree}) against new (this tree), alternating, each in a fresh "
          f"interpreter; {box['cores']} usable cores ({box['cpu']}), load average "
          f"{' '.join(f'{x:.2f}' for x in box['load_average'])} at the start.", flush=True)
    outcomes = []
    turn = 0
    for case in cases:
        files = chip_of(case, args.cache)
        outcome = Outcome(case, files)
        for seed in case.seeds:
            order = ("old", "new") if turn % 2 == 0 else ("new", "old")
            turn += 1
            for version in order:
                run = run_child(version, envs[version], files, case.shape, seed)
                outcome.runs.append(run)
                print(f"  {case.name} seed {seed} {version}: "
                      f"{fmt(run.wall, '.2f', ' s')}, single-qubit {fmt(run.single, '.4e')}"
                      f"{' - ' + FAILED_RUN if run.failed else ''}", flush=True)
        outcomes.append(outcome)
    for outcome in outcomes:
        print_case(outcome)
    print_targets(outcomes)
    end_load = os.getloadavg()
    print(f"\nLoad average at the end: {' '.join(f'{x:.2f}' for x in end_load)}.")
    if args.json is not None:
        doc = {"date": began, "commit": tree_commit(), "baseline": baseline.commit,
               "baseline_worktree": str(baseline.worktree),
               "machine": {**box, "load_average_end": list(end_load)},
               "cases": {o.case.name: {"shape": list(o.case.shape),
                                       "best_known": o.case.best_known,
                                       "within": o.case.within, "chip_files": list(o.chip_files),
                                       "summary": o.summary(),
                                       "runs": [asdict(r) for r in o.runs]}
                         for o in outcomes}}
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(doc, indent=1) + "\n", encoding="utf-8")
    return 0


if __name__ == "__main__":
    sys.exit(main())
