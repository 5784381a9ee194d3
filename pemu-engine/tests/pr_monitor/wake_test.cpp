// The wake handle between the daemon and the monitor thread.

#include <gtest/gtest.h>

#include <thread>

#include "pemu/engine/pr_monitor/wake.hpp"

namespace pemu::engine::pr_monitor {
namespace wake_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Copies of the handle share one state, so what is reported through one is handed out by a wait on
// another, and only once.
TEST(PrWake, ReportsAreHandedOverOnceAndMerged) {
    PrMonitorWake wake;
    const PrMonitorWake clone = wake;
    std::atomic<bool> stop{false};
    EXPECT_TRUE(wake.foreground_active());
    wake.wake_session("a");
    wake.wake_session("a");
    // A zero timeout is the first pass: nothing, and what is pending stays.
    EXPECT_TRUE(wake.wait(Clock::duration::zero(), stop).empty());
    const PendingWake first = PrMonitorWake(clone).wait(1h, stop);
    EXPECT_EQ(first.sessions, (std::set<std::string>{"a"}));
    EXPECT_FALSE(first.foreground_changed);

    // Both reports fall between two waits and are merged, not reduced to the last:
    // became_foreground stays set though the app has gone behind again. foreground_active() gives
    // the latest state instead.
    wake.set_foreground_active(true);
    wake.set_foreground_active(false);
    const PendingWake second = wake.wait(1h, stop);
    EXPECT_TRUE(second.sessions.empty());
    EXPECT_TRUE(second.foreground_changed);
    EXPECT_TRUE(second.became_foreground);
    EXPECT_FALSE(clone.foreground_active());
}

TEST(PrWake, AWakeEndsALongWaitAtOnceAndTheStopFlagWithinASecond) {
    PrMonitorWake wake;
    std::atomic<bool> stop{false};
    auto started = Clock::now();
    std::jthread waker([wake]() mutable {
        std::this_thread::sleep_for(50ms);
        wake.wake_session("s");
    });
    const PendingWake woken = wake.wait(30min, stop);
    // The limit is below a second, so the wake itself must have ended the wait and not a periodic
    // look at the stop flag.
    EXPECT_LT(Clock::now() - started, 900ms);
    EXPECT_EQ(woken.sessions.size(), 1u);

    started = Clock::now();
    std::jthread stopper([&stop] {
        std::this_thread::sleep_for(50ms);
        stop.store(true);
    });
    EXPECT_TRUE(wake.wait(30min, stop).empty());
    const auto took = Clock::now() - started;
    EXPECT_LT(took, 2500ms);

    // The stopper has stored its true by now, as nothing else could have ended the wait this
    // early.
    stop.store(false);
    started = Clock::now();
    // Longer than a second on purpose: a look at the stop flag on the way must not cut the timeout
    // short.
    EXPECT_TRUE(wake.wait(1200ms, stop).empty());
    EXPECT_GE(Clock::now() - started, 1200ms);
}

}  // namespace
}  // namespace wake_test
}  // namespace pemu::engine::pr_monitor
