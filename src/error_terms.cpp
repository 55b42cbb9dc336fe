/*
 * Computes the separate error terms of one- and two-qubit gates: crosstalk read from a table, sums
 * of Lorentzians, T1 and T2 decay, and pulse distortion. The singq_ methods open a profiler scope
 * and mostly delegate to an unprofiled _value method that does the arithmetic. Crosstalk is
 * prepared in steps: coefficients are resolved to cells on the table's first axis, and the cells
 * are then laid out as lanes. Both hold positions in the current table, so they must be resolved
 * again whenever the table or the coefficients change.
 */
#include "error_terms.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "error_reporting.h"
#include "profiler.h"

namespace {

// The residual term's message keeps the frame it has always had.
constexpr const char* CHIP_GRAPH_FILE = "src/chip_graph";

// One site per term, shared by all instances and overloads of it.
ProfilerSite xtalk_site("singq_xtalk_err");
ProfilerSite residual_site("singq_residual_error");
ProfilerSite t1_site("singq_T1_err");
ProfilerSite t2_site("singq_T2_err");

}  // namespace

// Casting a double outside the int32 range is undefined, so such values saturate. The bounds are
// exclusive and one beyond the range at the bottom because the cast drops the fraction:
// -2147483648.9 still becomes -2147483648. NaN fails every comparison and yields the minimum.
int32_t truncate_to_int32(double f) {
    if (f > -2147483649.0 && f < 2147483648.0) {
        return static_cast<int32_t>(f);
    }
    return f > 0 ? std::numeric_limits<int32_t>::max() : std::numeric_limits<int32_t>::min();
}

// `keys` must be ascending. A frequency between two keys takes the value of the higher one: with
// keys 4000 and 4010, 4003.7 truncates to 4003 and reads the entry of 4010. Beyond the last key,
// or where `values` is shorter, the result is 1.0.
double IsolatedErrorTable::isolated_error_at(double frequency) const {
    // Frequencies are compared by their integral part.
    const int32_t k = truncate_to_int32(frequency);
    auto it = std::lower_bound(keys.begin(), keys.end(), k);
    const size_t pos = static_cast<size_t>(it - keys.begin());
    if (it == keys.end() || pos >= values.size()) {
        return 1.0;
    }
    return values[pos];
}

// Without a table this refers to one shared empty interpolator, so callers need no null test.
const BilinearInterpolator& XTalkError1q::lookup_table() const {
    static const BilinearInterpolator empty;
    return table ? *table : empty;
}

double XTalkError1q::singq_xtalk_err(double scale, double detuning, double mu) const {
    ProfilerScope scope(xtalk_site);
    if (!xtalk_window_open(mu, detuning)) {
        return 0;
    }
    return scale * lookup_table()(mu, detuning);
}

double XTalkError1q::singq_xtalk_err(double scale, double detuning, const MuCell& cell) const {
    ProfilerScope scope(xtalk_site);
    // Most pairs are too weakly coupled or too far detuned to read the table.
    if (!xtalk_window_open(cell.mu, detuning)) {
        return 0;
    }
    return xtalk_term(lookup_table(), scale, detuning, cell);
}

// Applies neither the window test nor a profiler scope, so it matches singq_xtalk_err only where
// the window is open; the caller has to have checked that.
double XTalkError1q::xtalk_value(double scale, double detuning, const MuCell& cell) const {
    return xtalk_term(lookup_table(), scale, detuning, cell);
}

// Finds the interval with x[i] < u <= x[i + 1] on an ascending axis, and the weights of its two
// ends. For x = {0, 2, 4} and u = 2.5, i is 1, wx1 is 0.25 and wx0 is 0.75.
XTalkError1q::MuCell XTalkError1q::resolve_mu_cell(const std::vector<double>& x, double u) {
    MuCell cell;
    cell.mu = u;
    if (x.empty() || u < x.front() || u > x.back()) {
        cell.status = MuCell::OUT_OF_RANGE;
        return cell;
    }
    const auto it = std::lower_bound(x.begin(), x.end(), u);
    // A u equal to the first node has no node to its left, and NaN, which passes the range test
    // above, also ends here.
    if (it == x.begin() || it == x.end()) {
        cell.status = MuCell::NOT_FOUND;
        return cell;
    }
    const auto i = static_cast<size_t>(it - x.begin()) - 1;
    cell.i = static_cast<int32_t>(i);
    cell.wx1 = (u - x[i]) / (x[i + 1] - x[i]);
    cell.wx0 = (x[i + 1] - u) / (x[i + 1] - x[i]);
    return cell;
}

