"""The command line: kestrine-allocate (or python -m kestrine_allocator). It parses, prints and
calls the API; an error is one line on standard error and a non-zero exit."""
from __future__ import annotations

import argparse
import importlib.util
import math
import os
import signal
import sys
import tempfile
import threading
import time
from collections.abc import Callable, Iterator, Sequence
from contextlib import contextmanager
from pathlib import Path
from types import FrameType
from typing import Any, TypeVar

import KestrineCore as K

from .api import DEFAULT_WORKERS, MAX_WORKERS, allocate
from .regions import LARGE_QUBITS
from .cluster import CLUSTER_MODES, CLUSTER_REGION_QUBITS, DEFAULT_EXCHANGE, MAX_EXCHANGE
from .bound import DEFAULT_BOUND_SECONDS
from .chip import (PROCESS_CHIP_SHAPE, AllocationError, Layout, data_origin, load_chip,
                   one_line, sample_paths)
from .chip import parse_shape as chip_shape
from .exports import CSV_FILES, package_version
from .front import parse_weights
from .model import parse_numbers
from .outputs import atomic_file, check_writable, output_path
from .constraints import Constraints, load_constraints, parse_band, parse_detuning, parse_pins
from .couplers import DEFAULT_WINDOW
from .result import AllocationResult
from .search import DEFAULT_SWEEPS

PROG = "kestrine-allocate"
T = TypeVar("T")


def parse_shape(text: str) -> tuple[int, int]:
    try:
        return chip_shape(text)
    except AllocationError as exc:
        raise argparse.ArgumentTypeError(str(exc).replace("the shape ", "", 1)) from None


def _rule(parse: Callable[[str], T]) -> Callable[[str], T]:
    """An argparse type from a parser that raises AllocationError."""
    def parsed(text: str) -> T:
        try:
            return parse(text)
        except AllocationError as exc:
            raise argparse.ArgumentTypeError(str(exc)) from None
    return parsed


def parse_names(text: str) -> list[str]:
    names = [n.strip() for n in text.split(",") if n.strip()]
    if not names:
        raise argparse.ArgumentTypeError(f"{text!r} names no qubit (e.g. q12,q40)")
    return names


