import math
import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1

# A 3 x 4 chip without q2 and q7 (indices 1 and 6).
H, W = 3, 4
USED = [0, 2, 3, 4, 5, 7, 8, 9, 10, 11]
# Couplers of the 3 x 4 grid that touch neither index 1 nor index 6.
USED_COUPLERS = [2, 3, 6, 7, 10, 11, 13, 14, 15, 16]
N_COUPLERS = 17
FIVE = [4600.0, 4590.0, 4580.0, 4570.0, 4560.0]  # q1, in file order
THREE = [4620.0, 4610.0, 4600.0]  # q3
SINGLE = [4700.0]  # q4


@pytest.fixture
def chip(loaded_chip):
    return loaded_chip(
        H,
        W,
        qubits=[i + 1 for i in USED],
        overrides={
            1: {"allow_freq": FIVE, "isolated_error": [0.001] * 5},
            3: {"allow_freq": THREE, "isolated_error": [0.001] * 3},
            4: {"allow_freq": SINGLE, "isolated_error": [0.001]},
        },
    )


BASELINE = [4000.0 + i for i in range(H * W)]
BASELINE_COUPLERS = [5.0 if k % 2 == 0 else -1.0 for k in range(N_COUPLERS)]


def set_baseline(chip):
    """Distinct qubit frequencies; every even coupler allocated."""
    chip.assign_qubit_frequencies_full(BASELINE)
    chip.assign_coupler_frequencies(BASELINE_COUPLERS)


def frequencies(chip):
    return [q.frequency for q in chip.qubits]


def allocation(chip):
    """Qubit frequencies and the coupler lists, NaN-safe."""
    return (
        [repr(q.frequency) for q in chip.qubits],
        chip.list_all_allocated_couplers(),
        chip.list_all_unallocated_couplers(),
    )


def half_away(x):
    return math.copysign(math.floor(abs(x) + 0.5), x)


def number(x):
    """A pattern for a double as either fmt or Python prints it."""
    if math.isfinite(x) and x == int(x):
        return re.escape(str(int(x))) + r"(\.0)?"
    return re.escape(repr(x))


def test_nothing_allocated_after_load(chip):
    assert chip.list_all_allocated_qubits() == []
    assert chip.list_all_unallocated_qubits() == [(r, c) for r in range(H) for c in range(W)]
    assert chip.list_all_allocated_couplers() == []
    assert chip.list_all_unallocated_couplers() == USED_COUPLERS
    assert chip.n_available_qubits == len(USED)


@pytest.mark.parametrize("extra", [0, 2], ids=["exact", "extra-values-ignored"])
def test_assign_qubit_frequencies_fills_used_qubits_in_order(chip, extra):
    chip.assign_qubit_frequencies([100.0 + k for k in range(len(USED) + extra)])
    expected = [-1.0] * (H * W)
    for k, i in enumerate(USED):
        expected[i] = 100.0 + k
    assert frequencies(chip) == expected


def test_assign_qubit_frequencies_full(chip):
    values = [float(i) for i in range(H * W)]
    chip.assign_qubit_frequencies_full(values)
    assert frequencies(chip) == values


SHORT_LISTS = [
    ("short", "assign_qubit_frequencies", len(USED) - 1),
    ("empty", "assign_qubit_frequencies", 0),
    ("ranges-short", "assign_qubit_frequencies_with_ranges", len(USED) - 1),
    ("ranges-empty", "assign_qubit_frequencies_with_ranges", 0),
    ("full-short", "assign_qubit_frequencies_full", H * W - 1),
    ("full-long", "assign_qubit_frequencies_full", H * W + 1),
    ("full-used-only", "assign_qubit_frequencies_full", len(USED)),
    ("couplers-short", "assign_coupler_frequencies", N_COUPLERS - 1),
    ("couplers-long", "assign_coupler_frequencies", N_COUPLERS + 1),
    ("couplers-used-only", "assign_coupler_frequencies", len(USED_COUPLERS)),
]


@pytest.mark.parametrize("method, n", [c[1:] for c in SHORT_LISTS], ids=[c[0] for c in SHORT_LISTS])
def test_wrong_lengths_raise_before_writing(chip, method, n):
    set_baseline(chip)
    before = allocation(chip)
    message = f"Size not match (in {method})."
    with pytest.raises(RuntimeError, match="^" + re.escape(message) + "$"):
        getattr(chip, method)([0.5] * n)
    assert allocation(chip) == before


@pytest.mark.parametrize("position", [0.0, 1 / 8, 0.25, 3 / 8, 0.5, 0.75, 1.0, 1.02, -0.02])
def test_assign_with_ranges(chip, position):
    chip.assign_qubit_frequencies_with_ranges([position] * len(USED) + [7.0])
    for i, q in enumerate(chip.qubits):
        if i in USED:
            n = len(q.allow_freq)
            assert q.frequency == q.allow_freq[int(half_away((n - 1) * position))]
        else:
            assert q.frequency == -1.0


