"""Single-qubit error model and its losses, against hand-computed cases and the oracle."""
import math
import operator
import random
import re
import subprocess
import sys

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import KestrineCore as K

import chipdata as C
import reference_model as R
import v1_chips

# On every evaluation path: the profiled walk and each SIMD path's lanes.
pytestmark = pytest.mark.usefixtures("evaluation_path")

DEFAULTS = [0.0002, 1e-7, 1.0, 0.3, 10.0, 0.01, 0.5, 10.0]
FIELDS = ("isolated_err", "XTalk_err", "Residual_err", "allocate_fail_err", "isolated_err_list",
          "qubit_err_list", "XTalk_err_list", "NN_residual_err_list", "NNN_residual_err_list",
          "allocate_fail_err_list")


def frame(kind, function, file, line, info):
    head = "RuntimeError" if kind is RuntimeError else "InvalidArgument (ValueError)"
    return (f"{head} in C++ builtin function {function} (File: {file} Line: {line})\n"
            f"Error info: {info}")


def residual(amplitude, width, f_other, f_self, a_other, a_self):
    """Three Lorentzian collision lines, written out by hand."""
    def line(dx):
        return amplitude * width / (math.pi * (dx * dx + width * width))

    df = f_other - f_self
    return line(df + a_other) + line(df) + line(df - a_self)


def evaluate(chip, ref, params=(), detailed=True):
    """Module and oracle on the same assignment; the oracle must agree to the last bit."""
    total, state = K.single_err_model(chip, list(params), detailed)
    ref_total, ref_state = R.single_err_model(ref, params, detailed)
    assert total == ref_total
    C.assert_same_state(ref_state, state)
    return total, state


def assign_sample(sample, freqs):
    chip, ref = sample
    chip.assign_qubit_frequencies(freqs)
    ref.assign_qubit_frequencies(freqs)
    return chip, ref


def sample_assignment(ref, kind):
    used = ref.used_qubits()
    if kind.startswith("allowed-seed-"):
        return R.random_allowed_frequencies(ref, int(kind[-1]))
    if kind == "lowest":
        return [q.allow_freq[0] for q in used]
    if kind == "highest":
        return [q.allow_freq[-1] for q in used]
    rng = random.Random(7)  # continuous: mostly not allowed, so penalties too
    return [rng.uniform(q.allow_freq[0], q.allow_freq[-1]) for q in used]


# ------------------------------------------------------------ node terms --
@pytest.mark.parametrize(
    "freq, penalty, isolated",
    [
        (4510.0, 0.0, 0.002),
        (4510.4, 0.0, 0.002),     # rounds to 4510; truncated key 4510
        (4509.5, 0.0, 0.002),     # half rounds up to 4510; key 4509 takes the next one, 4510
        (4510.6, 1.0, 0.002),     # rounds to 4511: not allowed
        (4520.7, 1.0, 0.003),
        (4495.0, 1.0, 0.001),     # below the lowest key: the lowest key's value
        (4521.0, 1.0, 1.0),       # above the last key
        (0.0, 1.0, 0.001),        # zero counts as assigned
    ],
    ids=["allowed", "rounds-down-allowed", "half-rounds-up-allowed", "rounds-up-not-allowed",
         "top-key-not-allowed", "below-keys", "above-keys", "zero"],
)
def test_one_qubit_total_is_penalty_plus_isolated(tmp_path, freq, penalty, isolated):
    chip, ref = C.load(tmp_path, 1, 1, {0: C.qubit()})
    C.set_qubits(chip, ref, {0: freq})
    total, s = evaluate(chip, ref)
    assert total == 0.0 + penalty + isolated
    assert (s.allocate_fail_err, s.allocate_fail_err_list) == (penalty, [penalty])
    assert (s.isolated_err, s.isolated_err_list) == (isolated, [isolated])
    assert s.qubit_err_list == [total]
    assert s.XTalk_err_list == s.NN_residual_err_list == s.NNN_residual_err_list == [{}]


@pytest.mark.parametrize("freq", [-1.0, -0.5, math.nan], ids=["unassigned", "negative", "nan"])
def test_unusable_qubit_is_skipped(tmp_path, freq):
    chip, ref = C.load(tmp_path, 1, 2, {0: C.qubit(xtalk={1: 0.01}), 1: C.qubit(xtalk={0: 0.01})})
    C.set_qubits(chip, ref, {0: freq, 1: 4500.0})
    total, s = evaluate(chip, ref)
    assert total == 0.001
    assert s.qubit_err_list == [0.0, 0.001]
    assert s.XTalk_err_list == s.NN_residual_err_list == [{}, {}]


