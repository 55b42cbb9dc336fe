"""Allocation result files: what AllocationResult.load, from_json and from_dict accept (every
field checked before anything is made, in time that follows the document and never its grid),
what they promise for files that are missing or not results, the records of stopped runs,
warnings and the start's frequencies, and saving that never leaves half a file."""
import copy
import dataclasses
import json
import os
import re
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

import kestrine_allocator as KA
import kestrine_allocator.result as result_module
from kestrine_allocator import AllocationError, AllocationResult, allocate
from kestrine_allocator.chip import coupler_pairs
from conftest import ChipFiles

OLD_RESULT = Path(__file__).resolve().parent / "old_allocation_2x3.json"
SMALL = {"sweeps": 30, "window": 40, "baseline_draws": 2, "workers": 1}
# Two neighbours idling near the top of their spectra share no gate frequency in the window.
HIGH = {"allow_freq": [4990, 4980, 4970, 4960, 4950], "isolated_error": [0.001] * 5}
LOW = {"allow_freq": [4500, 4490, 4480, 4470, 4460], "isolated_error": [0.001] * 5}


@pytest.fixture(scope="module")
def sample_result():
    """A real allocation of the 12 x 6 sample chip, marked as stopped in its coupler search."""
    r = allocate(KA.sample_chip(), seed=1, sweeps=200, workers=1)
    return dataclasses.replace(r, interrupted="coupler search", warnings=(
        "the qubit-data file covers 70 of the 72 qubits", "a second warning"))


@pytest.fixture(scope="module")
def chip_3x3(tmp_path_factory):
    """A 3 x 3 chip without q7 whose q1 and q2 share no gate frequency."""
    files = ChipFiles(tmp_path_factory.mktemp("chip"))(
        3, 3, qubits=[1, 2, 3, 4, 5, 6, 8, 9], overrides={1: HIGH, 2: HIGH, 3: LOW, 4: LOW})
    return KA.load_chip(*files, (3, 3))


@pytest.fixture(scope="module")
def start_3x3(chip_3x3):
    return allocate(chip_3x3, seed=1, **SMALL)


def with_start_recorded(result, start):
    """The result with its Changes holding the start's frequencies, as the allocator keeps them."""
    c = result.changed
    return dataclasses.replace(result, changed=dataclasses.replace(
        c, previous_qubits={n: start.qubits[n] for n in c.qubits if n in start.qubits},
        previous_couplers={k: start.couplers.get(k, -1.0) for k in c.couplers}))


@pytest.fixture(scope="module")
def moved_start(chip_3x3, start_3x3):
    """start_3x3 with q5 and q6 moved to the ends of their allowed frequencies, and the gates
    of q5's couplers 3 MHz up."""
    qubits = dict(start_3x3.qubits)
    qubits.update(q5=chip_3x3.qubits[4].allow_freq[0], q6=chip_3x3.qubits[5].allow_freq[-1])
    couplers = {k: f + 3 * (4 in coupler_pairs((3, 3))[k]) for k, f in start_3x3.couplers.items()}
    return dataclasses.replace(start_3x3, qubits=qubits, couplers=couplers)


@pytest.fixture(scope="module")
def reallocation(chip_3x3, moved_start):
    """A local re-allocation of the 3 x 3 chip that started from moved_start."""
    r = allocate(chip_3x3, seed=2, start=moved_start, free=["q5"], radius=1, **SMALL)
    return with_start_recorded(r, moved_start)


def old_result():
    return AllocationResult.load(OLD_RESULT)


# ---------------------------------------------------------------- the grid --
@pytest.mark.parametrize("shape", [(1, 1), (1, 5), (5, 1), (3, 4), (12, 6)],
                         ids=lambda s: f"{s[0]}x{s[1]}")
def test_coupler_arithmetic_is_the_coupler_list(shape):
    pairs = coupler_pairs(shape)
    assert result_module.n_couplers(shape) == len(pairs)
    assert [result_module.coupler_qubits(shape, k) for k in range(len(pairs))] == list(pairs)
    forward = {k: (i, j) for i in range(shape[0] * shape[1])
               for k, j in result_module._forward_couplers(shape, i)}
    assert dict(sorted(forward.items())) == dict(enumerate(pairs))
    for k in (-1, len(pairs), True, 1.0):
        with pytest.raises(AllocationError, match="is not a coupler of the"):
            result_module.coupler_qubits(shape, k)


