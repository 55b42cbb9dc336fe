#!/usr/bin/env python3
"""Allocate the idle and gate frequencies of a chip with KestrineCore.

The program loads a chip from its two data files, prints the module's two random
baselines, then searches in two stages:

1. idle qubit frequencies: simulated annealing over each qubit's allowed
   frequencies, scored by ``loss_single_qubit``;
2. coupler gate frequencies, with those idle frequencies in place: every coupler
   starts 30 MHz below the lower of its two qubits and a greedy coordinate search
   over offsets in a window keeps the proposals that do not raise
   ``loss_two_qubit``.

It prints a summary (losses before and after, the per-term breakdown, the worst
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
import random
import sys
import time
from pathlib import Path
from typing import Any, Iterator

import KestrineCore as K
from tqdm import tqdm

ROOT = Path(__file__).resolve().parent.parent
DEFAULT_QUBIT_DATA = ROOT / "data" / "sample_qubit_data.json"
DEFAULT_XTALK_SIM = ROOT / "data" / "sample_xtalk_sim.json"

GATE_OFFSET = 30.0      # MHz: a coupler starts this far below its lower qubit's idle frequency
SPECTRUM_MARGIN = 1.0   # MHz kept free inside each qubit's tunable range for gate frequencies
PROGRESS_EVERY = 100    # iterations between progress-bar updates and trace points
N_WORST = 5


def _progress(bar, trace, iteration, best, steps):
    """Records the best loss so far in the trace and moves the progress bar on by `steps`."""
    trace.append((iteration, best))
    bar.set_postfix_str(f"best={best:.4e}", refresh=False)
    bar.update(steps)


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


def load_chip(qubit_data: str, xtalk_sim: str, quiet: bool = False) -> Any:
    """Load the process-wide chip (the losses always work on it)."""
    chip = K.Kestrine.get_chip()
    if quiet:
        with _stdout_to_devnull():
            chip.load_file(qubit_data, xtalk_sim)
    else:
        sys.stdout.flush()
        chip.load_file(qubit_data, xtalk_sim)
        _flush_c_stdout()
    return chip


def _amp2freq(phi: float, ac: list[float]) -> float:
    """Qubit frequency at flux phase phi, from the file's "ac_spectrum" list."""
    fmax, shift, d = ac[0], ac[1], ac[4]
    t = math.tan(phi)
    r = math.sqrt(math.sqrt(t * d * d * t + 1) * abs(math.cos(phi)))
    f = r * (fmax + shift) - shift
    if len(ac) == 11:  # dressed by a low-lying mode: the qubit is the upper level
        w, g = ac[5], ac[6]
        f = (math.sqrt(4 * g * g + (w - f) ** 2) + (w + f)) * 0.5
    return f


def _round_half_away(x: float) -> float:
    return math.copysign(math.floor(abs(x) + 0.5), x)


def read_spectra(qubit_data: str, n_qubits: int) -> dict[int, tuple[float, float, float]]:
    """(freq_lower, freq_upper, anharm) per qubit index, read from the data file.

    The chip does not expose its spectrum bounds, so they are recomputed here the
    way the loader computes them; anharm is rounded as the loader rounds it."""
    with open(qubit_data, encoding="utf-8") as fh:
        data = json.load(fh)
    spectra = {}
    for i in range(n_qubits):
        entry = data.get(f"q{i + 1}")
        if entry is None:
            continue
        ac = entry["ac_spectrum"]
        lower = _amp2freq(math.pi / 2, ac)
        upper = ac[10] if len(ac) == 11 else ac[0]
        spectra[i] = (lower, upper, _round_half_away(entry["anharm"]))
    return spectra


def chip_layout(chip: Any) -> tuple[list[int], list[tuple[int, int]]]:
    """The used qubits' indices and the two qubit indices of every coupler."""
    used = [i for i, q in enumerate(chip.qubits) if q.used]
    n_couplers = chip.H * (chip.W - 1) + (chip.H - 1) * chip.W
    pairs = [tuple(chip.from_coupler_idx_to_qubits(k)) for k in range(n_couplers)]
    return used, pairs


