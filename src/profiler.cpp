#include "profiler.h"

#include <chrono>
#include <stdexcept>

bool profiler_enabled = true;

int64_t profiler_steady_clock_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

ProfilerClock profiler_clock = &profiler_steady_clock_ns;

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
