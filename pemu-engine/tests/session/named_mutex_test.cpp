#include "pemu/engine/session/named_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace named_mutex_test {

using namespace pemu::engine;

namespace {

// Poisons `mutex` the way a failing thread does: an exception unwinds
// through a live guard.
template <typename T>
void poison(NamedMutex<T>& mutex) {
    std::jthread failing([&] {
        try {
            auto guard = mutex.lock();
            throw std::runtime_error("half-way through");
        } catch (const std::runtime_error&) {
        }
    });
}

TEST(NamedMutex, GuardsTheValueAndStaysCleanWithoutUnwinding) {
    NamedMutex<std::vector<int>> numbers("numbers", std::vector<int>{1, 2});
    {
        auto guard = numbers.lock();
        guard->push_back(3);
        auto moved = std::move(guard);
        EXPECT_EQ((*moved).size(), 3u);
    }
    EXPECT_FALSE(numbers.poisoned());
    EXPECT_EQ(numbers.lock()->size(), 3u);
    // An exception caught while the guard lives does not poison.
    try {
        auto guard = numbers.lock();
        try {
            throw std::runtime_error("handled inside");
        } catch (const std::runtime_error&) {
        }
    } catch (...) {
    }
    EXPECT_FALSE(numbers.poisoned());
}

TEST(NamedMutex, UnwindingPoisonsAndTheFinderStopsWithOneLine) {
    NamedMutex<int> screen("screen", 0);
    poison(screen);
    ASSERT_TRUE(screen.poisoned());

    testing::internal::CaptureStderr();
    std::optional<FatalStop> stopped;
    bool reached_after_lock = false;
    std::jthread finder([&] {
        stopped = run_guarded([&] {
            auto guard = screen.lock();
            reached_after_lock = true;
        });
    });
    finder.join();
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(stopped.has_value());
    EXPECT_EQ(stopped->message(), "screen");
    EXPECT_STREQ(stopped->what(), "screen");
    EXPECT_FALSE(reached_after_lock);
    EXPECT_EQ(err, "pemu-engine: lock \"screen\" is poisoned; stopping this thread\n");

    // The other ways in answer without stopping anyone.
    EXPECT_FALSE(screen.lock_unless_poisoned().has_value());
    NamedMutex<int>::TryResult why{};
    EXPECT_FALSE(screen.try_lock(&why).has_value());
    EXPECT_EQ(why, NamedMutex<int>::TryResult::poisoned);
}

TEST(NamedMutex, TryLockTellsBusyFromTaken) {
    NamedMutex<int> registry("registry", 7);
    NamedMutex<int>::TryResult why{};
    {
        auto held = registry.lock();
        std::jthread other([&] { EXPECT_FALSE(registry.try_lock(&why).has_value()); });
        other.join();
        EXPECT_EQ(why, NamedMutex<int>::TryResult::busy);
    }
    auto taken = registry.try_lock(&why);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(why, NamedMutex<int>::TryResult::taken);
    EXPECT_EQ(**taken, 7);
}

TEST(NamedMutex, AWaiterFindsThePoisonLeftWhileItWaited) {
    NamedMutex<int> log("log", 0);
    std::atomic<bool> holding{false};
    std::optional<FatalStop> waiter_stop;
    testing::internal::CaptureStderr();
    std::jthread failing([&] {
        try {
            auto guard = log.lock();
            holding = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            throw std::runtime_error("write failed half-way");
        } catch (const std::runtime_error&) {
        }
    });
    while (!holding) std::this_thread::yield();
    std::jthread waiter([&] { waiter_stop = run_guarded([&] { auto guard = log.lock(); }); });
    waiter.join();
    failing.join();
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(waiter_stop.has_value());
    EXPECT_EQ(waiter_stop->message(), "log");
}

TEST(NamedMutex, RunGuardedLetsOtherFailuresEscape) {
    EXPECT_THROW((void)run_guarded([] { throw std::logic_error("not a fatal stop"); }),
                 std::logic_error);
    EXPECT_FALSE(run_guarded([] {}).has_value());
}

class LockOrder : public testing::Test {
  protected:
    void SetUp() override {
        if (!lock_order::enabled()) GTEST_SKIP() << "the checker is built only with assertions";
        lock_order::reset_observed();
        lock_order::set_violation_handler(
            [this](const lock_order::Violation& v) { seen.push_back(v.outer + ">" + v.inner); });
    }
    void TearDown() override {
        lock_order::set_violation_handler({});
        lock_order::reset_observed();
    }
    std::vector<std::string> seen;
};

TEST_F(LockOrder, DeclaredNestingsPassAndTheirReversesAreCaught) {
    NamedMutex<int> reducer("reducer"), status("status"), screen("screen"), title("title");
    NamedMutex<int> ran("ran"), exec_at("exec at"), log("log"), pty("pty");
    {
        auto r = reducer.lock();
        auto s = status.lock();
    }
    {
        auto r = ran.lock();
        auto e = exec_at.lock();
    }
    {
        auto sc = screen.lock();
        auto t = title.lock();
    }
    EXPECT_TRUE(seen.empty());

    struct Case {
        NamedMutex<int>* outer;
        NamedMutex<int>* inner;
        const char* expected;
    };
    const Case cases[] = {
        {&status, &reducer, "status>reducer"},  // declared the other way
        {&reducer, &screen, "reducer>screen"},  // never together
        {&screen, &reducer, "screen>reducer"}, {&screen, &log, "screen>log"},  // never inside
        {&reducer, &pty, "reducer>pty"},       {&exec_at, &ran, "exec at>ran"},
    };
    for (const auto& c : cases) {
        seen.clear();
        auto outer = c.outer->lock();
        auto inner = c.inner->lock();
        EXPECT_EQ(seen, std::vector<std::string>{c.expected}) << c.expected;
    }
}

TEST_F(LockOrder, AnOrderSeenOnceIsHeldAgainstItsReverseAcrossThreads) {
    NamedMutex<int> hub("hub map"), queue("sink queue"), registry("registry");
    std::jthread first([&] {
        auto r = registry.lock();
        auto h = hub.lock();
        auto q = queue.lock();
    });
    first.join();
    EXPECT_TRUE(seen.empty());
    std::jthread second([&] {
        auto q = queue.lock();
        auto r = registry.lock();  // registry → hub map → sink queue reaches back
    });
    second.join();
    EXPECT_EQ(seen, std::vector<std::string>{"sink queue>registry"});
}

TEST_F(LockOrder, TheSameLockOfTwoSessionsIsNotANesting) {
    NamedMutex<int> a("status"), b("status");
    auto first = a.lock();
    auto second = b.lock();
    EXPECT_TRUE(seen.empty());
}

}  // namespace

}  // namespace named_mutex_test
