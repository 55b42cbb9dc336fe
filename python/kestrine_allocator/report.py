"""An interactive report of an allocation: one HTML file that opens offline in any browser.

The chip is drawn with Bokeh: each used qubit a circle at (column, -row), each coupler a small
bar between its two qubits, coloured by their errors on logarithmic scales or, at the press of
a button, by their idle and gate frequencies. Hovering over a qubit or a coupler shows what the
result knows about it; wheel zoom, pan and box zoom stay fluid on a 100 x 100 chip because
everything of a kind is one WebGL glyph over one data source. Qubits the chip does not use and
couplers without a gate frequency are drawn grey and dashed. Beside the chip: the losses, the
breakdown per term, the worst qubits and couplers and the near-collisions.

Bokeh's JavaScript is written into the file (about 2 MB), so it needs no network. Bokeh is an
optional dependency (the "report" extra): importing this module works without it, building a
report raises ImportError."""
from __future__ import annotations

import html
import math
import os
from collections.abc import Iterable, Mapping, Sequence
from dataclasses import dataclass
from pathlib import Path
from typing import TYPE_CHECKING, Any

import numpy as np
import numpy.typing as npt

from .chip import AllocationError, qindex, qname
from .collisions import KINDS
from .outputs import check_writable, write_text_atomically
from .result import N_WORST, TWO_QUBIT_TERMS, AllocationResult, coupler_qubits

if TYPE_CHECKING:
    from bokeh.models import ColorMapper, LayoutDOM
    from bokeh.models.annotations.legends import ColorBar
    from bokeh.plotting import figure as Figure

QUBIT_RADIUS = 0.3          # grid steps
COUPLER_LENGTH = 0.62       # reaches under both circles, so a coupler never floats
COUPLER_WIDTH = 0.2
UNUSED_SIDE = 0.42
PLOT_SIDE = 560             # pixels of the longer side of the chip's frame
MARGIN = 0.6                # grid steps around the chip
PLOT_MIN_SIDE = 240
TABLES_WIDTH = 500
LEGEND_ITEM_WIDTH = 200     # pixels the widest legend entry takes
PARTNERS_SHOWN = 4          # a grid qubit has at most four couplers
COLLISIONS_LISTED = 12      # of each kind; the count says how many more there are
# Larger grids make files of tens of megabytes that a browser opens slowly (a 100 x 100 chip
# makes about 4 MB): the picture and the CSV tables serve them.
MAX_QUBITS = 40_000

# Errors run from light (low) to dark (high), frequencies along viridis: all read in greyscale.
PALETTES = {"qubit_error": "Magma256", "coupler_error": "Cividis256", "frequency": "Viridis256"}
OUTLINE_COLOUR = "#4d4d4d"
UNUSED_COLOUR = "#a6a6a6"
INACTIVE_COLOUR = "#7f7f7f"  # the outline of an unused qubit, a coupler without gate frequency
MOVED_COLOUR = "#1f77b4"
NO_VALUE_COLOUR = "#eeeeee"  # an error the result does not hold
ALERT_COLOUR = "#b2182b"

# Swaps the colour field of both glyphs and shows the matching colour bars. `active` is the
# index of the pressed button: 0 errors, 1 frequencies.
SWAP_COLOURS_JS = """
const by_frequency = this.active == 1
qubits.fill_color = {field: by_frequency ? "idle" : "error",
                     transform: by_frequency ? qubit_frequency : qubit_error}
couplers.fill_color = {field: by_frequency ? "gate" : "error",
                       transform: by_frequency ? coupler_frequency : coupler_error}
for (const bar of error_bars) bar.visible = !by_frequency
for (const bar of frequency_bars) bar.visible = by_frequency
"""

