"""How wide should a coupler's gate-frequency window be? Losses against flux excursions.

Run after the set-up (bash scripts/setup.sh), on an allocation written by the program:
    .venv/bin/python examples/allocate.py --seed 3 --workers 1 --output /tmp/a.json --no-progress
    .venv/bin/python bench/coupler_windows.py /tmp/a.json [--sweeps 20000] [--plot windows.png]

With the allocation's idle frequencies (its `qubits`) in place on the sample chip, the coupler
gate frequencies are searched inside three windows around each coupler's start, 30 MHz below
the lower idle frequency of its two qubits: +-100 MHz (the program's default), +-200 MHz, and
every whole-MHz gate frequency the two-qubit model accepts (within +-2,500 MHz, which holds
every qubit's whole tunable range). In each window:

* the program's coordinate descent (search_couplers, as the program runs it), from several
  seeds: the order of the visits is the only thing a seed changes;
* a long simulated annealing over the same candidates: the TwoQubitEvaluator's native heat-bath
  sweeps (each step scores every stride-th candidate of its coupler from a random first one),
  the temperature falling geometrically from T_HOT to T_COLD times the starting error per
  coupler, then the native single-move descent, which ends where no single move inside the
  window lowers the loss.

For each result it prints the two-qubit loss and its terms (twoq_err_model's breakdown, per
coupler), the largest pulse-distortion term of one coupler, the flux excursions |gate - idle| of
the direct and of the shifted qubit (mean, 90th percentile, max), how many idle frequencies of
grid neighbours a qubit sweeps across on its way to the gate (which the model does not charge),
how many gate frequencies lie outside a qubit's tunable range (the models' first-order inverse
of a dressed spectrum accepts some just below its mode) and how many couplers sit on their
window's edge; every loss is checked against loss_two_qubit to the last bit. --plot draws the
excursions and the losses by term.
"""

from __future__ import annotations

import argparse
import importlib.util
import json
import math
import sys
import time
from pathlib import Path

import numpy as np

import KestrineCore as K

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "python"))   # the allocator of this source tree
from kestrine_allocator.chip import Layout, load_chip, qindex, sample_paths  # noqa: E402
from kestrine_allocator.couplers import (DEFAULT_WINDOW, GATE_OFFSET,  # noqa: E402
                                         gate_window, search_couplers)

_spec = importlib.util.spec_from_file_location("make_sample_chip",
                                               ROOT / "data" / "make_sample_chip.py")
generator = importlib.util.module_from_spec(_spec)   # for the spectra's range (freq_lower)
_spec.loader.exec_module(generator)

WHOLE = 2500            # MHz: a window that holds every accepted gate frequency
WINDOWS = [(f"+-{DEFAULT_WINDOW} MHz", DEFAULT_WINDOW), ("+-200 MHz", 200),
           ("every accepted", WHOLE)]
T_HOT, T_COLD = 0.5, 1e-4   # annealing temperatures, times the starting error per coupler
SCORED = 50             # candidates an annealing step scores, about (sets the stride)


