"""How far an allocation can be from the best: a certified lower bound of the single-qubit loss
over every assignment the idle-frequency search could have made, by the module's LP relaxation
(KestrineCore.single_qubit_lower_bound), and the record a result keeps of it."""
from __future__ import annotations

import concurrent.futures
import math
from collections.abc import Callable, Sequence
from dataclasses import dataclass
from typing import Protocol

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from . import regions as region_cut

Floats = npt.NDArray[np.float64]
History = tuple[tuple[float, float], ...]

CLUSTERS = ("none", "triangles", "quads")   # the relaxations the module offers, weakest first
BOUND_CLUSTERS = "quads"        # the one a run uses: the tightest
DEFAULT_BOUND_SECONDS = 60.0    # the bound's budget of wall time when the caller gives none
MAX_BOUND_SECONDS = 1e9
HISTORY_POINTS = 400            # points of the bound's history a result keeps
# Above this many used qubits the bound is the sum of regions' bounds, each built and raised in
# turn within its own memory (the whole chip's relaxation of a 32 x 32 chip takes about 7 GB).
REGION_QUBITS = 1100
REGION_SIDE = 24                # a region: this many rows and columns of the grid


class BoundLike(Protocol):
    """What a record is made of: the module's LowerBound, or a sum of regions' bounds."""

    @property
    def loss(self) -> float: ...
    @property
    def seconds(self) -> float: ...
    @property
    def iterations(self) -> int: ...
    @property
    def converged(self) -> bool: ...
    @property
    def history(self) -> Floats: ...


@dataclass(frozen=True)
class RegionalBound:
    """The sum of the bounds of regions that partition the used qubits: a bound of the whole
    chip's loss (their totals summed rounding down, over all the used qubits)."""

    loss: float
    seconds: float
    iterations: int
    converged: bool
    history: Floats
    regions: int


def regions(chip: K.ChipError) -> list[Floats]:
    """The used-qubit indices of each tile of REGION_SIDE x REGION_SIDE grid positions that
    holds any, in grid order."""
    return [t.astype(float) for t in region_cut.tiles(chip, REGION_SIDE)]


def regional_bound(ev: K.SingleQubitEvaluator, candidates: Sequence[Floats],
                   tiles: Sequence[Floats], *, seconds: float, clusters: str, threads: int,
                   stop: K.StopToken) -> RegionalBound:
    """The bound as the sum of the tiles' bounds, each given an equal share of `seconds`."""
    totals, spent, passes, converged = [], 0.0, 0, True
    for tile in tiles:
        found = K.single_qubit_lower_bound(ev, list(candidates), seconds=seconds / len(tiles),
                                           clusters=clusters, threads=threads, region=tile,
                                           stop=stop)
        totals.append(found.total)
        spent += found.seconds
        passes += found.iterations
        converged = converged and found.converged
    # fsum rounds to nearest: one step down keeps the sum below the exact one.
    total = math.nextafter(math.fsum(totals), -math.inf)
    loss = total / len(ev.frequencies)
    return RegionalBound(loss, spent, passes, converged, np.array([[spent, loss]]), len(tiles))


def certified_gap(loss: float | None, bound: float) -> float | None:
    """(loss - bound) / loss: the share of the loss that the bound certifies no allocation can
    save. None without a positive loss."""
    if loss is None or not loss > 0:
        return None
    return (loss - bound) / loss


def _thinned(history: Floats) -> History:
    """At most HISTORY_POINTS rows of the history, evenly spread, the first and the last kept
    (of those with a finite bound)."""
    rows = np.asarray(history, dtype=float).reshape(-1, 2)
    rows = rows[np.isfinite(rows).all(axis=1)]
    if len(rows) > HISTORY_POINTS:
        rows = rows[np.unique(np.linspace(0, len(rows) - 1, HISTORY_POINTS).round().astype(int))]
    return tuple((float(s), float(b)) for s, b in rows)