@pytest.mark.parametrize(
    "position, entry", [(0.0, 0), (1 / 8, 1), (3 / 8, 2), (0.5, 2), (5 / 8, 3), (1.0, 4)]
)
def test_assign_with_ranges_five_allowed(chip, position, entry):
    # 4 * 1/8 = 0.5 and 4 * 3/8 = 1.5 round away from zero.
    chip.assign_qubit_frequencies_with_ranges([position] + [0.0] * (len(USED) - 1))
    assert chip.qubits[0].frequency == sorted(FIVE)[entry]


@pytest.mark.parametrize(
    "k, name, position",
    [(4, "q6", 1.6), (4, "q6", -0.1), (4, "q6", math.nan), (4, "q6", math.inf), (4, "q6", -math.inf),
     (9, "q12", 2147483648.0), (0, "q1", 1.2), (1, "q3", -0.25), (2, "q4", math.inf)],
    ids=["above-1", "below-0", "nan", "inf", "-inf", "huge", "five-1.2", "three-minus-quarter",
         "single-inf"],
)
def test_assign_with_ranges_rejects_positions(chip, k, name, position):
    set_baseline(chip)
    before = allocation(chip)
    positions = [0.5] * len(USED)
    positions[k] = position
    with pytest.raises(ValueError, match=rf"\b{name}\b") as excinfo:
        chip.assign_qubit_frequencies_with_ranges(positions)
    assert re.search(number(position), str(excinfo.value))
    assert allocation(chip) == before


def test_empty_allowed_list(loaded_chip):
    chip = loaded_chip(2, 2, overrides={2: {"allow_freq": [], "isolated_error": []}})
    chip.assign_qubit_frequencies_full([1.0, 2.0, 3.0, 4.0])
    with pytest.raises(ValueError, match=r"\bq2\b") as excinfo:
        chip.assign_qubit_frequencies_with_ranges([0.5] * 4)
    assert re.search(number(0.5), str(excinfo.value))
    with pytest.raises(ValueError, match=r"\bq2\b"):
        chip.list_qubit_freq_ranges()
    with pytest.raises(ValueError, match=number(0.0)):
        chip.qubits[1].assign_frequency_on_range(0.0)
    assert frequencies(chip) == [1.0, 2.0, 3.0, 4.0]


def test_list_qubit_freq_ranges(chip):
    ranges = chip.list_qubit_freq_ranges()
    assert ranges == [(chip.qubits[i].allow_freq[0], chip.qubits[i].allow_freq[-1]) for i in USED]
    assert ranges[:3] == [(4560.0, 4600.0), (4600.0, 4620.0), (4700.0, 4700.0)]


@pytest.mark.parametrize(
    "position, expected", [(0.0, 4600.0), (0.25, 4610.0), (0.5, 4610.0), (0.75, 4620.0), (1.0, 4620.0)]
)
def test_assign_frequency_on_range(chip, position, expected):
    q = chip.qubits[2]
    assert q.allow_freq == [4600.0, 4610.0, 4620.0]
    q.assign_frequency_on_range(position)
    assert q.frequency == expected == chip.qubits[2].frequency


@pytest.mark.parametrize("position", [0.0, 0.3, 0.5, 0.9999, 1.0, 3.0, -7.0])
def test_assign_frequency_on_range_single_allowed(chip, position):
    chip.qubits[3].assign_frequency_on_range(position)
    assert chip.qubits[3].frequency == 4700.0


@pytest.mark.parametrize("position", [2.0, -1.0, 1.25, -0.25, math.nan, math.inf, -math.inf])
def test_assign_frequency_on_range_rejects_positions(chip, position):
    q = chip.qubits[2]
    q.assign_frequency(1234.5)
    with pytest.raises(ValueError, match=number(position)):
        q.assign_frequency_on_range(position)
    assert q.frequency == 1234.5


def test_negative_frequency_is_unassigned(chip):
    chip.qubits[0].assign_frequency(-5.0)
    chip.qubits[2].assign_frequency(5.0)
    assert chip.qubits[0].frequency == -5.0
    assert chip.list_all_allocated_qubits() == [(0, 2)]


