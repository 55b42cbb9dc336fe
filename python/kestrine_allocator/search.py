"""The idle-frequency search: population annealing by heat-bath steps over each qubit's allowed
frequencies, renewed by checkerboard crossover, finished by a single-move descent.

Every step is scored by a SingleQubitEvaluator: ``deltas`` only ranks candidates (it gives
+inf where the model raises, so such a frequency is never drawn), every committed ``move``
returns the model's exact loss, and a descent keeps a move only when that exact loss falls.
The two hot loops, ``heat_bath_segment`` and ``descend``, run in the evaluators' native kernels
(``sweep`` and ``descend``), which score, draw and commit in C++ without the interpreter lock."""
from __future__ import annotations

import math
import time
from collections.abc import Callable, Sequence
from dataclasses import dataclass

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from . import progress as progress_bars
from . import regions as region_cut
from .chip import AllocationError, name_list, one_line, qname
from .constraints import breaks_rows

Floats = npt.NDArray[np.float64]
Trace = tuple[tuple[float, float], ...]
Evaluator = K.SingleQubitEvaluator | K.TwoQubitEvaluator

# Annealing temperatures, relative to the mean error per qubit of the starts (their loss): a
# heat-bath step weighs a change of the model total by exp(-change / (T * loss)), which sees
# the same landscape on a chip of any size. Each replica cools geometrically from T_START to
# T_END over its share of the sweeps.
T_START, T_END = 0.2, 7e-4
REPLICAS = 4            # replicas annealed side by side in one restart
CHECKPOINTS = 8         # crossovers of the population along the schedule
STRIDE = 8              # an annealing step scores every STRIDE-th allowed frequency,
STEP_LIMIT = 16         # and at most this many: the cost of a step follows the chip, not the
                        # spacing of its allowed frequencies
TRACE_POINTS = 400      # points of each loss trace kept for the picture
REBUILD_ATTEMPTS = 12   # orders tried to rebuild a start that must keep minimum detunings
DEFAULT_SWEEPS = 2600.0  # heat-bath sweeps of all replicas together


@dataclass(frozen=True)
class Schedule:
    """How the idle-frequency search anneals: its replicas, the temperatures they cool between
    (relative, as T_START and T_END), and whether it works by regions of the grid (threaded
    sweeps, crossovers by regions) or on the chip as a whole (checkerboard crossovers)."""

    replicas: int = REPLICAS
    t_start: float = T_START
    t_end: float = T_END
    by_regions: bool = False


# Measured on generated 32 x 32 chips: on a large chip one long replica beats a population of
# short ones at the same sweeps, and a colder end pays (each region settles in its own basin).
LARGE = Schedule(replicas=1, t_start=0.2, t_end=2e-4, by_regions=True)


# A large chip's restart makes more sweeps by default: it runs on every core (measured on
# generated chips, a longer run pays more than a second independent restart), and the more
# qubits, the more a longer run pays (generated 100 x 100 chips: 2,600 -> 5,200 sweeps took the
# excess over the lowest known loss from 1.9 % to 1.0 %). The same on any machine, so that a
# seed gives one result whatever the cores.
SWEEP_GAIN = 2.0
LONG_RUN_QUBITS = 4000
LONG_RUN_GAIN = 3.0


def sweep_gain(used: int) -> float:
    """How many times DEFAULT_SWEEPS a restart makes by default on a chip of `used` used qubits:
    1 on chips searched as a whole, SWEEP_GAIN on large ones, LONG_RUN_GAIN from
    LONG_RUN_QUBITS."""
    if used < region_cut.LARGE_QUBITS:
        return 1.0
    return LONG_RUN_GAIN if used >= LONG_RUN_QUBITS else SWEEP_GAIN


def schedule_for(used: int) -> Schedule:
    """The schedule of a chip of `used` used qubits: LARGE from regions.LARGE_QUBITS, the sample
    chip's otherwise."""
    return LARGE if used >= region_cut.LARGE_QUBITS else Schedule()


@dataclass(frozen=True)
class QubitSearch:
    """What the idle-frequency search found: one frequency per used qubit."""

    start_loss: float
    loss: float
    freqs: tuple[float, ...]
    steps: int
    sweeps: float
    descent_passes: int
    trace: Trace
    notes: tuple[str, ...]
    interrupted: bool = False   # stopped early: the best state seen, not finished by a descent


