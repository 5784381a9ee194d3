// The process's reactor: each parked action runs once, on the reactor
// thread, when its descriptor turns readable or its time limit passes.

#include "pemu/platform/reactor.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/test/conditions.hpp"

namespace reactor_test {
namespace {

using namespace pemu::platform;
using namespace std::chrono_literals;

// Both ends of a connected pair. Each closes with its owner, so a test that waits on one end must
// keep the pair alive until the action has fired or been cancelled.
struct SocketPair {
    UniqueFd a;
    UniqueFd b;
};

SocketPair socket_pair() {
    int fds[2];
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one.
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

TEST(Reactor, ReadableDescriptorRunsItsActionOnceOnTheReactorThread) {
    Reactor* reactor = Reactor::shared();
    ASSERT_NE(reactor, nullptr);
    auto pair = socket_pair();
    std::atomic<int> runs{0};
    std::promise<std::string> thread;
    // The action runs on another thread and refers to locals of this test, so the test must not
    // return normally before the action has run. Waiting on the future below ensures that.
    auto id = reactor->when_readable(pair.a.get(), [&] {
        ++runs;
        thread.set_value(current_thread_name());
    });
    ASSERT_TRUE(id);
    // Nothing has been written yet, so an action that runs within this pause was started without
    // cause.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 0);
    ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
    EXPECT_EQ(thread.get_future().get(), "pemu-reactor");
    // The byte is never read, so the descriptor stays readable. A registration that outlived its
    // first run would fire again during this pause and raise the count to 2.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), 1);
    // Fired registrations are gone: the same descriptor parks again.
    std::promise<void> again;
    // The unread byte also serves here: the new registration finds the descriptor readable already
    // and needs no further write.
    ASSERT_TRUE(reactor->when_readable(pair.a.get(), [&] { again.set_value(); }));
    EXPECT_EQ(again.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Reactor, PeerClosingCountsAsReadable) {
    auto pair = socket_pair();
    std::promise<void> woke;
    ASSERT_TRUE(Reactor::shared()->when_readable(pair.a.get(), [&] { woke.set_value(); }));
    // Closing the other end brings end of file, which a read would report at once, so a waiter
    // must wake for it just as for data.
    pair.b.reset();
    EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Reactor, CancelledWaiterNeverRunsAndItsDescriptorMayBeReused) {
    auto pair = socket_pair();
    std::atomic<bool> ran{false};
    auto id = Reactor::shared()->when_readable(pair.a.get(), [&] { ran = true; });
    ASSERT_TRUE(id);
    // The result tells whether the waiter was still parked: true for the first cancel, false for
    // the second, when the id no longer stands for anything.
    EXPECT_TRUE(Reactor::shared()->cancel(*id));
    EXPECT_FALSE(Reactor::shared()->cancel(*id));
    ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ran.load());
    std::promise<void> woke;
    // The byte written after the cancel is still waiting, so this fires at once and shows that the
    // cancel left the descriptor usable.
    ASSERT_TRUE(Reactor::shared()->when_readable(pair.a.get(), [&] { woke.set_value(); }));
    EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
}

TEST(Reactor, TimeLimitRunsTheActionOnceWithoutData) {
    auto pair = socket_pair();
    std::atomic<int> runs{0};
    const auto start = std::chrono::steady_clock::now();
    std::promise<void> woke;
    ASSERT_TRUE(Reactor::shared()->when_readable_within(pair.a.get(), 100ms, [&] {
        // A promise can be set only once. Counting first lets a wrong second run show up in the
        // count below instead of as an exception inside the action.
        if (++runs == 1) woke.set_value();
    }));
    ASSERT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
    // The limit is 100 ms; the bound of 90 ms leaves a little room for timer rounding and still
    // catches an action that fires early.
    EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
    // Data after the time limit fires nothing more.
    ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(runs.load(), 1);
    // A huge limit saturates instead of failing (a quiet descriptor, so
    // nothing fires before the cancel).
    auto quiet = socket_pair();
    // Adding the largest duration to the current time would overflow, and a wrapped sum would lie
    // in the past and fire immediately. A successful cancel shows that the waiter is still parked.
    auto id = Reactor::shared()->when_readable_within(quiet.a.get(), std::chrono::nanoseconds::max(),
                                                      [] {});
    ASSERT_TRUE(id);
    EXPECT_TRUE(Reactor::shared()->cancel(*id));
}

// Data already waiting and a limit that passes at once fire in the same
// pass: the action still runs once, and the reactor forgets the waiter.
TEST(Reactor, ReadableAndTimedOutTogetherRunTheActionOnce) {
    auto& reactor = *Reactor::shared();
    // The reactor is shared by the whole process, so the test compares with the count at its start
    // and does not assume zero.
    const auto before = reactor.pending();
    // Keeps all the pairs open until the end of the test. Moving them when the vector grows does
    // not change the descriptor numbers already registered.
    std::vector<SocketPair> pairs;
    std::atomic<int> runs{0};
    constexpr int waiters = 50;
    for (int i = 0; i < waiters; ++i) {
        pairs.push_back(socket_pair());
        ASSERT_EQ(::write(pairs.back().b.get(), "x", 1), 1);
        ASSERT_TRUE(reactor.when_readable_within(pairs.back().a.get(), 0ns, [&] { ++runs; }));
    }
    ASSERT_TRUE(pemu::test::eventually([&] { return runs.load() >= waiters; }, 5s));
    // Time for a surplus run to appear: the wait above ends as soon as 50 runs are counted and
    // would not notice a 51st.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(runs.load(), waiters);
    EXPECT_EQ(reactor.pending(), before);
}

TEST(Reactor, DescriptorThatIsNotOpenIsRefusedAndItsActionDropped) {
    // The action holds a copy of this pointer. Once the local one is reset, the weak pointer
    // expires only if the reactor has destroyed the refused action and not kept it.
    auto probe = std::make_shared<int>(0);
    std::weak_ptr<int> watch = probe;
    auto id = Reactor::shared()->when_readable(987654, [probe] {});
    probe.reset();
    EXPECT_FALSE(id);
    EXPECT_TRUE(watch.expired());
}

TEST(Reactor, AFailingActionDoesNotStopTheReactor) {
    auto pair = socket_pair();
    // The exception is thrown on the reactor thread, where leaving the thread function would end
    // the whole process. The second pair then shows that the thread still serves others.
    ASSERT_TRUE(Reactor::shared()->when_readable(pair.a.get(), [] { throw std::runtime_error("x"); }));
    ASSERT_EQ(::write(pair.b.get(), "x", 1), 1);
    auto other = socket_pair();
    std::promise<void> woke;
    ASSERT_TRUE(Reactor::shared()->when_readable(other.a.get(), [&] { woke.set_value(); }));
    ASSERT_EQ(::write(other.b.get(), "x", 1), 1);
    EXPECT_EQ(woke.get_future().wait_for(5s), std::future_status::ready);
}

}  // namespace
}  // namespace reactor_test
