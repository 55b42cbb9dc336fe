#include "search_kernels.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "simd_terms.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define KESTRINE_X86_64 1
#endif

namespace {

uint64_t splitmix(uint64_t x) {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

bool stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

template <typename Evaluator>
void set_candidates_of(Evaluator& e, std::vector<std::vector<double>> lists) {
    e.check_current();
    if (lists.size() != e.size()) {
        throw std::invalid_argument(
            fmt::format("candidates has {} lists; the evaluator has {} frequencies, one list "
                        "each.",
                        lists.size(), e.size()));
    }
    CandidateSets sets;
    sets.begin.reserve(lists.size() + 1);
    sets.begin.push_back(0);
    for (const std::vector<double>& list : lists) {
        check_finite(list.data(), list.size(), "candidates");
        sets.values.insert(sets.values.end(), list.begin(), list.end());
        sets.begin.push_back(static_cast<int64_t>(sets.values.size()));
    }
    e.candidates = std::move(sets);
}

template <typename Evaluator>
void check_search(const Evaluator& e, double temperature) {
    e.check_current();
    if (e.candidates.begin.size() != e.size() + 1) {
        throw std::invalid_argument(
            "No candidate frequencies to search: give them with set_candidates first.");
    }
    if (!(temperature >= 0) || !std::isfinite(temperature)) {
        throw std::invalid_argument(fmt::format(
            "temperature = {}: give a finite temperature, 0 or above.", temperature));
    }
}

/// The heat-bath weight of each of n changes: portable_exp(-(change - lowest) / temperature), 0
/// where the change is not a finite number.
void heat_weights_scalar(const double* change, size_t n, double lowest, double temperature,
                         double* weight) {
    for (size_t j = 0; j < n; ++j) {
        weight[j] = std::isfinite(change[j]) ? portable_exp(-(change[j] - lowest) / temperature)
                                             : 0.0;
    }
}

#ifdef KESTRINE_X86_64
/// heat_weights_scalar four lanes at a time: the same operations in the same order on each lane,
/// so the same bits. A lane whose power of two would not be a normal number (a weight below
/// 2^-1022) is left to the scalar function.
__attribute__((target("avx2"))) void heat_weights_avx2(const double* change, size_t n,
                                                       double lowest, double temperature,
                                                       double* weight) {
    const __m256d low = _mm256_set1_pd(lowest);
    const __m256d t = _mm256_set1_pd(temperature);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d cut = _mm256_set1_pd(-745.2);
    const __m256d inf = _mm256_set1_pd(std::numeric_limits<double>::infinity());
    const __m256d inv_ln2 = _mm256_set1_pd(1.44269504088896338700e+00);
    const __m256d half = _mm256_set1_pd(0.5);
    const __m256d ln2_hi = _mm256_set1_pd(6.93147180369123816490e-01);
    const __m256d ln2_lo = _mm256_set1_pd(1.90821492927058770002e-10);
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d normal = _mm256_set1_pd(-1022.0);
    size_t j = 0;
    for (; j + 4 <= n; j += 4) {
        const __m256d c = _mm256_loadu_pd(change + j);
        const __m256d finite = _mm256_cmp_pd(_mm256_andnot_pd(sign, c), inf, _CMP_LT_OQ);
        __m256d x = _mm256_div_pd(_mm256_xor_pd(_mm256_sub_pd(c, low), sign), t);
        const __m256d live = _mm256_and_pd(finite, _mm256_cmp_pd(x, cut, _CMP_GT_OQ));
        x = _mm256_blendv_pd(x, zero, _mm256_cmp_pd(x, zero, _CMP_GT_OQ));
        x = _mm256_and_pd(x, live);  // a dead lane computes exp(0) and is zeroed below
        const __m256d k = _mm256_floor_pd(_mm256_add_pd(_mm256_mul_pd(x, inv_ln2), half));
        const __m256d r =
            _mm256_sub_pd(_mm256_sub_pd(x, _mm256_mul_pd(k, ln2_hi)), _mm256_mul_pd(k, ln2_lo));
        __m256d p = one;
        for (int i = 13; i >= 1; --i) {
            p = _mm256_add_pd(one, _mm256_div_pd(_mm256_mul_pd(p, r),
                                                 _mm256_set1_pd(static_cast<double>(i))));
        }
        // 2^k from its exponent bits, k >= -1022 (k <= 0 always).
        const __m128i k32 = _mm256_cvtpd_epi32(_mm256_max_pd(k, normal));
        const __m256i bits = _mm256_slli_epi64(
            _mm256_add_epi64(_mm256_cvtepi32_epi64(k32), _mm256_set1_epi64x(1023)), 52);
        __m256d w = _mm256_and_pd(_mm256_mul_pd(p, _mm256_castsi256_pd(bits)), live);
        _mm256_storeu_pd(weight + j, w);
        const int tiny = _mm256_movemask_pd(_mm256_and_pd(live, _mm256_cmp_pd(k, normal,
                                                                              _CMP_LT_OQ)));
        if (tiny != 0) {
            for (size_t q = 0; q < 4; ++q) {
                if ((tiny >> q) & 1) {
                    heat_weights_scalar(change + j + q, 1, lowest, temperature, weight + j + q);
                }
            }
        }
    }
    heat_weights_scalar(change + j, n - j, lowest, temperature, weight + j);
}
#endif

/// The candidate to move to among n scored ones, -1 to stay: heat-bath weights
/// exp(-(change - lowest) / temperature) for staying (change 0) and each candidate, added in
/// that order, and the first whose running weight passes u times their sum. Changes that are
/// not numbers (a candidate the model rejects is +inf) weigh nothing.
int64_t draw(const double* change, size_t n, double temperature, double u,
             std::vector<double>& weight) {
    double lowest = 0.0;
    for (size_t j = 0; j < n; ++j) {
        if (change[j] < lowest) {
            lowest = change[j];
        }
    }
    if (temperature == 0 || lowest == -std::numeric_limits<double>::infinity()) {
        for (size_t j = 0; j < n; ++j) {
            if (change[j] == lowest && lowest < 0) {
                return static_cast<int64_t>(j);
            }
        }
        return -1;
    }
    weight.resize(n);
    double sum = portable_exp(lowest / temperature);
    const double stay = sum;
    heat_weights(change, n, lowest, temperature, weight.data());
    for (size_t j = 0; j < n; ++j) {
        sum += weight[j];
    }
    const double target = u * sum;
    double running = stay;
    if (target < running) {
        return -1;
    }
    int64_t last = -1;
    for (size_t j = 0; j < n; ++j) {
        if (weight[j] > 0) {
            running += weight[j];
            last = static_cast<int64_t>(j);
            if (target < running) {
                return last;
            }
        }
    }
    return last;  // rounding left the target at the very end of the sum
}

/// One heat-bath step of index k, its random numbers drawn from the hash `step`: returns
/// whether it committed a move.
template <typename Evaluator>
bool step_of(Evaluator& e, size_t k, double temperature, uint64_t step, int64_t stride,
             int64_t limit, StepScratch& scratch) {
    const size_t m = e.candidates.count(k);
    if (m == 0) {
        return false;
    }
    const double* all = e.candidates.of(k);
    std::vector<double>& picked = scratch.picked;
    std::vector<double>& change = scratch.change;
    picked.clear();
    // A long list is thinned further, so that a step costs the same however finely the
    // candidates are spaced. m > st * limit, written so that no product can wrap around.
    auto st = static_cast<size_t>(stride);
    const auto most = static_cast<size_t>(limit);
    if (limit > 0 && (m - 1) / st >= most) {
        st = (m - 1) / most + 1;
    }
    const size_t phase =
        st > 1 ? static_cast<size_t>(static_cast<double>(splitmix(step ^ 1) >> 11) * 0x1.0p-53 *
                                     static_cast<double>(st))
               : 0;
    for (size_t j = std::min(phase, st - 1); j < m; j += st) {
        picked.push_back(all[j]);
    }
    if (picked.empty()) {
        return false;
    }
    change.resize(picked.size());
    e.score(static_cast<int32_t>(k), picked.data(), picked.size(), change.data());
    mask_excluded(e.exclusions, e.frequencies, k, picked.data(), picked.size(), change.data());
    const double u = static_cast<double>(splitmix(step ^ 2) >> 11) * 0x1.0p-53;
    const int64_t j = draw(change.data(), picked.size(), temperature, u, scratch.weight);
    if (j >= 0 && picked[static_cast<size_t>(j)] != e.frequencies[k]) {
        e.commit(static_cast<int64_t>(k), picked[static_cast<size_t>(j)]);
        return true;
    }
    return false;
}

/// Checks what every sweep checks, before any step: the evaluator, the temperature, the
/// stride and the limit.
template <typename Evaluator>
void check_sweep_of(const Evaluator& e, double temperature, int64_t stride, int64_t limit) {
    check_search(e, temperature);
    if (stride < 1) {
        throw std::invalid_argument(
            fmt::format("stride = {}: score every stride-th candidate, 1 or more.", stride));
    }
    if (limit < 0) {
        throw std::invalid_argument(fmt::format(
            "limit = {}: give the most candidates a step scores, or 0 for no limit.", limit));
    }
}

template <typename Evaluator>
int64_t sweep_of(Evaluator& e, const std::vector<int64_t>& order, double temperature,
                 uint64_t seed, uint64_t counter, int64_t stride, int64_t limit,
                 const std::atomic<bool>* stop) {
    check_sweep_of(e, temperature, stride, limit);
    for (const int64_t k : order) {
        e.checked_index(k);
    }
    const uint64_t key = splitmix(seed);
    StepScratch scratch;
    int64_t moves = 0;
    for (size_t s = 0; s < order.size() && !stopped(stop); ++s) {
        const auto k = static_cast<size_t>(order[s]);
        const uint64_t step = splitmix(splitmix(key ^ counter) ^ static_cast<uint64_t>(s));
        moves += step_of(e, k, temperature, step, stride, limit, scratch) ? 1 : 0;
    }
    return moves;
}

/// For each index, the other indices whose terms meet its own: the only ones whose changes of
/// loss a move of it can change.
template <typename Evaluator>
std::vector<std::vector<int32_t>> partners_of(const Evaluator& e) {
    std::vector<std::vector<int32_t>> out(e.size());
    for (size_t i = 0; i < e.size(); ++i) {
        std::vector<int32_t>& p = out[i];
        const auto [begin, end] = e.own_terms(static_cast<int32_t>(i));
        for (int32_t j = begin; j < end; ++j) {
            const int32_t o = e.terms[static_cast<size_t>(j)].other;
            if (o >= 0 && static_cast<size_t>(o) != i) {
                p.push_back(o);
            }
        }
        for (int32_t a = e.about_begin[i]; a < e.about_begin[i + 1]; ++a) {
            const int32_t o = e.terms[static_cast<size_t>(e.about[static_cast<size_t>(a)])].owner;
            if (static_cast<size_t>(o) != i) {
                p.push_back(o);
            }
        }
        std::sort(p.begin(), p.end());
        p.erase(std::unique(p.begin(), p.end()), p.end());
    }
    return out;
}

/// Sum of the magnitudes of the terms a move of index k changes, as they are now.
template <typename Evaluator>
double changed_magnitude(const Evaluator& e, size_t k) {
    double sum = 0.0;
    const auto [begin, end] = e.own_terms(static_cast<int32_t>(k));
    for (int32_t j = begin; j < end; ++j) {
        sum += std::fabs(e.values[static_cast<size_t>(j)]);
    }
    for (int32_t a = e.about_begin[k]; a < e.about_begin[k + 1]; ++a) {
        sum += std::fabs(e.values[static_cast<size_t>(e.about[static_cast<size_t>(a)])]);
    }
    return sum;
}

/// Commits a descent's move of index k to f when it lowers the exact loss, and returns
/// whether it did. `change` is the move's change of the loss as scored and `magnitude` a bound
/// on the sum of the magnitudes of every term. The exact totals are left-to-right sums of all
/// the terms: each lies within (n - 1) u sum|v| of the true sum (u = 2^-53), and the scored
/// change within m u of its terms' magnitudes. A fall larger than all of that (with room) is
/// a fall of the exact loss, and is kept without summing the terms again; only a smaller one
/// is decided by the exact totals before and after.
template <typename Evaluator>
bool improve(Evaluator& e, int64_t k, double f, double change, double& magnitude) {
    const auto i = static_cast<size_t>(k);
    const double old = e.frequencies[i];
    const double before = changed_magnitude(e, i);
    e.commit(k, f);
    const double after = changed_magnitude(e, i);
    const double terms = static_cast<double>(e.values.size()) + 8.0;
    const double bound = 4.0 * terms * 0x1.0p-53 * (magnitude + before + after);
    if (change * static_cast<double>(e.size()) < -bound) {
        magnitude += after;
        return true;
    }
    e.commit(k, old);
    const double was = e.loss();
    e.commit(k, f);
    if (e.loss() < was) {
        magnitude += after;
        return true;
    }
    e.commit(k, old);  // a rounding-level "improvement": undone
    return false;
}

template <typename Evaluator>
std::vector<double> descend_of(Evaluator& e, uint64_t seed, uint64_t counter,
                               int64_t max_passes, const std::atomic<bool>* stop) {
    check_search(e, 0.0);
    if (stopped(stop)) {
        return {};
    }
    const size_t n = e.size();
    const std::vector<std::vector<int32_t>> partners = partners_of(e);
    std::vector<char> dirty(n);
    size_t n_dirty = 0;
    for (size_t k = 0; k < n; ++k) {
        dirty[k] = e.candidates.count(k) > 0;
        n_dirty += dirty[k];
    }
    double magnitude = 0.0;
    for (const double v : e.values) {
        magnitude += std::fabs(v);
    }
    const uint64_t key = splitmix(splitmix(seed) ^ counter);
    std::vector<int64_t> perm(n);
    std::vector<double> change;
    std::vector<double> trace;
    int64_t passes = 0;
    bool moved = false;
    bool cut = false;
    while (!cut && n_dirty > 0 && (max_passes <= 0 || passes < max_passes) && !stopped(stop)) {
        ++passes;
        // A Fisher-Yates shuffle drawn from the pass's own numbers.
        const uint64_t pass_key = splitmix(key ^ static_cast<uint64_t>(passes));
        for (size_t k = 0; k < n; ++k) {
            perm[k] = static_cast<int64_t>(k);
        }
        for (size_t k = n; k > 1; --k) {
            const double u = static_cast<double>(splitmix(pass_key ^ k) >> 11) * 0x1.0p-53;
            const auto r = std::min(k - 1, static_cast<size_t>(u * static_cast<double>(k)));
            std::swap(perm[k - 1], perm[r]);
        }
        for (const int64_t kk : perm) {
            const auto k = static_cast<size_t>(kk);
            if (!dirty[k]) {
                continue;
            }
            if (stopped(stop)) {
                cut = true;
                break;
            }
            dirty[k] = 0;
            --n_dirty;
            const size_t m = e.candidates.count(k);
            const double* cand = e.candidates.of(k);
            change.resize(m);
            e.score(static_cast<int32_t>(k), cand, m, change.data());
            mask_excluded(e.exclusions, e.frequencies, k, cand, m, change.data());
            // The first of the lowest changes, when it is a fall.
            size_t best = m;
            double lowest = 0.0;
            for (size_t j = 0; j < m; ++j) {
                if (change[j] < lowest) {
                    best = j;
                    lowest = change[j];
                }
            }
            if (best == m || !improve(e, kk, cand[best], lowest, magnitude)) {
                continue;
            }
            moved = true;
            for (const int32_t p : partners[k]) {
                const auto q = static_cast<size_t>(p);
                if (!dirty[q] && e.candidates.count(q) > 0) {
                    dirty[q] = 1;
                    ++n_dirty;
                }
            }
        }
        // A pass cut short by a stop adds the loss at the stop, unless nothing has moved at all.
        if (moved || !cut) {
            trace.push_back(e.loss());
        }
    }
    return trace;
}

}  // namespace

void heat_weights(const double* change, size_t n, double lowest, double temperature,
                  double* weight) {
#ifdef KESTRINE_X86_64
    if (simd_path() == SimdPath::AVX2) {
        heat_weights_avx2(change, n, lowest, temperature, weight);
        return;
    }
#endif
    heat_weights_scalar(change, n, lowest, temperature, weight);
}

bool heat_bath_step(SingleQubitEvaluator& e, size_t k, double temperature, uint64_t step,
                    int64_t stride, int64_t limit, StepScratch& scratch) {
    return step_of(e, k, temperature, step, stride, limit, scratch);
}

void check_sweep(const SingleQubitEvaluator& e, double temperature, int64_t stride,
                 int64_t limit) {
    check_sweep_of(e, temperature, stride, limit);
}

std::vector<std::vector<int32_t>> term_partners(const SingleQubitEvaluator& e) {
    return partners_of(e);
}

uint64_t mix_bits(uint64_t x) { return splitmix(x); }

double counter_uniform(uint64_t seed, uint64_t counter, uint64_t position, uint64_t draw) {
    const uint64_t h = splitmix(splitmix(splitmix(splitmix(seed) ^ counter) ^ position) ^ draw);
    return static_cast<double>(h >> 11) * 0x1.0p-53;
}

double portable_exp(double x) {
    if (!(x > -745.2)) {
        return 0.0;
    }
    if (x > 0) {
        x = 0;  // weights never exceed 1
    }
    // x = k ln 2 + r with |r| <= ln 2 / 2; ln 2 split so that k * LN2_HI is exact.
    constexpr double LN2_HI = 6.93147180369123816490e-01;
    constexpr double LN2_LO = 1.90821492927058770002e-10;
    constexpr double INV_LN2 = 1.44269504088896338700e+00;
    const double k = std::floor(x * INV_LN2 + 0.5);
    const double r = (x - k * LN2_HI) - k * LN2_LO;
    // Taylor series to the 13th power: below half an ulp for |r| <= 0.35.
    double p = 1.0;
    for (int i = 13; i >= 1; --i) {
        p = 1.0 + p * r / i;
    }
    return std::ldexp(p, static_cast<int>(k));
}

void set_candidates(SingleQubitEvaluator& e, std::vector<std::vector<double>> lists) {
    set_candidates_of(e, std::move(lists));
}

void set_candidates(TwoQubitEvaluator& e, std::vector<std::vector<double>> lists) {
    set_candidates_of(e, std::move(lists));
}

int64_t heat_bath_sweep(SingleQubitEvaluator& e, const std::vector<int64_t>& order,
                        double temperature, uint64_t seed, uint64_t counter, int64_t stride,
                        int64_t limit, const std::atomic<bool>* stop) {
    return sweep_of(e, order, temperature, seed, counter, stride, limit, stop);
}

int64_t heat_bath_sweep(TwoQubitEvaluator& e, const std::vector<int64_t>& order,
                        double temperature, uint64_t seed, uint64_t counter, int64_t stride,
                        int64_t limit, const std::atomic<bool>* stop) {
    return sweep_of(e, order, temperature, seed, counter, stride, limit, stop);
}

std::vector<double> descend(SingleQubitEvaluator& e, uint64_t seed, uint64_t counter,
                            int64_t max_passes, const std::atomic<bool>* stop) {
    return descend_of(e, seed, counter, max_passes, stop);
}

std::vector<double> descend(TwoQubitEvaluator& e, uint64_t seed, uint64_t counter,
                            int64_t max_passes, const std::atomic<bool>* stop) {
    return descend_of(e, seed, counter, max_passes, stop);
}
