/*
 * Models a chip as an H x W grid of qubits with a coupler between each two direct neighbours, and
 * holds its measured data, crosstalk tables and assigned frequencies. Loading reads the qubit
 * document, then the crosstalk document, then assembles the nodes and after them the couplers,
 * because each step uses what the one before left behind. Assembly sets frequencies back to -1, so
 * frequencies are assigned after it, and the bulk assign methods of the chip check their input
 * before the first write. Loading and assembly raise the shared generation counter, which is
 * stamped into the coupler terms' adjacency data.
 */
#include "chip_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <stdexcept>

#include "error_reporting.h"
#include "load_json.h"

namespace {

constexpr const char* CHIP_GRAPH_FILE = "src/chip_graph";
// The tests for a missing frequency compare with 0 rather than with this value, so a negative
// frequency of another size counts as unassigned too.
constexpr double UNASSIGNED = -1.0;

/// Index round((n - 1) * position) into a list of n entries, or -1 when it falls outside.
int32_t range_index(size_t n, double position) {
    // The size is made signed before 1 is taken off, so an empty list gives -1 instead of wrapping
    // round to a huge unsigned number.
    const double p = static_cast<double>(static_cast<int32_t>(n) - 1) * position;
    // Halves round away from zero: with n = 5, position 0.125 gives 0.5 and so index 1. The range
    // test comes after rounding, so positions slightly outside [0, 1] still pass: -0.1 gives -0.4,
    // which rounds to -0.0 and selects index 0.
    const double j = std::round(p);
    // Also rejects NaN and an empty list (n - 1 = -1 gives no index >= 0 and <= -1).
    if (!(j >= 0.0 && j <= static_cast<double>(n) - 1.0)) {
        return -1;
    }
    return static_cast<int32_t>(j);
}

}  // namespace

// ---------------------------------------------------------------- records

void ChipQubit::assign_frequency(double value) { frequency = value; }

// Once the qubit is assembled its list is ascending, so position 0 selects the lowest allowed
// frequency and 1 the highest. A position that selects nothing throws and leaves the frequency as
// it was.
void ChipQubit::assign_frequency_on_range(double position) {
    const int32_t j = range_index(allow_freq.size(), position);
    if (j < 0) {
        throw std::invalid_argument(fmt::format(
            "Position {} selects no allowed frequency of a qubit with {} allowed frequencies.",
            position, allow_freq.size()));
    }
    frequency = allow_freq[static_cast<size_t>(j)];
}

// Searches the integer keys that _assemble_node derives from allow_freq, so the answer reflects
// the list as it was at the last assembly.
bool ChipQubit::is_allowed_frequency() const {
    return frequency_is_allowed(allow_freq_int, frequency);
}

void ChipCoupler::assign_frequency(double value) { frequency = value; }

// ---------------------------------------------------------------- grid

ChipError::ChipError(int32_t rows, int32_t cols) : H(rows), W(cols) {
    if (rows < 1 || cols < 1) {
        throw std::length_error(fmt::format(
            "A chip needs at least one row and one column (H = {}, W = {}).", rows, cols));
    }
    // The product is taken in 64 bits, since two valid 32-bit sides can multiply past the 32-bit
    // range before the check below sees them.
    const int64_t n_qubits = int64_t{rows} * cols;
    // H * (W - 1) couplers lie along rows and (H - 1) * W along columns, which add up to 2HW - H -
    // W. A 2 x 3 chip has 4 + 3 = 7.
    const int64_t n_couplers = 2 * n_qubits - rows - cols;
    if (n_qubits > std::numeric_limits<int32_t>::max() ||
        n_couplers > std::numeric_limits<int32_t>::max()) {
        throw std::length_error(fmt::format(
            "A chip of {} x {} has more qubits or couplers than 32-bit indices can number.", rows,
            cols));
    }
    qubits.resize(static_cast<size_t>(n_qubits));
    // The same count in another form: W - 1 couplers of the last row plus 2W - 1 for each row
    // above it. For 2 x 3 that is 3 + 5 * 1 - 1 = 7.
    couplers.resize(static_cast<size_t>(cols + (2 * int64_t{cols} - 1) * (rows - 1) - 1));
}

// Neither argument is checked: a column past the end of a row yields the index of a qubit in a
// later row, so callers that need a real position must test it first.
int64_t ChipError::qubit_idx(int32_t row, int32_t col) const { return int64_t{row} * W + col; }

// Qubit numbers start at 1, so this is qubit_idx plus one; the messages that print a qubit as q{}
// use the same numbering.
int64_t ChipError::qubit_name_idx(int32_t row, int32_t col) const {
    return int64_t{row} * W + col + 1;
}

std::pair<int32_t, int32_t> ChipError::qubit_idx_to_pos(int32_t idx) const {
    return {idx / W, idx % W};
}

