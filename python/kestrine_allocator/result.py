"""The result of an allocation: a frozen record of plain data that reads and writes the JSON file
of the allocation program, and whose repr is the summary a physicist wants."""
from __future__ import annotations

import html
import json
import os
from collections.abc import Mapping
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any

from .chip import AllocationError, coupler_pairs, name_list, qindex, qname

Trace = tuple[tuple[float, float], ...]
N_WORST = 5
# The lowest single-qubit loss known for the sample chip (this program, --seed 113
# --sweeps 20000, before its searches ran in the native kernels).
SAMPLE_BEST_KNOWN = 4.7314e-3

SINGLE_QUBIT_TERMS = ("isolated", "xy_crosstalk", "residual", "allocate_fail")
TWO_QUBIT_TERMS = ("T1", "T2", "pulse_distortion", "xtalk_spectator", "xtalk_parallel")


@dataclass(frozen=True)
class Losses:
    """Losses as the module defines them: mean error per used qubit, or per coupler."""

    single_qubit: float | None            # None: no idle frequencies were found
    two_qubit: float | None               # None: the coupler search did not finish
    single_qubit_start: float | None      # where the searches started
    two_qubit_start: float | None
    random_baseline: float | None         # mean of random assignments, uniform in each range
    random_allowed_baseline: float | None  # ... uniform among the allowed frequencies
    single_qubit_total: float | None = None   # the model totals (sums of the errors)
    two_qubit_total: float | None = None


@dataclass(frozen=True)
class Restart:
    """One independent restart of the search: its seed, its losses and how they fell."""

    seed: int
    single_qubit: float | None
    two_qubit: float | None
    single_qubit_trace: Trace = ()       # (heat-bath sweeps, best loss so far)
    two_qubit_trace: Trace = ()          # (coupler passes, loss)
    seconds: dict[str, float] = field(default_factory=dict)
    error: str | None = None


@dataclass(frozen=True)
class Changes:
    """How a result started from a previous one differs from it."""

    qubits: tuple[str, ...]              # qubits whose idle frequency changed
    couplers: tuple[int, ...]            # couplers whose gate frequency changed
    single_qubit_before: float           # the previous allocation's losses on this chip
    two_qubit_before: float
    free: tuple[str, ...] | None = None  # the qubits re-optimised (None: all of them)
    requested: tuple[str, ...] = ()      # the qubits asked for, before the radius
    radius: int = 0


def _ranked(errors: Mapping[Any, float], n: int) -> list[Any]:
    return sorted(errors, key=lambda k: errors[k], reverse=True)[:n]


def _fmt(value: float | None, spec: str = ".4e") -> str:
    return "-" if value is None else format(value, spec)


