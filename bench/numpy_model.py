"""The single- and two-qubit error models written in plain NumPy, without KestrineCore.

This is how a Python user would write the two losses by hand: `ChipArrays.load` reads the two
JSON files once and turns everything that depends only on the chip data into flat arrays (padded
lookup tables, directed neighbour pairs, the crosstalk table already blended along the coupling
axis); `NumpyModel` then evaluates a frequency vector with a fixed number of array operations.
The benchmark (bench_compare.py) checks the results against the module before timing them.

Only the sums are computed here (no per-qubit breakdown), with the module's default parameters.
"""

from __future__ import annotations

import json
import math
from dataclasses import dataclass
from typing import Dict, List, Sequence, Tuple

import numpy as np

PI = 3.141592653589793
INV_PI = 0.3183098861837907

# Positions read by the single-qubit model: 2 crosstalk scale, 3/4 nearest-neighbour Lorentzian
# amplitude/width, 6/7 next-nearest amplitude/width (0, 1 and 5 are not read).
SINGLE_DEFAULTS = (0.0002, 1e-7, 1.0, 0.3, 10.0, 0.01, 0.5, 10.0)
# Two-qubit model: 0 T1 weight, 1 T2 weight, 2 distortion weight, 5/6 and 7/8 the crosstalk lines.
TWOQ_DEFAULTS = (0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 10.0, 0.7, 10.0)

# The crosstalk table is only trusted inside this detuning window, and couplings below
# MU_MIN count as no crosstalk at all.
MU_MIN = 0.001
DETUNE_HIGH = 299.9999
DETUNE_LOW = -499.9999
T1_FALLBACK = 0.0005  # T1 term outside the T1 table (or a negative result)
T2_FALLBACK = 0.0005  # T2 term when the spectrum slope gives NaN
T2_STEP = 0.01  # backward difference used for the flux sensitivity
T_TWOQ = 40.0  # two-qubit gate time of every usable coupler
N_XY = 72  # the data format always lists crosstalk coefficients for q1..q72

# Qubit pairs of two neighbouring gates, as (side in this coupler, side in the other), in the
# order the model adds them: (q1, m1), (q2, m1), (q1, m2), (q2, m2).
PARALLEL_PAIRS = ((0, 0), (1, 0), (0, 1), (1, 1))

# Larger than any 32-bit key: pads the integer lookup rows so that "count of keys below k" is
# the lower-bound position for every row, whatever its real length.
KEY_PAD = 2**40


class ModelError(RuntimeError):
    """Raised where the module raises during an evaluation (same message text)."""


def round_half_away(x: float) -> float:
    """Nearest integer, halves away from zero (Python's round() would round halves to even)."""
    t = float(math.trunc(x))
    return t + math.copysign(1.0, x) if abs(x - t) >= 0.5 else t


def round_half_away_array(x: np.ndarray) -> np.ndarray:
    t = np.trunc(x)
    return t + np.where(np.abs(x - t) >= 0.5, np.copysign(1.0, x), 0.0)


def _first_key_wins(pairs):
    # json.load keeps the last of two equal names; the chip format keeps the first.
    out = {}
    for key, value in pairs:
        out.setdefault(key, value)
    return out


def _read_json(path: str):
    with open(path, encoding="utf-8") as fh:
        return json.load(fh, object_pairs_hook=_first_key_wins)


def find_cell(axis: Sequence[float], value: float) -> int:
    """Index i with axis[i] < value <= axis[i + 1]; the bilinear table's rule for its axes."""
    if value < axis[0] or value > axis[-1]:
        raise ModelError("Interpolation value out of range.")
    k = int(np.searchsorted(np.asarray(axis), value, side="left"))
    if k == 0 or k == len(axis):
        raise ModelError("Interval not found.")
    return k - 1


