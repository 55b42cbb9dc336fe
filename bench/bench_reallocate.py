"""Local re-allocation after a new defect, against a full re-allocation, with the allocation
command run as its users run it (`python -m kestrine_allocator`, --no-progress, into a
temporary folder) and timed around its process.

Run:  .venv/bin/python bench/bench_reallocate.py [--start RESULT.json] [--qubit q40]

The deployed allocation is the sample chip's default result with --seed 3 (or --start's, whose
own data files are used when it names them). The qubit then gets a defect at its idle
frequency: in copies of the two data files, its T1 falls to a tenth within +-15 MHz of that
frequency (points inserted, `freq` kept ascending) and the isolated error of its allowed
frequencies within +-15 MHz rises tenfold. On those files:
  * full: the command with its defaults and --seed 3;
  * local, radius R: --start <deployed> --free <qubit> --radius R (and --seed 3, and any
    --local-options), for R = 2 and, for comparison, 1 and 3.
Each against the deployed allocation: qubits moved, couplers changed, losses after, wall time.
Targets (radius 2): the local run takes at most a tenth of the full run's wall time, and its
single-qubit loss ends within 0.5 % of the full run's. The machine is shared: each figure is
that of one run, at the load shown beside it.
"""
from __future__ import annotations

import argparse
import bisect
import json
import shlex
import shutil
import sys
import tempfile
from pathlib import Path
from typing import Any

from allocator_runs import (RUN_COLUMNS, SAMPLE_QUBIT_DATA, SAMPLE_XTALK_SIM, Report, Run,
                            chip_options, fmt, machine_line, print_table, run_allocator)

SEED = 3
WIDTH = 15.0          # MHz each side of the idle frequency
T1_FACTOR = 0.1
ERROR_FACTOR = 10.0
TIME_SHARE = 0.1      # of the full run's wall time
LOSS_WITHIN = 0.005   # of the full run's single-qubit loss


def interpolate(xs: list[float], ys: list[float], x: float) -> float:
    """Linear interpolation in an ascending table, held at its ends."""
    k = bisect.bisect_left(xs, x)
    if k == 0:
        return ys[0]
    if k == len(xs):
        return ys[-1]
    x0, x1, y0, y1 = xs[k - 1], xs[k], ys[k - 1], ys[k]
    return y0 + (y1 - y0) * (x - x0) / (x1 - x0)


def add_defect(entry: dict[str, Any], idle: float) -> dict[str, Any]:
    """The qubit's entry with a TLS at `idle`: T1 a tenth over [idle - 14, idle + 14] MHz and
    as before from idle +-15 MHz outwards, the isolated error of the allowed frequencies
    within 15 MHz ten times higher."""
    spectrum = entry["t1_spectrum"]
    xs, ys = [float(f) for f in spectrum["freq"]], [float(t) for t in spectrum["t1"]]
    edge, inner = WIDTH, WIDTH - 1
    points = {x: y for x, y in zip(xs, ys) if abs(x - idle) >= edge}
    for x in (idle - edge, idle + edge):
        points[x] = interpolate(xs, ys, x)
    for x in {idle - inner, idle, idle + inner, *(x for x in xs if abs(x - idle) < edge)}:
        points[x] = round(T1_FACTOR * interpolate(xs, ys, x), 4)
    freq = sorted(points)
    isolated = [e * ERROR_FACTOR if abs(f - idle) <= WIDTH else e
                for f, e in zip(entry["allow_freq"], entry["isolated_error"])]
    return {**entry, "t1_spectrum": {"freq": freq, "t1": [points[x] for x in freq]},
            "isolated_error": isolated}


def defect_files(qubit_data: Path, xtalk_sim: Path, qubit: str, idle: float,
                 directory: Path) -> tuple[Path, Path]:
    doc = json.loads(qubit_data.read_text())
    doc[qubit] = add_defect(doc[qubit], idle)
    new_qubits = directory / "defect_qubit_data.json"
    new_xtalk = directory / "defect_xtalk_sim.json"
    new_qubits.write_text(json.dumps(doc))
    shutil.copyfile(xtalk_sim, new_xtalk)
    return new_qubits, new_xtalk


def against(deployed: dict[str, Any], run: Run) -> tuple[list[str], list[int]]:
    """The qubits whose idle frequency and the couplers whose gate frequency (-1 where none)
    differ from the deployed allocation."""
    new = run.result or {}
    moved = [q for q, f in new.get("qubits", {}).items() if deployed["qubits"].get(q) != f]
    old_c = {c["id"]: c["frequency"] for c in deployed["couplers"]}
    new_c = {c["id"]: c["frequency"] for c in new.get("couplers", [])}
    return moved, sorted(k for k in set(old_c) | set(new_c)
                         if old_c.get(k, -1.0) != new_c.get(k, -1.0))


