#pragma once

#include <string>

/// The what() text of the exception of type E that `f` throws, or "<no exception>". An exception
/// of another type propagates, and GoogleTest reports it as a failure of the test.
template <typename E, typename F>
std::string thrown_message(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "<no exception>";
}