def test_two_neighbours(tmp_path):
    entries = {0: C.qubit(xtalk={1: 0.01}), 1: C.qubit(anharm=-209.5)}  # -209.5 rounds to -210
    chip, ref = C.load(tmp_path, 1, 2, entries)
    C.set_qubits(chip, ref, {0: 4500.0, 1: 4510.0})
    total, s = evaluate(chip, ref)
    # Crosstalk is charged both ways, even when the coefficient (here q1 -> q0) is 0.
    assert s.XTalk_err_list == [{1: pytest.approx(C.table_value(-200, 0.01, 10.0))}, {0: 0.0}]
    assert s.NN_residual_err_list == [
        {1: pytest.approx(residual(0.3, 10.0, 4510.0, 4500.0, -210.0, -200.0))},
        {0: pytest.approx(residual(0.3, 10.0, 4500.0, 4510.0, -200.0, -210.0))},
    ]
    assert s.Residual_err == s.NN_residual_err_list[0][1] + s.NN_residual_err_list[1][0]
    assert s.NNN_residual_err_list == [{}, {}]
    assert total == pytest.approx(sum(s.qubit_err_list))


@pytest.mark.parametrize(
    "other, kind",
    [((0, 1), "NN"), ((1, 0), "NN"), ((1, 1), "NNN"), ((0, 2), "NNN"), ((2, 0), "NNN"),
     ((1, 2), None), ((2, 2), None)],
    ids=["right", "below", "diagonal", "two-along-row", "two-along-column", "knight", "far"],
)
def test_neighbourhood_of_a_pair(tmp_path, other, kind):
    g = other[0] * 3 + other[1]
    entries = {0: C.qubit(xtalk={g: 0.02}), g: C.qubit(xtalk={0: 0.04})}
    chip, ref = C.load(tmp_path, 3, 3, entries)
    assert chip.n_available_qubits == 2
    C.set_qubits(chip, ref, {0: 4500.0, g: 4520.0})
    total, s = evaluate(chip, ref)
    assert s.XTalk_err_list[0] == {g: pytest.approx(C.table_value(-200, 0.02, 20.0))}
    assert s.XTalk_err_list[g] == {0: pytest.approx(C.table_value(-200, 0.04, -20.0))}
    amplitude = {"NN": 0.3, "NNN": 0.5}.get(kind)
    for name in ("NN", "NNN"):
        records = getattr(s, f"{name}_residual_err_list")
        if name == kind:
            here, there = (residual(amplitude, 10.0, f_o, f_s, -200, -200)
                           for f_o, f_s in ((4520.0, 4500.0), (4500.0, 4520.0)))
            assert records[0] == {g: pytest.approx(here)}
            assert records[g] == {0: pytest.approx(there)}
        else:
            assert records[0] == records[g] == {}
    assert all(s.qubit_err_list[i] == 0.0 for i in range(9) if i not in (0, g))


@pytest.mark.parametrize(
    "f_self, f_other, mu, evaluated",
    [
        (0.0, 299.9999, 0.01, True),
        (0.0, 300.0, 0.01, False),
        (499.9998, 0.0, 0.01, True),
        (499.9999, 0.0, 0.01, False),
        (4500.0, 4500.0, 0.001, True),
        (4500.0, 4500.0, 0.000999, False),
    ],
    ids=["detuning-299.9999", "detuning-300", "detuning-minus-499.9998",
         "detuning-minus-499.9999", "mu-0.001", "mu-below-0.001"],
)
def test_crosstalk_window(tmp_path, f_self, f_other, mu, evaluated):
    chip, ref = C.load(tmp_path, 1, 2, {0: C.qubit(xtalk={1: mu}), 1: C.qubit()})
    C.set_qubits(chip, ref, {0: f_self, 1: f_other})
    _, s = evaluate(chip, ref)
    expected = C.table_value(-200, mu, f_other - f_self) if evaluated else 0.0
    assert s.XTalk_err_list[0][1] == pytest.approx(expected)
    assert (s.XTalk_err_list[0][1] > 0) == evaluated