class Study:
    """The sample chip with an allocation's idle frequencies in place, and its couplers."""

    def __init__(self, allocation: Path):
        self.chip = load_chip(*sample_paths(), process_chip=True)
        self.layout = Layout.of(self.chip)
        try:
            qubits = json.loads(allocation.read_text())["qubits"]
            idle = {qindex(name): float(f) for name, f in qubits.items()}
        except (OSError, ValueError, KeyError, TypeError, AttributeError) as e:
            raise SystemExit(f"{allocation}: not an allocation of the program ({e!r})") from None
        if sorted(idle) != list(self.layout.used):
            raise SystemExit(f"{allocation}: its qubits are not the sample chip's used qubits")
        self.qubit_freqs = [idle[i] for i in self.layout.used]
        self.idle = idle
        self.chip.assign_qubit_frequencies(self.qubit_freqs)
        n = len(self.layout.pairs)
        probe = K.TwoQubitEvaluator(self.chip, np.full(n, -1.0))
        spectra = {int(name[1:]) - 1: entry["ac_spectrum"] for name, entry in
                   json.loads(Path(sample_paths()[0]).read_text()).items()}
        self.ranges = {q: (generator.freq_lower(ac), generator.freq_upper(ac))
                       for q, ac in spectra.items()}
        self.roles = []           # (direct, shifted) qubit of each coupler at these idle freqs
        for a, b in self.layout.pairs:
            hi, lo = (a, b) if idle[a] > idle[b] else (b, a)
            # the model's rule: the roles swap when the lower qubit's range lies above the
            # higher one's top shifted by its anharmonicity
            swap = self.ranges[lo][0] > self.ranges[hi][1] + self.chip.qubits[hi].anharm
            self.roles.append((hi, lo) if swap else (lo, hi))
        self.starts = [min(idle[a], idle[b]) - GATE_OFFSET for a, b in self.layout.pairs]
        self.windows = {}
        for _, width in WINDOWS:
            cands = []
            for c, (a, b) in enumerate(self.layout.pairs):
                cand = gate_window(idle[a], idle[b], width)
                cands.append(cand[np.isfinite(probe.deltas(c, cand))])
            self.windows[width] = cands

    def start_frequencies(self, width: int) -> np.ndarray:
        """Each coupler at the accepted step of its window nearest to its start."""
        return np.array([cand[np.argmin(np.abs(cand - s))] if len(cand) else -1.0
                         for cand, s in zip(self.windows[width], self.starts)])

    def descend(self, width: int, seed: int):
        res = search_couplers(self.chip, self.layout.used, self.qubit_freqs, self.layout.pairs,
                              width, np.random.default_rng(seed))
        return np.array(res.freqs), res.passes

    def anneal(self, width: int, sweeps: int, seed: int):
        """Native heat-bath sweeps from the start, cooling geometrically, then the descent."""
        self.chip.assign_qubit_frequencies(self.qubit_freqs)
        ev = K.TwoQubitEvaluator(self.chip, self.start_frequencies(width))
        cands = self.windows[width]
        ev.set_candidates(cands)
        active = np.array(self.layout.active, dtype=float)
        stride = max(1, round(float(np.median([len(c) for c in cands if len(c)])) / SCORED))
        scale = ev.loss / len(active)
        rng = np.random.default_rng(seed)
        best, best_freqs = ev.loss, ev.frequencies
        ratio = math.log(T_COLD / T_HOT)
        for s in range(sweeps):
            temperature = scale * T_HOT * math.exp(ratio * s / sweeps)
            ev.sweep(active[rng.permutation(len(active))], temperature, seed, counter=s,
                     stride=stride)
            if ev.loss < best:
                best, best_freqs = ev.loss, ev.frequencies
        finals = []
        for freqs in (ev.frequencies, best_freqs):
            ev.assign(freqs)
            passes = len(ev.descend(seed, counter=sweeps))
            finals.append((ev.loss, ev.frequencies, passes))
        loss, freqs, passes = min(finals, key=lambda f: f[0])
        return freqs, passes, stride

    def excursions(self, c: int, gate: float):
        """(qubit, idle frequency, gate frequency) of coupler c's direct and shifted qubits."""
        d, s = self.roles[c]
        return ((d, self.idle[d], gate),
                (s, self.idle[s], gate - self.chip.qubits[s].anharm))

    def crosses(self, q: int, idle: float, gate: float, pair) -> int:
        """The idle frequencies of q's other grid neighbours that q sweeps across on its way
        from idle to gate frequency: crossings the model does not charge."""
        lo, hi = sorted((idle, gate))
        others = {p for p, _, _ in pair}
        row, col = self.layout.position(q)
        return sum(lo < self.idle[e] < hi for e in self.idle if e not in others
                   and abs(self.layout.position(e)[0] - row)
                   + abs(self.layout.position(e)[1] - col) == 1)

    def report(self, freqs: np.ndarray, width: int) -> dict:
        """Losses, terms and flux excursions of one assignment of gate frequencies."""
        self.chip.assign_qubit_frequencies(self.qubit_freqs)
        loss = K.loss_two_qubit(list(freqs))
        self.chip.assign_coupler_frequencies(list(freqs))
        total, state = K.twoq_err_model(self.chip, [], True)
        n = len(freqs)
        assert total / n == loss
        active = [c for c in self.layout.active if freqs[c] >= 0]
        moves = {c: self.excursions(c, freqs[c]) for c in active}
        direct = np.array([abs(moves[c][0][1] - moves[c][0][2]) for c in active])
        shifted = np.array([abs(moves[c][1][1] - moves[c][1][2]) for c in active])
        crossings = [sum(self.crosses(q, idle, gate, moves[c]) for q, idle, gate in moves[c])
                     for c in active]
        outside = sum(not self.ranges[q][0] <= gate <= self.ranges[q][1]
                      for c in active for q, _, gate in moves[c])
        distortion = np.array(state.pulse_distortion_err_list)[active]
        edge = sum(freqs[c] in (cand[0], cand[-1])
                   for c, cand in enumerate(self.windows[width]) if len(cand) and c in active)
        return {
            "loss": loss, "T1": state.T1_err / n, "T2": state.T2_err / n,
            "distortion": state.pulse_distortion_err / n,
            "spectator": state.XTalk_spectator / n, "parallel": state.XTalk_parallel / n,
            "distortion_max": float(distortion.max()),
            "direct_mean": float(direct.mean()), "direct_p90": float(np.percentile(direct, 90)),
            "direct_max": float(direct.max()), "shifted_mean": float(shifted.mean()),
            "shifted_p90": float(np.percentile(shifted, 90)), "shifted_max": float(shifted.max()),
            "crossings": int(sum(crossings)),
            "crossing_couplers": int(sum(x > 0 for x in crossings)),
            "outside": int(outside), "edge": int(edge),
            "direct": direct.tolist(), "shifted": shifted.tolist(),
            "unassigned": int(sum(freqs[c] < 0 for c in self.layout.active)),
        }