def test_a_large_grid_is_never_listed(monkeypatch):
    """A 2000 x 2000 result with three qubits in its last corner reads, prints, writes and
    rebuilds its start without the grid's eight million couplers."""
    def listed(shape):
        raise AssertionError(f"the couplers of the {shape} grid were listed")

    monkeypatch.setattr(result_module, "coupler_pairs", listed)
    last, right, down = 4_000_000, 7_995_999, 7_994_000   # q3999999-q4000000, q3998000-q4000000
    doc = json.loads(old_result().to_json())
    doc.update(shape=[2000, 2000], qubits={"q3998000": 4500, "q3999999": 4600, f"q{last}": 4700},
               qubit_errors={"q3998000": 1e-3}, couplers=[{"id": right, "frequency": 4570}],
               coupler_errors={str(right): 2e-2}, breakdown={})
    del doc["unassigned_couplers"]    # as the program wrote it before the key existed
    doc["changed"] = {"qubits": ["q3999999"], "couplers": [right],
                      "losses_before": {"single_qubit": 0.1, "two_qubit": 0.2},
                      "previous_qubits": {"q3999999": 4610}, "previous_couplers": [
                          {"id": right, "frequency": -1.0}]}
    r = AllocationResult.from_json(json.dumps(doc))
    assert r.unassigned_couplers == (down,)
    assert r.coupler_name(right) == f"q3999999-q{last}"
    assert r.coupler_name(down) == f"q3998000-q{last}"
    assert f"{right} q3999999-q{last}" in " ".join(r.summary().split())
    assert f"q3999999-q{last}" in r._repr_html_()
    written = json.loads(r.to_json())
    assert written["unassigned_couplers"] == [{"id": down, "qubits": ["q3998000", f"q{last}"]}]
    assert AllocationResult.from_json(r.to_json()) == r
    assert r.previous_allocation() == ({"q3998000": 4500.0, "q3999999": 4610.0,
                                        f"q{last}": 4700.0}, {})


# ------------------------------------------------------- hostile documents --
RAW = re.compile(r'"<raw:(.*?)>"')


def raw(text):
    """A value written into the JSON text as is (1e999, NaN, a literal json.dumps never writes)."""
    return f"<raw:{text}>"


def text_of(doc):
    return RAW.sub(lambda m: m.group(1), json.dumps(doc))


DELETE = object()


def put(*path_and_value):
    """A change of the document: the value at a path of keys (DELETE removes the key)."""
    *path, key, value = path_and_value

    def change(doc):
        target = doc
        for step in path:
            target = target[step]
        if value is DELETE:
            del target[key]
        else:
            target[key] = value
    return change


def move_to_unassigned(*entries):
    """Coupler 0 left unassigned, and `entries` (of {"id": 0} by default) listed as such."""
    def change(doc):
        doc["couplers"] = [c for c in doc["couplers"] if c["id"] != 0]
        doc["coupler_errors"] = [e for e in doc["coupler_errors"] if e["id"] != 0]
        doc["unassigned_couplers"] = list(entries)
    return change


def add_coupler_error(entry):
    """An entry appended to the list of coupler errors."""
    return lambda doc: doc["coupler_errors"].append(entry)


def old_form(change):
    """The coupler errors written as an object keyed by the ids' texts, as they were before,
    then the change."""
    def changed(doc):
        doc["coupler_errors"] = {str(e["id"]): e["error"] for e in doc["coupler_errors"]}
        change(doc)
    return changed


def each(*changes):
    def change(doc):
        for c in changes:
            c(doc)
    return change


