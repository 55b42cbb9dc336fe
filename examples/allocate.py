#!/usr/bin/env python3
"""Allocate the idle and gate frequencies of a chip with KestrineCore.

The program loads a chip of any grid size from its two data files, prints two random
baselines, then searches in two stages, scoring every move with the incremental
evaluators (the profiler is off while it searches):

1. idle qubit frequencies: simulated annealing with heat-bath steps (one
   ``SingleQubitEvaluator.deltas`` call scores every allowed frequency of a qubit, and
   the step draws one of them by its Boltzmann weight), reheated from the best state
   found, then a single-move descent until no qubit can improve;
2. coupler gate frequencies, with those idle frequencies in place: every coupler starts
   30 MHz below the lower of its two qubits, and a coordinate descent scans every
   1 MHz step of each coupler's window with ``TwoQubitEvaluator.deltas`` until no
   single-coupler move improves.

It checks that the model functions give, to the last bit, the losses the evaluators
reported, prints a summary (losses before and after, the per-term breakdown, the worst
qubits and couplers), writes the allocation as JSON and draws it as a PNG.
``--workers N`` runs N independent restarts in parallel processes (or, with
``--scheduler ADDRESS``, on a Dask cluster) and keeps the best.

Run ``python examples/allocate.py --help`` for the options.
"""
from __future__ import annotations

import argparse
import concurrent.futures
import contextlib
import ctypes
import json
import math
import os
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import KestrineCore as K
import numpy as np
from tqdm import tqdm

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_QUBIT_DATA = ROOT / "data" / "sample_qubit_data.json"
DEFAULT_XTALK_SIM = ROOT / "data" / "sample_xtalk_sim.json"
PROCESS_CHIP_SHAPE = (12, 6)   # the shape of the module's process-wide chip

GATE_OFFSET = 30.0      # MHz: a coupler starts this far below its lower qubit's idle frequency
N_WORST = 5

# Annealing temperatures, relative to the mean error per qubit of the random starts (their
# loss): a heat-bath step weighs a change of the model total by exp(-change / (T * loss)),
# which sees the same landscape on a chip of any size. Each replica cools geometrically
# from T_START to T_END over its share of the sweeps.
T_START, T_END = 0.2, 7e-4
REPLICAS = 4            # replicas annealed side by side in one restart
CHECKPOINTS = 8         # crossovers of the population along the schedule
STRIDE = 8              # an annealing step scores every STRIDE-th allowed frequency
TRACE_POINTS = 400      # points of each loss trace kept for the picture
DEFAULT_SWEEPS = 2600.0  # heat-bath sweeps of all replicas together
# The lowest single-qubit loss known for the sample chip (long annealing runs).
SAMPLE_BEST_KNOWN = 4.7537e-3


# ------------------------------------------------------------------ loading --
@contextlib.contextmanager
def _stdout_to_devnull() -> Iterator[None]:
    """Silence everything written to file descriptor 1, C stdio included."""
    sys.stdout.flush()
    saved = os.dup(1)
    try:
        with open(os.devnull, "wb") as null:
            os.dup2(null.fileno(), 1)
        yield
    finally:
        _flush_c_stdout()
        os.dup2(saved, 1)
        os.close(saved)


def _flush_c_stdout() -> None:
    """Flush C stdio, where the module prints its progress lines, in case the
    runtime buffers them: they keep their place among Python's own output."""
    try:
        ctypes.CDLL(None).fflush(None)
    except (OSError, AttributeError):  # no C runtime to reach: nothing to flush
        pass


def load_chip(rows: int, cols: int, qubit_data: str, xtalk_sim: str, *,
              quiet: bool = False, process_chip: bool = False) -> Any:
    """A ChipError(rows, cols) loaded from the two files.

    With process_chip (only for the module's own 12 x 6 shape) the module's process-wide
    chip is loaded instead, so that its losses can report on the result."""
    chip = K.Kestrine.get_chip() if process_chip else K.ChipError(rows, cols)
    if quiet:
        with _stdout_to_devnull():
            chip.load_file(qubit_data, xtalk_sim)
    else:
        sys.stdout.flush()
        chip.load_file(qubit_data, xtalk_sim)
        _flush_c_stdout()
    return chip


def chip_layout(chip: Any) -> tuple[list[int], list[tuple[int, int]]]:
    """The used qubits' indices and the two qubit indices of every coupler."""
    used = [i for i, q in enumerate(chip.qubits) if q.used]
    n_couplers = chip.H * (chip.W - 1) + (chip.H - 1) * chip.W
    pairs = [tuple(chip.from_coupler_idx_to_qubits(k)) for k in range(n_couplers)]
    return used, pairs


class _Trace:
    """Best loss against sweeps, thinned to about TRACE_POINTS points, and a progress bar."""

    def __init__(self, total: float, label: str, progress: bool, loss: float):
        self.points = [(0.0, loss)]
        self.every = max(total / TRACE_POINTS, 1e-9)
        self.bar = tqdm(total=round(total), desc=label, unit="sweep", disable=not progress,
                        mininterval=0.5, leave=True, dynamic_ncols=True)
        self.shown = 0

    def record(self, sweep: float, best: float) -> None:
        if sweep - self.points[-1][0] >= self.every:
            self.points.append((sweep, best))
            self.bar.set_postfix_str(f"best={best:.4e}", refresh=False)
            self.bar.update(int(sweep) - self.shown)
            self.shown = int(sweep)

    def close(self, sweep: float, best: float) -> list[tuple[float, float]]:
        if self.points[-1] != (sweep, best):
            self.points.append((sweep, best))
        self.bar.update(max(0, int(sweep) - self.shown))
        self.bar.close()
        return self.points


