"""Incremental evaluators and batch losses, checked against full evaluations of the two models.

Every total an evaluator or a batch reports must be the full model's total to the last bit;
`deltas` must agree with differences of full evaluations to within 1e-12 of the loss, and give
+inf exactly where the full model raises.
"""

import gc
import math
import re
import threading
import time
import weakref

import numpy as np
import pytest
from hypothesis import HealthCheck, event, given, settings
from hypothesis import strategies as st

import KestrineCore as K

import chipdata as C
import v1_chips
from conftest import ChipFiles

STALE = "The chip was loaded or assembled again after this evaluator was made"

# freq_max 5100, tunable from about 4828: beside an ordinary qubit above it, the lower qubit of
# the pair takes the shifted gate frequency.
HIGH_QUBIT = {
    "ac_spectrum": [5100.0, 200.0, 1.0, 0.0, 0.9],
    "allow_freq": [4880.0, 4870.0, 4860.0, 4850.0, 4840.0],
    "isolated_error": [0.0012, 0.0011, 0.001, 0.0011, 0.0013],
}
# A detuning axis narrower than the crosstalk window (-500, 300]: lookups between the axis end and
# the window's raise.
NARROW_DETUNE = [float(d) for d in range(-250, 251, 50)]


def walks(examples):
    """Settings of the property tests: an assignment of the sample chip holds 72 or 126 values,
    large for Hypothesis by design."""
    return settings(max_examples=examples, deadline=None,
                    suppress_health_check=[HealthCheck.large_base_example,
                                           HealthCheck.data_too_large, HealthCheck.too_slow])


# ---------------------------------------------------------------- the two models


class Single:
    Evaluator = K.SingleQubitEvaluator
    batch = staticmethod(K.single_qubit_losses)
    arg, index = "frequencies", "k"
    # Custom parameters, and a negative nearest-neighbour amplitude that makes the residual term
    # of any two neighbours taking part raise.
    PARAMS = [[], [0.0002, 1e-7, 0.8, 0.25, 12.0, 0.01, 0.4, 9.0],
              [0.0002, 1e-7, 1.0, -0.3, 10.0, 0.01, 0.5, 10.0]]

    @staticmethod
    def size(chip):
        return sum(q.used for q in chip.qubits)

    @staticmethod
    def full(chip, freqs, params):
        chip.assign_qubit_frequencies([float(f) for f in freqs])
        return K.single_err_model(chip, list(params), False)[0]

    @staticmethod
    def process_loss(freqs):
        return K.loss_single_qubit([float(f) for f in freqs])

    @staticmethod
    def prepare(chip, data):
        """Nothing to set: the single-qubit evaluator owns every frequency it reads."""

    @staticmethod
    def thinned(chip, freqs):
        """`freqs` with the qubits on odd grid diagonals off."""
        used = [q for q in chip.qubits if q.used]
        return [-1.0 if (q.x + q.y) % 2 else f for q, f in zip(used, freqs)]

    @staticmethod
    def choices(chip):
        """Strategies of frequencies per used qubit: usual ones (allowed, or off), and any (off
        the grid, zero, negative zero, anywhere)."""
        usual, wild = [], []
        for q in chip.qubits:
            if q.used:
                on_grid = st.sampled_from(q.allow_freq)
                usual.append(st.one_of(on_grid, on_grid, on_grid, st.just(-1.0)))
                wild.append(st.one_of(
                    st.tuples(on_grid, st.sampled_from([0.4, 0.5, -0.5])).map(sum),
                    st.sampled_from([-1e-300, -0.0, 0.0]),
                    st.floats(3000.0, 5400.0),
                ))
        return usual, wild