def deployed_allocation(args: argparse.Namespace, directory: Path,
                        extra: list[str]) -> tuple[Path, dict[str, Any], tuple[Path, Path]]:
    """The deployed result's file, its document and its chip's two data files."""
    if args.start is None:
        run = run_allocator("deployed", ["--seed", str(SEED), *extra], directory)
        if run.problem:
            raise SystemExit(f"the default run for the deployed allocation failed: {run.problem}")
        print(f"Deployed allocation: the sample chip's default run with --seed {SEED} "
              f"({run.wall:.1f} s)")
        path = directory / "deployed.json"
    else:
        path = args.start
        print(f"Deployed allocation: {path}")
    doc = json.loads(path.read_text())
    files = (SAMPLE_QUBIT_DATA, SAMPLE_XTALK_SIM)
    data = doc.get("data") or {}
    if data and Path(data["qubit_data"]).is_file() and Path(data["xtalk_sim"]).is_file():
        files = (Path(data["qubit_data"]), Path(data["xtalk_sim"]))
    return path, doc, files


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--start", type=Path, default=None,
                        help="the deployed allocation (default: the sample chip, --seed 3)")
    parser.add_argument("--qubit", default="q40", help="the qubit that gets the defect")
    parser.add_argument("--radius", type=int, default=2, help="radius of the targets")
    parser.add_argument("--compare", default="1,3", help="other radii run for comparison")
    parser.add_argument("--options", default="", help="more options for every run (quoted)")
    parser.add_argument("--local-options", default="",
                        help="more options for the local runs only (quoted), e.g. --sweeps 260")
    parser.add_argument("--workdir", type=Path, default=None,
                        help="keep files and outputs in this folder (default: a temporary one)")
    args = parser.parse_args(argv)
    extra, local = shlex.split(args.options), shlex.split(args.local_options)
    radii = [args.radius] + [int(r) for r in args.compare.split(",") if r.strip()]

    print(machine_line("Local re-allocation against a full one, one run per figure,") + "\n")
    report = Report()
    with tempfile.TemporaryDirectory(prefix="bench_reallocate_") as scratch:
        directory = args.workdir or Path(scratch)
        directory.mkdir(parents=True, exist_ok=True)
        start, deployed, (qubit_data, xtalk_sim) = deployed_allocation(args, directory, extra)
        if args.qubit not in deployed["qubits"]:
            parser.error(f"--qubit: {args.qubit} has no idle frequency in {start}")
        idle = deployed["qubits"][args.qubit]
        shape = tuple(deployed["shape"])
        print(f"Defect: {args.qubit} at its idle frequency {idle:g} MHz: T1 x {T1_FACTOR:g} and "
              f"isolated error x {ERROR_FACTOR:g} within +-{WIDTH:g} MHz; the deployed "
              f"single-qubit loss was {deployed['losses']['single_qubit']:.4e}")
        files = defect_files(qubit_data, xtalk_sim, args.qubit, idle, directory)
        options = chip_options(*files, (shape[0], shape[1])) + ["--seed", str(SEED), *extra]

        runs = [("full", run_allocator("full", options, directory))]
        print(f"    full: {runs[0][1].wall:.1f} s {runs[0][1].problem}", flush=True)
        for r in radii:
            label = " ".join([f"local, radius {r}", *local])
            runs.append((label, run_allocator(
                f"local-radius{r}", options + ["--start", str(start), "--free", args.qubit,
                                                "--radius", str(r), *local], directory)))
            print(f"    {label}: {runs[-1][1].wall:.1f} s {runs[-1][1].problem}", flush=True)

        full = runs[0][1]
        before = next((r.result["changed"]["losses_before"] for _, r in runs[1:]
                       if r.result and r.result.get("changed")), None)
        if before is not None:
            print(f"The deployed allocation on the new files: single-qubit "
                  f"{before['single_qubit']:.4e}, two-qubit {before['two_qubit']:.4e}\n")
        rows = []
        for label, run in runs:
            moved, changed = against(deployed, run)
            freed = ((run.result or {}).get("changed") or {}).get("free")
            new_idle = (run.result or {}).get("qubits", {}).get(args.qubit)
            rows.append([label, "all" if freed is None else str(len(freed)),
                         str(len(moved)), str(len(changed)), fmt(new_idle, "g"), *run.cells(),
                         fmt(run.single / full.single - 1 if run.single and full.single
                             else None, "+.3%"),
                         fmt(run.wall / full.wall, ".3f"),
                         fmt(run.search_seconds / full.search_seconds
                             if run.search_seconds and full.search_seconds else None, ".3f"),
                         f"{run.load:.1f}", run.problem])
        print_table(["run", "qubits freed", "qubits moved", "couplers changed",
                     f"{args.qubit} MHz", *RUN_COLUMNS, "single vs full", "wall / full",
                     "searches / full", "load", "problem"], rows)
        print()
        local = runs[1][1]
        ok = not full.problem and not local.problem
        report.target(f"radius {args.radius}: wall time / the full run's",
                      local.wall / full.wall if ok else None, TIME_SHARE)
        report.target(f"radius {args.radius}: single-qubit loss / the full run's",
                      local.single / full.single if ok and local.single and full.single
                      else None, 1 + LOSS_WITHIN)
    print("\n" + machine_line("At the end:"))
    report.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
