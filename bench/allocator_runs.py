"""The allocation command run as its users run it, for the benchmarks of its figures
(bench_allocate.py, bench_reallocate.py): chips written by the generator, the command in a
child process, what it wrote read back, and targets printed with their ratios.

The command is `python -m kestrine_allocator` of this checkout (its python/ directory goes
first on the child's PYTHONPATH), under the interpreter that runs the benchmark."""
from __future__ import annotations

import json
import math
import os
import re
import statistics
import subprocess
import sys
import threading
import time
from collections.abc import Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import Any

ROOT = Path(__file__).resolve().parents[1]
GENERATOR = ROOT / "data" / "make_sample_chip.py"
SAMPLE_QUBIT_DATA = ROOT / "data" / "sample_qubit_data.json"
SAMPLE_XTALK_SIM = ROOT / "data" / "sample_xtalk_sim.json"
# The lowest single-qubit loss of the sample chip found so far (seed 3 of the allocator, after
# its README's table was written).
SAMPLE_BEST_KNOWN = 4.7314e-3
MB = 2**20


# ---------------------------------------------------------------- the command


@dataclass
class Run:
    """One run of the command: how it ended, what it cost and the result JSON it wrote."""

    label: str
    options: list[str]
    status: int
    wall: float                 # seconds, around the child process
    peak_rss: float             # MB: ru_maxrss of the child, the workers it reaped included
    tree_rss: float             # MB: the largest sum of the RSS of the child and its descendants
    load: float                 # the 1-minute load average when the run started
    result: dict[str, Any] | None
    stdout: str
    stderr: str

    @property
    def losses(self) -> dict[str, Any]:
        return (self.result or {}).get("losses", {})

    @property
    def single(self) -> float | None:
        return self.losses.get("single_qubit")

    @property
    def two(self) -> float | None:
        return self.losses.get("two_qubit")

    @property
    def unassigned(self) -> int | None:
        return None if self.result is None else len(self.result["unassigned_couplers"])

    @property
    def search_seconds(self) -> float | None:
        """The best restart's idle-frequency and coupler searches, as the command timed them."""
        timings = (self.result or {}).get("timings", {})
        parts = [timings[k] for k in ("qubit_search", "coupler_search") if k in timings]
        return sum(parts) if parts else None

    @property
    def allocate_seconds(self) -> float | None:
        """The API call inside the command: baselines, restarts (process pool included) and
        the scoring of the winner."""
        return (self.result or {}).get("timings", {}).get("total")

    @property
    def command_seconds(self) -> float | None:
        """What the command timed itself, from loading the chip to writing the picture: the
        wall time less this is the interpreter's start and the imports."""
        found = re.search(r"\(([0-9.]+) s in all\)", self.stdout)
        return float(found.group(1)) if found else None

    def cells(self) -> list[str]:
        """The columns RUN_COLUMNS: the wall time, split into the interpreter's start, the API
        call and the rest (load, summary, JSON, picture), the searches and the outcome."""
        inside, api = self.command_seconds, self.allocate_seconds
        return [f"{self.wall:.1f}", fmt(None if inside is None else self.wall - inside, ".1f"),
                fmt(api, ".1f"), fmt(None if inside is None or api is None else inside - api,
                                     ".1f"),
                fmt(self.search_seconds, ".2f"), fmt(self.single, ".4e"), fmt(self.two, ".4e"),
                fmt(self.unassigned, "d")]

    @property
    def problem(self) -> str:
        """'' for a clean run, else the exit status and the error line (or the result's error)."""
        if self.status == 0 and self.result is not None and self.result.get("error") is None:
            return ""
        lines = [line for line in self.stderr.splitlines() if line.strip()]
        said = lines[-1] if lines else (self.result or {}).get("error") or "no result"
        return f"exit {self.status}: {said}"


RUN_COLUMNS = ["wall s", "start s", "allocate() s", "rest s", "searches s", "single-qubit",
               "two-qubit", "unassigned"]


def _descendants(pid: int) -> list[int]:
    parents: dict[int, list[int]] = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as stat:
                    ppid = int(stat.read().rsplit(")", 1)[1].split()[1])
            except (OSError, IndexError, ValueError):  # gone since the listing
                continue
            parents.setdefault(ppid, []).append(int(entry))
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += parents.get(p, [])
    return out


def _tree_rss(pid: int) -> int:
    total = 0
    for p in _descendants(pid):
        try:
            with open(f"/proc/{p}/statm") as statm:
                total += int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
        except (OSError, IndexError, ValueError):
            pass
    return total


class _TreeSampler(threading.Thread):
    """Samples the summed RSS of a process and its descendants (the restart workers hold a
    chip each, which ru_maxrss, a per-process peak, does not add up)."""

    def __init__(self, pid: int, every: float = 0.25):
        super().__init__(daemon=True)
        self.pid, self.every, self.peak = pid, every, 0
        self.done = threading.Event()

    def run(self) -> None:
        while not self.done.wait(self.every):
            self.peak = max(self.peak, _tree_rss(self.pid))


