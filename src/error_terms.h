#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "interpolation.h"
#include "spectrum.h"

// The error terms of the two models: each holder keeps what its term reads and computes it. The
// chip's records own one holder of each kind per qubit and per coupler.

/// f truncated toward zero to 32 bits; values beyond (and NaN) saturate to the nearer end.
int32_t truncate_to_int32(double f);

/// Isolated (single-qubit gate) error per allowed frequency, keys ascending.
struct IsolatedErrorTable {
    std::vector<int32_t> keys;
    std::vector<double> values;

    /// Value of the first key not below trunc(f); 1.0 when every key is below it.
    double isolated_error_at(double frequency) const;
};

/// A qubit's XY-crosstalk coefficients as its data names them: the other qubits' indices,
/// ascending, each with its coefficient, standing for a dense row of `size` entries that holds
/// 0.0 wherever no index is listed (a coefficient of +0.0 need not be listed).
struct CrosstalkCoefficients {
    std::vector<int32_t> qubit;
    std::vector<double> coef;
    int32_t size = 0;

    /// The dense row: `size` entries, coef[k] at index qubit[k], 0.0 elsewhere.
    std::vector<double> dense() const;
};

/// XY-crosstalk error charged to a qubit for another qubit, from the simulation table.
struct XTalkError1q {
    /// The chip's table over mu_list x detune_list for this qubit's anharmonicity: immutable,
    /// shared by every qubit of the chip whose anharmonicity selects the same slice. Null until
    /// the qubit is assembled.
    std::shared_ptr<const BilinearInterpolator> table;
    double anharm = 0.0;

    /// The table, or an empty one (which rejects every lookup) before assembly.
    const BilinearInterpolator& lookup_table() const;

    /// A crosstalk coefficient's cell on the mu axis, resolved once at assembly: the same
    /// index and weights the interpolation computes, or the error it raises.
    struct MuCell {
        enum Status : int32_t { OK, OUT_OF_RANGE, NOT_FOUND };
        double mu = 0.0;
        double wx1 = 0.0;
        double wx0 = 0.0;
        int32_t i = 0;
        Status status = OK;
    };
    /// The other qubits of the chip whose coefficient is not below 0.001, ascending: the only
    /// pairs whose term can be anything but +0.0 (or raise). Every other pair is left out.
    std::vector<int32_t> active;
    /// The cell of each pair of `active`, in the same order.
    std::vector<MuCell> mu_cells;
    /// Whether the cells were resolved from the qubit's current coefficients: a load that
    /// replaces the coefficients clears them until the next assembly.
    bool resolved = false;

    /// The active pairs towards the other qubits of the chip, in the order of `active`, laid out
    /// for lookups in SIMD lanes and padded with empty lanes to a multiple of LANE_BLOCK.
    struct Lanes {
        static constexpr size_t LANE_BLOCK = 4;
        /// The other qubit, -1 for a padding lane.
        std::vector<int32_t> qubit;
        /// Offset of the cell's lower row in the table's z_flat; -1 for a cell that raises.
        std::vector<int32_t> offset;
        std::vector<double> wx1;
        std::vector<double> wx0;
        /// Whether the lanes hold the active pairs: false when no table is set or its offsets
        /// exceed 32 bits.
        bool ready = false;
    };
    Lanes lanes;

    /// scale * table(mu, detuning) inside the simulated window, else 0.
    double singq_xtalk_err(double scale, double detuning, double mu) const;
    /// The value of a resolved cell looked up in `t`, without the profiler scope (inline below:
    /// the evaluators call it for every candidate).
    static double xtalk_term(const BilinearInterpolator& t, double scale, double detuning,
                             const MuCell& cell);
    /// The cell of coefficient `mu` on the mu axis `x`.
    static MuCell resolve_mu_cell(const std::vector<double>& x, double mu);
    /// The same value for the coefficient of a resolved cell.
    double singq_xtalk_err(double scale, double detuning, const MuCell& cell) const;
    /// That value without the profiler scope.
    double xtalk_value(double scale, double detuning, const MuCell& cell) const;
    /// Resolves against `table` the cells of the coefficients of qubit `self` towards the other
    /// qubits of a chip of `n_qubits` qubits, and lays out their lanes.
    void resolve_mu_cells(const CrosstalkCoefficients& coefficients, int32_t self,
                          size_t n_qubits);
    /// Lays out the lanes of the resolved cells and active pairs of qubit `self` on a chip of
    /// `n_qubits` qubits.
    void lay_out_lanes(int32_t self, size_t n_qubits);
    /// Forgets the resolved cells, the active pairs and their lanes.
    void clear_cells();
};

/// Residual coupling to a neighbour: three Lorentzian collision lines.
struct ResidualError1q {
    double singq_residual_error(double amplitude, double width, double f_other, double f_self,
                                double anharm_other, double anharm_self) const;
    /// The same value without the profiler scope.
    static double residual_value(double amplitude, double width, double f_other, double f_self,
                                 double anharm_other, double anharm_self);
};

