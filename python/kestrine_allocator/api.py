"""allocate(): a chip and keywords in, an AllocationResult out."""
from __future__ import annotations

import dataclasses
import math
import os
import threading
import time
from collections.abc import Callable, Iterable, Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from .bound import (DEFAULT_BOUND_SECONDS, MAX_BOUND_SECONDS, CertifiedBound, certify,
                    search_domain)
from .chip import (PROCESS_CHIP_SHAPE, AllocationError, AllocationTypeError, DataOrigin, Layout,
                   data_origin, inspect_files, is_sample, one_line, qname)
from .cluster import CLUSTER_MODES, DEFAULT_EXCHANGE, MAX_EXCHANGE, resolve_mode, run_by_regions
from .couplers import DEFAULT_WINDOW
from .collisions import Collision, default_threshold, find_collisions
from .constraints import (Constraints, allowed_under, as_constraints, broken_by,
                          exclusion_rows)
from .exports import make_provenance, usable_cores
from .model import ModelParams, model_params
from .parallel import RestartsRun, run_restarts, thread_lanes
from .restart import RestartOutcome, RestartTask
from .result import (SINGLE_QUBIT_TERMS, TWO_QUBIT_TERMS, AllocationResult, Changes, Losses)
from .regions import LARGE_QUBITS
from .search import DEFAULT_SWEEPS, accepted_evaluator, sweep_gain
from .warm import WarmStart, plan_warm_start

# The stream of the generator that draws again what a warm start cannot keep: apart from the
# restarts' own generators, which take the seeds themselves.
WARM_STREAM = 1
FEASIBLE_STREAM = 2   # ... and the one that checks that minimum detunings can be kept


def _mean_of_accepted(draw: Callable[[], float], draws: int) -> float | None:
    values = []
    for _ in range(draws):
        try:
            values.append(draw())
        except RuntimeError:  # the model rejects this draw: it is left out of the mean
            pass
    return sum(values) / len(values) if values else None


def random_baselines(chip: K.ChipError, draws: int, seed: int, *,
                     process_chip: bool = False,
                     params: Sequence[float] = ()) -> tuple[float | None, float | None]:
    """Mean single-qubit losses of random assignments: uniform inside each qubit's range (mostly
    not allowed) and uniform among its allowed frequencies, `draws` of each.

    On the process-wide chip (process_chip) they are the module's own random losses, seeded
    with `seed`; on another chip the same draws are made with numpy.random.default_rng(seed)
    and scored by single_qubit_losses with the model parameters `params` (empty: the defaults,
    which the module's own random losses always use). Draws the model rejects are left out of
    the mean; a baseline is None when it rejects them all."""
    if process_chip and not params:
        K.seed_random_losses(seed % 2**32)
        return (_mean_of_accepted(K.random_loss_single_qubit, draws),
                _mean_of_accepted(K.random_allow_freq_loss_single_qubit, draws))
    rng = np.random.default_rng(seed)
    allow = [np.array(q.allow_freq) for q in chip.qubits if q.used]
    low = np.array([a[0] for a in allow])
    high = np.array([a[-1] for a in allow])
    in_range = low + (high - low) * rng.random((draws, len(allow)))
    allowed = np.array([[a[rng.integers(len(a))] for a in allow] for _ in range(draws)])
    means: list[float | None] = []
    for batch in (in_range, allowed):
        losses = K.single_qubit_losses(chip, batch, list(params))
        accepted = losses[np.isfinite(losses)]
        means.append(float(np.mean(accepted)) if len(accepted) else None)
    return means[0], means[1]


def model_losses(chip: K.ChipError, qubit_freqs: Sequence[float],
                 coupler_freqs: Sequence[float] | None, *,
                 process_chip: bool = False,
                 params: ModelParams = ModelParams()) -> tuple[float, float | None]:
    """The losses of an allocation by the module's own loss functions on the process-wide chip
    (with the default parameters), otherwise by the models with `params` divided by the counts,
    as the losses define them (a chip without couplers has a two-qubit loss of 0). Leaves the
    allocation assigned to the chip (without couplers is every coupler unassigned, and the
    two-qubit loss None)."""
    gates = list(coupler_freqs) if coupler_freqs is not None else \
        [-1.0] * len(Layout.of(chip).pairs)
    if process_chip and not params.record:
        single = K.loss_single_qubit(list(qubit_freqs))
        two = K.loss_two_qubit(gates)
    else:
        chip.assign_qubit_frequencies(list(qubit_freqs))
        single = K.single_err_model(chip, list(params.single), False)[0] / len(qubit_freqs)
        chip.assign_coupler_frequencies(gates)
        two = (K.twoq_err_model(chip, list(params.two), False)[0] / len(gates) if gates
               else 0.0)
    return single, None if coupler_freqs is None else two


