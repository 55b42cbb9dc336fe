"""The trade-off between the two losses: one allocation per weight of the objective
(single-qubit loss + w x two-qubit loss), and a picture of the front they draw."""
from __future__ import annotations

from collections.abc import Sequence
from typing import TYPE_CHECKING, Any

import KestrineCore as K

from .api import allocate
from .chip import AllocationError
from .model import number_list, parse_numbers
from .result import AllocationResult

if TYPE_CHECKING:
    from matplotlib.figure import Figure


def parse_weights(text: str) -> list[float]:
    """"0,0.3,1,3" as weights: finite numbers, 0 or more, none twice."""
    return checked_weights(parse_numbers(text))


def checked_weights(weights: object) -> list[float]:
    out = number_list("the weights", weights)
    negative = [w for w in out if w < 0]
    if negative:
        raise AllocationError(f"a weight must be 0 or more, got {negative[0]!r}")
    if not out:
        raise AllocationError("the front needs at least one weight")
    if len(set(out)) != len(out):
        raise AllocationError(f"the weights {out} name one weight twice")
    return out


def pareto_front(chip: K.ChipError, weights: Sequence[float],
                 **options: Any) -> tuple[AllocationResult, ...]:
    """One allocation of the chip per weight (allocate with two_qubit_weight=w and the other
    keywords, the seed included, the same for each), in the order of the weights."""
    if "two_qubit_weight" in options:
        raise AllocationError("pareto_front sets two_qubit_weight itself, from the weights")
    return tuple(allocate(chip, two_qubit_weight=w, **options)
                 for w in checked_weights(list(weights)))


def front_lines(results: Sequence[AllocationResult]) -> list[str]:
    """The front as a table: weight, both losses and the objective."""
    lines = [f"  {'weight':>8s} {'single-qubit':>13s} {'two-qubit':>13s} {'objective':>13s}"]
    for r in results:
        s, t, w = r.losses.single_qubit, r.losses.two_qubit, r.two_qubit_weight
        shown = [f"{v:13.4e}" if v is not None else f"{'-':>13s}" for v in (s, t)]
        obj = f"{s + w * t:13.4e}" if s is not None and t is not None else f"{'-':>13s}"
        lines.append(f"  {w:8g} {shown[0]} {shown[1]} {obj}")
    return lines


def draw_front(results: Sequence[AllocationResult]) -> Figure:
    """Single-qubit loss against two-qubit loss, one point per weight, labelled with it."""
    from matplotlib.figure import Figure

    fig = Figure(figsize=(6.0, 4.5), layout="constrained")
    ax = fig.add_subplot()
    points = sorted((r.two_qubit_weight, r.losses.single_qubit, r.losses.two_qubit)
                    for r in results
                    if r.losses.single_qubit is not None and r.losses.two_qubit is not None)
    if points:
        ax.plot([p[2] for p in points], [p[1] for p in points], "o-", color="#3b6ea8")
        for w, s, t in points:
            ax.annotate(f"w = {w:g}", (t, s), textcoords="offset points", xytext=(6, 4),
                        fontsize=9)
    ax.set_xlabel("two-qubit loss")
    ax.set_ylabel("single-qubit loss")
    ax.set_title("Single- against two-qubit loss, one allocation per weight w\n"
                 "(objective: single-qubit + w x two-qubit loss)", fontsize=10)
    ax.ticklabel_format(style="sci", scilimits=(-3, 3))
    ax.grid(alpha=0.3)
    return fig
