"""The result of an allocation: a frozen record of plain data that reads and writes the JSON file
of the allocation program, and whose repr is the summary a physicist wants.

Reading a document checks every field (type, range, and that each qubit and coupler it names is
one of its grid's) before anything is made from it, in time that follows the document's size,
never the grid's: a coupler's qubits are worked out from its id, so a result of a large grid
with a few qubits reads, prints and writes as fast as a small one."""
from __future__ import annotations

import base64
import errno
import html
import importlib
import itertools
import json
import math
import numbers
import os
import re
import stat
from collections.abc import Iterator, Mapping, Sequence
from dataclasses import dataclass, field, fields
from typing import TYPE_CHECKING, Any, NoReturn

from . import exports
from .bound import CLUSTERS, CertifiedBound, certified_gap
from .chip import MAX_GRID_QUBITS, AllocationError, coupler_pairs, name_list, qindex, qname
from .collisions import KINDS, Collision
from .model import SINGLE_QUBIT_PARAMS, TWO_QUBIT_PARAMS
from .outputs import write_text_atomically

if TYPE_CHECKING:
    from pathlib import Path

Trace = tuple[tuple[float, float], ...]
N_WORST = 5
N_COLLISIONS = 3   # near-collisions of each kind the summary lists
# The notebook view draws the picture of grids up to this size (larger ones take seconds).
PICTURE_MAX_QUBITS = 10_000
# The lowest single-qubit loss known for the sample chip (this program, --seed 113
# --sweeps 20000, before its searches ran in the native kernels).
SAMPLE_BEST_KNOWN = 4.7314e-3

SINGLE_QUBIT_TERMS = ("isolated", "xy_crosstalk", "residual", "allocate_fail")
TWO_QUBIT_TERMS = ("T1", "T2", "pulse_distortion", "xtalk_spectator", "xtalk_parallel")
# The model parameter lists a result records, with the number of values each model reads.
PARAM_LISTS = {"single_qubit": SINGLE_QUBIT_PARAMS, "two_qubit": TWO_QUBIT_PARAMS}
# The units of the JSON document's numbers, written beside them for whoever reads the file.
UNITS = {"frequency": "MHz", "error": "probability per gate or idle period", "time": "s"}

# A result may describe no larger grid than a chip may have (MAX_GRID_QUBITS). Reading never
# lists a grid's couplers, but what draws a result (and `pairs`) does.
# The largest file load reads: about a complete result of a chip of 1.5 million qubits.
MAX_RESULT_BYTES = 512 * 2**20
# Arrays and objects nest at most this deep (a result nests 5 deep): the text is scanned before
# it is parsed, so that a hostile document never reaches the parser's recursion.
MAX_JSON_DEPTH = 64
# An integer literal with more digits than this can be no field's value (ids and seeds are far
# shorter): it is never converted, which would cost time quadratic in its length.
MAX_INT_DIGITS = 30


def n_couplers(shape: tuple[int, int]) -> int:
    """The number of couplers of a rows x cols grid: one between each pair of neighbours."""
    rows, cols = shape
    return rows * (cols - 1) + (rows - 1) * cols


def coupler_qubits(shape: tuple[int, int], k: int) -> tuple[int, int]:
    """The two qubit indices of coupler k of a rows x cols grid, as coupler_pairs(shape)[k] but
    without listing the grid. Raises AllocationError for an id that is not one of its couplers."""
    rows, cols = shape
    if isinstance(k, bool) or not isinstance(k, int) or not 0 <= k < n_couplers(shape):
        raise AllocationError(f"{k!r} is not a coupler of the {rows} x {cols} grid")
    # Each row but the last holds cols - 1 couplers to the right, then cols below.
    row, offset = divmod(k, 2 * cols - 1)
    if offset < cols - 1:
        first = row * cols + offset
        return first, first + 1
    first = row * cols + offset - (cols - 1)
    return first, first + cols


def _forward_couplers(shape: tuple[int, int], i: int) -> Iterator[tuple[int, int]]:
    """(coupler id, neighbour) of qubit i's couplers to its right and lower neighbours."""
    rows, cols = shape
    row, col = divmod(i, cols)
    block = row * (2 * cols - 1)
    if col < cols - 1:
        yield block + col, i + 1
    if row < rows - 1:
        yield block + cols - 1 + col, i + cols


def _fmt(value: float | None, spec: str = ".4e") -> str:
    return "-" if value is None else format(value, spec)


@dataclass(frozen=True, repr=False)
class Losses:
    """Losses as the module defines them: mean error per used qubit, or per coupler."""

    #: The single-qubit loss of the allocation (None: no idle frequencies were found).
    single_qubit: float | None
    #: The two-qubit loss of the allocation (None: the coupler search did not finish).
    two_qubit: float | None
    #: The single-qubit loss where the idle-frequency search started.
    single_qubit_start: float | None
    #: The two-qubit loss where the coupler search started.
    two_qubit_start: float | None
    #: The mean single-qubit loss of random assignments, uniform in each qubit's range.
    random_baseline: float | None
    #: The same, uniform among each qubit's allowed frequencies.
    random_allowed_baseline: float | None
    #: The single-qubit model's total (the sum of the errors: loss times the used qubits).
    single_qubit_total: float | None = None
    #: The two-qubit model's total (loss times the couplers).
    two_qubit_total: float | None = None

    def __repr__(self) -> str:
        known = ", ".join(f"{f.name}={getattr(self, f.name):.4e}" for f in fields(self)
                          if getattr(self, f.name) is not None)
        return f"Losses({known})"


@dataclass(frozen=True, repr=False)
class Restart:
    """One independent restart of the search: its seed, its losses and how they fell."""

    #: The seed of the restart's numpy.random.default_rng.
    seed: int
    #: Its single-qubit loss (None: its idle-frequency search failed).
    single_qubit: float | None
    #: Its two-qubit loss (None: its coupler search failed or did not run).
    two_qubit: float | None
    #: (heat-bath sweeps, best single-qubit loss so far), thinned to a few hundred points.
    single_qubit_trace: Trace = ()
    #: (coupler descent passes, two-qubit loss).
    two_qubit_trace: Trace = ()
    #: Wall time of each stage in seconds ("qubit_search", "coupler_search", "joint_polish").
    seconds: dict[str, float] = field(default_factory=dict)
    #: What stopped it, naming the stage and the seed (None: it ran to its end).
    error: str | None = None

    def __repr__(self) -> str:
        failed = "" if self.error is None else f", error={self.error!r}"
        return (f"Restart(seed={self.seed}, single_qubit={_fmt(self.single_qubit)}, "
                f"two_qubit={_fmt(self.two_qubit)}, {sum(self.seconds.values()):.1f} s{failed})")


@dataclass(frozen=True)
class Changes:
    """How a result started from a previous one differs from it.

    previous_qubits holds the start's idle frequency of each qubit in `qubits` that the start
    had; previous_couplers the start's gate frequency of each coupler in `couplers`, -1.0 where
    the start had none."""

    #: The qubits whose idle frequency changed.
    qubits: tuple[str, ...]
    #: The couplers whose gate frequency changed.
    couplers: tuple[int, ...]
    #: The previous allocation's single-qubit loss on this chip.
    single_qubit_before: float
    #: The previous allocation's two-qubit loss on this chip.
    two_qubit_before: float
    #: The qubits re-optimised (None: all of them).
    free: tuple[str, ...] | None = None
    #: The qubits asked for, before the radius added their neighbours.
    requested: tuple[str, ...] = ()
    #: The Manhattan distance around the requested qubits that was freed too.
    radius: int = 0
    #: The start's idle frequency of each qubit in `qubits` that the start had.
    previous_qubits: dict[str, float] = field(default_factory=dict)
    #: The start's gate frequency of each coupler in `couplers` (-1.0: the start had none).
    previous_couplers: dict[int, float] = field(default_factory=dict)