QUBIT_TOOLTIP = """
<div style="font-size: 12px">
<b>@name</b> (row @row, column @col)<br>
idle frequency: @idle{%0.1f} MHz{previous}<br>
single-qubit error: @error{%0.3e}<br>
couplers, worst first:<br><span style="font-family: monospace">@partners{safe}</span>
</div>"""
COUPLER_TOOLTIP = """
<div style="font-size: 12px">
<b>coupler @id</b> (@qubits)<br>
gate frequency: @gate{%0.1f} MHz{previous}<br>
two-qubit error: @error{%0.3e}<br>
<span style="font-family: monospace">{terms}</span>
</div>"""
UNUSED_TOOLTIP = """
<div style="font-size: 12px"><b>@label</b> (row @row, column @col)<br>{why}</div>"""
INACTIVE_TOOLTIP = """
<div style="font-size: 12px"><b>@label</b><br>@status</div>"""


def _bokeh() -> None:
    try:
        import bokeh  # noqa: F401
    except ImportError:
        raise ImportError("the HTML report needs Bokeh, which is not installed (pip install "
                          "'bokeh>=3.3', or the package's 'report' extra)") from None


# --------------------------------------------------------------------- data --
@dataclass(frozen=True)
class _Layer:
    """The columns of one data source, one entry per mark. Numbers are held in 32 bits (the
    file carries them as binary): more digits than the tooltips show."""

    columns: dict[str, Any]

    @property
    def size(self) -> int:
        return len(next(iter(self.columns.values()), ()))


def _floats(values: Iterable[float | None]) -> npt.NDArray[np.float32]:
    return np.array([math.nan if v is None else v for v in values], dtype=np.float32)


def _log_range(values: Iterable[float]) -> tuple[float, float]:
    """The range of a log scale over the positive finite values (a decade when there are
    none, a factor of two either side of a single one). Zero errors take the lowest colour."""
    positive = [v for v in values if math.isfinite(v) and v > 0]
    if not positive:
        return 1e-4, 1e-3
    low, high = min(positive), max(positive)
    return (low / 2, high * 2) if low == high else (low, high)


def _linear_range(values: Iterable[float]) -> tuple[float, float]:
    found = [v for v in values if math.isfinite(v)]
    if not found:
        return 0.0, 1.0
    low, high = min(found), max(found)
    return (low - 1, high + 1) if low == high else (low, high)


def _fmt(value: float | None, spec: str = ".4e") -> str:
    return "-" if value is None or not math.isfinite(value) else format(value, spec)


def _sci(value: float) -> str:
    """An error as the tooltips' printf writes it: 2.846e-2."""
    if not math.isfinite(value):
        return "-"
    mantissa, exponent = f"{value:.3e}".split("e")
    return f"{mantissa}e{int(exponent)}"


def _previous(before: float | None, now: float) -> str:
    if before is None or before < 0:
        return "none (newly assigned)"
    return f"{before:.1f} MHz (moved {now - before:+.1f})"


def _grid_points(index: Sequence[int] | npt.NDArray[np.int64], cols: int) -> dict[str, Any]:
    """x = column and y = -row of qubits by index, with their row and column."""
    row, col = np.divmod(np.asarray(index, dtype=np.int64).reshape(-1), cols)
    return {"x": col.astype(np.float32), "y": -row.astype(np.float32),
            "row": row.astype(np.int32), "col": col.astype(np.int32)}


def _qubit_layers(result: AllocationResult, partners: Mapping[int, str]) -> tuple[
        _Layer, _Layer, _Layer]:
    """The used qubits, the unused ones and the moved ones (drawn once more, ringed)."""
    rows, cols = result.shape
    order = sorted(result.qubits, key=qindex)
    index = [qindex(n) for n in order]
    used = {**_grid_points(index, cols), "name": order,
            "idle": _floats(result.qubits[n] for n in order),
            "error": _floats(result.qubit_errors.get(n) for n in order),
            "partners": [partners.get(i, "none") for i in index]}
    c = result.changed
    if c is not None:
        moved = set(c.qubits)
        used["previous"] = [_previous(c.previous_qubits.get(n), result.qubits[n])
                            if n in moved else "did not move" for n in order]
    is_used = np.zeros(rows * cols, dtype=bool)
    is_used[index] = True
    unused = np.flatnonzero(~is_used)
    unused_layer = {**_grid_points(unused, cols),
                    "label": [qname(int(i)) for i in unused]}
    ringed = [] if c is None else sorted(qindex(n) for n in c.qubits)
    return _Layer(used), _Layer(unused_layer), _Layer(_grid_points(ringed, cols))


