"""Pictures of an allocation, with matplotlib's object-oriented API (no pyplot state).

draw_chip draws any assignment of any chip: small chips as the grid with each qubit's idle
frequency and error written in its circle and the couplers coloured by their error, large ones
as heat maps. draw_allocation adds the loss traces of the searches to a result's chip."""
from __future__ import annotations

import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .chip import coupler_pairs, qindex, qname
from .result import N_WORST, AllocationResult

if TYPE_CHECKING:
    import KestrineCore as K
    from matplotlib.axes import Axes
    from matplotlib.colors import Normalize
    from matplotlib.figure import Figure
    from matplotlib.gridspec import SubplotSpec

ANNOTATED_MAX_QUBITS = 120   # larger chips are drawn as heat maps, without per-qubit text
FREQUENCY_MAP = "viridis"
QUBIT_ERROR_MAP = "cividis"
COUPLER_ERROR_MAP = "magma_r"


@dataclass(frozen=True)
class ChipView:
    """An assignment of a chip as a picture needs it: by qubit index and coupler id."""

    shape: tuple[int, int]
    idle: dict[int, float]               # idle frequency of each used qubit
    qubit_errors: dict[int, float]
    gates: dict[int, float]              # gate frequency of each assigned coupler
    coupler_errors: dict[int, float]

    @classmethod
    def of_result(cls, result: AllocationResult) -> ChipView:
        return cls(result.shape, {qindex(n): f for n, f in result.qubits.items()},
                   {qindex(n): e for n, e in result.qubit_errors.items()},
                   dict(result.couplers), dict(result.coupler_errors))

    @classmethod
    def of_assignment(cls, chip: K.ChipError, qubit_freqs: Sequence[float],
                      coupler_freqs: Sequence[float] | None = None) -> ChipView:
        """Any assignment of a chip (one idle frequency per used qubit, one gate frequency per
        coupler or none), scored by the model functions. Leaves it assigned to the chip."""
        import KestrineCore as K

        used = [i for i, q in enumerate(chip.qubits) if q.used]
        chip.assign_qubit_frequencies(list(qubit_freqs))
        qerr = K.SingleQubitEvaluator(chip, list(qubit_freqs)).breakdown().qubit_err_list
        gates: dict[int, float] = {}
        cerr: dict[int, float] = {}
        if coupler_freqs is not None:
            chip.assign_coupler_frequencies(list(coupler_freqs))
            errors = K.twoq_err_model(chip, [], True)[1].coupler_err_list
            gates = {k: f for k, f in enumerate(coupler_freqs) if f >= 0}
            cerr = {k: errors[k] for k in gates}
        return cls((chip.H, chip.W), dict(zip(used, qubit_freqs)),
                   {i: qerr[i] for i in used}, gates, cerr)


def _worst(errors: Mapping[int, float], n: int = N_WORST) -> list[int]:
    return sorted(errors, key=lambda k: errors[k], reverse=True)[:n]


def _log_norm(values: npt.ArrayLike) -> Normalize | None:
    from matplotlib.colors import LogNorm

    positive = np.asarray(values, dtype=float)
    positive = positive[np.isfinite(positive) & (positive > 0)]
    return LogNorm(vmin=positive.min(), vmax=positive.max()) if positive.size else None


def _new_figure(size: tuple[float, float]) -> Figure:
    from matplotlib.figure import Figure

    # Fixed margins rather than a layout engine: constrained layout measured every label twice
    # and took longer than the drawing itself.
    return Figure(figsize=size)


# Margins of a figure's grid, in figure fractions.
MARGINS = {"left": 0.07, "right": 0.96, "bottom": 0.06, "top": 0.92, "wspace": 0.3,
           "hspace": 0.3}


def draw_chip(view: ChipView, *, figure: Figure | None = None,
              region: SubplotSpec | None = None) -> Figure:
    """Draws the assignment into `region` of `figure` (by default a new figure of its own):
    annotated when the chip has at most ANNOTATED_MAX_QUBITS qubits, as heat maps otherwise.
    Returns the figure."""
    rows, cols = view.shape
    small = rows * cols <= ANNOTATED_MAX_QUBITS
    if figure is None:
        figure = _new_figure((8, 9) if small else (8, 11))
    if region is None:
        region = figure.add_gridspec(1, 1, **MARGINS)[0]
    if small:
        _draw_annotated(figure, figure.add_subplot(region), view)
    else:
        _draw_heat_maps(figure, region, view)
    return figure


