import json
import re
from pathlib import Path

import pytest

import KestrineCore as K

DELETE = object()  # stands for chip_files.DELETE in the tables below

PROGRESS = "qubit_data loaded\nxy_crosstalk loaded\nxy_crosstalk_sim loaded\n"

QUBIT_KEY_LINES = {
    "allow_freq": 183,
    "isolated_error": 186,
    "ac_spectrum": 189,
    "t1_spectrum": 192,
    "xy_crosstalk_coef": 195,
    "anharm": 198,
}
SIM_KEY_LINES = {"alpha_list": 393, "mu_list": 396, "detune_list": 399, "error_arr": 402}


def qubit_message(key, n):
    return (
        "RuntimeError in C++ builtin function _load_qubit_info_from_json "
        f"(File: src/load_json Line: {QUBIT_KEY_LINES[key]})\n"
        f"Error info: {key} of q{n} has error in handling json."
    )


def sim_message(key):
    return (
        "RuntimeError in C++ builtin function ChipError::_load_xy_crosstalk_sim_data "
        f"(File: src/chip_graph Line: {SIM_KEY_LINES[key]})\n"
        f"Error info: {key} has error in handling json."
    )


def file_message(text):
    return (
        "InvalidArgument (ValueError) in C++ builtin function ChipError::_read_file_to_json "
        f"(File: src/chip_graph Line: 1026)\nError info: {text}"
    )


def with_sentinel(overrides, sentinel):
    return {k: sentinel if v is DELETE else v for k, v in overrides.items()}


def write_raw(path, placeholders):
    """Replaces each JSON string "@name" in the file by raw JSON text."""
    text = Path(path).read_text()
    for name, raw in placeholders.items():
        assert f'"@{name}"' in text
        text = text.replace(f'"@{name}"', raw)
    Path(path).write_text(text)


# ---------------------------------------------------------------- progress and positions


def test_progress_lines_and_positions_with_only_q1(chip_files, capfd):
    chip = K.ChipError(12, 6)
    capfd.readouterr()
    chip.load_file(*chip_files(12, 6, qubits=[1]))
    out = capfd.readouterr().out
    assert out == "".join(f"q{n} not found, skipped.\n" for n in range(2, 73)) + PROGRESS
    assert [q.used for q in chip.qubits] == [True] + [False] * 71
    assert [(q.x, q.y) for q in chip.qubits] == [(r, c) for r in range(12) for c in range(6)]
    assert chip.n_available_qubits == 1
    assert chip.list_all_unallocated_couplers() == []


def test_sample_chip_loads(sample_paths, capfd):
    chip = K.ChipError(12, 6)
    chip.load_file(*sample_paths)
    assert capfd.readouterr().out == PROGRESS
    assert chip.n_available_qubits == 72
    assert chip.list_all_unallocated_couplers() == list(range(126))
    assert chip.list_all_allocated_couplers() == chip.list_all_allocated_qubits() == []
    assert chip.list_all_unallocated_qubits() == [(r, c) for r in range(12) for c in range(6)]
    for q in chip.qubits:
        assert q.used and q.frequency == -1.0 and q.t_sq == 20.0
        assert q.allow_freq == sorted(q.allow_freq)
        assert q.allow_freq_int == [int(f) for f in q.allow_freq]
        assert len(q.xy_crosstalk) == 72 and q.anharm == round(q.anharm)
    assert chip.get_neighbor_couplers(0) == [2, 7, 11, 12, 16, 17]
    assert chip.get_neighbor_couplers(5) == [1, 6, 12, 17, 22, 27]
    assert chip.get_neighbor_couplers(60) == [38, 44, 50, 56, 61, 67, 72, 77, 82]


# ---------------------------------------------------------------- loader messages

