"""Pictures of allocations: what each mark says, on small generated chips (with defects), a
re-allocation, an interrupted run, and the heat maps of a chip drawn as a large one."""

import collections
import dataclasses
import io
import re
import subprocess
import sys
from pathlib import Path

import numpy as np
import pytest
from matplotlib.backends.backend_agg import FigureCanvasAgg
from matplotlib.collections import LineCollection, PolyCollection
from matplotlib.colors import to_rgba
from matplotlib.patches import Circle

import kestrine_allocator as KA
import kestrine_allocator.picture as picture

GENERATOR = Path(__file__).resolve().parent.parent / "data" / "make_sample_chip.py"
PNG_MAGIC = b"\x89PNG\r\n\x1a\n"
SMALL = {"sweeps": 20, "window": 40, "baseline_draws": 2, "workers": 1}


@pytest.fixture(scope="module")
def chips(tmp_path_factory):
    """Two generated 4 x 4 chips: one whole, one with missing qubits and unusable couplers."""
    out = tmp_path_factory.mktemp("chips")
    made = {}
    for name, defects in (("whole", []),
                          ("defects", ["--missing", "0.15", "--unusable-couplers", "0.2"])):
        files = (out / f"{name}_qubits.json", out / f"{name}_xtalk.json")
        subprocess.run([sys.executable, str(GENERATOR), "--shape", "4x4", "--seed", "3",
                        *defects, "--qubit-data", str(files[0]), "--xtalk-sim", str(files[1])],
                       check=True, capture_output=True, timeout=120)
        made[name] = KA.load_chip(*files, (4, 4))
    return made


@pytest.fixture(scope="module")
def results(chips):
    found = {name: KA.allocate(chip, seed=1, **SMALL) for name, chip in chips.items()}
    # A re-allocation that must move its freed qubit: its frequency is forbidden.
    start = found["defects"]
    name = next(n for n in ("q6", "q7", "q10") if n in start.qubits)
    f = start.qubits[name]
    found["re-allocation"] = KA.allocate(
        chips["defects"], start=start, free=[name], radius=1, **{**SMALL, "sweeps": 10},
        constraints=KA.Constraints(bands=(KA.Band(f - 40, f + 40, (name,)),)))
    return found


def drawn(figure):
    """The figure drawn, so that its texts have their sizes."""
    canvas = FigureCanvasAgg(figure)
    canvas.draw()
    return canvas.get_renderer()


def chip_axes(figure):
    return next(ax for ax in figure.axes if ax.get_title().startswith("(a)"))


def texts(ax):
    return [t.get_text() for t in ax.texts]


def legend_labels(figure):
    return [t.get_text() for legend in figure.legends for t in legend.get_texts()]


def colour_bars(figure):
    """The colour bars by their labels."""
    return {ax.get_ylabel(): ax for ax in figure.axes if hasattr(ax, "_colorbar")}


def darker_when_worse(bar_axes):
    """The colour bar's map goes from light at its low end to dark at its high end."""
    cmap = bar_axes._colorbar.cmap

    def luminance(rgba):
        return 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2]

    return luminance(cmap(1.0)) < luminance(cmap(0.0)) - 0.5


def expected_marks(r):
    """What the legend must count for a result, by the pattern of its entry: its unused qubits,
    unassigned couplers and couplers touching an unused qubit."""
    rows, cols = r.shape
    used = {KA.qindex(n) for n in r.qubits}
    to_unused = sum(1 for a, b in r.pairs if a not in used or b not in used)
    return {r"(\d+) unused qubits? ": rows * cols - len(used),
            r"(\d+) unassigned couplers? ": len(r.unassigned_couplers),
            r"(\d+) couplers? to an unused qubit": to_unused}


def assert_legend_counts(figure, r):
    labels = legend_labels(figure)
    for pattern, n in expected_marks(r).items():
        counts = [int(m[1]) for m in map(re.compile(pattern).match, labels) if m]
        assert counts == ([n] if n else []), (pattern, labels)


@pytest.mark.parametrize("which", ["whole", "defects", "re-allocation"])
def test_annotated_view_writes_every_frequency_and_names_every_mark(results, which):
    r = results[which]
    fig = KA.draw_allocation(r)
    renderer = drawn(fig)
    ax = chip_axes(fig)
    written = collections.Counter(texts(ax))
    moved = set(r.changed.qubits) if r.changed else set()
    wanted = collections.Counter([f"{f:.0f}" for f in r.couplers.values()]
                                 + [f"{f:.0f}" for f in r.qubits.values()])
    assert not wanted - written      # every gate and every idle frequency is written
    assert written["unused"] == r.shape[0] * r.shape[1] - len(r.qubits)
    assert_legend_counts(fig, r)

    # One log scale per kind, over all of its errors, darker where worse.
    bars = colour_bars(fig)
    for label, errors in (("single-qubit error (darker: worse)", r.qubit_errors),
                          ("two-qubit error (darker: worse)", r.coupler_errors)):
        assert bars[label].get_ylim() == pytest.approx((min(errors.values()),
                                                        max(errors.values())))
        assert darker_when_worse(bars[label])
    lines = [c for c in ax.collections
             if isinstance(c, LineCollection) and c.get_array() is not None]
    assert len(lines) == 1 and len(lines[0].get_paths()) == len(r.couplers)

    # Every text written in a qubit's circle lies inside it.
    circles = [p for p in ax.patches if isinstance(p, Circle)]
    inside = 0
    for text in ax.texts:
        x, y = text.get_position()
        circle = next((c for c in circles if np.hypot(*np.subtract(c.center, (x, y))) < 0.15),
                      None)
        if circle is None:
            continue
        box = text.get_window_extent(renderer)
        centre = ax.transData.transform(circle.center)
        radius = (ax.transData.transform((circle.center[0] + circle.radius, 0))
                  - ax.transData.transform((circle.center[0], 0)))[0]
        corners = [(box.x0, box.y0), (box.x0, box.y1), (box.x1, box.y0), (box.x1, box.y1)]
        assert all(np.hypot(*np.subtract(c, centre)) <= radius for c in corners), text
        inside += 1
    assert inside == r.shape[0] * r.shape[1] + len(moved)


