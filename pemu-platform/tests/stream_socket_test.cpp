/*
 * Exercises local stream sockets over real descriptors, along with the file calls that report
 * modes, links and times. Most socket tests either connect by path through a helper or take a
 * ready-made pair, then bring one end into a chosen state: silent, full, drained or closed.
 * Results have two layers: the outer one tells success from an error, and for calls that may find
 * nothing to do an inner optional is empty when no byte could be moved. The tests depend on that
 * split, since a full or silent socket must not look like a broken one.
 */
#include "pemu/platform/stream_socket.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "pemu/platform/bell.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace stream_socket_test {

using namespace pemu::platform;
using namespace std::chrono_literals;
using pemu::test::TempDir;

namespace {

// Owns all three descriptors of one connection, so a test can close one end with reset() while the
// others stay open.
struct Connected {
    UniqueFd listener;
    UniqueFd client;
    UniqueFd server;
};

// Connecting before accepting works on one thread because the kernel queues the connection on the
// listener. The checks are EXPECT because ASSERT needs a function that returns void.
Connected connect_pair(const std::string& path) {
    Connected c;
    auto listener = stream_socket::listen(path);
    EXPECT_TRUE(listener);
    c.listener = std::move(*listener);
    auto client = stream_socket::connect(path);
    EXPECT_TRUE(client);
    c.client = std::move(*client);
    auto server = stream_socket::accept(c.listener.get());
    EXPECT_TRUE(server);
    c.server = std::move(*server);
    return c;
}

}  // namespace

TEST(StreamSocket, DescriptorsAreCloseOnExec) {
    TempDir dir;
    auto c = connect_pair(dir / "s.sock");
    for (int fd : {c.listener.get(), c.client.get(), c.server.get()}) {
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
    }
}

// Covers three cases of one call: a reached deadline with no data gives an empty optional, a
// reached deadline with "abc" waiting gives 3, and a deadline still ahead waits for the byte to
// come.
TEST(StreamSocket, ReceiveBeforeAReachedDeadlineTakesOnlyWhatIsThere) {
    TempDir dir;
    auto c = connect_pair(dir / "s.sock");
    char buffer[16];
    const auto start = Clock::now();
    auto none = stream_socket::receive_before(c.client.get(), buffer, Clock::now());
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_LT(Clock::now() - start, 1s);

    ASSERT_TRUE(stream_socket::send_all(c.server.get(), "abc"));
    auto some = stream_socket::receive_before(c.client.get(), buffer, Clock::now());
    ASSERT_TRUE(some && *some);
    EXPECT_EQ(**some, 3u);

    // The pause lets the receive below start waiting first. Its ten seconds are only an upper
    // limit, as the single byte ends the wait.
    std::thread late([&] {
        std::this_thread::sleep_for(20ms);
        (void)stream_socket::send_all(c.server.get(), "d");
    });
    auto waited = stream_socket::receive_before(c.client.get(), buffer, Clock::now() + 10s);
    // Joined before the ASSERT, because returning from the test with a joinable std::thread would
    // end the whole program.
    late.join();
    ASSERT_TRUE(waited && *waited);
    EXPECT_EQ(**waited, 1u);
}

TEST(StreamSocket, WritingToAVanishedPeerIsAnErrorNotASignal) {
    TempDir dir;
    auto c = connect_pair(dir / "s.sock");
    // Closes the peer's end. A plain write would now raise SIGPIPE, whose default action kills the
    // test process, so getting as far as the EPIPE check is part of the proof.
    c.server.reset();
    const std::string bytes(1 << 20, 'x');
    auto sent = stream_socket::send_all(c.client.get(), bytes);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().os_error, EPIPE);
    auto bounded = stream_socket::send_all_until(c.client.get(), bytes, Clock::now() + 1s);
    ASSERT_FALSE(bounded);
}

TEST(StreamSocket, SendUntilStopsAtItsDeadlineWhenThePeerDoesNotRead) {
    TempDir dir;
    auto c = connect_pair(dir / "s.sock");
    // 64 MiB is meant to be far more than the socket buffers hold. The server end stays open but
    // unread, so the send can finish only by running out of time.
    const std::string bytes(64 << 20, 'x');
    auto sent = stream_socket::send_all_until(c.client.get(), bytes, Clock::now() + 50ms);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(sent.error().message, "local request deadline expired");
}

