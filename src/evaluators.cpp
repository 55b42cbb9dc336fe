#include "evaluators.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include "candidate_lanes.h"
#include "single_qubit_model.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

// What a qubit without a crosstalk table looks its terms up in (namespace scope: no guard to
// check on every lookup).
const BilinearInterpolator empty_table;

// The result refers into the caller's table without taking a share in it, so it is good only as
// long as the pointer passed in keeps the table alive.
const BilinearInterpolator& table_or_empty(const std::shared_ptr<const BilinearInterpolator>& t) {
    return t ? *t : empty_table;
}

[[noreturn]] void throw_changed_chip() {
    throw std::runtime_error(
        "The chip was loaded or assembled again after this evaluator was made, so the model it "
        "copied is stale: make a new evaluator.");
}

int32_t checked(int64_t k, size_t n, const char* name, const char* what) {
    // The sign is tested first, because a negative k cast to unsigned would become a huge number.
    // Both evaluators refuse a chip that leaves them with no owners, so n is at least 1 and the n
    // - 1 in the message does not wrap.
    if (k < 0 || static_cast<uint64_t>(k) >= n) {
        throw std::invalid_argument(
            fmt::format("{} = {} is outside the {} {} (0 to {}).", name, k, n, what, n - 1));
    }
    return static_cast<int32_t>(k);
}

void check_length(size_t got, size_t expected, const char* name, const char* what) {
    if (got != expected) {
        throw std::invalid_argument(fmt::format(
            "{} has {} values; the chip has {} {}, one value each.", name, got, expected, what));
    }
}

double sum_in_order(const std::vector<double>& values) {
    double total = 0.0;
    for (const double v : values) {
        total += v;
    }
    return total;
}

/// Terms per block of the running sums an evaluator keeps.
constexpr size_t FOLD_BLOCK = 256;

/// Sums e.values again in order from the block holding its first stale term on (the terms
/// before it are unchanged), keeping e.partial[b], the sum of the terms before block b, up to
/// date. The total is the same in-order sum as adding every term from the first, to the last
/// bit.
template <typename Evaluator>
double refold(const Evaluator& e) {
    if (e.stale_from == NONE_STALE) {
        return e.total;
    }
    // The evaluator is const here, yet its total, partial sums and stale mark are rewritten, so
    // requests for the total of one evaluator have to come one at a time.
    size_t first = e.stale_from;
    e.stale_from = NONE_STALE;
    const size_t n = e.values.size();
    const size_t blocks = (n + FOLD_BLOCK - 1) / FOLD_BLOCK;
    // The first total, or a changed number of blocks, leaves no usable partial sums: start again
    // from term 0.
    if (e.partial.size() != blocks) {
        e.partial.assign(blocks, 0.0);
        first = 0;
    }
    // With blocks of 256 and term 600 the first stale one, b is 2: the sum restarts from
    // partial[2], which covers terms 0 to 511, and adds terms 512 onwards again. Correcting the
    // old total by the difference of the changed terms would be shorter but would round
    // differently from a full evaluation.
    size_t b = std::min(first, n) / FOLD_BLOCK;
    // This happens when the stale mark equals the number of terms and that number fills its last
    // block, for instance after moving a coupler without terms at the end of a list of 512.
    if (b >= blocks) {
        if (blocks == 0) {
            e.total = 0.0;  // no terms at all
        }
        return e.total;  // otherwise nothing changed inside the terms
    }
    double sum = b == 0 ? 0.0 : e.partial[b];
    for (; b < blocks; ++b) {
        e.partial[b] = sum;
        const size_t end = std::min(n, (b + 1) * FOLD_BLOCK);
        for (size_t j = b * FOLD_BLOCK; j < end; ++j) {
            sum += e.values[j];
        }
    }
    e.total = sum;
    return sum;
}

template <typename Evaluator>
void mark_stale(const Evaluator& e, size_t first) {
    // Written only when it moves, so that commits running side by side (on qubits that share
    // no term, after the mark was set to 0) only read it.
    if (first < e.stale_from) {
        e.stale_from = first;
    }
}

/// This thread's buffer for the changed terms of a commit. Not inlined: in a shared library,
/// code that names a thread-local object looks its address up again and again.
__attribute__((noinline)) std::vector<double>& changed_buffer() {
    // The buffer keeps the size and contents of its last use, so each user resizes it and
    // overwrites every entry before reading. One user must be done with it before the next on the
    // same thread asks for it; commit_of and the two-qubit score both write here.
    thread_local std::vector<double> buffer;
    return buffer;
}

