"""Two-qubit error model and its loss, against hand-computed cases and the oracle."""
import math
import re

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

import KestrineCore as K

import chipdata as C
import reference_model as R

# On every evaluation path: the profiled walk and each SIMD path's lanes.
pytestmark = pytest.mark.usefixtures("evaluation_path")

DEFAULTS = [0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 10.0, 0.7, 10.0]
KINDS = ("T1_err", "T2_err", "pulse_distortion_err", "XTalk_spectator", "XTalk_parallel")
LISTS = ("T1_err_list", "T2_err_list", "pulse_distortion_err_list", "XTalk_spectator_err_list",
         "XTalk_parallel_err_list")
# Tunable from about 4828 to 5100: its bottom lies above 5000 - 200, the top of SPECTRUM
# plus an anharmonicity, so as the lower qubit of a pair it swaps the gate roles.
HIGH_BOTTOM = [5100.0, 200.0, 1.0, 0.0, 0.9]


# Hand-written physics of the terms, for cases small enough to work out.
def phase(f, ac):
    fmax, shift, _, _, d = ac
    r = (f + shift) / (fmax + shift)
    return math.acos(math.sqrt((r ** 4 - d * d) / (1 - d * d)))


def t1_err(f):
    """Weight 0.0004 times gate time 40 over T1 = f / 100 (the tiny chips' T1 table)."""
    return 0.016 / (f / 100)


def t2_err(f, ac):
    """Weight 1e-7 times gate time 40 over the flux-phase slope d(phase)/df."""
    fmax, shift, _, _, d = ac
    r = (f + shift) / (fmax + shift)
    beta = (r ** 4 - d * d) / (1 - d * d)
    slope = 4 * r ** 3 / ((1 - d * d) * (fmax + shift)) / (2 * math.sqrt(beta * (1 - beta)))
    return 4e-6 / slope


def distortion(gate, idle, ac):
    return abs(phase(gate, ac) - phase(idle, ac)) / (math.pi * ac[2])


def xtalk(f_a, f_b, a_a=-200.0, a_b=-200.0):
    def line(dx, amplitude):
        return amplitude * 10.0 / (math.pi * (dx * dx + 100.0))

    return line(f_a - f_b, 1.0) + line(f_a + a_a - f_b, 0.7) + line(f_a - f_b - a_b, 0.7)


def evaluate(chip, ref, params=(), detailed=True):
    """Module and oracle on the same assignment; the oracle must agree to the last bit."""
    total, state = K.twoq_err_model(chip, list(params), detailed)
    ref_total, ref_state = R.twoq_err_model(ref, params, detailed)
    assert total == ref_total
    C.assert_same_state(ref_state, state)
    return total, state


def pair(tmp_path, q0=(), q1=(), f0=4500.0, f1=4510.0, B=4300.0):
    """A 1 x 2 chip whose one coupler runs at B; q0, q1 are keyword overrides of the qubits."""
    chip, ref = C.load(tmp_path, 1, 2, {0: C.qubit(**dict(q0)), 1: C.qubit(**dict(q1))})
    C.set_qubits(chip, ref, {0: f0, 1: f1})
    C.set_couplers(chip, ref, {0: B})
    return chip, ref


def assign_sample(sample, kind):
    """Idle frequencies (seeded allowed ones; 'sparse' leaves every third qubit unassigned)
    and gate frequencies 30 below the lower idle frequency of each pair."""
    chip, ref = sample
    freqs = dict(enumerate(R.random_allowed_frequencies(ref, int(kind[-1]))))
    if kind.startswith("sparse"):
        freqs = {i: f for i, f in freqs.items() if i % 3}
    C.set_qubits(chip, ref, freqs)
    C.set_couplers(chip, ref, dict(enumerate(R.design_coupler_frequencies(ref))))
    return chip, ref


