"""Constraints a calibration engineer puts on an allocation: qubits pinned at a frequency,
frequency bands no qubit (or no named qubit) may idle in, and minimum detunings between
neighbours (nearest and next-nearest) and between a qubit and a neighbour's second transition
(its idle frequency plus its anharmonicity). They are hard rules: pins and bands narrow each
qubit's allowed frequencies before the search, and the detunings are rules the evaluators'
deltas and search kernels keep (a frequency that breaks one scores +inf and is never taken).

They come from the command (--pin, --forbid), from a constraints file (TOML or JSON) or from the
API as one Constraints record; every form is checked with an error that names what is wrong."""
from __future__ import annotations

import json
import math
import os
import tomllib
from collections.abc import Mapping, Sequence
from dataclasses import dataclass, field
from pathlib import Path
from typing import Any

import numpy as np
import numpy.typing as npt

from .chip import AllocationError, AllocationTypeError, Layout, name_list, qindex, qname
from .collisions import neighbour_pairs
from .model import ModelParams, model_params

Floats = npt.NDArray[np.float64]


@dataclass(frozen=True)
class Band:
    """A forbidden band [low, high] in MHz (both ends forbidden), for every qubit or for the
    qubits named."""

    low: float
    high: float
    qubits: tuple[str, ...] | None = None

    def describe(self) -> str:
        """The band as written on the command line: "q3,q4:4500-4700", or "4500-4700" for
        every qubit."""
        where = "" if self.qubits is None else f"{','.join(self.qubits)}:"
        return f"{where}{self.low:g}-{self.high:g}"


@dataclass(frozen=True)
class Constraints:
    """Pinned qubits (name to MHz; None holds the qubit at the start's frequency) and forbidden
    bands; with the model parameters when they come from a constraints file."""

    pins: dict[str, float | None] = field(default_factory=dict)
    bands: tuple[Band, ...] = ()
    params: ModelParams = ModelParams()
    min_detuning: float = 0.0            # MHz between neighbours' idle frequencies
    min_anharmonic_detuning: float = 0.0  # MHz from a neighbour's second transition

    @property
    def empty(self) -> bool:
        """Whether there is no rule at all: no pin, band or minimum detuning."""
        return (not self.pins and not self.bands and not self.min_detuning
                and not self.min_anharmonic_detuning)

    @property
    def pairwise(self) -> bool:
        return bool(self.min_detuning or self.min_anharmonic_detuning)

    def summary(self) -> str:
        """The rules on one line, as the summary shows them."""
        parts = []
        if self.pins:
            parts.append("pinned " + name_list(
                n if f is None else f"{n}={f:g}" for n, f in self.pins.items()))
        if self.bands:
            parts.append("forbidden " + name_list(b.describe() for b in self.bands) + " MHz")
        if self.min_detuning:
            parts.append(f"neighbours at least {self.min_detuning:g} MHz apart")
        if self.min_anharmonic_detuning:
            parts.append(f"at least {self.min_anharmonic_detuning:g} MHz from a neighbour's "
                         "second transition")
        return "; ".join(parts) or "none"

    def to_dict(self) -> dict[str, Any]:
        """As a result records them (plain JSON; read back by constraints_from_dict)."""
        return {"pins": dict(self.pins),
                "forbid": [{"low": b.low, "high": b.high,
                            "qubits": None if b.qubits is None else list(b.qubits)}
                           for b in self.bands],
                "min_detuning": self.min_detuning,
                "min_anharmonic_detuning": self.min_anharmonic_detuning,
                "summary": self.summary()}

    def merged(self, other: Constraints) -> Constraints:
        """These constraints and the other's: pins of the other win, bands add up, the larger
        of each minimum detuning holds."""
        return Constraints({**self.pins, **other.pins}, (*self.bands, *other.bands),
                           other.params if other.params.record else self.params,
                           max(self.min_detuning, other.min_detuning),
                           max(self.min_anharmonic_detuning, other.min_anharmonic_detuning))


def _number(where: str, value: object) -> float:
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise AllocationError(f"{where}: {value!r} is not a frequency in MHz")
    if not (math.isfinite(value) and value >= 0):
        raise AllocationError(f"{where}: {value!r} is not a frequency in MHz")
    return float(value)


