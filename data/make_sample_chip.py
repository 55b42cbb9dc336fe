#!/usr/bin/env python3
"""Generate a realistic, deterministic sample chip for KestrineCore.

Writes two files, by default next to this script:

* ``sample_qubit_data.json`` -- the qubit-data file of a 12 x 6 chip (q1..q72):
  allowed idle frequencies with their isolated single-qubit gate errors, AC
  spectrum, T1 spectrum, XY-crosstalk coefficients and anharmonicity per qubit.
* ``sample_xtalk_sim.json`` -- the XY-crosstalk simulation table, error over
  (anharmonicity, crosstalk coefficient, detuning).

``--shape ROWSxCOLS`` and ``--seed N`` make a chip of another size or another
draw with the same physics; its files are named ``chip_ROWSxCOLS_seedN_*.json``
(``--qubit-data`` and ``--xtalk-sim`` name them explicitly).  The defaults
rewrite the two sample files exactly as they are committed.

All frequencies are in MHz, T1 in microseconds.  The physics is simple but
self-consistent: a flux-tunable asymmetric transmon spectrum (about a third of
the qubits dressed by a low-lying mode), TLS defects that cause T1 dips, spikes
in the isolated error and excluded sub-bands, a checkerboard of low/high idle
bands, and crosstalk coefficients decaying with grid distance.  See FORMATS.md
for the file formats.

The output is byte-for-byte deterministic: a fixed seed, a fixed key order,
rounded numbers and fixed JSON formatting.  Standard library only.
A 32 x 32 chip (1,024 qubits) takes a few seconds.
Run:  python3 data/make_sample_chip.py [--shape 32x32] [--seed 7]
"""
import argparse
import json
import math
import os
import random

ROWS, COLS = 12, 6       # the sample chip
SEED = 20240611
HERE = os.path.dirname(os.path.abspath(__file__))
QUBIT_FILE = os.path.join(HERE, "sample_qubit_data.json")
XTALK_FILE = os.path.join(HERE, "sample_xtalk_sim.json")
# Crosstalk is drawn and written for pairs up to this grid distance apart.  Beyond
# about 10 spacings every coefficient already rounds to an exact zero (< 5e-5), so
# the cut changes no value; it covers every pair of the 12 x 6 grid (at most
# 12.08 apart) and keeps a large chip's file and generation time linear in size.
XTALK_RADIUS = 12.5

MARGIN = 15.0            # MHz kept free at both ends of every tunable range
T_SQ_US = 0.02           # single-qubit gate time (20 ns)
GATE_OFFSET = 30.0       # reference coupler frequency: lower idle frequency - 30
# A few non-integral anharmonicities (qubit number -> MHz); the loader rounds
# halves away from zero, so -210.5 -> -211, -224.5 -> -225, -199.4 -> -199.
SPECIAL_ANHARM = {5: -210.5, 18: -199.4, 29: -224.5, 44: -231.6, 61: -202.5}

ALPHA_LIST = list(range(-250, -149))                       # every integer
MU_LIST = [0.0, 0.001, 0.002, 0.004, 0.006, 0.008, 0.01, 0.015, 0.02,
           0.03, 0.04, 0.05]
DETUNE_LIST = list(range(-500, 301, 10))                   # covers [-500, 300]


def sig(x, n=6):
    """Round to n significant digits (keeps the files small and stable)."""
    return float(f"{x:.{n}g}")


def round_half_away(x):
    return math.copysign(math.floor(abs(x) + 0.5), x)


# ---------------------------------------------------------------- spectrum --
# A spectrum is the "ac_spectrum" list exactly as stored in the file:
# [freq_max, freq_shift, flux_scale, param3, asymmetry] or, dressed,
# [..., mode_freq, mode_coupling, x7, x8, x9, freq_upper].

