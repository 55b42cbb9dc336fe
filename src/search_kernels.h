#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "evaluators.h"

// The inner loops of a frequency search, run on an evaluator: heat-bath sweeps and a single-move
// descent over the candidate frequencies given to the evaluator once. Every random number is a
// hash of (seed, counter, position), never a stream that lives between calls, so a seed gives
// one result on every machine, SIMD path and thread count.

/// Replaces the candidate sets of `e`: lists[k] for its index k (one list per used qubit, or per
/// coupler; an empty list leaves that index where it is). Throws std::invalid_argument, with
/// nothing changed, for a wrong number of lists or a value that is not finite, and
/// std::runtime_error when the chip was loaded or assembled again since `e` was made.
void set_candidates(SingleQubitEvaluator& e, std::vector<std::vector<double>> lists);
void set_candidates(TwoQubitEvaluator& e, std::vector<std::vector<double>> lists);

/// One heat-bath step for each index of `order`, in turn: scores the index's candidates (with
/// stride s > 1, every s-th from a random first one; with limit L > 0, every
/// max(s, ceil(m / L))-th of m candidates, so at most L), draws among them and its present
/// frequency with probabilities proportional to exp(-change of loss / temperature) (the lowest
/// change for temperature 0, staying on a tie), and commits a draw that changes the frequency.
/// Returns the number of moves committed. Throws std::invalid_argument, before any step, for an
/// index out of range, a temperature that is negative or not finite, a stride below 1, a
/// negative limit, or no candidate sets, and std::runtime_error when the chip was loaded or
/// assembled again since `e` was made.
///
/// `stop` (none when null) is read before every step: once it holds true, the sweep returns the
/// moves committed so far, leaving the evaluator as consistent as after any step. Another
/// thread may set it at any time.
int64_t heat_bath_sweep(SingleQubitEvaluator& e, const std::vector<int64_t>& order,
                        double temperature, uint64_t seed, uint64_t counter, int64_t stride,
                        int64_t limit = 0, const std::atomic<bool>* stop = nullptr);
int64_t heat_bath_sweep(TwoQubitEvaluator& e, const std::vector<int64_t>& order,
                        double temperature, uint64_t seed, uint64_t counter, int64_t stride,
                        int64_t limit = 0, const std::atomic<bool>* stop = nullptr);

/// Single-move descent over every candidate: passes in a seeded random order move each index to
/// its best candidate while that lowers the exact loss (a move the exact loss does not confirm is
/// undone), revisiting only indices whose terms meet those of one that moved, until a pass moves
/// nothing (or after max_passes passes, when positive). It ends where no single move to a
/// candidate lowers the loss. Returns the loss after each pass made; throws like
/// heat_bath_sweep. `stop` is read before each index a pass visits: once it holds true, the
/// descent returns, with the loss at the stop after those of the passes made (the last value is
/// always the loss `e` is left with; nothing at all when it stopped before any move).
std::vector<double> descend(SingleQubitEvaluator& e, uint64_t seed, uint64_t counter,
                            int64_t max_passes, const std::atomic<bool>* stop = nullptr);
std::vector<double> descend(TwoQubitEvaluator& e, uint64_t seed, uint64_t counter,
                            int64_t max_passes, const std::atomic<bool>* stop = nullptr);

/// The scratch of one thread's heat-bath steps.
struct StepScratch {
    std::vector<double> picked, change, weight;
};

/// One heat-bath step of used qubit k (a checked index), as heat_bath_sweep takes it, its random
/// numbers drawn from the hash `step`. Returns whether it committed a move.
bool heat_bath_step(SingleQubitEvaluator& e, size_t k, double temperature, uint64_t step,
                    int64_t stride, int64_t limit, StepScratch& scratch);

/// Throws what heat_bath_sweep throws for its evaluator, temperature, stride and limit.
void check_sweep(const SingleQubitEvaluator& e, double temperature, int64_t stride,
                 int64_t limit);

/// For each used qubit, the others whose terms meet its own (sorted): the only ones whose
/// changes of loss a move of it can change.
std::vector<std::vector<int32_t>> term_partners(const SingleQubitEvaluator& e);

/// The heat-bath weight of each of n changes, portable_exp(-(change - lowest) / temperature), 0
/// where a change is not a finite number: the same bits on every SIMD path.
void heat_weights(const double* change, size_t n, double lowest, double temperature,
                  double* weight);

/// The hash the kernels draw their random numbers from (splitmix64's finaliser).
uint64_t mix_bits(uint64_t x);

/// A uniform double in [0, 1) from the counter-based generator: 53 bits of a hash of the four
/// words.
double counter_uniform(uint64_t seed, uint64_t counter, uint64_t position, uint64_t draw);

/// exp(x) for x <= 0 from additions, multiplications and a scaling by a power of two only, so
/// that it gives the same bits with any C library and instruction set; 0 below -745.
double portable_exp(double x);
