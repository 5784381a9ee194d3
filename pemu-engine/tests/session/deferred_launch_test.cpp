/*
 * Checks the hand-over between a session that is not launched yet and the thread that launches it.
 * Input and size proposals are held while the launch waits for a size, and finish_launch returns
 * them in one result; after that the session takes no more. The wait ends by a proposal, by the
 * deadline or by a cancel. Tests with a second thread use a deadline an hour away, so a passing
 * run shows that the other thread ended the wait.
 */
#include "pemu/engine/session/deferred_launch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace deferred_launch_test {

using namespace pemu::engine;
using namespace std::chrono_literals;

namespace {

TEST(DeferredLaunch, QueuedInputComesBackOnceInOrder) {
    DeferredLaunch launch;
    // True means the bytes were taken and will come back from finish_launch; false tells the
    // caller to write them itself.
    EXPECT_TRUE(launch.queue_input("ls"));
    EXPECT_TRUE(launch.queue_input(" -l\r"));
    auto launched = launch.finish_launch(80, 24);
    ASSERT_TRUE(launched);
    EXPECT_EQ(launched->queued_input, "ls -l\r");
    // With no proposal there is nothing to compare the launch size with, so no resize is asked
    // for.
    EXPECT_FALSE(launched->proposed);
    EXPECT_FALSE(launched->resize_needed);
    // After launch the caller writes itself; nothing is queued twice.
    EXPECT_FALSE(launch.queue_input("x"));
    EXPECT_FALSE(launch.propose_size(10, 10));
    EXPECT_FALSE(launch.cancel());
}

TEST(DeferredLaunch, ResizeOnlyWhenTheProposalDiffers) {
    struct Case {
        TerminalSize proposed;
        bool resize;
    };
    // The launch is at 100x30. A difference in columns or in rows alone is enough to need a
    // resize, and the proposal is returned even when it matches.
    for (const Case c : {Case{{100, 30}, false}, Case{{120, 30}, true}, Case{{100, 31}, true}}) {
        DeferredLaunch launch;
        ASSERT_TRUE(launch.propose_size(c.proposed.cols, c.proposed.rows));
        auto launched = launch.finish_launch(100, 30);
        ASSERT_TRUE(launched);
        EXPECT_EQ(launched->proposed, c.proposed);
        EXPECT_EQ(launched->resize_needed, c.resize) << c.proposed.cols << "x" << c.proposed.rows;
    }
}

TEST(DeferredLaunch, TheWaitEndsAtTheDeadlineWithTheDefaults) {
    DeferredLaunch launch(std::chrono::steady_clock::now() + 50ms);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(launch.wait_for_launch_size(90, 20), (TerminalSize{90, 20}));
    // The deadline was fixed just before start was read, so the measured wait can be a little
    // under 50 ms; the 5 ms of slack allows for that.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 45ms);
}

TEST(DeferredLaunch, AProposalEndsTheWaitAtOnce) {
    DeferredLaunch launch(std::chrono::steady_clock::now() + 1h);
    // Declared after launch, so it is joined before the launch it refers to is destroyed.
    std::jthread proposer([&] {
        std::this_thread::sleep_for(50ms);
        launch.propose_size(132, 43);
    });
    EXPECT_EQ(launch.wait_for_launch_size(80, 24), (TerminalSize{132, 43}));
}

TEST(DeferredLaunch, CancelEndsTheWaitAndTheLaunch) {
    DeferredLaunch launch(std::chrono::steady_clock::now() + 1h);
    std::jthread canceller([&] {
        std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(launch.cancel());
    });
    EXPECT_FALSE(launch.wait_for_launch_size(80, 24));
    // Joined here so that cancel has fully returned before the calls below.
    canceller.join();
    // Still queues (the session may be written to while it ends), never launches.
    EXPECT_TRUE(launch.queue_input("late"));
    EXPECT_FALSE(launch.finish_launch(80, 24));
}

// Whoever waits for the holder to start is told once, whether it asked
// before the start (on the launch thread) or after it (at once).
TEST(DeferredLaunch, TheStartedHookRunsOnceWhenAskedBeforeOrAfterTheStart) {
    for (const bool asked_first : {true, false}) {
        SCOPED_TRACE(asked_first ? "asked first" : "started first");
        DeferredLaunch launch;
        int told = 0;
        if (asked_first) {
            launch.when_started([&] { ++told; });
            EXPECT_EQ(told, 0);
            // The join comes before told is read, so the plain int is not shared between running
            // threads.
            std::jthread([&] { launch.mark_started(); }).join();
        } else {
            launch.mark_started();
            // The start has already happened, so the hook runs inside this call.
            launch.when_started([&] { ++told; });
        }
        EXPECT_EQ(told, 1);
        launch.mark_started();
        EXPECT_EQ(told, 1);
    }
}

}  // namespace

}  // namespace deferred_launch_test
