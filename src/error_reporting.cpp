/*
 * Turns an error description into a thrown exception: two functions set the message in a frame of
 * function, file and line, while the third throws its text bare.
 */
#include "error_reporting.h"

#include <fmt/format.h>

#include <stdexcept>

void throw_runtime_error(const std::string& message, int32_t line, const char* file,
                         const char* function) {
    throw std::runtime_error(fmt::format(
        "RuntimeError in C++ builtin function {} (File: {} Line: {})\nError info: {}", function,
        file, line, message));
}

// `what` must not be null, because std::runtime_error copies it as a C string.
[[gnu::cold, gnu::noinline]] void throw_runtime_error_cold(const char* what) {
    throw std::runtime_error(what);
}

void throw_invalid_argument(const std::string& message, int32_t line, const char* file,
                            const char* function) {
    throw std::invalid_argument(fmt::format(
        "InvalidArgument (ValueError) in C++ builtin function {} (File: {} Line: {})\nError info: {}",
        function, file, line, message));
}