@dataclass(frozen=True)
class CertifiedBound:
    """A certified lower bound of the single-qubit loss (mean error per used qubit): no
    assignment that gives each used qubit one of the frequencies the search chose from (its
    allowed frequencies under the constraints, a held qubit its frequency), and that keeps the
    minimum detunings, has a lower loss. Every value of the LP relaxation's dual is such a
    bound, evaluated with rounding in the safe direction: it is never an estimate.

    `gap` is (loss of the result - bound) / loss of the result: the result is within that share
    of the best allocation (None when the result has no positive loss). `seconds` and
    `iterations` are the effort (passes of the dual ascent), `clusters` the relaxation
    ("none": pairwise, "triangles", "quads"), `history` (seconds, bound) as the bound rose.
    `converged`: it stopped rising before the budget ended; `stopped`: the run's stop request
    ended it."""

    loss: float
    gap: float | None
    seconds: float
    iterations: int
    clusters: str
    history: History = ()
    converged: bool = False
    stopped: bool = False

    @classmethod
    def of(cls, found: BoundLike, loss: float | None, clusters: str,
           stopped: bool = False) -> CertifiedBound:
        """The record of the module's bound `found`, with its gap to the single-qubit `loss`."""
        bound, converged = float(found.loss), bool(found.converged)
        return cls(bound, certified_gap(loss, bound), float(found.seconds),
                   int(found.iterations), clusters, _thinned(found.history), converged,
                   stopped and not converged)

    def headline(self) -> str:
        """"certified lower bound 4.5570e-03 (gap 3.69 %)"."""
        gap = "" if self.gap is None else f" (gap {100 * self.gap:.2f} %)"
        return f"certified lower bound {self.loss:.4e}{gap}"

    def describe(self) -> str:
        """The headline and the effort behind it, on one line."""
        passes = f"{self.iterations} pass{'es' * (self.iterations != 1)}"
        end = (", stopped by a stop request" if self.stopped else ", converged"
               if self.converged else ", at the end of its budget")
        return (f"{self.headline()} on the single-qubit loss: {passes} of the {self.clusters} "
                f"relaxation in {self.seconds:.1f} s{end}")

    def to_dict(self) -> dict[str, object]:
        return {"loss": self.loss, "gap": self.gap, "seconds": self.seconds,
                "iterations": self.iterations, "clusters": self.clusters,
                "converged": self.converged, "stopped": self.stopped,
                "history": [list(p) for p in self.history]}


def search_domain(allow: Sequence[Sequence[float]], held: Sequence[float | None]
                  ) -> list[Floats]:
    """Each used qubit's frequencies as the search chose among them: its allowed ones (`allow`,
    under the constraints), or, for a qubit held (`held` not None), that frequency alone."""
    return [np.array([h] if h is not None else a, dtype=float) for a, h in zip(allow, held)]


def certify(chip: K.ChipError, freqs: Sequence[float], candidates: Sequence[Floats], *,
            loss: float | None, params: Sequence[float] = (),
            exclusions: Floats | None = None, seconds: float = DEFAULT_BOUND_SECONDS,
            threads: int = 0, stop: Callable[[], bool] | None = None
            ) -> tuple[CertifiedBound, bool]:
    """The certified lower bound of the single-qubit loss with the model parameters `params`
    over `candidates` (one array per used qubit), keeping the `exclusions` rows, found within
    `seconds` on `threads` threads (0: one per core); `freqs` (the result's assignment, one
    frequency per used qubit, inside the candidates) is where the evaluator starts and the
    incumbent the bound never exceeds, and `loss` its single-qubit loss that the gap is of.
    Returns it and whether Ctrl-C arrived while it ran.

    On a chip of more than REGION_QUBITS used qubits the bound is the sum of regions' bounds
    (regional_bound), which each take a share of `seconds` and of the memory.

    The bound is found in another thread while this one waits: `stop` (polled) or Ctrl-C ends
    it after the pass under way, with the bound reached so far. Raises what the module raises
    (ValueError, RuntimeError) for a problem it cannot bound."""
    from .parallel import wait_for   # not above: through its restarts it imports this module

    ev = K.SingleQubitEvaluator(chip, np.asarray(freqs, dtype=float), list(params))
    if exclusions is not None:
        ev.set_exclusions(exclusions)
    token = K.StopToken()
    pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="bound")
    try:
        # A large chip is bounded region by region; on a smaller one, the result's own
        # assignment, as the incumbent, lets the ascent drop the candidates that cannot beat it.
        if len(candidates) > REGION_QUBITS:
            future: concurrent.futures.Future[BoundLike] = pool.submit(
                regional_bound, ev, candidates, regions(chip), seconds=seconds,
                clusters=BOUND_CLUSTERS, threads=threads, stop=token)
        else:
            future = pool.submit(K.single_qubit_lower_bound, ev, list(candidates),
                                 seconds=seconds, clusters=BOUND_CLUSTERS, threads=threads,
                                 incumbent=np.asarray(freqs, dtype=float), stop=token)
        stopped, keyboard = wait_for([future], lambda f: f.done(),
                                      stop if stop is not None else (lambda: False), token.set)
    finally:
        token.set()   # nothing keeps running once this call is left, whatever ended it
        pool.shutdown(wait=True)
    found = future.result()
    if not math.isfinite(found.loss):   # +inf: nothing feasible, yet freqs are
        raise RuntimeError(f"the module's bound is {found.loss!r} for a domain that holds "
                           "the allocation")
    return CertifiedBound.of(found, loss, BOUND_CLUSTERS, stopped), keyboard