# ------------------------------------------------------------ qubit search --
def anneal_qubits(chip: Any, used: list[int], rng: random.Random, iterations: int,
                  deadline: float | None, progress: bool,
                  label: str = "qubits") -> dict[str, Any]:
    """Simulated annealing of the idle frequencies over the allowed frequencies.

    The state is one index into allow_freq per used qubit. A move changes one
    qubit: to a uniformly drawn allowed frequency (one move in three) or to one
    a few steps away along its list. Moves are accepted by the Metropolis rule;
    the temperature falls geometrically from T0, set from the uphill steps of a
    short calibration, to T0 / 1000, driven by the fraction of the iteration or
    time budget used so far, whichever is larger."""
    allow = [list(chip.qubits[i].allow_freq) for i in used]
    n = len(used)
    idx = [rng.randrange(len(a)) for a in allow]
    freqs = [allow[k][idx[k]] for k in range(n)]
    current = start = K.loss_single_qubit(freqs)
    best, best_idx = current, idx[:]

    def propose() -> tuple[int, int]:
        k = rng.randrange(n)
        size = len(allow[k])
        if rng.random() < 1 / 3:
            j = rng.randrange(size)
        else:
            j = idx[k] + rng.choice((-1, 1)) * rng.randint(1, 4)
            j = min(size - 1, max(0, j))
        return k, j

    # Calibrate T0 so that a typical uphill step is accepted half of the time.
    ups = []
    for _ in range(min(60, max(1, iterations // 10))):
        k, j = propose()
        old = freqs[k]
        freqs[k] = allow[k][j]
        delta = K.loss_single_qubit(freqs) - current
        freqs[k] = old
        if delta > 0:
            ups.append(delta)
    t0 = (sum(ups) / len(ups) if ups else 1e-6) / math.log(2)
    t_ratio = 1e-3

    trace = [(0, best)]
    bar = tqdm(total=iterations, desc=label, unit="it", disable=not progress,
               mininterval=0.5, leave=True, dynamic_ncols=True)
    t_start = time.perf_counter()
    budget = None if deadline is None else max(deadline - t_start, 1e-9)
    done = 0
    for it in range(1, iterations + 1):
        frac = it / iterations
        if budget is not None:
            frac = max(frac, (time.perf_counter() - t_start) / budget)
            if frac >= 1.0:
                break
        temp = t0 * t_ratio ** frac
        k, j = propose()
        if j != idx[k]:
            old = freqs[k]
            freqs[k] = allow[k][j]
            trial = K.loss_single_qubit(freqs)
            delta = trial - current
            if delta <= 0 or rng.random() < math.exp(-delta / temp):
                idx[k], current = j, trial
                if current < best:
                    best, best_idx = current, idx[:]
            else:
                freqs[k] = old
        done = it
        if it % PROGRESS_EVERY == 0:
            _progress(bar, trace, it, best, PROGRESS_EVERY)
    if done % PROGRESS_EVERY:
        _progress(bar, trace, done, best, done % PROGRESS_EVERY)
    bar.close()

    best_freqs = [allow[k][best_idx[k]] for k in range(n)]
    final = K.loss_single_qubit(best_freqs)  # leaves the best assignment in the chip
    return {"start_loss": start, "loss": final, "freqs": best_freqs,
            "iterations": done, "trace": trace, "t0": t0}


# ---------------------------------------------------------- coupler search --
def gate_window(a: int, b: int, qubit_freq: dict[int, float],
                spectra: dict[int, tuple[float, float, float]]) -> tuple[float, float] | None:
    """The coupler frequencies B that keep both gate frequencies inside their
    qubits' spectra: the direct qubit sits at B, the shifted one at B - anharm.

    The qubit idling higher is shifted, unless the lower qubit's range bottom
    lies above the higher one's top + anharm, which swaps the roles."""
    hi, lo = (a, b) if qubit_freq[a] > qubit_freq[b] else (b, a)
    shifted, direct = hi, lo
    if spectra[lo][0] > spectra[hi][1] + spectra[hi][2]:
        shifted, direct = lo, hi
    low_d, up_d, _ = spectra[direct]
    low_s, up_s, anharm_s = spectra[shifted]
    lower = max(low_d, low_s + anharm_s) + SPECTRUM_MARGIN
    upper = min(up_d, up_s + anharm_s) - SPECTRUM_MARGIN
    return (lower, upper) if lower <= upper else None


def _two_qubit_loss(freqs: list[float]) -> float:
    """loss_two_qubit, with a gate frequency outside a spectrum scored as +inf."""
    try:
        return K.loss_two_qubit(freqs)
    except RuntimeError as exc:
        if "freq2amp" not in str(exc):
            raise
        return math.inf


def search_couplers(qubit_freq: dict[int, float], pairs: list[tuple[int, int]],
                    spectra: dict[int, tuple[float, float, float]], rng: random.Random,
                    iterations: int, window: float, deadline: float | None,
                    progress: bool, label: str = "couplers") -> dict[str, Any]:
    """Greedy coordinate search of the coupler frequencies.

    Each coupler starts GATE_OFFSET below the lower idle frequency of its two
    qubits (clipped into its gate window). A proposal moves one coupler to a
    whole-MHz offset from that start, within +-window and inside the gate
    window: half the time anywhere in it, otherwise a few MHz from where it is;
    it is kept unless it raises the loss. Couplers with an unused qubit, or
    without any workable gate frequency, stay unassigned (-1)."""
    freqs = [-1.0] * len(pairs)
    ranges: dict[int, tuple[int, int]] = {}   # coupler -> allowed offsets (whole MHz)
    base: dict[int, float] = {}
    for k, (a, b) in enumerate(pairs):
        if a not in qubit_freq or b not in qubit_freq:
            continue
        gw = gate_window(a, b, qubit_freq, spectra)
        if gw is None:
            continue
        start = min(max(min(qubit_freq[a], qubit_freq[b]) - GATE_OFFSET, gw[0]), gw[1])
        lo = max(-int(window), math.ceil(gw[0] - start))
        hi = min(int(window), math.floor(gw[1] - start))
        base[k], ranges[k], freqs[k] = start, (lo, hi), start
    offsets = {k: 0 for k in ranges}
    active = sorted(ranges)

    current = start_loss = _two_qubit_loss(freqs)
    trace = [(0, current)]
    bar = tqdm(total=iterations, desc=label, unit="it", disable=not progress,
               mininterval=0.5, leave=True, dynamic_ncols=True)
    done = 0
    for it in range(1, iterations + 1 if active else 1):
        if deadline is not None and time.perf_counter() >= deadline:
            break
        k = rng.choice(active)
        lo, hi = ranges[k]
        if rng.random() < 0.5:
            off = rng.randint(lo, hi)
        else:
            off = min(hi, max(lo, offsets[k] + rng.choice((-1, 1)) * rng.randint(1, 5)))
        if off != offsets[k]:
            old = freqs[k]
            freqs[k] = base[k] + off
            trial = _two_qubit_loss(freqs)
            if trial <= current:
                offsets[k], current = off, trial
            else:
                freqs[k] = old
        done = it
        if it % PROGRESS_EVERY == 0:
            _progress(bar, trace, it, current, PROGRESS_EVERY)
    if done % PROGRESS_EVERY:
        _progress(bar, trace, done, current, done % PROGRESS_EVERY)
    bar.close()
    final = _two_qubit_loss(freqs)  # leaves the best assignment in the chip
    return {"start_loss": start_loss, "loss": final, "freqs": freqs,
            "iterations": done, "trace": trace}


# ----------------------------------------------------------------- restart --
def run_restart(qubit_data: str, xtalk_sim: str, seed: int, iterations: int,
                coupler_iterations: int, window: float, time_budget: float | None,
                progress: bool = False, quiet_load: bool = True) -> dict[str, Any]:
    """One independent restart: both searches from a seeded random start.

    Top-level and fed plain arguments, so that an executor can ship it to another
    process; it loads the chip itself (the module's chip is per process) and
    returns plain Python data only."""
    t_begin = time.perf_counter()
    chip = load_chip(qubit_data, xtalk_sim, quiet=quiet_load)
    used, pairs = chip_layout(chip)
    spectra = read_spectra(qubit_data, len(chip.qubits))
    rng = random.Random(seed)
    # A time budget is split 80/20 between the qubit and the coupler search.
    sq_deadline = tq_deadline = None
    if time_budget is not None:
        sq_deadline = t_begin + 0.8 * time_budget
        tq_deadline = t_begin + time_budget
    tag = f" (seed {seed})"
    sq = anneal_qubits(chip, used, rng, iterations, sq_deadline, progress,
                       label="qubits" + tag)
    t_mid = time.perf_counter()
    qubit_freq = dict(zip(used, sq["freqs"]))
    tq = search_couplers(qubit_freq, pairs, spectra, rng, coupler_iterations, window,
                         tq_deadline, progress, label="couplers" + tag)
    t_end = time.perf_counter()
    return {
        "seed": seed,
        "qubit_freqs": {i: f for i, f in qubit_freq.items()},
        "coupler_freqs": tq["freqs"],
        "single_qubit": {k: sq[k] for k in ("start_loss", "loss", "iterations", "trace")},
        "two_qubit": {k: tq[k] for k in ("start_loss", "loss", "iterations", "trace")},
        "seconds": {"qubit_search": t_mid - t_begin, "coupler_search": t_end - t_mid},
    }


def run_restarts(args: argparse.Namespace, qubit_data: str, xtalk_sim: str) -> list[dict[str, Any]]:
    """Run args.workers restarts with seeds seed, seed+1, ... and return them all."""
    seeds = [args.seed + r for r in range(args.workers)]
    common = (qubit_data, xtalk_sim)
    budget = (args.iterations, args.coupler_iterations, args.window, args.time_budget)
    if args.workers == 1 and not args.scheduler:
        return [run_restart(*common, seeds[0], *budget, progress=not args.no_progress,
                            quiet_load=True)]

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
        futures = [executor.submit(run_restart, *common, s, *budget, False, True)
                   for s in seeds]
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
                  chip: Any, pairs: list[tuple[int, int]], n_restarts: int) -> None:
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
          f"{sq['iterations']} + {tq['iterations']} iterations in "
          f"{res['seconds']['qubit_search']:.1f} + {res['seconds']['coupler_search']:.1f} s")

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
def plot(path: Path, chip: Any, pairs: list[tuple[int, int]], res: dict[str, Any],
         others: list[dict[str, Any]], bd: dict[str, Any], baselines: dict[str, float],
         chip_label: str) -> None:
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib import colors, patheffects
    from matplotlib.collections import LineCollection

    H, W = chip.H, chip.W
    qerr, cerr = bd["qubit_err"], bd["coupler_err"]
    qfreq = {i: f for i, f in res["qubit_freqs"].items()}
    worst_q = worst(qerr, N_WORST)
    worst_c = worst(cerr, N_WORST)

    fig = plt.figure(figsize=(13, 11), layout="constrained")
    gs = fig.add_gridspec(2, 2, width_ratios=[1.05, 1.0])
    ax = fig.add_subplot(gs[:, 0])
    ax_sq = fig.add_subplot(gs[0, 1])
    ax_tq = fig.add_subplot(gs[1, 1])

    # (a) the chip: rows top to bottom, columns left to right.
    def xy(i: int) -> tuple[float, float]:
        return i % W, i // W

    active = [k for k, f in enumerate(res["coupler_freqs"]) if f >= 0]
    cvals = [cerr[k] for k in active]
    positive = [v for v in cvals if v > 0] or [1e-6]
    cnorm = colors.LogNorm(vmin=min(positive), vmax=max(positive))
    cmap = plt.get_cmap("YlOrRd")
    segs = [[xy(pairs[k][0]), xy(pairs[k][1])] for k in active]
    # Worst couplers get a dark outline under their coloured line.
    outline = LineCollection([segs[active.index(k)] for k in worst_c if k in active],
                             colors="black", linewidths=17, capstyle="butt", zorder=1)
    ax.add_collection(outline)
    lines = LineCollection(segs, cmap=cmap, norm=cnorm, linewidths=10,
                           capstyle="butt", zorder=2)
    lines.set_array([max(v, positive[0]) for v in cvals])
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

    # (b), (c) the loss traces: best loss against iteration, every restart.
    panels = ((ax_sq, "single_qubit", "(b) idle-frequency search (simulated annealing)"),
              (ax_tq, "two_qubit", "(c) coupler-frequency search (greedy)\n"
                                   "start: each coupler 30 MHz below its lower qubit"))
    for ax_t, key, title in panels:
        for other in others:
            if other is not res:
                it, loss = zip(*other[key]["trace"])
                ax_t.plot(it, loss, color="grey", lw=0.8, alpha=0.6)
        if len(others) > 1:
            ax_t.plot([], [], color="grey", lw=0.8, label="other restarts")
        it, loss = zip(*res[key]["trace"])
        ax_t.plot(it, loss, color="tab:blue", lw=2,
                  label=f"{'best restart' if len(others) > 1 else 'search'} (seed {res['seed']})")
        end_it, end_loss = res[key]["iterations"], res[key]["loss"]
        ax_t.plot([end_it], [end_loss], "o", color="tab:blue")
        ax_t.annotate(f"{end_loss:.3e}", (end_it, end_loss), xytext=(0, 12),
                      textcoords="offset points", ha="right", fontsize=9, color="tab:blue",
                      path_effects=[patheffects.withStroke(linewidth=3, foreground="white")])
        ax_t.set_yscale("log")
        ax_t.set_xlabel("iteration")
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
    fig.suptitle(f"Frequency allocation of {chip_label}: "
                 f"single-qubit loss {res['single_qubit']['loss']:.3e}, "
                 f"two-qubit loss {res['two_qubit']['loss']:.3e}", fontsize=12)

    path.parent.mkdir(parents=True, exist_ok=True)
    fig.savefig(path, dpi=110)
    plt.close(fig)


# -------------------------------------------------------------------- main --
def parse_args(argv: list[str] | None) -> argparse.Namespace:
    p = argparse.ArgumentParser(
        description="Allocate idle qubit and coupler gate frequencies with KestrineCore.")
    p.add_argument("--qubit-data", default=str(DEFAULT_QUBIT_DATA),
                   help="qubit-data JSON file (default: the sample chip)")
    p.add_argument("--xtalk-sim", default=str(DEFAULT_XTALK_SIM),
                   help="XY-crosstalk simulation JSON file (default: the sample chip's)")
    p.add_argument("--seed", type=int, default=1, help="seed of the first restart (default 1)")
    p.add_argument("--iterations", type=int, default=20000,
                   help="annealing iterations of the idle-frequency search (default 20000)")
    p.add_argument("--coupler-iterations", type=int, default=8000,
                   help="iterations of the coupler-frequency search (default 8000)")
    p.add_argument("--window", type=float, default=100.0,
                   help="coupler frequencies stay within +-WINDOW MHz of their start "
                        "(default 100)")
    p.add_argument("--time-budget", type=float, default=None, metavar="SECONDS",
                   help="stop each restart after this many seconds (80%% for the qubits)")
    p.add_argument("--baseline-draws", type=int, default=20,
                   help="draws averaged for each random baseline (default 20)")
    p.add_argument("--workers", type=int, default=1,
                   help="independent restarts run in parallel (seeds SEED, SEED+1, ...)")
    p.add_argument("--scheduler", default=None, metavar="ADDRESS",
                   help="run the restarts on this Dask scheduler (e.g. tcp://host:8786)")
    p.add_argument("--output", default="out/allocation.json", help="result JSON file")
    p.add_argument("--plot", default="out/allocation.png", help="result PNG file")
    p.add_argument("--no-progress", action="store_true", help="hide the progress bars")
    args = p.parse_args(argv)
    if args.workers < 1:
        p.error("--workers must be at least 1")
    if args.iterations < 1 or args.coupler_iterations < 0 or args.baseline_draws < 1:
        p.error("--iterations and --baseline-draws must be positive, "
                "--coupler-iterations not negative")
    if args.time_budget is not None and args.time_budget <= 0:
        p.error("--time-budget must be positive")
    return args


def main(argv: list[str] | None = None) -> dict[str, Any]:
    args = parse_args(argv)
    # Absolute paths: the restarts may run in other processes, started elsewhere.
    qubit_data = str(Path(args.qubit_data).resolve())
    xtalk_sim = str(Path(args.xtalk_sim).resolve())
    t_begin = time.perf_counter()

    print(f"Loading {qubit_data} and {xtalk_sim}", flush=True)
    chip = load_chip(qubit_data, xtalk_sim)
    used, pairs = chip_layout(chip)
    print(f"{len(used)} of {len(chip.qubits)} qubits used, {len(pairs)} couplers")

    draws = args.baseline_draws
    baselines = {
        "random": sum(K.random_loss_single_qubit() for _ in range(draws)) / draws,
        "random_allowed": sum(K.random_allow_freq_loss_single_qubit()
                              for _ in range(draws)) / draws,
    }
    print(f"Random baselines over {draws} draws: uniform in range "
          f"{baselines['random']:.4e}, uniform among allowed frequencies "
          f"{baselines['random_allowed']:.4e}", flush=True)

    results = run_restarts(args, qubit_data, xtalk_sim)
    res = min(results, key=lambda r: (r["single_qubit"]["loss"], r["two_qubit"]["loss"]))

    # Put the winner into this process's chip, check it scores as it did where it ran.
    freqs = [res["qubit_freqs"][i] for i in used]
    sq_loss = K.loss_single_qubit(freqs)
    tq_loss = _two_qubit_loss(res["coupler_freqs"])
    if (sq_loss, tq_loss) != (res["single_qubit"]["loss"], res["two_qubit"]["loss"]):
        raise RuntimeError(f"the best restart scores ({sq_loss}, {tq_loss}) here but "
                           f"({res['single_qubit']['loss']}, {res['two_qubit']['loss']}) "
                           "where it ran: do both sides use the same data files?")
    bd = breakdown(chip)
    print_summary(res, baselines, bd, chip, pairs, len(results))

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
        "iterations": {"single_qubit": res["single_qubit"]["iterations"],
                       "two_qubit": res["two_qubit"]["iterations"]},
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
