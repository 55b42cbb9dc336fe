#pragma once

#include <string>

#include "chip_graph.h"
#include "evaluators.h"
#include "single_qubit_model.h"
#include "two_qubit_model.h"

// The texts Python shows for the module's objects: what a record is and its few figures that
// matter, not a way to rebuild it.

/// Python's repr of a float: the shortest text that reads back as the same double.
std::string float_repr(double value);

/// "<KestrineCore.ChipError 12 x 6, loaded: 72 of 72 qubits and 126 of 126 couplers used>";
/// a chip without a used qubit or simulation lists is "<KestrineCore.ChipError 3 x 4, not loaded>".
std::string chip_error_repr(const ChipError& chip);
/// "<KestrineCore.ChipQubit q14 at (2, 1), used, frequency 4512.0>"; a qubit no load has
/// placed yet has no name or position.
std::string chip_qubit_repr(const ChipQubit& qubit);
/// "<KestrineCore.ChipCoupler 3 between q1 and q5, used, frequency 4470.0>".
std::string chip_coupler_repr(const ChipCoupler& coupler);
/// The sums of a single-qubit breakdown.
std::string internal_state_repr(const model_v1::InternalStateSingleQubit& state);
/// The sums of a two-qubit breakdown.
std::string internal_state_repr(const model_v1::InternalStateTwoQubit& state);
/// "<KestrineCore.SingleQubitEvaluator of 72 used qubits: total 5.0, loss 0.0694>", saying
/// so when its chip has been loaded or assembled since (its figures no longer serve).
std::string evaluator_repr(const SingleQubitEvaluator& evaluator);
/// "<KestrineCore.TwoQubitEvaluator of 126 couplers: total 5.0, loss 0.0397>", likewise.
std::string evaluator_repr(const TwoQubitEvaluator& evaluator);
