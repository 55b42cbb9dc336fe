"""What a result hands on: CSV files and DataFrames that read back to its values exactly, the
JSON with the coupler terms, collisions, provenance, units, objective, parameters and
constraints (written and read back field for field, older documents still read), the summary
and notebook view of them, and the small conveniences of a notebook session."""
import csv
import dataclasses
import importlib.metadata
import json
import sys
from datetime import datetime, timedelta, timezone
from pathlib import Path

import pytest

import KestrineCore as K
import kestrine_allocator as KA
import kestrine_allocator.exports as exports
import kestrine_allocator.picture as picture
from kestrine_allocator import AllocationError, AllocationResult, Changes, Losses, Restart
from kestrine_allocator.chip import coupler_pairs
from kestrine_allocator.collisions import find_collisions
from kestrine_allocator.result import TWO_QUBIT_TERMS

OLD_RESULT = Path(__file__).resolve().parent / "old_allocation_2x3.json"
SINGLE = (0.0002, 1e-7, 1.0, 0.3, 12.5, 0.01, 0.5, 10.0)
TWO = (0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 10.0, 0.7, 10.0)
CONSTRAINTS = {"pins": {"q3": 4500.0}, "forbid": [{"low": 4600.0, "high": 4650.0,
                                                   "qubits": None}],
               "summary": "pinned q3=4500; forbidden 4600-4650 MHz"}


@pytest.fixture(scope="module")
def plain():
    """A real allocation of the sample chip, as allocate returns it, and its chip."""
    chip = KA.sample_chip()
    return chip, KA.allocate(chip, seed=1, sweeps=200, workers=1)


@pytest.fixture(scope="module")
def full(plain):
    """The allocation with every newer field filled as a run fills them: the coupler terms from
    the model's breakdown, collisions within 40 MHz, provenance, a weight, parameter lists and
    constraints; coupler 0 moved to the unassigned ones and q1 recorded as moved."""
    chip, r = plain
    chip.assign_qubit_frequencies([r.qubits[KA.qname(i)] for i in KA.Layout.of(chip).used])
    chip.assign_coupler_frequencies([r.couplers.get(k, -1.0)
                                     for k in range(len(coupler_pairs(r.shape)))])
    _, state = K.twoq_err_model(chip, [], True)
    lists = (state.T1_err_list, state.T2_err_list, state.pulse_distortion_err_list,
             state.XTalk_spectator_err_list, state.XTalk_parallel_err_list)
    couplers = {k: f for k, f in r.couplers.items() if k != 0}
    return dataclasses.replace(
        r, couplers=couplers, unassigned_couplers=tuple(sorted((0, *r.unassigned_couplers))),
        coupler_errors={k: e for k, e in r.coupler_errors.items() if k != 0},
        coupler_terms={k: dict(zip(TWO_QUBIT_TERMS, (v[k] for v in lists))) for k in couplers},
        collisions=find_collisions(chip, r.qubits, r.couplers, 40.0),
        provenance=exports.make_provenance({"seed": 1, "sweeps": 200.0, "free": ("q1", "q2"),
                                            "data": Path("data/x.json"), "start": None}),
        two_qubit_weight=0.5, params={"single_qubit": SINGLE, "two_qubit": TWO},
        constraints=CONSTRAINTS,
        changed=Changes(qubits=("q1",), couplers=(), single_qubit_before=0.1,
                        two_qubit_before=0.2, previous_qubits={"q1": 4400.0}))


# --------------------------------------------------------------------- CSV --
def read_csv(path):
    with open(path, newline="", encoding="utf-8") as stream:
        return list(csv.DictReader(stream))


def number(cell):
    return None if cell == "" else float(cell)


