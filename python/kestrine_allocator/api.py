"""allocate(): a chip and keywords in, an AllocationResult out."""
from __future__ import annotations

import dataclasses
import math
import time
from collections.abc import Callable, Iterable, Sequence
from pathlib import Path

import KestrineCore as K
import numpy as np

from .chip import PROCESS_CHIP_SHAPE, AllocationError, Layout, is_sample, one_line, qname
from .couplers import DEFAULT_WINDOW
from .parallel import run_restarts
from .restart import RestartOutcome, RestartTask
from .result import (SINGLE_QUBIT_TERMS, TWO_QUBIT_TERMS, AllocationResult, Changes, Losses)
from .search import DEFAULT_SWEEPS
from .warm import WarmStart, plan_warm_start

# The stream of the generator that draws again what a warm start cannot keep: apart from the
# restarts' own generators, which take the seeds themselves.
WARM_STREAM = 1


def _mean_of_accepted(draw: Callable[[], float], draws: int) -> float | None:
    values = []
    for _ in range(draws):
        try:
            values.append(draw())
        except RuntimeError:  # the model rejects this draw: it is left out of the mean
            pass
    return sum(values) / len(values) if values else None


def random_baselines(chip: K.ChipError, draws: int, seed: int, *,
                     process_chip: bool = False) -> tuple[float | None, float | None]:
    """Mean single-qubit losses of random assignments: uniform inside each qubit's range (mostly
    not allowed) and uniform among its allowed frequencies, `draws` of each.

    On the process-wide chip (process_chip) they are the module's own random losses, seeded
    with `seed`; on another chip the same draws are made with numpy.random.default_rng(seed)
    and scored by single_qubit_losses. Draws the model rejects are left out of the mean; a
    baseline is None when it rejects them all."""
    if process_chip:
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
        losses = K.single_qubit_losses(chip, batch)
        accepted = losses[np.isfinite(losses)]
        means.append(float(np.mean(accepted)) if len(accepted) else None)
    return means[0], means[1]


def model_losses(chip: K.ChipError, qubit_freqs: Sequence[float],
                 coupler_freqs: Sequence[float] | None, *,
                 process_chip: bool = False) -> tuple[float, float | None]:
    """The losses of an allocation by the module's own loss functions on the process-wide chip,
    otherwise by the models divided by the counts, as the losses define them (a chip without
    couplers has a two-qubit loss of 0). Leaves the allocation assigned to the chip (without
    couplers is every coupler unassigned, and the two-qubit loss None)."""
    gates = list(coupler_freqs) if coupler_freqs is not None else \
        [-1.0] * len(Layout.of(chip).pairs)
    if process_chip:
        single = K.loss_single_qubit(list(qubit_freqs))
        two = K.loss_two_qubit(gates)
    else:
        chip.assign_qubit_frequencies(list(qubit_freqs))
        single = K.single_err_model(chip, [], False)[0] / len(qubit_freqs)
        chip.assign_coupler_frequencies(gates)
        two = K.twoq_err_model(chip, [], False)[0] / len(gates) if gates else 0.0
    return single, None if coupler_freqs is None else two


def _check_arguments(seed: int, sweeps: float, window: int, workers: int,
                     time_budget: float | None, radius: int, baseline_draws: int,
                     start: AllocationResult | None, free: Iterable[str] | None) -> None:
    problems = []
    if isinstance(seed, bool) or not isinstance(seed, int) or seed < 0:
        problems.append(f"the seed must be a whole number, 0 or more (got {seed!r})")
    if not (math.isfinite(sweeps) and sweeps > 0):
        problems.append(f"sweeps must be positive (got {sweeps!r})")
    if not isinstance(window, int) or window < 0:
        problems.append(f"the window must be a whole number of MHz, 0 or more (got {window!r})")
    if not isinstance(workers, int) or workers < 1:
        problems.append(f"workers must be at least 1 (got {workers!r})")
    if time_budget is not None and not time_budget > 0:
        problems.append(f"the time budget must be positive (got {time_budget!r})")
    if not isinstance(radius, int) or radius < 0:
        problems.append(f"the radius must be a whole number, 0 or more (got {radius!r})")
    if not isinstance(baseline_draws, int) or baseline_draws < 0:
        problems.append(f"baseline draws must be 0 or more (got {baseline_draws!r})")
    if free is not None and start is None:
        problems.append("freeing qubits needs a start to hold the others at")
    if problems:
        raise AllocationError("; ".join(problems))