// Rebuilds `active` and `mu_cells` in step, so entry k of both describes the same qubit. `coef`
// must be at least as long as `qubit`, whose length bounds the loop.
void XTalkError1q::resolve_mu_cells(const CrosstalkCoefficients& coefficients, int32_t self,
                                    size_t n_qubits) {
    clear_cells();
    const BilinearInterpolator& t = lookup_table();
    // An upper bound, since the loop also drops pairs by index; the negated test counts NaN, which
    // the loop keeps too.
    const auto kept = static_cast<size_t>(std::count_if(
        coefficients.coef.begin(), coefficients.coef.end(), [](double u) { return !(u < 0.001); }));
    active.reserve(kept);
    mu_cells.reserve(kept);
    for (size_t k = 0; k < coefficients.qubit.size(); ++k) {
        const int32_t g = coefficients.qubit[k];
        const double u = coefficients.coef[k];
        // A coefficient below 0.001 gives +0.0 at every detuning without reading the table,
        // and so do the pairs the data does not name (coefficient 0): a sum that starts at
        // +0.0 never becomes -0.0, and adding +0.0 to it changes no bit, so leaving those
        // pairs out changes no total. The qubit itself and indices beyond the chip are never
        // evaluated.
        if (u < 0.001 || g == self || g < 0 || static_cast<size_t>(g) >= n_qubits) {
            continue;
        }
        active.push_back(g);
        mu_cells.push_back(resolve_mu_cell(t.x, u));
    }
    resolved = true;
    lay_out_lanes(self, n_qubits);
}

void XTalkError1q::lay_out_lanes(int32_t self, size_t n_qubits) {
    lanes = Lanes{};
    const BilinearInterpolator& t = lookup_table();
    const auto ny = static_cast<int64_t>(t.y.size());
    // Offsets are stored as int32, so a grid with more entries than that can index gets no lanes,
    // and `ready` is not set.
    if (!table || static_cast<int64_t>(t.x.size()) * ny > std::numeric_limits<int32_t>::max()) {
        return;
    }
    for (size_t k = 0; k < active.size() && k < mu_cells.size(); ++k) {
        const int32_t g = active[k];
        // The other qubit's own coefficient and indices beyond the chip are never looked up.
        if (g == self || g < 0 || static_cast<size_t>(g) >= n_qubits) {
            continue;
        }
        const MuCell& cell = mu_cells[k];
        lanes.qubit.push_back(g);
        // The offset is where row i starts in a grid of ny values per row: i = 3 with ny = 50
        // gives 150. -1 marks a cell that has no interval.
        lanes.offset.push_back(cell.status == MuCell::OK ? static_cast<int32_t>(cell.i * ny) : -1);
        lanes.wx1.push_back(cell.wx1);
        lanes.wx0.push_back(cell.wx0);
    }
    // Fills the last block so that lanes can be taken in whole blocks. Padding is recognised by
    // qubit -1, and its offset 0 keeps it distinct from a cell without an interval.
    while (lanes.qubit.size() % Lanes::LANE_BLOCK != 0) {
        lanes.qubit.push_back(-1);
        lanes.offset.push_back(0);
        lanes.wx1.push_back(0.0);
        lanes.wx0.push_back(0.0);
    }
    lanes.ready = true;
}

void XTalkError1q::clear_cells() {
    active.clear();
    mu_cells.clear();
    resolved = false;
    lanes = Lanes{};
}

// Pairs outside the row are dropped, a qubit named twice keeps its last value, and a negative size
// gives an empty row. Size 4 with the pair (2, 0.5) gives {0, 0, 0.5, 0}.
std::vector<double> CrosstalkCoefficients::dense() const {
    std::vector<double> row(static_cast<size_t>(std::max(size, 0)), 0.0);
    for (size_t k = 0; k < qubit.size() && k < coef.size(); ++k) {
        if (qubit[k] >= 0 && qubit[k] < size) {
            row[static_cast<size_t>(qubit[k])] = coef[k];
        }
    }
    return row;
}

double ResidualError1q::singq_residual_error(double amplitude, double width, double f_other,
                                             double f_self, double anharm_other,
                                             double anharm_self) const {
    ProfilerScope scope(residual_site);
    return residual_value(amplitude, width, f_other, f_self, anharm_other, anharm_self);
}

double ResidualError1q::residual_value(double amplitude, double width, double f_other,
                                       double f_self, double anharm_other, double anharm_self) {
    const double l1 = lorentzian(f_other + anharm_other, f_self, amplitude, width);
    const double l2 = lorentzian(f_other, f_self, amplitude, width);
    const double l3 = lorentzian(f_other, f_self + anharm_self, amplitude, width);
    // Keep this grouping: floating-point addition is not associative, and another order can change
    // the last bits.
    const double total = l3 + (l1 + l2);
    if (total < 0) {
        throw_runtime_error(fmt::format("error = {}", total), 117, CHIP_GRAPH_FILE,
                            "ResidualError1q::singq_residual_error");
    }
    return total;
}

double T1Error1q::singq_T1_err(double weight, double gate_time, double frequency) const {
    ProfilerScope scope(t1_site);
    return t1_value(weight, gate_time, frequency);
}

