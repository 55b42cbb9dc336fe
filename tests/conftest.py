"""Fixtures shared by the Python tests: synthetic chip files, fresh chips, the process-wide chip."""

import copy
import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

import KestrineCore as K

DATA_DIR = Path(__file__).resolve().parent.parent / "data"
GENERATOR = DATA_DIR / "make_sample_chip.py"

# Deletes a key when given as an override value.
DELETE = object()


def pytest_sessionstart(session):
    """A sanitizer run names the build it tests: make sure that is the module imported."""
    expected = os.environ.get("KESTRINE_EXPECT_MODULE")
    if expected:
        assert Path(K.__file__).resolve().parent == Path(expected).resolve(), K.__file__


def _qubit_entry(H, W, n):
    """The synthetic entry of qubit number n: a plain transmon with a usable spectrum."""
    row, col = divmod(n - 1, W)
    # Checkerboard of idle bands, both well inside [freq_lower ~ 3471, freq_max 5000].
    top = 4600 if (row + col) % 2 == 0 else 4900
    allow_freq = list(range(top, top - 201, -10))
    isolated_error = [0.001 + 1e-5 * ((7 * n + i) % 5) for i in range(len(allow_freq))]
    t1_freq = list(range(3000, 5601, 100))
    t1_t1 = [50.0 + 0.5 * ((n + i) % 7) for i in range(len(t1_freq))]
    # Crosstalk towards every qubit within grid distance 3: 0.02 for nearest neighbours,
    # halving with each step.
    xy = {}
    for m in range(1, H * W + 1):
        r, c = divmod(m - 1, W)
        d = abs(r - row) + abs(c - col)
        if 1 <= d <= 3:
            xy[f"q{m}"] = 0.02 / 2 ** (d - 1)
    return {
        "allow_freq": allow_freq,
        "isolated_error": isolated_error,
        "ac_spectrum": [5000.0, 220.0, 1.0, 0.0, 0.5],
        "t1_spectrum": {"freq": t1_freq, "t1": t1_t1},
        "xy_crosstalk_coef": xy,
        "anharm": -200,
    }


def error_table(alpha_list, mu_list, detune_list):
    """error_arr for the given axes: 1e-3 * mu * 50 / (1 + (detuning / 50)^2), one slice per alpha."""
    slice_ = [[1e-3 * mu * 50 / (1 + (d / 50) ** 2) for d in detune_list] for mu in mu_list]
    return [copy.deepcopy(slice_) for _ in alpha_list]


def _apply(target, overrides):
    for key, value in overrides.items():
        if value is DELETE:
            target.pop(key, None)
        else:
            target[key] = value


class ChipFiles:
    """Writes a synthetic qubit-data file and crosstalk-simulation file for an H x W chip."""

    DELETE = DELETE
    error_table = staticmethod(error_table)

    def __init__(self, tmp_path):
        self._tmp_path = tmp_path
        self._count = 0

    def __call__(self, H=12, W=6, qubits=None, overrides=None, sim_overrides=None, extra=None):
        """Returns (qubit_path, sim_path) as str.

        qubits: qubit numbers to include (default all 1..H*W); overrides: {n: {key: value}} per
        included qubit (value DELETE removes the key; a non-dict replaces or adds the whole entry);
        sim_overrides: {key: value} for the simulation file (error_arr is rebuilt to match a new
        alpha_list, mu_list or detune_list unless given too); extra: root members added verbatim
        to the qubit-data file.
        """
        numbers = range(1, H * W + 1) if qubits is None else qubits
        data = {f"q{n}": _qubit_entry(H, W, n) for n in numbers}
        for n, entry_overrides in (overrides or {}).items():
            if isinstance(entry_overrides, dict):
                _apply(data[f"q{n}"], entry_overrides)
            else:
                data[f"q{n}"] = entry_overrides
        data.update(extra or {})

        axes = {
            "alpha_list": [float(a) for a in range(-250, -149)],
            "mu_list": [0.0, 0.001, 0.005, 0.01, 0.02, 0.05],
            "detune_list": [float(d) for d in range(-500, 301, 50)],
        }
        sim = dict(axes)
        sim_overrides = dict(sim_overrides or {})
        error_arr = sim_overrides.pop("error_arr", None)
        _apply(sim, sim_overrides)
        if error_arr is None:
            # The table follows the axes written, where they are lists of numbers.
            for key, value in sim.items():
                if isinstance(value, list) and all(type(v) in (int, float) for v in value):
                    axes[key] = value
            error_arr = error_table(*axes.values())
        if error_arr is not DELETE:
            sim["error_arr"] = error_arr

        self._count += 1
        qubit_path = self._tmp_path / f"qubit_data_{self._count}.json"
        sim_path = self._tmp_path / f"xtalk_sim_{self._count}.json"
        qubit_path.write_text(json.dumps(data))
        sim_path.write_text(json.dumps(sim))
        return str(qubit_path), str(sim_path)


