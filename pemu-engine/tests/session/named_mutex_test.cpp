/*
 * Checks a mutex that carries a name and its value, and that turns poisoned when an exception
 * unwinds through a live guard. After that, lock() stops the thread with a FatalStop that
 * run_guarded hands back, while try_lock and lock_unless_poisoned just return empty. Where the
 * order checker is built, further tests nest locks by name and read the violations through a
 * handler; the last one lets a violation end a forked child and then reads the crash record the
 * child left in a shared folder.
 */
#include "pemu/engine/session/named_mutex.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <functional>
#include <source_location>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fatal_report.hpp"
#include "pemu/json/json.hpp"
#include "pemu/telemetry/panic.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/test/temp_dir.hpp"

namespace named_mutex_test {

using namespace pemu::engine;

namespace {

// Poisons `mutex` the way a failing thread does: an exception unwinds
// through a live guard.
template <typename T>
void poison(NamedMutex<T>& mutex) {
    // The jthread is joined when it goes out of scope, so the mutex is already poisoned when this
    // returns. The throw happens on that other thread, and the catch there keeps it from ending
    // the process.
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
        // The moved-from guard and its successor both die in this block, yet the lock must be
        // released just once; the lock() after the block shows that it is free again.
        auto moved = std::move(guard);
        EXPECT_EQ((*moved).size(), 3u);
    }
    EXPECT_FALSE(numbers.poisoned());
    EXPECT_EQ(numbers.lock()->size(), 3u);
    // An exception caught while the guard lives does not poison.
    try {
        // The throw and its catch both lie within the guard's life, so no unwinding passes the
        // guard and its destructor runs in the normal flow.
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
    // Joined by hand, as `stopped` and the captured text are written by that thread and read next.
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
        // A second thread does the trying, since this one already holds the lock.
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
            // Set with the lock held, so the waiter starts after the lock is taken and can get it
            // only once the unwinding has released it.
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
    // A logic_error passes through run_guarded, so an ordinary failure is not mistaken for a stop
    // caused by a poisoned lock.
    EXPECT_THROW((void)run_guarded([] { throw std::logic_error("not a fatal stop"); }),
                 std::logic_error);
    EXPECT_FALSE(run_guarded([] {}).has_value());
}

// The checker is built only where assertions are (a build without NDEBUG,
// as the sanitizer tree is): elsewhere these tests do not exist, rather than
// skip.
#if PEMU_LOCK_ORDER_CHECK

class LockOrder : public testing::Test {
  protected:
    // Records violations instead of letting them end the process. The orders learnt so far are
    // shared by the whole process, so they are dropped first, or a nesting from an earlier test
    // could count against this one.
    void SetUp() override {
        lock_order::reset_observed();
        lock_order::set_violation_handler([this](const lock_order::Violation& v) {
            seen.push_back(v.outer + ">" + v.inner);
            places.push_back(v.where);
        });
    }
    // The handler holds `this`, so it has to go before the fixture does.
    void TearDown() override {
        lock_order::set_violation_handler({});
        lock_order::reset_observed();
    }
    std::vector<std::string> seen;
    std::vector<std::source_location> places;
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

