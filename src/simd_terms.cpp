/*
 * Evaluates crosstalk terms and triples of Lorentzian lines for many pairs at once, with a scalar,
 * an SSE2 and an AVX2 version of each calculation. The two dispatchers at the end take a path from
 * the caller and run the matching version; off x86-64 they run the scalar one. The selected path
 * is one atomic value, set at start-up from the processor and the environment and replaced through
 * set_simd_path. The vector versions repeat the scalar operations and their grouping, because
 * regrouping would change the rounding. A crosstalk version sums into a local copy and writes the
 * caller's total back at its end, so a lane it cannot evaluate leaves that total untouched.
 */
#include "simd_terms.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "spectrum.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KESTRINE_X86_64 1
#endif

namespace {

constexpr double INV_PI = 0.3183098861837907;
// The crosstalk term's detuning window, as XTalkError1q::xtalk_term opens it.
constexpr double DETUNING_HIGH = 299.9999;
// The two ends are not alike: a detuning of exactly -499.9999 is outside the window, one of
// exactly 299.9999 is inside. The comparisons in the three crosstalk versions must keep this.
constexpr double DETUNING_LOW = -499.9999;

// SSE2 needs no test, being part of x86-64 itself. On other processors both vector paths reach the
// default case and are refused.
bool processor_supports(SimdPath path) {
    switch (path) {
        case SimdPath::SCALAR:
            return true;
#ifdef KESTRINE_X86_64
        case SimdPath::SSE2:
            return true;
        case SimdPath::AVX2:
            // This can run while current_path is being initialised, before main, when the
            // compiler's processor data may not have been filled in yet.
            __builtin_cpu_init();
            return __builtin_cpu_supports("avx2");
#endif
        default:
            return false;
    }
}

SimdPath start_up_path() {
    SimdPath path = SimdPath::SCALAR;
    // The order runs from narrow to wide, so the last supported path wins.
    for (const SimdPath p : {SimdPath::SSE2, SimdPath::AVX2}) {
        if (processor_supports(p)) {
            path = p;
        }
    }
    if (const char* name = std::getenv("KESTRINE_SIMD")) {
        // An unknown or unsupported name leaves the widest path.
        for (const SimdPath p : {SimdPath::SCALAR, SimdPath::SSE2, SimdPath::AVX2}) {
            // The conversion to std::string makes this compare the text and not two pointers. The
            // support test keeps an AVX2 request from selecting instructions the processor lacks.
            if (simd_path_name(p) == std::string(name) && processor_supports(p)) {
                path = p;
            }
        }
    }
    return path;
}

// Read by the models, possibly on several threads of a batch, while Python may select another.
std::atomic<SimdPath> current_path{start_up_path()};

// ---- the scalar lane: the scalar term itself

bool add_xtalk_lanes_scalar(const BilinearInterpolator& t, const XTalkError1q::Lanes& lanes,
                            const double* others, double f, double scale, double& total) {
    const std::vector<double>& y = t.y;
    // Work on a copy: an early return of false must not leave part of the terms in total.
    double sum = total;
    for (size_t i = 0; i < lanes.qubit.size(); ++i) {
        // The index is signed, and a padding lane's -1 reads the NaN stored just before the first
        // qubit, so padding needs no branch of its own.
        const double fo = others[lanes.qubit[i]];
        const double detuning = fo - f;
        // A term of 0 leaves the sum (never -0) as it is.
        if (std::isnan(fo) || detuning > DETUNING_HIGH || detuning <= DETUNING_LOW) {
            continue;
        }
        const int32_t offset = lanes.offset[i];
        // The negated comparison also catches a NaN detuning, which comes from a NaN f and passes
        // the window test above. The lower end is excluded since the cell search needs a value
        // strictly above y.front().
        if (offset < 0 || !(detuning > y.front()) || detuning > y.back()) {
            return false;
        }
        // The arithmetic of XTalkError1q::xtalk_term, with the cell's rows found by offset.
        const int32_t j = t.find_interval_y(detuning);
        // The weights are the distances to the opposite ends of the cell. For a cell from 10 to 20
        // and a detuning of 12, wy1 is 0.2 and wy0 is 0.8, so the nearer lower end counts more.
        const double wy1 = (detuning - y[j]) / (y[j + 1] - y[j]);
        const double wy0 = (y[j + 1] - detuning) / (y[j + 1] - y[j]);
        // The table is stored with y.size() values per row, so z1 is the same column one row
        // further on. The offset marks the start of the lower row.
        const double* z0 = t.z_flat().data() + offset;
        const double* z1 = z0 + y.size();
        const double wx1 = lanes.wx1[i], wx0 = lanes.wx0[i];
        sum += scale *
               (wy1 * (wx1 * z1[j + 1] + wx0 * z0[j + 1]) + (wx1 * z1[j] + wx0 * z0[j]) * wy0);
    }
    total = sum;
    return true;
}

double three_lines_scalar(double x, double c, double ax, double ac, double a0, double w0,
                          double a1, double w1, bool plain_first) {
    // The unshifted line has its own amplitude and width; the two shifted lines share the second
    // pair. The shifted_c line is added last, to the finished sum of the other two, and the vector
    // versions group them the same way.
    const double plain = lorentzian(x, c, a0, w0);
    const double shifted_x = lorentzian(x + ax, c, a1, w1);
    const double shifted_c = lorentzian(x, c + ac, a1, w1);
    return plain_first ? shifted_c + (plain + shifted_x) : shifted_c + (shifted_x + plain);
}

void three_lines_tail(const LineLanes& l, size_t from, size_t to, double a0, double w0, double a1,
                      double w1, bool plain_first, double* out) {
    // Takes the lanes left after the last full vector, or all of them when from is 0.
    for (size_t i = from; i < to; ++i) {
        out[i] = three_lines_scalar(l.x[i], l.c[i], l.ax[i], l.ac[i], a0, w0, a1, w1, plain_first);
    }
}

#ifdef KESTRINE_X86_64

/// Cell k = j + 1 of each of N lanes at detunings d: the guess of an evenly spaced axis,
/// stepped to the cell where the axis is not evenly spaced.
template <int N>
void settle_cells(const std::vector<double>& y, const double* d, int32_t* k) {
    for (int l = 0; l < N; ++l) {
        // Both walks inside settle_cell stay on the axis because the callers have clamped k to [1,
        // n-1] and replaced the detuning of a closed lane by the last axis value.
        k[l] = settle_cell(y.data(), k[l], d[l]);
    }
}

// ---- SSE2: two lanes, the baseline of every x86-64 processor

__m128d lorentzian_sse2(__m128d x, __m128d c, __m128d a, __m128d w) {
    // The division comes first, then 1/pi, then the amplitude; another order could differ in the
    // last bit. At x = c with w = 10 and a = 1, den is 100 and the result is 0.1 / pi, about
    // 0.0318.
    const __m128d dx = _mm_sub_pd(x, c);
    const __m128d den = _mm_add_pd(_mm_mul_pd(dx, dx), _mm_mul_pd(w, w));
    return _mm_mul_pd(_mm_mul_pd(_mm_div_pd(w, den), _mm_set1_pd(INV_PI)), a);
}

void three_lines_sse2(const LineLanes& l, size_t count, double a0, double w0, double a1,
                      double w1, bool plain_first, double* out) {
    const __m128d va0 = _mm_set1_pd(a0), vw0 = _mm_set1_pd(w0);
    const __m128d va1 = _mm_set1_pd(a1), vw1 = _mm_set1_pd(w1);
    // Rounds down to an even count: of 7 lanes, 6 go through the loop and the seventh through the
    // tail.
    const size_t n = count & ~size_t{1};
    for (size_t i = 0; i < n; i += 2) {
        const __m128d x = _mm_loadu_pd(&l.x[i]), c = _mm_loadu_pd(&l.c[i]);
        const __m128d plain = lorentzian_sse2(x, c, va0, vw0);
        const __m128d shifted_x =
            lorentzian_sse2(_mm_add_pd(x, _mm_loadu_pd(&l.ax[i])), c, va1, vw1);
        const __m128d shifted_c =
            lorentzian_sse2(x, _mm_add_pd(c, _mm_loadu_pd(&l.ac[i])), va1, vw1);
        const __m128d pair =
            plain_first ? _mm_add_pd(plain, shifted_x) : _mm_add_pd(shifted_x, plain);
        _mm_storeu_pd(out + i, _mm_add_pd(shifted_c, pair));
    }
    three_lines_tail(l, n, count, a0, w0, a1, w1, plain_first, out);
}

bool add_xtalk_lanes_sse2(const BilinearInterpolator& t, const XTalkError1q::Lanes& lanes,
                          const double* others, double f, double scale, double& total) {
    const std::vector<double>& y = t.y;
    const double* z = t.z_flat().data();
    const size_t ny = y.size();
    // The largest index a cell's upper end can have, used as the upper clamp for k.
    const auto last = static_cast<int32_t>(ny) - 1;
    const __m128d vf = _mm_set1_pd(f), vscale = _mm_set1_pd(scale);
    const __m128d high = _mm_set1_pd(DETUNING_HIGH), low = _mm_set1_pd(DETUNING_LOW);
    const __m128d y_first = _mm_set1_pd(y.front()), y_last = _mm_set1_pd(y.back());
    const __m128d origin = _mm_set1_pd(t.y_origin()), per_unit = _mm_set1_pd(t.y_cells_per_unit());
    double sum = total;
    // Lane i + 1 is read without a bounds test, so the lane lists must be padded to an even
    // length.
    for (size_t i = 0; i < lanes.qubit.size(); i += 2) {
        // The intrinsic takes the high lane first, hence the reversed order.
        const __m128d fo = _mm_set_pd(others[lanes.qubit[i + 1]], others[lanes.qubit[i]]);
        const __m128d det = _mm_sub_pd(fo, vf);
        // Both comparisons are false for NaN, so an unusable qubit is not closed here; the ordered
        // test of fo on the next line is what shuts it out. A NaN f with a usable qubit stays open
        // and is then caught by the not-greater-than test.
        const __m128d closed = _mm_or_pd(_mm_cmpgt_pd(det, high), _mm_cmple_pd(det, low));
        const __m128d open = _mm_andnot_pd(closed, _mm_cmpord_pd(fo, fo));
        const __m128d off_axis = _mm_or_pd(_mm_cmpngt_pd(det, y_first), _mm_cmpgt_pd(det, y_last));
        // Bit 0 stands for lane i and bit 1 for lane i + 1, as in the movemask results. A negative
        // offset counts only for an open lane: bad_cell 2 with open lanes 1 gives 0, and the work
        // goes on.
        const int bad_cell = (lanes.offset[i] < 0 ? 1 : 0) | (lanes.offset[i + 1] < 0 ? 2 : 0);
        if (((_mm_movemask_pd(off_axis) | bad_cell) & _mm_movemask_pd(open)) != 0) {
            return false;
        }
        // Closed lanes look up the last detuning of the axis in the first cell row: harmless.
        const __m128d d = _mm_or_pd(_mm_and_pd(open, det), _mm_andnot_pd(open, y_last));
        alignas(16) double dl[2];
        alignas(16) double guess[2];
        _mm_store_pd(dl, d);
        _mm_store_pd(guess, _mm_mul_pd(_mm_sub_pd(d, origin), per_unit));
        int32_t k[2];
        for (int l = 0; l < 2; ++l) {
            // Rounding up gives the upper end of the cell. With origin 0 and 0.1 cells per unit, a
            // detuning of 12 gives 1.2 and so k = 2, the cell from 10 to 20; exactly 20 also gives
            // 2, since a cell includes its upper end.
            const int64_t kl = ceil_to_int64(guess[l]);
            // Clamped while still 64 bits wide, so the narrowing cannot wrap, and k - 1 and k are
            // both valid indices afterwards.
            k[l] = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(kl, 1), last));
        }
        // Each load fetches both ends of one lane's cell; the unpacking regroups them into a
        // vector of lower ends and one of upper ends.
        __m128d ya = _mm_loadu_pd(&y[static_cast<size_t>(k[0]) - 1]);
        __m128d yb = _mm_loadu_pd(&y[static_cast<size_t>(k[1]) - 1]);
        __m128d y_lo = _mm_unpacklo_pd(ya, yb), y_hi = _mm_unpackhi_pd(ya, yb);
        // The guess holds only if y_lo < d <= y_hi in both lanes. Otherwise the cells are searched
        // and both ends loaded again, as the weights would be wrong with the old ones.
        if (_mm_movemask_pd(_mm_or_pd(_mm_cmpge_pd(y_lo, d), _mm_cmplt_pd(y_hi, d))) != 0) {
            settle_cells<2>(y, dl, k);
            ya = _mm_loadu_pd(&y[static_cast<size_t>(k[0]) - 1]);
            yb = _mm_loadu_pd(&y[static_cast<size_t>(k[1]) - 1]);
            y_lo = _mm_unpacklo_pd(ya, yb);
            y_hi = _mm_unpackhi_pd(ya, yb);
        }
        // The maximum with 0 matters for closed lanes, whose offset may be negative: it keeps the
        // loads inside the table.
        const double* za = z + std::max(lanes.offset[i], 0) + k[0] - 1;
        const double* zb = z + std::max(lanes.offset[i + 1], 0) + k[1] - 1;
        const __m128d z0a = _mm_loadu_pd(za), z0b = _mm_loadu_pd(zb);
        const __m128d z1a = _mm_loadu_pd(za + ny), z1b = _mm_loadu_pd(zb + ny);
        const __m128d span = _mm_sub_pd(y_hi, y_lo);
        const __m128d wy1 = _mm_div_pd(_mm_sub_pd(d, y_lo), span);
        const __m128d wy0 = _mm_div_pd(_mm_sub_pd(y_hi, d), span);
        const __m128d wx1 = _mm_loadu_pd(&lanes.wx1[i]), wx0 = _mm_loadu_pd(&lanes.wx0[i]);
        const __m128d upper = _mm_add_pd(_mm_mul_pd(wx1, _mm_unpackhi_pd(z1a, z1b)),
                                         _mm_mul_pd(wx0, _mm_unpackhi_pd(z0a, z0b)));
        const __m128d lower = _mm_add_pd(_mm_mul_pd(wx1, _mm_unpacklo_pd(z1a, z1b)),
                                         _mm_mul_pd(wx0, _mm_unpacklo_pd(z0a, z0b)));
        // The mask turns a closed lane's product into +0.0, whatever was looked up for it.
        const __m128d v = _mm_and_pd(
            _mm_mul_pd(vscale, _mm_add_pd(_mm_mul_pd(wy1, upper), _mm_mul_pd(lower, wy0))), open);
        // Two separate additions: adding the lanes to each other first would round differently
        // from the scalar loop.
        sum += _mm_cvtsd_f64(v);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(v, v));
    }
    total = sum;
    return true;
}

