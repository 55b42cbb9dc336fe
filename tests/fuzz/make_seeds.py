"""Writes the seed corpus of the loader fuzzer into tests/fuzz/corpus.

A seed's first byte selects what the rest stands for (byte % 3: 0 the qubit-data file, 1 the
crosstalk-simulation file, 2 both, separated by a NUL byte) and the chip's shape
(rows 1 + (byte // 3) % 4, columns 1 + (byte // 12) % 6). Seeds are small valid and broken
files, and a slice of the sample chip (its first two rows of qubits, 2 x 6).
"""

import json
from pathlib import Path

HERE = Path(__file__).resolve().parent
DATA = HERE.parents[1] / "data"
CORPUS = HERE / "corpus"


def shape_byte(mode, rows, cols):
    for b in range(256):
        if b % 3 == mode and 1 + (b // 3) % 4 == rows and 1 + (b // 12) % 6 == cols:
            return b
    raise ValueError((mode, rows, cols))


def main():
    CORPUS.mkdir(exist_ok=True)
    qubits = json.loads((DATA / "sample_qubit_data.json").read_text())
    sim = json.loads((DATA / "sample_xtalk_sim.json").read_text())
    names = [f"q{n}" for n in range(1, 13)]
    small_qubits = {name: qubits[name] for name in names}
    for entry in small_qubits.values():
        # Keep the seed small: a few allowed frequencies and T1 points are enough.
        entry["allow_freq"] = entry["allow_freq"][:6]
        entry["isolated_error"] = entry["isolated_error"][:6]
        entry["t1_spectrum"] = {k: v[::20] for k, v in entry["t1_spectrum"].items()}
        entry["xy_crosstalk_coef"] = {k: v for k, v in entry["xy_crosstalk_coef"].items() if k in names}
    needed = sorted({round_half_away(e["anharm"]) for e in small_qubits.values()})
    small_sim = {
        "alpha_list": needed,
        "mu_list": sim["mu_list"],
        "detune_list": sim["detune_list"][::8] + [300],
        "error_arr": [[row[::8] + [row[-1]] for row in sim["error_arr"][sim["alpha_list"].index(a)]]
                      for a in needed],
    }
    qubit_text = json.dumps(small_qubits, separators=(",", ":"))
    sim_text = json.dumps(small_sim, separators=(",", ":"))
    seeds = {
        "sample_2x6_qubits": (shape_byte(0, 2, 6), qubit_text),
        "sample_2x6_sim": (shape_byte(1, 2, 6), sim_text),
        "sample_2x6_both": (shape_byte(2, 2, 6), qubit_text + "\0" + sim_text),
        "broken_truncated": (shape_byte(0, 2, 2), qubit_text[:200]),
        "broken_root_array": (shape_byte(0, 2, 2), "[1, 2, 3]"),
        "broken_entry_types": (shape_byte(0, 2, 2), '{"q1": {"allow_freq": "x"}, "q2": 5}'),
        "broken_sim_ragged": (shape_byte(1, 2, 2), '{"alpha_list": [-200], "mu_list": [0, 1],'
                              ' "detune_list": [-500, 300], "error_arr": [[[1, 2], [3]]]}'),
        "broken_numbers": (shape_byte(1, 1, 1), '{"alpha_list": [1e400], "mu_list": [-0.0]}'),
    }
    for name, (first, text) in seeds.items():
        (CORPUS / name).write_bytes(bytes([first]) + text.encode())


def round_half_away(x):
    return float(int(abs(x) + 0.5)) * (1 if x >= 0 else -1)


if __name__ == "__main__":
    main()
