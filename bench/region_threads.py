"""Heat-bath sweeps by regions (SingleQubitEvaluator.sweep_regions) on 1, 2, 4 and 8 threads, on a
generated 100 x 100 chip (32 x 32 with --quick): seconds per sweep, the speed-up against one
thread with its target, and whether every thread count reaches the same frequencies.

Run:  .venv/bin/python bench/region_threads.py [--quick] [--threads 1,2,4,8] [--side 6]
                                               [--sweeps 8] [--json OUT] [--cache DIR]

The regions are the used qubits of each side x side tile of the grid
(kestrine_allocator.regions.tiles where the package has it, else the same tiles built here by
grid position), coloured by KestrineCore.RegionPlan. One evaluator per thread count starts from
the same random allowed assignment, with each qubit's allowed frequencies as its candidates;
then round by round each evaluator takes one sweep, `sweep_regions(plan, temperature, seed,
counter=c, stride=8, limit=16, threads=T)`, at the temperature in the middle of the search's
schedule (kestrine_allocator/search.py) times the start's error per qubit. The first round is
not timed. Seconds per sweep are the median over the timed rounds; the target is a speed-up of
at least 0.8 T on T threads. Draws are keyed by (seed, counter, qubit), so after the rounds the
frequencies must be the same, to the bit, for every T; the loss each evaluator holds is checked
against a fresh evaluation of its frequencies.

Thread counts beyond the cores this process may use (kestrine_allocator.exports.usable_cores)
are left out unless --threads names them. The chips are `data/make_sample_chip.py --shape RxC
--seed 7`, written into the cache folder (default /tmp/kestrine-bench-chips) when missing.
"""
from __future__ import annotations

import argparse
import datetime
import json
import math
import os
import statistics
import sys
import time
from dataclasses import asdict, dataclass, field
from pathlib import Path
from typing import Any

import numpy as np

import KestrineCore as K

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))   # the allocator of this source tree
from bench_evaluators import quiet  # noqa: E402
from bench_scale import chip_files  # noqa: E402
from kestrine_allocator.exports import cpu_model, usable_cores  # noqa: E402
from kestrine_allocator.regions import REGION_SIDE, tiles  # noqa: E402
from kestrine_allocator.search import T_END, T_START  # noqa: E402

CACHE = Path("/tmp/kestrine-bench-chips")
THREADS = (1, 2, 4, 8)
SIDE = REGION_SIDE         # the allocator's tiles
STRIDE, LIMIT = 8, 16      # the search's STRIDE and STEP_LIMIT
SWEEPS = 8                 # timed rounds
START_SEED, KERNEL_SEED = 5, 17
SHARE = 0.8                # the speed-up on T threads must be at least SHARE x T


@dataclass
class Lane:
    """One thread count: its evaluator's timed sweeps and what it ends at."""

    threads: int
    seconds: list[float] = field(default_factory=list)
    moves: int = 0
    loss: float | None = None
    exact: bool | None = None   # the loss held equals a fresh evaluation's

    def per_sweep(self) -> float:
        return statistics.median(self.seconds)


def regions_of(chip: K.ChipError, side: int) -> tuple[list[np.ndarray], str]:
    """The tiles, and where they came from."""
    return [np.asarray(t, dtype=np.int64) for t in tiles(chip, side)], \
        "kestrine_allocator.regions.tiles"


def parse_threads(text: str) -> list[int]:
    try:
        counts = [int(part) for part in text.split(",") if part.strip()]
    except ValueError:
        raise argparse.ArgumentTypeError(f"thread counts are whole numbers joined by commas: "
                                         f"{text!r}")
    if not counts or min(counts) < 1:
        raise argparse.ArgumentTypeError(f"thread counts are at least 1: {text!r}")
    return sorted(set(counts))


