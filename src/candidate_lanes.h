#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "evaluators.h"
#include "simd_terms.h"

// The changes of the single-qubit loss for many candidate frequencies of one qubit, one candidate
// per SIMD lane: the candidates share every other input of a term, so each term is read once for
// all of them. Each lane performs the scalar term's operations in the scalar term's order, and
// each candidate's terms are added one by one in the order SingleQubitEvaluator::score adds them,
// so every path gives the bits of the scalar terms.

/// What score_candidate_lanes leaves to the scalar terms.
struct LaneScores {
    /// The present values of the terms a move of the qubit changes, added in score's order (its
    /// own terms, then those about it).
    double before = 0.0;
    /// The positions, ascending, of the candidates left to the scalar terms.
    std::vector<uint32_t> rest;
};

/// Scores the candidates of used qubit i of `e` (candidates[0..n)) that the lanes can: out[c] =
/// (sum - before) / e.size(), where sum adds the terms a move of i to candidates[c] changes, in
/// order from 0.0 (no term for a candidate below 0). Leaves out[c] unwritten for the candidates it
/// leaves to the scalar terms: those for which some term might raise or needs what the lanes do
/// not do, and every candidate on the SCALAR path. The result is this thread's, valid until its
/// next call.
const LaneScores& score_candidate_lanes(SimdPath path, const SingleQubitEvaluator& e, int32_t i,
                                        const double* candidates, size_t n, double* out);
