"""kestrine_allocator.checks: whether a chip's data files fit the grid they are loaded onto.

Chips come from data/make_sample_chip.py (run in this process, written into tmp_path) and
from the sample chip; every check is made through inspect_data on files on disk."""
import hashlib
import importlib.util
import itertools
import json
import os
import re
from pathlib import Path

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from kestrine_allocator import checks
from kestrine_allocator.chip import AllocationError, sample_paths

ROOT = Path(__file__).resolve().parent.parent
SEED = 7
SAMPLE_QUBITS, SAMPLE_XTALK = sample_paths()

_spec = importlib.util.spec_from_file_location("make_sample_chip",
                                               ROOT / "data" / "make_sample_chip.py")
gen = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(gen)

MISFIT = re.compile(r"the strongest crosstalk partners of (\d+) of (\d+) qubits are not "
                        r"their grid neighbours on a (\d+) x (\d+) grid: is the shape "
                        r"(transposed|right)\?")


@pytest.fixture(scope="module")
def chips(tmp_path_factory):
    """make(shape, *options) -> the path of that generated qubit-data file (made once)."""
    directory = tmp_path_factory.mktemp("chips")
    made = {}

    def make(shape, *options):
        if (shape, options) not in made:
            path = directory / f"q{len(made)}.json"
            gen.write_qubits(gen.build(gen.parse_args(["--shape", shape, "--seed", str(SEED),
                                                       *options])), str(path))
            made[shape, options] = path
        return made[shape, options]
    return make


def report_of(path, shape):
    return checks.inspect_data(path, SAMPLE_XTALK, shape)


def members(path):
    return list(json.loads(Path(path).read_text()))


@pytest.mark.parametrize("shape, options", [
    ("4x3", ()), ("6x4", ()), ("4x6", ()), ("5x5", ()), ("12x1", ()),
    ("6x4", ("--missing", "0.1")), ("5x5", ("--missing", "0.1")),
    ("4x6", ("--missing", "q1,q24")), ("8x8", ("--missing", "0.2")),
], ids=lambda v: " ".join(v) if isinstance(v, tuple) else v)
def test_right_shape_gives_no_warning(chips, shape, options):
    path = chips(shape, *options)
    report = report_of(path, tuple(int(v) for v in shape.split("x")))
    assert report.warnings == () and report.outside == ()
    assert report.named == len(members(path))
    checks.check_names(report)


def test_sample_chip_fits_its_shape_only():
    assert report_of(SAMPLE_QUBITS, (12, 6)).warnings == ()
    (warning,) = report_of(SAMPLE_QUBITS, (6, 12)).warnings
    assert MISFIT.fullmatch(warning).groups()[1:] == ("72", "6", "12", "transposed")


@pytest.mark.parametrize("shape, options, wrong, question", [
    ("6x4", (), (4, 6), "transposed"),
    ("4x6", (), (6, 4), "transposed"),
    ("6x4", ("--missing", "0.1"), (4, 6), "transposed"),
    ("8x5", (), (5, 8), "transposed"),
    ("6x4", (), (8, 3), "right"),             # as many qubits, one column fewer
    ("6x4", (), (3, 8), "right"),
    ("5x5", (), (25, 1), "right"),
], ids=str)
def test_wrong_shape_of_as_many_qubits_warns(chips, shape, options, wrong, question):
    path = chips(shape, *options)
    report = report_of(path, wrong)
    (warning,) = report.warnings
    unfit, counted, rows, cols, asked = MISFIT.fullmatch(warning).groups()
    assert (int(counted), (int(rows), int(cols)), asked) == (report.named, wrong, question)
    assert int(unfit) > 0.45 * int(counted)
    checks.check_names(report)               # every name is on the grid: only a warning