def main(argv: list[str] | None = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="the 32 x 32 chip, not 100 x 100")
    parser.add_argument("--threads", type=parse_threads, default=None,
                        help="thread counts joined by commas (default: those of 1,2,4,8 that "
                             "the usable cores allow)")
    parser.add_argument("--side", type=int, default=SIDE, help=f"tile side (default {SIDE})")
    parser.add_argument("--sweeps", type=int, default=SWEEPS,
                        help=f"timed sweeps per thread count (default {SWEEPS})")
    parser.add_argument("--json", type=Path, default=None, metavar="OUT",
                        help="write the figures and the machine as JSON to OUT")
    parser.add_argument("--cache", type=Path, default=CACHE,
                        help=f"folder of the generated chips (default {CACHE})")
    args = parser.parse_args(argv)
    if args.side < 1 or args.sweeps < 1:
        parser.error("--side and --sweeps must be at least 1")
    cores = usable_cores()
    counts = args.threads or [t for t in THREADS if t <= cores]
    shape = (32, 32) if args.quick else (100, 100)
    began = datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds")
    start_load = os.getloadavg()
    print(f"Sweeps by regions on a {shape[0]} x {shape[1]} chip, threads "
          f"{', '.join(map(str, counts))}; {cores} usable cores ({cpu_model()}), load average "
          f"{' '.join(f'{x:.2f}' for x in start_load)} at the start.", flush=True)

    files = chip_files(shape, args.cache)
    K.set_profiler_enabled(False)
    chip = K.ChipError(*shape)
    with quiet():
        chip.load_file(*files)
    allow = [np.array(q.allow_freq) for q in chip.qubits if q.used]
    n = len(allow)
    rng = np.random.default_rng(START_SEED)
    start = np.array([a[rng.integers(len(a))] for a in allow])
    probe = K.SingleQubitEvaluator(chip, start)
    if not hasattr(probe, "sweep_regions") or not hasattr(K, "RegionPlan"):
        print(f"This KestrineCore ({K.__file__}) has no sweep_regions or RegionPlan: nothing "
              "to time until the module with the region search is installed.")
        return 1
    regions, origin = regions_of(chip, args.side)
    temperature = math.sqrt(T_START * T_END) * probe.loss / n
    evs, plans, lanes = [], [], []
    plan_seconds = []
    for t in counts:
        ev = K.SingleQubitEvaluator(chip, start)
        ev.set_candidates(allow)
        begin = time.perf_counter()
        plans.append(K.RegionPlan(ev, regions))
        plan_seconds.append(time.perf_counter() - begin)
        evs.append(ev)
        lanes.append(Lane(t))
    plan = plans[0]
    print(f"{len(regions)} regions of {args.side} x {args.side} tiles ({origin}), "
          f"{plan.colour_count} colours, {n} qubits; RegionPlan built in "
          f"{statistics.median(plan_seconds):.3f} s.", flush=True)

    for c in range(args.sweeps + 1):
        for ev, p, lane in zip(evs, plans, lanes):
            begin = time.perf_counter()
            moves = ev.sweep_regions(p, temperature, KERNEL_SEED, counter=c, stride=STRIDE,
                                     limit=LIMIT, threads=lane.threads)
            seconds = time.perf_counter() - begin
            if c > 0:   # the first round warms up
                lane.seconds.append(seconds)
                lane.moves += moves

    reference = evs[0].frequencies
    same = all(ev.frequencies.tobytes() == reference.tobytes() for ev in evs)
    for ev, lane in zip(evs, lanes):
        lane.loss = ev.loss
        lane.exact = ev.loss == K.SingleQubitEvaluator(chip, ev.frequencies).loss

    one = next((lane.per_sweep() for lane in lanes if lane.threads == 1), None)
    print(f"\n  {'threads':>7s}  {'s per sweep':>11s}  {'ns per step':>11s}  {'speed-up':>8s}  "
          f"{'target':>8s}")
    doc_lanes = []
    for lane in lanes:
        per = lane.per_sweep()
        gain = one / per if one is not None else None
        goal = SHARE * lane.threads
        verdict = ("-" if gain is None or lane.threads == 1 else
                   "met" if gain >= goal else "NOT MET")
        print(f"  {lane.threads:7d}  {per:11.4f}  {per / n * 1e9:11.1f}  "
              f"{'-' if gain is None else f'{gain:.2f}x':>8s}  "
              f"{'-' if lane.threads == 1 else f'>= {goal:.1f}x':>8s}  {verdict}")
        doc_lanes.append({**asdict(lane), "per_sweep": per, "speed_up": gain,
                          "target": goal, "met": verdict == "met"})
    exact = all(lane.exact for lane in lanes)
    print(f"\nsame frequencies: {'yes' if same else 'no'} (after {args.sweeps + 1} sweeps on "
          f"each thread count); loss held equal to a fresh evaluation: "
          f"{'yes' if exact else 'no'}")
    end_load = os.getloadavg()
    print(f"Load average at the end: {' '.join(f'{x:.2f}' for x in end_load)}.")
    if args.json is not None:
        sys.path.insert(0, str(Path(__file__).resolve().parent))
        from baseline import tree_commit

        doc: dict[str, Any] = {
            "date": began, "commit": tree_commit(), "module": K.__file__,
            "machine": {"cpu": cpu_model(), "cores": cores, "load_average": list(start_load),
                        "load_average_end": list(end_load)},
            "shape": list(shape), "qubits": n, "side": args.side, "regions": len(regions),
            "regions_from": origin, "colours": plan.colour_count,
            "plan_seconds": plan_seconds, "temperature": temperature,
            "same_frequencies": same, "exact": exact, "lanes": doc_lanes}
        args.json.parent.mkdir(parents=True, exist_ok=True)
        args.json.write_text(json.dumps(doc, indent=1) + "\n", encoding="utf-8")
    return 0 if same and exact else 1


if __name__ == "__main__":
    sys.exit(main())