namespace {

// Keeps the candidates that lie on the grid, in the order given. They arrive in 64 bits so that
// stepping off the edge cannot overflow, and are narrowed only after the check has passed.
NeighborList candidates_in_grid(const ChipError& chip, const int64_t (&cand)[4][2]) {
    NeighborList out;
    for (const auto& c : cand) {
        if (chip.check_available_qubit_pos(c[0], c[1])) {
            out.pos[out.count++] = {static_cast<int32_t>(c[0]), static_cast<int32_t>(c[1])};
        }
    }
    return out;
}

std::vector<std::pair<int32_t, int32_t>> to_vector(const NeighborList& list) {
    return {list.begin(), list.end()};
}

}  // namespace

NeighborList ChipError::neighbors(int32_t row, int32_t col) const {
    const int64_t r = row, c = col;
    // The order is left, right, up, down, and the result keeps it with off-grid entries dropped.
    // In a 2 x 3 grid, position (0, 0) gives (0, 1) and then (1, 0).
    const int64_t cand[4][2] = {{r, c - 1}, {r, c + 1}, {r - 1, c}, {r + 1, c}};
    return candidates_in_grid(*this, cand);
}

NeighborList ChipError::neighbors_distance_sqrt2(int32_t row, int32_t col) const {
    const int64_t r = row, c = col;
    const int64_t cand[4][2] = {{r - 1, c - 1}, {r - 1, c + 1}, {r + 1, c - 1}, {r + 1, c + 1}};
    return candidates_in_grid(*this, cand);
}

NeighborList ChipError::neighbors_distance_2(int32_t row, int32_t col) const {
    const int64_t r = row, c = col;
    const int64_t cand[4][2] = {{r - 2, c}, {r + 2, c}, {r, c - 2}, {r, c + 2}};
    return candidates_in_grid(*this, cand);
}

std::vector<std::pair<int32_t, int32_t>> ChipError::get_neighbors(int32_t row, int32_t col) const {
    return to_vector(neighbors(row, col));
}

std::vector<std::pair<int32_t, int32_t>> ChipError::get_neighbors_distance_sqrt2(
    int32_t row, int32_t col) const {
    return to_vector(neighbors_distance_sqrt2(row, col));
}

std::vector<std::pair<int32_t, int32_t>> ChipError::get_neighbors_distance_2(int32_t row,
                                                                             int32_t col) const {
    return to_vector(neighbors_distance_2(row, col));
}

int64_t ChipError::get_distance(int32_t idx_a, int32_t idx_b) const {
    const int64_t a = idx_a, b = idx_b;
    // Counts grid steps, columns plus rows. With W = 3, qubits 0 and 5 are at (0, 0) and (1, 2),
    // so their distance is 2 + 1 = 3.
    return std::abs(a % W - b % W) + std::abs(a / W - b / W);
}

// Couplers are numbered in blocks of 2W - 1 per row: first the W - 1 that join qubits of the row,
// then the W that lead down to the next row. The order of the two arguments does not matter. An
// index off the chip throws, whereas two valid qubits that are not direct neighbours, or one qubit
// given twice, return -1.
int32_t ChipError::from_qubits_to_coupler_idx(int32_t idx_a, int32_t idx_b) const {
    const int32_t lo = std::min(idx_a, idx_b);
    const int32_t hi = std::max(idx_a, idx_b);
    if (lo < 0 || static_cast<size_t>(hi) >= qubits.size()) {
        throw std::invalid_argument("qubit idx is invalid (out of range).");
    }
    const int32_t d = lo / W, e = hi / W, base = d * (2 * W - 1);
    if (d == e && hi % W - lo % W == 1) {
        return base + lo % W;
    }
    // With W = 3, qubits 1 and 4 share column 1 in rows 0 and 1, so their coupler is 0 + 2 + 1 =
    // 3.
    if (lo % W == hi % W && e - d == 1) {
        return base + (W - 1) + lo % W;
    }
    return -1;
}

std::pair<int32_t, int32_t> ChipError::from_coupler_idx_to_qubits(int32_t coupler_idx) const {
    if (coupler_idx < 0 || static_cast<size_t>(coupler_idx) >= couplers.size()) {
        throw std::invalid_argument("Coupler_idx is invalid (out of range).");
    }
    // Inverts from_qubits_to_coupler_idx and returns the lower qubit index first. With W = 3,
    // coupler 6 has block 1 and rem 1, hence qubits 4 and 5; coupler 3 has block 0 and rem 3,
    // hence qubits 1 and 4.
    const int32_t block = coupler_idx / (2 * W - 1), rem = coupler_idx % (2 * W - 1);
    if (rem < W - 1) {
        return {block * W + rem, block * W + rem + 1};
    }
    return {block * W + (rem - (W - 1)), (block + 1) * W + (rem - (W - 1))};
}

