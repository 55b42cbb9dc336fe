"""Warm starts and local re-allocation: a previous result laid onto a chip (what no longer fits
is reported and drawn again), and the qubits and couplers that a run may move."""
from __future__ import annotations

from collections.abc import Iterable, Sequence
from dataclasses import dataclass

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from .chip import AllocationError, Layout, name_list, qindex, qname
from .model import ModelParams
from .result import AllocationResult


@dataclass(frozen=True)
class WarmStart:
    """Where the searches start from, and what they may move."""

    qubit_freqs: tuple[float, ...]      # one per used qubit: an assignment the model accepts
    coupler_freqs: tuple[float, ...]    # one per coupler: the start's, -1.0 where none or rejected
    free_qubits: tuple[bool, ...] | None     # per used qubit (None: all move)
    free_couplers: tuple[bool, ...] | None   # per coupler (None: all move)
    single_qubit_before: float          # the start's losses on this chip
    two_qubit_before: float
    freed: tuple[str, ...] | None       # the qubits re-optimised, by name (None: all)
    requested: tuple[str, ...]
    radius: int
    notes: tuple[str, ...]


def _free_set(layout: Layout, free: Iterable[str], radius: int) -> tuple[list[str], set[int]]:
    requested = list(dict.fromkeys(free))
    used = set(layout.used)
    rows, cols = layout.shape
    for name in requested:
        i = qindex(name)
        if i not in used:
            where = "outside" if i >= layout.n_qubits else "not a used qubit of"
            raise AllocationError(f"--free: {name} is {where} this {rows} x {cols} chip")
    if not requested:
        raise AllocationError("--free names no qubit")
    return requested, set(layout.within([qindex(n) for n in requested], radius))


def plan_warm_start(chip: K.ChipError, layout: Layout, previous: AllocationResult, *,
                    free: Iterable[str] | None, radius: int,
                    rng: np.random.Generator, params: ModelParams = ModelParams(),
                    allowed: Sequence[Sequence[float]] | None = None,
                    exclusions: npt.NDArray[np.float64] | None = None) -> WarmStart:
    """The previous result laid onto this chip.

    Every used qubit takes the previous idle frequency when it is still one of its allowed
    frequencies and the model accepts it with the qubits before it (index order) in place;
    otherwise it takes a random allowed frequency that the model accepts. Every coupler keeps
    its previous gate frequency where the model accepts it with those idle frequencies.
    With `free`, the qubits named and the used qubits within `radius` grid steps (Manhattan
    distance) of any of them move, together with any qubit that had to be drawn again; only
    the couplers touching one of them, or whose frequency was rejected, move. Everything
    dropped or drawn again is said in the notes. Raises AllocationError when the previous
    result belongs to a grid of another shape, a name in `free` is not a used qubit, or a
    qubit has no allowed frequency the model accepts."""
    rows, cols = layout.shape
    if tuple(previous.shape) != layout.shape:
        raise AllocationError(f"the start is an allocation of a {previous.shape[0]} x "
                              f"{previous.shape[1]} chip; this chip is {rows} x {cols}")
    if radius < 0:
        raise AllocationError(f"the radius must be 0 or more, got {radius}")
    requested: list[str] = []
    freed: set[int] | None = None
    if free is not None:
        requested, freed = _free_set(layout, free, radius)
    notes = []
    used_names = {qname(i) for i in layout.used}
    dropped = [name for name in previous.qubits if name not in used_names]
    if dropped:
        notes.append(f"start: {name_list(dropped)} {'is' if len(dropped) == 1 else 'are'} not "
                     "a used qubit of this chip: left out")

    ev = K.SingleQubitEvaluator(chip, np.full(len(layout.used), -1.0), list(params.single))
    if exclusions is not None:
        ev.set_exclusions(exclusions)
    redrawn = []
    qubits = chip.qubits   # a list of views made anew on every read: read it once
    for k, i in enumerate(layout.used):
        allow = np.array(qubits[i].allow_freq if allowed is None else allowed[k], dtype=float)
        f = previous.qubits.get(qname(i))
        if f is None:
            why = "has no frequency in the start"
        elif f not in allow:
            why = f"at {f:g} MHz is not at one of its allowed frequencies now"
        elif not np.isfinite(ev.deltas(k, np.array([f]))[0]):
            why = f"at {f:g} MHz is rejected by the single-qubit model (or a detuning) now"
        else:
            ev.commit(k, f)
            continue
        ok = np.flatnonzero(np.isfinite(ev.deltas(k, allow)))
        if not len(ok):
            raise AllocationError(f"{qname(i)}: the single-qubit model rejects each of its "
                                  f"{len(allow)} allowed frequencies with the qubits before it "
                                  "in place")
        ev.commit(k, float(allow[rng.choice(ok)]))
        redrawn.append(f"{qname(i)} {why}")
        if freed is not None:
            freed.add(i)
    if redrawn:
        notes.append(f"start: drawn again{' and freed' * (freed is not None)}: "
                     + name_list(redrawn))
    qubit_freqs = tuple(float(f) for f in ev.frequencies)

    coupler_freqs = [-1.0] * len(layout.pairs)
    rejected = []
    active = set(layout.active)
    chip.assign_qubit_frequencies(list(qubit_freqs))
    tev = (K.TwoQubitEvaluator(chip, np.array(coupler_freqs), list(params.two)) if active
           else None)
    for c, f in sorted(previous.couplers.items()):
        if c not in active or tev is None:
            rejected.append(f"{c} (not between two used qubits)")
        elif not np.isfinite(tev.deltas(c, np.array([f]))[0]):
            rejected.append(f"{c} at {f:g} MHz (rejected by the two-qubit model)")
        else:
            tev.commit(c, f)
            coupler_freqs[c] = f
    if rejected:
        notes.append(f"start: coupler{'s' * (len(rejected) != 1)} not kept: "
                     + name_list(rejected))
    free_qubits = free_couplers = None
    if freed is not None:
        free_qubits = tuple(i in freed for i in layout.used)
        free_couplers = tuple(
            a in freed or b in freed or (c in active and coupler_freqs[c] < 0
                                         and c in previous.couplers)
            for c, (a, b) in enumerate(layout.pairs))
    return WarmStart(
        qubit_freqs=qubit_freqs, coupler_freqs=tuple(coupler_freqs), free_qubits=free_qubits,
        free_couplers=free_couplers, single_qubit_before=ev.loss,
        two_qubit_before=0.0 if tev is None else tev.loss,
        freed=None if freed is None else tuple(qname(i) for i in sorted(freed)),
        requested=tuple(requested), radius=radius, notes=tuple(notes))
