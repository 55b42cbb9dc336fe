/*
 * Tests the JSON readers, which look up one member, fill a target and return whether that worked,
 * and then the loader that runs them for one qubit entry. Targets are preset with sentinel values,
 * so a comparison after a failed read shows whether anything was written. Most readers leave the
 * target alone on failure, but read_t1_spectrum empties its two targets as soon as its object is
 * found. In the loader a failing reader becomes a framed runtime error that names the key, whereas
 * an absent qubit only returns false.
 */
#include "load_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "thrown_message.h"

namespace {

// The amplitude at which the expected freq_lower values are computed.
constexpr double HALF_PI = 1.5707963267948966;
// Preset for list targets; no accepted input in these tests yields it.
const std::vector<double> SENTINEL = {-1.0};

// Uses EXPECT_FALSE because the ASSERT macros of GoogleTest return without a value and can't be
// used in a function that returns one.
rapidjson::Document parse(const std::string& text) {
    rapidjson::Document doc;
    doc.Parse(text.c_str());
    EXPECT_FALSE(doc.HasParseError()) << text;
    return doc;
}

// Makes a spectrum comparable in one step. The tuple holds copies, so it may outlive a temporary
// argument.
auto fields(const AcSpectrumParam& p) {
    return std::make_tuple(p.freq_max, p.freq_shift, p.flux_scale, p.param3, p.asymmetry,
                           p.mode_freq, p.mode_coupling, p.freq_upper, p.freq_lower);
}

/// A spectrum that no reader produces, to see whether a failed read changed it.
AcSpectrumParam sentinel_spectrum() {
    AcSpectrumParam p;
    p.freq_max = -1;
    p.mode_freq = 1;
    p.mode_coupling = 2;
    p.freq_upper = 3;
    p.freq_lower = 4;
    return p;
}

/// The coefficients read for a row of `size` entries, listed as (index, value).
CrosstalkCoefficients listed(int32_t size, std::initializer_list<std::pair<int32_t, double>> set) {
    // Indices count from 0, so the JSON name "q1" is index 0. Pairs are stored in the order given,
    // and callers list them in the order they expect.
    CrosstalkCoefficients c;
    c.size = size;
    for (const auto& [i, value] : set) {
        c.qubit.push_back(i);
        c.coef.push_back(value);
    }
    return c;
}

/// Compares bit for bit, so that -0.0 differs from +0.0.
auto bits_of(const CrosstalkCoefficients& c) {
    std::vector<uint64_t> bits;
    for (const double v : c.coef) {
        uint64_t b;
        // Copying the bytes gives the representation without breaking the aliasing rules.
        std::memcpy(&b, &v, sizeof b);
        bits.push_back(b);
    }
    return std::make_tuple(c.size, c.qubit, bits);
}

}  // namespace