@dataclass(frozen=True, repr=False)
class AllocationResult:
    """An allocation of a chip's idle and gate frequencies, with its losses and how it was found.

    Frequencies in MHz. Qubits are named as in the data files (q1 is index 0, row by row);
    couplers by their id (the module's numbering: row by row, right neighbours, then those
    below). `couplers` holds the assigned couplers only; `unassigned_couplers` those between
    two used qubits that have no gate frequency the model accepts (or that a partial result
    does not reach). `error` is set when a stage failed: the fields hold what was found
    before it."""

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

    # ------------------------------------------------------------------ views --
    @property
    def ok(self) -> bool:
        return self.error is None

    @property
    def pairs(self) -> tuple[tuple[int, int], ...]:
        """The two qubit indices of every coupler of the chip, by coupler id."""
        return coupler_pairs(self.shape)

    def coupler_name(self, k: int) -> str:
        a, b = self.pairs[k]
        return f"{qname(a)}-{qname(b)}"

    def worst_qubits(self, n: int = N_WORST) -> list[str]:
        """The n qubits with the largest single-qubit error, worst first."""
        return _ranked(self.qubit_errors, n)

    def worst_couplers(self, n: int = N_WORST) -> list[int]:
        """The n couplers with the largest two-qubit error, worst first."""
        return _ranked(self.coupler_errors, n)

    @property
    def best_restart(self) -> Restart | None:
        return next((r for r in self.restarts if r.seed == self.seed), None)

    # ------------------------------------------------------------------- JSON --
    def to_dict(self) -> dict[str, Any]:
        """The result as the JSON document of the allocation program (plain data)."""
        pairs = self.pairs
        doc: dict[str, Any] = {
            "qubits": dict(self.qubits),
            "couplers": [{"id": k, "qubits": [qname(pairs[k][0]), qname(pairs[k][1])],
                          "frequency": f} for k, f in sorted(self.couplers.items())],
            "losses": {k: v for k, v in vars(self.losses).items()
                       if v is not None or k not in ("single_qubit_total", "two_qubit_total")},
            "breakdown": {k: dict(v) for k, v in self.breakdown.items()},
            "qubit_errors": dict(self.qubit_errors),
            "coupler_errors": {str(k): v for k, v in sorted(self.coupler_errors.items())},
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
            "unassigned_couplers": [{"id": k, "qubits": [qname(pairs[k][0]),
                                                         qname(pairs[k][1])]}
                                    for k in self.unassigned_couplers],
            "notes": list(self.notes),
            "timings": dict(self.timings),
            "sample_chip": self.sample_chip,
            "error": self.error,
        }
        if self.changed is not None:
            c = self.changed
            doc["changed"] = {
                "qubits": list(c.qubits), "couplers": list(c.couplers),
                "losses_before": {"single_qubit": c.single_qubit_before,
                                  "two_qubit": c.two_qubit_before},
                "free": None if c.free is None else list(c.free),
                "requested": list(c.requested), "radius": c.radius}
        return doc

    @classmethod
    def from_dict(cls, doc: Mapping[str, Any]) -> AllocationResult:
        """A result from its JSON document, including those written before the newer keys
        (traces, timings, unassigned couplers, changes, notes, error) existed. Raises
        AllocationError for a document that is not an allocation result."""
        try:
            return cls._from_dict(doc)
        except (KeyError, TypeError, ValueError, AttributeError) as exc:
            detail = f"missing key {exc}" if isinstance(exc, KeyError) else str(exc)
            raise AllocationError(f"not an allocation result ({detail})") from None

    @classmethod
    def _from_dict(cls, doc: Mapping[str, Any]) -> AllocationResult:
        rows, cols = (int(v) for v in doc["shape"])
        shape = (rows, cols)
        pairs = coupler_pairs(shape)
        qubits = {str(k): float(v) for k, v in doc["qubits"].items()}
        for name in qubits:
            if qindex(name) >= rows * cols:
                raise ValueError(f"{name} is outside the {rows} x {cols} grid")
        couplers = {}
        for entry in doc["couplers"]:
            k = int(entry["id"])
            if not 0 <= k < len(pairs):
                raise ValueError(f"coupler {k} is not one of the {len(pairs)} couplers")
            couplers[k] = float(entry["frequency"])
        if "unassigned_couplers" in doc:
            unassigned = tuple(int(e["id"]) for e in doc["unassigned_couplers"])
        else:   # written before the key existed: couplers between used qubits left out
            unassigned = tuple(k for k, (a, b) in enumerate(pairs) if k not in couplers
                               and qname(a) in qubits and qname(b) in qubits)
        losses = doc["losses"]
        changed = None
        if doc.get("changed") is not None:
            c = doc["changed"]
            changed = Changes(
                tuple(c["qubits"]), tuple(int(k) for k in c["couplers"]),
                float(c["losses_before"]["single_qubit"]),
                float(c["losses_before"]["two_qubit"]),
                None if c.get("free") is None else tuple(c["free"]),
                tuple(c.get("requested", ())), int(c.get("radius", 0)))
        return cls(
            shape=shape, qubits=qubits, couplers=couplers,
            losses=Losses(**{f.name: None if losses.get(f.name) is None
                             else float(losses[f.name]) for f in fields(Losses)}),
            breakdown={str(k): {str(t): float(v) for t, v in terms.items()}
                       for k, terms in doc["breakdown"].items()},
            qubit_errors={str(k): float(v) for k, v in doc["qubit_errors"].items()},
            coupler_errors={int(k): float(v) for k, v in doc["coupler_errors"].items()},
            seed=int(doc["seed"]),
            restarts=tuple(Restart(
                int(r["seed"]), _opt_float(r.get("single_qubit")), _opt_float(r.get("two_qubit")),
                _trace(r.get("single_qubit_trace", ())), _trace(r.get("two_qubit_trace", ())),
                {str(k): float(v) for k, v in r.get("seconds", {}).items()}, r.get("error"))
                for r in doc["restarts"]),
            search={str(k): v for k, v in doc["search"].items()},
            unassigned_couplers=unassigned, changed=changed,
            notes=tuple(str(n) for n in doc.get("notes", ())),
            timings={str(k): float(v) for k, v in doc.get("timings", {}).items()},
            data=None if doc.get("data") is None else {str(k): str(v)
                                                      for k, v in doc["data"].items()},
            sample_chip=bool(doc.get("sample_chip", False)),
            error=doc.get("error"))

    def to_json(self) -> str:
        return json.dumps(self.to_dict(), indent=1) + "\n"

    @classmethod
    def from_json(cls, text: str) -> AllocationResult:
        try:
            doc = json.loads(text)
        except json.JSONDecodeError as exc:
            raise AllocationError(f"not valid JSON ({exc})") from None
        if not isinstance(doc, dict):
            raise AllocationError("not an allocation result (the JSON is not an object)")
        return cls.from_dict(doc)

    def save(self, path: str | os.PathLike[str]) -> None:
        """Writes the JSON document to path, making its directory when missing."""
        out = Path(path)
        out.parent.mkdir(parents=True, exist_ok=True)
        out.write_text(self.to_json(), encoding="utf-8")

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> AllocationResult:
        """Reads a result written by save (or by the allocation program, of any version)."""
        try:
            text = Path(path).read_text(encoding="utf-8")
        except (OSError, UnicodeDecodeError) as exc:
            raise AllocationError(f"cannot read {path}: {exc}") from None
        try:
            return cls.from_json(text)
        except AllocationError as exc:
            raise AllocationError(f"{path}: {exc}") from None

    # ---------------------------------------------------------------- summary --
    def summary(self) -> str:
        """The losses against the baselines, the effort, the per-term breakdown and the worst
        qubits and couplers, as the allocation program prints them."""
        lines: list[str] = []
        out = lines.append
        n_restarts = len(self.restarts)
        lo = self.losses
        out(f"Summary (best of {n_restarts} restart{'s' * (n_restarts != 1)}: "
            f"seed {self.seed})")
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
        lines += self._coupler_lines()
        if self.sample_chip and lo.single_qubit is not None:
            gap = lo.single_qubit / SAMPLE_BEST_KNOWN - 1
            if gap < 0:
                out(f"  NEW BEST for the sample chip: {lo.single_qubit!r} is below the best "
                    f"single-qubit loss known so far, {SAMPLE_BEST_KNOWN:.4e}")
            else:
                out(f"  {100 * gap:.2f} % above the best single-qubit loss known for the "
                    f"sample chip ({SAMPLE_BEST_KNOWN:.4e})")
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
        if self.notes:
            out("")
            out("Notes:")
            lines += [f"  - {note}" for note in self.notes]
        if self.error is not None:
            out("")
            out(f"Stopped by an error (the figures above are what was found before it): "
                f"{self.error}")
        return "\n".join(lines)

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
        """The summary as tables, for a notebook."""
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
        if self.error is not None:
            parts.append(f"<p style='color:#b00'><b>Stopped by an error:</b> {e(self.error)}</p>")
        parts.append(table(["", "single-qubit", "two-qubit"], [
            ["random baseline (allowed freqs)", _fmt(lo.random_allowed_baseline), ""],
            ["start", _fmt(lo.single_qubit_start), _fmt(lo.two_qubit_start)],
            ["optimised", _fmt(lo.single_qubit), _fmt(lo.two_qubit)]]))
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
        if self.unassigned_couplers:
            parts.append(f"<p>{len(self.unassigned_couplers)} unassigned couplers: "
                         f"{e(name_list(self.unassigned_couplers))}</p>")
        if self.changed is not None:
            parts.append(f"<p>{e(' '.join(self._change_lines()[1].split()))}</p>")
        if self.notes:
            parts.append("<ul>" + "".join(f"<li>{e(n)}</li>" for n in self.notes) + "</ul>")
        return "\n".join(parts)


def _opt_float(value: Any) -> float | None:
    return None if value is None else float(value)


def _trace(points: Any) -> Trace:
    return tuple((float(x), float(y)) for x, y in points)
