"""Regions of a chip: its used qubits cut into tiles of the grid, each a small problem of its own.

The single-qubit model is local: a qubit's terms reach its partners within a few grid steps. A
region's sub-problem (its qubits free, every other qubit held) is searched exactly by sweeping
only its qubits, since its terms are the chip's terms that touch them; the held qubits that
those terms reach are its border (KestrineCore.RegionPlan.border). A RegionPlan colours the
regions so that two of one colour share no term: they can be swept side by side on threads
(SingleQubitEvaluator.sweep_regions), and several searches' assignments can be joined region
by region (SingleQubitEvaluator.recombine)."""
from __future__ import annotations

import KestrineCore as K
import numpy as np
import numpy.typing as npt

Indices = npt.NDArray[np.int64]

# A region: this many rows and columns of the grid. The terms of a qubit reach a few grid steps,
# so tiles of this side leave most of a region's terms inside it, and four colours suffice.
REGION_SIDE = 6
# Chips with at least this many used qubits are searched by regions (threads on one chip,
# recombination by regions); smaller ones as a whole.
LARGE_QUBITS = 400


def tiles(chip: K.ChipError, side: int = REGION_SIDE,
          offset: tuple[int, int] = (0, 0)) -> list[Indices]:
    """The used-qubit indices (as an evaluator numbers them) of each tile of side x side grid
    positions that holds any, in grid order; `offset` (rows, columns) shifts the tiles' corners
    so that their borders fall elsewhere."""
    if side < 1:
        raise ValueError(f"side = {side}: give a tile side of 1 or more")
    qubits = chip.qubits
    cut: dict[tuple[int, int], list[int]] = {}
    k = 0
    for b, q in enumerate(qubits):
        if not q.used:
            continue
        row, col = divmod(b, chip.W)
        cut.setdefault(((row + offset[0]) // side, (col + offset[1]) // side), []).append(k)
        k += 1
    return [np.array(v, dtype=np.int64) for _, v in sorted(cut.items())]


def plan(ev: K.SingleQubitEvaluator, chip: K.ChipError, side: int = REGION_SIDE,
         offset: tuple[int, int] = (0, 0)) -> K.RegionPlan:
    """The tiles of `chip` planned for its evaluator `ev`."""
    return K.RegionPlan(ev, tiles(chip, side, offset))