    // The two locks in the order they are taken, and the report expected for them, written as
    // outer>inner.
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
    // Both guards are released at the end of a round, so the next pair starts with nothing held;
    // one violation must give exactly one report.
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
    // Joined before the second thread starts, so the two never really block each other: the report
    // comes from the remembered order, not from a deadlock.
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
    // Two locks under one name, as two sessions would have them.
    NamedMutex<int> a("status"), b("status");
    auto first = a.lock();
    auto second = b.lock();
    EXPECT_TRUE(seen.empty());
}

// Each way of taking a lock names the call that took it, whichever
// function that is.
TEST_F(LockOrder, AViolationNamesTheCallThatTookTheLock) {
    NamedMutex<int> screen("screen"), reducer("reducer");
    struct Case {
        std::string way;
        // Takes "reducer" on the line below the place it returns.
        std::function<std::source_location()> take;
    };
    const Case cases[] = {
        {"lock",
         [&] {
             // The lock must stay on the very next line: the test expects its line to be this one
             // plus one. The two cases below depend on the same layout.
             const auto above = std::source_location::current();
             auto r = reducer.lock();
             return above;
         }},
        {"lock_unless_poisoned",
         [&] {
             const auto above = std::source_location::current();
             auto r = reducer.lock_unless_poisoned();
             return above;
         }},
        {"try_lock",
         [&] {
             const auto above = std::source_location::current();
             auto r = reducer.try_lock();
             return above;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.way);
        seen.clear();
        places.clear();
        // With "screen" held, whatever way c.take() uses is a violation.
        auto s = screen.lock();
        const std::source_location expected = c.take();
        ASSERT_EQ(places.size(), 1u);
        EXPECT_STREQ(places[0].file_name(), expected.file_name());
        EXPECT_EQ(places[0].line(), expected.line() + 1);
        EXPECT_STREQ(places[0].function_name(), expected.function_name());
    }
}

// Takes "reducer" while holding "screen", which never nest.
__attribute__((noinline)) void take_the_reducer_inside_the_screen() {
    NamedMutex<int> screen("screen"), reducer("reducer");
    auto s = screen.lock();
    auto r = reducer.lock();  // the forbidden nesting
    // Reached only if the violation did not end the process; the exit code then fails the expected
    // SIGABRT.
    std::_Exit(3);
}

// Without a handler of its own a violation ends the process through the
// fatal-error path, recorded at the call that took the lock and under the
// name of the function that made it: every violation is a crash group of
// its own, never one of the checker's.
TEST_F(LockOrder, AFatalViolationIsRecordedUnderTheFunctionThatTookTheLock) {
    // The fast style forks and goes straight on in the child, so parent and child share `folder`.
    // A child that ran the program afresh would make a temporary folder of its own, and the parent
    // would find no record here.
    GTEST_FLAG_SET(death_test_style, "fast");
    const ::pemu::test::TempDir dir("pemu-lock-order");
    const std::string folder = dir.path().string();
    EXPECT_EXIT(
        {
            lock_order::set_violation_handler({});
            if (!::pemu::telemetry::init(::pemu::telemetry::ProcessKind::engine, folder))
                std::_Exit(2);
            ::pemu::telemetry::panic::install_panic_hook();
            take_the_reducer_inside_the_screen();
        },
        testing::KilledBySignal(SIGABRT),
        "pemu-engine: lock order: \"reducer\" taken while holding \"screen\" \\(never held "
        "together\\)");
    const std::vector<std::string> panics = ::pemu::engine::test_fatal::panics_in(folder);
    ASSERT_EQ(panics.size(), 1u);
    const auto event = ::pemu::json::parse(panics[0]);
    ASSERT_TRUE(event.has_value()) << panics[0];
    const ::pemu::json::Value* fields = event->find("f");
    ASSERT_NE(fields, nullptr) << panics[0];
    // The place is looked up by the text of the line, so the code above may move without breaking
    // this test.
    const std::string place = ::pemu::engine::test_fatal::place_of(
        "pemu-engine/tests/session/named_mutex_test.cpp",
        "auto r = reducer.lock();  // the "
        "forbidden");  // in two, or this line would hold it too
    EXPECT_NE(fields->find("location")->if_string()->find(place), std::string::npos)
        << place << " in " << panics[0];
    EXPECT_TRUE(::pemu::engine::test_fatal::names(
        *fields->find("signature")->if_string(),
        "named_mutex_test::(anonymous namespace)::take_the_reducer_inside_the_screen",
        "take_the_reducer_inside_the_screen"))
        << panics[0];
}

#endif  // PEMU_LOCK_ORDER_CHECK

}  // namespace

}  // namespace named_mutex_test