def _draw_annotated(fig: Figure, ax: Axes, view: ChipView) -> None:
    """The chip with every qubit's idle frequency and error written in its circle."""
    from matplotlib import colormaps
    from matplotlib.cm import ScalarMappable
    from matplotlib.collections import LineCollection
    from matplotlib.colors import Normalize
    from matplotlib.patches import Circle

    rows, cols = view.shape
    pairs = coupler_pairs(view.shape)
    worst_q, worst_c = _worst(view.qubit_errors), _worst(view.coupler_errors)

    def xy(i: int) -> tuple[float, float]:   # rows top to bottom, columns left to right
        return float(i % cols), float(i // cols)

    active = sorted(view.gates)
    segs = [[xy(pairs[k][0]), xy(pairs[k][1])] for k in active]
    cnorm = _log_norm([view.coupler_errors.get(k, 0.0) for k in active])
    if active:
        # Worst couplers get a red outline under their coloured line.
        ax.add_collection(LineCollection([segs[active.index(k)] for k in worst_c],
                                         colors="red", linewidths=17, capstyle="butt",
                                         zorder=1))
        lines = LineCollection(segs, cmap=colormaps[COUPLER_ERROR_MAP], norm=cnorm,
                               linewidths=10, capstyle="butt", zorder=2)
        floor = cnorm.vmin if cnorm is not None and cnorm.vmin is not None else 1e-6
        lines.set_array([max(view.coupler_errors.get(k, 0.0), floor) for k in active])
        ax.add_collection(lines)
        fig.colorbar(lines, ax=ax, location="right", shrink=0.6, pad=0.01,
                     label="two-qubit error of the coupler")
    for rank, k in enumerate(worst_c, 1):
        (x0, y0), (x1, y1) = xy(pairs[k][0]), xy(pairs[k][1])
        ax.text((x0 + x1) / 2, (y0 + y1) / 2, f"C{rank}", ha="center", va="center",
                fontsize=7, fontweight="bold", color="white", zorder=6,
                bbox={"boxstyle": "round,pad=0.15", "fc": "black", "ec": "none"})

    fvals = list(view.idle.values())
    fnorm = Normalize(vmin=min(fvals, default=0.0), vmax=max(fvals, default=1.0))
    fmap = colormaps[FREQUENCY_MAP]
    for i in range(rows * cols):
        x, y = xy(i)
        ax.text(x - 0.37, y - 0.37, qname(i), ha="center", va="center", fontsize=6.5,
                color="dimgrey", zorder=5)
        if i not in view.idle:
            ax.add_patch(Circle((x, y), 0.34, fc="lightgrey", ec="grey", zorder=3))
            ax.text(x, y, "unused", ha="center", va="center", fontsize=7, zorder=4)
            continue
        rgba = fmap(fnorm(view.idle[i]))
        ring = i in worst_q
        ax.add_patch(Circle((x, y), 0.34, fc=rgba, zorder=3,
                            ec="red" if ring else "white", lw=3.5 if ring else 1.0))
        ink = "black" if 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2] > 0.5 else "white"
        ax.text(x, y - 0.08, f"{view.idle[i]:.0f}", ha="center", va="center", fontsize=10,
                fontweight="bold", color=ink, zorder=4)
        if i in view.qubit_errors:
            ax.text(x, y + 0.14, f"{view.qubit_errors[i]:.1e}".replace("e-0", "e-"),
                    ha="center", va="center", fontsize=7.5, color=ink, zorder=4,
                    fontweight="bold" if ring else "normal")
    for rank, i in enumerate(worst_q, 1):
        x, y = xy(i)
        ax.text(x + 0.37, y + 0.37, f"Q{rank}", ha="center", va="center", fontsize=7,
                fontweight="bold", color="white", zorder=6,
                bbox={"boxstyle": "round,pad=0.15", "fc": "red", "ec": "none"})
    ax.set_xlim(-0.6, cols - 0.4)
    ax.set_ylim(rows - 0.45, -0.6)
    ax.set_aspect("equal")
    ax.set_xticks(range(cols))
    ax.set_yticks(range(rows))
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_title("(a) idle frequency (MHz, bold) and single-qubit error of each qubit;\n"
                 f"Q1..Q{N_WORST} (red rings): worst qubits, C1..C{N_WORST} (red edges): "
                 "worst couplers", fontsize=10)
    # Left of the row numbers and the axis label, not over them.
    fig.colorbar(ScalarMappable(norm=fnorm, cmap=fmap), ax=ax, location="left",
                 shrink=0.6, pad=0.11, label="idle frequency (MHz)")