# ------------------------------------------------------------ qubit search --
def _descend(ev: Any, candidates: list[np.ndarray], rng: np.random.Generator,
             trace: list[tuple[float, float]] | None = None,
             neighbours: list[list[int]] | None = None) -> int:
    """Single-move descent: visit the qubits (or couplers) in random order and move each
    to its best candidate while that lowers the loss, until a full pass moves nothing.

    A move is kept only when the evaluator's exact loss falls, so the descent ends, and it
    ends where no single move to a candidate lowers the exact loss. With `neighbours`
    (for each one, those whose frequency its changes of loss depend on), a pass visits
    only those whose neighbours moved since their last visit: the others would find
    what they found then. Returns the passes made and appends (passes, loss) to `trace`
    after each pass."""
    loss = ev.loss
    dirty = np.array([len(c) > 0 for c in candidates])
    passes = 0
    while dirty.any():
        passes += 1
        moved = False
        for k in rng.permutation(len(candidates)):
            if not dirty[k]:
                continue
            dirty[k] = False
            d = ev.deltas(int(k), candidates[k])
            j = int(np.argmin(d))
            if not d[j] < 0:
                continue
            old = ev.frequencies[k]
            new = ev.move(int(k), float(candidates[k][j]))
            if new < loss:
                loss, moved = new, True
                if neighbours is not None:
                    dirty[neighbours[k]] = True
            else:  # a rounding-level "improvement": undo it
                ev.move(int(k), float(old))
        if neighbours is None and moved:
            dirty[:] = [len(c) > 0 for c in candidates]
        if trace is not None:
            trace.append((float(passes), loss))
    return passes


def _heat_bath_segment(ev: Any, strided: list[list[np.ndarray]], current: list[float],
                       rng: np.random.Generator, sweeps: float, t_hi: float, t_lo: float,
                       scale: float, clock: Any) -> tuple[float, float, np.ndarray | None]:
    """Anneal one replica for `sweeps` sweeps, the temperature falling geometrically from
    t_hi to t_lo (times `scale`, the loss change worth one unit of temperature).

    Each step takes the next qubit of a shuffled sweep and scores, with one deltas call,
    every STRIDE-th of its allowed frequencies from a random first one (`strided[k][phase]`),
    and draws the new frequency among them and the current one (`current[k]`, kept up to
    date here) by heat-bath weights exp(-change / temperature); only a change of frequency
    is committed. The draw takes the largest of -change / temperature plus Gumbel noise,
    which picks each frequency with exactly its heat-bath probability in a few array
    operations. `clock()` gives the share of the time budget used (0 without one); the
    segment ends early when the time left says so. Returns the sweeps done, the best exact
    loss seen and its frequencies (None if no move beat the loss the segment started with)."""
    n = len(strided)
    width = max(len(c) for ks in strided for c in ks) + 1
    best, best_freqs = ev.loss, None
    steps = max(1, round(sweeps * n))
    ratio = math.log(t_lo / t_hi)
    deltas, move = ev.deltas, ev.move
    for s in range(steps):
        i = s % n
        if i == 0:
            frac = max(s / steps, clock())
            if frac >= 1.0:
                return s / n, best, best_freqs
            inv_t = 1.0 / (scale * t_hi * math.exp(ratio * frac))
            order = rng.permutation(n).tolist()
            phases = rng.integers(STRIDE, size=n).tolist()
            # Gumbel noise: column 0 for staying, the others for the scored frequencies.
            noise = -np.log(-np.log(rng.random((n, width))))
            stay = noise[:, 0].tolist()
        k = order[i]
        cand = strided[k][phases[i]]
        if not len(cand):
            continue
        score = noise[i, 1:len(cand) + 1] - deltas(k, cand) * inv_t
        j = int(score.argmax())
        if score[j] > stay[i] and cand[j] != current[k]:
            current[k] = float(cand[j])
            loss = move(k, current[k])
            if loss < best:
                best, best_freqs = loss, ev.frequencies
    return steps / n, best, best_freqs


def _crossover(chip: Any, evs: list[Any], half: np.ndarray) -> list[np.ndarray]:
    """The len(evs) best distinct assignments among the replicas and their children.

    A child takes the qubits of one checkerboard half (`half` True) from one replica and
    the others from another. On a chip whose neighbouring qubits idle in staggered
    bands, the two halves interact only weakly, so a child can join the better half of
    each of two replicas. Every candidate is scored by a full evaluation."""
    states = [ev.frequencies for ev in evs]
    kids = [np.where(half, a, b) for a in states for b in states]
    losses = K.single_qubit_losses(chip, np.array(kids), threads=1)
    keep: list[np.ndarray] = []
    for i in np.argsort(losses, kind="stable"):
        if not any(np.array_equal(kids[i], kept) for kept in keep):
            keep.append(kids[i])
        if len(keep) == len(evs):
            break
    return keep