// A list is taken whole or not at all: [1, "2"] fails on its second element and the target keeps
// its sentinel. Integers are accepted as doubles, an empty list is a success, and of two members
// with the same name the first counts.
TEST(load_json, read_double_list) {
    struct Case {
        const char* json;
        bool ok;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {R"({"k": [1.5, -2, 3e2]})", true, {1.5, -2, 300}},
        {R"({"k": [4500, 4501]})", true, {4500, 4501}},
        {R"({"k": []})", true, {}},
        {R"({"k": [1], "k": [2]})", true, {1}},
        {R"({"other": [1]})", false, SENTINEL},
        {R"({"k": 3})", false, SENTINEL},
        {R"({"k": {"a": 1}})", false, SENTINEL},
        {R"({"k": [1, "2"]})", false, SENTINEL},
        {R"({"k": [[1]]})", false, SENTINEL},
        {R"([1, 2])", false, SENTINEL},
        {"null", false, SENTINEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::vector<double> target = SENTINEL;
        EXPECT_EQ(read_double_list(parse(c.json), "k", target), c.ok);
        EXPECT_EQ(target, c.expected);
    }
}

// Inner lists may differ in length or be empty and keep their shape. A wrong type at any of the
// three levels fails the whole read.
TEST(load_json, read_double_list3) {
    using List3 = std::vector<std::vector<std::vector<double>>>;
    const List3 sentinel = {{{-1}}};
    struct Case {
        const char* json;
        bool ok;
        List3 expected;
    };
    const Case cases[] = {
        {R"({"e": [[[1, 2.5], [3]], [], [[]]]})", true, {{{1, 2.5}, {3}}, {}, {{}}}},
        {R"({"e": []})", true, {}},
        {R"({})", false, sentinel},
        {R"({"e": [1]})", false, sentinel},
        {R"({"e": [[1]]})", false, sentinel},
        {R"({"e": [[[1, "x"]]]})", false, sentinel},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        List3 target = sentinel;
        EXPECT_EQ(read_double_list3(parse(c.json), "e", target), c.ok);
        EXPECT_EQ(target, c.expected);
    }
}

TEST(load_json, read_ac_spectrum_five_elements) {
    AcSpectrumParam expected;
    expected.freq_max = 5000;
    expected.freq_shift = 200;
    expected.flux_scale = 0.5;
    expected.param3 = 7;
    expected.asymmetry = 0.25;
    // With five elements there is no separate upper limit, so freq_upper equals freq_max.
    expected.freq_upper = 5000;
    // Set last, because amp2freq is given the parameters filled in above.
    expected.freq_lower = amp2freq(HALF_PI, expected, true);
    // The sentinel's dressing mode stands for an earlier 11-element load; it is cleared.
    AcSpectrumParam target = sentinel_spectrum();
    EXPECT_TRUE(read_ac_spectrum(parse(R"({"ac_spectrum": [5000, 200, 0.5, 7, 0.25]})"), target));
    EXPECT_EQ(fields(target), fields(expected));
}

TEST(load_json, read_ac_spectrum_eleven_elements) {
    AcSpectrumParam expected;
    expected.freq_max = 5000;
    expected.freq_shift = 200;
    expected.flux_scale = 0.5;
    expected.param3 = 7;
    expected.asymmetry = 0.25;
    expected.mode_freq = 6000;
    expected.mode_coupling = 30;
    // With eleven elements the last one gives the upper limit, here below freq_max.
    expected.freq_upper = 4800;
    // Computed with the mode members already set, unlike in the five-element case.
    expected.freq_lower = amp2freq(HALF_PI, expected, true);
    // Elements 7 to 9 are ignored.
    for (const char* json :
         {R"({"ac_spectrum": [5000, 200, 0.5, 7, 0.25, 6000, 30, 1, 2, 3, 4800]})",
          R"({"ac_spectrum": [5000, 200, 0.5, 7, 0.25, 6000, 30, -9, 0.5, 99, 4800]})"}) {
        SCOPED_TRACE(json);
        AcSpectrumParam target = sentinel_spectrum();
        EXPECT_TRUE(read_ac_spectrum(parse(json), target));
        EXPECT_EQ(fields(target), fields(expected));
    }
}

// Only lengths 5 and 11 are accepted, so the cases include the lengths just below and above each.
// A string among five elements or a value that is no array fails too, and the target stays as it
// was.
TEST(load_json, read_ac_spectrum_rejects) {
    const char* cases[] = {
        R"({})",
        R"({"ac_spectrum": []})",
        R"({"ac_spectrum": [1, 2, 3, 4]})",
        R"({"ac_spectrum": [1, 2, 3, 4, 5, 6]})",
        R"({"ac_spectrum": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10]})",
        R"({"ac_spectrum": [1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12]})",
        R"({"ac_spectrum": [1, 2, 3, 4, "5"]})",
        R"({"ac_spectrum": 5})",
        R"({"ac_spectrum": {"freq_max": 5000}})",
    };
    for (const char* json : cases) {
        SCOPED_TRACE(json);
        AcSpectrumParam target = sentinel_spectrum();
        EXPECT_FALSE(read_ac_spectrum(parse(json), target));
        EXPECT_EQ(fields(target), fields(sentinel_spectrum()));
    }
}

TEST(load_json, read_t1_spectrum) {
    struct Case {
        const char* json;
        bool ok;
        std::vector<double> freq;
        std::vector<double> t1;
    };
    // Expected for a target that was emptied, as distinct from SENTINEL for one left untouched. A
    // readable "freq" without "t1" still ends here, so no half of the pair is kept.
    const std::vector<double> none;
    const Case cases[] = {
        {R"({"t1_spectrum": {"freq": [4000, 4100.5], "t1": [30, 40]}})", true, {4000, 4100.5},
         {30, 40}},
        // The two lengths are not compared.
        {R"({"t1_spectrum": {"freq": [1, 2, 3], "t1": [5]}})", true, {1, 2, 3}, {5}},
        {R"({})", false, SENTINEL, SENTINEL},
        {R"({"t1_spectrum": [1]})", false, SENTINEL, SENTINEL},
        // Once the object exists both targets are emptied, even when the read fails.
        {R"({"t1_spectrum": {}})", false, none, none},
        {R"({"t1_spectrum": {"freq": [1]}})", false, none, none},
        {R"({"t1_spectrum": {"t1": [1]}})", false, none, none},
        {R"({"t1_spectrum": {"freq": "x", "t1": [1]}})", false, none, none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        std::vector<double> freq = SENTINEL;
        std::vector<double> t1 = SENTINEL;
        EXPECT_EQ(read_t1_spectrum(parse(c.json), freq, t1), c.ok);
        EXPECT_EQ(freq, c.freq);
        EXPECT_EQ(t1, c.t1);
    }
}

// A name counts only as q followed by a plain number from 1 to the size, with no leading zero,
// sign, space or suffix. The value of an ignored name isn't checked, so "q80" may hold a string
// when the size is 72. Of a repeated name only the first value matters: a later "x" does no harm,
// while a first null fails the read even if a number follows.
TEST(load_json, read_xy_crosstalk_coef) {
    struct Case {
        const char* members;  // of the "xy_crosstalk_coef" object
        int32_t size;
        bool ok;
        CrosstalkCoefficients expected;
    };
    // A size of -1 can't come from a successful read in these cases, since the result takes the
    // size passed in.
    const CrosstalkCoefficients sentinel = listed(-1, {{0, -1.0}});
    const Case cases[] = {
        {R"("q1": 0.5, "q72": -1, "q80": 9)", 72, true, listed(72, {{0, 0.5}, {71, -1}})},
        {"", 72, true, listed(72, {})},
        {R"("q01": 1, "q0": 2, "x1": 3, "q": 4, "Q2": 5, "q2a": 6, "q-3": 7, "q+3": 8, " q4": 9,
            "q5": 10)",
         72, true, listed(72, {{4, 10}})},
        {R"("q3": 1, "q3": 2)", 72, true, listed(72, {{2, 1}})},
        {R"("q3": 1, "q3": "x")", 72, true, listed(72, {{2, 1}})},
        {R"("q2": 3)", 72, true, listed(72, {{1, 3}})},
        {R"("q4": 1, "q5": 2)", 4, true, listed(4, {{3, 1}})},
        {R"("q80": "ignored", "q1": 1)", 72, true, listed(72, {{0, 1}})},
        // Listed by ascending index whatever the order of the members; a duplicated name
        // keeps its first value, and +0.0 is not listed (the dense row holds it anyway).
        {R"("q9": 1, "q2": 2, "q9": 3, "q5": 0, "q7": -0.0, "q1": 0.0005, "q2": "x")", 72, true,
         listed(72, {{0, 0.0005}, {1, 2}, {6, -0.0}, {8, 1}})},
        {R"("q2": "a")", 72, false, sentinel},
        {R"("q1": 1, "q2": null)", 72, false, sentinel},
        {R"("q9": 1, "q2": null, "q2": 4)", 72, false, sentinel},
    };
    for (const Case& c : cases) {
        const std::string json = std::string(R"({"xy_crosstalk_coef": {)") + c.members + "}}";
        SCOPED_TRACE(json);
        CrosstalkCoefficients target = sentinel;
        EXPECT_EQ(read_xy_crosstalk_coef(parse(json), target, c.size), c.ok);
        EXPECT_EQ(bits_of(target), bits_of(c.expected));
    }
    // The object is missing, or an array stands in its place; both fail without touching the
    // target.
    for (const char* json : {R"({})", R"({"xy_crosstalk_coef": [1, 2]})"}) {
        SCOPED_TRACE(json);
        CrosstalkCoefficients target = sentinel;
        EXPECT_FALSE(read_xy_crosstalk_coef(parse(json), target, 72));
        EXPECT_EQ(bits_of(target), bits_of(sentinel));
    }
}

// The dense row has one entry per index, with +0.0 wherever nothing is listed.
TEST(load_json, crosstalk_coefficients_dense_row) {
    EXPECT_EQ(listed(5, {{1, 0.5}, {4, -2}}).dense(), (std::vector<double>{0, 0.5, 0, 0, -2}));
    EXPECT_EQ(listed(0, {}).dense(), std::vector<double>{});
    const std::vector<double> row = listed(3, {{2, -0.0}}).dense();
    // A listed -0.0 keeps its sign, which only signbit shows, as -0.0 == 0.0.
    EXPECT_TRUE(std::signbit(row[2]) && !std::signbit(row[1]));
}

TEST(load_json, index_qubit_entries_takes_first_of_each_name) {
    // Named so that it outlives the entries, which point into it.
    const rapidjson::Document doc =
        parse(R"({"q2": 1, "x": 2, "q02": 3, "q2": 4, "q4": 5, "q1": 6, "q9": 7})");
    // Four slots for q1 to q4: q2 keeps 1 rather than 4, q02 is no valid name, q3 is absent and
    // therefore null, and q9 lies beyond the count.
    const std::vector<const rapidjson::Value*> entries = index_qubit_entries(doc, 4);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[0]->GetInt(), 6);
    EXPECT_EQ(entries[1]->GetInt(), 1);
    EXPECT_EQ(entries[2], nullptr);
    EXPECT_EQ(entries[3]->GetInt(), 5);
    // An array as root has no named members, so every entry is null.
    for (const auto* entry : index_qubit_entries(parse("[1]"), 2)) {
        EXPECT_EQ(entry, nullptr);
    }
}

