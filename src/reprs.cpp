/*
 * Builds the one-line texts Python shows for chips, qubits, couplers, evaluators and error
 * breakdowns. Each public function takes one object by const reference and formats it with fmt,
 * and every floating-point figure goes through float_repr, so numbers look the same in all the
 * texts. Both evaluator overloads share one template that differs only in the words passed to it.
 * Objects that hold no meaningful figures yet, or no longer do, get a shorter text that says so.
 */
#include "reprs.h"

#include <fmt/format.h>

#include <algorithm>

namespace {

const char* used_text(bool used) { return used ? "used" : "unused"; }

int32_t count_used_couplers(const ChipError& chip) {
    return static_cast<int32_t>(std::count_if(chip.couplers.begin(), chip.couplers.end(),
                                              [](const ChipCoupler& c) { return c.used; }));
}

template <typename Evaluator>
std::string describe_evaluator(const Evaluator& e, const char* name, const char* records) {
    // The generation kept by the evaluator must equal its chip's current one. On a mismatch the
    // function returns before asking for the total or loss, so a stale evaluator can still be
    // shown, with its size alone.
    if (e.chip->generation != e.generation) {
        return fmt::format("<KestrineCore.{} of {} {}: its chip has been loaded or assembled "
                           "since it was made>",
                           name, e.size(), records);
    }
    return fmt::format("<KestrineCore.{} of {} {}: total {}, loss {}>", name, e.size(), records,
                       float_repr(e.current_total()), float_repr(e.loss()));
}

}  // namespace

std::string float_repr(double value) {
    // fmt's shortest form switches to an exponent where Python's repr does; only the ".0" of
    // an integral value is Python's own.
    std::string text = fmt::format("{}", value);
    // A point, an exponent, "inf" or "nan" already marks the text as a float, and each contains
    // one of these characters. So 4512 becomes "4512.0" and -0 becomes "-0.0", while 0.0694, 1e+16
    // and nan stay as they are.
    if (text.find_first_of(".eninf") == std::string::npos) {
        text += ".0";
    }
    return text;
}

std::string evaluator_repr(const SingleQubitEvaluator& evaluator) {
    return describe_evaluator(evaluator, "SingleQubitEvaluator", "used qubits");
}

std::string evaluator_repr(const TwoQubitEvaluator& evaluator) {
    return describe_evaluator(evaluator, "TwoQubitEvaluator", "couplers");
}

std::string chip_error_repr(const ChipError& chip) {
    const int32_t used_qubits = chip.count_used_qubits();
    // All five conditions must hold: a chip whose qubits are all unused still counts as loaded,
    // with "0 of" in its text, once any of the four lists has an entry.
    if (used_qubits == 0 && chip.alpha_list.empty() && chip.mu_list.empty() &&
        chip.detune_list.empty() && chip.error_arr.empty()) {
        return fmt::format("<KestrineCore.ChipError {} x {}, not loaded>", chip.H, chip.W);
    }
    return fmt::format(
        "<KestrineCore.ChipError {} x {}, loaded: {} of {} qubits and {} of {} couplers used>",
        chip.H, chip.W, used_qubits, chip.qubits.size(), count_used_couplers(chip),
        chip.couplers.size());
}

std::string chip_qubit_repr(const ChipQubit& qubit) {
    // Number 0 marks a qubit without a place, so its coordinates are left out; the used flag and
    // frequency are still shown.
    if (qubit.number == 0) {
        return fmt::format("<KestrineCore.ChipQubit not placed by a load, {}, frequency {}>",
                           used_text(qubit.used), float_repr(qubit.frequency));
    }
    return fmt::format("<KestrineCore.ChipQubit q{} at ({}, {}), {}, frequency {}>", qubit.number,
                       qubit.x, qubit.y, used_text(qubit.used), float_repr(qubit.frequency));
}

std::string chip_coupler_repr(const ChipCoupler& coupler) {
    // Couplers store zero-based qubit indices while the names start at q1: indices 0 and 4 print
    // as q1 and q5. Widening to 64 bits before adding 1 keeps the largest 32-bit index from
    // overflowing.
    return fmt::format("<KestrineCore.ChipCoupler {} between q{} and q{}, {}, frequency {}>",
                       coupler.coupler_id, int64_t{coupler.qubit1} + 1, int64_t{coupler.qubit2} + 1,
                       used_text(coupler.used), float_repr(coupler.frequency));
}

std::string internal_state_repr(const model_v1::InternalStateSingleQubit& state) {
    return fmt::format(
        "<KestrineCore.InternalStateSingleQubit isolated_err={}, XTalk_err={}, Residual_err={}, "
        "allocate_fail_err={}>",
        float_repr(state.isolated_err), float_repr(state.XTalk_err),
        float_repr(state.Residual_err), float_repr(state.allocate_fail_err));
}

std::string internal_state_repr(const model_v1::InternalStateTwoQubit& state) {
    return fmt::format(
        "<KestrineCore.InternalStateTwoQubit T1_err={}, T2_err={}, pulse_distortion_err={}, "
        "XTalk_spectator={}, XTalk_parallel={}>",
        float_repr(state.T1_err), float_repr(state.T2_err), float_repr(state.pulse_distortion_err),
        float_repr(state.XTalk_spectator), float_repr(state.XTalk_parallel));
}