def test_crosstalk_table_chosen_by_rounded_anharmonicity(tmp_path):
    entries = {0: C.qubit(xtalk={1: 0.01}, anharm=-210.4), 1: C.qubit()}
    chip, ref = C.load(tmp_path, 1, 2, entries)
    C.set_qubits(chip, ref, {0: 4500.0, 1: 4510.0})
    _, s = evaluate(chip, ref)
    assert s.XTalk_err_list[0][1] == pytest.approx(C.table_value(-210, 0.01, 10.0))


# ------------------------------------------------------------- parameters --
def test_default_and_explicit_parameters_agree(sample):
    chip, ref = assign_sample(sample, sample_assignment(sample[1], "allowed-seed-0"))
    base_total, base = K.single_err_model(chip, [], True)
    variants = [DEFAULTS, DEFAULTS + [9.0, -3.0],
                [7.0, 7.0] + DEFAULTS[2:5] + [7.0] + DEFAULTS[6:]]  # unread positions 0, 1, 5
    for params in variants:
        total, state = K.single_err_model(chip, params, True)
        assert total == base_total
        C.assert_same_state(state, base)


@pytest.mark.parametrize(
    "position, doubled, unchanged",
    [(2, ["XTalk_err_list"], ["NN_residual_err_list", "NNN_residual_err_list"]),
     (3, ["NN_residual_err_list"], ["XTalk_err_list", "NNN_residual_err_list"]),
     (6, ["NNN_residual_err_list"], ["XTalk_err_list", "NN_residual_err_list"])],
    ids=["xtalk-scale", "nn-amplitude", "nnn-amplitude"],
)
def test_parameter_positions(sample, position, doubled, unchanged):
    chip, _ = assign_sample(sample, sample_assignment(sample[1], "allowed-seed-1"))
    _, base = K.single_err_model(chip, [], True)
    params = list(DEFAULTS)
    params[position] *= 2
    _, state = K.single_err_model(chip, params, True)
    for name in doubled:
        doubled_base = [{g: 2 * v for g, v in d.items()} for d in getattr(base, name)]
        assert getattr(state, name) == doubled_base
    for name in unchanged:
        assert getattr(state, name) == getattr(base, name)


@pytest.mark.parametrize("count", [1, 7])
def test_short_parameter_list_is_rejected(sample, count):
    with pytest.raises(ValueError) as err:
        K.single_err_model(sample[0], DEFAULTS[:count], False)
    head, info = str(err.value).split("\n")
    assert head.startswith("InvalidArgument (ValueError) in C++ builtin function "
                           "model_v1::single_err_model (File: ")
    numbers = re.findall(r"\d+", info)
    assert info.startswith("Error info: ") and "8" in numbers and numbers[-1] == str(count)


# ----------------------------------------------------------------- errors --
def test_negative_amplitude_is_reported(tmp_path):
    chip, ref = C.load(tmp_path, 1, 2, {0: C.qubit(), 1: C.qubit()})
    C.set_qubits(chip, ref, {0: 4500.0, 1: 4510.0})
    params = list(DEFAULTS)
    params[3] = -0.3
    with pytest.raises(RuntimeError) as mine:
        R.single_err_model(ref, params)
    with pytest.raises(RuntimeError) as err:
        K.single_err_model(chip, params, False)
    assert str(err.value) == frame(RuntimeError, "ResidualError1q::singq_residual_error",
                                   "src/chip_graph", 117, str(mine.value))
    assert float(str(mine.value).split(" = ")[1]) < 0


@pytest.mark.parametrize(
    "mu, axes, f_other, message",
    [
        (0.06, {}, 4510.0, "Interpolation value out of range."),
        (0.001, {"mu": [0.001, 0.01, 0.05]}, 4510.0, "Interval not found."),
        (0.01, {"detune": [-400, 0, 300]}, 4050.0, "Interpolation value out of range."),
        (-0.5, {}, 4510.0, None),
    ],
    ids=["mu-above-axis", "mu-on-first-axis-entry", "detuning-below-axis",
         "negative-mu-is-no-crosstalk"],
)
def test_crosstalk_outside_the_table(tmp_path, mu, axes, f_other, message):
    entries = {0: C.qubit(xtalk={1: mu}), 1: C.qubit()}
    chip, ref = C.load(tmp_path, 1, 2, entries, C.sim(**axes))
    C.set_qubits(chip, ref, {0: 4500.0, 1: f_other})
    if message:
        with pytest.raises(RuntimeError, match=f"^{re.escape(message)}$"):
            K.single_err_model(chip, [], False)
    else:
        assert evaluate(chip, ref)[1].XTalk_err_list[0] == {1: 0.0}


