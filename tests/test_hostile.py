"""Hostile input for every operation of the module.

Whatever a caller passes or a data file holds, an operation returns or raises one of the
exceptions it documents (ValueError, RuntimeError, IndexError, TypeError; fewer where the
operation promises more), the process lives on, and the all-or-nothing operations leave every
frequency as it was when they fail.
"""

import math
import os
import random
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from hypothesis import HealthCheck, assume, event, given, settings
from hypothesis import strategies as st

import KestrineCore as K

from reference_model import round_half_away

DATA_DIR = Path(__file__).resolve().parent.parent / "data"
SAMPLE_QUBITS = str(DATA_DIR / "sample_qubit_data.json")
SAMPLE_XTALK = str(DATA_DIR / "sample_xtalk_sim.json")

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
DOCUMENTED = (ValueError, RuntimeError, IndexError, TypeError)

# The sanitizer build runs several times slower; KESTRINE_HYPOTHESIS_EXAMPLES scales every test.
EXAMPLES = int(os.environ.get("KESTRINE_HYPOTHESIS_EXAMPLES", "50"))
hostile = settings(
    max_examples=EXAMPLES,
    deadline=None,
    suppress_health_check=[
        HealthCheck.function_scoped_fixture,
        HealthCheck.too_slow,
        HealthCheck.data_too_large,
        HealthCheck.filter_too_much,
        HealthCheck.large_base_example,
    ],
)


# ---------------------------------------------------------------- helpers


def outcome(call, *args, **kwargs):
    """("ok", result) or (exception type, message); any exception outside the four fails."""
    try:
        result = call(*args, **kwargs)
    except Exception as exc:  # noqa: BLE001 - the type is what is checked
        assert type(exc) in DOCUMENTED, f"undocumented {type(exc).__name__}: {exc}"
        return type(exc), str(exc)
    return "ok", result


def frequencies(chip):
    """Every qubit frequency, exact and NaN-safe (repr round-trips a double and keeps -0.0)."""
    return [repr(q.frequency) for q in chip.qubits]


def allocation(chip):
    """What an assignment can change: qubit frequencies and the two coupler lists."""
    couplers = chip.list_all_allocated_couplers(), chip.list_all_unallocated_couplers()
    return (frequencies(chip), *couplers)