def amp2freq(phi, ac):
    """Qubit frequency at flux phase phi (same arithmetic as the models)."""
    fmax, shift, d = ac[0], ac[1], ac[4]
    t = math.tan(phi)
    s = t * (d * d) * t + 1
    r = math.sqrt(math.sqrt(s) * abs(math.cos(phi)))
    f = r * (fmax + shift) - shift
    if len(ac) == 11:
        w, g = ac[5], ac[6]
        f = (math.sqrt(4 * g * g + (w - f) ** 2) + (w + f)) * 0.5
    return f


def beta(freq, ac):
    """cos^2(phase) that the models' inverse assigns to freq; valid in [0, 1]."""
    fmax, shift, d = ac[0], ac[1], ac[4]
    f = freq
    if len(ac) == 11:
        w, g = ac[5], ac[6]
        f = freq - g * g / (freq - w)
    ratio = (f + shift) / (fmax + shift)
    return (ratio ** 4 - d * d) / (1 - d * d)


def freq_lower(ac):
    return amp2freq(1.5707963267948966, ac)


def freq_upper(ac):
    return ac[10] if len(ac) == 11 else ac[0]


def in_spectrum(freq, ac):
    """True when freq and freq - 0.01 (the dephasing slope step) invert."""
    return all(0.0 <= beta(x, ac) <= 1.0 for x in (freq, freq - 0.01))


def flux_sensitivity(freq, ac):
    """|df/dphase| in MHz/rad at freq, by a central difference."""
    phi = math.acos(math.sqrt(min(1.0, max(0.0, beta(freq, ac)))))
    h = 1e-4
    return abs(amp2freq(phi + h, ac) - amp2freq(max(phi - h, 0.0), ac)) / (
        phi + h - max(phi - h, 0.0))


def lorentz(x, x0, width):
    return width * width / ((x - x0) ** 2 + width * width)


# ------------------------------------------------------------------ qubits --
def make_qubit(rng, number, row, col, dressed):
    high = (row + col) % 2 == 1            # checkerboard of idle bands
    centre = (4800.0 if high else 4430.0) + rng.uniform(-30, 30)
    width = rng.uniform(240, 300)
    band = (centre - width / 2, centre + width / 2)

    anharm = SPECIAL_ANHARM.get(number, float(rng.randint(-240, -195)))
    shift = round(max(200.0, -anharm + rng.uniform(2, 10)), 3)
    fmax = round(band[1] + rng.uniform(40, 160), 3)
    ac = [fmax, shift, round(rng.uniform(0.5, 1.5), 5),
          round(rng.uniform(-0.02, 0.02), 5), round(rng.uniform(0.3, 0.6), 5)]
    if dressed:
        w = round(freq_lower(ac) - rng.uniform(600, 1000), 3)
        g = round(rng.uniform(20, 60), 3)
        ac += [w, g, 0.0, 0.0, 0.0, 0.0]
        ac[10] = round(amp2freq(0.0, ac), 4)    # dressed top, > freq_max
    lo, up = freq_lower(ac), freq_upper(ac)

    # TLS defects: (centre, half-width, strength) over the whole T1 window.
    t1_lo = math.floor((lo - 20) / 10) * 10
    t1_hi = math.ceil((up + 310) / 10) * 10
    tls = [(rng.uniform(t1_lo, t1_hi), rng.uniform(3, 12), rng.uniform(0.5, 3))
           for _ in range(int((t1_hi - t1_lo) / 120))]
    tls += [(rng.uniform(*band), rng.uniform(3, 8), rng.uniform(2, 3))
            for _ in range(rng.randint(1, 3))]   # some always hit the band

    quality = rng.uniform(1.1e6, 2.2e6)            # T1 [us] = Q / (2 pi f [MHz])

    def t1_at(f):
        t1 = quality / (2 * math.pi * f) * (1 + 0.08 * math.sin(f / 97.0 + number))
        for f0, hw, depth in tls:
            t1 /= 1 + depth * lorentz(f, f0, hw)
        return min(120.0, max(8.0, t1))

    t1_freq = list(range(t1_lo, t1_hi + 1, 10))
    t1_vals = [round(t1_at(f), 2) for f in t1_freq]

    # Allowed idle frequencies: a grid over the band minus TLS sub-bands and a
    # few random sub-bands (failed calibration), listed in descending order.
    step = rng.choice((2, 2, 3))
    grid = range(math.ceil(band[0]), math.floor(band[1]) + 1, step)
    holes = [(f0 - hw - 4, f0 + hw + 4) for f0, hw, depth in tls if depth > 1.5]
    for _ in range(rng.randint(0, 2)):
        a = rng.uniform(*band)
        holes.append((a, a + rng.uniform(5, 15)))
    allow = [f for f in grid if not any(a <= f <= b for a, b in holes)]
    allow.reverse()

    base = rng.uniform(2e-4, 5e-4)
    isolated = []
    for f in allow:
        e = base + 1.2e-4 * flux_sensitivity(f, ac) / 100.0 + T_SQ_US / (3 * t1_at(f))
        for f0, hw, depth in tls:
            if depth <= 1.5:                       # weak TLS: kept, but a spike
                e += 1.5e-3 * depth * lorentz(f, f0, hw)
        e *= math.exp(rng.gauss(0, 0.08))
        isolated.append(sig(min(6e-3, e), 4))

    return {
        "allow_freq": allow,
        "isolated_error": isolated,
        "ac_spectrum": ac,
        "t1_spectrum": {"freq": t1_freq, "t1": t1_vals},
        "xy_crosstalk_coef": None,                 # filled once all exist
        "anharm": anharm,
    }, band