def _ranked(errors: Mapping[Any, float], n: int) -> list[Any]:
    return sorted(errors, key=lambda k: errors[k], reverse=True)[:n]


@dataclass(frozen=True, repr=False)
class AllocationResult:
    """An allocation of a chip's idle and gate frequencies, with its losses and how it was found.

    Frequencies in MHz. Qubits are named as in the data files (q1 is index 0, row by row);
    couplers by their id (the module's numbering: row by row, right neighbours, then those
    below). `couplers` holds the assigned couplers only; `unassigned_couplers` those between
    two used qubits that have no gate frequency the model accepts (or that a partial result
    does not reach). `error` is set when a stage failed, `interrupted` (the stage: "idle-frequency
    search" or "coupler search") when the run was stopped before its end: the fields then hold
    what was found before it. `warnings` are what the user must see about the run (data files
    that cover less than the grid, a start made from other data files, ...).

    `coupler_terms` holds each scored coupler's two-qubit terms (named as TWO_QUBIT_TERMS),
    `collisions` the near-collisions of the allocation (collisions.find_collisions),
    `provenance` where and how it was made (exports.make_provenance). The run's objective was
    the single-qubit loss plus `two_qubit_weight` times the two-qubit loss (0: the idle
    frequencies alone); `params` holds the model parameter lists it was given ("single_qubit",
    "two_qubit"; none: the module's defaults) and `constraints` the rules it kept (plain JSON,
    with a one-line "summary"). `bound`, when the run was asked for one, is the certified
    lower bound of the single-qubit loss and the result's gap to it."""

    shape: tuple[int, int]
    qubits: dict[str, float]
    couplers: dict[int, float]
    losses: Losses
    breakdown: dict[str, dict[str, float]]
    qubit_errors: dict[str, float]
    coupler_errors: dict[int, float]
    seed: int
    restarts: tuple[Restart, ...]
    search: dict[str, float]
    unassigned_couplers: tuple[int, ...] = ()
    changed: Changes | None = None
    notes: tuple[str, ...] = ()
    timings: dict[str, float] = field(default_factory=dict)
    data: dict[str, str] | None = None
    sample_chip: bool = False
    error: str | None = None
    interrupted: str | None = None
    warnings: tuple[str, ...] = ()
    coupler_terms: dict[int, dict[str, float]] = field(default_factory=dict)
    collisions: tuple[Collision, ...] = ()
    provenance: dict[str, Any] = field(default_factory=dict)
    two_qubit_weight: float = 0.0
    params: dict[str, tuple[float, ...]] = field(default_factory=dict)
    constraints: dict[str, Any] | None = None
    bound: CertifiedBound | None = None

    # ------------------------------------------------------------------ views --
    @property
    def ok(self) -> bool:
        """Whether the run ended without an error (the allocation may still be interrupted)."""
        return self.error is None

    @property
    def pairs(self) -> tuple[tuple[int, int], ...]:
        """The two qubit indices of every coupler of the chip, by coupler id (a list as long as
        the grid's: coupler_qubits gives one coupler's)."""
        return coupler_pairs(self.shape)

    def coupler_name(self, k: int) -> str:
        """The qubits of coupler k as "q8-q14", the lower first."""
        a, b = coupler_qubits(self.shape, k)
        return f"{qname(a)}-{qname(b)}"

    def worst_qubits(self, n: int = N_WORST) -> list[str]:
        """The n qubits with the largest single-qubit error, worst first."""
        return _ranked(self.qubit_errors, n)

    def worst_couplers(self, n: int = N_WORST) -> list[int]:
        """The n couplers with the largest two-qubit error, worst first."""
        return _ranked(self.coupler_errors, n)

    @property
    def best_restart(self) -> Restart | None:
        """The restart whose seed gave the result (None when no restart finished)."""
        return next((r for r in self.restarts if r.seed == self.seed), None)

    def coupler(self, a: str, b: str) -> int:
        """The id of the coupler between qubits a and b (names such as "q8", in either order).
        Raises AllocationError for names outside the grid or qubits that are not neighbours."""
        for n in (a, b):
            if not isinstance(n, str):
                raise AllocationError(f"{n!r} is not a qubit name such as q1 or q12")
        i, j = sorted(qindex(n) for n in (a, b))
        n_qubits = self.shape[0] * self.shape[1]
        outside = [n for n in (a, b) if qindex(n) >= n_qubits]
        if outside:
            raise AllocationError(f"{outside[0]} is not a qubit of the {self.shape[0]} x "
                                  f"{self.shape[1]} grid (q1 to q{n_qubits})")
        k = next((k for k, other in _forward_couplers(self.shape, i) if other == j), None)
        if k is None:
            raise AllocationError(f"{a} and {b} are not grid neighbours: no coupler joins them")
        return k

    def coupler_frequency(self, a: str, b: str) -> float:
        """The gate frequency (MHz) of the coupler between qubits a and b (see coupler). Raises
        AllocationError for a coupler without one."""
        k = self.coupler(a, b)
        if k not in self.couplers:
            raise AllocationError(f"coupler {k} ({self.coupler_name(k)}) has no gate frequency "
                                  "in this result (unassigned)")
        return self.couplers[k]

    # ---------------------------------------------------------------- tables --
    def to_html(self, path: str | os.PathLike[str], *, title: str | None = None) -> Path:
        """Writes the interactive report of this result: one HTML file that opens offline (see
        report.write_html_report; needs Bokeh, the extra "report"). Returns its path."""
        from .report import write_html_report

        return write_html_report(self, path, title=title)

    def to_csv(self, directory: str | os.PathLike[str]) -> tuple[Path, Path, Path]:
        """Writes qubits.csv, couplers.csv and collisions.csv into `directory` (made when
        missing, only inside the current working directory), each atomically, and returns
        their paths. Numbers are written so that they read back exactly (float(cell)); a value
        not known is an empty cell. Columns: exports.QUBIT_COLUMNS (one row per qubit, with
        previous_frequency_MHz for a qubit a re-allocation moved), exports.COUPLER_COLUMNS (one
        row per coupler between used qubits, an unassigned one without gate frequency) and
        exports.COLLISION_COLUMNS. Raises AllocationError for a directory it cannot write."""
        return exports.write_csv(self, directory)

    def qubit_table(self) -> Any:
        """The rows of qubits.csv as a pandas DataFrame (NaN where a value is not known).
        Raises ImportError when pandas is not installed."""
        return exports.data_frame(exports.QUBIT_COLUMNS, exports.qubit_rows(self))

    def coupler_table(self) -> Any:
        """The rows of couplers.csv as a pandas DataFrame (see qubit_table)."""
        return exports.data_frame(exports.COUPLER_COLUMNS, exports.coupler_rows(self))

    def collision_table(self) -> Any:
        """The rows of collisions.csv as a pandas DataFrame (see qubit_table)."""
        return exports.data_frame(exports.COLLISION_COLUMNS, exports.collision_rows(self))

    def previous_allocation(self) -> tuple[dict[str, float], dict[int, float]]:
        """The idle and gate frequencies of the allocation this result started from, rebuilt
        from this result alone: its frequencies with the changed ones put back (a qubit the
        start did not have and a coupler it left at -1.0 are left out; a qubit of the start
        that this chip no longer uses is not recorded). Raises AllocationError for a result
        that did not start from another, or that does not record the start's frequencies."""
        c = self.changed
        if c is None:
            raise AllocationError("this result did not start from a previous one: there is no "
                                  "previous allocation to rebuild")
        unrecorded = [k for k in c.couplers if k not in c.previous_couplers]
        if unrecorded:
            raise AllocationError(
                "the result does not record the start's gate frequencies of the couplers it "
                f"changed ({name_list(unrecorded)}): it was written before they were kept")
        changed = set(c.qubits)
        qubits = {n: c.previous_qubits.get(n, f) for n, f in self.qubits.items()
                  if n not in changed or n in c.previous_qubits}
        couplers = dict(self.couplers)
        for k in c.couplers:
            couplers[k] = c.previous_couplers[k]
        return qubits, {k: f for k, f in sorted(couplers.items()) if f >= 0}

    # ------------------------------------------------------------------- JSON --
    def _coupler_entry(self, k: int) -> dict[str, Any]:
        a, b = coupler_qubits(self.shape, k)
        return {"id": k, "qubits": [qname(a), qname(b)]}

    def to_dict(self) -> dict[str, Any]:
        """The result as the JSON document of the allocation program (plain data)."""
        doc: dict[str, Any] = {
            "qubits": dict(self.qubits),
            "couplers": [{**self._coupler_entry(k), "frequency": f}
                         for k, f in sorted(self.couplers.items())],
            "losses": {k: v for k, v in vars(self.losses).items()
                       if v is not None or k not in ("single_qubit_total", "two_qubit_total")},
            "breakdown": {k: dict(v) for k, v in self.breakdown.items()},
            "qubit_errors": dict(self.qubit_errors),
            "coupler_errors": [{"id": k, "error": v}
                               for k, v in sorted(self.coupler_errors.items())],
            "coupler_terms": [{"id": k, "terms": dict(v)}
                              for k, v in sorted(self.coupler_terms.items())],
            "seed": self.seed,
            "restarts": [{"seed": r.seed, "single_qubit": r.single_qubit,
                          "two_qubit": r.two_qubit,
                          "single_qubit_trace": [list(p) for p in r.single_qubit_trace],
                          "two_qubit_trace": [list(p) for p in r.two_qubit_trace],
                          "seconds": dict(r.seconds), "error": r.error}
                         for r in self.restarts],
            "search": dict(self.search),
            "shape": list(self.shape),
            "data": None if self.data is None else dict(self.data),
            "unassigned_couplers": [self._coupler_entry(k) for k in self.unassigned_couplers],
            "notes": list(self.notes),
            "timings": dict(self.timings),
            "sample_chip": self.sample_chip,
            "error": self.error,
            "interrupted": self.interrupted,
            "warnings": list(self.warnings),
            "collisions": [{"kind": c.kind, "qubits": list(c.qubits), "coupler": c.coupler,
                            "detuning_mhz": c.detuning_mhz, "detail": c.detail}
                           for c in self.collisions],
            "two_qubit_weight": self.two_qubit_weight,
            "params": {k: list(v) for k, v in self.params.items()},
            "constraints": exports.plain_json(self.constraints, "constraints"),
            "provenance": exports.plain_json(self.provenance, "provenance"),
            "units": dict(UNITS),
        }
        if self.changed is not None:
            c = self.changed
            doc["changed"] = {
                "qubits": list(c.qubits), "couplers": list(c.couplers),
                "losses_before": {"single_qubit": c.single_qubit_before,
                                  "two_qubit": c.two_qubit_before},
                "free": None if c.free is None else list(c.free),
                "requested": list(c.requested), "radius": c.radius,
                "previous_qubits": dict(c.previous_qubits),
                "previous_couplers": [{"id": k, "frequency": f}
                                      for k, f in sorted(c.previous_couplers.items())]}
        if self.bound is not None:
            doc["bound"] = self.bound.to_dict()
        return doc

    @classmethod
    def from_dict(cls, doc: Mapping[str, Any]) -> AllocationResult:
        """A result from its JSON document, including those written before the newer keys
        (traces, timings, unassigned couplers, changes, notes, error, interrupted, warnings,
        the start's frequencies, the coupler terms, collisions, provenance, the two-qubit
        weight, parameters, constraints and the lower bound) existed, and those that wrote
        coupler_errors as an object keyed by the ids' texts. Every field is checked before
        anything is made: AllocationError naming the field for a document that is not an
        allocation result. Keys it does not know (and "units", which it writes) are passed over."""
        try:
            return _read_document(doc)
        except _Invalid as exc:
            raise AllocationError(f"not an allocation result: {exc}") from None

    def to_json(self) -> str:
        """The result file's text: to_dict() as indented JSON, ending in a newline."""
        return json.dumps(self.to_dict(), indent=1) + "\n"

    @classmethod
    def from_json(cls, text: str) -> AllocationResult:
        """A result from the text of its JSON document (see from_dict). Raises AllocationError
        for text longer than MAX_RESULT_BYTES, arrays or objects nested deeper than
        MAX_JSON_DEPTH (found before parsing), text that is not JSON, NaN or Infinity (which
        JSON has not), and numbers no field can hold (integers of more than MAX_INT_DIGITS
        digits, numbers beyond the range of a float): the last two naming the field. Of a key
        given twice in an object the last one counts, as in json.loads."""
        if not isinstance(text, str):
            raise TypeError(f"the JSON text must be a str, got {type(text).__name__}")
        if len(text) > MAX_RESULT_BYTES:
            raise AllocationError(f"not an allocation result: {len(text)} characters, more than "
                                  f"the {MAX_RESULT_BYTES} a result may have")
        _check_depth(text)
        try:
            doc = json.loads(text, parse_int=_parse_int, parse_float=_parse_float,
                             parse_constant=_parse_constant)
        except json.JSONDecodeError as exc:
            raise AllocationError(f"not valid JSON ({exc})") from None
        return cls.from_dict(doc)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the JSON document to path atomically (outputs.write_text_atomically): a write
        that fails leaves the file that was there, and nothing beside it. Missing directories
        are made only inside the current working directory; AllocationError otherwise, or for a
        path that cannot be written."""
        write_text_atomically(path, self.to_json(), "output")

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> AllocationResult:
        """Reads a result written by save (or by the allocation program, of any version).

        Raises FileNotFoundError for a missing file, IsADirectoryError for a directory, and
        AllocationError naming the path for a file that is not a regular file, is larger than
        MAX_RESULT_BYTES (refused before it is read), cannot be read, is not UTF-8 or is not an
        allocation result (see from_json)."""
        where = os.fspath(path)
        try:
            info = os.stat(where)
            if stat.S_ISDIR(info.st_mode):
                raise IsADirectoryError(errno.EISDIR, "the allocation result is a directory, "
                                        "not a file", where)
            if not stat.S_ISREG(info.st_mode):
                raise AllocationError(f"{where}: not a regular file, so not an allocation result")
            if info.st_size > MAX_RESULT_BYTES:
                raise AllocationError(f"{where}: {info.st_size} bytes, more than the "
                                      f"{MAX_RESULT_BYTES} an allocation result may have")
            with open(where, "rb") as stream:
                raw = stream.read(MAX_RESULT_BYTES + 1)
        except FileNotFoundError:
            raise FileNotFoundError(errno.ENOENT, "the allocation result does not exist",
                                    where) from None
        except IsADirectoryError:
            raise
        except OSError as exc:
            raise AllocationError(f"cannot read {where}: {exc.strerror or exc}") from None
        if len(raw) > MAX_RESULT_BYTES:   # it grew since
            raise AllocationError(f"{where}: more than the {MAX_RESULT_BYTES} bytes an "
                                  "allocation result may have")
        try:
            text = raw.decode("utf-8")
        except UnicodeDecodeError as exc:
            raise AllocationError(f"{where}: not UTF-8 text (byte {exc.start} is not UTF-8), "
                                  "so not an allocation result") from None
        try:
            return cls.from_json(text)
        except AllocationError as exc:
            raise AllocationError(f"{where}: {exc}") from None

    # ---------------------------------------------------------------- summary --
    def summary(self) -> str:
        """The losses against the baselines, the effort, what the run was given beyond the
        defaults, the per-term breakdown, the worst qubits and couplers and the near-collisions,
        as the allocation program prints them."""
        lines: list[str] = []
        out = lines.append
        n_restarts = len(self.restarts)
        lo = self.losses
        out(f"Summary (best of {n_restarts} restart{'s' * (n_restarts != 1)}: "
            f"seed {self.seed})")
        lines += self._alerts()
        rows = (("random baseline (uniform in range)", lo.random_baseline, None),
                ("random baseline (allowed freqs)", lo.random_allowed_baseline, None),
                ("start (previous result)" if self.changed else
                 "start (random allowed / -30 MHz)", lo.single_qubit_start, lo.two_qubit_start),
                ("optimised", lo.single_qubit, lo.two_qubit))
        out(f"  {'':34s} {'single-qubit':>13s} {'two-qubit':>13s}")
        for label, one, two in rows:
            if one is not None:
                out(f"  {label:34s} {one:13.4e} " + ("" if two is None else f"{two:13.4e}"))
        if self.qubits:
            out(self._effort_line())
        if self.bound is not None:
            out(f"  {self.bound.describe()}")
        lines += self._coupler_lines()
        if self.sample_chip and lo.single_qubit is not None:
            gap = lo.single_qubit / SAMPLE_BEST_KNOWN - 1
            if gap < 0:
                out(f"  NEW BEST for the sample chip: {lo.single_qubit!r} is below the best "
                    f"single-qubit loss known so far, {SAMPLE_BEST_KNOWN:.4e}")
            else:
                out(f"  {100 * gap:.2f} % above the best single-qubit loss known for the "
                    f"sample chip ({SAMPLE_BEST_KNOWN:.4e})")
        lines += [f"  {line}" for line in self._setting_lines()]
        lines += self._change_lines()

        for title, key, total in (("Single-qubit", "single_qubit", lo.single_qubit_total),
                                  ("Two-qubit", "two_qubit", lo.two_qubit_total)):
            if key in self.breakdown:
                if key == "single_qubit":
                    out("")
                out(f"{title} error model: total {_fmt(total)}")
                lines += [f"  {name:18s} {v:.4e}" for name, v in self.breakdown[key].items()]

        if self.qubit_errors:
            out("")
            out(f"Worst {N_WORST} qubits:")
            out(f"  {'qubit':6s} {'(row, col)':11s} {'freq/MHz':>9s} {'error':>10s}")
            for name in self.worst_qubits():
                row, col = divmod(qindex(name), self.shape[1])
                out(f"  {name:6s} {f'({row}, {col})':11s} {self.qubits[name]:9.0f} "
                    f"{self.qubit_errors[name]:10.3e}")
        if self.coupler_errors:
            out(f"Worst {N_WORST} couplers:")
            out(f"  {'id':>4s} {'qubits':10s} {'freq/MHz':>9s} {'error':>10s}")
            for k in self.worst_couplers():
                out(f"  {k:4d} {self.coupler_name(k):10s} {self.couplers[k]:9.0f} "
                    f"{self.coupler_errors[k]:10.3e}")
        if self.qubits:
            out("")
            out(self._collision_title())
            shown = self._first_collisions()
            lines += [f"  {c.kind:13s} {c.detail}" for c in shown]
            if len(self.collisions) > len(shown):
                out(f"  ... and {len(self.collisions) - len(shown)} more")
        if self.notes:
            out("")
            out("Notes:")
            lines += [f"  - {note}" for note in self.notes]
        if self.error is not None:
            out("")
            out(f"Stopped by an error (the figures above are what was found before it): "
                f"{self.error}")
        return "\n".join(lines)

    def _setting_lines(self) -> list[str]:
        """What the run was given beyond the defaults: the objective, the model parameters and
        the constraints."""
        lines = []
        if self.two_qubit_weight:
            lines.append(f"Objective: single-qubit loss + {self.two_qubit_weight:g} x two-qubit "
                         "loss")
        for key, values in self.params.items():
            if values:
                lines.append(f"Model parameters, {key.replace('_', '-')}: "
                             + ", ".join(f"{v:g}" for v in values))
        if self.constraints is not None:
            described = self.constraints.get("summary")
            lines.append("Constraints: " + (described if isinstance(described, str) else
                                            "recorded (" + name_list(self.constraints) + ")"))
        return lines

    def _first_collisions(self) -> list[Collision]:
        """The first N_COLLISIONS near-collisions of each kind."""
        return [c for kind in KINDS
                for c in [c for c in self.collisions if c.kind == kind][:N_COLLISIONS]]

    def _collision_title(self) -> str:
        if not self.collisions:
            return "Near-collisions: none"
        counts = {kind: sum(c.kind == kind for c in self.collisions) for kind in KINDS}
        return f"Near-collisions: {len(self.collisions)} (" + ", ".join(
            f"{n} {kind}" for kind, n in counts.items() if n) + ")"

    def _alerts(self) -> list[str]:
        """What must not be missed, first thing after the title: a stop, then the warnings."""
        lines = [f"INTERRUPTED during the {self.interrupted}: the best allocation found before "
                 "the stop, not finished by a descent"] if self.interrupted is not None else []
        return lines + [f"WARNING: {text}" for text in self.warnings]

    def _effort_line(self) -> str:
        lo, s = self.losses, self.search
        best = self.best_restart
        seconds = best.seconds if best is not None else {}
        parts = []
        if lo.single_qubit and lo.random_allowed_baseline is not None:
            parts.append(f"single-qubit loss {lo.random_allowed_baseline / lo.single_qubit:.1f}x "
                         "below the random allowed baseline")
        passes = int(s.get("descent_passes", 0))
        effort = (f"{s.get('sweeps', 0):.0f} annealing sweeps ({int(s.get('steps', 0))} steps) "
                  f"and {passes} descent pass{'es' * (passes != 1)}")
        if "qubit_search" in seconds:
            effort += f" in {seconds['qubit_search']:.1f} s"
        if "coupler_passes" in s:
            n = int(s["coupler_passes"])
            effort += f", {n} coupler pass{'es' * (n != 1)}"
            if "coupler_search" in seconds:
                effort += f" in {seconds['coupler_search']:.1f} s"
        parts.append(effort)
        return "  " + "; ".join(parts)

    def _coupler_lines(self) -> list[str]:
        active = len(self.couplers) + len(self.unassigned_couplers)
        if self.losses.two_qubit is None:
            return []
        if active == 0:
            return ["  no coupler joins two used qubits: there is no gate frequency to "
                    "allocate, and the two-qubit loss is 0"]
        if not self.unassigned_couplers:
            return []
        n = len(self.unassigned_couplers)
        window = self.search.get("window")
        within = "" if window is None else f" within +-{window:g} MHz of its start"
        line = (f"  {n} of {active} couplers between used qubits ha{'ve' if n != 1 else 's'} "
                f"no gate frequency the model accepts{within} and stay unassigned (-1): "
                + name_list(f"{k} ({self.coupler_name(k)})" for k in self.unassigned_couplers))
        if not self.couplers:
            line += ("; no gate is scored, so the two-qubit loss is 0 and says nothing about "
                     "the gates")
        return [line]

    def _change_lines(self) -> list[str]:
        c = self.changed
        if c is None:
            return []
        n_active = len(self.couplers) + len(self.unassigned_couplers)
        lines = [f"Started from a previous result: {len(c.qubits)} of {len(self.qubits)} qubits "
                 f"and {len(c.couplers)} of {n_active} couplers changed"]
        if c.free is not None:
            around = "" if not c.radius else \
                f" and the used qubits within {c.radius} grid step{'s' * (c.radius != 1)}"
            lines.append(f"  re-optimised {len(c.free)} qubit{'s' * (len(c.free) != 1)} "
                         f"({name_list(c.requested)}{around}) and the couplers that touch them; "
                         "every other qubit held")
        lines.append(f"  losses before -> after: single-qubit {_fmt(c.single_qubit_before)} -> "
                     f"{_fmt(self.losses.single_qubit)}, two-qubit {_fmt(c.two_qubit_before)} "
                     f"-> {_fmt(self.losses.two_qubit)}")
        if c.qubits:
            lines.append(f"  changed qubits: {name_list(c.qubits)}")
        return ["", *lines]

    def __repr__(self) -> str:
        return self.summary()

    def _repr_html_(self) -> str:
        """The summary as tables, for a notebook, with the picture of the allocation
        (picture.png_bytes) when matplotlib is installed and the grid has at most
        PICTURE_MAX_QUBITS qubits."""
        e = html.escape
        lo = self.losses

        def table(head: list[str], rows: list[list[str]]) -> str:
            cells = "".join(f"<th>{e(h)}</th>" for h in head)
            body = "".join("<tr>" + "".join(f"<td>{e(c)}</td>" for c in row) + "</tr>"
                           for row in rows)
            return f"<table><tr>{cells}</tr>{body}</table>"

        parts = [f"<b>Allocation of a {self.shape[0]} x {self.shape[1]} chip</b> "
                 f"(best of {len(self.restarts)} restart{'s' * (len(self.restarts) != 1)}: "
                 f"seed {self.seed})"]
        for line in self._alerts():
            word, _, rest = line.partition(" ")
            parts.append(f"<p style='color:#b00'><b>{e(word)}</b> {e(rest)}</p>")
        if self.error is not None:
            parts.append(f"<p style='color:#b00'><b>Stopped by an error:</b> {e(self.error)}</p>")
        parts.append(table(["", "single-qubit", "two-qubit"], [
            ["random baseline (allowed freqs)", _fmt(lo.random_allowed_baseline), ""],
            ["start", _fmt(lo.single_qubit_start), _fmt(lo.two_qubit_start)],
            ["optimised", _fmt(lo.single_qubit), _fmt(lo.two_qubit)],
            *([["certified lower bound", _fmt(self.bound.loss), ""]] if self.bound else [])]))
        if self.bound is not None:
            parts.append(f"<p>{e(self.bound.describe())}</p>")
        for key in ("single_qubit", "two_qubit"):
            if key in self.breakdown:
                parts.append(table([f"{key.replace('_', '-')} term", "total"],
                                   [[k, f"{v:.4e}"] for k, v in self.breakdown[key].items()]))
        parts.append(table(["worst qubits", "(row, col)", "freq/MHz", "error"], [
            [n, str(divmod(qindex(n), self.shape[1])), f"{self.qubits[n]:.0f}",
             f"{self.qubit_errors[n]:.3e}"] for n in self.worst_qubits()]))
        parts.append(table(["worst couplers", "qubits", "freq/MHz", "error"], [
            [str(k), self.coupler_name(k), f"{self.couplers[k]:.0f}",
             f"{self.coupler_errors[k]:.3e}"] for k in self.worst_couplers()]))
        if self.qubits:
            parts.append(f"<p>{e(self._collision_title())}</p>")
        if self.collisions:
            parts.append(table(["collision", "qubits", "coupler", "MHz apart", ""], [
                [c.kind, " ".join(c.qubits), "" if c.coupler is None else str(c.coupler),
                 f"{c.detuning_mhz:g}", c.detail] for c in self._first_collisions()]))
        parts += [f"<p>{e(line)}</p>" for line in self._setting_lines()]
        if self.unassigned_couplers:
            parts.append(f"<p>{len(self.unassigned_couplers)} unassigned couplers: "
                         f"{e(name_list(self.unassigned_couplers))}</p>")
        if self.changed is not None:
            parts.append(f"<p>{e(' '.join(self._change_lines()[1].split()))}</p>")
        if self.notes:
            parts.append("<ul>" + "".join(f"<li>{e(n)}</li>" for n in self.notes) + "</ul>")
        picture = _png(self) if self.shape[0] * self.shape[1] <= PICTURE_MAX_QUBITS else None
        if picture is not None:
            parts.append(f"<img src='data:image/png;base64,{base64.b64encode(picture).decode()}' "
                         "alt='the allocation on the chip'>")
        return "\n".join(parts)


def _png(result: AllocationResult) -> bytes | None:
    """The picture of the result as PNG, or None without matplotlib (or a picture module that
    cannot draw one yet)."""
    try:
        draw = getattr(importlib.import_module(".picture", __package__), "png_bytes", None)
        if draw is None:
            return None
        png: bytes = draw(result)
    except ImportError:   # no matplotlib
        return None
    return png


# ------------------------------------------------------------ reading documents --
class _Invalid(Exception):
    """A field of a document that is not what a result holds: the message names it."""


class _BadNumber:
    """A number of the JSON text that no field can hold, kept so that the field it sits in is
    named: an integer literal too long, a literal beyond the range of a float, or NaN and
    Infinity (which are not JSON)."""

    def __init__(self, description: str) -> None:
        self.description = description

    def __repr__(self) -> str:
        return self.description


def _parse_int(text: str) -> int | _BadNumber:
    digits = len(text) - text.startswith("-")
    if digits > MAX_INT_DIGITS:
        return _BadNumber(f"a whole number of {digits} digits")
    return int(text)


def _parse_float(text: str) -> float | _BadNumber:
    value = float(text)
    if math.isfinite(value):
        return value
    return _BadNumber(f"{_clip(text)} (beyond the range of a float)")


def _parse_constant(text: str) -> _BadNumber:
    return _BadNumber(f"{text} (not a JSON number)")


# A JSON string (its closing quote optional, so that an unterminated one is passed over in
# linear time: the parser then rejects it); the brackets, and the table that keeps only them
# (of the characters JSON allows outside strings).
_STRING = re.compile(r'"[^"\\]*(?:\\.[^"\\]*)*"?', re.DOTALL)
_NESTING = {"[": 1, "{": 1, "]": -1, "}": -1}
_BRACKETS_ONLY = str.maketrans("", "", "".join(chr(c) for c in range(128)
                                               if chr(c) not in _NESTING))


def _check_depth(text: str) -> None:
    """Refuses arrays and objects nested deeper than MAX_JSON_DEPTH, by a scan of the text for
    brackets outside strings."""
    if text.count("[") + text.count("{") <= MAX_JSON_DEPTH:
        return
    brackets = _STRING.sub("", text).translate(_BRACKETS_ONLY)
    steps = map(_NESTING.get, brackets, itertools.repeat(0))
    if max(itertools.accumulate(steps), default=0) > MAX_JSON_DEPTH:
        raise AllocationError(f"not an allocation result: arrays and objects nest deeper "
                              f"than {MAX_JSON_DEPTH}")


def _clip(text: str, most: int = 40) -> str:
    return text if len(text) <= most else text[:most] + "..."


def _show(value: Any) -> str:
    """A value of a document, short, for a message (whatever its size)."""
    if value is None or isinstance(value, bool):
        return json.dumps(value)
    if isinstance(value, _BadNumber):
        return value.description
    if isinstance(value, numbers.Integral):
        digits = int(int(value).bit_length() * math.log10(2)) + 1
        return str(int(value)) if digits <= MAX_INT_DIGITS else f"a whole number of {digits} digits"
    if isinstance(value, float):
        return repr(value)
    if isinstance(value, str):
        return json.dumps(_clip(value))
    if isinstance(value, (list, tuple)):
        if len(value) <= 4 and not any(isinstance(v, (list, tuple, Mapping)) for v in value):
            return "[" + ", ".join(_show(v) for v in value) + "]"
        return f"a list of {len(value)} items"
    if isinstance(value, Mapping):
        return "an object"
    return f"a {type(value).__name__}"


_PLAIN_KEY = re.compile(r"[A-Za-z0-9_]{1,40}")
_QUBIT_NAME = re.compile(r"q([1-9][0-9]{0,15})")
_COUPLER_KEY = re.compile(r"0|[1-9][0-9]{0,17}")


def _at(where: str, key: object = None) -> str:
    """The name of a field inside `where` (e.g. qubits.q7), or `where` itself."""
    if key is None:
        return where
    plain = isinstance(key, (str, int)) and _PLAIN_KEY.fullmatch(str(key))
    return f"{where}.{key}" if plain else f"{where}[{_show(key)}]"


def _fail(where: str, problem: str) -> NoReturn:
    raise _Invalid(f"{where}: {problem}" if where else problem)


def _required(obj: Mapping[str, Any], key: str, where: str = "") -> Any:
    if key not in obj:
        _fail(where, f"missing key {key!r}")
    return obj[key]


def _object(value: Any, where: str) -> Mapping[Any, Any]:
    if type(value) is not dict and not isinstance(value, Mapping):
        _fail(where, f"must be an object, got {_show(value)}")
    return value


def _list(value: Any, where: str) -> Sequence[Any]:
    if not isinstance(value, (list, tuple)):
        _fail(where, f"must be a list, got {_show(value)}")
    return value


def _is_whole(value: Any) -> bool:
    # Exact ints first: the abstract class's check costs ten times as much.
    return type(value) is int or (isinstance(value, numbers.Integral)
                                  and not isinstance(value, bool))


def _whole(value: Any, where: str) -> int:
    """A whole number from 0."""
    if not _is_whole(value) or value < 0:
        _fail(where, f"must be a whole number from 0, got {_show(value)}")
    return int(value)


def _finite(value: Any, where: str, key: object = None, *, noun: str = "",
            low: float | None = None, or_none: bool = False) -> float:
    """A finite number (not a bool), from `low` when given; the field is `where`, or its
    `key` (named only when it is wrong)."""
    if type(value) is float:
        if math.isfinite(value) and (low is None or value >= low):
            return value
    elif _is_whole(value) or (isinstance(value, numbers.Real) and not isinstance(value, bool)):
        try:
            number = float(value)
        except OverflowError:
            number = math.inf
        if math.isfinite(number) and (low is None or number >= low):
            return number
    kind = "a finite number" + ("" if low is None else f" from {low:g}") + \
        (" or null" if or_none else "")
    _fail(_at(where, key), f"{noun + ' ' if noun else ''}must be {kind}, got {_show(value)}")


def _opt_finite(value: Any, where: str) -> float | None:
    return None if value is None else _finite(value, where, or_none=True)


def _text(value: Any, where: str) -> str:
    if not isinstance(value, str):
        _fail(where, f"must be a text, got {_show(value)}")
    return str(value)


def _opt_text(value: Any, where: str) -> str | None:
    if value is not None and not isinstance(value, str):
        _fail(where, f"must be a text or null, got {_show(value)}")
    return None if value is None else str(value)


def _texts(value: Any, where: str) -> tuple[str, ...]:
    return tuple(_text(v, f"{where}[{j}]") for j, v in enumerate(_list(value, where)))


def _keys(value: Any, where: str) -> Iterator[tuple[str, Any]]:
    """The items of an object whose keys are texts."""
    for key, item in _object(value, where).items():
        if not isinstance(key, str):
            _fail(where, f"the key {_show(key)} is not a text")
        yield str(key), item


def _numbers(value: Any, where: str) -> dict[str, float]:
    """An object of finite numbers."""
    return {key: _finite(item, where, key) for key, item in _keys(value, where)}


def _trace(value: Any, where: str) -> Trace:
    points = []
    for j, point in enumerate(_list(value, where)):
        if not isinstance(point, (list, tuple)) or len(point) != 2:
            _fail(f"{where}[{j}]", f"must be a pair [x, y], got {_show(point)}")
        points.append((_finite(point[0], f"{where}[{j}][0]"),
                       _finite(point[1], f"{where}[{j}][1]")))
    return tuple(points)


class _Grid:
    """The grid a document describes, to check the qubits and couplers it names."""

    def __init__(self, doc: Mapping[str, Any]) -> None:
        raw = _required(doc, "shape")
        if not (isinstance(raw, (list, tuple)) and len(raw) == 2
                and all(_is_whole(v) and v >= 1 for v in raw)):
            _fail("shape", f"must be two whole numbers from 1, got {_show(raw)}")
        self.shape = rows, cols = int(raw[0]), int(raw[1])
        if rows * cols > MAX_GRID_QUBITS:
            _fail("shape", f"{rows} x {cols} is more than the {MAX_GRID_QUBITS} qubits a "
                           "result may have")
        self.name = f"the {rows} x {cols} grid"
        self.n_qubits = rows * cols
        self.n_couplers = n_couplers(self.shape)

    def qubit(self, name: Any, where: str) -> str:
        """A qubit name of the grid, "q<n>" with n from 1 (as qname writes it)."""
        found = _QUBIT_NAME.fullmatch(name) if isinstance(name, str) else None
        if found is None:
            _fail(where, f"{_show(name)} is not a qubit name such as q1 or q12")
        if int(found.group(1)) > self.n_qubits:
            _fail(where, f"{name} is not a qubit of {self.name} (q1 to q{self.n_qubits})")
        return str(name)

    def qubits(self, value: Any, where: str) -> tuple[str, ...]:
        return tuple(self.qubit(n, f"{where}[{j}]") for j, n in enumerate(_list(value, where)))

    def frequencies(self, value: Any, where: str, noun: str,
                    among: Mapping[str, Any] | set[str] | None = None,
                    among_name: str = "") -> dict[str, float]:
        """An object of qubit names (of `among`, when given) to finite numbers."""
        out: dict[str, float] = {}
        for name, item in _keys(value, where):
            if among is None:
                self.qubit(name, where)
            elif name not in among:
                _fail(where, f"{self.qubit(name, where)} is not in {among_name}")
            out[name] = _finite(item, where, name, noun=noun)
        return out

    def coupler_key(self, key: Any, where: str) -> int:
        """A coupler id written as an object's key ("17"), or given as an int by a caller."""
        if isinstance(key, str) and _COUPLER_KEY.fullmatch(key):
            key = int(key)
        return self.coupler(key, where)

    def coupler(self, value: Any, where: str) -> int:
        """A coupler id of the grid."""
        if not _is_whole(value) or not 0 <= value < self.n_couplers:
            span = f"0 to {self.n_couplers - 1}" if self.n_couplers else "it has none"
            _fail(where, f"{_show(value)} is not a coupler of {self.name} ({span})")
        return int(value)

    def coupler_entries(self, value: Any, where: str,
                        assigned: Mapping[int, float] | None = None) -> dict[int, Any]:
        """Entries {"id": k, "qubits": [a, b], ...} by id (the qubits optional, but the
        coupler's when given): each id once, and none of `assigned` when given."""
        out: dict[int, Any] = {}
        for j, entry in enumerate(_list(value, where)):
            k = entry.get("id") if type(entry) is dict else None
            # The usual entry passes in a few tests; any other is looked at closely.
            if type(k) is not int or not 0 <= k < self.n_couplers or k in out or (
                    assigned is not None and k in assigned):
                k = self._entry_id(entry, f"{where}[{j}]", out, assigned)
            if "qubits" in entry:
                a, b = coupler_qubits(self.shape, k)
                names = entry["qubits"]
                if (list(names) if type(names) is tuple else names) != [f"q{a + 1}",
                                                                        f"q{b + 1}"]:
                    _fail(f"{where}[{j}].qubits", f"coupler {k} joins {qname(a)} and "
                                                  f"{qname(b)}, not {_show(entry['qubits'])}")
            out[k] = entry
        return out

    def _entry_id(self, entry: Any, at: str, seen: Mapping[int, Any],
                  assigned: Mapping[int, float] | None) -> int:
        k = self.coupler(_required(_object(entry, at), "id", at), f"{at}.id")
        if k in seen:
            _fail(f"{at}.id", f"coupler {k} is listed twice")
        if assigned is not None and k in assigned:
            _fail(f"{at}.id", f"coupler {k} is also assigned (in couplers)")
        return k


