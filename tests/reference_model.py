"""Pure-Python oracle of the chip error models.

Reads the two chip data files with the json module and evaluates the single- and
two-qubit error models with the same double-precision operations, in the same
order and grouping, as the extension module, so that totals and breakdowns agree
to the last bit.  Standard library only; kept small so that it can be read next
to the documentation of the models.
"""
import json
import math
import random

PI = 3.141592653589793
HALF_PI = 1.5707963267948966
INV_PI = 0.3183098861837907
FALLBACK = 0.0005  # T1 outside its table, NaN T2
XTALK_COEF_LEN = 72  # the loader always gives at least 72 coefficients
SINGLE_DEFAULTS = (0.0002, 1e-7, 1.0, 0.3, 10.0, 0.01, 0.5, 10.0)
TWO_DEFAULTS = (0.0004, 1e-7, 0.01, 1e-5, 0.01, 1.0, 10.0, 0.7, 10.0)


# ---------------------------------------------------------------- helpers --
def fdiv(a, b):
    """IEEE division: a zero divisor gives +-inf or NaN instead of raising."""
    if b != 0.0:
        return a / b
    if a != a or a == 0.0:
        return math.nan
    return math.copysign(math.inf, a) * math.copysign(1.0, b)


def fsqrt(x):
    """sqrt that returns NaN for a negative argument, as the C library does."""
    return math.sqrt(x) if x >= 0.0 else math.nan


def round_half_away(x):
    """Nearest integral value, halves away from zero (not Python's round)."""
    if not math.isfinite(x):
        return x
    whole = math.floor(abs(x))
    r = whole + 1.0 if abs(x) - whole >= 0.5 else whole
    return math.copysign(r, x)


def fmt_double(x):
    """Shortest text that reads back to x, as the module prints doubles."""
    if math.isnan(x):
        return "nan"
    if math.isinf(x):
        return "inf" if x > 0 else "-inf"
    text = repr(x)
    return text[:-2] if text.endswith(".0") else text


def lower_bound(seq, value):
    """First position whose entry is not less than value (advance while value > entry)."""
    lo, hi = 0, len(seq)
    while lo < hi:
        mid = (lo + hi) // 2
        if value > seq[mid]:
            lo = mid + 1
        else:
            hi = mid
    return lo


# ----------------------------------------------------------- interpolation --
class LinearInterpolator:
    """Piecewise linear curve; accepts x_first < u <= x_last."""

    def __init__(self, xs, ys):
        if len(xs) != len(ys):
            raise ValueError("x and y must be the same size")
        if len(xs) < 2:
            raise ValueError("Size of x and y must be at least 2")
        pairs = sorted(zip(xs, ys), key=lambda p: p[0])
        self.xs = [p[0] for p in pairs]
        self.ys = [p[1] for p in pairs]

    def __call__(self, u):
        k = lower_bound(self.xs, u)
        if k == 0 or k == len(self.xs):
            raise IndexError("Interpolation point is out of range")
        x0, x1, y0, y1 = self.xs[k - 1], self.xs[k], self.ys[k - 1], self.ys[k]
        t = (u - x0) / (x1 - x0)
        return (1 - t) * y0 + t * y1


class BilinearInterpolator:
    """Bilinear table z[i][j] over the ascending axes x (first) and y (second)."""

    def __init__(self, x, y, z):
        if not x or not y or not z or not z[0]:
            raise RuntimeError("Input vectors must not be empty.")
        if len(z) != len(x) or len(z[0]) != len(y):
            raise RuntimeError("Dimensions of z must match lengths of x and y.")
        self.x, self.y, self.z = list(x), list(y), z

    @staticmethod
    def find_interval(axis, v):
        if v < axis[0] or v > axis[-1]:
            raise RuntimeError("Interpolation value out of range.")
        k = lower_bound(axis, v)
        if k == 0 or k == len(axis):
            raise RuntimeError("Interval not found.")
        return k - 1

    def __call__(self, u, v):
        x, y, z = self.x, self.y, self.z
        i = self.find_interval(x, u)
        j = self.find_interval(y, v)
        wx1 = (u - x[i]) / (x[i + 1] - x[i])
        wx0 = (x[i + 1] - u) / (x[i + 1] - x[i])
        wy1 = (v - y[j]) / (y[j + 1] - y[j])
        wy0 = (y[j + 1] - v) / (y[j + 1] - y[j])
        return (wy1 * (wx1 * z[i + 1][j + 1] + wx0 * z[i][j + 1])
                + (wx1 * z[i + 1][j] + wx0 * z[i][j]) * wy0)


