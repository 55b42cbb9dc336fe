"""Per-call times of the losses on the sample chip, with the profiler on and off.

Run after the set-up (bash scripts/setup.sh):  .venv/bin/python bench/bench_losses.py
Prints medians over repeated batches of calls; absolute times depend on the machine.
"""

from __future__ import annotations

import argparse
import random
import statistics
import sys
import time
from pathlib import Path

import KestrineCore as K

ROOT = Path(__file__).resolve().parents[1]
QUBIT_DATA = str(ROOT / "data" / "sample_qubit_data.json")
XTALK_SIM = str(ROOT / "data" / "sample_xtalk_sim.json")


def median_call_time(fn, args=(), calls=200, repeats=7) -> float:
    """Median over `repeats` batches of the mean time of one call, in microseconds."""
    fn(*args)
    batches = []
    for _ in range(repeats):
        start = time.perf_counter()
        for _ in range(calls):
            fn(*args)
        batches.append((time.perf_counter() - start) / calls * 1e6)
    return statistics.median(batches)


def sample_assignment(chip, seed=7):
    """Each used qubit at a random allowed frequency, each coupler 30 MHz below its lower qubit."""
    rng = random.Random(seed)
    qubit_freqs = [rng.choice(q.allow_freq) for q in chip.qubits if q.used]
    chip.assign_qubit_frequencies(qubit_freqs)
    coupler_freqs = []
    for k in range(2 * chip.H * chip.W - chip.H - chip.W):
        a, b = chip.from_coupler_idx_to_qubits(k)
        coupler_freqs.append(min(chip.qubits[a].frequency, chip.qubits[b].frequency) - 30.0)
    positions = [rng.random() for _ in qubit_freqs]
    return qubit_freqs, coupler_freqs, positions


def cases(chip, qubit_freqs, coupler_freqs, positions):
    return [
        ("loss_single_qubit", K.loss_single_qubit, (qubit_freqs,), 200),
        ("loss_single_qubit_on_range", K.loss_single_qubit_on_range, (positions,), 200),
        ("random_allow_freq_loss_single_qubit", K.random_allow_freq_loss_single_qubit, (), 200),
        ("loss_two_qubit", K.loss_two_qubit, (coupler_freqs,), 500),
        ("single_err_model (plain)", K.single_err_model, (chip, [], False), 200),
        ("single_err_model (detailed)", K.single_err_model, (chip, [], True), 100),
        ("twoq_err_model (plain)", K.twoq_err_model, (chip, [], False), 500),
        ("twoq_err_model (detailed)", K.twoq_err_model, (chip, [], True), 500),
    ]


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeats", type=int, default=7, help="batches per figure (median)")
    args = parser.parse_args(argv)

    chip = K.Kestrine.get_chip()
    chip.load_file(QUBIT_DATA, XTALK_SIM)
    qubit_freqs, coupler_freqs, positions = sample_assignment(chip)
    # loss_two_qubit needs the qubit frequencies in place; restore them before the two-qubit cases.
    rows = []
    for name, fn, fn_args, calls in cases(chip, qubit_freqs, coupler_freqs, positions):
        figures = []
        for enabled in (True, False):
            K.set_profiler_enabled(enabled)
            chip.assign_qubit_frequencies(qubit_freqs)
            chip.assign_coupler_frequencies(coupler_freqs)
            figures.append(median_call_time(fn, fn_args, calls, args.repeats))
        rows.append((name, *figures))
    K.set_profiler_enabled(True)
    load_on = median_call_time(chip.load_file, (QUBIT_DATA, XTALK_SIM), calls=3, repeats=3)
    rows.append(("load_file", load_on, float("nan")))

    print(f"{'function':40s} {'profiler on':>14s} {'profiler off':>14s} {'on/off':>8s}")
    for name, on, off in rows:
        ratio = on / off if off == off else float("nan")
        print(f"{name:40s} {on:11.1f} us {off:11.1f} us {ratio:8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