# --------------------------------------------------- breakdown and oracle --
@pytest.mark.parametrize("kind", ["allowed-seed-0", "allowed-seed-1", "allowed-seed-2", "lowest",
                                  "highest", "continuous"])
def test_sample_chip_matches_oracle(sample, kind):
    chip, ref = assign_sample(sample, sample_assignment(sample[1], kind))
    total, s = evaluate(chip, ref)
    assert total == K.single_err_model(chip, [], False)[0]
    # Sums kept in index order reproduce exactly; the others up to rounding.
    assert s.isolated_err == sum(s.isolated_err_list)
    assert s.allocate_fail_err == sum(s.allocate_fail_err_list)
    assert s.XTalk_err == sum(v for d in s.XTalk_err_list for v in d.values())
    residuals = [v for lst in (s.NN_residual_err_list, s.NNN_residual_err_list)
                 for d in lst for v in d.values()]
    assert s.Residual_err == pytest.approx(sum(residuals))
    assert total == pytest.approx(sum(s.qubit_err_list))
    kinds = s.isolated_err + s.XTalk_err + s.Residual_err + s.allocate_fail_err
    assert total == pytest.approx(kinds)
    for b in range(72):
        parts = [s.allocate_fail_err_list[b], s.isolated_err_list[b]] + [
            v for lst in (s.XTalk_err_list, s.NN_residual_err_list, s.NNN_residual_err_list)
            for v in lst[b].values()]
        assert s.qubit_err_list[b] == pytest.approx(sum(parts))
        assert sorted(s.XTalk_err_list[b]) == [g for g in range(72) if g != b]
    if kind == "continuous":
        assert s.allocate_fail_err > 0


def test_plain_evaluation_has_an_empty_breakdown(sample):
    chip, _ = assign_sample(sample, sample_assignment(sample[1], "lowest"))
    _, s = K.single_err_model(chip, [], False)
    assert [getattr(s, name) for name in FIELDS] == [0.0] * 4 + [[]] * 6


@settings(max_examples=20, deadline=None)
@given(picks=st.lists(st.tuples(st.integers(0, 10**6), st.sampled_from([0.0, 0.4, 0.5, -0.5, 0.6])),
                      min_size=72, max_size=72))
def test_random_assignments_match_oracle(sample, picks):
    freqs = [q.allow_freq[i % len(q.allow_freq)] + d
             for q, (i, d) in zip(sample[1].used_qubits(), picks)]
    chip, ref = assign_sample(sample, freqs)
    total, _ = evaluate(chip, ref)
    assert K.single_err_model(chip, [], False)[0] == total


# ------------------------------------- coefficients as the files name them --
NAMED = {
    # Every pair named (itself too): most below 0.001, zeros of both signs, negatives, names
    # beyond the chip and a duplicate; one pair beyond the mu axis in the second.
    "every-pair": lambda H, W: v1_chips.every_pair(H, W, seed=5),
    "every-pair-above-axis": lambda H, W: v1_chips.every_pair(H, W, seed=6, above_axis=[(6, 9)]),
    "few-neighbours": v1_chips.few_neighbours,
}


def named_chip(tmp_path, kind, H=4, W=4):
    paths = v1_chips.write_entries(tmp_path, NAMED[kind](H, W))
    chip = K.ChipError(H, W)
    chip.load_file(*paths)
    return chip, R.Chip.load(*paths, H=H, W=W), paths


def outcome_of(model, *args):
    try:
        return model(*args)
    except RuntimeError as exc:
        return type(exc), str(exc)


@pytest.mark.parametrize("kind", list(NAMED))
def test_named_coefficients_match_oracle(tmp_path, capfd, kind):
    """Each total, breakdown and error, plain and detailed, is the oracle's to the last bit, on
    assignments that leave some qubits off; and each dense row holds what the file names."""
    chip, ref, _ = named_chip(tmp_path, kind)
    capfd.readouterr()
    # Compared as bits: -0.0 stays -0.0. A qubit the file lacks has no row.
    rows = [[v.hex() for v in q.xy_crosstalk] for q in chip.qubits]
    assert rows == [[v.hex() for v in q.xy_crosstalk] for q in ref.qubits]
    assert [len(row) for row in rows] == [72 if q.used else 0 for q in chip.qubits]
    assert any("-0x0.0p+0" in row for row in rows) == kind.startswith("every-pair")
    rng = random.Random(kind)
    raised = 0
    for trial in range(8):
        freqs = {b: rng.choice(q.allow_freq) for b, q in enumerate(ref.qubits)
                 if q.used and rng.random() < 0.85}
        C.set_qubits(chip, ref, freqs)
        params = [] if trial % 2 else [0.0003, 2e-7, 1.5, 0.25, 12.0, 0.02, 0.4, 8.0]
        expected = outcome_of(R.single_err_model, ref, params, True)
        if isinstance(expected[0], type):
            raised += 1
            assert expected[1] == "Interpolation value out of range."
            for detailed in (False, True):
                assert outcome_of(K.single_err_model, chip, params, detailed) == expected
        else:
            evaluate(chip, ref, params, detailed=True)
            assert K.single_err_model(chip, params, False)[0] == expected[0]
    assert (raised > 0) == (kind == "every-pair-above-axis")


