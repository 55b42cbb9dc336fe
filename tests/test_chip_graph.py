import re

import pytest
from hypothesis import given
from hypothesis import strategies as st

import KestrineCore as K

INT32_MIN, INT32_MAX = -(2**31), 2**31 - 1
int32 = st.integers(INT32_MIN, INT32_MAX)


def c_div(a, b):
    """Integer division truncating toward zero."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b >= 0) else -q


def c_mod(a, b):
    """Remainder with the sign of the dividend."""
    return a - b * c_div(a, b)


def n_couplers(chip):
    return 2 * chip.H * chip.W - chip.H - chip.W


def coupler_position(chip, k):
    """(direction, doubled row, column) of coupler k, from the block layout of the ids."""
    m = 2 * chip.W - 1
    r = k % m
    direction = 1 if r >= chip.W - 1 else 0
    return direction, 2 * (k // m) + direction, r - (chip.W - 1) * direction


@pytest.fixture
def chip():
    return K.ChipError(12, 6)


@pytest.mark.parametrize(
    "H, W, n_qubits, n_coupler",
    [(12, 6, 72, 126), (1, 1, 1, 0), (1, 4, 4, 3), (3, 1, 3, 2), (2, 2, 4, 4), (9, 9, 81, 144)],
    ids=["12x6", "1x1", "1x4", "3x1", "2x2", "9x9"],
)
def test_shape_and_counts(H, W, n_qubits, n_coupler):
    chip = K.ChipError(H, W)
    assert (chip.H, chip.W, len(chip.qubits)) == (H, W, n_qubits)
    if n_coupler:
        chip.from_coupler_idx_to_qubits(n_coupler - 1)
    with pytest.raises(ValueError, match=re.escape("Coupler_idx is invalid (out of range).")):
        chip.from_coupler_idx_to_qubits(n_coupler)


@pytest.mark.parametrize(
    "H, W",
    [(0, 6), (5, 0), (-1, 3), (3, -1), (0, 0), (INT32_MIN, 1), (2**30, 8), (65536, 65536),
     (INT32_MAX, INT32_MAX), (2, INT32_MAX), (65536, 16385)],
    ids=["no-rows", "no-cols", "negative-rows", "negative-cols", "empty", "int32-min",
         "2^33-qubits", "2^32-qubits", "int32-max", "2-rows-int32-max-cols", "couplers-overflow"],
)
def test_constructor_rejects_sizes(H, W):
    # 65536 x 16385 has 2^30 + 2^16 qubits, which fit, but more couplers than 32 bits number.
    with pytest.raises(ValueError, match=re.escape(str(H))):
        K.ChipError(H, W)


def test_numbering_examples(chip):
    assert chip.qubit_idx(11, 5) == 71
    assert chip.qubit_idx(0, 0) == 0
    assert chip.qubit_name_idx(0, 0) == 1
    assert chip.qubit_name_idx(11, 5) == 72
    assert chip.qubit_idx_to_pos(13) == (2, 1)
    assert chip.qubit_idx_to_pos(71) == (11, 5)
    assert chip.get_distance(0, 71) == 16
    assert chip.get_distance(7, 7) == 0
    assert chip.get_distance(5, 6) == 6


@pytest.mark.parametrize(
    "query, row, col, expected",
    [
        ("get_neighbors", 0, 0, [(0, 1), (1, 0)]),
        ("get_neighbors", 5, 3, [(5, 2), (5, 4), (4, 3), (6, 3)]),
        ("get_neighbors", 11, 5, [(11, 4), (10, 5)]),
        ("get_neighbors", -1, 0, [(0, 0)]),
        ("get_neighbors", 12, 5, [(11, 5)]),
        ("get_neighbors", 3, 6, [(3, 5)]),
        ("get_neighbors_distance_sqrt2", 0, 5, [(1, 4)]),
        ("get_neighbors_distance_sqrt2", 5, 3, [(4, 2), (4, 4), (6, 2), (6, 4)]),
        ("get_neighbors_distance_sqrt2", -1, -1, [(0, 0)]),
        ("get_neighbors_distance_2", 1, 1, [(3, 1), (1, 3)]),
        ("get_neighbors_distance_2", 5, 3, [(3, 3), (7, 3), (5, 1), (5, 5)]),
        ("get_neighbors_distance_2", 13, 0, [(11, 0)]),
        ("get_neighbors_distance_2", 20, 20, []),
    ],
)
def test_neighbourhoods_on_12x6(chip, query, row, col, expected):
    assert getattr(chip, query)(row, col) == expected


@pytest.mark.parametrize(
    "query", ["get_neighbors", "get_neighbors_distance_sqrt2", "get_neighbors_distance_2"]
)
def test_single_qubit_chip_has_no_neighbours(query):
    assert getattr(K.ChipError(1, 1), query)(0, 0) == []


@pytest.mark.parametrize(
    "row, col, inside",
    [(0, 0, True), (11, 5, True), (12, 0, False), (0, 6, False), (-1, 0, False), (0, -1, False),
     (INT32_MAX, INT32_MAX, False), (INT32_MIN, 0, False)],
)
def test_check_available_qubit_pos(chip, row, col, inside):
    assert chip.check_available_qubit_pos(row, col) is inside


@pytest.mark.parametrize(
    "a, b, expected",
    [(7, 6, 11), (6, 7, 11), (0, 1, 0), (0, 6, 5), (6, 0, 5), (5, 11, 10), (70, 71, 125),
     (65, 71, 120), (5, 6, -1), (3, 3, -1), (0, 7, -1), (0, 2, -1), (0, 12, -1)],
    ids=["7-6", "6-7", "0-1", "0-6", "6-0", "5-11", "70-71", "65-71", "row-wrap", "same",
         "diagonal", "two-apart", "two-rows-apart"],
)
def test_from_qubits_to_coupler_idx(chip, a, b, expected):
    assert chip.from_qubits_to_coupler_idx(a, b) == expected


@pytest.mark.parametrize(
    "a, b", [(0, 72), (72, 0), (-1, 0), (0, -1), (INT32_MIN, INT32_MAX), (71, INT32_MAX)]
)
def test_from_qubits_to_coupler_idx_rejects_indices(chip, a, b):
    with pytest.raises(ValueError, match=re.escape("qubit idx is invalid (out of range).")):
        chip.from_qubits_to_coupler_idx(a, b)


@pytest.mark.parametrize(
    "k, pair", [(0, (0, 1)), (5, (0, 6)), (10, (5, 11)), (11, (6, 7)), (125, (70, 71))]
)
def test_from_coupler_idx_to_qubits(chip, k, pair):
    assert chip.from_coupler_idx_to_qubits(k) == pair


@pytest.mark.parametrize("k", [126, -1, INT32_MAX, INT32_MIN])
def test_from_coupler_idx_to_qubits_rejects_ids(chip, k):
    with pytest.raises(ValueError, match=re.escape("Coupler_idx is invalid (out of range).")):
        chip.from_coupler_idx_to_qubits(k)


@pytest.mark.parametrize(
    "H, W, pairs",
    [
        (1, 4, [(0, 1), (1, 2), (2, 3)]),
        (3, 1, [(0, 1), (1, 2)]),
        (2, 2, [(0, 1), (0, 2), (1, 3), (2, 3)]),
    ],
    ids=["1x4-horizontal", "3x1-vertical", "2x2"],
)
def test_coupler_ids_of_small_chips(H, W, pairs):
    chip = K.ChipError(H, W)
    assert [chip.from_coupler_idx_to_qubits(k) for k in range(len(pairs))] == pairs


@pytest.mark.parametrize(
    "direction, prow, col, valid",
    [
        (0, 22, 4, True),  # last horizontal coupler of row 11
        (1, 21, 5, True),  # between (10, 5) and (11, 5)
        (0, 0, 0, True),
        (1, 1, 0, True),
        (1, 23, 0, False),  # no qubit row below row 11
        (1, 22, 0, False),  # vertical couplers sit on odd doubled rows
        (0, 21, 0, False),  # horizontal couplers sit on even doubled rows
        (0, 2, 5, False),  # column above W - 2
        (1, 1, 6, False),
        (0, 24, 0, False),
        (2, 0, 0, False),
        (-1, 1, 0, False),
        (0, -2, 0, False),
        (0, 0, -1, False),
        (1, INT32_MAX, 0, False),
        (0, INT32_MIN, 0, False),
    ],
)
def test_check_available_coupler_pos(chip, direction, prow, col, valid):
    assert chip.check_available_coupler_pos(direction, prow, col) is valid


@pytest.mark.parametrize(
    "direction, prow, col, k",
    [(1, 1, 5, 10), (0, 2, 0, 11), (1, 21, 5, 120), (0, 22, 4, 125), (1, 3, 0, 16)],
)
def test_coupler_pos_to_coupler_id(chip, direction, prow, col, k):
    assert chip.coupler_pos_to_coupler_id(direction, prow, col) == k


@pytest.mark.parametrize(
    "direction, prow, col", [(0, 1, 0), (1, 23, 0), (2, 0, 0), (0, 2, 5), (0, -2, 0)]
)
def test_coupler_pos_to_coupler_id_rejects_positions(chip, direction, prow, col):
    with pytest.raises(RuntimeError, match=re.escape("Invalid position of a coupler")):
        chip.coupler_pos_to_coupler_id(direction, prow, col)


def assert_coupler_numbering_round_trips(chip):
    n = n_couplers(chip)
    for k in range(n):
        a, b = chip.from_coupler_idx_to_qubits(k)
        assert 0 <= a < b < chip.H * chip.W
        assert chip.get_distance(a, b) == 1
        assert chip.from_qubits_to_coupler_idx(a, b) == k == chip.from_qubits_to_coupler_idx(b, a)
        position = coupler_position(chip, k)
        assert chip.check_available_coupler_pos(*position)
        assert chip.coupler_pos_to_coupler_id(*position) == k
    # The valid positions of the doubled grid are exactly the n couplers.
    ids = [
        chip.coupler_pos_to_coupler_id(d, prow, col)
        for d in (0, 1)
        for prow in range(2 * chip.H)
        for col in range(chip.W + 1)
        if chip.check_available_coupler_pos(d, prow, col)
    ]
    assert sorted(ids) == list(range(n))


@pytest.mark.parametrize("H, W", [(12, 6), (1, 1), (1, 4), (3, 1), (2, 2), (5, 3), (4, 7)])
def test_coupler_numbering_round_trips(H, W):
    assert_coupler_numbering_round_trips(K.ChipError(H, W))


@given(st.integers(1, 15), st.integers(1, 15))
def test_coupler_numbering_round_trips_on_any_shape(H, W):
    assert_coupler_numbering_round_trips(K.ChipError(H, W))


# ---------------------------------------------------------------- unchecked queries


@pytest.mark.parametrize(
    "W, row, col",
    [(6, INT32_MAX, INT32_MAX), (6, INT32_MIN, INT32_MIN), (6, INT32_MAX, INT32_MIN),
     (1, INT32_MIN, INT32_MAX), (7, -5, 3)],
)
def test_qubit_idx_is_exact_for_any_int32(W, row, col):
    chip = K.ChipError(1, W)
    assert chip.qubit_idx(row, col) == row * W + col
    assert chip.qubit_name_idx(row, col) == row * W + col + 1


EXTREMES = [(INT32_MAX, INT32_MAX), (INT32_MIN, INT32_MIN), (INT32_MAX, 0), (0, INT32_MIN)]


def test_int32_extremes_on_12x6(chip):
    assert chip.qubit_idx(INT32_MAX, INT32_MAX) == 15032385529
    assert chip.qubit_name_idx(INT32_MIN, INT32_MIN) == -15032385535
    assert chip.qubit_idx_to_pos(INT32_MIN) == (-357913941, -2)
    assert chip.qubit_idx_to_pos(INT32_MAX) == (357913941, 1)
    assert chip.get_distance(INT32_MIN, INT32_MAX) == 715827885
    assert K.ChipError(1, 1).get_distance(INT32_MIN, INT32_MAX) == 2**32 - 1
    for query in ("get_neighbors", "get_neighbors_distance_sqrt2", "get_neighbors_distance_2"):
        for row, col in EXTREMES:
            assert getattr(chip, query)(row, col) == []


def expected_neighbours(H, W, row, col, offsets):
    return [(row + dr, col + dc) for dr, dc in offsets if 0 <= row + dr < H and 0 <= col + dc < W]


NEIGHBOUR_OFFSETS = {
    "get_neighbors": [(0, -1), (0, 1), (-1, 0), (1, 0)],
    "get_neighbors_distance_sqrt2": [(-1, -1), (-1, 1), (1, -1), (1, 1)],
    "get_neighbors_distance_2": [(-2, 0), (2, 0), (0, -2), (0, 2)],
}


@given(
    st.integers(1, 12),
    st.integers(1, 12),
    st.one_of(int32, st.integers(-3, 14)),
    st.one_of(int32, st.integers(-3, 14)),
)
def test_unchecked_queries_follow_their_formulas(H, W, a, b):
    chip = K.ChipError(H, W)
    assert chip.qubit_idx(a, b) == a * W + b
    assert chip.qubit_name_idx(a, b) == a * W + b + 1
    assert chip.qubit_idx_to_pos(a) == (c_div(a, W), c_mod(a, W))
    assert chip.get_distance(a, b) == abs(c_mod(a, W) - c_mod(b, W)) + abs(c_div(a, W) - c_div(b, W))
    for query, offsets in NEIGHBOUR_OFFSETS.items():
        assert getattr(chip, query)(a, b) == expected_neighbours(H, W, a, b, offsets)


@pytest.mark.parametrize(
    "H, W, missing",
    [(1, 5, ()), (5, 1, (3,)), (2, 2, ()), (3, 4, (2, 7)), (4, 6, (1, 9, 10, 16))],
    ids=["1x5", "5x1", "2x2", "3x4-partial", "4x6-partial"],
)
def test_neighbor_couplers_are_the_used_ones_next_to_a_coupler(loaded_chip, capfd, H, W, missing):
    """Every used coupler sharing no qubit with the coupler and having one at grid distance 1
    from one of its qubits, ascending, as a search through all couplers finds them."""
    chip = loaded_chip(H, W, qubits=[n for n in range(1, H * W + 1) if n - 1 not in missing])
    capfd.readouterr()
    pairs = [chip.from_coupler_idx_to_qubits(k) for k in range(n_couplers(chip))]
    # A coupler is used when both its qubits are.
    used = [chip.qubits[a].used and chip.qubits[b].used for a, b in pairs]

    def distance(a, b):
        return abs(a % W - b % W) + abs(a // W - b // W)

    for k, (a1, a2) in enumerate(pairs):
        expected = [i for i, (b1, b2) in enumerate(pairs)
                    if i != k and used[i] and not {a1, a2} & {b1, b2}
                    and any(distance(a, b) == 1 for a in (a1, a2) for b in (b1, b2))]
        assert chip.get_neighbor_couplers(k) == expected
    assert not all(used) == bool(missing)