# Bounds of the arguments: far beyond any use, low enough that nothing overflows or runs out.
MAX_WORKERS = 1024          # restarts of one run (they run one per core at a time)
MAX_SWEEPS = 1e12
MAX_WINDOW = 10_000         # MHz
MAX_BASELINE_DRAWS = 1_000_000
MAX_SEED = 2**63 - 1 - MAX_WORKERS

Stop = Callable[[], bool]


def _whole(name: str, value: object, low: int, high: int, at_least: str) -> int:
    """A whole-number argument: `at_least` says its lower bound in words."""
    if isinstance(value, bool) or not isinstance(value, int):
        raise AllocationTypeError(f"{name} must be a whole number, got {value!r} "
                                  f"({type(value).__name__})")
    if value < low:
        raise AllocationError(f"{name} must be {at_least} (got {value!r})")
    if value > high:
        raise AllocationError(f"{name} must be at most {high} (got {value!r})")
    return value


def _real(name: str, value: object, high: float) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise AllocationTypeError(f"{name} must be a number, got {value!r} "
                                  f"({type(value).__name__})")
    if isinstance(value, int) and value > high:
        raise AllocationError(f"{name} must be positive and at most {high:g}, got {value!r}")
    if not (math.isfinite(value) and 0 < value <= high):
        raise AllocationError(f"{name} must be positive and at most {high:g}, got {value!r}")
    return float(value)


def _bound_seconds(bound: object, budget: object) -> float | None:
    """The bound's budget in seconds (None: no bound is asked for)."""
    if not isinstance(bound, bool):
        raise AllocationTypeError(f"bound must be True or False, got {bound!r} "
                                  f"({type(bound).__name__})")
    seconds = None if budget is None else _real("the bound budget", budget, MAX_BOUND_SECONDS)
    if not bound:
        if seconds is not None:
            raise AllocationError("a bound budget needs bound=True: no bound is computed "
                                  "without it")
        return None
    return DEFAULT_BOUND_SECONDS if seconds is None else seconds


def _cluster_arguments(mode: object, exchange: object, scheduler: object) -> tuple[str, int]:
    """The cluster mode and the sweeps of a phase, checked."""
    if not isinstance(mode, str):
        raise AllocationTypeError(f"cluster_mode must be one of {', '.join(CLUSTER_MODES)}, got "
                                  f"{mode!r} ({type(mode).__name__})")
    if mode not in CLUSTER_MODES:
        raise AllocationError(f"cluster_mode must be one of {', '.join(CLUSTER_MODES)}, got "
                              f"{mode!r}")
    if mode == "regions" and scheduler is None:
        raise AllocationError("cluster_mode 'regions' spreads a chip over a Dask cluster: it "
                              "needs a scheduler")
    return mode, _whole("exchange", exchange, 1, MAX_EXCHANGE, "at least 1 sweep")


def _free_names(free: object) -> list[str] | None:
    """The qubit names of `free`: an iterable of names, or one text of names joined by commas."""
    if free is None:
        return None
    if isinstance(free, str):
        return [n.strip() for n in free.split(",") if n.strip()]
    if not isinstance(free, Iterable) or isinstance(free, (bytes, dict)):
        raise AllocationTypeError(f"free must be qubit names such as ['q12', 'q40'], got "
                                  f"{free!r}")
    names = list(free)
    bad = [n for n in names if not isinstance(n, str)]
    if bad:
        raise AllocationTypeError(f"free must be qubit names such as ['q12', 'q40'], got "
                                  f"{bad[0]!r} ({type(bad[0]).__name__}) among them")
    return names


def _start_result(start: object) -> AllocationResult | None:
    """The start as a result: a result file is read (and checked) by AllocationResult.load; a
    result made in Python must hold real frequencies too."""
    if start is None:
        return None
    if isinstance(start, (str, os.PathLike)):
        return AllocationResult.load(start)
    if not isinstance(start, AllocationResult):
        raise AllocationTypeError(f"start must be an AllocationResult or the path of a result "
                                  f"file, got {type(start).__name__}")
    entries = [("qubit", k, f) for k, f in start.qubits.items()]
    entries += [("coupler", str(k), f) for k, f in start.couplers.items()]
    for what, key, f in entries:
        if not (isinstance(f, (int, float)) and math.isfinite(f) and f >= 0):
            raise AllocationError(f"the start's {what} {key} has the frequency {f!r}: not a "
                                  "frequency in MHz")
    return start


