"""Small chips whose states were pickled in the chip-state format of version 1, and how they
evaluated then (each total, and a digest of every result with its breakdown), kept in
tests/chip_states_v1.json for the pickling tests.

Version 1 wrote each qubit's crosstalk coefficients as a dense row, one entry per qubit of the
chip. The module that still wrote it made the file (`python tests/v1_chips.py`); the tests build
the same chips again with the current module and compare them to what those states read to.
The builders only load files and assign frequencies, so they build the same chip with any
version of the module.
"""

import base64
import hashlib
import json
import random
import sys
import tempfile
import zlib
from pathlib import Path

import KestrineCore as K

import chipdata as C

FIXTURE = Path(__file__).resolve().parent / "chip_states_v1.json"
SINGLE_PARAMS = [0.0003, 2e-7, 1.5, 0.25, 12.0, 0.02, 0.4, 8.0]
TWO_PARAMS = [0.0005, 2e-7, 0.02, 1e-5, 0.01, 1.2, 9.0, 0.6, 11.0]
# Below 0.001 (never looked up), zeros of both signs, negatives, inside the mu axis [0, 0.05].
COEFFICIENTS = [0.0, -0.0, 1e-9, 0.0005, 0.000999, 0.001, 0.002, 0.0125, 0.02, 0.049, 0.05,
                -0.01, 0.0]


def every_pair(H, W, seed, above_axis=()):
    """Entries naming a coefficient for every qubit of the chip (itself included), one beyond
    the chip inside the 72 of the format (q40), one beyond those (q80) and a duplicated name;
    `above_axis` lists (qubit, other) pairs given 0.08, beyond the table's mu axis."""
    rng = random.Random(seed)
    entries = {}
    for b in range(H * W):
        names = [(f"q{g + 1}", rng.choice(COEFFICIENTS)) for g in range(H * W)]
        names += [("q40", 0.03), ("q80", 0.04), (f"q{(b + 1) % (H * W) + 1}", 0.045)]
        rng.shuffle(names)
        for a, g in above_axis:
            if a == b:
                names.insert(0, (f"q{g + 1}", 0.08))
        entry = C.qubit(anharm=-210 if b % 3 == 1 else -200)
        # Member order as written: json.dumps of a dict would merge the duplicate.
        entry["xy_crosstalk_coef"] = names
        entries[b] = entry
    return entries


def few_neighbours(H, W):
    """Entries naming grid neighbours only, some of them below 0.001; q3 and q8 absent."""
    entries = {}
    for b in range(H * W):
        if b in (2, 7):
            continue
        r, c = divmod(b, W)
        xtalk = {}
        for dr, dc in ((0, 1), (1, 0), (0, -1), (-1, 0)):
            if 0 <= r + dr < H and 0 <= c + dc < W:
                g = (r + dr) * W + c + dc
                xtalk[g] = 0.0004 if (b + g) % 4 == 0 else 0.004 * (1 + (b * g) % 7)
        entries[b] = C.qubit(xtalk=xtalk, anharm=-210 if b % 2 else -200)
    return entries


def write_entries(directory, entries, simulation=None):
    """chipdata.write, with coefficient lists written as objects in list order."""
    def member(key, value):
        if key == "xy_crosstalk_coef" and isinstance(value, list):
            return "{" + ", ".join(f"{json.dumps(k)}: {json.dumps(v)}" for k, v in value) + "}"
        return json.dumps(value)

    def entry_text(e):
        return "{" + ", ".join(f"{json.dumps(k)}: {member(k, v)}" for k, v in e.items()) + "}"

    qpath, xpath = Path(directory) / "qubits.json", Path(directory) / "xtalk.json"
    qpath.write_text("{" + ", ".join(f'"q{i + 1}": {entry_text(e)}'
                                     for i, e in entries.items()) + "}")
    xpath.write_text(json.dumps(simulation or C.sim()))
    return str(qpath), str(xpath)


def assign(chip, seed):
    """Frequencies from each used qubit's allowed list (some left unassigned) and gates below
    each pair, the same for the same seed."""
    rng = random.Random(seed)
    freqs = [rng.choice(q.allow_freq) if q.used and q.allow_freq and rng.random() < 0.9 else -1.0
             for q in chip.qubits]
    chip.assign_qubit_frequencies_full(freqs)
    gates = []
    for k in range(2 * chip.H * chip.W - chip.H - chip.W):
        a, b = chip.from_coupler_idx_to_qubits(k)
        gates.append(min(freqs[a], freqs[b]) - rng.choice([20.0, 35.0, 300.0]))
    chip.assign_coupler_frequencies(gates)