# ---------------------------------------------------------------- spectrum --
class Spectrum:
    """A qubit's "ac_spectrum" list (5 or 11 numbers) and its tunable range."""

    def __init__(self, values):
        v = [float(e) for e in values]
        if len(v) not in (5, 11):
            raise ValueError("ac_spectrum needs 5 or 11 numbers")
        self.freq_max, self.freq_shift, self.flux_scale, self.param3, self.asymmetry = v[:5]
        self.mode_freq = v[5] if len(v) == 11 else None
        self.mode_coupling = v[6] if len(v) == 11 else None
        self.freq_upper = v[10] if len(v) == 11 else v[0]
        self.freq_lower = amp2freq(HALF_PI, self, True)


def amp2freq(value, ac, as_phase):
    """Frequency at a flux amplitude (or at a phase when as_phase)."""
    phi = value if as_phase else value * (ac.flux_scale * PI)
    d2 = ac.asymmetry * ac.asymmetry
    t = math.tan(phi)
    s = t * d2 * t + 1
    r = fsqrt(fsqrt(s) * abs(math.cos(phi)))
    f = r * (ac.freq_max + ac.freq_shift) - ac.freq_shift
    if ac.mode_freq is not None:
        w, g = ac.mode_freq, ac.mode_coupling
        f = (fsqrt(4 * g * g + (w - f) * (w - f)) + (w + f)) * 0.5
    return f


def freq2amp(freq, ac, as_phase):
    """Flux amplitude (or phase) of a frequency, on the branch 0 <= phase <= pi/2."""
    f = freq
    if ac.mode_freq is not None:
        g = ac.mode_coupling
        f = freq - fdiv(g * g, freq - ac.mode_freq)
    ratio = fdiv(f + ac.freq_shift, ac.freq_max + ac.freq_shift)
    d2 = ac.asymmetry * ac.asymmetry
    beta = fdiv(ratio * ratio * ratio * ratio - d2, 1 - d2)
    if beta < 0 or beta > 1:
        raise RuntimeError(f"beta < 0 (in freq2amp). beta = {fmt_double(beta)}")
    phi = abs(math.acos(math.sqrt(beta)))
    return phi if as_phase else fdiv(phi, ac.flux_scale * PI)


def lorentzian(x, center, amplitude, width):
    dx = x - center
    return fdiv(width, dx * dx + width * width) * INV_PI * amplitude


# -------------------------------------------------------------- node terms --
def is_allowed_frequency(q):
    k = int(round_half_away(q.frequency))
    pos = lower_bound(q.allow_freq_int, k)
    return pos < len(q.allow_freq_int) and q.allow_freq_int[pos] == k


def isolated_error_at(q, f):
    pos = lower_bound(q.allow_freq_int, int(f))
    return q.isolated_error[pos] if pos < len(q.allow_freq_int) else 1.0


def singq_xtalk_err(q, scale, detuning, mu):
    if mu < 0.001 or detuning > 299.9999 or detuning <= -499.9999:
        return 0.0
    return scale * q.xtalk_table(mu, detuning)


def singq_residual_error(amplitude, width, f_other, f_self, anharm_other, anharm_self):
    l1 = lorentzian(f_other + anharm_other, f_self, amplitude, width)
    l2 = lorentzian(f_other, f_self, amplitude, width)
    l3 = lorentzian(f_other, f_self + anharm_self, amplitude, width)
    total = l3 + (l1 + l2)
    if total < 0:
        raise RuntimeError(f"error = {fmt_double(total)}")
    return total


def singq_t1_err(curve, weight, gate_time, f):
    try:
        t1 = curve(f)
    except IndexError:
        return FALLBACK
    e = fdiv(weight * gate_time, t1)
    return FALLBACK if e < 0 else e


def singq_t2_err(weight, gate_time, f, ac):
    wt = weight * gate_time
    phi1 = freq2amp(f, ac, True)
    phi0 = freq2amp(f - 0.01, ac, True)
    slope = abs(phi1 - phi0) / 0.01
    e = wt * fdiv(1.0, slope)
    return FALLBACK if math.isnan(e) else e


# -------------------------------------------------------------------- chip --
class Qubit:
    def __init__(self):
        self.used, self.frequency, self.anharm = False, -1.0, 0.0
        self.allow_freq, self.allow_freq_int, self.isolated_error = [], [], []
        self.spectrum = self.xtalk_table = None
        self.t1_freq, self.t1_t1, self.xy_crosstalk = [], [], []


class Coupler:
    def __init__(self):
        self.used, self.frequency, self.t_twoq = False, -1.0, 0.0
        self.qubit1 = self.qubit2 = 0
        self.neighbors, self.t1_curves = [], {}


