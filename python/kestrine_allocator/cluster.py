"""One chip's idle-frequency search spread over the workers of a Dask cluster, by strips of the
grid.

The used qubits are cut into 2 W strips of whole grid columns (or rows, along the longer side of
the grid), W the workers that take part; worker w holds strips 2w and 2w + 1. A qubit's terms
reach a few grid steps, so when each strip is wider than that reach no two even strips share a
term, and neither do two odd ones. The search then runs in rounds of `exchange` sweeps: first
every worker anneals its even strip while the odd strips hold, then, once this process has
gathered the new frequencies and sent each worker those of the qubits it holds, the odd strips
anneal while the even ones hold. A strip's steps read only its own qubits and its border (the
held qubits whose terms meet it), so every phase does exactly what one process would do with
the same strips, orders and random numbers: the result of a seed does not depend on which
worker swept which strip, and LocalStrips does the same phases in this process.

Each worker holds a sub-chip: the model of its two strips and their border, loaded from the
chip's own qubit-data document cut down to those qubits, with a stand-in for every other used
qubit. The stand-ins are used qubits with the smallest data the loader takes (one allowed
frequency, no crosstalk), held off (at a negative frequency, where a qubit takes no part in any
term), and far from the strips: they keep the sub-chip's used qubits those of the chip, so that
its evaluator numbers them as the chip's does and divides its totals by the same count. A
change of loss is a change of the model's total divided by the number of used qubits; with any
other count the heat-bath weights, and so the draws, would differ in their last bits."""
from __future__ import annotations

import concurrent.futures
import functools
import hashlib
import json
import math
import re
import threading
import time
import uuid
from collections.abc import Callable, Iterator, Mapping, Sequence
from dataclasses import dataclass, replace
from typing import Any, Protocol

import KestrineCore as K
import numpy as np
import numpy.typing as npt

from .chip import (AllocationError, DataOrigin, Layout, _stdout_to_devnull, name_list, qindex,
                   qname)
from .parallel import RestartsRun, wait_for
from .restart import RestartOutcome, RestartTask, _watch_cluster_event, failed, run_restart
from .search import (STEP_LIMIT, STRIDE, QubitSearch, _Trace, accepted_evaluator, descend,
                     kernel_seed, schedule_for, time_share)

Floats = npt.NDArray[np.float64]
Indices = npt.NDArray[np.int64]

CLUSTER_MODES = ("auto", "restarts", "regions")
# With cluster_mode "auto", chips with at least this many used qubits are spread over the
# cluster by strips; smaller ones run whole restarts on the workers.
CLUSTER_REGION_QUBITS = 2000
# Sweeps of each phase: the strips exchange their frequencies after this many. A phase costs a
# round trip to every worker (a few ms) and a full evaluation here, so it should take longer
# than that; the border of a strip holds for a phase, so shorter phases follow the chip closer.
DEFAULT_EXCHANGE = 10
MAX_EXCHANGE = 1_000_000
# The smallest entry the loader takes for a qubit: a stand-in for the qubits a worker does not
# hold (see the module's docstring).
STAND_IN = json.dumps({"allow_freq": [4000.0], "isolated_error": [0.001],
                       "ac_spectrum": [5000.0, 200.0, 1.0, 0.0, 0.5],
                       "t1_spectrum": {"freq": [3000.0, 6000.0], "t1": [30.0, 60.0]},
                       "xy_crosstalk_coef": {}, "anharm": -200.0})


def resolve_mode(mode: str, used: int, scheduler: str | None, have_files: bool) -> str:
    """The cluster mode a run takes: "regions" or "restarts" as asked; "auto" is "regions" on a
    Dask cluster for a chip of CLUSTER_REGION_QUBITS used qubits or more whose data files are
    known, "restarts" otherwise."""
    if mode != "auto":
        return mode
    return ("regions" if scheduler is not None and have_files and used >= CLUSTER_REGION_QUBITS
            else "restarts")