GRID = r"of the 12 x 6 grid"
HOSTILE = [
    # The shape comes first: nothing is made from a grid before it is checked.
    ("shape-huge-integer", put("shape", [10**400, 2]),
     r"shape: must be two whole numbers from 1, got \[a whole number of 401 digits, 2\]"),
    ("shape-overflowing-float", put("shape", [raw("1e999"), 2]),
     r"shape: .* got \[1e999 \(beyond the range of a float\), 2\]"),
    ("shape-too-large", put("shape", [3000, 3000]),
     r"shape: 3000 x 3000 is more than the 4000000 qubits a result may have"),
    ("shape-float", put("shape", [12.0, 6]), r"shape: .* got \[12\.0, 6\]"),
    ("shape-bool", put("shape", [True, 6]), r"shape: .* got \[true, 6\]"),
    ("shape-zero", put("shape", [0, 6]), r"shape: .* got \[0, 6\]"),
    ("shape-three", put("shape", [12, 6, 1]), r"shape: .* got \[12, 6, 1\]"),
    ("shape-text", put("shape", "12x6"), r'shape: .* got "12x6"'),
    ("shape-missing", put("shape", DELETE), r"missing key 'shape'"),
    ("nested-100000-deep", lambda doc: '{"qubits": ' + "[" * 100_000 + "]" * 100_000 + "}",
     r"arrays and objects nest deeper than 64"),
    ("frequency-huge-integer", put("qubits", "q7", 10**400),
     r"qubits\.q7: the frequency must be a finite number, got a whole number of 401 digits"),
    ("frequency-overflowing", put("qubits", "q7", raw("-1e999")),
     r"qubits\.q7: the frequency must be a finite number, got -1e999 \(beyond the range"),
    ("frequency-nan", put("qubits", "q7", raw("NaN")),
     r"qubits\.q7: .* got NaN \(not a JSON number\)"),
    ("frequency-infinity", put("qubits", "q7", raw("Infinity")), r"qubits\.q7: .* got Infinity"),
    ("frequency-text", put("qubits", "q7", "4500"), r'qubits\.q7: .* got "4500"'),
    ("frequency-bool", put("qubits", "q7", True), r"qubits\.q7: .* got true"),
    ("qubit-outside", put("qubits", "q73", 4500),
     rf"qubits: q73 is not a qubit {GRID} \(q1 to q72\)"),
    ("qubit-zero", put("qubits", "q0", 4500), r'qubits: "q0" is not a qubit name such as q1'),
    ("qubit-leading-zero", put("qubits", "q01", 4500), r'qubits: "q01" is not a qubit name'),
    ("qubit-other-digits", put("qubits", "q\u0661", 4500), r'qubits: "q\\u0661" is not a qubit name'),
    ("qubit-long-number", put("qubits", "q" + "9" * 5000, 4500), r'qubits: "q999.*\.\.\." is not a'),
    ("qubits-list", put("qubits", [4500]), r"qubits: must be an object, got \[4500\]"),
    ("coupler-outside", put("couplers", 0, "id", 999),
     rf"couplers\[0\]\.id: 999 is not a coupler {GRID} \(0 to 125\)"),
    ("coupler-just-outside", put("couplers", 0, "id", 126), rf"couplers\[0\]\.id: 126 is not a coupler {GRID}"),
    ("coupler-negative", put("couplers", 0, "id", -1), rf"couplers\[0\]\.id: -1 is not a coupler {GRID}"),
    ("coupler-float", put("couplers", 0, "id", 3.0), rf"couplers\[0\]\.id: 3\.0 is not a coupler {GRID}"),
    ("coupler-text", put("couplers", 0, "id", "5"), rf'couplers\[0\]\.id: "5" is not a coupler {GRID}'),
    ("coupler-twice", put("couplers", 1, "id", 0), r"couplers\[1\]\.id: coupler 0 is listed twice"),
    ("coupler-below-zero", put("couplers", 0, "frequency", -1.0),
     r"couplers\[0\]\.frequency: the frequency must be a finite number from 0, got -1\.0"),
    ("coupler-nan", put("couplers", 0, "frequency", raw("NaN")), r"couplers\[0\]\.frequency"),
    ("coupler-wrong-qubits", put("couplers", 0, "qubits", ["q1", "q7"]),
     r'couplers\[0\]\.qubits: coupler 0 joins q1 and q2, not \["q1", "q7"\]'),
    ("coupler-no-frequency", put("couplers", 0, "frequency", DELETE),
     r"couplers\[0\]: missing key 'frequency'"),
    ("coupler-entry-number", put("couplers", 0, 7), r"couplers\[0\]: must be an object, got 7"),
    ("unassigned-outside", move_to_unassigned({"id": 999}),
     rf"unassigned_couplers\[0\]\.id: 999 is not a coupler {GRID}"),
    ("unassigned-assigned", move_to_unassigned({"id": 0}, {"id": 5}),
     r"unassigned_couplers\[1\]\.id: coupler 5 is also assigned"),
    ("unassigned-twice", move_to_unassigned({"id": 0}, {"id": 0}),
     r"unassigned_couplers\[1\]\.id: coupler 0 is listed twice"),
    ("unassigned-wrong-qubits", move_to_unassigned({"id": 0, "qubits": ["q2", "q1"]}),
     r"unassigned_couplers\[0\]\.qubits: coupler 0 joins q1 and q2"),
    ("coupler-error-outside", old_form(put("coupler_errors", "999", 0.01)),
     rf"coupler_errors: 999 is not a coupler {GRID} \(0 to 125\)"),
    ("coupler-error-unassigned", each(move_to_unassigned(),
                                      old_form(put("coupler_errors", "0", 0.01))),
     r"coupler_errors: coupler 0 is not assigned \(not in couplers\)"),
    ("coupler-error-leading-zero", old_form(put("coupler_errors", "01", 0.01)), r'coupler_errors: "01" is not a coupler'),
    ("coupler-error-text", old_form(put("coupler_errors", "0", "x")), r'coupler_errors\.0: .* got "x"'),
    ("coupler-error-entry-outside", add_coupler_error({"id": 999, "error": 0.01}),
     rf"coupler_errors\[\d+\]\.id: 999 is not a coupler {GRID} \(0 to 125\)"),
    ("coupler-error-entry-unassigned", each(move_to_unassigned(),
                                            add_coupler_error({"id": 0, "error": 0.01})),
     r"coupler_errors\[\d+\]\.id: coupler 0 is not assigned \(not in couplers\)"),
    ("coupler-error-entry-id-text", add_coupler_error({"id": "01", "error": 0.01}),
     r'coupler_errors\[\d+\]\.id: "01" is not a coupler'),
    ("coupler-error-entry-text", put("coupler_errors", 0, "error", "x"),
     r'coupler_errors\[0\]\.error: the error must be a finite number, got "x"'),
    ("qubit-error-outside", put("qubit_errors", "q999", 0.01), r"qubit_errors: q999 is not a"),
    ("qubit-error-without-qubit", put("qubits", "q1", DELETE),
     r"qubit_errors: q1 is not in qubits"),
    ("restarts-empty", put("restarts", []),
     r"restarts: must list at least one restart, got none"),
    ("restarts-object", put("restarts", {}), r"restarts: must be a list, got an object"),
    ("seed-of-no-restart", put("seed", 12345),
     r"seed: 12345 is not the seed of a restart \(those are 1\)"),
    ("seed-negative", put("seed", -1), r"seed: must be a whole number from 0, got -1"),
    ("seed-float", put("seed", 1.5), r"seed: must be a whole number from 0, got 1\.5"),
    ("restart-seed-missing", put("restarts", 0, "seed", DELETE),
     r"restarts\[0\]: missing key 'seed'"),
    ("restart-seed-text", put("restarts", 0, "seed", "1"), r'restarts\[0\]\.seed: .* got "1"'),
    ("restart-loss-text", put("restarts", 0, "single_qubit", "0.1"),
     r'restarts\[0\]\.single_qubit: must be a finite number or null, got "0\.1"'),
    ("restart-loss-not-the-results", put("restarts", 0, "single_qubit", None),
     r"restarts\[0\]\.single_qubit: the restart of the seed 1 must have the result's loss "
     r"\(0\.00.*\), got null"),
    ("trace-triple", put("restarts", 0, "single_qubit_trace", [[1, 2, 3]]),
     r"restarts\[0\]\.single_qubit_trace\[0\]: must be a pair \[x, y\], got \[1, 2, 3\]"),
    ("trace-text", put("restarts", 0, "two_qubit_trace", [[1, "x"]]),
     r'restarts\[0\]\.two_qubit_trace\[0\]\[1\]: must be a finite number, got "x"'),
    ("trace-overflowing", put("restarts", 0, "two_qubit_trace", [[raw("1e400"), 1]]),
     r"restarts\[0\]\.two_qubit_trace\[0\]\[0\]: must be a finite number, got 1e400"),
    ("restart-seconds-text", put("restarts", 0, "seconds", {"qubit_search": "1"}),
     r"restarts\[0\]\.seconds\.qubit_search: must be a finite number"),
    ("restart-error-number", put("restarts", 0, "error", 5),
     r"restarts\[0\]\.error: must be a text or null, got 5"),
    ("loss-not-the-restarts", put("losses", "two_qubit", 0.5),
     r"restarts\[0\]\.two_qubit: .* \(0\.5\), got \d"),
    ("loss-text", put("losses", "single_qubit", "0.1"),
     r'losses\.single_qubit: must be a finite number or null, got "0\.1"'),
    ("loss-nan", put("losses", "random_baseline", raw("NaN")), r"losses\.random_baseline: .* NaN"),
    ("losses-list", put("losses", []), r"losses: must be an object, got \[\]"),
    ("losses-missing", put("losses", DELETE), r"missing key 'losses'"),
    ("breakdown-text", put("breakdown", "single_qubit", "isolated", "x"),
     r"breakdown\.single_qubit\.isolated: must be a finite number"),
    ("breakdown-number", put("breakdown", "single_qubit", 5),
     r"breakdown\.single_qubit: must be an object, got 5"),
    ("search-text", put("search", "sweeps", "x"), r'search\.sweeps: must be a finite number'),
    ("search-huge", put("search", "steps", 10**40), r"search\.steps: .* got a whole number of"),
    ("notes-number", put("notes", [1]), r"notes\[0\]: must be a text, got 1"),
    ("warnings-text", put("warnings", "careful"), r'warnings: must be a list, got "careful"'),
    ("warnings-null", put("warnings", [None]), r"warnings\[0\]: must be a text, got null"),
    ("interrupted-number", put("interrupted", 5), r"interrupted: must be a text or null, got 5"),
    ("timings-null", put("timings", {"total": None}), r"timings\.total: must be a finite number"),
    ("data-number", put("data", {"qubit_data": 5}), r"data\.qubit_data: must be a text, got 5"),
    ("data-text", put("data", "files"), r'data: must be an object, got "files"'),
    ("error-number", put("error", 5), r"error: must be a text or null, got 5"),
    ("sample-chip-text", put("sample_chip", "yes"), r'sample_chip: must be true or false'),
    ("key-with-long-name", put("timings", "x" * 10_000, None),
     r'timings\["xxxx.*\.\.\."\]: must be a finite number, got null'),
]