# ------------------------------------------------------------ gate roles --
@pytest.mark.parametrize(
    "q0, q1, f0, f1, B, shifted",
    [
        ({}, {"anharm": -210}, 4500.0, 4510.0, 4300.0, 1),
        ({}, {"anharm": -210}, 4510.0, 4500.0, 4300.0, 0),
        ({}, {"anharm": -210}, 4500.0, 4500.0, 4300.0, 1),
        ({"spectrum": HIGH_BOTTOM}, {}, 4900.0, 4950.0, 4700.0, 0),
    ],
    ids=["qubit2-higher", "qubit1-higher", "equal-frequencies-shift-qubit2", "range-swaps-roles"],
)
def test_gate_roles_and_single_coupler_terms(tmp_path, q0, q1, f0, f1, B, shifted):
    chip, ref = pair(tmp_path, q0, q1, f0, f1, B)
    spectra = [q0.get("spectrum", C.SPECTRUM), q1.get("spectrum", C.SPECTRUM)]
    idle = [f0, f1]
    gate = [B, B]
    gate[shifted] = B - [q0, q1][shifted].get("anharm", -200)
    total, s = evaluate(chip, ref)
    assert s.T1_err_list == [pytest.approx(t1_err(gate[0]) + t1_err(gate[1]))]
    t2 = t2_err(gate[0], spectra[0]) + t2_err(gate[1], spectra[1])
    assert s.T2_err_list == [pytest.approx(t2, rel=1e-3)]
    assert s.pulse_distortion_err_list == [pytest.approx(
        0.01 * sum(distortion(gate[i], idle[i], spectra[i]) for i in (0, 1)))]
    assert s.XTalk_spectator_err_list == s.XTalk_parallel_err_list == [0.0]
    assert total == pytest.approx(s.coupler_err_list[0])


def test_unswapped_roles_would_leave_the_spectrum(tmp_path):
    # The same pair as range-swaps-roles, but with the lower qubit's bottom (about 4772)
    # not above 4800: the higher qubit is shifted and the lower one, at 4700, is below
    # its range.
    chip, ref = pair(tmp_path, {"spectrum": [5100.0, 200.0, 1.0, 0.0, 0.88]}, {},
                     4900.0, 4950.0, 4700.0)
    with pytest.raises(RuntimeError) as mine:
        R.twoq_err_model(ref)
    with pytest.raises(RuntimeError, match=r"^beta < 0 \(in freq2amp\)\. beta = -") as err:
        K.twoq_err_model(chip, [], False)
    assert str(err.value) == str(mine.value)


@pytest.mark.parametrize(
    "t1, B, direct",
    [
        ({"freq": [4300, 6000], "t1": [43, 60]}, 4300.0, R.FALLBACK),
        ({"freq": [4300, 6000], "t1": [43, 60]}, 4299.0, R.FALLBACK),
        ({"freq": [4300, 6000], "t1": [43, 60]}, 4350.0, t1_err(4350.0)),
        ({"freq": [3000, 4400], "t1": [30, 44]}, 4400.0, t1_err(4400.0)),
        ({"freq": [3000, 4400], "t1": [30, 44]}, 4400.5, R.FALLBACK),
    ],
    ids=["at-lowest", "below-lowest", "inside", "at-highest", "above-highest"],
)
def test_t1_table_edges(tmp_path, t1, B, direct):
    chip, ref = pair(tmp_path, {"t1": t1}, {}, B=B)
    _, s = evaluate(chip, ref)
    assert s.T1_err_list == [pytest.approx(direct + t1_err(B + 200))]


@pytest.mark.parametrize("weight, direct", [(1e-7, math.inf), (0.0, R.FALLBACK)],
                         ids=["weighted-is-infinite", "zero-weight-falls-back"])