@pytest.mark.parametrize("kind", list(NAMED))
def test_losses_on_named_coefficients(tmp_path, capfd, kind):
    """The process-wide losses of a chip whose files name its coefficients, against the oracle."""
    _, ref, paths = named_chip(tmp_path, kind, 12, 6)
    chip = K.Kestrine.get_chip()
    try:
        chip.load_file(*paths)
        capfd.readouterr()
        for seed in range(3):
            freqs = R.random_allowed_frequencies(ref, seed)
            ref.assign_qubit_frequencies(freqs)
            expected = outcome_of(R.single_err_model, ref, [], False)
            loss = outcome_of(K.loss_single_qubit, freqs)
            assert loss == (expected if isinstance(expected[0], type)
                            else expected[0] / len(freqs))
    finally:
        chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
        capfd.readouterr()


# ------------------------------------------------- the process-wide chip --
@pytest.fixture(scope="module")
def process_chip():
    chip = K.Kestrine.get_chip()
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    return chip, R.Chip.load(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)


def frequencies(chip):
    return [q.frequency for q in chip.qubits]


def test_loss_is_the_mean_error(process_chip):
    chip, ref = process_chip
    freqs = R.random_allowed_frequencies(ref, 3)
    loss = K.loss_single_qubit(freqs)
    assert frequencies(chip) == freqs
    ref.assign_qubit_frequencies(freqs)
    assert loss == K.single_err_model(chip, [], False)[0] / 72 == R.single_err_model(ref)[0] / 72


@pytest.mark.parametrize("position, pick", [(0.0, 0), (1.0, -1)], ids=["lowest", "highest"])
def test_loss_on_range_extremes(process_chip, position, pick):
    chip, _ = process_chip
    loss = K.loss_single_qubit_on_range([position] * 72)
    assert frequencies(chip) == [q.allow_freq[pick] for q in chip.qubits]
    assert loss == K.single_err_model(chip, [], False)[0] / 72


@pytest.mark.parametrize(
    "loss, name, line",
    [(K.loss_single_qubit, "model_v1::loss_single_qubit", 186),
     (K.loss_single_qubit_on_range, "model_v1::loss_single_qubit_on_range", 205)],
    ids=["loss", "loss-on-range"],
)
def test_loss_rejects_a_wrong_length(process_chip, loss, name, line):
    chip, _ = process_chip
    K.loss_single_qubit_on_range([0.5] * 72)
    before = frequencies(chip)
    with pytest.raises(RuntimeError) as err:
        loss([0.0] * 73)
    assert str(err.value) == frame(RuntimeError, name, "src/single_qubit_model", line,
                                   "Given frequencies does not match the full size. "
                                   "Given = 73, full_size = 72")
    assert frequencies(chip) == before


def test_random_losses(process_chip):
    chip, _ = process_chip
    loss = K.random_loss_single_qubit()
    ranges = chip.list_qubit_freq_ranges()
    assert math.isfinite(loss) and loss == K.single_err_model(chip, [], False)[0] / 72
    assert all(lo <= q.frequency <= hi for q, (lo, hi) in zip(chip.qubits, ranges))
    loss = K.random_allow_freq_loss_single_qubit()
    assert math.isfinite(loss) and loss == K.single_err_model(chip, [], False)[0] / 72
    assert all(q.frequency in q.allow_freq for q in chip.qubits)


