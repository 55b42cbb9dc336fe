/*
 * Turns a ChipError into one self-contained byte string and back, so that a chip can be restored
 * without loading and assembling it again. serialize_chip collects the shared crosstalk tables,
 * writes the payload through a Writer, and puts a header with magic, format version, payload
 * length and CRC-32 in front. deserialize_chip checks that header first, then read_chip walks the
 * payload with a Reader whose position only moves forward. The bytes carry no field tags, so a
 * read function must take its fields in exactly the order its write function put them. Refused
 * input ends in an exception, never in a partly filled chip.
 */
#include "chip_serialization.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "error_reporting.h"

namespace {

constexpr const char* SERIALIZATION_FILE = "src/chip_serialization";
constexpr const char* DESERIALIZE = "deserialize_chip";
constexpr std::string_view MAGIC = "KestrineChip";
// Magic (12), version (4), payload length (8) and checksum (4), 28 bytes in all. The first term
// must stay equal to MAGIC.size(), because deserialize_chip cuts the numeric fields out between
// the two constants.
constexpr size_t HEADER_SIZE = 12 + 4 + 8 + 4;
// Fewest bytes a qubit's or a coupler's record takes (its fixed fields): what bounds a record
// count by the bytes left. Version 1 wrote each qubit's crosstalk coefficients and cells as
// dense rows over the chip's qubits; version 2 writes the named coefficients and the cells of
// the pairs that can add anything.
constexpr size_t MIN_QUBIT_BYTES_V1 = 210;
// Adds up what write_qubit emits with every list empty and both optionals absent: 37 bytes of
// leading scalars, 24 for three list lengths, 58 for the spectrum, 16 for the two T1 lists, 12 for
// the coefficients, 16 for the isolated errors, 25 for the crosstalk model and 19 for the tail.
// Version 1 has one list length instead of size and count (-4) and a second list length instead of
// the resolved flag (+7), hence 210.
constexpr size_t MIN_QUBIT_BYTES = 207;
// 49 bytes of scalars and the neighbour list's length, 2 x 24 for the T1 models (three list
// lengths each) and 2 x 25 for the T2 models (three lengths and a flag).
constexpr size_t MIN_COUPLER_BYTES = 147;
// Three doubles, a 32-bit index and a status byte: 24 + 4 + 1.
constexpr size_t MU_CELL_BYTES = 29;
// Cannot be mistaken for a table, since real indices start at 0.
constexpr int64_t NO_TABLE = -1;

// The layout below writes every field of these records. A field added to one of them changes
// its size: write it too (and raise CHIP_STATE_VERSION), then update the size here. Not
// written, because derived and rebuilt on reading: the lanes of XTalkError1q and the adjacent
// pairs of XTalkError2q (ChipError::lay_out_lanes), the search of a LinearInterpolator
// (index_samples) and the flat grid of a BilinearInterpolator (its constructor).
static_assert(sizeof(ChipQubit) == 568, "a ChipQubit field is missing from the chip state");
static_assert(sizeof(ChipCoupler) == 464, "a ChipCoupler field is missing from the chip state");
// These sizes also depend on the layout of the standard containers, so a build with another
// standard library or pointer width can fail here although no field was added.
static_assert(sizeof(ChipError) == 216, "a ChipError field is missing from the chip state");
static_assert(sizeof(XTalkError1q) == 184, "an XTalkError1q field is missing from the chip state");
static_assert(sizeof(CrosstalkCoefficients) == 56, "a CrosstalkCoefficients field is missing");
static_assert(sizeof(AcSpectrumParam) == 88, "an AcSpectrumParam field is missing");
static_assert(sizeof(T1Error1q) == 96, "a T1Error1q field is missing from the chip state");
static_assert(sizeof(T2Error1q) == 80, "a T2Error1q field is missing from the chip state");
static_assert(sizeof(BilinearInterpolator) == 120, "a BilinearInterpolator field is missing");

// Builds the lookup table of the reflected CRC-32, one entry for each value of a byte. Each entry
// is the remainder after eight single-bit steps: n = 128 shifts down to 1 in seven steps and the
// eighth turns it into 0xEDB88320.
std::array<uint32_t, 256> crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t n = 0; n < 256; ++n) {
        uint32_t c = n;
        for (int k = 0; k < 8; ++k) {
            c = (c & 1) != 0 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        }
        table[n] = c;
    }
    return table;
}

// Appends values to a growing byte string, with no padding and no field names. Integers go out
// least significant byte first whatever the host's byte order, so 0x01020304 becomes 04 03 02 01.
class Writer {
  public:
    std::string bytes;