def test_t2_on_a_flat_phase(tmp_path, weight, direct):
    # With a shift of 1e17 the frequencies 4196 and 4195.99 both land on 1e17 + 4192:
    # the phase does not move over the slope's step.
    flat = {"spectrum": [5008.0, 1e17, 1.0, 0.0, 0.5]}
    chip, ref = pair(tmp_path, flat, {}, B=4196.0)
    params = list(DEFAULTS)
    params[1] = weight
    _, s = evaluate(chip, ref, params)
    # The shifted qubit's finite term (0.0 without weight) does not change the sum.
    assert s.T2_err_list == [direct]


def test_nan_gate_frequency(tmp_path):
    chip, ref = pair(tmp_path, B=math.nan)
    total, s = K.twoq_err_model(chip, [], True)
    assert (s.T1_err_list, s.T2_err_list) == ([2 * R.FALLBACK], [2 * R.FALLBACK])
    assert math.isnan(s.pulse_distortion_err) and math.isnan(total)
    assert math.isnan(R.twoq_err_model(ref)[0])


@pytest.mark.parametrize(
    "q0, B, beyond",
    [({"spectrum": [4700.0, 200.0, 1.0, 0.0, 0.5]}, 4750.0, "top"), ({}, 3400.0, "bottom")],
    ids=["above-top", "below-bottom"],
)
def test_gate_frequency_outside_the_spectrum(tmp_path, q0, B, beyond):
    chip, ref = pair(tmp_path, q0, {}, B=B)
    with pytest.raises(RuntimeError) as mine:
        R.twoq_err_model(ref)
    with pytest.raises(RuntimeError) as err:
        K.twoq_err_model(chip, [], True)
    assert str(err.value) == str(mine.value)
    beta = float(re.fullmatch(r"beta < 0 \(in freq2amp\)\. beta = (\S+)", str(err.value))[1])
    assert beta > 1 if beyond == "top" else beta < 0


# ------------------------------------------------------- crosstalk terms --
@pytest.mark.parametrize("spectator, expected", [(4520.0, xtalk(4500.0, 4520.0)), (-1.0, 0.0),
                                                 (math.nan, 0.0), (None, 0.0)],
                         ids=["assigned", "unassigned", "nan", "unused"])
def test_spectators(tmp_path, spectator, expected):
    entries = {0: C.qubit(), 1: C.qubit()}
    if spectator is not None:
        entries[2] = C.qubit()
    chip, ref = C.load(tmp_path, 1, 3, entries)
    freqs = {0: 4500.0, 1: 4510.0, 2: spectator if spectator is not None else -1.0}
    C.set_qubits(chip, ref, freqs)
    C.set_couplers(chip, ref, {0: 4300.0})  # qubit 1 shifted to 4500; coupler 1 stays off
    _, s = evaluate(chip, ref)
    assert s.XTalk_spectator_err_list == [pytest.approx(expected), 0.0]


@pytest.mark.parametrize(
    "q0, idle, gates, first, second",
    [
        ({}, [4500.0, 4510.0, 4520.0, 4530.0], {0: 4300.0, 3: 4320.0},
         [(4300.0, 4320.0), (4500.0, 4520.0)], [(4320.0, 4300.0), (4520.0, 4500.0)]),
        # Coupler 0 swaps roles: as the current coupler qubit 0 is shifted, but as a
        # neighbour its lower qubit 0 is taken to sit at the gate frequency itself.
        ({"spectrum": HIGH_BOTTOM}, [4900.0, 4950.0, 4500.0, 4510.0], {0: 4700.0, 3: 4300.0},
         [(4900.0, 4300.0), (4700.0, 4500.0)], [(4300.0, 4700.0), (4500.0, 4900.0)]),
    ],
    ids=["symmetric", "first-coupler-swapped"],
)
def test_parallel_gates(tmp_path, q0, idle, gates, first, second):
    entries = {0: C.qubit(**q0), 1: C.qubit(), 2: C.qubit(), 3: C.qubit()}
    chip, ref = C.load(tmp_path, 2, 2, entries)
    C.set_qubits(chip, ref, dict(enumerate(idle)))
    C.set_couplers(chip, ref, gates)
    _, s = evaluate(chip, ref)
    expected = [sum(xtalk(a, b) for a, b in first), 0.0, 0.0, sum(xtalk(a, b) for a, b in second)]
    assert s.XTalk_parallel_err_list == pytest.approx(expected)
    C.set_couplers(chip, ref, {0: gates[0]})
    assert evaluate(chip, ref)[1].XTalk_parallel_err_list == [0.0] * 4