/// Whether a crosstalk term is looked up in the table: coefficients from 0.001 up, detunings in
/// (-499.9999, 299.9999]. NaN passes, so that the table rejects it.
inline bool xtalk_window_open(double mu, double detuning) {
    return !(mu < 0.001) && !(detuning > 299.9999) && !(detuning <= -499.9999);
}

inline double XTalkError1q::xtalk_term(const BilinearInterpolator& t, double scale,
                                       double detuning, const MuCell& cell) {
    if (!xtalk_window_open(cell.mu, detuning)) {
        return 0;
    }
    // The interpolation of table(mu, detuning) with its mu-axis half done at assembly; the
    // arithmetic and its order are those of BilinearInterpolator::operator().
    if (cell.status == MuCell::OUT_OF_RANGE) {
        throw_runtime_error_cold("Interpolation value out of range.");
    }
    if (cell.status == MuCell::NOT_FOUND) {
        throw_runtime_error_cold("Interval not found.");
    }
    const std::vector<double>& y = t.y;
    const int32_t j = t.find_interval_y(detuning);
    const double wy1 = (detuning - y[j]) / (y[j + 1] - y[j]);
    const double wy0 = (y[j + 1] - detuning) / (y[j + 1] - y[j]);
    // Rows i and i + 1 of z.
    const double* z0 = t.z_flat().data() + static_cast<size_t>(cell.i) * y.size();
    const double* z1 = z0 + y.size();
    const double wx1 = cell.wx1, wx0 = cell.wx0;
    return scale * (wy1 * (wx1 * z1[j + 1] + wx0 * z0[j + 1]) + (wx1 * z1[j] + wx0 * z0[j]) * wy0);
}

/// Energy relaxation of one qubit during a two-qubit gate.
struct T1Error1q {
    std::vector<double> freqs;
    std::vector<double> t1s;
    LinearInterpolator curve;

    /// weight * gate_time / T1(frequency); 0.0005 outside the T1 table or for a negative value.
    double singq_T1_err(double weight, double gate_time, double frequency) const;
    /// The same value without the profiler scope.
    double t1_value(double weight, double gate_time, double frequency) const;
};

/// Dephasing of one qubit during a two-qubit gate.
struct T2Error1q {
    std::vector<double> x;
    std::vector<double> y;
    bool use_spectrum = false;
    CubicSpline spline;

    /// weight * gate_time divided by the flux-phase slope of the spectrum (backward difference
    /// of 0.01), or the tabulated curve; 0.0005 when that is NaN.
    double singq_T2_err(double weight, double gate_time, double frequency,
                        const AcSpectrumParam& spectrum) const;
    /// The same, also storing the flux phase at `frequency` in `phase` when the term is taken
    /// from the spectrum.
    double singq_T2_err(double weight, double gate_time, double frequency,
                        const AcSpectrumParam& spectrum, double* phase) const;
    /// The same value without the profiler scope.
    double t2_value(double weight, double gate_time, double frequency,
                    const AcSpectrumParam& spectrum, double* phase) const;
};

/// Carries the crosstalk term of a two-qubit gate with its spectators and parallel gates.
struct XTalkError2q {
    /// The qubit pairs of the gate and of each coupler in its neighbour list, laid out at
    /// assembly: per entry of that list, bit i set when pair i of (qubit1, m1), (qubit2, m1),
    /// (qubit1, m2), (qubit2, m2) lies at grid distance 1 (m1, m2 that coupler's qubits).
    std::vector<uint8_t> adjacent_pairs;
    /// The chip's generation when the pairs were laid out: they serve while it is current.
    uint64_t pairs_generation = 0;

    double twoq_xtalk_err(double f_a, double f_b, const double* xtalk_params, double anharm_a,
                          double anharm_b) const;
};

/// The bits of XTalkError2q::adjacent_pairs for a gate on qubits at grid positions (row, col)
/// a1, a2 and a coupler on b1, b2.
uint8_t adjacent_pairs(std::pair<int32_t, int32_t> a1, std::pair<int32_t, int32_t> a2,
                       std::pair<int32_t, int32_t> b1, std::pair<int32_t, int32_t> b2);

/// Carries the flux pulse-distortion term of a two-qubit gate.
struct PulseDistortionError2q {
    double twoq_pulse_distortion_err(std::pair<double, double> shifted,
                                     std::pair<double, double> direct, double weight,
                                     const AcSpectrumParam& spectrum_shifted,
                                     const AcSpectrumParam& spectrum_direct) const;
};

struct NodeErrorModel {
    IsolatedErrorTable isolated;
    XTalkError1q xtalk;
    ResidualError1q residual;
};

struct CouplerErrorModel {
    T1Error1q t1_qubit1;
    T1Error1q t1_qubit2;
    T2Error1q t2_qubit1;
    T2Error1q t2_qubit2;
    XTalkError2q xtalk_term;
    PulseDistortionError2q distortion_term;
};

/// Whether round(frequency) is one of the ascending integral allowed frequencies.
bool frequency_is_allowed(const std::vector<int32_t>& allow_freq_int, double frequency);