// ---- AVX2: four lanes, chosen at run time. Only the explicit multiply and add intrinsics
// below: the target enables no fused multiply-add, and nothing may be fused.

/// The pairs at a[0..3] as two vectors: lo = (a[0][0], .., a[3][0]), hi = (a[0][1], .., a[3][1]).
/// (Plain loads: where measured, the gather instruction was slower than four loads.)
__attribute__((target("avx2"))) void load_pairs(const double* const a[4], __m256d& lo,
                                                __m256d& hi) {
    // AVX2 unpacks within each 128-bit half. Pairing a[0] with a[2] and a[1] with a[3] therefore
    // makes the unpacked lanes come out in the order 0, 1, 2, 3.
    const __m256d a02 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a[0])), _mm_loadu_pd(a[2]), 1);
    const __m256d a13 =
        _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(a[1])), _mm_loadu_pd(a[3]), 1);
    lo = _mm256_unpacklo_pd(a02, a13);
    hi = _mm256_unpackhi_pd(a02, a13);
}

__attribute__((target("avx2"))) __m256d lorentzian_avx2(__m256d x, __m256d c, __m256d a,
                                                         __m256d w) {
    const __m256d dx = _mm256_sub_pd(x, c);
    const __m256d den = _mm256_add_pd(_mm256_mul_pd(dx, dx), _mm256_mul_pd(w, w));
    return _mm256_mul_pd(_mm256_mul_pd(_mm256_div_pd(w, den), _mm256_set1_pd(INV_PI)), a);
}