def _read_restarts(doc: Mapping[str, Any]) -> tuple[int, tuple[Restart, ...]]:
    restarts = []
    for j, entry in enumerate(_list(_required(doc, "restarts"), "restarts")):
        at = f"restarts[{j}]"
        r = _object(entry, at)
        restarts.append(Restart(
            _whole(_required(r, "seed", at), f"{at}.seed"),
            _opt_finite(r.get("single_qubit"), f"{at}.single_qubit"),
            _opt_finite(r.get("two_qubit"), f"{at}.two_qubit"),
            _trace(r.get("single_qubit_trace", ()), f"{at}.single_qubit_trace"),
            _trace(r.get("two_qubit_trace", ()), f"{at}.two_qubit_trace"),
            _numbers(r.get("seconds", {}), f"{at}.seconds"),
            _opt_text(r.get("error"), f"{at}.error")))
    if not restarts:
        _fail("restarts", "must list at least one restart, got none")
    seed = _whole(_required(doc, "seed"), "seed")
    if all(r.seed != seed for r in restarts):
        _fail("seed", f"{seed} is not the seed of a restart (those are "
                      f"{name_list(r.seed for r in restarts)})")
    return seed, tuple(restarts)


def _read_changes(value: Any, grid: _Grid, qubits: Mapping[str, float]) -> Changes:
    c = _object(value, "changed")
    changed_qubits = grid.qubits(_required(c, "qubits", "changed"), "changed.qubits")
    for j, name in enumerate(changed_qubits):
        if name not in qubits:
            _fail(f"changed.qubits[{j}]", f"{name} is not in qubits")
    changed_couplers = tuple(grid.coupler(k, f"changed.couplers[{j}]") for j, k in
                             enumerate(_list(_required(c, "couplers", "changed"),
                                             "changed.couplers")))
    before = _object(_required(c, "losses_before", "changed"), "changed.losses_before")
    free = c.get("free")
    previous_couplers = {}
    among = set(changed_couplers)
    entries = grid.coupler_entries(c.get("previous_couplers", ()), "changed.previous_couplers")
    for j, (k, entry) in enumerate(entries.items()):
        at = f"changed.previous_couplers[{j}]"
        if k not in among:
            _fail(f"{at}.id", f"coupler {k} is not in changed.couplers")
        f = _finite(_required(entry, "frequency", at), f"{at}.frequency", noun="the frequency")
        if f < 0 and f != -1.0:
            _fail(f"{at}.frequency", f"the frequency must be -1 (none) or from 0, got {f!r}")
        previous_couplers[k] = f
    return Changes(
        qubits=changed_qubits, couplers=changed_couplers,
        single_qubit_before=_finite(_required(before, "single_qubit", "changed.losses_before"),
                                    "changed.losses_before.single_qubit"),
        two_qubit_before=_finite(_required(before, "two_qubit", "changed.losses_before"),
                                 "changed.losses_before.two_qubit"),
        free=None if free is None else grid.qubits(free, "changed.free"),
        requested=grid.qubits(c.get("requested", ()), "changed.requested"),
        radius=_whole(c.get("radius", 0), "changed.radius"),
        previous_qubits=grid.frequencies(c.get("previous_qubits", {}), "changed.previous_qubits",
                                         "the frequency", set(changed_qubits), "changed.qubits"),
        previous_couplers=previous_couplers)