CHANGED = [
    ("changed-text", put("changed", "q5"), r'changed: must be an object, got "q5"'),
    ("changed-qubit-outside", put("changed", "qubits", ["q99"]),
     r"changed\.qubits\[0\]: q99 is not a qubit of the 3 x 3 grid \(q1 to q9\)"),
    ("changed-qubit-unused", put("changed", "qubits", ["q7"]),
     r"changed\.qubits\[0\]: q7 is not in qubits"),
    ("changed-coupler-outside", put("changed", "couplers", [12]),
     r"changed\.couplers\[0\]: 12 is not a coupler of the 3 x 3 grid \(0 to 11\)"),
    ("previous-qubit-unchanged", each(put("changed", "qubits", ["q5"]),
                                      put("changed", "previous_qubits", {"q1": 4500})),
     r"changed\.previous_qubits: q1 is not in changed\.qubits"),
    ("previous-qubit-nan", each(put("changed", "qubits", ["q5"]),
                                put("changed", "previous_qubits", {"q5": raw("NaN")})),
     r"changed\.previous_qubits\.q5: the frequency must be a finite number, got NaN"),
    ("previous-coupler-unchanged", each(
        put("changed", "couplers", [0]),
        put("changed", "previous_couplers", [{"id": 11, "frequency": 4500}])),
     r"changed\.previous_couplers\[0\]\.id: coupler 11 is not in changed\.couplers"),
    ("previous-coupler-below-none", each(
        put("changed", "couplers", [0]),
        put("changed", "previous_couplers", [{"id": 0, "frequency": -2}])),
     r"changed\.previous_couplers\[0\]\.frequency: .* -1 \(none\) or from 0, got -2\.0"),
    ("previous-coupler-twice", each(
        put("changed", "couplers", [0]),
        put("changed", "previous_couplers", [{"id": 0, "frequency": 1}, {"id": 0, "frequency": 2}])),
     r"changed\.previous_couplers\[1\]\.id: coupler 0 is listed twice"),
    ("losses-before-missing", put("changed", "losses_before", DELETE),
     r"changed: missing key 'losses_before'"),
    ("losses-before-overflowing", put("changed", "losses_before", "two_qubit", raw("1e999")),
     r"changed\.losses_before\.two_qubit: must be a finite number"),
    ("radius-negative", put("changed", "radius", -1), r"changed\.radius: must be a whole number"),
    ("free-not-a-name", put("changed", "free", ["q0"]),
     r'changed\.free\[0\]: "q0" is not a qubit name'),
]