def test_allocation_lists(chip):
    values = [-1.0] * (H * W)
    values[0], values[1], values[2], values[3], values[4] = 0.0, 5.0, math.nan, -0.5, -0.0
    chip.assign_qubit_frequencies_full(values)
    # Zero (of either sign) counts as allocated for a qubit; NaN is in neither list; used plays no part.
    assert chip.list_all_allocated_qubits() == [(0, 0), (0, 1), (1, 0)]
    rest = [(r, c) for r in range(1, H) for c in range(W) if (r, c) != (1, 0)]
    assert chip.list_all_unallocated_qubits() == [(0, 3)] + rest
    couplers = [-1.0] * N_COUPLERS
    couplers[0] = 5.0  # unused
    couplers[2], couplers[3], couplers[6], couplers[7] = 0.0, math.nan, 1e-300, -0.0
    chip.assign_coupler_frequencies(couplers)
    # Zero counts as unallocated for a coupler; unused couplers and NaN are in neither list.
    assert chip.list_all_allocated_couplers() == [6]
    assert chip.list_all_unallocated_couplers() == [2, 7, 10, 11, 13, 14, 15, 16]


def test_initialize(chip):
    set_baseline(chip)
    chip.initialize_all_qubits()
    assert frequencies(chip) == [-1.0] * (H * W)
    assert chip.list_all_allocated_couplers() == [2, 6, 10, 14, 16]
    chip.initialize_all_couplers()
    assert chip.list_all_allocated_couplers() == []
    assert chip.list_all_unallocated_couplers() == USED_COUPLERS


# ---------------------------------------------------------------- dictionaries


QUBIT_IDX = "assign_qubit_frequencies_by_idx_dict"
QUBIT_PAIR = "assign_qubit_frequencies_by_pair_dict"
COUPLER_IDX = "assign_coupler_frequencies_by_idx_dict"
COUPLER_PAIR = "assign_coupler_frequencies_by_pair_dict"


@pytest.mark.parametrize(
    "method, values, written",
    [
        (QUBIT_IDX, {11: 1.5, 1: 2.5, 0: 0.0}, {11: 1.5, 1: 2.5, 0: 0.0}),
        (QUBIT_IDX, {}, {}),
        (QUBIT_PAIR, {(2, 3): 1.5, (0, 1): 2.5, (1, 0): 3.5}, {11: 1.5, 1: 2.5, 4: 3.5}),
        (QUBIT_PAIR, {}, {}),
    ],
    ids=["idx", "idx-empty", "pair", "pair-empty"],
)
def test_qubit_dictionaries_reset_then_write(chip, method, values, written):
    set_baseline(chip)
    couplers = allocation(chip)[1:]
    getattr(chip, method)(values)
    assert frequencies(chip) == [written.get(i, -1.0) for i in range(H * W)]
    assert allocation(chip)[1:] == couplers


@pytest.mark.parametrize(
    "method, values, allocated",
    [
        (COUPLER_IDX, {16: 5.0, 0: 7.0, 2: 0.0, 3: -2.0}, [16]),
        (COUPLER_IDX, {}, []),
        (COUPLER_PAIR, {((2, 3), (2, 2)): 5.0, ((0, 2), (0, 3)): 6.0}, [2, 16]),
        (COUPLER_PAIR, {((1, 3), (0, 3)): 5.0, ((0, 0), (0, 1)): 6.0}, [6]),
        # Both orders of one pair: the later key in ascending order wins.
        (COUPLER_PAIR, {((0, 3), (0, 2)): 5.0, ((0, 2), (0, 3)): -2.0}, [2]),
        (COUPLER_PAIR, {((0, 3), (0, 2)): -2.0, ((0, 2), (0, 3)): 5.0}, []),
        (COUPLER_PAIR, {}, []),
    ],
    ids=["idx", "idx-empty", "pair", "pair-vertical-and-unused", "both-orders-later-allocates",
         "both-orders-later-resets", "pair-empty"],
)
def test_coupler_dictionaries_reset_then_write(chip, method, values, allocated):
    set_baseline(chip)
    getattr(chip, method)(values)
    assert chip.list_all_allocated_couplers() == allocated
    assert chip.list_all_unallocated_couplers() == [k for k in USED_COUPLERS if k not in allocated]
    assert frequencies(chip) == BASELINE


OUT_OF_RANGE = object()  # a position outside the qubit sequence

