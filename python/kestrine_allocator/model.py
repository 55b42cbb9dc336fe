"""The model parameters a lab has fitted: the single- and two-qubit models' parameter lists,
passed to every evaluation of a run (empty: the module's defaults)."""
from __future__ import annotations

import math
from collections.abc import Sequence
from dataclasses import dataclass

from .chip import AllocationError, AllocationTypeError

# How many parameters each model reads (a longer list is accepted; the rest is not read), and
# the module's defaults, for the documentation and the result's record.
SINGLE_QUBIT_PARAMS = 8
TWO_QUBIT_PARAMS = 9


@dataclass(frozen=True)
class ModelParams:
    """The parameter lists of the single-qubit and the two-qubit model; an empty one stands for
    the module's defaults."""

    single: tuple[float, ...] = ()
    two: tuple[float, ...] = ()

    @property
    def record(self) -> dict[str, tuple[float, ...]]:
        """As a result records them: only the lists given."""
        out = {}
        if self.single:
            out["single_qubit"] = self.single
        if self.two:
            out["two_qubit"] = self.two
        return out


def number_list(name: str, values: object) -> list[float]:
    """A list of finite numbers (bools are not numbers). Raises AllocationTypeError for what
    is not a list of numbers, AllocationError for a number that is not finite."""
    if isinstance(values, (str, bytes)) or not isinstance(values, Sequence):
        raise AllocationTypeError(f"{name} must be a list of numbers, got {values!r}")
    out = []
    for v in values:
        if isinstance(v, bool) or not isinstance(v, (int, float)):
            raise AllocationTypeError(f"{name} must be a list of numbers, got {v!r} among them")
        if not math.isfinite(v):
            raise AllocationError(f"{name} must be finite numbers, got {v!r} among them")
        out.append(float(v))
    return out


def parse_numbers(text: str) -> list[float]:
    """Numbers joined by commas, as the command takes them ("0.0004,1e-7,..."). Raises
    AllocationError for anything else."""
    try:
        return [float(v) for v in text.split(",") if v.strip()]
    except ValueError:
        raise AllocationError(f"{text!r} is not numbers joined by commas") from None


def _param_list(name: str, values: object, least: int) -> tuple[float, ...]:
    if values is None:
        return ()
    out = number_list(name, values)
    if out and len(out) < least:
        raise AllocationError(f"{name}: the model reads {least} parameters, got {len(out)}")
    return tuple(out)


def model_params(single: object = None, two: object = None) -> ModelParams:
    """The two parameter lists checked: lists of finite numbers, each empty (the defaults) or as
    long as its model reads. Raises AllocationTypeError or AllocationError."""
    return ModelParams(_param_list("single_params", single, SINGLE_QUBIT_PARAMS),
                       _param_list("two_params", two, TWO_QUBIT_PARAMS))
