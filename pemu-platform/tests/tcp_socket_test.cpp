#include "pemu/platform/tcp_socket.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "pemu/platform/stream_socket.hpp"

namespace tcp_socket_test {

using namespace pemu::platform;
using namespace std::chrono_literals;

namespace {

TEST(TcpSocket, LoopbackListenerGetsAPortAndCarriesBytes) {
    auto listener = tcp_socket::listen_loopback(0);
    ASSERT_TRUE(listener) << listener.error().message;
    auto port = tcp_socket::local_port(listener->get());
    ASSERT_TRUE(port);
    EXPECT_NE(*port, 0);

    auto client = tcp_socket::connect_loopback(*port);
    ASSERT_TRUE(client) << client.error().message;
    auto server = stream_socket::accept(listener->get());
    ASSERT_TRUE(server);
    EXPECT_TRUE(tcp_socket::set_no_delay(server->get()));
    ASSERT_TRUE(stream_socket::send_all(client->get(), "ping"));
    char buffer[8];
    auto n = stream_socket::receive(server->get(), buffer);
    ASSERT_TRUE(n);
    EXPECT_EQ(std::string(buffer, *n), "ping");

    // A second listener cannot take a port that is in use.
    auto again = tcp_socket::listen_loopback(*port);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, ErrorKind::address_in_use);
}

// A peer that never reads fills the buffers; with a send time-out the
// writer gets an error instead of blocking for ever.
TEST(TcpSocket, SendTimeoutEndsAWriteToAPeerThatNeverReads) {
    auto listener = tcp_socket::listen_loopback(0);
    ASSERT_TRUE(listener);
    auto client = tcp_socket::connect_loopback(*tcp_socket::local_port(listener->get()));
    ASSERT_TRUE(client);
    ASSERT_TRUE(stream_socket::set_receive_buffer(client->get(), 4096));
    auto server = stream_socket::accept(listener->get());
    ASSERT_TRUE(server);
    ASSERT_TRUE(stream_socket::set_timeouts(server->get(), 200ms));
    const std::string big(32 << 20, 'x');
    auto sent = stream_socket::send_all(server->get(), big);
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, ErrorKind::would_block);
}

}  // namespace

}  // namespace tcp_socket_test