def anneal_qubits(chip: Any, used: list[int], rng: np.random.Generator, sweeps: float,
                  deadline: float | None, progress: bool,
                  label: str = "qubits") -> dict[str, Any]:
    """Population annealing of the idle frequencies over the allowed frequencies.

    REPLICAS replicas start from random allowed assignments and anneal in lockstep by
    heat-bath steps (see _heat_bath_segment), cooling geometrically from T_START to
    T_END over their share of the sweeps. At CHECKPOINTS points along the way the
    population is renewed by checkerboard crossover (see _crossover). At the end the best
    replica, and the best state seen if that differs, descend by single moves until no
    qubit can improve, and the lower is kept.
    With a deadline the schedule follows the share of the time used when that is larger
    than the share of the sweeps."""
    allow = [np.array(chip.qubits[i].allow_freq) for i in used]
    n = len(used)
    half = np.array([(chip.qubits[i].x + chip.qubits[i].y) % 2 == 0 for i in used])
    strided = [[np.ascontiguousarray(a[ph::STRIDE]) for ph in range(STRIDE)] for a in allow]
    evs, currents = [], []
    for _ in range(REPLICAS):
        idx = np.array([rng.integers(len(a)) for a in allow])
        evs.append(K.SingleQubitEvaluator(chip, np.array([allow[k][idx[k]]
                                                          for k in range(n)])))
        currents.append(evs[-1].frequencies.tolist())
    start = min(ev.loss for ev in evs)
    best, best_freqs = start, evs[int(np.argmin([ev.loss for ev in evs]))].frequencies
    # A change of loss is a change of total divided by n; temperatures are relative to
    # the mean error per qubit of the random starts.
    scale = float(np.mean([ev.loss for ev in evs])) / n
    per_replica = sweeps / REPLICAS
    piece = per_replica / CHECKPOINTS
    ratio = T_END / T_START

    t_start = time.time()
    budget = None if deadline is None else max(deadline - t_start, 1e-9)

    def time_used() -> float:
        return 0.0 if budget is None else (time.time() - t_start) / budget

    trace = _Trace(sweeps, label, progress, best)
    done = 0.0
    for c in range(CHECKPOINTS):
        for r in range(REPLICAS):
            lo, hi = c / CHECKPOINTS, (c + 1) / CHECKPOINTS
            # the time budget drives the whole schedule: map it into this piece
            clock = (lambda lo=lo: min(1.0, max(0.0, (time_used() - lo) * CHECKPOINTS)))
            got, loss, freqs = _heat_bath_segment(
                evs[r], strided, currents[r], rng, piece, T_START * ratio ** lo,
                T_START * ratio ** hi, scale, clock)
            done += got
            if freqs is not None and loss < best:
                best, best_freqs = loss, freqs
            trace.record(done, best)
        if time_used() >= 1.0:
            break
        for r, freqs in enumerate(_crossover(chip, evs, half)):
            evs[r].assign(freqs)
            currents[r] = evs[r].frequencies.tolist()
            if evs[r].loss < best:
                best, best_freqs = evs[r].loss, evs[r].frequencies

    # Finish: the best replica and the best state seen descend; the lower wins.
    ev = min(evs, key=lambda e: e.loss)
    finals = [ev.frequencies]
    if not np.array_equal(best_freqs, finals[0]):
        finals.append(best_freqs)
    passes = 0
    final, final_freqs = math.inf, finals[0]
    for freqs in finals:
        ev.assign(freqs)
        passes += _descend(ev, allow, rng)
        if ev.loss < final:
            final, final_freqs = ev.loss, ev.frequencies
    points = trace.close(done, final)
    return {"start_loss": start, "loss": final, "freqs": [float(f) for f in final_freqs],
            "iterations": round(done * n), "sweeps": done, "descent_passes": passes,
            "trace": points}


# ---------------------------------------------------------- coupler search --
def search_couplers(chip: Any, used: list[int], qubit_freqs: list[float],
                    pairs: list[tuple[int, int]], window: int, rng: np.random.Generator,
                    progress: bool = False, label: str = "couplers") -> dict[str, Any]:
    """Coordinate descent of the coupler frequencies in 1 MHz steps.

    Each coupler with both qubits used starts GATE_OFFSET below the lower idle frequency
    of its two qubits; its window is every whole-MHz offset from that start within
    +-window that the model accepts (both gate frequencies inside their qubits'
    spectra), and a start the model rejects moves to the accepted offset nearest to it.
    Couplers without any accepted offset stay unassigned (-1). Then every pass visits the
    couplers in random order and moves each to the best frequency of its window while
    that lowers the loss, until a pass moves none: no single-coupler move inside the
    windows can lower the loss any further."""
    chip.assign_qubit_frequencies(qubit_freqs)       # the evaluator copies them from here
    idle = dict(zip(used, qubit_freqs))
    n_couplers = len(pairs)
    ev = K.TwoQubitEvaluator(chip, np.full(n_couplers, -1.0))
    offsets = np.arange(-window, window + 1, dtype=float)
    windows = [np.empty(0)] * n_couplers
    for c, (a, b) in enumerate(pairs):
        if a not in idle or b not in idle:
            continue
        cand = min(idle[a], idle[b]) - GATE_OFFSET + offsets
        cand = cand[np.isfinite(ev.deltas(c, cand))]
        if len(cand):
            windows[c] = cand
            start = min(idle[a], idle[b]) - GATE_OFFSET
            ev.move(c, float(cand[np.argmin(np.abs(cand - start))]))
    start_loss = ev.loss
    trace = [(0.0, start_loss)]
    neighbours = [chip.get_neighbor_couplers(c) for c in range(n_couplers)]
    passes = _descend(ev, windows, rng, trace, neighbours)
    if progress:
        print(f"{label}: {passes} passes, loss {start_loss:.4e} -> {ev.loss:.4e}",
              file=sys.stderr)
    return {"start_loss": start_loss, "loss": ev.loss,
            "freqs": [float(f) for f in ev.frequencies], "iterations": passes,
            "trace": trace, "windows": [len(w) for w in windows]}


# ----------------------------------------------------------------- restart --
def run_restart(chip: Any, seed: int, sweeps: float, window: int,
                deadline: float | None, progress: bool = False) -> dict[str, Any]:
    """One independent restart: both searches from a seeded random start.

    Top-level and fed plain arguments and a chip, which pickles, so that an executor can
    ship it to another process or machine; `deadline` is an absolute time.time() shared
    by every restart of a run. It writes frequencies into the chip it is given, so a
    restart in this process gets the chip to itself. Returns plain data only."""
    t_begin = time.perf_counter()
    was_profiling = K.profiler_enabled()
    K.set_profiler_enabled(False)
    try:
        used, pairs = chip_layout(chip)
        rng = np.random.default_rng(seed)
        tag = f" (seed {seed})"
        # A time budget leaves its last fifth to the coupler search.
        sq_deadline = None
        if deadline is not None:
            now = time.time()
            sq_deadline = now + 0.8 * (deadline - now)
        sq = anneal_qubits(chip, used, rng, sweeps, sq_deadline, progress,
                           label="qubits" + tag)
        t_mid = time.perf_counter()
        tq = search_couplers(chip, used, sq["freqs"], pairs, window, rng, progress,
                             label="couplers" + tag)
        t_end = time.perf_counter()
    finally:
        K.set_profiler_enabled(was_profiling)
    return {
        "seed": seed,
        "qubit_freqs": dict(zip(used, sq["freqs"])),
        "coupler_freqs": tq["freqs"],
        "single_qubit": {k: sq[k] for k in ("start_loss", "loss", "iterations", "sweeps",
                                            "descent_passes", "trace")},
        "two_qubit": {k: tq[k] for k in ("start_loss", "loss", "iterations", "trace")},
        "seconds": {"qubit_search": t_mid - t_begin, "coupler_search": t_end - t_mid},
    }