TEST(StreamSocket, SendNowAndPollReadyNeverWaitOnAFullSocket) {
    auto sockets = stream_socket::pair();
    ASSERT_TRUE(sockets);
    auto& [writer, reader] = *sockets;
    // A small send buffer lets the loop below fill the socket after few sends.
    ASSERT_TRUE(stream_socket::set_send_buffer(writer.get(), 4096));
    const std::vector<std::uint8_t> chunk(65536, 7);
    std::size_t taken = 0;
    while (true) {
        auto n = stream_socket::send_now(writer.get(), chunk);
        ASSERT_TRUE(n);
        // An empty optional means the socket takes nothing more for now; a partial send still
        // reports the count it took.
        if (!*n) break;
        taken += **n;
    }
    EXPECT_GT(taken, 0u);
    // Results come back in the order of this array: index 0 is the full writer, index 1 the reader
    // with unread bytes.
    const int fds[] = {writer.get(), reader.get()};
    auto out = stream_socket::poll_ready(fds, POLLOUT, 2ms);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)[0], stream_socket::Readiness::not_ready);
    auto in = stream_socket::poll_ready(fds, POLLIN, 0ms);
    ASSERT_TRUE(in);
    EXPECT_EQ((*in)[1], stream_socket::Readiness::ready);

    // A descriptor that is not open fails without failing its neighbours.
    const int closed[] = {reader.get(), 1 << 20};
    // No limit is given, yet the call returns, because the reader still holds unread bytes.
    auto mixed = stream_socket::poll_ready(closed, POLLIN, std::nullopt);
    ASSERT_TRUE(mixed);
    EXPECT_EQ((*mixed)[0], stream_socket::Readiness::ready);
    EXPECT_EQ((*mixed)[1], stream_socket::Readiness::failed);

    // A vanished peer is an error value, never a signal.
    reader.reset();
    // The same call gave an empty optional while the peer was alive and the buffer full; with the
    // peer gone it must be an error, so that a caller can tell "later" from "never".
    auto gone = stream_socket::send_now(writer.get(), chunk);
    EXPECT_FALSE(gone);
}

TEST(StreamSocket, OnePollWaitsForAWritableSocketAndARungBell) {
    auto sockets = stream_socket::pair();
    ASSERT_TRUE(sockets);
    auto& [writer, reader] = *sockets;
    ASSERT_TRUE(stream_socket::set_send_buffer(writer.get(), 4096));
    const std::vector<std::uint8_t> chunk(65536, 7);
    while (true) {
        auto n = stream_socket::send_now(writer.get(), chunk);
        ASSERT_TRUE(n);
        if (!*n) break;
    }
    auto bell = Bell::create();
    ASSERT_TRUE(bell);
    // The order here fixes the order in every expected list below: the socket's answer first, then
    // the bell's.
    const stream_socket::PollEntry entries[] = {{writer.get(), POLLOUT}, {bell->fd(), POLLIN}};
    using R = std::vector<stream_socket::Readiness>;
    const auto ready = stream_socket::Readiness::ready;
    const auto not_ready = stream_socket::Readiness::not_ready;
    // On an error this returns an empty list, so the comparison at the call fails instead of
    // reading a missing value.
    auto poll = [&](std::optional<std::chrono::nanoseconds> limit) {
        auto out = stream_socket::poll_ready(entries, limit);
        EXPECT_TRUE(out);
        return out ? *out : R{};
    };
    // The bell is always writable and the socket always readable: each
    // descriptor is asked only for its own event.
    EXPECT_EQ(poll(0ms), (R{not_ready, not_ready}));

    // A ring from another thread ends a wait without a limit; rings add up
    // until one clear takes them all.
    std::jthread ringer([fd = bell->fd()] {
        std::this_thread::sleep_for(20ms);
        Bell::ring(fd);
        Bell::ring(fd);
    });
    EXPECT_EQ(poll(std::nullopt), (R{not_ready, ready}));
    // Both rings must be over before the clear. Otherwise the second could land after it and the
    // next poll would find the bell ready again.
    ringer.join();
    bell->clear();
    EXPECT_EQ(poll(0ms), (R{not_ready, not_ready}));
    bell->clear();  // clearing a silent bell does not block
    EXPECT_EQ(poll(0ms), (R{not_ready, not_ready}));

    // The reader drains the socket: it takes data again.
    std::vector<char> buffer(1 << 20);
    // With a deadline that is already reached, each call takes what is there, and the empty
    // optional marks the socket as drained.
    while (true) {
        auto n = stream_socket::receive_before(reader.get(), buffer, Clock::now());
        ASSERT_TRUE(n);
        if (!*n) break;
    }
    EXPECT_EQ(poll(std::nullopt), (R{ready, not_ready}));
}

