/*
 * Exercises the client side of Unix stream sockets under a deadline: turning the time left into a
 * poll timeout, connecting to a path, reading one reply line and switching the non-blocking flag.
 * The connect tests use real listeners in a temporary folder, while the reading tests talk over a
 * connected pair. Deadlines of ten or thirty seconds stand where the outcome must come long before
 * them, and ones of 100 or 200 ms where expiry is the outcome itself.
 */
#include "pemu/platform/local_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace local_socket_test {

using namespace pemu::platform;
using namespace std::chrono_literals;
using pemu::test::TempDir;

namespace {

// Gives an empty descriptor when bind or listen fails. The address starts zeroed and its last byte
// is never written, so the path stays null-terminated. Closing the descriptor does not remove the
// socket file, which the refused connection below relies on.
UniqueFd listen_at(const std::string& path, int backlog = 8) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
    if (::listen(fd.get(), backlog) != 0) return {};
    return fd;
}

struct Pair {
    UniqueFd ours;
    UniqueFd peer;
};
// Tests read from `ours` and write to `peer`. Both ends live until the end of the caller's scope,
// so a peer that sends nothing is silent rather than closed unless the test resets it.
Pair socket_pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// MSG_NOSIGNAL makes a send to a closed peer a failed assertion here instead of a SIGPIPE that
// ends the whole test program.
void send_text(const UniqueFd& fd, std::string_view text) {
    ASSERT_EQ(::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(text.size()));
}

// The assertion returns from this helper before error() is asked of a successful result; the
// calling test still goes on.
void expect_error(const Result<std::string>& result, ErrorKind kind, std::string_view message) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, kind);
    EXPECT_EQ(result.error().message, message);
}

}  // namespace

TEST(PollTimeout, MillisecondsAreRoundedDownCappedAndNeverZeroWhileTimeIsLeft) {
    struct Case {
        std::chrono::nanoseconds left;
        // Lifts a positive rest below one millisecond to 1: 500us gives 1 with it and 0 without.
        // Time that is zero or negative gives 0 even when it is set.
        bool at_least_one;
        int ms;
    };
    // 2147483647 is the largest int, which is what poll takes. One nanosecond less than that many
    // milliseconds rounds down to 2147483646, and a hundred years, 3153600000000 ms, is capped
    // instead of overflowing.
    const Case cases[] = {
        {0ns, true, 0},
        {-5ms, true, 0},
        {1ns, true, 1},  // a zero wait must never turn into "forever" or a busy zero
        {500us, true, 1},
        {500us, false, 0},
        {1999us, true, 1},
        {2ms, true, 2},
        {std::chrono::nanoseconds(2147483646999999LL), true, 2147483646},
        {std::chrono::nanoseconds(2147483647000000LL), true, 2147483647},
        {std::chrono::hours(24 * 365 * 100), true, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(poll_timeout_ms(c.left, c.at_least_one), c.ms) << c.left.count();
    }
}

TEST(Remaining, PastDeadlineIsTimedOut) {
    auto left = unix_socket::remaining(Clock::now() - 1ms);
    ASSERT_FALSE(left);
    EXPECT_EQ(left.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(left.error().message, "local request deadline expired");
    auto some = unix_socket::remaining(Clock::now() + 10s);
    ASSERT_TRUE(some);
    EXPECT_GT(some->count(), 0);
}

TEST(ConnectUntil, RefusesBadPathsAndPastDeadlines) {
    // The path does not exist either, so this message shows that an expired deadline is reported
    // ahead of ENOENT.
    auto past = unix_socket::connect_until("/nonexistent/sock", Clock::now() - 1s);
    ASSERT_FALSE(past);
    EXPECT_EQ(past.error().message, "local request deadline expired");

    const auto soon = Clock::now() + 10s;
    // A path of 104 bytes is refused although sun_path on Linux has 108. The last string is built
    // with its length, because a C string would end at the null byte and pass for the valid path
    // "a".
    for (std::string path :
         {std::string(104, 'a'), std::string(200, 'b'), std::string("a\0b", 3)}) {
        auto result = unix_socket::connect_until(path, soon);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(result.error().message, "invalid Holder socket path");
    }
}

TEST(ConnectUntil, MissingListenerFailsAtOnceNotAtTheDeadline) {
    TempDir dir;
    const auto start = Clock::now();
    auto absent = unix_socket::connect_until(dir / "absent.sock", start + 30s);
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().os_error, ENOENT);

    // A socket file whose listener is gone refuses.
    { auto gone = listen_at(dir / "gone.sock"); }
    auto refused = unix_socket::connect_until(dir / "gone.sock", start + 30s);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().os_error, ECONNREFUSED);
    // One start time covers both failures: with deadlines 30 s away, less than 10 s in total shows
    // that neither attempt waited for its deadline.
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(ConnectUntil, ConnectsBlockingAndCloseOnExec) {
    TempDir dir;
    auto listener = listen_at(dir / "s.sock");
    ASSERT_TRUE(listener);
    auto fd = unix_socket::connect_until(dir / "s.sock", Clock::now() + 10s);
    ASSERT_TRUE(fd) << fd.error().message;
    // The caller gets a blocking socket, whatever mode was used while connecting. read_line_until
    // does the opposite and leaves its descriptor non-blocking.
    EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
}

TEST(ConnectUntil, FullBacklogEndsAtTheDeadline) {
    TempDir dir;
    auto listener = listen_at(dir / "full.sock", 0);
    ASSERT_TRUE(listener);
    std::vector<UniqueFd> queued;
    // Fill the listener's queue with connections nobody accepts.
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, so that the connect that finds the queue full fails and ends the loop
        // instead of hanging the test.
        UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, (dir / "full.sock").c_str(), sizeof address.sun_path - 1);
        if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) break;
        queued.push_back(std::move(fd));
    }
    const auto start = Clock::now();
    auto result = unix_socket::connect_until(dir / "full.sock", start + 200ms);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "local request deadline expired");
    // The lower bound catches a full queue reported at once as a failure, with 50 ms of slack; the
    // upper one catches a connect that blocks past its deadline.
    EXPECT_GE(Clock::now() - start, 150ms);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(ReadLineUntil, BoundIsCountedWithoutTheNewline) {
    {
        auto [ours, peer] = socket_pair();
        send_text(peer, "0123456789\n");
        // Ten bytes and a newline pass a bound of 10; the twenty bytes in the next block do not.
        auto line = unix_socket::read_line_until(ours.get(), Clock::now() + 10s, 10);
        ASSERT_TRUE(line);
        EXPECT_EQ(*line, "0123456789");
    }
    {
        auto [ours, peer] = socket_pair();
        send_text(peer, "01234567890123456789\n");
        expect_error(unix_socket::read_line_until(ours.get(), Clock::now() + 10s, 10),
                     ErrorKind::invalid_data, "local reply exceeds bound");
    }
}

