#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "evaluators.h"

// A certified lower bound on the single-qubit loss over the assignments that give each used
// qubit one of its candidate frequencies. The model's total is a sum of terms of one qubit (the
// penalty and the isolated error) and of two (crosstalk and residual coupling), so its minimum
// over discrete choices is a pairwise energy minimisation. The bound is the dual of its linear
// relaxation over the local polytope, tightened by clusters of three and four neighbouring
// qubits, raised by block-coordinate ascent (node star updates and cluster updates). Whatever the
// messages, the dual objective is a lower bound: it is evaluated from them in full with every
// rounding error accounted for in the safe direction, so every value reported holds.

/// Which clusters tighten the pairwise relaxation.
enum class BoundClusters : int32_t {
    NONE = 0,       ///< the pairwise relaxation alone
    TRIANGLES = 1,  ///< every triangle of nearest and next-nearest neighbours
    QUADS = 2,      ///< the triangles and the diamonds: the four diagonal neighbours of a qubit
};

struct LowerBoundOptions {
    double seconds = 0.0;    ///< wall-time budget; 0 for none
    int64_t iterations = 0;  ///< passes; 0 for none
    BoundClusters clusters = BoundClusters::QUADS;
    int64_t threads = 0;  ///< 0 for one per core; the bound is the same for any number
    /// An assignment of the candidates (one frequency per used qubit) that breaks no rule, or
    /// none. Its total is an upper bound on the optimum, so the ascent may take out the
    /// candidates that provably cannot beat it: the bound stays a bound on the optimum, and
    /// rises faster.
    std::vector<double> incumbent;
    /// Used qubits whose share of the total is bounded: their own terms and their pairs with a
    /// qubit of a higher index (the other qubit may lie outside). Regions that partition the
    /// used qubits partition the terms, so the sum of their bounds' totals is a bound of the
    /// whole, each built and raised within its own memory. None: the whole chip.
    std::vector<int32_t> region;
};

/// The relaxation of one problem and the messages reached: what a later call continues from.
struct BoundDual;

/// A handle on a BoundDual that a later call may continue from (never changed once made).
struct LowerBoundState {
    std::shared_ptr<const BoundDual> dual;
};

struct LowerBound {
    double loss = 0.0;   ///< certified bound on the loss (the total over the used qubits)
    double total = 0.0;  ///< certified bound on the model's total (on a region's share of it)
    int64_t iterations = 0;  ///< passes made by this call
    double seconds = 0.0;
    /// Each certified evaluation of this call: seconds since the call began, bound on the loss.
    std::vector<double> history_seconds;
    std::vector<double> history_loss;
    int64_t pairs = 0;     ///< pairs of used qubits with a term or a rule between them
    int64_t clusters = 0;  ///< cluster factors of the relaxation
    int64_t labels = 0;    ///< candidate frequencies kept, over all qubits
    bool converged = false;
    LowerBoundState state;
};

/// The relaxation for `e` with candidates[k] the frequencies used qubit k may take (an empty list
/// holds it at its present frequency), or `start`'s when given. The evaluator's exclusion rules
/// are kept, and an assignment at which a term raises is left out. This is the only step that
/// reads `e`. Throws std::invalid_argument for a wrong number of lists, values that are not
/// finite, a qubit with nothing to take, options out of range or a `start` of another problem,
/// and std::runtime_error for a stale evaluator.
LowerBoundState prepare_lower_bound(const SingleQubitEvaluator& e,
                                    const std::vector<std::vector<double>>& candidates,
                                    const LowerBoundOptions& options,
                                    const LowerBoundState* start = nullptr);

/// Raises the bound of a prepared relaxation within the options' budget (until it stops rising
/// when none is given); `stop` is read between passes. The result holds a new state: `from` is
/// left as it was.
LowerBound run_lower_bound(const LowerBoundState& from, const LowerBoundOptions& options,
                           const std::atomic<bool>* stop = nullptr);

/// Both steps in one.
LowerBound single_qubit_lower_bound(const SingleQubitEvaluator& e,
                                    const std::vector<std::vector<double>>& candidates,
                                    const LowerBoundOptions& options,
                                    const std::atomic<bool>* stop = nullptr,
                                    const LowerBoundState* start = nullptr);

/// A short description of a state: "<KestrineCore.LowerBoundState: 72 qubits, 1447 pairs, ...>".
std::string bound_state_repr(const LowerBoundState& state);

/// The cluster option of a name ("none", "triangles" or "quads"); throws std::invalid_argument.
BoundClusters bound_clusters_named(const std::string& name);
