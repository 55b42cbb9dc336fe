#include "single_qubit_model.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "error_reporting.h"
#include "module.h"
#include "profiler.h"
#include "simd_terms.h"

namespace model_v1 {

const std::vector<double> SINGLE_QUBIT_DEFAULT_PARAMS = {0.0002, 1e-7, 1.0, 0.3,
                                                         10.0,   0.01, 0.5, 10.0};

namespace {

constexpr const char* SINGLE_QUBIT_FILE = "src/single_qubit_model";
ProfilerSite loss_site("loss");
ProfilerSite random_loss_site("random_loss_single_qubit");
ProfilerSite random_allow_freq_site("random_allow_freq_loss_single_qubit");

/// Residual terms of qubit b towards the usable qubits of `positions`, added to total in order.
template <typename Record>
void add_residual_terms(const ChipError& chip, const NeighborList& positions, const ChipQubit& q,
                        double f, double amplitude, double width, int32_t b, bool detailed,
                        double& total, InternalStateSingleQubit& state, Record record) {
    for (const auto& [r, c] : positions) {
        if (chip.is_qubit_unusable(r, c)) {
            continue;
        }
        const int32_t g = r * chip.W + c;
        const ChipQubit& o = chip.qubits[static_cast<size_t>(g)];
        const double v = q.model.residual.singq_residual_error(amplitude, width, o.frequency, f,
                                                               o.anharm, q.anharm);
        total += v;
        if (detailed) {
            state.qubit_err_list[static_cast<size_t>(b)] += v;
            state.Residual_err += v;
            record(g, v);
        }
    }
}

/// The residual terms of every usable qubit, computed in lanes before the walk adds them:
/// nearest neighbours in `nn`, then the sqrt(2) and 2 neighbours in `nnn`, each in walk order.
struct ResidualLanes {
    LineLanes nn;
    LineLanes nnn;
    std::vector<double> nn_terms;
    std::vector<double> nnn_terms;
    /// One past each qubit's last lane in nn and nnn.
    std::vector<size_t> nn_end;
    std::vector<size_t> nnn_end;

    /// Replaces the lanes by those of `chip`, whose usable qubits have the frequencies
    /// `frequency` (NaN for the others), keeping the buffers (every evaluation on this thread
    /// reuses them). Candidate lanes are written unconditionally and kept by advancing the count.
    void build(const ChipError& chip, const double* frequency, const double* p, SimdPath path) {
        const size_t n = chip.qubits.size();
        // Four candidates in each of the three neighbourhoods.
        if (nn.size() < 4 * n) {
            nn.resize(4 * n);
            nnn.resize(8 * n);
        }
        nn_end.assign(n, 0);
        nnn_end.assign(n, 0);
        size_t m_nn = 0, m_nnn = 0;
        for (int32_t x = 0; x < chip.H; ++x) {
            for (int32_t y = 0; y < chip.W; ++y) {
                const auto b = static_cast<size_t>(x * chip.W + y);
                if (!std::isnan(frequency[b])) {
                    const double anharm = chip.qubits[b].anharm;
                    m_nn = put(chip, chip.neighbors(x, y), frequency, frequency[b], anharm, nn,
                               m_nn);
                    m_nnn = put(chip, chip.neighbors_distance_sqrt2(x, y), frequency, frequency[b],
                                anharm, nnn, m_nnn);
                    m_nnn = put(chip, chip.neighbors_distance_2(x, y), frequency, frequency[b],
                                anharm, nnn, m_nnn);
                }
                nn_end[b] = m_nn;
                nnn_end[b] = m_nnn;
            }
        }
        nn_terms.resize(m_nn);
        nnn_terms.resize(m_nnn);
        three_line_terms(path, nn, m_nn, p[3], p[4], p[3], p[4], false, nn_terms.data());
        three_line_terms(path, nnn, m_nnn, p[6], p[7], p[6], p[7], false, nnn_terms.data());
    }