namespace {

// Listed in the order in which the loader reads the keys; that order decides which targets are
// already written when a later key fails.
const std::pair<std::string, std::string> VALID_ENTRY[] = {
    {"allow_freq", "[4500, 4400.5]"},
    {"isolated_error", "[0.001, 0.002]"},
    {"ac_spectrum", "[5000, 200, 0.5, 0, 0.25]"},
    {"t1_spectrum", R"({"freq": [4000, 4500], "t1": [30, 40]})"},
    {"xy_crosstalk_coef", R"({"q1": 0.01, "q7": 0.02})"},
    {"anharm", "-210"},
};

/// {"q5": entry}: the valid entry with `key` set to `value`, or without `key` when value is null.
std::string qubit5_doc(const std::string& key = "", const char* value = nullptr) {
    // With the default arguments no key matches the empty name, so the complete entry results.
    std::string entry;
    for (const auto& [k, v] : VALID_ENTRY) {
        if (k == key && value == nullptr) {
            continue;
        }
        // The separator depends on what has been written so far, so leaving out the first key
        // leaves no stray comma. Where k equals key, value is not null, because that case was
        // skipped above.
        entry += (entry.empty() ? "" : ", ") + ("\"" + k + "\": ") + (k == key ? value : v);
    }
    return R"({"q5": {)" + entry + "}}";
}

// The loader's output targets, each preset to a value that shows whether it was written.
struct QubitFields {
    std::vector<double> allow_freq = SENTINEL;
    std::vector<double> isolated_error = SENTINEL;
    AcSpectrumParam ac_spectrum = sentinel_spectrum();
    std::vector<double> t1_freq = SENTINEL;
    std::vector<double> t1_t1 = SENTINEL;
    CrosstalkCoefficients xy_crosstalk = listed(-1, {{0, -1.0}});
    double anharm = -1;

