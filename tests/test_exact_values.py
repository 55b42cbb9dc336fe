"""Recorded totals of the sample chip: any change to a single bit of a result fails here.

The values were recorded once the models agreed bit for bit with the pure-Python oracle
(tests/reference_model.py). A deliberate change of arithmetic must re-record them.
"""
import pytest

import KestrineCore as K

import chipdata as C


def idle_frequencies(chip, kind):
    """Deterministic idle frequencies, one per qubit of the sample chip (all are used)."""
    out = []
    for i, q in enumerate(chip.qubits):
        allowed = q.allow_freq
        if kind == "stride":
            out.append(allowed[(7 * i) % len(allowed)])
        elif kind == "middle":
            out.append(allowed[len(allowed) // 2])
        else:  # half a unit off an allowed frequency: never allowed, always penalised
            out.append(allowed[(5 * i) % len(allowed)] + 0.5)
    return out


def gate_frequencies(chip):
    """30 below the lower idle frequency of each pair, as the sample chip was designed."""
    f = [q.frequency for q in chip.qubits]
    return [min(f[a], f[b]) - 30.0 for a, b in map(chip.from_coupler_idx_to_qubits, range(126))]


@pytest.fixture(scope="module")
def chip():
    chip = K.ChipError(12, 6)
    chip.load_file(C.SAMPLE_QUBITS, C.SAMPLE_XTALK)
    return chip


# (kind of idle frequencies, single-qubit total, two-qubit total), totals as float.hex.
RECORDED_TOTALS = [
    ("stride", "0x1.76b1b433b8387p+0", "0x1.f76b71d2f5ca8p+2"),
    ("middle", "0x1.dba05ca7e9ed7p+0", "0x1.581f26270866bp+3"),
    ("half-off", "0x1.259243668561bp+6", "0x1.f6e5188abd0f0p+2"),
]


@pytest.mark.parametrize("kind, single, two", RECORDED_TOTALS)
def test_sample_chip_totals(chip, kind, single, two):
    chip.assign_qubit_frequencies(idle_frequencies(chip, kind))
    chip.assign_coupler_frequencies(gate_frequencies(chip))
    for detailed in (False, True):
        assert K.single_err_model(chip, [], detailed)[0] == float.fromhex(single)
        assert K.twoq_err_model(chip, [], detailed)[0] == float.fromhex(two)
