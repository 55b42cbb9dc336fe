"""Runs the benchmarks of bench/ and keeps what each prints, stamped with the machine and the
date, as the data files that the documentation's performance page includes.

Run after the set-up (bash scripts/setup.sh test examples bench):

    .venv/bin/python docs/perf/measure.py                  # every case below
    .venv/bin/python docs/perf/measure.py losses kernels   # only these
    .venv/bin/python docs/perf/measure.py --cpus 4,5 ...   # pinned to two cores (taskset)
    .venv/bin/python docs/perf/measure.py --list

Each case writes docs/perf/CASE.json (the command, the machine, the date, the exit status and
the whole output) and docs/perf/CASE.md (the same as the page shows it). A case whose script
fails writes nothing, so a page never shows half a measurement. Nothing here measures: every
figure comes from the benchmark script named in its file."""
from __future__ import annotations

import argparse
import datetime
import json
import os
import re
import shlex
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path.insert(0, str(ROOT / "python"))
from kestrine_allocator.exports import cpu_model, usable_cores  # noqa: E402


# What the command's benchmarks print in place of a figure when a run of the command failed:
# they go on with the other runs and exit 0, but such a table is no measurement.
FAILED_RUN = "no figure (the run failed)"


@dataclass(frozen=True)
class Case:
    """One benchmark run: the script of bench/ and its arguments, and what it is for."""

    name: str
    argv: tuple[str, ...]
    about: str
    markdown: bool = False      # the script prints Markdown (a table) rather than plain text
    before: tuple[str, ...] = ()  # a run that writes the case's input first (not measured)

    def command(self, workdir: Path) -> list[str]:
        return [sys.executable, *(arg.replace("{tmp}", str(workdir)) for arg in self.argv)]

    def setup(self, workdir: Path) -> list[str] | None:
        if not self.before:
            return None
        return [sys.executable, *(arg.replace("{tmp}", str(workdir)) for arg in self.before)]


CASES = (
    Case("losses", ("bench/bench_losses.py",),
         "every loss and model on the sample chip, profiler on and off"),
    Case("compare", ("bench/bench_compare.py", "--markdown"),
         "the module against NumPy, Numba and its own C++ floor", markdown=True),
    Case("evaluators", ("bench/bench_evaluators.py",),
         "evaluators and batches against full evaluations"),
    Case("kernels", ("bench/bench_kernels.py",),
         "the native search kernels against a Python loop, and two threads against one"),
    Case("candidates", ("bench/bench_candidates.py", "--no-large"),
         "scoring a qubit's candidates, per SIMD path"),
    Case("scale", ("bench/bench_scale.py", "--sizes", "12x6,32x32,64x64"),
         "how loading, memory and the search steps grow with the chip"),
    Case("allocate_sample", ("bench/bench_allocate.py", "--sample-seeds"),
         "the allocation command on the sample chip, ten seeds"),
    Case("allocate_generated", ("bench/bench_allocate.py", "--generated"),
         "the allocation command on generated chips with defects"),
    Case("allocate_32x32", ("bench/bench_allocate.py", "--shape", "32x32"),
         "the allocation command on a generated 32 x 32 chip"),
    Case("lower_bound", ("bench/lower_bound.py", "--large", "--methods"),
         "the certified lower bound on the sample chip and on generated chips", markdown=True),
    Case("reallocate", ("bench/bench_reallocate.py",),
         "a local re-allocation after a new defect against a full one"),
    Case("coupler_windows", ("bench/coupler_windows.py", "{tmp}/allocation.json"),
         "the coupler search in windows of +-100 MHz, +-200 MHz and without a window",
         before=("examples/allocate.py", "--seed", "3", "--workers", "1", "--no-progress",
                 "--no-plot", "--output", "{tmp}/allocation.json")),
    # The figures of these four, as JSON, go to docs/perf/figures/ (outside the CASE.json
    # files that --pages reads back).
    Case("large_chips", ("bench/large_chips.py", "--large", "--json",
                         "docs/perf/figures/large_chips.json"),
         "default runs on the sample chip, 32 x 32 and 100 x 100 against commit 349a8ef"),
    Case("region_threads", ("bench/region_threads.py", "--json",
                            "docs/perf/figures/region_threads.json"),
         "sweeps by regions on 1, 2, 4 and 8 threads on a 100 x 100 chip"),
    Case("step_speed", ("bench/step_speed.py", "--json", "docs/perf/figures/step_speed.json"),
         "one native heat-bath step against commit 349a8ef, sample chip and 64 x 64"),
    Case("dask_chip", ("bench/dask_chip.py", "--workers", "1,2,4", "--sweeps", "200"),
         "one 100 x 100 chip's search spread over a local Dask cluster of 1, 2 and 4 workers"),
)