bool ChipError::check_available_coupler_pos(int32_t direction, int32_t prow, int32_t col) const {
    if (prow < 0 || col < 0) {
        return false;
    }
    // Position rows interleave the two directions: even ones hold the couplers within qubit row
    // prow / 2, odd ones those between that row and the next. The last qubit row therefore has an
    // even position row but no odd one.
    if (direction == 0) {
        return prow % 2 == 0 && prow / 2 < H && col <= W - 2;
    }
    if (direction == 1) {
        return prow % 2 == 1 && prow / 2 < H - 1 && col <= W - 1;
    }
    return false;
}

int32_t ChipError::coupler_pos_to_coupler_id(int32_t direction, int32_t prow, int32_t col) const {
    if (!check_available_coupler_pos(direction, prow, col)) {
        throw std::runtime_error("Invalid position of a coupler");
    }
    // With W = 3, direction 1 at position row 1 and column 1 gives 0 + 2 + 1 = 3, the coupler for
    // which _assemble_coupler stores that same position.
    const int32_t r = prow / 2;
    if (direction == 0) {
        return r * (2 * W - 1) + col;
    }
    return r * (2 * W - 1) + (W - 1) + col;
}

bool ChipError::is_coupler_unusable(int32_t coupler_idx) const {
    const auto [q1, q2] = from_coupler_idx_to_qubits(coupler_idx);
    return is_coupler_unusable(q1, q2, coupler_idx);
}

// Spares the lookup when the caller already knows the endpoints. It does not verify that q1 and q2
// belong to coupler_idx, nor that the index is in range.
bool ChipError::is_coupler_unusable(int32_t q1, int32_t q2, int32_t coupler_idx) const {
    if (is_qubit_idx_unusable(q1) || is_qubit_idx_unusable(q2)) {
        return true;
    }
    const ChipCoupler& cp = couplers[static_cast<size_t>(coupler_idx)];
    if (!cp.used) {
        return true;
    }
    // A frequency of exactly 0 passes here, although list_all_unallocated_couplers lists such a
    // coupler as unallocated.
    return cp.frequency < 0;
}

// ---------------------------------------------------------------- loading

void ChipError::load_file(const std::string& qubit_data_path, const std::string& xtalk_sim_path) {
    load_documents([&](rapidjson::Document& doc) { _read_file_to_json(qubit_data_path, doc); },
                   [&](rapidjson::Document& doc) { _read_file_to_json(xtalk_sim_path, doc); });
}

void ChipError::load_data(const std::string& qubit_data, const std::string& xtalk_sim) {
    load_documents([&](rapidjson::Document& doc) { read_json_text(qubit_data, "qubit_data", doc); },
                   [&](rapidjson::Document& doc) { read_json_text(xtalk_sim, "xtalk_sim", doc); });
}

// The two readers hide whether the text comes from files or from memory. Nothing is rolled back:
// if a later step throws, the data already read stays in the chip.
void ChipError::load_documents(const std::function<void(rapidjson::Document&)>& read_qubit_data,
                               const std::function<void(rapidjson::Document&)>& read_xtalk_sim) {
    {
        // Each document lives in its own block, so the first parsed tree is freed before the
        // second is built and the two never occupy memory together.
        rapidjson::Document doc;
        read_qubit_data(doc);
        _load_qubit_data(doc);
    }
    fmt::print("qubit_data loaded\n");
    // The crosstalk coefficients come with each qubit's entry in the same document, so both lines
    // are due at this point.
    fmt::print("xy_crosstalk loaded\n");
    std::fflush(stdout);
    {
        rapidjson::Document doc;
        read_xtalk_sim(doc);
        _load_xy_crosstalk_sim_data(doc);
    }
    fmt::print("xy_crosstalk_sim loaded\n");
    std::fflush(stdout);
    // Nodes go first: assemble_couplers ends by laying out lanes from the crosstalk terms that the
    // nodes set up.
    assemble_nodes();
    assemble_couplers();
}

void ChipError::_read_file_to_json(const std::string& path, rapidjson::Document& doc) {
    constexpr const char* FUNCTION = "ChipError::_read_file_to_json";
    // A path with a NUL byte names no file: the C library would open only the part before it.
    FILE* file = path.find('\0') == std::string::npos ? std::fopen(path.c_str(), "r") : nullptr;
    if (file == nullptr) {
        throw_invalid_argument(fmt::format("Unable to open file: {}", printable_text(path)), 1026,
                               CHIP_GRAPH_FILE, FUNCTION);
    }
    const std::string refusal = parse_json_file(file, doc);
    // Closed before the result is examined, so that a refused document does not leave the file
    // open when the error is thrown.
    std::fclose(file);
    if (!refusal.empty()) {
        throw_invalid_argument(
            fmt::format("Unable to parse file: {} ({})", printable_text(path), refusal), 1026,
            CHIP_GRAPH_FILE, FUNCTION);
    }
}