def build_parser() -> argparse.ArgumentParser:
    p = argparse.ArgumentParser(
        prog=PROG,
        description="Allocate idle qubit and coupler gate frequencies with KestrineCore. "
                    "Without data files it allocates the sample chip that ships with the "
                    "package.")
    p.add_argument("--qubit-data", default=None, metavar="FILE",
                   help="qubit-data JSON file (default: the sample chip)")
    p.add_argument("--xtalk-sim", default=None, metavar="FILE",
                   help="XY-crosstalk simulation JSON file (default: the sample chip's)")
    p.add_argument("--shape", type=parse_shape, default=PROCESS_CHIP_SHAPE, metavar="ROWSxCOLS",
                   help="grid size of the chip in the data files (default 12x6)")
    p.add_argument("--seed", type=int, default=1, help="seed of the first restart (default 1)")
    p.add_argument("--sweeps", type=float, default=None,
                   help=f"heat-bath sweeps of the idle-frequency search, each one step per "
                        f"(free) qubit (default {DEFAULT_SWEEPS:g}; with --free a tenth of "
                        "that)")
    p.add_argument("--window", type=int, default=DEFAULT_WINDOW,
                   help=f"coupler frequencies stay within +-WINDOW MHz of their start "
                        f"(default {DEFAULT_WINDOW})")
    p.add_argument("--time-budget", type=float, default=None, metavar="SECONDS",
                   help="stop the annealing of every restart this many seconds after the "
                        "start of the run (the last fifth for the couplers); the final "
                        "descents always finish")
    p.add_argument("--baseline-draws", type=int, default=20,
                   help="draws averaged for each random baseline (default 20)")
    p.add_argument("--workers", type=int, default=None,
                   help="independent restarts, the best kept (seeds SEED, SEED+1, ...; one "
                        f"per core at a time; default {DEFAULT_WORKERS}, and 1 on chips of "
                        f"{LARGE_QUBITS} used qubits or more, whose restart takes every core)")
    p.add_argument("--scheduler", default=None, metavar="ADDRESS",
                   help="run the restarts on this Dask scheduler (e.g. tcp://host:8786)")
    p.add_argument("--cluster-mode", choices=CLUSTER_MODES, default="auto",
                   help="with --scheduler: what the workers share. restarts: whole restarts "
                        "run on them; regions: each restart's idle-frequency search is spread "
                        "over every worker by strips of the grid, each worker holding its part "
                        "of the chip (the restarts run one after another; needs the data "
                        f"files); auto (default): regions from {CLUSTER_REGION_QUBITS} used "
                        "qubits")
    p.add_argument("--exchange", type=int, default=DEFAULT_EXCHANGE, metavar="SWEEPS",
                   help="with --cluster-mode regions: the strips trade their frequencies "
                        f"after this many sweeps (default {DEFAULT_EXCHANGE})")
    p.add_argument("--start", default=None, metavar="RESULT.json",
                   help="start from a previous result of a chip of the same shape (its qubits "
                        "and couplers); what no longer fits the chip is reported and drawn "
                        "again")
    p.add_argument("--free", type=parse_names, default=None, metavar="QUBITS",
                   help="with --start: re-optimise only these qubits (e.g. q12,q40) and those "
                        "within --radius grid steps, holding every other qubit where the start "
                        "put it, then only the couplers that touch a freed qubit")
    p.add_argument("--radius", type=int, default=0,
                   help="with --free: also free the used qubits within this many grid steps "
                        "(Manhattan distance on the grid: rows apart plus columns apart) of a "
                        "qubit named (default 0)")
    p.add_argument("--pin", type=_rule(parse_pins), action="append", default=[],
                   metavar="QUBIT[=MHZ],...",
                   help="hold these qubits: q3=4500 at 4500 MHz, q7 at the --start's frequency "
                        "(repeatable)")
    p.add_argument("--forbid", type=_rule(parse_band), action="append", default=[],
                   metavar="[QUBITS:]LOW-HIGH",
                   help="no qubit (or none of those named, e.g. q12,q13:4600-4650) idles in "
                        "this band of MHz, both ends included (repeatable)")
    p.add_argument("--min-detuning", type=_rule(parse_detuning), default=0.0, metavar="MHZ",
                   help="nearest and next-nearest neighbours idle at least this far apart")
    p.add_argument("--min-anharmonic-detuning", type=_rule(parse_detuning), default=0.0,
                   metavar="MHZ",
                   help="no qubit idles this close to a neighbour's second transition (its idle "
                        "frequency plus its anharmonicity)")
    p.add_argument("--constraints", default=None, metavar="FILE",
                   help="constraints file, TOML (.toml) or JSON: pin, forbid, single_params, "
                        "two_params (the options above add to it)")
    p.add_argument("--single-params", type=_rule(parse_numbers), default=None, metavar="P1,...",
                   help="the single-qubit model's parameters (8 numbers; default the module's)")
    p.add_argument("--two-params", type=_rule(parse_numbers), default=None, metavar="P1,...",
                   help="the two-qubit model's parameters (9 numbers; default the module's)")
    p.add_argument("--two-qubit-weight", type=float, default=0.0, metavar="W",
                   help="minimise single-qubit loss + W x two-qubit loss (default 0: the "
                        "single-qubit loss, then the gates for the two-qubit loss)")
    p.add_argument("--pareto", type=_rule(parse_weights), default=None, metavar="W1,W2,...",
                   help="one allocation per weight, written next to --output as NAME_wW.json, "
                        "and the front (single- against two-qubit loss) as PLOT_front.png")
    p.add_argument("--bound", action="store_true",
                   help="after the search, certify a lower bound of the single-qubit loss: no "
                        "allocation of the frequencies searched (under the constraints) has a "
                        "lower one, so the gap to it says how far the result can be from the "
                        "best")
    p.add_argument("--bound-budget", type=float, default=None, metavar="SECONDS",
                   help=f"with --bound: stop raising the bound after this many seconds "
                        f"(default {DEFAULT_BOUND_SECONDS:g}; it ends sooner when the bound "
                        "stops rising)")
    p.add_argument("--output", default="out/allocation.json",
                   help="result JSON file (default out/allocation.json); its directory is made "
                        "when missing, but only inside the current directory")
    p.add_argument("--plot", default="out/allocation.png",
                   help="picture of the result, PNG (default out/allocation.png)")
    p.add_argument("--no-plot", action="store_true", help="write no picture")
    p.add_argument("--html", default=None, metavar="FILE",
                   help="also write an interactive report: one HTML file that opens offline "
                        "(needs Bokeh: pip install 'kestrinecore[report]')")
    p.add_argument("--csv", default=None, metavar="DIR",
                   help="also write qubits.csv, couplers.csv and collisions.csv into DIR")
    p.add_argument("--force", action="store_true",
                   help="replace output files that exist (the --start file among them); "
                        "without it the command refuses before it starts")
    p.add_argument("--no-progress", action="store_true", help="hide the progress bars")
    p.add_argument("--version", action="version", version=f"%(prog)s {package_version()}")
    p.add_argument("--traceback", action="store_true",
                   help="on an error, show Python's traceback instead of one line")
    return p