@pytest.mark.parametrize("shape, small, outside", [
    ("5x5", (4, 5), "q21, q22, q23, q24, q25"),
    ("5x5", (5, 4), "q21, q22, q23, q24, q25"),
    ("6x4", (2, 3), "q7, q8, q9, q10, q11, q12, q13, q14, q15, q16, q17, q18 and 6 more"),
], ids=str)
def test_too_small_shape_is_an_error_naming_the_qubits_outside(chips, shape, small, outside):
    report = report_of(chips(shape), small)
    assert report.named == small[0] * small[1]
    n_out = int(shape[0]) * int(shape[2]) - report.named
    assert len(report.outside) == n_out
    with pytest.raises(AllocationError, match=re.escape(
            f"names {n_out} qubits outside the {small[0]} x {small[1]} grid of "
            f"q1..q{report.named}: {outside}; is the shape right?")):
        checks.check_names(report)


def test_members_that_are_not_qubit_names_are_ignored(tmp_path):
    # As the loader ignores them: only q<n> names a qubit, and only one beyond the grid is wrong.
    entry = json.loads(SAMPLE_QUBITS.read_text())["q1"]
    path = tmp_path / "odd.json"
    path.write_text(json.dumps({"q1": entry, "q01": entry, "meta": {}, "Q2": entry, "q0": 1}))
    report = report_of(path, (2, 2))
    assert (report.named, report.outside) == (1, ())
    checks.check_names(report)
    path.write_text(json.dumps({"q1": entry, "meta": {}, "q5": entry}))
    with pytest.raises(AllocationError, match=re.escape(
            "names 1 qubit outside the 2 x 2 grid of q1..q4: q5")):
        checks.check_names(report_of(path, (2, 2)))


@pytest.mark.parametrize("shape, options, large", [
    ("4x3", (), (5, 3)),                      # the whole last row missing
    ("4x3", (), (4, 4)),                      # one column more
    ("6x4", (), (6, 5)),
    ("6x4", (), (12, 4)),
    ("6x4", ("--missing", "0.3"), (6, 4)),   # the right shape, but 7 of 24 qubits missing
], ids=str)
def test_too_large_shape_warns_of_the_coverage(chips, shape, options, large):
    report = report_of(chips(shape, *options), large)
    assert report.outside == ()
    assert report.warnings[0] == (
        f"the qubit-data file names {report.named} of the {large[0] * large[1]} qubits of this "
        f"{large[0]} x {large[1]} grid: is the shape right?")


def rewrite(source, target, change):
    """target gets source's qubits, each entry passed through change(name, entry)."""
    qubits = json.loads(Path(source).read_text())
    target.write_text(json.dumps({n: change(n, e) for n, e in qubits.items()}))
    return target


def test_a_large_chip_is_judged_by_a_sample(chips, tmp_path, monkeypatch):
    monkeypatch.setattr(checks, "SAMPLE", 18)
    path = tmp_path / "chip.json"
    path.write_bytes(chips("6x4").read_bytes())
    (warning,) = report_of(path, (4, 6)).warnings
    assert warning.startswith("the strongest crosstalk partners of 18 of 18 sampled qubits ")


def test_only_qubits_with_crosstalk_count(chips, tmp_path):
    def drop(name, entry):
        return dict(entry, xy_crosstalk_coef={}) if name in ("q1", "q2", "q3", "q4") else entry

    partial = rewrite(chips("6x4"), tmp_path / "partial.json", drop)
    (warning,) = report_of(partial, (4, 6)).warnings
    assert MISFIT.fullmatch(warning).group(2) == "20"
    weak = rewrite(chips("6x4"), tmp_path / "weak.json", lambda name, entry: dict(
        entry, xy_crosstalk_coef=dict.fromkeys(entry["xy_crosstalk_coef"], 0.0009)))
    none = rewrite(chips("6x4"), tmp_path / "none.json",
                   lambda name, entry: {k: v for k, v in entry.items() if k != "xy_crosstalk_coef"})
    for path in (weak, none):                 # below 0.001 is no crosstalk to the models
        assert report_of(path, (4, 6)).warnings == ()


