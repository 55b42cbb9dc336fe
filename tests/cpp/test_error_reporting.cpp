/*
 * Checks the exact text carried by the exceptions of throw_runtime_error and
 * throw_invalid_argument. One table of cases feeds both frame tests, so each message, line, file
 * and function is tried under both prefixes. The last test looks only at the layout, a location
 * line followed by an information line.
 */
#include "error_reporting.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "thrown_message.h"

namespace {

// The four arguments of a throwing call, then the full text expected from each of the two
// functions.
struct FrameCase {
    std::string message;
    int32_t line;
    const char* file;
    const char* function;
    std::string runtime_text;
    std::string invalid_text;
};

// Line and file are plain arguments here, not taken from the calling place, so the expected texts
// hold wherever the calls stand.
const FrameCase FRAME_CASES[] = {
    {"error = -1", 117, "src/chip_graph", "ResidualError1q::singq_residual_error",
     "RuntimeError in C++ builtin function ResidualError1q::singq_residual_error "
     "(File: src/chip_graph Line: 117)\nError info: error = -1",
     "InvalidArgument (ValueError) in C++ builtin function "
     "ResidualError1q::singq_residual_error (File: src/chip_graph Line: 117)\n"
     "Error info: error = -1"},
    {"Unable to open file: /no/such.json", 1026, "src/chip_graph",
     "ChipError::_read_file_to_json",
     "RuntimeError in C++ builtin function ChipError::_read_file_to_json "
     "(File: src/chip_graph Line: 1026)\nError info: Unable to open file: /no/such.json",
     "InvalidArgument (ValueError) in C++ builtin function ChipError::_read_file_to_json "
     "(File: src/chip_graph Line: 1026)\nError info: Unable to open file: /no/such.json"},
    // Braces in the message are data, not placeholders of the frame.
    {"{} {0} {:x} }{", -5, "f", "g",
     "RuntimeError in C++ builtin function g (File: f Line: -5)\nError info: {} {0} {:x} }{",
     "InvalidArgument (ValueError) in C++ builtin function g (File: f Line: -5)\n"
     "Error info: {} {0} {:x} }{"},
};

}  // namespace

TEST(error_reporting, throw_runtime_error_frame) {
    for (const FrameCase& c : FRAME_CASES) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(thrown_message<std::runtime_error>(
                      [&] { throw_runtime_error(c.message, c.line, c.file, c.function); }),
                  c.runtime_text);
    }
}

// Same rows as the runtime test; only the prefix differs, as it also names ValueError.
TEST(error_reporting, throw_invalid_argument_frame) {
    for (const FrameCase& c : FRAME_CASES) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(thrown_message<std::invalid_argument>(
                      [&] { throw_invalid_argument(c.message, c.line, c.file, c.function); }),
                  c.invalid_text);
    }
}

TEST(error_reporting, frame_has_two_lines) {
    const std::string text = thrown_message<std::runtime_error>(
        [] { throw_runtime_error("a message", 183, "src/load_json", "fn"); });
    const size_t line_break = text.find('\n');
    ASSERT_NE(line_break, std::string::npos);
    // No second line break after the first means exactly two lines and no trailing newline, given
    // a message that has none itself.
    EXPECT_EQ(text.find('\n', line_break + 1), std::string::npos);
    EXPECT_EQ(text.substr(line_break + 1), "Error info: a message");
}