def _bars(ends: Sequence[tuple[int, int]], cols: int) -> dict[str, Any]:
    """The centres and sizes of the bars drawn for couplers with these qubit indices."""
    pairs = np.array(ends, dtype=np.int64).reshape(-1, 2)
    row, col = np.divmod(pairs, cols)
    across = row[:, 0] == row[:, 1]
    return {"x": col.mean(axis=1).astype(np.float32),
            "y": -row.mean(axis=1).astype(np.float32),
            "w": np.where(across, COUPLER_LENGTH, COUPLER_WIDTH).astype(np.float32),
            "h": np.where(across, COUPLER_WIDTH, COUPLER_LENGTH).astype(np.float32)}


def _segments(ends: Sequence[tuple[int, int]], cols: int) -> dict[str, Any]:
    """The ends of the lines drawn for couplers with these qubit indices."""
    row, col = np.divmod(np.array(ends, dtype=np.int64).reshape(-1, 2), cols)
    return {"x0": col[:, 0].astype(np.float32), "y0": -row[:, 0].astype(np.float32),
            "x1": col[:, 1].astype(np.float32), "y1": -row[:, 1].astype(np.float32)}


def _inactive(result: AllocationResult) -> list[int]:
    """The couplers between two used qubits that have no gate frequency: those the model gave
    none it accepts, and those a partial result (stopped early) did not reach."""
    rows, cols = result.shape
    used = {qindex(n) for n in result.qubits}
    found = []
    for i in used:
        row, col = divmod(i, cols)
        for j, inside in ((i + 1, col + 1 < cols), (i + cols, row + 1 < rows)):
            if inside and j in used:
                k = result.coupler(qname(i), qname(j))
                if k not in result.couplers:
                    found.append(k)
    return sorted(found)


def _coupler_layers(result: AllocationResult) -> tuple[_Layer, _Layer, dict[int, str]]:
    """The assigned couplers, those between used qubits without a gate frequency, and for each
    used qubit the text of its couplers' errors, worst first."""
    cols = result.shape[1]
    assigned = sorted(result.couplers)
    ends = [coupler_qubits(result.shape, k) for k in assigned]
    errors = [result.coupler_errors.get(k, math.nan) for k in assigned]
    layer: dict[str, Any] = {
        **_bars(ends, cols), "id": np.array(assigned, dtype=np.int32),
        "qubits": [f"{qname(a)}-{qname(b)}" for a, b in ends],
        "gate": _floats(result.couplers[k] for k in assigned), "error": _floats(errors)}
    for term in TWO_QUBIT_TERMS:
        layer[term] = _floats(result.coupler_terms.get(k, {}).get(term) for k in assigned)
    c = result.changed
    if c is not None:
        moved = set(c.couplers)
        layer["previous"] = [_previous(c.previous_couplers.get(k), result.couplers[k])
                             if k in moved else "did not move" for k in assigned]

    inactive = _inactive(result)
    inactive_ends = [coupler_qubits(result.shape, k) for k in inactive]
    gave_up = set(result.unassigned_couplers)
    inactive_layer = {
        **_segments(inactive_ends, cols),
        "label": [f"coupler {k} ({qname(a)}-{qname(b)})" for k, (a, b) in
                  zip(inactive, inactive_ends)],
        "status": ["unassigned: no gate frequency the model accepts" if k in gave_up else
                   "not assigned: the search did not reach it" for k in inactive]}

    touching: dict[int, list[tuple[float, int]]] = {}
    for (a, b), e in zip(ends, errors):
        touching.setdefault(a, []).append((e, b))
        touching.setdefault(b, []).append((e, a))
    # Unscored couplers (NaN) last.
    partners = {i: "<br>".join(f"{qname(j)} {_sci(e)}" for e, j in sorted(
        found, key=lambda t: -t[0] if math.isfinite(t[0]) else math.inf)[:PARTNERS_SHOWN])
        for i, found in touching.items()}
    return _Layer(layer), _Layer(inactive_layer), partners


