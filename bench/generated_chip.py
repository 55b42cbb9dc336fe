"""A generated 12 x 6 chip for the benchmark, denser in crosstalk than the sample chip.

Every pair of qubits within grid distance 3 gets a crosstalk coefficient of at least 0.001;
the coefficient halves with each step of distance (with a seeded spread of +-25%) and pairs
whose coefficient falls below 0.001 farther out get none. That reaches about 2,900 ordered
pairs, more than the sample chip's 2,749. Spectra, allowed bands (a checkerboard of two bands
about 300 MHz apart, so most nearby detunings fall inside the crosstalk window), isolated errors
and T1 tables vary per qubit around plain values. The crosstalk simulation is the sample chip's.

    write_generated_chip(directory) -> (qubit_data_path, xtalk_sim_path)
"""

from __future__ import annotations

import json
import random
from pathlib import Path

H, W = 12, 6
SEED = 2024
NEAR = 3  # grid distance within which every pair is coupled
MU_MIN = 0.001
MU_NEAREST = 0.04  # coefficient of grid neighbours, halved with each further step
SAMPLE_XTALK = Path(__file__).resolve().parents[1] / "data" / "sample_xtalk_sim.json"


def _coefficient(rng: random.Random, distance: int) -> float:
    mu = MU_NEAREST / 2 ** (distance - 1) * rng.uniform(0.75, 1.25)
    if distance <= NEAR:
        return max(mu, MU_MIN)
    return mu if mu >= MU_MIN else 0.0


def _entry(rng: random.Random, n: int) -> dict:
    row, col = divmod(n - 1, W)
    freq_max = rng.uniform(4950.0, 5150.0)
    # Bands listed from the top down, as in the data format.
    top = (4600 if (row + col) % 2 == 0 else 4900) + rng.randrange(-20, 21, 10)
    allow = [float(top - 10 * i) for i in range(21)]
    t1_freq = [3000.0 + 50.0 * i for i in range(53)]
    xtalk = {}
    for m in range(1, H * W + 1):
        r, c = divmod(m - 1, W)
        distance = abs(r - row) + abs(c - col)
        if distance and (mu := _coefficient(rng, distance)):
            xtalk[f"q{m}"] = round(mu, 6)
    return {
        "allow_freq": allow,
        "isolated_error": [round(rng.uniform(8e-4, 2e-3), 6) for _ in allow],
        "ac_spectrum": [round(freq_max, 3), round(rng.uniform(200.0, 240.0), 3),
                        round(rng.uniform(0.6, 0.9), 5), 0.0, round(rng.uniform(0.45, 0.55), 5)],
        "t1_spectrum": {"freq": t1_freq,
                        "t1": [round(rng.uniform(20.0, 80.0), 3) for _ in t1_freq]},
        "xy_crosstalk_coef": xtalk,
        "anharm": float(rng.randrange(-240, -195)),
    }


def write_generated_chip(directory, seed: int = SEED):
    """Writes the generated chip's qubit data into `directory`; returns (qubit data, simulation)."""
    rng = random.Random(seed)
    data = {f"q{n}": _entry(rng, n) for n in range(1, H * W + 1)}
    path = Path(directory) / "generated_qubit_data.json"
    path.write_text(json.dumps(data))
    return str(path), str(SAMPLE_XTALK)