def _assigned_entries(value: Any, where: str, grid: _Grid,
                      couplers: Mapping[int, float]) -> Iterator[tuple[str, int, Any]]:
    """(where, id, entry) of each entry {"id": k, ...} of a list about assigned couplers."""
    for j, (k, entry) in enumerate(grid.coupler_entries(value, where).items()):
        at = f"{where}[{j}]"
        if k not in couplers:
            _fail(f"{at}.id", f"coupler {k} is not assigned (not in couplers)")
        yield at, k, entry


def _read_coupler_errors(value: Any, grid: _Grid,
                         couplers: Mapping[int, float]) -> dict[int, float]:
    """[{"id": k, "error": e}, ...], or as written before: an object keyed by the ids' texts."""
    if isinstance(value, (list, tuple)):
        return {k: _finite(_required(entry, "error", at), f"{at}.error", noun="the error")
                for at, k, entry in _assigned_entries(value, "coupler_errors", grid, couplers)}
    out: dict[int, float] = {}
    for key, item in _object(value, "coupler_errors").items():
        k = grid.coupler_key(key, "coupler_errors")
        if k not in couplers:
            _fail("coupler_errors", f"coupler {k} is not assigned (not in couplers)")
        if k in out:
            _fail("coupler_errors", f"coupler {k} is listed twice")
        out[k] = _finite(item, "coupler_errors", k)
    return out


