"""The SIMD paths of the full evaluations: the same bits and the same first error on every path."""
import copy
import math
import os
import pickle
import random
import subprocess
import sys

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