QUBIT_CASES = [
    ("missing-allow_freq", {"allow_freq": DELETE}, "allow_freq"),
    ("allow_freq-number", {"allow_freq": 4500}, "allow_freq"),
    ("allow_freq-object", {"allow_freq": {"a": 4500}}, "allow_freq"),
    ("allow_freq-string-element", {"allow_freq": [4500, "4490"]}, "allow_freq"),
    ("allow_freq-null", {"allow_freq": None}, "allow_freq"),
    ("missing-isolated_error", {"isolated_error": DELETE}, "isolated_error"),
    ("isolated_error-nested", {"isolated_error": [[0.001]]}, "isolated_error"),
    ("missing-ac_spectrum", {"ac_spectrum": DELETE}, "ac_spectrum"),
    ("ac_spectrum-6-elements", {"ac_spectrum": [5000.0, 220.0, 1.0, 0.0, 0.5, 1.0]}, "ac_spectrum"),
    ("ac_spectrum-4-elements", {"ac_spectrum": [5000.0, 220.0, 1.0, 0.0]}, "ac_spectrum"),
    ("ac_spectrum-12-elements", {"ac_spectrum": [5000.0, 220.0, 1.0, 0.0, 0.5] + [0.0] * 7},
     "ac_spectrum"),
    ("ac_spectrum-empty", {"ac_spectrum": []}, "ac_spectrum"),
    ("ac_spectrum-number", {"ac_spectrum": 5000.0}, "ac_spectrum"),
    ("ac_spectrum-string-element", {"ac_spectrum": [5000.0, 220.0, 1.0, 0.0, "0.5"]}, "ac_spectrum"),
    ("missing-t1_spectrum", {"t1_spectrum": DELETE}, "t1_spectrum"),
    ("t1_spectrum-without-t1", {"t1_spectrum": {"freq": [4000.0, 4100.0]}}, "t1_spectrum"),
    ("t1_spectrum-without-freq", {"t1_spectrum": {"t1": [50.0, 50.0]}}, "t1_spectrum"),
    ("t1_spectrum-array", {"t1_spectrum": [[4000.0, 4100.0], [50.0, 50.0]]}, "t1_spectrum"),
    ("t1_spectrum-t1-number", {"t1_spectrum": {"freq": [4000.0, 4100.0], "t1": 50.0}}, "t1_spectrum"),
    ("t1_spectrum-freq-string-element",
     {"t1_spectrum": {"freq": [4000.0, "x"], "t1": [50.0, 50.0]}}, "t1_spectrum"),
    ("missing-xy_crosstalk_coef", {"xy_crosstalk_coef": DELETE}, "xy_crosstalk_coef"),
    ("xy_crosstalk_coef-array", {"xy_crosstalk_coef": []}, "xy_crosstalk_coef"),
    ("xy_crosstalk_coef-number", {"xy_crosstalk_coef": 0.02}, "xy_crosstalk_coef"),
    ("xy_crosstalk_coef-string-value", {"xy_crosstalk_coef": {"q1": "0.02"}}, "xy_crosstalk_coef"),
    ("xy_crosstalk_coef-null-value", {"xy_crosstalk_coef": {"q2": None}}, "xy_crosstalk_coef"),
    ("missing-anharm", {"anharm": DELETE}, "anharm"),
    ("anharm-string", {"anharm": "-200"}, "anharm"),
    ("anharm-null", {"anharm": None}, "anharm"),
    ("anharm-array", {"anharm": [-200]}, "anharm"),
    ("anharm-bool", {"anharm": True}, "anharm"),
    ("entry-number", 5, "allow_freq"),
    ("entry-array", [], "allow_freq"),
    ("entry-string", "q3", "allow_freq"),
]


@pytest.mark.parametrize(
    "overrides, key", [c[1:] for c in QUBIT_CASES], ids=[c[0] for c in QUBIT_CASES]
)
def test_bad_qubit_entry(chip_files, capfd, overrides, key):
    if isinstance(overrides, dict):
        overrides = with_sentinel(overrides, chip_files.DELETE)
    chip = K.ChipError(2, 2)
    paths = chip_files(2, 2, overrides={3: overrides})
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=re.escape(qubit_message(key, 3))):
        chip.load_file(*paths)
    # Reading stopped at q3; nothing was printed and assembly did not run.
    assert capfd.readouterr().out == ""
    assert [q.used for q in chip.qubits] == [True, True, False, False]
    assert [(q.x, q.y) for q in chip.qubits] == [(0, 0), (0, 1), (1, 0), (0, 0)]
    assert chip.n_available_qubits == 0 and chip.alpha_list == []
    assert [(q.frequency, q.t_sq, q.allow_freq_int) for q in chip.qubits] == [(0.0, 0.0, [])] * 4
    # Fields read before the failure keep the file's order.
    assert chip.qubits[0].allow_freq == [float(f) for f in range(4600, 4399, -10)]


SIM_CASES = [
    ("missing-alpha_list", {"alpha_list": DELETE}, "alpha_list"),
    ("alpha_list-number", {"alpha_list": -200.0}, "alpha_list"),
    ("alpha_list-string-element", {"alpha_list": [-200.0, "x"]}, "alpha_list"),
    ("missing-mu_list", {"mu_list": DELETE}, "mu_list"),
    ("mu_list-object", {"mu_list": {"a": 0.0}}, "mu_list"),
    ("missing-detune_list", {"detune_list": DELETE}, "detune_list"),
    ("detune_list-nested", {"detune_list": [[-500.0], [300.0]]}, "detune_list"),
    ("missing-error_arr", {"error_arr": DELETE}, "error_arr"),
    ("error_arr-number", {"error_arr": 5}, "error_arr"),
    ("error_arr-flat", {"error_arr": [0.1, 0.2]}, "error_arr"),
    ("error_arr-two-levels", {"error_arr": [[0.1, 0.2]]}, "error_arr"),
    ("error_arr-string-value", {"error_arr": [[[0.1, "x"]]]}, "error_arr"),
    ("error_arr-row-not-array", {"error_arr": [[[0.1], 3]]}, "error_arr"),
    ("error_arr-slice-object", {"error_arr": [[[0.1]], {"a": [0.1]}]}, "error_arr"),
]