class _Trace:
    """Best loss against sweeps, thinned to about TRACE_POINTS points, and a progress bar."""

    def __init__(self, total: float, label: str, progress: bool, loss: float,
                 position: int = 0):
        self.points = [(0.0, loss)]
        self.every = max(total / TRACE_POINTS, 1e-9)
        self.bar = progress_bars.bar(total=round(total), desc=label, unit="sweep", show=progress,
                                     position=position)
        self.shown = 0

    def record(self, sweep: float, best: float) -> None:
        if sweep - self.points[-1][0] >= self.every:
            self.points.append((sweep, best))
            self.bar.set_postfix_str(f"best={best:.4e}", refresh=False)
            self.bar.update(int(sweep) - self.shown)
            self.shown = int(sweep)

    def close(self, sweep: float, best: float) -> Trace:
        if self.points[-1] != (sweep, best):
            self.points.append((sweep, best))
        self.bar.update(max(0, int(sweep) - self.shown))
        self.bar.close()
        return tuple(self.points)


def time_share(deadline: float | None) -> Callable[[], float]:
    """A clock of the share of the time from now to `deadline` (an absolute time.time()) used so
    far; always 0 without a deadline."""
    t_start = time.time()
    budget = None if deadline is None else max(deadline - t_start, 1e-9)
    return lambda: 0.0 if budget is None else (time.time() - t_start) / budget


def kernel_seed(rng: np.random.Generator) -> int:
    """A seed for the evaluators' search kernels, drawn from the search's own generator."""
    return int(rng.integers(2**63))


def descend(ev: Evaluator, candidates: Sequence[Floats], rng: np.random.Generator,
            trace: list[tuple[float, float]] | None = None,
            stop: K.StopToken | None = None) -> int:
    """Single-move descent (the evaluator's native kernel): passes in a random order move each
    qubit (or coupler) to its best candidate while that lowers the loss, until a pass moves
    nothing.

    A move is kept only when the evaluator's exact loss falls, so the descent ends, and it ends
    where no single move to a candidate lowers the exact loss. One with no candidates is never
    visited, and a pass revisits only those whose terms meet those of one that moved: the
    others would find what they found then. Returns the passes made and appends
    (passes, loss) to `trace` after each pass. A `stop` token set (before or while it runs)
    ends it after the step it is in, keeping what it has found."""
    ev.set_candidates(candidates)
    losses = ev.descend(kernel_seed(rng), stop=stop)
    if trace is not None:
        trace.extend((float(p), float(loss)) for p, loss in enumerate(losses, 1))
    return len(losses)


