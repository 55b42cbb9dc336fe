#include "two_qubit_model.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "error_reporting.h"
#include "module.h"
#include "profiler.h"
#include "simd_terms.h"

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

/// freq2amp of a gate qubit's idle frequency, taken from its slot when an earlier gate of the
/// evaluation computed it. (A value that raised was never stored: the evaluation stopped.)
double idle_amplitude(const GateQubit& q) {
    if (q.idle_amplitude == nullptr) {
        return freq2amp(q.frequency, *q.spectrum, false);
    }
    if (!q.idle_amplitude->has_value()) {
        *q.idle_amplitude = freq2amp(q.frequency, *q.spectrum, false);
    }
    return **q.idle_amplitude;
}

/// The pulse-distortion term with the gate frequencies' flux phases already known.
double pulse_distortion_from_gate_phases(double phase_s, const GateQubit& S, double phase_d,
                                         const GateQubit& D, double weight) {
    const double a_s = phase_s / (S.spectrum->flux_scale * 3.141592653589793);
    const double b_s = idle_amplitude(S);
    const double a_d = phase_d / (D.spectrum->flux_scale * 3.141592653589793);
    const double b_d = idle_amplitude(D);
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
                 ? pulse_distortion_from_gate_phases(phase_s, S, phase_d, D, p[2])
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

namespace {

/// A coupler's gate as one evaluation meets it; `usable` false for a coupler the model skips.
struct Gate {
    bool usable = false;
    int32_t shifted = 0;
    int32_t direct = 0;
    double shifted_freq = 0.0;  ///< B minus the shifted qubit's anharmonicity
    /// The gate frequencies of qubit1 and qubit2 as neighbouring gates see them: by frequency
    /// order alone, without the range test of the roles.
    double seen[2] = {0.0, 0.0};

    /// The gate frequency of qubit a of this coupler.
    double freq_of(int32_t a, double B) const { return a == direct ? B : shifted_freq; }
};

/// The gate of each coupler of `chip`.
void find_gates(const ChipError& chip, std::vector<Gate>& gates) {
    gates.assign(chip.couplers.size(), Gate{});
    for (size_t k = 0; k < gates.size(); ++k) {
        const ChipCoupler& cp = chip.couplers[k];
        if (coupler_unusable(chip, cp)) {
            continue;
        }
        const ChipQubit& Q1 = chip.qubits[static_cast<size_t>(cp.qubit1)];
        const ChipQubit& Q2 = chip.qubits[static_cast<size_t>(cp.qubit2)];
        Gate& gate = gates[k];
        const auto [shifted, direct] = gate_roles(cp.qubit1, Q1, cp.qubit2, Q2);
        gate.usable = true;
        gate.shifted = shifted;
        gate.direct = direct;
        gate.shifted_freq = cp.frequency - chip.qubits[static_cast<size_t>(shifted)].anharm;
        const bool q1_direct = Q2.frequency > Q1.frequency;
        gate.seen[0] = q1_direct ? cp.frequency : cp.frequency - Q1.anharm;
        gate.seen[1] = q1_direct ? cp.frequency - Q2.anharm : cp.frequency;
    }
}

/// The crosstalk lines of every usable coupler, computed in lanes before the walk adds them:
/// per coupler the spectators of qubit1, those of qubit2, then the adjacent qubit pairs of its
/// usable neighbour couplers, in the model's order.
struct CouplerLines {
    /// Where a coupler's lines lie: spectators of qubit1 in [s1, s2), of qubit2 in [s2, par),
    /// parallel pairs in [par, end).
    struct Span {
        uint32_t s1 = 0;
        uint32_t s2 = 0;
        uint32_t par = 0;
        uint32_t end = 0;
        /// Its neighbour list holds an index out of range (where the walk raises).
        bool bad_neighbour = false;
    };
    LineLanes lanes;
    std::vector<double> terms;
    std::vector<Span> spans;
    /// Per usable neighbour coupler in walk order: bit i set when pair i of (q1, m1), (q2, m1),
    /// (q1, m2), (q2, m2) is at grid distance 1 (and has a lane). (Not a character type, whose
    /// stores the compiler assumes may change any other buffer's address.)
    std::vector<uint16_t> adjacent;
    /// Each qubit as the lines read it.
    std::vector<double> frequency;
    std::vector<double> anharm;
    std::vector<uint8_t> usable;

    /// Replaces the lines by those of `gates`, keeping the buffers (every evaluation on this
    /// thread reuses them). Candidate lanes are written unconditionally and kept by advancing
    /// the count, so that no branch depends on the frequencies.
    void build(const ChipError& chip, const std::vector<Gate>& gates, const double* xtalk_params,
               SimdPath path) {
        const size_t n = chip.couplers.size(), nq = chip.qubits.size();
        frequency.resize(nq);
        anharm.resize(nq);
        usable.resize(nq);
        for (size_t q = 0; q < nq; ++q) {
            const ChipQubit& Q = chip.qubits[q];
            frequency[q] = Q.frequency;
            anharm[q] = Q.anharm;
            usable[q] = chip.is_qubit_idx_unusable(static_cast<int32_t>(q)) ? 0 : 1;
        }
        // Room for every candidate lane: four spectators per gate qubit, four pairs per
        // neighbour coupler.
        size_t bound = 0, entries = 0;
        for (size_t k = 0; k < n; ++k) {
            if (gates[k].usable) {
                bound += 8 + 4 * chip.couplers[k].neighbor_couplers.size();
                entries += chip.couplers[k].neighbor_couplers.size();
            }
        }
        if (lanes.size() < bound) {
            lanes.resize(bound);
        }
        if (adjacent.size() < entries) {
            adjacent.resize(entries);
        }
        spans.assign(n, Span{});
        Writer out{lanes.x.data(), lanes.c.data(), lanes.ax.data(), lanes.ac.data(), 0};
        uint16_t* bits_out = adjacent.data();
        for (size_t k = 0; k < n; ++k) {
            Span& span = spans[k];
            span.s1 = span.s2 = span.par = span.end = static_cast<uint32_t>(out.m);
            const Gate& gate = gates[k];
            if (!gate.usable) {
                continue;
            }
            const ChipCoupler& cp = chip.couplers[k];
            put_spectators(chip, gate, cp, cp.qubit1, out);
            span.s2 = static_cast<uint32_t>(out.m);
            put_spectators(chip, gate, cp, cp.qubit2, out);
            span.par = static_cast<uint32_t>(out.m);
            span.bad_neighbour = !put_parallel(chip, gates, gate, cp, out, bits_out);
            span.end = static_cast<uint32_t>(out.m);
        }
        terms.resize(out.m);
        three_line_terms(path, lanes, out.m, xtalk_params[0], xtalk_params[1], xtalk_params[2],
                         xtalk_params[3], true, terms.data());
    }

    /// The next lane of the buffers.
    struct Writer {
        double* x;
        double* c;
        double* ax;
        double* ac;
        size_t m;

        /// Writes lane m; it is kept when `keep`.
        void put(double x_value, double c_value, double ax_value, double ac_value, bool keep) {
            x[m] = x_value;
            c[m] = c_value;
            ax[m] = ax_value;
            ac[m] = ac_value;
            m += keep ? 1 : 0;
        }
    };

    /// self_coupler_xtalk's terms of qubit a of the gate.
    void put_spectators(const ChipError& chip, const Gate& gate, const ChipCoupler& cp, int32_t a,
                        Writer& out) const {
        const auto ai = static_cast<size_t>(a);
        const double f_a = gate.freq_of(a, cp.frequency);
        const auto [row, col] = chip.qubit_idx_to_pos(a);
        for (const auto& [r, c] : chip.neighbors(row, col)) {
            const int32_t e = r * chip.W + c;
            const auto ei = static_cast<size_t>(e);
            out.put(f_a, frequency[ei], anharm[ai], anharm[ei],
                    e != gate.shifted && e != gate.direct && usable[ei] != 0);
        }
    }

    /// The parallel-gate terms, up to the first neighbour index out of range; false when there is
    /// one (the walk raises there).
    bool put_parallel(const ChipError& chip, const std::vector<Gate>& gates, const Gate& gate,
                      const ChipCoupler& cp, Writer& out, uint16_t*& bits_out) const {
        const size_t a[2] = {static_cast<size_t>(cp.qubit1), static_cast<size_t>(cp.qubit2)};
        const double f_a[2] = {gate.freq_of(cp.qubit1, cp.frequency),
                               gate.freq_of(cp.qubit2, cp.frequency)};
        const std::vector<int32_t>& neighbours = cp.neighbor_couplers;
        const std::vector<uint8_t>& laid_out = cp.model.xtalk_term.adjacent_pairs;
        for (size_t entry = 0; entry < neighbours.size(); ++entry) {
            const int32_t nb = neighbours[entry];
            if (nb < 0 || static_cast<size_t>(nb) >= gates.size()) {
                return false;
            }
            const Gate& other = gates[static_cast<size_t>(nb)];
            if (!other.usable) {
                continue;
            }
            const ChipCoupler& N = chip.couplers[static_cast<size_t>(nb)];
            const size_t b[2] = {static_cast<size_t>(N.qubit1), static_cast<size_t>(N.qubit2)};
            const auto at = [&chip](size_t q) {
                return std::make_pair(chip.qubits[q].x, chip.qubits[q].y);
            };
            const unsigned bits = laid_out.size() == neighbours.size() &&
                                          cp.model.xtalk_term.pairs_generation == chip.generation
                                      ? laid_out[entry]
                                      : adjacent_pairs(at(a[0]), at(a[1]), at(b[0]), at(b[1]));
            *bits_out++ = static_cast<uint16_t>(bits);
            for (unsigned rest = bits; rest != 0; rest &= rest - 1) {
                const auto i = static_cast<unsigned>(__builtin_ctz(rest));
                out.put(f_a[i & 1], other.seen[i >> 1], anharm[a[i & 1]], anharm[b[i >> 1]], true);
            }
        }
        return true;
    }

    /// The sum of lanes [from, to) in order, from 0.
    double sum(size_t from, size_t to) const {
        double s = 0;
        for (size_t i = from; i < to; ++i) {
            s += terms[i];
        }
        return s;
    }
};

/// The buffers of an evaluation.
struct Scratch {
    std::vector<Gate> gates;
    CouplerLines lines;
    std::vector<std::optional<double>> idle_amplitudes;
};

/// This thread's buffers, kept between evaluations. Not inlined: in a shared library, code
/// that names a thread-local object looks its address up again and again.
__attribute__((noinline)) Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

}  // namespace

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
    Scratch& s = thread_scratch();
    std::vector<Gate>& gates = s.gates;
    find_gates(chip, gates);
    // The crosstalk lines raise nothing, so computing them first changes no error; the walk
    // below adds every term in the model's order.
    CouplerLines& lines = s.lines;
    lines.build(chip, gates, xtalk_params, simd_path());
    std::vector<std::optional<double>>& idle_amplitudes = s.idle_amplitudes;
    idle_amplitudes.assign(chip.qubits.size(), std::nullopt);
    // Untimed, the terms are computed without opening (inert) scopes.
    const bool timed = profiler_enabled;
    size_t adjacent_at = 0;
    double total = 0;
    for (size_t k = 0; k < n; ++k) {
        const Gate& gate = gates[k];
        if (!gate.usable) {
            continue;
        }
        const ChipCoupler& cp = chip.couplers[k];
        const double B = cp.frequency;
        const ChipQubit& S = chip.qubits[static_cast<size_t>(gate.shifted)];
        const ChipQubit& D = chip.qubits[static_cast<size_t>(gate.direct)];
        const auto [t1_d, t1_s, t2_d, t2_s, pd] =
            gate_terms(cp.model, gate.shifted == cp.qubit1,
                       {S.frequency, S.anharm, &S.ac_spectrum,
                        &idle_amplitudes[static_cast<size_t>(gate.shifted)]},
                       {D.frequency, D.anharm, &D.ac_spectrum,
                        &idle_amplitudes[static_cast<size_t>(gate.direct)]},
                       B, cp.t_twoq, p.data(), timed);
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

        const CouplerLines::Span& span = lines.spans[k];
        const double x1 = lines.sum(span.s1, span.s2);
        const double x2 = lines.sum(span.s2, span.par);
        total += x1;
        total += x2;
        if (detailed) {
            state.XTalk_spectator += x1 + x2;
            state.XTalk_spectator_err_list[k] += x1 + x2;
            state.coupler_err_list[k] += x1 + x2;
        }

        // Pairs of the neighbour gates farther apart than 1 have the term 0, which leaves the
        // total (never -0) unchanged: the lines hold the others in order.
        if (!detailed) {
            for (size_t i = span.par; i < span.end; ++i) {
                total += lines.terms[i];
            }
            if (span.bad_neighbour) {
                throw std::invalid_argument("Coupler_idx is invalid (out of range).");
            }
            continue;
        }
        size_t lane = span.par;
        for (const int32_t nb : cp.neighbor_couplers) {
            if (nb < 0 || static_cast<size_t>(nb) >= n) {
                throw std::invalid_argument("Coupler_idx is invalid (out of range).");
            }
            if (!gates[static_cast<size_t>(nb)].usable) {
                continue;
            }
            const unsigned bits = lines.adjacent[adjacent_at++];
            double terms[4] = {0.0, 0.0, 0.0, 0.0};
            for (int i = 0; i < 4; ++i) {
                if ((bits >> i & 1) != 0) {
                    terms[i] = lines.terms[lane++];
                    total += terms[i];
                }
            }
            const double px = terms[0] + terms[1] + terms[2] + terms[3];
            state.XTalk_parallel += px;
            state.XTalk_parallel_err_list[k] += px;
            state.coupler_err_list[k] += px;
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