@pytest.mark.parametrize("change, message", [c[1:] for c in HOSTILE],
                         ids=[c[0] for c in HOSTILE])
def test_hostile_documents_are_refused_naming_the_field(sample_result, change, message):
    doc = json.loads(sample_result.to_json())
    text = change(doc)
    with pytest.raises(AllocationError, match=f"^not an allocation result: {message}"):
        AllocationResult.from_json(text_of(doc) if text is None else text)


@pytest.mark.parametrize("change, message", [c[1:] for c in CHANGED],
                         ids=[c[0] for c in CHANGED])
def test_hostile_changes_are_refused_naming_the_field(reallocation, change, message):
    doc = json.loads(reallocation.to_json())
    change(doc)
    with pytest.raises(AllocationError, match=f"^not an allocation result: {message}"):
        AllocationResult.from_json(text_of(doc))


@pytest.mark.parametrize("doc, message", [
    ({**json.loads(OLD_RESULT.read_text()), "shape": (2, 3.0)}, r"shape: .* got \[2, 3\.0\]"),
    ({**json.loads(OLD_RESULT.read_text()), "coupler_errors": {True: 0.1}},
     r"coupler_errors: true is not a coupler of the 2 x 3 grid"),
    ({**json.loads(OLD_RESULT.read_text()), "qubits": {1: 4500.0}},
     r"qubits: the key 1 is not a text"),
    ({**json.loads(OLD_RESULT.read_text()), "timings": {"total": 10**400}},
     r"timings\.total: must be a finite number, got a whole number of 401 digits"),
    ("not a mapping", r"the JSON is not an object"),
], ids=["tuple-shape-of-float", "bool-key", "int-qubit-name", "huge-python-int", "text"])
def test_from_dict_checks_python_values_too(doc, message):
    with pytest.raises(AllocationError, match=f"^not an allocation result: {message}"):
        AllocationResult.from_dict(doc)


