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
rewrite the two sample files exactly as they are committed.  One-qubit-wide
grids (``--shape 12x1``, ``--shape 1x8``) work like any other.

All frequencies are in MHz, T1 in microseconds.  The physics is simple but
self-consistent: a flux-tunable asymmetric transmon spectrum (about a third of
the qubits dressed by a low-lying mode), TLS defects that cause T1 dips, spikes
in the isolated error and excluded sub-bands, a checkerboard of low/high idle
bands, and crosstalk coefficients decaying with grid distance.  See README.md
(Chip data files) for the file formats.

Defects, for testing what a chip in the lab can throw at the module.  Each is
drawn from --seed (with a stream of its own, so the regular qubits stay those
of the chip without the option), named in the output, and checked:

``--missing FRACTION`` or ``--missing q3,q17``
    Those qubits are left out of the qubit-data file (the loader skips them and
    their couplers).  A fraction is of all qubits, rounded.
``--unusable-couplers FRACTION``
    That share of the couplers (rounded, among those whose two qubits are in
    the file) has no gate frequency the two-qubit model accepts at all, so none
    inside any window around the start 30 MHz below the lower idle frequency:
    the low-band qubit's junction came out off target (its whole range, idle
    band included, sits lower) and the high-band qubit tunes over a narrow range
    only (a strongly asymmetric SQUID), so that when the low qubit sits at a
    gate frequency B anywhere in its range, B minus the other's anharmonicity
    lies below the other's range.  Every other coupler keeps a workable gate
    frequency at its start, whatever the allowed idle frequencies.  A fraction
    the draw cannot reach alone is refused (see the next option).
``--all-couplers-unusable``
    Every coupler between two qubits in the file is unusable that way.
``--allowed N``
    Every qubit has exactly N allowed idle frequencies (1 to 800), 1 MHz apart
    outside the TLS holes; the low and high bands grow away from each other,
    so they stay staggered.
``--single-allowed FRACTION``
    That share of the qubits in the file has exactly one allowed frequency.
``--raising``
    One low-band qubit is charged a crosstalk coefficient of 0.06 for the drive
    of a grid neighbour, beyond the simulation table's mu axis (0.05): the
    single-qubit model raises "Interpolation value out of range." exactly for
    the assignments that put the neighbour less than 300 MHz above it (the
    detuning inside the crosstalk window), which the pair's allowed frequencies
    make some but not all of.