# A local re-allocation starts next to a good allocation and moves few qubits: its default
# schedule is this many times shorter (measured: the same loss from a tenth of the sweeps).
LOCAL_SHARE = 10


def allocate(chip: K.ChipError, *, seed: int = 1, sweeps: float | None = None,
             window: int = DEFAULT_WINDOW, workers: int = 1, time_budget: float | None = None,
             start: AllocationResult | None = None, free: Iterable[str] | None = None,
             radius: int = 0, baseline_draws: int = 20, scheduler: str | None = None,
             process_chip: bool = False, data: tuple[str, str] | None = None,
             progress: bool = False,
             log: Callable[[str], None] | None = None) -> AllocationResult:
    """Allocate the idle frequencies of a loaded chip's used qubits and the gate frequencies of
    its couplers.

    Runs `workers` independent restarts with the seeds seed, seed + 1, ... (each draws from
    numpy.random.default_rng of its seed; they run in threads of this process, `workers` at a
    time, or on the Dask cluster at `scheduler`) and keeps the best. Each anneals the idle
    frequencies for `sweeps` heat-bath sweeps (one step per qubit each; by default
    DEFAULT_SWEEPS, and a tenth of that for a local re-allocation, which starts from an
    allocation that is already good) and descends, then
    descends the coupler frequencies in 1 MHz steps within +-`window` MHz of 30 MHz below each
    coupler's lower qubit. `time_budget` (seconds from this call) stops the annealing of every
    restart early; the final descents always finish.

    `start` (a previous result of a chip of the same shape) starts both searches from it; with
    `free` (qubit names) only those qubits and the used qubits within `radius` grid steps
    (Manhattan distance) move, every other qubit stays where the start put it, and only the
    couplers touching a moved qubit move. The result then says what changed.

    The random baselines take `baseline_draws` draws each (0: none). With process_chip the
    chip must be the module's process-wide chip, whose own losses then report on it (random
    baselines, final scores); nothing else reads it. `data` (the chip's two file paths) is
    recorded in the result. `progress` shows progress bars on standard error; `log` receives
    one line of news at a time (baselines, where the restarts run).

    The losses reported are the model functions' (checked, to the last bit, against what the
    searches found) and the allocation is left assigned to the chip. Raises AllocationError for
    arguments or a chip it cannot work with (no used qubit, a qubit without allowed
    frequencies, a start of another shape, --free names that are not used qubits). A stage
    that fails later is reported in the result's `error`, with what was found before it."""
    t_begin = time.perf_counter()
    if sweeps is None:
        sweeps = DEFAULT_SWEEPS if free is None else DEFAULT_SWEEPS / LOCAL_SHARE
    _check_arguments(seed, sweeps, window, workers, time_budget, radius, baseline_draws, start,
                     free)
    deadline = None if time_budget is None else time.time() + time_budget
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
    say = log if log is not None else (lambda line: None)

    warm = None
    if start is not None:
        warm = plan_warm_start(chip, layout, start, free=free, radius=radius,
                               rng=np.random.default_rng([seed, WARM_STREAM]))
    baselines: tuple[float | None, float | None] = (None, None)
    if baseline_draws:
        baselines = random_baselines(chip, baseline_draws, seed, process_chip=process_chip)
        shown = [f"{b:.4e}" if b is not None else "(every draw rejected by the model)"
                 for b in baselines]
        say(f"Random baselines over {baseline_draws} draws: uniform in range {shown[0]}, "
            f"uniform among allowed frequencies {shown[1]}")

    seeds = [seed + r for r in range(workers)]
    outcomes = run_restarts(chip, seeds, RestartTask(sweeps, window, deadline, warm),
                            workers=workers, scheduler=scheduler, progress=progress, log=say)
    best = min(outcomes, key=lambda o: o.key)
    result = _assemble(chip, layout, best, outcomes, baselines, warm, start, process_chip)
    sample = (data is not None and layout.shape == PROCESS_CHIP_SHAPE and is_sample(*data))
    return dataclasses.replace(
        result, search={**result.search, "window": window},
        timings={**result.timings, "total": time.perf_counter() - t_begin},
        data=None if data is None else {"qubit_data": str(Path(data[0]).resolve()),
                                        "xtalk_sim": str(Path(data[1]).resolve())},
        sample_chip=sample)