namespace {

/// Marks what a qubit's entry replaced, given how many of its keys were read: lists read from
/// the file are in file order again (also when a later key failed), and crosstalk cells resolved
/// from replaced coefficients no longer serve.
void mark_lists_read(ChipQubit& q, int32_t keys_read) {
    // The thresholds 1, 2 and 5 depend on the order in which the keys are read, with the allowed
    // frequencies first, the isolated errors second and the crosstalk coefficients complete by the
    // fifth. A change of that order must be matched here.
    if (keys_read >= 1) {
        q.allow_freq_ascending = false;
        q.assembled = false;
    }
    if (keys_read >= 2) {
        q.isolated_error_ascending = false;
    }
    if (keys_read >= 5) {
        q.model.xtalk.clear_cells();
    }
}

}  // namespace

void ChipError::_load_qubit_data(const rapidjson::Document& doc) {
    // Raised before anything is read, so that even a load that fails halfway leaves older stamps
    // out of date.
    ++generation;
    // Coefficients are read for every qubit of the chip, and for at least the format's 72.
    const auto xtalk_size = static_cast<int32_t>(std::max<size_t>(72, qubits.size()));
    const std::vector<const rapidjson::Value*> entries = index_qubit_entries(doc, qubits.size());
    for (int32_t row = 0; row < H; ++row) {
        for (int32_t col = 0; col < W; ++col) {
            ChipQubit& q = qubits[static_cast<size_t>(row) * W + col];
            const int32_t n = row * W + col + 1;
            q.x = row;
            q.y = col;
            q.number = n;
            int32_t keys_read = 0;
            bool found;
            try {
                found = _load_qubit_info_from_json(
                    entries[static_cast<size_t>(n - 1)], n, q.allow_freq, q.isolated_error,
                    q.ac_spectrum, q.t1_freq, q.t1_t1, q.xy_crosstalk_coef, q.anharm, xtalk_size,
                    &keys_read);
            } catch (...) {
                // A failed entry may already have replaced some lists. Without this step they
                // would keep an ascending flag from an earlier assembly, and the next assembly
                // would leave a list in file order unreversed.
                mark_lists_read(q, keys_read);
                throw;
            }
            mark_lists_read(q, keys_read);
            // A qubit absent from the document is kept in the grid but marked unused, so indices
            // and coupler numbering do not shift.
            q.used = found;
            if (!found) {
                fmt::print("q{} not found, skipped.\n", n);
                std::fflush(stdout);
            }
        }
    }
}

void ChipError::_load_xy_crosstalk_sim_data(const rapidjson::Document& doc) {
    ++generation;
    // The cached interpolators were built from the lists about to be replaced. Left in place, they
    // would be handed out again by _assemble_node, which builds a table only for an empty slot.
    xtalk_tables.clear();
    constexpr const char* FUNCTION = "ChipError::_load_xy_crosstalk_sim_data";
    if (!read_double_list(doc, "alpha_list", alpha_list)) {
        throw_runtime_error("alpha_list has error in handling json.", 393, CHIP_GRAPH_FILE,
                            FUNCTION);
    }
    if (!read_double_list(doc, "mu_list", mu_list)) {
        throw_runtime_error("mu_list has error in handling json.", 396, CHIP_GRAPH_FILE, FUNCTION);
    }
    if (!read_double_list(doc, "detune_list", detune_list)) {
        throw_runtime_error("detune_list has error in handling json.", 399, CHIP_GRAPH_FILE,
                            FUNCTION);
    }
    // The first index of error_arr runs parallel to alpha_list: the position of a value there
    // selects its slice here.
    if (!read_double_list3(doc, "error_arr", error_arr)) {
        throw_runtime_error("error_arr has error in handling json.", 402, CHIP_GRAPH_FILE,
                            FUNCTION);
    }
}

// ---------------------------------------------------------------- assembly

namespace {

int32_t count_assembled(const std::vector<ChipQubit>& qubits) {
    return static_cast<int32_t>(std::count_if(qubits.begin(), qubits.end(), [](const ChipQubit& q) {
        // Both flags are needed, because a qubit assembled after an earlier load can be missing
        // from the next document and so no longer be used.
        return q.used && q.assembled;
    }));
}

int32_t count_used(const std::vector<ChipCoupler>& couplers) {
    return static_cast<int32_t>(std::count_if(couplers.begin(), couplers.end(),
                                              [](const ChipCoupler& c) { return c.used; }));
}

}  // namespace

