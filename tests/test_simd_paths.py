"""The SIMD paths of the full evaluations: the same bits and the same first error on every path."""
import copy
import math
import os
import pickle
import random
import subprocess
import sys

import numpy as np
import pytest

import KestrineCore as K

import chipdata as C

PATHS = K.simd_paths()
MODELS = {"single": K.single_err_model, "two": K.twoq_err_model}


@pytest.fixture(autouse=True)
def restore_switches():
    saved = K.simd_path(), K.profiler_enabled()
    yield
    K.set_simd_path(saved[0])
    K.set_profiler_enabled(saved[1])


def outcome(model, chip, params, detailed):
    """The total's bits, or the type and text of what the model raises."""
    try:
        return model(chip, params, detailed)[0].hex()
    except (RuntimeError, ValueError) as err:
        return type(err).__name__, str(err)


def outcomes(model, chip, params):
    """{way: outcome} for the profiled walk, the detailed walk and each path's lanes."""
    K.set_profiler_enabled(True)
    out = {"profiled": outcome(model, chip, params, False)}
    K.set_profiler_enabled(False)
    out["detailed"] = outcome(model, chip, params, True)
    for path in PATHS:
        K.set_simd_path(path)
        out[path] = outcome(model, chip, params, False)
    return out


def assert_one_outcome(model, chip, params=()):
    out = outcomes(model, chip, list(params))
    assert len(set(out.values())) == 1, out
    return out["profiled"]


def random_assignment(chip, rng, hostile):
    """Idle frequencies around the allowed ones (some unassigned), gates below the lower qubit."""
    freqs = []
    for q in chip.qubits:
        f = rng.choice(q.allow_freq) + rng.choice([0.0, 0.0, rng.uniform(-40, 40)])
        if rng.random() < 0.05:
            f = -1.0
        elif hostile and rng.random() < 0.02:
            f = rng.choice([math.nan, math.inf, 0.0, 1e6])
        freqs.append(f)
    chip.assign_qubit_frequencies_full(freqs)
    gates = []
    for k in range(2 * chip.H * chip.W - chip.H - chip.W):
        a, b = chip.from_coupler_idx_to_qubits(k)
        low = min(chip.qubits[a].frequency, chip.qubits[b].frequency)
        gates.append(low - rng.uniform(10, 60) if rng.random() > 0.05 else -1.0)
    chip.assign_coupler_frequencies(gates)


def random_params(rng, count, hostile):
    params = [rng.uniform(0.0, 2.0) for _ in range(count)]
    if hostile and rng.random() < 0.3:
        params[rng.randrange(count)] *= -1  # a negative amplitude or width may raise
    return params


@pytest.fixture(scope="module")
def sample_chip():
    chip = K.ChipError(12, 6)
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    return chip


@pytest.mark.parametrize("chip_kind", ["sample", "generated"])
@pytest.mark.parametrize("hostile", [False, True], ids=["plain", "hostile"])
def test_every_path_gives_the_same_bits(sample_chip, loaded_chip, chip_kind, hostile):
    # The generated chip couples every pair of qubits within grid distance 3.
    chip = sample_chip if chip_kind == "sample" else loaded_chip()
    rng = random.Random(f"{chip_kind}-{hostile}")
    finite = 0
    for trial in range(12):
        random_assignment(chip, rng, hostile)
        for name, model in MODELS.items():
            params = [] if trial % 3 == 0 else random_params(rng, 8 if name == "single" else 9,
                                                             hostile)
            finite += isinstance(assert_one_outcome(model, chip, params), str)
    assert hostile or finite == 24


@pytest.mark.parametrize(
    "partners, message",
    [((0.06, 0.001), "Interpolation value out of range."),
     ((0.001, 0.06), "Interval not found.")],
    ids=["first-above-the-axis", "first-on-the-first-entry"],
)
def test_first_crosstalk_error_in_order(tmp_path, partners, message):
    # Two failing pairs in one block of lanes: the first in the model's order is raised.
    axes = C.sim(mu=[0.001, 0.01, 0.05])
    entries = {0: C.qubit(xtalk={1: partners[0], 2: partners[1]}), 1: C.qubit(), 2: C.qubit()}
    chip, _ = C.load(tmp_path, 1, 3, entries, axes)
    chip.assign_qubit_frequencies([4500.0, 4510.0, 4520.0])
    assert assert_one_outcome(K.single_err_model, chip) == ("RuntimeError", message)