def _stop_hook(stop: object) -> Stop | None:
    """The stop argument as a function polled for True: an object with is_set() (such as a
    threading.Event) or a function of no arguments."""
    if stop is None:
        return None
    is_set = getattr(stop, "is_set", None)
    if callable(is_set):
        return lambda: bool(is_set())
    if callable(stop):
        return lambda: bool(stop())
    raise AllocationTypeError(f"stop must be a threading.Event (or anything with is_set()) or a "
                              f"function returning True to stop, got {type(stop).__name__}")


@dataclass(frozen=True)
class _Arguments:
    seed: int
    sweeps: float | None
    window: int
    workers: int | None
    time_budget: float | None
    start: AllocationResult | None
    free: list[str] | None
    radius: int
    baseline_draws: int
    stop: Stop | None


def _check_arguments(chip: object, seed: object, sweeps: object, window: object,
                     workers: object, time_budget: object, start: object, free: object,
                     radius: object, baseline_draws: object, scheduler: object,
                     data: object, log: object, stop: object) -> _Arguments:
    """Every argument of allocate checked, before anything runs: AllocationTypeError (an
    AllocationError and a TypeError) for a wrong type, AllocationError for a value out of
    range."""
    if not isinstance(chip, K.ChipError):
        raise AllocationTypeError(f"chip must be a KestrineCore.ChipError (from load_chip or "
                                  f"sample_chip), got {type(chip).__name__}")
    checked_seed = _whole("the seed", seed, 0, MAX_SEED, "a whole number, 0 or more")
    checked_sweeps = None if sweeps is None else _real("sweeps", sweeps, MAX_SWEEPS)
    checked_window = _whole("the window", window, 0, MAX_WINDOW,
                            "a whole number of MHz, 0 or more")
    checked_workers = (None if workers is None
                       else _whole("workers", workers, 1, MAX_WORKERS, "at least 1"))
    budget = None if time_budget is None else _real("the time budget", time_budget, 1e9)
    checked_radius = _whole("the radius", radius, 0, 1_000_000, "a whole number, 0 or more")
    draws = _whole("baseline draws", baseline_draws, 0, MAX_BASELINE_DRAWS, "0 or more")
    if scheduler is not None and not isinstance(scheduler, str):
        raise AllocationTypeError(f"scheduler must be an address such as tcp://host:8786, got "
                                  f"{type(scheduler).__name__}")
    if data is not None and not (isinstance(data, (tuple, list)) and len(data) == 2 and all(
            isinstance(p, (str, os.PathLike)) for p in data)):
        raise AllocationTypeError("data must be the chip's two file paths (qubit data, "
                                  f"crosstalk simulation), got {data!r}")
    if log is not None and not callable(log):
        raise AllocationTypeError(f"log must be a function of one line, got {type(log).__name__}")
    names = _free_names(free)
    hook = _stop_hook(stop)
    result = _start_result(start)
    if names is not None and result is None:
        raise AllocationError("freeing qubits needs a start to hold the others at")
    return _Arguments(checked_seed, checked_sweeps, checked_window, checked_workers, budget,
                      result, names, checked_radius, draws, hook)


# A local re-allocation starts next to a good allocation and moves few qubits: its default
# schedule is this many times shorter (measured: the same loss from a tenth of the sweeps).
LOCAL_SHARE = 10
# Independent restarts of a run, by default: the command's and the API's. A large chip's run
# makes one, which takes every core (measured on generated 100 x 100 chips: a second
# independent restart gains less than the sweeps its core adds to the first).
DEFAULT_WORKERS = 2


def default_workers(used: int, scheduler: str | None, mode: str = "restarts") -> int:
    """The restarts of a run when none are asked for: DEFAULT_WORKERS, and one on a chip of
    regions.LARGE_QUBITS used qubits or more that runs in this process or is spread over a
    cluster by regions (whole restarts on a cluster keep DEFAULT_WORKERS)."""
    spread = scheduler is None or mode == "regions"
    return 1 if spread and used >= LARGE_QUBITS else DEFAULT_WORKERS