namespace {

/// Raises the framed error of a used qubit whose rounded anharmonicity selects no crosstalk table.
void check_anharm_in_alpha_list(const ChipQubit& q, int32_t idx,
                                const std::vector<double>& alpha_list) {
    // The match is exact after rounding: an anharmonicity of -199.7 becomes -200 and needs an
    // entry equal to -200.
    const double a = std::round(q.anharm);
    if (std::find(alpha_list.begin(), alpha_list.end(), a) == alpha_list.end()) {
        throw_runtime_error(fmt::format("anharm of q{} is {}, which is not in alpha_list.", idx + 1,
                                        q.anharm),
                            652, CHIP_GRAPH_FILE, "ChipError::_assemble_node");
    }
}

}  // namespace

// The first pass only checks, so a missing crosstalk table throws before any frequency is reset.
// An error_arr with too few slices is noticed only in _assemble_node, when earlier qubits may
// already have been assembled.
void ChipError::assemble_nodes() {
    // Every qubit must have a crosstalk table before any node is assembled.
    for (size_t i = 0; i < qubits.size(); ++i) {
        if (qubits[i].used) {
            check_anharm_in_alpha_list(qubits[i], static_cast<int32_t>(i), alpha_list);
        }
    }
    for (int32_t row = 0; row < H; ++row) {
        for (int32_t col = 0; col < W; ++col) {
            _assemble_node(row, col);
        }
    }
}

void ChipError::_assemble_node(int32_t row, int32_t col) {
    if (!check_available_qubit_pos(row, col)) {
        throw_invalid_argument(
            fmt::format("Position ({}, {}) is outside the {} x {} grid.", row, col, H, W), 640,
            CHIP_GRAPH_FILE, "ChipError::_assemble_node");
    }
    ++generation;
    const int32_t idx = row * W + col;
    ChipQubit& q = qubits[static_cast<size_t>(idx)];
    q.frequency = UNASSIGNED;
    if (!q.used) {
        // The count is refreshed on this path too, since the qubit may have been counted before it
        // became unused.
        n_available_qubits = count_assembled(qubits);
        return;
    }
    q.assembled = true;
    n_available_qubits = count_assembled(qubits);
    q.t_sq = 20.0;
    // The file lists allowed frequencies descending; the lookups need them ascending.
    if (!q.allow_freq_ascending) {
        // The flag makes repeated assembly harmless. A file list 5000, 4990 becomes 4990, 5000;
        // without the flag a second run would turn it back to descending order.
        std::reverse(q.allow_freq.begin(), q.allow_freq.end());
        q.allow_freq_ascending = true;
    }
    // The isolated errors are matched to the allowed frequencies by position, so they have to be
    // turned round as well. They carry a flag of their own because a failed load can replace one
    // list and not the other.
    if (!q.isolated_error_ascending) {
        std::reverse(q.isolated_error.begin(), q.isolated_error.end());
        q.isolated_error_ascending = true;
    }
    q.allow_freq_int.resize(q.allow_freq.size());
    std::transform(q.allow_freq.begin(), q.allow_freq.end(), q.allow_freq_int.begin(),
                   truncate_to_int32);
    q.freq_upper = q.ac_spectrum.freq_upper;
    q.freq_lower = q.ac_spectrum.freq_lower;

    // The anharmonicity selects the crosstalk table; without one the qubit cannot be assembled.
    check_anharm_in_alpha_list(q, idx, alpha_list);
    // The check above guarantees a match, so the position is a valid index into alpha_list. If a
    // value occurs twice, the first occurrence decides.
    const auto p = std::find(alpha_list.begin(), alpha_list.end(), std::round(q.anharm));
    const auto slice = static_cast<size_t>(p - alpha_list.begin());
    // error_arr is read separately and may hold fewer slices than alpha_list has entries.
    if (slice >= error_arr.size()) {
        throw std::runtime_error("Input vectors must not be empty.");
    }
    xtalk_tables.resize(alpha_list.size());
    std::shared_ptr<const BilinearInterpolator>& shared = xtalk_tables[slice];
    // The first qubit with a given rounded anharmonicity builds the table and later ones share it,
    // so there is at most one interpolator per entry of alpha_list.
    if (!shared) {
        shared = std::make_shared<const BilinearInterpolator>(mu_list, detune_list, error_arr[slice]);
    }
    XTalkError1q& xtalk = q.model.xtalk;
    xtalk.anharm = q.anharm;
    xtalk.table = shared;
    // Comes after the table is set, because the cells locate this qubit's coefficients within that
    // table.
    xtalk.resolve_mu_cells(q.xy_crosstalk_coef, idx, qubits.size());

    // Using the allowed frequencies themselves as keys lets the lane scorer answer both the
    // allowed test and the isolated error with one binary search, which it does only while the two
    // lists are equal.
    q.model.isolated.keys = q.allow_freq_int;
    q.model.isolated.values = q.isolated_error;
}