@pytest.fixture
def chip_files(tmp_path):
    """Factory writing synthetic chip files into tmp_path: chip_files(H, W, ...) -> (qubit, sim)."""
    return ChipFiles(tmp_path)


@pytest.fixture
def fresh_chip():
    """Factory of new, unloaded chips: fresh_chip(H=12, W=6) -> ChipError(H, W)."""
    return lambda H=12, W=6: K.ChipError(H, W)


@pytest.fixture
def loaded_chip(chip_files):
    """Factory: a new ChipError(H, W) loaded from chip_files(H, W, **kwargs)."""

    def make(H=12, W=6, **kwargs):
        chip = K.ChipError(H, W)
        chip.load_file(*chip_files(H, W, **kwargs))
        return chip

    return make


@pytest.fixture
def sample_paths():
    """The sample chip's (qubit-data path, crosstalk-simulation path) in data/, as str."""
    return str(DATA_DIR / "sample_qubit_data.json"), str(DATA_DIR / "sample_xtalk_sim.json")


@pytest.fixture
def process_chip(sample_paths):
    """The process-wide chip with the sample chip freshly loaded; reloaded again afterwards."""
    chip = K.Kestrine.get_chip()
    chip.load_file(*sample_paths)
    yield chip
    chip.load_file(*sample_paths)


def _frequency(f):
    return "nan" if f != f else f


@pytest.fixture
def chip_state():
    """Function giving a comparable dict of everything Python can see of a chip."""

    def state(chip):
        n_couplers = 2 * chip.H * chip.W - chip.H - chip.W
        return {
            "qubits": [
                (q.used, q.x, q.y, q.t_sq, q.anharm, q.allow_freq, q.allow_freq_int, q.t1_freq,
                 q.t1_t1, q.xy_crosstalk)
                for q in chip.qubits
            ],
            "frequencies": [_frequency(q.frequency) for q in chip.qubits],
            "n_available_qubits": chip.n_available_qubits,
            "allocated_couplers": chip.list_all_allocated_couplers(),
            "unallocated_couplers": chip.list_all_unallocated_couplers(),
            "neighbor_couplers": [chip.get_neighbor_couplers(k) for k in range(n_couplers)],
            "sim": (chip.alpha_list, chip.mu_list, chip.detune_list, chip.error_arr),
        }

    return state


@pytest.fixture(scope="module", params=["profiled"] + K.simd_paths())
def evaluation_path(request):
    """Every way a full evaluation runs, for the module's tests: term by term with the profiler
    on ("profiled"), and with it off in the lanes of each SIMD path this processor supports.
    Each must give the same bits."""
    saved = K.simd_path(), K.profiler_enabled()
    if request.param != "profiled":
        K.set_simd_path(request.param)
        K.set_profiler_enabled(False)
    yield request.param
    K.set_simd_path(saved[0])
    K.set_profiler_enabled(saved[1])


@pytest.fixture
def profiler_on():
    """The profiler switched on for the test, and back as it was afterwards."""
    saved = K.profiler_enabled()
    K.set_profiler_enabled(True)
    yield
    K.set_profiler_enabled(saved)


@pytest.fixture(scope="module")
def sample():
    """A private 12 x 6 chip and the reference model, both holding the sample chip."""
    import chipdata
    import reference_model

    chip = K.ChipError(12, 6)
    chip.load_file(chipdata.SAMPLE_QUBITS, chipdata.SAMPLE_XTALK)
    return chip, reference_model.Chip.load(chipdata.SAMPLE_QUBITS, chipdata.SAMPLE_XTALK)


def generate_chip(out, shape, seed, *extra):
    """The two files of a realistic chip written by the sample-chip generator into the folder
    out: generate_chip(dir, "3x4", 11, "--missing", "q5") -> (qubit-data path, simulation path)."""
    out = Path(out)
    out.mkdir(parents=True, exist_ok=True)
    files = (str(out / "qubits.json"), str(out / "xtalk.json"))
    subprocess.run([sys.executable, str(GENERATOR), "--shape", shape, "--seed", str(seed),
                    "--qubit-data", files[0], "--xtalk-sim", files[1], *extra],
                   check=True, capture_output=True, timeout=120)
    return files