def test_csv_files_read_back_to_the_results_values_exactly(full, tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    paths = full.to_csv("exports/run1")     # made inside the current directory
    assert paths == tuple(tmp_path / "exports" / "run1" / name
                          for name in ("qubits.csv", "couplers.csv", "collisions.csv"))
    qubits = read_csv(paths[0])
    assert [row["name"] for row in qubits] == sorted(full.qubits, key=KA.qindex)
    for row in qubits:
        name = row["name"]
        assert (int(row["row"]), int(row["column"])) == divmod(KA.qindex(name), full.shape[1])
        assert float(row["frequency_MHz"]) == full.qubits[name]
        assert float(row["single_qubit_error"]) == full.qubit_errors[name]
        assert number(row["previous_frequency_MHz"]) == (4400.0 if name == "q1" else None)

    couplers = read_csv(paths[1])
    assert list(couplers[0]) == ["id", "qubit_a", "qubit_b", "gate_frequency_MHz",
                                 "two_qubit_error", *TWO_QUBIT_TERMS]
    assert [int(row["id"]) for row in couplers] == sorted(
        (*full.couplers, *full.unassigned_couplers))
    pairs = coupler_pairs(full.shape)
    for row in couplers:
        k = int(row["id"])
        assert (row["qubit_a"], row["qubit_b"]) == tuple(KA.qname(i) for i in pairs[k])
        assert number(row["gate_frequency_MHz"]) == full.couplers.get(k)
        assert number(row["two_qubit_error"]) == full.coupler_errors.get(k)
        assert {t: number(row[t]) for t in TWO_QUBIT_TERMS} == (
            full.coupler_terms[k] if k in full.couplers else dict.fromkeys(TWO_QUBIT_TERMS))

    collisions = read_csv(paths[2])
    assert len(collisions) == len(full.collisions) > 0
    for row, c in zip(collisions, full.collisions):
        assert (row["kind"], tuple(row["qubits"].split()), row["detail"]) == (
            c.kind, c.qubits, c.detail)
        assert float(row["detuning_MHz"]) == c.detuning_mhz
        assert (None if row["coupler"] == "" else int(row["coupler"])) == c.coupler


def test_csv_directories_are_made_only_inside_the_current_one(plain, tmp_path, monkeypatch):
    _, r = plain
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    with pytest.raises(AllocationError, match="directories are made only inside the current"):
        r.to_csv(tmp_path / "elsewhere" / "csv")
    with pytest.raises(AllocationError, match="CSV directory: the path is empty"):
        r.to_csv(" ")
    (work / "taken").write_text("a file")
    with pytest.raises(AllocationError, match="is a file, not a directory"):
        r.to_csv("taken")
    assert sorted(p.name for p in tmp_path.rglob("*")) == ["taken", "work"]
    written = r.to_csv(tmp_path)             # an existing directory anywhere is written
    assert all(p.parent == tmp_path and p.is_file() for p in written)


def test_tables_are_the_csv_rows(full):
    pandas = pytest.importorskip("pandas")
    qubits, couplers = full.qubit_table(), full.coupler_table()
    assert list(qubits.columns) == list(exports.QUBIT_COLUMNS)
    assert list(couplers.columns) == list(exports.COUPLER_COLUMNS)
    assert dict(zip(qubits["name"], qubits["frequency_MHz"])) == full.qubits
    assert pandas.isna(couplers.set_index("id").loc[0, "gate_frequency_MHz"])
    assert len(full.collision_table()) == len(full.collisions)


def test_tables_without_pandas_say_how_to_get_it(full, monkeypatch):
    monkeypatch.setitem(sys.modules, "pandas", None)   # import pandas then fails
    for table in (full.qubit_table, full.coupler_table):
        with pytest.raises(ImportError, match=r"^pandas is not installed \(pip install pandas\)$"):
            table()


# -------------------------------------------------------------------- JSON --
def test_every_new_field_writes_and_reads_back(full):
    assert AllocationResult.from_json(full.to_json()) == full
    assert AllocationResult.from_dict(full.to_dict()) == full
    doc = json.loads(full.to_json())
    assert doc["units"] == {"frequency": "MHz", "error": "probability per gate or idle period",
                            "time": "s"}
    assert doc["coupler_errors"] == [{"id": k, "error": e}
                                     for k, e in sorted(full.coupler_errors.items())]
    assert all(type(e["id"]) is int for e in doc["coupler_terms"])
    assert {c["coupler"] for c in doc["collisions"]} <= {None, *full.couplers}
    assert doc["provenance"]["options"] == {"seed": 1, "sweeps": 200.0, "free": ["q1", "q2"],
                                            "data": "data/x.json", "start": None}
    assert doc["params"] == {"single_qubit": list(SINGLE), "two_qubit": list(TWO)}
    assert doc["constraints"] == CONSTRAINTS and doc["two_qubit_weight"] == 0.5


def previous_form(doc):
    """The document as the allocator wrote it before the newer keys: coupler errors keyed by the
    ids' texts."""
    old = {k: v for k, v in doc.items() if k not in (
        "coupler_terms", "collisions", "provenance", "units", "two_qubit_weight", "params",
        "constraints")}
    old["coupler_errors"] = {str(e["id"]): e["error"] for e in doc["coupler_errors"]}
    return old


def test_older_documents_still_read(full):
    r = AllocationResult.from_dict(previous_form(full.to_dict()))
    assert r == dataclasses.replace(full, coupler_terms={}, collisions=(), provenance={},
                                    two_qubit_weight=0.0, params={}, constraints=None)
    old = AllocationResult.load(OLD_RESULT)
    written = json.loads(OLD_RESULT.read_text())["coupler_errors"]
    assert old.coupler_errors == {int(k): v for k, v in written.items()} != {}
    assert AllocationResult.from_json(old.to_json()) == old
    assert json.loads(old.to_json())["coupler_errors"] == [
        {"id": int(k), "error": v} for k, v in sorted(written.items(), key=lambda i: int(i[0]))]


def change(*path_and_value):
    *path, key, value = path_and_value

    def apply(doc):
        target = doc
        for step in path:
            target = target[step]
        target[key] = value
    return apply


@pytest.mark.parametrize("edit, message", [
    (change("coupler_errors", 0, "id", 999), r"coupler_errors\[0\]\.id: 999 is not a coupler"),
    (change("coupler_errors", 0, "id", 0),
     r"coupler_errors\[0\]\.id: coupler 0 is not assigned \(not in couplers\)"),
    (change("coupler_errors", 0, "error", None),
     r"coupler_errors\[0\]\.error: the error must be a finite number, got null"),
    (change("coupler_terms", 0, "id", 0), r"coupler_terms\[0\]\.id: coupler 0 is not assigned"),
    (change("coupler_terms", 0, "terms", "T3", 0.1),
     r'coupler_terms\[0\]\.terms: "T3" is not a two-qubit term \(T1, T2, '),
    (change("coupler_terms", 0, "terms", "T1", "x"),
     r'coupler_terms\[0\]\.terms\.T1: must be a finite number, got "x"'),
    (change("collisions", 0, "kind", "near"), r'collisions\[0\]\.kind: "near" is not a kind'),
    (change("collisions", 0, "qubits", ["q1", "q99"]),
     r"collisions\[0\]\.qubits\[1\]: q99 is not a qubit of the 12 x 6 grid"),
    (change("collisions", 0, "coupler", 126), r"collisions\[0\]\.coupler: 126 is not a coupler"),
    (change("collisions", 0, "detuning_mhz", -1),
     r"collisions\[0\]\.detuning_mhz: must be a finite number from 0, got -1"),
    (change("two_qubit_weight", -0.5), r"two_qubit_weight: must be a finite number from 0"),
    (change("two_qubit_weight", "1"), r'two_qubit_weight: must be a finite number from 0, got "1"'),
    (change("params", "three_qubit", []), r'params: "three_qubit" is not a model\'s list'),
    (change("params", "two_qubit", [1.0, 2.0]),
     r"params\.two_qubit: the model reads 9 parameters, got 2"),
    (change("params", "single_qubit", 3, True), r"params\.single_qubit\[3\]: must be a finite"),
    (change("constraints", [1]), r"constraints: must be an object, got \[1\]"),
    (change("constraints", "pins", "q3", "<raw:NaN>"),
     r"constraints\.pins\.q3: NaN \(not a JSON number\) is not plain JSON"),
    (change("provenance", 5), r"provenance: must be an object, got 5"),
    (change("provenance", "options", {"deep": "<deep>"}), r"provenance\..*: nests deeper than 32"),
], ids=["error-id-outside", "error-unassigned", "error-null", "terms-unassigned", "terms-unknown",
        "terms-text", "collision-kind", "collision-qubit", "collision-coupler",
        "collision-detuning", "weight-negative", "weight-text", "params-model", "params-short",
        "params-bool", "constraints-list", "constraints-nan", "provenance-number",
        "provenance-deep"])
def test_new_fields_are_checked_on_reading(full, edit, message):
    doc = json.loads(full.to_json())
    edit(doc)
    deep = {}
    for _ in range(40):
        deep = {"a": deep}
    text = json.dumps(doc).replace('"<raw:NaN>"', "NaN").replace('"<deep>"', json.dumps(deep))
    with pytest.raises(AllocationError, match=f"^not an allocation result: {message}"):
        AllocationResult.from_json(text)


def test_provenance_says_where_and_how(monkeypatch):
    before = datetime.now(timezone.utc).replace(microsecond=0)
    p = exports.make_provenance({"window": 100, "free": ("q1",)})
    assert set(p) == {"tool", "version", "options", "machine", "python", "module", "created"}
    assert p["tool"] == "kestrine_allocator" and p["options"] == {"window": 100, "free": ["q1"]}
    assert p["version"] == importlib.metadata.version("kestrinecore")
    assert p["machine"]["cores"] >= 1 and p["machine"]["cpu"]
    created = datetime.fromisoformat(p["created"])
    assert created.utcoffset() == timedelta(0) and before <= created <= before + timedelta(60)
    with pytest.raises(AllocationError, match=r"options\.rng: .* is not plain JSON"):
        exports.make_provenance({"rng": object()})

    def missing(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", missing)
    assert exports.package_version() == "unknown"


# ------------------------------------------------------ summary and notebook --
def test_the_summary_tells_what_the_run_was_given(plain, full):
    _, r = plain
    text = full.summary()
    assert "  Objective: single-qubit loss + 0.5 x two-qubit loss" in text
    assert "  Model parameters, single-qubit: 0.0002, 1e-07, 1, 0.3, 12.5, 0.01, 0.5, 10" in text
    assert "  Constraints: pinned q3=4500; forbidden 4600-4650 MHz" in text
    kinds = {c.kind for c in full.collisions}
    title = next(line for line in text.splitlines() if line.startswith("Near-collisions: "))
    assert title.startswith(f"Near-collisions: {len(full.collisions)} (")
    assert all(kind in title for kind in kinds)
    assert full.collisions[0].detail in text
    unnamed = dataclasses.replace(full, constraints={"pins": {}})
    assert "  Constraints: recorded (pins)" in unnamed.summary()
    plain_text = dataclasses.replace(r, collisions=()).summary()
    assert "Near-collisions: none" in plain_text
    assert not any(word in plain_text for word in ("Objective:", "Model parameters",
                                                   "Constraints:"))


def test_the_notebook_view_shows_collisions_and_the_picture(full, monkeypatch):
    monkeypatch.setattr(picture, "png_bytes", lambda result, dpi=80: b"PNG", raising=False)
    page = full._repr_html_()
    assert "<img src='data:image/png;base64,UE5H'" in page
    assert "<th>collision</th>" in page and "Constraints: pinned q3=4500" in page
    large = dataclasses.replace(full, shape=(200, 100))    # drawn in seconds: left out
    assert "<img" not in large._repr_html_()
    monkeypatch.delattr(picture, "png_bytes")
    assert "<img" not in full._repr_html_()


@pytest.mark.parametrize("a, b", [("q8", "q14"), ("q14", "q8"), ("q1", "q2"), ("q72", "q71")])
def test_the_coupler_between_two_neighbours(plain, a, b):
    _, r = plain
    k = r.coupler(a, b)
    assert set(coupler_pairs(r.shape)[k]) == {KA.qindex(a), KA.qindex(b)}
    assert r.coupler_frequency(a, b) == r.couplers[k]


@pytest.mark.parametrize("a, b, message", [
    ("q1", "q8", "q1 and q8 are not grid neighbours"),
    ("q6", "q7", "q6 and q7 are not grid neighbours"),     # ends of two rows
    ("q1", "q1", "q1 and q1 are not grid neighbours"),
    ("q72", "q73", r"q73 is not a qubit of the 12 x 6 grid \(q1 to q72\)"),
    ("q0", "q1", "'q0' is not a qubit name"),
    (8, "q14", "8 is not a qubit name"),
])
def test_no_coupler_between_other_qubits(plain, a, b, message):
    _, r = plain
    with pytest.raises(AllocationError, match=message):
        r.coupler(a, b)


def test_the_frequency_of_an_unassigned_coupler_is_refused(full):
    with pytest.raises(AllocationError, match=r"coupler 0 \(q1-q2\) has no gate frequency"):
        full.coupler_frequency("q2", "q1")


def test_restarts_and_losses_print_on_one_line():
    restart = Restart(3, 4.7322e-3, 2.0947e-2, seconds={"qubit_search": 1.5,
                                                          "coupler_search": 0.6})
    assert repr(restart) == "Restart(seed=3, single_qubit=4.7322e-03, two_qubit=2.0947e-02, 2.1 s)"
    failed = Restart(4, None, None, error="no allowed frequency")
    assert repr(failed) == ("Restart(seed=4, single_qubit=-, two_qubit=-, 0.0 s, "
                            "error='no allowed frequency')")
    losses = Losses(4.7322e-3, None, 1.2e-2, None, None, 1.7e-2)
    assert repr(losses) == ("Losses(single_qubit=4.7322e-03, single_qubit_start=1.2000e-02, "
                            "random_allowed_baseline=1.7000e-02)")
