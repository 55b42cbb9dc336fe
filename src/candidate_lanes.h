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

/// Scores the candidates of used qubit i of `e` that the lanes can: out[c] = (sum - before) /
/// count, where sum adds the terms a move of i to candidates[c] changes, in order from 0.0 (no
/// term for a candidate below 0). Returns the positions, ascending, of the candidates it leaves to
/// the scalar terms (out[c] unwritten): those for which some term might raise or needs what the
/// lanes do not do, and every candidate on the SCALAR path. The list is this thread's, valid until
/// its next call.
const std::vector<uint32_t>& score_candidate_lanes(SimdPath path, const SingleQubitEvaluator& e,
                                                   int32_t i, const double* candidates, size_t n,
                                                   double before, double count, double* out);