class Two:
    Evaluator = K.TwoQubitEvaluator
    batch = staticmethod(K.two_qubit_losses)
    arg, index = "coupler_frequencies", "c"
    PARAMS = [[], [0.0005, 2e-7, 0.02, 1e-5, 0.01, 0.9, 11.0, 0.6, 9.5]]

    @staticmethod
    def size(chip):
        return 2 * chip.H * chip.W - chip.H - chip.W

    @staticmethod
    def full(chip, freqs, params):
        chip.assign_coupler_frequencies([float(f) for f in freqs])
        return K.twoq_err_model(chip, list(params), False)[0]

    @staticmethod
    def process_loss(freqs):
        return K.loss_two_qubit([float(f) for f in freqs])

    @staticmethod
    def prepare(chip, data):
        """Idle frequencies for the chip's used qubits (a few left off), before any evaluator."""
        used = [q for q in chip.qubits if q.used]
        idle = [st.one_of(*[st.sampled_from(q.allow_freq)] * 4, st.just(-1.0)) for q in used]
        chip.assign_qubit_frequencies(list(data.draw(st.tuples(*idle), label="idle frequencies")))

    @staticmethod
    def thinned(chip, freqs):
        """`freqs` with the odd couplers off."""
        return [-1.0 if c % 2 else f for c, f in enumerate(freqs)]

    @staticmethod
    def choices(chip):
        """Strategies of gate frequencies per coupler: usual ones (near the design point 30 below
        the lower idle qubit, or off), and any (further off, beyond a qubit's tunable range where
        the model raises, anywhere)."""
        idle = [q.frequency for q in chip.qubits]
        usual, wild = [], []
        for c in range(Two.size(chip)):
            a, b = chip.from_coupler_idx_to_qubits(c)
            low = min(idle[a], idle[b])
            base = low - 30.0 if low >= 0 else 4500.0
            usual.append(st.one_of(st.sampled_from([base, base + 0.5, base - 7.0]), st.just(-1.0)))
            wild.append(st.one_of(st.sampled_from([base + d for d in (-120.0, 150.0, 400.0)]),
                                  st.floats(3300.0, 5300.0)))
        return usual, wild


@st.composite
def assignments(draw, usual, wild):
    """Usual values, with up to three of any kind."""
    freqs = list(draw(st.tuples(*usual)))
    for i in draw(st.lists(st.integers(0, len(freqs) - 1), max_size=3)):
        freqs[i] = draw(wild[i])
    return freqs


MODELS = [pytest.param(Single, id="single"), pytest.param(Two, id="two")]


def outcome(model, chip, freqs, params):
    """The full model's total for `freqs`, or the error it raises."""
    try:
        return model.full(chip, freqs, params)
    except RuntimeError as err:
        return err


def assert_raises_as(expected, call, *args):
    """`call` raises the full model's error: same type, same message."""
    with pytest.raises(type(expected)) as err:
        call(*args)
    assert str(err.value) == str(expected)


def within_tolerance(delta, before, after, n):
    """`delta` is the change of the loss from total `before` to `after`, within 1e-12 of it."""
    exact = (after - before) / n
    return abs(delta - exact) <= 1e-12 * max(abs(before), abs(after)) / n


# ---------------------------------------------------------------- chips


@st.composite
def chip_cases(draw):
    """A small chip of any shape: missing qubits, mixed anharmonicities, qubits whose range lies
    high, crosstalk over several pairs (to grid distance 3), and sometimes a table whose detuning
    axis is narrower than the window or a coefficient beyond its mu axis (lookups raise)."""
    H = draw(st.integers(1, 4))
    W = draw(st.integers(2 if H == 1 else 1, 4))
    missing = draw(st.sets(st.integers(1, H * W), max_size=H * W - 1))
    numbers = [n for n in range(1, H * W + 1) if n not in missing]
    overrides = {}
    for n in numbers:
        kind = draw(st.sampled_from(["plain", "plain", "high", "anharm", "strong"]))
        if kind == "high":
            overrides[n] = dict(HIGH_QUBIT)
        elif kind == "anharm":
            overrides[n] = {"anharm": draw(st.sampled_from([-230, -180]))}
        elif kind == "strong":
            partner = n + 1 if n < H * W else n - 1  # the next qubit by number
            overrides[n] = {"xy_crosstalk_coef": {f"q{partner}": 0.08}}
    sim = {"detune_list": NARROW_DETUNE} if draw(st.booleans()) else {}
    return H, W, numbers, overrides, sim