def json_values():
    names = st.sampled_from(["q1", "q2", "q6", "q7", "q0", "0", "6", "id", "frequency", "qubits",
                             "seed", "single_qubit", "x"])
    leaves = (st.none() | st.booleans() | st.integers(-10**40, 10**40)
              | st.floats(allow_nan=True, allow_infinity=True) | st.text(max_size=4) | names)
    return st.recursive(leaves, lambda inner: st.lists(inner, max_size=3)
                        | st.dictionaries(names | st.text(max_size=3), inner, max_size=3),
                        max_leaves=8)


def paths(value, prefix=()):
    yield prefix
    items = (value.items() if isinstance(value, dict)
             else enumerate(value) if isinstance(value, list) else ())
    for key, item in items:
        yield from paths(item, (*prefix, key))


def full_old_document():
    """The old 2 x 3 result with every newer key, a change from a start among them."""
    doc = json.loads(old_result().to_json())
    doc.update(interrupted="idle-frequency search", warnings=["w"], notes=["n"], changed={
        "qubits": ["q1", "q2"], "couplers": [0, 3], "losses_before": {"single_qubit": 0.1,
                                                                      "two_qubit": 0.2},
        "free": ["q1"], "requested": ["q1"], "radius": 1, "previous_qubits": {"q1": 4500},
        "previous_couplers": [{"id": 0, "frequency": 4470}, {"id": 3, "frequency": -1}]})
    doc["restarts"][0].update(single_qubit_trace=[[0, 0.1], [5, 0.01]], seconds={"a": 1})
    return doc


FULL_OLD = full_old_document()
FULL_OLD_PATHS = [p for p in paths(FULL_OLD) if p]


@settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])
@given(st.lists(st.tuples(st.sampled_from(FULL_OLD_PATHS), json_values() | st.just(KeyError)),
                min_size=1, max_size=3))
def test_what_reads_is_whole(changes):
    """A document changed anywhere is either refused with an AllocationError or gives a result
    that prints, writes itself back unchanged and rebuilds its start."""
    doc = copy.deepcopy(FULL_OLD)
    for path, value in changes:
        target = doc
        try:
            for step in path[:-1]:
                target = target[step]
            if value is KeyError and isinstance(target, dict):
                del target[path[-1]]
            else:
                target[path[-1]] = None if value is KeyError else value
        except (KeyError, IndexError, TypeError):  # an earlier change moved the path away
            pass
    try:
        r = AllocationResult.from_json(json.dumps(doc))
    except AllocationError:
        return
    r.summary()
    r._repr_html_()
    KA.ChipView.of_result(r)
    assert AllocationResult.from_json(r.to_json()) == r
    if r.changed is not None:
        try:
            qubits, couplers = r.previous_allocation()
        except AllocationError as exc:
            assert "does not record the start's gate frequencies" in str(exc)
        else:
            assert set(qubits) <= set(r.qubits) and all(f >= 0 for f in couplers.values())


@pytest.mark.parametrize("edit", [
    lambda doc: None,
    put("restarts", 0, "single_qubit_trace", []),
    each(put("qubits", {}), put("qubit_errors", {}), put("couplers", []), put("changed", DELETE),
         put("coupler_errors", {}), put("unassigned_couplers", []), put("breakdown", {}),
         *(put("losses", k, None) for k in ("single_qubit", "two_qubit", "single_qubit_start",
                                            "two_qubit_start")),
         put("restarts", 0, "single_qubit", None), put("restarts", 0, "two_qubit", None)),
    each(move_to_unassigned(), put("losses", "two_qubit", None),
         put("restarts", 0, "two_qubit", None)),
], ids=["full", "no-trace", "nothing-found", "coupler-stage-failed"])
def test_documents_that_read_also_draw(edit):
    from kestrine_allocator.picture import draw_allocation

    doc = copy.deepcopy(FULL_OLD)
    edit(doc)
    r = AllocationResult.from_json(json.dumps(doc))
    assert len(draw_allocation(r).axes) >= 3


