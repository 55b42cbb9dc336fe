/*
 * Parses JSON into a RapidJSON document and copies selected members into plain numeric fields. The
 * file and text readers share parse_stream, which puts a number-converting handler between the
 * parser and the document. The field readers look members up with find_member, check types before
 * converting, and report a problem by returning false; _load_qubit_info_from_json turns that into
 * an exception naming the key and qubit. Pointers returned by the lookups refer into the document,
 * so it must outlive them and stay unmodified while they are in use.
 */
#include "load_json.h"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/filereadstream.h>
#include <rapidjson/memorystream.h>

#include <clocale>
#include <locale.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "error_reporting.h"

namespace {

/// The "C" locale, so that number texts read the same whatever locale the process runs in.
locale_t c_locale() {
    // Created on the first call and kept for the rest of the process; initialisation of a
    // function-level static is thread-safe.
    static const locale_t locale = newlocale(LC_ALL_MASK, "C", locale_t{});
    return locale;
}

/// SAX handler in front of a document: each number arrives as its text and becomes the double
/// nearest to it (the C library's correctly rounded conversion, the value Python's json reads);
/// every other event goes to the document unchanged. RapidJSON's own full-precision conversion
/// misreads some numbers (0e60 as 2e-115), so it is not used.
struct ExactNumbers {
    rapidjson::Document& doc;
    bool number_too_big = false;

    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        // strtod_l needs a terminating NUL, which the parser's pointer and length do not promise,
        // hence the copy.
        const std::string number(text, length);
        const double value = strtod_l(number.c_str(), nullptr, c_locale());
        // A text such as 1e999 overflows to infinity. Returning false stops the parser, and the
        // flag records the reason, since the parser itself would report only that its handler
        // ended the parse. Texts too small to represent are accepted as zero or a subnormal value.
        if (std::isinf(value)) {
            number_too_big = true;
            return false;
        }
        // Integers are stored as doubles too, so 5 arrives as 5.0. Readers must test IsNumber and
        // use GetDouble; IsInt is false for these values.
        return doc.Double(value);
    }
    bool Null() { return doc.Null(); }
    bool Bool(bool b) { return doc.Bool(b); }
    // With numbers delivered as text the parser calls RawNumber instead of the typed number
    // events, but its templates still need these members to compile.
    bool Int(int i) { return doc.Int(i); }
    bool Uint(unsigned i) { return doc.Uint(i); }
    bool Int64(int64_t i) { return doc.Int64(i); }
    bool Uint64(uint64_t i) { return doc.Uint64(i); }
    bool Double(double d) { return doc.Double(d); }
    bool String(const char* str, rapidjson::SizeType length, bool copy) {
        return doc.String(str, length, copy);
    }
    bool StartObject() { return doc.StartObject(); }
    bool Key(const char* str, rapidjson::SizeType length, bool copy) {
        return doc.Key(str, length, copy);
    }
    bool EndObject(rapidjson::SizeType count) { return doc.EndObject(count); }
    bool StartArray() { return doc.StartArray(); }
    bool EndArray(rapidjson::SizeType count) { return doc.EndArray(count); }
};

/// Fills a document from a stream: strict JSON (no comments, NaN or trailing commas), parsed
/// iteratively so that deep nesting stays off the call stack.
template <typename Stream>
struct ParseExactly {
    Stream& stream;
    rapidjson::ParseResult result;
    bool number_too_big = false;

    bool operator()(rapidjson::Document& doc) {
        ExactNumbers handler{doc};
        rapidjson::Reader reader;
        // The result is kept in the struct because the document's Populate sees only the returned
        // bool, while the caller needs the error code and offset.
        result = reader.Parse<rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag>(
            stream, handler);
        number_too_big = handler.number_too_big;
        return !result.IsError();
    }
};

// Returns an empty string on success and otherwise the reason for refusal, so callers must test
// the text and not the document.
template <typename Stream>
std::string parse_stream(Stream& stream, rapidjson::Document& doc) {
    ParseExactly<Stream> parse{stream, {}};
    // Populate takes over the parsed value only when the generator returns true; after a syntax
    // error the document keeps its previous root.
    doc.Populate(parse);
    if (parse.result.IsError()) {
        // A number that overflowed would otherwise appear as a general termination error.
        const rapidjson::ParseErrorCode code =
            parse.number_too_big ? rapidjson::kParseErrorNumberTooBig : parse.result.Code();
        return fmt::format("{} at byte offset {}", rapidjson::GetParseError_En(code),
                           parse.result.Offset());
    }
    // This check follows a successful parse, so a refused root such as an array is already in the
    // document.
    if (!doc.IsObject()) {
        return "the root is not a JSON object";
    }
    return {};
}