__attribute__((target("avx2"))) void three_lines_avx2(const LineLanes& l, size_t count,
                                                      double a0, double w0, double a1, double w1,
                                                      bool plain_first, double* out) {
    const __m256d va0 = _mm256_set1_pd(a0), vw0 = _mm256_set1_pd(w0);
    const __m256d va1 = _mm256_set1_pd(a1), vw1 = _mm256_set1_pd(w1);
    // Rounds down to a multiple of four: of 10 lanes, 8 go through the loop and 2 through the
    // tail.
    const size_t n = count & ~size_t{3};
    for (size_t i = 0; i < n; i += 4) {
        const __m256d x = _mm256_loadu_pd(&l.x[i]), c = _mm256_loadu_pd(&l.c[i]);
        const __m256d plain = lorentzian_avx2(x, c, va0, vw0);
        const __m256d shifted_x =
            lorentzian_avx2(_mm256_add_pd(x, _mm256_loadu_pd(&l.ax[i])), c, va1, vw1);
        const __m256d shifted_c =
            lorentzian_avx2(x, _mm256_add_pd(c, _mm256_loadu_pd(&l.ac[i])), va1, vw1);
        const __m256d pair =
            plain_first ? _mm256_add_pd(plain, shifted_x) : _mm256_add_pd(shifted_x, plain);
        _mm256_storeu_pd(out + i, _mm256_add_pd(shifted_c, pair));
    }
    // Clean upper halves before code without VEX encoding runs (the compiler leaves them dirty
    // across this tail call), or every later SSE instruction pays for the transition.
    _mm256_zeroupper();
    three_lines_tail(l, n, count, a0, w0, a1, w1, plain_first, out);
}