def build(name, directory):
    """The chip named `name`, loaded from files written into `directory`."""
    if name == "every-pair-3x3":
        chip = K.ChipError(3, 3)
        chip.load_file(*write_entries(directory, every_pair(3, 3, seed=1)))
        assign(chip, 0)
    elif name == "every-pair-above-axis-3x3":
        chip = K.ChipError(3, 3)
        chip.load_file(*write_entries(directory, every_pair(3, 3, seed=2, above_axis=[(4, 1)])))
        assign(chip, 0)
    elif name == "few-neighbours-4x3":
        chip = K.ChipError(4, 3)
        chip.load_file(*write_entries(directory, few_neighbours(4, 3)))
        assign(chip, 0)
    elif name == "failed-reload-3x3":
        # Coefficients read again by a load that then found no simulation file: the qubits
        # keep the cells of the first load's assembly, which no longer serve.
        chip = K.ChipError(3, 3)
        chip.load_file(*write_entries(directory, every_pair(3, 3, seed=3)))
        qubits, _ = write_entries(directory, every_pair(3, 3, seed=4))
        try:
            chip.load_file(qubits, str(Path(directory) / "missing.json"))
        except ValueError:
            pass
        assign(chip, 0)
    elif name == "small-1x2":
        entries = {0: C.qubit(xtalk={1: 0.02}),
                   1: C.qubit(allow=[4810, 4800], isolated=[0.002, 0.001], anharm=-210,
                              spectrum=[5000.0, 200.0, 1.0, 0.0, 0.5, 3000.0, 40.0, 0, 0, 0,
                                        5001.0])}
        chip = K.ChipError(1, 2)
        chip.load_file(*write_entries(directory, entries))
        chip.assign_qubit_frequencies([4510.0, 4800.0])
        chip.assign_coupler_frequencies([4470.0])
    elif name == "unloaded-2x2":
        chip = K.ChipError(2, 2)
    else:
        raise KeyError(name)
    return chip


NAMES = ["every-pair-3x3", "every-pair-above-axis-3x3", "few-neighbours-4x3",
         "failed-reload-3x3", "small-1x2", "unloaded-2x2"]


def canonical(value):
    """Results as JSON keeps them: floats as exact hex text, maps as [key, value] lists."""
    if isinstance(value, float):
        return value.hex()
    if isinstance(value, (list, tuple)):
        return [canonical(v) for v in value]
    if isinstance(value, dict):
        return [[k, canonical(v)] for k, v in sorted(value.items())]
    if isinstance(value, (K.InternalStateSingleQubit, K.InternalStateTwoQubit)):
        return [[name, canonical(getattr(value, name))] for name in sorted(dir(type(value)))
                if not name.startswith("_")]
    return value


def outcomes(chip):
    """Both models, plain and detailed, default and given parameters, on the chip's frequencies
    and on two assignments of its own: each result or error, canonical."""
    results = []
    for seed in (None, 1, 2):
        if seed is not None:
            assign(chip, seed)
        for model, params in [(K.single_err_model, SINGLE_PARAMS), (K.twoq_err_model, TWO_PARAMS)]:
            for p in ([], params):
                for detailed in (False, True):
                    try:
                        results.append(["ok", canonical(model(chip, p, detailed))])
                    except (ValueError, RuntimeError, IndexError) as exc:
                        results.append([type(exc).__name__, str(exc)])
    return results


def crosstalk_rows(chip):
    """Each qubit's xy_crosstalk as (length, {index: hex} of the entries that are not +0.0)."""
    return [[len(q.xy_crosstalk), [[g, v.hex()] for g, v in enumerate(q.xy_crosstalk)
                                   if v.hex() != "0x0.0p+0"]] for q in chip.qubits]


def summary(results):
    """Outcomes as the fixture keeps them: each total (or error) in full, and a digest of the
    whole results, breakdowns included."""
    totals = [[kind, value[0] if kind == "ok" else value] for kind, value in results]
    digest = hashlib.sha256(json.dumps(results).encode()).hexdigest()
    return {"totals": totals, "digest": digest}


def encode_state(state):
    return base64.b64encode(zlib.compress(state, 9)).decode("ascii")


def decode_state(text):
    return zlib.decompress(base64.b64decode(text))


def main():
    fixture = {}
    for name in NAMES:
        with tempfile.TemporaryDirectory() as directory:
            chip = build(name, directory)
        state = chip.__getstate__()
        version = int.from_bytes(state[12:16], "little")
        if version != 1:
            sys.exit(f"this module writes version {version}: the file holds states of version 1")
        fixture[name] = {"state": encode_state(state), "xy_crosstalk": crosstalk_rows(chip),
                         **summary(outcomes(chip))}
    FIXTURE.write_text(json.dumps(fixture, indent=1) + "\n")


if __name__ == "__main__":
    main()