    void u8(uint8_t v) { bytes.push_back(static_cast<char>(v)); }
    void boolean(bool v) { u8(v ? 1 : 0); }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            u8(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    void u64(uint64_t v) {
        for (int i = 0; i < 8; ++i) {
            u8(static_cast<uint8_t>(v >> (8 * i)));
        }
    }
    // Signed values travel as their two's complement bits: -1 is written as four FF bytes, and
    // Reader::i32 casts it back.
    void i32(int32_t v) { u32(static_cast<uint32_t>(v)); }
    void i64(int64_t v) { u64(static_cast<uint64_t>(v)); }
    // Copies the bit pattern instead of formatting the number, so NaN payloads, infinities and the
    // sign of -0.0 come back unchanged.
    void f64(double v) {
        uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        u64(bits);
    }
    // An absent value takes one byte and a present one nine, so the flag has to be read before the
    // reader knows whether a double follows.
    void optional_f64(const std::optional<double>& v) {
        boolean(v.has_value());
        if (v) {
            f64(*v);
        }
    }
    // The length goes first as 64 bits, then the entries in order. An empty list is therefore
    // eight zero bytes, which is the minimum the Reader assumes for a nested list.
    template <typename T, typename Write>
    void list(const std::vector<T>& values, Write write) {
        u64(values.size());
        for (const T& v : values) {
            write(v);
        }
    }
    void f64s(const std::vector<double>& v) {
        list(v, [this](double e) { f64(e); });
    }
    void i32s(const std::vector<int32_t>& v) {
        list(v, [this](int32_t e) { i32(e); });
    }
    void f64s2(const std::vector<std::vector<double>>& v) {
        list(v, [this](const std::vector<double>& e) { f64s(e); });
    }
    void f64s3(const std::vector<std::vector<std::vector<double>>>& v) {
        list(v, [this](const std::vector<std::vector<double>>& e) { f64s2(e); });
    }
};

/// Reads a payload front to back; every read checks the bytes left, and every list length is
/// bounded by them before anything is allocated.
class Reader {
  public:
    // Keeps a view and copies nothing, so the bytes must outlive the Reader.
    explicit Reader(std::string_view payload) : data_(payload) {}

    /// Names the record being read in messages, e.g. "qubit 5".
    std::string record = "chip";

    // Cannot wrap below zero, because pos_ advances only after need has confirmed that the bytes
    // exist.
    size_t remaining() const { return data_.size() - pos_; }

    // The position reported is that of the next unread byte. A value that was read and then
    // rejected lies just before it, while a read that ran out of bytes has not moved it.
    [[noreturn]] void corrupt(const std::string& problem) const {
        throw_invalid_argument(fmt::format("The chip state is corrupted: {}: {} (payload byte {}).",
                                           record, problem, pos_),
                               190, SERIALIZATION_FILE, DESERIALIZE);
    }

    uint8_t u8(const char* field) {
        need(1, field);
        return static_cast<uint8_t>(data_[pos_++]);
    }
    // Accepts just the two bytes that Writer::boolean produces. Reading any nonzero byte as true
    // would let a shifted or damaged payload pass further before it is noticed.
    bool boolean(const char* field) {
        const uint8_t b = u8(field);
        if (b > 1) {
            corrupt(fmt::format("{} is {}, not a bool", field, b));
        }
        return b == 1;
    }
    uint32_t u32(const char* field) { return static_cast<uint32_t>(little_endian(4, field)); }
    uint64_t u64(const char* field) { return little_endian(8, field); }
    int32_t i32(const char* field) { return static_cast<int32_t>(u32(field)); }
    int64_t i64(const char* field) { return static_cast<int64_t>(u64(field)); }
    double f64(const char* field) {
        const uint64_t bits = u64(field);
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    }
    std::optional<double> optional_f64(const char* field) {
        if (!boolean(field)) {
            return std::nullopt;
        }
        return f64(field);
    }
    /// A list length, at most the entries the bytes left can hold at `min_entry_bytes` each.
    size_t count(const char* field, size_t min_entry_bytes) {
        const uint64_t n = u64(field);
        // Dividing the bytes left, rather than multiplying the claimed count, keeps a huge count
        // from overflowing. With 100 bytes left and 12 bytes per entry, 8 entries pass and 9 are
        // refused. min_entry_bytes must not be zero.
        if (n > remaining() / min_entry_bytes) {
            corrupt(fmt::format("{} claims {} entries, more than the {} bytes left can hold", field,
                                n, remaining()));
        }
        return static_cast<size_t>(n);
    }
    // The callback must consume at least min_entry_bytes for each entry, otherwise the bound that
    // count puts on the reservation means nothing. Entries are read strictly in order, as they
    // share the one position.
    template <typename T, typename Read>
    std::vector<T> list(const char* field, size_t min_entry_bytes, Read read) {
        const size_t n = count(field, min_entry_bytes);
        std::vector<T> values;
        values.reserve(n);
        for (size_t i = 0; i < n; ++i) {
            values.push_back(read());
        }
        return values;
    }
    std::vector<double> f64s(const char* field) {
        return list<double>(field, 8, [&] { return f64(field); });
    }
    std::vector<int32_t> i32s(const char* field) {
        return list<int32_t>(field, 4, [&] { return i32(field); });
    }
    std::vector<std::vector<double>> f64s2(const char* field) {
        // An inner list takes at least its own eight-byte length, so that is the entry minimum
        // here even when the rows are empty.
        return list<std::vector<double>>(field, 8, [&] { return f64s(field); });
    }
    std::vector<std::vector<std::vector<double>>> f64s3(const char* field) {
        return list<std::vector<std::vector<double>>>(field, 8, [&] { return f64s2(field); });
    }