@pytest.fixture(scope="module")
def build_chip(tmp_path_factory):
    """Loads a chip from a chip_cases() value."""
    files = ChipFiles(tmp_path_factory.mktemp("evaluator_chips"))

    def build(case):
        H, W, numbers, overrides, sim = case
        chip = K.ChipError(H, W)
        chip.load_file(*files(H, W, qubits=numbers, overrides=overrides, sim_overrides=sim))
        return chip

    return build


@pytest.fixture(scope="module")
def sample_chip():
    """The process-wide chip holding the sample chip, with the profiler off (the full model's
    fast path); both restored afterwards."""
    chip = K.Kestrine.get_chip()
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    was = K.profiler_enabled()
    K.set_profiler_enabled(False)
    yield chip
    K.set_profiler_enabled(was)
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)


# The 2 x 3 chip of `small`: idle frequencies within 140 MHz of each other, as the narrow table
# needs; for each model a valid assignment, a valid move of index 0 and a rejected one (detuning
# 280 to qubit 1, off the table; a gate far above every qubit's range).
IDLE_2X3 = [4600.0, 4700.0, 4590.0, 4710.0, 4580.0, 4720.0]
START = {Single: IDLE_2X3, Two: [4570.0, 4560.0, 4570.0, 4550.0, -1.0, 4550.0, 4550.0]}
MOVE = {Single: 4560.0, Two: 4575.0}
REJECTED = {Single: 4420.0, Two: 1e5}


@pytest.fixture
def small(chip_files):
    """A loaded 2 x 3 chip with the narrow crosstalk table, idling at IDLE_2X3."""
    chip = K.ChipError(2, 3)
    chip.load_file(*chip_files(2, 3, sim_overrides={"detune_list": NARROW_DETUNE}))
    chip.assign_qubit_frequencies(IDLE_2X3)
    return chip


# ---------------------------------------------------------------- exactness


def walk(model, chip, params, data, steps):
    """Starts an evaluator on a drawn assignment and takes `steps` drawn steps (moves, with their
    deltas, and whole assignments), each checked against full evaluations. Returns the evaluator
    and its assignment."""
    model.prepare(chip, data)
    usual, wild = model.choices(chip)
    n = len(usual)
    assignment = assignments(usual, wild)
    freqs = data.draw(assignment, label="start")
    total = outcome(model, chip, freqs, params)
    if isinstance(total, Exception):
        assert_raises_as(total, model.Evaluator, chip, freqs, params)
        # Every other index off (no two neighbouring qubits on), else every one.
        for freqs in (model.thinned(chip, freqs), [-1.0] * n):
            total = outcome(model, chip, freqs, params)
            if not isinstance(total, Exception):
                break
    e = model.Evaluator(chip, freqs, params)
    assert (e.total, e.loss) == (total, total / n)
    for _ in range(steps):
        if data.draw(st.integers(0, 7), label="assign all") == 0:
            new = data.draw(assignment, label="assignment")
            after = outcome(model, chip, new, params)
            if isinstance(after, Exception):
                event("an assignment the model rejects")
                assert_raises_as(after, e.assign, new)
            else:
                assert e.assign(new) == after / n
                freqs, total = new, after
        else:
            k = data.draw(st.integers(0, n - 1), label="index")
            # The current frequency among the candidates: a repeated move changes nothing.
            candidates = data.draw(st.lists(st.one_of(usual[k], wild[k], st.just(freqs[k])),
                                            min_size=1, max_size=4), label="candidates")
            outcomes = [outcome(model, chip, freqs[:k] + [f] + freqs[k + 1:], params)
                        for f in candidates]
            deltas = e.deltas(k, candidates)
            assert deltas.shape == (len(candidates),)
            for delta, after in zip(deltas, outcomes):
                if isinstance(after, Exception):
                    assert delta == math.inf
                else:
                    assert within_tolerance(delta, total, after, n), (delta, total, after)
            after = outcomes[0]
            if isinstance(after, Exception):
                event("a move the model rejects")
                assert_raises_as(after, e.move, k, candidates[0])
            else:
                assert e.move(k, candidates[0]) == after / n
                freqs = freqs[:k] + [candidates[0]] + freqs[k + 1:]
                total = after
        # A rejected step leaves total and assignment as they were.
        assert (e.total, e.loss) == (total, total / n)
        np.testing.assert_array_equal(e.frequencies, freqs)
    return e, freqs