def _name(where: str, name: object) -> str:
    if not isinstance(name, str):
        raise AllocationError(f"{where}: {name!r} is not a qubit name such as q12")
    try:
        qindex(name)
    except AllocationError:
        raise AllocationError(f"{where}: {name!r} is not a qubit name such as q12") from None
    return name


def parse_pins(text: str) -> dict[str, float | None]:
    """"q3=4500,q7": q3 held at 4500 MHz, q7 where the start has it."""
    pins: dict[str, float | None] = {}
    for item in (t.strip() for t in text.split(",")):
        if not item:
            continue
        name, _, value = item.partition("=")
        name = _name(f"--pin {item}", name.strip())
        if not value.strip():
            pins[name] = None
            continue
        try:
            number = float(value)
        except ValueError:
            raise AllocationError(f"--pin {item}: {value!r} is not a frequency in MHz") from None
        pins[name] = _number(f"--pin {item}", number)
    if not pins:
        raise AllocationError(f"--pin {text!r} names no qubit (e.g. q3=4500,q7)")
    return pins


def parse_band(text: str) -> Band:
    """"4800-4820" for every qubit, "q12:4600-4650" (or "q12,q13:4600-4650") for those named."""
    names: tuple[str, ...] | None = None
    span = text
    if ":" in text:
        who, span = text.split(":", 1)
        names = tuple(_name(f"--forbid {text}", n.strip()) for n in who.split(",") if n.strip())
    low, sep, high = span.strip().partition("-")
    try:
        band = Band(float(low), float(high), names) if sep else None
    except ValueError:
        band = None
    if band is None:
        raise AllocationError(f"--forbid {text!r} is not LOW-HIGH or QUBITS:LOW-HIGH in MHz "
                              "(e.g. 4800-4820, q12:4600-4650)")
    return _checked_band(f"--forbid {text}", band)


def _checked_band(where: str, band: Band) -> Band:
    low, high = _number(where, band.low), _number(where, band.high)
    if low > high:
        raise AllocationError(f"{where}: the band's low end {low:g} is above its high end "
                              f"{high:g}")
    return Band(low, high, band.qubits)


def constraints_from_dict(doc: object, where: str = "constraints") -> Constraints:
    """Constraints from a document: {"pin": {"q3": 4500, "q7": "start"}, "forbid": ["4800-4820",
    {"low": 4600, "high": 4650, "qubits": ["q12"]}], "single_params": [...], "two_params":
    [...]} ("pins" is read as "pin"). Raises AllocationError naming the key that is wrong."""
    if not isinstance(doc, Mapping):
        raise AllocationError(f"{where}: the constraints must be a table (an object)")
    known = {"pin", "pins", "forbid", "single_params", "two_params", "summary",
             "min_detuning", "min_anharmonic_detuning"}
    unknown = [k for k in doc if k not in known]
    if unknown:
        raise AllocationError(f"{where}: unknown key {unknown[0]!r} (known: pin, forbid, "
                              "min_detuning, min_anharmonic_detuning, single_params, "
                              "two_params)")
    gaps = [_number(f"{where}: {key}", doc.get(key, 0.0))
            for key in ("min_detuning", "min_anharmonic_detuning")]
    pins: dict[str, float | None] = {}
    raw_pins = doc.get("pin", doc.get("pins", {}))
    if not isinstance(raw_pins, Mapping):
        raise AllocationError(f"{where}: pin must be a table of qubit = MHz (or \"start\")")
    for name, value in raw_pins.items():
        at = f"{where}: pin.{name}"
        pins[_name(at, name)] = (None if value is None or value == "start"
                                 else _number(at, value))
    bands = []
    raw_bands = doc.get("forbid", [])
    if not isinstance(raw_bands, Sequence) or isinstance(raw_bands, str):
        raise AllocationError(f"{where}: forbid must be a list of bands")
    for k, item in enumerate(raw_bands):
        at = f"{where}: forbid[{k}]"
        if isinstance(item, str):
            band = parse_band(item)
        elif isinstance(item, Mapping) and {"low", "high"} <= set(item):
            names = item.get("qubits")
            if names is not None and (isinstance(names, str) or not isinstance(names, Sequence)):
                raise AllocationError(f"{at}: qubits must be a list of names")
            band = _checked_band(at, Band(
                item["low"], item["high"],
                None if names is None else tuple(_name(at, n) for n in names)))
        else:
            raise AllocationError(f"{at}: a band is \"LOW-HIGH\", \"QUBITS:LOW-HIGH\" or a table "
                                  "with low, high and optionally qubits")
        bands.append(band)
    try:
        params = model_params(doc.get("single_params"), doc.get("two_params"))
    except AllocationError as exc:
        raise AllocationError(f"{where}: {exc}") from None
    return Constraints(pins, tuple(bands), params, gaps[0], gaps[1])