def c_div(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def c_mod(a, b):
    return a - b * c_div(a, b)



def range_index(n, position):
    """The allowed-list entry a position selects, or None when it selects none."""
    j = round_half_away(float(n - 1) * float(position))
    return int(j) if 0 <= j <= n - 1 else None


NUMBER = re.compile(r"(?<![\w.])[-+]?(?:nan|inf|(?:\d+\.?\d*|\.\d+)(?:e[-+]?\d+)?)", re.I)


def mentions_number(message, x):
    """Whether the message prints the double x (in any shortest form, NaN matching NaN)."""
    x = float(x)
    for token in NUMBER.findall(message):
        v = float(token)
        if v == x or (math.isnan(v) and math.isnan(x)):
            return True
    return False


def snapshot_without_frequencies(chip_state, chip):
    state = chip_state(chip)
    for key in ("frequencies", "allocated_couplers", "unallocated_couplers"):
        del state[key]
    return state


def coupler_id(W, p1, p2):
    """Coupler id of two grid-neighbour positions (either order), else None."""
    (r1, c1), (r2, c2) = sorted([p1, p2])
    if r1 == r2 and c2 - c1 == 1:
        return r1 * (2 * W - 1) + c1
    if c1 == c2 and r2 - r1 == 1:
        return r1 * (2 * W - 1) + (W - 1) + c1
    return None


# ---------------------------------------------------------------- strategies

EDGE_FLOATS = [
    math.nan, -math.nan, math.inf, -math.inf, 0.0, -0.0, 5e-324, -5e-324, 2.2250738585072014e-308,
    1.7976931348623157e308, -1.7976931348623157e308, 2147483647.5, 2147483648.0, -2147483648.5,
    -2147483649.0, 4500.5, 4500.499999999999, -1.0, 1e16,
]
# Python ints convert to doubles as well (2**63 and beyond included, while they fit a double).
hostile_floats = st.one_of(
    st.sampled_from(EDGE_FLOATS),
    st.floats(),
    st.integers(INT32_MIN, INT32_MAX),
    st.integers(-(2**64), 2**64),
)
positions = st.one_of(
    st.floats(0, 1),
    st.sampled_from([0.0, -0.0, 0.5, 1.0, 1.0000000000000002, -1e-300, -0.01, 1.01]),
    hostile_floats,
)
not_int32 = st.one_of(
    st.sampled_from([2**31, -(2**31) - 1, 2**32, 2**63, -(2**63) - 1, 2**64, 10**100]),
    st.integers(max_value=INT32_MIN - 1),
    st.integers(min_value=INT32_MAX + 1),
)
WRONG_INTS = [None, 1.0, 0.5, math.nan, "1", b"1", [1], (1,), {}, object(), 1j]
WRONG_FLOATS = [None, "1.0", b"1", [1.0], {}, object(), 1j, 2**1024, -(2**1024)]


def int32s(*landmarks):
    """int32 values, weighted towards the extremes and the chip's own sizes and their neighbours."""
    near = {v + d for v in landmarks for d in (-1, 0, 1)}
    near |= {0, 1, -1, 2, -2, INT32_MAX, INT32_MIN, INT32_MAX - 1, INT32_MIN + 1, 46340, 46341}
    return st.one_of(
        st.sampled_from(sorted(v for v in near if INT32_MIN <= v <= INT32_MAX)),
        st.integers(-3, max(landmarks) + 3),
        st.integers(INT32_MIN, INT32_MAX),
    )


# ---------------------------------------------------------------- chips under attack


class Subject:
    """A chip with what the tests need to predict its answers, read through the interface."""

    def __init__(self, chip, consistent=True):
        self.chip = chip
        # False when a failed reload left qubit data that no assembly has seen.
        self.consistent = consistent
        self.H, self.W = chip.H, chip.W
        self.n_qubits = chip.H * chip.W
        self.n_couplers = 2 * self.n_qubits - chip.H - chip.W
        self.used = [q.used for q in chip.qubits]
        self.n_used = sum(self.used)
        self.allowed = [q.allow_freq for q in chip.qubits]
        chip.initialize_all_couplers()
        self.used_couplers = chip.list_all_unallocated_couplers()
        self.coupler_qubits = [chip.from_coupler_idx_to_qubits(k) for k in range(self.n_couplers)]
        self.ints = int32s(self.H, self.W, self.n_qubits, self.n_couplers, 2 * self.H - 1,
                           2 * self.W - 1)
        self.neighbour_pairs = [
            (p, q)
            for r in range(self.H)
            for c in range(self.W)
            for p, q in [((r, c), (r, c + 1)), ((r, c), (r + 1, c))]
            if q[0] < self.H and q[1] < self.W
            for p, q in [(p, q), (q, p)]
        ]

    def inside(self, r, c):
        return 0 <= r < self.H and 0 <= c < self.W

    def set_baseline(self):
        """Distinct qubit frequencies and every other coupler allocated."""
        self.chip.assign_qubit_frequencies_full([4000.0 + i for i in range(self.n_qubits)])
        self.chip.assign_coupler_frequencies(
            [5.0 if k % 2 == 0 else -1.0 for k in range(self.n_couplers)])

    def coupler_lists(self, values):
        """Expected (allocated, unallocated) coupler lists for coupler frequencies by id."""
        allocated = [k for k in self.used_couplers if values.get(k, -1.0) > 0]
        unallocated = [k for k in self.used_couplers if values.get(k, -1.0) <= 0]
        return allocated, unallocated


@pytest.fixture(scope="module")
def sample_chip():
    """The sample chip, loaded once for the whole module into a chip of its own."""
    chip = K.ChipError(12, 6)
    chip.load_file(SAMPLE_QUBITS, SAMPLE_XTALK)
    return chip


# Synthetic chips, as loaded_chip(**arguments).
LOADED = {
    "3x4-without-q2-q7": dict(
        H=3, W=4, qubits=[n for n in range(1, 13) if n not in (2, 7)],
        overrides={1: {"allow_freq": [4600.0, 4590.0, 4580.0, 4570.0, 4560.0],
                       "isolated_error": [0.001] * 5},
                   4: {"allow_freq": [4700.0], "isolated_error": [0.001]}}),
    "2x2-no-allowed-frequencies": dict(
        H=2, W=2, overrides={2: {"allow_freq": [], "isolated_error": []}}),
    "1x1": dict(H=1, W=1),
    "1x5": dict(H=1, W=5),
}
FRESH = {"fresh-12x6": (12, 6), "fresh-1x1": (1, 1), "fresh-4x1": (4, 1)}


@pytest.fixture(params=["sample-12x6", *LOADED, "3x4-after-failed-reload", *FRESH])
def subject(request, loaded_chip, chip_files, tmp_path):
    kind = request.param
    if kind == "sample-12x6":
        return Subject(request.getfixturevalue("sample_chip"))
    if kind in FRESH:
        return Subject(K.ChipError(*FRESH[kind]))
    if kind in LOADED:
        return Subject(loaded_chip(**LOADED[kind]))
    # Loaded without q2 and q7; the reload reads all twelve qubits (q3 with a new allowed list),
    # then fails on the missing simulation file, so no assembly sees the new data.
    chip = loaded_chip(**LOADED["3x4-without-q2-q7"])
    qubit_path, _ = chip_files(
        3, 4, overrides={3: {"allow_freq": [4630.0, 4620.0], "isolated_error": [0.002, 0.001]}})
    with pytest.raises(ValueError, match="Unable to open file"):
        chip.load_file(qubit_path, str(tmp_path / "missing.json"))
    return Subject(chip, consistent=False)


# ---------------------------------------------------------------- index arguments

NEIGHBOURHOODS = {
    "get_neighbors": [(0, -1), (0, 1), (-1, 0), (1, 0)],
    "get_neighbors_distance_sqrt2": [(-1, -1), (-1, 1), (1, -1), (1, 1)],
    "get_neighbors_distance_2": [(-2, 0), (2, 0), (0, -2), (0, 2)],
}
INDEX_OPERATIONS = {
    "qubit_idx": 2, "qubit_name_idx": 2, "qubit_idx_to_pos": 1, "check_available_qubit_pos": 2,
    "get_neighbors": 2, "get_neighbors_distance_sqrt2": 2, "get_neighbors_distance_2": 2,
    "get_distance": 2, "check_available_coupler_pos": 3, "from_qubits_to_coupler_idx": 2,
    "from_coupler_idx_to_qubits": 1, "coupler_pos_to_coupler_id": 3, "get_neighbor_couplers": 1,
    "_assemble_node": 2, "_assemble_coupler": 1,
}


def coupler_position_valid(s, direction, prow, col):
    if prow < 0 or col < 0:
        return False
    if direction == 0:
        return prow % 2 == 0 and prow // 2 < s.H and col <= s.W - 2
    if direction == 1:
        return prow % 2 == 1 and prow // 2 < s.H - 1 and col <= s.W - 1
    return False


def check_index_operation(s, name, args, structure):
    """Calls one index operation and checks its answer against what it promises."""
    chip, H, W = s.chip, s.H, s.W
    in_qubits = [0 <= a < s.n_qubits for a in args]
    in_couplers = [0 <= a < s.n_couplers for a in args]
    kind, result = outcome(getattr(chip, name), *args)
    event(f"{name}: {'ok' if kind == 'ok' else kind.__name__}")

    if name == "qubit_idx":
        assert (kind, result) == ("ok", args[0] * W + args[1])
    elif name == "qubit_name_idx":
        assert (kind, result) == ("ok", args[0] * W + args[1] + 1)
    elif name == "qubit_idx_to_pos":
        assert (kind, result) == ("ok", (c_div(args[0], W), c_mod(args[0], W)))
    elif name == "check_available_qubit_pos":
        assert (kind, result) == ("ok", s.inside(*args))
    elif name in NEIGHBOURHOODS:
        r, c = args
        candidates = [(r + dr, c + dc) for dr, dc in NEIGHBOURHOODS[name]]
        assert (kind, result) == ("ok", [p for p in candidates if s.inside(*p)])
    elif name == "get_distance":
        a, b = args
        distance = abs(c_mod(a, W) - c_mod(b, W)) + abs(c_div(a, W) - c_div(b, W))
        assert (kind, result) == ("ok", distance)
    elif name == "check_available_coupler_pos":
        assert (kind, result) == ("ok", coupler_position_valid(s, *args))
    elif name == "from_qubits_to_coupler_idx":
        if not all(in_qubits):
            assert kind is ValueError and "qubit idx is invalid (out of range)." in result
            return
        assert kind == "ok"
        a, b = args
        expected = coupler_id(W, divmod(a, W), divmod(b, W))
        assert result == (-1 if expected is None else expected)
    elif name in ("from_coupler_idx_to_qubits", "get_neighbor_couplers"):
        if not in_couplers[0]:
            assert kind is ValueError and "Coupler_idx is invalid (out of range)." in result
            return
        assert kind == "ok"
        if name == "from_coupler_idx_to_qubits":
            a, b = result
            assert 0 <= a < b < s.n_qubits
            assert coupler_id(W, divmod(a, W), divmod(b, W)) == args[0]
        else:
            assert result == sorted(set(result)) and args[0] not in result
            if s.consistent:
                assert set(result) <= set(s.used_couplers)
    elif name == "coupler_pos_to_coupler_id":
        if not coupler_position_valid(s, *args):
            assert kind is RuntimeError and "Invalid position of a coupler" in result
            return
        assert kind == "ok" and 0 <= result < s.n_couplers
    else:  # the two assembly steps: idempotent, they only reset the frequency they assemble
        bad = not s.inside(*args) if name == "_assemble_node" else not in_couplers[0]
        before, shape = allocation(chip), structure()
        if not s.consistent:
            # Assembling data no assembly has seen may fail in its interpolators as well.
            assert kind is ValueError if bad else kind in ("ok", ValueError, RuntimeError)
            return
        if bad:
            assert kind is ValueError
            assert allocation(chip) == before
        else:
            assert kind == "ok"
        assert structure() == shape


@hostile
@given(data=st.data())
def test_index_arguments(subject, chip_state, data):
    """Every operation that takes indices, with any int32: documented answer or error only."""
    s = subject
    name = data.draw(st.sampled_from(sorted(INDEX_OPERATIONS)), label="operation")
    args = [data.draw(s.ints) for _ in range(INDEX_OPERATIONS[name])]
    if name in ("check_available_coupler_pos", "coupler_pos_to_coupler_id"):
        args[0] = data.draw(st.one_of(st.sampled_from([0, 1, 2, -1]), s.ints))
        if data.draw(st.booleans()):  # near the doubled grid, where the valid positions are
            args[1:] = [data.draw(st.integers(-1, 2 * s.H)), data.draw(st.integers(-1, s.W))]
    s.set_baseline()
    check_index_operation(s, name, args, lambda: snapshot_without_frequencies(chip_state, s.chip))


# ---------------------------------------------------------------- arguments that do not convert


def wrong_calls(s):
    """(callable, args, kwargs) that the binding layer must refuse before running anything."""
    chip = s.chip

    def int_call_of(name, at, bad, good):
        args = [good] * INDEX_OPERATIONS[name]
        args[at % len(args)] = bad
        return getattr(chip, name), args, {}

    int_call = st.builds(int_call_of, st.sampled_from(sorted(INDEX_OPERATIONS)),
                         st.integers(0, 2), st.one_of(not_int32, st.sampled_from(WRONG_INTS)),
                         s.ints)
    qubit = chip.qubits[0]
    float_call = st.builds(
        lambda method, bad: (getattr(qubit, method), [bad], {}),
        st.sampled_from(["assign_frequency", "assign_frequency_on_range"]),
        st.sampled_from(WRONG_FLOATS),
    )
    n = max(s.n_qubits, s.n_couplers)
    bad_lists = ["abc", b"abc", None, 5, 1.5, {0: 1.0}, {1.0, 2.0}, iter([1.0] * n), [None],
                 ["1"], [1j], [2**1024], [[1.0]], [1.0] * n + [None], [4500.0] * (n - 1) + ["x"]]
    list_call = st.builds(
        lambda method, bad: (getattr(chip, method), [bad], {}),
        st.sampled_from(["assign_qubit_frequencies", "assign_qubit_frequencies_full",
                         "assign_qubit_frequencies_with_ranges", "assign_coupler_frequencies"]),
        st.sampled_from(bad_lists),
    )
    bad_dicts = {
        "assign_qubit_frequencies_by_idx_dict": [
            [(0, 1.0)], None, {0: 1.0, 2**31: 1.0}, {0: None}, {0: "1"}, {1.5: 1.0},
            {(0, 0): 1.0}, {0: 2**1024}, {"0": 1.0}],
        "assign_qubit_frequencies_by_pair_dict": [
            [((0, 0), 1.0)], None, {(0, 0): 1.0, (0, 2**31): 1.0}, {(0, 0, 0): 1.0},
            {"ab": 1.0}, {0: 1.0}, {(0, 0.5): 1.0}, {(0, 0): None}, {(None, 0): 1.0}],
        "assign_coupler_frequencies_by_idx_dict": [
            [(0, 1.0)], None, {0: 1.0, -(2**31) - 1: 1.0}, {0: [1.0]}, {0.0: 1.0}, {"0": 1.0}],
        "assign_coupler_frequencies_by_pair_dict": [
            [(((0, 0), (0, 1)), 1.0)], None, {((0, 0), (0, 1)): 1.0, ((0, 0), (0, 2**31)): 1.0},
            {(0, 1): 1.0}, {((0, 0), (0, 1), (0, 2)): 1.0}, {((0, 0), "ab"): 1.0},
            {((0, 0), (0, 1)): "1"}],
    }
    dict_call = st.sampled_from(
        [(getattr(chip, m), [d], {}) for m, ds in bad_dicts.items() for d in ds])
    fixed = [
        (chip.qubit_idx, [], {"row": 0, "col": 0}),
        (chip.qubit_idx, [0], {"col": 0}),
        (chip.get_distance, [0, 0, 0], {}),
        (chip.assign_qubit_frequencies_full, [], {"values": [1.0] * s.n_qubits}),
        (chip.assign_qubit_frequencies_full, [[1.0] * s.n_qubits, [1.0]], {}),
        (chip.initialize_all_qubits, [0], {}),
        (chip.initialize_all_couplers, [None], {}),
        (chip.assemble_nodes, [0], {}),
        (chip.list_all_allocated_qubits, [[]], {}),
        (chip.load_file, [SAMPLE_QUBITS], {}),
        (chip.load_file, [None, SAMPLE_XTALK], {}),
        (chip.load_file, [SAMPLE_QUBITS, "\ud800"], {}),
        (chip.load_file, [Path(SAMPLE_QUBITS), Path(SAMPLE_XTALK)], {}),
        (chip._read_file_to_json, [SAMPLE_QUBITS, None], {}),
        (chip._read_file_to_json, [SAMPLE_QUBITS, {}], {}),
        (chip._load_qubit_data, [{"q1": {}}], {}),
        (chip._load_xy_crosstalk_sim_data, [None], {}),
        (qubit.assign_frequency, [], {"value": 1.0}),
        (qubit.assign_frequency_on_range, [0.5, 0.5], {}),
        (K.single_err_model, [None, [], False], {}),
        (K.single_err_model, [qubit, [], False], {}),
        (K.single_err_model, [chip, None, False], {}),
        (K.single_err_model, [chip, [None] * 8, False], {}),
        (K.single_err_model, [chip, [], "yes"], {}),
        (K.single_err_model, [chip, [], []], {}),
        (K.single_err_model, [chip, []], {}),
        (K.twoq_err_model, [chip, [1.0] * 8 + ["x"], True], {}),
        (K.twoq_err_model, [chip, [2**1024] * 9, True], {}),
        (K.twoq_err_model, [chip, [], True], {"detailed": True}),
        (K.ChipError, [12, 2**31], {}),
        (K.ChipError, [12.0, 6], {}),
        (K.ChipError, [None, None], {}),
        (K.ChipError, [12], {}),
        (K.ChipQubit, [], {}),
        (K.ChipCoupler, [], {}),
        (K.Kestrine, [], {}),
        (K.InternalStateSingleQubit, [], {}),
        (K.InternalStateTwoQubit, [], {}),
    ]
    return st.one_of(int_call, float_call, list_call, dict_call, st.sampled_from(fixed))


@hostile
@given(data=st.data())
def test_arguments_that_do_not_convert(subject, data):
    """Out-of-int32 ints, wrong types, keywords, wrong counts: TypeError, and nothing changes."""
    s = subject
    func, args, kwargs = data.draw(wrong_calls(s), label="call")
    s.set_baseline()
    before = allocation(s.chip)
    with pytest.raises(TypeError) as excinfo:
        func(*args, **kwargs)
    assert type(excinfo.value) is TypeError
    assert allocation(s.chip) == before


# ---------------------------------------------------------------- list assignments

LIST_FORMS = [
    "assign_qubit_frequencies",
    "assign_qubit_frequencies_full",
    "assign_qubit_frequencies_with_ranges",
    "assign_coupler_frequencies",
]


@hostile
@given(data=st.data())
def test_list_assignments(subject, data):
    """Hostile lengths and values: a documented error and nothing written, or every value
    in place."""
    s, chip = subject, subject.chip
    expected_length = {
        "assign_qubit_frequencies": s.n_used,
        "assign_qubit_frequencies_full": s.n_qubits,
        "assign_qubit_frequencies_with_ranges": s.n_used,
        "assign_coupler_frequencies": s.n_couplers,
    }
    method = data.draw(st.sampled_from(LIST_FORMS), label="method")
    n = expected_length[method]
    length = n
    if data.draw(st.sampled_from(["expected", "expected", "other"]), label="length") == "other":
        near = [v for v in (0, n - 1, n + 1, n + 7) if v >= 0]
        length = data.draw(st.one_of(st.sampled_from(near), st.integers(0, n + 3)))
    element = positions if method.endswith("ranges") else hostile_floats
    if method.endswith("ranges") and data.draw(st.booleans(), label="positions in [0, 1]"):
        element = st.floats(0, 1)
    values = data.draw(st.lists(element, min_size=length, max_size=length))
    container = data.draw(st.sampled_from([list, tuple]))
    s.set_baseline()
    before = allocation(chip)
    kind, message = outcome(getattr(chip, method), container(values))
    event(f"{method}: {'ok' if kind == 'ok' else kind.__name__}")

    size_error = f"Size not match (in {method})."
    if method in ("assign_qubit_frequencies_full", "assign_coupler_frequencies"):
        short = length != n
    else:
        short = length < n  # extra values are ignored
    if short:
        assert (kind, message) == (RuntimeError, size_error)
        assert allocation(chip) == before
        return

    freqs, allocated, unallocated = before
    if method == "assign_qubit_frequencies_with_ranges":
        used = [i for i in range(s.n_qubits) if s.used[i]]
        picks = [range_index(len(s.allowed[i]), p) for i, p in zip(used, values)]
        bad = [k for k, j in enumerate(picks) if j is None]
        if bad:
            assert kind is ValueError
            assert re.search(rf"\bq{used[bad[0]] + 1}\b", message), message
            assert mentions_number(message, values[bad[0]]), message
            assert allocation(chip) == before
            return
        for i, j in zip(used, picks):
            freqs[i] = repr(s.allowed[i][j])
    elif method == "assign_qubit_frequencies":
        used = [i for i in range(s.n_qubits) if s.used[i]]
        for i, v in zip(used, values):
            freqs[i] = repr(float(v))
    elif method == "assign_qubit_frequencies_full":
        freqs = [repr(float(v)) for v in values]
    else:
        allocated, unallocated = s.coupler_lists({k: float(v) for k, v in enumerate(values)})
    assert kind == "ok", message
    assert allocation(chip) == (freqs, allocated, unallocated)


# ---------------------------------------------------------------- dictionary assignments

QUBIT_IDX = "assign_qubit_frequencies_by_idx_dict"
QUBIT_PAIR = "assign_qubit_frequencies_by_pair_dict"
COUPLER_IDX = "assign_coupler_frequencies_by_idx_dict"
COUPLER_PAIR = "assign_coupler_frequencies_by_pair_dict"


def dictionary_keys(s, method):
    """(keys naming a record, any keys: those and near misses and int32 extremes)."""
    near = st.tuples(st.integers(-2, s.H + 1), st.integers(-2, s.W + 1))
    far = st.tuples(s.ints, s.ints)
    if method == QUBIT_IDX:
        good = st.integers(0, s.n_qubits - 1)
        return good, st.one_of(good, s.ints)
    if method == COUPLER_IDX:
        good = st.integers(0, s.n_couplers - 1) if s.n_couplers else st.nothing()
        return good, st.one_of(good, s.ints)
    if method == QUBIT_PAIR:
        good = st.tuples(st.integers(0, s.H - 1), st.integers(0, s.W - 1))
        return good, st.one_of(good, near, far)
    good = st.sampled_from(s.neighbour_pairs) if s.neighbour_pairs else st.nothing()
    return good, st.one_of(good, st.tuples(near, near), st.tuples(near, far), st.tuples(far, far))


@hostile
@given(data=st.data())
def test_dictionary_assignments_are_all_or_nothing(subject, data):
    """One key naming no record: ValueError and no frequency changed; else reset, then written."""
    s, chip = subject, subject.chip
    key_ok = {
        QUBIT_IDX: lambda k: 0 <= k < s.n_qubits,
        QUBIT_PAIR: lambda k: s.inside(*k),
        COUPLER_IDX: lambda k: 0 <= k < s.n_couplers,
        COUPLER_PAIR: lambda k: (s.inside(*k[0]) and s.inside(*k[1])
                                 and coupler_id(s.W, *k) is not None),
    }
    method = data.draw(st.sampled_from([QUBIT_IDX, QUBIT_PAIR, COUPLER_IDX, COUPLER_PAIR]))
    good, anything = dictionary_keys(s, method)
    keys = good if data.draw(st.booleans(), label="only keys naming records") else anything
    values = data.draw(st.dictionaries(keys, hostile_floats, max_size=0 if keys.is_empty else 6))
    s.set_baseline()
    before = allocation(chip)
    kind, message = outcome(getattr(chip, method), values)
    event(f"{method}: {'ok' if kind == 'ok' else kind.__name__}")
    if not all(key_ok[method](k) for k in values):
        assert kind is ValueError, message
        assert allocation(chip) == before
        return
    assert kind == "ok", message
    freqs, allocated, unallocated = before
    if method in (QUBIT_IDX, QUBIT_PAIR):
        freqs = [repr(-1.0)] * s.n_qubits
        for key, v in values.items():
            freqs[key if method == QUBIT_IDX else key[0] * s.W + key[1]] = repr(float(v))
    elif method == COUPLER_IDX:
        allocated, unallocated = s.coupler_lists({k: float(v) for k, v in values.items()})
    else:
        # Both orders of one pair name one coupler: the later key in ascending order wins.
        by_id = {coupler_id(s.W, *k): float(v) for k, v in sorted(values.items())}
        allocated, unallocated = s.coupler_lists(by_id)
    assert allocation(chip) == (freqs, allocated, unallocated)


# ---------------------------------------------------------------- qubit views

QUBIT_PROPERTIES = ["used", "x", "y", "frequency", "t_sq", "anharm", "allow_freq",
                    "allow_freq_int", "t1_freq", "t1_t1", "xy_crosstalk"]


@hostile
@given(on_range=st.booleans(), value=st.one_of(positions, hostile_floats), data=st.data())
def test_qubit_views(subject, on_range, value, data):
    """assign_frequency takes any double; assign_frequency_on_range is all-or-nothing."""
    s, chip = subject, subject.chip
    i = data.draw(st.integers(0, s.n_qubits - 1), label="qubit")
    s.set_baseline()
    before = allocation(chip)
    q = chip.qubits[i]
    kind, message = outcome(
        q.assign_frequency_on_range if on_range else q.assign_frequency, value)
    event(f"on_range={on_range}: {'ok' if kind == 'ok' else kind.__name__}")
    freqs, allocated, unallocated = before
    if not on_range:
        freqs[i] = repr(float(value))
    else:
        j = range_index(len(s.allowed[i]), value)
        if j is None:
            assert kind is ValueError and mentions_number(message, value), message
            assert allocation(chip) == before
            return
        freqs[i] = repr(s.allowed[i][j])
    assert kind == "ok", message
    assert allocation(chip) == (freqs, allocated, unallocated)
    for name in QUBIT_PROPERTIES:
        getattr(q, name)
    for name in ("ac_spectrum", "model"):
        with pytest.raises(TypeError):
            getattr(q, name)


# ---------------------------------------------------------------- whole-chip operations


def test_operations_without_arguments(subject, chip_state):
    """Queries and assembly; on an assembled chip, assembly again only resets frequencies."""
    s, chip = subject, subject.chip
    s.set_baseline()
    for name in ("H", "W", "qubits", "n_available_qubits", "xy_crosstalk", "error_arr",
                 "alpha_list", "mu_list", "detune_list"):
        getattr(chip, name)
    for name in ("list_all_allocated_qubits", "list_all_unallocated_qubits",
                 "list_all_allocated_couplers", "list_all_unallocated_couplers"):
        assert outcome(getattr(chip, name))[0] == "ok"
    kind, message = outcome(chip.list_qubit_freq_ranges)
    empty = [i for i in range(s.n_qubits) if s.used[i] and not s.allowed[i]]
    if empty:
        assert kind is ValueError and re.search(rf"\bq{empty[0] + 1}\b", message), message
    else:
        assert kind == "ok" and len(message) == s.n_used
    shape = snapshot_without_frequencies(chip_state, chip)
    for name in ("assemble_nodes", "assemble_couplers", "initialize_all_qubits",
                 "initialize_all_couplers"):
        kind, message = outcome(getattr(chip, name))
        if s.consistent:
            assert kind == "ok", message
    assert allocation(chip)[:2] == ([repr(-1.0)] * s.n_qubits, [])
    if s.consistent:
        assert snapshot_without_frequencies(chip_state, chip) == shape
        assert chip.list_all_unallocated_couplers() == s.used_couplers


# ---------------------------------------------------------------- error models


def frequencies_for(s, data):
    """Qubit and coupler frequencies: half the time a workable allocation (allowed idle
    frequencies, gates 30 below the lower qubit, some couplers unassigned), else anything."""
    if data.draw(st.booleans(), label="workable"):
        qubits = data.draw(st.tuples(*[
            st.sampled_from(a) if a else st.just(-1.0) for a in s.allowed]).map(list))
        gates = [min(qubits[a], qubits[b]) - 30.0 for a, b in s.coupler_qubits]
        unassigned = data.draw(st.sets(st.integers(0, max(s.n_couplers - 1, 0)), max_size=5))
        return qubits, [-1.0 if k in unassigned else g for k, g in enumerate(gates)]
    qubits = data.draw(st.tuples(*[
        st.one_of(st.sampled_from(a), hostile_floats) if a else hostile_floats
        for a in s.allowed]).map(list))
    gates = data.draw(st.lists(st.one_of(st.floats(3500, 5200), hostile_floats, st.just(-1.0)),
                               min_size=s.n_couplers, max_size=s.n_couplers))
    return qubits, gates


MODELS = {"single_err_model": 8, "twoq_err_model": 9}


def evaluate(name, chip, params):
    """The model's outcome, checked to be the same with and without the breakdown and with and
    without the profiler (which take different paths), and to write nothing."""
    before = allocation(chip)
    results = []
    try:
        for profiling in (True, False):
            K.set_profiler_enabled(profiling)
            for detailed in (False, True):
                kind, result = outcome(getattr(K, name), chip, params, detailed)
                if kind == "ok":
                    total, state = result
                    assert type(total) is float
                    if detailed:
                        lists = (state.qubit_err_list if name == "single_err_model"
                                 else state.coupler_err_list)
                        assert len(lists) == (len(chip.qubits) if name == "single_err_model"
                                              else 2 * chip.H * chip.W - chip.H - chip.W)
                    result = repr(total)
                results.append((kind, result))
    finally:
        K.set_profiler_enabled(True)
    assert allocation(chip) == before
    assert all(r == results[0] for r in results), results
    event(f"{name}: {'ok' if results[0][0] == 'ok' else results[0][0].__name__}")
    return results[0]


@hostile
@given(data=st.data())
def test_error_models(subject, data):
    """Any frequencies and parameter lists (lengths 0..12): a total, or a documented error, the
    same whether or not the breakdown is asked for and whether or not the profiler runs; the
    model writes nothing."""
    s, chip = subject, subject.chip
    name = data.draw(st.sampled_from(sorted(MODELS)), label="model")
    qubit_freqs, coupler_freqs = frequencies_for(s, data)
    params = data.draw(st.one_of(st.just([]), st.lists(hostile_floats, max_size=12),
                                 st.lists(st.floats(0, 20), min_size=9, max_size=12)),
                       label="parameters")
    chip.assign_qubit_frequencies_full(qubit_freqs)
    chip.assign_coupler_frequencies(coupler_freqs)
    kind, message = evaluate(name, chip, params)
    if 0 < len(params) < MODELS[name]:
        assert kind is ValueError, message
        assert f"expected at least {MODELS[name]}, got {len(params)}." in message
    else:
        assert kind in ("ok", RuntimeError), message


# ---------------------------------------------------------------- process-wide losses


WRONG_PROCESS_CALLS = [
    (K.loss_single_qubit, [None]), (K.loss_single_qubit, ["x" * 72]),
    (K.loss_single_qubit, [[4500.0] * 71 + [None]]), (K.loss_single_qubit, [[2**1024] * 72]),
    (K.loss_single_qubit_on_range, [{i: 0.5 for i in range(72)}]),
    (K.loss_single_qubit_on_range, [[0.5] * 72, [0.5] * 72]),
    (K.loss_two_qubit, [[4400.0] * 125 + ["4400"]]), (K.loss_two_qubit, [iter([4400.0] * 126)]),
    (K.loss_two_qubit, []), (K.random_loss_single_qubit, [0]),
    (K.random_allow_freq_loss_single_qubit, [None]), (K.Kestrine.get_chip, [None]),
    (K.Kestrine.get_instance, [1]), (K.set_profiler_enabled, ["yes"]),
    (K.set_profiler_enabled, [[]]), (K.profiler_enabled, [True]), (K.profiler_report, [0]),
]
LOSSES = ["loss_single_qubit", "loss_single_qubit_on_range", "loss_two_qubit",
          "random_loss_single_qubit", "random_allow_freq_loss_single_qubit", "wrong-type"]


@hostile
@given(data=st.data())
def test_process_wide_losses(process_chip, data):
    """The losses on the process-wide sample chip, with hostile lists and wrong types."""
    chip = process_chip
    s = Subject(chip)
    assert s.n_used == 72 and s.n_couplers == 126
    name = data.draw(st.sampled_from(LOSSES), label="loss")
    qubit_freqs, gates = frequencies_for(s, data)
    middle = [a[len(a) // 2] for a in s.allowed]
    chip.assign_qubit_frequencies_full(qubit_freqs if name == "loss_two_qubit" else middle)
    chip.assign_coupler_frequencies([4400.0 if k % 2 == 0 else -1.0 for k in range(126)])
    before = allocation(chip)
    if name == "wrong-type":
        func, args = data.draw(st.sampled_from(WRONG_PROCESS_CALLS))
        with pytest.raises(TypeError):
            func(*args)
        assert allocation(chip) == before
        return

    n = 126 if name == "loss_two_qubit" else 72
    args = []
    if not name.startswith("random"):
        if name == "loss_single_qubit_on_range":
            position = data.draw(st.sampled_from([st.floats(0, 1), positions]))
            values = data.draw(st.lists(position, min_size=72, max_size=72))
        else:
            values = gates if name == "loss_two_qubit" else qubit_freqs
        delta = data.draw(st.sampled_from([0] * 5 + [-1, 1, -n, 5]), label="length - expected")
        args = [values[: n + delta] if delta < 0 else values + [4500.0] * delta]
    kind, result = outcome(getattr(K, name), *args)
    event(f"{name}: {'ok' if kind == 'ok' else kind.__name__}")

    if args and len(args[0]) != n:
        if name == "loss_two_qubit":
            size_error = "Size not match (in assign_coupler_frequencies)."
            assert (kind, result) == (RuntimeError, size_error)
        else:
            assert kind is RuntimeError
            assert f"Given = {len(args[0])}, full_size = 72" in result
        assert allocation(chip) == before
        return
    freqs = frequencies(chip)
    if name == "loss_single_qubit_on_range":
        picks = [range_index(len(a), p) for a, p in zip(s.allowed, values)]
        if None in picks:
            k = picks.index(None)
            assert kind is ValueError and re.search(rf"\bq{k + 1}\b", result), result
            assert allocation(chip) == before
            return
        assert freqs == [repr(a[j]) for a, j in zip(s.allowed, picks)]
    elif name == "loss_single_qubit":
        assert freqs == [repr(float(v)) for v in values]
    elif name == "random_allow_freq_loss_single_qubit":
        assert all(q.frequency in a for q, a in zip(chip.qubits, s.allowed))
    elif name == "random_loss_single_qubit":
        assert all(a[0] <= q.frequency <= a[-1] for q, a in zip(chip.qubits, s.allowed))
    if name == "loss_two_qubit":
        # Assigned before the model runs, also when the model then raises.
        assert allocation(chip)[1:] == s.coupler_lists({k: float(v) for k, v in enumerate(values)})
        expected = outcome(K.twoq_err_model, chip, [], False)
    else:
        expected = outcome(K.single_err_model, chip, [], False)
    assert kind in ("ok", RuntimeError), result
    assert (kind == "ok") == (expected[0] == "ok"), (result, expected)
    if kind == "ok":
        # The loss is the model's total over the number of values, to the last bit.
        assert repr(result) == repr(expected[1][0] / n)
    if name.startswith("random"):
        assert kind == "ok" and math.isfinite(result) and result > 0


# ---------------------------------------------------------------- data no real chip has

finite = st.one_of(
    st.floats(allow_nan=False, allow_infinity=False),
    st.integers(-(10**30), 10**30),
    st.sampled_from([0, -0.0, 1e308, -1e308, 5e-324, 4500, -200]),
)
ascending = st.lists(st.floats(-1000, 1000), min_size=2, max_size=8, unique=True).map(sorted)


def qubit_entries(delete):
    """Entry overrides: every key missing, of another size or order, or holding any number."""
    keys = {
        "allow_freq": st.lists(st.one_of(st.floats(4000, 5000), finite), max_size=6),
        "isolated_error": st.lists(st.one_of(st.floats(0, 0.01), finite), max_size=6),
        "ac_spectrum": st.one_of(
            st.lists(finite, min_size=5, max_size=5), st.lists(finite, min_size=11, max_size=11),
            st.tuples(st.floats(4000, 6000), st.floats(-500, 500), st.floats(-2, 2), finite,
                      st.floats(-1, 1)).map(list)),
        "t1_spectrum": st.fixed_dictionaries({}, optional={
            "freq": st.one_of(ascending, st.lists(finite, max_size=4)),
            "t1": st.lists(st.one_of(st.floats(-10, 100), finite), max_size=8)}),
        "xy_crosstalk_coef": st.dictionaries(
            st.one_of(st.sampled_from(["q1", "q2", "q3", "q7", "q0", "q01", "q-1", "q+2", "q72",
                                       "q73", "q99999999999", "q4294967297", "q1e1", "Q1", ""]),
                      st.text(max_size=4)),
            st.one_of(st.floats(0, 0.06), finite), max_size=6),
        "anharm": st.one_of(st.integers(-250, -150), st.floats(-260, -140), finite),
    }
    one_key = [st.fixed_dictionaries({k: v}) for k, v in keys.items()]
    return st.one_of(*one_key,
                     st.fixed_dictionaries({}, optional={k: st.just(delete) for k in keys}),
                     st.fixed_dictionaries({}, optional=keys),
                     st.sampled_from([5, [], "q1", None]))


# Axes stay below 1e150: the synthetic table of the chip files squares them.
moderate = st.one_of(st.floats(-1e150, 1e150), st.sampled_from([0, -0.0, 5e-324, -200]))
sim_files = st.fixed_dictionaries({}, optional={
    "alpha_list": st.lists(st.one_of(st.integers(-260, -140), finite), max_size=6),
    "mu_list": st.one_of(ascending.map(lambda v: [abs(x) / 10000 for x in v]),
                         st.lists(moderate, max_size=4)),
    "detune_list": st.one_of(ascending, st.lists(moderate, max_size=4)),
    "error_arr": st.lists(st.lists(st.lists(finite, max_size=4), max_size=4), max_size=3),
})
HOSTILE_CHIP_QUBITS = [1, 2, 3, 7, 8, 9]  # a 2 x 3 block in the corner of the 12 x 6 chip


@hostile
@given(data=st.data())
def test_chip_data_no_real_chip_has(process_chip, chip_files, data):
    """Valid JSON holding lists of any length and order and any numbers, loaded into the
    process-wide chip: the load, the models and the losses on what it left answer with a
    documented error or a result."""
    chip = process_chip
    changed = data.draw(st.sets(st.sampled_from(HOSTILE_CHIP_QUBITS), max_size=3))
    overrides = {n: data.draw(qubit_entries(chip_files.DELETE), label=f"q{n}") for n in changed}
    sim = data.draw(st.one_of(st.just({}), sim_files), label="simulation file")
    paths = chip_files(12, 6, qubits=HOSTILE_CHIP_QUBITS, overrides=overrides, sim_overrides=sim)
    kind, message = outcome(chip.load_file, *paths)
    event(f"load_file: {'ok' if kind == 'ok' else kind.__name__}")
    for path in paths:
        os.remove(path)

    # Whatever the load left: every operation on it, with workable and with edge arguments.
    used = [q.used for q in chip.qubits]
    idle = [a[len(a) // 2] if a else 4500.0 for a in (q.allow_freq for q in chip.qubits)]
    chip.assign_qubit_frequencies_full(idle)
    gates = [min(idle[a], idle[b]) - 30.0
             for a, b in map(chip.from_coupler_idx_to_qubits, range(126))]
    n = chip.n_available_qubits
    for call, *args in [
        (chip.list_qubit_freq_ranges,),
        (chip.assign_qubit_frequencies_with_ranges, [0.0, 0.5, 1.0] * 24),
        (chip.assign_qubit_frequencies, [v for v, u in zip(idle, used) if u]),
        (chip.assign_coupler_frequencies, gates),
    ]:
        outcome(call, *args)
    for q in chip.qubits[:9]:
        outcome(q.assign_frequency_on_range, 0.5)
    for name in MODELS:
        evaluate(name, chip, [])
    for call, *args in [
        (K.loss_single_qubit, [v for v, u in zip(idle, used) if u][:n]),
        (K.loss_single_qubit_on_range, [0.5] * n),
        (K.loss_single_qubit_on_range, [1.0] * n),
        (K.loss_two_qubit, gates),
        (K.random_loss_single_qubit,),
        (K.random_allow_freq_loss_single_qubit,),
        (chip.assemble_nodes,),
        (chip.assemble_couplers,),
    ]:
        outcome(call, *args)


# ---------------------------------------------------------------- files not what they claim


def file_error(verb, path):
    return re.escape(f"Unable to {verb} file: {path}")


def sample_bytes(which):
    return Path(SAMPLE_QUBITS if which == "qubit-data" else SAMPLE_XTALK).read_bytes()


def garbage(size, seed):
    rng = random.Random(seed)
    return b"\xff" + bytes(rng.getrandbits(8) for _ in range(size))


DEEP = 100_000
UNPARSABLE = [
    ("empty", lambda sample: b""),
    ("whitespace-only", lambda sample: b" \n\t\r "),
    ("truncated-at-half", lambda sample: sample[: len(sample) // 2]),
    ("truncated-before-last-brace", lambda sample: sample.rstrip()[:-1]),
    ("utf8-byte-order-mark", lambda sample: b"\xef\xbb\xbf" + sample),
    ("nul-byte-inside", lambda sample: sample[:100] + b"\0" + sample[100:]),
    ("binary-garbage", lambda sample: garbage(4096, 7)),
    ("nested-arrays-unterminated", lambda sample: b"[" * DEEP),
    ("nested-arrays-closed", lambda sample: b"[" * DEEP + b"]" * DEEP),
    ("nested-objects-unterminated", lambda sample: b'{"a":' * DEEP),
    ("number-too-big", lambda sample: b'{"q1": {"allow_freq": [1e400]}, "mu_list": [1e400]}'),
    ("number-too-small", lambda sample: b'{"x": -1e400}'),
    ("nan-literal", lambda sample: b'{"x": NaN}'),
    ("root-array-around-sample", lambda sample: b"[" + sample + b"]"),
]


def load_outcome(chip, which, path):
    """The exception of loading `path` as the given file, the other one being the sample's."""
    paths = (path, SAMPLE_XTALK) if which == "qubit-data" else (SAMPLE_QUBITS, path)
    with pytest.raises(Exception) as excinfo:
        chip.load_file(*paths)
    return excinfo.value


def check_state_after_failure(chip, chip_state, which, before, lists_read=False):
    """A failure in the qubit-data file changes nothing; one in the simulation file comes after
    the qubit data was read, before any assembly, and after the simulation lists that precede
    the failing key (lists_read) were replaced."""
    after = chip_state(chip)
    if which == "qubit-data":
        assert after == before
    else:
        assert all(q.used for q in chip.qubits)
        for key in ("frequencies", "n_available_qubits") + (() if lists_read else ("sim",)):
            assert after[key] == before[key]


@pytest.mark.parametrize("which", ["qubit-data", "xtalk-sim"])
@pytest.mark.parametrize("content", [c[1] for c in UNPARSABLE], ids=[c[0] for c in UNPARSABLE])
def test_unparsable_files(fresh_chip, chip_state, tmp_path, which, content):
    chip = fresh_chip()
    before = chip_state(chip)
    path = tmp_path / f"{which}.json"
    path.write_bytes(content(sample_bytes(which)))
    error = load_outcome(chip, which, str(path))
    assert type(error) is ValueError
    assert re.search(file_error("parse", path) + r" \(", str(error)), str(error)
    check_state_after_failure(chip, chip_state, which, before)


def unusable_paths(tmp_path):
    missing = tmp_path / "missing" / "chip.json"
    unreadable = tmp_path / "unreadable.json"
    unreadable.write_bytes(b"{}")
    unreadable.chmod(0)
    return {"directory": (tmp_path, "(open|parse)"), "nonexistent": (missing, "open"),
            "empty-path": ("", "open"), "unreadable": (unreadable, "open"),
            "name-too-long": (tmp_path / ("x" * 5000), "open")}


@pytest.mark.parametrize("which", ["qubit-data", "xtalk-sim"])
@pytest.mark.parametrize("case", ["directory", "nonexistent", "empty-path", "unreadable",
                                  "name-too-long"])
def test_unusable_paths(fresh_chip, chip_state, tmp_path, which, case):
    if case == "unreadable" and os.geteuid() == 0:
        pytest.skip("root reads a file whatever its mode")
    path, verb = unusable_paths(tmp_path)[case]
    chip = fresh_chip()
    before = chip_state(chip)
    error = load_outcome(chip, which, str(path))
    assert type(error) is ValueError
    assert re.search(f"Unable to {verb} file: " + re.escape(str(path)), str(error)), str(error)
    check_state_after_failure(chip, chip_state, which, before)


UNUSUAL_NAMES = [
    ("spaces", "with some spaces.json"),
    ("unicode", "ünïcödé-量子-🐦.json"),
    ("braces", "{}.json"),
    ("format-fields", "{0}{1}{:>99999}.json"),
    ("printf-directives", "%s%n%d.json"),
    ("newline-and-tab", "new\nline\ttab.json"),
    ("quotes-and-backslash", "quote\"'\\.json"),
    ("leading-dash", "-rf.json"),
]


@pytest.mark.parametrize("name", [c[1] for c in UNUSUAL_NAMES],
                         ids=[c[0] for c in UNUSUAL_NAMES])
def test_unusual_characters_in_paths(fresh_chip, chip_state, tmp_path, name):
    """Names are used verbatim: never interpreted as format fields, named exactly in messages."""
    directory = tmp_path / name.replace(".json", "")
    directory.mkdir()
    qubits, xtalk = directory / name, directory / ("sim " + name)

    chip = fresh_chip()
    before = chip_state(chip)
    error = load_outcome(chip, "qubit-data", str(qubits))
    assert type(error) is ValueError and re.search(file_error("open", qubits) + "$", str(error))
    qubits.write_bytes(b"{]")
    error = load_outcome(chip, "qubit-data", str(qubits))
    assert type(error) is ValueError
    assert re.search(file_error("parse", qubits) + r" \(", str(error))
    assert chip_state(chip) == before

    shutil.copy(SAMPLE_QUBITS, qubits)
    shutil.copy(SAMPLE_XTALK, xtalk)
    chip.load_file(str(qubits), str(xtalk))
    assert chip.n_available_qubits == 72


@pytest.mark.parametrize(
    "case", ["embedded-nul-after-existing-file", "embedded-nul", "bytes-not-utf8"])
def test_paths_no_file_can_have(fresh_chip, chip_state, tmp_path, case):
    """A path with a NUL byte names no file (the part before it may name one); a byte path that
    is not UTF-8 has no text form. Neither may load anything or fail unclearly."""
    path = {
        "embedded-nul-after-existing-file": SAMPLE_QUBITS + "\0.bak",
        "embedded-nul": str(tmp_path / "a\0b.json"),
        "bytes-not-utf8": str(tmp_path).encode() + b"/\xff\xfe.json",
    }[case]
    chip = fresh_chip()
    before = chip_state(chip)
    with pytest.raises(Exception) as excinfo:
        chip.load_file(path, SAMPLE_XTALK)
    error = excinfo.value
    assert type(error) in (ValueError, TypeError), f"{type(error).__name__}: {error}"
    if type(error) is ValueError:
        # Python's exception text ends at a NUL byte: the path is named up to it.
        printable = path.split("\0")[0] if isinstance(path, str) else ""
        assert "Unable to open file: " + printable in str(error), str(error)
    assert chip_state(chip) == before


def test_parsable_but_hostile_files(fresh_chip, chip_state, tmp_path):
    """Valid JSON that nests deeply or repeats keys: the first of repeated names counts, depth
    costs nothing but a documented key error."""
    qubit_text = Path(SAMPLE_QUBITS).read_text().rstrip()
    sim_text = Path(SAMPLE_XTALK).read_text().rstrip()
    deep_array = "[" * DEEP + "]" * DEEP
    deep_object = '{"a":' * DEEP + "1" + "}" * DEEP
    path = tmp_path / "file.json"

    def load(which, text):
        path.write_text(text)
        chip = fresh_chip()
        before = chip_state(chip)
        kind, message = outcome(
            chip.load_file, *((str(path), SAMPLE_XTALK) if which == "qubit-data"
                              else (SAMPLE_QUBITS, str(path))))
        return chip, before, kind, message

    key_error = "{} has error in handling json."
    for which, text, expected in [
        ("qubit-data", '{"q1": {"allow_freq": ' + deep_array + "}}",
         key_error.format("allow_freq of q1")),
        ("qubit-data", '{"q1": ' + deep_object + "}", key_error.format("allow_freq of q1")),
        ("qubit-data", '{"q1": 5, ' + qubit_text[1:], key_error.format("allow_freq of q1")),
        ("xtalk-sim", '{"alpha_list": ' + deep_array + "}", key_error.format("alpha_list")),
        ("xtalk-sim", deep_object, key_error.format("alpha_list")),
        ("xtalk-sim", '{"error_arr": [[[' + deep_array + "]]], " + sim_text[1:],
         key_error.format("error_arr")),
        ("xtalk-sim", '{"alpha_list": {}, ' + sim_text[1:], key_error.format("alpha_list")),
    ]:
        chip, before, kind, message = load(which, text)
        assert kind is RuntimeError and message.endswith(expected), message
        check_state_after_failure(chip, chip_state, which, before,
                                  lists_read=expected.startswith("error_arr"))

    reference = K.ChipError(12, 6)
    reference.load_file(SAMPLE_QUBITS, SAMPLE_XTALK)
    for which, text in [
        ("qubit-data",
         qubit_text[:-1] + ', "q1": 5, "q72": {"allow_freq": ' + deep_array + "}}"),
        ("xtalk-sim", sim_text[:-1] + ', "alpha_list": 5, "error_arr": ' + deep_object + "}"),
    ]:
        chip, _, kind, message = load(which, text)
        assert kind == "ok", message
        assert chip_state(chip) == chip_state(reference)

    chip, _, kind, message = load("qubit-data", deep_object)
    assert kind == "ok", message
    assert not any(q.used for q in chip.qubits) and chip.n_available_qubits == 0


def test_largest_finite_numbers_load(loaded_chip):
    """1e308 is a number like any other: it loads and saturates the integer list, and a qubit
    at that allowed frequency is charged its isolated error like at any other."""
    chip = loaded_chip(1, 1, overrides={1: {"allow_freq": [1e308, 4600.0, -1e308],
                                            "isolated_error": [0.003, 0.002, 0.001]}})
    q = chip.qubits[0]
    assert q.allow_freq == [-1e308, 4600.0, 1e308]
    assert q.allow_freq_int == [INT32_MIN, 4600, INT32_MAX]
    assert chip.list_qubit_freq_ranges() == [(-1e308, 1e308)]
    chip.assign_qubit_frequencies_with_ranges([1.0])
    assert q.frequency == 1e308
    assert K.single_err_model(chip, [], True)[0] == 0.003
    q.assign_frequency_on_range(0.5)
    assert K.single_err_model(chip, [], False)[0] == 0.002


@hostile
@given(st.sampled_from(["qubit-data", "xtalk-sim"]), st.data())
def test_random_bytes_and_truncations(chip_state, tmp_path, which, data):
    """Random bytes, or the sample file cut anywhere before its end: a parse error naming the
    file."""
    sample = sample_bytes(which)
    end = sample.rstrip().rindex(b"}")
    form = data.draw(st.sampled_from(["random-bytes", "cut", "cut-then-bytes"]), label="form")
    if form == "random-bytes":
        content = data.draw(st.binary(max_size=512), label="content")
        # Only a root object can load: anything else must fail to parse.
        assume(not content.lstrip(b" \t\r\n").startswith(b"{"))
    else:
        # Cut before the closing brace of the root, the object can never be complete.
        content = sample[: data.draw(st.integers(0, end - 1), label="cut")]
        if form == "cut-then-bytes":
            content += data.draw(st.binary(min_size=1, max_size=16), label="appended")
    path = tmp_path / "hostile.json"
    path.write_bytes(content)
    chip = K.ChipError(12, 6)
    before = chip_state(chip)
    paths = (str(path), SAMPLE_XTALK) if which == "qubit-data" else (SAMPLE_QUBITS, str(path))
    kind, message = outcome(chip.load_file, *paths)
    if form != "cut-then-bytes":
        assert kind is ValueError, message
    if kind is ValueError:
        assert re.search(file_error("parse", path) + r" \(", message), message
        check_state_after_failure(chip, chip_state, which, before)
    # Appended bytes may close the root early: a smaller chip file, or a key error.


# ---------------------------------------------------------------- the process never dies

NASTY_SCRIPT = r"""
import gc, math, sys
import KestrineCore as K

qubits, xtalk, tmp = sys.argv[1:4]
DOCUMENTED = (ValueError, RuntimeError, IndexError, TypeError)

def attempt(func, *args):
    try:
        func(*args)
    except Exception as exc:
        if type(exc) not in DOCUMENTED:
            raise

def expect(error, func, *args):
    try:
        func(*args)
    except error:
        return
    raise AssertionError(f"{func!r}{args!r} did not raise {error.__name__}")

# Methods and properties with None or a foreign object as self.
selves = [None, 0, object(), "chip", K.ChipError(1, 1).qubits[0], K.ChipError(1, 1)]
for cls in (K.ChipError, K.ChipQubit, K.ChipCoupler, K.InternalStateSingleQubit,
            K.InternalStateTwoQubit):
    for name, attr in vars(cls).items():
        if name.startswith("__"):
            continue
        for self_ in selves:
            if isinstance(self_, cls):
                continue
            if isinstance(attr, property):
                expect(TypeError, attr.fget, self_)
            elif callable(getattr(cls, name)):
                for args in ((), (0,), (0, 0), (0, 0, 0), ([],), ({},), (1.5,), (qubits, xtalk)):
                    expect(TypeError, getattr(cls, name), self_, *args)

# Chips whose records 32-bit indices cannot number.
for H, W in [(2**31 - 1, 2**31 - 1), (46341, 46341), (2**31 - 1, 2), (2, 2**31 - 1), (-1, 5),
             (0, 0), (-(2**31), -(2**31))]:
    expect(ValueError, K.ChipError, H, W)

# Deeply nested JSON, as either file.
deep = [b"[" * 200000, b"[" * 200000 + b"]" * 200000, b'{"a":' * 200000,
        b'{"a":' * 200000 + b"1" + b"}" * 200000,
        b'{"q1": {"allow_freq": ' + b"[" * 200000 + b"]" * 200000 + b"}}"]
for i, content in enumerate(deep):
    path = f"{tmp}/deep{i}.json"
    with open(path, "wb") as f:
        f.write(content)
    attempt(K.ChipError(12, 6).load_file, path, xtalk)
    attempt(K.ChipError(12, 6).load_file, qubits, path)

# NaN and infinities everywhere, on the process-wide chip and on one of its own.
nan, inf = math.nan, math.inf
chip = K.Kestrine.get_chip()
chip.load_file(qubits, xtalk)
own = K.ChipError(12, 6)
own.load_file(qubits, xtalk)
for value in (nan, inf, -inf, -0.0, 1e308):
    for c in (chip, own):
        attempt(c.assign_qubit_frequencies, [value] * 72)
        attempt(c.assign_qubit_frequencies_full, [value] * 72)
        attempt(c.assign_qubit_frequencies_with_ranges, [value] * 72)
        attempt(c.assign_qubit_frequencies_by_idx_dict, {i: value for i in range(72)})
        attempt(c.assign_qubit_frequencies_by_pair_dict, {divmod(i, 6): value for i in range(72)})
        attempt(c.assign_coupler_frequencies, [value] * 126)
        attempt(c.assign_coupler_frequencies_by_idx_dict, {k: value for k in range(126)})
        attempt(c.assign_coupler_frequencies_by_pair_dict, {((0, 0), (0, 1)): value})
        for q in c.qubits:
            attempt(q.assign_frequency_on_range, value)
            attempt(q.assign_frequency, value)
        for params in ([], [value] * 8, [value] * 9, [value] * 12, [value] * 3):
            for detailed in (False, True):
                attempt(K.single_err_model, c, params, detailed)
                attempt(K.twoq_err_model, c, params, detailed)
    attempt(K.loss_single_qubit, [value] * 72)
    attempt(K.loss_single_qubit_on_range, [value] * 72)
    attempt(K.loss_two_qubit, [value] * 126)
    attempt(K.random_loss_single_qubit)
    attempt(K.random_allow_freq_loss_single_qubit)

# Views outliving every Python reference to their chip.
view = K.ChipError(3, 3).qubits[4]
gc.collect()
view.assign_frequency(1.0)
assert view.frequency == 1.0 and view.allow_freq == []
process_view = K.Kestrine.get_chip().qubits[71]
del chip
gc.collect()
process_view.assign_frequency(4500.0)
assert K.Kestrine.get_chip().qubits[71].frequency == 4500.0

print("survived")
"""


def test_process_survives_the_nastiest_calls(tmp_path):
    result = subprocess.run(
        [sys.executable, "-c", NASTY_SCRIPT, SAMPLE_QUBITS, SAMPLE_XTALK, str(tmp_path)],
        env=dict(os.environ), capture_output=True, text=True, timeout=900,
    )
    assert result.returncode == 0, result.stderr[-4000:]
    assert result.stdout.rstrip().endswith("survived")
