/*
 * Exercises waiting on timers and on wakes posted through a descriptor. A wait returns the ids
 * that fired, an empty list when its time runs out, and a reserved id for a user wake. Taking a
 * wake uses it up, so the checks afterwards wait for zero time and expect nothing.
 */
#include "pemu/platform/event_queue.hpp"
#include "pemu/platform/file_watch.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace event_queue_test {

using pemu::platform::EventQueue;
using namespace std::chrono_literals;

namespace {

TEST(EventQueue, TimersFireUnderTheirIds) {
    auto queue = EventQueue::create();
    ASSERT_TRUE(queue);
    ASSERT_TRUE(queue->add_timer(7, 20ms));
    // The five seconds only bound a failing test; the timer ends the wait after about 20 ms.
    auto fired = queue->wait(5s);
    ASSERT_TRUE(fired);
    EXPECT_EQ(*fired, std::vector<std::uint64_t>{7});
}

TEST(EventQueue, AWakeFromAnotherThreadEndsTheWait) {
    auto queue = EventQueue::create();
    ASSERT_TRUE(queue);
    EXPECT_TRUE(queue->wait(10ms)->empty());
    // Declared after queue, so the thread is joined before the queue and its descriptor go away.
    std::jthread poster([fd = queue->user_wake_fd()] {
        std::this_thread::sleep_for(20ms);
        EventQueue::post_user_wake(fd);
    });
    // nullopt sets no limit: only the posted wake can end this wait.
    EXPECT_EQ(*queue->wait(std::nullopt), std::vector<std::uint64_t>{EventQueue::user_wake_id});
    EXPECT_TRUE(queue->wait(0ms)->empty());
}

// A wake its owner takes by hand (beside another descriptor it polls) is
// taken once and no longer ends the queue's own wait.
TEST(FileWatchQueue, APostedWakeIsTakenOnceWithoutSleeping) {
    auto queue = pemu::platform::FileWatchQueue::create();
    ASSERT_TRUE(queue);
    EXPECT_FALSE(queue->take_wake());
    EventQueue::post_user_wake(queue->user_wake_fd());
    // Two posts before a take count as one wake, as the second take_wake below shows.
    EventQueue::post_user_wake(queue->user_wake_fd());
    EXPECT_TRUE(queue->take_wake());
    EXPECT_FALSE(queue->take_wake());
    auto events = queue->wait(0ms);
    ASSERT_TRUE(events);
    EXPECT_FALSE(events->woken);
}

}  // namespace

}  // namespace event_queue_test