The output is byte-for-byte deterministic: a fixed seed, a fixed key order,
rounded numbers and fixed JSON formatting.  Standard library only.  A 32 x 32
chip (1,024 qubits) takes about 8 s of CPU, a 100 x 100 chip about 75 s and
270 MB (the crosstalk rows are drawn and written one qubit at a time).
Run:  python3 data/make_sample_chip.py [--shape 32x32] [--seed 7] [--missing 0.1] ...
"""
import argparse
import json
import math
import os
import random
import re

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
XTALK_WINDOW = (-499.9999, 299.9999)   # detunings the single-qubit model looks up

MAX_ALLOWED = 800
LOW_TOP_MIN = 4430.0 - 30 + 120   # the lowest top a low idle band can have
# Room (MHz) between what a defect rules out and what it must keep: a dead
# coupler's nearest gate frequencies, a live coupler's start and its qubits' ranges.
DEFECT_MARGIN = 10.0
RAISING_MU = 0.06                 # beyond MU_LIST[-1]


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
        if freq == w:
            return math.inf                        # as the models' division gives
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
def allowed_band_width(count):
    """A band wide enough for `count` whole-MHz frequencies after its holes."""
    return 1.4 * count + 120


def is_high(n, cols):
    """Whether qubit number n idles in the high band of the checkerboard."""
    row, col = divmod(n - 1, cols)
    return (row + col) % 2 == 1


def make_qubit(rng, number, row, col, dressed, allowed=None, top_cap=None, band_floor=None,
               gate_floor=None):
    """One qubit entry (its crosstalk still None) and its idle band.

    The keywords shape the qubits of the defect options; without them the qubit
    is a regular one and draws exactly what it always drew.
    allowed: exactly this many allowed frequencies, 1 MHz apart outside the holes, in
      a band that grows away from the other band of the checkerboard;
    top_cap: the tunable range tops out below it (the idle band moves down with it);
    band_floor: no allowed frequency below it;
    gate_floor: the range starts where a neighbour's direct gate at gate_floor puts
      this qubit, as the shifted qubit, or 30 MHz below the band if that is lower."""
    high = (row + col) % 2 == 1            # checkerboard of idle bands
    centre = (4800.0 if high else 4430.0) + rng.uniform(-30, 30)
    width = rng.uniform(240, 300)
    band = (centre - width / 2, centre + width / 2)
    if allowed is not None:
        wide = allowed_band_width(allowed)
        band = (band[0], band[0] + wide) if high else (band[1] - wide, band[1])

    anharm = SPECIAL_ANHARM.get(number, float(rng.randint(-240, -195)))
    shift = round(max(200.0, -anharm + rng.uniform(2, 10)), 3)
    fmax = round(band[1] + rng.uniform(40, 160), 3)
    if top_cap is not None and fmax > top_cap:
        down = fmax - top_cap
        band = (band[0] - down, band[1] - down)
        fmax = round(top_cap, 3)
    if band_floor is not None:
        band = (max(band[0], band_floor), band[1])
    ac = [fmax, shift, round(rng.uniform(0.5, 1.5), 5),
          round(rng.uniform(-0.02, 0.02), 5), round(rng.uniform(0.3, 0.6), 5)]
    bottom = None
    if gate_floor is not None:
        bottom = min(gate_floor - round_half_away(anharm), band[0] - 30)
    elif allowed is not None:
        # Every neighbour's shifted gate must stay inside the range, however low
        # the wide low bands reach, even a band lowered by a defect (one width more).
        limit = min(band[0], LOW_TOP_MIN - 2 * allowed_band_width(allowed)) - 30
        bottom = limit if freq_lower(ac) > limit else None
    if bottom is not None:
        # the asymmetry whose undressed range starts there: f(pi/2) = (fmax + E) sqrt(d) - E
        ac[4] = round(((bottom + shift) / (fmax + shift)) ** 2, 5)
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
    # lorentz() written out, in its own operation order, with the squared widths
    # kept: the T1 curve is the bulk of a large chip's generation time.
    lines = [(f0, hw * hw, depth) for f0, hw, depth in tls]

    def t1_at(f):
        t1 = quality / (2 * math.pi * f) * (1 + 0.08 * math.sin(f / 97.0 + number))
        for f0, w2, depth in lines:
            t1 /= 1 + depth * (w2 / ((f - f0) ** 2 + w2))
        return min(120.0, max(8.0, t1))

    t1_freq = list(range(t1_lo, t1_hi + 1, 10))
    t1_vals = [round(t1_at(f), 2) for f in t1_freq]

    # Allowed idle frequencies: a grid over the band minus TLS sub-bands and a
    # few random sub-bands (failed calibration), listed in descending order.
    step = rng.choice((2, 2, 3))
    if allowed is not None:
        step = 1
    grid = range(math.ceil(band[0]), math.floor(band[1]) + 1, step)
    holes = [(f0 - hw - 4, f0 + hw + 4) for f0, hw, depth in tls if depth > 1.5]
    for _ in range(rng.randint(0, 2)):
        a = rng.uniform(*band)
        holes.append((a, a + rng.uniform(5, 15)))
    allow = [f for f in grid if not any(a <= f <= b for a, b in holes)]
    allow.reverse()
    if allowed is not None:
        allow = allow[-allowed:] if high else allow[:allowed]

    base = rng.uniform(2e-4, 5e-4)
    weak = [line for line in lines if line[2] <= 1.5]   # weak TLS: kept, but a spike
    isolated = []
    for f in allow:
        e = base + 1.2e-4 * flux_sensitivity(f, ac) / 100.0 + T_SQ_US / (3 * t1_at(f))
        for f0, w2, depth in weak:
            e += 1.5e-3 * depth * (w2 / ((f - f0) ** 2 + w2))
        e *= math.exp(rng.gauss(0, 0.08))
        isolated.append(sig(min(6e-3, e), 4))

    return {
        "allow_freq": allow,
        "isolated_error": isolated,
        "ac_spectrum": ac,
        "t1_spectrum": {"freq": t1_freq, "t1": t1_vals},
        "xy_crosstalk_coef": None,                 # filled when written
        "anharm": anharm,
    }, band


def xtalk_offsets():
    """(row offset, column offset, distance decay) of every other qubit within
    XTALK_RADIUS, in the order the rows of the grid list them; the decay is the
    same number for every pair at that offset."""
    reach = math.floor(XTALK_RADIUS)
    out = []
    for di in range(-reach, reach + 1):
        for dj in range(-reach, reach + 1):
            r = math.hypot(di, dj)
            if (di or dj) and r <= XTALK_RADIUS:
                out.append((di, dj, math.exp(-(r - 1) / 1.3)))
    return out


XTALK_OFFSETS = xtalk_offsets()


def crosstalk_rows(rng, rows, cols):
    """Yields, qubit by qubit, {j: crosstalk onto qubit i from the drive of qubit j}
    (0-based numbers) for every other qubit j within XTALK_RADIUS of i, in ascending j.
    Drawn row by row, so that a large chip's rows are written as they come."""
    n_qubits = rows * cols
    leak = [rng.uniform(0.7, 1.4) for _ in range(n_qubits)]   # per drive line
    for i in range(n_qubits):
        ri, ci = divmod(i, cols)
        row = {}
        for di, dj, decay in XTALK_OFFSETS:
            rj, cj = ri + di, ci + dj
            if 0 <= rj < rows and 0 <= cj < cols:
                j = rj * cols + cj
                c = 0.018 * leak[j] * decay * math.exp(rng.gauss(0, 0.2))
                row[j] = 0.0 if c < 5e-5 else sig(min(c, 0.045), 4)
        yield row