// Three ways not to fit: an empty path, 200 bytes where a Linux socket address holds 108, and a
// NUL inside, which would silently shorten "a\0b" to "a".
TEST(StreamSocket, PathsThatDoNotFitAreRefused) {
    for (const std::string& path : {std::string(), std::string(200, 'x'), std::string("a\0b", 3)}) {
        auto fd = stream_socket::connect(path);
        ASSERT_FALSE(fd);
        EXPECT_EQ(fd.error().kind, ErrorKind::invalid_input);
    }
}

TEST(FileFacts, DirectoriesAreMadeWithTheirExactModeAndLinksAreDescribed) {
    TempDir dir;
    // mkdir masks its mode with the umask, so a usual 022 would leave 01755; the check below wants
    // all the bits, sticky bit included.
    ASSERT_TRUE(files::make_directory(dir / "shared", 01777));
    EXPECT_EQ(pemu::test::mode_of(dir / "shared"), 01777u);
    auto again = files::make_directory(dir / "shared", 0700);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_error, EEXIST);
    ASSERT_EQ(::symlink((dir / "shared").c_str(), (dir / "link").c_str()), 0);
    // The link points to a folder, but the facts must describe the link itself.
    auto link = files::facts_no_follow(dir / "link");
    ASSERT_TRUE(link);
    EXPECT_TRUE(link->symlink);
    EXPECT_FALSE(link->directory);
    auto opened = files::open_read_no_follow(dir / "link");
    ASSERT_FALSE(opened);
}

TEST(FileFacts, FollowedFactsCarryTheModificationTime) {
    TempDir dir;
    pemu::test::write_file(dir / "file", "abc");
    // The first entry is the access time and the second the modification time; they differ so that
    // a mix-up would show.
    const timespec times[2] = {{1, 0}, {1'700'000'000, 987'654'321}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), times, 0), 0);
    ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "link").c_str()), 0);
    auto facts = files::facts_following(dir / "link");
    ASSERT_TRUE(facts);
    EXPECT_TRUE(facts->regular);
    // Three bytes is the size of the target's content, which shows that the link was followed.
    EXPECT_EQ(facts->size, 3u);
    EXPECT_EQ(facts->modified_s, 1'700'000'000);
    EXPECT_EQ(facts->modified_ns, 987'654'321);
    EXPECT_FALSE(files::facts_following(dir / "missing"));
}

TEST(StreamSocket, AnOwnerOnlySocketIsNeverWiderThan0600) {
    TempDir dir;
    // With an umask of 0 nothing is masked off, so the 0600 found below must come from
    // listen_owner_only itself.
    const pemu::test::Umask open_umask(0);
    const std::string path = dir / "owner.sock";
    auto listener = stream_socket::listen_owner_only(path);
    ASSERT_TRUE(listener) << listener.error().message;
    auto facts = files::facts_no_follow(path);
    ASSERT_TRUE(facts);
    EXPECT_EQ(facts->mode & 0777, 0600U);
    // The process umask is back as it was.
    const mode_t now = ::umask(0);
    EXPECT_EQ(now, 0U);
    EXPECT_TRUE(stream_socket::connect(path));
    // An existing file is still an error, as for listen.
    EXPECT_FALSE(stream_socket::listen_owner_only(path));
}

// Shortages of memory or descriptors wait 100 ms, passing conditions 10 ms, and the other numbers
// tried, 0 among them, a full second.
TEST(StreamSocket, AcceptRetryDelayFollowsTheErrorTable) {
    const std::pair<int, std::chrono::milliseconds> cases[] = {
        {ENOMEM, 100ms}, {ENFILE, 100ms},      {EMFILE, 100ms},  {ENOBUFS, 100ms},
        {EAGAIN, 10ms},  {ECONNABORTED, 10ms}, {EINVAL, 1000ms}, {EPROTO, 1000ms}, {0, 1000ms},
    };
    for (const auto& [number, delay] : cases) {
        EXPECT_EQ(stream_socket::accept_retry_delay(number), delay) << number;
    }
}

}  // namespace stream_socket_test
