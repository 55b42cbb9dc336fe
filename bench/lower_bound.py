"""How close the certified lower bound on the single-qubit loss gets, and how fast.

For each chip: an allocation by the allocator's defaults gives the incumbent; then the bound
(clusters of triangles and diamonds, two threads, the incumbent given) runs for its budget. The
gap of the bound is printed against the lowest loss known for the chip and against the
allocation, with how it falls with time, as a Markdown table. Targets, each printed with its
ratio: the sample chip within 3.7 % of 4.7314e-3 in 60 s (3 % the aim); a generated 12 x 6 chip
with defects within 3 % of the longest search run here in 60 s; the 32 x 32 chip of seed 7
within 6 % of 5.5921e-3 in 10 minutes (with --large).

    python bench/lower_bound.py [--large] [--seconds S] [--methods]

--methods also times the plain relaxation and the triangles alone on the sample chip.
"""
from __future__ import annotations

import argparse
import resource
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))
import KestrineCore as K  # noqa: E402
from kestrine_allocator import AllocationResult, allocate, load_chip  # noqa: E402

SAMPLE_BEST = 4.7314e-3  # the lowest single-qubit loss known for the sample chip
LARGE_BEST = 5.5921e-3   # the lowest known for make_sample_chip.py --shape 32x32 --seed 7
MARKS = (1, 2, 5, 10, 20, 30, 60, 120, 300, 600)


def generated(directory: Path, shape: str, *extra: str) -> tuple[str, str]:
    qubits, xtalk = directory / f"{shape}_q.json", directory / f"{shape}_x.json"
    subprocess.run([sys.executable, str(ROOT / "data" / "make_sample_chip.py"), "--shape", shape,
                    "--qubit-data", str(qubits), "--xtalk-sim", str(xtalk), *extra],
                   check=True, stdout=subprocess.DEVNULL)
    return str(qubits), str(xtalk)


def bound_of(chip: K.ChipError, incumbent: np.ndarray, seconds: float,
             clusters: str = "quads") -> tuple[K.LowerBound, float]:
    """The bound over the allowed frequencies, and the seconds it took with its set-up."""
    used = [q for q in chip.qubits if q.used]
    allow = [np.array(q.allow_freq) for q in used]
    ev = K.SingleQubitEvaluator(chip, incumbent)
    began = time.perf_counter()
    bound = K.single_qubit_lower_bound(ev, allow, seconds=seconds, clusters=clusters, threads=2,
                                       incumbent=incumbent)
    return bound, time.perf_counter() - began


def used_frequencies(result: AllocationResult) -> np.ndarray:
    """The result's idle frequencies of the used qubits, in the chip's order."""
    return np.array(list(result.qubits.values()))


def gap(loss: float, bound: float) -> float:
    return (loss - bound) / loss


def falls(bound: K.LowerBound, reference: float) -> str:
    """The gap at the first evaluation after each mark of seconds."""
    cells = []
    history = bound.history
    for mark in MARKS:
        rows = history[history[:, 0] <= mark]
        if len(rows) and mark <= history[-1, 0] * 1.2:
            cells.append(f"{mark} s: {100 * gap(reference, rows[-1, 1]):.2f} %")
    return "; ".join(cells)


def report(name: str, chip: K.ChipError, search_loss: float, incumbent: np.ndarray,
           reference: float, label: str, target: float, seconds: float,
           clusters: str = "quads") -> None:
    bound, took = bound_of(chip, incumbent, seconds, clusters)
    g = gap(reference, bound.loss)
    print(f"| {name} | {clusters} | {bound.loss:.4e} | {100 * g:.2f} % ({label}) | "
          f"{100 * target:.1f} %: {'met' if g <= target else 'not met'} "
          f"({g / target:.2f} of it) | {100 * gap(search_loss, bound.loss):.2f} % | "
          f"{took:.1f} s, {bound.iterations} passes | {bound.pairs} pairs, {bound.clusters} "
          f"clusters, {bound.labels} candidates kept | {falls(bound, reference)} |", flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--large", action="store_true", help="also the 32 x 32 chip (10 min)")
    parser.add_argument("--seconds", type=float, default=60.0, help="budget of the 12 x 6 chips")
    parser.add_argument("--methods", action="store_true",
                        help="also the plain relaxation and the triangles on the sample chip")
    args = parser.parse_args()
    print("| chip | clusters | bound | gap to the lowest known | target | gap to the "
          "allocation | time | relaxation | gap against time |")
    print("|---|---|---:|---:|---|---:|---|---|---|")
    chip = load_chip("data/sample_qubit_data.json", "data/sample_xtalk_sim.json")
    result = allocate(chip)
    freqs = used_frequencies(result)
    for clusters in (("none", "triangles", "quads") if args.methods else ("quads",)):
        report("sample 12 x 6", chip, result.losses.single_qubit, freqs, SAMPLE_BEST,
               "4.7314e-3", 0.037, args.seconds, clusters)
    with tempfile.TemporaryDirectory() as tmp:
        paths = generated(Path(tmp), "12x6", "--seed", "11", "--missing", "0.05",
                          "--unusable-couplers", "0.05")
        chip = load_chip(*paths, shape=(12, 6))
        quick = allocate(chip)
        longest = allocate(chip, sweeps=26000)
        best = min(quick, longest, key=lambda r: r.losses.single_qubit)
        report("generated 12 x 6, seed 11, 5 % missing", chip, best.losses.single_qubit,
               used_frequencies(best), best.losses.single_qubit,
               f"{best.losses.single_qubit:.4e}, 26,000 sweeps", 0.03, args.seconds)
        if args.large:
            paths = generated(Path(tmp), "32x32", "--seed", "7")
            chip = load_chip(*paths, shape=(32, 32))
            result = allocate(chip)
            report("generated 32 x 32, seed 7", chip, result.losses.single_qubit,
                   used_frequencies(result), LARGE_BEST, "5.5921e-3", 0.06,
                   600.0)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1e6
    print(f"\nPeak memory of this run: {peak:.2f} GB. Gaps are (loss - bound) / loss; two threads.")


if __name__ == "__main__":
    main()