    // Here n is the number in the name, so 5 selects "q5".
    bool load(const std::string& json, int32_t n) {
        return _load_qubit_info_from_json(parse(json), n, allow_freq, isolated_error, ac_spectrum,
                                          t1_freq, t1_t1, xy_crosstalk, anharm);
    }
    void expect_untouched() const {
        EXPECT_EQ(allow_freq, SENTINEL);
        EXPECT_EQ(isolated_error, SENTINEL);
        EXPECT_EQ(fields(ac_spectrum), fields(sentinel_spectrum()));
        EXPECT_EQ(t1_freq, SENTINEL);
        EXPECT_EQ(t1_t1, SENTINEL);
        EXPECT_EQ(bits_of(xy_crosstalk), bits_of(listed(-1, {{0, -1.0}})));
        EXPECT_EQ(anharm, -1);
    }
};

// The line number in the frame identifies the check that failed, so the tests also pin which step
// of the loader threw.
std::string load_error(int32_t line, const std::string& key) {
    return "RuntimeError in C++ builtin function _load_qubit_info_from_json (File: src/load_json "
           "Line: " +
           std::to_string(line) + ")\nError info: " + key + " of q5 has error in handling json.";
}

}  // namespace

TEST(load_json, load_qubit_info_reads_entry) {
    QubitFields f;
    ASSERT_TRUE(f.load(qubit5_doc(), 5));
    // The frequencies keep the order of the file; the loader doesn't sort them.
    EXPECT_EQ(f.allow_freq, (std::vector<double>{4500, 4400.5}));
    EXPECT_EQ(f.isolated_error, (std::vector<double>{0.001, 0.002}));
    EXPECT_EQ(f.ac_spectrum.freq_max, 5000);
    EXPECT_EQ(f.ac_spectrum.freq_upper, 5000);
    EXPECT_FALSE(f.ac_spectrum.mode_freq.has_value());
    EXPECT_EQ(f.t1_freq, (std::vector<double>{4000, 4500}));
    EXPECT_EQ(f.t1_t1, (std::vector<double>{30, 40}));
    // The loader reads a row of 72 coefficients, with q1 at index 0 and q7 at index 6.
    EXPECT_EQ(bits_of(f.xy_crosstalk), bits_of(listed(72, {{0, 0.01}, {6, 0.02}})));
    EXPECT_EQ(f.anharm, -210.0);
}