def run_restarts(args: argparse.Namespace, chip: Any,
                 deadline: float | None) -> list[dict[str, Any]]:
    """Run args.workers restarts with seeds seed, seed+1, ... and return them all."""
    seeds = [args.seed + r for r in range(args.workers)]
    budget = (args.sweeps, args.window, deadline)
    if args.workers == 1 and not args.scheduler:
        return [run_restart(chip, seeds[0], *budget, progress=not args.no_progress)]

    # Each restart gets a copy of the loaded chip, pickled: nothing is loaded twice, and
    # the workers need no access to the data files.
    with contextlib.ExitStack() as stack:
        if args.scheduler:
            from distributed import Client
            import cloudpickle
            # Dask workers cannot import this script by name: ship its code.
            module = sys.modules[__name__]
            if module.__name__ != "__main__":
                cloudpickle.register_pickle_by_value(module)
            client = stack.enter_context(Client(args.scheduler))
            executor = client.get_executor()
            where = f"Dask scheduler {args.scheduler}"
        else:
            executor = stack.enter_context(
                concurrent.futures.ProcessPoolExecutor(max_workers=args.workers))
            where = f"{args.workers} processes"
        print(f"Running {len(seeds)} restarts (seeds {seeds[0]}..{seeds[-1]}) on {where}",
              flush=True)
        futures = [executor.submit(run_restart, chip, s, *budget, False) for s in seeds]
        results = []
        bar = tqdm(total=len(futures), desc="restarts", unit="run",
                   disable=args.no_progress, dynamic_ncols=True)
        for fut in concurrent.futures.as_completed(futures):
            res = fut.result()
            results.append(res)
            best = min(r["single_qubit"]["loss"] for r in results)
            bar.set_postfix_str(f"best={best:.4e}", refresh=False)
            bar.update(1)
        bar.close()
    results.sort(key=lambda r: r["seed"])
    return results


# ----------------------------------------------------------------- summary --
def qname(i: int) -> str:
    return f"q{i + 1}"


def breakdown(chip: Any) -> dict[str, Any]:
    """Per-term totals and the per-qubit and per-coupler errors of the chip as assigned."""
    sq_total, sq = K.single_err_model(chip, [], True)
    tq_total, tq = K.twoq_err_model(chip, [], True)
    return {
        "single_qubit_total": sq_total,
        "single_qubit_terms": {
            "isolated": sq.isolated_err, "xy_crosstalk": sq.XTalk_err,
            "residual": sq.Residual_err, "allocate_fail": sq.allocate_fail_err},
        "two_qubit_total": tq_total,
        "two_qubit_terms": {
            "T1": tq.T1_err, "T2": tq.T2_err, "pulse_distortion": tq.pulse_distortion_err,
            "xtalk_spectator": tq.XTalk_spectator, "xtalk_parallel": tq.XTalk_parallel},
        "qubit_err": list(sq.qubit_err_list),
        "coupler_err": list(tq.coupler_err_list),
    }


def print_summary(res: dict[str, Any], baselines: dict[str, float], bd: dict[str, Any],
                  chip: Any, pairs: list[tuple[int, int]], n_restarts: int,
                  sample_chip: bool) -> None:
    sq, tq = res["single_qubit"], res["two_qubit"]
    print()
    print(f"Summary (best of {n_restarts} restart{'s' * (n_restarts > 1)}: seed {res['seed']})")
    rows = (("random baseline (uniform in range)", baselines["random"], None),
            ("random baseline (allowed freqs)", baselines["random_allowed"], None),
            ("start (random allowed / -30 MHz)", sq["start_loss"], tq["start_loss"]),
            ("optimised", sq["loss"], tq["loss"]))
    print(f"  {'':34s} {'single-qubit':>13s} {'two-qubit':>13s}")
    for label, one, two in rows:
        print(f"  {label:34s} {one:13.4e} " + ("" if two is None else f"{two:13.4e}"))
    ratio = baselines["random_allowed"] / sq["loss"] if sq["loss"] > 0 else math.inf
    print(f"  single-qubit loss {ratio:.1f}x below the random allowed baseline; "
          f"{sq['sweeps']:.0f} annealing sweeps ({sq['iterations']} steps) and "
          f"{sq['descent_passes']} descent pass{'es' * (sq['descent_passes'] != 1)} "
          f"in {res['seconds']['qubit_search']:.1f} s, "
          f"{tq['iterations']} coupler passes in {res['seconds']['coupler_search']:.1f} s")
    if sample_chip:
        gap = sq["loss"] / SAMPLE_BEST_KNOWN - 1
        if gap < 0:
            print(f"  NEW BEST for the sample chip: {sq['loss']!r} is below the best "
                  f"single-qubit loss known so far, {SAMPLE_BEST_KNOWN:.4e}")
        else:
            print(f"  {100 * gap:.2f} % above the best single-qubit loss known for the "
                  f"sample chip ({SAMPLE_BEST_KNOWN:.4e})")

    print()
    print(f"Single-qubit error model: total {bd['single_qubit_total']:.4e}")
    for name, v in bd["single_qubit_terms"].items():
        print(f"  {name:18s} {v:.4e}")
    print(f"Two-qubit error model: total {bd['two_qubit_total']:.4e}")
    for name, v in bd["two_qubit_terms"].items():
        print(f"  {name:18s} {v:.4e}")

    qerr = bd["qubit_err"]
    print()
    print(f"Worst {N_WORST} qubits:")
    print(f"  {'qubit':6s} {'(row, col)':11s} {'freq/MHz':>9s} {'error':>10s}")
    for i in worst(qerr, N_WORST):
        q = chip.qubits[i]
        print(f"  {qname(i):6s} {f'({q.x}, {q.y})':11s} {q.frequency:9.0f} {qerr[i]:10.3e}")
    cerr = bd["coupler_err"]
    print(f"Worst {N_WORST} couplers:")
    print(f"  {'id':>4s} {'qubits':10s} {'freq/MHz':>9s} {'error':>10s}")
    for k in worst(cerr, N_WORST):
        a, b = pairs[k]
        print(f"  {k:4d} {qname(a) + '-' + qname(b):10s} "
              f"{res['coupler_freqs'][k]:9.0f} {cerr[k]:10.3e}")


