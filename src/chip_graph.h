#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "interpolation.h"
#include "spectrum.h"

/// Isolated (single-qubit gate) error per allowed frequency, keys ascending.
struct IsolatedErrorTable {
    std::vector<int32_t> keys;
    std::vector<double> values;

    /// Value of the first key not below trunc(f); 1.0 when every key is below it.
    double isolated_error_at(double frequency) const;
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
    /// Cell of the coefficient towards each other qubit, by qubit index.
    std::vector<MuCell> mu_cells;
    /// Indices of the qubits whose coefficient is not below 0.001, ascending: the only pairs
    /// whose term can differ from 0.
    std::vector<int32_t> active;

    /// scale * table(mu, detuning) inside the simulated window, else 0.
    double singq_xtalk_err(double scale, double detuning, double mu) const;
    /// The value of a resolved cell looked up in `t`, without the profiler scope.
    static double xtalk_term(const BilinearInterpolator& t, double scale, double detuning,
                             const MuCell& cell);
    /// The cell of coefficient `mu` on the mu axis `x`.
    static MuCell resolve_mu_cell(const std::vector<double>& x, double mu);
    /// The same value for the coefficient of a resolved cell.
    double singq_xtalk_err(double scale, double detuning, const MuCell& cell) const;
    /// That value without the profiler scope.
    double xtalk_value(double scale, double detuning, const MuCell& cell) const;
    /// Resolves the cells of the given coefficients against `table`.
    void resolve_mu_cells(const std::vector<double>& coefficients);
};

/// Residual coupling to a neighbour: three Lorentzian collision lines.
struct ResidualError1q {
    double singq_residual_error(double amplitude, double width, double f_other, double f_self,
                                double anharm_other, double anharm_self) const;
    /// The same value without the profiler scope.
    static double residual_value(double amplitude, double width, double f_other, double f_self,
                                 double anharm_other, double anharm_self);
};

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
    double twoq_xtalk_err(double f_a, double f_b, const double* xtalk_params, double anharm_a,
                          double anharm_b) const;
};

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

struct ChipQubit {
    bool used = false;
    int32_t x = 0;
    int32_t y = 0;
    /// n of the qubit's name q{n} (its index + 1), written with x and y by a load; 0 before.
    int32_t number = 0;
    double frequency = 0.0;
    double t_sq = 0.0;
    double anharm = 0.0;
    std::vector<double> allow_freq;
    std::vector<double> isolated_error;
    std::vector<int32_t> allow_freq_int;
    AcSpectrumParam ac_spectrum;
    std::vector<double> t1_freq;
    std::vector<double> t1_t1;
    std::vector<double> xy_crosstalk;
    NodeErrorModel model;
    double freq_lower = 0.0;
    double freq_upper = 0.0;
    /// Node assembly has counted this qubit since a load last read its entry.
    bool assembled = false;
    /// Whether allow_freq and isolated_error are in ascending (assembled) order: a load that
    /// reads a list clears its flag, and assembly reverses only a list whose flag is clear, so
    /// a repeated assembly never reverses a list back.
    bool allow_freq_ascending = false;
    bool isolated_error_ascending = false;

    void assign_frequency(double value);
    /// Sets the frequency to allow_freq[round((n - 1) * position)]. Throws std::invalid_argument
    /// (frequency unchanged) when that index is outside the list.
    void assign_frequency_on_range(double position);
    /// Whether round(frequency) is one of allow_freq_int.
    bool is_allowed_frequency() const;
};

struct ChipCoupler {
    bool used = false;
    int32_t qubit1 = 0;
    int32_t qubit2 = 0;
    int32_t coupler_id = 0;
    std::vector<int32_t> neighbor_couplers;
    int32_t direction = 0;
    int32_t pos_row = 0;
    int32_t pos_col = 0;
    double t_twoq = 0.0;
    double frequency = 0.0;
    CouplerErrorModel model;

    void assign_frequency(double value);
};

/// Up to four grid positions, in the fixed order of a neighbourhood query.
struct NeighborList {
    int32_t count = 0;
    std::pair<int32_t, int32_t> pos[4];

    const std::pair<int32_t, int32_t>* begin() const { return pos; }
    const std::pair<int32_t, int32_t>* end() const { return pos + count; }
};

/// The chip graph: qubits on an H x W grid, a coupler between every pair of grid neighbours.
struct ChipError {
    int32_t H = 0;
    int32_t W = 0;
    std::vector<ChipQubit> qubits;
    std::vector<ChipCoupler> couplers;
    int32_t n_available_qubits = 0;
    int32_t n_available_couplers = 0;
    std::vector<std::vector<double>> xy_crosstalk;
    std::vector<std::vector<std::vector<double>>> error_arr;
    std::vector<double> alpha_list;
    std::vector<double> mu_list;
    std::vector<double> detune_list;
    /// Crosstalk table of each alpha_list slice, built by the first node assembled with it and
    /// shared by the others; emptied whenever the simulation data is read again.
    std::vector<std::shared_ptr<const BilinearInterpolator>> xtalk_tables;
    /// Counts every load and assembly step, so that whatever copied the chip's model can tell
    /// that it changed since.
    uint64_t generation = 0;

