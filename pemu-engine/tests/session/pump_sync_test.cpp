/*
 * Checks the two ways other threads meet the pump: ringing its event queue through a wake that
 * does nothing while no queue is set, and waiting on a latch until a held pump has ended.
 */
#include "pemu/engine/session/pump_sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "pemu/platform/event_queue.hpp"

namespace pump_sync_test {

using namespace pemu::engine;
using pemu::platform::EventQueue;
using namespace std::chrono_literals;

namespace {

TEST(PumpWake, RingWakesTheQueueOnlyWhileSet) {
    auto queue = EventQueue::create();
    ASSERT_TRUE(queue);
    PumpWake wake;
    wake.ring();  // no queue yet: nothing happens
    EXPECT_TRUE(queue->wait(0ms)->empty());

    wake.set(queue->user_wake_fd());
    std::jthread ringer([&] {
        std::this_thread::sleep_for(30ms);
        wake.ring();
        wake.ring();
    });
    auto woken = queue->wait(std::nullopt);
    ASSERT_TRUE(woken);
    EXPECT_EQ(*woken, std::vector<std::uint64_t>{EventQueue::user_wake_id});
    ringer.join();
    // Two rings before the pump looked are one wake.
    auto rest = queue->wait(0ms);
    // The second ring may come before or after the wait above returned, so one more wake is
    // allowed, but not a third.
    EXPECT_TRUE(rest->empty() || *rest == std::vector<std::uint64_t>{EventQueue::user_wake_id});
    EXPECT_TRUE(queue->wait(0ms)->empty());

    wake.set(-1);
    wake.ring();
    EXPECT_TRUE(queue->wait(20ms)->empty());
}

TEST(HeldPumpLatch, WaitEndedReturnsOnceThePumpEnds) {
    HeldPumpLatch latch;
    latch.wait_ended();  // never started: at once
    latch.mark_running();
    std::atomic<bool> returned{false};
    std::jthread waiter([&] {
        latch.wait_ended();
        returned = true;
    });
    // Gives the waiter time to get into wait_ended, so a latch that let it through would be
    // caught.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(returned);
    latch.end();
    waiter.join();
    EXPECT_TRUE(returned);
    EXPECT_FALSE(latch.running());
}

}  // namespace

}  // namespace pump_sync_test
