"""Near-collisions of an allocation: idle frequencies of neighbours, second transitions and gate
pulses that sweep across a spectator, on hand-made situations and on the sample chip against a
brute-force count over every pair of qubits."""
import pytest

import kestrine_allocator as KA
from kestrine_allocator import AllocationError, allocate
from kestrine_allocator.collisions import (Collision, default_threshold, find_collisions,
                                           gate_roles)
from conftest import ChipFiles


@pytest.fixture(scope="module")
def files(tmp_path_factory):
    return ChipFiles(tmp_path_factory.mktemp("chips"))


@pytest.fixture(scope="module")
def chip_3x3(files):
    """Every qubit's anharmonicity is -200 MHz."""
    return KA.load_chip(*files(3, 3), (3, 3))


@pytest.fixture(scope="module")
def chip_1x3(files):
    return KA.load_chip(*files(1, 3), (1, 3))


# Idle frequencies of the 3 x 3 chip 250 MHz apart and far from the frequencies the cases set,
# so that no other pair collides.
APART = {f"q{n}": 6000.0 + 250 * n for n in range(1, 10)}


def idle(**set_to):
    return {**APART, **{name: float(f) for name, f in set_to.items()}}


def brief(collisions):
    return [(c.kind, c.qubits, c.coupler, c.detuning_mhz) for c in collisions]


@pytest.mark.parametrize("qubits, threshold, expected", [
    (idle(q1=4500, q2=4502), None, [("neighbours", ("q1", "q2"), None, 2.0)]),
    (idle(q1=4500, q2=4530), None, []),
    (idle(q1=4500, q2=4530), 30.0, [("neighbours", ("q1", "q2"), None, 30.0)]),
    (idle(q1=4500, q5=4493), None, [("neighbours", ("q1", "q5"), None, 7.0)]),    # diagonal
    (idle(q6=4500, q4=4496), None, [("neighbours", ("q4", "q6"), None, 4.0)]),    # two along
    (idle(q1=4500, q9=4500), None, []),                                           # too far
    # q2's second transition, 4703 - 200 MHz, is 3 MHz from q1.
    (idle(q1=4500, q2=4703), None, [("anharmonic", ("q1", "q2"), None, 3.0)]),
    (idle(q4=4708, q1=4500), None, [("anharmonic", ("q1", "q4"), None, 8.0)]),
    (idle(q1=4500, q2=4720), None, []),
], ids=["2-MHz", "30-MHz", "30-MHz-threshold-30", "diagonal", "two-steps", "not-neighbours",
        "anharmonic", "anharmonic-below", "anharmonic-20-MHz"])
def test_idle_collisions(chip_3x3, qubits, threshold, expected):
    assert brief(find_collisions(chip_3x3, qubits, {}, threshold)) == expected


# On the 1 x 3 chip, coupler 0 joins q1 and q2, and q3 is q2's other neighbour. q2 idles higher,
# so it is the shifted qubit: during the gate at 4270 MHz it sits at 4270 + 200 = 4470 MHz.
GATE = {0: 4270.0, 1: -1.0}
# Tunable ranges that swap the roles: q1's lowest frequency lies above q2's top - 200 MHz.
SWAPPING = {"q1": (4700.0, 5200.0), "q2": (4400.0, 4850.0), "q3": (3500.0, 5000.0)}
OVERLAPPING = {"q1": (3500.0, 5000.0), "q2": (3500.0, 5000.0), "q3": (3500.0, 5000.0)}


@pytest.mark.parametrize("q3, ranges, expected", [
    (4650, None, [("gate-crossing", ("q2", "q3"), 0, 150.0)]),
    (4650, OVERLAPPING, [("gate-crossing", ("q2", "q3"), 0, 150.0)]),
    (4900, None, []),                    # above the sweep
    (4470, None, []),                    # at its end: not crossed
    (4400, None, []),                    # below the shifted qubit's sweep ...
    (4400, SWAPPING, [("gate-crossing", ("q2", "q3"), 0, 130.0)]),  # ... not the direct one's
], ids=["crossed", "crossed-ranges-overlap", "above", "at-the-end", "below", "roles-swapped"])
def test_gate_crossings(chip_1x3, q3, ranges, expected):
    qubits = {"q1": 4300.0, "q2": 4800.0, "q3": float(q3)}
    found = find_collisions(chip_1x3, qubits, GATE, ranges=ranges)
    assert brief(found) == expected
    if found:
        assert found[0].detail.startswith("coupler 0 (q1-q2): q2 sweeps from 4800 to ")


def test_the_gate_partner_is_never_a_spectator(chip_1x3):
    """q1, the direct qubit, sweeps from 4300 to 4270 MHz; q2 idles inside neither sweep, and
    q1 has no other neighbour."""
    qubits = {"q1": 4300.0, "q2": 4280.0, "q3": 6000.0}   # q1 idles higher: it is shifted
    assert gate_roles(4300.0, 4280.0, 0, 1, {0: -200.0, 1: -200.0}) == (1, 0)
    assert find_collisions(chip_1x3, qubits, {0: 4250.0}) == ()