    /// Throws std::length_error for a grid without rows or columns or with more records than
    /// 32-bit indices can number.
    ChipError(int32_t rows, int32_t cols);

    // Grid and numbering. The unchecked queries compute in 64 bits, so no argument overflows.
    int64_t qubit_idx(int32_t row, int32_t col) const;
    int64_t qubit_name_idx(int32_t row, int32_t col) const;
    std::pair<int32_t, int32_t> qubit_idx_to_pos(int32_t idx) const;
    bool check_available_qubit_pos(int64_t row, int64_t col) const {
        return row >= 0 && row < H && col >= 0 && col < W;
    }
    NeighborList neighbors(int32_t row, int32_t col) const;
    NeighborList neighbors_distance_sqrt2(int32_t row, int32_t col) const;
    NeighborList neighbors_distance_2(int32_t row, int32_t col) const;
    std::vector<std::pair<int32_t, int32_t>> get_neighbors(int32_t row, int32_t col) const;
    std::vector<std::pair<int32_t, int32_t>> get_neighbors_distance_sqrt2(int32_t row,
                                                                          int32_t col) const;
    std::vector<std::pair<int32_t, int32_t>> get_neighbors_distance_2(int32_t row,
                                                                      int32_t col) const;
    int64_t get_distance(int32_t idx_a, int32_t idx_b) const;
    int32_t from_qubits_to_coupler_idx(int32_t idx_a, int32_t idx_b) const;
    std::pair<int32_t, int32_t> from_coupler_idx_to_qubits(int32_t coupler_idx) const;
    bool check_available_coupler_pos(int32_t direction, int32_t prow, int32_t col) const;
    int32_t coupler_pos_to_coupler_id(int32_t direction, int32_t prow, int32_t col) const;
    bool is_coupler_unusable(int32_t coupler_idx) const;
    bool is_coupler_unusable(int32_t q1, int32_t q2, int32_t coupler_idx) const;

    // Loading.
    void load_file(const std::string& qubit_data_path, const std::string& xtalk_sim_path);
    /// load_file with the two documents given as JSON text instead of paths: the same progress
    /// lines, number reading and errors, a text that is not JSON raising the framed
    /// std::invalid_argument "Unable to parse qubit_data (...)" (or xtalk_sim).
    void load_data(const std::string& qubit_data, const std::string& xtalk_sim);
    /// The steps of a load, each document read into a fresh document by its function.
    void load_documents(const std::function<void(rapidjson::Document&)>& read_qubit_data,
                        const std::function<void(rapidjson::Document&)>& read_xtalk_sim);
    void _read_file_to_json(const std::string& path, rapidjson::Document& doc);
    void _load_qubit_data(const rapidjson::Document& doc);
    void _load_xy_crosstalk_sim_data(const rapidjson::Document& doc);

    // Assembly.
    void assemble_nodes();
    void _assemble_node(int32_t row, int32_t col);
    void assemble_couplers();
    void _assemble_coupler(int32_t coupler_idx);
    std::vector<int32_t> get_neighbor_couplers(int32_t coupler_idx) const;

    // Frequency assignment.
    void initialize_all_qubits();
    std::vector<std::pair<int32_t, int32_t>> list_all_unallocated_qubits() const;
    std::vector<std::pair<int32_t, int32_t>> list_all_allocated_qubits() const;
    void assign_qubit_frequencies(const std::vector<double>& values);
    void assign_qubit_frequencies_full(const std::vector<double>& values);
    void assign_qubit_frequencies_with_ranges(const std::vector<double>& positions);
    void assign_qubit_frequencies_by_idx_dict(const std::map<int32_t, double>& values);
    void assign_qubit_frequencies_by_pair_dict(
        const std::map<std::pair<int32_t, int32_t>, double>& values);
    std::vector<std::pair<double, double>> list_qubit_freq_ranges() const;
    void initialize_all_couplers();
    std::vector<int32_t> list_all_unallocated_couplers() const;
    std::vector<int32_t> list_all_allocated_couplers() const;
    void assign_coupler_frequencies(const std::vector<double>& values);
    void assign_coupler_frequencies_by_idx_dict(const std::map<int32_t, double>& values);
    void assign_coupler_frequencies_by_pair_dict(
        const std::map<std::pair<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>>,
                       double>& values);
    bool is_qubit_unusable(int32_t x, int32_t y) const { return is_qubit_idx_unusable(x * W + y); }
    bool is_qubit_idx_unusable(int32_t idx) const {
        const ChipQubit& q = qubits[static_cast<size_t>(idx)];
        return !(q.used && q.frequency >= 0);
    }

    /// Number of used qubits, the length the single-qubit losses expect.
    int32_t count_used_qubits() const;
};