def parse_detuning(text: str) -> float:
    """A minimum detuning in MHz, 0 or more."""
    try:
        value = float(text)
    except ValueError:
        raise AllocationError(f"{text!r} is not a detuning in MHz") from None
    return _number("the minimum detuning", value)


def load_constraints(path: str | os.PathLike[str]) -> Constraints:
    """A constraints file: TOML (by its .toml suffix) or JSON. Raises FileNotFoundError or
    IsADirectoryError for a path that is not a file, AllocationError naming the line for a file
    that does not parse and the key for one whose values are wrong."""
    p = Path(path)
    if p.is_dir():
        raise IsADirectoryError(21, "the constraints file is a directory", str(p))
    try:
        text = p.read_text(encoding="utf-8")
    except FileNotFoundError:
        raise FileNotFoundError(2, "the constraints file does not exist", str(p)) from None
    except (OSError, UnicodeDecodeError) as exc:
        raise AllocationError(f"cannot read the constraints file {p}: {exc}") from None
    try:
        doc: object = tomllib.loads(text) if p.suffix.lower() == ".toml" else json.loads(text)
    except tomllib.TOMLDecodeError as exc:
        raise AllocationError(f"{p}: not valid TOML ({exc})") from None
    except json.JSONDecodeError as exc:
        raise AllocationError(f"{p}: not valid JSON (line {exc.lineno}, column {exc.colno}: "
                              f"{exc.msg})") from None
    return constraints_from_dict(doc, str(p))


def as_constraints(value: object) -> Constraints:
    """The constraints argument of allocate: None, a Constraints, a mapping as in a constraints
    file, or the path of one."""
    if value is None:
        return Constraints()
    if isinstance(value, Constraints):
        return value
    if isinstance(value, (str, os.PathLike)):
        return load_constraints(value)
    if isinstance(value, Mapping):
        return constraints_from_dict(value)
    raise AllocationTypeError(f"constraints must be a Constraints, a mapping or the path of a "
                              f"constraints file, got {type(value).__name__}")


def allowed_under(constraints: Constraints, layout: Layout, allow: Sequence[Sequence[float]],
                  start_freqs: Mapping[str, float] | None) -> list[Floats]:
    """Each used qubit's allowed frequencies under the constraints: a pinned qubit keeps only
    its pin, and no frequency inside a band that applies to it is left. Raises AllocationError
    naming the qubit and the rule for a pin that names no used qubit, a pin at a frequency that
    is not one of the qubit's allowed ones (or forbidden), and a qubit left with nothing."""
    used = {qname(i): k for k, i in enumerate(layout.used)}
    for name in [*constraints.pins, *(n for b in constraints.bands for n in b.qubits or ())]:
        if name not in used:
            rows, cols = layout.shape
            raise AllocationError(f"constraints: {name} is not a used qubit of this {rows} x "
                                  f"{cols} chip")
    out = [np.asarray(a, dtype=float) for a in allow]
    for name, pin in constraints.pins.items():
        k = used[name]
        if pin is None:
            if start_freqs is None or name not in start_freqs:
                raise AllocationError(f"constraints: {name} is pinned at the start's frequency, "
                                      "but there is no start holding it")
            pin = start_freqs[name]
        if pin not in out[k]:
            raise AllocationError(f"constraints: {name} is pinned at {pin:g} MHz, which is not "
                                  "one of its allowed frequencies")
        out[k] = np.array([pin])
    for name, k in used.items():
        keep = np.ones(len(out[k]), dtype=bool)
        for band in constraints.bands:
            if band.qubits is None or name in band.qubits:
                keep &= ~((out[k] >= band.low) & (out[k] <= band.high))
        if not keep.all():
            rules = [b.describe() for b in constraints.bands
                     if b.qubits is None or name in b.qubits]
            if not keep.any():
                what = (f"its pin at {out[k][0]:g} MHz" if name in constraints.pins
                        else f"each of its {len(keep)} allowed frequencies")
                raise AllocationError(f"constraints: {name} has no frequency left: {what} "
                                      f"lies in the forbidden band {name_list(rules)} MHz")
            out[k] = out[k][keep]
    return out


