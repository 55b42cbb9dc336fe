#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "chip_graph.h"

namespace model_v1 {

/// Breakdown of a two-qubit evaluation, per kind and per coupler id; empty unless asked for.
struct InternalStateTwoQubit {
    double T1_err = 0.0;
    double T2_err = 0.0;
    double pulse_distortion_err = 0.0;
    double XTalk_spectator = 0.0;
    double XTalk_parallel = 0.0;
    std::vector<double> coupler_err_list;
    std::vector<double> T1_err_list;
    std::vector<double> T2_err_list;
    std::vector<double> pulse_distortion_err_list;
    std::vector<double> XTalk_spectator_err_list;
    std::vector<double> XTalk_parallel_err_list;
};

/// Default parameters: [t1_weight, t2_weight, distortion_weight, unused, unused,
/// xtalk_amplitude, xtalk_width, xtalk_anharm_amplitude, xtalk_anharm_width].
extern const std::vector<double> TWO_QUBIT_DEFAULT_PARAMS;

/// Crosstalk of qubit `a` of the current gate with its idle spectators.
double self_coupler_xtalk(int32_t a, int32_t shifted, int32_t direct, double shifted_gate_freq,
                          double coupler_freq, const ChipError& chip, const ChipCoupler& coupler,
                          const double* xtalk_params);

/// Total two-qubit error of the active couplers of `chip` (T1, T2, pulse distortion, spectator
/// and parallel-gate crosstalk), with the breakdown when `detailed`. An empty `params` selects
/// the defaults; a non-empty list needs at least 9 entries (std::invalid_argument otherwise).
std::pair<double, InternalStateTwoQubit> twoq_err_model(const ChipError& chip,
                                                        const std::vector<double>& params,
                                                        bool detailed);

/// Mean two-qubit error of the process-wide chip with one frequency per coupler.
double loss_two_qubit(const std::vector<double>& freqs);

}  // namespace model_v1