/// Rows of `model` spread over threads, each the loss of its full evaluation or NaN.
template <typename Model>
std::vector<double> batch_losses(const Model& model, const double* data, size_t rows,
                                 int64_t threads) {
    if (threads < 0) {
        throw std::invalid_argument(
            fmt::format("threads = {}: give a number of threads, or 0 for one per core.", threads));
    }
    const size_t cols = model.size();
    std::vector<double> out(rows, std::numeric_limits<double>::quiet_NaN());
    size_t workers = threads > 0 ? static_cast<size_t>(threads) : std::thread::hardware_concurrency();
    // There is never more than one worker per row and never fewer than one: 3 rows on 8 cores get
    // 3 workers. The lower bound also covers zero rows and a hardware_concurrency() of 0, which
    // means the core count is unknown.
    workers = std::max<size_t>(1, std::min(workers, rows));
    std::atomic<size_t> next{0};
    const auto work = [&]() {
        // The shared counter hands each row to exactly one worker, so no two threads write the
        // same out[r], and a slow row does not hold up the others. The exception has to be caught
        // inside the loop: one that left a thread's function would end the whole process.
        for (size_t r = next++; r < rows; r = next++) {
            try {
                out[r] = model.evaluate(data + r * cols) / static_cast<double>(cols);
            } catch (const std::exception&) {
                // The model rejects this row: it stays NaN.
            }
        }
    };
    std::vector<std::thread> pool;
    try {
        // Counting starts at 1 because the calling thread is a worker too. It runs the same loop
        // below and then joins the rest, which must happen before the locals captured by reference
        // go away.
        for (size_t i = 1; i < workers; ++i) {
            pool.emplace_back(work);
        }
    } catch (...) {
        // Could not start another thread: the ones running and this one finish the rows.
    }
    work();
    for (std::thread& t : pool) {
        t.join();
    }
    return out;
}

/// Offsets of the terms about each of n owners (term.other), grouped by that owner.
template <typename Term>
void index_terms_about(const std::vector<Term>& terms, size_t n, std::vector<int32_t>& begin,
                       std::vector<int32_t>& about) {
    // A counting sort: count the terms per owner one slot to the right, turn the counts into start
    // offsets, then place each term. For n = 2 and terms whose other is 1, -1, 0, 1, begin becomes
    // 0, 1, 3 and about becomes 2, 0, 3. Terms without another owner are left out. Within a group
    // the offsets ascend, since terms are placed in order, and commit_of relies on that to find
    // the first changed term.
    begin.assign(n + 1, 0);
    for (const Term& t : terms) {
        if (t.other >= 0) {
            ++begin[static_cast<size_t>(t.other) + 1];
        }
    }
    for (size_t k = 0; k < n; ++k) {
        begin[k + 1] += begin[k];
    }
    about.resize(static_cast<size_t>(begin.back()));
    std::vector<int32_t> fill(begin.begin(), begin.end() - 1);
    for (size_t j = 0; j < terms.size(); ++j) {
        if (terms[j].other >= 0) {
            about[static_cast<size_t>(fill[static_cast<size_t>(terms[j].other)]++)] =
                static_cast<int32_t>(j);
        }
    }
}

/// Where the terms that a move of owner i changes live: its own range, then those about it.
template <typename Evaluator>
void scatter_changed(Evaluator& e, int32_t i, const std::vector<double>& changed) {
    // The order here must match changed_terms_of entry for entry, as the buffer carries no term
    // numbers. The buffer holds changed_count_of(e, i) values.
    const auto [begin, end] = e.own_terms(i);
    size_t w = 0;
    for (int32_t j = begin; j < end; ++j) {
        e.values[static_cast<size_t>(j)] = changed[w++];
    }
    for (int32_t a = e.about_begin[static_cast<size_t>(i)];
         a < e.about_begin[static_cast<size_t>(i) + 1]; ++a) {
        e.values[static_cast<size_t>(e.about[static_cast<size_t>(a)])] = changed[w++];
    }
}

template <typename Evaluator>
size_t changed_count_of(const Evaluator& e, int32_t i) {
    const auto [begin, end] = e.own_terms(i);
    return static_cast<size_t>(end - begin) +
           static_cast<size_t>(e.about_begin[static_cast<size_t>(i) + 1] -
                               e.about_begin[static_cast<size_t>(i)]);
}

/// The sum of the present values of the terms a move of owner i changes, in the order
/// changed_terms_of writes them.
template <typename Evaluator>
double sum_of_changed(const Evaluator& e, int32_t i) {
    // Adding in the same order as the candidate's new terms makes the two sums round alike, so a
    // candidate equal to the present frequency gives a delta of exactly 0.
    const auto [begin, end] = e.own_terms(i);
    double total = 0.0;
    for (int32_t j = begin; j < end; ++j) {
        total += e.values[static_cast<size_t>(j)];
    }
    for (int32_t a = e.about_begin[static_cast<size_t>(i)];
         a < e.about_begin[static_cast<size_t>(i) + 1]; ++a) {
        total += e.values[static_cast<size_t>(e.about[static_cast<size_t>(a)])];
    }
    return total;
}

/// The values of the terms a move of owner i changes, in the order scatter_changed takes them:
/// its own, then those about it.
template <typename Evaluator>
void changed_terms_of(const Evaluator& e, int32_t i, const double* freqs, double* out) {
    const auto [begin, end] = e.own_terms(i);
    // The own terms are computed as one row because the two-qubit model gets several of them from
    // a single call; the terms about i are independent and follow one by one.
    e.own_row(i, freqs, out);
    out += end - begin;
    for (int32_t a = e.about_begin[static_cast<size_t>(i)];
         a < e.about_begin[static_cast<size_t>(i) + 1]; ++a) {
        *out++ = e.about_value(static_cast<size_t>(a), freqs);
    }
}

