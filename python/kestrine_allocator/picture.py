"""Pictures of an allocation, with matplotlib's object-oriented API (no pyplot state).

draw_chip draws any assignment of any chip. A small chip is drawn as its grid: each qubit a
circle coloured by its single-qubit error with its idle frequency written in it, each coupler a
line coloured by its two-qubit error with its gate frequency beside it. A large chip is drawn as
heat maps, the qubits and the couplers on panels of their own. Both error scales are
logarithmic and run from light (good) to dark (bad), each with its colour bar. Qubits the chip
does not use, couplers without a gate frequency and the qubits a re-allocation freed or moved
have marks of their own, named in a legend.

draw_allocation adds the loss traces of the searches. The figures made here display themselves
in a notebook (they carry a _repr_png_), and png_bytes gives a result's picture as PNG."""
from __future__ import annotations

import functools
import io
import math
import os
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .chip import qindex, qname
from .result import N_WORST, AllocationResult, n_couplers

if TYPE_CHECKING:
    import KestrineCore as K
    from matplotlib.artist import Artist
    from matplotlib.axes import Axes
    from matplotlib.colors import Colormap, Normalize
    from matplotlib.figure import Figure
    from matplotlib.gridspec import SubplotSpec

ANNOTATED_MAX_QUBITS = 120   # larger chips are drawn as heat maps, without per-qubit text
FREQUENCY_MAP = "viridis"
# Both error maps run from light (low error) to dark (high error).
QUBIT_ERROR_MAP = "magma_r"
COUPLER_ERROR_MAP = "YlGnBu"
COUPLER_MAP_FROM = 0.15          # its palest end left out, which would vanish on white
UNUSED_COLOUR = "#a6a6a6"        # a qubit the chip does not use
UNASSIGNED_COLOUR = "#e31a1c"    # a coupler between used qubits that has no gate frequency
UNSEARCHED_COLOUR = "#d4d4d4"    # a coupler between used qubits that was given none
FREED_COLOUR = "#1f77b4"         # a qubit a re-allocation re-optimised
WORST_COLOUR = "red"
NO_VALUE_COLOUR = "#eeeeee"      # an error the result does not hold
# Above this many couplers the coupler heat map is an image of the doubled grid rather than
# one diamond per coupler (those of a 300 x 300 chip take 3 s and 250 MB to draw).
DIAMONDS_MAX_COUPLERS = 200_000
MOVES_LISTED = 4                 # moved qubits the heat maps' legend names
# Heat maps show each cell as it is when there is room, and are filtered when they have more
# cells than pixels (sampling every n-th cell would draw a moire pattern instead).
SAMPLING = "antialiased"

Floats = npt.NDArray[np.float64]


@dataclass(frozen=True)
class ChipView:
    """An assignment of a chip as a picture needs it: by qubit index and coupler id."""

    shape: tuple[int, int]
    idle: dict[int, float]               # idle frequency of each used qubit
    qubit_errors: dict[int, float]
    gates: dict[int, float]              # gate frequency of each assigned coupler
    coupler_errors: dict[int, float]
    unassigned: tuple[int, ...] = ()     # couplers between used qubits with no gate frequency
    free: tuple[int, ...] = ()           # qubits a re-allocation re-optimised
    # The former idle frequency of each qubit a re-allocation moved (NaN: the start had none).
    previous: dict[int, float] = field(default_factory=dict)

    @classmethod
    def of_result(cls, result: AllocationResult) -> ChipView:
        """The view of a result: its frequencies and errors, and for a re-allocation the qubits
        it freed and their previous frequencies."""
        c = result.changed
        free = () if c is None or c.free is None else tuple(qindex(n) for n in c.free)
        previous = {} if c is None else {qindex(n): c.previous_qubits.get(n, math.nan)
                                         for n in c.qubits}
        return cls(result.shape, {qindex(n): f for n, f in result.qubits.items()},
                   {qindex(n): e for n, e in result.qubit_errors.items()},
                   dict(result.couplers), dict(result.coupler_errors),
                   tuple(result.unassigned_couplers), free, previous)

    @classmethod
    def of_assignment(cls, chip: K.ChipError, qubit_freqs: Sequence[float],
                      coupler_freqs: Sequence[float] | None = None) -> ChipView:
        """Any assignment of a chip (one idle frequency per used qubit, one gate frequency per
        coupler or none; -1 leaves a coupler unassigned), scored by the model functions.
        Leaves it assigned to the chip."""
        import KestrineCore as K

        used = [i for i, q in enumerate(chip.qubits) if q.used]
        chip.assign_qubit_frequencies(list(qubit_freqs))
        qerr = K.SingleQubitEvaluator(chip, list(qubit_freqs)).breakdown().qubit_err_list
        gates: dict[int, float] = {}
        cerr: dict[int, float] = {}
        unassigned: tuple[int, ...] = ()
        if coupler_freqs is not None:
            chip.assign_coupler_frequencies(list(coupler_freqs))
            errors = K.twoq_err_model(chip, [], True)[1].coupler_err_list
            gates = {k: f for k, f in enumerate(coupler_freqs) if f >= 0}
            cerr = {k: errors[k] for k in gates}
            a, b = _pair_arrays((chip.H, chip.W))
            is_used = np.zeros(chip.H * chip.W, dtype=bool)
            is_used[used] = True
            unassigned = tuple(int(k) for k in np.flatnonzero(is_used[a] & is_used[b])
                               if int(k) not in gates)
        return cls((chip.H, chip.W), dict(zip(used, qubit_freqs)),
                   {i: qerr[i] for i in used}, gates, cerr, unassigned)


