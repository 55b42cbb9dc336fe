#include "two_qubit_model.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "error_reporting.h"
#include "module.h"

namespace model_v1 {

const std::vector<double> TWO_QUBIT_DEFAULT_PARAMS = {0.0004, 1e-7, 0.01, 1e-5, 0.01,
                                                      1.0,    10.0, 0.7,  10.0};

namespace {

/// Whether the model skips a coupler: it or one of its qubits is unused or unassigned. For a
/// used coupler, qubit1 and qubit2 are the two qubits its id numbers.
bool coupler_unusable(const ChipError& chip, const ChipCoupler& cp) {
    return !cp.used || chip.is_qubit_idx_unusable(cp.qubit1) ||
           chip.is_qubit_idx_unusable(cp.qubit2) || cp.frequency < 0;
}

/// The pulse-distortion term with the gate frequencies' flux phases already known.
double pulse_distortion_from_gate_phases(double phase_s, double idle_s, double phase_d,
                                         double idle_d, double weight,
                                         const AcSpectrumParam& spectrum_s,
                                         const AcSpectrumParam& spectrum_d) {
    const double a_s = phase_s / (spectrum_s.flux_scale * 3.141592653589793);
    const double b_s = freq2amp(idle_s, spectrum_s, false);
    const double a_d = phase_d / (spectrum_d.flux_scale * 3.141592653589793);
    const double b_d = freq2amp(idle_d, spectrum_d, false);
    return (std::fabs(a_d - b_d) + std::fabs(a_s - b_s)) * weight;
}

}  // namespace

GateRoles gate_roles(int32_t q1, const ChipQubit& Q1, int32_t q2, const ChipQubit& Q2) {
    // The higher qubit is shifted by its anharmonicity unless the lower qubit's range lies
    // entirely above the higher qubit's shifted top.
    const bool q1_hi = Q1.frequency > Q2.frequency;
    const int32_t hi = q1_hi ? q1 : q2;
    const int32_t lo = q1_hi ? q2 : q1;
    const ChipQubit& Qhi = q1_hi ? Q1 : Q2;
    const ChipQubit& Qlo = q1_hi ? Q2 : Q1;
    const bool lo_shifted = Qlo.freq_lower > Qhi.freq_upper + Qhi.anharm;
    return {lo_shifted ? lo : hi, lo_shifted ? hi : lo};
}

GateTerms gate_terms(const CouplerErrorModel& model, bool shifted_is_q1, const GateQubit& S,
                     const GateQubit& D, double B, double t, const double* p, bool timed) {
    const double g_s = B - S.anharm;
    const double g_d = B;
    const T1Error1q& t1_s_term = shifted_is_q1 ? model.t1_qubit1 : model.t1_qubit2;
    const T1Error1q& t1_d_term = shifted_is_q1 ? model.t1_qubit2 : model.t1_qubit1;
    const T2Error1q& t2_s_term = shifted_is_q1 ? model.t2_qubit1 : model.t2_qubit2;
    const T2Error1q& t2_d_term = shifted_is_q1 ? model.t2_qubit2 : model.t2_qubit1;
    GateTerms out;
    out.t1_s = timed ? t1_s_term.singq_T1_err(p[0], t, g_s) : t1_s_term.t1_value(p[0], t, g_s);
    out.t1_d = timed ? t1_d_term.singq_T1_err(p[0], t, g_d) : t1_d_term.t1_value(p[0], t, g_d);
    // The T2 terms find the flux phases of both gate frequencies; the pulse distortion reuses
    // them (amplitude = phase / (flux_scale * pi), as freq2amp computes it).
    double phase_s = 0.0, phase_d = 0.0;
    out.t2_s = timed ? t2_s_term.singq_T2_err(p[1], t, g_s, *S.spectrum, &phase_s)
                     : t2_s_term.t2_value(p[1], t, g_s, *S.spectrum, &phase_s);
    out.t2_d = timed ? t2_d_term.singq_T2_err(p[1], t, g_d, *D.spectrum, &phase_d)
                     : t2_d_term.t2_value(p[1], t, g_d, *D.spectrum, &phase_d);
    out.pd = t2_s_term.use_spectrum && t2_d_term.use_spectrum
                 ? pulse_distortion_from_gate_phases(phase_s, S.frequency, phase_d, D.frequency,
                                                     p[2], *S.spectrum, *D.spectrum)
                 : model.distortion_term.twoq_pulse_distortion_err(
                       {g_s, S.frequency}, {g_d, D.frequency}, p[2], *S.spectrum, *D.spectrum);
    return out;
}

double self_coupler_xtalk(int32_t a, int32_t shifted, int32_t direct, double shifted_gate_freq,
                          double coupler_freq, const ChipError& chip, const ChipCoupler& coupler,
                          const double* xtalk_params) {
    double f_a;
    if (a == direct) {
        f_a = coupler_freq;
    } else if (a == shifted) {
        f_a = shifted_gate_freq;
    } else {
        throw std::runtime_error("Unmatch qubit_idx in computing self_coupler_xtalk.");
    }
    const ChipQubit& qa = chip.qubits[static_cast<size_t>(a)];
    double sum = 0;
    const auto [row, col] = chip.qubit_idx_to_pos(a);
    for (const auto& [r, c] : chip.neighbors(row, col)) {
        const int32_t e = r * chip.W + c;
        if (e == shifted || e == direct || chip.is_qubit_idx_unusable(e)) {
            continue;
        }
        const ChipQubit& qe = chip.qubits[static_cast<size_t>(e)];
        sum += coupler.model.xtalk_term.twoq_xtalk_err(f_a, qe.frequency, xtalk_params, qa.anharm,
                                                       qe.anharm);
    }
    return sum;
}

const std::vector<double>& two_qubit_params(const std::vector<double>& params) {
    if (!params.empty() && params.size() < 9) {
        throw_invalid_argument(
            fmt::format("The two-qubit model reads 9 parameters: expected at least 9, got {}.",
                        params.size()),
            45, "src/two_qubit_model", "model_v1::twoq_err_model");
    }
    return params.empty() ? TWO_QUBIT_DEFAULT_PARAMS : params;
}

std::pair<double, InternalStateTwoQubit> twoq_err_model(const ChipError& chip,
                                                        const std::vector<double>& params,
                                                        bool detailed) {
    const std::vector<double>& p = two_qubit_params(params);
    const double* xtalk_params = p.data() + 5;
    InternalStateTwoQubit state;
    const size_t n = chip.couplers.size();
    if (detailed) {
        state.coupler_err_list.assign(n, 0.0);
        state.T1_err_list.assign(n, 0.0);
        state.T2_err_list.assign(n, 0.0);
        state.pulse_distortion_err_list.assign(n, 0.0);
        state.XTalk_spectator_err_list.assign(n, 0.0);
        state.XTalk_parallel_err_list.assign(n, 0.0);
    }
    double total = 0;
    for (size_t k = 0; k < n; ++k) {
        const ChipCoupler& cp = chip.couplers[k];
        if (coupler_unusable(chip, cp)) {
            continue;
        }
        const int32_t q1 = cp.qubit1, q2 = cp.qubit2;
        const double B = cp.frequency, t = cp.t_twoq;
        const ChipQubit& Q1 = chip.qubits[static_cast<size_t>(q1)];
        const ChipQubit& Q2 = chip.qubits[static_cast<size_t>(q2)];

        // Plain locals, not a structured binding: the lambda below captures `direct`, which
        // C++17 (and clang) allows only for variables.
        const GateRoles roles = gate_roles(q1, Q1, q2, Q2);
        const int32_t shifted = roles.shifted, direct = roles.direct;
        const ChipQubit& S = chip.qubits[static_cast<size_t>(shifted)];
        const ChipQubit& D = chip.qubits[static_cast<size_t>(direct)];
        const double g_s = B - S.anharm;
        const auto [t1_d, t1_s, t2_d, t2_s, pd] =
            gate_terms(cp.model, shifted == q1, {S.frequency, S.anharm, &S.ac_spectrum},
                       {D.frequency, D.anharm, &D.ac_spectrum}, B, t, p.data(), true);
        total += t1_d;
        total += t1_s;
        total += t2_d;
        total += t2_s;
        total += pd;
        if (detailed) {
            state.T1_err += t1_d + t1_s;
            state.T2_err += t2_d + t2_s;
            state.pulse_distortion_err += pd;
            state.T1_err_list[k] += t1_d + t1_s;
            state.T2_err_list[k] += t2_d + t2_s;
            state.pulse_distortion_err_list[k] += pd;
            state.coupler_err_list[k] += t1_d + t1_s + t2_d + t2_s + pd;
        }

        const double x1 = self_coupler_xtalk(q1, shifted, direct, g_s, B, chip, cp, xtalk_params);
        const double x2 = self_coupler_xtalk(q2, shifted, direct, g_s, B, chip, cp, xtalk_params);
        total += x1;
        total += x2;
        if (detailed) {
            state.XTalk_spectator += x1 + x2;
            state.XTalk_spectator_err_list[k] += x1 + x2;
            state.coupler_err_list[k] += x1 + x2;
        }

        const auto gate_freq = [&](int32_t a) { return a == direct ? B : g_s; };
        for (const int32_t nb : cp.neighbor_couplers) {
            if (nb < 0 || static_cast<size_t>(nb) >= n) {
                throw std::invalid_argument("Coupler_idx is invalid (out of range).");
            }
            const ChipCoupler& N = chip.couplers[static_cast<size_t>(nb)];
            if (coupler_unusable(chip, N)) {
                continue;
            }
            const int32_t m1 = N.qubit1, m2 = N.qubit2;
            const double f_N = N.frequency;
            const ChipQubit& M1 = chip.qubits[static_cast<size_t>(m1)];
            const ChipQubit& M2 = chip.qubits[static_cast<size_t>(m2)];
            const int32_t n_direct = M2.frequency > M1.frequency ? m1 : m2;
            const auto n_gate_freq = [&](int32_t m, const ChipQubit& M) {
                return m == n_direct ? f_N : f_N - M.anharm;
            };
            const std::pair<int32_t, int32_t> pairs[4] = {{q1, m1}, {q2, m1}, {q1, m2}, {q2, m2}};
            double terms[4];
            for (int i = 0; i < 4; ++i) {
                const auto [a, m] = pairs[i];
                const ChipQubit& A = a == q1 ? Q1 : Q2;
                const ChipQubit& M = m == m1 ? M1 : M2;
                terms[i] = std::abs(A.x - M.x) + std::abs(A.y - M.y) == 1
                               ? cp.model.xtalk_term.twoq_xtalk_err(gate_freq(a), n_gate_freq(m, M),
                                                                    xtalk_params, A.anharm, M.anharm)
                               : 0.0;
            }
            total += terms[0];
            total += terms[1];
            total += terms[2];
            total += terms[3];
            if (detailed) {
                const double px = terms[0] + terms[1] + terms[2] + terms[3];
                state.XTalk_parallel += px;
                state.XTalk_parallel_err_list[k] += px;
                state.coupler_err_list[k] += px;
            }
        }
    }
    return {total, std::move(state)};
}

double loss_two_qubit(const std::vector<double>& freqs) {
    ChipError& chip = Kestrine::get_chip();
    chip.assign_coupler_frequencies(freqs);
    return twoq_err_model(chip, {}, false).first / static_cast<double>(freqs.size());
}

}  // namespace model_v1