void ChipError::assemble_couplers() {
    ++generation;
    const auto n = static_cast<int32_t>(couplers.size());
    for (int32_t k = 0; k < n; ++k) {
        _assemble_coupler(k);
    }
    // Neighbour lists need the final used flag of every coupler.
    for (int32_t k = 0; k < n; ++k) {
        couplers[static_cast<size_t>(k)].neighbor_couplers = get_neighbor_couplers(k);
    }
    // Must come last: it reads the neighbour lists and stamps the current generation, which every
    // _assemble_coupler call above has raised.
    lay_out_lanes();
}

void ChipError::lay_out_lanes() {
    for (size_t q = 0; q < qubits.size(); ++q) {
        qubits[q].model.xtalk.lay_out_lanes(static_cast<int32_t>(q), qubits.size());
    }
    const auto position = [this](int32_t q) {
        return std::make_pair(qubits[static_cast<size_t>(q)].x, qubits[static_cast<size_t>(q)].y);
    };
    for (ChipCoupler& cp : couplers) {
        XTalkError2q& term = cp.model.xtalk_term;
        // Emptied first, so that laying out again replaces the pairs instead of appending to them.
        term.adjacent_pairs.clear();
        term.pairs_generation = generation;
        for (const int32_t nb : cp.neighbor_couplers) {
            if (nb < 0 || static_cast<size_t>(nb) >= couplers.size()) {
                // Stops rather than skips, so that entry j of adjacent_pairs continues to describe
                // entry j of neighbor_couplers.
                break;
            }
            const ChipCoupler& N = couplers[static_cast<size_t>(nb)];
            term.adjacent_pairs.push_back(adjacent_pairs(position(cp.qubit1), position(cp.qubit2),
                                                         position(N.qubit1), position(N.qubit2)));
        }
    }
}

void ChipError::_assemble_coupler(int32_t coupler_idx) {
    // Throws for an index off the chip, before the generation or any coupler has been touched.
    const auto [a, b] = from_coupler_idx_to_qubits(coupler_idx);
    ++generation;
    ChipCoupler& cp = couplers[static_cast<size_t>(coupler_idx)];
    cp.frequency = UNASSIGNED;
    const ChipQubit& qa = qubits[static_cast<size_t>(a)];
    const ChipQubit& qb = qubits[static_cast<size_t>(b)];
    if (!qa.used || !qb.used) {
        cp.used = false;
        // Counted afresh rather than adjusted by one, so the total stays right when the same
        // coupler is assembled again.
        n_available_couplers = count_used(couplers);
        return;
    }
    cp.used = true;
    cp.qubit1 = a;
    cp.qubit2 = b;
    cp.coupler_id = coupler_idx;
    // With W = 3, m is 5. Coupler 3 has r = 3, which is at least 2, so its direction is 1, its
    // position row 1 and its column 1. Coupler 6 has r = 1, so it gets direction 0, position row 2
    // and column 1.
    const int32_t m = 2 * W - 1, r = coupler_idx % m;
    cp.direction = r >= W - 1 ? 1 : 0;
    cp.pos_row = 2 * (coupler_idx / m) + cp.direction;
    cp.pos_col = cp.direction == 0 ? r : r - (W - 1);
    n_available_couplers = count_used(couplers);
    cp.t_twoq = 40.0;

    // The first set of curves belongs to the lower-numbered qubit a and the second to b, the same
    // order as qubit1 and qubit2 above.
    cp.model.t1_qubit1.freqs = qa.t1_freq;
    cp.model.t1_qubit1.t1s = qa.t1_t1;
    cp.model.t1_qubit1.curve = LinearInterpolator(qa.t1_freq, qa.t1_t1);
    cp.model.t1_qubit2.freqs = qb.t1_freq;
    cp.model.t1_qubit2.t1s = qb.t1_t1;
    cp.model.t1_qubit2.curve = LinearInterpolator(qb.t1_freq, qb.t1_t1);
    cp.model.t2_qubit1.use_spectrum = true;
    cp.model.t2_qubit2.use_spectrum = true;
}