def worst(errors: list[float], n: int) -> list[int]:
    return sorted(range(len(errors)), key=lambda i: errors[i], reverse=True)[:n]


# -------------------------------------------------------------------- plot --
ANNOTATED_MAX_QUBITS = 120   # larger chips are drawn as heat maps, without per-qubit text


def _coupler_lines(chip: Any, pairs: list[tuple[int, int]], res: dict[str, Any],
                   cerr: list[float], width: float) -> tuple[Any, list[int], list[Any]]:
    """The active couplers as lines between their qubits, coloured by two-qubit error."""
    import matplotlib.pyplot as plt
    from matplotlib import colors
    from matplotlib.collections import LineCollection

    W = chip.W
    active = [k for k, f in enumerate(res["coupler_freqs"]) if f >= 0]
    cvals = [cerr[k] for k in active]
    positive = [v for v in cvals if v > 0] or [1e-6]
    cnorm = colors.LogNorm(vmin=min(positive), vmax=max(positive))
    segs = [[(pairs[k][0] % W, pairs[k][0] // W), (pairs[k][1] % W, pairs[k][1] // W)]
            for k in active]
    lines = LineCollection(segs, cmap=plt.get_cmap("YlOrRd"), norm=cnorm, linewidths=width,
                           capstyle="butt", zorder=2)
    lines.set_array([max(v, min(positive)) for v in cvals])
    return lines, active, segs


def _draw_chip_annotated(fig: Any, ax: Any, chip: Any, pairs: list[tuple[int, int]],
                         res: dict[str, Any], bd: dict[str, Any]) -> None:
    """The chip with every qubit's idle frequency and error written in its circle."""
    import matplotlib.pyplot as plt
    from matplotlib import colors
    from matplotlib.collections import LineCollection

    H, W = chip.H, chip.W
    qerr, cerr = bd["qubit_err"], bd["coupler_err"]
    qfreq = res["qubit_freqs"]
    worst_q = worst(qerr, N_WORST)
    worst_c = worst(cerr, N_WORST)

    def xy(i: int) -> tuple[float, float]:   # rows top to bottom, columns left to right
        return i % W, i // W

    lines, active, segs = _coupler_lines(chip, pairs, res, cerr, 10)
    # Worst couplers get a dark outline under their coloured line.
    outline = LineCollection([segs[active.index(k)] for k in worst_c if k in active],
                             colors="black", linewidths=17, capstyle="butt", zorder=1)
    ax.add_collection(outline)
    ax.add_collection(lines)
    for rank, k in enumerate(worst_c, 1):
        if k not in active:
            continue
        (x0, y0), (x1, y1) = xy(pairs[k][0]), xy(pairs[k][1])
        ax.text((x0 + x1) / 2, (y0 + y1) / 2, f"C{rank}", ha="center", va="center",
                fontsize=7, fontweight="bold", color="white", zorder=6,
                bbox={"boxstyle": "round,pad=0.15", "fc": "black", "ec": "none"})

    fvals = [qfreq[i] for i in sorted(qfreq)]
    fnorm = colors.Normalize(vmin=min(fvals), vmax=max(fvals))
    fmap = plt.get_cmap("viridis")
    for i in range(H * W):
        x, y = xy(i)
        ax.text(x - 0.37, y - 0.37, qname(i), ha="center", va="center", fontsize=6.5,
                color="dimgrey", zorder=5)
        if i not in qfreq:
            ax.add_patch(plt.Circle((x, y), 0.34, fc="lightgrey", ec="grey", zorder=3))
            ax.text(x, y, "unused", ha="center", va="center", fontsize=7, zorder=4)
            continue
        rgba = fmap(fnorm(qfreq[i]))
        ring = i in worst_q
        ax.add_patch(plt.Circle((x, y), 0.34, fc=rgba, zorder=3,
                                ec="red" if ring else "white", lw=3.5 if ring else 1.0))
        ink = "black" if 0.299 * rgba[0] + 0.587 * rgba[1] + 0.114 * rgba[2] > 0.5 else "white"
        ax.text(x, y - 0.08, f"{qfreq[i]:.0f}", ha="center", va="center", fontsize=10,
                fontweight="bold", color=ink, zorder=4)
        ax.text(x, y + 0.14, f"{qerr[i]:.1e}".replace("e-0", "e-"), ha="center",
                va="center", fontsize=7.5, color=ink, zorder=4,
                fontweight="bold" if ring else "normal")
    for rank, i in enumerate(worst_q, 1):
        x, y = xy(i)
        ax.text(x + 0.37, y + 0.37, f"Q{rank}", ha="center", va="center", fontsize=7,
                fontweight="bold", color="white", zorder=6,
                bbox={"boxstyle": "round,pad=0.15", "fc": "red", "ec": "none"})
    ax.set_xlim(-0.6, W - 0.4)
    ax.set_ylim(H - 0.45, -0.6)
    ax.set_aspect("equal")
    ax.set_xticks(range(W))
    ax.set_yticks(range(H))
    ax.set_xlabel("column")
    ax.set_ylabel("row")
    ax.tick_params(length=0)
    for side in ax.spines.values():
        side.set_visible(False)
    ax.set_title("(a) idle frequency (MHz, bold) and single-qubit error of each qubit;\n"
                 f"Q1..Q{N_WORST} (red rings): worst qubits, C1..C{N_WORST} (black edges): "
                 "worst couplers", fontsize=10)
    fig.colorbar(plt.cm.ScalarMappable(norm=fnorm, cmap=fmap), ax=ax, location="left",
                 shrink=0.6, pad=0.01, label="idle frequency (MHz)")
    fig.colorbar(lines, ax=ax, location="right", shrink=0.6, pad=0.01,
                 label="two-qubit error of the coupler")


def _draw_chip_heat_maps(fig: Any, grid: Any, chip: Any, pairs: list[tuple[int, int]],
                         res: dict[str, Any], bd: dict[str, Any]) -> None:
    """A large chip as two heat maps: the idle frequency of each qubit, and the errors on
    the doubled grid, where each qubit's cell (single-qubit error, blue) has its
    couplers' cells (two-qubit error, red) between it and its neighbours. The worst
    qubits and couplers are labelled."""
    from matplotlib import colors

    H, W = chip.H, chip.W
    qerr, cerr = bd["qubit_err"], bd["coupler_err"]
    freq = np.full((H, W), np.nan)
    qmap = np.full((2 * H - 1, 2 * W - 1), np.nan)
    cmap = np.full((2 * H - 1, 2 * W - 1), np.nan)
    for i, f in res["qubit_freqs"].items():
        freq[i // W, i % W] = f
        qmap[2 * (i // W), 2 * (i % W)] = qerr[i]
    for k, f in enumerate(res["coupler_freqs"]):
        if f >= 0:
            a, b = pairs[k]
            cmap[a // W + b // W, a % W + b % W] = cerr[k]

    def log_norm(values: np.ndarray) -> Any:
        positive = values[values > 0]
        return colors.LogNorm(vmin=positive.min(), vmax=positive.max()) if positive.size else None

    ax_f = fig.add_subplot(grid[0])
    im = ax_f.imshow(freq, cmap="viridis", extent=(-0.5, W - 0.5, H - 0.5, -0.5),
                     interpolation="nearest")
    fig.colorbar(im, ax=ax_f, shrink=0.9, pad=0.02, label="idle frequency (MHz)")
    ax_f.set_title("(a) idle frequency of each qubit", fontsize=10)
    ax_e = fig.add_subplot(grid[1])
    extent = (-0.25, W - 0.75, H - 0.75, -0.25)     # doubled-grid cells, in qubit units
    im_q = ax_e.imshow(qmap, cmap="Blues", norm=log_norm(qmap), extent=extent,
                       interpolation="nearest")
    im_c = ax_e.imshow(cmap, cmap="YlOrRd", norm=log_norm(cmap), extent=extent,
                       interpolation="nearest")
    fig.colorbar(im_q, ax=ax_e, shrink=0.9, pad=0.02, label="single-qubit error")
    fig.colorbar(im_c, ax=ax_e, shrink=0.9, pad=0.01, label="two-qubit error")
    for rank, i in enumerate(worst(qerr, N_WORST), 1):
        ax_e.annotate(f"Q{rank}", (i % W, i // W), xytext=(3, 3), textcoords="offset points",
                      fontsize=7, color="white", fontweight="bold", zorder=6,
                      bbox={"boxstyle": "round,pad=0.1", "fc": "red", "ec": "none"})
    for rank, k in enumerate(worst(cerr, N_WORST), 1):
        if res["coupler_freqs"][k] >= 0:
            a, b = pairs[k]
            ax_e.annotate(f"C{rank}", ((a % W + b % W) / 2, (a // W + b // W) / 2),
                          xytext=(3, -9), textcoords="offset points", fontsize=7,
                          color="white", fontweight="bold", zorder=6,
                          bbox={"boxstyle": "round,pad=0.1", "fc": "black", "ec": "none"})
    ax_e.set_title("errors: qubits (blue) with their couplers between them (red);\n"
                   f"Q1..Q{N_WORST}, C1..C{N_WORST}: the worst", fontsize=10)
    for ax in (ax_f, ax_e):
        ax.set_xlim(-0.5, W - 0.5)
        ax.set_ylim(H - 0.5, -0.5)
        ax.set_xlabel("column")
        ax.set_ylabel("row")


def plot(path: Path, chip: Any, pairs: list[tuple[int, int]], res: dict[str, Any],
         others: list[dict[str, Any]], bd: dict[str, Any], baselines: dict[str, float],
         chip_label: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib import patheffects

    small = chip.H * chip.W <= ANNOTATED_MAX_QUBITS
    fig = plt.figure(figsize=(13, 11) if small else (14, 12), layout="constrained")
    gs = fig.add_gridspec(2, 2, width_ratios=[1.05, 1.0] if small else [1.3, 1.0])
    if small:
        _draw_chip_annotated(fig, fig.add_subplot(gs[:, 0]), chip, pairs, res, bd)
    else:
        _draw_chip_heat_maps(fig, gs[:, 0].subgridspec(2, 1), chip, pairs, res, bd)
    ax_sq = fig.add_subplot(gs[0, 1])
    ax_tq = fig.add_subplot(gs[1, 1])

    # (b), (c) the loss traces: best loss so far, every restart.
    panels = ((ax_sq, "single_qubit", "sweeps", "heat-bath sweep (one step per qubit)",
               "(b) idle-frequency search: population annealing with crossover,\n"
               "then single-move descent"),
              (ax_tq, "two_qubit", "iterations", "pass over every coupler's window",
               "(c) coupler-frequency search: coordinate descent in 1 MHz steps\n"
               "start: each coupler 30 MHz below its lower qubit"))
    for ax_t, key, end_key, xlabel, title in panels:
        for other in others:
            if other is not res:
                it, loss = zip(*other[key]["trace"])
                ax_t.plot(it, loss, color="grey", lw=0.8, alpha=0.6)
        if len(others) > 1:
            ax_t.plot([], [], color="grey", lw=0.8, label="other restarts")
        it, loss = zip(*res[key]["trace"])
        ax_t.plot(it, loss, color="tab:blue", lw=2,
                  label=f"{'best restart' if len(others) > 1 else 'search'} (seed {res['seed']})")
        end_it, end_loss = res[key][end_key], res[key]["loss"]
        ax_t.plot([end_it], [end_loss], "o", color="tab:blue")
        ax_t.annotate(f"{end_loss:.4e}", (end_it, end_loss), xytext=(0, 12),
                      textcoords="offset points", ha="right", fontsize=9, color="tab:blue",
                      path_effects=[patheffects.withStroke(linewidth=3, foreground="white")])
        ax_t.set_yscale("log")
        ax_t.set_xlabel(xlabel)
        ax_t.set_ylabel("best loss so far")
        ax_t.set_title(title, fontsize=10)
        ax_t.grid(True, which="both", alpha=0.3)
    # The uniform-in-range baseline pays the not-allowed penalty and lies far above
    # everything else: it is named in the legend rather than drawn.
    ax_sq.axhline(baselines["random_allowed"], color="tab:orange", ls="--", lw=1.5,
                  label=f"random allowed baseline {baselines['random_allowed']:.3e}")
    ax_sq.plot([], [], " ", label=f"random baseline {baselines['random']:.3e} (off scale)")
    top = max(baselines["random_allowed"],
              max(r["single_qubit"]["start_loss"] for r in others))
    ax_sq.set_ylim(0.85 * min(r["single_qubit"]["loss"] for r in others), 1.4 * top)
    ax_sq.legend(fontsize=8, loc="upper right")
    ax_tq.legend(fontsize=8, loc="upper right")
    fig.suptitle(f"Frequency allocation of {chip_label} ({chip.H} x {chip.W}): "
                 f"single-qubit loss {res['single_qubit']['loss']:.4e}, "
                 f"two-qubit loss {res['two_qubit']['loss']:.4e}", fontsize=12)

    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# -------------------------------------------------------------------- main --
def parse_shape(text: str) -> tuple[int, int]:
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not ROWSxCOLS") from None
    if rows < 1 or cols < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: rows and columns must be positive")
    return rows, cols


def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Allocate idle qubit and coupler gate frequencies with KestrineCore.")
    p.add_argument("--qubit-data", default=str(DEFAULT_QUBIT_DATA),
                   help="qubit-data JSON file (default: the sample chip)")
    p.add_argument("--xtalk-sim", default=str(DEFAULT_XTALK_SIM),
                   help="XY-crosstalk simulation JSON file (default: the sample chip's)")
    p.add_argument("--shape", type=parse_shape, default=PROCESS_CHIP_SHAPE, metavar="ROWSxCOLS",
                   help="grid size of the chip in the data files (default 12x6)")
    p.add_argument("--seed", type=int, default=1, help="seed of the first restart (default 1)")
    p.add_argument("--sweeps", type=float, default=DEFAULT_SWEEPS,
                   help=f"heat-bath sweeps of the idle-frequency search, each one step per "
                        f"qubit (default {DEFAULT_SWEEPS:g})")
    p.add_argument("--window", type=int, default=100,
                   help="coupler frequencies stay within +-WINDOW MHz of their start "
                        "(default 100)")
    p.add_argument("--time-budget", type=float, default=None, metavar="SECONDS",
                   help="stop the annealing of every restart this many seconds after the "
                        "start of the run (the last fifth for the couplers); the final "
                        "descents always finish")
    p.add_argument("--baseline-draws", type=int, default=20,
                   help="draws averaged for each random baseline (default 20)")
    p.add_argument("--workers", type=int, default=2,
                   help="independent restarts run in parallel (seeds SEED, SEED+1, ...; "
                        "default 2)")
    p.add_argument("--scheduler", default=None, metavar="ADDRESS",
                   help="run the restarts on this Dask scheduler (e.g. tcp://host:8786)")
    p.add_argument("--output", default="out/allocation.json", help="result JSON file")
    p.add_argument("--plot", default="out/allocation.png", help="result PNG file")
    p.add_argument("--no-progress", action="store_true", help="hide the progress bars")
    args = p.parse_args(argv)
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if not args.sweeps > 0 or args.window < 0 or args.baseline_draws < 1:
        p.error("--sweeps and --baseline-draws must be positive, --window not negative")
    if args.time_budget is not None and not args.time_budget > 0:
        p.error("--time-budget must be positive")
    return args


def random_baselines(chip: Any, process_chip: bool, draws: int, seed: int) -> dict[str, float]:
    """Mean single-qubit losses of random assignments: uniform inside each qubit's range
    (mostly not allowed) and uniform among its allowed frequencies.

    On the process-wide chip they are the module's own random losses, seeded with `seed`;
    on another chip the same draws are made here with a generator seeded by `seed` and
    scored by single_qubit_losses."""
    if process_chip:
        K.seed_random_losses(seed % 2**32)
        return {"random": sum(K.random_loss_single_qubit() for _ in range(draws)) / draws,
                "random_allowed": sum(K.random_allow_freq_loss_single_qubit()
                                      for _ in range(draws)) / draws}
    rng = np.random.default_rng(seed)
    allow = [np.array(q.allow_freq) for q in chip.qubits if q.used]
    low = np.array([a[0] for a in allow])
    high = np.array([a[-1] for a in allow])
    in_range = low + (high - low) * rng.random((draws, len(allow)))
    allowed = np.array([[a[rng.integers(len(a))] for a in allow] for _ in range(draws)])
    return {"random": float(np.mean(K.single_qubit_losses(chip, in_range))),
            "random_allowed": float(np.mean(K.single_qubit_losses(chip, allowed)))}


def model_losses(chip: Any, process_chip: bool, qubit_freqs: list[float],
                 coupler_freqs: list[float]) -> tuple[float, float]:
    """The losses of an allocation by the module's own loss functions where they apply
    (the process-wide chip), otherwise by the models divided by the counts, as the
    losses define them. Leaves the allocation assigned to the chip."""
    if process_chip:
        return K.loss_single_qubit(qubit_freqs), K.loss_two_qubit(coupler_freqs)
    chip.assign_qubit_frequencies(qubit_freqs)
    sq = K.single_err_model(chip, [], False)[0] / len(qubit_freqs)
    chip.assign_coupler_frequencies(coupler_freqs)
    return sq, K.twoq_err_model(chip, [], False)[0] / len(coupler_freqs)


def main(argv: list[str] | None = None) -> dict[str, Any]:
    args = parse_args(argv)
    t_begin = time.perf_counter()
    deadline = None if args.time_budget is None else time.time() + args.time_budget
    # Absolute paths: the restarts may run in other processes, started elsewhere.
    qubit_data = str(Path(args.qubit_data).resolve())
    xtalk_sim = str(Path(args.xtalk_sim).resolve())
    rows, cols = args.shape
    process_chip = args.shape == PROCESS_CHIP_SHAPE

    print(f"Loading a {rows} x {cols} chip from {qubit_data} and {xtalk_sim}", flush=True)
    chip = load_chip(rows, cols, qubit_data, xtalk_sim, process_chip=process_chip)
    used, pairs = chip_layout(chip)
    print(f"{len(used)} of {len(chip.qubits)} qubits used, {len(pairs)} couplers")
    if not used:
        raise SystemExit("no qubit of the chip is in the qubit-data file: is --shape right?")

    draws = args.baseline_draws
    baselines = random_baselines(chip, process_chip, draws, args.seed)
    print(f"Random baselines over {draws} draws: uniform in range "
          f"{baselines['random']:.4e}, uniform among allowed frequencies "
          f"{baselines['random_allowed']:.4e}", flush=True)

    results = run_restarts(args, chip, deadline)
    res = min(results, key=lambda r: (r["single_qubit"]["loss"], r["two_qubit"]["loss"]))

    # The winner, scored again here by the model functions: the evaluators' figures must
    # be the same to the last bit.
    freqs = [res["qubit_freqs"][i] for i in used]
    sq_loss, tq_loss = model_losses(chip, process_chip, freqs, res["coupler_freqs"])
    if (sq_loss, tq_loss) != (res["single_qubit"]["loss"], res["two_qubit"]["loss"]):
        raise RuntimeError(f"the best restart scores ({sq_loss!r}, {tq_loss!r}) here but "
                           f"({res['single_qubit']['loss']!r}, {res['two_qubit']['loss']!r}) "
                           "where it ran: do both sides use the same data files?")
    bd = breakdown(chip)
    sample_chip = (process_chip and qubit_data == str(DEFAULT_QUBIT_DATA.resolve())
                   and xtalk_sim == str(DEFAULT_XTALK_SIM.resolve()))
    print_summary(res, baselines, bd, chip, pairs, len(results), sample_chip)

    out = {
        "qubits": {qname(i): res["qubit_freqs"][i] for i in used},
        "couplers": [{"id": k, "qubits": [qname(a), qname(b)], "frequency": f}
                     for k, ((a, b), f) in enumerate(zip(pairs, res["coupler_freqs"]))
                     if f >= 0],
        "losses": {"single_qubit": sq_loss, "two_qubit": tq_loss,
                   "single_qubit_start": res["single_qubit"]["start_loss"],
                   "two_qubit_start": res["two_qubit"]["start_loss"],
                   "random_baseline": baselines["random"],
                   "random_allowed_baseline": baselines["random_allowed"]},
        "breakdown": {"single_qubit": bd["single_qubit_terms"],
                      "two_qubit": bd["two_qubit_terms"]},
        "qubit_errors": {qname(i): bd["qubit_err"][i] for i in used},
        "coupler_errors": {str(k): bd["coupler_err"][k] for k, f
                           in enumerate(res["coupler_freqs"]) if f >= 0},
        "seed": res["seed"],
        "restarts": [{"seed": r["seed"], "single_qubit": r["single_qubit"]["loss"],
                      "two_qubit": r["two_qubit"]["loss"]} for r in results],
        "search": {"sweeps": res["single_qubit"]["sweeps"],
                   "steps": res["single_qubit"]["iterations"],
                   "descent_passes": res["single_qubit"]["descent_passes"],
                   "coupler_passes": res["two_qubit"]["iterations"]},
        "shape": [rows, cols],
        "data": {"qubit_data": qubit_data, "xtalk_sim": xtalk_sim},
    }
    out_path = Path(args.output)
    out_path.parent.mkdir(parents=True, exist_ok=True)
    out_path.write_text(json.dumps(out, indent=1) + "\n", encoding="utf-8")
    plot(Path(args.plot), chip, pairs, res, results, bd, baselines, Path(qubit_data).name)
    print()
    print(f"Wrote {out_path} and {args.plot} ({time.perf_counter() - t_begin:.1f} s in all)")
    return out


if __name__ == "__main__":
    main()