# ----------------------------------------------------------- files and text --
def test_load_names_what_is_wrong_with_the_file(tmp_path, monkeypatch):
    with pytest.raises(FileNotFoundError, match="the allocation result does not exist") as exc:
        AllocationResult.load(tmp_path / "missing.json")
    assert exc.value.filename == str(tmp_path / "missing.json")
    with pytest.raises(IsADirectoryError, match="is a directory") as exc:
        AllocationResult.load(tmp_path)
    assert exc.value.filename == str(tmp_path)

    path = tmp_path / "r.json"
    path.write_bytes(b'{"qubits": "\xff"}')
    with pytest.raises(AllocationError, match=rf"^{re.escape(str(path))}: not UTF-8 text "
                                              r"\(byte 12 is not UTF-8\)"):
        AllocationResult.load(path)
    path.write_text(json.dumps({**json.loads(OLD_RESULT.read_text()), "seed": 7}))
    with pytest.raises(AllocationError, match=rf"^{re.escape(str(path))}: not an allocation "
                                              r"result: seed: 7 is not the seed of a restart"):
        AllocationResult.load(path)

    os.mkfifo(tmp_path / "fifo")     # read, it would wait for a writer
    with pytest.raises(AllocationError, match=r"fifo: not a regular file"):
        AllocationResult.load(tmp_path / "fifo")

    path.write_text(OLD_RESULT.read_text())
    monkeypatch.setattr(result_module, "MAX_RESULT_BYTES", 100)
    with pytest.raises(AllocationError, match=r"r\.json: \d+ bytes, more than the 100 an "
                                              "allocation result may have"):
        AllocationResult.load(path)
    with pytest.raises(AllocationError, match=r"^not an allocation result: \d+ characters, more "
                                              "than the 100"):
        AllocationResult.from_json(OLD_RESULT.read_text())


def test_numbers_json_does_not_have_are_refused_by_field():
    """The text is scanned for depth outside strings only, and literals are checked by field."""
    doc = json.loads(OLD_RESULT.read_text())
    doc["notes"] = ["[" * 1000 + '\\"{' * 1000]   # brackets inside a string nest nothing
    doc["timings"] = {"total": raw("1" * 30)}        # the longest integer literal taken
    r = AllocationResult.from_json(text_of(doc))
    assert r.notes == tuple(doc["notes"]) and r.timings == {"total": float("1" * 30)}
    doc["timings"] = {"total": raw("1" * 31)}
    with pytest.raises(AllocationError, match=r"timings\.total: .* got a whole number of 31 "
                                              "digits"):
        AllocationResult.from_json(text_of(doc))
    with pytest.raises(AllocationError, match=r"^not valid JSON"):
        AllocationResult.from_json('{"notes": ["unterminated' + "[" * 100)


# ----------------------------------------- round trips, older documents, new fields --
def test_a_result_writes_and_reads_itself_field_for_field(sample_result, reallocation):
    for r in (sample_result, reallocation):
        assert AllocationResult.from_json(r.to_json()) == r   # field for field
        assert AllocationResult.from_dict(r.to_dict()) == r
    doc = json.loads(sample_result.to_json())
    assert doc["interrupted"] == "coupler search" and doc["warnings"] == list(
        sample_result.warnings)
    c = json.loads(reallocation.to_json())["changed"]
    assert c["previous_qubits"] == reallocation.changed.previous_qubits
    assert c["previous_couplers"] == [{"id": k, "frequency": f} for k, f in
                                      sorted(reallocation.changed.previous_couplers.items())]


def test_data_records_keep_every_key(sample_result):
    data = {"qubit_data": "/q.json", "xtalk_sim": "/x.json", "qubit_data_sha256": "ab" * 32,
            "xtalk_sim_sha256": "cd" * 32}
    r = dataclasses.replace(sample_result, data=data)
    assert AllocationResult.from_json(r.to_json()).data == data


def test_a_stop_and_the_warnings_come_first(sample_result):
    lines = sample_result.summary().splitlines()
    assert lines[0].startswith("Summary (best of 1 restart: seed 1)")
    assert lines[1:4] == [
        "INTERRUPTED during the coupler search: the best allocation found before the stop, not "
        "finished by a descent",
        "WARNING: the qubit-data file covers 70 of the 72 qubits", "WARNING: a second warning"]
    page = sample_result._repr_html_()
    assert page.index("INTERRUPTED</b> during the coupler search") < page.index("<table>")
    assert page.index("WARNING:</b> a second warning") < page.index("<table>")
    plain = dataclasses.replace(sample_result, interrupted=None, warnings=())
    assert "INTERRUPTED" not in plain.summary() + plain._repr_html_()
    assert "WARNING" not in plain.summary() + plain._repr_html_()