def _read_terms(value: Any, where: str) -> dict[str, float]:
    terms = _numbers(value, where)
    unknown = [name for name in terms if name not in TWO_QUBIT_TERMS]
    if unknown:
        _fail(where, f"{_show(unknown[0])} is not a two-qubit term ({', '.join(TWO_QUBIT_TERMS)})")
    return terms


def _read_collisions(value: Any, grid: _Grid) -> tuple[Collision, ...]:
    found = []
    for j, entry in enumerate(_list(value, "collisions")):
        at = f"collisions[{j}]"
        c = _object(entry, at)
        kind = _text(_required(c, "kind", at), f"{at}.kind")
        if kind not in KINDS:
            _fail(f"{at}.kind", f"{_show(kind)} is not a kind of collision ({', '.join(KINDS)})")
        coupler = c.get("coupler")
        found.append(Collision(
            kind, grid.qubits(_required(c, "qubits", at), f"{at}.qubits"),
            None if coupler is None else grid.coupler(coupler, f"{at}.coupler"),
            _finite(_required(c, "detuning_mhz", at), f"{at}.detuning_mhz", low=0.0),
            _text(_required(c, "detail", at), f"{at}.detail")))
    return tuple(found)


def _read_params(value: Any) -> dict[str, tuple[float, ...]]:
    out = {}
    for key, item in _keys(value, "params"):
        if key not in PARAM_LISTS:
            _fail("params", f"{_show(key)} is not a model's list ({', '.join(PARAM_LISTS)})")
        at = _at("params", key)
        numbers = tuple(_finite(v, f"{at}[{j}]") for j, v in enumerate(_list(item, at)))
        if numbers and len(numbers) < PARAM_LISTS[key]:
            _fail(at, f"the model reads {PARAM_LISTS[key]} parameters, got {len(numbers)}")
        out[key] = numbers
    return out