def crosstalk_coefficients(rng, rows, cols):
    """coef[i]: {j: crosstalk onto qubit i from the drive of qubit j}, for every
    other qubit j within XTALK_RADIUS of i, in ascending j."""
    n_qubits = rows * cols
    leak = [rng.uniform(0.7, 1.4) for _ in range(n_qubits)]   # per drive line
    reach = math.floor(XTALK_RADIUS)
    coef = []
    for i in range(n_qubits):
        ri, ci = divmod(i, cols)
        row = {}
        for rj in range(max(0, ri - reach), min(rows, ri + reach + 1)):
            for cj in range(max(0, ci - reach), min(cols, ci + reach + 1)):
                j = rj * cols + cj
                r = math.hypot(ri - rj, ci - cj)
                if j == i or r > XTALK_RADIUS:
                    continue
                c = 0.018 * leak[j] * math.exp(-(r - 1) / 1.3) * math.exp(rng.gauss(0, 0.2))
                row[j] = 0.0 if c < 5e-5 else sig(min(c, 0.045), 4)
        coef.append(row)
    return coef


# --------------------------------------------------------- crosstalk table --
def xtalk_error(alpha, mu, detune, rng):
    """Error charged to a qubit (anharmonicity alpha) while a neighbour is
    driven with relative amplitude mu at detuning = f_neighbour - f_qubit.
    A 20 ns pulse (25 MHz Rabi rate) leaks onto the 0-1 transition (peak at
    detuning 0) and, with sqrt(2) larger matrix element and a 1/2 excited
    population, onto the 1-2 transition (peak at detuning = alpha)."""
    rabi, width = 25.0, 15.0                       # MHz
    theta01 = math.pi * mu * rabi * T_SQ_US
    theta12 = math.sqrt(2) * theta01
    e = (math.sin(theta01) ** 2 * lorentz(detune, 0.0, width)
         + 0.5 * math.sin(theta12) ** 2 * lorentz(detune, alpha, width)
         + 0.02 * theta01 ** 2)                     # off-resonant background
    return sig((e + 1e-7) * math.exp(rng.gauss(0, 0.03)), 5)