/// Every term of an assignment, owner by owner (the owners' ranges cover the terms in order).
template <typename Evaluator>
std::vector<double> all_terms(const Evaluator& e, const double* freqs) {
    std::vector<double> out(e.terms.size());
    for (size_t i = 0; i < e.size(); ++i) {
        e.own_row(static_cast<int32_t>(i), freqs, out.data() + e.own_terms(static_cast<int32_t>(i)).first);
    }
    return out;
}

template <typename Evaluator>
double assign_of(Evaluator& e, const std::vector<double>& new_frequencies, const char* name,
                 const char* what) {
    // All checks and the whole evaluation come before the first write, so a rejected assignment
    // leaves the evaluator at its previous one. Negative frequencies pass the checks: they switch
    // an owner off.
    e.check_current();
    check_length(new_frequencies.size(), e.size(), name, what);
    check_finite(new_frequencies.data(), new_frequencies.size(), name);
    e.values = all_terms(e, new_frequencies.data());  // raises before anything changes
    e.frequencies = new_frequencies;
    mark_stale(e, 0);
    return e.loss();
}

template <typename Evaluator>
std::vector<double> deltas_of(const Evaluator& e, int64_t k, const double* candidates, size_t n) {
    e.check_current();
    const int32_t i = e.checked_index(k);
    check_finite(candidates, n, "candidates");
    std::vector<double> out(n);
    e.score(i, candidates, n, out.data());
    mask_excluded(e.exclusions, e.frequencies, static_cast<size_t>(i), candidates, n, out.data());
    return out;
}

template <typename Evaluator>
void commit_of(Evaluator& e, int64_t k, double frequency) {
    e.check_current();
    const int32_t i = e.checked_index(k);
    check_finite(&frequency, 1, "frequency");
    std::vector<double>& freqs = e.frequencies;
    const double old = freqs[static_cast<size_t>(i)];
    // The new frequency goes in before the terms are computed because the term functions read
    // every frequency, the moved one included, from this one array. Every path that raises below
    // has to put the old value back; the term values need no undoing, as the new ones are still in
    // the buffer.
    freqs[static_cast<size_t>(i)] = frequency;
    std::vector<double>& now = changed_buffer();
    now.resize(changed_count_of(e, i));
    try {
        changed_terms_of(e, i, freqs.data(), now.data());  // raises before anything changes
    } catch (const std::exception&) {
        // The changed terms come in another order than the model adds them: raise the error of
        // the term the model meets first, as a full evaluation does.
        try {
            // This call is made for its exception. Should it return normally, control falls
            // through to the outer rethrow, which passes on the error first caught.
            e.evaluate(freqs.data());
        } catch (...) {
            freqs[static_cast<size_t>(i)] = old;
            throw;
        }
        freqs[static_cast<size_t>(i)] = old;
        throw;
    }
    // From here on the move is accepted: the frequency is already in place, and the stored values
    // and the stale mark follow.
    scatter_changed(e, i, now);
    // The first changed term: the owner's own range or the first term about it (those are in
    // ascending order), whichever comes first.
    size_t first = static_cast<size_t>(e.own_terms(i).first);
    const auto a = static_cast<size_t>(e.about_begin[static_cast<size_t>(i)]);
    if (a < static_cast<size_t>(e.about_begin[static_cast<size_t>(i) + 1])) {
        // An owner with its own terms from 300 on and the terms 40 and 700 about it is stale from
        // 40. An owner without terms still has a begin, the place where its range would be, so the
        // mark stays a valid index or the end of the list.
        first = std::min(first, static_cast<size_t>(e.about[a]));
    }
    mark_stale(e, first);
}

}  // namespace

uint64_t next_layout() {
    static std::atomic<uint64_t> last{0};
    return ++last;
}

void check_finite(const double* values, size_t n, const char* what) {
    for (size_t i = 0; i < n; ++i) {
        if (!std::isfinite(values[i])) {
            throw std::invalid_argument(fmt::format(
                "{} holds {} at position {}: every value must be a finite number.", what,
                values[i], i));
        }
    }
}

// ---------------------------------------------------------------- single-qubit model