# ------------------------------------------------------------------- helpers --
def _pair_arrays(shape: tuple[int, int]) -> tuple[npt.NDArray[np.intp], npt.NDArray[np.intp]]:
    """The two qubit indices of every coupler, by coupler id (chip.coupler_pairs, as arrays)."""
    cols = shape[1]
    row, offset = np.divmod(np.arange(n_couplers(shape)), 2 * cols - 1)
    right = offset < cols - 1
    a = np.where(right, row * cols + offset, row * cols + offset - (cols - 1))
    return a, np.where(right, a + 1, a + cols)


@dataclass(frozen=True)
class _Couplers:
    """The couplers of a view sorted by what they show, as arrays of coupler ids."""

    a: npt.NDArray[np.intp]         # the qubits of every coupler
    b: npt.NDArray[np.intp]
    assigned: npt.NDArray[np.intp]  # with a gate frequency
    unassigned: npt.NDArray[np.intp]  # between used qubits, without one the model accepts
    unsearched: npt.NDArray[np.intp]  # between used qubits, never given one
    to_unused: npt.NDArray[np.intp]   # touching a qubit the chip does not use

    @classmethod
    def of(cls, view: ChipView) -> _Couplers:
        rows, cols = view.shape
        a, b = _pair_arrays(view.shape)
        used = np.zeros(rows * cols, dtype=bool)
        used[list(view.idle)] = True
        kind = np.where(used[a] & used[b], 2, 3)
        kind[[k for k in view.unassigned if kind[k] == 2]] = 1
        kind[list(view.gates)] = 0
        return cls(a, b, *(np.flatnonzero(kind == i) for i in range(4)))


def _log_norm(values: npt.ArrayLike) -> Normalize | None:
    """A log scale over the positive finite values (None without any)."""
    from matplotlib.colors import LogNorm

    positive = np.asarray(values, dtype=float)
    positive = positive[np.isfinite(positive) & (positive > 0)]
    if not positive.size:
        return None
    low, high = float(positive.min()), float(positive.max())
    if low == high:   # one value: a scale a factor of two either side
        low, high = low / 2, high * 2
    return LogNorm(vmin=low, vmax=high, clip=True)


def _error_map(name: str, start: float = 0.0) -> Colormap:
    """The colour map `name` from `start` (a fraction of it) on, grey for unknown values."""
    from matplotlib import colormaps
    from matplotlib.colors import ListedColormap

    cmap = colormaps[name]
    if start:
        cmap = ListedColormap(cmap(np.linspace(start, 1.0, 256)), name=f"{name} from {start}")
    return cmap.with_extremes(bad=NO_VALUE_COLOUR)


def _values(errors: Mapping[int, float], keys: Sequence[int] | npt.NDArray[np.intp],
            norm: Normalize | None) -> Floats:
    """The errors of `keys` (NaN where unknown), zero raised to the bottom of the scale."""
    out = np.array([errors.get(int(k), math.nan) for k in keys], dtype=float)
    if norm is not None and norm.vmin is not None:
        out[out <= 0] = norm.vmin
    return out


def _worst(errors: Mapping[int, float], n: int = N_WORST) -> list[int]:
    return sorted(errors, key=lambda k: errors[k], reverse=True)[:n]


def _figure_png(figure: Figure, dpi: float | None = None) -> bytes:
    buffer = io.BytesIO()
    figure.savefig(buffer, format="png", dpi=dpi if dpi is not None else figure.dpi)
    return buffer.getvalue()


def _new_figure(size: tuple[float, float]) -> Figure:
    from matplotlib.figure import Figure

    # Fixed margins rather than a layout engine: constrained layout measured every label twice
    # and took longer than the drawing itself.
    figure = Figure(figsize=size)
    # IPython shows an object through its _repr_png_: the figure displays itself in a notebook
    # without a backend, pyplot or %matplotlib.
    setattr(figure, "_repr_png_", functools.partial(_figure_png, figure))
    return figure


# Margins of a figure's grid, in figure fractions.
MARGINS = {"left": 0.05, "right": 0.97, "bottom": 0.06, "top": 0.92, "wspace": 0.25,
           "hspace": 0.3}

Box = tuple[float, float, float, float]     # left, bottom, width, height in inches


class _Frame:
    """Places axes in inches inside a region of a figure."""

    def __init__(self, fig: Figure, region: SubplotSpec) -> None:
        self.fig = fig
        self.w, self.h = fig.get_figwidth(), fig.get_figheight()
        box = region.get_position(fig)
        self.region: Box = (box.x0 * self.w, box.y0 * self.h, box.width * self.w,
                            box.height * self.h)

    def fit(self, space: Box, aspect: float) -> Box:
        """The largest box of width / height `aspect` centred in `space`."""
        x, y, w, h = space
        if w > h * aspect:
            return x + (w - h * aspect) / 2, y, h * aspect, h
        return x, y + (h - w / aspect) / 2, w, w / aspect

    def axes(self, box: Box) -> Axes:
        x, y, w, h = box
        return self.fig.add_axes((x / self.w, y / self.h, max(w, 0.01) / self.w,
                                  max(h, 0.01) / self.h))

    def colour_bar(self, mappable: Any, box: Box, label: str, *, left: bool = False) -> None:
        from matplotlib.colors import LogNorm
        from matplotlib.ticker import FuncFormatter, NullFormatter, NullLocator

        bar = self.fig.colorbar(mappable, cax=self.axes(box))
        norm = mappable.norm
        if isinstance(norm, LogNorm) and norm.vmin is not None and norm.vmax is not None:
            # A log scale that spans less than a decade gets labels all along it too.
            bar.set_ticks(_log_ticks(norm.vmin, norm.vmax))
            bar.ax.yaxis.set_major_formatter(FuncFormatter(_power_of_ten))
            bar.ax.yaxis.set_minor_locator(NullLocator())
            bar.ax.yaxis.set_minor_formatter(NullFormatter())
        bar.set_label(label, fontsize=9)
        bar.ax.tick_params(labelsize=8)
        if left:
            bar.ax.yaxis.set_ticks_position("left")
            bar.ax.yaxis.set_label_position("left")

    def legend(self, handles: list[Artist], x: float, top: float, ncol: int) -> None:
        if handles:
            self.fig.legend(handles=handles, loc="upper center", ncol=ncol, fontsize=8,
                            bbox_to_anchor=(x / self.w, top / self.h), frameon=False,
                            handlelength=2.6, columnspacing=1.5)