@dataclass
class Spectrum:
    freq_max: float
    freq_shift: float
    flux_scale: float
    asymmetry: float
    freq_upper: float
    mode_freq: float | None = None
    mode_coupling: float | None = None

    @classmethod
    def from_list(cls, values: List[float], name: str) -> "Spectrum":
        if len(values) == 5:
            return cls(values[0], values[1], values[2], values[4], values[0])
        if len(values) == 11:
            return cls(values[0], values[1], values[2], values[4], values[10], values[5], values[6])
        raise ValueError(f"ac_spectrum of {name} has error in handling json.")

    def amp2freq_phase(self, phi: float) -> float:
        """Frequency at flux phase phi (upper dressed level when the qubit has a mode)."""
        d2 = self.asymmetry * self.asymmetry
        t = math.tan(phi)
        s = t * d2 * t + 1
        r = math.sqrt(math.sqrt(s) * abs(math.cos(phi)))
        f = r * (self.freq_max + self.freq_shift) - self.freq_shift
        if self.mode_freq is not None:
            w, g = self.mode_freq, self.mode_coupling
            f = (math.sqrt(4 * g * g + (w - f) ** 2) + (w + f)) * 0.5
        return f


def coupler_qubits(k: int, W: int) -> Tuple[int, int]:
    """The two qubit indices of coupler k, smaller first (blocks of 2W - 1 ids per row)."""
    block, rem = divmod(k, 2 * W - 1)
    if rem < W - 1:
        return block * W + rem, block * W + rem + 1
    col = rem - (W - 1)
    return block * W + col, (block + 1) * W + col