SingleQubitEvaluator::SingleQubitEvaluator(const ChipError& c, const std::vector<double>& p)
    : chip(&c), generation(c.generation), params(model_v1::single_qubit_params(p)) {
    check_finite(params.data(), params.size(), "params");
    const size_t n = c.qubits.size();
    // Maps a chip index to the position among used qubits, -1 for an unused one, and is the
    // inverse of qubit_index. With qubit 1 of four unused, qubit_index is 0, 2, 3 and position is
    // 0, -1, 1, 2. Frequencies, nodes and the owner and other fields of terms all use the short
    // numbering.
    std::vector<int32_t> position(n, -1);
    for (size_t b = 0; b < n; ++b) {
        if (c.qubits[b].used) {
            position[b] = static_cast<int32_t>(qubit_index.size());
            qubit_index.push_back(static_cast<int32_t>(b));
        }
    }
    if (qubit_index.empty()) {
        throw std::invalid_argument(
            "The chip has no used qubits to evaluate: load its data and assemble it first.");
    }
    nodes.resize(qubit_index.size());
    for (size_t k = 0; k < qubit_index.size(); ++k) {
        const auto b = static_cast<size_t>(qubit_index[k]);
        const ChipQubit& q = c.qubits[b];
        const auto owner = static_cast<int32_t>(k);
        Node& node = nodes[k];
        node.allow_freq_int = q.allow_freq_int;
        node.isolated = q.model.isolated;
        node.anharm = q.anharm;
        node.table = q.model.xtalk.table;
        // Everything pushed until node.end is set belongs to this qubit, so its terms form one
        // unbroken range. The order of the kinds is the order of addition: changing it would
        // change the rounding of every total.
        node.begin = static_cast<int32_t>(terms.size());
        terms.push_back({owner, -1, FAIL, 0});
        terms.push_back({owner, -1, ISOLATED, 0});
        // Crosstalk towards the other used qubits the data names, ascending; the others, and
        // coefficients below 0.001, add exactly 0.
        const std::vector<double>& axis = table_or_empty(node.table).x;
        const CrosstalkCoefficients& coefs = q.xy_crosstalk_coef;
        for (size_t i = 0; i < coefs.qubit.size(); ++i) {
            const auto g = static_cast<size_t>(coefs.qubit[i]);
            const double mu = coefs.coef[i];
            // A negative index turns into a huge g and is dropped with those beyond the chip. A
            // NaN coefficient is not below 0.001 and so is kept; its lookup then decides what
            // happens, instead of the pair vanishing silently.
            if (g == b || g >= n || position[g] < 0 || mu < 0.001) {
                continue;
            }
            terms.push_back({owner, position[g], XTALK, static_cast<int32_t>(cells.size())});
            // The mu half of the interpolation is settled once here, since the coefficient does
            // not depend on any frequency. A coefficient off the axis is recorded in the cell's
            // status and raises only when a lookup falls inside the detuning window.
            cells.push_back(XTalkError1q::resolve_mu_cell(axis, mu));
        }
        // Qubits are numbered row by row: with W = 6, qubit 8 sits at row 1, column 2. The lambda
        // below goes back with r * W + cc and does not check the result, so the neighbour lists
        // must hold positions on the grid.
        const int32_t row = static_cast<int32_t>(b) / c.W, col = static_cast<int32_t>(b) % c.W;
        const auto add_residuals = [&](const NeighborList& list, Kind kind) {
            for (const auto& [r, cc] : list) {
                const int32_t other = position[static_cast<size_t>(r) * c.W + cc];
                if (other >= 0) {
                    terms.push_back({owner, other, kind, 0});
                }
            }
        };
        add_residuals(c.neighbors(row, col), RESIDUAL_NN);
        // The diagonal and the two-step neighbours share one kind, and with it the parameters 6
        // and 7; the direct neighbours above use 3 and 4.
        add_residuals(c.neighbors_distance_sqrt2(row, col), RESIDUAL_NNN);
        add_residuals(c.neighbors_distance_2(row, col), RESIDUAL_NNN);
        node.end = static_cast<int32_t>(terms.size());
    }
    index_terms_about(terms, nodes.size(), about_begin, about);
    // Copies of the terms about each qubit, stored in the order of about, so that scoring reads
    // them in sequence instead of jumping through the full list. Terms other than crosstalk get an
    // empty cell, which keeps both arrays aligned with about.
    about_terms.reserve(about.size());
    about_cells.reserve(about.size());
    for (const int32_t j : about) {
        const Term& t = terms[static_cast<size_t>(j)];
        about_terms.push_back(t);
        about_cells.push_back(t.kind == XTALK ? cells[static_cast<size_t>(t.cell)]
                                              : XTalkError1q::MuCell{});
    }
    // No assignment yet: every qubit off, every term 0.
    frequencies.assign(nodes.size(), -1.0);
    values.assign(terms.size(), 0.0);
}

void SingleQubitEvaluator::check_current() const {
    // The chip is held by address, not copied, so it has to outlive the evaluator even for this
    // test.
    if (chip->generation != generation) {
        throw_changed_chip();
    }
}

int32_t SingleQubitEvaluator::checked_index(int64_t k) const {
    return checked(k, nodes.size(), "k", "used qubits of the chip");
}

