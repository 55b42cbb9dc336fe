#pragma once

#include <time.h>
#if defined(__x86_64__) || defined(__i386__)
#include <x86intrin.h>
#define KESTRINE_HAS_TSC 1
#endif

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

/// Global switch of the profiler, initially true. Read once when a scope starts and once when it ends.
extern bool profiler_enabled;

/// Clock used by the profiler: monotonic nanoseconds, or the processor's time-stamp counter in
/// ticks. Replaceable so that tests can count reads (a replacement counts nanoseconds).
using ProfilerClock = int64_t (*)();
extern ProfilerClock profiler_clock;
/// The standard monotonic clock, nanoseconds.
int64_t profiler_steady_clock_ns();
/// The time-stamp counter, ticks. Installed at start-up only where the processor reports an
/// invariant counter (constant rate, running in every power state) and the counter was
/// calibrated against the standard clock; KESTRINE_PROFILER_CLOCK=steady keeps the standard one.
int64_t profiler_tsc_ticks();
/// Milliseconds per time-stamp-counter tick, from the start-up calibration (0 when not used).
extern double profiler_tsc_ms_per_tick;

/// One read of the profiler's clock; the built-in clocks are read without the indirect call.
inline int64_t profiler_read_clock() {
#ifdef KESTRINE_HAS_TSC
    if (profiler_clock == &profiler_tsc_ticks) {
        return static_cast<int64_t>(__rdtsc());
    }
#endif
    if (profiler_clock == &profiler_steady_clock_ns) {
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
    }
    return profiler_clock();
}

/// Milliseconds per unit of the installed clock.
inline double profiler_ms_per_unit() {
    return profiler_clock == &profiler_tsc_ticks ? profiler_tsc_ms_per_tick : 1e-6;
}

/// Accumulated timing of every scope of one name.
struct ProfilerTimer {
    uint64_t count = 0;           ///< scopes of this name that have started
    double total = 0.0;           ///< elapsed time of the finished scopes, milliseconds
    std::vector<int64_t> starts;  ///< start stamps of the open scopes, most recent last
    uint64_t max_depth = 100;     ///< most scopes of this name open at once

    /// Opens one scope: throws std::runtime_error "Exceed max depth." when max_depth are open.
    void push() {
        if (starts.size() == max_depth) {
            throw_exceed_max_depth();
        }
        starts.push_back(profiler_read_clock());
        ++count;
    }
    /// Closes the most recent scope: throws std::runtime_error "Why profiler has 0 timer?" when
    /// none is open.
    void pop() {
        if (starts.empty()) {
            throw_no_open_scope();
        }
        const int64_t elapsed = profiler_read_clock() - starts.back();
        total += static_cast<double>(elapsed) * profiler_ms_per_unit();
        starts.pop_back();
    }

  private:
    [[noreturn]] static void throw_exceed_max_depth();
    [[noreturn]] static void throw_no_open_scope();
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
    explicit ProfilerScope(ProfilerSite& site) {
        if (!profiler_enabled) {
            return;
        }
        ProfilerTimer& site_timer = site.timer != nullptr ? *site.timer : site.resolve();
        site_timer.push();
        timer = &site_timer;
        name = site.key;
    }
    ~ProfilerScope() {
        // A scope that started while the profiler was off never pushed a stamp; one that did is
        // closed even if the switch changed meanwhile, so no stamp is left open.
        if (timer != nullptr && !timer->starts.empty()) {
            timer->pop();
        }
    }

    ProfilerScope(const ProfilerScope&) = delete;
    ProfilerScope& operator=(const ProfilerScope&) = delete;
};