@pytest.mark.parametrize("model", MODELS)
@walks(40)
@given(case=chip_cases(), data=st.data())
def test_moves_on_small_chips_match_full_evaluations(model, build_chip, case, data):
    chip = build_chip(case)
    params = data.draw(st.sampled_from(model.PARAMS), label="params")
    walk(model, chip, params, data, steps=12)


@pytest.mark.parametrize("name", ["every-pair-3x3", "every-pair-above-axis-3x3",
                                  "few-neighbours-4x3"])
def test_single_qubit_terms_follow_the_named_coefficients(name, tmp_path, capfd):
    """Files that name a coefficient for every pair (most below 0.001, one beyond the mu axis)
    or for neighbours only: totals and moves equal full evaluations, errors included."""
    chip = v1_chips.build(name, tmp_path)
    capfd.readouterr()
    n = Single.size(chip)
    rng = np.random.default_rng(7)
    choices = [q.allow_freq + [-1.0] for q in chip.qubits if q.used]
    made = 0
    for _ in range(12):
        freqs = [float(rng.choice(c)) for c in choices]
        total = outcome(Single, chip, freqs, [])
        if isinstance(total, Exception):
            assert_raises_as(total, Single.Evaluator, chip, freqs)
            continue
        e = Single.Evaluator(chip, freqs)
        assert e.total == total
        made += 1
        k = int(rng.integers(n))
        f = float(rng.choice(choices[k]))
        after = outcome(Single, chip, freqs[:k] + [f] + freqs[k + 1:], [])
        if isinstance(after, Exception):
            assert_raises_as(after, e.move, k, f)
        else:
            assert e.move(k, f) == after / n
    assert made > 0


@pytest.mark.parametrize("model", MODELS)
@walks(15)
@given(data=st.data())
def test_moves_on_the_sample_chip_match_full_evaluations(model, sample_chip, data):
    params = data.draw(st.sampled_from(model.PARAMS), label="params")
    e, freqs = walk(model, sample_chip, params, data, steps=20)
    # The process-wide loss of the same assignment (default parameters), to the last bit.
    default = e if not params else model.Evaluator(sample_chip, freqs)
    assert model.process_loss(freqs) == default.loss


@pytest.mark.parametrize("model", MODELS)
@walks(2)
@given(data=st.data())
def test_moves_of_every_owner_in_turn_match_full_evaluations(model, sample_chip, data):
    """A move sums the terms again from the first it changed; moving each qubit (or coupler)
    of the sample chip in turn, last to first and back, starts that sum at every place."""
    model.prepare(sample_chip, data)
    usual, _ = model.choices(sample_chip)
    freqs = data.draw(st.tuples(*usual), label="start")
    n = len(freqs)
    e = model.Evaluator(sample_chip, list(freqs))
    order = list(range(n - 1, -1, -1)) + list(range(n))
    moved = [data.draw(usual[k], label="frequency") for k in order]
    rows, losses, current = [], [], list(freqs)
    for k, f in zip(order, moved):
        current[k] = f
        rows.append(list(current))
        losses.append(e.move(k, f))
    np.testing.assert_array_equal(losses, model.batch(sample_chip, rows, threads=1))
    assert e.total == model.full(sample_chip, current, [])