// Inlined: the deltas evaluate it for every changed term of every candidate.
[[gnu::always_inline]] inline double SingleQubitEvaluator::value_of(const Resolved& r, double f,
                                                                      double fo) const {
    switch (r.kind) {
        case FAIL:
            return frequency_is_allowed(r.owner->allow_freq_int, f) ? 0.0 : 1.0;
        case ISOLATED:
            return r.owner->isolated.isolated_error_at(f);
        case XTALK:
            // The detuning is the other qubit's frequency minus the owner's, and the window is not
            // symmetric, so the direction matters. An owner at 4500 with the other at 4900 gives
            // 400, beyond 299.9999, hence 0; with the roles swapped it gives -400, which is looked
            // up.
            return XTalkError1q::xtalk_term(*r.table, params[2], fo - f, *r.cell);
        default:
            break;
    }
    return r.kind == RESIDUAL_NN ? ResidualError1q::residual_value(params[3], params[4], fo, f,
                                                                   r.other->anharm, r.owner->anharm)
                                 : ResidualError1q::residual_value(params[6], params[7], fo, f,
                                                                   r.other->anharm, r.owner->anharm);
}

[[gnu::always_inline]] inline SingleQubitEvaluator::Resolved SingleQubitEvaluator::resolve(
    const Term& t) const {
    // The pointers refer into nodes and cells, which no method shown here resizes after
    // construction, so they hold for the length of a scoring call. The table is the owner's,
    // because the error is charged to it.
    const Node& owner = nodes[static_cast<size_t>(t.owner)];
    const Node* other = t.other >= 0 ? &nodes[static_cast<size_t>(t.other)] : nullptr;
    if (t.kind != XTALK) {
        return {t.kind, &owner, other, nullptr, nullptr};
    }
    return {t.kind, &owner, other, &table_or_empty(owner.table),
            &cells[static_cast<size_t>(t.cell)]};
}

[[gnu::always_inline]] inline SingleQubitEvaluator::Resolved SingleQubitEvaluator::resolve_about(
    size_t a) const {
    const Term& t = about_terms[a];
    const Node& owner = nodes[static_cast<size_t>(t.owner)];
    // No test for -1 is needed: index_terms_about lists only terms that have another qubit.
    const Node* other = &nodes[static_cast<size_t>(t.other)];
    if (t.kind != XTALK) {
        return {t.kind, &owner, other, nullptr, nullptr};
    }
    return {t.kind, &owner, other, &table_or_empty(owner.table), &about_cells[a]};
}

double SingleQubitEvaluator::about_value(size_t a, const double* freqs) const {
    const Term& t = about_terms[a];
    const double f = freqs[t.owner];
    // As term_value: a qubit at a negative frequency takes no part.
    if (!(f >= 0)) {
        return 0.0;
    }
    const double fo = freqs[t.other];
    return fo >= 0 ? value_of(resolve_about(a), f, fo) : 0.0;
}

double SingleQubitEvaluator::term_value(const Term& t, const double* freqs) const {
    const double f = freqs[t.owner];
    // A qubit at a negative frequency takes no part: no term of its own, none about it.
    if (!(f >= 0)) {
        return 0.0;
    }
    // A term of the qubit alone gets 0.0 as a stand-by frequency, which passes the test below and
    // is then ignored by the formula. Without it such terms would count as switched off.
    const double fo = t.other >= 0 ? freqs[t.other] : 0.0;
    return fo >= 0 ? value_of(resolve(t), f, fo) : 0.0;
}

double SingleQubitEvaluator::evaluate(const double* freqs) const {
    // Adds in term order from 0.0, as refold does, so both give the same bits for the same
    // assignment. Nothing stored is read except the model itself, which lets the batch threads
    // share one evaluator. The result is the plain sum, not yet divided by the number of qubits.
    double sum = 0.0;
    for (const Term& t : terms) {
        sum += term_value(t, freqs);
    }
    return sum;
}

void SingleQubitEvaluator::own_row(int32_t i, const double* freqs, double* out) const {
    const Node& node = nodes[static_cast<size_t>(i)];
    for (int32_t j = node.begin; j < node.end; ++j) {
        *out++ = term_value(terms[static_cast<size_t>(j)], freqs);
    }
}

std::vector<double> SingleQubitEvaluator::deltas(int64_t k, const double* candidates,
                                                 size_t n) const {
    return deltas_of(*this, k, candidates, n);
}