def _draw_heat_maps(fig: Figure, region: SubplotSpec, view: ChipView) -> None:
    """A large chip as two heat maps: the idle frequency of each qubit, and the errors on the
    doubled grid, where each qubit's cell (single-qubit error) has its couplers' cells
    (two-qubit error) between it and its neighbours. The worst qubits and couplers are
    labelled."""
    rows, cols = view.shape
    pairs = coupler_pairs(view.shape)
    freq = np.full((rows, cols), np.nan)
    qmap = np.full((2 * rows - 1, 2 * cols - 1), np.nan)
    cmap = np.full((2 * rows - 1, 2 * cols - 1), np.nan)
    for i, f in view.idle.items():
        freq[i // cols, i % cols] = f
        qmap[2 * (i // cols), 2 * (i % cols)] = view.qubit_errors.get(i, np.nan)
    for k, e in view.coupler_errors.items():
        a, b = pairs[k]
        cmap[a // cols + b // cols, a % cols + b % cols] = e

    grid = region.subgridspec(2, 1)
    ax_f = fig.add_subplot(grid[0])
    im = ax_f.imshow(freq, cmap=FREQUENCY_MAP, extent=(-0.5, cols - 0.5, rows - 0.5, -0.5),
                     interpolation="nearest")
    fig.colorbar(im, ax=ax_f, shrink=0.9, pad=0.02, label="idle frequency (MHz)")
    ax_f.set_title("(a) idle frequency of each qubit", fontsize=10)
    ax_e = fig.add_subplot(grid[1])
    extent = (-0.25, cols - 0.75, rows - 0.75, -0.25)     # doubled-grid cells, in qubit units
    im_q = ax_e.imshow(qmap, cmap=QUBIT_ERROR_MAP, norm=_log_norm(qmap), extent=extent,
                       interpolation="nearest")
    im_c = ax_e.imshow(cmap, cmap=COUPLER_ERROR_MAP, norm=_log_norm(cmap), extent=extent,
                       interpolation="nearest")
    # The second bar goes between the map and the first: leave room for its ticks and label.
    fig.colorbar(im_q, ax=ax_e, shrink=0.9, pad=0.09, label="single-qubit error")
    fig.colorbar(im_c, ax=ax_e, shrink=0.9, pad=0.01, label="two-qubit error")
    for rank, i in enumerate(_worst(view.qubit_errors), 1):
        ax_e.annotate(f"Q{rank}", (i % cols, i // cols), xytext=(3, 3),
                      textcoords="offset points", fontsize=7, color="white",
                      fontweight="bold", zorder=6,
                      bbox={"boxstyle": "round,pad=0.1", "fc": "red", "ec": "none"})
    for rank, k in enumerate(_worst(view.coupler_errors), 1):
        a, b = pairs[k]
        ax_e.annotate(f"C{rank}", ((a % cols + b % cols) / 2, (a // cols + b // cols) / 2),
                      xytext=(3, -9), textcoords="offset points", fontsize=7,
                      color="white", fontweight="bold", zorder=6,
                      bbox={"boxstyle": "round,pad=0.1", "fc": "black", "ec": "none"})
    ax_e.set_title("errors: qubits with their couplers between them;\n"
                   f"Q1..Q{N_WORST}, C1..C{N_WORST}: the worst", fontsize=10)
    for ax in (ax_f, ax_e):
        ax.set_xlim(-0.5, cols - 0.5)
        ax.set_ylim(rows - 0.5, -0.5)
        ax.set_xlabel("column")
        ax.set_ylabel("row")


def draw_search(ax_sq: Axes, ax_tq: Axes, result: AllocationResult) -> None:
    """The best loss so far against the effort, for every restart (the best one in colour):
    the idle-frequency search on ax_sq and the coupler search on ax_tq."""
    from matplotlib import patheffects

    best = result.best_restart
    many = len(result.restarts) > 1
    start = "the previous result" if result.changed else "each coupler 30 MHz below its lower qubit"
    panels = (
        (ax_sq, "single_qubit", "heat-bath sweep (one step per qubit)",
         "(b) idle-frequency search: population annealing with crossover,\n"
         "then single-move descent", result.losses.single_qubit),
        (ax_tq, "two_qubit", "pass over every coupler's window",
         f"(c) coupler-frequency search: coordinate descent in 1 MHz steps\nstart: {start}",
         result.losses.two_qubit))
    for ax, key, xlabel, title, end_loss in panels:
        def trace(r: Any, key: str = key) -> Any:
            return r.single_qubit_trace if key == "single_qubit" else r.two_qubit_trace

        for other in result.restarts:
            if other is not best and trace(other):
                ax.plot(*zip(*trace(other)), color="grey", lw=0.8, alpha=0.6)
        if many:
            ax.plot([], [], color="grey", lw=0.8, label="other restarts")
        ax.set_title(title, fontsize=10)
        ax.set_xlabel(xlabel)
        ax.set_ylabel("best loss so far")
        ax.grid(True, which="both", alpha=0.3)
        if best is None or not trace(best) or end_loss is None:
            ax.text(0.5, 0.5, "not reached", transform=ax.transAxes, ha="center")
            continue
        points = trace(best)
        ax.plot(*zip(*points), color="tab:blue", lw=2,
                label=f"{'best restart' if many else 'search'} (seed {result.seed})")
        end = points[-1][0]
        ax.plot([end], [end_loss], "o", color="tab:blue")
        ax.annotate(f"{end_loss:.4e}", (end, end_loss), xytext=(0, 12),
                    textcoords="offset points", ha="right", fontsize=9, color="tab:blue",
                    path_effects=[patheffects.withStroke(linewidth=3, foreground="white")])
        if min(y for _, y in points) > 0:
            ax.set_yscale("log")
        ax.legend(fontsize=8, loc="upper right")
    lo = result.losses
    if lo.random_allowed_baseline is not None and result.losses.single_qubit:
        # The uniform-in-range baseline pays the not-allowed penalty and lies far above
        # everything else: it is named in the legend rather than drawn.
        ax_sq.axhline(lo.random_allowed_baseline, color="tab:orange", ls="--", lw=1.5,
                      label=f"random allowed baseline {lo.random_allowed_baseline:.3e}")
        if lo.random_baseline is not None:
            ax_sq.plot([], [], " ", label=f"random baseline {lo.random_baseline:.3e} "
                                          "(off scale)")
        found = [r.single_qubit for r in result.restarts if r.single_qubit]
        starts = [y for r in result.restarts for _, y in r.single_qubit_trace[:1]]
        ax_sq.set_ylim(0.85 * min(found), 1.4 * max([lo.random_allowed_baseline, *starts]))
        ax_sq.legend(fontsize=8, loc="upper right")


def draw_allocation(result: AllocationResult, *, label: str | None = None) -> Figure:
    """A result as one figure: the chip (see draw_chip) and the loss traces of its searches
    (see draw_search). `label` names the chip in the title (default: its qubit-data file)."""
    rows, cols = result.shape
    small = rows * cols <= ANNOTATED_MAX_QUBITS
    fig = _new_figure((13, 11) if small else (14, 12))
    gs = fig.add_gridspec(2, 2, width_ratios=[1.25, 1.0] if small else [1.3, 1.0], **MARGINS)
    draw_chip(ChipView.of_result(result), figure=fig, region=gs[:, 0])
    draw_search(fig.add_subplot(gs[0, 1]), fig.add_subplot(gs[1, 1]), result)
    if label is None:
        label = Path(result.data["qubit_data"]).name if result.data else "a chip"
    fig.suptitle(f"Frequency allocation of {label} ({rows} x {cols}): single-qubit loss "
                 f"{_loss(result.losses.single_qubit)}, two-qubit loss "
                 f"{_loss(result.losses.two_qubit)}", fontsize=12)
    return fig


def _loss(value: float | None) -> str:
    return "not found" if value is None else f"{value:.4e}"


def save_picture(result: AllocationResult, path: str | os.PathLike[str], *,
                 dpi: int = 110) -> None:
    """Draws the result (see draw_allocation) into an image file, of the format its suffix names
    (PNG without one). The file is written atomically (a complete picture or none; see
    outputs.atomic_file), its directory made when missing inside the current directory."""
    from .outputs import atomic_file

    figure = draw_allocation(result)
    with atomic_file(path, "picture") as tmp:
        figure.savefig(tmp, dpi=dpi, format=Path(path).suffix.lstrip(".").lower() or "png")