def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("allocation", type=Path, help="an allocation JSON of the sample chip")
    parser.add_argument("--sweeps", type=int, default=20000,
                        help="annealing sweeps per window (default 20000)")
    parser.add_argument("--seeds", type=int, default=5, help="descent seeds per window")
    parser.add_argument("--plot", type=Path, help="draw the excursions and losses into a PNG")
    parser.add_argument("--json", type=Path, help="write every figure into a JSON file")
    args = parser.parse_args(argv)
    if args.sweeps < 1 or args.seeds < 1:
        parser.error("--sweeps and --seeds must be at least 1")
    K.set_profiler_enabled(False)
    study = Study(args.allocation)
    results = {}
    for label, width in WINDOWS:
        sizes = [len(c) for c in study.windows[width] if len(c)]
        print(f"\n{label}: {min(sizes)} to {max(sizes)} accepted gate frequencies per coupler")
        start = time.process_time()
        descents = [study.descend(width, seed) for seed in range(1, args.seeds + 1)]
        losses = [study.report(freqs, width)["loss"] for freqs, _ in descents]
        best = int(np.argmin(losses))
        print(f"  descent from {args.seeds} seeds: {min(losses):.4e} to {max(losses):.4e} "
              f"({time.process_time() - start:.1f} s CPU)")
        start = time.process_time()
        freqs, passes, stride = study.anneal(width, args.sweeps, seed=1)
        print(f"  annealing, {args.sweeps} sweeps (stride {stride}) and {passes} descent "
              f"passes: {time.process_time() - start:.1f} s CPU")
        results[label] = {"descent": study.report(descents[best][0], width),
                          "descent_losses": losses,
                          "anneal": study.report(freqs, width), "sweeps": args.sweeps}
    print_tables(results)
    if args.json:
        args.json.write_text(json.dumps(results, indent=1))
    if args.plot:
        plot(results, args.plot)
    return 0