// The error is the weighted gate time over T1: weight 1, time 30 and T1 30000 give 0.001. A
// negative ratio gets the same fallback as a missing T1.
double T1Error1q::t1_value(double weight, double gate_time, double frequency) const {
    double t1;
    // Outside the T1 table (or NaN) the interpolator has no value: fixed fallback.
    if (!curve.try_eval(frequency, t1)) {
        return 0.0005;
    }
    const double e = (weight * gate_time) / t1;
    if (e < 0) {
        return 0.0005;
    }
    return e;
}

double T2Error1q::singq_T2_err(double weight, double gate_time, double frequency,
                               const AcSpectrumParam& spectrum) const {
    return singq_T2_err(weight, gate_time, frequency, spectrum, nullptr);
}

double T2Error1q::singq_T2_err(double weight, double gate_time, double frequency,
                               const AcSpectrumParam& spectrum, double* phase) const {
    ProfilerScope scope(t2_site);
    return t2_value(weight, gate_time, frequency, spectrum, phase);
}

// Without the spectrum, the spline's value is scaled by the weighted time and `phase` is left
// unwritten, so callers must not read it then.
double T2Error1q::t2_value(double weight, double gate_time, double frequency,
                           const AcSpectrumParam& spectrum, double* phase) const {
    const double wt = weight * gate_time;
    if (!use_spectrum) {
        return spline(frequency) * wt;
    }
    const double phi1 = freq2amp(frequency, spectrum, true);
    if (phase != nullptr) {
        *phase = phi1;
    }
    // Backward difference over a step of 0.01: phi1 = 0.302 and phi0 = 0.300 give a slope of 0.2,
    // hence e = 5 * wt.
    const double phi0 = freq2amp(frequency - 0.01, spectrum, true);
    const double slope = std::fabs(phi1 - phi0) / 0.01;
    const double e = wt * (1.0 / slope);
    // Besides a NaN from the spectrum, this catches a zero wt on a flat spectrum, where 0 is
    // multiplied by infinity.
    if (std::isnan(e)) {
        return 0.0005;
    }
    return e;
}

// `p` must point to four values: the first two shape the direct resonance, the last two are shared
// by both resonances shifted by an anharmonicity.
double XTalkError2q::twoq_xtalk_err(double f_a, double f_b, const double* p, double anharm_a,
                                    double anharm_b) const {
    const double l1 = lorentzian(f_a, f_b, p[0], p[1]);
    const double l2 = lorentzian(f_a + anharm_a, f_b, p[2], p[3]);
    const double l3 = lorentzian(f_a, f_b + anharm_b, p[2], p[3]);
    return l3 + (l1 + l2);
}

// Bit i is set when pair i lies at grid distance exactly 1. With a1 = (0,0), a2 = (0,1), b1 =
// (1,0) and b2 = (1,1), only pairs 0 and 3 touch, giving 9. Equal positions have distance 0 and
// set no bit.
uint8_t adjacent_pairs(std::pair<int32_t, int32_t> a1, std::pair<int32_t, int32_t> a2,
                       std::pair<int32_t, int32_t> b1, std::pair<int32_t, int32_t> b2) {
    const std::pair<int32_t, int32_t>* pairs[4][2] = {
        {&a1, &b1}, {&a2, &b1}, {&a1, &b2}, {&a2, &b2}};
    unsigned bits = 0;
    for (unsigned i = 0; i < 4; ++i) {
        const auto& [a, b] = pairs[i];
        // In 64 bits: no position overflows the difference.
        const int64_t d = std::abs(int64_t{a->first} - b->first) +
                          std::abs(int64_t{a->second} - b->second);
        bits |= (d == 1 ? 1u : 0u) << i;
    }
    return static_cast<uint8_t>(bits);
}

// Adds the amplitude change between the two frequencies of each pair, each on its own spectrum;
// the order within a pair does not matter.
double PulseDistortionError2q::twoq_pulse_distortion_err(std::pair<double, double> shifted,
                                                         std::pair<double, double> direct,
                                                         double weight,
                                                         const AcSpectrumParam& spectrum_shifted,
                                                         const AcSpectrumParam& spectrum_direct) const {
    const double a_s = freq2amp(shifted.first, spectrum_shifted, false);
    const double b_s = freq2amp(shifted.second, spectrum_shifted, false);
    const double a_d = freq2amp(direct.first, spectrum_direct, false);
    const double b_d = freq2amp(direct.second, spectrum_direct, false);
    return (std::fabs(a_d - b_d) + std::fabs(a_s - b_s)) * weight;
}

// The list must be ascending. Here the frequency is rounded, not truncated as in
// isolated_error_at: 4999.5 matches 5000.
bool frequency_is_allowed(const std::vector<int32_t>& allow_freq_int, double frequency) {
    // Rounded, and saturated to 32 bits like the integral allowed frequencies themselves.
    const int32_t key = truncate_to_int32(std::round(frequency));
    auto it = std::lower_bound(allow_freq_int.begin(), allow_freq_int.end(), key);
    return it != allow_freq_int.end() && *it == key;
}