__attribute__((target("avx2"))) bool add_xtalk_lanes_avx2(const BilinearInterpolator& t,
                                                          const XTalkError1q::Lanes& lanes,
                                                          const double* others, double f,
                                                          double scale, double& total) {
    const std::vector<double>& y = t.y;
    const double* z = t.z_flat().data();
    const auto ny = static_cast<int32_t>(y.size());
    const __m256d vf = _mm256_set1_pd(f), vscale = _mm256_set1_pd(scale);
    const __m256d high = _mm256_set1_pd(DETUNING_HIGH), low = _mm256_set1_pd(DETUNING_LOW);
    const __m256d y_first = _mm256_set1_pd(y.front()), y_last = _mm256_set1_pd(y.back());
    const __m256d origin = _mm256_set1_pd(t.y_origin());
    const __m256d per_unit = _mm256_set1_pd(t.y_cells_per_unit());
    const __m128i one = _mm_set1_epi32(1), last = _mm_set1_epi32(ny - 1);
    const __m128i zero = _mm_setzero_si128();
    double sum = total;
    // Each step reads four whole lanes, so the lists must be padded to a multiple of four.
    for (size_t i = 0; i < lanes.qubit.size(); i += 4) {
        const int32_t* g = &lanes.qubit[i];
        // Plain indexing lets a padding lane's -1 reach the NaN in front of the array.
        const __m256d fo = _mm256_set_pd(others[g[3]], others[g[2]], others[g[1]], others[g[0]]);
        const __m256d det = _mm256_sub_pd(fo, vf);
        const __m256d closed = _mm256_or_pd(_mm256_cmp_pd(det, high, _CMP_GT_OQ),
                                            _mm256_cmp_pd(det, low, _CMP_LE_OQ));
        const __m256d open = _mm256_andnot_pd(closed, _mm256_cmp_pd(fo, fo, _CMP_ORD_Q));
        const __m128i offset =
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(&lanes.offset[i]));
        const __m256d off_axis = _mm256_or_pd(_mm256_cmp_pd(det, y_first, _CMP_NGT_UQ),
                                              _mm256_cmp_pd(det, y_last, _CMP_GT_OQ));
        // The four 32-bit comparison results give four bits in lane order, which line up with the
        // bits of the double-precision masks.
        const int bad_cell = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmplt_epi32(offset, zero)));
        if (((_mm256_movemask_pd(off_axis) | bad_cell) & _mm256_movemask_pd(open)) != 0) {
            return false;
        }
        // Closed lanes look up the last detuning of the axis in the first cell row: harmless.
        const __m256d d = _mm256_blendv_pd(y_last, det, open);
        const __m128i rows = _mm_max_epi32(offset, zero);
        // The rounding mode is part of the instruction, so the thread's own mode is neither used
        // nor changed. A guess too large for 32 bits converts to the most negative integer, is
        // clamped to 1 below, and is then corrected by the search.
        __m128i k = _mm256_cvttpd_epi32(
            _mm256_round_pd(_mm256_mul_pd(_mm256_sub_pd(d, origin), per_unit),
                            _MM_FROUND_TO_POS_INF | _MM_FROUND_NO_EXC));
        k = _mm_min_epi32(_mm_max_epi32(k, one), last);
        alignas(16) int32_t kl[4];
        alignas(16) int32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(kl), k);
        const double* y_at[4] = {y.data() + kl[0] - 1, y.data() + kl[1] - 1,
                                 y.data() + kl[2] - 1, y.data() + kl[3] - 1};
        __m256d y_lo, y_hi;
        load_pairs(y_at, y_lo, y_hi);
        if (_mm256_movemask_pd(_mm256_or_pd(_mm256_cmp_pd(y_lo, d, _CMP_GE_OQ),
                                            _mm256_cmp_pd(y_hi, d, _CMP_LT_OQ))) != 0) {
            alignas(32) double dl[4];
            _mm256_store_pd(dl, d);
            settle_cells<4>(y, dl, kl);
            // The row addresses below are computed from the vector k, so the corrected cells must
            // be loaded back into it.
            k = _mm_load_si128(reinterpret_cast<const __m128i*>(kl));
            for (int l = 0; l < 4; ++l) {
                y_at[l] = y.data() + kl[l] - 1;
            }
            load_pairs(y_at, y_lo, y_hi);
        }
        // Row start plus k - 1 is the table index of the cell's lower end; the upper end is the
        // next value, so one pair load fetches both.
        _mm_store_si128(reinterpret_cast<__m128i*>(at), _mm_add_epi32(rows, _mm_sub_epi32(k, one)));
        const double* const z0_at[4] = {z + at[0], z + at[1], z + at[2], z + at[3]};
        const double* const z1_at[4] = {z0_at[0] + ny, z0_at[1] + ny, z0_at[2] + ny, z0_at[3] + ny};
        __m256d z0j, z0j1, z1j, z1j1;
        load_pairs(z0_at, z0j, z0j1);
        load_pairs(z1_at, z1j, z1j1);
        const __m256d span = _mm256_sub_pd(y_hi, y_lo);
        const __m256d wy1 = _mm256_div_pd(_mm256_sub_pd(d, y_lo), span);
        const __m256d wy0 = _mm256_div_pd(_mm256_sub_pd(y_hi, d), span);
        const __m256d wx1 = _mm256_loadu_pd(&lanes.wx1[i]), wx0 = _mm256_loadu_pd(&lanes.wx0[i]);
        const __m256d upper = _mm256_add_pd(_mm256_mul_pd(wx1, z1j1), _mm256_mul_pd(wx0, z0j1));
        const __m256d lower = _mm256_add_pd(_mm256_mul_pd(wx1, z1j), _mm256_mul_pd(wx0, z0j));
        const __m256d v = _mm256_and_pd(
            _mm256_mul_pd(vscale,
                          _mm256_add_pd(_mm256_mul_pd(wy1, upper), _mm256_mul_pd(lower, wy0))),
            open);
        // The lanes in order: the total is one chain of additions.
        const __m128d v01 = _mm256_castpd256_pd128(v), v23 = _mm256_extractf128_pd(v, 1);
        sum += _mm_cvtsd_f64(v01);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(v01, v01));
        sum += _mm_cvtsd_f64(v23);
        sum += _mm_cvtsd_f64(_mm_unpackhi_pd(v23, v23));
    }
    total = sum;
    return true;
}