@pytest.mark.parametrize(
    "overrides, key", [c[1:] for c in SIM_CASES], ids=[c[0] for c in SIM_CASES]
)
def test_bad_sim_file(chip_files, capfd, overrides, key):
    chip = K.ChipError(2, 2)
    qubit_path, sim_path = chip_files(2, 2, sim_overrides=with_sentinel(overrides, chip_files.DELETE))
    capfd.readouterr()
    with pytest.raises(RuntimeError, match=re.escape(sim_message(key))):
        chip.load_file(qubit_path, sim_path)
    assert capfd.readouterr().out == "qubit_data loaded\nxy_crosstalk loaded\n"
    # Lists before the failing key are stored; the rest keep their (empty) state.
    sim = json.loads(Path(sim_path).read_text())
    keys = list(SIM_KEY_LINES)
    stored = [getattr(chip, k) for k in keys]
    failed = keys.index(key)
    assert stored[:failed] == [sim[k] for k in keys[:failed]]
    assert stored[failed:] == [[]] * (4 - failed)
    assert all(q.used for q in chip.qubits)
    assert chip.n_available_qubits == 0
    assert [q.frequency for q in chip.qubits] == [0.0] * 4


def test_failed_reload_keeps_what_was_read(loaded_chip, chip_files):
    chip = loaded_chip(2, 2)
    chip.assign_qubit_frequencies_full([4500.0, 4800.0, 4810.0, 4510.0])
    bad_t1 = {"t1_spectrum": {"freq": [4000.0, 4100.0]}}
    with pytest.raises(RuntimeError, match=re.escape(qubit_message("t1_spectrum", 2))):
        chip.load_file(*chip_files(2, 2, overrides={2: bad_t1}))
    q = chip.qubits[1]
    assert q.t1_freq == [] and q.t1_t1 == []
    # Reread in the file's order, not assembled again; frequencies untouched.
    assert q.allow_freq == [float(f) for f in range(4900, 4699, -10)]
    assert q.allow_freq_int == list(range(4700, 4901, 10))
    assert [q.frequency for q in chip.qubits] == [4500.0, 4800.0, 4810.0, 4510.0]
    assert chip.n_available_qubits == 4


def test_assembly_after_a_failed_reload(loaded_chip, chip_files):
    chip = loaded_chip(2, 2)
    entry = {
        "allow_freq": [4950.5, 4940.5, 4930.5],
        "isolated_error": [0.002, 0.003, 0.004],
        "t1_spectrum": {"freq": [4000.0, 4100.0]},
    }
    with pytest.raises(RuntimeError, match=re.escape(qubit_message("t1_spectrum", 2))):
        chip.load_file(*chip_files(2, 2, overrides={2: entry}))
    chip.assemble_nodes()
    # q2 keeps the allowed frequencies read before the failure, now put in ascending order.
    assert chip.qubits[1].allow_freq == [4930.5, 4940.5, 4950.5]
    for q in chip.qubits:
        assert q.allow_freq == sorted(q.allow_freq)
        assert q.allow_freq_int == [int(f) for f in q.allow_freq]
    assert chip.n_available_qubits == 4


# ---------------------------------------------------------------- unreadable files


def test_unopenable_qubit_data_file(loaded_chip, chip_files, chip_state, tmp_path, capfd):
    chip = loaded_chip(2, 2)
    chip.assign_qubit_frequencies_full([4500.0, 4800.0, 4810.0, 4510.0])
    before = chip_state(chip)
    missing = str(tmp_path / "no such dir" / "qubits.json")
    _, sim_path = chip_files(2, 2)
    capfd.readouterr()
    message = file_message(f"Unable to open file: {missing}")
    with pytest.raises(ValueError, match="^" + re.escape(message) + "$"):
        chip.load_file(missing, sim_path)
    assert capfd.readouterr().out == ""
    assert chip_state(chip) == before


def test_unopenable_sim_file(chip_files, tmp_path, capfd):
    chip = K.ChipError(2, 2)
    qubit_path, _ = chip_files(2, 2)
    missing = str(tmp_path / "missing_sim.json")
    capfd.readouterr()
    with pytest.raises(ValueError, match=re.escape(file_message(f"Unable to open file: {missing}"))):
        chip.load_file(qubit_path, missing)
    assert capfd.readouterr().out == "qubit_data loaded\nxy_crosstalk loaded\n"
    assert all(q.used for q in chip.qubits) and chip.n_available_qubits == 0


BAD_JSON = [
    ("empty", ""),
    ("whitespace", " \n\t"),
    ("unterminated", '{"q1": {'),
    ("missing-value", '{"q1": }'),
    ("trailing-garbage", "{} x"),
    ("two-roots", "{}{}"),
    ("trailing-comma", '{"a": [1,],}'),
    ("nan-literal", '{"a": NaN}'),
    ("infinity-literal", '{"a": -Infinity}'),
    ("comment", "// note\n{}"),
    ("single-quotes", "{'a': 1}"),
    ("root-array", "[]"),
    ("root-number", "5"),
    ("root-string", '"q1"'),
    ("root-null", "null"),
    ("root-true", "true"),
]