def _first_key_wins(pairs):
    out = {}
    for key, value in pairs:
        out.setdefault(key, value)
    return out


class Chip:
    """An H x W chip loaded and assembled the way the module does it."""

    def __init__(self, H, W, qubit_data, sim):
        self.H, self.W = H, W
        self.qubits = [Qubit() for _ in range(H * W)]
        self.couplers = [Coupler() for _ in range(2 * H * W - H - W)]
        self.alpha_list = [float(v) for v in sim["alpha_list"]]
        self.mu_list = [float(v) for v in sim["mu_list"]]
        self.detune_list = [float(v) for v in sim["detune_list"]]
        self.error_arr = [[[float(v) for v in row] for row in s] for s in sim["error_arr"]]
        for idx, q in enumerate(self.qubits):
            entry = qubit_data.get(f"q{idx + 1}")
            if entry is not None:
                self._load_qubit(q, entry)
        for k, cp in enumerate(self.couplers):
            a, b = self.coupler_qubits(k)
            if self.qubits[a].used and self.qubits[b].used:
                cp.used, cp.qubit1, cp.qubit2, cp.t_twoq = True, a, b, 40.0
                cp.t1_curves = {i: LinearInterpolator(self.qubits[i].t1_freq,
                                                      self.qubits[i].t1_t1) for i in (a, b)}
        for k, cp in enumerate(self.couplers):
            cp.neighbors = self._neighbor_couplers(k)

    @classmethod
    def load(cls, qubit_path, xtalk_path, H=12, W=6):
        def read(path):
            with open(path, encoding="utf-8") as fh:
                return json.load(fh, object_pairs_hook=_first_key_wins)
        return cls(H, W, read(qubit_path), read(xtalk_path))

    def _load_qubit(self, q, e):
        """File data plus node assembly: lists reversed to ascending, integer keys
        truncated, crosstalk table chosen by the rounded anharmonicity."""
        q.used = True
        q.allow_freq = [float(v) for v in reversed(e["allow_freq"])]
        q.allow_freq_int = [int(v) for v in q.allow_freq]
        q.isolated_error = [float(v) for v in reversed(e["isolated_error"])]
        q.spectrum = Spectrum(e["ac_spectrum"])
        q.t1_freq = [float(v) for v in e["t1_spectrum"]["freq"]]
        q.t1_t1 = [float(v) for v in e["t1_spectrum"]["t1"]]
        n_coef = max(XTALK_COEF_LEN, self.H * self.W)
        coef = e["xy_crosstalk_coef"]
        q.xy_crosstalk = [float(coef.get(f"q{i + 1}", 0.0)) for i in range(n_coef)]
        q.anharm = round_half_away(float(e["anharm"]))
        p = self.alpha_list.index(q.anharm)
        q.xtalk_table = BilinearInterpolator(self.mu_list, self.detune_list, self.error_arr[p])

    # grid and numbering
    def coupler_qubits(self, k):
        W = self.W
        block, rem = divmod(k, 2 * W - 1)
        if rem < W - 1:
            return block * W + rem, block * W + rem + 1
        c = rem - (W - 1)
        return block * W + c, (block + 1) * W + c

    def distance(self, a, b):
        return abs(a % self.W - b % self.W) + abs(a // self.W - b // self.W)

    def _inside(self, r, c):
        return 0 <= r < self.H and 0 <= c < self.W

    def neighbors(self, r, c):
        cand = ((r, c - 1), (r, c + 1), (r - 1, c), (r + 1, c))
        return [p for p in cand if self._inside(*p)]

    def next_neighbors(self, r, c):
        """Diagonal positions, then those two steps along a column or a row."""
        cand = ((r - 1, c - 1), (r - 1, c + 1), (r + 1, c - 1), (r + 1, c + 1),
                (r - 2, c), (r + 2, c), (r, c - 2), (r, c + 2))
        return [p for p in cand if self._inside(*p)]

    def _neighbor_couplers(self, k):
        a1, a2 = self.coupler_qubits(k)
        out = []
        for i, cp in enumerate(self.couplers):
            if i == k or not cp.used:
                continue
            b1, b2 = self.coupler_qubits(i)
            if {a1, a2} & {b1, b2}:
                continue
            if any(self.distance(a, b) == 1 for a in (a1, a2) for b in (b1, b2)):
                out.append(i)
        return out

    # allocation state
    def qubit_usable(self, idx):
        q = self.qubits[idx]
        return q.used and q.frequency >= 0

    def coupler_usable(self, k):
        a, b = self.coupler_qubits(k)
        cp = self.couplers[k]
        return (self.qubit_usable(a) and self.qubit_usable(b) and cp.used
                and not cp.frequency < 0)

    def used_qubits(self):
        return [q for q in self.qubits if q.used]

    def assign_qubit_frequencies(self, values):
        for q, v in zip(self.used_qubits(), values):
            q.frequency = float(v)

    def assign_qubit_frequencies_with_ranges(self, positions):
        for q, pos in zip(self.used_qubits(), positions):
            q.frequency = q.allow_freq[int(round_half_away((len(q.allow_freq) - 1) * pos))]

    def assign_coupler_frequencies(self, values):
        if len(values) != len(self.couplers):
            raise RuntimeError("Size not match (in assign_coupler_frequencies).")
        for cp, v in zip(self.couplers, values):
            cp.frequency = float(v)


# ---------------------------------------------------------- assignments --
def random_allowed_frequencies(chip, seed):
    """One allowed frequency per used qubit, drawn with a seeded generator."""
    rng = random.Random(seed)
    return [rng.choice(q.allow_freq) for q in chip.used_qubits()]


def design_coupler_frequencies(chip, offset=30.0):
    """Gate frequency offset below the lower idle frequency of each usable pair,
    -1.0 (unassigned) elsewhere."""
    out = []
    for k, cp in enumerate(chip.couplers):
        a, b = chip.coupler_qubits(k)
        if cp.used and chip.qubit_usable(a) and chip.qubit_usable(b):
            out.append(min(chip.qubits[a].frequency, chip.qubits[b].frequency) - offset)
        else:
            out.append(-1.0)
    return out


def _params(params, defaults, name):
    p = list(params) if len(params) else list(defaults)
    if len(p) < len(defaults):
        raise ValueError(f"{name} expects {len(defaults)} parameters, {len(p)} given")
    return p


class State:
    """Breakdown record with the field names of the module's state records."""

    def __init__(self, **fields):
        self.__dict__.update(fields)


# ---------------------------------------------------- single-qubit model --
def single_err_model(chip, params=(), detailed=False):
    """(total, State) with the fields of InternalStateSingleQubit."""
    p = _params(params, SINGLE_DEFAULTS, "single_err_model")
    n = chip.H * chip.W if detailed else 0
    st = State(isolated_err=0.0, XTalk_err=0.0, Residual_err=0.0, allocate_fail_err=0.0,
               isolated_err_list=[0.0] * n, qubit_err_list=[0.0] * n,
               XTalk_err_list=[{} for _ in range(n)], NN_residual_err_list=[{} for _ in range(n)],
               NNN_residual_err_list=[{} for _ in range(n)], allocate_fail_err_list=[0.0] * n)
    total = 0.0
    W = chip.W
    for x in range(chip.H):
        for y in range(W):
            b = x * W + y
            if not chip.qubit_usable(b):
                continue
            q = chip.qubits[b]
            f = q.frequency
            if not is_allowed_frequency(q):
                total += 1.0
                if detailed:
                    st.qubit_err_list[b] += 1.0
                    st.allocate_fail_err_list[b] = 1.0
                    st.allocate_fail_err += 1.0
            e = isolated_error_at(q, f)
            total += e
            if detailed:
                st.qubit_err_list[b] += e
                st.isolated_err += e
                st.isolated_err_list[b] = e
            for g in range(chip.H * W):
                if g == b or not chip.qubit_usable(g):
                    continue
                v = singq_xtalk_err(q, p[2], chip.qubits[g].frequency - f, q.xy_crosstalk[g])
                total += v
                if detailed:
                    st.qubit_err_list[b] += v
                    st.XTalk_err += v
                    st.XTalk_err_list[b][g] = v
            groups = ((chip.neighbors(x, y), p[3], p[4], st.NN_residual_err_list),
                      (chip.next_neighbors(x, y), p[6], p[7], st.NNN_residual_err_list))
            for positions, amplitude, width, record in groups:
                for r, c in positions:
                    g = r * W + c
                    if not chip.qubit_usable(g):
                        continue
                    o = chip.qubits[g]
                    v = singq_residual_error(amplitude, width, o.frequency, f, o.anharm, q.anharm)
                    total += v
                    if detailed:
                        st.qubit_err_list[b] += v
                        st.Residual_err += v
                        record[b][g] = v
    return total, st


# ------------------------------------------------------- two-qubit model --
def twoq_xtalk_err(f_a, f_b, p, anharm_a, anharm_b):
    l1 = lorentzian(f_a, f_b, p[5], p[6])
    l2 = lorentzian(f_a + anharm_a, f_b, p[7], p[8])
    l3 = lorentzian(f_a, f_b + anharm_b, p[7], p[8])
    return l3 + (l1 + l2)


def self_coupler_xtalk(chip, a, shifted, direct, g_s, B, p):
    f_a = B if a == direct else g_s
    total = 0.0
    for r, c in chip.neighbors(a // chip.W, a % chip.W):
        e = r * chip.W + c
        if e in (shifted, direct) or not chip.qubit_usable(e):
            continue
        total += twoq_xtalk_err(f_a, chip.qubits[e].frequency, p,
                                chip.qubits[a].anharm, chip.qubits[e].anharm)
    return total


def twoq_err_model(chip, params=(), detailed=False):
    """(total, State) with the fields of InternalStateTwoQubit."""
    p = _params(params, TWO_DEFAULTS, "twoq_err_model")
    n = len(chip.couplers) if detailed else 0
    names = ("coupler_err_list", "T1_err_list", "T2_err_list", "pulse_distortion_err_list",
             "XTalk_spectator_err_list", "XTalk_parallel_err_list")
    st = State(T1_err=0.0, T2_err=0.0, pulse_distortion_err=0.0, XTalk_spectator=0.0,
               XTalk_parallel=0.0, **{name: [0.0] * n for name in names})
    qs = chip.qubits
    total = 0.0
    for k, cp in enumerate(chip.couplers):
        if not chip.coupler_usable(k):
            continue
        q1, q2, B, t = cp.qubit1, cp.qubit2, cp.frequency, cp.t_twoq
        hi, lo = (q1, q2) if qs[q1].frequency > qs[q2].frequency else (q2, q1)
        if qs[lo].spectrum.freq_lower > qs[hi].spectrum.freq_upper + qs[hi].anharm:
            shifted, direct = lo, hi
        else:
            shifted, direct = hi, lo
        g_s, g_d = B - qs[shifted].anharm, B
        t1_s = singq_t1_err(cp.t1_curves[shifted], p[0], t, g_s)
        t1_d = singq_t1_err(cp.t1_curves[direct], p[0], t, g_d)
        t2_s = singq_t2_err(p[1], t, g_s, qs[shifted].spectrum)
        t2_d = singq_t2_err(p[1], t, g_d, qs[direct].spectrum)
        a_s = freq2amp(g_s, qs[shifted].spectrum, False)
        b_s = freq2amp(qs[shifted].frequency, qs[shifted].spectrum, False)
        a_d = freq2amp(g_d, qs[direct].spectrum, False)
        b_d = freq2amp(qs[direct].frequency, qs[direct].spectrum, False)
        pd = (abs(a_d - b_d) + abs(a_s - b_s)) * p[2]
        for v in (t1_d, t1_s, t2_d, t2_s, pd):
            total += v
        if detailed:
            st.T1_err += t1_d + t1_s
            st.T2_err += t2_d + t2_s
            st.pulse_distortion_err += pd
            st.T1_err_list[k] += t1_d + t1_s
            st.T2_err_list[k] += t2_d + t2_s
            st.pulse_distortion_err_list[k] += pd
            st.coupler_err_list[k] += t1_d + t1_s + t2_d + t2_s + pd
        x1 = self_coupler_xtalk(chip, q1, shifted, direct, g_s, B, p)
        x2 = self_coupler_xtalk(chip, q2, shifted, direct, g_s, B, p)
        total += x1
        total += x2
        if detailed:
            st.XTalk_spectator += x1 + x2
            st.XTalk_spectator_err_list[k] += x1 + x2
            st.coupler_err_list[k] += x1 + x2
        gate = {direct: g_d, shifted: g_s}
        for nk in cp.neighbors:
            if not chip.coupler_usable(nk):
                continue
            N = chip.couplers[nk]
            m1, m2, f_n = N.qubit1, N.qubit2, N.frequency
            n_direct = m1 if qs[m2].frequency > qs[m1].frequency else m2
            n_gate = {m: f_n if m == n_direct else f_n - qs[m].anharm for m in (m1, m2)}
            terms = []
            for a, b in ((q1, m1), (q2, m1), (q1, m2), (q2, m2)):
                if chip.distance(a, b) == 1:
                    terms.append(twoq_xtalk_err(gate[a], n_gate[b], p, qs[a].anharm, qs[b].anharm))
                else:
                    terms.append(0.0)
            px = 0.0
            for v in terms:
                total += v
                px += v
            if detailed:
                st.XTalk_parallel += px
                st.XTalk_parallel_err_list[k] += px
                st.coupler_err_list[k] += px
    return total, st
