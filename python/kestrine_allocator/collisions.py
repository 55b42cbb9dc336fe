"""Near-collisions of an allocation: neighbouring qubits whose transitions sit within a few line
widths of each other, and gates whose flux pulse sweeps a qubit across a neighbour's idle
frequency. The models charge the first through their Lorentzian lines; the second they do not
charge at all, which is why a lab wants it listed."""
from __future__ import annotations

import math
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass

import KestrineCore as K

from .chip import AllocationError, coupler_pairs, qindex, qname

KINDS = ("neighbours", "anharmonic", "gate-crossing")

# The Lorentzian half-widths in the models' parameter lists (position: default in MHz, as in
# src/single_qubit_model.cpp and src/two_qubit_model.cpp): the residual coupling to nearest and
# to next-nearest neighbours, and the crosstalk of a gate's qubits (frequency against frequency,
# and against a second transition).
SINGLE_QUBIT_WIDTHS = {4: 10.0, 7: 10.0}
TWO_QUBIT_WIDTHS = {6: 10.0, 8: 10.0}

# Grid steps to the neighbours further on in index order: nearest (right, below), then
# next-nearest (the two diagonals below, two to the right, two below), as the single-qubit
# model's residual coupling takes them.
_NEAREST = ((0, 1), (1, 0))
_NEXT_NEAREST = ((1, 1), (1, -1), (0, 2), (2, 0))


@dataclass(frozen=True)
class Collision:
    """One near-collision: its kind (one of KINDS), the qubits concerned (for "anharmonic" the
    qubit at its first transition, then the one whose second transition it meets; for
    "gate-crossing" the qubit that moves, then the spectator), the coupler whose gate sweeps
    (None for idle collisions), how far apart the two frequencies are in MHz (for a crossing,
    the spectator's distance from the nearer end of the sweep) and a line that says it all."""

    kind: str
    qubits: tuple[str, ...]
    coupler: int | None
    detuning_mhz: float
    detail: str


def default_threshold(single_params: Sequence[float] = (),
                      two_params: Sequence[float] = ()) -> float:
    """The widest half-width of the models' Lorentzian lines with these parameter lists (empty:
    the module's defaults, 10 MHz): within one half-width of its centre a line stands above half
    its peak, so two transitions closer than that sit on the peak of the error they cause."""
    widths = [float(params[i]) if len(params) > i else width
              for params, table in ((single_params, SINGLE_QUBIT_WIDTHS),
                                    (two_params, TWO_QUBIT_WIDTHS))
              for i, width in table.items()]
    return max(abs(w) for w in widths)


def _frequencies(qubits: Mapping[str, float], n_qubits: int) -> dict[int, float]:
    out: dict[int, float] = {}
    for name, f in qubits.items():
        i = qindex(name)
        if i >= n_qubits:
            raise AllocationError(f"{name} is not a qubit of the chip (q1 to q{n_qubits})")
        if isinstance(f, bool) or not isinstance(f, (int, float)) or not math.isfinite(f):
            raise AllocationError(f"the idle frequency of {name} must be a finite number of "
                                  f"MHz, got {f!r}")
        out[i] = float(f)
    return out


def neighbour_pairs(shape: tuple[int, int]) -> Iterator[tuple[int, int, str]]:
    """Every pair of nearest and next-nearest neighbours of the grid, once each, with which of
    the two it is: (qubit index, qubit index, "nearest" or "next-nearest")."""
    rows, cols = shape
    for i in range(rows * cols):
        for steps, relation in ((_NEAREST, "nearest"), (_NEXT_NEAREST, "next-nearest")):
            for j in _steps(shape, i, steps):
                yield i, j, relation


def _steps(shape: tuple[int, int], i: int,
           steps: Sequence[tuple[int, int]]) -> Iterator[int]:
    rows, cols = shape
    row, col = divmod(i, cols)
    for dr, dc in steps:
        r, c = row + dr, col + dc
        if 0 <= r < rows and 0 <= c < cols:
            yield r * cols + c


def _idle_collisions(shape: tuple[int, int], idle: Mapping[int, float],
                     anharm: Mapping[int, float], threshold: float
                     ) -> tuple[list[Collision], list[Collision]]:
    same: list[Collision] = []
    second: list[Collision] = []
    for i, j, relation in neighbour_pairs(shape):
        if i not in idle or j not in idle:
            continue
        a, b = qname(i), qname(j)
        gap = abs(idle[i] - idle[j])
        if gap <= threshold:
            same.append(Collision(
                "neighbours", (a, b), None, gap,
                f"{a} at {idle[i]:g} MHz and {b} at {idle[j]:g} MHz, {relation} "
                f"neighbours, {gap:g} MHz apart"))
        for x, y in ((i, j), (j, i)):
            line = idle[y] + anharm[y]
            gap = abs(idle[x] - line)
            if gap <= threshold:
                sign = "-" if anharm[y] < 0 else "+"
                second.append(Collision(
                    "anharmonic", (qname(x), qname(y)), None, gap,
                    f"{qname(x)} at {idle[x]:g} MHz is {gap:g} MHz from the second "
                    f"transition of its {relation} neighbour {qname(y)} ({idle[y]:g} "
                    f"{sign} {abs(anharm[y]):g} = {line:g} MHz)"))
    return same, second


