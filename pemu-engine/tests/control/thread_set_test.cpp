// The server's thread set: members see the stop and are joined, one that
// does not end is counted at the limit without holding the caller, nothing
// starts once the set stops, and ended members do not pile up.

#include "pemu/engine/control/thread_set.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "pemu/test/conditions.hpp"

namespace pemu::engine::control {
namespace {

using namespace std::chrono_literals;

TEST(ThreadSet, StopEndsTheMembersThatListenAndCountsTheOneThatDoesNot) {
    auto set = ThreadSet::make();
    std::atomic<int> stopped{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(set->start("set-listener", [&](std::stop_token stop) {
            while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
            ++stopped;
        }));
    }
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(set->start("set-stuck", [released](std::stop_token) { released.wait(); }));
    EXPECT_EQ(set->running(), 4u);

    EXPECT_EQ(set->stop_and_join(200ms), 1u);
    EXPECT_EQ(stopped.load(), 3);
    EXPECT_EQ(set->running(), 1u);
    EXPECT_EQ(set->running_names(), std::vector<std::string>{"set-stuck"});
    // A stopping set starts nothing.
    bool ran = false;
    EXPECT_FALSE(set->start("set-late", [&](std::stop_token) { ran = true; }));
    release.set_value();
    EXPECT_TRUE(pemu::test::eventually([&] { return set->running() == 0; }, 10s));
    EXPECT_FALSE(ran);
}

TEST(ThreadSet, AMemberMayStopTheSetItBelongsTo) {
    auto set = ThreadSet::make();
    std::promise<std::size_t> left;
    ASSERT_TRUE(set->start("set-listener", [](std::stop_token stop) {
        while (!stop.stop_requested()) std::this_thread::sleep_for(1ms);
    }));
    ASSERT_TRUE(set->start("set-exit",
                           [&, set](std::stop_token) { left.set_value(set->stop_and_join(5s)); }));
    auto answer = left.get_future();
    ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(answer.get(), 0u) << "the caller does not wait for itself";
}

TEST(ThreadSet, EndedMembersAreJoinedAndWhatTheyThrowStaysInside) {
    auto set = ThreadSet::make();
    for (int i = 0; i < 50; ++i) {
        ASSERT_TRUE(set->start("set-short", [i](std::stop_token) {
            if (i % 2 == 0) throw std::runtime_error("one request failed");
        }));
    }
    EXPECT_TRUE(pemu::test::eventually([&] { return set->running() == 0; }, 10s));
    EXPECT_EQ(set->stop_and_join(1s), 0u);
}

}  // namespace
}  // namespace pemu::engine::control
