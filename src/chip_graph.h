#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <rapidjson/document.h>

#include "error_terms.h"
#include "interpolation.h"
#include "reload_counter.h"
#include "spectrum.h"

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
    /// The crosstalk coefficients the qubit's data names, with the length of the dense row
    /// (max(72, qubits of the chip) after a load, 0 before).
    CrosstalkCoefficients xy_crosstalk_coef;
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
    /// The coefficients as one dense row by qubit index, 0.0 where the data names none.
    std::vector<double> xy_crosstalk_row() const { return xy_crosstalk_coef.dense(); }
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
    ReloadCounter generation = 0;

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
    /// Lays out, for evaluation in lanes, every qubit's crosstalk lanes and every coupler's
    /// adjacent pairs (from its neighbour list, up to an entry out of range), as assembly does.
    void lay_out_lanes();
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