  private:
    std::string_view data_;
    size_t pos_ = 0;

    void need(size_t n, const char* field) const {
        if (n > remaining()) {
            corrupt(fmt::format("{} runs past the end", field));
        }
    }
    // Checks for all n bytes before taking the first, so a failed read leaves the position where
    // the field starts.
    uint64_t little_endian(int n, const char* field) {
        need(static_cast<size_t>(n), field);
        uint64_t v = 0;
        for (int i = 0; i < n; ++i) {
            // The byte is made unsigned first, because a negative char would spread ones over the
            // higher bits. It is widened to 64 bits before the shift, because shifting a 32-bit
            // int by 32 or more is undefined.
            v |= uint64_t{static_cast<uint8_t>(data_[pos_++])} << (8 * i);
        }
        return v;
    }
};

// ---------------------------------------------------------------- writing

using TableIndex = std::map<const BilinearInterpolator*, int64_t>;

// Tables are identified by address, not by content. The index must already hold every non-null
// table that is passed, which serialize_chip ensures in its collecting pass; at() throws for one
// that is absent.
void write_table_ref(Writer& w, const TableIndex& index,
                     const std::shared_ptr<const BilinearInterpolator>& table) {
    w.i64(table ? index.at(table.get()) : NO_TABLE);
}

void write_spectrum(Writer& w, const AcSpectrumParam& s) {
    w.f64(s.freq_max);
    w.f64(s.freq_shift);
    w.f64(s.flux_scale);
    w.f64(s.param3);
    w.f64(s.asymmetry);
    w.optional_f64(s.mode_freq);
    w.optional_f64(s.mode_coupling);
    w.f64(s.freq_upper);
    w.f64(s.freq_lower);
}

// The counterpart of read_qubit for the current format. Any change of order, width or field here
// has to be made there as well, together with MIN_QUBIT_BYTES.
void write_qubit(Writer& w, const TableIndex& tables, const ChipQubit& q) {
    w.boolean(q.used);
    w.i32(q.x);
    w.i32(q.y);
    w.i32(q.number);
    w.f64(q.frequency);
    w.f64(q.t_sq);
    w.f64(q.anharm);
    w.f64s(q.allow_freq);
    w.f64s(q.isolated_error);
    w.i32s(q.allow_freq_int);
    write_spectrum(w, q.ac_spectrum);
    w.f64s(q.t1_freq);
    w.f64s(q.t1_t1);
    const CrosstalkCoefficients& coefs = q.xy_crosstalk_coef;
    // This is the length of the dense row, not the number of named coefficients, which follows
    // separately. A row of 72 with two named coefficients writes 72, then 2, then two pairs of
    // index and value.
    w.i32(coefs.size);
    w.u64(coefs.qubit.size());
    for (size_t k = 0; k < coefs.qubit.size(); ++k) {
        w.i32(coefs.qubit[k]);
        w.f64(coefs.coef[k]);
    }
    w.i32s(q.model.isolated.keys);
    w.f64s(q.model.isolated.values);
    const XTalkError1q& xtalk = q.model.xtalk;
    write_table_ref(w, tables, xtalk.table);
    w.f64(xtalk.anharm);
    w.boolean(xtalk.resolved);
    // active and mu_cells run in parallel, entry k of one belonging to entry k of the other, so
    // one length serves both and each pair is written together.
    w.u64(xtalk.active.size());
    for (size_t k = 0; k < xtalk.active.size(); ++k) {
        const XTalkError1q::MuCell& cell = xtalk.mu_cells[k];
        w.i32(xtalk.active[k]);
        w.f64(cell.mu);
        w.f64(cell.wx1);
        w.f64(cell.wx0);
        w.i32(cell.i);
        w.u8(static_cast<uint8_t>(cell.status));
    }
    w.f64(q.freq_lower);
    w.f64(q.freq_upper);
    w.boolean(q.assembled);
    w.boolean(q.allow_freq_ascending);
    w.boolean(q.isolated_error_ascending);
}

void write_t1(Writer& w, const T1Error1q& t1) {
    w.f64s(t1.freqs);
    w.f64s(t1.t1s);
    // The samples are stored next to the frequencies and T1 values instead of being derived from
    // them, so reading needs no knowledge of how the curve was made.
    w.list(t1.curve.samples, [&w](const std::pair<double, double>& s) {
        w.f64(s.first);
        w.f64(s.second);
    });
}

void write_t2(Writer& w, const T2Error1q& t2) {
    w.f64s(t2.x);
    w.f64s(t2.y);
    w.boolean(t2.use_spectrum);
    w.list(t2.spline.segments, [&w](const SplineSegment& s) {
        w.f64(s.a);
        w.f64(s.b);
        w.f64(s.c);
        w.f64(s.d);
        w.f64(s.x);
    });
}

// The counterpart of read_coupler. The two qubit indices come early in the record, so that a bad
// one is refused before the long model lists are read.
void write_coupler(Writer& w, const ChipCoupler& c) {
    w.boolean(c.used);
    w.i32(c.qubit1);
    w.i32(c.qubit2);
    w.i32(c.coupler_id);
    w.i32s(c.neighbor_couplers);
    w.i32(c.direction);
    w.i32(c.pos_row);
    w.i32(c.pos_col);
    w.f64(c.t_twoq);
    w.f64(c.frequency);
    // The crosstalk and distortion terms have no fields.
    write_t1(w, c.model.t1_qubit1);
    write_t1(w, c.model.t1_qubit2);
    write_t2(w, c.model.t2_qubit1);
    write_t2(w, c.model.t2_qubit2);
}

// ---------------------------------------------------------------- reading

using Tables = std::vector<std::shared_ptr<const BilinearInterpolator>>;

std::shared_ptr<const BilinearInterpolator> read_table(Reader& r) {
    std::vector<double> x = r.f64s("table mu axis");
    std::vector<double> y = r.f64s("table detuning axis");
    std::vector<std::vector<double>> z = r.f64s2("table grid");
    // The conditions under which the constructor builds the table, checked first so that the
    // constructor cannot refuse it.
    bool fits = !x.empty() && !y.empty() && z.size() == x.size();
    // Every row is compared with the detuning axis, not just the first, so a ragged grid is
    // refused too. Three mu values and four detunings need three rows of four.
    for (const auto& row : z) {
        fits = fits && row.size() == y.size();
    }
    if (!fits) {
        r.corrupt(fmt::format("a {} x {} grid does not fit axes of {} and {} entries", z.size(),
                              z.empty() ? 0 : z[0].size(), x.size(), y.size()));
    }
    // The constructor computes the table's search hints from the axes, as it did for the
    // original: rebuilding it from the same axes and grid gives the same table.
    return std::make_shared<const BilinearInterpolator>(x, y, z);
}

// Returns a copy of the shared pointer, so all qubits and slices that name the same index share
// one table again, as they did when the chip was written.
std::shared_ptr<const BilinearInterpolator> read_table_ref(Reader& r, const Tables& tables) {
    const int64_t i = r.i64("crosstalk table index");
    if (i == NO_TABLE) {
        return nullptr;
    }
    // The marker for no table is negative and has to be handled before this test. The sign is
    // checked before the cast, since a negative index would otherwise turn into a huge unsigned
    // one.
    if (i < 0 || static_cast<uint64_t>(i) >= tables.size()) {
        r.corrupt(fmt::format("crosstalk table index {} is outside the {} tables", i,
                              tables.size()));
    }
    return tables[static_cast<size_t>(i)];
}

// Field order follows write_spectrum, with the two optional mode values between the asymmetry and
// the frequency limits.
AcSpectrumParam read_spectrum(Reader& r) {
    AcSpectrumParam s;
    s.freq_max = r.f64("ac_spectrum");
    s.freq_shift = r.f64("ac_spectrum");
    s.flux_scale = r.f64("ac_spectrum");
    s.param3 = r.f64("ac_spectrum");
    s.asymmetry = r.f64("ac_spectrum");
    s.mode_freq = r.optional_f64("ac_spectrum mode");
    s.mode_coupling = r.optional_f64("ac_spectrum mode coupling");
    s.freq_upper = r.f64("ac_spectrum");
    s.freq_lower = r.f64("ac_spectrum");
    // A spectrum is read with both mode values or with neither.
    if (s.mode_freq.has_value() != s.mode_coupling.has_value()) {
        r.corrupt("ac_spectrum has a dressing mode without its coupling");
    }
    return s;
}

// Needs the qubit's table, null if it has none, so the table reference must be read before any
// cell.
XTalkError1q::MuCell read_mu_cell(Reader& r, const BilinearInterpolator* table) {
    XTalkError1q::MuCell cell;
    cell.mu = r.f64("crosstalk cell");
    cell.wx1 = r.f64("crosstalk cell");
    cell.wx0 = r.f64("crosstalk cell");
    cell.i = r.i32("crosstalk cell");
    const uint8_t status = r.u8("crosstalk cell status");
    // Tested while still a plain byte, before the cast gives it the enum type.
    if (status > XTalkError1q::MuCell::NOT_FOUND) {
        r.corrupt(fmt::format("crosstalk cell status {} is not a status", status));
    }
    cell.status = static_cast<XTalkError1q::MuCell::Status>(status);
    // A resolved cell is read from the table without a bounds check: it must lie inside it.
    if (cell.status == XTalkError1q::MuCell::OK &&
        (table == nullptr || cell.i < 0 || static_cast<size_t>(cell.i) + 1 >= table->x.size())) {
        // Index i stands for the interval from x[i] to x[i + 1], so an axis of five entries allows
        // 0 to 3. Cells with another status keep whatever index they carry.
        r.corrupt(fmt::format("crosstalk cell {} lies outside the qubit's table", cell.i));
    }
    return cell;
}

/// Refuses a list of indices that is not strictly ascending inside [0, end).
void check_ascending_indices(Reader& r, const std::vector<int32_t>& indices, int64_t end,
                             const char* what) {
    for (size_t k = 0; k < indices.size(); ++k) {
        // Duplicates fail as well as descending entries: 3, 3 is refused at the second 3. An empty
        // list passes. The first entry has no predecessor, so it is checked against the range
        // alone.
        if (indices[k] < 0 || indices[k] >= end || (k > 0 && indices[k] <= indices[k - 1])) {
            r.corrupt(fmt::format("{} {} is not an index above the one before and below {}",
                                  what, indices[k], end));
        }
    }
}

/// The dense row of version 1 as the coefficients it lists (every entry but +0.0).
CrosstalkCoefficients compact_row(Reader& r, const std::vector<double>& row, int32_t max_size) {
    if (row.size() > static_cast<size_t>(max_size)) {
        r.corrupt(fmt::format("xy_crosstalk has {} entries, more than the {} a load writes",
                              row.size(), max_size));
    }
    CrosstalkCoefficients coefs;
    coefs.size = static_cast<int32_t>(row.size());
    for (size_t g = 0; g < row.size(); ++g) {
        // -0.0 compares equal to 0.0, so the sign bit is tested separately to keep it; a NaN is
        // unequal to zero and is kept as well. The row 0.0, 0.5, -0.0 becomes size 3 with qubits 1
        // and 2.
        if (!(row[g] == 0.0 && !std::signbit(row[g]))) {
            coefs.qubit.push_back(static_cast<int32_t>(g));
            coefs.coef.push_back(row[g]);
        }
    }
    return coefs;
}

/// Version 1's cells, one per coefficient of the dense row, and its active pairs, as the cells
/// of the active pairs towards the other qubits of the chip.
void read_cells_v1(Reader& r, XTalkError1q& xtalk, size_t row_size, int64_t self,
                   size_t n_qubits) {
    const std::vector<XTalkError1q::MuCell> cells = r.list<XTalkError1q::MuCell>(
        "crosstalk cells", MU_CELL_BYTES, [&] { return read_mu_cell(r, xtalk.table.get()); });
    // The entries are positions in the cell list just read, which is why they are checked against
    // its length rather than the number of qubits.
    const std::vector<int32_t> active = r.i32s("active crosstalk pairs");
    check_ascending_indices(r, active, static_cast<int64_t>(cells.size()),
                            "active crosstalk pair");
    for (const int32_t g : active) {
        // A dense row can be longer than the chip has qubits, and it has a place for the qubit
        // itself. On a chip of 4 qubits, qubit 1 with active pairs 0, 1, 3, 70 keeps 0 and 3. The
        // order stays ascending, since entries are dropped but not moved.
        if (g != self && static_cast<size_t>(g) < n_qubits) {
            xtalk.active.push_back(g);
            xtalk.mu_cells.push_back(cells[static_cast<size_t>(g)]);
        }
    }
    // The cells served while they were as many as the coefficients.
    xtalk.resolved = row_size > 0 && cells.size() == row_size;
}

ChipQubit read_qubit(Reader& r, const Tables& tables, uint32_t version, int64_t self,
                     size_t n_qubits) {
    // The longest dense row a load writes: 72 for a chip of 20 qubits, 100 for one of 100.
    // read_chip has already limited n_qubits to the 32-bit range, so the cast loses nothing.
    const auto max_row = static_cast<int32_t>(std::max<size_t>(72, n_qubits));
    ChipQubit q;
    q.used = r.boolean("used");
    q.x = r.i32("x");
    q.y = r.i32("y");
    q.number = r.i32("number");
    q.frequency = r.f64("frequency");
    q.t_sq = r.f64("t_sq");
    q.anharm = r.f64("anharm");
    q.allow_freq = r.f64s("allow_freq");
    q.isolated_error = r.f64s("isolated_error");
    q.allow_freq_int = r.i32s("allow_freq_int");
    q.ac_spectrum = read_spectrum(r);
    q.t1_freq = r.f64s("t1_freq");
    q.t1_t1 = r.f64s("t1_t1");
    CrosstalkCoefficients& coefs = q.xy_crosstalk_coef;
    if (version == 1) {
        // Converts the dense row at once, so the code after this branch sees the same sparse form
        // for both versions.
        coefs = compact_row(r, r.f64s("xy_crosstalk"), max_row);
    } else {
        coefs.size = r.i32("xy_crosstalk size");
        if (coefs.size < 0 || coefs.size > max_row) {
            r.corrupt(fmt::format("xy_crosstalk size {} is not one a load writes (0 to {})",
                                  coefs.size, max_row));
        }
        // Twelve bytes per entry: a 32-bit qubit index and a double.
        const size_t n = r.count("xy_crosstalk", 12);
        for (size_t k = 0; k < n; ++k) {
            coefs.qubit.push_back(r.i32("xy_crosstalk qubit"));
            coefs.coef.push_back(r.f64("xy_crosstalk"));
        }
        // Bounded by the dense length, not by the chip's qubits, because a coefficient may name a
        // place in the row beyond the last qubit.
        check_ascending_indices(r, coefs.qubit, coefs.size, "xy_crosstalk qubit");
    }
    q.model.isolated.keys = r.i32s("isolated error keys");
    q.model.isolated.values = r.f64s("isolated error values");
    XTalkError1q& xtalk = q.model.xtalk;
    // Comes before either way of reading the cells, because a resolved cell is checked against
    // this table's axis.
    xtalk.table = read_table_ref(r, tables);
    xtalk.anharm = r.f64("crosstalk anharm");
    if (version == 1) {
        read_cells_v1(r, xtalk, static_cast<size_t>(coefs.size), self, n_qubits);
    } else {
        xtalk.resolved = r.boolean("crosstalk cells resolved");
        const size_t n = r.count("crosstalk cells", 4 + MU_CELL_BYTES);
        for (size_t k = 0; k < n; ++k) {
            xtalk.active.push_back(r.i32("crosstalk cell qubit"));
            xtalk.mu_cells.push_back(read_mu_cell(r, xtalk.table.get()));
        }
        // Unlike the coefficients, cells must name qubits the chip has, so the bound is the qubit
        // count.
        check_ascending_indices(r, xtalk.active, static_cast<int64_t>(n_qubits),
                                "crosstalk cell qubit");
    }
    q.freq_lower = r.f64("freq_lower");
    q.freq_upper = r.f64("freq_upper");
    q.assembled = r.boolean("assembled");
    q.allow_freq_ascending = r.boolean("allow_freq_ascending");
    q.isolated_error_ascending = r.boolean("isolated_error_ascending");
    return q;
}

T1Error1q read_t1(Reader& r) {
    T1Error1q t1;
    t1.freqs = r.f64s("T1 frequencies");
    t1.t1s = r.f64s("T1 values");
    t1.curve.samples = r.list<std::pair<double, double>>("T1 curve", 16, [&] {
        // Read in a statement of its own, because the order in which function arguments are
        // evaluated is unspecified; two reads inside make_pair could swap frequency and value.
        const double f = r.f64("T1 curve");
        return std::make_pair(f, r.f64("T1 curve"));
    });
    // Rebuilds the search data that the payload leaves out. It works from the samples, so it has
    // to follow their reading.
    t1.curve.index_samples();
    return t1;
}

T2Error1q read_t2(Reader& r) {
    T2Error1q t2;
    t2.x = r.f64s("T2 x");
    t2.y = r.f64s("T2 y");
    t2.use_spectrum = r.boolean("T2 use_spectrum");
    // A segment is five doubles, 40 bytes, in the order a, b, c, d, x that write_t2 uses.
    t2.spline.segments = r.list<SplineSegment>("T2 spline", 40, [&] {
        SplineSegment s;
        s.a = r.f64("T2 spline");
        s.b = r.f64("T2 spline");
        s.c = r.f64("T2 spline");
        s.d = r.f64("T2 spline");
        s.x = r.f64("T2 spline");
        return s;
    });
    return t2;
}

ChipCoupler read_coupler(Reader& r, size_t n_qubits) {
    ChipCoupler c;
    c.used = r.boolean("used");
    c.qubit1 = r.i32("qubit1");
    c.qubit2 = r.i32("qubit2");
    // The two-qubit model looks a used coupler's qubits up without a bounds check.
    for (const int32_t q : {c.qubit1, c.qubit2}) {
        // Applies to unused couplers too, so an out-of-range index cannot come into use later when
        // a coupler is switched on.
        if (q < 0 || static_cast<size_t>(q) >= n_qubits) {
            r.corrupt(fmt::format("qubit index {} is outside the {} qubits", q, n_qubits));
        }
    }
    c.coupler_id = r.i32("coupler_id");
    c.neighbor_couplers = r.i32s("neighbor_couplers");
    c.direction = r.i32("direction");
    c.pos_row = r.i32("pos_row");
    c.pos_col = r.i32("pos_col");
    c.t_twoq = r.f64("t_twoq");
    c.frequency = r.f64("frequency");
    c.model.t1_qubit1 = read_t1(r);
    c.model.t1_qubit2 = read_t1(r);
    c.model.t2_qubit1 = read_t2(r);
    c.model.t2_qubit2 = read_t2(r);
    return c;
}

// Reads the whole payload in the order serialize_chip wrote it. Shape comes first because the
// expected record counts follow from it, and tables come next because qubits and slices refer to
// them by index.
ChipError read_chip(Reader& r, uint32_t version) {
    const int32_t H = r.i32("H");
    const int32_t W = r.i32("W");
    // The limits of the ChipError constructor, checked here so that a corrupted shape is named.
    const int64_t n_qubits = int64_t{H} * W;
    // Counts H(W - 1) couplers along the rows and (H - 1)W along the columns. A 3 x 4 chip has 9 +
    // 8 = 17, which is 24 - 3 - 4.
    const int64_t n_couplers = 2 * n_qubits - H - W;
    if (H < 1 || W < 1 || n_qubits > std::numeric_limits<int32_t>::max() ||
        n_couplers > std::numeric_limits<int32_t>::max()) {
        r.corrupt(fmt::format("a chip of {} x {} cannot exist", H, W));
    }
    const Tables tables = r.list<std::shared_ptr<const BilinearInterpolator>>(
        "crosstalk tables", 24, [&] { return read_table(r); });

    // The records are read one by one before the chip is built, so that nothing larger than
    // what the bytes describe is allocated.
    if (r.u64("qubit count") != static_cast<uint64_t>(n_qubits)) {
        // The count is redundant with the shape. Comparing the two catches a payload whose parts
        // do not belong together before any record is read.
        r.corrupt(fmt::format("the qubit count is not the {} of a {} x {} chip", n_qubits, H, W));
    }
    // Grows as records arrive instead of reserving n_qubits, because the shape alone may claim far
    // more qubits than the payload holds.
    std::vector<ChipQubit> qubits;
    for (int64_t i = 0; i < n_qubits; ++i) {
        if (r.remaining() < (version == 1 ? MIN_QUBIT_BYTES_V1 : MIN_QUBIT_BYTES)) {
            r.corrupt("the qubit records run past the end");
        }
        // From here on, a message raised by any nested read names this qubit. It is set back to
        // the chip after the loop, so that later errors are not blamed on the last record.
        r.record = fmt::format("qubit {}", i);
        qubits.push_back(read_qubit(r, tables, version, i, static_cast<size_t>(n_qubits)));
    }
    r.record = "chip";
    if (r.u64("coupler count") != static_cast<uint64_t>(n_couplers)) {
        r.corrupt(
            fmt::format("the coupler count is not the {} of a {} x {} chip", n_couplers, H, W));
    }
    std::vector<ChipCoupler> couplers;
    for (int64_t k = 0; k < n_couplers; ++k) {
        if (r.remaining() < MIN_COUPLER_BYTES) {
            r.corrupt("the coupler records run past the end");
        }
        r.record = fmt::format("coupler {}", k);
        couplers.push_back(read_coupler(r, qubits.size()));
    }
    r.record = "chip";

    // Built after all records have been read, because the constructor sizes a chip from its shape.
    // Its own qubits and couplers are then replaced by the ones read.
    ChipError chip(H, W);
    chip.qubits = std::move(qubits);
    chip.couplers = std::move(couplers);
    chip.n_available_qubits = r.i32("n_available_qubits");
    chip.n_available_couplers = r.i32("n_available_couplers");
    chip.xy_crosstalk = r.f64s2("xy_crosstalk");
    chip.error_arr = r.f64s3("error_arr");
    chip.alpha_list = r.f64s("alpha_list");
    chip.mu_list = r.f64s("mu_list");
    chip.detune_list = r.f64s("detune_list");
    chip.xtalk_tables = r.list<std::shared_ptr<const BilinearInterpolator>>(
        "table of each alpha_list slice", 8, [&] { return read_table_ref(r, tables); });
    // Restores the stored count instead of starting again from 0, so the chip compares with
    // earlier copies of its model as the written one did.
    chip.generation = r.u64("generation");
    // Recomputes the lanes and adjacent pairs that are not stored. It works from the qubits and
    // couplers, so it must come after both have been moved in.
    chip.lay_out_lanes();
    return chip;
}

// For faults of the state as a whole, where there is no record or payload byte to name; problems
// inside the payload go through Reader::corrupt.
[[noreturn]] void refuse(const std::string& message, int32_t line) {
    throw_invalid_argument(message, line, SERIALIZATION_FILE, DESERIALIZE);
}

}  // namespace

