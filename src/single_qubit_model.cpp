#include "single_qubit_model.h"

#include <fmt/format.h>

#include "error_reporting.h"
#include "module.h"
#include "profiler.h"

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

            // Crosstalk from every other usable qubit; a coefficient list shorter than the chip
            // reads 0 beyond its end.
            const size_t n_coef = q.xy_crosstalk.size();
            const XTalkError1q& xtalk = q.model.xtalk;
            const auto& cells = xtalk.mu_cells;
            const size_t n_cells = cells.size();
            if (!detailed && !profiler_enabled && n_cells == n_coef) {
                // Nothing records the terms and nothing times them: visit only the pairs whose
                // coefficient is not below 0.001. The others add exactly 0, and the total, which
                // starts at +0 and never becomes -0, is unchanged by adding 0.
                for (const int32_t gi : xtalk.active) {
                    const auto g = static_cast<size_t>(gi);
                    const ChipQubit& o = chip.qubits[g];
                    if (g == bi || g >= n || !(o.used && o.frequency >= 0)) {
                        continue;
                    }
                    total += xtalk.xtalk_value(p[2], o.frequency - f, cells[g]);
                }
            } else {
                for (size_t g = 0; g < n; ++g) {
                    const ChipQubit& o = chip.qubits[g];
                    if (g == bi || !(o.used && o.frequency >= 0)) {
                        continue;
                    }
                    const double mu = g < n_coef ? q.xy_crosstalk[g] : 0.0;
                    // The cell resolved at assembly serves while the coefficient is unchanged.
                    const double v = g < n_cells && cells[g].mu == mu
                                         ? xtalk.singq_xtalk_err(p[2], o.frequency - f, cells[g])
                                         : xtalk.singq_xtalk_err(p[2], o.frequency - f, mu);
                    total += v;
                    if (detailed) {
                        state.qubit_err_list[bi] += v;
                        state.XTalk_err += v;
                        state.XTalk_err_list[bi][static_cast<int32_t>(g)] = v;
                    }
                }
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
