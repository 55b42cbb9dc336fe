"""The coupler search: with the idle frequencies in place, a coordinate descent of the gate
frequencies in 1 MHz steps inside each coupler's window, scored by a TwoQubitEvaluator."""
from __future__ import annotations

import sys
from collections.abc import Sequence
from dataclasses import dataclass

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from .search import Floats, Trace, descend

GATE_OFFSET = 30.0      # MHz: a coupler starts this far below its lower qubit's idle frequency
DEFAULT_WINDOW = 100    # MHz: how far a coupler may move from that start


@dataclass(frozen=True)
class CouplerSearch:
    """What the coupler search found: one gate frequency per coupler, -1.0 where none."""

    start_loss: float
    loss: float
    freqs: tuple[float, ...]
    passes: int
    trace: Trace
    interrupted: bool = False   # stopped early: the descent did not finish


def gate_window(idle_a: float, idle_b: float, window: int) -> Floats:
    """Every whole-MHz step within +-window of a coupler's start, GATE_OFFSET below the lower
    idle frequency of its two qubits."""
    return min(idle_a, idle_b) - GATE_OFFSET + np.arange(-window, window + 1, dtype=float)


def search_couplers(chip: K.ChipError, used: Sequence[int], qubit_freqs: Sequence[float],
                    pairs: Sequence[tuple[int, int]], window: int, rng: np.random.Generator,
                    *, start: Sequence[float] | None = None,
                    free: npt.NDArray[np.bool_] | None = None, progress: bool = False,
                    label: str = "couplers", stop: K.StopToken | None = None,
                    params: Sequence[float] = ()) -> CouplerSearch:
    """Coordinate descent of the coupler frequencies in 1 MHz steps.

    The idle frequencies (one per used qubit) are assigned to the chip, which the evaluator
    reads them from. A coupler between two used qubits has as its window every step of
    gate_window that the model accepts (both gate frequencies inside their qubits'
    spectra); it starts at the step nearest to its `start` frequency when it has one
    (otherwise nearest to GATE_OFFSET below its lower qubit). A coupler without any accepted
    step stays unassigned (-1). With `free` (per coupler), only the free couplers move; the
    others keep their start frequency (or, when the model now rejects it, move as well). Then
    every pass visits the movable couplers in random order and moves each to the best step of
    its window while that lowers the loss, revisiting only couplers whose neighbours moved,
    until a pass moves none: no single-coupler move inside the windows can lower the loss any
    further. A chip with no coupler between two used qubits has nothing to search: every
    coupler stays unassigned and the loss is 0. A `stop` token set ends the search within a
    step: from then on each coupler takes its start step without its window being scanned
    (where the model accepts it), and the descent returns at once, every coupler inside its
    window."""
    chip.assign_qubit_frequencies(list(qubit_freqs))
    idle = dict(zip(used, qubit_freqs))
    n_couplers = len(pairs)
    active = [c for c, (a, b) in enumerate(pairs) if a in idle and b in idle]
    if not active:
        return CouplerSearch(0.0, 0.0, (-1.0,) * n_couplers, 0, ((0.0, 0.0),))
    ev = K.TwoQubitEvaluator(chip, np.full(n_couplers, -1.0), list(params))
    windows = [np.empty(0)] * n_couplers
    for c in active:
        a, b = pairs[c]
        wanted = min(idle[a], idle[b]) - GATE_OFFSET
        if start is not None and start[c] >= 0:
            wanted = start[c]
            if free is not None and not free[c]:
                if np.isfinite(ev.deltas(c, np.array([wanted]))[0]):
                    ev.commit(c, wanted)
                    continue
        elif free is not None and not free[c]:
            continue
        cand = gate_window(idle[a], idle[b], window)
        if stop is not None and stop.is_set():
            # Stopped: no descent follows, so only the step it starts at is scored (the same
            # step as below, whenever the model accepts it), not the whole window.
            nearest = cand[np.argmin(np.abs(cand - wanted)):][:1]
            if np.isfinite(ev.deltas(c, nearest)[0]):
                ev.commit(c, float(nearest[0]))
                continue
        cand = cand[np.isfinite(ev.deltas(c, cand))]
        if len(cand):
            windows[c] = cand
            ev.commit(c, float(cand[np.argmin(np.abs(cand - wanted))]))
    start_loss = ev.loss
    trace = [(0.0, start_loss)]
    passes = descend(ev, windows, rng, trace, stop=stop)
    interrupted = stop is not None and stop.is_set()
    if progress:
        print(f"{label}: {passes} passes, loss {start_loss:.4e} -> {ev.loss:.4e}"
              + " (stopped)" * interrupted, file=sys.stderr)
    return CouplerSearch(start_loss, ev.loss, tuple(float(f) for f in ev.frequencies), passes,
                         tuple(trace), interrupted)