def test_the_layout_of_the_file_does_not_change_the_report(chips, tmp_path):
    """Indentation, member order, and strings holding brackets, quotes and escapes: the scan
    must find the same qubits and the same crosstalk objects as a JSON parser."""
    def disguise(name, entry):
        xtalk = entry["xy_crosstalk_coef"]
        return {"note": 'a "} ] [ {" \\ \u00e9', "xy_crosstalk_coef": xtalk,
                "nested": [{"xy_crosstalk_coef": {"q1": 1.0}}, "]"], "q{1": [], **entry,
                "xy_crosstalk_coef2": {"q1": 0.04}}

    plain = chips("6x4")
    odd = rewrite(plain, tmp_path / "odd.json", disguise)
    odd.write_text(json.dumps(json.loads(odd.read_text()), indent=3, ensure_ascii=True))
    assert b"\\u00e9" in odd.read_bytes() and b"\\\\" in odd.read_bytes()
    for shape in ((6, 4), (4, 6), (8, 3), (6, 5)):
        expected, got = report_of(plain, shape), report_of(odd, shape)
        assert (got.named, got.outside, got.warnings) == (
            expected.named, expected.outside, expected.warnings)
    assert report_of(odd, (4, 6)).warnings                  # the crosstalk was found


def test_a_qubit_given_twice_counts_once_the_first_time(chips, tmp_path):
    qubits = json.loads(chips("6x4").read_text())
    far = {n: dict(e, xy_crosstalk_coef={"q24" if n != "q24" else "q1": 0.045})
           for n, e in qubits.items()}
    path = tmp_path / "twice.json"
    path.write_text("{" + ",".join(f'"{n}":{json.dumps(e)}'
                                   for entries in (qubits, far) for n, e in entries.items()) + "}")
    report = report_of(path, (6, 4))
    assert (report.named, report.outside, report.warnings) == (24, (), ())


JSON_VALUES = st.recursive(
    st.none() | st.booleans() | st.floats(allow_nan=False, allow_infinity=False) | st.text(),
    lambda inner: st.lists(inner, max_size=3) | st.dictionaries(st.text(), inner, max_size=3),
    max_leaves=8)
NAMES = st.sampled_from(["q1", "q2", "q7", "q12", "q13", "q01", "q0", "xy_crosstalk_coef",
                         "{", "]", 'q"1', "q\\1", ""]) | st.text(max_size=4)