def _flag(value: Any, where: str) -> bool:
    if not isinstance(value, bool):
        _fail(where, f"must be true or false, got {_show(value)}")
    return value


def _read_bound(value: Any, losses: Losses) -> CertifiedBound:
    b = _object(value, "bound")
    bound = _finite(_required(b, "loss", "bound"), "bound.loss")
    single = losses.single_qubit
    if single is not None and bound > single:
        _fail("bound.loss", f"a lower bound of the single-qubit loss, {bound!r}, cannot exceed "
                            f"that loss ({single!r})")
    gap, expected = _opt_finite(b.get("gap"), "bound.gap"), certified_gap(single, bound)
    if gap != expected:
        _fail("bound.gap", f"must be the result's gap to the bound, {_show(expected)}, got "
                           f"{_show(gap)}")
    clusters = _text(_required(b, "clusters", "bound"), "bound.clusters")
    if clusters not in CLUSTERS:
        _fail("bound.clusters", f"{_show(clusters)} is not a relaxation ({', '.join(CLUSTERS)})")
    return CertifiedBound(
        bound, gap, _finite(_required(b, "seconds", "bound"), "bound.seconds", low=0.0),
        _whole(_required(b, "iterations", "bound"), "bound.iterations"), clusters,
        _trace(b.get("history", ()), "bound.history"),
        _flag(b.get("converged", False), "bound.converged"),
        _flag(b.get("stopped", False), "bound.stopped"))


