#include "candidate_lanes.h"

#include <algorithm>
#include <cmath>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#define KESTRINE_X86_64 1
#endif

namespace {

using Evaluator = SingleQubitEvaluator;

constexpr double INV_PI = 0.3183098861837907;
// The crosstalk term's detuning window, as xtalk_window_open opens it.
constexpr double DETUNING_HIGH = 299.9999;
constexpr double DETUNING_LOW = -499.9999;

/// Lanes per chunk: the kernels take the candidates a chunk at a time, so that what they keep of
/// every term stays in the first-level cache.
constexpr size_t CHUNK = 16;

/// A crosstalk term between the moving qubit and another one at frequency fo: the cell of its
/// coefficient in the table it reads, and that table's detuning axis.
struct XtalkTerm {
    double fo;
    double wx1;
    double wx0;
    /// The cell's lower row in z_flat; null when the lanes do not look the term up (no table, an
    /// axis searched by bisection, or a cell that raises): then every lane with the window open is
    /// left to the scalar terms.
    const double* z;
    const double* y;
    ptrdiff_t ny;
    /// The detunings looked up: the window (-499.9999, 299.9999] and the axis (y[0], y[ny-1]].
    double from;
    double to;
    double origin;
    double per_unit;
    /// Whether the axis holds the window: no lane with the window open is off the axis.
    bool covered;
    /// Where its values go: row `row` of the values of the call.
    uint32_t row;
};

/// A residual term between the moving qubit at f (g = f plus its anharmonicity) and another one
/// at fo: three lines at distances x1 - k1, f - fo and x3 - k3, where (x1, x3) is (f, g) for the
/// moving qubit's own term and (g, f) for the other's. A line's distance enters squared, so its
/// sign is free: (a - b) and (b - a) square to the same bits. So the other qubit's term about the
/// moving one has the three lines of the moving qubit's term about it (the first and third
/// swapped), only added in another order: the lanes compute them once for both.
struct ResidualTerm {
    double k1;
    double fo;
    double k3;
    double amplitude;
    double width;
    uint32_t row;
    /// For the moving qubit's own term, the row of the other qubit's term about it, if any.
    uint32_t twin_row;
};

constexpr uint32_t NO_ROW = std::numeric_limits<uint32_t>::max();

/// The terms of one call and its lanes, kept between calls on this thread (only ever grown).
struct Scratch {
    LaneScores result;
    /// The changed terms that the lanes value, by kind; each names its row, its place in score's
    /// order among the terms laid out.
    std::vector<XtalkTerm> xtalk_own;
    std::vector<XtalkTerm> xtalk_about;
    std::vector<ResidualTerm> residual_own;
    std::vector<ResidualTerm> residual_about;
    size_t counts[4] = {};
    /// The other qubit of each of the moving qubit's own residual terms.
    std::vector<size_t> residual_other;
    uint32_t fail_row = NO_ROW;
    uint32_t isolated_row = NO_ROW;
    size_t rows = 0;
    /// The candidate of each lane: a copy of a finite candidate at or above 0 for padding lanes
    /// and for the candidates the lanes do not score.
    std::vector<double> f;
    std::vector<double> g;    ///< f plus the moving qubit's anharmonicity
    std::vector<double> sum;  ///< each lane's sum
    std::vector<int32_t> bad;  ///< per block of lanes, a bit for each lane left to the scalar terms
    /// A chunk's values, row after row of CHUNK lanes, and what the crosstalk lookups keep between
    /// their two passes.
    std::vector<double> values;
    std::vector<int32_t> cell;
    std::vector<double> det;
    std::vector<int32_t> used;
};

/// Not inlined: in a shared library, code that names a thread-local object looks its address up
/// again and again.
__attribute__((noinline)) Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

template <typename T>
T* at_least(std::vector<T>& v, size_t n) {
    if (v.size() < n) {
        v.resize(n);
    }
    return v.data();
}

/// Whether the crosstalk window is closed at every detuning in [low, high].
bool closed_throughout(double low, double high) {
    return low > DETUNING_HIGH || high <= DETUNING_LOW;
}

/// Writes a crosstalk term field by field (a returned record would be copied in pieces that the
/// processor cannot forward from the stores that wrote them).
__attribute__((always_inline)) inline void put_xtalk_term(
    XtalkTerm& x, const std::shared_ptr<const BilinearInterpolator>& table,
    const XTalkError1q::MuCell& cell, double fo, uint32_t row) {
    x.fo = fo;
    x.wx1 = cell.wx1;
    x.wx0 = cell.wx0;
    x.row = row;
    x.z = nullptr;
    // Cells are guessed and kept in 32 bits.
    if (!table || !table->y_guessed() || cell.status != XTalkError1q::MuCell::OK ||
        table->y.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
        return;
    }
    const std::vector<double>& y = table->y;
    x.z = table->z_flat().data() + static_cast<size_t>(cell.i) * y.size();
    x.y = y.data();
    x.ny = static_cast<ptrdiff_t>(y.size());
    x.from = std::max(DETUNING_LOW, y.front());
    x.to = std::min(DETUNING_HIGH, y.back());
    x.covered = x.from == DETUNING_LOW && x.to == DETUNING_HIGH;
    x.origin = table->y_origin();
    x.per_unit = table->y_cells_per_unit();
}

/// Returns the present values of the terms a move of used qubit i changes, added in score's order
/// (its own, then those about it). With `records`, also lays those terms out for a move to a
/// frequency in [low, high], each with its row, leaving out those that are +0.0 at every such
/// frequency: a term about a qubit that takes no part, and a crosstalk term whose window stays
/// closed. A sum that starts at +0.0 is never -0.0 (rounding to nearest gives -0.0 only for
/// -0.0 + -0.0), so adding +0.0 changes none of its bits.
double lay_out_terms(const Evaluator& e, int32_t i, double low, double high, bool records,
                     Scratch& s) {
    const Evaluator::Node& self = e.nodes[static_cast<size_t>(i)];
    const auto a0 = static_cast<size_t>(e.about_begin[static_cast<size_t>(i)]);
    const auto a1 = static_cast<size_t>(e.about_begin[static_cast<size_t>(i) + 1]);
    const auto own = static_cast<size_t>(self.end - self.begin);
    XtalkTerm* xtalk_own = at_least(s.xtalk_own, own);
    XtalkTerm* xtalk_about = at_least(s.xtalk_about, a1 - a0);
    ResidualTerm* residual_own = at_least(s.residual_own, own);
    ResidualTerm* residual_about = at_least(s.residual_about, a1 - a0);
    size_t* other = at_least(s.residual_other, own);
    size_t nxo = 0, nxa = 0, nro = 0, nra = 0;
    uint32_t row = 0;
    s.fail_row = s.isolated_row = NO_ROW;
    const double* p = e.params.data();
    // A term of the moving qubit's own (about = false) or of another qubit's about it: entry
    // `entry` of the evaluator's about_terms, whose cell lies beside it.
    const auto lay_out = [&](const Evaluator::Term& t, bool about, size_t entry)
                             __attribute__((always_inline)) {
        const auto o = static_cast<size_t>(about ? t.owner : t.other);
        const double fo = e.frequencies[o];
        if (!(fo >= 0)) {
            return;
        }
        if (t.kind == Evaluator::XTALK) {
            // The detuning, fo - f or f - fo, is monotone in f (so is its rounding).
            if (about ? !closed_throughout(low - fo, high - fo)
                      : !closed_throughout(fo - high, fo - low)) {
                const XTalkError1q::MuCell& cell =
                    about ? e.about_cells[entry] : e.cells[static_cast<size_t>(t.cell)];
                put_xtalk_term(about ? xtalk_about[nxa++] : xtalk_own[nxo++],
                               (about ? e.nodes[o] : self).table, cell, fo, row++);
            }
            return;
        }
        const bool nn = t.kind == Evaluator::RESIDUAL_NN;
        const double a = nn ? p[3] : p[6], w = nn ? p[4] : p[7];
        const double shifted = fo + e.nodes[o].anharm;
        if (!about) {
            other[nro] = o;
            residual_own[nro++] = {shifted, fo, fo, a, w, row++, NO_ROW};
            return;
        }
        // The pair's own term (of the same kind: neighbourhoods are symmetric) is laid out when
        // this one is.
        const auto twin = static_cast<size_t>(std::find(other, other + nro, o) - other);
        if (twin < nro) {
            residual_own[twin].twin_row = row++;
        } else {
            residual_about[nra++] = {fo, fo, shifted, a, w, row++, NO_ROW};
        }
    };
    double before = 0.0;
    for (int32_t j = self.begin; j < self.end; ++j) {
        before += e.values[static_cast<size_t>(j)];
        if (!records) {
            continue;
        }
        const Evaluator::Term& t = e.terms[static_cast<size_t>(j)];
        if (t.kind == Evaluator::FAIL) {
            s.fail_row = row++;
        } else if (t.kind == Evaluator::ISOLATED) {
            s.isolated_row = row++;
        } else {
            lay_out(t, false, 0);
        }
    }
    for (size_t a = a0; a < a1; ++a) {
        // The present values of the terms about qubit i lie all over the evaluator's array, and
        // their owners all over the chip: fetch ahead.
        if (a + 8 < a1) {
            __builtin_prefetch(&e.values[static_cast<size_t>(e.about[a + 8])]);
        }
        before += e.values[static_cast<size_t>(e.about[a])];
        if (!records) {
            continue;
        }
        if (a + 4 < a1) {
            const auto ahead = static_cast<size_t>(e.about_terms[a + 4].owner);
            __builtin_prefetch(&e.frequencies[ahead]);
            __builtin_prefetch(&e.nodes[ahead]);
        }
        lay_out(e.about_terms[a], true, a);
    }
    s.counts[0] = nxo;
    s.counts[1] = nxa;
    s.counts[2] = nro;
    s.counts[3] = nra;
    s.rows = row;
    return before;
}

/// What the kernels read and write: `blocks` blocks of `width` lanes (at most a chunk), the
/// chunk's values (row r of lane c at values[r * CHUNK + c]), and for each crosstalk term t of
/// one kind the cells of its lanes at cell[t * CHUNK], their detunings at det[t * CHUNK] and the
/// lanes looked up in each block at used[t * CHUNK / width + block].
struct Lanes {
    const double* f;
    const double* g;
    int32_t* bad;
    size_t blocks;
    size_t width;
    double* values;
    int32_t* cell;
    double* det;
    int32_t* used;