std::vector<int32_t> ChipError::get_neighbor_couplers(int32_t coupler_idx) const {
    const auto [a1, a2] = from_coupler_idx_to_qubits(coupler_idx);
    // Used couplers next to a1 or a2 sharing no qubit: among those of a1's and a2's neighbours.
    std::vector<int32_t> out;
    // Walks from each end to a neighbour b1 and on to that one's neighbour b2, and keeps the
    // coupler between them. On a 2 x 3 chip with all couplers used, coupler 0 joins qubits 0 and 1
    // and gets 4, 5 and 6.
    for (const int32_t a : {a1, a2}) {
        for (const auto& [r, c] : neighbors(a / W, a % W)) {
            for (const auto& [r2, c2] : neighbors(r, c)) {
                const int32_t b1 = r * W + c, b2 = r2 * W + c2;
                // b1 and b2 are direct neighbours on the grid, so the result is never -1 and can
                // serve as an index.
                const int32_t i = from_qubits_to_coupler_idx(b1, b2);
                if (i != coupler_idx && couplers[static_cast<size_t>(i)].used && b1 != a1 &&
                    b1 != a2 && b2 != a1 && b2 != a2) {
                    out.push_back(i);
                }
            }
        }
    }
    // The same coupler can be reached by several paths, in the 2 x 3 example coupler 5 through
    // both qubit 3 and qubit 4. Sorting brings the repeats together for unique to drop.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---------------------------------------------------------------- assignment

void ChipError::initialize_all_qubits() {
    for (ChipQubit& q : qubits) {
        q.frequency = UNASSIGNED;
    }
}

std::vector<std::pair<int32_t, int32_t>> ChipError::list_all_unallocated_qubits() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const ChipQubit& q : qubits) {
        // There is no test of the used flag, so unused qubits, which assembly leaves at -1, are
        // listed as well.
        if (q.frequency < 0) {
            out.emplace_back(q.x, q.y);
        }
    }
    return out;
}

std::vector<std::pair<int32_t, int32_t>> ChipError::list_all_allocated_qubits() const {
    std::vector<std::pair<int32_t, int32_t>> out;
    for (const ChipQubit& q : qubits) {
        if (q.frequency >= 0) {
            out.emplace_back(q.x, q.y);
        }
    }
    return out;
}

int32_t ChipError::count_used_qubits() const {
    return static_cast<int32_t>(
        std::count_if(qubits.begin(), qubits.end(), [](const ChipQubit& q) { return q.used; }));
}

void ChipError::assign_qubit_frequencies(const std::vector<double>& values) {
    // Extra values are accepted and ignored; only too few are refused. Values go to the used
    // qubits in index order, and unused ones keep their frequency.
    if (values.size() < static_cast<size_t>(count_used_qubits())) {
        throw std::runtime_error("Size not match (in assign_qubit_frequencies).");
    }
    size_t k = 0;
    for (ChipQubit& q : qubits) {
        if (q.used) {
            q.frequency = values[k++];
        }
    }
}

void ChipError::assign_qubit_frequencies_full(const std::vector<double>& values) {
    // Here the list has one entry for each qubit of the grid, used or not, so the sizes must be
    // equal.
    if (values.size() != qubits.size()) {
        throw std::runtime_error("Size not match (in assign_qubit_frequencies_full).");
    }
    for (size_t i = 0; i < qubits.size(); ++i) {
        qubits[i].frequency = values[i];
    }
}

void ChipError::assign_qubit_frequencies_with_ranges(const std::vector<double>& positions) {
    if (positions.size() < static_cast<size_t>(count_used_qubits())) {
        throw std::runtime_error("Size not match (in assign_qubit_frequencies_with_ranges).");
    }
    // Every position is checked before any frequency is written.
    size_t k = 0;
    for (size_t i = 0; i < qubits.size(); ++i) {
        const ChipQubit& q = qubits[i];
        if (!q.used) {
            continue;
        }
        if (range_index(q.allow_freq.size(), positions[k]) < 0) {
            throw std::invalid_argument(fmt::format(
                "Position {} selects no allowed frequency of q{} ({} allowed frequencies).",
                positions[k], i + 1, q.allow_freq.size()));
        }
        // Advances only for used qubits, so that position k here means the same qubit as in the
        // writing loop below.
        ++k;
    }
    k = 0;
    for (ChipQubit& q : qubits) {
        if (q.used) {
            // The loop above ran range_index on the same inputs, so it cannot return -1 here.
            q.frequency = q.allow_freq[static_cast<size_t>(range_index(q.allow_freq.size(), positions[k++]))];
        }
    }
}

void ChipError::assign_qubit_frequencies_by_idx_dict(const std::map<int32_t, double>& values) {
    for (const auto& [idx, value] : values) {
        if (idx < 0 || static_cast<size_t>(idx) >= qubits.size()) {
            throw std::invalid_argument(
                fmt::format("Qubit index {} is outside the chip's {} qubits.", idx, qubits.size()));
        }
    }
    // Runs only after every key has passed. Qubits that the map does not name end up unassigned
    // rather than keeping their old frequency.
    initialize_all_qubits();
    for (const auto& [idx, value] : values) {
        qubits[static_cast<size_t>(idx)].frequency = value;
    }
}