def _plain_object(value: Any, where: str) -> dict[str, Any]:
    """An object of plain JSON (see exports.plain_json), copied."""
    _object(value, where)
    try:
        plain: dict[str, Any] = exports.plain_json(value, where)
    except AllocationError as exc:
        raise _Invalid(str(exc)) from None
    return plain


def _read_document(doc: Any) -> AllocationResult:
    if not isinstance(doc, Mapping):
        _fail("", "the JSON is not an object")
    grid = _Grid(doc)
    qubits = grid.frequencies(_required(doc, "qubits"), "qubits", "the frequency")
    couplers = {k: _finite(_required(e, "frequency", f"couplers[{j}]"),
                           f"couplers[{j}].frequency", noun="the frequency", low=0.0)
                for j, (k, e) in enumerate(grid.coupler_entries(_required(doc, "couplers"),
                                                                "couplers").items())}
    if "unassigned_couplers" in doc:
        unassigned = tuple(grid.coupler_entries(doc["unassigned_couplers"],
                                                "unassigned_couplers", couplers))
    else:   # written before the key existed: the couplers between named qubits left out
        named = {int(n[1:]) - 1 for n in qubits}
        unassigned = tuple(sorted(k for i in named for k, j in _forward_couplers(grid.shape, i)
                                  if j in named and k not in couplers))
    coupler_errors = _read_coupler_errors(_required(doc, "coupler_errors"), grid, couplers)
    coupler_terms = {k: _read_terms(_required(entry, "terms", at), f"{at}.terms")
                     for at, k, entry in _assigned_entries(doc.get("coupler_terms", ()),
                                                           "coupler_terms", grid, couplers)}
    losses = _object(_required(doc, "losses"), "losses")
    seed, restarts = _read_restarts(doc)
    # Counts stay whole numbers, as they were written.
    search = {key: int(item) if _is_whole(item) else number for key, item, number in
              ((key, item, _finite(item, "search", key))
               for key, item in _keys(_required(doc, "search"), "search"))}
    loss = Losses(**{f.name: _opt_finite(losses.get(f.name), f"losses.{f.name}")
                     for f in fields(Losses)})
    best = next(j for j, r in enumerate(restarts) if r.seed == seed)
    for key in ("single_qubit", "two_qubit"):   # the result is its best restart's
        if getattr(restarts[best], key) != getattr(loss, key):
            _fail(f"restarts[{best}].{key}", f"the restart of the seed {seed} must have the "
                  f"result's loss ({_show(getattr(loss, key))}), got "
                  f"{_show(getattr(restarts[best], key))}")
    data = doc.get("data")
    sample_chip = _flag(doc.get("sample_chip", False), "sample_chip")
    return AllocationResult(
        shape=grid.shape, qubits=qubits, couplers=couplers,
        losses=loss,
        breakdown={key: _numbers(item, _at("breakdown", key))
                   for key, item in _keys(_required(doc, "breakdown"), "breakdown")},
        qubit_errors=grid.frequencies(_required(doc, "qubit_errors"), "qubit_errors",
                                      "the error", qubits, "qubits"),
        coupler_errors=coupler_errors, seed=seed, restarts=restarts, search=search,
        unassigned_couplers=unassigned,
        changed=None if doc.get("changed") is None else _read_changes(doc["changed"], grid,
                                                                      qubits),
        notes=_texts(doc.get("notes", ()), "notes"),
        timings=_numbers(doc.get("timings", {}), "timings"),
        data=None if data is None else {key: _text(item, _at("data", key))
                                        for key, item in _keys(data, "data")},
        sample_chip=sample_chip,
        error=_opt_text(doc.get("error"), "error"),
        interrupted=_opt_text(doc.get("interrupted"), "interrupted"),
        warnings=_texts(doc.get("warnings", ()), "warnings"),
        coupler_terms=coupler_terms,
        collisions=_read_collisions(doc.get("collisions", ()), grid),
        provenance=_plain_object(doc.get("provenance", {}), "provenance"),
        two_qubit_weight=_finite(doc.get("two_qubit_weight", 0.0), "two_qubit_weight",
                                 low=0.0),
        params=_read_params(doc.get("params", {})),
        constraints=None if doc.get("constraints") is None else _plain_object(
            doc["constraints"], "constraints"),
        bound=None if doc.get("bound") is None else _read_bound(doc["bound"], loss))