    /// The blocks [from, from + count).
    Lanes blocks_from(size_t from, size_t count) const {
        const size_t lane = from * width;
        return {f + lane, g + lane, bad + from, count, width, values, cell, det, used};
    }
};

/// The moving qubit's own single terms, lane by lane with the scalar code; where the allowed
/// frequencies are the isolated error's keys (as the chip assembles them) and a lane's frequency
/// is whole, both terms look up the same key: one search for both.
void single_terms(const Evaluator::Node& self, const Scratch& s, const Lanes& l) {
    const std::vector<int32_t>& keys = self.allow_freq_int;
    const IsolatedErrorTable& isolated = self.isolated;
    double* fail = s.fail_row == NO_ROW ? nullptr : l.values + s.fail_row * CHUNK;
    double* error = s.isolated_row == NO_ROW ? nullptr : l.values + s.isolated_row * CHUNK;
    const bool shared = fail != nullptr && error != nullptr && keys == isolated.keys;
    const size_t lanes = l.blocks * l.width;
    for (size_t c = 0; c < lanes; ++c) {
        const double f = l.f[c];
        if (shared && f == std::trunc(f)) {
            // frequency_is_allowed and isolated_error_at at a whole f (round and truncation
            // agree).
            const int32_t key = truncate_to_int32(f);
            const auto it = std::lower_bound(keys.begin(), keys.end(), key);
            const auto at = static_cast<size_t>(it - keys.begin());
            fail[c] = it != keys.end() && *it == key ? 0.0 : 1.0;
            error[c] = it == keys.end() || at >= isolated.values.size() ? 1.0
                                                                        : isolated.values[at];
            continue;
        }
        if (fail != nullptr) {
            fail[c] = frequency_is_allowed(keys, f) ? 0.0 : 1.0;
        }
        if (error != nullptr) {
            error[c] = isolated.isolated_error_at(f);
        }
    }
}

#ifdef KESTRINE_X86_64

// The kernels are written once for any lane width and compiled twice: as they are for SSE2,
// and with AVX2 enabled for every function of the second copy, so that the vectors they pass
// around never cross a call compiled without that instruction set (what -Wpsabi warns of).
// Each copy is flattened into one entry point per instruction set.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"

namespace sse2_lanes {
#include "candidate_lane_kernels.inc"
}  // namespace sse2_lanes

/// Two lanes: the baseline of every x86-64 processor.
struct Sse2 {
    using V = __m128d;
    static constexpr int N = 2;
    static V set1(double v) { return _mm_set1_pd(v); }
    static V load(const double* p) { return _mm_loadu_pd(p); }
    static void store(double* p, V v) { _mm_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm_add_pd(a, b); }
    static V sub(V a, V b) { return _mm_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    static V div(V a, V b) { return _mm_div_pd(a, b); }
    static V bit_and(V a, V b) { return _mm_and_pd(a, b); }
    static V bit_or(V a, V b) { return _mm_or_pd(a, b); }
    /// a where m is set, else b.
    static V select(V m, V a, V b) { return _mm_or_pd(_mm_and_pd(m, a), _mm_andnot_pd(m, b)); }
    static V gt(V a, V b) { return _mm_cmpgt_pd(a, b); }
    static V ge(V a, V b) { return _mm_cmpge_pd(a, b); }
    static V lt(V a, V b) { return _mm_cmplt_pd(a, b); }
    static V le(V a, V b) { return _mm_cmple_pd(a, b); }
    static int mask(V v) { return _mm_movemask_pd(v); }
    /// All bits of each lane whose bit is set in m, else none.
    static V lanes_of(int m) {
        return _mm_castsi128_pd(_mm_set_epi64x(-((m >> 1) & 1), -(m & 1)));
    }
    /// ceil(g) of each lane clamped to [one, last] first, as an integer.
    static void guess_cells(V g, V one, V last, int32_t* k) {
        const V v = _mm_min_pd(_mm_max_pd(g, one), last);
        const __m128i t = _mm_cvttpd_epi32(v);
        // Now v >= 1, so truncation is the floor: one more where it lies below v.
        const __m128i below = _mm_shuffle_epi32(
            _mm_castpd_si128(_mm_cmplt_pd(_mm_cvtepi32_pd(t), v)), _MM_SHUFFLE(3, 1, 2, 0));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(k), _mm_sub_epi32(t, below));
    }
    /// lo = (base[k[0] - 1], base[k[1] - 1]), hi = (base[k[0]], base[k[1]]).
    static void load_pairs(const double* base, const int32_t* k, V& lo, V& hi) {
        const V a = _mm_loadu_pd(base + k[0] - 1), b = _mm_loadu_pd(base + k[1] - 1);
        lo = _mm_unpacklo_pd(a, b);
        hi = _mm_unpackhi_pd(a, b);
    }
};

__attribute__((flatten)) void score_lanes_sse2(const Scratch& s, const Evaluator::Node& self,
                                               double scale, const Lanes& l, double* sum) {
    sse2_lanes::score_lanes<Sse2>(s, self, scale, l, sum);
}

// Four lanes, chosen at run time. Only the explicit multiply and add intrinsics: the target
// enables no fused multiply-add, and nothing may be fused.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif

namespace avx2_lanes {
#include "candidate_lane_kernels.inc"
}  // namespace avx2_lanes

struct Avx2 {
    using V = __m256d;
    static constexpr int N = 4;
    static V set1(double v) { return _mm256_set1_pd(v); }
    static V load(const double* p) { return _mm256_loadu_pd(p); }
    static void store(double* p, V v) { _mm256_storeu_pd(p, v); }
    static V add(V a, V b) { return _mm256_add_pd(a, b); }
    static V sub(V a, V b) { return _mm256_sub_pd(a, b); }
    static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    static V div(V a, V b) { return _mm256_div_pd(a, b); }
    static V bit_and(V a, V b) { return _mm256_and_pd(a, b); }
    static V bit_or(V a, V b) { return _mm256_or_pd(a, b); }
    static V select(V m, V a, V b) { return _mm256_blendv_pd(b, a, m); }
    static V gt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GT_OQ); }
    static V ge(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static V lt(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static V le(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static int mask(V v) { return _mm256_movemask_pd(v); }
    static V lanes_of(int m) {
        const __m256i bits = _mm256_set_epi64x(8, 4, 2, 1);
        const __m256i set = _mm256_and_si256(_mm256_set1_epi64x(m), bits);
        return _mm256_castsi256_pd(_mm256_cmpeq_epi64(set, bits));
    }
    static void guess_cells(V g, V one, V last, int32_t* k) {
        const V v = _mm256_min_pd(_mm256_max_pd(g, one), last);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k),
                         _mm256_cvttpd_epi32(_mm256_round_pd(v, _MM_FROUND_TO_POS_INF)));
    }
    // Plain loads: where measured, the gather instruction was slower than four loads.
    static void load_pairs(const double* base, const int32_t* k, V& lo, V& hi) {
        const V a02 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[0] - 1)),
                                           _mm_loadu_pd(base + k[2] - 1), 1);
        const V a13 = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(base + k[1] - 1)),
                                           _mm_loadu_pd(base + k[3] - 1), 1);
        lo = _mm256_unpacklo_pd(a02, a13);
        hi = _mm256_unpackhi_pd(a02, a13);
    }
};