def _data_record(chip: K.ChipError, data: tuple[str | os.PathLike[str], str | os.PathLike[str]]
                 | None, shape: tuple[int, int]) -> DataOrigin | None:
    """Where the chip's files are: as given, or as load_chip recorded them."""
    if data is None:
        return data_origin(chip)
    return inspect_files(data[0], data[1], shape)


def _start_warnings(start: AllocationResult | None, origin: DataOrigin | None) -> list[str]:
    if start is None or origin is None or start.data is None:
        return []
    record = origin.record
    differ = [key.replace("_sha256", "").replace("_", "-") for key in
              ("qubit_data_sha256", "xtalk_sim_sha256")
              if key in start.data and start.data[key] != record[key]]
    if not differ:
        return []
    return [f"the start was allocated from other data files (its {' and '.join(differ)} "
            f"file{'s differ' if len(differ) > 1 else ' differs'} from this chip's): is it the "
            "right start for this chip?"]


def allocate(chip: K.ChipError, *, seed: int = 1, sweeps: float | None = None,
             window: int = DEFAULT_WINDOW, workers: int | None = None,
             time_budget: float | None = None,
             start: AllocationResult | str | os.PathLike[str] | None = None,
             free: Iterable[str] | str | None = None,
             radius: int = 0, baseline_draws: int = 20, scheduler: str | None = None,
             process_chip: bool = False,
             data: tuple[str | os.PathLike[str], str | os.PathLike[str]] | None = None,
             progress: bool = False,
             log: Callable[[str], None] | None = None,
             stop: Stop | threading.Event | None = None,
             single_params: Sequence[float] | None = None,
             two_params: Sequence[float] | None = None,
             two_qubit_weight: float = 0.0,
             constraints: Constraints | Mapping[str, Any] | str | os.PathLike[str] | None = None,
             bound: bool = False, bound_budget: float | None = None,
             cluster_mode: str = "auto", exchange: int = DEFAULT_EXCHANGE
             ) -> AllocationResult:
    """Allocate the idle frequencies of a loaded chip's used qubits and the gate frequencies of
    its couplers.

    Runs `workers` independent restarts with the seeds seed, seed + 1, ... (each draws from
    numpy.random.default_rng of its seed; they run in threads of this process, one per core at
    a time, or on the Dask cluster at `scheduler`) and keeps the best; by default
    DEFAULT_WORKERS, and one on a chip of regions.LARGE_QUBITS used qubits or more (run here,
    or spread over a cluster by regions).
    Each anneals the idle frequencies for `sweeps` heat-bath sweeps (one step per qubit each;
    by default DEFAULT_SWEEPS, and a tenth of that for a local re-allocation, which starts from
    an allocation that is already good) and descends, then
    descends the coupler frequencies in 1 MHz steps within +-`window` MHz of 30 MHz below each
    coupler's lower qubit. On a large chip the search works by regions of the grid
    (search.schedule_for): the cores the restarts leave over share each restart's sweeps, the
    same frequencies for any number of them, and the default sweeps are more
    (search.sweep_gain). `time_budget` (seconds from this call) stops the annealing of every
    restart early; the final descents always finish.

    `stop` ends the run early from another thread: a threading.Event (or anything with
    is_set()) or a function of no arguments, polled about twenty times a second, that says
    True to stop. Every restart then ends within a step with the best it has found (no final
    descent), and the result says in `interrupted` which stage was cut short. Ctrl-C
    (KeyboardInterrupt) stops the restarts the same way and is raised again once they have
    stopped, with that result as its `result` attribute.

    `start` (a previous result of a chip of the same shape, or the path of its file) starts
    both searches from it; with `free` (qubit names, or one text of names joined by commas)
    only those qubits and the used qubits within `radius` grid steps (Manhattan distance)
    move, every other qubit stays where the start put it, and only the couplers touching a
    moved qubit move. The result then says what changed, with the start's frequencies.

    The random baselines take `baseline_draws` draws each (0: none), from
    numpy.random.default_rng(seed). With process_chip the chip must be the module's
    process-wide chip, whose own loss functions then give the final scores. `data` (the chip's
    two file paths) is recorded in the result with the files' SHA-256 fingerprints; without
    it, a chip from load_chip or sample_chip records the files it was loaded from. Warnings
    about the data (a file covering part of the grid, crosstalk saying the shape is wrong, a
    start made from other files) are in the result's `warnings`. `progress` shows progress
    bars on standard error; `log` receives one line of news at a time (baselines, where the
    restarts run).

    `single_params` and `two_params` are the lab's parameter lists of the single- and two-qubit
    models (as single_err_model and twoq_err_model take them; None or empty: the module's
    defaults). Every evaluation of the run uses them, the baselines and final scores included,
    and the result records them.

    `two_qubit_weight` (w, 0 or more) sets the objective: single-qubit loss + w x two-qubit
    loss. The restart kept is the one with the lowest objective, and with w > 0 each restart's
    allocation is polished jointly after its searches: single idle moves within 80 MHz scored
    exactly by both models, kept when the objective falls, then the couplers searched again,
    its work bounded by the search's (so a run takes less than twice as long). w = 0
    gives the allocation of the single-qubit loss alone, as without it, to the last bit.

    `constraints` (a Constraints record, a mapping as in a constraints file, or the path of a
    TOML or JSON constraints file) pins qubits at a frequency (or at the start's) and forbids
    frequency bands, for every qubit or for named ones: hard rules that narrow each qubit's
    allowed frequencies before the search, recorded in the result. A set that leaves a qubit
    nothing is an AllocationError naming the qubit and the rule. Model parameters in a
    constraints file apply unless single_params or two_params are given.

    With `bound`, a certified lower bound of the single-qubit loss follows the searches
    (bound.certify): no assignment of the frequencies the idle-frequency search chose among
    (the allowed ones under the constraints, keeping the minimum detunings; a qubit held by a
    re-allocation at its frequency) has a lower loss, so the result's `bound` says how far it
    can be from the best (its gap). It takes at most `bound_budget` seconds (default
    DEFAULT_BOUND_SECONDS, 60 s; less when the bound stops rising) on as many threads as the
    restarts and their sweeps ran on, and `stop` or Ctrl-C ends it with the bound reached so far. A run stopped
    before it began computes none.

    On a Dask cluster, `cluster_mode` says what its workers share: "restarts" runs whole
    restarts on them, "regions" spreads each restart's idle-frequency search over every worker
    by strips of the grid (see cluster.py: the restarts then run one after another, each
    with an equal share of the time budget left, each worker holds a part of the chip, loaded
    from the chip's data files, and the strips trade their frequencies every `exchange`
    sweeps; the coupler search runs here); "auto" takes "regions" for a chip of
    cluster.CLUSTER_REGION_QUBITS used qubits or more whose data files are known. A seed
    gives one result on any cluster of the same number of workers (the strips follow that
    number), whichever worker takes which strips.

    The losses reported are the model functions' (checked, to the last bit, against what the
    searches found) and the allocation is left assigned to the chip. Every argument is checked
    before anything runs: AllocationTypeError (both an AllocationError and a TypeError) for a
    wrong type, AllocationError for a value out of range or a chip it cannot work with (no used
    qubit, a qubit without allowed frequencies, a start of another shape, `free` names that are
    not used qubits), FileNotFoundError or IsADirectoryError for a start or data path that is
    not a file. A stage that fails later is reported in the result's `error`, with what was
    found before it."""
    t_begin = time.perf_counter()
    args = _check_arguments(chip, seed, sweeps, window, workers, time_budget, start, free,
                            radius, baseline_draws, scheduler, data, log, stop)
    bound_seconds = _bound_seconds(bound, bound_budget)
    asked_mode, checked_exchange = _cluster_arguments(cluster_mode, exchange, scheduler)
    weight = (0.0 if two_qubit_weight == 0 and not isinstance(two_qubit_weight, bool)
              else _real("two_qubit_weight", two_qubit_weight, 1e6))
    rules = as_constraints(constraints)
    given = model_params(single_params, two_params)
    params = ModelParams(given.single or rules.params.single, given.two or rules.params.two)
    n_sweeps = args.sweeps
    if n_sweeps is None:
        n_sweeps = DEFAULT_SWEEPS if args.free is None else DEFAULT_SWEEPS / LOCAL_SHARE
    deadline = None if args.time_budget is None else time.time() + args.time_budget
    if process_chip and chip is not K.Kestrine.get_chip():
        raise AllocationError("process_chip is set, but the chip is not the process-wide chip")
    layout = Layout.of(chip)
    if not layout.used:
        raise AllocationError("no qubit of the chip is in the qubit-data file: is the shape "
                              f"({layout.shape[0]} x {layout.shape[1]}) right?")
    qubits = chip.qubits   # a list of views made anew on every read: read it once
    empty = [qname(i) for i in layout.used if not qubits[i].allow_freq]
    if empty:
        raise AllocationError(f"{', '.join(empty)} list{'s' * (len(empty) == 1)} no allowed "
                              "frequency: there is nothing to choose from")
    if args.sweeps is None:
        n_sweeps *= sweep_gain(len(layout.used))
    say = log if log is not None else (lambda line: None)
    origin = _data_record(chip, data, layout.shape)
    mode = resolve_mode(asked_mode, len(layout.used), scheduler, origin is not None)
    if mode == "regions" and origin is None:
        raise AllocationError("cluster_mode 'regions' sends each worker its part of the chip's "
                              "data files, and this chip has none: load it with load_chip, or "
                              "give data=(qubit data, crosstalk simulation)")
    warnings = [*(origin.report.warnings if origin is not None else ()),
                *_start_warnings(args.start, origin)]

    allowed: tuple[tuple[float, ...], ...] | None = None
    pins = None
    anharm: list[float] = []     # read only for constraints (a view of every qubit each)
    if not rules.empty:
        start_freqs = None if args.start is None else args.start.qubits
        allowed = tuple(tuple(float(f) for f in a) for a in allowed_under(
            rules, layout, [qubits[i].allow_freq for i in layout.used], start_freqs))
        pins = {n: f if f is not None else start_freqs[n]  # type: ignore[index]
                for n, f in rules.pins.items()}
        say(f"Constraints: {rules.summary()}")
        anharm = [q.anharm for q in qubits]
    rows = exclusion_rows(rules, layout, anharm) if rules.pairwise else None
    if rows is not None:
        # Raises, naming a qubit, when no assignment that keeps the detunings can be built.
        choices = [np.array(a, dtype=float) for a in
                   (allowed or [qubits[i].allow_freq for i in layout.used])]
        accepted_evaluator(chip, layout.used, choices, np.array([a[0] for a in choices]),
                           np.random.default_rng([args.seed, FEASIBLE_STREAM]),
                           params.single, rows)
    warm = None
    if args.start is not None:
        warm = plan_warm_start(chip, layout, args.start, free=args.free, radius=args.radius,
                               rng=np.random.default_rng([args.seed, WARM_STREAM]),
                               params=params, allowed=allowed, exclusions=rows)
    baselines: tuple[float | None, float | None] = (None, None)
    if args.baseline_draws:
        baselines = random_baselines(chip, args.baseline_draws, args.seed,
                                     params=params.single)
        shown = [f"{b:.4e}" if b is not None else "(every draw rejected by the model)"
                 for b in baselines]
        say(f"Random baselines over {args.baseline_draws} draws: uniform in range {shown[0]}, "
            f"uniform among allowed frequencies {shown[1]}")

    workers = args.workers if args.workers is not None else default_workers(
        len(layout.used), scheduler, mode)
    seeds = [args.seed + r for r in range(workers)]
    # The cores left over when there are fewer restarts than cores share each restart's sweeps
    # (on a large chip, whose search works by regions; see search.schedule_for).
    threads = max(1, usable_cores() // thread_lanes(workers)) if scheduler is None else 1
    task = RestartTask(n_sweeps, args.window, deadline, warm, params=params, allowed=allowed,
                       two_qubit_weight=weight, threads=threads,
                       exclusions=None if rows is None else tuple(
                           (float(a), float(b), float(c), float(d)) for a, b, c, d in rows))
    if scheduler is not None and mode == "regions":
        run = run_by_regions(chip, seeds, task, scheduler=scheduler, origin=origin,
                             exchange=checked_exchange, progress=progress, log=say,
                             stop=args.stop)
    else:
        run = run_restarts(chip, seeds, task,
                           workers=workers, scheduler=scheduler, progress=progress,
                           log=say, stop=args.stop)
    if not run.outcomes:
        raise KeyboardInterrupt() if run.keyboard_interrupt else AllocationError(
            "the run was stopped before any restart began")
    best = min(run.outcomes, key=lambda o: o.key)
    result = _assemble(chip, layout, best, run.outcomes, baselines, warm, args.start,
                       process_chip, params)
    stage = best.interrupted or next((o.interrupted for o in run.outcomes if o.interrupted),
                                     None)
    keyboard = run.keyboard_interrupt
    if bound_seconds is not None:
        domain = search_domain(allowed or [qubits[i].allow_freq for i in layout.used],
                               _held(warm, len(layout.used)))
        result, bound_keyboard = _with_bound(
            chip, result, run, None if best.qubits is None else best.qubits.freqs, domain,
            params=params, rows=rows, seconds=bound_seconds,
            threads=thread_lanes(workers) * threads, stop=args.stop, say=say)
        keyboard = keyboard or bound_keyboard
    record = None
    if pins is not None:
        resolved = dataclasses.replace(rules, pins=dict(pins))
        record = resolved.to_dict()
        broken = broken_by(resolved, result.qubits, pins, layout, anharm)
        if broken and result.error is None:   # never meant to happen: the search keeps them
            result = dataclasses.replace(result, error=f"the allocation breaks its constraints: "
                                                       f"{'; '.join(broken)}")
    sample = (origin is not None and layout.shape == PROCESS_CHIP_SHAPE
              and is_sample(origin.qubit_data, origin.xtalk_sim))
    result = dataclasses.replace(
        result, search={**result.search, "window": args.window},
        timings={**result.timings, "total": time.perf_counter() - t_begin},
        data=None if origin is None else origin.record, sample_chip=sample,
        interrupted=stage, warnings=tuple(warnings), params=params.record, constraints=record,
        two_qubit_weight=weight, provenance=make_provenance({
            "seed": args.seed, "sweeps": n_sweeps, "window": args.window,
            "workers": workers, "time_budget": args.time_budget,
            "start": (os.fspath(start) if isinstance(start, (str, os.PathLike))
                      else None if start is None else "an AllocationResult"),
            "free": args.free, "radius": args.radius, "baseline_draws": args.baseline_draws,
            "scheduler": scheduler, "process_chip": process_chip, "two_qubit_weight": weight,
            "cluster_mode": None if scheduler is None else mode, "exchange": checked_exchange,
            **({} if bound_seconds is None else {"bound_budget": bound_seconds})}))
    if keyboard:
        interrupt = KeyboardInterrupt()
        interrupt.result = result  # type: ignore[attr-defined]
        raise interrupt
    return result


def _held(warm: WarmStart | None, n: int) -> list[float | None]:
    """The frequency of each used qubit that a re-allocation holds (None: it moves)."""
    if warm is None or warm.free_qubits is None:
        return [None] * n
    return [None if free else f for free, f in zip(warm.free_qubits, warm.qubit_freqs)]


def _with_bound(chip: K.ChipError, result: AllocationResult, run: RestartsRun,
                qubit_freqs: Sequence[float] | None, domain: Sequence[npt.NDArray[np.float64]],
                *, params: ModelParams, rows: npt.NDArray[np.float64] | None, seconds: float,
                threads: int, stop: Stop | None,
                say: Callable[[str], None]) -> tuple[AllocationResult, bool]:
    """The result with its certified lower bound (see bound.certify) over `domain`, the
    frequencies the idle-frequency search chose among, and whether Ctrl-C arrived while it
    ran. What keeps a bound from being found is said in a note, or, for a failure, in the
    result's error."""
    if run.stopped or qubit_freqs is None:
        why = ("the run was stopped before it began" if run.stopped else
               "no idle frequencies were found")
        return dataclasses.replace(result, notes=(
            *result.notes, f"no certified lower bound: {why}")), False
    say(f"Certifying a lower bound of the single-qubit loss (up to {seconds:g} s on "
        f"{threads} thread{'s' * (threads != 1)})")
    t_begin = time.perf_counter()
    found: CertifiedBound | None = None
    keyboard = False
    error = None
    try:
        # The chip holds the result's frequencies, and keeps them: an evaluator only reads it.
        found, keyboard = certify(chip, qubit_freqs, domain, loss=result.losses.single_qubit,
                                  params=params.single, exclusions=rows, seconds=seconds,
                                  threads=threads, stop=stop)
        say(f"Found a {found.describe()}")
    except Exception as exc:  # the allocation stands: the bound's failure is reported with it
        error = f"the lower bound: {one_line(exc)}"
    return dataclasses.replace(
        result, bound=found, error=result.error or error,
        timings={**result.timings, "lower_bound": time.perf_counter() - t_begin}), keyboard


def _assemble(chip: K.ChipError, layout: Layout, best: RestartOutcome,
              outcomes: Sequence[RestartOutcome], baselines: tuple[float | None, float | None],
              warm: WarmStart | None, start: AllocationResult | None,
              process_chip: bool, params: ModelParams) -> AllocationResult:
    """The result of the best restart, scored again by the model functions and broken down."""
    error = best.error
    notes = list(warm.notes if warm else ())
    notes += best.qubits.notes if best.qubits else ()
    notes += [o.error for o in outcomes if o is not best and o.error is not None]
    qubits: dict[str, float] = {}
    couplers: dict[int, float] = {}
    breakdown: dict[str, dict[str, float]] = {}
    qubit_errors: dict[str, float] = {}
    coupler_errors: dict[int, float] = {}
    coupler_terms: dict[int, dict[str, float]] = {}
    collisions: tuple[Collision, ...] = ()
    single = two = totals_single = totals_two = None
    found_q, found_c = best.qubits, best.couplers
    if found_q is not None:
        qubits = {qname(i): f for i, f in zip(layout.used, found_q.freqs)}
        single = found_q.loss
    if found_c is not None:
        couplers = {k: f for k, f in enumerate(found_c.freqs) if f >= 0}
        two = found_c.loss
    if found_q is not None:
        try:
            # The model functions must give the searches' losses to the last bit.
            checked = model_losses(chip, found_q.freqs,
                                   None if found_c is None else found_c.freqs,
                                   process_chip=process_chip, params=params)
            if checked != (single, two):
                raise RuntimeError(
                    f"the best restart scores {checked!r} by the model functions but "
                    f"{(single, two)!r} where it ran: do both sides use the same data files "
                    "and the same KestrineCore?")
            # From the terms an evaluator holds: the detailed model's sums and per-qubit
            # errors, without its map of every pair of qubits (too large on a large chip).
            scored = K.SingleQubitEvaluator(chip, np.array(found_q.freqs), list(params.single))
            totals_single, sq = scored.total, scored.breakdown()
            breakdown["single_qubit"] = dict(zip(SINGLE_QUBIT_TERMS, (
                sq.isolated_err, sq.XTalk_err, sq.Residual_err, sq.allocate_fail_err)))
            qerr = sq.qubit_err_list
            qubit_errors = {qname(i): qerr[i] for i in layout.used}
            if found_c is not None:
                totals_two, tq = K.twoq_err_model(chip, list(params.two), True)
                breakdown["two_qubit"] = dict(zip(TWO_QUBIT_TERMS, (
                    tq.T1_err, tq.T2_err, tq.pulse_distortion_err, tq.XTalk_spectator,
                    tq.XTalk_parallel)))
                cerr = tq.coupler_err_list
                coupler_errors = {k: cerr[k] for k in couplers}
                # Each read of a list copies it: once each.
                lists = (tq.T1_err_list, tq.T2_err_list, tq.pulse_distortion_err_list,
                         tq.XTalk_spectator_err_list, tq.XTalk_parallel_err_list)
                coupler_terms = {k: dict(zip(TWO_QUBIT_TERMS, (terms[k] for terms in lists)))
                                 for k in couplers}
            collisions = find_collisions(chip, qubits, couplers,
                                         default_threshold(params.single, params.two))
        except Exception as exc:  # report what was found, with the error
            error = error or f"scoring the result: {one_line(exc)}"
    changed = None
    if warm is not None and start is not None and found_q is not None:
        differ = set() if found_c is None else {
            k for k in set(couplers) | set(start.couplers)
            if couplers.get(k, -1.0) != start.couplers.get(k, -1.0)}
        moved = tuple(n for n, f in qubits.items() if start.qubits.get(n) != f)
        changed = Changes(
            qubits=moved, couplers=tuple(sorted(differ)),
            single_qubit_before=warm.single_qubit_before,
            two_qubit_before=warm.two_qubit_before, free=warm.freed,
            requested=warm.requested, radius=warm.radius,
            previous_qubits={n: start.qubits[n] for n in moved if n in start.qubits},
            previous_couplers={k: start.couplers.get(k, -1.0) for k in sorted(differ)})
    return AllocationResult(
        shape=layout.shape, qubits=qubits, couplers=couplers,
        losses=Losses(single, two, found_q.start_loss if found_q else None,
                      found_c.start_loss if found_c else None, baselines[0], baselines[1],
                      totals_single, totals_two),
        breakdown=breakdown, qubit_errors=qubit_errors, coupler_errors=coupler_errors,
        coupler_terms=coupler_terms, collisions=collisions,
        seed=best.seed, restarts=tuple(o.record() for o in outcomes),
        search={"sweeps": found_q.sweeps if found_q else 0.0,
                "steps": found_q.steps if found_q else 0,
                "descent_passes": found_q.descent_passes if found_q else 0,
                "coupler_passes": found_c.passes if found_c else 0},
        unassigned_couplers=tuple(k for k in layout.active if k not in couplers),
        changed=changed, notes=tuple(notes), timings=dict(best.seconds), error=error)