def machine() -> dict[str, object]:
    """The cores this process may use and the processor's model name, as the allocator's
    results record them, and the load on the machine when a case starts."""
    return {"cores": usable_cores(), "cpu": cpu_model(), "load_average": list(os.getloadavg())}


def count_cpus(cpus: str) -> int:
    """How many processors a taskset list such as 4,5 or 8-11,14 names."""
    count = 0
    for part in cpus.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def stamp(doc: dict[str, object]) -> str:
    """The line above a measurement: which script, when, on what."""
    box = doc["machine"]
    assert isinstance(box, dict)
    load = ", ".join(f"{x:.1f}" for x in box["load_average"])
    return (f"Measured by `{doc['script']}` on {str(doc['date'])[:10]}, {box['cores']} cores "
            f"({box['cpu']}), load average {load} at the start; {doc['seconds']:.0f} s in all. "
            f"Command: `{doc['command']}`")


# The module's own lines while it loads a chip: every benchmark that loads one prints them.
LOADING = re.compile(r"(qubit_data|xy_crosstalk|xy_crosstalk_sim) loaded|q\d+ not found, skipped\.")


def page_text(doc: dict[str, object]) -> str:
    """The Markdown that the performance page includes for one case (the JSON keeps the whole
    output, the loading lines included)."""
    lines = str(doc["output"]).rstrip().splitlines()
    output = "\n".join(line for line in lines if not LOADING.fullmatch(line.strip()))
    body = output if doc["markdown"] else f"```text\n{output}\n```"
    return f"{stamp(doc)}\n\n{body}\n"


def run_case(case: Case, cpus: str | None) -> bool:
    """Runs one case and writes its two files; False (and nothing written) when it fails."""
    with tempfile.TemporaryDirectory(prefix="kestrine-perf-") as tmp:
        return _run_case(case, cpus, Path(tmp))


def _run_case(case: Case, cpus: str | None, workdir: Path) -> bool:
    command = case.command(workdir)
    if cpus:
        command = ["taskset", "-c", cpus, *command]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(filter(None, [str(ROOT / "python"),
                                                      env.get("PYTHONPATH")]))
    print(f"[{case.name}] {shlex.join(command)}", flush=True)
    setup = case.setup(workdir)
    if setup is not None:
        subprocess.run(setup, cwd=ROOT, env=env, check=True, stdout=subprocess.DEVNULL)
    began = time.monotonic()
    box = machine() if not cpus else {**machine(), "cores": count_cpus(cpus)}
    date = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    proc = subprocess.run(command, cwd=ROOT, env=env, capture_output=True, text=True,
                          check=False)
    seconds = time.monotonic() - began
    if proc.returncode != 0 or FAILED_RUN in proc.stdout:
        print(f"[{case.name}] failed (status {proc.returncode}):\n"
              f"{(proc.stderr or proc.stdout)[-4000:]}", file=sys.stderr)
        return False
    shown = shlex.join(["python", *(arg.replace("{tmp}", "TMP") for arg in case.argv)])
    if cpus:
        shown = f"taskset -c {cpus} {shown}"
    if case.before:
        shown = shlex.join(["python", *(a.replace("{tmp}", "TMP") for a in case.before)]) + \
            " && " + shown
    doc: dict[str, object] = {
        "case": case.name, "about": case.about, "script": case.argv[0],
        "command": shown, "machine": box, "date": date,
        "seconds": round(seconds, 1), "markdown": case.markdown, "output": proc.stdout,
    }
    (HERE / f"{case.name}.json").write_text(json.dumps(doc, indent=1) + "\n", encoding="utf-8")
    (HERE / f"{case.name}.md").write_text(page_text(doc), encoding="utf-8")
    print(f"[{case.name}] {seconds:.0f} s", flush=True)
    return True


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("cases", nargs="*", help="names of the cases to run (default: all)")
    parser.add_argument("--cpus", default=None,
                        help="run each benchmark under taskset -c CPUS (e.g. 4,5)")
    parser.add_argument("--list", action="store_true", help="list the cases and stop")
    parser.add_argument("--pages", action="store_true",
                        help="only write each CASE.md again from its CASE.json")
    args = parser.parse_args(argv)
    known = {case.name: case for case in CASES}
    if args.list:
        for case in CASES:
            print(f"{case.name:20} {shlex.join(case.argv):50} {case.about}")
        return 0
    if args.pages:
        for path in sorted(HERE.glob("*.json")):
            doc = json.loads(path.read_text(encoding="utf-8"))
            path.with_suffix(".md").write_text(page_text(doc), encoding="utf-8")
        return 0
    unknown = [name for name in args.cases if name not in known]
    if unknown:
        parser.error(f"unknown case(s) {', '.join(unknown)}; --list shows them")
    chosen = [known[name] for name in args.cases] or list(CASES)
    failed = [case.name for case in chosen if not run_case(case, args.cpus)]
    if failed:
        print(f"failed: {', '.join(failed)}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