def heat_bath_segment(ev: K.SingleQubitEvaluator, positions: Sequence[int],
                      rng: np.random.Generator, sweeps: float, t_hi: float, t_lo: float,
                      scale: float, clock: Callable[[], float],
                      stop: K.StopToken | None = None, plan: K.RegionPlan | None = None,
                      threads: int = 1) -> tuple[float, float, Floats | None]:
    """Anneal one replica for `sweeps` sweeps over the qubits at `positions`, the temperature
    falling geometrically from t_hi to t_lo (times `scale`, the loss change worth one unit of
    temperature).

    Each sweep is one call of the evaluator's native heat-bath kernel (its candidates given
    with set_candidates): it takes the qubits in a shuffled order and, for each, scores every
    STRIDE-th of its allowed frequencies from a random first one and draws the new frequency
    among them and the current one by heat-bath weights exp(-change / temperature), committing
    only a change. `clock()` gives the share of the time budget used (0 without one); the
    segment ends early when the time left says so, or when the `stop` token is set (a sweep
    under way then returns after its current step). Returns the sweeps done, the best exact
    loss seen after a sweep and its frequencies (None if none beat the loss the segment
    started with).

    With a region `plan` each sweep is one call of sweep_regions instead: every qubit of the
    plan's regions that has candidates, region by region, the regions of one colour side by
    side on `threads` threads (the same result for any number)."""
    n = len(positions)
    order = np.asarray(positions, dtype=np.float64)
    best, best_freqs = ev.loss, None
    steps = max(1, round(sweeps * n))
    ratio = math.log(t_lo / t_hi)
    seed = kernel_seed(rng)
    done = 0
    for s in range((steps + n - 1) // n):
        frac = max(done / steps, clock())
        if frac >= 1.0 or (stop is not None and stop.is_set()):
            break
        temperature = scale * t_hi * math.exp(ratio * frac)
        if plan is not None:
            ev.sweep_regions(plan, temperature, seed, counter=s, stride=STRIDE, limit=STEP_LIMIT,
                             threads=threads, stop=stop)
            done += n
        else:
            take = min(n, steps - done)
            ev.sweep(order[rng.permutation(n)[:take]], temperature, seed, counter=s,
                     stride=STRIDE, limit=STEP_LIMIT, stop=stop)
            done += take
        loss = ev.loss
        if loss < best:
            best, best_freqs = loss, ev.frequencies
    return done / n, best, best_freqs


def crossover(chip: K.ChipError, evs: Sequence[K.SingleQubitEvaluator],
              half: npt.NDArray[np.bool_], params: Sequence[float] = (),
              exclusions: Floats | None = None) -> list[Floats]:
    """The len(evs) best distinct assignments among the replicas and their children (fewer
    when there are not that many distinct ones the model accepts).

    A child takes the qubits of one checkerboard half (`half` True) from one replica and the
    others from another. On a chip whose neighbouring qubits idle in staggered bands, the two
    halves interact only weakly, so a child can join the better half of each of two replicas.
    Every candidate is scored by a full evaluation; one the model rejects scores NaN and is
    left out, and so is one that breaks an exclusion row (a minimum detuning)."""
    states = [ev.frequencies for ev in evs]
    kids = [np.where(half, a, b) for a in states for b in states]
    losses = K.single_qubit_losses(chip, np.array(kids), list(params), threads=1)
    if exclusions is not None:
        losses[breaks_rows(np.array(kids), exclusions)] = np.nan
    keep: list[Floats] = []
    for i in np.argsort(losses, kind="stable"):
        if not np.isfinite(losses[i]):
            break
        if not any(np.array_equal(kids[i], kept) for kept in keep):
            keep.append(kids[i])
        if len(keep) == len(evs):
            break
    return keep


def recombine_replicas(evs: Sequence[K.SingleQubitEvaluator],
                       plans: Sequence[K.RegionPlan | None],
                       extra: Floats | None = None) -> K.SingleQubitEvaluator:
    """Joins the replicas region by region into the best of them (see
    SingleQubitEvaluator.recombine): each region, in the plan's order, takes the replica (or
    `extra`, another assignment) whose frequencies there give the lowest loss with the regions
    chosen before in place. The border terms are counted exactly, and a child whose exact loss
    comes out above the best replica's (sums that differ in their last bits) is not taken. Returns the replica that now holds the child; the others keep
    their own states, so that the population stays diverse."""
    parents = [ev.frequencies for ev in evs]
    if extra is not None:
        parents.append(np.asarray(extra, dtype=float))
    r = int(np.argmin([ev.loss for ev in evs]))
    plan = plans[r]
    assert plan is not None
    was, loss = parents[r], evs[r].loss
    evs[r].recombine(plan, np.array(parents))
    if evs[r].loss > loss:   # a choice by sums that differ in their last bits: not taken
        evs[r].assign(was)
    return evs[r]


def accepted_evaluator(chip: K.ChipError, used: Sequence[int], allow: Sequence[Floats],
                       wanted: Floats, rng: np.random.Generator, params: Sequence[float] = (),
                       exclusions: Floats | None = None
                       ) -> tuple[K.SingleQubitEvaluator, list[int], str | None]:
    """A SingleQubitEvaluator holding `wanted` (one frequency per used qubit), or, where the model
    rejects that assignment, one near it that the model accepts; with the positions of the
    qubits drawn again and the model's reason for rejecting (None when it accepted).

    The fallback starts with every qubit out of the model (a negative frequency) and brings
    them back one at a time in index order: each at its wanted frequency when the model accepts
    it with the qubits before it in place (`deltas` is finite), otherwise at a random one of
    its allowed frequencies that the model accepts. With `exclusions` (rows of minimum
    detunings) the evaluator keeps them, and a wanted assignment that breaks one is rebuilt the
    same way. Raises AllocationError when a qubit has no allowed frequency left."""
    if exclusions is not None and breaks_rows(wanted, exclusions)[0]:
        reason = "it breaks a minimum detuning"
    else:
        try:
            ev = K.SingleQubitEvaluator(chip, wanted, list(params))
            if exclusions is not None:
                ev.set_exclusions(exclusions)
            return ev, [], None
        except RuntimeError as exc:  # the model raised on this assignment
            reason = one_line(exc)
    # With detunings to keep, a qubit may find every frequency excluded by those placed before
    # it: the rebuild is tried again in other orders before that is an error.
    attempts = 1 if exclusions is None else REBUILD_ATTEMPTS
    for attempt in range(attempts):
        ev = K.SingleQubitEvaluator(chip, np.full(len(used), -1.0), list(params))
        if exclusions is not None:
            ev.set_exclusions(exclusions)
        order = range(len(used)) if attempt == 0 else rng.permutation(len(used))
        redrawn: list[int] = []
        stuck: int | None = None
        for k in order:
            if np.isfinite(ev.deltas(k, wanted[k:k + 1])[0]):
                ev.commit(k, float(wanted[k]))
                continue
            ok = np.flatnonzero(np.isfinite(ev.deltas(k, allow[k])))
            if not len(ok):
                stuck = int(k)
                break
            ev.commit(k, float(allow[k][rng.choice(ok)]))
            redrawn.append(k)
        if stuck is None:
            return ev, sorted(redrawn), reason
    assert stuck is not None
    rules = "" if exclusions is None else " or the minimum detunings exclude"
    raise AllocationError(
        f"{qname(used[stuck])}: the single-qubit model rejects{rules} each of its "
        f"{len(allow[stuck])} allowed frequencies with the qubits before it in place "
        f"(the start was rejected with: {reason})")


def anneal_qubits(chip: K.ChipError, used: Sequence[int], rng: np.random.Generator,
                  sweeps: float, deadline: float | None, *, start: Floats | None = None,
                  free: npt.NDArray[np.bool_] | None = None, progress: bool = False,
                  label: str = "qubits", position: int = 0,
                  stop: K.StopToken | None = None,
                  params: Sequence[float] = (),
                  allowed: Sequence[Sequence[float]] | None = None,
                  exclusions: Floats | None = None, threads: int = 1,
                  schedule: Schedule | None = None) -> QubitSearch:
    """Population annealing of the idle frequencies over the allowed frequencies.

    REPLICAS replicas start from random allowed assignments (or all from `start`, one
    frequency per used qubit) and anneal in lockstep by heat-bath steps (see
    heat_bath_segment), cooling geometrically from T_START to T_END over their share of the
    sweeps; a sweep is one step per free qubit (`free`, default all), and the other qubits stay
    where the start put them. At CHECKPOINTS points along the way the population is renewed by
    checkerboard crossover (see crossover). At the end the best replica, and the best state
    seen if that differs, descend by single moves until no free qubit can improve, and the
    lower is kept. With a deadline (an absolute time.time()) the schedule follows the share of
    the time used when that is larger than the share of the sweeps. A `stop` token set ends the
    annealing within a step; the best state seen is then kept as it is (the descent, which the
    token ends at once, finishes nothing) and the search says it was interrupted. `allowed`
    (one list per used qubit) narrows the qubits' allowed frequencies, for constraints: the
    search never leaves them; `exclusions` (rows of minimum detunings, see
    constraints.exclusion_rows) are kept by every start, step, crossover and descent. `params`
    are the single-qubit model's parameters.

    `schedule` (by default schedule_for the chip) sets the replicas and temperatures. One by
    regions (as on chips of regions.LARGE_QUBITS used qubits or more) searches by regions of the
    grid (see regions.py): each sweep runs the regions of one colour side by side on `threads`
    threads (the same result for any number), and the crossovers join the replicas region by
    region (recombine_replicas) instead of by checkerboard halves."""
    qubits = chip.qubits   # a list of views made anew on every read: read it once
    allow = ([np.array(qubits[i].allow_freq) for i in used] if allowed is None
             else [np.array(a, dtype=float) for a in allowed])
    n = len(used)
    movable = np.ones(n, dtype=bool) if free is None else free
    positions = [k for k in range(n) if movable[k]]
    half = np.array([(qubits[i].x + qubits[i].y) % 2 == 0 for i in used])
    candidates = [a if movable[k] else np.empty(0) for k, a in enumerate(allow)]
    sched = schedule_for(n) if schedule is None else schedule
    replicas, by_regions = sched.replicas, sched.by_regions
    evs = []
    rejected: list[str] = []        # the model's reason, for each replica whose start it rejects
    redrawn: set[int] = set()
    for r in range(replicas):
        if start is None:
            idx = np.array([rng.integers(len(a)) for a in allow])
            wanted = np.array([allow[k][idx[k]] for k in range(n)])
        else:
            wanted = start
        ev, again, reason = accepted_evaluator(chip, used, allow, wanted, rng, params,
                                               exclusions)
        if reason is not None:
            rejected.append(reason)
            redrawn.update(again)
        ev.set_candidates(candidates)
        evs.append(ev)
    notes = []
    if rejected:
        notes.append(f"{label}: the model rejects the start of {len(rejected)} of {replicas} "
                     f"replicas ({rejected[0]}); the qubits it objects to were drawn again "
                     "among the frequencies it accepts: "
                     + name_list(qname(used[k]) for k in sorted(redrawn)))
    plans = [region_cut.plan(ev, chip) if by_regions else None for ev in evs]
    start_loss = min(ev.loss for ev in evs)
    best, best_freqs = start_loss, evs[int(np.argmin([ev.loss for ev in evs]))].frequencies
    # A change of loss is a change of total divided by n; temperatures are relative to the
    # mean error per qubit of the starts.
    scale = float(np.mean([ev.loss for ev in evs])) / n
    per_replica = sweeps / replicas
    piece = per_replica / CHECKPOINTS
    ratio = sched.t_end / sched.t_start

    time_used = time_share(deadline)

    def stopped() -> bool:
        return stop is not None and stop.is_set()

    trace = _Trace(sweeps, label, progress, best, position)
    done = 0.0
    for c in range(CHECKPOINTS if positions and scale > 0 else 0):
        for r in range(replicas):
            lo, hi = c / CHECKPOINTS, (c + 1) / CHECKPOINTS

            def clock(lo: float = lo) -> float:
                # the time budget drives the whole schedule: map it into this piece
                return min(1.0, max(0.0, (time_used() - lo) * CHECKPOINTS))

            got, loss, freqs = heat_bath_segment(
                evs[r], positions, rng, piece, sched.t_start * ratio ** lo,
                sched.t_start * ratio ** hi,
                scale, clock, stop, plans[r], threads)
            done += got
            if freqs is not None and loss < best:
                best, best_freqs = loss, freqs
            trace.record(done, best)
        if time_used() >= 1.0 or stopped():
            break
        if by_regions:
            if replicas > 1:
                child = recombine_replicas(evs, plans)
                if child.loss < best:
                    best, best_freqs = child.loss, child.frequencies
            continue
        for r, freqs in enumerate(crossover(chip, evs, half, params, exclusions)):
            evs[r].assign(freqs)
            if evs[r].loss < best:
                best, best_freqs = evs[r].loss, evs[r].frequencies

    # Finish: the best replica and the best state seen descend; the lower wins. By regions, the
    # replicas and the best state seen are joined first.
    if by_regions and not stopped():
        recombine_replicas(evs, plans, extra=best_freqs)
    ev = min(evs, key=lambda e: e.loss)
    finals = [ev.frequencies]
    if not np.array_equal(best_freqs, finals[0]):
        finals.append(best_freqs)
    passes = 0
    final, final_freqs = math.inf, finals[0]
    interrupted = stopped()
    for freqs in finals:
        ev.assign(freqs)
        passes += descend(ev, candidates, rng, stop=stop)
        if ev.loss < final:
            final, final_freqs = ev.loss, ev.frequencies
    interrupted = interrupted or stopped()
    points = trace.close(done, final)
    return QubitSearch(start_loss=start_loss, loss=final,
                       freqs=tuple(float(f) for f in final_freqs),
                       steps=round(done * len(positions)), sweeps=done, descent_passes=passes,
                       trace=points, notes=tuple(notes), interrupted=interrupted)