// Asks for q4 where only q5 exists, then tries an array and an empty object as root. An absent
// qubit is an ordinary result, not an error.
TEST(load_json, load_qubit_info_absent_entry_writes_nothing) {
    for (const std::string& json : {qubit5_doc(), std::string("[]"), std::string("{}")}) {
        SCOPED_TRACE(json);
        QubitFields f;
        EXPECT_FALSE(f.load(json, 4));
        f.expect_untouched();
    }
}

// The halves matter: rounding to even would turn -2.5 into -2, where -3 is expected.
TEST(load_json, load_qubit_info_anharm_rounds_halves_away_from_zero) {
    const std::pair<const char*, double> cases[] = {
        {"-2.5", -3}, {"2.5", 3}, {"-0.5", -1}, {"0.5", 1}, {"-209.4", -209}, {"-210", -210}};
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        QubitFields f;
        ASSERT_TRUE(f.load(qubit5_doc("anharm", json), 5));
        EXPECT_EQ(f.anharm, expected);
    }
}

// Each key is tried once absent and once malformed, and both give the same message, so a caller
// can't tell the two apart from the text.
TEST(load_json, load_qubit_info_key_errors) {
    struct Case {
        std::string key;
        const char* value;  // null: the key is absent
        int32_t line;
    };
    const Case cases[] = {
        {"allow_freq", nullptr, 183},
        {"allow_freq", "4500", 183},
        {"isolated_error", nullptr, 186},
        {"isolated_error", R"(["0.1"])", 186},
        {"ac_spectrum", nullptr, 189},
        {"ac_spectrum", "[5000, 200, 0.5, 0, 0.25, 1]", 189},
        {"t1_spectrum", nullptr, 192},
        {"t1_spectrum", R"({"freq": [4000]})", 192},
        {"xy_crosstalk_coef", nullptr, 195},
        {"xy_crosstalk_coef", R"({"q2": "x"})", 195},
        {"anharm", nullptr, 198},
        {"anharm", R"("-210")", 198},
    };
    for (const Case& c : cases) {
        const std::string json = qubit5_doc(c.key, c.value);
        SCOPED_TRACE(json);
        QubitFields f;
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { f.load(json, 5); }),
                  load_error(c.line, c.key));
        // Fields read before the failing key stay written.
        if (c.key != "allow_freq") {
            EXPECT_EQ(f.allow_freq, (std::vector<double>{4500, 4400.5}));
        }
        // Applies only when the t1_spectrum object is present, because its reader empties the
        // targets after finding it.
        if (c.key == "t1_spectrum" && c.value != nullptr) {
            EXPECT_TRUE(f.t1_freq.empty());
            EXPECT_TRUE(f.t1_t1.empty());
        }
    }
}

// An entry that exists but is no object differs from an absent one: the loader throws on the first
// key instead of returning false. As that key fails before any target is filled, all of them keep
// their presets.
TEST(load_json, load_qubit_info_entry_not_an_object) {
    for (const char* json : {R"({"q5": [1, 2]})", R"({"q5": 3})", R"({"q5": null})"}) {
        SCOPED_TRACE(json);
        QubitFields f;
        EXPECT_EQ(thrown_message<std::runtime_error>([&] { f.load(json, 5); }),
                  load_error(183, "allow_freq"));
        f.expect_untouched();
    }
}