    static size_t put(const ChipError& chip, const NeighborList& positions, const double* frequency,
                      double f, double anharm, LineLanes& lanes, size_t m) {
        double* x = lanes.x.data();
        double* c = lanes.c.data();
        double* ax = lanes.ax.data();
        double* ac = lanes.ac.data();
        for (const auto& [r, col] : positions) {
            const auto g = static_cast<size_t>(r * chip.W + col);
            x[m] = frequency[g];
            c[m] = f;
            ax[m] = chip.qubits[g].anharm;
            ac[m] = anharm;
            m += std::isnan(frequency[g]) ? 0 : 1;
        }
        return m;
    }

    /// Adds lanes [from, to) to total in order; a negative term raises the residual term's error.
    static void add(const LineLanes& lanes, const std::vector<double>& terms, size_t from,
                    size_t to, double amplitude, double width, double& total) {
        for (size_t i = from; i < to; ++i) {
            if (terms[i] < 0) {
                ResidualError1q::residual_value(amplitude, width, lanes.x[i], lanes.c[i],
                                                lanes.ax[i], lanes.ac[i]);
            }
            total += terms[i];
        }
    }
};

/// The buffers of an evaluation.
struct Scratch {
    std::vector<double> others;
    ResidualLanes residual_lanes;
};

/// This thread's buffers, kept between evaluations. Not inlined: in a shared library, code
/// that names a thread-local object looks its address up again and again.
__attribute__((noinline)) Scratch& thread_scratch() {
    thread_local Scratch scratch;
    return scratch;
}

}  // namespace

const std::vector<double>& single_qubit_params(const std::vector<double>& params) {
    if (!params.empty() && params.size() < 8) {
        throw_invalid_argument(
            fmt::format("The single-qubit model reads 8 parameters: expected at least 8, got {}.",
                        params.size()),
            48, SINGLE_QUBIT_FILE, "model_v1::single_err_model");
    }
    return params.empty() ? SINGLE_QUBIT_DEFAULT_PARAMS : params;
}

std::pair<double, InternalStateSingleQubit> single_err_model(const ChipError& chip,
                                                             const std::vector<double>& params,
                                                             bool detailed) {
    const std::vector<double>& p = single_qubit_params(params);
    double total = 0.0;
    InternalStateSingleQubit state;
    const size_t n = chip.qubits.size();
    if (detailed) {
        state.qubit_err_list.assign(n, 0.0);
        state.isolated_err_list.assign(n, 0.0);
        state.XTalk_err_list.assign(n, {});
        state.NN_residual_err_list.assign(n, {});
        state.NNN_residual_err_list.assign(n, {});
        state.allocate_fail_err_list.assign(n, 0.0);
    }
    // Where nothing records or times a term, the terms are computed in lanes (each with the
    // scalar arithmetic) and added in the same order.
    const bool in_lanes = !detailed && !profiler_enabled;
    const SimdPath path = simd_path();
    // Frequency of each qubit, NaN where it is not usable; the first entry serves index -1.
    Scratch& scratch = thread_scratch();
    std::vector<double>& others = scratch.others;
    ResidualLanes& residual_lanes = scratch.residual_lanes;
    if (in_lanes) {
        others.assign(n + 1, std::numeric_limits<double>::quiet_NaN());
        for (size_t g = 0; g < n; ++g) {
            if (!chip.is_qubit_idx_unusable(static_cast<int32_t>(g))) {
                others[g + 1] = chip.qubits[g].frequency;
            }
        }
        residual_lanes.build(chip, others.data() + 1, p.data(), path);
    }
    for (int32_t x = 0; x < chip.H; ++x) {
        for (int32_t y = 0; y < chip.W; ++y) {
            if (chip.is_qubit_unusable(x, y)) {
                continue;
            }
            const int32_t b = x * chip.W + y;
            const auto bi = static_cast<size_t>(b);
            const ChipQubit& q = chip.qubits[bi];
            const double f = q.frequency;

            if (!q.is_allowed_frequency()) {
                total += 1.0;
                if (detailed) {
                    state.qubit_err_list[bi] += 1.0;
                    state.allocate_fail_err_list[bi] = 1.0;
                    state.allocate_fail_err += 1.0;
                }
            }

            const double e = q.model.isolated.isolated_error_at(f);
            total += e;
            if (detailed) {
                state.qubit_err_list[bi] += e;
                state.isolated_err += e;
                state.isolated_err_list[bi] = e;
            }

            // Crosstalk from every other usable qubit.
            const XTalkError1q& xtalk = q.model.xtalk;
            const bool added_in_lanes = in_lanes && xtalk.resolved && xtalk.lanes.ready &&
                                        xtalk.lookup_table().y_guessed() &&
                                        add_xtalk_lane_terms(path, xtalk.lookup_table(),
                                                             xtalk.lanes, others.data() + 1, f,
                                                             p[2], total);
            if (added_in_lanes) {
            } else if (in_lanes && xtalk.resolved) {
                // Nothing records the terms and nothing times them: visit only the pairs whose
                // coefficient is not below 0.001. The others add exactly +0.0, and the total,
                // which starts at +0.0 and never becomes -0.0, is unchanged by adding +0.0.
                // (Also where a lane raises: this loop raises the same error at the same pair.)
                for (size_t k = 0; k < xtalk.active.size(); ++k) {
                    const auto g = static_cast<size_t>(xtalk.active[k]);
                    const ChipQubit& o = chip.qubits[g];
                    if (g == bi || g >= n || !(o.used && o.frequency >= 0)) {
                        continue;
                    }
                    total += xtalk.xtalk_value(p[2], o.frequency - f, xtalk.mu_cells[k]);
                }
            } else {
                // Every other usable qubit, as the breakdown and the profiler count them. The
                // coefficients and the cells are listed by ascending qubit: walk them along.
                const CrosstalkCoefficients& coefs = q.xy_crosstalk_coef;
                size_t next_coef = 0, next_cell = 0;
                for (size_t g = 0; g < n; ++g) {
                    const ChipQubit& o = chip.qubits[g];
                    if (g == bi || !(o.used && o.frequency >= 0)) {
                        continue;
                    }
                    const auto gi = static_cast<int32_t>(g);
                    while (next_coef < coefs.qubit.size() && coefs.qubit[next_coef] < gi) {
                        ++next_coef;
                    }
                    while (next_cell < xtalk.active.size() && xtalk.active[next_cell] < gi) {
                        ++next_cell;
                    }
                    const double mu = next_coef < coefs.qubit.size() &&
                                              coefs.qubit[next_coef] == gi
                                          ? coefs.coef[next_coef]
                                          : 0.0;
                    // The cell resolved at assembly serves while the coefficient is unchanged.
                    const bool has_cell = next_cell < xtalk.active.size() &&
                                          xtalk.active[next_cell] == gi &&
                                          xtalk.mu_cells[next_cell].mu == mu;
                    const double v =
                        has_cell ? xtalk.singq_xtalk_err(p[2], o.frequency - f,
                                                         xtalk.mu_cells[next_cell])
                                 : xtalk.singq_xtalk_err(p[2], o.frequency - f, mu);
                    total += v;
                    if (detailed) {
                        state.qubit_err_list[bi] += v;
                        state.XTalk_err += v;
                        state.XTalk_err_list[bi][gi] = v;
                    }
                }
            }

            if (in_lanes) {
                const ResidualLanes& r = residual_lanes;
                r.add(r.nn, r.nn_terms, bi == 0 ? 0 : r.nn_end[bi - 1], r.nn_end[bi], p[3], p[4],
                      total);
                r.add(r.nnn, r.nnn_terms, bi == 0 ? 0 : r.nnn_end[bi - 1], r.nnn_end[bi], p[6],
                      p[7], total);
                continue;
            }
            add_residual_terms(chip, chip.neighbors(x, y), q, f, p[3], p[4], b, detailed, total,
                               state, [&](int32_t g, double v) {
                                   state.NN_residual_err_list[bi][g] = v;
                               });
            const auto record_nnn = [&](int32_t g, double v) {
                state.NNN_residual_err_list[bi][g] = v;
            };
            add_residual_terms(chip, chip.neighbors_distance_sqrt2(x, y), q, f, p[6], p[7], b,
                               detailed, total, state, record_nnn);
            add_residual_terms(chip, chip.neighbors_distance_2(x, y), q, f, p[6], p[7], b, detailed,
                               total, state, record_nnn);
        }
    }
    return {total, std::move(state)};
}

namespace {

double mean_single_qubit_error(ChipError& chip, size_t count) {
    return single_err_model(chip, {}, false).first / static_cast<double>(count);
}

}  // namespace

double loss_single_qubit(const std::vector<double>& frequencies) {
    ProfilerScope scope(loss_site);
    ChipError& chip = Kestrine::get_chip();
    const int32_t full_size = chip.n_available_qubits;
    if (frequencies.size() != static_cast<size_t>(full_size)) {
        throw_runtime_error(
            fmt::format("Given frequencies does not match the full size. Given = {}, full_size = {}",
                        frequencies.size(), full_size),
            186, SINGLE_QUBIT_FILE, "model_v1::loss_single_qubit");
    }
    chip.assign_qubit_frequencies(frequencies);
    return mean_single_qubit_error(chip, frequencies.size());
}

double loss_single_qubit_on_range(const std::vector<double>& positions) {
    ProfilerScope scope(loss_site);
    ChipError& chip = Kestrine::get_chip();
    const int32_t full_size = chip.n_available_qubits;
    if (positions.size() != static_cast<size_t>(full_size)) {
        throw_runtime_error(
            fmt::format("Given frequencies does not match the full size. Given = {}, full_size = {}",
                        positions.size(), full_size),
            205, SINGLE_QUBIT_FILE, "model_v1::loss_single_qubit_on_range");
    }
    chip.assign_qubit_frequencies_with_ranges(positions);
    return mean_single_qubit_error(chip, positions.size());
}

std::mt19937& loss_rng() {
    static std::mt19937 rng(std::random_device{}());
    return rng;
}

void seed_random_losses(uint32_t seed) { loss_rng().seed(seed); }

double random_allow_freq_loss_single_qubit() {
    ProfilerScope scope(random_allow_freq_site);
    const ChipError& chip = Kestrine::get_chip();
    std::vector<double> frequencies;
    for (size_t i = 0; i < chip.qubits.size(); ++i) {
        const ChipQubit& q = chip.qubits[i];
        if (!q.used) {
            continue;
        }
        if (q.allow_freq.empty()) {
            throw std::invalid_argument(
                fmt::format("q{} has no allowed frequencies to draw from.", i + 1));
        }
        std::uniform_int_distribution<int32_t> pick(0, static_cast<int32_t>(q.allow_freq.size()) - 1);
        frequencies.push_back(q.allow_freq[static_cast<size_t>(pick(loss_rng()))]);
    }
    return loss_single_qubit(frequencies);
}

double random_loss_single_qubit() {
    ProfilerScope scope(random_loss_site);
    const auto ranges = Kestrine::get_chip().list_qubit_freq_ranges();
    std::vector<double> frequencies;
    frequencies.reserve(ranges.size());
    for (const auto& [low, high] : ranges) {
        const double u = std::generate_canonical<double, 53>(loss_rng());
        frequencies.push_back((high - low) * u + low);
    }
    return loss_single_qubit(frequencies);
}

}  // namespace model_v1