// A missing member and a non-object parent both give null, so callers can handle them with one
// test.
const rapidjson::Value* find_member(const rapidjson::Value& obj, const char* key) {
    if (!obj.IsObject()) {
        return nullptr;
    }
    // FindMember returns the first of duplicated names.
    auto it = obj.FindMember(key);
    return it == obj.MemberEnd() ? nullptr : &it->value;
}

// An empty array passes, and the lists read from it are then empty.
bool is_number_array(const rapidjson::Value& v) {
    if (!v.IsArray()) {
        return false;
    }
    for (const auto& e : v.GetArray()) {
        if (!e.IsNumber()) {
            return false;
        }
    }
    return true;
}

// Appends without clearing, and expects that is_number_array has already accepted the array,
// because GetDouble requires a number.
void append_numbers(const rapidjson::Value& array, std::vector<double>& target) {
    target.reserve(target.size() + array.Size());
    for (const auto& e : array.GetArray()) {
        target.push_back(e.GetDouble());
    }
}

/// The n of a name written "q{n}" (no sign, no leading zero), or -1.
int64_t qubit_number_of_name(const char* name, size_t length) {
    // At most ten digits pass, so the largest value is 9999999999, which fits in int64_t. The test
    // for a leading zero refuses both "q0" and "q01".
    if (length < 2 || length > 11 || name[0] != 'q' || name[1] == '0') {
        return -1;
    }
    int64_t n = 0;
    for (size_t i = 1; i < length; ++i) {
        if (name[i] < '0' || name[i] > '9') {
            return -1;
        }
        // For "q12" n goes from 0 to 1 to 12.
        n = n * 10 + (name[i] - '0');
    }
    return n;
}

}  // namespace

std::string parse_json_file(FILE* file, rapidjson::Document& doc) {
    // The stream reads the file through this 64 KiB stack buffer, so the whole file need not be
    // held as text. The file stays open and belongs to the caller.
    char buffer[65536];
    rapidjson::FileReadStream stream(file, buffer, sizeof(buffer));
    return parse_stream(stream, doc);
}

std::string parse_json_text(const std::string& text, rapidjson::Document& doc) {
    rapidjson::MemoryStream stream(text.data(), text.size());
    return parse_stream(stream, doc);
}

void read_json_text(const std::string& text, const char* argument, rapidjson::Document& doc) {
    // Turns the returned reason into an exception; argument names the source of the text in the
    // message.
    const std::string refusal = parse_json_text(text, doc);
    if (!refusal.empty()) {
        throw_invalid_argument(fmt::format("Unable to parse {} ({})", argument, refusal), 152,
                               "src/load_json", "ChipError::load_data");
    }
}

std::string printable_text(const std::string& bytes) {
    std::string out;
    out.reserve(bytes.size());
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    // Each pass either copies one whole sequence or escapes a single byte, so i always advances.
    for (size_t i = 0; i < n;) {
        const unsigned char b = data[i];
        // Length of a well-formed UTF-8 sequence starting here, or 0.
        size_t len = 0;
        // NUL, stray continuation bytes, 0xC0, 0xC1 and bytes above 0xF4 match no range and keep
        // length 0.
        if (b >= 0x01 && b <= 0x7F) {
            len = 1;
        } else if (b >= 0xC2 && b <= 0xDF) {
            len = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            len = 3;
        } else if (b >= 0xF0 && b <= 0xF4) {
            len = 4;
        }
        // The length is checked against the end before the following bytes are read, so a sequence
        // cut off at the end is escaped instead of read past.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            ok = (data[i + k] & 0xC0) == 0x80;
        }
        if (ok && len >= 3) {
            // No overlong forms, surrogates or code points beyond U+10FFFF.
            const unsigned char c = data[i + 1];
            // The second byte settles these cases: after 0xE0 a value below 0xA0 would be
            // overlong, and after 0xED a value from 0xA0 up would be a surrogate.
            ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c >= 0xA0) &&
                 !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c >= 0x90);
        }
        if (ok) {
            out.append(bytes, i, len);
            i += len;
        } else {
            out += fmt::format("\\x{:02x}", b);
            // Only the lead byte is given up, and the next one is examined afresh. The bytes E2 28
            // A1 become \xe2, an opening parenthesis and \xa1.
            ++i;
        }
    }
    return out;
}

bool read_double_list(const rapidjson::Value& obj, const char* key, std::vector<double>& target) {
    const rapidjson::Value* v = find_member(obj, key);
    if (v == nullptr || !is_number_array(*v)) {
        return false;
    }
    // Clearing comes after the checks, so a refused member leaves the earlier list intact.
    target.clear();
    append_numbers(*v, target);
    return true;
}