# ------------------------------------------------------------- parameters --
def test_default_and_explicit_parameters_agree(sample):
    chip, _ = assign_sample(sample, "seed-0")
    base_total, base = K.twoq_err_model(chip, [], True)
    variants = [DEFAULTS, DEFAULTS + [5.0], DEFAULTS[:3] + [-1.0, 123.0] + DEFAULTS[5:]]
    for params in variants:
        total, state = K.twoq_err_model(chip, params, True)
        assert total == base_total
        C.assert_same_state(state, base)


@pytest.mark.parametrize(
    "positions, doubled",
    [((0,), ["T1_err_list"]), ((1,), ["T2_err_list"]), ((2,), ["pulse_distortion_err_list"]),
     ((5, 7), ["XTalk_spectator_err_list", "XTalk_parallel_err_list"])],
    ids=["t1-weight", "t2-weight", "distortion-weight", "xtalk-amplitudes"],
)
def test_parameter_positions(sample, positions, doubled):
    chip, _ = assign_sample(sample, "seed-1")
    _, base = K.twoq_err_model(chip, [], True)
    params = list(DEFAULTS)
    for i in positions:
        params[i] *= 2
    _, state = K.twoq_err_model(chip, params, True)
    for name in LISTS:
        factor = 2 if name in doubled else 1
        assert getattr(state, name) == [factor * v for v in getattr(base, name)], name


@pytest.mark.parametrize("count", [1, 8])
def test_short_parameter_list_is_rejected(sample, count):
    with pytest.raises(ValueError) as err:
        K.twoq_err_model(sample[0], DEFAULTS[:count], False)
    head, info = str(err.value).split("\n")
    assert head.startswith("InvalidArgument (ValueError) in C++ builtin function "
                           "model_v1::twoq_err_model (File: ")
    numbers = re.findall(r"\d+", info)
    assert info.startswith("Error info: ") and "9" in numbers and numbers[-1] == str(count)


# --------------------------------------------------- breakdown and oracle --
@pytest.mark.parametrize("kind", ["seed-0", "seed-1", "seed-2", "sparse-3"])
def test_sample_chip_matches_oracle(sample, kind):
    chip, ref = assign_sample(sample, kind)
    total, s = evaluate(chip, ref)
    assert total == K.twoq_err_model(chip, [], False)[0]
    # Per-kind totals grow coupler by coupler, so these sums reproduce exactly.
    for kind_total, per_coupler in zip(KINDS[:4], LISTS[:4]):
        assert getattr(s, kind_total) == sum(getattr(s, per_coupler))
    assert s.XTalk_parallel == pytest.approx(sum(s.XTalk_parallel_err_list))
    assert total == pytest.approx(sum(getattr(s, name) for name in KINDS))
    assert total == pytest.approx(sum(s.coupler_err_list))
    for k in range(126):
        assert s.coupler_err_list[k] == pytest.approx(sum(getattr(s, name)[k] for name in LISTS))
    skipped = [k for k, f in enumerate(R.design_coupler_frequencies(ref)) if f < 0]
    assert all(s.coupler_err_list[k] == 0.0 for k in skipped)
    assert bool(skipped) == kind.startswith("sparse")