# (id, method, values, the bad key that the message names)
BAD_KEYS = [
    ("qubit-idx-past-end", QUBIT_IDX, {0: 1.0, 12: 2.0}, 12),
    ("qubit-idx-negative", QUBIT_IDX, {-1: 1.0, 3: 2.0}, -1),
    ("qubit-idx-int32-max", QUBIT_IDX, {INT32_MAX: 1.0}, INT32_MAX),
    ("qubit-idx-int32-min", QUBIT_IDX, {INT32_MIN: 1.0}, INT32_MIN),
    # Positions outside the grid, some with an index x * W + y inside the sequence.
    ("qubit-pos-col-past-row", QUBIT_PAIR, {(0, 0): 1.0, (0, 4): 2.0}, (0, 4)),
    ("qubit-pos-col-negative", QUBIT_PAIR, {(1, -1): 1.0}, (1, -1)),
    ("qubit-pos-row-past-end", QUBIT_PAIR, {(3, 0): 1.0}, (3, 0)),
    ("qubit-pos-row-negative", QUBIT_PAIR, {(-1, 5): 1.0}, (-1, 5)),
    ("qubit-pos-int32", QUBIT_PAIR, {(2, 3): 1.0, (0, INT32_MAX): 2.0}, (0, INT32_MAX)),
    ("coupler-idx-past-end", COUPLER_IDX, {N_COUPLERS: 1.0}, N_COUPLERS),
    ("coupler-idx-negative", COUPLER_IDX, {-1: 1.0, 2: 5.0}, -1),
    ("coupler-idx-int32-max", COUPLER_IDX, {INT32_MAX: 1.0}, INT32_MAX),
    ("coupler-diagonal", COUPLER_PAIR, {((0, 2), (0, 3)): 5.0, ((0, 0), (1, 1)): 6.0},
     ((0, 0), (1, 1))),
    ("coupler-same-qubit", COUPLER_PAIR, {((0, 0), (0, 0)): 5.0}, ((0, 0), (0, 0))),
    ("coupler-two-apart", COUPLER_PAIR, {((0, 0), (0, 2)): 5.0}, ((0, 0), (0, 2))),
    ("coupler-row-wrap", COUPLER_PAIR, {((0, 3), (1, 0)): 5.0}, ((0, 3), (1, 0))),
    # Outside the grid, although the indices x * W + y are neighbours.
    ("coupler-cols-past-row", COUPLER_PAIR, {((0, 4), (0, 5)): 5.0}, ((0, 4), (0, 5))),
    ("coupler-row-above", COUPLER_PAIR, {((-1, 4), (0, 4)): 5.0}, ((-1, 4), (0, 4))),
    ("coupler-col-negative", COUPLER_PAIR, {((1, -1), (1, 0)): 5.0}, ((1, -1), (1, 0))),
    ("coupler-past-last-qubit", COUPLER_PAIR, {((2, 3), (3, 3)): 5.0}, OUT_OF_RANGE),
    ("coupler-before-first-qubit", COUPLER_PAIR, {((0, 0), (-1, 0)): 5.0}, OUT_OF_RANGE),
    ("coupler-int32", COUPLER_PAIR, {((0, 0), (0, 1)): 5.0, ((INT32_MAX, 0), (0, 0)): 6.0},
     OUT_OF_RANGE),
]


@pytest.mark.parametrize("method, values, key", [c[1:] for c in BAD_KEYS], ids=[c[0] for c in BAD_KEYS])
def test_bad_key_changes_nothing(chip, method, values, key):
    set_baseline(chip)
    before = allocation(chip)
    text = "qubit idx is invalid (out of range)." if key is OUT_OF_RANGE else repr(key)
    with pytest.raises(ValueError, match=re.escape(text)):
        getattr(chip, method)(values)
    assert allocation(chip) == before


def neighbour_pairs():
    pairs = []
    for r in range(H):
        for c in range(W):
            for dr, dc in [(0, 1), (1, 0)]:
                if r + dr < H and c + dc < W:
                    pairs += [((r, c), (r + dr, c + dc)), ((r + dr, c + dc), (r, c))]
    return pairs


NEIGHBOUR_PAIRS = neighbour_pairs()


def inside(p):
    return 0 <= p[0] < H and 0 <= p[1] < W


int32 = st.integers(INT32_MIN, INT32_MAX)
positions = st.one_of(st.tuples(st.integers(-2, 4), st.integers(-2, 5)), st.tuples(int32, int32))
KEYS = {
    QUBIT_IDX: (
        st.integers(0, H * W - 1),
        st.one_of(st.integers(INT32_MIN, -1), st.integers(H * W, INT32_MAX)),
    ),
    QUBIT_PAIR: (
        st.tuples(st.integers(0, H - 1), st.integers(0, W - 1)),
        positions.filter(lambda p: not inside(p)),
    ),
    COUPLER_IDX: (
        st.integers(0, N_COUPLERS - 1),
        st.one_of(st.integers(INT32_MIN, -1), st.integers(N_COUPLERS, INT32_MAX)),
    ),
    COUPLER_PAIR: (
        st.sampled_from(NEIGHBOUR_PAIRS),
        st.tuples(positions, positions).filter(lambda k: k not in NEIGHBOUR_PAIRS),
    ),
}


@pytest.mark.parametrize("method", list(KEYS))
def test_any_bad_key_changes_nothing(chip, method):
    good, bad = KEYS[method]
    values = st.floats(allow_nan=True)

    @given(
        st.dictionaries(good, values, max_size=6),
        st.dictionaries(bad, values, min_size=1, max_size=3),
    )
    def check(good_part, bad_part):
        set_baseline(chip)
        before = allocation(chip)
        with pytest.raises(ValueError):
            getattr(chip, method)({**good_part, **bad_part})
        assert allocation(chip) == before

    check()