# Draws of the two random losses on the sample chip, seeded: two of each, recorded.
SEEDED_SCRIPT = r"""
import sys
import KestrineCore as K
K.Kestrine.get_chip().load_file(sys.argv[1], sys.argv[2])
if sys.argv[3] != "unseeded":
    K.seed_random_losses(int(sys.argv[3]))
print(repr([K.random_loss_single_qubit() for _ in range(2)]
           + [K.random_allow_freq_loss_single_qubit() for _ in range(2)]))
"""
SEED_2024 = [0.6579633998266554, 0.642189739886952, 0.017836880269113668, 0.01719413049104195]


def seeded_baselines(seed):
    result = subprocess.run(
        [sys.executable, "-c", SEEDED_SCRIPT, C.SAMPLE_QUBITS, C.SAMPLE_XTALK, str(seed)],
        capture_output=True, text=True, timeout=120,
    )
    assert result.returncode == 0, result.stderr
    return eval(result.stdout.splitlines()[-1])  # noqa: S307 - a list of floats we printed


def test_seeded_baselines_are_the_same_in_every_process(process_chip):
    assert seeded_baselines(2024) == seeded_baselines(2024) == SEED_2024
    assert seeded_baselines(0) != SEED_2024
    # Unseeded, each process draws from the random device.
    assert seeded_baselines("unseeded") != seeded_baselines("unseeded")
    # Seeding restarts the sequence in this process too.
    for _ in range(2):
        K.seed_random_losses(2024)
        drawn = [K.random_loss_single_qubit() for _ in range(2)]
        drawn += [K.random_allow_freq_loss_single_qubit() for _ in range(2)]
        assert drawn == SEED_2024


class Index:
    def __index__(self):
        return 2024


@pytest.mark.parametrize(
    "seed, error",
    [(-1, ValueError), (2**32, ValueError), (-(2**70), ValueError), (2**100, ValueError),
     (1.0, TypeError), ("7", TypeError), (None, TypeError)],
    ids=["-1", "2**32", "-2**70", "2**100", "float", "str", "None"],
)
def test_seeds_outside_32_bits_are_refused(process_chip, seed, error):
    K.seed_random_losses(2024)
    with pytest.raises(error, match="2\\*\\*32 - 1" if error is ValueError else None):
        K.seed_random_losses(seed)
    # The generator is as it was.
    assert K.random_loss_single_qubit() == SEED_2024[0]


@pytest.mark.parametrize("seed", [0, 2**32 - 1, True, Index()], ids=["0", "2**32-1", "bool", "index"])
def test_seeds_in_32_bits_are_taken(process_chip, seed):
    K.seed_random_losses(seed=seed)
    first = K.random_loss_single_qubit()
    K.seed_random_losses(operator.index(seed))
    assert K.random_loss_single_qubit() == first
    if isinstance(seed, Index):
        assert first == SEED_2024[0]


def test_profiler_counts_scopes(process_chip, profiler_on):
    chip, ref = process_chip
    freqs = R.random_allowed_frequencies(ref, 4)
    ref.assign_qubit_frequencies(freqs)
    _, s = R.single_err_model(ref, (), True)
    n_residual = sum(len(d) for d in s.NN_residual_err_list + s.NNN_residual_err_list)
    grown = {"loss": 1, "singq_xtalk_err": 72 * 71, "singq_residual_error": n_residual}

    def delta(call, *args):
        before = K.profiler_report()
        try:
            call(*args)
        except RuntimeError:
            pass
        after = K.profiler_report()
        old = {k: before.get(k, (0, 0.0)) for k in after}
        return {k: (after[k][0] - old[k][0], after[k][1] - old[k][1])
                for k in after if after[k] != old[k]}

    assert K.profiler_enabled()
    d = delta(K.loss_single_qubit, freqs)
    assert {k: c for k, (c, _) in d.items()} == grown and all(ms > 0 for _, ms in d.values())
    assert {k: c for k, (c, _) in delta(K.loss_single_qubit, freqs[:-1]).items()} == {"loss": 1}
    counts = {k: c for k, (c, _) in delta(K.random_allow_freq_loss_single_qubit).items()}
    assert counts == {**grown, "random_allow_fr...": 1}
    counts = {k: c for k, (c, _) in delta(K.random_loss_single_qubit).items()}
    assert counts == {**grown, "random_loss_single_qubit": 1}
    try:
        K.set_profiler_enabled(False)
        assert not K.profiler_enabled()
        assert delta(K.random_allow_freq_loss_single_qubit) == {}
        assert delta(K.loss_single_qubit_on_range, [0.5] * 72) == {}
    finally:
        K.set_profiler_enabled(True)