@pytest.mark.parametrize("model", MODELS)
@walks(30)
@given(case=st.one_of(st.none(), chip_cases()), data=st.data())
def test_batch_rows_are_full_evaluations(model, build_chip, sample_chip, case, data):
    chip = sample_chip if case is None else build_chip(case)
    params = data.draw(st.sampled_from(model.PARAMS), label="params")
    model.prepare(chip, data)
    usual, wild = model.choices(chip)
    n = len(usual)
    rows = data.draw(st.lists(assignments(usual, wild), min_size=1, max_size=6), label="rows")
    expected = []
    for row in rows:
        total = outcome(model, chip, row, params)
        expected.append(math.nan if isinstance(total, Exception) else total / n)
    if any(map(math.isnan, expected)):
        event("a row the model rejects")
    array = np.array(rows, dtype=float).reshape(len(rows), n)
    one = model.batch(chip, array, params, threads=1)
    assert one.dtype == np.float64 and one.shape == (len(rows),)
    np.testing.assert_array_equal(one, expected)
    # Two threads, and the rows given as lists: the same array, NaN where the first has NaN.
    two = model.batch(chip, rows, params=params, threads=2)
    np.testing.assert_array_equal(two, one)


@pytest.mark.parametrize("model", MODELS)
def test_evaluators_and_batches_write_nothing_and_time_nothing(model, small, chip_state):
    small.assign_coupler_frequencies(START[Two])
    was = K.profiler_enabled()
    K.set_profiler_enabled(True)
    try:
        gates = K.twoq_err_model(small, [], True)  # reads the chip's gate frequencies
        report, state = K.profiler_report(), chip_state(small)
        e = model.Evaluator(small, START[model])
        e.deltas(0, [MOVE[model], REJECTED[model], -1.0])
        e.move(0, MOVE[model])
        with pytest.raises(RuntimeError):
            e.move(1, REJECTED[model])
        e.assign(START[model])
        e.move(1, -1.0)
        e.total, e.loss, e.frequencies
        model.batch(small, [START[model], START[model]], threads=2)
        assert K.profiler_report() == report
        assert chip_state(small) == state
        after = K.twoq_err_model(small, [], True)
        assert after[0] == gates[0]
        C.assert_same_state(gates[1], after[1])
        # The full model on its profiled path agrees as well.
        moved = list(START[model])
        moved[1] = -1.0
        assert e.total == model.full(small, moved, [])
    finally:
        K.set_profiler_enabled(was)


def test_the_two_qubit_evaluator_keeps_the_idle_frequencies_it_was_made_with(small):
    e = Two.Evaluator(small, START[Two])
    moved = [MOVE[Two]] + START[Two][1:]
    expected = Two.full(small, moved, [])
    small.assign_qubit_frequencies([f - 20.0 for f in IDLE_2X3])
    assert Two.full(small, moved, []) != expected
    e.move(0, MOVE[Two])
    assert e.total == expected


# ---------------------------------------------------------------- arguments


def stale_access(e, model):
    """Every method and property of an evaluator that reads its model, as calls."""
    n = len(START[model])
    calls = [lambda: e.total, lambda: e.loss, lambda: e.frequencies,
             lambda: e.deltas(0, [MOVE[model]]), lambda: e.move(0, MOVE[model]),
             lambda: e.commit(0, MOVE[model]), lambda: e.assign(START[model]),
             lambda: e.set_candidates([[MOVE[model]]] * n), lambda: e.sweep([0], 1.0, 1),
             lambda: e.descend(1)]
    if model is Single:
        calls.append(lambda: e.breakdown())
    return calls


