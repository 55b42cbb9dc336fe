"""The trade-off between the two losses on the sample chip: the front of the objective
single-qubit + w x two-qubit loss, with the module's default parameters and with a lab's heavier
pulse-distortion weight, and what the weight costs in time against w = 0, side by side.

Run after the set-up (bash scripts/setup.sh):
    .venv/bin/python bench/objective_front.py [--weights 0,0.3,1,3] [--seeds 1,2,3]
        [--json bench/objective_front.json] [--plot front.png]

For each parameter set, weight and seed it runs allocate(sample_chip(), seed=s, workers=1,
two_qubit_weight=w) and prints both losses, the objective and the time; then, per weight, the
mean change of each loss against w = 0 and the time ratio (w against w = 0, the same seeds in
the same run). The JSON holds every figure, stamped with the machine and the date."""
from __future__ import annotations

import argparse
import datetime
import json
import statistics
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "python"))

import kestrine_allocator as KA  # noqa: E402
from kestrine_allocator.exports import cpu_model, usable_cores  # noqa: E402
from kestrine_allocator.front import draw_front  # noqa: E402

# The two-qubit model's default parameters; the third weighs pulse distortion.
TWO_DEFAULTS = [0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 10.0, 0.7, 10.0]
HEAVY_DISTORTION = [*TWO_DEFAULTS[:2], 0.05, *TWO_DEFAULTS[3:]]


def markdown(doc: dict[str, object]) -> str:
    """The summary of a run as a Markdown table, stamped with the machine and the date."""
    machine = doc["machine"]
    lines = [f"Measured by `bench/objective_front.py` on {doc['date'][:10]}, "  # type: ignore[index]
             f"{machine['cores']} cores ({machine['cpu']}), seeds "  # type: ignore[index]
             f"{', '.join(map(str, doc['seeds']))} (means):",  # type: ignore[call-overload]
             "", "| parameters | w | single-qubit loss | two-qubit loss | time against w = 0 |",
             "|---|---:|---:|---:|---:|"]
    for name, data in doc["sets"].items():  # type: ignore[attr-defined]
        for w, row in data["summary"].items():
            lines.append(f"| {name} | {float(w):g} | {100 * row['single_change']:+.2f} % | "
                         f"{100 * row['two_change']:+.2f} % | x{row['time_ratio']:.2f} |")
    return "\n".join(lines) + "\n"


def main() -> None:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--weights", default="0,0.3,1,3")
    p.add_argument("--seeds", default="1,2,3")
    p.add_argument("--json", default=None)
    p.add_argument("--plot", default=None)
    p.add_argument("--markdown", default=None, metavar="FILE",
                   help="also write the summary as a Markdown table (the documentation's)")
    args = p.parse_args()
    weights = [float(w) for w in args.weights.split(",")]
    seeds = [int(s) for s in args.seeds.split(",")]
    chip = KA.sample_chip()
    doc: dict[str, object] = {
        "machine": {"cores": usable_cores(), "cpu": cpu_model()},
        "date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
        "weights": weights, "seeds": seeds, "sets": {}}
    fronts = {}
    for name, two in (("default", None), ("distortion x5", HEAVY_DISTORTION)):
        print(f"Parameters: {name}")
        runs: dict[float, list[dict[str, float]]] = {}
        for w in weights:
            for s in seeds:
                t = time.perf_counter()
                r = KA.allocate(chip, seed=s, workers=1, baseline_draws=0, two_qubit_weight=w,
                                two_params=two)
                took = time.perf_counter() - t
                single, pair = r.losses.single_qubit, r.losses.two_qubit
                assert single is not None and pair is not None and r.ok, r.error
                runs.setdefault(w, []).append({"seed": s, "single_qubit": single,
                                               "two_qubit": pair, "seconds": took})
                print(f"  w={w:<5g} seed {s}: single {single:.5e}  two {pair:.5e}  "
                      f"objective {single + w * pair:.5e}  {took:.2f} s")
                if s == seeds[0]:
                    fronts.setdefault(name, []).append(r)
        base = runs[weights[0]]
        summary = {}
        for w in weights:
            rows = runs[w]
            ds = statistics.mean(r["single_qubit"] / b["single_qubit"] - 1
                                 for r, b in zip(rows, base))
            dt = statistics.mean(r["two_qubit"] / b["two_qubit"] - 1 for r, b in zip(rows, base))
            ratio = sum(r["seconds"] for r in rows) / sum(b["seconds"] for b in base)
            summary[str(w)] = {"single_change": ds, "two_change": dt, "time_ratio": ratio}
            print(f"  w={w:<5g}: single {100 * ds:+.2f} %, two {100 * dt:+.2f} %, time x{ratio:.2f}"
                  f" against w={weights[0]:g}")
        doc["sets"][name] = {"runs": {str(w): v for w, v in runs.items()},  # type: ignore[index]
                             "summary": summary}
    if args.json:
        Path(args.json).write_text(json.dumps(doc, indent=1) + "\n", encoding="utf-8")
    if args.markdown:
        Path(args.markdown).write_text(markdown(doc), encoding="utf-8")
    if args.plot:
        from matplotlib.figure import Figure

        fig = Figure(figsize=(10, 4.2), layout="constrained")
        for ax_i, (name, results) in enumerate(fronts.items()):
            panel = draw_front(results).axes[0]
            ax = fig.add_subplot(1, len(fronts), ax_i + 1)
            for line in panel.get_lines():
                ax.plot(*line.get_data(), "o-")
            for text in panel.texts:
                ax.annotate(text.get_text(), text.xy, textcoords="offset points", xytext=(6, 4),
                            fontsize=8)
            ax.set_title(f"parameters: {name} (seed {seeds[0]})", fontsize=10)
            ax.set_xlabel("two-qubit loss")
            ax.set_ylabel("single-qubit loss")
        fig.savefig(args.plot, dpi=110)


if __name__ == "__main__":
    main()
