/*
 * Groups pairwise exclusion rules by index, then uses them to rule out candidate frequencies.
 * Building takes two passes over the rows: the first validates and counts, the second places each
 * rule in its index's slice of the parallel arrays. Masking then reads only the slice of the index
 * being moved and overwrites the excluded entries of the caller's cost array.
 */
#include "exclusions.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

ExclusionRules exclusion_rules(size_t n, const double* rows, size_t m) {
    std::vector<size_t> count(n, 0);
    for (size_t r = 0; r < m; ++r) {
        const double* row = rows + 4 * r;
        const double k = row[0];
        const double other = row[1];
        // NaN fails the first comparison, and the range test comes before any cast to an integer.
        const auto index_ok = [n](double v) {
            return v >= 0 && v < static_cast<double>(n) && v == std::floor(v);
        };
        if (!index_ok(k) || !index_ok(other) || k == other) {
            throw std::invalid_argument(fmt::format(
                "exclusion row {} names indices {} and {}: give two different whole indices "
                "from 0 to {}.",
                r, k, other, n == 0 ? 0 : n - 1));
        }
        // The negated comparison also rejects a NaN gap.
        if (!std::isfinite(row[2]) || !(row[3] >= 0) || !std::isfinite(row[3])) {
            throw std::invalid_argument(fmt::format(
                "exclusion row {} has offset {} and gap {}: give a finite offset and a finite "
                "gap, 0 or more.",
                r, row[2], row[3]));
        }
        ++count[static_cast<size_t>(k)];
    }
    ExclusionRules rules;
    // Running sums of the counts: rows for indices 2, 0, 2 with n = 3 give counts 1, 0, 2 and
    // begin = 0, 1, 1, 3, so index 1 has an empty slice.
    rules.begin.assign(n + 1, 0);
    for (size_t k = 0; k < n; ++k) {
        rules.begin[k + 1] = rules.begin[k] + static_cast<int64_t>(count[k]);
    }
    rules.other.resize(m);
    rules.offset.resize(m);
    rules.gap.resize(m);
    // Write cursors, one per index, so begin stays intact and rules of one index keep their row
    // order.
    std::vector<int64_t> next(rules.begin.begin(), rules.begin.end() - 1);
    for (size_t r = 0; r < m; ++r) {
        const double* row = rows + 4 * r;
        const auto at = static_cast<size_t>(next[static_cast<size_t>(row[0])]++);
        rules.other[at] = static_cast<int32_t>(row[1]);
        rules.offset[at] = row[2];
        rules.gap[at] = row[3];
    }
    return rules;
}

void mask_excluded(const ExclusionRules& rules, const std::vector<double>& freqs, size_t k,
                   const double* candidates, size_t count, double* change) {
    if (rules.begin.empty()) {
        return;
    }
    // Needs k below the n the rules were built for, since begin[k + 1] is read.
    const auto first = static_cast<size_t>(rules.begin[k]);
    const auto last = static_cast<size_t>(rules.begin[k + 1]);
    for (size_t r = first; r < last; ++r) {
        const double partner = freqs[static_cast<size_t>(rules.other[r])];
        // Negated so that a NaN partner is skipped like a negative one.
        if (!(partner >= 0)) {
            continue;
        }
        const double centre = partner + rules.offset[r];
        const double gap = rules.gap[r];
        for (size_t j = 0; j < count; ++j) {
            // Strict, so a gap of 0 excludes nothing; entries that no rule hits keep their value.
            if (std::fabs(candidates[j] - centre) < gap) {
                change[j] = std::numeric_limits<double>::infinity();
            }
        }
    }
}
