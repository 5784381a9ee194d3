#pragma once

// TCP on the loopback interface: the MCP endpoint that agents reach over
// HTTP listens here. Sending, receiving, accepting and time-outs are those of
// stream_socket, which work on any stream socket.

#include <cstdint>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform::tcp_socket {

// A listening socket on 127.0.0.1 at `port` (0: a free port the system
// picks), close-on-exec.
Result<UniqueFd> listen_loopback(std::uint16_t port, int backlog = 128);

// The local port a bound socket has.
Result<std::uint16_t> local_port(int fd);

// A connection to 127.0.0.1 at `port`, blocking without a time limit.
Result<UniqueFd> connect_loopback(std::uint16_t port);

// Sends small writes at once instead of waiting to fill a segment.
Result<void> set_no_delay(int fd);

}  // namespace pemu::platform::tcp_socket