# ---------------------------------------------------------------- the qubit-data document


_SPACE = re.compile(r"[ \t\n\r]*")


def _members(text: str) -> Iterator[tuple[str, int, int]]:
    """The members of the JSON object `text`: each key, and where its value's text starts and
    ends."""
    decoder = json.JSONDecoder()

    def space(i: int) -> int:
        match = _SPACE.match(text, i)
        return i if match is None else match.end()

    i = space(0)
    if text[i:i + 1] != "{":
        raise AllocationError("the qubit-data file is not a JSON object")
    i = space(i + 1)
    if text[i:i + 1] == "}":
        return
    while True:
        key, i = decoder.raw_decode(text, i)
        i = space(i)
        if text[i:i + 1] != ":" or not isinstance(key, str):
            raise AllocationError("the qubit-data file is not a JSON object of qubit entries")
        begin = space(i + 1)
        _, i = decoder.raw_decode(text, begin)
        yield key, begin, i
        i = space(i)
        if text[i:i + 1] == "}":
            return
        if text[i:i + 1] != ",":
            raise AllocationError("the qubit-data file is not a JSON object of qubit entries")
        i = space(i + 1)


def _read_checked(path: Any, sha256: str, what: str) -> str:
    """A data file's text, refused when it is no longer the file the chip was loaded from."""
    with open(path, "rb") as file:
        data = file.read()
    if hashlib.sha256(data).hexdigest() != sha256:
        raise AllocationError(f"the {what} {path} changed since the chip was loaded: load the "
                              "chip again")
    return data.decode("utf-8")


@dataclass(frozen=True)
class ChipDocuments:
    """The chip's two data documents, the qubit data as the text of each used qubit's entry (by
    qubit index)."""

    entries: dict[int, str]
    others: tuple[str, ...]    # members that name no qubit, passed on as they are
    xtalk_sim: str

    @classmethod
    def read(cls, origin: DataOrigin, layout: Layout) -> ChipDocuments:
        """The documents of the files `origin` names, checked against the fingerprints taken
        when the chip was loaded."""
        report = origin.report
        text = _read_checked(origin.qubit_data, report.qubit_data_sha256, "qubit-data file")
        xtalk = _read_checked(origin.xtalk_sim, report.xtalk_sim_sha256,
                              "crosstalk-simulation file")
        used = set(layout.used)
        entries: dict[int, str] = {}
        others: list[str] = []
        for key, begin, end in _members(text):
            try:
                b = qindex(key)
            except AllocationError:
                others.append(f"{json.dumps(key)}:{text[begin:end]}")
                continue
            if b in used:
                entries[b] = text[begin:end]
        return cls(entries, tuple(others), xtalk)

    def sub_document(self, layout: Layout, held: Indices) -> str:
        """The qubit-data document of a sub-chip: the entries of the `held` used qubits, and a
        stand-in for every other used qubit."""
        keep = {layout.used[int(k)] for k in held}
        parts = [f'"{qname(b)}":{self.entries[b] if b in keep else STAND_IN}'
                 for b in layout.used]
        return "{" + ",".join([*parts, *self.others]) + "}"


def sub_chip(qubit_data: str, xtalk_sim: str, shape: tuple[int, int]) -> K.ChipError:
    """A chip of the given shape loaded quietly from the two documents."""
    chip = K.ChipError(*shape)
    with _stdout_to_devnull():
        chip.load_data(qubit_data, xtalk_sim)
    return chip


# ---------------------------------------------------------------- strips