void SingleQubitEvaluator::score(int32_t i, const double* candidates, size_t n,
                                 double* out) const {
    // The lanes score the candidates they can, and add up the changed terms' present values; those
    // left (some term might raise, or the scalar path) are scored with the terms one by one.
    const LaneScores& lanes = score_candidate_lanes(simd_path(), *this, i, candidates, n, out);
    if (lanes.rest.empty()) {
        return;
    }
    const Node& self = nodes[static_cast<size_t>(i)];
    // The changed terms in the order changed_terms_of writes them, resolved, each with the
    // frequency of the qubit other than the moving one. A term about a qubit that takes no part
    // is 0 at every candidate and adds nothing: left out.
    struct Changed {
        Resolved term;
        bool about;    ///< charged to the other qubit, the moving one its neighbour
        double other;  ///< the other qubit's frequency (0 for the qubit's own single terms)
    };
    std::vector<Changed> plan;
    plan.reserve(changed_count_of(*this, i));
    // Resolving the references once per call, not once per candidate, leaves only the arithmetic
    // in the loop over candidates. The plan covers the same two groups as a commit: the moving
    // qubit's own terms, then those charged to others because of it.
    for (int32_t j = self.begin; j < self.end; ++j) {
        const Term& t = terms[static_cast<size_t>(j)];
        const double fo = t.other >= 0 ? frequencies[static_cast<size_t>(t.other)] : 0.0;
        if (fo >= 0) {
            plan.push_back({resolve(t), false, fo});
        }
    }
    for (auto a = static_cast<size_t>(about_begin[static_cast<size_t>(i)]);
         a < static_cast<size_t>(about_begin[static_cast<size_t>(i) + 1]); ++a) {
        const double fo = frequencies[static_cast<size_t>(about_terms[a].owner)];
        if (fo >= 0) {
            plan.push_back({resolve_about(a), true, fo});
        }
    }
    const double before = lanes.before;
    const double count = static_cast<double>(size());
    for (const uint32_t c : lanes.rest) {
        const double f = candidates[c];
        double sum = 0.0;
        // A qubit at a negative frequency takes no part: every changed term is 0.
        if (f >= 0) {
            try {
                for (const Changed& t : plan) {
                    // value_of takes the owner's frequency first. In a term about the moving qubit
                    // the owner is the other one, so the candidate goes second there.
                    sum += t.about ? value_of(t.term, t.other, f) : value_of(t.term, f, t.other);
                }
            } catch (const std::exception&) {
                // One candidate the model rejects must not lose the scores of the rest, and
                // infinity ranks it behind every finite one.
                out[c] = INF;
                continue;
            }
        }
        // The change in the mean: with present terms summing to 0.6, new ones to 0.9 and 100
        // qubits, the delta is 0.003. A negative candidate leaves sum at 0 and gives -before /
        // count, the effect of switching the qubit off.
        out[c] = (sum - before) / count;
    }
}

double SingleQubitEvaluator::current_total() const { return refold(*this); }

double SingleQubitEvaluator::move(int64_t k, double frequency) {
    // commit does the same without the total, so a run of commits pays for a single refold at the
    // end.
    commit_of(*this, k, frequency);
    return loss();
}

void SingleQubitEvaluator::commit(int64_t k, double frequency) { commit_of(*this, k, frequency); }

double SingleQubitEvaluator::assign(const std::vector<double>& new_frequencies) {
    return assign_of(*this, new_frequencies, "frequencies", "used qubits");
}

// ---------------------------------------------------------------- two-qubit model

namespace {

constexpr int32_t GATE_TERMS = 7;  // t1_d, t1_s, t2_d, t2_s, distortion, two spectator sums

double twoq_xtalk(double f_a, double f_b, const double* p, double anharm_a, double anharm_b) {
    // Called on a freshly made holder, so nothing laid out at assembly reaches the result; whether
    // a pair is adjacent is decided by the callers.
    return XTalkError2q{}.twoq_xtalk_err(f_a, f_b, p, anharm_a, anharm_b);
}

}  // namespace

