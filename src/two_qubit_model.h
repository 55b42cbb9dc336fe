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

/// The qubits of a gate: `shifted` takes the gate frequency minus its anharmonicity, `direct`
/// the gate frequency itself. Fixed by the two qubits' idle frequencies and ranges.
struct GateRoles {
    int32_t shifted = 0;
    int32_t direct = 0;
};
GateRoles gate_roles(int32_t q1, const ChipQubit& Q1, int32_t q2, const ChipQubit& Q2);

/// A gate qubit as its terms read it.
struct GateQubit {
    double frequency = 0.0;
    double anharm = 0.0;
    const AcSpectrumParam* spectrum = nullptr;
};

/// A coupler's own terms at gate frequency B, in the order the model adds them after the
/// T1 pair: t1 of the direct and shifted qubit, t2 likewise, pulse distortion.
struct GateTerms {
    double t1_d = 0.0;
    double t1_s = 0.0;
    double t2_d = 0.0;
    double t2_s = 0.0;
    double pd = 0.0;
};
/// `timed` selects the profiled term functions; the results are the same.
GateTerms gate_terms(const CouplerErrorModel& model, bool shifted_is_q1, const GateQubit& S,
                     const GateQubit& D, double B, double gate_time, const double* params,
                     bool timed);

/// Crosstalk of qubit `a` of the current gate with its idle spectators.
double self_coupler_xtalk(int32_t a, int32_t shifted, int32_t direct, double shifted_gate_freq,
                          double coupler_freq, const ChipError& chip, const ChipCoupler& coupler,
                          const double* xtalk_params);

/// The parameters a call with `params` uses: the defaults for an empty list. Throws the model's
/// std::invalid_argument for a non-empty list of fewer than 9.
const std::vector<double>& two_qubit_params(const std::vector<double>& params);

/// Total two-qubit error of the active couplers of `chip` (T1, T2, pulse distortion, spectator
/// and parallel-gate crosstalk), with the breakdown when `detailed`. An empty `params` selects
/// the defaults; a non-empty list needs at least 9 entries (std::invalid_argument otherwise).
std::pair<double, InternalStateTwoQubit> twoq_err_model(const ChipError& chip,
                                                        const std::vector<double>& params,
                                                        bool detailed);

/// Mean two-qubit error of the process-wide chip with one frequency per coupler.
double loss_two_qubit(const std::vector<double>& freqs);

}  // namespace model_v1