def command_env() -> dict[str, str]:
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(
        [str(ROOT / "python")] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else []))
    return env


def run_allocator(label: str, options: list[str], directory: Path) -> Run:
    """Runs the command with `options` (and --no-progress; output, picture and log named after
    `label` in `directory`), timed around the child process."""
    out = directory / f"{label}.json"
    out.unlink(missing_ok=True)
    cmd = [sys.executable, "-m", "kestrine_allocator", *options, "--no-progress",
           "--output", str(out), "--plot", str(directory / f"{label}.png")]
    load = os.getloadavg()[0]
    with open(directory / f"{label}.log", "w") as log, \
            open(directory / f"{label}.err", "w+") as err:
        begin = time.perf_counter()
        child = subprocess.Popen(cmd, stdout=log, stderr=err, env=command_env(), cwd=directory)
        sampler = _TreeSampler(child.pid)
        sampler.start()
        # wait4 rather than RUSAGE_CHILDREN: the latter is the largest child reaped so far, so a
        # run after a larger one would report the larger one.
        _, status, usage = os.wait4(child.pid, 0)
        wall = time.perf_counter() - begin
        child.returncode = os.waitstatus_to_exitcode(status)
        sampler.done.set()
        sampler.join()
        err.seek(0)
        stderr = err.read()
    result = json.loads(out.read_text()) if out.is_file() else None
    return Run(label, options, child.returncode, wall, usage.ru_maxrss * 1024 / MB,
               sampler.peak / MB, load, result, (directory / f"{label}.log").read_text(), stderr)


# ---------------------------------------------------------------- chips


def generator_options(generator: Path = GENERATOR) -> set[str]:
    """The options the chip generator knows, from its --help."""
    text = subprocess.run([sys.executable, str(generator), "--help"], check=True,
                          capture_output=True, text=True).stdout
    return set(re.findall(r"--[a-z][a-z-]*", text))


def generate_chip(directory: Path, name: str, shape: tuple[int, int], seed: int,
                  defects: Sequence[str] = (),
                  generator: Path = GENERATOR) -> tuple[Path, Path, float]:
    """Writes a generated chip's two files into `directory`; returns them and the seconds the
    generator took. Raises CalledProcessError (its output attached) when it refuses."""
    qubit_data = directory / f"{name}_qubit_data.json"
    xtalk_sim = directory / f"{name}_xtalk_sim.json"
    begin = time.perf_counter()
    subprocess.run([sys.executable, str(generator), "--shape", f"{shape[0]}x{shape[1]}",
                    "--seed", str(seed), "--qubit-data", str(qubit_data),
                    "--xtalk-sim", str(xtalk_sim), *defects],
                   check=True, capture_output=True, text=True)
    return qubit_data, xtalk_sim, time.perf_counter() - begin


def allowed_per_qubit(qubit_data: Path) -> float:
    """Median count of allowed idle frequencies over the qubits in the file."""
    doc = json.loads(Path(qubit_data).read_text())
    return statistics.median(len(q["allow_freq"]) for q in doc.values())


def chip_options(qubit_data: Path, xtalk_sim: Path, shape: tuple[int, int]) -> list[str]:
    return ["--qubit-data", str(qubit_data), "--xtalk-sim", str(xtalk_sim),
            "--shape", f"{shape[0]}x{shape[1]}"]


# ---------------------------------------------------------------- printing


def fmt(value: float | None, spec: str) -> str:
    return "-" if value is None or (isinstance(value, float) and math.isnan(value)) \
        else format(value, spec)


def print_table(headers: list[str], rows: list[list[str]]) -> None:
    """Left-aligned first column, the others right-aligned, widths from the content."""
    widths = [max(len(str(r[i])) for r in [headers, *rows]) for i in range(len(headers))]
    for r in [headers, *rows]:
        cells = [str(c).ljust(w) if i == 0 else str(c).rjust(w)
                 for i, (c, w) in enumerate(zip(r, widths))]
        print("  " + "  ".join(cells).rstrip())


def machine_line(what: str) -> str:
    one, five, fifteen = os.getloadavg()
    return (f"{what} on a shared machine with {os.cpu_count()} cores, load average "
            f"{one:.2f} {five:.2f} {fifteen:.2f} (1, 5, 15 min).")


class Report:
    """Targets, each printed with its figure, its limit, their ratio and whether it is met."""

    def __init__(self) -> None:
        self.met: list[bool] = []

    def target(self, name: str, figure: float | None, limit: float, unit: str = "",
               relation: str = "<=") -> bool:
        if figure is None:
            self.met.append(False)
            print(f"  {name:58s} no figure (the run failed)   target {relation} {limit:g} {unit}"
                  "   NOT MET")
            return False
        met = figure <= limit if relation == "<=" else figure >= limit
        self.met.append(met)
        print(f"  {name:58s} {figure:10.4g} {unit:3s} target {relation} {limit:<8g} "
              f"ratio {figure / limit:7.3f}   {'met' if met else 'NOT MET'}")
        return met

    def close(self) -> None:
        print(f"\n{sum(self.met)} of {len(self.met)} targets met.")
