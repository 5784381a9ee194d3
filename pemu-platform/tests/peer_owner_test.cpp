/*
 * Checks that the user at the far end of a local connection is found for a socket pair, for IPv4
 * loopback and for an IPv6 socket that uses the mapped address. The TCP cases listen, connect,
 * accept and then ask about the accepted end. One test expects the user running it; the other
 * needs root and forks a child that changes its user before it connects.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/tcp_socket.hpp"

namespace peer_owner_test {

using namespace pemu::platform;

namespace {

// connect_as uses it as both group and user id. Both calls take plain numbers, so no account with
// this id has to exist.
constexpr uid_t nobody = 65534;

// A connection to the loopback port from an IPv6 socket, through the
// IPv4-mapped address.
UniqueFd connect_mapped(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return UniqueFd();
    }
    return fd;
}

// A child that becomes `uid`, connects to the port and holds the
// connection until the parent closes its end of the `hold` pipe.
pid_t connect_as(uid_t uid, std::uint16_t port, const int (&hold)[2]) {
    const pid_t child = ::fork();
    // The parent leaves here with the child's pid, or -1 if the fork failed. The child goes on to
    // close its copy of the write end; while that stayed open, its read below would never see the
    // end of the pipe.
    if (child != 0) return child;
    ::close(hold[1]);
    // The group goes first, because a process that has given up root may no longer change it. Exit
    // codes 2 and 3 tell a failed switch from a failed connect.
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(2);
    auto fd = tcp_socket::connect_loopback(port);
    if (!fd) ::_exit(3);
    char byte = 0;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
}

TEST(PeerOwner, NamesTheUserAtTheOtherEndOfEveryKindOfLocalConnection) {
    auto pair = stream_socket::pair();
    ASSERT_TRUE(pair);
    auto local = peer_owner(pair->first.get());
    ASSERT_TRUE(local) << local.error().message;
    EXPECT_EQ(*local, ::getuid());

    auto listener = tcp_socket::listen_loopback(0);
    ASSERT_TRUE(listener);
    // Listening on port 0 lets the system pick a free port, so the number has to be asked for.
    const std::uint16_t port = *tcp_socket::local_port(listener->get());
    struct Case {
        std::string what;
        std::function<UniqueFd()> connect;
    };
    const Case cases[] = {
        {"IPv4", [&] { return std::move(*tcp_socket::connect_loopback(port)); }},
        {"IPv6 to the mapped address", [&] { return connect_mapped(port); }},
    };
    for (const Case& c : cases) {
        // The kernel completes the connection from the listener's queue, so one thread can connect
        // first and accept afterwards.
        UniqueFd client = c.connect();
        ASSERT_TRUE(client) << c.what;
        auto accepted = stream_socket::accept(listener->get());
        ASSERT_TRUE(accepted) << c.what;
        auto owner = peer_owner(accepted->get());
        ASSERT_TRUE(owner) << c.what << ": " << owner.error().message;
        EXPECT_EQ(*owner, ::getuid()) << c.what;
    }
}

TEST(PeerOwner, AnotherUsersConnectionIsTheirs) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another user here";
    auto listener = tcp_socket::listen_loopback(0);
    ASSERT_TRUE(listener);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t child = connect_as(nobody, *tcp_socket::local_port(listener->get()), hold);
    ASSERT_GT(child, 0);
    ::close(hold[0]);
    auto accepted = stream_socket::accept(listener->get());
    ASSERT_TRUE(accepted);
    // Asked while the child still holds its end open. Closing hold[1] afterwards lets the child
    // exit, and it is reaped before the results are asserted.
    auto owner = peer_owner(accepted->get());
    ::close(hold[1]);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(owner) << owner.error().message;
    EXPECT_EQ(*owner, nobody);
    EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace peer_owner_test
