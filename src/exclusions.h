#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

/// Pairwise rules that a search never breaks, such as a minimum detuning between neighbouring
/// qubits. Rule j of index k reads: a frequency f of k is excluded while the frequency of
/// `other` is assigned (0 or above) and |f - (frequency of other + offset)| < gap. Rules are
/// kept per index (begin[k] to begin[k + 1]); with none set, nothing is excluded.
struct ExclusionRules {
    std::vector<int64_t> begin;
    std::vector<int32_t> other;
    std::vector<double> offset;
    std::vector<double> gap;
};

/// Rules for n indices from m rows of (index, other, offset, gap), replacing any before. Throws
/// std::invalid_argument, with nothing changed, for an index or other outside [0, n), an index
/// equal to its other, an offset that is not finite or a gap that is negative or not finite.
ExclusionRules exclusion_rules(size_t n, const double* rows, size_t m);

/// Sets change[j] to +inf for each of the count candidates of index k that a rule excludes
/// with the frequencies `freqs` in place.
void mask_excluded(const ExclusionRules& rules, const std::vector<double>& freqs, size_t k,
                   const double* candidates, size_t count, double* change);