void ChipError::assign_qubit_frequencies_by_pair_dict(
    const std::map<std::pair<int32_t, int32_t>, double>& values) {
    for (const auto& [pos, value] : values) {
        if (!check_available_qubit_pos(pos.first, pos.second)) {
            throw std::invalid_argument(fmt::format("Position ({}, {}) is outside the {} x {} grid.",
                                                    pos.first, pos.second, H, W));
        }
    }
    initialize_all_qubits();
    for (const auto& [pos, value] : values) {
        // The earlier check of every position matters here: a column beyond the row would
        // otherwise quietly address a qubit in another row.
        qubits[static_cast<size_t>(pos.first) * W + pos.second].frequency = value;
    }
}

std::vector<std::pair<double, double>> ChipError::list_qubit_freq_ranges() const {
    std::vector<std::pair<double, double>> out;
    for (size_t i = 0; i < qubits.size(); ++i) {
        const ChipQubit& q = qubits[i];
        if (!q.used) {
            continue;
        }
        if (q.allow_freq.empty()) {
            throw std::invalid_argument(
                fmt::format("q{} has no allowed frequencies, so it has no frequency range.", i + 1));
        }
        // Gives (lowest, highest) because assembly has put the list in ascending order. The
        // entries follow the used qubits in index order, as assign_qubit_frequencies expects its
        // values.
        out.emplace_back(q.allow_freq.front(), q.allow_freq.back());
    }
    return out;
}

void ChipError::initialize_all_couplers() {
    for (ChipCoupler& c : couplers) {
        c.frequency = UNASSIGNED;
    }
}

std::vector<int32_t> ChipError::list_all_unallocated_couplers() const {
    std::vector<int32_t> out;
    for (const ChipCoupler& c : couplers) {
        // Unlike the qubit lists, this one leaves out unused couplers and treats a frequency of 0
        // as unallocated.
        if (c.used && c.frequency <= 0) {
            out.push_back(c.coupler_id);
        }
    }
    return out;
}

std::vector<int32_t> ChipError::list_all_allocated_couplers() const {
    std::vector<int32_t> out;
    for (const ChipCoupler& c : couplers) {
        if (c.used && c.frequency > 0) {
            out.push_back(c.coupler_id);
        }
    }
    return out;
}

void ChipError::assign_coupler_frequencies(const std::vector<double>& values) {
    // One value per coupler, unused ones included, in contrast to assign_qubit_frequencies, which
    // takes values for used qubits only.
    if (values.size() != couplers.size()) {
        throw std::runtime_error("Size not match (in assign_coupler_frequencies).");
    }
    for (size_t i = 0; i < couplers.size(); ++i) {
        couplers[i].frequency = values[i];
    }
}

void ChipError::assign_coupler_frequencies_by_idx_dict(const std::map<int32_t, double>& values) {
    for (const auto& [idx, value] : values) {
        if (idx < 0 || static_cast<size_t>(idx) >= couplers.size()) {
            throw std::invalid_argument(fmt::format(
                "Coupler index {} is outside the chip's {} couplers.", idx, couplers.size()));
        }
    }
    initialize_all_couplers();
    for (const auto& [idx, value] : values) {
        couplers[static_cast<size_t>(idx)].frequency = value;
    }
}

void ChipError::assign_coupler_frequencies_by_pair_dict(
    const std::map<std::pair<std::pair<int32_t, int32_t>, std::pair<int32_t, int32_t>>, double>&
        values) {
    // Resolve every key first, so that a bad key leaves every frequency as it was.
    std::vector<int32_t> ids;
    ids.reserve(values.size());
    for (const auto& [key, value] : values) {
        const auto& [p1, p2] = key;
        const int64_t a = int64_t{p1.first} * W + p1.second;
        const int64_t b = int64_t{p2.first} * W + p2.second;
        const auto n = static_cast<int64_t>(qubits.size());
        if (a < 0 || a >= n || b < 0 || b >= n) {
            throw std::invalid_argument("qubit idx is invalid (out of range).");
        }
        const int32_t k = from_qubits_to_coupler_idx(static_cast<int32_t>(a), static_cast<int32_t>(b));
        // The positions are tested as well as the index, since a column off the grid can still
        // land on a real qubit. With W = 3, (0, 4) computes to index 4, which is really (1, 1),
        // and would pass as a neighbour of (1, 2).
        if (k < 0 || !check_available_qubit_pos(p1.first, p1.second) ||
            !check_available_qubit_pos(p2.first, p2.second)) {
            throw std::invalid_argument(
                fmt::format("(({}, {}), ({}, {})) are not two neighbouring qubits of the {} x {} grid.",
                            p1.first, p1.second, p2.first, p2.second, H, W));
        }
        ids.push_back(k);
    }
    initialize_all_couplers();
    size_t i = 0;
    for (const auto& [key, value] : values) {
        // Both loops walk the same map in the same order, so ids[i] belongs to the current key. If
        // a pair appears in both orders, both keys name one coupler and the later key in map order
        // wins.
        couplers[static_cast<size_t>(ids[i++])].frequency = value;
    }
}
