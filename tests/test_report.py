"""The interactive HTML report: one file that opens offline, whose marks, colours, tooltips and
tables show the result it was made from, whatever the chip's defects; and, where Chromium is
installed, that a headless browser draws it, swaps its colours and shows its tooltips."""
import dataclasses
import html
import json
import math
import os
import re
import shutil
import subprocess
import sys

import numpy as np
import pytest

import kestrine_allocator as KA
from conftest import generate_chip
from kestrine_allocator import AllocationError, allocate, qindex, qname
from kestrine_allocator.report import MAX_QUBITS, html_report, report_layout, write_html_report
from kestrine_allocator.result import TWO_QUBIT_TERMS, coupler_qubits

pytest.importorskip("bokeh")
from bokeh.document import Document  # noqa: E402
from bokeh.embed import file_html  # noqa: E402
from bokeh.models import (ColumnDataSource, CustomJS, Div, HoverTool,  # noqa: E402
                          RadioButtonGroup)
from bokeh.plotting import figure  # noqa: E402
from bokeh.resources import INLINE  # noqa: E402

QUICK = {"sweeps": 20, "window": 30, "baseline_draws": 2, "workers": 1}
CHROMIUM = shutil.which("chromium") or shutil.which("chromium-browser")
# The sanitizer run preloads its runtime into Python; under it the browser hangs.
BROWSER_ENV = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS",
                                                                 "UBSAN_OPTIONS")}


@pytest.fixture(scope="module")
def sample_result():
    return allocate(KA.sample_chip(), seed=1, **QUICK)


@pytest.fixture(scope="module")
def defect_chip(tmp_path_factory):
    files = generate_chip(tmp_path_factory.mktemp("defects"), "5x4", 5, "--missing", "0.2",
                          "--unusable-couplers", "0.2")
    return KA.load_chip(*files, (5, 4))


@pytest.fixture(scope="module")
def defect_result(defect_chip):
    r = allocate(defect_chip, seed=1, **QUICK)
    assert len(r.qubits) < 20 and r.unassigned_couplers, "the chip should have both defects"
    return r


@pytest.fixture(scope="module")
def reallocation(defect_chip, defect_result):
    # Seeds give the same result on any machine: this one moves qubits and couplers.
    r = allocate(defect_chip, seed=11, start=defect_result, **QUICK)
    assert r.changed is not None and r.changed.qubits and r.changed.couplers, \
        "the re-allocation should move qubits and couplers"
    return r


@pytest.fixture(scope="module")
def partial_result(defect_result):
    """A result stopped before the coupler search reached its last three couplers."""
    cut = sorted(defect_result.couplers)[-3:]
    return dataclasses.replace(
        defect_result, interrupted="coupler search",
        couplers={k: f for k, f in defect_result.couplers.items() if k not in cut},
        coupler_errors={k: e for k, e in defect_result.coupler_errors.items() if k not in cut},
        coupler_terms={k: t for k, t in defect_result.coupler_terms.items() if k not in cut})


@pytest.fixture(scope="module")
def stopped_result(defect_result):
    """A result stopped by an error before it found any frequency."""
    return dataclasses.replace(
        defect_result, qubits={}, qubit_errors={}, couplers={}, coupler_errors={},
        coupler_terms={}, unassigned_couplers=(), collisions=(), breakdown={},
        losses=KA.Losses(None, None, None, None, None, None), error="the search failed")


RESULTS = ["sample_result", "defect_result", "reallocation", "partial_result",
           "stopped_result"]


def sources(layout):
    """The chip's data sources by what they hold, told apart by their columns."""
    found = {}
    for s in layout.select({"type": ColumnDataSource}):
        keys = set(s.data)
        kind = ("qubits" if "partners" in keys else "couplers" if "gate" in keys else
                "inactive" if "status" in keys else "unused" if "label" in keys else
                "labels" if "text" in keys else "moved")
        found[kind] = s.data
    return found


