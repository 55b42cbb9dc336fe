#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

#include "chip_graph.h"
#include "exclusions.h"
#include "two_qubit_model.h"

// Incremental and batch evaluation of the two error models. Each evaluator copies, when it is
// made, what the model's terms read of the chip (never a frequency it does not own), and keeps
// every term of the current assignment in a flat array in the order the model adds them. A
// commit rewrites only the terms that touch the moved qubit (or coupler) and notes the first
// one it changed; the total is summed again in order when it is read, from the running sum kept
// before the first block changed since the last read: its totals are the model's to the last
// bit. Nothing here opens a profiler scope or writes the chip.

/// The candidate frequencies of each index of an evaluator, given once for its searches: those
/// of index k are values[begin[k]] to values[begin[k + 1]].
struct CandidateSets {
    std::vector<int64_t> begin;
    std::vector<double> values;

    size_t count(size_t k) const { return static_cast<size_t>(begin[k + 1] - begin[k]); }
    const double* of(size_t k) const { return values.data() + begin[k]; }
};

/// Marks the first term of an evaluator whose running sums are stale: none while it holds NONE.
constexpr size_t NONE_STALE = std::numeric_limits<size_t>::max();

/// A number never given before in this process: names the terms and rules an evaluator holds,
/// so that what was worked out from them (a plan of regions) can tell they are still the same.
uint64_t next_layout();

/// Throws std::invalid_argument naming `what` unless every value is finite.
void check_finite(const double* values, size_t n, const char* what);

/// The single-qubit model of one chip, one idle frequency per used qubit.
struct SingleQubitEvaluator {
    enum Kind : int32_t { FAIL, ISOLATED, XTALK, RESIDUAL_NN, RESIDUAL_NNN };
    /// One term of the model: charged to used qubit `owner`, about used qubit `other` (-1 for the
    /// qubit's own terms); `cell` indexes the crosstalk cells of an XTALK term.
    struct Term {
        int32_t owner = 0;
        int32_t other = -1;
        Kind kind = FAIL;
        int32_t cell = 0;
    };
    struct Node {
        std::vector<int32_t> allow_freq_int;
        IsolatedErrorTable isolated;
        double anharm = 0.0;
        std::shared_ptr<const BilinearInterpolator> table;
        int32_t begin = 0;  ///< first term charged to this qubit
        int32_t end = 0;    ///< one past its last term
    };

    const ChipError* chip = nullptr;  ///< only its generation is read after construction
    uint64_t generation = 0;
    std::vector<double> params;
    std::vector<int32_t> qubit_index;  ///< chip index of each used qubit
    std::vector<Node> nodes;
    std::vector<Term> terms;
    std::vector<XTalkError1q::MuCell> cells;
    /// Terms about each used qubit charged to another, as offsets into `terms`.
    std::vector<int32_t> about_begin;
    std::vector<int32_t> about;
    /// The terms of `about` copied in its order, each with its crosstalk cell (a default cell for
    /// the other kinds): a move reads the terms about a qubit from one run of memory, not from
    /// all over `terms` and `cells`, which on a large chip are far out of the cache.
    std::vector<Term> about_terms;
    std::vector<XTalkError1q::MuCell> about_cells;

    std::vector<double> frequencies;
    std::vector<double> values;  ///< one per term, of the current assignment
    // The running sums are a cache of `values`, refolded when the total is read.
    mutable std::vector<double> partial;  ///< sum of the terms before each block, in order
    mutable double total = 0.0;           ///< the in-order sum of `values` once refolded
    mutable size_t stale_from = NONE_STALE;  ///< first term changed since the last refold
    CandidateSets candidates;        ///< what the search kernels score, per used qubit
    ExclusionRules exclusions;       ///< pairwise rules deltas and the kernels keep
    uint64_t layout = next_layout();  ///< renewed whenever the rules are replaced
    /// Held by whatever uses the evaluator with the interpreter lock released; mutable, since
    /// a read (a repr) must take it too.
    mutable std::mutex busy;

    /// Copies the model of `chip` with no assignment yet (every qubit off). Throws
    /// std::invalid_argument for a chip without used qubits or parameters the model refuses.
    SingleQubitEvaluator(const ChipError& chip, const std::vector<double>& params);

    size_t size() const { return nodes.size(); }
    /// The model's total, summed again in order from the first block changed since the last
    /// read (nothing to do when nothing changed).
    double current_total() const;
    double loss() const { return current_total() / static_cast<double>(nodes.size()); }
    /// Change of the loss for moving used qubit k alone to each candidate; +inf where a term
    /// would raise.
    std::vector<double> deltas(int64_t k, const double* candidates, size_t n) const;
    /// The same for a checked index and finite candidates, written to out[0..n).
    void score(int32_t i, const double* candidates, size_t n, double* out) const;
    /// Moves used qubit k and returns the new loss; raises the model's error (nothing changed)
    /// when a term raises.
    double move(int64_t k, double frequency);
    /// Moves used qubit k without reading the total: the cost follows the terms that touch k.
    /// Raises as move does.
    void commit(int64_t k, double frequency);
    /// Replaces the whole assignment and returns the new loss; all or nothing. Throws
    /// std::invalid_argument for a list of the wrong length or with values that are not finite,
    /// and the model's own error when a term raises.
    double assign(const std::vector<double>& new_frequencies);
    /// The model's total for an assignment, evaluated in full; raises what the model raises.
    double evaluate(const double* freqs) const;

