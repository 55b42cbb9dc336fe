#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "evaluators.h"

// The search by regions of a chip: the used qubits cut into regions, each a small problem of
// its own whose terms are those of the chip that touch its qubits, the rest held. Regions that
// share no term (nor a pairwise rule) can be swept at the same time, on threads of one call,
// and the assignments of several searches can be joined region by region.

/// Regions of one evaluator's used qubits, coloured so that two regions of one colour share no
/// term and no exclusion rule.
struct RegionPlan {
    size_t size = 0;      ///< used qubits of the evaluator it was made for
    uint64_t layout = 0;  ///< that evaluator's layout (its terms and rules) when it was made
    std::vector<std::vector<int32_t>> regions;
    std::vector<int32_t> colour;                  ///< of each region
    std::vector<std::vector<int32_t>> by_colour;  ///< the regions of each colour, ascending
    std::vector<std::vector<int32_t>> border;     ///< held qubits whose terms or rules meet it
    std::vector<std::vector<int32_t>> touched;    ///< the terms touching each region, ascending
    std::vector<int32_t> region_of;               ///< of each used qubit; -1 for none
};

/// Plans `regions` (lists of used-qubit indices of `e`; no index in two of them, and an index
/// in none is held) of evaluator `e`: each region takes the lowest colour that none of the
/// regions before it sharing a term or a rule with it has. Throws std::invalid_argument for an
/// index out of range or in two regions, and std::runtime_error for a stale evaluator.
RegionPlan region_plan(const SingleQubitEvaluator& e,
                       const std::vector<std::vector<int64_t>>& regions);

/// One heat-bath step (as heat_bath_sweep takes them) for every qubit of every region that has
/// candidates: the colours in turn, the regions of one colour side by side on `threads`
/// threads (0: one per core), the qubits of a region in an order drawn from (seed, counter,
/// region), each step's numbers from (seed, counter, qubit). The result is the same for every
/// number of threads. Returns the moves committed. Throws what heat_bath_sweep throws, and
/// std::invalid_argument when `plan` was made for another evaluator or before its rules last
/// changed. `stop` ends it before its next step, as it does a sweep.
int64_t sweep_regions(SingleQubitEvaluator& e, const RegionPlan& plan, double temperature,
                      uint64_t seed, uint64_t counter, int64_t stride, int64_t limit,
                      int64_t threads, const std::atomic<bool>* stop = nullptr);

/// Joins `count` parents (assignments of e.size() frequencies each, row after row) region by
/// region: in plan order, each region takes the frequencies of the parent whose terms touching
/// it sum lowest with the regions chosen before in place, and the others at the evaluator's
/// present frequencies; a parent that breaks a rule there or at which a term raises is passed
/// over, and a region no parent can take keeps its present frequencies (-1). Leaves the
/// evaluator holding the child and returns the parent taken for each region. Throws
/// std::invalid_argument for a wrong shape, a value that is not finite, or a plan of another
/// evaluator.
std::vector<int64_t> recombine(SingleQubitEvaluator& e, const RegionPlan& plan,
                               const double* parents, size_t count);