# ------------------------------------------------------------------- figure --
def _palette(key: str, reverse: bool) -> tuple[str, ...]:
    from bokeh import palettes

    colours: tuple[str, ...] = getattr(palettes, PALETTES[key])
    return colours[::-1] if reverse else colours


def _mappers(layer: _Layer, error_key: str, value: str) -> tuple[ColorMapper, ColorMapper]:
    """The error (log) and frequency (linear) colour maps of a layer."""
    from bokeh.models import LinearColorMapper, LogColorMapper

    errors = layer.columns["error"] if layer.size else np.zeros(0)
    low, high = _log_range(errors.tolist())
    flow, fhigh = _linear_range(layer.columns[value].tolist() if layer.size else [])
    # Magma's and cividis's darkest ends mean the worst errors.
    return (LogColorMapper(palette=_palette(error_key, True), low=low, high=high,
                           nan_color=NO_VALUE_COLOUR),
            LinearColorMapper(palette=_palette("frequency", False), low=flow, high=fhigh,
                              nan_color=NO_VALUE_COLOUR))


def _colour_bar(mapper: ColorMapper, title: str, visible: bool, width: int) -> ColorBar:
    from bokeh.models.annotations.legends import ColorBar

    return ColorBar(color_mapper=mapper, title=title, orientation="horizontal", height=10,
                    width=width, visible=visible, title_text_font_size="11px",
                    major_label_text_font_size="10px", padding=4)


def _frame(shape: tuple[int, int]) -> tuple[tuple[int, int], tuple[float, float]]:
    """The frame's width and height in pixels and the data lengths its ranges span, so that a
    grid step is as long across as down (a narrow chip is padded out to the smallest frame)."""
    rows, cols = shape
    step = PLOT_SIDE / (max(rows, cols) - 1 + 2 * MARGIN)
    pixels = [max(PLOT_MIN_SIDE, round(step * (n - 1 + 2 * MARGIN))) for n in (cols, rows)]
    return (pixels[0], pixels[1]), (pixels[0] / step, pixels[1] / step)


def _hover(renderer: Any, tooltip: str, numbers: Iterable[str]) -> Any:
    from bokeh.models import HoverTool

    return HoverTool(renderers=[renderer], tooltips=tooltip, point_policy="follow_mouse",
                     formatters={f"@{name}": "printf" for name in numbers})