def parse_args(argv: Sequence[str] | None) -> argparse.Namespace:
    p = build_parser()
    args = p.parse_args(argv)
    if args.workers is not None and not 1 <= args.workers <= MAX_WORKERS:
        p.error(f"--workers must be from 1 to {MAX_WORKERS}")
    if not 1 <= args.exchange <= MAX_EXCHANGE:
        p.error(f"--exchange must be from 1 to {MAX_EXCHANGE} sweeps")
    if args.cluster_mode == "regions" and args.scheduler is None:
        p.error("--cluster-mode regions needs --scheduler")
    if (args.sweeps is not None and not args.sweeps > 0) or args.window < 0 \
            or args.baseline_draws < 1:
        p.error("--sweeps and --baseline-draws must be positive, --window not negative")
    for flag, value in (("--time-budget", args.time_budget),
                        ("--bound-budget", args.bound_budget)):
        if value is not None and not (math.isfinite(value) and value > 0):
            p.error(f"{flag} must be a positive number of seconds")
    if args.bound_budget is not None and not args.bound:
        p.error("--bound-budget needs --bound")
    if args.seed < 0:
        p.error("--seed must be 0 or more")
    if args.radius < 0:
        p.error("--radius must be 0 or more")
    if args.free is not None and args.start is None:
        p.error("--free needs --start: the other qubits are held where the start put them")
    if args.radius and args.free is None:
        p.error("--radius needs --free")
    if not (math.isfinite(args.two_qubit_weight) and args.two_qubit_weight >= 0):
        p.error("--two-qubit-weight must be a finite number, 0 or more")
    if args.pareto is not None and args.two_qubit_weight:
        p.error("--pareto sets the weights itself: leave out --two-qubit-weight")
    return args


def _say(line: str) -> None:
    print(line, flush=True)


def _data_paths(args: argparse.Namespace) -> tuple[Path, Path]:
    """The two data files, absolute: the restarts may run in other processes, elsewhere."""
    if args.qubit_data is None or args.xtalk_sim is None:
        sample = sample_paths()
        args.qubit_data = args.qubit_data or sample[0]
        args.xtalk_sim = args.xtalk_sim or sample[1]
    return Path(args.qubit_data).resolve(), Path(args.xtalk_sim).resolve()


class _Interrupts:
    """SIGINT and SIGTERM while the command runs: the first asks the searches to stop and the
    best allocation found so far to be written; a second SIGINT quits at once."""

    def __init__(self) -> None:
        self.event = threading.Event()
        self.signal: int | None = None

    def handle(self, signum: int, frame: FrameType | None) -> None:
        if self.event.is_set():
            if signum == signal.SIGINT:
                os.write(2, f"{PROG}: interrupted again: quitting without writing\n".encode())
                os._exit(128 + signum)
            return
        self.signal = signum
        self.event.set()
        # os.write, not print: the handler may run while the main thread writes to stderr.
        os.write(2, f"{PROG}: interrupted: stopping the searches to write the best allocation "
                    "found so far (Ctrl-C again quits at once)\n".encode())

    @property
    def status(self) -> int:
        return 128 + (self.signal or signal.SIGINT)

    @contextmanager
    def installed(self) -> Iterator[None]:
        if threading.current_thread() is not threading.main_thread():
            yield   # signals reach the main thread only: nothing to install
            return
        before = {s: signal.signal(s, self.handle) for s in (signal.SIGINT, signal.SIGTERM)}
        try:
            yield
        finally:
            for s, handler in before.items():
                signal.signal(s, handler)