@dataclass(frozen=True)
class StripPlan:
    """The strips of a chip: used-qubit indices (as an evaluator numbers them) of each, in grid
    order, and each strip's border (the indices outside it whose terms or exclusion rules meet
    it). Worker w of `parts` holds strips 2w and 2w + 1."""

    axis: str                       # "columns" or "rows": what the strips are made of
    strips: tuple[Indices, ...]
    borders: tuple[Indices, ...]

    @property
    def parts(self) -> int:
        return len(self.strips) // 2

    def held(self, part: int) -> Indices:
        """The indices a part holds: its two strips and their borders, ascending."""
        pieces = [self.strips[s] for s in (2 * part, 2 * part + 1)]
        pieces += [self.borders[s] for s in (2 * part, 2 * part + 1)]
        return np.unique(np.concatenate(pieces)).astype(np.int64)

    def describe(self) -> str:
        sizes = ", ".join(str(len(s)) for s in self.strips)
        return (f"{len(self.strips)} strips of {self.axis} ({sizes} qubits), two on each of "
                f"{self.parts} worker{'s' * (self.parts != 1)}")


def cut_strips(layout: Layout, count: int, axis: str) -> list[Indices]:
    """The used qubits cut into `count` strips of whole grid columns (axis "columns") or rows,
    with about as many used qubits in each; a strip may come out empty."""
    used = np.array(layout.used, dtype=np.int64)
    line = used % layout.shape[1] if axis == "columns" else used // layout.shape[1]
    lines = layout.shape[1] if axis == "columns" else layout.shape[0]
    counts = np.bincount(line, minlength=lines)
    before = np.concatenate([[0], np.cumsum(counts)[:-1]])
    strip_of_line = np.minimum(before * count // len(used), count - 1)
    strip = strip_of_line[line]
    return [np.flatnonzero(strip == s).astype(np.int64) for s in range(count)]


def _parity_clash(n: int, strips: Sequence[Indices], borders: Sequence[Indices]) -> bool:
    """Whether a strip's border reaches another strip of its parity (even or odd)."""
    strip_of = np.full(n, -1, dtype=np.int64)
    for s, idx in enumerate(strips):
        strip_of[idx] = s
    for s, border in enumerate(borders):
        touched = strip_of[border]
        if np.any((touched >= 0) & (touched % 2 == s % 2)):
            return True
    return False


def plan_strips(chip: K.ChipError, parts: int, params: Sequence[float] = (),
                rows: Floats | None = None) -> StripPlan:
    """Strips for at most `parts` workers: 2 x parts strips along the longer side of the grid,
    or fewer, wider ones where a strip's border (KestrineCore.RegionPlan.border, under the
    model's terms with `params` and the exclusion `rows`) would reach another strip of its
    parity: a narrow chip uses fewer workers. Raises AllocationError for a chip that cannot be
    cut in two."""
    layout = Layout.of(chip)
    axis = "columns" if layout.shape[1] >= layout.shape[0] else "rows"
    n = len(layout.used)
    ev = K.SingleQubitEvaluator(chip, np.full(n, -1.0), list(params))
    if rows is not None and len(rows):
        ev.set_exclusions(rows)
    for k in range(max(1, parts), 0, -1):
        strips = cut_strips(layout, 2 * k, axis)
        if any(len(s) == 0 for s in strips):
            continue
        region = K.RegionPlan(ev, strips)
        borders = [np.asarray(region.border(s), dtype=np.int64) for s in range(2 * k)]
        if k == 1 or not _parity_clash(n, strips, borders):
            return StripPlan(axis, tuple(strips), tuple(borders))
    raise AllocationError(f"the chip's {n} used qubits lie along one grid line: they cannot be "
                          f"cut into strips of {axis}")


# ---------------------------------------------------------------- the phases


class StripHolder:
    """The strips one process searches, on an evaluator of its chip (a worker's sub-chip, or the
    whole chip): a phase sweeps (or descends) its strips of one parity, its other qubits held
    where the caller's frequencies put them."""

    def __init__(self, chip: K.ChipError, held: Indices, strips: Mapping[int, Indices],
                 count: int, size: int):
        self.chip = chip
        self.held = np.asarray(held, dtype=np.int64)
        self.strips = {int(s): np.asarray(v, dtype=np.int64) for s, v in strips.items()}
        self.count = count          # strips of the whole chip
        self.size = size            # used qubits of the chip
        self.ev: K.SingleQubitEvaluator | None = None
        self.seed = 0
        self.free: dict[int, Indices] = {}
        self.candidates: dict[int, list[Floats]] = {}
        self.stop: K.StopToken | None = None

    def begin(self, seed: int, freqs: Floats, moves: Mapping[int, tuple[Indices, list[Floats]]],
              params: Sequence[float], rows: Floats | None,
              stop: K.StopToken | None) -> None:
        """Starts a search: the evaluator at `freqs` (one per held index), with the exclusion
        rules of the qubits it moves; `moves` gives each strip's free indices and their
        candidates."""
        full = np.full(self.size, -1.0)
        full[self.held] = freqs
        ev = K.SingleQubitEvaluator(self.chip, full, list(params))
        if rows is not None and len(rows):
            mine = np.concatenate(list(self.strips.values()))
            ev.set_exclusions(rows[np.isin(rows[:, 0].astype(np.int64), mine)])
        self.free = {s: np.asarray(moves[s][0], dtype=np.int64) for s in self.strips}
        self.candidates = {}
        for parity in (0, 1):
            lists = [np.empty(0)] * self.size
            for s in self.strips:
                if s % 2 == parity:
                    for k, c in zip(self.free[s], moves[s][1]):
                        lists[int(k)] = np.asarray(c, dtype=float)
            self.candidates[parity] = lists
        self.ev, self.seed, self.stop = ev, seed, stop

    def _ready(self, parity: int, freqs: Floats) -> K.SingleQubitEvaluator:
        ev = self.ev
        if ev is None:
            raise RuntimeError("a phase before begin")
        full = np.full(self.size, -1.0)
        full[self.held] = freqs
        ev.assign(full)
        ev.set_candidates(self.candidates[parity])
        return ev

    def _found(self, ev: K.SingleQubitEvaluator, parity: int) -> dict[int, Floats]:
        now = ev.frequencies
        return {s: now[idx] for s, idx in self.strips.items() if s % 2 == parity}

    def sweep(self, parity: int, freqs: Floats, first: int,
              temperatures: Floats) -> tuple[dict[int, Floats], int]:
        """Heat-bath sweeps of its strips of one parity at `temperatures`, numbered from
        `first`, as heat_bath_segment makes them: each sweep takes a strip's free qubits in an
        order drawn from (seed, strip, first), one after another, its steps' numbers from (seed,
        sweep number x strips + strip). Returns each swept strip's frequencies and the sweeps
        begun (fewer when a stop, which ends it within a step, came first)."""
        ev = self._ready(parity, freqs)
        begun = len(temperatures)
        for s, free in self.free.items():
            if s % 2 != parity or not len(free):
                continue
            orders = np.random.default_rng([self.seed, s, first])
            for j, temperature in enumerate(temperatures.tolist()):
                if self.stop is not None and self.stop.is_set():
                    begun = min(begun, j)
                    break
                ev.sweep(free[orders.permutation(len(free))], temperature, self.seed,
                         counter=(first + j) * self.count + s, stride=STRIDE, limit=STEP_LIMIT,
                         stop=self.stop)
        return self._found(ev, parity), begun

    def descend(self, parity: int, freqs: Floats, counter: int) -> tuple[dict[int, Floats], int]:
        """A single-move descent of its strips of one parity (the evaluator's native kernel,
        numbers from (seed, counter)). Returns each strip's frequencies and the passes made."""
        ev = self._ready(parity, freqs)
        losses = ev.descend(self.seed, counter, stop=self.stop)
        return self._found(ev, parity), len(losses)


class Phases(Protocol):
    """Runs the phases of a search by strips, here or on a cluster."""

    plan: StripPlan

    def begin(self, seed: int, freqs: Floats, allow: Sequence[Floats],
              movable: npt.NDArray[np.bool_], params: Sequence[float], rows: Floats | None,
              stop: K.StopToken | None) -> None: ...

    def sweep(self, parity: int, freqs: Floats, first: int,
              temperatures: Floats) -> tuple[Floats, int]: ...

    def descend(self, parity: int, freqs: Floats, counter: int) -> tuple[Floats, int]: ...

    def close(self) -> None: ...


def _moves(plan: StripPlan, strips: Sequence[int], allow: Sequence[Floats],
           movable: npt.NDArray[np.bool_]) -> dict[int, tuple[Indices, list[Floats]]]:
    """The free indices of each strip and their candidates."""
    out: dict[int, tuple[Indices, list[Floats]]] = {}
    for s in strips:
        free = plan.strips[s][movable[plan.strips[s]]]
        out[s] = (free, [allow[int(k)] for k in free])
    return out


def _merged(freqs: Floats, plan: StripPlan, found: Mapping[int, Floats]) -> Floats:
    out = freqs.copy()
    for s, values in found.items():
        out[plan.strips[s]] = values
    return out


class LocalStrips:
    """The phases in this process, every strip on one evaluator of the whole chip: what the
    cluster's workers do, step for step."""

    def __init__(self, chip: K.ChipError, plan: StripPlan):
        self.plan = plan
        n = sum(len(s) for s in plan.strips)
        self.holder = StripHolder(chip, np.arange(n, dtype=np.int64), dict(enumerate(plan.strips)),
                                  len(plan.strips), n)

    def begin(self, seed: int, freqs: Floats, allow: Sequence[Floats],
              movable: npt.NDArray[np.bool_], params: Sequence[float], rows: Floats | None,
              stop: K.StopToken | None) -> None:
        moves = _moves(self.plan, range(len(self.plan.strips)), allow, movable)
        self.holder.begin(seed, freqs, moves, params, rows, stop)

    def sweep(self, parity: int, freqs: Floats, first: int,
              temperatures: Floats) -> tuple[Floats, int]:
        found, begun = self.holder.sweep(parity, freqs, first, temperatures)
        return _merged(freqs, self.plan, found), begun

    def descend(self, parity: int, freqs: Floats, counter: int) -> tuple[Floats, int]:
        found, passes = self.holder.descend(parity, freqs, counter)
        return _merged(freqs, self.plan, found), passes

    def close(self) -> None:
        self.holder.ev = None


class StripWorker:
    """A Dask actor on one worker: the sub-chip of two strips and their border, and their
    phases. `stop_event` names the cluster's Event that asks the phases to stop."""

    def __init__(self, qubit_data: str, xtalk_sim: str, shape: tuple[int, int],
                 used: Sequence[int], held: Indices, strips: Mapping[int, Indices], count: int,
                 stop_event: str | None):
        chip = sub_chip(qubit_data, xtalk_sim, shape)
        got = Layout.of(chip).used
        if got != tuple(int(b) for b in used):
            raise RuntimeError(f"the worker's sub-chip has {len(got)} used qubits, the chip "
                               f"{len(used)}: do both sides run the same KestrineCore?")
        self.token = K.StopToken()
        self._done = threading.Event()
        self._watcher = (None if stop_event is None else
                         _watch_cluster_event(stop_event, self.token, self._done))
        self.holder = StripHolder(chip, held, strips, count, len(used))

    def begin(self, seed: int, freqs: Floats, moves: Mapping[int, tuple[Indices, list[Floats]]],
              params: Sequence[float], rows: Floats | None) -> None:
        self.holder.begin(seed, freqs, moves, params, rows, self.token)

    def sweep(self, parity: int, freqs: Floats, first: int,
              temperatures: Floats) -> tuple[dict[int, Floats], int]:
        return self.holder.sweep(parity, freqs, first, temperatures)

    def descend(self, parity: int, freqs: Floats, counter: int) -> tuple[dict[int, Floats], int]:
        return self.holder.descend(parity, freqs, counter)

    def close(self) -> None:
        """Ends the watch of the stop Event (before the client that set it up goes) and lets
        the evaluator go."""
        self._done.set()
        if self._watcher is not None:
            self._watcher.join()
        self.holder.ev = None


class ClusterStrips:
    """The phases on the cluster's workers, one StripWorker actor per part."""

    def __init__(self, client: Any, futures: Sequence[Any], actors: Sequence[Any],
                 plan: StripPlan):
        self.client = client
        self.futures = list(futures)   # each actor lives while its future is held
        self.actors = list(actors)
        self.plan = plan
        self.held = [plan.held(w) for w in range(plan.parts)]

    def begin(self, seed: int, freqs: Floats, allow: Sequence[Floats],
              movable: npt.NDArray[np.bool_], params: Sequence[float], rows: Floats | None,
              stop: K.StopToken | None) -> None:
        calls = [actor.begin(seed, freqs[self.held[w]],
                             _moves(self.plan, (2 * w, 2 * w + 1), allow, movable),
                             list(params), rows)
                 for w, actor in enumerate(self.actors)]
        for call in calls:
            call.result()

    def sweep(self, parity: int, freqs: Floats, first: int,
              temperatures: Floats) -> tuple[Floats, int]:
        calls = [a.sweep(parity, freqs[h], first, temperatures)
                 for a, h in zip(self.actors, self.held)]
        found: dict[int, Floats] = {}
        begun = len(temperatures)
        for call in calls:
            strips, made = call.result()
            found.update(strips)
            begun = min(begun, made)
        return _merged(freqs, self.plan, found), begun

    def descend(self, parity: int, freqs: Floats, counter: int) -> tuple[Floats, int]:
        calls = [a.descend(parity, freqs[h], counter) for a, h in zip(self.actors, self.held)]
        found: dict[int, Floats] = {}
        passes = 0
        for call in calls:
            strips, made = call.result()
            found.update(strips)
            passes = max(passes, made)
        return _merged(freqs, self.plan, found), passes

    def close(self) -> None:
        for actor in self.actors:
            try:
                actor.close().result()
            except Exception:  # a worker that is gone has nothing left to close
                pass
        self.client.cancel(self.futures)
        self.actors, self.futures = [], []


# ---------------------------------------------------------------- the search


def anneal_by_strips(chip: K.ChipError, used: Sequence[int], rng: np.random.Generator,
                     sweeps: float, deadline: float | None, *, phases: Phases,
                     exchange: int = DEFAULT_EXCHANGE, start: Floats | None = None,
                     free: npt.NDArray[np.bool_] | None = None, progress: bool = False,
                     label: str = "qubits", position: int = 0, stop: K.StopToken | None = None,
                     params: Sequence[float] = (),
                     allowed: Sequence[Sequence[float]] | None = None,
                     exclusions: Floats | None = None, threads: int = 1) -> QubitSearch:
    """The idle-frequency search by strips (takes anneal_qubits' arguments, and `phases`, where
    the strips are searched, and `exchange`; each strip is swept on one thread, whatever
    `threads` says).

    One assignment, drawn as anneal_qubits draws a replica's (or `start`), anneals for
    round(sweeps) sweeps of every free qubit, cooling geometrically between the temperatures of
    anneal_qubits' schedule for the chip (search.schedule_for, times the start's loss per
    qubit), in rounds of `exchange` sweeps: each round sweeps the even
    strips, then the odd ones, both at the round's temperatures, and is scored here in full. A
    last round descends each strip, and the assignment (or the best seen after a round, when
    that is lower) descends on the whole chip here, so no single move to a candidate lowers
    its exact loss. With a deadline the schedule follows the share of the time used when that
    is larger; a `stop` token set ends it between phases (on a cluster, within a step) with
    the best assignment seen, as it is, and the search says it was interrupted."""
    qubits = chip.qubits   # a list of views made anew on every read: read it once
    allow = ([np.array(qubits[i].allow_freq) for i in used] if allowed is None
             else [np.array(a, dtype=float) for a in allowed])
    n = len(used)
    movable = np.ones(n, dtype=bool) if free is None else np.asarray(free, dtype=bool)
    candidates = [a if movable[k] else np.empty(0) for k, a in enumerate(allow)]
    wanted = (np.array([a[rng.integers(len(a))] for a in allow]) if start is None
              else np.asarray(start, dtype=float))
    ev, again, reason = accepted_evaluator(chip, used, allow, wanted, rng, params, exclusions)
    notes = []
    if reason is not None:
        notes.append(f"{label}: the model rejects the start ({reason}); the qubits it objects "
                     "to were drawn again among the frequencies it accepts: "
                     + name_list(qname(used[k]) for k in again))
    start_loss = ev.loss
    scale = start_loss / n
    total = max(1, round(sweeps))
    count = len(phases.plan.strips)
    seed = kernel_seed(rng)
    freqs = ev.frequencies
    phases.begin(seed, freqs, allow, movable, params, exclusions, stop)
    best, best_freqs = start_loss, freqs

    time_used = time_share(deadline)

    def stopped() -> bool:
        return stop is not None and stop.is_set()

    trace = _Trace(total, label, progress, best, position)
    schedule = schedule_for(n)
    ratio = math.log(schedule.t_end / schedule.t_start)
    done = 0
    annealing = bool(movable.any()) and scale > 0
    while annealing and done < total and not stopped():
        clock = time_used()
        if clock >= 1.0:
            break
        hottest = scale * schedule.t_start
        numbers = range(done, min(total, done + exchange))
        temperatures = np.array([hottest * math.exp(ratio * max(s / total, clock))
                                 for s in numbers])
        begun = len(numbers)
        for parity in (0, 1):
            freqs, made = phases.sweep(parity, freqs, done, temperatures)
            begun = min(begun, made)
        done += begun
        loss = ev.assign(freqs)
        if loss < best:
            best, best_freqs = loss, freqs
        trace.record(done, best)

    passes = 0
    if annealing and not stopped():
        for parity in (0, 1):
            freqs, made = phases.descend(parity, freqs, total * count + parity)
            passes += made
    loss = ev.assign(freqs)
    if best < loss:
        ev.assign(best_freqs)
    if not stopped():
        passes += descend(ev, candidates, rng, stop=stop)
    final, final_freqs = ev.loss, ev.frequencies
    points = trace.close(done, final)
    return QubitSearch(start_loss=start_loss, loss=final,
                       freqs=tuple(float(f) for f in final_freqs),
                       steps=done * int(movable.sum()), sweeps=float(done),
                       descent_passes=passes, trace=points, notes=tuple(notes),
                       interrupted=stopped())


# ---------------------------------------------------------------- the run


def _cluster_phases(client: Any, chip: K.ChipError, layout: Layout, documents: ChipDocuments,
                    plan: StripPlan, workers: Sequence[str], stop_event: str) -> Phases:
    """A StripWorker on each of the first plan.parts workers, each loading its sub-chip."""
    xtalk = client.scatter(documents.xtalk_sim, workers=list(workers[:plan.parts]),
                           broadcast=True, hash=False)
    used = np.array(layout.used, dtype=np.int64)
    futures, texts = [], []
    for w in range(plan.parts):
        held = plan.held(w)
        text = client.scatter(documents.sub_document(layout, held), workers=[workers[w]],
                              hash=False)
        texts.append(text)
        futures.append(client.submit(
            StripWorker, text, xtalk, layout.shape, used, held,
            {s: plan.strips[s] for s in (2 * w, 2 * w + 1)}, len(plan.strips), stop_event,
            actor=True, workers=[workers[w]], allow_other_workers=False, pure=False))
    actors = [f.result() for f in futures]
    del texts, xtalk   # released once dropped here (cancelling them would end the actors)
    return ClusterStrips(client, futures, actors, plan)


def run_by_regions(chip: K.ChipError, seeds: Sequence[int], task: RestartTask, *,
                   scheduler: str, origin: DataOrigin | None, exchange: int = DEFAULT_EXCHANGE,
                   parts: int | None = None, progress: bool = False,
                   log: Callable[[str], None] | None = None,
                   stop: Callable[[], bool] | None = None) -> RestartsRun:
    """One restart per seed, one after another, each with its idle-frequency search spread
    over the Dask cluster at `scheduler` by strips (at most `parts` workers; by default every
    worker), its coupler search here.

    Every worker loads the sub-chip of its strips once, from documents cut out of the chip's
    data files (`origin`, AllocationError without them or when they changed since the chip
    was loaded); the workers need this package and the same KestrineCore. `stop` (polled from
    this thread) or Ctrl-C asks the search to stop: the workers end within a step and the
    restart keeps the best it has found; the restarts after it are left out. A time budget
    (the task's deadline) is shared out: each restart takes an equal share of the time left."""
    if origin is None:
        raise AllocationError("the regions mode sends each worker a part of the chip's data "
                              "files: load the chip with load_chip (or give data=...)")
    from distributed import Client, Event

    poll = stop if stop is not None else (lambda: False)
    say = log if log is not None else (lambda line: None)
    layout = Layout.of(chip)
    token = K.StopToken()
    name = f"kestrine-stop-{uuid.uuid4().hex}"
    with Client(scheduler) as client:  # type: ignore[no-untyped-call]
        event = Event(name, client=client)  # type: ignore[no-untyped-call]

        def on_stop() -> None:
            token.set()
            event.set()  # type: ignore[no-untyped-call]

        def body() -> list[RestartOutcome]:
            workers = sorted(client.scheduler_info()["workers"])
            if not workers:
                raise AllocationError(f"the Dask cluster at {scheduler} has no workers")
            documents = ChipDocuments.read(origin, layout)
            plan = plan_strips(chip, len(workers) if parts is None else parts,
                               task.params.single, task.exclusion_rows)
            say(f"Running {len(seeds)} restart{'s' * (len(seeds) != 1)} (seeds {seeds[0]}.."
                f"{seeds[-1]}) one after another on Dask scheduler {scheduler}, each idle-"
                f"frequency search by {plan.describe()}, {exchange} sweeps a phase")
            phases = _phases_on(client, chip, layout, documents, plan, workers, name)
            del documents
            outcomes: list[RestartOutcome] = []
            search = functools.partial(anneal_by_strips, phases=phases, exchange=exchange)
            try:
                for r, seed in enumerate(seeds):
                    if token.is_set() and outcomes:
                        break
                    own = task
                    if task.deadline is not None:   # an equal share of the time left each
                        now = time.time()
                        own = replace(task, deadline=now + (task.deadline - now) /
                                      (len(seeds) - r))
                    try:
                        outcomes.append(run_restart(chip, seed, own, progress, stop=token,
                                                    qubit_search=search))
                    except Exception as exc:  # outside its stages: keep the others
                        outcomes.append(failed(seed, exc))
            finally:
                phases.close()
            return outcomes

        pool = concurrent.futures.ThreadPoolExecutor(max_workers=1, thread_name_prefix="regions")
        future = pool.submit(body)
        try:
            stopped, keyboard = wait_for([future], lambda f: f.done(), poll, on_stop)
        finally:
            if not future.done():
                on_stop()
            pool.shutdown(wait=True)
        outcomes = future.result()
    return RestartsRun(outcomes, stopped, keyboard)


# Where the phases run: the cluster's workers (tests swap in LocalStrips through this name).
_phases_on: Callable[..., Phases] = _cluster_phases