def _chip_figure(result: AllocationResult) -> tuple[Figure, Any]:
    """The chip's figure and the widget that chooses what the colours show."""
    from bokeh.models import (BasicTicker, BoxZoomTool, ColumnDataSource, CustomJS,
                              CustomJSTickFormatter, Range1d, WheelZoomTool)
    from bokeh.models.annotations.legends import Legend, LegendItem
    from bokeh.models.widgets.groups import RadioButtonGroup
    from bokeh.plotting import figure

    rows, cols = result.shape
    couplers, inactive, partners = _coupler_layers(result)
    qubits, unused, moved = _qubit_layers(result, partners)
    (width, height), (x_span, y_span) = _frame(result.shape)
    wheel = WheelZoomTool()
    fig = figure(frame_width=width, frame_height=height, output_backend="webgl",
                 x_range=Range1d(start=(cols - 1 - x_span) / 2, end=(cols - 1 + x_span) / 2),
                 y_range=Range1d(start=-(rows - 1 + y_span) / 2, end=-(rows - 1 - y_span) / 2),
                 tools=["pan", wheel, BoxZoomTool(match_aspect=True), "reset", "save"],
                 active_scroll=wheel, toolbar_location="right",
                 x_axis_label="column", y_axis_label="row")
    fig.xgrid.visible = fig.ygrid.visible = False
    fig.xaxis.ticker = BasicTicker(min_interval=1)
    fig.yaxis.ticker = BasicTicker(min_interval=1)
    # Rows are drawn downwards at y = -row.
    fig.yaxis.formatter = CustomJSTickFormatter(code="return String(-tick)")

    qerr, qfreq = _mappers(qubits, "qubit_error", "idle")
    cerr, cfreq = _mappers(couplers, "coupler_error", "gate")
    csource = ColumnDataSource(couplers.columns)
    # Bokeh's stubs type a legend's renderers too narrowly for a Rect or a Circle.
    # Without outlines: a 100 x 100 chip draws a third faster where WebGL is missing.
    crender: Any = fig.rect("x", "y", "w", "h", source=csource, line_color=None,
                            fill_color={"field": "error", "transform": cerr})
    # Segments have no WebGL path, so these few are drawn on the canvas, where dashes are.
    irender: Any = fig.segment("x0", "y0", "x1", "y1", source=ColumnDataSource(
        inactive.columns), line_color=INACTIVE_COLOUR, line_dash="dashed", line_width=2.5)
    qsource = ColumnDataSource(qubits.columns)
    qrender: Any = fig.circle("x", "y", radius=QUBIT_RADIUS, source=qsource,
                              line_color=OUTLINE_COLOUR, line_width=0.6,
                              fill_color={"field": "error", "transform": qerr})
    urender: Any = fig.rect("x", "y", UNUSED_SIDE, UNUSED_SIDE, source=ColumnDataSource(
        unused.columns), fill_color=UNUSED_COLOUR, fill_alpha=0.5, line_color=INACTIVE_COLOUR,
        line_width=1.0)
    mrender: Any = fig.circle("x", "y", radius=QUBIT_RADIUS * 1.25, source=ColumnDataSource(
        moved.columns), fill_alpha=0, line_color=MOVED_COLOUR, line_width=2.5)
    _label_worst(fig, result, couplers)

    changed = result.changed is not None
    terms = "<br>".join(f"{term:<17s}".replace(" ", "&nbsp;") + f"@{term}{{%0.3e}}"
                        for term in TWO_QUBIT_TERMS)
    fig.add_tools(
        _hover(qrender, QUBIT_TOOLTIP.replace("{previous}", "<br>before: @previous"
                                              if changed else ""), ("idle", "error")),
        _hover(crender, COUPLER_TOOLTIP.replace("{previous}", "<br>before: @previous"
                                                if changed else "").replace("{terms}", terms),
               ("gate", "error", *TWO_QUBIT_TERMS)),
        _hover(urender, UNUSED_TOOLTIP.replace("{why}", _why_unused(result)), ()),
        _hover(irender, INACTIVE_TOOLTIP, ()))

    items = [LegendItem(label=f"{label} ({layer.size})", renderers=[renderer])
             for label, renderer, layer in (
                 ("qubit", qrender, qubits), ("coupler", crender, couplers),
                 ("unused qubit", urender, unused),
                 ("coupler without gate frequency", irender, inactive),
                 ("moved by the re-allocation", mrender, moved)) if layer.size]
    fig.add_layout(Legend(items=items, orientation="horizontal", click_policy="hide",
                          ncols=max(1, min(len(items), width // LEGEND_ITEM_WIDTH)),
                          label_text_font_size="11px", spacing=8), "above")
    bar_width = min(width - 30, 420)
    bars: dict[str, list[ColorBar]] = {"error_bars": [], "frequency_bars": []}
    for layer, error, frequency, what in ((qubits, qerr, qfreq, ("single-qubit", "idle")),
                                          (couplers, cerr, cfreq, ("two-qubit", "gate"))):
        if layer.size:
            bars["error_bars"].append(_colour_bar(error, f"{what[0]} error (darker: worse)",
                                                  True, bar_width))
            bars["frequency_bars"].append(_colour_bar(frequency, f"{what[1]} frequency (MHz)",
                                                      False, bar_width))
    for bar in bars["error_bars"] + bars["frequency_bars"]:
        fig.add_layout(bar, "below")
    choice = RadioButtonGroup(labels=["colour by error", "colour by frequency"], active=0)
    choice.js_on_change("active", CustomJS(args={
        "qubits": qrender.glyph, "couplers": crender.glyph, "qubit_error": qerr,
        "qubit_frequency": qfreq, "coupler_error": cerr, "coupler_frequency": cfreq, **bars},
        code=SWAP_COLOURS_JS))
    return fig, choice


def _why_unused(result: AllocationResult) -> str:
    """Why a qubit of the grid has no idle frequency in the result."""
    if result.ok and result.interrupted is None:
        return "not used by the chip (no qubit data)"
    return "no idle frequency: unused by the chip, or not reached before the run stopped"


def _label_worst(fig: Figure, result: AllocationResult, couplers: _Layer) -> None:
    """Q1, Q2, ... beside the worst qubits and C1, C2, ... on the worst couplers, as the tables
    rank them."""
    from bokeh.models import ColumnDataSource
    from bokeh.models.annotations.labels import LabelSet

    cols = result.shape[1]
    x: list[float] = []
    y: list[float] = []
    text: list[str] = []
    for rank, name in enumerate(result.worst_qubits(), 1):
        row, col = divmod(qindex(name), cols)
        x.append(col + 0.2)
        y.append(-row + 0.2)
        text.append(f"Q{rank}")
    position = {int(k): j for j, k in enumerate(couplers.columns["id"].tolist())}
    for rank, k in enumerate(result.worst_couplers(), 1):
        if k in position:
            x.append(float(couplers.columns["x"][position[k]]))
            y.append(float(couplers.columns["y"][position[k]]))
            text.append(f"C{rank}")
    if text:
        fig.add_layout(LabelSet(x="x", y="y", text="text", source=ColumnDataSource(
            {"x": x, "y": y, "text": text}), text_font_size="10px", text_font_style="bold",
            text_color="white", background_fill_color="black", background_fill_alpha=0.7,
            text_align="center", text_baseline="middle"))


# ------------------------------------------------------------------- tables --
CSS = """
:host { font-family: sans-serif; font-size: 12px; }
h2 { font-size: 17px; margin: 4px 0; }
h3 { font-size: 13px; margin: 12px 0 3px 0; }
table { border-collapse: collapse; }
th, td { padding: 1px 6px; text-align: right; border-bottom: 1px solid #e4e4e4;
         white-space: nowrap; }
.wrap { white-space: normal; text-align: left; }
th { background: #f2f2f2; }
td.text, th.text { text-align: left; }
p { margin: 2px 0; }
.alert { color: %s; font-weight: bold; }
.more { color: #666; }
""" % ALERT_COLOUR


def _table(head: Sequence[str], rows: Iterable[Sequence[Any]], text: Sequence[int] = (0,),
           wrap: int | None = None) -> str:
    """An HTML table, every cell escaped: the columns in `text` left-aligned, the one at
    `wrap` wrapped where it is long."""
    def cells(tag: str, values: Sequence[Any]) -> str:
        kinds = ["wrap" if j == wrap else "text" if j in text else "" for j in range(len(values))]
        return "".join(f'<{tag}{f" class={kind}" * bool(kind)}>{html.escape(str(v))}</{tag}>'
                       for kind, v in zip(kinds, values))

    return ("<table><tr>" + cells("th", head) + "</tr>"
            + "".join(f"<tr>{cells('td', row)}</tr>" for row in rows) + "</table>")


def _loss_rows(result: AllocationResult) -> list[tuple[str, str, str]]:
    lo = result.losses
    rows = [("random baseline (uniform in range)", lo.random_baseline, None),
            ("random baseline (allowed frequencies)", lo.random_allowed_baseline, None),
            ("start (previous result)" if result.changed else "start (random allowed / -30 MHz)",
             lo.single_qubit_start, lo.two_qubit_start)]
    if result.changed is not None:
        rows.append(("previous allocation", result.changed.single_qubit_before,
                     result.changed.two_qubit_before))
    rows += [("optimised", lo.single_qubit, lo.two_qubit),
             ("certified lower bound", None if result.bound is None else result.bound.loss,
              None),
             ("model totals (sums of the errors)", lo.single_qubit_total, lo.two_qubit_total)]
    return [(label, _fmt(one), _fmt(two)) for label, one, two in rows
            if one is not None or two is not None]


def _breakdown(result: AllocationResult) -> str:
    parts = []
    for key, title in (("single_qubit", "single-qubit"), ("two_qubit", "two-qubit")):
        terms = result.breakdown.get(key)
        if not terms:
            continue
        total = sum(terms.values())
        parts.append(_table((f"{title} term", "sum of errors", "share"), [
            (name, _fmt(v), f"{100 * v / total:.1f} %" if total > 0 else "-")
            for name, v in terms.items()]))
    return "<h3>Breakdown per term</h3>" + (
        '<div style="display: flex; gap: 12px; align-items: flex-start">' + "".join(parts)
        + "</div>" if parts else "<p>none</p>")


def _worst(result: AllocationResult) -> str:
    cols = result.shape[1]
    out = []
    if result.qubit_errors:
        out.append(f"<h3>Worst {N_WORST} qubits</h3>" + _table(
            ("", "qubit", "(row, col)", "MHz", "error"),
            [(f"Q{rank}", name, "({}, {})".format(*divmod(qindex(name), cols)),
              f"{result.qubits[name]:.0f}", f"{result.qubit_errors[name]:.3e}")
             for rank, name in enumerate(result.worst_qubits(), 1)], (0, 1, 2)))
    if result.coupler_errors:
        out.append(f"<h3>Worst {N_WORST} couplers</h3>" + _table(
            ("", "id", "qubits", "MHz", "error", "largest term"),
            [(f"C{rank}", k, result.coupler_name(k), f"{result.couplers[k]:.0f}",
              f"{result.coupler_errors[k]:.3e}", _largest_term(result.coupler_terms.get(k)))
             for rank, k in enumerate(result.worst_couplers(), 1)], (0, 2, 5)))
    return "".join(out)


def _largest_term(terms: Mapping[str, float] | None) -> str:
    if not terms:
        return "-"
    name = max(terms, key=lambda t: terms[t])
    return f"{name} {terms[name]:.2e}"


def _collisions(result: AllocationResult) -> str:
    found = result.collisions
    if not found:
        return "<h3>Near-collisions: none</h3>"
    counts = {kind: sum(c.kind == kind for c in found) for kind in KINDS}
    rows = []
    for kind in KINDS:
        rows += [(c.kind, f"{c.detuning_mhz:.0f}", c.detail)
                 for c in [c for c in found if c.kind == kind][:COLLISIONS_LISTED]]
    more = len(found) - len(rows)
    return (f"<h3>Near-collisions: {len(found)} (" + ", ".join(
        f"{n} {kind}" for kind, n in counts.items() if n) + ")</h3>"
        + _table(("kind", "MHz apart", "detail"), rows, (0,), wrap=2)
        + (f'<p class="more">... and {more} more (result.collision_table() lists them '
           "all)</p>" if more > 0 else ""))


def _header(result: AllocationResult, title: str) -> str:
    rows, cols = result.shape
    n_unused = rows * cols - len(result.qubits)
    n_restarts = len(result.restarts)
    lines = [f"<h2>{html.escape(title)}</h2>"]
    alerts = []
    if result.error is not None:
        alerts.append(f"STOPPED BY AN ERROR (what was found before it): {result.error}")
    if result.interrupted is not None:
        alerts.append(f"INTERRUPTED during the {result.interrupted}: the best allocation "
                      "found before the stop")
    alerts += [f"WARNING: {text}" for text in result.warnings]
    lines += [f'<p class="alert">{html.escape(text)}</p>' for text in alerts]
    facts = [f"{rows} x {cols} grid: {len(result.qubits)} used qubits"
             + (f", {n_unused} unused" if n_unused else ""),
             f"{len(result.couplers)} couplers assigned"
             + (f", {len(result.unassigned_couplers)} without a gate frequency the model "
                "accepts" if result.unassigned_couplers else ""),
             f"seed {result.seed}, best of {n_restarts} restart{'s' * (n_restarts != 1)}"]
    lines.append(f"<p>{html.escape('; '.join(facts))}</p>")
    c = result.changed
    if c is not None:
        freed = ("every qubit freed" if c.free is None else
                 f"{len(c.free)} qubits freed (" + ", ".join(c.requested)
                 + (f" and within {c.radius} steps" if c.radius else "") + ")")
        lines.append(f"<p>{html.escape(f'Re-allocated from a previous result: {freed}; ')}"
                     f"{len(c.qubits)} qubits and {len(c.couplers)} couplers moved (the "
                     "moved qubits are ringed).</p>")
    extra = []
    if result.two_qubit_weight:
        extra.append(f"objective: single-qubit loss + {result.two_qubit_weight:g} x "
                     "two-qubit loss")
    if result.constraints is not None and isinstance(result.constraints.get("summary"), str):
        extra.append(f"constraints: {result.constraints['summary']}")
    if result.bound is not None:
        extra.append(result.bound.describe())
    lines += [f"<p>{html.escape(text)}</p>" for text in extra]
    lines.append("<p>Hover over a qubit or a coupler for its details; wheel to zoom, drag to "
                 "pan, click a legend entry to hide its marks.</p>")
    return "".join(lines)


def _tables(result: AllocationResult) -> str:
    parts = ["<h3>Losses (mean error per used qubit, per coupler)</h3>",
             _table(("", "single-qubit", "two-qubit"), _loss_rows(result)),
             _breakdown(result), _worst(result), _collisions(result)]
    if result.notes:
        parts.append("<h3>Notes</h3>" + "".join(f"<p>{html.escape(n)}</p>"
                                                 for n in result.notes))
    return "".join(parts)


# -------------------------------------------------------------------- pages --
def default_title(result: AllocationResult) -> str:
    """The title a report has by default: "Frequency allocation of <chip> (rows x cols)", the
    chip named by its qubit-data file."""
    if result.sample_chip:
        label = "the sample chip"
    elif result.data and result.data.get("qubit_data"):
        label = Path(result.data["qubit_data"]).name
    else:
        label = "a chip"
    rows, cols = result.shape
    return f"Frequency allocation of {label} ({rows} x {cols})"


def report_layout(result: AllocationResult, *, title: str | None = None) -> LayoutDOM:
    """The report as a Bokeh layout (bokeh.io.show displays it in a notebook): the header, the
    chip with its colour switch, and the tables beside it. Raises TypeError for a result that
    is not an AllocationResult or a title that is not a str, AllocationError for a grid of
    more than MAX_QUBITS qubits, ImportError without Bokeh."""
    if not isinstance(result, AllocationResult):
        raise TypeError(f"the report is of an AllocationResult, got {type(result).__name__}")
    if title is not None and not isinstance(title, str):
        raise TypeError(f"the title must be a str, got {type(title).__name__}")
    rows, cols = result.shape
    if rows * cols > MAX_QUBITS:
        raise AllocationError(f"the {rows} x {cols} grid has more than the {MAX_QUBITS} qubits "
                              "an HTML report draws: save its picture or its CSV tables "
                              "instead")
    _bokeh()
    from bokeh.layouts import column, row
    from bokeh.models import InlineStyleSheet
    from bokeh.models.widgets.markups import Div

    style = InlineStyleSheet(css=CSS)
    fig, choice = _chip_figure(result)
    header = Div(text=_header(result, default_title(result) if title is None else title),
                 stylesheets=[style], width=_frame(result.shape)[0][0] + TABLES_WIDTH,
                 disable_math=True)
    tables = Div(text=_tables(result), stylesheets=[style], width=TABLES_WIDTH,
                 disable_math=True)
    return column(header, row(column(choice, fig), tables))


def html_report(result: AllocationResult, *, title: str | None = None) -> str:
    """The report (see report_layout) as the text of one HTML file that holds Bokeh's
    JavaScript and styles: it opens without a network."""
    layout = report_layout(result, title=title)
    from bokeh.embed import file_html
    from bokeh.resources import INLINE

    return file_html(layout, INLINE, title=default_title(result) if title is None else title)


def write_html_report(result: AllocationResult, path: str | os.PathLike[str], *,
                      title: str | None = None) -> Path:
    """Writes the report (see html_report) to `path` atomically (a complete file or none; see
    outputs.atomic_file) and returns its absolute path. Raises AllocationError for a path
    that cannot be written, and as report_layout does."""
    out = check_writable(path, "HTML report", replace=True)
    write_text_atomically(out, html_report(result, title=title), "HTML report")
    return out