#endif

}  // namespace

// With duplicates on the axis the first loop goes back to the first equal value. For the axis 0,
// 10, 20, 40 and v = 15, a guess of 3 steps down to 2 and a guess of 1 steps up to 2. The required
// range of v is what stops both loops, as neither tests an index.
int32_t settle_cell(const double* y, int32_t k, double v) {
    while (y[static_cast<size_t>(k) - 1] >= v) {
        --k;
    }
    while (y[static_cast<size_t>(k)] < v) {
        ++k;
    }
    return k;
}

// Relaxed order is enough because the path is a single value that announces no other data.
SimdPath simd_path() { return current_path.load(std::memory_order_relaxed); }

void set_simd_path(SimdPath path) {
    // Tested before the store, so a refused path leaves the earlier selection in force. A
    // calculation that has already read the path finishes on that one.
    if (!processor_supports(path)) {
        throw std::invalid_argument(
            fmt::format("This processor does not support the {} path.", simd_path_name(path)));
    }
    current_path.store(path, std::memory_order_relaxed);
}

std::vector<SimdPath> supported_simd_paths() {
    std::vector<SimdPath> out;
    for (const SimdPath p : {SimdPath::SCALAR, SimdPath::SSE2, SimdPath::AVX2}) {
        if (processor_supports(p)) {
            out.push_back(p);
        }
    }
    return out;
}