    /// Throws std::runtime_error when the chip was loaded or assembled since construction.
    void check_current() const;
    double term_value(const Term& t, const double* freqs) const;
    /// Where a term's inputs live, looked up once: its owner, the other qubit (null for the
    /// owner's own terms), and for a crosstalk term the owner's table and the term's cell.
    struct Resolved {
        Kind kind;
        const Node* owner;
        const Node* other;
        const BilinearInterpolator* table;
        const XTalkError1q::MuCell* cell;
    };
    Resolved resolve(const Term& t) const;
    /// resolve() of entry a of `about_terms`, with the cell kept beside it.
    Resolved resolve_about(size_t a) const;
    /// The value of a resolved term with its owner at f >= 0 and, for a term about another
    /// qubit, that one at fo >= 0 (unread otherwise).
    double value_of(const Resolved& r, double f, double fo) const;
    /// term_value() of entry a of `about`.
    double about_value(size_t a, const double* freqs) const;
    int32_t checked_index(int64_t k) const;
    /// The range of the terms charged to used qubit i.
    std::pair<int32_t, int32_t> own_terms(int32_t i) const {
        return {nodes[static_cast<size_t>(i)].begin, nodes[static_cast<size_t>(i)].end};
    }
    /// Writes the terms charged to used qubit i at the given frequencies.
    void own_row(int32_t i, const double* freqs, double* out) const;
};

/// The two-qubit model of one chip, one gate frequency per coupler, with the idle qubit
/// frequencies the chip had when the evaluator was made.
struct TwoQubitEvaluator {
    enum Kind : int32_t { GATE, SPECTATOR, PARALLEL };
    struct Term {
        int32_t owner = 0;  ///< coupler index
        int32_t other = -1;
        Kind kind = GATE;
        int32_t index = 0;  ///< parallel pair
    };
    /// Idle spectators of one gate qubit, whose frequency in the gate is the gate frequency
    /// (direct) or the shifted gate frequency.
    struct Spectators {
        bool is_direct = false;
        double anharm = 0.0;
        std::vector<double> frequency;
        std::vector<double> anharm_of;
    };
    /// What a usable coupler's terms read; a coupler that is not used or has an unusable qubit
    /// adds nothing at any frequency.
    struct Gate {
        bool active = false;
        bool shifted_is_q1 = false;
        double t_twoq = 0.0;
        double shifted_frequency = 0.0;
        double shifted_anharm = 0.0;
        double direct_frequency = 0.0;
        double direct_anharm = 0.0;
        AcSpectrumParam spectrum_shifted;
        AcSpectrumParam spectrum_direct;
        CouplerErrorModel model;
        /// Idle spectators of qubit1 and qubit2, in the order the model visits them.
        Spectators spectators[2];
        int32_t begin = 0;  ///< its terms: the five gate terms, two spectator sums, parallels
        int32_t end = 0;
    };
    /// Crosstalk of one qubit pair between a gate and a neighbouring parallel gate.
    struct Parallel {
        bool adjacent = false;
        bool a_is_direct = false;
        bool m_is_direct = false;
        double anharm_a = 0.0;
        double anharm_m = 0.0;
    };

    const ChipError* chip = nullptr;
    uint64_t generation = 0;
    std::vector<double> params;
    std::vector<Gate> gates;
    std::vector<Term> terms;
    std::vector<Parallel> parallels;
    std::vector<int32_t> about_begin;
    std::vector<int32_t> about;

    std::vector<double> frequencies;
    std::vector<double> values;
    mutable std::vector<double> partial;
    mutable double total = 0.0;
    mutable size_t stale_from = NONE_STALE;
    CandidateSets candidates;
    ExclusionRules exclusions;
    uint64_t layout = next_layout();
    mutable std::mutex busy;

    /// Copies the model of `chip` with its current idle qubit frequencies and no gate
    /// frequencies yet. Throws like SingleQubitEvaluator, for a chip without couplers.
    TwoQubitEvaluator(const ChipError& chip, const std::vector<double>& params);

    size_t size() const { return gates.size(); }
    double current_total() const;
    double loss() const { return current_total() / static_cast<double>(gates.size()); }
    std::vector<double> deltas(int64_t c, const double* candidates, size_t n) const;
    void score(int32_t c, const double* candidates, size_t n, double* out) const;
    double move(int64_t c, double frequency);
    void commit(int64_t c, double frequency);
    double assign(const std::vector<double>& new_frequencies);
    double evaluate(const double* freqs) const;

    void check_current() const;
    double term_value(const Term& t, const double* freqs) const;
    /// term_value() of entry a of `about`.
    double about_value(size_t a, const double* freqs) const {
        return term_value(terms[static_cast<size_t>(about[a])], freqs);
    }
    /// A parallel-gate term with its owner's gate at B and the other coupler's at f_other.
    double parallel_value(const Term& t, double B, double f_other) const;
    int32_t checked_index(int64_t c) const;
    /// Writes the terms of coupler c (gates[c].begin to end) at the given gate frequencies.
    void own_row(int32_t c, const double* freqs, double* out) const;
    /// The same with coupler c at B instead of freqs[c].
    void own_row_at(int32_t c, double B, const double* freqs, double* out) const;
    std::pair<int32_t, int32_t> own_terms(int32_t c) const {
        return {gates[static_cast<size_t>(c)].begin, gates[static_cast<size_t>(c)].end};
    }
};

/// Losses of `rows` assignments of `cols` values each (row-major), each the full evaluation of
/// that row (NaN where the model raises), spread over `threads` threads (0: one per core).
/// The evaluator is only read, so the rows may run in parallel.
std::vector<double> single_qubit_losses(const SingleQubitEvaluator& model, const double* rows_data,
                                        size_t rows, int64_t threads);
std::vector<double> two_qubit_losses(const TwoQubitEvaluator& model, const double* rows_data,
                                     size_t rows, int64_t threads);
