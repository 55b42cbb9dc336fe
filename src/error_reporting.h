#pragma once

#include <cstdint>
#include <string>

/// Throws std::runtime_error with the text
/// "RuntimeError in C++ builtin function <function> (File: <file> Line: <line>)\nError info: <message>".
/// `message` is complete already: it is inserted as is, braces included.
[[noreturn]] void throw_runtime_error(const std::string& message, int32_t line, const char* file,
                                      const char* function);

/// Throws std::runtime_error(what), without a frame. Out of line and marked cold, so that the
/// inline lookups that may raise it stay small enough to inline.
[[noreturn]] void throw_runtime_error_cold(const char* what);

/// Throws std::invalid_argument with the same frame, headed "InvalidArgument (ValueError)".
[[noreturn]] void throw_invalid_argument(const std::string& message, int32_t line,
                                         const char* file, const char* function);