def print_tables(results) -> None:
    base = results[WINDOWS[0][0]]["descent"]["loss"]
    rows = [("two-qubit loss", "loss", ".4e"), ("  T1", "T1", ".3e"), ("  T2", "T2", ".3e"),
            ("  pulse distortion", "distortion", ".3e"), ("  spectator", "spectator", ".3e"),
            ("  parallel gates", "parallel", ".3e"),
            ("distortion of one coupler, max", "distortion_max", ".3e"),
            ("|gate - idle| direct, mean [MHz]", "direct_mean", ".0f"),
            ("|gate - idle| direct, 90 % [MHz]", "direct_p90", ".0f"),
            ("|gate - idle| direct, max [MHz]", "direct_max", ".0f"),
            ("|gate - idle| shifted, mean [MHz]", "shifted_mean", ".0f"),
            ("|gate - idle| shifted, 90 % [MHz]", "shifted_p90", ".0f"),
            ("|gate - idle| shifted, max [MHz]", "shifted_max", ".0f"),
            ("neighbours' idle frequencies crossed", "crossings", "d"),
            ("couplers crossing one or more", "crossing_couplers", "d"),
            ("gate frequencies outside a range", "outside", "d"),
            ("couplers on their window's edge", "edge", "d")]
    columns = [(label, method) for label, _ in WINDOWS for method in ("descent", "anneal")]
    print("\n" + f"{'':36s}" + "".join(f"{label[:14]:>16s}" for label, _ in columns))
    print(f"{'':36s}" + "".join(f"{method:>16s}" for _, method in columns))
    for name, key, spec in rows:
        print(f"{name:36s}" + "".join(f"{results[l][m][key]:>16{spec}}" for l, m in columns))
    print(f"{'loss against +-100 MHz descent':36s}" + "".join(
        f"{results[l][m]['loss'] / base - 1:>+16.2%}" for l, m in columns))


def plot(results, path: Path) -> None:
    """The flux excursions of the direct and the shifted qubits (cumulative, over the couplers)
    and the two-qubit loss by term, per window and search."""
    import matplotlib
    matplotlib.use("Agg")
    from matplotlib.figure import Figure
    fig = Figure(figsize=(15, 4.8), layout="constrained")
    axes = fig.subplots(1, 3)
    colours = matplotlib.colormaps["viridis"](np.linspace(0.0, 0.8, len(WINDOWS)))
    for ax, key, role in ((axes[0], "direct", "direct qubit"),
                          (axes[1], "shifted", "shifted qubit")):
        for (label, _), colour in zip(WINDOWS, colours):
            for method, style in (("descent", "-"), ("anneal", ":")):
                moved = np.sort(np.maximum(results[label][method][key], 0.5))
                ax.step(moved, np.arange(1, len(moved) + 1) / len(moved), where="post",
                        linestyle=style, color=colour, label=f"{label}, {method}")
        ax.set_xscale("log")
        ax.set_xlabel(f"|gate - idle frequency| of the {role} [MHz]")
        ax.set_ylabel("share of the couplers")
        ax.grid(alpha=0.3)
    axes[0].legend(fontsize=8)
    terms = [("T1", "T1"), ("T2", "T2"), ("distortion", "pulse distortion"),
             ("spectator", "spectator"), ("parallel", "parallel gates")]
    shades = matplotlib.colormaps["cividis"](np.linspace(0.0, 1.0, len(terms)))
    names, bottoms = [], np.zeros(2 * len(WINDOWS))
    for label, _ in WINDOWS:
        short = label.replace(" MHz", "").replace(" ", "\n")
        names += [f"{short}\ndescent", f"{short}\nanneal"]
    x = np.arange(len(names))
    for (key, term), shade in zip(terms, shades):
        values = np.array([results[label][method][key] for label, _ in WINDOWS
                           for method in ("descent", "anneal")])
        axes[2].bar(x, values, bottom=bottoms, color=shade, label=term)
        bottoms += values
    axes[2].set_xticks(x, names, fontsize=8)
    axes[2].set_ylabel("two-qubit loss (mean error per coupler)")
    axes[2].legend(fontsize=8)
    fig.savefig(path, dpi=120)


if __name__ == "__main__":
    sys.exit(main())