// Starts from all ones and inverts at the end, as the common CRC-32 does: empty input gives 0 and
// the ASCII digits 123456789 give 0xCBF43926. The table is built on the first call and kept.
uint32_t crc32_of(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = crc_table();
    uint32_t c = 0xFFFFFFFFu;
    for (const char ch : bytes) {
        // The low byte of the running value, mixed with the input byte, picks the entry. The cast
        // keeps a negative char from altering the higher bits.
        c = table[(c ^ static_cast<uint8_t>(ch)) & 0xFFu] ^ (c >> 8);
    }
    return c ^ 0xFFFFFFFFu;
}

std::string serialize_chip(const ChipError& chip) {
    // Every distinct table once, those of the slices first; qubits name theirs by index.
    TableIndex index;
    std::vector<const BilinearInterpolator*> tables;
    const auto add = [&](const std::shared_ptr<const BilinearInterpolator>& table) {
        // The index offered is the position the table would take in the list, and emplace leaves
        // an existing entry alone. Slices A, B, A and qubits with B and C give A, B, C as 0, 1, 2.
        // Null pointers are skipped and later written as NO_TABLE.
        if (table && index.emplace(table.get(), static_cast<int64_t>(tables.size())).second) {
            tables.push_back(table.get());
        }
    };
    for (const auto& table : chip.xtalk_tables) {
        add(table);
    }
    for (const ChipQubit& q : chip.qubits) {
        add(q.model.xtalk.table);
    }

    // The payload is finished before the header is begun, since the header states its length and
    // checksum.
    Writer w;
    w.i32(chip.H);
    w.i32(chip.W);
    w.list(tables, [&w](const BilinearInterpolator* t) {
        w.f64s(t->x);
        w.f64s(t->y);
        w.f64s2(t->z);
    });
    w.u64(chip.qubits.size());
    for (const ChipQubit& q : chip.qubits) {
        write_qubit(w, index, q);
    }
    w.u64(chip.couplers.size());
    for (const ChipCoupler& c : chip.couplers) {
        write_coupler(w, c);
    }
    w.i32(chip.n_available_qubits);
    w.i32(chip.n_available_couplers);
    w.f64s2(chip.xy_crosstalk);
    w.f64s3(chip.error_arr);
    w.f64s(chip.alpha_list);
    w.f64s(chip.mu_list);
    w.f64s(chip.detune_list);
    w.list(chip.xtalk_tables, [&](const std::shared_ptr<const BilinearInterpolator>& table) {
        write_table_ref(w, index, table);
    });
    w.u64(chip.generation);

    // The checksum covers the payload alone; the header's own fields are checked one by one on
    // reading.
    Writer header;
    header.bytes.append(MAGIC);
    header.u32(CHIP_STATE_VERSION);
    header.u64(w.bytes.size());
    header.u32(crc32_of(w.bytes));
    return header.bytes + w.bytes;
}