def _log_ticks(low: float, high: float) -> list[float]:
    """Ticks at 1, 2 and 5 times the powers of ten between low and high (every whole multiple
    when that gives fewer than three), and at an end that lies far from them."""
    decades = range(math.floor(math.log10(low)), math.ceil(math.log10(high)) + 1)
    for steps in ((1, 2, 5), (1, 2, 3, 5), range(1, 10)):
        ticks = [m * 10.0**d for d in decades for m in steps if low <= m * 10.0**d <= high]
        if len(ticks) >= 3:
            break
    span = math.log10(high / low)
    for end in (low, high):
        if all(abs(math.log10(end / t)) > 0.2 * span for t in ticks):
            ticks.append(end)
    return sorted(ticks)


def _power_of_ten(value: float, _: object = None) -> str:
    """2e-3 as 2 x 10^-3 (two significant digits), in mathtext."""
    mantissa, exponent = f"{value:.1e}".split("e")
    mantissa = mantissa.removesuffix(".0")
    power = f"10^{{{int(exponent)}}}"
    return f"${power}$" if mantissa == "1" else rf"${mantissa}\times{power}$"


def _legend_columns(handles: Sequence[Artist], width: float, most: int) -> int:
    """The most columns up to `most` in which the legend's entries fit `width` inches."""
    # About 0.065 inch a character at the legend's 8 points, 0.55 inch of mark and spacing.
    entry = 0.55 + 0.065 * max((len(str(h.get_label())) for h in handles), default=0)
    return max(1, min(most, int(width // entry)))


def _legend_height(n_entries: int, ncol: int) -> float:
    return 0.1 + 0.22 * math.ceil(n_entries / ncol) if n_entries else 0.0


def _mark(label: str, **line: Any) -> Artist:
    from matplotlib.lines import Line2D

    return Line2D([], [], label=label, **line)


def _patch(label: str, **style: Any) -> Artist:
    from matplotlib.patches import Patch

    return Patch(label=label, **style)


def _count(n: int, one: str, many: str) -> str:
    return f"{n} {one if n == 1 else many}"


def _ink(rgba: Sequence[float]) -> str:
    """Black or white, whichever reads on the colour."""
    return "black" if 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2] > 0.5 else "white"


def _previous_text(old: float) -> str:
    return f"{old:.0f} ->" if math.isfinite(old) else "new ->"


# ------------------------------------------------------------------- the chip --
def draw_chip(view: ChipView, *, figure: Figure | None = None,
              region: SubplotSpec | None = None) -> Figure:
    """Draws the assignment into `region` of `figure` (by default a new figure of its own):
    annotated when the chip has at most ANNOTATED_MAX_QUBITS qubits, as heat maps otherwise.
    Returns the figure."""
    rows, cols = view.shape
    small = rows * cols <= ANNOTATED_MAX_QUBITS
    if figure is None:
        # Heat maps: three panels 3.5 inches wide, with their titles, labels and legend.
        figure = _new_figure((min(12.0, 4.0 + 0.95 * cols),
                              min(12.0, max(4.5, 2.6 + 0.85 * rows)))
                             if small else
                             (16.0, min(12.0, 1.2 + 3.5 * rows / cols
                                        + _heat_legend_layout(view, 16.0)[1])))
    if region is None:
        region = figure.add_gridspec(1, 1, left=0.02, right=0.98, bottom=0.02, top=0.98)[0]
    if small:
        _draw_annotated(_Frame(figure, region), view)
    else:
        frame = _Frame(figure, region)
        _draw_heat_maps(frame, view, _heat_slots(frame, view),
                        frame.region[0] + frame.region[2] / 2)
    return figure


def _mark_labels(view: ChipView, couplers: _Couplers) -> dict[str, str]:
    """The legend's words for each kind of mark the view has (none for a kind it lacks)."""
    rows, cols = view.shape
    moved = [i for i in view.previous if i in view.idle]
    counts = {"unused": (rows * cols - len(view.idle), "unused qubit", "unused qubits",
                         " (not in the chip's data)"),
              "unassigned": (couplers.unassigned.size, "unassigned coupler",
                             "unassigned couplers", " (no gate frequency the model accepts)"),
              "unsearched": (couplers.unsearched.size, "coupler", "couplers",
                             " given no gate frequency"),
              "to unused": (couplers.to_unused.size, "coupler", "couplers",
                            " to an unused qubit"),
              "freed": (len(view.free), "qubit", "qubits", " freed by the re-allocation"),
              "moved": (len(moved), "qubit", "qubits",
                        " moved (old -> new idle frequency, MHz)")}
    return {kind: _count(n, one, many) + words
            for kind, (n, one, many, words) in counts.items() if n}


def _annotated_legend(view: ChipView, couplers: _Couplers) -> list[Artist]:
    labels = _mark_labels(view, couplers)
    styles: dict[str, dict[str, Any]] = {
        "unused": {"ls": "none", "marker": "o", "ms": 10, "mfc": "white", "mec": UNUSED_COLOUR,
                   "mew": 1.5},
        "unassigned": {"color": UNASSIGNED_COLOUR, "lw": 2, "ls": (0, (3, 2))},
        "unsearched": {"color": UNSEARCHED_COLOUR, "lw": 1.5},
        "to unused": {"color": "grey", "lw": 1, "ls": ":"},
        "freed": {"ls": "none", "marker": "o", "ms": 11, "mfc": "none", "mec": FREED_COLOUR,
                  "mew": 2},
        "moved": {"ls": "none", "marker": r"$\rightarrow$", "ms": 12, "color": "black"}}
    worst = [_mark(f"Q1..Q{min(N_WORST, len(view.qubit_errors))}: the worst single-qubit errors",
                   ls="none", marker="o", ms=10, mfc="white", mec=WORST_COLOUR, mew=2.5)
             ] if view.qubit_errors else []
    if view.coupler_errors:
        worst.append(_mark(f"C1..C{min(N_WORST, len(view.coupler_errors))}: the worst "
                           "two-qubit errors", ls="none", marker="s", ms=8, mfc="black",
                           mec="black"))
    return worst + [_mark(label, **styles[kind]) for kind, label in labels.items()]


def _draw_annotated(frame: _Frame, view: ChipView) -> None:
    """The chip with every qubit's idle frequency and every coupler's gate frequency written
    beside it, qubits and couplers coloured by their errors."""
    from matplotlib import patheffects
    from matplotlib.cm import ScalarMappable
    from matplotlib.collections import LineCollection
    from matplotlib.patches import Circle

    rows, cols = view.shape
    couplers = _Couplers.of(view)
    handles = _annotated_legend(view, couplers)
    # Room, in inches: the title above, tick labels and the legend below, a colour bar with
    # its ticks either side (the qubits' left of the row numbers).
    x, y, w, h = frame.region
    ncol = _legend_columns(handles, w, 2)
    legend_h = _legend_height(len(handles), ncol)
    below = 0.45 + legend_h
    chip = frame.fit((x + 1.45, y + below, w - 2.45, h - below - 0.55),
                     (cols + 0.2) / (rows + 0.2))
    ax = frame.axes(chip)
    cell = 72 * chip[2] / (cols + 0.2)           # points per grid step
    big = min(11.0, max(4.0, 0.18 * cell))       # idle frequencies
    small = min(8.5, max(3.5, 0.135 * cell))     # gate frequencies, names, ranks
    radius = 0.3

    def xy(i: int) -> tuple[float, float]:   # rows top to bottom, columns left to right
        return float(i % cols), float(i // cols)

    def segments(ids: npt.NDArray[np.intp]) -> list[list[tuple[float, float]]]:
        return [[xy(int(couplers.a[k])), xy(int(couplers.b[k]))] for k in ids]

    line_w = 0.12 * cell
    for ids, style in ((couplers.to_unused, {"colors": "grey", "linewidths": 1.0,
                                             "linestyles": ":"}),
                       (couplers.unsearched, {"colors": UNSEARCHED_COLOUR, "linewidths": 1.5}),
                       (couplers.unassigned, {"colors": UNASSIGNED_COLOUR,
                                              "linewidths": max(1.5, 0.05 * cell),
                                              "linestyles": (0, (3, 2))})):
        if ids.size:
            ax.add_collection(LineCollection(segments(ids), zorder=1, **style))
    cnorm = _log_norm(list(view.coupler_errors.values()))
    assigned = couplers.assigned
    if assigned.size:
        lines = LineCollection(segments(assigned),
                               cmap=_error_map(COUPLER_ERROR_MAP, COUPLER_MAP_FROM),
                               norm=cnorm, linewidths=line_w, capstyle="butt", zorder=2,
                               path_effects=[patheffects.Stroke(linewidth=line_w + 1.0,
                                                                foreground="0.35"),
                                             patheffects.Normal()])
        lines.set_array(_values(view.coupler_errors, assigned, cnorm))
        ax.add_collection(lines)
    # Gate frequencies along the couplers, above horizontal ones and right of vertical ones;
    # the ranks of the worst on the other side.
    step = 0.5 * line_w / cell + 0.04
    worst_c = {k: rank for rank, k in enumerate(_worst(view.coupler_errors), 1)}
    for k in assigned:
        a, b = int(couplers.a[k]), int(couplers.b[k])
        (x0, y0), (x1, y1) = xy(a), xy(b)
        mx, my = (x0 + x1) / 2, (y0 + y1) / 2
        across = y0 == y1
        ax.text(mx if across else mx + step, my - step if across else my,
                f"{view.gates[int(k)]:.0f}", fontsize=small, zorder=5,
                rotation=0 if across else 90,
                ha="center" if across else "left", va="bottom" if across else "center")
        if int(k) in worst_c:
            ax.text(mx if across else mx - step, my + step if across else my,
                    f"C{worst_c[int(k)]}", fontsize=small, fontweight="bold", color="white",
                    ha="center" if across else "right", va="top" if across else "center",
                    zorder=6, bbox={"boxstyle": "round,pad=0.12", "fc": "black", "ec": "none"})

    qnorm = _log_norm(list(view.qubit_errors.values()))
    qmap = _error_map(QUBIT_ERROR_MAP)
    worst_q = {i: rank for rank, i in enumerate(_worst(view.qubit_errors), 1)}
    freed = set(view.free)
    for i in range(rows * cols):
        x0, y0 = xy(i)
        ax.text(x0 - 0.36, y0 - 0.36, qname(i), ha="center", va="center", fontsize=small,
                color="dimgrey", zorder=5)
        if i not in view.idle:
            ax.add_patch(Circle((x0, y0), radius, fc="white", ec=UNUSED_COLOUR, lw=1.5,
                                ls=(0, (3, 2)), zorder=3))
            ax.text(x0, y0, "unused", ha="center", va="center", fontsize=small,
                    color="dimgrey", zorder=4)
            continue
        error = _values(view.qubit_errors, [i], qnorm)[0]
        rgba = qmap(qnorm(error) if qnorm is not None and math.isfinite(error) else np.nan)
        ring = i in worst_q
        ax.add_patch(Circle((x0, y0), radius, fc=rgba, zorder=3,
                            ec=WORST_COLOUR if ring else "black", lw=3 if ring else 0.6))
        if i in freed:
            ax.add_patch(Circle((x0, y0), radius + 0.06, fc="none", ec=FREED_COLOUR, lw=2,
                                ls=(0, (2, 1.5)), zorder=3))
        ink = _ink(rgba)
        if i in view.previous:   # moved: the old frequency above the new
            ax.text(x0, y0 - 0.1, _previous_text(view.previous[i]), ha="center",
                    va="center", fontsize=small * 0.95, color=ink, zorder=4)
            ax.text(x0, y0 + 0.08, f"{view.idle[i]:.0f}", ha="center", va="center",
                    fontsize=big * 0.9, fontweight="bold", color=ink, zorder=4)
        else:
            ax.text(x0, y0, f"{view.idle[i]:.0f}", ha="center", va="center", fontsize=big,
                    fontweight="bold", color=ink, zorder=4)
        if ring:
            ax.text(x0 + 0.36, y0 + 0.36, f"Q{worst_q[i]}", ha="center", va="center",
                    fontsize=small, fontweight="bold", color="white", zorder=6,
                    bbox={"boxstyle": "round,pad=0.12", "fc": WORST_COLOUR, "ec": "none"})

    ax.set_xlim(-0.6, cols - 0.4)
    ax.set_ylim(rows - 0.4, -0.6)
    ax.set_xticks(range(cols))
    ax.set_yticks(range(rows))
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_title("(a) each qubit's idle frequency and each coupler's gate frequency (MHz),\n"
                 "coloured by their errors", fontsize=10)
    cx, cy, cw, ch = chip
    # As long as their labels even beside a chip one qubit high.
    bar_h = min(max(0.8 * ch, 2.6), h - below - 0.55)
    bar_y = min(max(cy + (ch - bar_h) / 2, y + below), y + h - 0.55 - bar_h)
    if qnorm is not None:
        frame.colour_bar(ScalarMappable(norm=qnorm, cmap=qmap), (cx - 0.7, bar_y, 0.16, bar_h),
                         "single-qubit error (darker: worse)", left=True)
    if assigned.size and cnorm is not None:
        frame.colour_bar(lines, (cx + cw + 0.1, bar_y, 0.16, bar_h),
                         "two-qubit error (darker: worse)")
    frame.legend(handles, x + w / 2, cy - 0.42, ncol)


def _boundary(cells: Sequence[int], shape: tuple[int, int]) -> list[list[tuple[float, float]]]:
    """The outline of a set of grid cells (qubit indices): the cell edges no other cell of the
    set shares."""
    cols = shape[1]
    inside = set(cells)
    edges: list[list[tuple[float, float]]] = []
    for i in inside:
        r, c = divmod(i, cols)
        for (dr, dc), edge in (((-1, 0), [(c - 0.5, r - 0.5), (c + 0.5, r - 0.5)]),
                               ((1, 0), [(c - 0.5, r + 0.5), (c + 0.5, r + 0.5)]),
                               ((0, -1), [(c - 0.5, r - 0.5), (c - 0.5, r + 0.5)]),
                               ((0, 1), [(c + 0.5, r - 0.5), (c + 0.5, r + 0.5)])):
            neighbour = (r + dr) * cols + c + dc
            if not (0 <= c + dc < cols and neighbour in inside):
                edges.append(edge)
    return edges


def _heat_legend(view: ChipView, couplers: _Couplers) -> list[Artist]:
    labels = _mark_labels(view, couplers)
    moved = [i for i in view.previous if i in view.idle]
    if moved:
        more = f" and {len(moved) - MOVES_LISTED} more" if len(moved) > MOVES_LISTED else ""
        labels["moved"] += ": " + ", ".join(
            f"{qname(i)} {_previous_text(view.previous[i])} {view.idle[i]:.0f}"
            for i in moved[:MOVES_LISTED]) + more
    if "freed" in labels:
        labels["freed"] += " (outlined)"
    styles: dict[str, dict[str, Any]] = {
        "unused": {"facecolor": UNUSED_COLOUR},
        "unassigned": {"facecolor": UNASSIGNED_COLOUR},
        "unsearched": {"facecolor": UNSEARCHED_COLOUR},
        "to unused": {"facecolor": "white", "edgecolor": "grey", "linewidth": 0.8},
        "freed": {"facecolor": "none", "edgecolor": FREED_COLOUR, "linewidth": 2}}
    return [_mark(label, ls="none", marker="x", ms=6, mew=1.5, color="white", mec="black")
            if kind == "moved" else _patch(label, **styles[kind])
            for kind, label in labels.items()]


def _doubled_extent(rows: int, cols: int) -> tuple[float, float, float, float]:
    """Where the doubled grid's image lies, in qubit units."""
    return (-0.25, cols - 0.75, rows - 0.75, -0.25)


def _coupler_map(ax: Axes, view: ChipView, couplers: _Couplers,
                 norm: Normalize | None) -> Any:
    """The couplers' panel: each coupler the diamond between its two qubits and the two
    corners beside it, so that the couplers tile the chip (on a very large chip, the cell of the
    doubled grid between them: qubit (r, c) at (2r, 2c)). Returns what the colour bar reads."""
    from matplotlib.cm import ScalarMappable
    from matplotlib.collections import PolyCollection

    rows, cols = view.shape
    cmap = _error_map(COUPLER_ERROR_MAP, COUPLER_MAP_FROM)
    if couplers.a.size - couplers.to_unused.size > DIAMONDS_MAX_COUPLERS:
        # The doubled grid. A qubit's place and the corner between four qubits take the mean
        # (in log) of the couplers beside them, as the diamonds would cover them; white is
        # what no coupler touches.
        spot = (couplers.a // cols + couplers.b // cols, couplers.a % cols + couplers.b % cols)
        logs = np.full((2 * rows - 1, 2 * cols - 1), np.nan)
        if norm is not None:
            ids = couplers.assigned
            logs[spot[0][ids], spot[1][ids]] = np.log(_values(view.coupler_errors, ids, norm))
        around = np.pad(logs, 1, constant_values=np.nan)
        around = np.stack([around[:-2, 1:-1], around[2:, 1:-1], around[1:-1, :-2],
                           around[1:-1, 2:]])
        known = np.isfinite(around)
        count = known.sum(axis=0)
        mean = np.where(known, around, 0.0).sum(axis=0) / np.maximum(count, 1)
        gaps = np.zeros(logs.shape, dtype=bool)
        gaps[0::2, 0::2] = gaps[1::2, 1::2] = True
        logs[gaps & (count > 0)] = mean[gaps & (count > 0)]
        grid = np.full(logs.shape + (4,), 255, dtype=np.uint8)
        if norm is not None:
            grid[np.isfinite(logs)] = cmap(norm(np.exp(logs[np.isfinite(logs)])), bytes=True)
        for ids, colour in ((couplers.unassigned, UNASSIGNED_COLOUR),
                            (couplers.unsearched, UNSEARCHED_COLOUR)):
            grid[spot[0][ids], spot[1][ids]] = _rgba_bytes(colour)
        ax.imshow(grid, extent=_doubled_extent(rows, cols), interpolation=SAMPLING)
        return ScalarMappable(norm=norm, cmap=cmap)

    def diamonds(ids: npt.NDArray[np.intp]) -> Floats:
        a, b = couplers.a[ids], couplers.b[ids]
        ends = np.stack([np.stack([a % cols, a // cols], -1), np.stack([b % cols, b // cols], -1)],
                        1).astype(float)
        middle = ends.mean(axis=1)
        d = ends[:, 1] - ends[:, 0]
        side = 0.5 * np.stack([-d[:, 1], d[:, 0]], -1)
        return np.stack([ends[:, 0], middle + side, ends[:, 1], middle - side], 1)

    shapes = PolyCollection(list(diamonds(couplers.assigned)), cmap=cmap, norm=norm,
                            edgecolors="face", linewidths=0.2)
    shapes.set_array(_values(view.coupler_errors, couplers.assigned, norm))
    ax.add_collection(shapes)
    for ids, colour in ((couplers.unassigned, UNASSIGNED_COLOUR),
                        (couplers.unsearched, UNSEARCHED_COLOUR)):
        if ids.size:
            ax.add_collection(PolyCollection(list(diamonds(ids)), facecolors=colour,
                                             edgecolors="face", linewidths=0.2))
    return shapes


def _unused_nodes(ax: Axes, view: ChipView) -> None:
    """Unused qubits as grey squares where their couplers meet, on the doubled grid."""
    rows, cols = view.shape
    unused = np.ones(rows * cols, dtype=bool)
    unused[list(view.idle)] = False
    nodes = np.zeros((2 * rows - 1, 2 * cols - 1, 4), dtype=np.uint8)
    nodes[0::2, 0::2][unused.reshape(rows, cols)] = _rgba_bytes(UNUSED_COLOUR)
    ax.imshow(nodes, extent=_doubled_extent(rows, cols), interpolation=SAMPLING, zorder=3)


def _rgba_bytes(colour: str) -> npt.NDArray[np.uint8]:
    from matplotlib.colors import to_rgba

    return np.array([round(255 * v) for v in to_rgba(colour)], dtype=np.uint8)


def _heat_legend_layout(view: ChipView, width: float) -> tuple[int, float]:
    """The columns of the heat maps' legend across `width` inches, and its height."""
    handles = _heat_legend(view, _Couplers.of(view))
    ncol = _legend_columns(handles, width, 3)
    return ncol, _legend_height(len(handles), ncol)


def _heat_slots(frame: _Frame, view: ChipView) -> list[Box]:
    """The region as three slots side by side, above the legend."""
    x, y, w, h = frame.region
    below = _heat_legend_layout(view, w)[1]
    return [(x + n * w / 3, y + below, w / 3, h - below) for n in range(3)]


def _draw_heat_maps(frame: _Frame, view: ChipView, slots: Sequence[Box],
                    legend_x: float) -> None:
    """A large chip as heat maps in three slots (inches): each qubit's single-qubit error,
    each coupler's two-qubit error (between the qubits' places) and each qubit's idle
    frequency, with the legend under the first two, centred at `legend_x`. The worst qubits
    and couplers are labelled."""
    from matplotlib import patheffects
    from matplotlib.collections import LineCollection
    from matplotlib.colors import ListedColormap

    rows, cols = view.shape
    couplers = _Couplers.of(view)
    extent = (-0.5, cols - 0.5, rows - 0.5, -0.5)
    freq = np.full(rows * cols, np.nan)
    qerr = np.full(rows * cols, np.nan)
    unused = np.ones(rows * cols)
    for i, f in view.idle.items():
        freq[i], unused[i] = f, np.nan
    qnorm = _log_norm(list(view.qubit_errors.values()))
    known = [i for i in view.qubit_errors if i in view.idle]
    qerr[known] = _values(view.qubit_errors, known, qnorm)
    cnorm = _log_norm(list(view.coupler_errors.values()))
    moved = [i for i in view.previous if i in view.idle]
    outline = _boundary(view.free, view.shape)
    panels = []
    for n, slot in enumerate(slots):
        # Room for the row numbers left, the colour bar right, the title above and the column
        # numbers below.
        sx, sy, sw, sh = slot
        box = frame.fit((sx + 0.6, sy + 0.5, sw - 1.75, sh - 0.95), cols / rows)
        ax = frame.axes(box)
        panels.append(ax)
        bar = (box[0] + box[2] + 0.12, box[1] + 0.1 * box[3], 0.16, 0.8 * box[3])
        if n == 0:
            im = ax.imshow(qerr.reshape(rows, cols), cmap=_error_map(QUBIT_ERROR_MAP),
                           norm=qnorm, extent=extent, interpolation=SAMPLING)
            if qnorm is not None:
                frame.colour_bar(im, bar, "single-qubit error (darker: worse)")
            for rank, i in enumerate(_worst(view.qubit_errors), 1):
                ax.annotate(f"Q{rank}", (i % cols, i // cols), xytext=(3, 3),
                            textcoords="offset points", fontsize=7, color="white",
                            fontweight="bold", zorder=6,
                            bbox={"boxstyle": "round,pad=0.1", "fc": WORST_COLOUR,
                                  "ec": "none"})
        elif n == 1:
            shapes = _coupler_map(ax, view, couplers, cnorm)
            _unused_nodes(ax, view)
            if cnorm is not None and couplers.assigned.size:
                frame.colour_bar(shapes, bar, "two-qubit error (darker: worse)")
            for rank, k in enumerate(_worst(view.coupler_errors), 1):
                a, b = int(couplers.a[k]), int(couplers.b[k])
                ax.annotate(f"C{rank}", ((a % cols + b % cols) / 2, (a // cols + b // cols) / 2),
                            xytext=(3, 3), textcoords="offset points", fontsize=7,
                            color="white", fontweight="bold", zorder=6,
                            bbox={"boxstyle": "round,pad=0.1", "fc": "black", "ec": "none"})
        else:
            im = ax.imshow(freq.reshape(rows, cols), cmap=FREQUENCY_MAP, extent=extent,
                           interpolation=SAMPLING)
            frame.colour_bar(im, bar, "idle frequency (MHz)")
            if moved:
                ax.plot([i % cols for i in moved], [i // cols for i in moved], "x", ms=6,
                        mew=1.5, color="white", mec="black", zorder=5)
        if n != 1:
            ax.imshow(unused.reshape(rows, cols), cmap=ListedColormap([UNUSED_COLOUR]),
                      extent=extent, interpolation=SAMPLING)
        if outline:
            ax.add_collection(LineCollection(
                outline, colors=FREED_COLOUR, linewidths=1.5, zorder=4,
                path_effects=[patheffects.withStroke(linewidth=3.5, foreground="white")]))
        ax.set_title(("(a) single-qubit error of each qubit",
                      "(b) two-qubit error of each coupler",
                      "(c) idle frequency of each qubit")[n], fontsize=10)
        ax.set_xlim(-0.5, cols - 0.5)
        ax.set_ylim(rows - 0.5, -0.5)
        ax.set_xlabel("column")
        ax.set_ylabel("row")
        ax.tick_params(labelsize=8)
    bottom = min(ax.get_position().y0 for ax in panels[:2]) * frame.h
    frame.legend(_heat_legend(view, couplers), legend_x, bottom - 0.45,
                 _heat_legend_layout(view, frame.region[2])[0])


# ------------------------------------------------------------------ searches --
def draw_search(ax_sq: Axes, ax_tq: Axes, result: AllocationResult, *,
                letters: tuple[str, str] = ("b", "c")) -> None:
    """The best loss so far against the effort, for every restart (the best one in colour):
    the idle-frequency search on ax_sq and the coupler search on ax_tq, their titles
    lettered `letters`."""
    from matplotlib import patheffects

    best = result.best_restart
    many = len(result.restarts) > 1
    start = "the previous result" if result.changed else "each coupler 30 MHz below its lower qubit"
    panels = (
        (ax_sq, "single_qubit", "heat-bath sweep (one step per qubit)",
         f"({letters[0]}) idle-frequency search: population annealing with crossover,\n"
         "then single-move descent", result.losses.single_qubit),
        (ax_tq, "two_qubit", "pass over every coupler's window",
         f"({letters[1]}) coupler-frequency search: coordinate descent in 1 MHz steps\n"
         f"start: {start}", result.losses.two_qubit))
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
    bound = result.bound if result.bound is not None and result.bound.loss > 0 else None
    if bound is not None and lo.single_qubit:
        ax_sq.axhline(bound.loss, color="tab:green", ls=":", lw=1.5,
                      label=f"{bound.headline()}: no allocation lies below")
        ax_sq.legend(fontsize=8, loc="upper right")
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
        if bound is not None:
            found.append(bound.loss)
        ax_sq.set_ylim(0.85 * min(found), 1.4 * max([lo.random_allowed_baseline, *starts]))
        ax_sq.legend(fontsize=8, loc="upper right")


# ------------------------------------------------------------------- figures --
def draw_allocation(result: AllocationResult, *, label: str | None = None) -> Figure:
    """A result as one figure: the chip (see draw_chip) and the loss traces of its searches
    (see draw_search). `label` names the chip in the title (default: its qubit-data file).
    In a notebook the figure shows itself."""
    rows, cols = result.shape
    view = ChipView.of_result(result)
    if label is None:
        data = result.data or {}
        label = Path(data["qubit_data"]).name if "qubit_data" in data else "a chip"
    title = _title(result, label)
    small = rows * cols <= ANNOTATED_MAX_QUBITS
    fig = _new_figure((14.5, 12.0) if small else (18.0, 15.0))
    # Each line of the title past the first pushes the panels down.
    top = MARGINS["top"] - 0.24 * title.count("\n") / fig.get_figheight()
    if small:
        gs = fig.add_gridspec(2, 2, width_ratios=[1.4, 1.0], **{**MARGINS, "top": top})
        draw_chip(view, figure=fig, region=gs[:, 0])
        draw_search(fig.add_subplot(gs[0, 1]), fig.add_subplot(gs[1, 1]), result)
    else:
        # The error maps side by side across the top, the idle frequencies beside the
        # searches below.
        gs = fig.add_gridspec(2, 3, height_ratios=[1.8, 1.0],
                              **{**MARGINS, "top": top + 0.035, "bottom": 0.045,
                                 "hspace": 0.13})
        frame = _Frame(fig, gs[0, :])
        x, y, w, h = frame.region
        below = _heat_legend_layout(view, w)[1]
        x3, y3, w3, h3 = _Frame(fig, gs[1, 0]).region
        _draw_heat_maps(frame, view, [(x, y + below, w / 2, h - below),
                                      (x + w / 2, y + below, w / 2, h - below),
                                      (x3 - 0.6, y3 - 0.5, w3 + 0.6, h3 + 0.95)],
                        x + w / 2)
        draw_search(fig.add_subplot(gs[1, 1]), fig.add_subplot(gs[1, 2]), result,
                    letters=("d", "e"))
    # The title carries names and messages from the data: drawn as they are, never as
    # mathtext, with "?" for what the font cannot draw.
    fig.suptitle(_drawable(title), fontsize=12, parse_math=False)
    return fig


@functools.cache
def _glyphs() -> frozenset[int]:
    from matplotlib.font_manager import FontProperties, findfont, get_font

    return frozenset(get_font(findfont(FontProperties())).get_charmap())


def _drawable(text: str) -> str:
    glyphs = _glyphs()
    return "".join(c if c == "\n" or (c.isprintable() and ord(c) in glyphs) else "?"
                   for c in text)


def _title(result: AllocationResult, label: str) -> str:
    rows, cols = result.shape
    lines = [f"Frequency allocation of {label} ({rows} x {cols}): single-qubit loss "
             f"{_loss(result.losses.single_qubit)}, two-qubit loss "
             f"{_loss(result.losses.two_qubit)}"]
    if result.bound is not None:
        lines.append(f"{result.bound.headline()} of the single-qubit loss")
    if result.interrupted is not None:
        lines.insert(0, f"INTERRUPTED during the {result.interrupted}: the best allocation "
                        "found before the stop")
    if result.error is not None:
        error = result.error if len(result.error) <= 90 else result.error[:87] + "..."
        lines.insert(0, f"STOPPED BY AN ERROR: {error}")
    c = result.changed
    if c is not None:
        freed = ("every qubit freed" if c.free is None else
                 _count(len(c.free), "qubit", "qubits") + " freed ("
                 + ", ".join(c.requested) + (f" and within {c.radius} steps" if c.radius
                                             else "") + ")")
        lines.append(f"re-allocated from a previous result: {freed}, "
                     f"{_count(len(c.qubits), 'qubit', 'qubits')} and "
                     f"{_count(len(c.couplers), 'coupler', 'couplers')} moved; losses before "
                     f"{c.single_qubit_before:.4e} and {c.two_qubit_before:.4e}")
    return "\n".join(lines)


def _loss(value: float | None) -> str:
    return "not found" if value is None else f"{value:.4e}"


def png_bytes(result: AllocationResult, dpi: int = 80) -> bytes:
    """The result's picture (see draw_allocation) as PNG, at `dpi` dots per inch."""
    return _figure_png(draw_allocation(result), dpi)


def save_picture(result: AllocationResult, path: str | os.PathLike[str], *,
                 dpi: int = 110) -> None:
    """Draws the result (see draw_allocation) into an image file, of the format its suffix names
    (PNG without one). The file is written atomically (a complete picture or none; see
    outputs.atomic_file), its directory made when missing inside the current directory."""
    from .outputs import atomic_file

    figure = draw_allocation(result)
    with atomic_file(path, "picture") as tmp:
        figure.savefig(tmp, dpi=dpi, format=Path(path).suffix.lstrip(".").lower() or "png")