@settings(max_examples=150, deadline=None,
          suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(pairs=st.lists(st.tuples(NAMES, JSON_VALUES), max_size=6),
       indent=st.sampled_from([None, 1]), ascii_only=st.booleans())
def test_names_are_those_a_json_parser_reads(tmp_path, pairs, indent, ascii_only):
    """Any object, names repeated included (the first counts): named and outside are what the
    JSON parser finds."""
    body = ",\n".join(json.dumps(k, ensure_ascii=ascii_only) + ":" +
                      json.dumps(v, indent=indent, ensure_ascii=ascii_only) for k, v in pairs)
    path = tmp_path / f"{hashlib.sha256(body.encode()).hexdigest()}.json"
    path.write_text("{" + body + "}\n", encoding="utf-8")
    names = list(dict.fromkeys(k for k, _ in json.loads(path.read_text(),
                                                        object_pairs_hook=lambda p: p)))
    on_grid = [k for k in names if re.fullmatch(r"q([1-9]|1[0-2])", k)]
    report = report_of(path, (3, 4))
    assert report.named == len(on_grid)
    assert report.outside == tuple(k for k in names if re.fullmatch(r"q[1-9][0-9]*", k)
                                   and k not in on_grid)


@pytest.mark.parametrize("text, message", [
    (b"", "is not a JSON object of qubits"),
    (b"  \n", "is not a JSON object of qubits"),
    (b"not json", "is not a JSON object of qubits"),
    (b'["q1"]', "is not a JSON object of qubits"),
    (b"12", "is not a JSON object of qubits"),
    (b'{"q1": {"allow_freq": [4500', "ends inside its object"),
    (b'{"q1": [}', "is not valid JSON: the bracket at byte 8 does not match the one it "
                   "closes"),
    (b'{"q1": {}} {}', "goes on after its object"),
    (b'{"a": ' + b"[" * 2000 + b"]" * 2000 + b"}", "nests deeper than 1000 levels"),
], ids=["empty", "blank", "not JSON", "array", "number", "cut short", "mismatched",
        "trailing", "deep"])
def test_a_file_that_is_not_an_object_is_an_error(tmp_path, text, message):
    path = tmp_path / "bad.json"
    path.write_bytes(text)
    with pytest.raises(AllocationError, match=re.escape(f"the qubit-data file {path} {message}")):
        report_of(path, (2, 2))


def test_missing_files_and_directories(tmp_path):
    missing, directory = tmp_path / "missing.json", tmp_path
    for args in ((missing, SAMPLE_XTALK), (SAMPLE_QUBITS, missing)):
        with pytest.raises(FileNotFoundError, match="does not exist"):
            checks.inspect_data(*args, (12, 6))
    for args in ((directory, SAMPLE_XTALK), (SAMPLE_QUBITS, directory)):
        with pytest.raises(IsADirectoryError, match="is a directory"):
            checks.inspect_data(*args, (12, 6))
    with pytest.raises(FileNotFoundError):
        checks.file_sha256(missing)
    with pytest.raises(IsADirectoryError):
        checks.file_sha256(directory)


def test_fingerprints_follow_the_bytes(tmp_path):
    first, same, other = (tmp_path / n for n in ("first.json", "same.json", "other.json"))
    data = SAMPLE_QUBITS.read_bytes()
    first.write_bytes(data)
    same.write_bytes(data)
    other.write_bytes(data.replace(b'"q1":', b'"q1" :', 1))
    digest = hashlib.sha256(data).hexdigest()
    assert checks.file_sha256(first) == checks.file_sha256(same) == digest
    assert checks.file_sha256(other) != digest
    report = checks.inspect_data(first, SAMPLE_XTALK, (12, 6))
    assert report.qubit_data_sha256 == digest
    assert report.xtalk_sim_sha256 == hashlib.sha256(SAMPLE_XTALK.read_bytes()).hexdigest()
    assert checks.inspect_data(other, SAMPLE_XTALK, (12, 6)).qubit_data_sha256 != digest
    empty = tmp_path / "empty"
    empty.write_bytes(b"")
    assert checks.file_sha256(empty) == hashlib.sha256(b"").hexdigest()


def test_the_cache_reads_each_file_once_until_it_changes(chips, tmp_path, monkeypatch):
    scans = []
    scan = checks._scan
    monkeypatch.setattr(checks, "_scan", lambda *a: scans.append(a[1]) or scan(*a))
    path = tmp_path / "chip.json"
    path.write_bytes(chips("6x4").read_bytes())
    first = report_of(path, (6, 4))
    assert report_of(Path(os.path.relpath(path)), (6, 4)) is first and len(scans) == 1
    assert report_of(path, (4, 6)).warnings and len(scans) == 2     # another shape, another entry
    assert report_of(path, (6, 4)) is first and len(scans) == 2

    # Bytes changed in place, the size kept; the clock moved on since the first read.
    mtime = path.stat().st_mtime_ns
    path.write_text(path.read_text().replace("0.0", "0.1", 1))
    os.utime(path, ns=(mtime + 10**9, mtime + 10**9))
    second = report_of(path, (6, 4))
    assert len(scans) == 3 and second.qubit_data_sha256 != first.qubit_data_sha256
    assert second.qubit_data_sha256 == checks.file_sha256(path)

    other = tmp_path / "other.json"                   # replaced by another chip (a rename)
    other.write_bytes(chips("4x3").read_bytes())
    other.replace(path)
    assert report_of(path, (6, 4)).named == 12 and len(scans) == 4


def test_many_reports_stay_bounded(tmp_path):
    """The cache keeps the last few reports, not one per file ever inspected."""
    entry = {"anharm": -200}
    for k in range(checks.CACHE_SIZE + 5):
        path = tmp_path / f"{k}.json"
        path.write_text(json.dumps({f"q{n}": entry for n in range(1, k + 2)}))
        assert report_of(path, (4, 4)).named == k + 1
    assert len(checks._CACHE) <= checks.CACHE_SIZE


def test_shapes_without_rows_or_columns_are_an_error():
    for shape in itertools.product((0, 3), (0, 3)):
        if shape != (3, 3):
            with pytest.raises(AllocationError, match="needs rows and columns"):
                report_of(SAMPLE_QUBITS, shape)
