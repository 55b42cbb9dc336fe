#pragma once

#include "evaluators.h"
#include "single_qubit_model.h"

// The breakdown of an evaluator's present assignment, read from the terms it holds: what
// single_err_model gives with `detailed`, without visiting every pair of qubits, so that it
// serves chips of any size.

/// The sums and the per-qubit lists (qubit_err_list, isolated_err_list, allocate_fail_err_list,
/// indexed by the chip's qubit index) are single_err_model's with `detailed`, to the last bit.
/// The three per-pair maps hold only the pairs the evaluator keeps: crosstalk towards the
/// qubits whose coefficient is at least 0.001 and the residual neighbours; every pair left out
/// is 0 in the model's maps. Throws std::runtime_error when the chip changed since the evaluator
/// was made.
model_v1::InternalStateSingleQubit breakdown(const SingleQubitEvaluator& e);