TwoQubitEvaluator::TwoQubitEvaluator(const ChipError& c, const std::vector<double>& p)
    : chip(&c), generation(c.generation), params(model_v1::two_qubit_params(p)) {
    check_finite(params.data(), params.size(), "params");
    const size_t n = c.couplers.size();
    if (n == 0) {
        throw std::invalid_argument("The chip has no couplers to evaluate.");
    }
    gates.resize(n);
    // Activity is settled for all gates in a pass of its own, because the second pass asks about
    // neighbours that may have a higher index. The range tests stand before is_qubit_idx_unusable
    // so that it sees only valid indices.
    for (size_t k = 0; k < n; ++k) {
        const ChipCoupler& cp = c.couplers[k];
        Gate& gate = gates[k];
        const size_t nq = c.qubits.size();
        gate.active = cp.used && cp.qubit1 >= 0 && static_cast<size_t>(cp.qubit1) < nq &&
                      cp.qubit2 >= 0 && static_cast<size_t>(cp.qubit2) < nq &&
                      !c.is_qubit_idx_unusable(cp.qubit1) && !c.is_qubit_idx_unusable(cp.qubit2);
    }
    for (size_t k = 0; k < n; ++k) {
        const ChipCoupler& cp = c.couplers[k];
        Gate& gate = gates[k];
        // Set before the skip, so that an inactive gate has an empty range at its place in the
        // list and moves of it still work, changing nothing.
        gate.begin = gate.end = static_cast<int32_t>(terms.size());
        if (!gate.active) {
            continue;
        }
        const int32_t q1 = cp.qubit1, q2 = cp.qubit2;
        const ChipQubit& Q1 = c.qubits[static_cast<size_t>(q1)];
        const ChipQubit& Q2 = c.qubits[static_cast<size_t>(q2)];
        const auto [shifted, direct] = model_v1::gate_roles(q1, Q1, q2, Q2);
        const ChipQubit& S = c.qubits[static_cast<size_t>(shifted)];
        const ChipQubit& D = c.qubits[static_cast<size_t>(direct)];
        gate.shifted_is_q1 = shifted == q1;
        gate.t_twoq = cp.t_twoq;
        gate.shifted_frequency = S.frequency;
        gate.shifted_anharm = S.anharm;
        gate.direct_frequency = D.frequency;
        gate.direct_anharm = D.anharm;
        gate.spectrum_shifted = S.ac_spectrum;
        gate.spectrum_direct = D.ac_spectrum;
        gate.model = cp.model;
        const int32_t gate_qubits[2] = {q1, q2};
        for (int side = 0; side < 2; ++side) {
            const int32_t a = gate_qubits[side];
            Spectators& s = gate.spectators[side];
            s.is_direct = a == direct;
            s.anharm = c.qubits[static_cast<size_t>(a)].anharm;
            const auto [row, col] = c.qubit_idx_to_pos(a);
            for (const auto& [r, cc] : c.neighbors(row, col)) {
                const int32_t e = r * c.W + cc;
                // Spectators are the usable grid neighbours outside the gate. Their frequencies
                // are copied from the chip, as they do not vary with the couplers' frequencies
                // being scored.
                if (e == shifted || e == direct || c.is_qubit_idx_unusable(e)) {
                    continue;
                }
                s.frequency.push_back(c.qubits[static_cast<size_t>(e)].frequency);
                s.anharm_of.push_back(c.qubits[static_cast<size_t>(e)].anharm);
            }
        }
        // These seven come first in every active gate's range, so own_row_at can write them to
        // fixed places 0 to 6 and find the parallel terms from 7 on.
        for (int32_t j = 0; j < GATE_TERMS; ++j) {
            terms.push_back({static_cast<int32_t>(k), -1, j < 5 ? GATE : SPECTATOR, j});
        }
        for (const int32_t nb : cp.neighbor_couplers) {
            if (nb < 0 || static_cast<size_t>(nb) >= n) {
                throw std::invalid_argument("Coupler_idx is invalid (out of range).");
            }
            const ChipCoupler& N = c.couplers[static_cast<size_t>(nb)];
            if (!gates[static_cast<size_t>(nb)].active) {
                continue;  // never usable, whatever its frequency
            }
            const int32_t m1 = N.qubit1, m2 = N.qubit2;
            const ChipQubit& M1 = c.qubits[static_cast<size_t>(m1)];
            const ChipQubit& M2 = c.qubits[static_cast<size_t>(m2)];
            // The neighbour's direct qubit is the one with the lower frequency, and qubit2 on a
            // tie: with M1 at 4100 and M2 at 4500 it is m1.
            const int32_t n_direct = M2.frequency > M1.frequency ? m1 : m2;
            const std::pair<int32_t, int32_t> pairs[4] = {{q1, m1}, {q2, m1}, {q1, m2}, {q2, m2}};
            for (const auto& [a, m] : pairs) {
                const ChipQubit& A = a == q1 ? Q1 : Q2;
                const ChipQubit& M = m == m1 ? M1 : M2;
                Parallel par;
                // Adjacent means one step along a row or a column: (2, 3) and (2, 4) qualify, (2,
                // 3) and (3, 4) add up to 2 and do not. Pairs that fail keep a term that is worth
                // 0.
                par.adjacent = std::abs(A.x - M.x) + std::abs(A.y - M.y) == 1;
                par.a_is_direct = a == direct;
                par.m_is_direct = m == n_direct;
                par.anharm_a = A.anharm;
                par.anharm_m = M.anharm;
                terms.push_back({static_cast<int32_t>(k), nb, PARALLEL,
                                 static_cast<int32_t>(parallels.size())});
                parallels.push_back(par);
            }
        }
        gate.end = static_cast<int32_t>(terms.size());
    }
    index_terms_about(terms, n, about_begin, about);
    frequencies.assign(n, -1.0);
    values.assign(terms.size(), 0.0);
}

void TwoQubitEvaluator::check_current() const {
    if (chip->generation != generation) {
        throw_changed_chip();
    }
}

int32_t TwoQubitEvaluator::checked_index(int64_t c) const {
    return checked(c, gates.size(), "c", "couplers of the chip");
}

double TwoQubitEvaluator::term_value(const Term& t, const double* freqs) const {
    // Only parallel-gate terms are evaluated one by one; the others come from own_row.
    return parallel_value(t, freqs[t.owner], freqs[t.other]);
}

// B is the frequency of the gate that owns the term and f_N that of the neighbouring gate; either
// one negative switches the term off. t.index is a position in parallels only for PARALLEL terms,
// so no other kind may be passed.
double TwoQubitEvaluator::parallel_value(const Term& t, double B, double f_N) const {
    if (B < 0 || f_N < 0) {
        return 0.0;
    }
    const Parallel& par = parallels[static_cast<size_t>(t.index)];
    if (!par.adjacent) {
        return 0.0;
    }
    const Gate& gate = gates[static_cast<size_t>(t.owner)];
    // The direct qubit sits at the gate's frequency and the shifted one at that frequency minus
    // its anharmonicity: B = 4300 with an anharmonicity of -240 puts it at 4540. The same rule
    // places the neighbour's qubits below.
    const double g_s = B - gate.shifted_anharm;
    const double f_a = par.a_is_direct ? B : g_s;
    const double f_m = par.m_is_direct ? f_N : f_N - par.anharm_m;
    return twoq_xtalk(f_a, f_m, params.data() + 5, par.anharm_a, par.anharm_m);
}