@pytest.mark.parametrize("which", ["qubit-data", "sim"])
@pytest.mark.parametrize("content", [c[1] for c in BAD_JSON], ids=[c[0] for c in BAD_JSON])
def test_invalid_json_is_an_error(loaded_chip, chip_files, chip_state, tmp_path, capfd, which, content):
    chip = loaded_chip(2, 2)
    chip.assign_qubit_frequencies_full([4500.0, 4800.0, 4810.0, 4510.0])
    before = chip_state(chip)
    qubit_path, sim_path = chip_files(2, 2, overrides={1: {"anharm": -201}})
    bad = tmp_path / "bad.json"
    bad.write_text(content)
    paths = (str(bad), sim_path) if which == "qubit-data" else (qubit_path, str(bad))
    capfd.readouterr()
    with pytest.raises(ValueError, match=re.escape(file_message(f"Unable to parse file: {bad} "))):
        chip.load_file(*paths)
    after = chip_state(chip)
    if which == "qubit-data":
        assert capfd.readouterr().out == ""
        assert after == before
    else:
        # The qubit data was read (q1's new anharmonicity), assembly did not run.
        assert capfd.readouterr().out == "qubit_data loaded\nxy_crosstalk loaded\n"
        assert chip.qubits[0].anharm == -201.0
        assert after["frequencies"] == before["frequencies"] and after["sim"] == before["sim"]


# ---------------------------------------------------------------- values


def test_numbers_are_read_at_full_precision(chip_files):
    allow_freq = [
        "4600.000000000000454747350886464118957519531250001",  # just above a halfway point
        "4590.12345678901234567890123",
        "4580.0000000000004547473508864641189575195312499999",  # just below one
        "4570.99999999999999999999999",
        "4560.0000000000009",
    ]
    t1_t1 = ["9007199254740993", "1.7976931348623157e308", "2.2250738585072011e-308",
             "4.9406564584124654e-324", "50.000000000000007105427357601001858711242675781251",
             "100000000000000000000000000000000000001"]
    t1_freq = [f"{f}.0000000000005" for f in range(3000, 3600, 100)]
    xy = "0.020000000000000000416333634234433702658861875534057617187500001"
    placeholders = {f"a{i}": t for i, t in enumerate(allow_freq)}
    placeholders.update({f"t{i}": t for i, t in enumerate(t1_t1)})
    placeholders.update({f"f{i}": t for i, t in enumerate(t1_freq)})
    placeholders["xy"] = xy
    entry = {
        "allow_freq": [f"@a{i}" for i in range(5)],
        "isolated_error": [0.001] * 5,
        "t1_spectrum": {"freq": [f"@f{i}" for i in range(6)], "t1": [f"@t{i}" for i in range(6)]},
        "xy_crosstalk_coef": {"q2": "@xy", "q3": 1},
    }
    qubit_path, sim_path = chip_files(2, 2, overrides={1: entry})
    write_raw(qubit_path, placeholders)
    chip = K.ChipError(2, 2)
    chip.load_file(qubit_path, sim_path)
    q = chip.qubits[0]
    assert q.allow_freq == [float(t) for t in reversed(allow_freq)]
    assert q.t1_freq == [float(t) for t in t1_freq]
    assert q.t1_t1 == [float(t) for t in t1_t1]
    assert q.xy_crosstalk[1] == float(xy) and q.xy_crosstalk[2] == 1.0
    # Integers are read as doubles.
    assert chip.qubits[1].allow_freq[0] == 4700.0 and type(chip.qubits[1].allow_freq[0]) is float


def test_zero_and_tiny_numbers_with_exponents_read_as_python_does(chip_files):
    # Zero significands with large exponents, and values below the smallest denormal, are where
    # a fast decimal conversion is easiest to get wrong.
    texts = ["0e60", "-0e99", "0.000e300", "0E+5", "1e-400", "-2.5e-320"]
    entry = {"t1_spectrum": {"freq": [3000, 3100, 3200, 3300, 3400, 3500],
                             "t1": [f"@t{i}" for i in range(len(texts))]}}
    qubit_path, sim_path = chip_files(2, 2, overrides={1: entry})
    write_raw(qubit_path, {f"t{i}": t for i, t in enumerate(texts)})
    chip = K.ChipError(2, 2)
    chip.load_file(qubit_path, sim_path)
    got = chip.qubits[0].t1_t1
    assert [x.hex() for x in got] == [float(t).hex() for t in texts]