__attribute__((flatten)) void score_lanes_avx2(const Scratch& s, const Evaluator::Node& self,
                                               double scale, const Lanes& l, double* sum) {
    avx2_lanes::score_lanes<Avx2>(s, self, scale, l, sum);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#pragma GCC diagnostic pop

#endif

/// Lanes per block of a path; 0 for the scalar terms.
size_t lane_width(SimdPath path) {
#ifdef KESTRINE_X86_64
    if (path == SimdPath::AVX2) {
        return 4;
    }
    if (path == SimdPath::SSE2) {
        return 2;
    }
#endif
    static_cast<void>(path);
    return 0;
}

}  // namespace

const LaneScores& score_candidate_lanes(SimdPath path, const SingleQubitEvaluator& e, int32_t i,
                                        const double* candidates, size_t n, double* out) {
    Scratch& s = thread_scratch();
    std::vector<uint32_t>& rest = s.result.rest;
    rest.clear();
    const size_t width = lane_width(path);
    if (width == 0) {
        s.result.before = lay_out_terms(e, i, 0.0, 0.0, false, s);
        for (size_t c = 0; c < n; ++c) {
            rest.push_back(static_cast<uint32_t>(c));
        }
        return s.result;
    }
    // The range of the candidates the lanes score: finite, at or above 0. Below 0 (or NaN) every
    // changed term is 0.
    size_t first = n;
    double low = std::numeric_limits<double>::infinity(), high = -low;
    for (size_t c = 0; c < n; ++c) {
        const double f = candidates[c];
        if (f >= 0 && f < std::numeric_limits<double>::infinity()) {
            first = std::min(first, c);
            low = std::min(low, f);
            high = std::max(high, f);
        }
    }
    const double before = lay_out_terms(e, i, low, high, first < n, s);
    s.result.before = before;
    const double count = static_cast<double>(e.size());
    const size_t blocks = (n + width - 1) / width;
    const size_t lanes = blocks * width;
    double* f = at_least(s.f, lanes);
    double* g = at_least(s.g, lanes);
    double* sum = at_least(s.sum, lanes);
    int32_t* bad = at_least(s.bad, blocks);
    if (first < n) {
        const double anharm = e.nodes[static_cast<size_t>(i)].anharm;
        for (size_t c = 0; c < lanes; ++c) {
            const bool scored = c < n && candidates[c] >= 0 &&
                                candidates[c] < std::numeric_limits<double>::infinity();
            f[c] = scored ? candidates[c] : candidates[first];
            g[c] = f[c] + anharm;
        }
        std::fill(bad, bad + blocks, 0);
#ifdef KESTRINE_X86_64
        const size_t nx = std::max(s.counts[0], s.counts[1]);
        const Lanes l{f,
                      g,
                      bad,
                      blocks,
                      width,
                      at_least(s.values, s.rows * CHUNK),
                      at_least(s.cell, nx * CHUNK),
                      at_least(s.det, nx * CHUNK),
                      at_least(s.used, nx * CHUNK / width)};
        if (width == 4) {
            score_lanes_avx2(s, e.nodes[static_cast<size_t>(i)], e.params[2], l, sum);
        } else {
            score_lanes_sse2(s, e.nodes[static_cast<size_t>(i)], e.params[2], l, sum);
        }
#endif
    }
    for (size_t c = 0; c < n; ++c) {
        const double fc = candidates[c];
        if (!(fc >= 0)) {
            out[c] = (0.0 - before) / count;
        } else if (first == n || fc == std::numeric_limits<double>::infinity() ||
                   ((bad[c / width] >> (c % width)) & 1) != 0) {
            rest.push_back(static_cast<uint32_t>(c));
        } else {
            out[c] = (sum[c] - before) / count;
        }
    }
    return s.result;
}