bool read_double_list3(const rapidjson::Value& obj, const char* key,
                       std::vector<std::vector<std::vector<double>>>& target) {
    const rapidjson::Value* v = find_member(obj, key);
    if (v == nullptr || !v->IsArray()) {
        return false;
    }
    // The whole nesting is checked before the target is touched, so a bad row deep inside cannot
    // leave a partial result. Rows may differ in length, and empty levels are accepted.
    for (const auto& outer : v->GetArray()) {
        if (!outer.IsArray()) {
            return false;
        }
        for (const auto& row : outer.GetArray()) {
            if (!is_number_array(row)) {
                return false;
            }
        }
    }
    target.clear();
    target.reserve(v->Size());
    for (const auto& outer : v->GetArray()) {
        std::vector<std::vector<double>> rows;
        rows.reserve(outer.Size());
        for (const auto& row : outer.GetArray()) {
            std::vector<double> values;
            append_numbers(row, values);
            rows.push_back(std::move(values));
        }
        target.push_back(std::move(rows));
    }
    return true;
}

bool read_ac_spectrum(const rapidjson::Value& obj, AcSpectrumParam& target) {
    const rapidjson::Value* v = find_member(obj, "ac_spectrum");
    if (v == nullptr || !is_number_array(*v)) {
        return false;
    }
    const rapidjson::SizeType n = v->Size();
    // The length decides the layout: 5 numbers without the mode fields, 11 with them. It is tested
    // before the target is written, so other lengths change nothing.
    if (n != 5 && n != 11) {
        return false;
    }
    const auto& a = *v;
    target.freq_max = a[0].GetDouble();
    target.freq_shift = a[1].GetDouble();
    target.flux_scale = a[2].GetDouble();
    target.param3 = a[3].GetDouble();
    target.asymmetry = a[4].GetDouble();
    if (n == 11) {
        target.mode_freq = a[5].GetDouble();
        target.mode_coupling = a[6].GetDouble();
        // In the long layout freq_upper comes from the last number; the short layout below reuses
        // the first, the same value as freq_max.
        target.freq_upper = a[10].GetDouble();
    } else {
        // A spectrum without dressing mode; clear one left by an earlier load of this qubit.
        target.mode_freq.reset();
        target.mode_coupling.reset();
        target.freq_upper = a[0].GetDouble();
    }
    // Computed last because amp2freq receives the target itself, so the fields read from the file
    // must already be in place.
    target.freq_lower = amp2freq(1.5707963267948966, target, true);
    return true;
}

bool read_t1_spectrum(const rapidjson::Value& obj, std::vector<double>& t1_freq,
                      std::vector<double>& t1_t1) {
    const rapidjson::Value* spectrum = find_member(obj, "t1_spectrum");
    if (spectrum == nullptr || !spectrum->IsObject()) {
        return false;
    }
    // Cleared before the inner members are checked, so a missing or malformed "freq" or "t1"
    // leaves both lists empty instead of keeping values from an earlier load.
    t1_freq.clear();
    t1_t1.clear();
    const rapidjson::Value* freq = find_member(*spectrum, "freq");
    const rapidjson::Value* t1 = find_member(*spectrum, "t1");
    if (freq == nullptr || t1 == nullptr || !is_number_array(*freq) || !is_number_array(*t1)) {
        return false;
    }
    append_numbers(*freq, t1_freq);
    append_numbers(*t1, t1_t1);
    return true;
}

// Builds a sparse row in ascending index order. With size 4, {"q3": 0.1, "q1": 0.2, "q3": 0.5}
// gives indices 2, 0, 2, which sort to 0, 2, 2; the second 2 is skipped, leaving qubit = {0, 2}
// and coef = {0.2, 0.1}.
bool read_xy_crosstalk_coef(const rapidjson::Value& obj, CrosstalkCoefficients& target,
                            int32_t size) {
    const rapidjson::Value* coef = find_member(obj, "xy_crosstalk_coef");
    if (coef == nullptr || !coef->IsObject()) {
        return false;
    }
    // The members that name a qubit of the row, in file order; other names are ignored.
    std::vector<std::pair<int32_t, const rapidjson::Value*>> named;
    for (const auto& m : coef->GetObject()) {
        const int64_t number = qubit_number_of_name(m.name.GetString(), m.name.GetStringLength());
        // Names are numbered from 1 and indices from 0. The upper bound also guarantees that the
        // narrowing to int32_t keeps the value.
        if (number >= 1 && number <= size) {
            named.emplace_back(static_cast<int32_t>(number - 1), &m.value);
        }
    }
    // By index, the members of a duplicated name kept in file order so that the first wins.
    const auto by_index = [](const auto& a, const auto& b) { return a.first < b.first; };
    // Members already in order skip the sort. An unstable sort would not do here, since it could
    // put a later duplicate first.
    if (!std::is_sorted(named.begin(), named.end(), by_index)) {
        std::stable_sort(named.begin(), named.end(), by_index);
    }
    // Collected in a local object so that returning false in the loop leaves the target unchanged.
    CrosstalkCoefficients read;
    read.size = size;
    for (size_t k = 0; k < named.size(); ++k) {
        // Duplicates are skipped before the type check, so a later one that is not a number does
        // no harm.
        if (k > 0 && named[k].first == named[k - 1].first) {
            continue;
        }
        const rapidjson::Value& value = *named[k].second;
        if (!value.IsNumber()) {
            return false;
        }
        const double c = value.GetDouble();
        // The dense row shows +0.0 wherever nothing is listed (but -0.0 as it is).
        if (c == 0.0 && !std::signbit(c)) {
            continue;
        }
        read.qubit.push_back(named[k].first);
        read.coef.push_back(c);
    }
    // Held for the life of the chip: no room beyond the coefficients.
    read.qubit.shrink_to_fit();
    read.coef.shrink_to_fit();
    target = std::move(read);
    return true;
}