# --------------------------------------------------------- crosstalk table --
def simulation_table(seed):
    """error_arr[alpha][mu][detune]: the error charged to a qubit (anharmonicity
    alpha) while a neighbour is driven with relative amplitude mu at detuning =
    f_neighbour - f_qubit.  A 20 ns pulse (25 MHz Rabi rate) leaks onto the 0-1
    transition (peak at detuning 0) and, with sqrt(2) larger matrix element and a
    1/2 excited population, onto the 1-2 transition (peak at detuning = alpha),
    over an off-resonant background.  The factors that depend on one axis alone
    are computed once."""
    sim_rng = random.Random(seed + 1)
    rabi, width = 25.0, 15.0
    zero = [lorentz(d, 0.0, width) for d in DETUNE_LIST]
    factors = []
    for mu in MU_LIST:
        theta01 = math.pi * mu * rabi * T_SQ_US
        theta12 = math.sqrt(2) * theta01
        factors.append((math.sin(theta01) ** 2, 0.5 * math.sin(theta12) ** 2,
                        0.02 * theta01 ** 2))
    table = []
    for alpha in ALPHA_LIST:
        lines = [lorentz(d, alpha, width) for d in DETUNE_LIST]
        table.append([[sig((s01 * z + s12 * l + background + 1e-7)
                           * math.exp(sim_rng.gauss(0, 0.03)), 5)
                       for z, l in zip(zero, lines)]
                      for s01, s12, background in factors])
    return table


