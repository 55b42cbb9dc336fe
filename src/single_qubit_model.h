#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "chip_graph.h"

namespace model_v1 {

/// Breakdown of a single-qubit evaluation; empty lists and zero sums unless asked for.
struct InternalStateSingleQubit {
    double isolated_err = 0.0;
    double XTalk_err = 0.0;
    double Residual_err = 0.0;
    double allocate_fail_err = 0.0;
    std::vector<double> qubit_err_list;
    std::vector<double> isolated_err_list;
    std::vector<std::map<int32_t, double>> XTalk_err_list;
    std::vector<std::map<int32_t, double>> NN_residual_err_list;
    std::vector<std::map<int32_t, double>> NNN_residual_err_list;
    std::vector<double> allocate_fail_err_list;
};

/// Default parameters: [unused, unused, xtalk_scale, nn_amplitude, nn_width, unused,
/// nnn_amplitude, nnn_width].
extern const std::vector<double> SINGLE_QUBIT_DEFAULT_PARAMS;

/// The parameters a call with `params` uses: the defaults for an empty list. Throws the model's
/// std::invalid_argument for a non-empty list of fewer than 8.
const std::vector<double>& single_qubit_params(const std::vector<double>& params);

/// Total single-qubit error of the usable qubits of `chip` (allowed-frequency penalty, isolated
/// error, XY crosstalk of every ordered pair, residual coupling to nearest and next-nearest
/// neighbours), with the breakdown when `detailed`. An empty `params` selects the defaults; a
/// non-empty list needs at least 8 entries (std::invalid_argument otherwise).
std::pair<double, InternalStateSingleQubit> single_err_model(const ChipError& chip,
                                                             const std::vector<double>& params,
                                                             bool detailed);

/// Mean single-qubit error of the process-wide chip with one frequency per used qubit.
double loss_single_qubit(const std::vector<double>& frequencies);
/// The same with one position in [0, 1] along each used qubit's allowed list.
double loss_single_qubit_on_range(const std::vector<double>& positions);
/// Baseline: frequencies drawn uniformly inside each used qubit's allowed range.
double random_loss_single_qubit();
/// Baseline: frequencies drawn uniformly among each used qubit's allowed frequencies.
double random_allow_freq_loss_single_qubit();

/// The generator of the random losses, seeded once from the random device.
std::mt19937& loss_rng();
/// Seeds that generator with one 32-bit value, as std::mt19937(seed) is seeded, so that the
/// random losses draw the same sequence in any process.
void seed_random_losses(uint32_t seed);

}  // namespace model_v1