// The checks run from the most general to the most specific, so the message names the first real
// cause: not a chip state, truncated, unknown version, wrong length, damaged contents. Parsing
// starts once all of them pass.
ChipError deserialize_chip(std::string_view state) {
    const size_t n = state.size();
    // Compares as many characters as there are. A state cut down to "Kestr", or to nothing, passes
    // here and is reported as truncated below, while "Hello" is refused as not being a chip state.
    if (state.substr(0, MAGIC.size()) != MAGIC.substr(0, std::min(n, MAGIC.size()))) {
        refuse("The chip state is not one: it does not start with \"KestrineChip\".", 400);
    }
    if (n < HEADER_SIZE) {
        refuse(fmt::format("The chip state is truncated: {} bytes, less than its {}-byte header.",
                           n, HEADER_SIZE),
               403);
    }
    // Spans the 16 bytes between magic and payload, exactly the 4 + 8 + 4 read below, so these
    // reads cannot run out.
    Reader header(state.substr(MAGIC.size(), HEADER_SIZE - MAGIC.size()));
    const uint32_t version = header.u32("version");
    const uint64_t length = header.u64("length");
    const uint32_t crc = header.u32("checksum");
    // Decided before length and checksum, so that a state in another format is reported by its
    // version and not as damaged.
    if (version != 1 && version != CHIP_STATE_VERSION) {
        refuse(fmt::format("The chip state has format version {}; this module reads versions 1 "
                           "and {}.",
                           version, CHIP_STATE_VERSION),
               411);
    }
    const std::string_view payload = state.substr(HEADER_SIZE);
    if (length > payload.size()) {
        // The expected total adds the header to the stated length, which could wrap for a damaged
        // length field, so that case is put in words. A 100-byte state that claims a 200-byte
        // payload reports 100 bytes of 228.
        refuse(fmt::format("The chip state is truncated: {} bytes of {}.", n,
                           length > std::numeric_limits<uint64_t>::max() - HEADER_SIZE
                               ? std::string("more than 2**64")
                               : std::to_string(length + HEADER_SIZE)),
               416);
    }
    if (length < payload.size()) {
        refuse(fmt::format("The chip state has {} bytes after its end.", payload.size() - length),
               420);
    }
    // By now the stated length equals the payload's size, so the checksum is taken over exactly
    // the bytes it was computed from.
    if (crc32_of(payload) != crc) {
        refuse("The chip state is corrupted: its checksum does not match its contents.", 423);
    }
    Reader r(payload);
    ChipError chip = read_chip(r, version);
    // A matching checksum does not prove that the fields fill the payload. Leftover bytes mean
    // that the layout written and the layout read differ.
    if (r.remaining() != 0) {
        r.corrupt(fmt::format("{} bytes are left after the last field", r.remaining()));
    }
    return chip;
}