def _check_outputs(args: argparse.Namespace, picture: bool) -> tuple[Path, Path | None]:
    """Every output checked before anything is loaded: not empty, writable, not one another,
    and not an existing file (the start above all) unless --force."""
    out = output_path(args.output, "--output")
    plot = output_path(args.plot, "--plot") if not args.no_plot else None
    if plot is not None and plot == out:
        raise AllocationError(f"--output and --plot are the same file: {out}")
    if args.start is not None and not args.force:
        start = Path(args.start).resolve()
        for what, path in (("--output", out), ("--plot", plot)):
            if path == start:
                raise AllocationError(f"{what} would replace the start {start}: give another "
                                      f"{what}, or --force")
    outs, plots = [out], [plot] if plot is not None and picture else []
    if args.pareto is not None:
        outs, plots = _front_paths(out, plots[0] if plots else None, args.pareto)
    if args.html is not None:
        if args.pareto is not None:
            raise AllocationError("--html reports one allocation: not with --pareto")
        if importlib.util.find_spec("bokeh") is None:
            raise AllocationError("--html needs Bokeh: pip install 'kestrinecore[report]'")
        outs.append(output_path(args.html, "--html"))
    if args.csv is not None:
        if args.pareto is not None:
            raise AllocationError("--csv writes one allocation's tables: not with --pareto")
        folder = output_path(args.csv, "--csv")
        outs += [folder / name for name in CSV_FILES]
    for path in outs:
        check_writable(path, "--output", replace=args.force)
    for path in plots:
        check_writable(path, "--plot", replace=args.force)
    return out, plot


def _front_paths(out: Path, plot: Path | None,
                 weights: Sequence[float]) -> tuple[list[Path], list[Path]]:
    """Where --pareto writes: one result per weight beside --output, the front beside --plot."""
    results = [out.with_name(f"{out.stem}_w{w:g}{out.suffix}") for w in weights]
    return results, [] if plot is None else [plot.with_name(f"{plot.stem}_front{plot.suffix}")]


def _run_front(args: argparse.Namespace, chip: K.ChipError, options: dict[str, Any],
               out: Path, plot: Path | None, picture: bool, t_begin: float) -> int:
    """--pareto: an allocation per weight, its file, and the front's table and picture."""
    from .front import draw_front, front_lines, pareto_front

    results = pareto_front(chip, args.pareto, **options)
    outs, plots = _front_paths(out, plot if picture else None, args.pareto)
    for result, path in zip(results, outs):
        result.save(path)
    print()
    print("The front: one allocation per weight of single-qubit + w x two-qubit loss")
    print("\n".join(front_lines(results)))
    wrote = [str(p) for p in outs]
    if plots:
        with atomic_file(plots[0], "--plot") as tmp:
            draw_front(results).savefig(tmp, dpi=110, format="png")
        wrote.append(str(plots[0]))
    print(f"Wrote {', '.join(wrote)} ({time.perf_counter() - t_begin:.1f} s in all)")
    errors = [r.error for r in results if r.error is not None]
    for error in errors:
        print(f"{PROG}: error: {error}", file=sys.stderr)
    return 1 if errors else 0


def _save_elsewhere(result: AllocationResult) -> str:
    """Saves a result whose output could not be written in the temporary directory, so that
    what the search found is not lost. Returns where it went."""
    fd, path = tempfile.mkstemp(prefix="kestrine-allocation-", suffix=".json")
    with os.fdopen(fd, "w", encoding="utf-8") as out:
        out.write(result.to_json())
    return path


