"""The objective a user chooses: single-qubit loss + w x two-qubit loss.

The two-qubit model reads the idle frequencies (pulse distortion from idle to gate, spectators
at their idle frequencies), so with w > 0 a restart's allocation is polished jointly after the
two searches: single idle moves scored exactly by both models (the single-qubit change by the
evaluator, the two-qubit loss by a full evaluation with the gates in place), each kept only
when the exact objective falls, then the couplers searched again around the new idle
frequencies; a round counts only when the objective after the couplers' search is lower. With
w = 0 nothing here runs, and an allocation is the same to the last bit."""
from __future__ import annotations

import math
import time
from collections.abc import Sequence
from dataclasses import dataclass, replace

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from . import couplers as coupler_stage
from .chip import Layout
from .model import ModelParams
from .search import QubitSearch

Floats = npt.NDArray[np.float64]

# An idle move of the joint polish goes at most this far (MHz): the two-qubit model's terms
# change smoothly with the idle frequency, and farther moves are the annealing's business.
JOINT_REACH = 80.0
MAX_ROUNDS = 8
# The polish's work, counted in full two-qubit evaluations, per heat-bath sweep of the search
# before it: both grow with the chip, so the polish costs about as much as that search (a run
# takes at most twice as long) on any chip, and a seed gives one result on any machine.
EVALUATIONS_PER_SWEEP = 3.0


def objective(single: float, two: float, weight: float) -> float:
    """single + weight x two, as every comparison of the run computes it."""
    return single + weight * two


@dataclass(frozen=True)
class Polished:
    qubits: QubitSearch
    couplers: coupler_stage.CouplerSearch
    rounds: int
    moves: int


def _two_qubit_loss(chip: K.ChipError, qubit_freqs: Sequence[float] | Floats,
                    gates: Sequence[float],
                    params: Sequence[float]) -> float:
    """The two-qubit loss of the chip with these idle and gate frequencies (+inf where the
    model raises: an idle frequency that takes a gate out of its qubit's spectrum)."""
    chip.assign_qubit_frequencies(list(qubit_freqs))
    chip.assign_coupler_frequencies(list(gates))
    try:
        total = K.twoq_err_model(chip, list(params), False)[0]
    except RuntimeError:
        return math.inf
    return total / len(gates) if gates else 0.0


def _joint_moves(chip: K.ChipError, ev: K.SingleQubitEvaluator, allow: Sequence[Floats],
                 movable: Sequence[int], gates: Sequence[float], weight: float,
                 two: float, params: ModelParams, rng: np.random.Generator,
                 budget: list[int], stop: K.StopToken | None,
                 deadline: float | None) -> tuple[float, int]:
    """One pass of single idle moves in a random order, each to the first candidate (by the
    change of the single-qubit loss) that lowers the exact objective. Returns the two-qubit
    loss after it and the moves kept."""
    freqs = ev.frequencies
    moves = 0
    for k in rng.permutation(len(movable)):
        if (budget[0] <= 0 or (stop is not None and stop.is_set())
                or (deadline is not None and time.time() > deadline)):
            break
        q = movable[k]
        now = float(freqs[q])
        near = allow[q][(np.abs(allow[q] - now) <= JOINT_REACH) & (allow[q] != now)]
        if not len(near):
            continue
        change = ev.deltas(q, near)
        single = ev.loss
        best = objective(single, two, weight)
        for j in np.argsort(change, kind="stable"):
            # The two-qubit loss cannot fall below 0: no candidate after this one can win.
            if not np.isfinite(change[j]) or change[j] - weight * two >= 0:
                break
            freqs[q] = near[j]
            budget[0] -= 1
            moved_two = _two_qubit_loss(chip, freqs, gates, params.two)
            if math.isfinite(moved_two):
                moved_single = ev.move(q, float(near[j]))
                if objective(moved_single, moved_two, weight) < best:
                    two, moves = moved_two, moves + 1
                    break
                ev.move(q, now)
            freqs[q] = now
    return two, moves


def polish(chip: K.ChipError, layout: Layout, found: QubitSearch,
           gates: coupler_stage.CouplerSearch, *, weight: float, window: int,
           rng: np.random.Generator, allowed: Sequence[Sequence[float]] | None,
           params: ModelParams, free_qubits: Sequence[bool] | None,
           free_couplers: npt.NDArray[np.bool_] | None, sweeps: float,
           stop: K.StopToken | None = None, exclusions: Floats | None = None,
           deadline: float | None = None) -> Polished:
    """The joint polish of a restart's allocation for single + weight x two-qubit loss, in at
    most EVALUATIONS_PER_SWEEP full two-qubit evaluations per sweep of the search before it
    (about that search's time, on any chip, the same work on any machine), and it ends at the
    run's `deadline` (an absolute time.time()) when there is one. The
    result keeps every constraint the searches kept: the same allowed frequencies, free
    qubits and couplers, and windows."""
    qubits = chip.qubits
    allow = [np.array(qubits[i].allow_freq if allowed is None else allowed[k], dtype=float)
             for k, i in enumerate(layout.used)]
    movable = [k for k in range(len(layout.used)) if free_qubits is None or free_qubits[k]]
    budget = [max(1, round(EVALUATIONS_PER_SWEEP * sweeps))]
    ev = K.SingleQubitEvaluator(chip, np.array(found.freqs), list(params.single))
    if exclusions is not None:
        ev.set_exclusions(exclusions)
    best_q, best_c = found, gates
    best = objective(found.loss, gates.loss, weight)
    rounds = moves = 0
    while rounds < MAX_ROUNDS and budget[0] > 0:
        if stop is not None and stop.is_set():
            break
        _, kept = _joint_moves(chip, ev, allow, movable, best_c.freqs, weight, best_c.loss,
                               params, rng, budget, stop, deadline)
        if not kept:
            break
        rounds += 1
        # The gates again, around the new idle frequencies, from where they are.
        again = coupler_stage.search_couplers(
            chip, layout.used, tuple(float(f) for f in ev.frequencies), layout.pairs, window,
            rng, start=best_c.freqs, free=free_couplers, params=params.two, stop=stop)
        score = objective(ev.loss, again.loss, weight)
        if not score < best:
            break
        moves += kept
        best = score
        best_q = replace(found, loss=ev.loss, freqs=tuple(float(f) for f in ev.frequencies),
                         descent_passes=found.descent_passes + rounds)
        best_c = replace(again, start_loss=gates.start_loss, passes=gates.passes + again.passes,
                         trace=gates.trace)
    return Polished(best_q, best_c, rounds, moves)
