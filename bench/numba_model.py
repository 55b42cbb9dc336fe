"""The single- and two-qubit error models as Numba-compiled scalar loops, without KestrineCore.

The loops walk qubits and couplers in the same order as the module and add every term to the
total the moment it is computed, over the arrays that numpy_model.ChipArrays builds once from
the chip data. Compiled code cannot format an error message, so each kernel returns
(total, status, value) and the Python wrapper raises the matching ModelError.

Everything is compiled with error_model="numpy": a zero slope or a zero T1 must give an
infinite term as in the module, not Python's ZeroDivisionError. The small helpers are inlined
into the kernels at Numba's level: a plain call that passes arrays costs a reference-count
increment and decrement per array, which made the two-qubit kernel several times slower.
"""

from __future__ import annotations

import math
from typing import Sequence

import numba
import numpy as np

from numpy_model import (
    DETUNE_HIGH,
    DETUNE_LOW,
    INV_PI,
    SINGLE_DEFAULTS,
    T1_FALLBACK,
    T2_FALLBACK,
    T2_STEP,
    T_TWOQ,
    TWOQ_DEFAULTS,
    ChipArrays,
    ModelError,
)

OK, OUT_OF_RANGE, NO_INTERVAL, NEGATIVE_RESIDUAL, BAD_BETA = range(5)

jit = numba.njit(cache=False, error_model="numpy")
helper = numba.njit(cache=False, error_model="numpy", inline="always")


@helper
def _lower_bound(values, n, value):
    """First position in values[:n] whose entry is not below value (n when there is none)."""
    lo, hi = 0, n
    while lo < hi:
        mid = (lo + hi) // 2
        if values[mid] < value:
            lo = mid + 1
        else:
            hi = mid
    return lo


@helper
def _lower_bound_row(table, row, n, value):
    """_lower_bound on table[row, :n], without making a view (each view is a reference count)."""
    lo, hi = 0, n
    while lo < hi:
        mid = (lo + hi) // 2
        if table[row, mid] < value:
            lo = mid + 1
        else:
            hi = mid
    return lo


@helper
def _round_half_away(x):
    t = np.trunc(x)
    if abs(x - t) >= 0.5:
        t += math.copysign(1.0, x)
    return t


@helper
def _lorentzian(x, center, amplitude, width):
    d = x - center
    return (width / (d * d + width * width)) * INV_PI * amplitude


@helper
def _pair_xtalk(fa, fb, anh_a, anh_b, p):
    l1 = _lorentzian(fa, fb, p[5], p[6])
    l2 = _lorentzian(fa + anh_a, fb, p[7], p[8])
    l3 = _lorentzian(fa, fb + anh_b, p[7], p[8])
    return l3 + (l1 + l2)


@helper
def _residual(f_other, f_self, anh_other, anh_self, amplitude, width):
    l1 = _lorentzian(f_other + anh_other, f_self, amplitude, width)
    l2 = _lorentzian(f_other, f_self, amplitude, width)
    l3 = _lorentzian(f_other, f_self + anh_self, amplitude, width)
    return l3 + (l1 + l2)


@jit
def _single_total(f, used, anharm, keys, n_keys, isolated, xt_ptr, xt_g, xt_rows, detune,
                  nn_ptr, nn_g, nnn_ptr, nnn_g, p):
    total = 0.0
    D = detune.shape[0]
    for b in range(f.shape[0]):
        fb = f[b]
        if not (used[b] and fb >= 0):
            continue
        # Allocation penalty: the rounded frequency must be one of the allowed integers.
        k = np.int64(_round_half_away(fb))
        pos = _lower_bound_row(keys, b, n_keys[b], k)
        if not (pos < n_keys[b] and keys[b, pos] == k):
            total += 1.0
        # Isolated error of the first allowed integer not below the truncated frequency
        # (the padding holds 1.0 for a frequency above them all).
        total += isolated[b, _lower_bound_row(keys, b, n_keys[b], np.int64(np.trunc(fb)))]
        # Crosstalk from every other usable qubit; pairs with a negligible coefficient are not
        # in the list, and they would add exactly 0.
        for idx in range(xt_ptr[b], xt_ptr[b + 1]):
            g = xt_g[idx]
            if not (used[g] and f[g] >= 0):
                continue
            det = f[g] - fb
            if det > DETUNE_HIGH or det <= DETUNE_LOW:
                continue
            if det < detune[0] or det > detune[D - 1]:
                return math.nan, OUT_OF_RANGE, det
            j = _lower_bound(detune, D, det)
            if j == 0 or j == D:
                return math.nan, NO_INTERVAL, det
            j -= 1
            span = detune[j + 1] - detune[j]
            wy1 = (det - detune[j]) / span
            wy0 = (detune[j + 1] - det) / span
            total += p[2] * (wy1 * xt_rows[idx, j + 1] + xt_rows[idx, j] * wy0)
        for ptr, nbr, amp, width in ((nn_ptr, nn_g, p[3], p[4]), (nnn_ptr, nnn_g, p[6], p[7])):
            for idx in range(ptr[b], ptr[b + 1]):
                g = nbr[idx]
                if not (used[g] and f[g] >= 0):
                    continue
                v = _residual(f[g], fb, anharm[g], anharm[b], amp, width)
                if v < 0:
                    return math.nan, NEGATIVE_RESIDUAL, v
                total += v
    return total, OK, 0.0