def run(args: argparse.Namespace, interrupts: _Interrupts | None = None) -> int:
    """The allocation program, once its arguments are parsed. Returns the exit status."""
    t_begin = time.perf_counter()
    stop = interrupts or _Interrupts()
    picture = importlib.util.find_spec("matplotlib") is not None
    out, plot = _check_outputs(args, picture)
    qubit_data, xtalk_sim = _data_paths(args)
    rows, cols = args.shape
    process_chip = args.shape == PROCESS_CHIP_SHAPE
    start = AllocationResult.load(args.start) if args.start else None
    rules = load_constraints(args.constraints) if args.constraints else Constraints()
    pins = {name: f for given in args.pin for name, f in given.items()}
    rules = rules.merged(Constraints(pins, tuple(args.forbid),
                                     min_detuning=args.min_detuning,
                                     min_anharmonic_detuning=args.min_anharmonic_detuning))

    _say(f"Loading a {rows} x {cols} chip from {qubit_data} and {xtalk_sim}")
    chip = load_chip(qubit_data, xtalk_sim, args.shape, quiet=False, process_chip=process_chip)
    _say(Layout.of(chip).describe())
    origin = data_origin(chip)
    for warning in origin.report.warnings if origin is not None else ():
        _say(f"WARNING: {warning}")
    if stop.event.is_set():
        print(f"{PROG}: interrupted before the search began: nothing written", file=sys.stderr)
        return stop.status

    options: dict[str, Any] = dict(
        seed=args.seed, sweeps=args.sweeps, window=args.window, workers=args.workers,
        time_budget=args.time_budget, start=start, free=args.free, radius=args.radius,
        baseline_draws=args.baseline_draws, scheduler=args.scheduler,
        cluster_mode=args.cluster_mode, exchange=args.exchange,
        process_chip=process_chip, data=(str(qubit_data), str(xtalk_sim)),
        progress=not args.no_progress, log=_say, stop=stop.event,
        single_params=args.single_params, two_params=args.two_params, constraints=rules,
        bound=args.bound, bound_budget=args.bound_budget)
    if args.pareto is not None:
        return _run_front(args, chip, options, out, plot, picture, t_begin)
    result = allocate(chip, two_qubit_weight=args.two_qubit_weight, **options)
    print()
    print(result.summary())
    error = result.error
    try:
        result.save(out)
        wrote = [str(args.output)]
    except (OSError, AllocationError) as exc:  # checked at the start, failing now: keep it
        kept = _save_elsewhere(result)
        error = f"cannot write {args.output} ({one_line(exc)}); the result is in {kept}"
        wrote, plot = [kept], None
    else:
        try:
            if args.csv is not None:
                wrote += [str(p) for p in result.to_csv(args.csv)]
            if args.html is not None:
                wrote.append(str(result.to_html(args.html)))
        except Exception as exc:  # the JSON is written: report the tables' failure alone
            error = error or f"writing the tables or the report: {one_line(exc)}"
    if plot is None:
        pass
    elif result.interrupted is not None:
        _say(f"No picture: interrupted (kestrine_allocator.save_picture draws it from "
             f"{args.output}).")
    elif not picture:
        _say("No picture: matplotlib is not installed (pip install 'kestrinecore[allocate]').")
    else:
        try:
            from .picture import save_picture

            save_picture(result, plot)
            wrote.append(str(args.plot))
        except Exception as exc:  # the JSON is written: report the picture's failure alone
            error = error or f"drawing {args.plot}: {one_line(exc)}"
    print()
    print(f"Wrote {' and '.join(wrote)} ({time.perf_counter() - t_begin:.1f} s in all)")
    if error is not None:
        print(f"{PROG}: error: {error}", file=sys.stderr)
    if result.interrupted is not None:
        print(f"{PROG}: interrupted during the {result.interrupted}: wrote the best allocation "
              f"found before the stop to {wrote[0]}", file=sys.stderr)
        return stop.status
    if result.bound is not None and result.bound.stopped:
        print(f"{PROG}: interrupted while certifying the lower bound: wrote the allocation "
              f"with the bound reached before the stop to {wrote[0]}", file=sys.stderr)
        return stop.status
    return 0 if error is None else 1


def main(argv: Sequence[str] | None = None) -> int:
    args = parse_args(argv)
    interrupts = _Interrupts()
    try:
        with interrupts.installed():
            return run(args, interrupts)
    except KeyboardInterrupt:
        print(f"{PROG}: interrupted", file=sys.stderr)
        return 130
    except Exception as exc:  # one line for the user; --traceback shows the rest
        if args.traceback:
            raise
        kind = "" if isinstance(exc, (AllocationError, OSError)) else f"{type(exc).__name__}: "
        print(f"{PROG}: error: {kind}{one_line(exc)}", file=sys.stderr)
        return 1
