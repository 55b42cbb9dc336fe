#include "profiler.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#ifdef KESTRINE_HAS_TSC
#include <cpuid.h>
#endif

bool profiler_enabled = true;

int64_t profiler_steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int64_t profiler_tsc_ticks() {
#ifdef KESTRINE_HAS_TSC
    return static_cast<int64_t>(__rdtsc());
#else
    return profiler_steady_clock_ns();
#endif
}

double profiler_tsc_ms_per_tick = 0.0;

namespace {

#ifdef KESTRINE_HAS_TSC
/// Whether the processor reports an invariant time-stamp counter (CPUID 0x80000007, EDX bit 8).
bool invariant_tsc() {
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid_max(0x80000000, nullptr) < 0x80000007) {
        return false;
    }
    __get_cpuid(0x80000007, &eax, &ebx, &ecx, &edx);
    return (edx & (1u << 8)) != 0;
}

/// Milliseconds per tick, measured against the standard clock over about 5 ms; 0 when the
/// counter does not advance steadily with it.
double calibrate_tsc() {
    const int64_t ns0 = profiler_steady_clock_ns();
    const auto tsc0 = static_cast<int64_t>(__rdtsc());
    int64_t ns1 = ns0;
    while (ns1 - ns0 < 5000000) {
        ns1 = profiler_steady_clock_ns();
    }
    const auto tsc1 = static_cast<int64_t>(__rdtsc());
    if (tsc1 <= tsc0) {
        return 0.0;
    }
    return static_cast<double>(ns1 - ns0) * 1e-6 / static_cast<double>(tsc1 - tsc0);
}
#endif

/// The cheapest sound clock: the time-stamp counter where it is invariant and calibrates, else
/// the standard clock.
ProfilerClock choose_clock() {
#ifdef KESTRINE_HAS_TSC
    const char* choice = std::getenv("KESTRINE_PROFILER_CLOCK");
    if ((choice == nullptr || std::strcmp(choice, "steady") != 0) && invariant_tsc()) {
        profiler_tsc_ms_per_tick = calibrate_tsc();
        if (profiler_tsc_ms_per_tick > 0) {
            return &profiler_tsc_ticks;
        }
    }
#endif
    return &profiler_steady_clock_ns;
}

}  // namespace

ProfilerClock profiler_clock = choose_clock();

void ProfilerTimer::throw_exceed_max_depth() { throw std::runtime_error("Exceed max depth."); }

void ProfilerTimer::throw_no_open_scope() { throw std::runtime_error("Why profiler has 0 timer?"); }

std::map<std::string, ProfilerTimer, std::less<>>& profiler_registry() {
    // Created on first use and never destroyed, so scopes that end during static destruction
    // still find their timers.
    static auto* registry = new std::map<std::string, ProfilerTimer, std::less<>>();
    return *registry;
}

std::string profiler_key(std::string_view name) {
    if (name.size() > 25) {
        return std::string(name.substr(0, 15)) + "...";
    }
    return std::string(name);
}

namespace {

ProfilerTimer& start_timer(std::string_view name, std::string_view& key_out) {
    auto& registry = profiler_registry();
    std::string key = profiler_key(name);
    auto found = registry.find(key);
    if (found != registry.end()) {
        found->second.push();
        key_out = found->first;
        return found->second;
    }
    ProfilerTimer timer;
    timer.push();
    auto inserted = registry.emplace(std::move(key), std::move(timer)).first;
    key_out = inserted->first;
    return inserted->second;
}

}  // namespace

ProfilerTimer& ProfilerSite::resolve() {
    if (timer == nullptr) {
        auto& registry = profiler_registry();
        std::string full_key = profiler_key(name);
        auto found = registry.try_emplace(std::move(full_key)).first;
        timer = &found->second;
        key = found->first;
    }
    return *timer;
}

ProfilerScope::ProfilerScope(std::string_view scope_name) {
    if (!profiler_enabled) {
        return;
    }
    timer = &start_timer(scope_name, name);
}
