"""Writes the seed corpus of the chip-state fuzzer into tests/fuzz/state_corpus: the format
version (one byte) and the payload (the state without its 28-byte header) of a few small chips,
loaded, assigned, after a failed reload, and never loaded, as this module writes them
(v2-<chip>). The seeds of format version 1 (v1-<chip>) were written by the module that wrote
that version and are kept as they are. Needs KestrineCore installed."""

import json
from pathlib import Path

import KestrineCore as K

CORPUS = Path(__file__).resolve().parent / "state_corpus"


def qubit(n, anharm, mode=False):
    spectrum = [5000, 220, 1.0, 0, 0.5] + ([3000, 40, 0, 0, 0, 5001] if mode else [])
    return {"allow_freq": [4600 + 10 * n, 4550, 4500], "isolated_error": [0.001, 0.002, 0.003],
            "ac_spectrum": spectrum, "t1_spectrum": {"freq": [3000, 5600], "t1": [50, 60]},
            "xy_crosstalk_coef": {"q1": 0.02, "q2": 0.01, "q4": 0.03}, "anharm": anharm}


def main():
    CORPUS.mkdir(exist_ok=True)
    sim = {"alpha_list": [-211, -200], "mu_list": [0, 0.01, 0.05], "detune_list": [-500, 0, 300],
           "error_arr": [[[1e-4, 2e-3, 1e-4], [2e-4, 4e-3, 2e-4], [3e-4, 6e-3, 3e-4]]] * 2}
    qubits = {f"q{n}": qubit(n, -200 if n != 2 else -210.5, mode=n == 3) for n in range(1, 5)}
    chips = {"fresh-1x1": K.ChipError(1, 1)}
    loaded = K.ChipError(2, 2)
    loaded.load_data(json.dumps(qubits), json.dumps(sim))
    loaded.assign_qubit_frequencies([4500.0, 4550.0, 4600.0, 4500.0])
    loaded.assign_coupler_frequencies([4470.0, -1.0, 4300.0, 4480.0])
    chips["loaded-2x2"] = loaded
    partial = K.ChipError(2, 2)
    partial.load_data(json.dumps({k: v for k, v in qubits.items() if k != "q2"}), json.dumps(sim))
    try:
        partial.load_data(json.dumps(qubits), "[]")
    except ValueError:
        pass
    chips["failed-reload-2x2"] = partial
    for name, chip in chips.items():
        state = chip.__getstate__()
        (CORPUS / f"v2-{name}").write_bytes(state[12:13] + state[28:])


if __name__ == "__main__":
    main()