def gate_roles(idle_a: float, idle_b: float, a: int, b: int, anharm: Mapping[int, float],
               ranges: Mapping[int, tuple[float, float]] | None = None) -> tuple[int, int]:
    """(direct, shifted) qubit of a gate between qubits a and b, as the two-qubit model chooses:
    the qubit idling higher (b when they are equal) is the shifted one, unless `ranges` (the
    tunable range (lowest, highest) of each qubit) say that the lower one's whole range lies
    above the higher one's top plus its anharmonicity, which swaps the roles."""
    hi, lo = (a, b) if idle_a > idle_b else (b, a)
    if ranges is not None and ranges[lo][0] > ranges[hi][1] + anharm[hi]:
        return hi, lo
    return lo, hi


def _gate_crossings(shape: tuple[int, int], idle: Mapping[int, float],
                    anharm: Mapping[int, float], couplers: Mapping[int, float],
                    ranges: Mapping[int, tuple[float, float]] | None) -> list[Collision]:
    pairs = coupler_pairs(shape)
    found: list[Collision] = []
    for k in sorted(couplers):
        if isinstance(k, bool) or not isinstance(k, int) or not 0 <= k < len(pairs):
            raise AllocationError(f"{k!r} is not a coupler of the {shape[0]} x {shape[1]} chip")
        gate = couplers[k]
        if isinstance(gate, bool) or not isinstance(gate, (int, float)) or \
                not math.isfinite(gate):
            raise AllocationError(f"the gate frequency of coupler {k} must be a finite number "
                                  f"of MHz, got {gate!r}")
        if gate < 0:   # unassigned: no gate runs
            continue
        a, b = pairs[k]
        missing = [qname(q) for q in (a, b) if q not in idle]
        if missing:
            raise AllocationError(f"coupler {k} joins {qname(a)} and {qname(b)}, but "
                                  f"{' and '.join(missing)} has no idle frequency")
        direct, shifted = gate_roles(idle[a], idle[b], a, b, anharm, ranges)
        for q, target in ((direct, float(gate)), (shifted, gate - anharm[shifted])):
            low, high = sorted((idle[q], target))
            for e in _steps(shape, q, ((0, -1), (0, 1), (-1, 0), (1, 0))):
                if e in (a, b) or e not in idle or not low < idle[e] < high:
                    continue
                found.append(Collision(
                    "gate-crossing", (qname(q), qname(e)), k,
                    min(idle[e] - low, high - idle[e]),
                    f"coupler {k} ({qname(a)}-{qname(b)}): {qname(q)} sweeps from "
                    f"{idle[q]:g} to {target:g} MHz across the idle frequency of "
                    f"{qname(e)}, {idle[e]:g} MHz"))
    return found


def find_collisions(chip: K.ChipError, qubits: Mapping[str, float],
                    couplers: Mapping[int, float], threshold_mhz: float | None = None, *,
                    ranges: Mapping[str, tuple[float, float]] | None = None
                    ) -> tuple[Collision, ...]:
    """The near-collisions of an allocation of a chip: idle frequencies by qubit name, gate
    frequencies by coupler id (a negative one: unassigned, no gate).

    - "neighbours": two nearest or next-nearest grid neighbours (diagonal, or two steps along
      a row or column, as the single-qubit model's residual coupling takes them) idling within
      the threshold of each other;
    - "anharmonic": such neighbours where one idles within the threshold of the other's second
      transition, its idle frequency plus its anharmonicity (negative in the data files, so
      f_a ~ f_b - |anharm_b|);
    - "gate-crossing": during the gate of a coupler, as the two-qubit model places it, the
      direct qubit sits at the gate frequency B and the shifted one at B - anharm (about 200 MHz
      above B); the shifted qubit is the one idling higher (see gate_roles). A qubit whose flux
      pulse sweeps its frequency from idle to gate across the idle frequency of one of its own
      nearest neighbours (other than the coupler's two qubits), strictly between the two ends,
      makes one crossing, whatever the threshold.

    The threshold (MHz) defaults to default_threshold(), the half-width of the models' lines.
    The module does not tell the tunable ranges the model's choice of roles reads: `ranges`
    (by qubit name: lowest, highest frequency) gives them; without it the roles go by idle
    frequency alone, which is the model's choice whenever two neighbours' ranges overlap as on
    any chip from data/make_sample_chip.py. Found in index order of the qubits, then of the
    couplers, by kind as in KINDS; the cost is linear in the qubits and couplers. Raises
    AllocationError for names or ids outside the chip, frequencies that are not finite, a
    negative threshold, or a gate whose qubits have no idle frequency."""
    if threshold_mhz is None:
        threshold = default_threshold()
    elif isinstance(threshold_mhz, bool) or not isinstance(threshold_mhz, (int, float)) or \
            not (math.isfinite(threshold_mhz) and threshold_mhz >= 0):
        raise AllocationError(f"the collision threshold must be a finite number of MHz from 0, "
                              f"got {threshold_mhz!r}")
    else:
        threshold = float(threshold_mhz)
    shape = (chip.H, chip.W)
    idle = _frequencies(qubits, shape[0] * shape[1])
    views = chip.qubits   # a list of views made anew on every read: read it once
    anharm = {i: float(views[i].anharm) for i in idle}
    by_index = None
    if ranges is not None:
        by_index = {qindex(name): (float(low), float(high))
                    for name, (low, high) in ranges.items()}
        lacking = [qname(i) for i in sorted(idle) if i not in by_index]
        if lacking:
            raise AllocationError(f"ranges lacks the tunable range of {', '.join(lacking)}")
    same, second = _idle_collisions(shape, idle, anharm, threshold)
    return (*same, *second, *_gate_crossings(shape, idle, anharm, couplers, by_index))