def test_reallocation_marks_freed_qubits_and_writes_old_to_new(results):
    r = results["re-allocation"]
    c = r.changed
    assert c.qubits, "the forbidden band must move the freed qubit"
    fig = KA.draw_allocation(r)
    ax = chip_axes(fig)
    written = texts(ax)
    for name in c.qubits:
        assert f"{c.previous_qubits[name]:.0f} ->" in written
    assert sum("->" in t for t in written) == len(c.qubits)
    freed = [p for p in ax.patches if isinstance(p, Circle)
             and p.get_edgecolor() == to_rgba(picture.FREED_COLOUR)]
    assert sorted(p.center for p in freed) == sorted(
        divmod(KA.qindex(n), r.shape[1])[::-1] for n in c.free)
    labels = legend_labels(fig)
    assert any(f"{len(c.free)} qubits freed" in label for label in labels)
    assert any(f"{len(c.qubits)} qubit" in label and "moved (old -> new" in label
               for label in labels)
    assert "re-allocated from a previous result" in fig._suptitle.get_text()


@pytest.mark.parametrize("change, says", [
    ({"interrupted": "coupler search"}, "INTERRUPTED during the coupler search"),
    ({"error": "the coupler search failed: no window"}, "STOPPED BY AN ERROR: the coupler"),
    ({}, "Frequency allocation of"),
], ids=["interrupted", "failed", "complete"])
def test_title_says_how_the_run_ended(results, change, says):
    r = dataclasses.replace(results["whole"], **change)
    title = KA.draw_allocation(r)._suptitle.get_text()
    assert title.startswith(says)
    assert ("INTERRUPTED" in title) == ("interrupted" in change)


@pytest.mark.parametrize("diamonds", [True, False], ids=["diamonds", "doubled-grid"])
@pytest.mark.parametrize("which", ["defects", "re-allocation"])
def test_heat_maps_keep_qubits_and_couplers_apart(results, monkeypatch, which, diamonds):
    r = results[which]
    monkeypatch.setattr(picture, "ANNOTATED_MAX_QUBITS", 8)
    if not diamonds:
        monkeypatch.setattr(picture, "DIAMONDS_MAX_COUPLERS", 0)
    fig = KA.draw_allocation(r)
    titles = {ax.get_title(): ax for ax in fig.axes if ax.get_title()}
    panels = [titles[t] for t in ("(a) single-qubit error of each qubit",
                                  "(b) two-qubit error of each coupler",
                                  "(c) idle frequency of each qubit")]
    assert all((ax.get_xlabel(), ax.get_ylabel()) == ("column", "row") for ax in panels)
    bars = colour_bars(fig)
    assert set(bars) == {"single-qubit error (darker: worse)",
                         "two-qubit error (darker: worse)", "idle frequency (MHz)"}
    assert darker_when_worse(bars["single-qubit error (darker: worse)"])
    assert darker_when_worse(bars["two-qubit error (darker: worse)"])
    assert_legend_counts(fig, r)

    # The qubit panel holds no coupler, the coupler panel one shape per coupler of each kind.
    assert not any(isinstance(c, PolyCollection) for c in panels[0].collections)
    if diamonds:
        shapes = [c for c in panels[1].collections if isinstance(c, PolyCollection)]
        assert [len(c.get_paths()) for c in shapes] == [
            len(r.couplers), *([len(r.unassigned_couplers)] if r.unassigned_couplers else [])]
    else:
        grid = panels[1].images[0].get_array()
        for k in r.unassigned_couplers:
            a, b = r.pairs[k]
            spot = (a // r.shape[1] + b // r.shape[1], a % r.shape[1] + b % r.shape[1])
            assert list(grid[spot]) == [round(255 * v)
                                        for v in to_rgba(picture.UNASSIGNED_COLOUR)]
    if r.changed:
        labels = legend_labels(fig)
        assert any("freed by the re-allocation" in label for label in labels)
        assert any(f"{r.changed.previous_qubits[n]:.0f} -> {r.qubits[n]:.0f}" in label
                   for label in labels for n in r.changed.qubits)
    fig.savefig(io.BytesIO(), format="png")


def test_png_bytes_and_the_notebook_display(results):
    r = results["defects"]
    png = picture.png_bytes(r, dpi=40)
    assert png.startswith(PNG_MAGIC)
    width, height = (int.from_bytes(png[i:i + 4], "big") for i in (16, 20))
    fig = KA.draw_allocation(r)
    assert (width, height) == (round(fig.get_figwidth() * 40), round(fig.get_figheight() * 40))
    # IPython displays an object through the _repr_png_ it finds on it: no backend needed.
    for figure in (fig, KA.draw_chip(KA.ChipView.of_result(r))):
        assert callable(getattr(figure, "_repr_png_", None))
        assert figure._repr_png_().startswith(PNG_MAGIC)
    assert "matplotlib.pyplot" not in sys.modules