def test_no_gate_assigned(sample):
    chip, _ = assign_sample(sample, "seed-0")
    chip.initialize_all_couplers()
    total, s = K.twoq_err_model(chip, [], True)
    assert total == 0.0
    assert [getattr(s, name) for name in KINDS] == [0.0] * 5
    assert all(getattr(s, name) == [0.0] * 126 for name in LISTS + ("coupler_err_list",))


def test_plain_evaluation_has_an_empty_breakdown(sample):
    chip, _ = assign_sample(sample, "seed-2")
    _, s = K.twoq_err_model(chip, [], False)
    assert [getattr(s, name) for name in KINDS] == [0.0] * 5
    assert all(getattr(s, name) == [] for name in LISTS + ("coupler_err_list",))


@settings(max_examples=15, deadline=None)
@given(picks=st.lists(st.integers(0, 10**6), min_size=72, max_size=72),
       offset=st.sampled_from([27.5, 30.0, 32.0]))
def test_random_assignments_match_oracle(sample, picks, offset):
    chip, ref = sample
    freqs = [q.allow_freq[i % len(q.allow_freq)] for q, i in zip(ref.used_qubits(), picks)]
    chip.assign_qubit_frequencies(freqs)
    ref.assign_qubit_frequencies(freqs)
    C.set_couplers(chip, ref, dict(enumerate(R.design_coupler_frequencies(ref, offset))))
    try:
        ref_total = R.twoq_err_model(ref)[0]
    except RuntimeError as mine:
        with pytest.raises(RuntimeError) as err:
            K.twoq_err_model(chip, [], True)
        assert str(err.value) == str(mine)
        return
    total, _ = evaluate(chip, ref)
    assert total == ref_total == K.twoq_err_model(chip, [], False)[0]


# ------------------------------------------------- the process-wide chip --
@pytest.fixture(scope="module")
def process_chip():
    chip = K.Kestrine.get_chip()
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    ref = R.Chip.load(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    freqs = R.random_allowed_frequencies(ref, 11)
    ref.assign_qubit_frequencies(freqs)
    return chip, ref, freqs


def test_loss_is_the_mean_error(process_chip):
    chip, ref, freqs = process_chip
    chip.assign_qubit_frequencies(freqs)
    gates = R.design_coupler_frequencies(ref)
    loss = K.loss_two_qubit(gates)
    ref.assign_coupler_frequencies(gates)
    assert loss == K.twoq_err_model(chip, [], False)[0] / 126 == R.twoq_err_model(ref)[0] / 126


@pytest.mark.parametrize("count", [125, 127])
def test_loss_rejects_a_wrong_length(process_chip, count):
    chip, ref, freqs = process_chip
    chip.assign_qubit_frequencies(freqs)
    K.loss_two_qubit(R.design_coupler_frequencies(ref))
    before = K.twoq_err_model(chip, [], True)
    with pytest.raises(RuntimeError) as err:
        K.loss_two_qubit([4300.0] * count)
    assert str(err.value) == "Size not match (in assign_coupler_frequencies)."
    after = K.twoq_err_model(chip, [], True)
    assert after[0] == before[0]
    C.assert_same_state(before[1], after[1])


def test_profiler_counts_scopes(process_chip, profiler_on):
    chip, ref, freqs = process_chip
    chip.assign_qubit_frequencies(freqs)
    gates = R.design_coupler_frequencies(ref)
    gates[::2] = [-1.0] * 63  # only the odd couplers run
    before = K.profiler_report()
    K.loss_two_qubit(gates)
    after = K.profiler_report()
    old = {k: before.get(k, (0, 0.0)) for k in after}
    changed = {k: after[k][0] - old[k][0] for k in after if after[k] != old[k]}
    assert changed == {"singq_T1_err": 126, "singq_T2_err": 126}
    assert all(after[k][1] > before[k][1] for k in changed)
    try:
        K.set_profiler_enabled(False)
        K.loss_two_qubit(gates)
        assert K.profiler_report() == after
    finally:
        K.set_profiler_enabled(True)
