#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "error_terms.h"
#include "interpolation.h"

// Error terms of many pairs at once, in SIMD lanes. Each lane performs the scalar term's
// operations in the scalar term's order (IEEE addition, subtraction, multiplication and
// division are exact per lane; nothing is fused), so every path gives the scalar bits. The
// callers add the lanes to their totals one by one, in the model's order.

/// Instruction sets the batched terms can use.
enum class SimdPath : int32_t { SCALAR = 0, SSE2 = 1, AVX2 = 2 };

/// The path the batched terms take. At start-up: the widest the processor supports, or the
/// one named by the environment variable KESTRINE_SIMD (scalar, sse2 or avx2) when the
/// processor supports it. SCALAR computes each lane with the scalar term's code.
SimdPath simd_path();
/// Selects the path; throws std::invalid_argument when the processor lacks it.
void set_simd_path(SimdPath path);
/// The paths this processor supports, narrowest first.
std::vector<SimdPath> supported_simd_paths();
/// "scalar", "sse2" or "avx2".
const char* simd_path_name(SimdPath path);
/// The path of one of those names; throws std::invalid_argument for any other text.
SimdPath simd_path_named(const std::string& name);

/// The first k with y[k] >= v, stepping from a guess k in [1, n-1] of a sorted axis y of n
/// values; needs y[0] < v <= y[n-1].
int32_t settle_cell(const double* y, int32_t k, double v);

/// Adds the crosstalk terms charged to a qubit at frequency `f` to `total`, one lane after the
/// other: XTalkError1q::xtalk_term of each lane with this scale, 0 for a padding lane and for
/// another qubit that is not usable. `others[g]` is the frequency of qubit g, NaN where it is not
/// usable, and others[-1] is NaN (read by padding lanes). The table must have `y_guessed()`.
/// Returns false, with `total` unchanged, when some lane's term raises: the scalar term raises
/// that error.
bool add_xtalk_lane_terms(SimdPath path, const BilinearInterpolator& table,
                          const XTalkError1q::Lanes& lanes, const double* others, double f,
                          double scale, double& total);

/// Pairs of transition lines, one pair per lane: x, c the two frequencies, ax, ac their
/// anharmonicities.
struct LineLanes {
    std::vector<double> x;
    std::vector<double> c;
    std::vector<double> ax;
    std::vector<double> ac;

    size_t size() const { return x.size(); }
    void resize(size_t n);
};

/// Three Lorentzians for each of the first n lanes, written to out[0..n): the line at (x, c)
/// with amplitude and width a0, w0, the lines at (x + ax, c) and (x, c + ac) with a1, w1, summed as
/// (x, c + ac) + ((x, c) + (x + ax, c)) when `plain_first`, else (x, c + ac) + ((x + ax, c) +
/// (x, c)): XTalkError2q::twoq_xtalk_err and ResidualError1q::residual_value (without its
/// check of the sign) respectively.
void three_line_terms(SimdPath path, const LineLanes& lanes, size_t n, double a0, double w0,
                      double a1, double w1, bool plain_first, double* out);