ERRORS = [
    # (model, call of (chip, evaluator), message)
    (Single, lambda chip, e: Single.Evaluator(chip, IDLE_2X3[:5]),
     "frequencies has 5 values; the chip has 6 used qubits, one value each."),
    (Single, lambda chip, e: Single.Evaluator(chip, IDLE_2X3 + [4500.0]),
     "frequencies has 7 values; the chip has 6 used qubits, one value each."),
    (Single, lambda chip, e: Single.Evaluator(chip, [4600.0, math.nan] + IDLE_2X3[2:]),
     "frequencies holds nan at position 1: every value must be a finite number."),
    (Single, lambda chip, e: Single.Evaluator(chip, [IDLE_2X3]),
     "frequencies must be one-dimensional (got 2 dimensions)."),
    (Single, lambda chip, e: Single.Evaluator(chip, ["a"] * 6),
     "frequencies must be numbers, as a list or an array: "),
    (Single, lambda chip, e: Single.Evaluator(chip, IDLE_2X3, params=[1.0] * 7),
     "The single-qubit model reads 8 parameters: expected at least 8, got 7."),
    (Single, lambda chip, e: Single.Evaluator(chip, IDLE_2X3, [math.inf] + [1.0] * 7),
     "params holds inf at position 0: every value must be a finite number."),
    (Single, lambda chip, e: Single.Evaluator(K.ChipError(2, 2), [4500.0] * 4),
     "The chip has no used qubits to evaluate: load its data and assemble it first."),
    (Single, lambda chip, e: e.deltas(6, [4500.0]),
     "k = 6 is outside the 6 used qubits of the chip (0 to 5)."),
    (Single, lambda chip, e: e.move(-1, 4500.0),
     "k = -1 is outside the 6 used qubits of the chip (0 to 5)."),
    (Single, lambda chip, e: e.deltas(0, [4500.0, -math.inf]),
     "candidates holds -inf at position 1: every value must be a finite number."),
    (Single, lambda chip, e: e.deltas(0, [[4500.0], [4510.0]]),
     "candidates must be one-dimensional (got 2 dimensions)."),
    (Single, lambda chip, e: e.move(0, math.nan),
     "frequency holds nan at position 0: every value must be a finite number."),
    (Single, lambda chip, e: e.assign(IDLE_2X3[1:]),
     "frequencies has 5 values; the chip has 6 used qubits, one value each."),
    (Single, lambda chip, e: e.assign(IDLE_2X3[:5] + [math.inf]),
     "frequencies holds inf at position 5: every value must be a finite number."),
    (Single, lambda chip, e: Single.batch(chip, [IDLE_2X3[1:]]),
     "frequencies_2d must be a two-dimensional array of 6 columns, one row per assignment."),
    (Single, lambda chip, e: Single.batch(chip, IDLE_2X3),
     "frequencies_2d must be a two-dimensional array of 6 columns, one row per assignment."),
    (Single, lambda chip, e: Single.batch(chip, [IDLE_2X3, IDLE_2X3[:5] + [math.nan]]),
     "frequencies_2d holds nan at position 11: every value must be a finite number."),
    (Single, lambda chip, e: Single.batch(chip, [IDLE_2X3], threads=-1),
     "threads = -1: give a number of threads, or 0 for one per core."),
    (Single, lambda chip, e: Single.batch(chip, [IDLE_2X3], [0.1] * 3),
     "The single-qubit model reads 8 parameters: expected at least 8, got 3."),
    (Single, lambda chip, e: Single.batch(K.ChipError(1, 3), [[4500.0] * 3]),
     "The chip has no used qubits to evaluate: load its data and assemble it first."),
    (Two, lambda chip, e: Two.Evaluator(chip, START[Two][:6]),
     "coupler_frequencies has 6 values; the chip has 7 couplers, one value each."),
    (Two, lambda chip, e: Two.Evaluator(chip, START[Two][:6] + [math.nan]),
     "coupler_frequencies holds nan at position 6: every value must be a finite number."),
    (Two, lambda chip, e: Two.Evaluator(chip, START[Two], params=[1.0] * 8),
     "The two-qubit model reads 9 parameters: expected at least 9, got 8."),
    (Two, lambda chip, e: Two.Evaluator(K.ChipError(1, 1), []),
     "The chip has no couplers to evaluate."),
    (Two, lambda chip, e: e.deltas(7, [4500.0]),
     "c = 7 is outside the 7 couplers of the chip (0 to 6)."),
    (Two, lambda chip, e: e.move(-2, 4500.0),
     "c = -2 is outside the 7 couplers of the chip (0 to 6)."),
    (Two, lambda chip, e: e.move(0, math.inf),
     "frequency holds inf at position 0: every value must be a finite number."),
    (Two, lambda chip, e: e.assign(START[Two] + [1.0]),
     "coupler_frequencies has 8 values; the chip has 7 couplers, one value each."),
    (Two, lambda chip, e: Two.batch(chip, np.zeros((2, 6))),
     "coupler_frequencies_2d must be a two-dimensional array of 7 columns, one row per "
     "assignment."),
    (Two, lambda chip, e: Two.batch(chip, [START[Two]], threads=-3),
     "threads = -3: give a number of threads, or 0 for one per core."),
    (Two, lambda chip, e: Two.batch(K.ChipError(1, 1), np.zeros((1, 0))),
     "The chip has no couplers to evaluate."),
]


