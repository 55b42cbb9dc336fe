"""Tiny hand-made chips for the error-model tests.

Every qubit gets the same plain spectrum (no dressing mode), a T1 table with
T1 = f / 100 and no crosstalk unless a test says otherwise.  The crosstalk table
is bilinear in (mu, detuning), so interpolating it gives the formula's value up to
rounding: error = mu * (600 - detuning) / 1000 * (-alpha / 200).
"""
import json
from pathlib import Path

import KestrineCore as K

import reference_model as R

DATA = Path(__file__).resolve().parent.parent / "data"
SAMPLE_QUBITS = str(DATA / "sample_qubit_data.json")
SAMPLE_XTALK = str(DATA / "sample_xtalk_sim.json")

# freq_max 5000, shift 200, flux scale 1, asymmetry 0.5: tunable from about 3477 to 5000.
SPECTRUM = [5000.0, 200.0, 1.0, 0.0, 0.5]
ALLOW = [4520, 4510, 4500]            # descending, as in the data files
ISOLATED = [0.003, 0.002, 0.001]      # paired with ALLOW: 4500 -> 0.001, ..., 4520 -> 0.003
T1 = {"freq": [3000, 6000], "t1": [30, 60]}
ALPHAS = [-210, -200]
MU = [0.0, 0.01, 0.05]
DETUNE = [-500, -250, 0, 300]


def table_value(alpha, mu, detuning):
    """The crosstalk error that the table below holds (and interpolates to)."""
    return mu * (600 - detuning) / 1000 * (-alpha / 200)


def qubit(allow=ALLOW, isolated=ISOLATED, spectrum=SPECTRUM, t1=T1, xtalk=None, anharm=-200):
    """One qubit entry; xtalk maps other qubit indices (0-based) to coefficients."""
    return {
        "allow_freq": list(allow),
        "isolated_error": list(isolated),
        "ac_spectrum": list(spectrum),
        "t1_spectrum": {"freq": list(t1["freq"]), "t1": list(t1["t1"])},
        "xy_crosstalk_coef": {f"q{g + 1}": mu for g, mu in (xtalk or {}).items()},
        "anharm": anharm,
    }


def sim(alphas=ALPHAS, mu=MU, detune=DETUNE):
    return {
        "alpha_list": list(alphas),
        "mu_list": list(mu),
        "detune_list": list(detune),
        "error_arr": [[[table_value(a, m, d) for d in detune] for m in mu] for a in alphas],
    }


def write(directory, entries, simulation=None):
    """Writes the two files for {qubit index: entry}; returns their paths."""
    qpath, xpath = Path(directory) / "qubits.json", Path(directory) / "xtalk.json"
    qpath.write_text(json.dumps({f"q{i + 1}": e for i, e in entries.items()}))
    xpath.write_text(json.dumps(simulation or sim()))
    return str(qpath), str(xpath)


def load(directory, H, W, entries, simulation=None):
    """An H x W module chip and its oracle, loaded from the same files."""
    paths = write(directory, entries, simulation)
    chip = K.ChipError(H, W)
    chip.load_file(*paths)
    return chip, R.Chip.load(*paths, H=H, W=W)


def set_qubits(chip, ref, freqs):
    """Writes {qubit index: frequency} into both chips; the other qubits stay unassigned."""
    chip.assign_qubit_frequencies_by_idx_dict(freqs)
    for i, q in enumerate(ref.qubits):
        q.frequency = float(freqs.get(i, -1.0))


def set_couplers(chip, ref, freqs):
    """Writes {coupler id: frequency} into both chips; the other couplers stay unassigned."""
    values = [float(freqs.get(k, -1.0)) for k in range(len(ref.couplers))]
    chip.assign_coupler_frequencies(values)
    ref.assign_coupler_frequencies(values)


def state_fields(state):
    """Field names of an oracle state or of a module state record."""
    if isinstance(state, R.State):
        return list(vars(state))
    return [name for name in dir(type(state)) if not name.startswith("_")]


def assert_same_state(expected, actual):
    """Every breakdown field agrees to the last bit."""
    names = state_fields(expected)
    assert sorted(names) == sorted(state_fields(actual))
    for name in names:
        assert getattr(actual, name) == getattr(expected, name), name