def exclusion_rows(constraints: Constraints, layout: Layout,
                   anharm: Sequence[float]) -> npt.NDArray[np.float64]:
    """The minimum detunings as the evaluators' exclusion rows (index, other, offset, gap), by
    position among the used qubits, for every ordered pair of used nearest and next-nearest
    neighbours; `anharm` is each qubit's anharmonicity by qubit index. Empty without such
    rules."""
    position = {i: k for k, i in enumerate(layout.used)}
    rows: list[tuple[float, float, float, float]] = []
    for i, j, _ in neighbour_pairs(layout.shape):
        if i not in position or j not in position:
            continue
        for a, b in ((i, j), (j, i)):
            ka, kb = position[a], position[b]
            if constraints.min_detuning:
                rows.append((ka, kb, 0.0, constraints.min_detuning))
            if constraints.min_anharmonic_detuning:
                # a away from b's second transition, and b's frequency away from a's: for a
                # frequency f of a, |f - (f_b + anharm_b)| and |f_b - (f + anharm_a)|.
                rows.append((ka, kb, float(anharm[b]), constraints.min_anharmonic_detuning))
                rows.append((ka, kb, -float(anharm[a]), constraints.min_anharmonic_detuning))
    return np.array(rows, dtype=float).reshape(-1, 4)


def breaks_rows(freqs: npt.NDArray[np.float64], rows: npt.NDArray[np.float64]
                ) -> npt.NDArray[np.bool_]:
    """For assignments (one per row of freqs, one frequency per used qubit) whether each breaks
    an exclusion row, as the evaluators judge it."""
    f = np.atleast_2d(freqs)
    if not len(rows):
        return np.zeros(len(f), dtype=bool)
    k, other = rows[:, 0].astype(int), rows[:, 1].astype(int)
    partner = f[:, other]
    near = np.abs(f[:, k] - (partner + rows[:, 2])) < rows[:, 3]
    return np.asarray((near & (partner >= 0)).any(axis=1))


def broken_by(constraints: Constraints, qubits: Mapping[str, float],
              pins: Mapping[str, float], layout: Layout | None = None,
              anharm: Sequence[float] = ()) -> list[str]:
    """What an allocation breaks (each a line; none when it keeps every rule): `pins` gives
    each pinned qubit's frequency as resolved for the run; the detunings are checked on the
    layout's neighbours, with `anharm` by qubit index."""
    broken = [f"{n} at {qubits.get(n)!r} MHz, pinned at {f:g}" for n, f in pins.items()
              if qubits.get(n) != f]
    for band in constraints.bands:
        for n, f in qubits.items():
            if (band.qubits is None or n in band.qubits) and band.low <= f <= band.high:
                broken.append(f"{n} at {f:g} MHz, in the forbidden band {band.describe()}")
    if layout is not None and constraints.pairwise:
        for i, j, relation in neighbour_pairs(layout.shape):
            a, b = qname(i), qname(j)
            if a not in qubits or b not in qubits:
                continue
            fa, fb = qubits[a], qubits[b]
            if abs(fa - fb) < constraints.min_detuning:
                broken.append(f"{a} and {b}, {relation} neighbours, {abs(fa - fb):g} MHz apart")
            for x, fx, y, fy in ((a, fa, b, fb), (b, fb, a, fa)):
                second = fy + anharm[qindex(y)]
                if abs(fx - second) < constraints.min_anharmonic_detuning:
                    broken.append(f"{x} {abs(fx - second):g} MHz from {y}'s second "
                                  "transition")
    return broken