@pytest.mark.parametrize("model, call, message", ERRORS)
def test_bad_arguments_raise_value_errors_and_change_nothing(small, model, call, message):
    e = model.Evaluator(small, START[model])
    e.move(0, MOVE[model])
    before = e.total, list(e.frequencies)
    with pytest.raises(ValueError, match=re.escape(message)):
        call(small, e)
    assert (e.total, list(e.frequencies)) == before


@pytest.mark.parametrize("model", MODELS)
def test_a_start_the_model_rejects_raises_its_error(model, small):
    start = list(START[model])
    start[0] = REJECTED[model]
    expected = outcome(model, small, start, [])
    assert isinstance(expected, RuntimeError)
    assert_raises_as(expected, model.Evaluator, small, start)
    assert np.isnan(model.batch(small, [start])[0])


CHANGES = {
    "reload": lambda chip, files: chip.load_file(*files(2, 3)),
    "reload fewer qubits": lambda chip, files: chip.load_file(*files(2, 3, qubits=[2, 3, 5])),
    "assemble_nodes": lambda chip, files: chip.assemble_nodes(),
    "_assemble_node": lambda chip, files: chip._assemble_node(1, 2),
    "assemble_couplers": lambda chip, files: chip.assemble_couplers(),
    "_assemble_coupler": lambda chip, files: chip._assemble_coupler(3),
}


@pytest.mark.parametrize("change", CHANGES)
@pytest.mark.parametrize("model", MODELS)
def test_an_evaluator_of_a_changed_chip_raises(model, change, small, chip_files):
    e = model.Evaluator(small, START[model])
    CHANGES[change](small, chip_files)
    for access in stale_access(e, model):
        with pytest.raises(RuntimeError, match=STALE):
            access()
    # A new evaluator reads the chip as it is now.
    if Single.size(small) == 6:
        small.assign_qubit_frequencies(IDLE_2X3)
        fresh = model.Evaluator(small, START[model])
        assert fresh.total == model.full(small, START[model], [])


@pytest.mark.parametrize("model", MODELS)
def test_an_evaluator_keeps_its_chip_alive(model, chip_files):
    chip = K.ChipError(2, 3)
    chip.load_file(*chip_files(2, 3, sim_overrides={"detune_list": NARROW_DETUNE}))
    chip.assign_qubit_frequencies(IDLE_2X3)
    e = model.Evaluator(chip, START[model])
    moved = [MOVE[model]] + START[model][1:]
    expected = model.full(chip, moved, [])
    alive = weakref.ref(chip)
    del chip
    gc.collect()
    assert alive() is not None
    assert e.move(0, MOVE[model]) == expected / model.size(alive())
    assert e.total == expected
    del e
    gc.collect()
    assert alive() is None