# ------------------------------------------------------------------- main --
def generate(rows, cols, seed):
    """The qubit entries (by qubit number), their idle bands and the simulation table."""
    n_qubits = rows * cols
    rng = random.Random(seed)
    dressed = set(rng.sample(range(1, n_qubits + 1), n_qubits // 3))
    qubits, bands = {}, {}
    for row in range(rows):
        for col in range(cols):
            n = row * cols + col + 1
            qubits[n], bands[n] = make_qubit(rng, n, row, col, n in dressed)
    coef = crosstalk_coefficients(rng, rows, cols)
    for n, q in qubits.items():
        q["xy_crosstalk_coef"] = {f"q{m + 1}": c for m, c in coef[n - 1].items()}

    sim_rng = random.Random(seed + 1)
    error_arr = [[[xtalk_error(a, mu, d, sim_rng) for d in DETUNE_LIST]
                  for mu in MU_LIST] for a in ALPHA_LIST]
    return qubits, bands, error_arr


def write(qubits, error_arr, qubit_file, xtalk_file):
    n_qubits = len(qubits)
    with open(qubit_file, "w", encoding="utf-8", newline="\n") as fh:
        fh.write("{\n")
        for n in range(1, n_qubits + 1):
            body = json.dumps(qubits[n], separators=(",", ":"), allow_nan=False)
            fh.write(f'"q{n}":{body}{"," if n < n_qubits else ""}\n')
        fh.write("}\n")
    with open(xtalk_file, "w", encoding="utf-8", newline="\n") as fh:
        fh.write('{\n"alpha_list":%s,\n"mu_list":%s,\n"detune_list":%s,\n"error_arr":[\n'
                 % tuple(json.dumps(v, separators=(",", ":"))
                         for v in (ALPHA_LIST, MU_LIST, DETUNE_LIST)))
        for ai, slab in enumerate(error_arr):
            rows = ",\n ".join(json.dumps(r, separators=(",", ":"), allow_nan=False)
                               for r in slab)
            fh.write(f'[{rows}]{"," if ai < len(error_arr) - 1 else ""}\n')
        fh.write("]\n}\n")


def parse_shape(text):
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not ROWSxCOLS") from None
    if rows < 1 or cols < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: rows and columns must be positive")
    return rows, cols


def main(argv=None):
    p = argparse.ArgumentParser(description="Write a realistic chip's two data files.")
    p.add_argument("--shape", type=parse_shape, default=(ROWS, COLS), metavar="ROWSxCOLS",
                   help=f"grid size (default {ROWS}x{COLS}, the sample chip)")
    p.add_argument("--seed", type=int, default=SEED, help=f"random seed (default {SEED})")
    p.add_argument("--qubit-data", help="qubit-data file to write (default: "
                   "sample_qubit_data.json for the sample chip, else "
                   "chip_ROWSxCOLS_seedN_qubit_data.json, next to this script)")
    p.add_argument("--xtalk-sim", help="crosstalk simulation file to write (default: "
                   "named likewise)")
    args = p.parse_args(argv)
    (rows, cols), seed = args.shape, args.seed
    if (rows, cols, seed) == (ROWS, COLS, SEED):
        qubit_file, xtalk_file = QUBIT_FILE, XTALK_FILE
    else:
        stem = os.path.join(HERE, f"chip_{rows}x{cols}_seed{seed}")
        qubit_file, xtalk_file = stem + "_qubit_data.json", stem + "_xtalk_sim.json"
    qubit_file = args.qubit_data or qubit_file
    xtalk_file = args.xtalk_sim or xtalk_file

    qubits, bands, error_arr = generate(rows, cols, seed)
    check(qubits, bands, error_arr, rows, cols)
    write(qubits, error_arr, qubit_file, xtalk_file)

    lows = [freq_lower(q["ac_spectrum"]) for q in qubits.values()]
    ups = [freq_upper(q["ac_spectrum"]) for q in qubits.values()]
    coefs = [c for q in qubits.values() for c in q["xy_crosstalk_coef"].values()]
    n_dressed = sum(len(q["ac_spectrum"]) == 11 for q in qubits.values())
    size = os.path.getsize(qubit_file) + os.path.getsize(xtalk_file)
    print(f"{rows} x {cols} chip: {len(qubits)} qubits ({n_dressed} dressed), "
          f"freq_lower {min(lows):.1f}..{max(lows):.1f}, freq_upper "
          f"{min(ups):.1f}..{max(ups):.1f} MHz, max coef "
          f"{max(coefs, default=0.0):.4g}, {size / 1e6:.2f} MB written to "
          f"{qubit_file} and {xtalk_file}")


def check(qubits, bands, error_arr, rows, cols):
    """Invariants the loader and the error models rely on."""
    for n, q in qubits.items():
        ac, allow = q["ac_spectrum"], q["allow_freq"]
        lo, up = freq_lower(ac), freq_upper(ac)
        assert len(ac) in (5, 11)
        assert 30 <= len(allow) <= 220 and len(allow) == len(q["isolated_error"])
        assert all(a > b for a, b in zip(allow, allow[1:])), "descending"
        assert all(lo + MARGIN < f < up - MARGIN and in_spectrum(f, ac)
                   for f in allow), f"q{n}: allowed frequency outside spectrum"
        assert all(2e-4 < e < 1e-2 for e in q["isolated_error"])
        tf, tv = q["t1_spectrum"]["freq"], q["t1_spectrum"]["t1"]
        assert len(tf) == len(tv) >= 2 and all(a < b for a, b in zip(tf, tf[1:]))
        assert tf[0] < lo - 10 and tf[-1] > up + 300
        r, c = divmod(n - 1, cols)
        within = sum(math.hypot(r - i, c - j) <= XTALK_RADIUS
                     for i in range(rows) for j in range(cols)) - 1
        assert len(q["xy_crosstalk_coef"]) == within
        assert f"q{n}" not in q["xy_crosstalk_coef"]
        assert round_half_away(q["anharm"]) in ALPHA_LIST
    coefs = [c for q in qubits.values() for c in q["xy_crosstalk_coef"].values()]
    assert max(coefs, default=0.0) <= MU_LIST[-1] and MU_LIST[0] < 0.001
    if math.hypot(rows - 1, cols - 1) > 10:
        # Wide enough for the decay to reach both weak (below the models' 0.001 cut)
        # and exactly zero coefficients, which the loader must both take.
        assert any(0 < c < 0.001 for c in coefs) and coefs.count(0.0) > 0
    if len(qubits) > 1:
        a, b = ("q2", 2) if cols > 1 else (f"q{1 + cols}", 1 + cols)
        assert qubits[1]["xy_crosstalk_coef"][a] != qubits[b]["xy_crosstalk_coef"]["q1"]
    assert DETUNE_LIST[0] <= -500 and DETUNE_LIST[-1] >= 300
    assert len(error_arr) == len(ALPHA_LIST)
    assert all(len(s) == len(MU_LIST) and all(len(r) == len(DETUNE_LIST) for r in s)
               for s in error_arr)

    # Every coupler has a workable gate frequency: the qubit idling higher is
    # shifted to B - anharm, the other sits at B, for idle frequencies at the
    # bottom, middle and top of the lower qubit's band.
    for n, q in qubits.items():
        r, c = divmod(n - 1, cols)
        for m in ((n + 1) if c + 1 < cols else None, (n + cols) if r + 1 < rows else None):
            if m is None:
                continue
            lo_n, hi_n = sorted((n, m), key=lambda k: sum(bands[k]))
            assert bands[lo_n][1] < bands[hi_n][0]          # staggered bands
            assert freq_lower(qubits[lo_n]["ac_spectrum"]) <= (   # roles not swapped
                freq_upper(qubits[hi_n]["ac_spectrum"]) + qubits[hi_n]["anharm"])
            for idle in (min(qubits[lo_n]["allow_freq"]),
                         sum(bands[lo_n]) / 2, max(qubits[lo_n]["allow_freq"])):
                b = idle - GATE_OFFSET
                g_s = b - round_half_away(qubits[hi_n]["anharm"])
                for k, f in ((lo_n, b), (hi_n, g_s)):
                    ac, tf = qubits[k]["ac_spectrum"], qubits[k]["t1_spectrum"]["freq"]
                    assert in_spectrum(f, ac) and tf[0] < f <= tf[-1], (n, m, k, f)


if __name__ == "__main__":
    main()