def older(r, *, changed=True, **blank):
    """r as a document without some newer keys reads: with their defaults."""
    kept = r.changed and dataclasses.replace(r.changed, previous_qubits={}, previous_couplers={})
    return dataclasses.replace(r, changed=kept if changed else None, **blank)


@pytest.mark.parametrize("dropped, expected", [
    (["interrupted", "warnings", "changed.previous_qubits", "changed.previous_couplers"],
     lambda r: older(r, interrupted=None, warnings=())),
    (["notes", "error", "timings"], lambda r: dataclasses.replace(r, notes=(), timings={})),
    # The unassigned couplers are worked out from the qubits' neighbours.
    (["unassigned_couplers", "sample_chip", "data"],
     lambda r: dataclasses.replace(r, sample_chip=False, data=None)),
    (["restarts.single_qubit_trace", "restarts.two_qubit_trace", "restarts.seconds",
      "restarts.error", "losses.single_qubit_total", "losses.two_qubit_total", "changed"],
     lambda r: older(r, changed=False, losses=dataclasses.replace(
         r.losses, single_qubit_total=None, two_qubit_total=None), restarts=tuple(
         KA.Restart(x.seed, x.single_qubit, x.two_qubit) for x in r.restarts))),
], ids=["before-stops-and-warnings", "before-notes", "before-unassigned", "before-traces"])
def test_documents_of_older_versions_still_read(reallocation, dropped, expected):
    assert reallocation.unassigned_couplers and reallocation.error is None
    doc = json.loads(reallocation.to_json())
    for key in dropped:
        outer, _, inner = key.partition(".")
        for entry in (doc[outer] if outer == "restarts" else [doc[outer]] if inner else [doc]):
            entry.pop(inner or outer)
    assert AllocationResult.from_json(json.dumps(doc)) == expected(reallocation)


def test_the_previous_allocation_is_rebuilt(chip_3x3, start_3x3, moved_start, reallocation):
    assert {"q5", "q6"} <= set(reallocation.changed.qubits) and reallocation.changed.couplers
    assert reallocation.previous_allocation() == (moved_start.qubits, moved_start.couplers)
    assert list(reallocation.previous_allocation()[1]) == sorted(moved_start.couplers)

    # A start without q9: q9 and its couplers are new, and are left out again.
    q9 = KA.qindex("q9")
    partial = dataclasses.replace(
        start_3x3, qubits={n: f for n, f in start_3x3.qubits.items() if n != "q9"},
        couplers={k: f for k, f in start_3x3.couplers.items() if q9 not in coupler_pairs((3, 3))[k]})
    r = allocate(chip_3x3, seed=3, start=partial, free=["q8"], **SMALL)
    r = with_start_recorded(r, partial)
    assert "q9" in r.changed.qubits and "q9" not in r.changed.previous_qubits
    assert -1.0 in r.changed.previous_couplers.values()
    assert r.previous_allocation() == (partial.qubits, partial.couplers)

    with pytest.raises(AllocationError, match="did not start from a previous one"):
        start_3x3.previous_allocation()
    unrecorded = dataclasses.replace(reallocation, changed=dataclasses.replace(
        reallocation.changed, previous_couplers={}))
    with pytest.raises(AllocationError, match="does not record the start's gate frequencies"):
        unrecorded.previous_allocation()


# --------------------------------------------------------------------- saving --
def test_save_is_atomic(tmp_path, monkeypatch):
    r = old_result()
    path = tmp_path / "r.json"
    r.save(path)
    assert AllocationResult.load(path) == r and path.read_text(encoding="utf-8") == r.to_json()
    before = path.read_bytes()
    changed = dataclasses.replace(r, notes=("again",))

    def fail(*args):
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(os, "replace", fail)
    with pytest.raises(OSError, match="No space left"):
        changed.save(path)
    monkeypatch.undo()
    assert path.read_bytes() == before and os.listdir(tmp_path) == ["r.json"]

    (tmp_path / "file").write_text("x")
    with pytest.raises(AllocationError, match=r"file is a file, not a directory"):
        changed.save(tmp_path / "file" / "r.json")
    assert sorted(os.listdir(tmp_path)) == ["file", "r.json"]
    changed.save(path)
    assert AllocationResult.load(path) == changed
    assert sorted(os.listdir(tmp_path)) == ["file", "r.json"]