void TwoQubitEvaluator::own_row(int32_t c, const double* freqs, double* out) const {
    own_row_at(c, freqs[c], freqs, out);
}

// B is passed apart from freqs so that a candidate can be tried without touching the stored
// frequencies; freqs is read only for the neighbouring gates.
void TwoQubitEvaluator::own_row_at(int32_t c, double B, const double* freqs, double* out) const {
    const Gate& gate = gates[static_cast<size_t>(c)];
    const auto width = static_cast<size_t>(gate.end - gate.begin);
    if (width == 0) {
        return;  // never usable: no terms
    }
    if (B < 0) {
        std::fill(out, out + width, 0.0);
        return;
    }
    const double* p = params.data();
    const model_v1::GateTerms g = model_v1::gate_terms(
        gate.model, gate.shifted_is_q1,
        {gate.shifted_frequency, gate.shifted_anharm, &gate.spectrum_shifted},
        {gate.direct_frequency, gate.direct_anharm, &gate.spectrum_direct}, B, gate.t_twoq, p,
        false);
    out[0] = g.t1_d;
    out[1] = g.t1_s;
    out[2] = g.t2_d;
    out[3] = g.t2_s;
    out[4] = g.pd;
    const double g_s = B - gate.shifted_anharm;
    for (int side = 0; side < 2; ++side) {
        const Spectators& s = gate.spectators[side];
        const double f_a = s.is_direct ? B : g_s;
        // Each side's spectators are added up first and stored as one term. Adding them to the
        // total singly could round differently.
        double sum = 0;
        for (size_t e = 0; e < s.frequency.size(); ++e) {
            sum += twoq_xtalk(f_a, s.frequency[e], p + 5, s.anharm, s.anharm_of[e]);
        }
        out[5 + side] = sum;
    }
    for (size_t j = GATE_TERMS; j < width; ++j) {
        const Term& t = terms[static_cast<size_t>(gate.begin) + j];
        out[j] = parallel_value(t, B, freqs[t.other]);
    }
}

double TwoQubitEvaluator::evaluate(const double* freqs) const {
    // Goes through whole rows, unlike the single-qubit model, because term_value covers the
    // parallel terms alone.
    return sum_in_order(all_terms(*this, freqs));
}

std::vector<double> TwoQubitEvaluator::deltas(int64_t c, const double* candidates,
                                              size_t n) const {
    return deltas_of(*this, c, candidates, n);
}

void TwoQubitEvaluator::score(int32_t c, const double* candidates, size_t n, double* out) const {
    const auto [begin, end] = own_terms(c);
    const auto own = static_cast<size_t>(end - begin);
    const auto a0 = static_cast<size_t>(about_begin[static_cast<size_t>(c)]);
    const auto a1 = static_cast<size_t>(about_begin[static_cast<size_t>(c) + 1]);
    std::vector<double>& now = changed_buffer();
    now.resize(own + (a1 - a0));
    // The changed terms' present values are those the evaluator holds.
    const double before = sum_of_changed(*this, c);
    const double count = static_cast<double>(size());
    for (size_t k = 0; k < n; ++k) {
        const double B = candidates[k];
        try {
            // Every entry of the buffer is rewritten for each candidate, so values left by one
            // that raised halfway do not reach the next.
            own_row_at(c, B, frequencies.data(), now.data());
            for (size_t a = a0; a < a1; ++a) {
                const Term& t = terms[static_cast<size_t>(about[a])];
                // The owner of a term about c stays at its present frequency, and the candidate
                // takes the neighbour's place.
                now[own + a - a0] = parallel_value(t, frequencies[static_cast<size_t>(t.owner)], B);
            }
            out[k] = (sum_in_order(now) - before) / count;
        } catch (const std::exception&) {
            out[k] = INF;
        }
    }
}

double TwoQubitEvaluator::current_total() const { return refold(*this); }

double TwoQubitEvaluator::move(int64_t c, double frequency) {
    commit_of(*this, c, frequency);
    return loss();
}

void TwoQubitEvaluator::commit(int64_t c, double frequency) { commit_of(*this, c, frequency); }

double TwoQubitEvaluator::assign(const std::vector<double>& new_frequencies) {
    return assign_of(*this, new_frequencies, "coupler_frequencies", "couplers");
}

// ---------------------------------------------------------------- batches

std::vector<double> single_qubit_losses(const SingleQubitEvaluator& model, const double* rows_data,
                                        size_t rows, int64_t threads) {
    // rows_data holds the rows one after another, each with one frequency per used qubit. The
    // chip's generation is not compared on this path, and a row the model rejects yields NaN
    // instead of an exception.
    return batch_losses(model, rows_data, rows, threads);
}

std::vector<double> two_qubit_losses(const TwoQubitEvaluator& model, const double* rows_data,
                                     size_t rows, int64_t threads) {
    return batch_losses(model, rows_data, rows, threads);
}
