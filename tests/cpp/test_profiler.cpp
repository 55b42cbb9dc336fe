/*
 * Runs the profiler on a fake clock that moves one tick per read, so stamps and totals can be
 * compared exactly and clock reads counted. A ProfilerScope takes one stamp when it opens and one
 * when it closes; its ProfilerTimer keeps the stamps of open scopes and adds each closed span to
 * the total in milliseconds. The tests look timers up in the registry to check name shortening,
 * nesting, the depth limit and the disabled state. The last test leaves the real clock installed
 * and compares it with the standard one.
 */
#include "profiler.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "thrown_message.h"

// The registry is process-wide and keeps its entries, so every test uses names of its own and
// drops their timers when it starts (for --gtest_repeat).

namespace {

constexpr int64_t TICK_NS = 1000000;
const double TICK_MS = static_cast<double>(TICK_NS) * 1e-6;

// Carries on from test to test, as the guard resets only clock_reads. Expected stamps therefore
// have to be worked out from its current value.
int64_t fake_now = 0;
int clock_reads = 0;

/// Each read is one tick later than the one before.
int64_t fake_clock() {
    ++clock_reads;
    return fake_now += TICK_NS;
}

/// Installs the counting clock and drops the timers of `keys`; restores the real clock and the
/// switch when the test ends.
struct ProfilerGuard {
    // Member initializers run before the constructor body, so this holds the clock that was
    // installed before fake_clock replaces it.
    ProfilerClock saved_clock = profiler_clock;
    bool saved_enabled = profiler_enabled;

    explicit ProfilerGuard(std::initializer_list<std::string_view> keys) {
        for (std::string_view key : keys) {
            // The key is erased as given, without shortening. A test with a long name has to list
            // the shortened form, or the count of an earlier repeat would survive.
            profiler_registry().erase(std::string(key));
        }
        profiler_clock = &fake_clock;
        clock_reads = 0;
    }
    ~ProfilerGuard() {
        profiler_clock = saved_clock;
        profiler_enabled = saved_enabled;
    }
};

// Looks the key up verbatim and creates nothing, so null means that no scope has registered that
// exact key.
const ProfilerTimer* find_timer(std::string_view key) {
    auto it = profiler_registry().find(key);
    return it == profiler_registry().end() ? nullptr : &it->second;
}

}  // namespace

// A name of 25 characters is its own key. One of 26 becomes its first 15 characters plus three
// dots, 18 in all.
TEST(profiler, name_rule_keeps_25_and_shortens_26) {
    const ProfilerGuard guard({"name_rule_kept_whole_25ch", "name_rule_short..."});
    const std::string kept = "name_rule_kept_whole_25ch";
    const std::string cut = "name_rule_shortened_26char";
    ASSERT_EQ(kept.size(), 25u);
    ASSERT_EQ(cut.size(), 26u);
    EXPECT_EQ(profiler_key(kept), kept);
    EXPECT_EQ(profiler_key(cut), "name_rule_short...");
    {
        ProfilerScope kept_scope(kept);
        ProfilerScope cut_scope(cut);
        EXPECT_EQ(kept_scope.name, kept);
        EXPECT_EQ(cut_scope.name, "name_rule_short...");
    }
    EXPECT_NE(find_timer(kept), nullptr);
    EXPECT_NE(find_timer("name_rule_short..."), nullptr);
    // The full 26-character name must not be registered beside its shortened form.
    EXPECT_EQ(find_timer(cut), nullptr);
}

TEST(profiler, long_names_with_common_prefix_share_timer) {
    const ProfilerGuard guard({"shared_prefix__..."});
    ProfilerScope first("shared_prefix__first_long_name");
    ProfilerScope second("shared_prefix__second_long_name");
    EXPECT_EQ(first.timer, second.timer);
    EXPECT_EQ(first.timer, find_timer("shared_prefix__..."));
    // Both scopes are still open here: a call is counted when its scope opens, not when it closes.
    EXPECT_EQ(first.timer->count, 2u);
}

TEST(profiler, count_and_total_accumulate) {
    const ProfilerGuard guard({"accumulate"});
    for (int i = 0; i < 2; ++i) {
        ProfilerScope scope("accumulate");
    }
    const ProfilerTimer* timer = find_timer("accumulate");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->count, 2u);
    // The four reads pair up as ticks 1 and 2, then 3 and 4, so each scope lasts exactly one tick.
    EXPECT_EQ(timer->total, TICK_MS + TICK_MS);
    EXPECT_TRUE(timer->starts.empty());
    EXPECT_EQ(timer->max_depth, 100u);
    EXPECT_EQ(clock_reads, 4);
}

TEST(profiler, nested_scopes_pair_with_their_own_stamps) {
    const ProfilerGuard guard({"nested"});
    // The stamp the next clock read will return. It has to be computed before the outer scope
    // opens, because opening it advances fake_now.
    const int64_t outer_stamp = fake_now + TICK_NS;
    ProfilerScope outer("nested");
    {
        ProfilerScope inner("nested");
        EXPECT_EQ(inner.timer, outer.timer);
        // Stamps are kept in opening order, with the innermost scope last; closing a scope takes
        // its stamp from that end.
        EXPECT_EQ(outer.timer->starts, (std::vector<int64_t>{outer_stamp, outer_stamp + TICK_NS}));
    }
    // The inner scope closed one tick after its own start, not two after the outer one.
    EXPECT_EQ(outer.timer->total, TICK_MS);
    EXPECT_EQ(outer.timer->starts, std::vector<int64_t>{outer_stamp});
    EXPECT_EQ(outer.timer->count, 2u);
}