def test_default_threshold_is_the_widest_line():
    assert default_threshold() == 10.0
    single = [0.0002, 1e-7, 1.0, 0.3, 12.0, 0.01, 0.5, 25.0]
    two = [0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 8.0, 0.7, 16.0]
    assert default_threshold(single) == 25.0
    assert default_threshold((), two) == 16.0
    assert default_threshold(single, two) == 25.0


@pytest.mark.parametrize("qubits, couplers, kwargs, message", [
    ({"q1": 4500.0}, {}, {"threshold_mhz": -1.0}, r"threshold must be a finite number of MHz"),
    ({"q1": 4500.0}, {}, {"threshold_mhz": float("nan")}, r"threshold must be a finite"),
    ({"q10": 4500.0}, {}, {}, r"q10 is not a qubit of the chip \(q1 to q9\)"),
    ({"x1": 4500.0}, {}, {}, r"'x1' is not a qubit name"),
    ({"q1": float("inf")}, {}, {}, r"the idle frequency of q1 must be a finite number"),
    ({"q1": 4500.0, "q2": 4800.0}, {12: 4400.0}, {}, r"12 is not a coupler of the 3 x 3 chip"),
    ({"q1": 4500.0, "q2": 4800.0}, {0: float("nan")}, {}, r"gate frequency of coupler 0"),
    ({"q1": 4500.0}, {0: 4400.0}, {}, r"coupler 0 joins q1 and q2, but q2 has no idle"),
    ({"q1": 4500.0, "q2": 4800.0}, {}, {"ranges": {"q1": (0.0, 1.0)}},
     r"ranges lacks the tunable range of q2"),
], ids=["negative-threshold", "nan-threshold", "qubit-outside", "not-a-name", "infinite",
        "coupler-outside", "nan-gate", "gate-without-qubit", "ranges-short"])
def test_bad_inputs_are_refused(chip_3x3, qubits, couplers, kwargs, message):
    with pytest.raises(AllocationError, match=message):
        find_collisions(chip_3x3, qubits, couplers, **kwargs)


# ------------------------------------------------------------- the sample chip --
@pytest.fixture(scope="module")
def sample():
    chip = KA.sample_chip()
    return chip, allocate(chip, seed=1, sweeps=200, workers=1)


def brute_force(chip, qubits, couplers, threshold):
    """Every pair of used qubits looked at, their neighbourhood as the module's own queries
    tell it; the roles by idle frequency, the crossings as bench/coupler_windows.py counts
    them."""
    cols = chip.W
    idle = {int(n[1:]) - 1: f for n, f in qubits.items()}
    anharm = {i: chip.qubits[i].anharm for i in idle}

    def near(i):
        r, c = divmod(i, cols)
        return {a * cols + b for a, b in chip.get_neighbors(r, c)}

    def next_near(i):
        r, c = divmod(i, cols)
        return {a * cols + b for a, b in (*chip.get_neighbors_distance_sqrt2(r, c),
                                           *chip.get_neighbors_distance_2(r, c))}

    same, second, crossings = set(), set(), set()
    for i in idle:
        for j in idle:
            if j in near(i) | next_near(i):
                if i < j and abs(idle[i] - idle[j]) <= threshold:
                    same.add((i, j))
                if abs(idle[i] - idle[j] - anharm[j]) <= threshold:
                    second.add((i, j))
    for k, gate in couplers.items():
        a, b = chip.from_coupler_idx_to_qubits(k)
        shifted, direct = (a, b) if idle[a] > idle[b] else (b, a)
        for q, to in ((direct, gate), (shifted, gate - anharm[shifted])):
            low, high = sorted((idle[q], to))
            crossings |= {(k, q, e) for e in near(q) - {a, b} if e in idle
                          and low < idle[e] < high}
    return same, second, crossings


@pytest.mark.parametrize("threshold", [None, 40.0, 150.0])
def test_the_sample_chip_against_every_pair(sample, threshold):
    chip, r = sample
    found = find_collisions(chip, r.qubits, r.couplers, threshold)
    same, second, crossings = brute_force(chip, r.qubits, r.couplers,
                                          default_threshold() if threshold is None else threshold)
    index = lambda c: tuple(int(n[1:]) - 1 for n in c.qubits)   # noqa: E731
    assert {index(c) for c in found if c.kind == "neighbours"} == same
    assert {index(c) for c in found if c.kind == "anharmonic"} == second
    assert {(c.coupler, *index(c)) for c in found if c.kind == "gate-crossing"} == crossings
    assert len(found) == len(same) + len(second) + len(crossings)
    assert [c.kind for c in found] == sorted((c.kind for c in found), key=[
        "neighbours", "anharmonic", "gate-crossing"].index)
    assert all(isinstance(c, Collision) and c.detuning_mhz >= 0 for c in found)
    # Not vacuous: a few gates of the allocation sweep across a spectator (4 couplers of 126
    # with seed 1), and at 150 MHz many next-nearest neighbours count.
    assert crossings and (threshold != 150.0 or same and second)