@pytest.mark.parametrize(
    "anharm, stored",
    [(-2.5, -3.0), (2.5, 3.0), (-210, -210.0), (-210.5, -211.0), (-199.4, -199.0), (-199.5, -200.0),
     (0.49999999999999994, 0.0), (-0.5, -1.0)],
    ids=["-2.5", "2.5", "int", "-210.5", "-199.4", "-199.5", "just-below-half", "-0.5"],
)
def test_anharm_is_rounded_half_away_from_zero(loaded_chip, anharm, stored):
    chip = loaded_chip(1, 1, overrides={1: {"anharm": anharm}}, sim_overrides={"alpha_list": [stored]})
    assert chip.qubits[0].anharm == stored and type(chip.qubits[0].anharm) is float


def expected_crosstalk(H, W, n):
    row, col = divmod(n - 1, W)
    out = [0.0] * max(72, H * W)
    for m in range(H * W):
        d = abs(m // W - row) + abs(m % W - col)
        if 1 <= d <= 3:
            out[m] = 0.02 / 2 ** (d - 1)
    return out


def test_crosstalk_of_the_full_chip(loaded_chip):
    chip = loaded_chip(12, 6)
    for n in (1, 34, 72):
        assert chip.qubits[n - 1].xy_crosstalk == expected_crosstalk(12, 6, n)


@pytest.mark.parametrize(
    "coef, entries",
    [
        ({}, {}),
        ({"q2": 0.01, "q72": 0.03, "q3": 1}, {1: 0.01, 71: 0.03, 2: 1.0}),
        ({"q80": 0.5, "q73": 0.5, "q0": 0.2, "q01": 0.4, "q2.0": 0.1, "Q3": 0.1, "q-1": 0.1, "note": 1},
         {}),
        ({"q1": 0.05}, {0: 0.05}),
    ],
    ids=["empty", "named", "other-names-ignored", "own-name"],
)
def test_crosstalk_coefficients(loaded_chip, coef, entries):
    chip = loaded_chip(2, 2, overrides={1: {"xy_crosstalk_coef": coef}})
    expected = [0.0] * 72
    for i, value in entries.items():
        expected[i] = value
    assert chip.qubits[0].xy_crosstalk == expected


def test_crosstalk_covers_every_qubit_of_a_larger_chip(loaded_chip):
    coef = {"q81": 0.04, "q73": 0.03, "q82": 0.5}
    chip = loaded_chip(9, 9, overrides={1: {"xy_crosstalk_coef": coef}})
    xy = chip.qubits[0].xy_crosstalk
    assert len(xy) == 81 and xy[80] == 0.04 and xy[72] == 0.03 and sum(xy) == 0.07
    assert chip.qubits[40].xy_crosstalk == expected_crosstalk(9, 9, 41)


def test_duplicate_and_other_root_members(chip_files):
    others = {"q0": 1, "q5": {"anharm": 0}, "notes": "x", "Q1": []}
    qubit_path, sim_path = chip_files(2, 2, extra=others)
    second = json.loads(Path(qubit_path).read_text())["q1"]
    second["allow_freq"] = [4000.0]
    text = Path(qubit_path).read_text()
    Path(qubit_path).write_text(text[:-1] + ', "q1": ' + json.dumps(second) + "}")
    chip = K.ChipError(2, 2)
    chip.load_file(qubit_path, sim_path)
    # The first of two members named q1 counts.
    assert chip.qubits[0].allow_freq == [float(f) for f in range(4400, 4601, 10)]
    assert chip.n_available_qubits == 4


# ---------------------------------------------------------------- assembly


def test_assembly_reverses_and_truncates_allowed_frequencies(loaded_chip):
    entry = {"allow_freq": [4.9, -4.9, 6.0], "isolated_error": [0.1, 0.2, 0.3]}
    chip = loaded_chip(2, 2, overrides={1: entry})
    q = chip.qubits[0]
    assert q.allow_freq == [6.0, -4.9, 4.9]
    assert q.allow_freq_int == [6, -4, 4]


def test_assembly_of_a_partial_chip(loaded_chip):
    chip = loaded_chip(2, 2, qubits=[1, 2, 3])
    assert [(q.used, q.t_sq, q.frequency) for q in chip.qubits] == [
        (True, 20.0, -1.0), (True, 20.0, -1.0), (True, 20.0, -1.0), (False, 0.0, -1.0)
    ]
    assert (chip.qubits[3].x, chip.qubits[3].y, chip.qubits[3].allow_freq_int) == (1, 1, [])
    # Couplers 2 (q2-q4) and 3 (q3-q4) lose their qubit.
    assert chip.list_all_unallocated_couplers() == [0, 1]
    assert chip.n_available_qubits == 3


def test_missing_first_qubit_on_12x6(loaded_chip, capfd):
    chip = loaded_chip(12, 6, qubits=range(2, 73))
    assert capfd.readouterr().out == "q1 not found, skipped.\n" + PROGRESS
    unusable = {0, 5}
    assert chip.list_all_unallocated_couplers() == [k for k in range(126) if k not in unusable]
    assert chip.n_available_qubits == 71
    for k in range(126):
        assert unusable.isdisjoint(chip.get_neighbor_couplers(k))
    assert chip.get_neighbor_couplers(0) == [2, 7, 11, 12, 16, 17]


@pytest.mark.parametrize("k", [126, -1])
def test_bad_coupler_ids_in_assembly(loaded_chip, chip_state, k):
    chip = loaded_chip(12, 6)
    before = chip_state(chip)
    with pytest.raises(ValueError, match=re.escape("Coupler_idx is invalid (out of range).")):
        chip._assemble_coupler(k)
    with pytest.raises(ValueError, match=re.escape("Coupler_idx is invalid (out of range).")):
        chip.get_neighbor_couplers(k)
    assert chip_state(chip) == before


def test_reload_with_fewer_qubits_then_all_again(chip_files):
    chip = K.ChipError(2, 2)
    full = chip_files(2, 2)
    chip.load_file(*full)
    ascending = chip.qubits[1].allow_freq
    assert ascending == sorted(ascending)
    chip.load_file(*chip_files(2, 2, qubits=[1, 3, 4]))
    assert chip.n_available_qubits == 3
    assert chip.qubits[1].used is False and chip.qubits[1].allow_freq == ascending
    assert chip.list_all_unallocated_couplers() == [1, 3]
    chip.load_file(*full)
    assert chip.n_available_qubits == 4
    assert chip.qubits[1].allow_freq == ascending
    assert chip.list_all_unallocated_couplers() == [0, 1, 2, 3]


# What each repeated step resets: (qubit indices, coupler ids); None means all.
REPEATS = [
    ("reload", None, None),
    ("assemble_nodes", None, []),
    ("_assemble_node", [6], []),
    ("assemble_couplers", [], None),
    ("_assemble_coupler", [], [3]),
]


@pytest.mark.parametrize("step, reset_qubits, reset_couplers", REPEATS, ids=[r[0] for r in REPEATS])
def test_assembly_is_idempotent(chip_files, chip_state, step, reset_qubits, reset_couplers):
    chip = K.ChipError(3, 4)
    paths = chip_files(3, 4, qubits=[n for n in range(1, 13) if n != 2])
    chip.load_file(*paths)
    once = chip_state(chip)
    assert once["n_available_qubits"] == 11
    run = {
        "reload": lambda: chip.load_file(*paths),
        "assemble_nodes": chip.assemble_nodes,
        "_assemble_node": lambda: chip._assemble_node(1, 2),
        "assemble_couplers": chip.assemble_couplers,
        "_assemble_coupler": lambda: chip._assemble_coupler(3),
    }[step]
    for _ in range(2):
        chip.assign_qubit_frequencies_full([4000.0 + i for i in range(12)])
        chip.assign_coupler_frequencies([5.0] * 17)
        run()
    expected = dict(once)
    expected["frequencies"] = [
        -1.0 if reset_qubits is None or i in reset_qubits else 4000.0 + i for i in range(12)
    ]
    used = once["unallocated_couplers"]
    reset = used if reset_couplers is None else [k for k in used if k in reset_couplers]
    expected["unallocated_couplers"] = reset
    expected["allocated_couplers"] = [k for k in used if k not in reset]
    assert chip_state(chip) == expected


def short_slice(chip_files, rows):
    """The default error table with the slice of anharm -200 cut to its first `rows` rows."""
    table = chip_files.error_table(
        range(-250, -149), [0.0, 0.001, 0.005, 0.01, 0.02, 0.05], range(-500, 301, 50)
    )
    table[50] = table[50][:rows]
    return table


DIMENSIONS = "Dimensions of z must match lengths of x and y."
EMPTY = "Input vectors must not be empty."
ONE_POINT_T1 = {"t1_spectrum": {"freq": [4000.0], "t1": [50.0]}}
UNEVEN_T1 = {"t1_spectrum": {"freq": [4000.0, 4100.0, 4200.0], "t1": [50.0, 50.0]}}

INTERPOLATOR_CASES = [
    ("slice-one-row-short", {}, {"error_arr": "rows-5"}, RuntimeError, DIMENSIONS),
    ("first-row-one-short", {}, {"error_arr": "first-row"}, RuntimeError, DIMENSIONS),
    ("empty-slice", {}, {"error_arr": "rows-0"}, RuntimeError, EMPTY),
    ("empty-mu_list", {}, {"mu_list": []}, RuntimeError, EMPTY),
    ("empty-detune_list", {}, {"detune_list": []}, RuntimeError, EMPTY),
    ("one-point-t1", ONE_POINT_T1, {}, ValueError, "Size of x and y must be at least 2"),
    ("t1-lengths-differ", UNEVEN_T1, {}, ValueError, "x and y must be the same size"),
]


@pytest.mark.parametrize(
    "entry, sim, error, message",
    [c[1:] for c in INTERPOLATOR_CASES],
    ids=[c[0] for c in INTERPOLATOR_CASES],
)
def test_interpolator_errors_end_the_load(chip_files, capfd, entry, sim, error, message):
    sim = dict(sim)
    if sim.get("error_arr", "").startswith("rows-"):
        sim["error_arr"] = short_slice(chip_files, int(sim["error_arr"][5:]))
    elif sim.get("error_arr") == "first-row":
        sim["error_arr"] = short_slice(chip_files, 6)
        sim["error_arr"][50][0] = sim["error_arr"][50][0][:-1]
    chip = K.ChipError(2, 2)
    paths = chip_files(2, 2, overrides={1: entry}, sim_overrides=sim)
    capfd.readouterr()
    with pytest.raises(error, match=re.escape(message)):
        chip.load_file(*paths)
    assert capfd.readouterr().out == PROGRESS


def test_one_point_t1_table_without_usable_coupler(loaded_chip):
    # q1's neighbours q2 and q3 are missing, so no coupler needs q1's T1 curve.
    chip = loaded_chip(2, 2, qubits=[1, 4], overrides={1: ONE_POINT_T1})
    assert chip.n_available_qubits == 2 and chip.qubits[0].t1_freq == [4000.0]


def test_anharm_missing_from_alpha_list(chip_files, capfd):
    chip = K.ChipError(2, 2)
    paths = chip_files(2, 2, overrides={2: {"anharm": -260.4}})
    capfd.readouterr()
    with pytest.raises(RuntimeError) as excinfo:
        chip.load_file(*paths)
    assert capfd.readouterr().out == PROGRESS
    assert re.search(r"\bq2\b", str(excinfo.value)) and "-260" in str(excinfo.value)


@pytest.mark.parametrize(
    "row, col",
    [(-1, 0), (3, 0), (0, 4), (1, -1), (2**31 - 1, 2**31 - 1), (-(2**31), 0)],
    ids=["row-above", "row-below", "col-right-of-row-0", "col-left-of-row-1", "int32-max", "int32-min"],
)
def test_assemble_node_outside_the_grid(loaded_chip, chip_state, row, col):
    chip = loaded_chip(3, 4)
    chip.assign_qubit_frequencies_full([4000.0 + i for i in range(12)])
    before = chip_state(chip)
    with pytest.raises(ValueError, match=re.escape(f"({row}, {col})")):
        chip._assemble_node(row, col)
    assert chip_state(chip) == before


# ---------------------------------------------------------------- documents given as text

TEXT_FRAME = "ChipError::load_data (File: src/load_json Line: 152)"


def as_data_message(message, qubit_path, sim_path):
    """The message load_data gives where load_file gives `message`: the same, naming the
    argument instead of the file."""
    message = message.replace("ChipError::_read_file_to_json (File: src/chip_graph Line: 1026)",
                              TEXT_FRAME)
    message = message.replace(f"Unable to parse file: {qubit_path} (", "Unable to parse qubit_data (")
    return message.replace(f"Unable to parse file: {sim_path} (", "Unable to parse xtalk_sim (")


def load_both_ways(capfd, H, W, qubit_path, sim_path, before=None):
    """Loads the files with load_file into one new chip and their bytes with load_data into
    another (each first loaded with `before`, if given): (outcome, printed, state) of each."""
    results = []
    for how in ("file", "data"):
        chip = K.ChipError(H, W)
        if before:
            chip.load_file(*before)
        capfd.readouterr()
        try:
            if how == "file":
                chip.load_file(qubit_path, sim_path)
            else:
                chip.load_data(Path(qubit_path).read_bytes(), Path(sim_path).read_bytes())
            outcome = "loaded"
        except Exception as exc:  # noqa: BLE001 - both ways must raise the same
            outcome = (type(exc).__name__, str(exc))
        results.append((outcome, capfd.readouterr().out, chip.__getstate__()))
    by_file, by_data = results
    if by_file[0] != "loaded":
        by_file = ((by_file[0][0], as_data_message(by_file[0][1], qubit_path, sim_path)),
                   *by_file[1:])
    return by_file, by_data


def document_cases():
    cases = [pytest.param(dict(qubits=[n for n in range(1, 13) if n % 5 != 2]), id="partial")]
    for name, overrides, _ in QUBIT_CASES:
        cases.append(pytest.param(dict(overrides={3: overrides}), id=f"q3-{name}"))
    for name, overrides, _ in SIM_CASES:
        cases.append(pytest.param(dict(sim_overrides=overrides), id=f"sim-{name}"))
    for name, entry, sim, _, _ in INTERPOLATOR_CASES:
        if "error_arr" not in sim:
            cases.append(pytest.param(dict(overrides={1: entry}, sim_overrides=sim), id=name))
    cases.append(pytest.param(dict(overrides={2: {"anharm": -260.4}}), id="anharm-not-in-alpha"))
    return cases


@pytest.mark.parametrize("files", document_cases())
@pytest.mark.parametrize("reload", [False, True], ids=["fresh", "reload"])
def test_load_data_does_what_load_file_does(chip_files, capfd, files, reload):
    def sentinel(value):
        if isinstance(value, dict):
            return {k: chip_files.DELETE if v is DELETE else v for k, v in value.items()}
        return value

    files = {key: {k: sentinel(v) for k, v in value.items()} if key == "overrides"
             else sentinel(value) for key, value in files.items()}
    paths = chip_files(3, 4, **files)
    by_file, by_data = load_both_ways(capfd, 3, 4, *paths,
                                      before=chip_files(3, 4) if reload else None)
    assert by_data == by_file


@pytest.mark.parametrize("which", ["qubit-data", "sim"])
@pytest.mark.parametrize(
    "content",
    [c[1].encode() for c in BAD_JSON]
    + [b'{"a": 1}\0 not read', b'{"a": \0 1}', b"\xef\xbb\xbf{}", b'{"\xff\xfe": 1}',
       '{"ünïcödé": [1, 2], "x": '.encode() + b"}"],
    ids=[c[0] for c in BAD_JSON] + ["nul-after-root", "nul-inside", "byte-order-mark",
                                    "invalid-utf8-name", "multibyte-then-error"],
)
def test_load_data_refuses_what_load_file_refuses(chip_files, capfd, tmp_path, which, content):
    qubit_path, sim_path = chip_files(2, 2)
    bad = tmp_path / "document.json"
    bad.write_bytes(content)
    paths = (str(bad), sim_path) if which == "qubit-data" else (qubit_path, str(bad))
    by_file, by_data = load_both_ways(capfd, 2, 2, *paths)
    assert by_data == by_file


def test_numbers_are_read_as_load_file_reads_them(chip_files, capfd):
    texts = ["0e60", "-0e99", "1e-400", "4.9406564584124654e-324", "9007199254740993",
             "50.000000000000007105427357601001858711242675781251"]
    entry = {"t1_spectrum": {"freq": [3000, 3100, 3200, 3300, 3400, 3500],
                             "t1": [f"@t{i}" for i in range(len(texts))]}}
    paths = chip_files(2, 2, overrides={1: entry})
    write_raw(paths[0], {f"t{i}": t for i, t in enumerate(texts)})
    by_file, by_data = load_both_ways(capfd, 2, 2, *paths)
    assert by_data == by_file and by_data[0] == "loaded"


def test_load_data_of_the_sample_chip(sample_paths, capfd):
    by_file, by_data = load_both_ways(capfd, 12, 6, *sample_paths)
    assert by_data == by_file and by_data[0] == "loaded" and by_data[1] == PROGRESS


@pytest.mark.parametrize("kind", [str, bytes, bytearray])
def test_load_data_takes_text_or_bytes(chip_files, kind):
    paths = chip_files(2, 2, overrides={1: {"xy_crosstalk_coef": {"q2": 0.01, "qü": 0.5}}})
    texts = [Path(p).read_text(encoding="utf-8") for p in paths]
    expected = K.ChipError(2, 2)
    expected.load_file(*paths)
    chip = K.ChipError(2, 2)
    documents = [t if kind is str else kind(t.encode()) for t in texts]
    chip.load_data(xtalk_sim=documents[1], qubit_data=documents[0])
    assert chip.__getstate__() == expected.__getstate__()


def test_load_data_names_the_argument_it_cannot_parse(chip_files):
    qubit_text, sim_text = (Path(p).read_text() for p in chip_files(2, 2))
    chip = K.ChipError(2, 2)
    before = chip.__getstate__()
    for documents, text in [
        (("{", sim_text), "qubit_data (Missing a name for object member. at byte offset 1)"),
        (("é[", sim_text), "qubit_data (Invalid value. at byte offset 0)"),
        ((qubit_text, "[]"), "xtalk_sim (the root is not a JSON object)"),
        ((qubit_text, '{"a": 1} 2'), "xtalk_sim (The document root must not be followed by "
                                     "other values. at byte offset 9)"),
    ]:
        with pytest.raises(ValueError) as error:
            chip.load_data(*documents)
        assert str(error.value) == (
            f"InvalidArgument (ValueError) in C++ builtin function {TEXT_FRAME}\n"
            f"Error info: Unable to parse {text}")
    # The first failure changed nothing; the others came after the qubit data was read.
    chip2 = K.ChipError(2, 2)
    with pytest.raises(ValueError):
        chip2.load_data("{", sim_text)
    assert chip2.__getstate__() == before


@pytest.mark.parametrize("documents", [(None, "{}"), ("{}", 5), ("\ud800", "{}"), ("{}",)],
                         ids=["none", "number", "lone-surrogate", "one-argument"])
def test_load_data_argument_types(documents):
    chip = K.ChipError(2, 2)
    with pytest.raises(TypeError, match="incompatible function arguments"):
        chip.load_data(*documents)