TEST(profiler, depth_limit) {
    const ProfilerGuard guard({"depth_limit"});
    std::vector<std::unique_ptr<ProfilerScope>> open;
    for (int i = 0; i < 100; ++i) {
        open.push_back(std::make_unique<ProfilerScope>("depth_limit"));
    }
    // The constructor throws, so no destructor runs for this scope. A failed start must therefore
    // leave no stamp and no count behind, which the two checks for 100 below confirm.
    EXPECT_EQ(thrown_message<std::runtime_error>([] { ProfilerScope too_deep("depth_limit"); }),
              "Exceed max depth.");
    const ProfilerTimer* timer = find_timer("depth_limit");
    ASSERT_NE(timer, nullptr);
    EXPECT_EQ(timer->starts.size(), 100u);
    EXPECT_EQ(timer->count, 100u);
    // Closes the scopes from the newest to the oldest, as nested blocks would; destroying the
    // whole vector would not promise that order.
    while (!open.empty()) {
        open.pop_back();
    }
    EXPECT_TRUE(timer->starts.empty());
    EXPECT_EQ(timer->count, 100u);
}

TEST(profiler, scope_closed_by_exception) {
    const ProfilerGuard guard({"closed_by_exception"});
    // Unwinding destroys the scope before the exception reaches the macro, so the timer is already
    // closed when it is examined below.
    EXPECT_THROW(
        {
            ProfilerScope scope("closed_by_exception");
            throw std::runtime_error("leaving");
        },
        std::runtime_error);
    const ProfilerTimer* timer = find_timer("closed_by_exception");
    ASSERT_NE(timer, nullptr);
    EXPECT_TRUE(timer->starts.empty());
    EXPECT_EQ(timer->total, TICK_MS);
    EXPECT_EQ(timer->count, 1u);
}

TEST(profiler, pop_on_empty_timer_throws) {
    // A free-standing timer outside the registry, so there is no key to drop and no guard is
    // needed.
    ProfilerTimer timer;
    EXPECT_EQ(thrown_message<std::runtime_error>([&] { timer.pop(); }),
              "Why profiler has 0 timer?");
    EXPECT_EQ(timer.total, 0.0);
    EXPECT_EQ(timer.count, 0u);
}

TEST(profiler, disabled_creates_nothing_and_reads_no_clock) {
    const ProfilerGuard guard({"disabled_scope", "disabled_site"});
    // Set after the guard has saved the switch, so that the guard puts the old value back.
    profiler_enabled = false;
    ProfilerSite site("disabled_site");
    {
        ProfilerScope by_name("disabled_scope");
        ProfilerScope by_site(site);
        EXPECT_EQ(by_name.timer, nullptr);
        EXPECT_TRUE(by_name.name.empty());
        EXPECT_EQ(by_site.timer, nullptr);
    }
    // A disabled scope leaves the site unbound as well as staying without a timer itself.
    EXPECT_EQ(site.timer, nullptr);
    EXPECT_EQ(find_timer("disabled_scope"), nullptr);
    EXPECT_EQ(find_timer("disabled_site"), nullptr);
    EXPECT_EQ(clock_reads, 0);
}

TEST(profiler, site_remembers_its_timer) {
    const ProfilerGuard guard({"site_remembers_..."});
    ProfilerSite site("site_remembers_timer_long_name");
    // The site has no timer until a scope first opens on it; that scope stores the pointer which
    // later scopes reuse.
    EXPECT_EQ(site.timer, nullptr);
    {
        ProfilerScope scope(site);
        EXPECT_EQ(scope.name, "site_remembers_...");
        EXPECT_EQ(scope.timer, find_timer("site_remembers_..."));
    }
    ProfilerTimer* remembered = site.timer;
    ASSERT_EQ(remembered, find_timer("site_remembers_..."));
    EXPECT_EQ(site.key, "site_remembers_...");
    {
        ProfilerScope again(site);
        ProfilerScope by_name("site_remembers_timer_long_name");
        EXPECT_EQ(again.timer, remembered);
        EXPECT_EQ(by_name.timer, remembered);
    }
    EXPECT_EQ(site.timer, remembered);
    // One call from the first block and two from the second, where the site and the plain name
    // reach the same timer.
    EXPECT_EQ(remembered->count, 3u);
    EXPECT_TRUE(remembered->starts.empty());
}

TEST(profiler, totals_agree_with_the_standard_clock_over_a_second) {
    // The installed clock (the time-stamp counter where the processor has an invariant one)
    // against the standard clock, around one scope of a little over a second.
    profiler_registry().erase("clock_agreement");
    const bool saved_enabled = profiler_enabled;
    profiler_enabled = true;
    // Read before the scope opens, while the end is read after it closes, so the steady span
    // encloses the profiled one.
    const int64_t start = profiler_steady_clock_ns();
    {
        ProfilerScope scope("clock_agreement");
        while (profiler_steady_clock_ns() - start < 1100000000) {
        }
    }
    const double steady_ms = static_cast<double>(profiler_steady_clock_ns() - start) * 1e-6;
    // Restored ahead of the assertions, since a failing ASSERT_NE returns from the test at once.
    profiler_enabled = saved_enabled;
    const ProfilerTimer* timer = find_timer("clock_agreement");
    ASSERT_NE(timer, nullptr);
    // One percent of about 1100 ms allows a difference of some 11 ms between the clocks.
    EXPECT_NEAR(timer->total, steady_ms, steady_ms * 0.01);
    EXPECT_GT(timer->total, 1000.0);
}