@helper
def _beta(q, freq, shift, top, d2, omd2, has_mode, mode_w, mode_g2):
    bare = freq - mode_g2[q] / (freq - mode_w[q]) if has_mode[q] else freq
    ratio = (bare + shift[q]) / top[q]
    return (ratio * ratio * ratio * ratio - d2[q]) / omd2[q]


@helper
def _t1(q, freq, weight_time, t1_x, t1_y, t1_n):
    n = t1_n[q]
    k = _lower_bound_row(t1_x, q, n, freq)
    # Frequencies at or below the lowest sample, above the highest, or NaN fall back.
    if k == 0 or k == n:
        return T1_FALLBACK
    x0, x1 = t1_x[q, k - 1], t1_x[q, k]
    t = (freq - x0) / (x1 - x0)
    e = weight_time / ((1 - t) * t1_y[q, k - 1] + t * t1_y[q, k])
    return T1_FALLBACK if e < 0 else e


@jit
def _twoq_total(f, B, used, anharm, freq_lower, freq_upper, shift, top, d2, omd2, amp_unit,
                has_mode, mode_w, mode_g2, cq1, cq2, c_used, t1_x, t1_y, t1_n, sp_ptr, sp_e,
                nc_ptr, nc_idx, W, p):
    wt1, wt2 = p[0] * T_TWOQ, p[1] * T_TWOQ
    ph = np.empty(6)
    total = 0.0
    for k in range(B.shape[0]):
        q1, q2 = cq1[k], cq2[k]
        if not (c_used[k] and f[q1] >= 0 and f[q2] >= 0) or B[k] < 0:
            continue
        # Roles: the higher qubit moves up by its anharmonicity unless the lower one's range lies
        # entirely above where the higher one would have to go.
        hi, lo = (q1, q2) if f[q1] > f[q2] else (q2, q1)
        s, d = (lo, hi) if freq_lower[lo] > freq_upper[hi] + anharm[hi] else (hi, lo)
        g_s, g_d = B[k] - anharm[s], B[k]

        t1_s = _t1(s, g_s, wt1, t1_x, t1_y, t1_n)
        t1_d = _t1(d, g_d, wt1, t1_x, t1_y, t1_n)
        # Six phases in the module's order: T2 of each qubit (gate and gate - step), then the
        # idle phases for the distortion; the first one out of range is the error.
        qs = (s, s, d, d, s, d)
        fs = (g_s, g_s - T2_STEP, g_d, g_d - T2_STEP, f[s], f[d])
        for i in range(6):
            beta = _beta(qs[i], fs[i], shift, top, d2, omd2, has_mode, mode_w, mode_g2)
            if beta < 0 or beta > 1:
                return math.nan, BAD_BETA, beta
            ph[i] = abs(math.acos(math.sqrt(beta)))
        t2_s = wt2 * (1.0 / (abs(ph[0] - ph[1]) / T2_STEP))
        t2_d = wt2 * (1.0 / (abs(ph[2] - ph[3]) / T2_STEP))
        t2_s = T2_FALLBACK if math.isnan(t2_s) else t2_s
        t2_d = T2_FALLBACK if math.isnan(t2_d) else t2_d
        pd = (abs(ph[2] / amp_unit[d] - ph[5] / amp_unit[d])
              + abs(ph[0] / amp_unit[s] - ph[4] / amp_unit[s])) * p[2]
        total += t1_d
        total += t1_s
        total += t2_d
        total += t2_s
        total += pd

        # Spectators sit at their idle frequencies next to either end of the gate.
        gate1 = g_d if d == q1 else g_s
        gate2 = g_d if d == q2 else g_s
        for side in range(2):
            a, fa = (q1, gate1) if side == 0 else (q2, gate2)
            x = 0.0
            for idx in range(sp_ptr[2 * k + side], sp_ptr[2 * k + side + 1]):
                e = sp_e[idx]
                if used[e] and f[e] >= 0:
                    x += _pair_xtalk(fa, f[e], anharm[a], anharm[e], p)
            total += x

        # Parallel gates: a neighbouring coupler's roles follow frequency order alone.
        for idx in range(nc_ptr[k], nc_ptr[k + 1]):
            m = nc_idx[idx]
            m1, m2 = cq1[m], cq2[m]
            if not (c_used[m] and f[m1] >= 0 and f[m2] >= 0) or B[m] < 0:
                continue
            if f[m2] > f[m1]:
                seen1, seen2 = B[m], B[m] - anharm[m2]
            else:
                seen1, seen2 = B[m] - anharm[m1], B[m]
            for sb in range(2):
                b, fb = (m1, seen1) if sb == 0 else (m2, seen2)
                for sa in range(2):
                    a, fa = (q1, gate1) if sa == 0 else (q2, gate2)
                    if abs(a % W - b % W) + abs(a // W - b // W) == 1:
                        total += _pair_xtalk(fa, fb, anharm[a], anharm[b], p)
    return total, OK, 0.0


def _raise_for(status: int, value: float) -> None:
    if status == OUT_OF_RANGE:
        raise ModelError("Interpolation value out of range.")
    if status == NO_INTERVAL:
        raise ModelError("Interval not found.")
    if status == NEGATIVE_RESIDUAL:
        raise ModelError(f"error = {value!r}")
    if status == BAD_BETA:
        raise ModelError(f"beta < 0 (in freq2amp). beta = {value!r}")


class NumbaModel:
    """Same interface and state as numpy_model.NumpyModel, evaluated by the compiled loops."""

    def __init__(self, chip: ChipArrays):
        self.chip = chip
        self.frequencies = np.full(chip.n_qubits, -1.0)
        c = chip
        self._single_args = (c.used, c.anharm, c.keys, c.n_keys, c.isolated, c.xt_ptr, c.xt_g,
                             c.xt_rows, c.detune, c.nn_ptr, c.nn_g, c.nnn_ptr, c.nnn_g)
        self._twoq_args = (c.used, c.anharm, c.freq_lower, c.freq_upper, c.shift, c.top, c.d2,
                           c.one_minus_d2, c.amp_unit, c.has_mode, c.mode_w, c.mode_g2, c.cq1,
                           c.cq2, c.c_used, c.t1_x, c.t1_y, c.t1_n, c.sp_ptr, c.sp_e, c.nc_ptr,
                           c.nc_idx, c.W)
        self._single_params = np.asarray(SINGLE_DEFAULTS, dtype=float)
        self._twoq_params = np.asarray(TWOQ_DEFAULTS, dtype=float)

    def warm_up(self) -> None:
        """Compile both kernels (the first call of a Numba function includes its compilation)."""
        saved = self.frequencies.copy()
        self.single_total()
        self.twoq_total(np.full(self.chip.n_couplers, -1.0))
        self.frequencies[:] = saved

    def assign_qubit_frequencies(self, freqs) -> None:
        self.frequencies[self.chip.used_idx] = freqs

    def single_total(self, params: Sequence[float] | None = None) -> float:
        p = self._single_params if params is None else np.asarray(params, dtype=float)
        total, status, value = _single_total(self.frequencies, *self._single_args, p)
        _raise_for(status, value)
        return total

    def loss_single_qubit(self, freqs) -> float:
        freqs = np.asarray(freqs, dtype=float)
        if len(freqs) != len(self.chip.used_idx):
            raise ValueError("one frequency per used qubit is needed")
        self.assign_qubit_frequencies(freqs)
        return self.single_total() / len(freqs)

    def twoq_total(self, coupler_freqs, params: Sequence[float] | None = None) -> float:
        p = self._twoq_params if params is None else np.asarray(params, dtype=float)
        B = np.asarray(coupler_freqs, dtype=float)
        total, status, value = _twoq_total(self.frequencies, B, *self._twoq_args, p)
        _raise_for(status, value)
        return total

    def loss_two_qubit(self, coupler_freqs) -> float:
        if len(coupler_freqs) != self.chip.n_couplers:
            raise ValueError("one frequency per coupler is needed")
        return self.twoq_total(coupler_freqs) / len(coupler_freqs)