@pytest.mark.parametrize("failing", ["idle-first", "gate-first"])
def test_first_two_qubit_error_in_order(tmp_path, failing):
    # One gate fails in its pulse distortion (an idle frequency above the spectrum), the other in
    # its T2 term (a gate frequency above it): every path raises the error of coupler 0, the first
    # in the model's order, although the crosstalk lines of both are computed first and idle
    # amplitudes are kept for later gates.
    high = 5100.0
    entries = {i: C.qubit(allow=[5200, 4600, 4500]) for i in range(3)}
    chip, _ = C.load(tmp_path, 1, 3, entries)
    if failing == "idle-first":
        idle, gates = [high, 4600.0, 4500.0], [4400.0, high + 250.0]
    else:
        idle, gates = [4600.0, 4600.0, high], [high + 250.0, 4400.0]
    chip.assign_qubit_frequencies(idle)
    chip.assign_coupler_frequencies([gates[0], -1.0])
    first = assert_one_outcome(K.twoq_err_model, chip)
    chip.assign_coupler_frequencies([-1.0, gates[1]])
    second = assert_one_outcome(K.twoq_err_model, chip)
    assert first[0] == second[0] == "RuntimeError" and first != second
    chip.assign_coupler_frequencies(gates)
    assert assert_one_outcome(K.twoq_err_model, chip) == first


def test_uneven_detuning_axis(tmp_path):
    # The lanes start their search from the cell of an evenly spaced axis and step from there.
    axes = C.sim(detune=[-500, -480, -300, -299, -5, 0, 2.5, 40, 300])
    entries = {i: C.qubit(xtalk={j: 0.01 + 0.005 * j for j in range(5) if j != i})
               for i in range(5)}
    chip, _ = C.load(tmp_path, 1, 5, entries, axes)
    rng = random.Random(5)
    for _ in range(40):
        chip.assign_qubit_frequencies([rng.uniform(4200, 4700) for _ in range(5)])
        assert isinstance(assert_one_outcome(K.single_err_model, chip), str)


def test_switching_paths():
    assert PATHS[0] == "scalar" and K.simd_path() in PATHS
    for path in PATHS:
        K.set_simd_path(path)
        assert K.simd_path() == path
    with pytest.raises(ValueError, match="Unknown SIMD path 'avx512'"):
        K.set_simd_path("avx512")
    assert K.simd_path() == PATHS[-1]


@pytest.mark.parametrize("name", PATHS + ["", "avx512"])
def test_path_at_start_up(name):
    # An empty or unknown name leaves the widest supported path.
    script = "import KestrineCore as K; print(K.simd_path())"
    env = {**os.environ, "KESTRINE_SIMD": name}
    run = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True,
                         check=True)
    assert run.stdout.strip() == (name if name in PATHS else PATHS[-1])


def test_copied_and_unpickled_chips_on_every_path(sample_chip):
    # Their lanes are laid out again when the chip state is read.
    random_assignment(sample_chip, random.Random(3), hostile=False)
    want = {name: assert_one_outcome(model, sample_chip) for name, model in MODELS.items()}
    for other in (copy.deepcopy(sample_chip), pickle.loads(pickle.dumps(sample_chip))):
        for name, model in MODELS.items():
            assert assert_one_outcome(model, other) == want[name]


# ---------------------------------------------------------------- deltas

# Beside the allowed frequencies: candidates below 0 (no term changes), at 0, between grid points,
# below and above every range (every crosstalk window closed), and off the grid in the idle bands.
EXTRA_CANDIDATES = [-1.0, -0.0, 0.0, 0.4, 3000.0, 4455.5, 4731.25, 6000.0, 1e5]
NARROW_DETUNE = [float(d) for d in range(-250, 251, 50)]
# A negative nearest-neighbour amplitude: the residual term of any two neighbours taking part
# raises.
NEGATIVE_RESIDUAL = [0.0002, 1e-7, 1.0, -0.3, 10.0, 0.01, 0.5, 10.0]

# chip_files keyword arguments of a 3 x 4 chip whose crosstalk couples qubits to grid distance 3.
SMALL_CHIPS = {
    "plain": {},
    # Lookups between an end of the axis and the end of the window raise.
    "narrow axis": {"sim_overrides": {"detune_list": NARROW_DETUNE}},
    "uneven axis": {"sim_overrides": {"detune_list": [-500, -480, -300, -299, -5, 0, 2.5, 40,
                                                      300]}},
    # Searched by bisection, not from a guess.
    "unsorted axis": {"sim_overrides": {"detune_list": [-500, 300, -250, 0, 100, 200, -100]}},
    # Coefficients above the mu axis: their lookups raise.
    "beyond the mu axis": {"overrides": {1: {"xy_crosstalk_coef": {"q2": 0.08, "q5": 0.3}},
                                         7: {"xy_crosstalk_coef": {"q3": 0.06}}}},
    "missing qubits": {"qubits": [1, 2, 3, 5, 6, 8, 9, 10, 12]},
}