// The names are string literals, so the pointer stays valid. A value outside the enumeration is
// also called scalar.
const char* simd_path_name(SimdPath path) {
    switch (path) {
        case SimdPath::SSE2:
            return "sse2";
        case SimdPath::AVX2:
            return "avx2";
        default:
            return "scalar";
    }
}

// The match is exact, including case: "AVX2" throws. Whether the processor supports the path is
// not tested here.
SimdPath simd_path_named(const std::string& name) {
    for (const SimdPath p : {SimdPath::SCALAR, SimdPath::SSE2, SimdPath::AVX2}) {
        if (name == simd_path_name(p)) {
            return p;
        }
    }
    throw std::invalid_argument(
        fmt::format("Unknown SIMD path '{}': expected scalar, sse2 or avx2.", name));
}

// The four arrays must keep one length, since size() looks at x alone and the kernels index all
// four with the same i.
void LineLanes::resize(size_t n) {
    x.resize(n);
    c.resize(n);
    ax.resize(n);
    ac.resize(n);
}

bool add_xtalk_lane_terms(SimdPath path, const BilinearInterpolator& table,
                          const XTalkError1q::Lanes& lanes, const double* others, double f,
                          double scale, double& total) {
#ifdef KESTRINE_X86_64
    // The path is taken as given, so the caller must pass one that the processor supports.
    if (path == SimdPath::AVX2) {
        return add_xtalk_lanes_avx2(table, lanes, others, f, scale, total);
    }
    if (path == SimdPath::SSE2) {
        return add_xtalk_lanes_sse2(table, lanes, others, f, scale, total);
    }
#endif
    return add_xtalk_lanes_scalar(table, lanes, others, f, scale, total);
}

void three_line_terms(SimdPath path, const LineLanes& lanes, size_t n, double a0, double w0,
                      double a1, double w1, bool plain_first, double* out) {
#ifdef KESTRINE_X86_64
    // n may be smaller than the lane buffers: ResidualLanes::build keeps them at their largest
    // size and passes the number of lanes in use.
    if (path == SimdPath::AVX2) {
        three_lines_avx2(lanes, n, a0, w0, a1, w1, plain_first, out);
        return;
    }
    if (path == SimdPath::SSE2) {
        three_lines_sse2(lanes, n, a0, w0, a1, w1, plain_first, out);
        return;
    }
#endif
    three_lines_tail(lanes, 0, n, a0, w0, a1, w1, plain_first, out);
}
