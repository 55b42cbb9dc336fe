#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/// Global switch of the profiler, initially true. Read once when a scope starts and once when it ends.
extern bool profiler_enabled;

/// Clock used by the profiler: monotonic nanoseconds. Replaceable so that tests can count reads.
using ProfilerClock = int64_t (*)();
extern ProfilerClock profiler_clock;
int64_t profiler_steady_clock_ns();

/// Accumulated timing of every scope of one name.
struct ProfilerTimer {
    uint64_t count = 0;           ///< scopes of this name that have started
    double total = 0.0;           ///< elapsed time of the finished scopes, milliseconds
    std::vector<int64_t> starts;  ///< start stamps of the open scopes, most recent last
    uint64_t max_depth = 100;     ///< most scopes of this name open at once

    /// Opens one scope: throws std::runtime_error "Exceed max depth." when max_depth are open.
    void push();
    /// Closes the most recent scope: throws std::runtime_error "Why profiler has 0 timer?" when none is open.
    void pop();
};

/// The process-wide registry, ordered by name (byte-wise).
std::map<std::string, ProfilerTimer, std::less<>>& profiler_registry();

/// Applies the name rule: names longer than 25 bytes become their first 15 bytes plus "...".
std::string profiler_key(std::string_view name);

/// A call site of a scope: remembers its registry entry after the first start, so later starts
/// do no lookup, allocation or string building.
struct ProfilerSite {
    std::string_view name;
    ProfilerTimer* timer = nullptr;
    std::string_view key;

    constexpr explicit ProfilerSite(std::string_view site_name) : name(site_name) {}
    /// The registry's timer for this site, created on first use.
    ProfilerTimer& resolve();
};

/// Times the enclosing block from construction to destruction (also during unwinding).
/// Inert when the profiler is off at construction.
struct ProfilerScope {
    std::string_view name;
    ProfilerTimer* timer = nullptr;

    /// Looks the name up in the registry (creating its timer) on every construction.
    explicit ProfilerScope(std::string_view scope_name);
    /// Uses the call site's remembered timer.
    explicit ProfilerScope(ProfilerSite& site);
    ~ProfilerScope();

    ProfilerScope(const ProfilerScope&) = delete;
    ProfilerScope& operator=(const ProfilerScope&) = delete;
};