def _assemble(chip: K.ChipError, layout: Layout, best: RestartOutcome,
              outcomes: Sequence[RestartOutcome], baselines: tuple[float | None, float | None],
              warm: WarmStart | None, start: AllocationResult | None,
              process_chip: bool) -> AllocationResult:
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
                                   process_chip=process_chip)
            if checked != (single, two):
                raise RuntimeError(
                    f"the best restart scores {checked!r} by the model functions but "
                    f"{(single, two)!r} where it ran: do both sides use the same data files "
                    "and the same KestrineCore?")
            # From the terms an evaluator holds: the detailed model's sums and per-qubit
            # errors, without its map of every pair of qubits (too large on a large chip).
            scored = K.SingleQubitEvaluator(chip, np.array(found_q.freqs))
            totals_single, sq = scored.total, scored.breakdown()
            breakdown["single_qubit"] = dict(zip(SINGLE_QUBIT_TERMS, (
                sq.isolated_err, sq.XTalk_err, sq.Residual_err, sq.allocate_fail_err)))
            qerr = sq.qubit_err_list
            qubit_errors = {qname(i): qerr[i] for i in layout.used}
            if found_c is not None:
                totals_two, tq = K.twoq_err_model(chip, [], True)
                breakdown["two_qubit"] = dict(zip(TWO_QUBIT_TERMS, (
                    tq.T1_err, tq.T2_err, tq.pulse_distortion_err, tq.XTalk_spectator,
                    tq.XTalk_parallel)))
                cerr = tq.coupler_err_list
                coupler_errors = {k: cerr[k] for k in couplers}
        except Exception as exc:  # report what was found, with the error
            error = error or f"scoring the result: {one_line(exc)}"
    changed = None
    if warm is not None and start is not None and found_q is not None:
        differ = set() if found_c is None else {
            k for k in set(couplers) | set(start.couplers)
            if couplers.get(k, -1.0) != start.couplers.get(k, -1.0)}
        changed = Changes(
            qubits=tuple(n for n, f in qubits.items() if start.qubits.get(n) != f),
            couplers=tuple(sorted(differ)), single_qubit_before=warm.single_qubit_before,
            two_qubit_before=warm.two_qubit_before, free=warm.freed,
            requested=warm.requested, radius=warm.radius)
    return AllocationResult(
        shape=layout.shape, qubits=qubits, couplers=couplers,
        losses=Losses(single, two, found_q.start_loss if found_q else None,
                      found_c.start_loss if found_c else None, baselines[0], baselines[1],
                      totals_single, totals_two),
        breakdown=breakdown, qubit_errors=qubit_errors, coupler_errors=coupler_errors,
        seed=best.seed, restarts=tuple(o.record() for o in outcomes),
        search={"sweeps": found_q.sweeps if found_q else 0.0,
                "steps": found_q.steps if found_q else 0,
                "descent_passes": found_q.descent_passes if found_q else 0,
                "coupler_passes": found_c.passes if found_c else 0},
        unassigned_couplers=tuple(k for k in layout.active if k not in couplers),
        changed=changed, notes=tuple(notes), timings=dict(best.seconds), error=error)