// One pass over the members serves all qubits, where a find_member call for each would scan the
// object again every time.
std::vector<const rapidjson::Value*> index_qubit_entries(const rapidjson::Value& doc,
                                                         size_t n_qubits) {
    std::vector<const rapidjson::Value*> entries(n_qubits, nullptr);
    if (!doc.IsObject()) {
        return entries;
    }
    for (const auto& m : doc.GetObject()) {
        const int64_t number = qubit_number_of_name(m.name.GetString(), m.name.GetStringLength());
        // The test for at least 1 discards the -1 of other names before the unsigned cast, and the
        // null test keeps the first of duplicated names.
        if (number >= 1 && static_cast<uint64_t>(number) <= n_qubits &&
            entries[static_cast<size_t>(number - 1)] == nullptr) {
            entries[static_cast<size_t>(number - 1)] = &m.value;
        }
    }
    return entries;
}

bool _load_qubit_info_from_json(const rapidjson::Document& doc, int32_t n,
                                std::vector<double>& allow_freq,
                                std::vector<double>& isolated_error, AcSpectrumParam& ac_spectrum,
                                std::vector<double>& t1_freq, std::vector<double>& t1_t1,
                                CrosstalkCoefficients& xy_crosstalk, double& anharm,
                                int32_t xtalk_size, int32_t* keys_read) {
    // Looks up a single entry by name and passes it on; a missing name becomes null, which the
    // other overload answers with false.
    const std::string name = fmt::format("q{}", n);
    return _load_qubit_info_from_json(find_member(doc, name.c_str()), n, allow_freq,
                                      isolated_error, ac_spectrum, t1_freq, t1_t1, xy_crosstalk,
                                      anharm, xtalk_size, keys_read);
}

bool _load_qubit_info_from_json(const rapidjson::Value* entry, int32_t n,
                                std::vector<double>& allow_freq,
                                std::vector<double>& isolated_error, AcSpectrumParam& ac_spectrum,
                                std::vector<double>& t1_freq, std::vector<double>& t1_t1,
                                CrosstalkCoefficients& xy_crosstalk, double& anharm,
                                int32_t xtalk_size, int32_t* keys_read) {
    // A missing entry is not an error: no field is written and keys_read is left alone.
    if (entry == nullptr) {
        return false;
    }
    const std::string name = fmt::format("q{}", n);
    // A key that is missing or malformed ends the reading; the fields read before it stay.
    const auto require = [&](bool read, const char* key, int32_t line) {
        if (!read) {
            throw_runtime_error(fmt::format("{} of {} has error in handling json.", key, name), line,
                                "src/load_json", "_load_qubit_info_from_json");
        }
        if (keys_read != nullptr) {
            // The count is added to whatever the caller stored, so it must be set beforehand. It
            // rises by six for a complete entry.
            ++*keys_read;
        }
    };
    // Each reader runs before its require call, so the order of these lines decides which fields
    // are filled when a key fails. If "t1_spectrum" is malformed, the three keys before it are
    // written and counted, and the ones after it are untouched.
    require(read_double_list(*entry, "allow_freq", allow_freq), "allow_freq", 183);
    require(read_double_list(*entry, "isolated_error", isolated_error), "isolated_error", 186);
    require(read_ac_spectrum(*entry, ac_spectrum), "ac_spectrum", 189);
    require(read_t1_spectrum(*entry, t1_freq, t1_t1), "t1_spectrum", 192);
    require(read_xy_crosstalk_coef(*entry, xy_crosstalk, xtalk_size), "xy_crosstalk_coef", 195);
    const rapidjson::Value* value = find_member(*entry, "anharm");
    // The null test must come first, as IsNumber is called through the pointer. The dereference
    // below relies on require having thrown for a missing or non-numeric value.
    require(value != nullptr && value->IsNumber(), "anharm", 198);
    // Rounded to a whole number with halves going away from zero, so -240.5 becomes -241.
    anharm = std::round(value->GetDouble());
    return true;
}
