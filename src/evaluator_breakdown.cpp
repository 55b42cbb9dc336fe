/*
 * Sorts the term values an evaluator holds into the sums, per-qubit lists and per-pair maps of a
 * detailed report, evaluating no term again. One pass goes over the evaluator's qubits and, for
 * each, over its range of terms; a term's kind picks the sum and the list its value lands in. The
 * evaluator is only read. A commit writes the new term values at once and puts off just their
 * total, so the values can be read here without asking for the total first.
 */
#include "evaluator_breakdown.h"

model_v1::InternalStateSingleQubit breakdown(const SingleQubitEvaluator& e) {
    e.check_current();
    const size_t n = e.chip->qubits.size();
    model_v1::InternalStateSingleQubit s;
    s.qubit_err_list.assign(n, 0.0);
    s.isolated_err_list.assign(n, 0.0);
    s.XTalk_err_list.assign(n, {});
    s.NN_residual_err_list.assign(n, {});
    s.NNN_residual_err_list.assign(n, {});
    s.allocate_fail_err_list.assign(n, 0.0);
    // The terms are in the model's order, so each sum below adds its terms in the order the
    // model adds them. The terms the evaluator leaves out are +0.0, which changes no sum that
    // starts at +0.0.
    for (size_t k = 0; k < e.nodes.size(); ++k) {
        if (!(e.frequencies[k] >= 0)) {
            continue;  // a qubit that takes no part has no terms in the model
        }
        // The evaluator counts the used qubits alone, while the report follows the chip's own
        // numbering: with qubits 0, 2 and 5 used, k = 2 writes to entry 5. Entries of unused
        // qubits keep their 0.0.
        const auto b = static_cast<size_t>(e.qubit_index[k]);
        const SingleQubitEvaluator::Node& node = e.nodes[k];
        for (int32_t j = node.begin; j < node.end; ++j) {
            const SingleQubitEvaluator::Term& t = e.terms[static_cast<size_t>(j)];
            const double v = e.values[static_cast<size_t>(j)];
            const int32_t other = t.other >= 0 ? e.qubit_index[static_cast<size_t>(t.other)] : -1;
            const bool other_takes_part =
                t.other < 0 || e.frequencies[static_cast<size_t>(t.other)] >= 0;
            switch (t.kind) {
                case SingleQubitEvaluator::FAIL:
                    if (v != 0) {
                        s.qubit_err_list[b] += v;
                        s.allocate_fail_err_list[b] = v;
                        s.allocate_fail_err += v;
                    }
                    break;
                case SingleQubitEvaluator::ISOLATED:
                    s.qubit_err_list[b] += v;
                    s.isolated_err += v;
                    s.isolated_err_list[b] = v;
                    break;
                case SingleQubitEvaluator::XTALK:
                    if (other_takes_part) {
                        // A pair whose other qubit takes no part gets no map entry, rather than an
                        // entry of 0.
                        s.qubit_err_list[b] += v;
                        s.XTalk_err += v;
                        s.XTalk_err_list[b][other] = v;
                    }
                    break;
                case SingleQubitEvaluator::RESIDUAL_NN:
                case SingleQubitEvaluator::RESIDUAL_NNN:
                    if (other_takes_part) {
                        s.qubit_err_list[b] += v;
                        s.Residual_err += v;
                        (t.kind == SingleQubitEvaluator::RESIDUAL_NN ? s.NN_residual_err_list
                                                                    : s.NNN_residual_err_list)[b]
                                                                   [other] = v;
                    }
                    break;
            }
        }
    }
    return s;
}