def positions(shape, indices):
    cols = shape[1]
    return [(i % cols, -(i // cols)) for i in indices]


# ------------------------------------------------------------ without a browser --
@pytest.mark.parametrize("which", RESULTS)
def test_the_file_opens_offline_and_names_every_qubit(which, request, tmp_path, monkeypatch):
    r = request.getfixturevalue(which)
    monkeypatch.chdir(tmp_path)
    path = write_html_report(r, "out/report.html")
    assert path == (tmp_path / "out" / "report.html").resolve()
    text = path.read_text(encoding="utf-8")
    # The library's code names its CDN (for other ways of loading it); nothing else may.
    outside = re.sub(r"(<script[^>]*>).*?</script>", r"\1", text, flags=re.S)
    tags = re.findall(r"<(?:script|link|img|iframe)\b[^>]*>", outside)
    assert tags and not [t for t in tags if re.search(r"\b(src|href)\s*=", t)], tags
    (document,) = re.findall(r'<script type="application/json"[^>]*>(.*?)</script>', text,
                             re.S)
    assert "http" not in outside and "http" not in document
    assert "Bokeh.embed.embed_items" in text and len(text) > 1_000_000   # the inlined library
    rows, cols = r.shape
    names = re.findall(r'"(q\d+)"', text)
    assert set(names) >= {qname(i) for i in range(rows * cols)}
    assert not list(tmp_path.glob("out/.*")), "a temporary file was left behind"


@pytest.mark.parametrize("which", RESULTS)
def test_every_mark_is_where_its_qubits_are_with_the_results_values(which, request):
    r = request.getfixturevalue(which)
    data = sources(report_layout(r))
    used = sorted(r.qubits, key=qindex)
    q = data["qubits"]
    assert q["name"] == used
    assert list(zip(q["x"], q["y"])) == positions(r.shape, [qindex(n) for n in used])
    assert q["idle"].tolist() == np.float32([r.qubits[n] for n in used]).tolist()
    np.testing.assert_array_equal(q["error"], np.float32([r.qubit_errors.get(n, math.nan)
                                                          for n in used]))
    unused = [i for i in range(r.shape[0] * r.shape[1]) if qname(i) not in r.qubits]
    assert data["unused"]["label"] == [qname(i) for i in unused]
    assert list(zip(data["unused"]["x"], data["unused"]["y"])) == positions(r.shape, unused)

    c = data["couplers"]
    assert c["id"].tolist() == sorted(r.couplers)
    for j, k in enumerate(c["id"].tolist()):
        a, b = coupler_qubits(r.shape, k)
        (xa, ya), (xb, yb) = positions(r.shape, (a, b))
        assert (c["x"][j], c["y"][j]) == ((xa + xb) / 2, (ya + yb) / 2)
        assert (c["w"][j] > c["h"][j]) == (ya == yb), "a bar lies along its coupler"
        assert c["qubits"][j] == f"{qname(a)}-{qname(b)}"
        assert c["gate"][j] == np.float32(r.couplers[k])
        terms = r.coupler_terms.get(k, {})
        for term in TWO_QUBIT_TERMS:
            assert c[term][j] == np.float32(terms[term]) if term in terms \
                else math.isnan(c[term][j])


@pytest.mark.parametrize("which", ["defect_result", "partial_result"])
def test_couplers_without_gate_frequency_are_drawn_and_say_why(which, request):
    r = request.getfixturevalue(which)
    inactive = sources(report_layout(r))["inactive"]
    gave_up = set(r.unassigned_couplers)
    between_used = {k for k in range(r.shape[0] * (r.shape[1] - 1) + (r.shape[0] - 1)
                                     * r.shape[1])
                    if all(qname(i) in r.qubits for i in coupler_qubits(r.shape, k))}
    expected = sorted(between_used - set(r.couplers))
    assert [int(label.split()[1]) for label in inactive["label"]] == expected
    ends = [positions(r.shape, coupler_qubits(r.shape, k)) for k in expected]
    assert list(zip(zip(inactive["x0"], inactive["y0"]), zip(inactive["x1"], inactive["y1"]))) \
        == [tuple(e) for e in ends]
    assert [s.startswith("unassigned") for s in inactive["status"]] == \
        [k in gave_up for k in expected]
    assert which == "defect_result" or any("did not reach" in s for s in inactive["status"])


def test_a_qubits_tooltip_lists_its_couplers_worst_first(defect_result):
    r = defect_result
    q = sources(report_layout(r))["qubits"]
    for name, text in zip(q["name"], q["partners"]):
        i = qindex(name)
        touching = sorted(((r.coupler_errors[k], a + b - i) for k in r.couplers
                           for a, b in [coupler_qubits(r.shape, k)] if i in (a, b)),
                          reverse=True)
        shown = [] if text == "none" else [part.split() for part in text.split("<br>")]
        assert [p for p, _ in shown] == [qname(j) for _, j in touching]
        assert [float(e) for _, e in shown] == pytest.approx([e for e, _ in touching],
                                                             rel=1e-3)


def test_tooltips_name_only_columns_their_marks_hold(reallocation):
    layout = report_layout(reallocation)
    hovers = list(layout.select({"type": HoverTool}))
    assert len(hovers) == 4
    for tool in hovers:
        (renderer,) = tool.renderers
        fields = set(re.findall(r"@\{?(\w+)", tool.tooltips))
        assert fields and fields <= set(renderer.data_source.data), tool.tooltips
    qubit_tip = next(t.tooltips for t in hovers if "partners" in t.tooltips)
    assert "@previous" in qubit_tip, "a re-allocation shows where each qubit was"
    moved = sources(layout)["qubits"]["previous"]
    assert sum(p != "did not move" for p in moved) == len(reallocation.changed.qubits)


def test_the_colour_switch_names_fields_and_maps_of_the_chip(sample_result):
    layout = report_layout(sample_result)
    (choice,) = layout.select({"type": RadioButtonGroup})
    (callback,) = choice.js_property_callbacks["change:active"]
    data = sources(layout)
    for field in re.findall(r'"(\w+)"', callback.code):
        assert field in data["qubits"] or field in data["couplers"]
    qubits, couplers = callback.args["qubits"], callback.args["couplers"]
    assert qubits.fill_color.transform is callback.args["qubit_error"]
    assert couplers.fill_color.transform is callback.args["coupler_error"]
    low, high = callback.args["qubit_error"].low, callback.args["qubit_error"].high
    errors = [e for e in sample_result.qubit_errors.values() if e > 0]
    assert (low, high) == pytest.approx((min(errors), max(errors)), rel=1e-6)
    assert [b.visible for b in callback.args["error_bars"] + callback.args["frequency_bars"]] \
        == [True, True, False, False]
    plot = layout.select_one({"type": figure})
    assert plot.output_backend == "webgl"


def test_the_tables_show_losses_terms_worst_and_collisions(sample_result):
    r = sample_result
    text = "".join(d.text for d in report_layout(r).select({"type": Div}))
    for value in (r.losses.single_qubit, r.losses.two_qubit, r.losses.random_baseline):
        assert f"{value:.4e}" in text
    for terms in r.breakdown.values():
        assert all(f"<td class=text>{name}</td>" in text for name in terms)
    assert all(f"<td class=text>{n}</td>" in text for n in r.worst_qubits())
    assert all(f"<td class=text>{r.coupler_name(k)}</td>" in text for k in r.worst_couplers())
    assert f"Near-collisions: {len(r.collisions)}" in text if r.collisions else \
        "Near-collisions: none" in text


def test_the_header_says_what_must_not_be_missed(partial_result):
    r = dataclasses.replace(partial_result, warnings=("the crosstalk covers part of the grid",),
                            error="a <worker> failed")
    text = report_layout(r, title="Chip <A> & B").children[0].text
    assert "<h2>Chip &lt;A&gt; &amp; B</h2>" in text
    assert "<title>Chip &lt;A&gt; &amp; B</title>" in html_report(r, title="Chip <A> & B")
    assert "INTERRUPTED during the coupler search" in text
    assert "WARNING: the crosstalk covers part of the grid" in text
    assert "a &lt;worker&gt; failed" in text


@pytest.mark.parametrize("call, error, match", [
    (lambda r, p: write_html_report(r.to_dict(), p), TypeError, "AllocationResult, got dict"),
    (lambda r, p: write_html_report(r, p, title=3), TypeError, "title must be a str"),
    (lambda r, p: write_html_report(r, f"{p.parent}/sub/"), AllocationError,
     "names a directory"),
    (lambda r, p: write_html_report(r, p.parent), AllocationError, "is a directory"),
    (lambda r, p: write_html_report(dataclasses.replace(r, shape=(201, 200)), p),
     AllocationError, f"more than the {MAX_QUBITS} qubits"),
], ids=["not-a-result", "title", "directory-name", "directory", "too-large"])
def test_bad_input_is_refused_and_leaves_the_file(call, error, match, defect_result,
                                                  tmp_path):
    old = tmp_path / "report.html"
    old.write_text("old report")
    with pytest.raises(error, match=match):
        call(defect_result, old)
    assert old.read_text() == "old report"
    assert [p.name for p in tmp_path.iterdir()] == ["report.html"]


def test_without_bokeh_the_report_says_what_to_install(sample_result, monkeypatch, tmp_path):
    monkeypatch.setitem(sys.modules, "bokeh", None)
    with pytest.raises(ImportError, match=r"needs Bokeh.*pip install 'bokeh>=3.3'"):
        write_html_report(sample_result, tmp_path / "report.html")
    assert not list(tmp_path.iterdir())


# -------------------------------------------------------------- in a browser --
# Run once Bokeh has drawn the document: optionally presses "colour by frequency", then moves
# the pointer over each point (data coordinates) and records the tooltips shown, and writes
# what it found into the page for --dump-dom to print. Tooltips live in shadow roots.
PROBE_JS = """
const report = {tooltips: []}
const finish = () => {
  const out = document.createElement("pre")
  out.id = "probe"
  out.textContent = JSON.stringify(report)
  document.body.appendChild(out)
}
const view = Bokeh.index?.find_one?.(plot)
if (view == null || view.canvas_view?.events_el == null) {
  report.unsupported = true
  finish()
} else {
  if (swap) choice.active = 1
  const canvas = view.canvas_view
  report.canvas = [canvas.bbox.width, canvas.bbox.height]
  const box = canvas.events_el.getBoundingClientRect()
  const shown = (root, out) => {
    for (const e of root.querySelectorAll("*"))
      if (e.shadowRoot) shown(e.shadowRoot, out)
    for (const e of root.querySelectorAll(".bk-tooltip-content"))
      if (e.getClientRects().length) out.push(e.innerText.replace(/\\s+/g, " ").trim())
    return out
  }
  const step = (i) => {
    if (i == points.length) return finish()
    const [x, y] = points[i]
    const at = {clientX: box.left + view.frame.x_scale.compute(x),
                clientY: box.top + view.frame.y_scale.compute(y),
                bubbles: true, composed: true, pointerType: "mouse", isPrimary: true}
    for (const type of ["pointerenter", "pointermove"])
      canvas.events_el.dispatchEvent(new PointerEvent(type, at))
    setTimeout(() => { report.tooltips.push(shown(document, [])); step(i + 1) }, 200)
  }
  step(0)
}
"""


def in_chromium(tmp_path, result, *, points=(), swap=False, screenshot=False):
    """Opens the report in headless Chromium with the probe: the probe's findings, the
    screenshot's pixels (screenshot) and what the page logged to its console."""
    layout = report_layout(result)
    doc = Document()
    doc.add_root(layout)
    doc.js_on_event("document_ready", CustomJS(code=PROBE_JS, args={
        "plot": layout.select_one({"type": figure}), "choice": layout.select_one(
            {"type": RadioButtonGroup}), "points": [list(p) for p in points], "swap": swap}))
    page = tmp_path / f"probe{len(list(tmp_path.glob('probe*.html')))}.html"
    page.write_text(file_html(doc, INLINE, "probe"), encoding="utf-8")
    shot = page.with_suffix(".png")
    run = subprocess.run(
        [CHROMIUM, "--headless", "--disable-gpu", "--no-sandbox", "--hide-scrollbars",
         f"--user-data-dir={tmp_path / 'profile'}", "--enable-logging=stderr", "--v=0",
         "--window-size=1200,900", "--virtual-time-budget=5000",
         f"--screenshot={shot}" if screenshot else "--dump-dom", page.as_uri()],
        capture_output=True, text=True, timeout=90, env=BROWSER_ENV)
    assert run.returncode == 0, run.stderr[-2000:]
    console = [line for line in run.stderr.splitlines() if ":CONSOLE" in line]
    # Bokeh's own news is its log level and when the document went idle; anything else it
    # logs is a warning or an error, as is an exception nothing caught.
    assert not [line for line in console if "Uncaught" in line or "[bokeh" in line and not (
        "setting log level" in line or "document idle" in line)], console
    if screenshot:
        from PIL import Image

        return np.asarray(Image.open(shot).convert("RGB")), console
    found = re.search(r'<pre id="probe">(.*?)</pre>', run.stdout, re.S)
    assert found, "the probe did not run: " + console
    probe = json.loads(html.unescape(found.group(1)))
    if probe.get("unsupported"):
        pytest.skip("this Bokeh keeps its views where the probe does not look")
    return probe, console


browser = pytest.mark.skipif(CHROMIUM is None, reason="Chromium is not installed")


@browser
def test_chromium_draws_the_chip_and_swaps_its_colours(sample_result, tmp_path):
    pytest.importorskip("PIL")
    by_error, _ = in_chromium(tmp_path, sample_result, screenshot=True)
    by_frequency, _ = in_chromium(tmp_path, sample_result, screenshot=True, swap=True)
    plot = by_error[200:750, 40:340]    # the chip's frame, left of the tables
    assert len(np.unique(plot.reshape(-1, 3), axis=0)) > 50, "the chip is not drawn"
    changed = np.any(by_error != by_frequency, axis=2)
    assert changed[200:750, 40:340].mean() > 0.05, "the colours did not change"
    assert not changed[100:700, 700:].any(), "the tables changed with the colours"


@browser
def test_chromium_shows_the_tooltips_of_qubits_and_couplers(defect_result, tmp_path):
    r = defect_result
    cols = r.shape[1]
    name = max(r.qubits, key=lambda n: sum(qname(i) in r.qubits for i in (
        qindex(n) - 1, qindex(n) + 1)))
    i = qindex(name)
    k = sorted(r.couplers)[0]
    a, b = coupler_qubits(r.shape, k)
    unused = next(j for j in range(r.shape[0] * cols) if qname(j) not in r.qubits)
    gave_up = r.unassigned_couplers[0]
    ga, gb = coupler_qubits(r.shape, gave_up)
    points = [(i % cols, -(i // cols)), ((a % cols + b % cols) / 2, -(a // cols + b // cols) / 2),
              (unused % cols, -(unused // cols)),
              ((ga % cols + gb % cols) / 2, -(ga // cols + gb // cols) / 2), (-9, 9)]
    probe, _ = in_chromium(tmp_path, r, points=points)
    assert probe["canvas"][0] > 200 and probe["canvas"][1] > 200
    qubit, coupler, unused_tip, gave_up_tip, nothing = probe["tooltips"]
    (text,) = qubit
    assert text.startswith(f"{name} (row {i // cols}, column {i % cols}) idle frequency: "
                           f"{r.qubits[name]:.1f} MHz single-qubit error: "
                           + f"{r.qubit_errors[name]:.3e} couplers, worst first:".replace(
                               "e-0", "e-")), text
    (text,) = coupler
    assert text.startswith(f"coupler {k} ({qname(a)}-{qname(b)}) gate frequency: "
                           f"{r.couplers[k]:.1f} MHz")
    assert all(re.search(rf"{t} \d\.\d{{3}}e-\d+", text) for t in TWO_QUBIT_TERMS), text
    assert unused_tip == [f"{qname(unused)} (row {unused // cols}, column {unused % cols}) "
                          "not used by the chip (no qubit data)"]
    assert gave_up_tip == [f"coupler {gave_up} ({qname(ga)}-{qname(gb)}) unassigned: no gate "
                           "frequency the model accepts"]
    assert nothing == []
