/*
 * Divides qubits into regions that can be optimised side by side, sweeps those regions on several
 * threads, and rebuilds an assignment region by region from several parents. region_plan comes
 * first: it records each region's border and touched terms, and gives regions that share a term or
 * an exclusion rule different colours. sweep_regions runs one colour at a time, so regions stepped
 * together do not depend on each other. recombine tries each parent's frequencies on a region and
 * keeps the cheapest. Both change the evaluator in place and accept a plan only while its size and
 * layout still match that evaluator.
 */
#include "region_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

#include "crew.h"
#include "search_kernels.h"

namespace {

// A null pointer means the caller cannot stop the work. Relaxed order is enough because only the
// flag itself is read, and no other data is taken as ready on its strength.
bool stopped(const std::atomic<bool>* stop) {
    return stop != nullptr && stop->load(std::memory_order_relaxed);
}

// The plan stores qubit and term indices of one evaluator, so using it with another size or layout
// would index the wrong entries. Callers run this before they write any frequency.
void check_plan(const SingleQubitEvaluator& e, const RegionPlan& plan) {
    e.check_current();
    if (plan.size != e.size() || plan.layout != e.layout) {
        throw std::invalid_argument(
            "The region plan was made for another evaluator, or before its exclusion rules "
            "were last set: make it again for this one.");
    }
}

/// For each used qubit, the others that a step of it reads or whose steps read it: the
/// partners of its terms, and the qubits of the exclusion rules either way.
std::vector<std::vector<int32_t>> conflicts_of(const SingleQubitEvaluator& e) {
    std::vector<std::vector<int32_t>> out = term_partners(e);
    const ExclusionRules& rules = e.exclusions;
    // An empty begin means there are no rules. Otherwise it is an offset table: the rules of qubit
    // k are the entries from begin[k] up to, not including, begin[k + 1].
    if (!rules.begin.empty()) {
        for (size_t k = 0; k < e.size(); ++k) {
            for (auto r = static_cast<size_t>(rules.begin[k]);
                 r < static_cast<size_t>(rules.begin[k + 1]); ++r) {
                const int32_t o = rules.other[r];
                // A rule is stored under one qubit only, so it is entered for both; otherwise a
                // region could miss a neighbour whose rule points at it.
                out[k].push_back(o);
                out[static_cast<size_t>(o)].push_back(static_cast<int32_t>(k));
            }
        }
        for (std::vector<int32_t>& p : out) {
            std::sort(p.begin(), p.end());
            p.erase(std::unique(p.begin(), p.end()), p.end());
        }
    }
    return out;
}

/// The terms touching the qubits of `region`: their own, and those about them.
std::vector<int32_t> touched_terms(const SingleQubitEvaluator& e,
                                   const std::vector<int32_t>& region) {
    std::vector<int32_t> out;
    for (const int32_t i : region) {
        const auto [begin, end] = e.own_terms(i);
        for (int32_t j = begin; j < end; ++j) {
            out.push_back(j);
        }
        for (int32_t a = e.about_begin[static_cast<size_t>(i)];
             a < e.about_begin[static_cast<size_t>(i) + 1]; ++a) {
            out.push_back(e.about[static_cast<size_t>(a)]);
        }
    }
    // A term joining two qubits of the region is collected more than once, and recombine would
    // then add its value twice. The ascending order also matters there: the front entry is taken
    // as the lowest touched term.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

/// Whether the frequencies `freqs` break a rule between a qubit of region r and any other
/// (the rules of its qubits, and those of its border about them).
bool breaks_rule(const ExclusionRules& rules, const std::vector<double>& freqs,
                 const RegionPlan& plan, size_t r) {
    if (rules.begin.empty()) {
        return false;
    }
    const auto inside = [&](int32_t q) {
        return plan.region_of[static_cast<size_t>(q)] == static_cast<int32_t>(r);
    };
    const auto broken = [&](int32_t q) {
        const auto k = static_cast<size_t>(q);
        const double f = freqs[k];
        // Written as a negation so that NaN is skipped along with negative values: such a qubit
        // breaks no rule.
        if (!(f >= 0)) {
            return false;
        }
        for (auto j = static_cast<size_t>(rules.begin[k]);
             j < static_cast<size_t>(rules.begin[k + 1]); ++j) {
            const int32_t o = rules.other[j];
            const double partner = freqs[static_cast<size_t>(o)];
            // A border qubit may also have rules against qubits outside the region; those are
            // ignored, since this region's choice cannot change them. With partner 5.0, offset 0.1
            // and gap 0.05, a frequency of 5.12 is 0.02 from 5.1 and breaks the rule. A distance
            // equal to the gap is allowed.
            if ((inside(q) || inside(o)) && partner >= 0 &&
                std::fabs(f - (partner + rules.offset[j])) < rules.gap[j]) {
                return true;
            }
        }
        return false;
    };
    return std::any_of(plan.regions[r].begin(), plan.regions[r].end(), broken) ||
           std::any_of(plan.border[r].begin(), plan.border[r].end(), broken);
}

}  // namespace

RegionPlan region_plan(const SingleQubitEvaluator& e,
                       const std::vector<std::vector<int64_t>>& regions) {
    e.check_current();
    const size_t n = e.size();
    RegionPlan plan;
    plan.size = n;
    plan.layout = e.layout;
    // -1 marks a qubit in no region. Sweeps never step it, but it can still be in a border.
    plan.region_of.assign(n, -1);
    for (size_t r = 0; r < regions.size(); ++r) {
        std::vector<int32_t> qubits;
        qubits.reserve(regions[r].size());
        for (const int64_t k : regions[r]) {
            const int32_t i = e.checked_index(k);
            // Also catches a qubit listed twice within the same region, in which case both numbers
            // in the message are equal.
            if (plan.region_of[static_cast<size_t>(i)] >= 0) {
                throw std::invalid_argument(fmt::format(
                    "Used qubit {} is in region {} and in region {}: give each qubit to one "
                    "region at most.",
                    i, plan.region_of[static_cast<size_t>(i)], r));
            }
            plan.region_of[static_cast<size_t>(i)] = static_cast<int32_t>(r);
            qubits.push_back(i);
        }
        plan.regions.push_back(std::move(qubits));
    }
    const std::vector<std::vector<int32_t>> conflicts = conflicts_of(e);
    const size_t count = plan.regions.size();
    plan.colour.assign(count, 0);
    plan.border.resize(count);
    plan.touched.resize(count);
    // Holds the last region that marked each colour, so moving on to the next region invalidates
    // old marks without clearing the table.
    std::vector<int64_t> seen(count + 1, -1);  // colours taken by a neighbour of region r
    for (size_t r = 0; r < count; ++r) {
        std::vector<int32_t>& border = plan.border[r];
        std::vector<int32_t> near;  // regions before r that share something with it
        for (const int32_t i : plan.regions[r]) {
            for (const int32_t o : conflicts[static_cast<size_t>(i)]) {
                const int32_t other = plan.region_of[static_cast<size_t>(o)];
                if (other == static_cast<int32_t>(r)) {
                    continue;
                }
                border.push_back(o);
                // Later regions have no colour yet; they will see this one when their own turn
                // comes. This needs conflicts to list a pair from both sides.
                if (other >= 0 && static_cast<size_t>(other) < r) {
                    near.push_back(other);
                }
            }
        }
        std::sort(border.begin(), border.end());
        border.erase(std::unique(border.begin(), border.end()), border.end());
        for (const int32_t other : near) {
            const auto c = static_cast<size_t>(plan.colour[static_cast<size_t>(other)]);
            seen[c] = static_cast<int64_t>(r);
        }
        // Takes the lowest colour no earlier neighbour has: neighbours coloured 0 and 2 give 1.
        // Region r has at most r earlier neighbours, so the search ends at colour r at the latest,
        // within the table.
        int32_t c = 0;
        while (seen[static_cast<size_t>(c)] == static_cast<int64_t>(r)) {
            ++c;
        }
        plan.colour[r] = c;
        plan.touched[r] = touched_terms(e, plan.regions[r]);
    }
    int32_t colours = 0;
    for (const int32_t c : plan.colour) {
        colours = std::max(colours, c + 1);
    }
    plan.by_colour.resize(static_cast<size_t>(colours));
    for (size_t r = 0; r < count; ++r) {
        plan.by_colour[static_cast<size_t>(plan.colour[r])].push_back(static_cast<int32_t>(r));
    }
    return plan;
}

int64_t sweep_regions(SingleQubitEvaluator& e, const RegionPlan& plan, double temperature,
                      uint64_t seed, uint64_t counter, int64_t stride, int64_t limit,
                      int64_t threads, const std::atomic<bool>* stop) {
    check_sweep(e, temperature, stride, limit);
    check_plan(e, plan);
    if (threads < 0) {
        throw std::invalid_argument(fmt::format(
            "threads = {}: give the number of threads, or 0 for one per core.", threads));
    }
    // The numbers handed to each step derive from seed, counter and qubit index alone, not from
    // the thread or the order of work. A repeated call with the same seed and counter draws the
    // same numbers, so successive sweeps need different counters.
    const uint64_t key = mix_bits(mix_bits(seed) ^ counter);
    // Every commit of the call marks the running sums stale from the first term, once, here:
    // commits side by side then only read the mark.
    e.stale_from = 0;
    // One slot per region, so regions running side by side never write to the same counter.
    std::vector<int64_t> moves(plan.regions.size(), 0);
    const auto sweep_region = [&](size_t r) {
        const std::vector<int32_t>& region = plan.regions[r];
        // The region's order: a Fisher-Yates shuffle drawn from the region's own numbers.
        std::vector<int32_t> order = region;
        // The top bit keeps region keys apart from the step keys below, which mix in a plain qubit
        // index; region 3 and qubit 3 would otherwise share a key.
        const uint64_t region_key = mix_bits(key ^ (0x8000000000000000ULL | r));
        for (size_t j = order.size(); j > 1; --j) {
            // The upper 53 bits scaled by 2^-53 give a value in [0, 1). With j = 4 and u = 0.6 the
            // product 2.4 gives q = 2, so entries 3 and 2 are swapped.
            const double u =
                static_cast<double>(mix_bits(region_key ^ j) >> 11) * 0x1.0p-53;
            const auto q = std::min(j - 1, static_cast<size_t>(u * static_cast<double>(j)));
            std::swap(order[j - 1], order[q]);
        }
        StepScratch scratch;
        for (const int32_t i : order) {
            // Tested between steps, so a step once begun is completed. Moves already made stay in
            // the evaluator and are counted in the result.
            if (stopped(stop)) {
                return;
            }
            const uint64_t step = mix_bits(key ^ static_cast<uint64_t>(i));
            if (heat_bath_step(e, static_cast<size_t>(i), temperature, step, stride, limit,
                               scratch)) {
                ++moves[r];
            }
        }
    };
    Crew crew(threads == 1 ? 1 : thread_count(threads));
    for (const std::vector<int32_t>& colour : plan.by_colour) {
        if (stopped(stop)) {
            break;
        }
        // Colours must follow one another: only regions within one colour are known to be
        // independent.
        crew.run(colour.size(),
                 [&](size_t j) { sweep_region(static_cast<size_t>(colour[j])); });
    }
    int64_t total = 0;
    for (const int64_t m : moves) {
        total += m;
    }
    return total;
}

// Handles regions in index order, so each choice is judged against those already made for earlier
// regions. Parents are rows of e.size() values. The result gives the row taken per region, or -1
// where the region is empty or no parent was usable. The present frequencies are not a candidate:
// a region can end with a higher sum than before unless they are passed as a row too.
std::vector<int64_t> recombine(SingleQubitEvaluator& e, const RegionPlan& plan,
                               const double* parents, size_t count) {
    check_plan(e, plan);
    const size_t n = e.size();
    check_finite(parents, count * n, "parents");
    if (count == 0) {
        throw std::invalid_argument("parents holds no assignment: give one row or more.");
    }
    std::vector<int64_t> taken(plan.regions.size(), -1);
    std::vector<double>& freqs = e.frequencies;
    std::vector<double> values, best_values, present;
    for (size_t r = 0; r < plan.regions.size(); ++r) {
        const std::vector<int32_t>& region = plan.regions[r];
        const std::vector<int32_t>& touched = plan.touched[r];
        if (region.empty()) {
            continue;
        }
        present.clear();
        for (const int32_t i : region) {
            present.push_back(freqs[static_cast<size_t>(i)]);
        }
        double best = std::numeric_limits<double>::infinity();
        int64_t best_parent = -1;
        std::vector<double> best_freqs;
        values.resize(touched.size());
        for (size_t p = 0; p < count; ++p) {
            const double* row = parents + p * n;
            // The trial is written straight into the evaluator's frequencies, because both the
            // rule check and the terms read the region together with its surroundings. Stored term
            // values stay untouched until a parent has won.
            for (const int32_t i : region) {
                freqs[static_cast<size_t>(i)] = row[i];
            }
            if (breaks_rule(e.exclusions, freqs, plan, r)) {
                continue;
            }
            double sum = 0.0;
            try {
                for (size_t t = 0; t < touched.size(); ++t) {
                    values[t] = e.term_value(e.terms[static_cast<size_t>(touched[t])],
                                             freqs.data());
                    sum += values[t];
                }
            } catch (const std::exception&) {
                continue;  // a term raises there: this parent cannot give the region
            }
            // Strictly less, so the earliest row wins a tie: sums 3.0, 1.5, 1.5 take parent 1. A
            // NaN or infinite sum is never taken.
            if (sum < best) {
                best = sum;
                best_parent = static_cast<int64_t>(p);
                best_values = values;
            }
        }
        // Only the frequencies need restoring, since the trials did not change the stored values.
        if (best_parent < 0) {
            for (size_t j = 0; j < region.size(); ++j) {
                freqs[static_cast<size_t>(region[j])] = present[j];
            }
            continue;
        }
        // The frequencies still hold the last parent tried, which need not be the best, so the
        // winning row is written again.
        const double* row = parents + static_cast<size_t>(best_parent) * n;
        for (const int32_t i : region) {
            freqs[static_cast<size_t>(i)] = row[i];
        }
        for (size_t t = 0; t < touched.size(); ++t) {
            e.values[static_cast<size_t>(touched[t])] = best_values[t];
        }
        // Lowers the mark and never raises it, so an earlier stale term stays covered. A region
        // without terms changes no sum and has no front entry to read.
        if (!touched.empty()) {
            e.stale_from = std::min(e.stale_from, static_cast<size_t>(touched.front()));
        }
        taken[r] = best_parent;
    }
    return taken;
}