@dataclass
class ChipArrays:
    """Everything the two models need that depends only on the loaded chip data."""

    H: int
    W: int
    used: np.ndarray  # (n,) bool: the qubit is in the data file
    used_idx: np.ndarray  # indices of the used qubits, ascending (order of a loss's input)
    anharm: np.ndarray  # (n,) rounded anharmonicity
    freq_lower: np.ndarray  # (n,) bottom of the tunable range
    freq_upper: np.ndarray  # (n,) top of the tunable range
    # Allowed frequencies as integers, ascending, padded with KEY_PAD; isolated error padded with
    # 1.0, which is also what a frequency above the highest key gets.
    keys: np.ndarray  # (n, L + 1) int64
    n_keys: np.ndarray  # (n,) real length of each row
    isolated: np.ndarray  # (n, L + 1)
    # Spectrum, per qubit (mode_w/mode_g2 only meaningful where has_mode).
    shift: np.ndarray
    top: np.ndarray  # freq_max + freq_shift
    d2: np.ndarray
    one_minus_d2: np.ndarray
    amp_unit: np.ndarray  # flux_scale * pi: phase per unit amplitude
    has_mode: np.ndarray
    mode_w: np.ndarray
    mode_g2: np.ndarray
    # Crosstalk of every ordered pair (b charged, g source) of used qubits with mu >= MU_MIN, in
    # the model's walk order. Each row is the qubit's table slice blended along the mu axis at
    # that pair's fixed coefficient, so an evaluation only interpolates along the detuning.
    xt_b: np.ndarray
    xt_g: np.ndarray
    xt_rows: np.ndarray  # (P, D)
    xt_ptr: np.ndarray  # (n + 1,) pairs of qubit b are xt_ptr[b]:xt_ptr[b + 1]
    detune: np.ndarray  # (D,)
    # Directed residual-coupling pairs (b charged, g neighbour), b-major in walk order.
    nn_b: np.ndarray
    nn_g: np.ndarray
    nn_ptr: np.ndarray
    nnn_b: np.ndarray
    nnn_g: np.ndarray
    nnn_ptr: np.ndarray
    # Couplers.
    cq1: np.ndarray
    cq2: np.ndarray
    c_used: np.ndarray
    # T1 tables sorted by frequency, padded (t1_x with +inf, t1_y with its last value).
    t1_x: np.ndarray
    t1_y: np.ndarray
    t1_n: np.ndarray
    # All T1 tables as one ascending int64 array, so that one searchsorted serves every lookup:
    # a positive double's bit pattern read as an integer orders like the double, and block q
    # holds q * t1_span + (bits - t1_bits0) with offsets in [1, t1_span - 2].
    t1_keys: np.ndarray
    t1_start: np.ndarray  # (n,) where each qubit's block starts in t1_keys
    t1_bits0: int
    t1_span: int
    # Spectators: (coupler k, side 0 = qubit1 / 1 = qubit2, the side's qubit a, neighbour e).
    sp_k: np.ndarray
    sp_side: np.ndarray
    sp_a: np.ndarray
    sp_e: np.ndarray
    sp_ptr: np.ndarray  # (2C + 1,) entries of (k, side) are sp_ptr[2k + side]:sp_ptr[2k + side + 1]
    # Parallel gates: (coupler k, neighbour coupler m, side in k, side in m, qubits a and b) for
    # the qubit pairs at grid distance 1, in the model's order.
    pa_k: np.ndarray
    pa_m: np.ndarray
    pa_sa: np.ndarray
    pa_sb: np.ndarray
    pa_a: np.ndarray
    pa_b: np.ndarray
    # Neighbour couplers of each coupler (CSR), for the loop version of the parallel term.
    nc_ptr: np.ndarray
    nc_idx: np.ndarray

    @property
    def n_qubits(self) -> int:
        return self.H * self.W

    @property
    def n_couplers(self) -> int:
        return 2 * self.H * self.W - self.H - self.W

    @classmethod
    def load(cls, qubit_path: str, xtalk_path: str, H: int = 12, W: int = 6) -> "ChipArrays":
        qdata = _read_json(qubit_path)
        sim = _read_json(xtalk_path)
        n = H * W
        alpha = [float(a) for a in sim["alpha_list"]]
        mu_axis = np.asarray(sim["mu_list"], dtype=float)
        detune = np.asarray(sim["detune_list"], dtype=float)
        error_arr = sim["error_arr"]

        used = np.zeros(n, dtype=bool)
        anharm = np.zeros(n)
        spectra: List[Spectrum | None] = [None] * n
        allow_int: List[List[int]] = [[] for _ in range(n)]
        iso: List[List[float]] = [[] for _ in range(n)]
        t1_tables: List[Tuple[np.ndarray, np.ndarray]] = [(np.zeros(0), np.zeros(0))] * n
        xy = np.zeros((n, n))
        for idx in range(n):
            name = f"q{idx + 1}"
            entry = qdata.get(name) if isinstance(qdata, dict) else None
            if entry is None:
                continue
            used[idx] = True
            # The file lists the allowed frequencies descending; the lookups want them ascending.
            allow_int[idx] = [int(v) for v in reversed(entry["allow_freq"])]
            iso[idx] = [float(v) for v in reversed(entry["isolated_error"])]
            if any(a > b for a, b in zip(allow_int[idx], allow_int[idx][1:])):
                raise ValueError(f"allow_freq of {name} must be listed in descending order")
            spectra[idx] = Spectrum.from_list([float(v) for v in entry["ac_spectrum"]], name)
            t1 = entry["t1_spectrum"]
            fx, ty = np.asarray(t1["freq"], dtype=float), np.asarray(t1["t1"], dtype=float)
            order = np.argsort(fx, kind="stable")
            t1_tables[idx] = (fx[order], ty[order]) if len(fx) == len(ty) else (fx, ty[:0])
            coefs = entry["xy_crosstalk_coef"]
            for g in range(min(N_XY, n)):
                xy[idx, g] = float(coefs.get(f"q{g + 1}", 0.0))
            anharm[idx] = round_half_away(float(entry["anharm"]))

        used_idx = np.flatnonzero(used)
        freq_lower = np.zeros(n)
        freq_upper = np.zeros(n)
        shift, top, d2, omd2, amp_unit = (np.ones(n) for _ in range(5))
        has_mode = np.zeros(n, dtype=bool)
        mode_w = np.zeros(n)
        mode_g2 = np.zeros(n)
        for idx in used_idx:
            sp = spectra[idx]
            freq_lower[idx] = sp.amp2freq_phase(1.5707963267948966)
            freq_upper[idx] = sp.freq_upper
            shift[idx] = sp.freq_shift
            top[idx] = sp.freq_max + sp.freq_shift
            d2[idx] = sp.asymmetry * sp.asymmetry
            omd2[idx] = 1 - d2[idx]
            amp_unit[idx] = sp.flux_scale * PI
            if sp.mode_freq is not None:
                has_mode[idx] = True
                mode_w[idx] = sp.mode_freq
                mode_g2[idx] = sp.mode_coupling * sp.mode_coupling

        L = max((len(k) for k in allow_int), default=0)
        keys = np.full((n, L + 1), KEY_PAD, dtype=np.int64)
        isolated = np.ones((n, L + 1))
        for idx in used_idx:
            keys[idx, : len(allow_int[idx])] = allow_int[idx]
            isolated[idx, : len(iso[idx])] = iso[idx]

        # Crosstalk pairs. The coefficient of a pair never changes, so its mu cell and weights
        # are resolved here; the blend uses the same products as the bilinear formula.
        xt_b, xt_g, rows = [], [], []
        xt_ptr = np.zeros(n + 1, dtype=np.int64)
        for b in range(n):
            if used[b]:
                if anharm[b] not in alpha:
                    raise ValueError(f"no crosstalk table for the anharmonicity of q{b + 1}")
                table = np.asarray(error_arr[alpha.index(anharm[b])], dtype=float)
                if table.shape != (len(mu_axis), len(detune)):
                    raise ValueError("Dimensions of z must match lengths of x and y.")
                for g in used_idx:
                    mu = xy[b, g]
                    if g == b or mu < MU_MIN:
                        continue
                    i = find_cell(mu_axis, mu)
                    span = mu_axis[i + 1] - mu_axis[i]
                    wx1 = (mu - mu_axis[i]) / span
                    wx0 = (mu_axis[i + 1] - mu) / span
                    xt_b.append(b)
                    xt_g.append(g)
                    rows.append(wx1 * table[i + 1] + wx0 * table[i])
            xt_ptr[b + 1] = len(xt_b)
        xt_rows = np.asarray(rows, dtype=float).reshape(len(rows), len(detune))

        def inside(r, c):
            return 0 <= r < H and 0 <= c < W

        def neighbours(idx, offsets):
            r, c = divmod(idx, W)
            return [(r + dr) * W + c + dc for dr, dc in offsets if inside(r + dr, c + dc)]

        nearest = ((0, -1), (0, 1), (-1, 0), (1, 0))
        next_nearest = ((-1, -1), (-1, 1), (1, -1), (1, 1), (-2, 0), (2, 0), (0, -2), (0, 2))

        def directed(offsets):
            bs, gs = [], []
            ptr = np.zeros(n + 1, dtype=np.int64)
            for b in range(n):
                if used[b]:
                    for g in neighbours(b, offsets):
                        if used[g]:
                            bs.append(b)
                            gs.append(g)
                ptr[b + 1] = len(bs)
            return np.asarray(bs, dtype=np.int64), np.asarray(gs, dtype=np.int64), ptr

        nn_b, nn_g, nn_ptr = directed(nearest)
        nnn_b, nnn_g, nnn_ptr = directed(next_nearest)

        C = 2 * H * W - H - W
        pairs = [coupler_qubits(k, W) for k in range(C)]
        cq1 = np.asarray([p[0] for p in pairs], dtype=np.int64)
        cq2 = np.asarray([p[1] for p in pairs], dtype=np.int64)
        c_used = used[cq1] & used[cq2]

        for k in np.flatnonzero(c_used):
            for q in pairs[k]:
                fx, ty = t1_tables[q]
                if len(fx) != len(ty):
                    raise ValueError("x and y must be the same size")
                if len(fx) < 2:
                    raise ValueError("Size of x and y must be at least 2")
        Lt = max(len(t[0]) for t in t1_tables)
        t1_x = np.full((n, Lt), np.inf)
        t1_y = np.zeros((n, Lt))
        t1_n = np.zeros(n, dtype=np.int64)
        for q in used_idx:
            fx, ty = t1_tables[q]
            t1_x[q, : len(fx)] = fx
            t1_y[q, : len(ty)] = ty
            if len(ty):
                t1_y[q, len(ty) :] = ty[-1]
            t1_n[q] = len(fx)

        flat_x = np.concatenate([t1_x[q, : t1_n[q]] for q in range(n)])
        if (flat_x <= 0).any():
            raise ValueError("T1 table frequencies must be positive")
        bits = flat_x.view(np.int64)
        t1_bits0 = int(bits.min()) if bits.size else 0
        t1_span = int(bits.max()) - t1_bits0 + 3 if bits.size else 3
        if t1_span * n >= 2**62:
            raise ValueError("T1 table frequencies span too wide a range")
        t1_keys = np.repeat(np.arange(n, dtype=np.int64), t1_n) * t1_span + (bits - t1_bits0 + 1)
        t1_start = np.concatenate(([0], np.cumsum(t1_n)[:-1])).astype(np.int64)

        def distance(a, b):
            return abs(a % W - b % W) + abs(a // W - b // W)

        sp_rows = []
        sp_ptr = np.zeros(2 * C + 1, dtype=np.int64)
        for k in range(C):
            for side, a in enumerate(pairs[k]):
                if c_used[k]:
                    for e in neighbours(a, nearest):
                        if e not in pairs[k]:
                            sp_rows.append((k, side, a, e))
                sp_ptr[2 * k + side + 1] = len(sp_rows)

        nc_idx = []
        nc_ptr = np.zeros(C + 1, dtype=np.int64)
        pa_rows = []
        for k in range(C):
            if c_used[k]:
                a1, a2 = pairs[k]
                for m in range(C):
                    b1, b2 = pairs[m]
                    if m == k or not c_used[m] or {a1, a2} & {b1, b2}:
                        continue
                    near = [(sa, sb) for sa, sb in PARALLEL_PAIRS
                            if distance(pairs[k][sa], pairs[m][sb]) == 1]
                    if near:
                        nc_idx.append(m)
                        pa_rows.extend((k, m, sa, sb, pairs[k][sa], pairs[m][sb])
                                       for sa, sb in near)
            nc_ptr[k + 1] = len(nc_idx)

        def column(table, j):
            return np.asarray([row[j] for row in table], dtype=np.int64)

        return cls(
            H=H, W=W, used=used, used_idx=used_idx, anharm=anharm,
            freq_lower=freq_lower, freq_upper=freq_upper, keys=keys, isolated=isolated,
            n_keys=np.asarray([len(a) for a in allow_int], dtype=np.int64),
            shift=shift, top=top, d2=d2, one_minus_d2=omd2, amp_unit=amp_unit,
            has_mode=has_mode, mode_w=mode_w, mode_g2=mode_g2,
            xt_b=np.asarray(xt_b, dtype=np.int64), xt_g=np.asarray(xt_g, dtype=np.int64),
            xt_rows=xt_rows, xt_ptr=xt_ptr, detune=detune,
            nn_b=nn_b, nn_g=nn_g, nn_ptr=nn_ptr, nnn_b=nnn_b, nnn_g=nnn_g, nnn_ptr=nnn_ptr,
            cq1=cq1, cq2=cq2, c_used=c_used, t1_x=t1_x, t1_y=t1_y, t1_n=t1_n,
            t1_keys=t1_keys, t1_start=t1_start, t1_bits0=t1_bits0, t1_span=t1_span,
            sp_k=column(sp_rows, 0), sp_side=column(sp_rows, 1), sp_a=column(sp_rows, 2),
            sp_e=column(sp_rows, 3), sp_ptr=sp_ptr,
            pa_k=column(pa_rows, 0), pa_m=column(pa_rows, 1), pa_sa=column(pa_rows, 2),
            pa_sb=column(pa_rows, 3), pa_a=column(pa_rows, 4), pa_b=column(pa_rows, 5),
            nc_ptr=nc_ptr, nc_idx=np.asarray(nc_idx, dtype=np.int64),
        )


def lorentzian(x, center, amplitude, width):
    d = x - center
    return (width / (d * d + width * width)) * INV_PI * amplitude


def pair_xtalk(fa, fb, anh_a, anh_b, p):
    """Crosstalk between two qubits at fa and fb: their lines and both second transitions."""
    l1 = lorentzian(fa, fb, p[5], p[6])
    l2 = lorentzian(fa + anh_a, fb, p[7], p[8])
    l3 = lorentzian(fa, fb + anh_b, p[7], p[8])
    return l3 + (l1 + l2)


class NumpyModel:
    """The chip's frequencies plus the two vectorised models. Like the module's process-wide
    chip, it keeps the last qubit frequencies: the two-qubit loss is evaluated against them."""

    def __init__(self, chip: ChipArrays):
        self.chip = chip
        self.frequencies = np.full(chip.n_qubits, -1.0)
        self._xt_base = chip.xt_rows.shape[1] * np.arange(len(chip.xt_b))
        self._xt_flat = chip.xt_rows.ravel()

    def assign_qubit_frequencies(self, freqs) -> None:
        self.frequencies[self.chip.used_idx] = freqs

    # -- single-qubit model ------------------------------------------------------------------

    def single_terms(self, params: Sequence[float] = SINGLE_DEFAULTS) -> Dict[str, float]:
        """The four sums of the single-qubit model at the current frequencies."""
        c, f = self.chip, self.frequencies
        usable = c.used & (f >= 0)
        rows = np.flatnonzero(usable)
        fu = f[rows]
        keys = c.keys[rows]
        # Allowed when the rounded frequency is one of the keys; the isolated error is read at the
        # truncated frequency from the first key not below it.
        k_round = round_half_away_array(fu).astype(np.int64)
        pos = (keys < k_round[:, None]).sum(axis=1)
        allowed = keys[np.arange(len(rows)), pos] == k_round
        pos = (keys < np.trunc(fu).astype(np.int64)[:, None]).sum(axis=1)
        isolated = c.isolated[rows, pos]

        act = usable[c.xt_b] & usable[c.xt_g]
        det = f[c.xt_g] - f[c.xt_b]
        # Outside the detuning window the pair adds nothing (NaN falls through to the table).
        sel = np.flatnonzero(act & ~(det > DETUNE_HIGH) & ~(det <= DETUNE_LOW))
        det = det[sel]
        y = c.detune
        if det.size and (det.min() < y[0] or det.max() > y[-1]):
            raise ModelError("Interpolation value out of range.")
        # Cell j with y[j] < det <= y[j + 1]; det equal to y[0], or NaN (sorted last), has none.
        j = np.searchsorted(y, det, side="left") - 1
        if det.size and (j.min() < 0 or j.max() >= len(y) - 1):
            raise ModelError("Interval not found.")
        span = y[j + 1] - y[j]
        wy1 = (det - y[j]) / span
        wy0 = (y[j + 1] - det) / span
        flat = self._xt_base[sel] + j
        xtalk = params[2] * (wy1 * self._xt_flat[flat + 1] + self._xt_flat[flat] * wy0)

        residual = 0.0
        for bs, gs, amp, width in ((c.nn_b, c.nn_g, params[3], params[4]),
                                   (c.nnn_b, c.nnn_g, params[6], params[7])):
            keep = usable[bs] & usable[gs]
            b, g = bs[keep], gs[keep]
            fo, fs = f[g], f[b]
            l1 = lorentzian(fo + c.anharm[g], fs, amp, width)
            l2 = lorentzian(fo, fs, amp, width)
            l3 = lorentzian(fo, fs + c.anharm[b], amp, width)
            v = l3 + (l1 + l2)
            if (v < 0).any():
                raise ModelError(f"error = {float(v[v < 0][0])!r}")
            residual += v.sum()

        return {
            "allocate_fail_err": float(np.count_nonzero(~allowed)),
            "isolated_err": float(isolated.sum()),
            "XTalk_err": float(xtalk.sum()),
            "Residual_err": float(residual),
        }

    def single_total(self, params: Sequence[float] = SINGLE_DEFAULTS) -> float:
        return sum(self.single_terms(params).values())

    def loss_single_qubit(self, freqs) -> float:
        """Mean single-qubit error per used qubit; assigns freqs to the used qubits first."""
        freqs = np.asarray(freqs, dtype=float)
        if len(freqs) != len(self.chip.used_idx):
            raise ValueError("one frequency per used qubit is needed")
        self.assign_qubit_frequencies(freqs)
        return self.single_total() / len(freqs)

    # -- two-qubit model ---------------------------------------------------------------------

    def _phase(self, q: np.ndarray, freq: np.ndarray) -> np.ndarray:
        """Flux phase of qubits q at freq, on the branch between 0 and pi/2."""
        c = self.chip
        # A qubit dressed by a mode is undressed to first order before inverting.
        bare = np.where(c.has_mode[q], freq - c.mode_g2[q] / (freq - c.mode_w[q]), freq)
        ratio = (bare + c.shift[q]) / c.top[q]
        beta = (ratio * ratio * ratio * ratio - c.d2[q]) / c.one_minus_d2[q]
        bad = (beta < 0) | (beta > 1)
        if bad.any():
            raise ModelError(f"beta < 0 (in freq2amp). beta = {float(beta[bad][0])!r}")
        return np.abs(np.arccos(np.sqrt(beta)))

    def _t1(self, q: np.ndarray, freq: np.ndarray, weight_time: float) -> np.ndarray:
        c = self.chip
        # Position of the first sample not below freq in q's table. Non-positive frequencies and
        # NaN sort below every sample, frequencies beyond the last sample above them all.
        offset = np.where(freq > 0, freq.view(np.int64) - c.t1_bits0 + 1, 0)
        offset = np.minimum(offset, c.t1_span - 1)
        k = np.searchsorted(c.t1_keys, q * c.t1_span + offset) - c.t1_start[q]
        last = c.t1_n[q] - 1
        # Frequencies at or below the lowest sample, above the highest, or NaN fall back.
        inside = (k >= 1) & (k <= last)
        k = np.minimum(np.maximum(k, 1), last)
        x0, x1 = c.t1_x[q, k - 1], c.t1_x[q, k]
        t = (freq - x0) / (x1 - x0)
        e = weight_time / ((1 - t) * c.t1_y[q, k - 1] + t * c.t1_y[q, k])
        return np.where(inside & ~(e < 0), e, T1_FALLBACK)

    def twoq_terms(self, coupler_freqs, params: Sequence[float] = TWOQ_DEFAULTS
                   ) -> Dict[str, float]:
        """The five sums of the two-qubit model at the current qubit frequencies."""
        # A zero slope or a zero T1 divides by zero; the model takes the resulting infinities and
        # NaNs as they come (a NaN T2 term falls back), as the module does.
        with np.errstate(divide="ignore", invalid="ignore"):
            return self._twoq_terms(np.asarray(coupler_freqs, dtype=float), params)

    def _twoq_terms(self, B: np.ndarray, p: Sequence[float]) -> Dict[str, float]:
        c, f = self.chip, self.frequencies
        usable = c.used & (f >= 0)
        q1, q2 = c.cq1, c.cq2
        # Only a negative coupler frequency means unassigned: NaN stays active.
        active = c.c_used & usable[q1] & usable[q2] & ~(B < 0)

        # Roles: the higher qubit is shifted by its anharmonicity during the gate, unless the
        # lower one's range lies entirely above where the higher one would have to go.
        f1, f2 = f[q1], f[q2]
        hi = np.where(f1 > f2, q1, q2)
        lo = np.where(f1 > f2, q2, q1)
        swap = c.freq_lower[lo] > c.freq_upper[hi] + c.anharm[hi]
        shifted = np.where(swap, lo, hi)
        direct = np.where(swap, hi, lo)
        g_s = B - c.anharm[shifted]
        # Gate frequency of each end (side 0 = qubit1, 1 = qubit2) as the coupler sees itself,
        # and as a neighbouring coupler sees it (frequency order only, no range test).
        gates = np.stack([np.where(direct == q1, B, g_s), np.where(direct == q2, B, g_s)], axis=1)
        upper_first = f2 > f1
        seen = np.stack([np.where(upper_first, B, B - c.anharm[q1]),
                         np.where(upper_first, B - c.anharm[q2], B)], axis=1)

        ka = np.flatnonzero(active)
        s, d, gs, gd = shifted[ka], direct[ka], g_s[ka], B[ka]
        wt1, wt2 = p[0] * T_TWOQ, p[1] * T_TWOQ
        t1 = self._t1(np.concatenate((s, d)), np.concatenate((gs, gd)), wt1).reshape(2, -1)
        # All phases in one pass: each qubit at its gate frequency and one step below (the T2
        # slope), then both at their idle frequencies (the distortion).
        ph = self._phase(np.concatenate((s, s, d, d, s, d)),
                         np.concatenate((gs, gs - T2_STEP, gd, gd - T2_STEP, f[s], f[d])))
        ph = ph.reshape(6, -1)
        t2 = wt2 * (1.0 / (np.abs(ph[[0, 2]] - ph[[1, 3]]) / T2_STEP))
        t2 = np.where(np.isnan(t2), T2_FALLBACK, t2)
        amp_s, amp_d = c.amp_unit[s], c.amp_unit[d]
        pd = (np.abs(ph[2] / amp_d - ph[5] / amp_d) + np.abs(ph[0] / amp_s - ph[4] / amp_s)) * p[2]

        keep = active[c.sp_k] & usable[c.sp_e]
        k, side, a, e = c.sp_k[keep], c.sp_side[keep], c.sp_a[keep], c.sp_e[keep]
        spectator = pair_xtalk(gates[k, side], f[e], c.anharm[a], c.anharm[e], p)

        keep = active[c.pa_k] & active[c.pa_m]
        k, m = c.pa_k[keep], c.pa_m[keep]
        parallel = pair_xtalk(gates[k, c.pa_sa[keep]], seen[m, c.pa_sb[keep]],
                              c.anharm[c.pa_a[keep]], c.anharm[c.pa_b[keep]], p)
        return {
            "T1_err": float(t1.sum()),
            "T2_err": float(t2.sum()),
            "pulse_distortion_err": float(pd.sum()),
            "XTalk_spectator": float(spectator.sum()),
            "XTalk_parallel": float(parallel.sum()),
        }

    def twoq_total(self, coupler_freqs, params: Sequence[float] = TWOQ_DEFAULTS) -> float:
        return sum(self.twoq_terms(coupler_freqs, params).values())

    def loss_two_qubit(self, coupler_freqs) -> float:
        """Mean two-qubit error per coupler at the current qubit frequencies."""
        if len(coupler_freqs) != self.chip.n_couplers:
            raise ValueError("one frequency per coupler is needed")
        return self.twoq_total(coupler_freqs) / len(coupler_freqs)