TEST(ReadLineUntil, LineSplitOverWritesIsJoinedAndExtraLinesDropped) {
    auto [ours, peer] = socket_pair();
    std::thread writer([&peer] {
        send_text(peer, "{\"ok\":");
        // The pause lets the reader meet the first half alone, so it has to keep it and wait for
        // more.
        std::this_thread::sleep_for(20ms);
        send_text(peer, "true}\nsecond line\n");
    });
    auto line = unix_socket::read_line_until(ours.get(), Clock::now() + 10s, 1024);
    // Joined before the first assertion that can return, since destroying a thread that is still
    // joinable terminates the program.
    writer.join();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, "{\"ok\":true}");
    EXPECT_NE(::fcntl(ours.get(), F_GETFL) & O_NONBLOCK, 0);
}

TEST(ReadLineUntil, EndOfStreamAndSilenceAreTheirOwnErrors) {
    {
        auto [ours, peer] = socket_pair();
        send_text(peer, "no newline");
        // Closing the peer after ten bytes without a newline ends the stream; the partial text is
        // not handed out as a line.
        peer.reset();
        expect_error(unix_socket::read_line_until(ours.get(), Clock::now() + 10s, 1024),
                     ErrorKind::unexpected_eof, "local reply ended before its newline");
    }
    {
        auto [ours, peer] = socket_pair();
        const auto start = Clock::now();
        expect_error(unix_socket::read_line_until(ours.get(), start + 100ms, 1024),
                     ErrorKind::timed_out, "local request deadline expired");
        EXPECT_GE(Clock::now() - start, 100ms);
        EXPECT_LT(Clock::now() - start, 5s);
    }
    {
        // A deadline that has already passed does not read even a waiting line.
        auto [ours, peer] = socket_pair();
        send_text(peer, "ready\n");
        expect_error(unix_socket::read_line_until(ours.get(), Clock::now() - 1ms, 1024),
                     ErrorKind::timed_out, "local request deadline expired");
    }
}

TEST(SetNonblocking, TogglesTheFlag) {
    auto [ours, peer] = socket_pair();
    ASSERT_TRUE(poll::set_nonblocking(ours, true));
    EXPECT_NE(::fcntl(ours.get(), F_GETFL) & O_NONBLOCK, 0);
    ASSERT_TRUE(poll::set_nonblocking(ours, false));
    EXPECT_EQ(::fcntl(ours.get(), F_GETFL) & O_NONBLOCK, 0);
    // The raw descriptor form passes the system's errno on, here for a descriptor that cannot be
    // open.
    EXPECT_EQ(poll::set_nonblocking(-1, true).error().os_error, EBADF);
}

}  // namespace local_socket_test