@pytest.mark.parametrize("model", MODELS)
def test_lists_tuples_and_arrays_are_alike(model, small):
    start = START[model]
    n = len(start)
    # Besides lists and tuples: a float64 array (read in place), a strided view, byte-swapped
    # values and a plain buffer.
    forms = [start, tuple(start), np.array(start), np.array(start, dtype=np.float32).astype(float),
             np.repeat(np.array(start), 2)[::2], np.array(start).astype(">f8"),
             memoryview(np.array(start))]
    candidates = [MOVE[model], -1.0, REJECTED[model]]
    rows = np.array([start, [MOVE[model]] + start[1:], [-1.0] * n])
    row_forms = [rows.tolist(), tuple(map(tuple, rows)), rows, np.asfortranarray(rows),
                 np.repeat(rows, 2, axis=0)[::2], rows.astype(">f8"), memoryview(rows)]
    candidate_forms = [candidates, tuple(candidates), np.array(candidates), np.array(candidates),
                       np.repeat(np.array(candidates), 2)[::2], np.array(candidates).astype(">f8"),
                       memoryview(np.array(candidates))]
    results = []
    for form, cand, row_form in zip(forms, candidate_forms, row_forms, strict=True):
        e = model.Evaluator(small, **{model.arg: form})
        results.append((e.total, e.deltas(**{model.index: 0, "candidates": cand}).tolist(),
                        e.assign(form), model.batch(small, row_form, threads=1).tolist()))
    assert all(r == results[0] for r in results[1:])
    # Integral arrays read as float64; no rows give no losses; no candidates no deltas.
    e = model.Evaluator(small, np.array(start, dtype=np.int64))
    assert e.total == model.full(small, [float(int(f)) for f in start], [])
    assert model.batch(small, np.empty((0, n))).shape == (0,)
    assert e.deltas(0, []).shape == (0,)
    # .frequencies is a copy.
    copy = e.frequencies
    copy[0] = 1234.0
    assert e.frequencies[0] == int(start[0])


# ---------------------------------------------------------------- threads


@pytest.mark.parametrize("model", MODELS)
def test_a_batch_beside_a_reloading_thread(model, chip_files):
    """The batch copies the model while it holds the interpreter lock: whatever the other thread
    loads meanwhile, each result is that of one whole chip state."""
    files = [chip_files(6, 6),
             chip_files(6, 6, overrides={n: {"anharm": -210} for n in range(1, 37)})]
    chip = K.ChipError(6, 6)
    chip.load_file(*files[0])
    idle = [q.allow_freq[i % 21] for i, q in enumerate(chip.qubits)]
    rng = np.random.default_rng(5)
    if model is Single:
        centre = np.array(idle)
    else:
        centre = np.array([min(idle[a], idle[b]) - 30.0 for a, b in
                           map(chip.from_coupler_idx_to_qubits, range(Two.size(chip)))])
    rows = centre + 10.0 * rng.integers(-3, 4, size=(256, len(centre)))
    expected = []
    for paths in files:
        chip.load_file(*paths)
        chip.assign_qubit_frequencies(idle)
        expected.append(model.batch(chip, rows, threads=1))
    assert not np.array_equal(*expected)
    if model is Two:
        expected.append(np.zeros(len(rows)))  # between a load and the assignment: no gates

    done = threading.Event()
    failures = []

    def reload():
        try:
            for i in range(40):
                chip.load_file(*files[i % 2])
                chip.assign_qubit_frequencies(idle)
                if i % 4 == 3:
                    time.sleep(0.002)  # lets batches start on the assigned chip too
        except BaseException as err:  # noqa: BLE001 - reported by the main thread
            failures.append(err)
        finally:
            done.set()

    other = threading.Thread(target=reload)
    other.start()
    calls = 0
    while not done.is_set() or calls < 3:
        got = model.batch(chip, rows, threads=2)
        assert any(np.array_equal(got, x) for x in expected)
        calls += 1
    other.join()
    assert not failures