def deltas_on_every_path(e, index, candidates):
    """e.deltas(index, candidates) on each path, after checking that all give the same bits."""
    out = []
    for path in PATHS:
        K.set_simd_path(path)
        out.append(e.deltas(index, candidates))
    assert len({d.tobytes() for d in out}) == 1, (index, out)
    return out[0]


def full_single(chip, freqs, params):
    """The single-qubit model's total for the used qubits at `freqs`, or None where it raises."""
    chip.assign_qubit_frequencies([float(f) for f in freqs])
    try:
        return K.single_err_model(chip, list(params), False)[0]
    except RuntimeError:
        return None


def assert_deltas_are_full_differences(chip, freqs, params, index, candidates, deltas):
    """+inf where the full model raises, else the change of its loss (to rounding: the deltas add
    the changed terms in another order)."""
    n = len(freqs)
    before = full_single(chip, freqs, params)
    for f, delta in zip(candidates, deltas):
        after = full_single(chip, freqs[:index] + [f] + freqs[index + 1:], params)
        if after is None:
            assert delta == math.inf, f
        else:
            exact = (after - before) / n
            assert abs(delta - exact) <= 1e-12 * max(abs(before), abs(after)) / n, (f, delta)


@pytest.mark.parametrize("params", [[], NEGATIVE_RESIDUAL], ids=["default", "negative-residual"])
@pytest.mark.parametrize("case", SMALL_CHIPS)
def test_single_qubit_deltas_on_every_path(loaded_chip, case, params):
    chip = loaded_chip(3, 4, **SMALL_CHIPS[case])
    K.set_profiler_enabled(False)
    used = [q for q in chip.qubits if q.used]
    rng = random.Random(case)
    # Near the middle of the two idle bands (within the narrow axis of each other), with qubits
    # turned off (no term about them changes) until the model accepts the assignment.
    freqs = [rng.choice(sorted(q.allow_freq, key=lambda f: abs(f - 4650))[:4]) for q in used]
    for i in rng.sample(range(len(used)), len(used)):
        if full_single(chip, freqs, params) is not None:
            break
        freqs[i] = -1.0
    e = K.SingleQubitEvaluator(chip, freqs, params)
    seen = set()
    for k, q in enumerate(used):
        candidates = q.allow_freq[::2] + EXTRA_CANDIDATES + [rng.uniform(4200, 5000)
                                                             for _ in range(6)]
        deltas = deltas_on_every_path(e, k, np.array(candidates))
        assert_deltas_are_full_differences(chip, freqs, params, k, candidates, deltas)
        seen.update("inf" if d == math.inf else "finite" for d in deltas)
    assert "finite" in seen
    if params or case in ("narrow axis", "unsorted axis", "beyond the mu axis"):
        assert "inf" in seen


def test_single_qubit_deltas_on_every_path_on_the_sample_chip(sample_chip):
    K.set_profiler_enabled(False)
    used = [q for q in sample_chip.qubits if q.used]
    rng = random.Random(17)
    freqs = [rng.choice(q.allow_freq) if rng.random() > 0.1 else -1.0 for q in used]
    e = K.SingleQubitEvaluator(sample_chip, freqs)
    for k, q in enumerate(used):
        candidates = q.allow_freq + EXTRA_CANDIDATES + [rng.uniform(4200, 5000) for _ in range(5)]
        deltas = deltas_on_every_path(e, k, np.array(candidates))
        if k % 12 == 0:
            assert_deltas_are_full_differences(sample_chip, freqs, [], k, candidates[::4],
                                               deltas[::4])


@pytest.mark.parametrize("chip_kind", ["sample", "generated"])
def test_two_qubit_deltas_on_every_path(sample_chip, loaded_chip, chip_kind):
    chip = sample_chip if chip_kind == "sample" else loaded_chip(3, 4)
    rng = random.Random(chip_kind)
    random_assignment(chip, rng, hostile=False)
    n = 2 * chip.H * chip.W - chip.H - chip.W
    idle = [q.frequency for q in chip.qubits]
    gates = []
    for c in range(n):
        a, b = chip.from_coupler_idx_to_qubits(c)
        low = min(idle[a], idle[b])
        gates.append(low - 30.0 if low >= 0 and c % 5 else -1.0)
    e = K.TwoQubitEvaluator(chip, gates)
    for c in range(0, n, 3):
        base = gates[c] if gates[c] >= 0 else 4500.0
        candidates = [base + d for d in (-150.0, -7.0, 0.0, 0.5, 12.0, 400.0)] + [-1.0, 1e5]
        deltas_on_every_path(e, c, np.array(candidates))
