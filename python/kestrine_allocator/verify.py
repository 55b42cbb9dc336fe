"""Checking a result against its chip: the losses it reports are the models' for its
frequencies, with the parameters it records, to the last bit, and it keeps the constraints it
records."""
from __future__ import annotations

import KestrineCore as K

from .api import model_losses
from .chip import AllocationError, AllocationTypeError, Layout, qname
from .constraints import broken_by, constraints_from_dict
from .model import model_params
from .result import AllocationResult


def check_result(result: AllocationResult, chip: K.ChipError) -> list[str]:
    """What is wrong with a result on this chip (nothing: an empty list). The result's
    frequencies are scored again by the model functions with the model parameters it records;
    its losses must be those to the last bit; every used qubit must have a frequency that is
    one of its allowed ones, the result must keep the constraints it records (pins, bands,
    minimum detunings), and a lower bound it records must not exceed its single-qubit loss.
    Leaves the allocation assigned to the chip. Raises AllocationTypeError for arguments that
    are not a result and a chip, AllocationError for a result of another grid."""
    if not isinstance(result, AllocationResult) or not isinstance(chip, K.ChipError):
        raise AllocationTypeError("check_result takes an AllocationResult and a ChipError")
    layout = Layout.of(chip)
    if tuple(result.shape) != layout.shape:
        raise AllocationError(f"the result is an allocation of a {result.shape[0]} x "
                              f"{result.shape[1]} chip; this chip is {layout.shape[0]} x "
                              f"{layout.shape[1]}")
    problems = []
    qubits = chip.qubits
    missing = [qname(i) for i in layout.used if qname(i) not in result.qubits]
    if missing:
        return [f"no idle frequency for {', '.join(missing[:8])}"
                + (f" and {len(missing) - 8} more" if len(missing) > 8 else "")]
    freqs = [result.qubits[qname(i)] for i in layout.used]
    for i, f in zip(layout.used, freqs):
        if f not in qubits[i].allow_freq:
            problems.append(f"{qname(i)} at {f:g} MHz is not one of its allowed frequencies")
    recorded = result.params
    params = model_params(list(recorded.get("single_qubit", ())),
                          list(recorded.get("two_qubit", ())))
    gates = None
    if result.losses.two_qubit is not None:
        gates = [result.couplers.get(k, -1.0) for k in range(len(layout.pairs))]
    try:
        single, two = model_losses(chip, freqs, gates, params=params)
    except RuntimeError as exc:
        return [*problems, f"the models reject the allocation: {exc}"]
    if single != result.losses.single_qubit:
        problems.append(f"single-qubit loss {result.losses.single_qubit!r} reported, "
                        f"{single!r} by the model")
    if gates is not None and two != result.losses.two_qubit:
        problems.append(f"two-qubit loss {result.losses.two_qubit!r} reported, {two!r} by the "
                        "model")
    if result.bound is not None and result.bound.loss > single:
        problems.append(f"the certified lower bound {result.bound.loss!r} exceeds the "
                        f"single-qubit loss {single!r} by the model")
    if result.constraints:
        rules = constraints_from_dict(result.constraints, "the result's constraints")
        pins = {n: f for n, f in rules.pins.items() if f is not None}
        problems += broken_by(rules, result.qubits, pins, layout, [q.anharm for q in qubits])
    return problems
