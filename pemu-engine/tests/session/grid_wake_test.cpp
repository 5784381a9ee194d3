#include "pemu/engine/session/grid_wake.hpp"

#include <gtest/gtest.h>
#include <poll.h>

#include <chrono>
#include <span>
#include <thread>

#include "pemu/platform/bell.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace grid_wake_test {

using namespace pemu::engine;
using namespace std::chrono_literals;

namespace {

TEST(GridWake, AnOldGenerationReturnsAtOnce) {
    GridWake wake;
    wake.notify();
    wake.notify();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(wake.wait_for_change(0, 10s), (GridWake::Change{2, false}));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(GridWake, TheCurrentGenerationWaitsForNotifyOrTheLimit) {
    GridWake wake;
    EXPECT_EQ(wake.wait_for_change(0, 20ms), (GridWake::Change{0, false}));
    std::jthread notifier([&] {
        std::this_thread::sleep_for(30ms);
        wake.notify();
    });
    EXPECT_EQ(wake.wait_for_change(0, 60s), (GridWake::Change{1, false}));
}

TEST(GridWake, PriorityAloneIsNoChange) {
    GridWake wake;
    std::jthread prioritizer([&] {
        std::this_thread::sleep_for(30ms);
        wake.prioritize_interactive_changes();
    });
    // A wake-up without a new generation is no change: the wait goes on to its limit.
    EXPECT_EQ(wake.wait_for_change(0, 200ms), (GridWake::Change{0, false}));
    EXPECT_EQ(wake.generation(), 0u);
}

TEST(GridWake, ABellRingsOnceForTheNextChangeOnly) {
    GridWake wake;
    auto bell = pemu::platform::Bell::create();
    ASSERT_TRUE(bell);
    auto rung = [&] {
        const int fd = bell->fd();
        auto out = pemu::platform::stream_socket::poll_ready(std::span<const int>(&fd, 1), POLLIN,
                                                             std::chrono::nanoseconds(0));
        EXPECT_TRUE(out);
        return out && (*out)[0] == pemu::platform::stream_socket::Readiness::ready;
    };
    // A change that is already there: nothing to wait for, nothing kept.
    wake.notify();
    EXPECT_FALSE(wake.ring_on_change(0, bell->fd()));
    wake.notify();
    EXPECT_FALSE(rung());

    ASSERT_TRUE(wake.ring_on_change(2, bell->fd()));
    wake.prioritize_interactive_changes();  // no change
    EXPECT_FALSE(rung());
    wake.notify();
    EXPECT_TRUE(rung());
    EXPECT_TRUE(wake.forget_bell(bell->fd()));
    bell->clear();
    wake.notify();  // rung once: the bell was forgotten with that ring
    EXPECT_FALSE(rung());

    // Taken back before a change: later changes leave it silent.
    ASSERT_TRUE(wake.ring_on_change(4, bell->fd()));
    EXPECT_FALSE(wake.forget_bell(bell->fd()));
    wake.notify();
    EXPECT_FALSE(rung());
    EXPECT_EQ(wake.generation(), 5u);
}

TEST(GridWake, FiveInteractiveChangesAfterAKeystroke) {
    GridWake wake;
    wake.prioritize_interactive_changes();
    std::uint64_t seen = 0;
    for (int i = 0; i < 6; ++i) {
        wake.notify();
        const auto change = wake.wait_for_change(seen, 1s);
        EXPECT_EQ(change.interactive, i < 5) << i;
        seen = change.generation;
        wake.consume_interactive_priority();
    }
    wake.consume_interactive_priority();  // never below zero
    wake.notify();
    EXPECT_FALSE(wake.wait_for_change(seen, 1s).interactive);
}

TEST(GridWake, OnlyTheFirstOutputAfterAKeystrokeIsMeasured) {
    GridWake wake(AgentFamily::codex);
    EXPECT_FALSE(wake.note_output_for_telemetry(1000)) << "no keystroke yet";
    wake.note_keystroke(1'000'000);
    EXPECT_EQ(wake.note_output_for_telemetry(1'010'000), std::chrono::microseconds(10'000));
    EXPECT_FALSE(wake.note_output_for_telemetry(1'015'000));
    EXPECT_EQ(wake.echo_stamp(), 1'010'000u);

    // A keystroke within the window of an unanswered one keeps the first.
    wake.clear_echo_stamps();
    wake.note_keystroke(5'000'000);
    wake.note_keystroke(5'500'000);
    EXPECT_EQ(wake.keystroke_stamp(), 5'000'000u);
    // Output 3 s after the keystroke is no echo of it.
    EXPECT_FALSE(wake.note_output_for_telemetry(8'000'000));
    // A keystroke past the window starts a new measurement.
    wake.note_keystroke(8'100'000);
    EXPECT_EQ(wake.keystroke_stamp(), 8'100'000u);
    EXPECT_EQ(wake.echo_stamp(), 0u);
    EXPECT_EQ(wake.note_output_for_telemetry(8'100'500), std::chrono::microseconds(500));
}

TEST(GridWake, EchoClockStartsAboveZero) {
    const auto first = echo_clock_us();
    EXPECT_GE(first, 1u);
    EXPECT_GE(echo_clock_us(), first);
}

}  // namespace

}  // namespace grid_wake_test