# -------------------------------------------------------------------- chip --
class Chip:
    """The generated qubits (by number), their idle bands, the defects, and the
    generator positioned to draw the crosstalk next."""

    def __init__(self, rows, cols, seed, allowed=None):
        self.rows, self.cols, self.seed, self.allowed = rows, cols, seed, allowed
        n_qubits = rows * cols
        self.rng = random.Random(seed)
        self.dressed = set(self.rng.sample(range(1, n_qubits + 1), n_qubits // 3))
        self.qubits, self.bands = {}, {}
        for row in range(rows):
            for col in range(cols):
                n = row * cols + col + 1
                self.qubits[n], self.bands[n] = make_qubit(
                    self.rng, n, row, col, n in self.dressed, allowed=allowed)
        self.missing = set()
        self.unusable = []        # (low-band qubit, high-band qubit), in coupler-id order
        self.single = []
        self.raising = None       # (charged qubit, driven qubit)

    def present(self, n):
        return n not in self.missing

    def neighbours(self, n):
        row, col = divmod(n - 1, self.cols)
        out = []
        for r, c in ((row, col - 1), (row, col + 1), (row - 1, col), (row + 1, col)):
            if 0 <= r < self.rows and 0 <= c < self.cols:
                out.append(r * self.cols + c + 1)
        return out

    def couplers(self):
        """Every coupler's qubit pair (low band first), in coupler-id order."""
        out = []
        for r in range(self.rows):
            first = r * self.cols + 1
            pairs = [(first + c, first + c + 1) for c in range(self.cols - 1)]
            if r + 1 < self.rows:
                pairs += [(first + c, first + c + self.cols) for c in range(self.cols)]
            out += [(m, n) if is_high(n, self.cols) else (n, m) for n, m in pairs]
        return out

    def regenerate(self, n, what, dressed=True, **shape):
        """Qubit n drawn again with its own stream and the given shape (without a
        dressing mode unless it had one and `dressed`)."""
        row, col = divmod(n - 1, self.cols)
        rng = random.Random(f"{self.seed}:{what}:q{n}")
        if not dressed:
            self.dressed.discard(n)
        self.qubits[n], self.bands[n] = make_qubit(
            rng, n, row, col, n in self.dressed, allowed=self.allowed, **shape)

    def anharm(self, n):
        return round_half_away(self.qubits[n]["anharm"])

    def spectrum(self, n):
        return self.qubits[n]["ac_spectrum"]


def defect_rng(seed, what):
    return random.Random(f"{seed}:{what}")


def share(fraction, count):
    return min(count, int(round_half_away(fraction * count)))


def add_missing(chip, spec):
    """spec: a fraction of all qubits, or a list of qubit numbers."""
    n_qubits = chip.rows * chip.cols
    if isinstance(spec, float):
        spec = defect_rng(chip.seed, "missing").sample(range(1, n_qubits + 1),
                                                       share(spec, n_qubits))
    chip.missing = set(spec)


def add_unusable_couplers(chip, fraction):
    """Makes the couplers of a random set unusable (every coupler between qubits in
    the file when fraction is None): the low-band qubits of the set's couplers have
    their range (and band) lowered, the high-band ones their range narrowed from
    below, so that those two meet nowhere while every other coupler of the changed
    qubits keeps a workable start. The set is grown coupler by coupler in random
    order, taking a coupler only when the lowered and narrowed qubits then face each
    other across the set's couplers alone."""
    candidates = [p for p in chip.couplers() if chip.present(p[0]) and chip.present(p[1])]
    if fraction is None:
        dead = candidates
    else:
        target = share(fraction, len(chip.couplers()))
        defect_rng(chip.seed, "unusable").shuffle(candidates)
        dead, lowered, narrowed = set(), set(), set()
        for a, b in candidates:
            if len(dead) == target:
                break
            faced = {(a, m) for m in chip.neighbours(a) if m in narrowed or m == b}
            faced |= {(m, b) for m in chip.neighbours(b) if m in lowered or m == a}
            if faced <= dead | {(a, b)}:
                dead.add((a, b))
                lowered.add(a)
                narrowed.add(b)
        if len(dead) < target:
            raise SystemExit(
                f"--unusable-couplers {fraction}: this chip and seed allow {len(dead)} "
                f"unusable couplers on their own, not {target}; use a smaller fraction or "
                "--all-couplers-unusable")
    dead = set(dead)
    lowered = sorted({a for a, _ in dead})
    narrowed = sorted({b for _, b in dead})
    low_set, high_set = set(lowered), set(narrowed)
    for b in narrowed:
        live = [m for m in chip.neighbours(b) if chip.present(m) and m not in low_set]
        floor = min((min(chip.qubits[m]["allow_freq"]) for m in live), default=math.inf)
        # Undressed: the models' first-order inverse of a dressed spectrum accepts
        # frequencies just below the mode too, which a gate could reach.
        chip.regenerate(b, "unusable", dressed=False,
                        gate_floor=floor - GATE_OFFSET - DEFECT_MARGIN)
    for a in lowered:
        cap = min(freq_lower(chip.spectrum(b)) + chip.anharm(b)
                  for b in chip.neighbours(a) if b in high_set and chip.present(b))
        live = [m for m in chip.neighbours(a) if chip.present(m) and m not in high_set]
        floor = max((freq_lower(chip.spectrum(m)) + chip.anharm(m) + GATE_OFFSET
                     + DEFECT_MARGIN for m in live), default=None)
        chip.regenerate(a, "unusable", top_cap=cap - DEFECT_MARGIN, band_floor=floor)
    chip.unusable = [p for p in chip.couplers() if p in dead]


def add_single_allowed(chip, fraction):
    """A share of the qubits in the file keeps one allowed frequency, drawn among its own."""
    rng = defect_rng(chip.seed, "single")
    present = [n for n in sorted(chip.qubits) if chip.present(n)]
    chip.single = sorted(rng.sample(present, share(fraction, len(present))))
    for n in chip.single:
        q = chip.qubits[n]
        k = rng.randrange(len(q["allow_freq"]))
        q["allow_freq"] = [q["allow_freq"][k]]
        q["isolated_error"] = [q["isolated_error"][k]]


def raising_share(chip, q, g):
    """The share of the pair's allowed frequencies that puts g's detuning from q
    inside the crosstalk window."""
    fq, fg = chip.qubits[q]["allow_freq"], chip.qubits[g]["allow_freq"]
    lo, hi = XTALK_WINDOW
    inside = sum(lo < b - a <= hi for a in fq for b in fg)
    return inside / (len(fq) * len(fg))


def add_raising(chip):
    """The coupler pair whose share of raising assignments lies nearest one half
    (the first in coupler order on a tie) gets the coefficient beyond the table."""
    best = None
    for q, g in chip.couplers():
        if not (chip.present(q) and chip.present(g)):
            continue
        s = raising_share(chip, q, g)
        if 0 < s < 1 and (best is None or abs(s - 0.5) < best[0]):
            best = (abs(s - 0.5), q, g)
    if best is None:
        raise SystemExit("--raising: no pair of neighbours in the file has allowed "
                         "frequencies both inside and outside the crosstalk window")
    chip.raising = best[1:]


# ------------------------------------------------------------------- checks --
def check_qubits(chip):
    """Invariants of the qubit entries and couplers that the loader and the error
    models rely on, and the promised defects."""
    single = set(chip.single)
    for n, q in chip.qubits.items():
        ac, allow = q["ac_spectrum"], q["allow_freq"]
        lo, up = freq_lower(ac), freq_upper(ac)
        assert len(ac) in (5, 11)
        assert len(allow) == len(q["isolated_error"])
        if n in single:
            assert len(allow) == 1
        elif chip.allowed is not None:
            assert len(allow) == chip.allowed, f"q{n}: {len(allow)} allowed frequencies"
        else:
            assert 10 <= len(allow) <= 220, f"q{n}: {len(allow)} allowed frequencies"
        assert all(a > b for a, b in zip(allow, allow[1:])), "descending"
        assert all(lo + MARGIN < f < up - MARGIN and in_spectrum(f, ac)
                   for f in allow), f"q{n}: allowed frequency outside spectrum"
        assert all(2e-4 < e < 1e-2 for e in q["isolated_error"])
        tf, tv = q["t1_spectrum"]["freq"], q["t1_spectrum"]["t1"]
        assert len(tf) == len(tv) >= 2 and all(a < b for a, b in zip(tf, tf[1:]))
        assert tf[0] < lo - 10 and tf[-1] > up + 300
        assert round_half_away(q["anharm"]) in ALPHA_LIST

    dead = set(chip.unusable)
    for lo_n, hi_n in chip.couplers():
        if not (chip.present(lo_n) and chip.present(hi_n)):
            continue
        bands = chip.bands
        assert bands[lo_n][1] < bands[hi_n][0]          # staggered bands
        assert freq_lower(chip.spectrum(lo_n)) <= (     # roles not swapped
            freq_upper(chip.spectrum(hi_n)) + chip.qubits[hi_n]["anharm"])
        if (lo_n, hi_n) in dead:
            check_dead_coupler(chip, lo_n, hi_n)
            continue
        # Every other coupler has a workable gate frequency: the qubit idling higher
        # is shifted to B - anharm, the other sits at B, for idle frequencies at the
        # bottom, middle and top of the lower qubit's allowed ones.
        low_allow = chip.qubits[lo_n]["allow_freq"]
        for idle in (low_allow[-1], low_allow[len(low_allow) // 2], low_allow[0]):
            b = idle - GATE_OFFSET
            g_s = b - chip.anharm(hi_n)
            for k, f in ((lo_n, b), (hi_n, g_s)):
                ac, tf = chip.spectrum(k), chip.qubits[k]["t1_spectrum"]["freq"]
                assert in_spectrum(f, ac) and tf[0] < f <= tf[-1], (lo_n, hi_n, k, f)

    if chip.raising is not None:
        assert 0 < raising_share(chip, *chip.raising) < 1


def check_dead_coupler(chip, direct, shifted):
    """No gate frequency at all: wherever the direct qubit's spectrum inverts B
    (down to below its dressing mode, where the models' inverse holds too), the
    shifted qubit's misses B - anharm."""
    ac_d, ac_s = chip.spectrum(direct), chip.spectrum(shifted)
    top = freq_upper(ac_d)
    assert top - chip.anharm(shifted) + DEFECT_MARGIN / 2 < freq_lower(ac_s), (direct, shifted)
    bottom = min(freq_lower(ac_d), ac_d[5] if len(ac_d) == 11 else math.inf)
    for b in range(math.floor(bottom) - 50, math.ceil(top) + 10):
        assert not (in_spectrum(b, ac_d) and in_spectrum(b - chip.anharm(shifted), ac_s))


def check_table(error_arr):
    assert DETUNE_LIST[0] <= -500 and DETUNE_LIST[-1] >= 300
    assert len(error_arr) == len(ALPHA_LIST)
    assert all(len(s) == len(MU_LIST) and all(len(r) == len(DETUNE_LIST) for r in s)
               for s in error_arr)


class CrosstalkCheck:
    """Checks each qubit's crosstalk row as it is written, then what the whole chip
    must show."""

    def __init__(self, chip):
        self.chip = chip
        self.largest, self.weak, self.zeros = 0.0, 0, 0
        self.first_pair = {}     # the two directions between q1 and its first neighbour

    def row(self, i, row):
        rows, cols = self.chip.rows, self.chip.cols
        r, c = divmod(i, cols)
        within = sum(0 <= r + di < rows and 0 <= c + dj < cols for di, dj, _ in XTALK_OFFSETS)
        assert len(row) == within and i not in row
        for v in row.values():
            self.largest = max(self.largest, v)
            self.weak += 0 < v < 0.001
            self.zeros += v == 0.0
        other = 1 if cols > 1 else cols
        if i == 0 and other in row:
            self.first_pair["there"] = row[other]
        if i == other:
            self.first_pair["back"] = row[0]

    def close(self):
        rows, cols = self.chip.rows, self.chip.cols
        assert self.largest <= MU_LIST[-1] and MU_LIST[0] < 0.001
        if math.hypot(rows - 1, cols - 1) > 10:
            # Wide enough for the decay to reach both weak (below the models' 0.001 cut)
            # and exactly zero coefficients, which the loader must both take.
            assert self.weak > 0 and self.zeros > 0
        if rows * cols > 1:
            assert self.first_pair["there"] != self.first_pair["back"]


# -------------------------------------------------------------------- write --
class AtomicFile:
    """A file written under a temporary name and renamed into place when complete,
    so that a failed check never leaves half a chip behind."""

    def __init__(self, path):
        self.path, self.tmp = path, f"{path}.tmp{os.getpid()}"

    def __enter__(self):
        self.fh = open(self.tmp, "w", encoding="utf-8", newline="\n")
        return self.fh

    def __exit__(self, kind, value, traceback):
        self.fh.close()
        if kind is None:
            os.replace(self.tmp, self.path)
        else:
            os.remove(self.tmp)


def write_qubits(chip, qubit_file):
    """Writes the qubit-data file, drawing each qubit's crosstalk row as it goes
    (missing qubits' rows too: they keep every later row's draws). Returns the
    largest coefficient written."""
    n_qubits = chip.rows * chip.cols
    written = [n for n in range(1, n_qubits + 1) if chip.present(n)]
    last = written[-1] if written else None
    check = CrosstalkCheck(chip)
    with AtomicFile(qubit_file) as fh:
        fh.write("{\n")
        for n, row in enumerate(crosstalk_rows(chip.rng, chip.rows, chip.cols), start=1):
            check.row(n - 1, row)
            if not chip.present(n):
                continue
            coef = {f"q{m + 1}": c for m, c in row.items()}
            if chip.raising is not None and chip.raising[0] == n:
                coef[f"q{chip.raising[1]}"] = RAISING_MU
            entry = dict(chip.qubits[n], xy_crosstalk_coef=coef)
            body = json.dumps(entry, separators=(",", ":"), allow_nan=False)
            fh.write(f'"q{n}":{body}{"," if n != last else ""}\n')
        fh.write("}\n")
        check.close()
    return check.largest


def write_table(error_arr, xtalk_file):
    with AtomicFile(xtalk_file) as fh:
        fh.write('{\n"alpha_list":%s,\n"mu_list":%s,\n"detune_list":%s,\n"error_arr":[\n'
                 % tuple(json.dumps(v, separators=(",", ":"))
                         for v in (ALPHA_LIST, MU_LIST, DETUNE_LIST)))
        for ai, slab in enumerate(error_arr):
            rows = ",\n ".join(json.dumps(r, separators=(",", ":"), allow_nan=False)
                               for r in slab)
            fh.write(f'[{rows}]{"," if ai < len(error_arr) - 1 else ""}\n')
        fh.write("]\n}\n")


# --------------------------------------------------------------------- main --
def parse_shape(text):
    try:
        rows, cols = (int(v) for v in text.lower().split("x"))
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not ROWSxCOLS") from None
    if rows < 1 or cols < 1:
        raise argparse.ArgumentTypeError(f"{text!r}: rows and columns must be positive")
    return rows, cols


def parse_fraction(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a number") from None
    if not 0.0 <= value <= 1.0:
        raise argparse.ArgumentTypeError(f"{text!r} is not a fraction from 0 to 1")
    return value


def parse_missing(text):
    """A fraction, or qubit names separated by commas (q3,q17)."""
    if re.fullmatch(r"\s*q\d+\s*(,\s*q\d+\s*)*", text):
        return sorted({int(name.strip()[1:]) for name in text.split(",")})
    try:
        return parse_fraction(text)
    except argparse.ArgumentTypeError:
        raise argparse.ArgumentTypeError(
            f"{text!r} is neither a fraction from 0 to 1 nor qubit names like q3,q17") from None


def parse_allowed(text):
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"{text!r} is not a whole number") from None
    if not 1 <= value <= MAX_ALLOWED:
        raise argparse.ArgumentTypeError(f"{text!r}: from 1 to {MAX_ALLOWED} allowed frequencies")
    return value


def defect_tag(args):
    """The options' part of the default file names."""
    parts = []
    if args.missing is not None:
        parts.append("missing" + (f"{args.missing:g}" if isinstance(args.missing, float)
                                  else "-".join(f"q{n}" for n in args.missing)))
    if args.unusable_couplers is not None:
        parts.append(f"unusable{args.unusable_couplers:g}")
    if args.all_couplers_unusable:
        parts.append("unusable-all")
    if args.allowed is not None:
        parts.append(f"allowed{args.allowed}")
    if args.single_allowed is not None:
        parts.append(f"single{args.single_allowed:g}")
    if args.raising:
        parts.append("raising")
    return "_".join(parts)


def parse_args(argv):
    p = argparse.ArgumentParser(description="Write a realistic chip's two data files.",
                                epilog="The defect options are described in this script's "
                                "docstring.")
    p.add_argument("--shape", type=parse_shape, default=(ROWS, COLS), metavar="ROWSxCOLS",
                   help=f"grid size (default {ROWS}x{COLS}, the sample chip)")
    p.add_argument("--seed", type=int, default=SEED, help=f"random seed (default {SEED})")
    p.add_argument("--qubit-data", help="qubit-data file to write (default: "
                   "sample_qubit_data.json for the sample chip, else "
                   "chip_ROWSxCOLS_seedN[_DEFECTS]_qubit_data.json, next to this script)")
    p.add_argument("--xtalk-sim", help="crosstalk simulation file to write (default: "
                   "named likewise)")
    d = p.add_argument_group("defects")
    d.add_argument("--missing", type=parse_missing, metavar="FRACTION|q3,q17",
                   help="qubits left out of the qubit-data file")
    dead = d.add_mutually_exclusive_group()
    dead.add_argument("--unusable-couplers", type=parse_fraction, metavar="FRACTION",
                      help="couplers without any gate frequency the two-qubit model accepts")
    dead.add_argument("--all-couplers-unusable", action="store_true",
                      help="every coupler between qubits in the file is unusable")
    d.add_argument("--allowed", type=parse_allowed, metavar="N",
                   help=f"exactly N allowed idle frequencies per qubit (1 to {MAX_ALLOWED})")
    d.add_argument("--single-allowed", type=parse_fraction, metavar="FRACTION",
                   help="qubits with exactly one allowed idle frequency")
    d.add_argument("--raising", action="store_true",
                   help="one crosstalk coefficient beyond the table: the single-qubit "
                   "model raises for some assignments")
    args = p.parse_args(argv)
    rows, cols = args.shape
    if isinstance(args.missing, list) and args.missing[-1] > rows * cols:
        p.error(f"--missing: q{args.missing[-1]} is not on a {rows} x {cols} chip "
                f"(q1..q{rows * cols})")
    return args


def build(args):
    """The chip the arguments ask for, defects included, checked."""
    (rows, cols), seed = args.shape, args.seed
    chip = Chip(rows, cols, seed, allowed=args.allowed)
    if args.missing is not None:
        add_missing(chip, args.missing)
    if args.all_couplers_unusable:
        add_unusable_couplers(chip, None)
    elif args.unusable_couplers is not None:
        add_unusable_couplers(chip, args.unusable_couplers)
    if args.single_allowed is not None:
        add_single_allowed(chip, args.single_allowed)
    if args.raising:
        add_raising(chip)
    try:
        check_qubits(chip)
    except AssertionError as e:
        if not defect_tag(args):
            raise
        raise SystemExit(f"these options do not make a consistent {rows} x {cols} chip with "
                         f"seed {seed} (check failed: {e or 'see the traceback'}); try "
                         "another seed or fewer defects") from e
    return chip


def describe(chip):
    """Lines naming the defects."""
    names = lambda ns: " ".join(f"q{n}" for n in ns) or "none"   # noqa: E731
    lines = []
    if chip.missing:
        lines.append(f"missing qubits ({len(chip.missing)}): {names(sorted(chip.missing))}")
    if chip.unusable:
        pairs = " ".join(f"q{a}-q{b}" for a, b in chip.unusable)
        lines.append(f"unusable couplers ({len(chip.unusable)}): {pairs}")
    if chip.allowed is not None:
        lines.append(f"allowed idle frequencies per qubit: {chip.allowed}")
    if chip.single:
        lines.append(f"qubits with one allowed frequency ({len(chip.single)}): "
                     f"{names(chip.single)}")
    if chip.raising is not None:
        q, g = chip.raising
        lines.append(f"raising: q{q} is charged {RAISING_MU} for the drive of q{g}, beyond "
                     f"the mu axis ({MU_LIST[-1]}); the single-qubit model raises when "
                     f"f(q{g}) - f(q{q}) lies in ({XTALK_WINDOW[0]}, {XTALK_WINDOW[1]}] MHz "
                     f"({raising_share(chip, q, g):.0%} of the pair's allowed frequencies)")
    return lines


def main(argv=None):
    args = parse_args(argv)
    (rows, cols), seed = args.shape, args.seed
    tag = defect_tag(args)
    if (rows, cols, seed) == (ROWS, COLS, SEED) and not tag:
        qubit_file, xtalk_file = QUBIT_FILE, XTALK_FILE
    else:
        stem = os.path.join(HERE, f"chip_{rows}x{cols}_seed{seed}" + (f"_{tag}" if tag else ""))
        qubit_file, xtalk_file = stem + "_qubit_data.json", stem + "_xtalk_sim.json"
    qubit_file = args.qubit_data or qubit_file
    xtalk_file = args.xtalk_sim or xtalk_file

    chip = build(args)
    error_arr = simulation_table(seed)
    check_table(error_arr)
    largest = write_qubits(chip, qubit_file)
    write_table(error_arr, xtalk_file)

    qubits = [q for n, q in chip.qubits.items() if chip.present(n)]
    lows = [freq_lower(q["ac_spectrum"]) for q in qubits]
    ups = [freq_upper(q["ac_spectrum"]) for q in qubits]
    n_dressed = sum(len(q["ac_spectrum"]) == 11 for q in qubits)
    size = os.path.getsize(qubit_file) + os.path.getsize(xtalk_file)
    print(f"{rows} x {cols} chip: {len(qubits)} qubits ({n_dressed} dressed), "
          f"freq_lower {min(lows, default=0):.1f}..{max(lows, default=0):.1f}, freq_upper "
          f"{min(ups, default=0):.1f}..{max(ups, default=0):.1f} MHz, max coef "
          f"{largest:.4g}, {size / 1e6:.2f} MB written to "
          f"{qubit_file} and {xtalk_file}")
    for line in describe(chip):
        print(line)


if __name__ == "__main__":
    main()
