#pragma once

// Plain local stream sockets: connect, listen, accept, send and receive.
// Every descriptor is close-on-exec and every send uses MSG_NOSIGNAL, so a
// peer that vanished is an error value and never a SIGPIPE. Waits are poll
// deadlines with nanosecond precision: a socket receive time-out would round
// a short wait up to a scheduler tick, and a zero one would mean for ever.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/local_socket.hpp"

namespace pemu::platform::stream_socket {

// Connects to the socket at `path`, blocking without a time limit. A path that
// does not fit a socket address fails with kind invalid input.
Result<UniqueFd> connect(std::string_view path);

// A listening socket bound at `path` (an existing file there is an error).
Result<UniqueFd> listen(std::string_view path, int backlog = 64);

// As listen, for a socket only its owner may use: it is bound under a
// process umask of 0177 (put back right after), so the file never exists
// wider than 0600, and then given mode 0600 explicitly.
Result<UniqueFd> listen_owner_only(std::string_view path, int backlog = 64);

// The next connection; interruptions are retried. With `nonblocking` the
// connection comes out non-blocking.
Result<UniqueFd> accept(int listener, bool nonblocking = false);

// How long an accept loop waits after accept failed with this error number:
// 100 ms when the process or the system is out of descriptors or memory,
// 10 ms for a connection that went away or a transient refusal, 1 s for
// anything else. (An interrupted accept is retried at once and never asks.)
std::chrono::milliseconds accept_retry_delay(int os_error);

// Writes all of `bytes`, blocking; interruptions and short writes go on.
Result<void> send_all(int fd, std::string_view bytes);

// As send_all, never waiting past the deadline: timed out "local request
// deadline expired" when it passes.
Result<void> send_all_until(int fd, std::string_view bytes, Deadline deadline);

// Up to `buffer.size()` bytes, blocking until at least one arrives; 0 at the
// end of the stream. Interruptions are retried.
Result<std::size_t> receive(int fd, std::span<char> buffer);

// As receive, but none when nothing arrived before the deadline. A deadline
// already reached still takes bytes that are readable now, without waiting.
Result<std::optional<std::size_t>> receive_before(int fd, std::span<char> buffer,
                                                  Deadline deadline);

// Asks for a receive buffer of `bytes`; the system may grant another size.
Result<void> set_receive_buffer(int fd, std::size_t bytes);

// Kernel time-outs for every later blocking receive and send (SO_RCVTIMEO,
// SO_SNDTIMEO): a call that waits longer fails with would block. For an
// exchange of several blocking steps with a fixed bound on each.
Result<void> set_timeouts(int fd, std::chrono::milliseconds each);

// Asks for a send buffer of `bytes`; the system may grant another size.
Result<void> set_send_buffer(int fd, std::size_t bytes);
// A connected pair of local stream sockets, both close-on-exec.
Result<std::pair<UniqueFd, UniqueFd>> pair();
// One send that never waits: the bytes the socket took (interruptions are
// retried), none when it would block.
Result<std::optional<std::size_t>> send_now(int fd, std::span<const std::uint8_t> bytes);

// What a readiness poll saw of one descriptor.
enum class Readiness : std::uint8_t { not_ready, ready, failed };
// Polls every descriptor of `fds` for `events` (POLLIN, POLLOUT), for at
// most `timeout` (none: no limit); interrupted polls go on until the
// deadline. One entry per descriptor: ready, not ready, or failed (an error,
// a hang-up without the event, or a descriptor that is not open).
Result<std::vector<Readiness>> poll_ready(std::span<const int> fds, short events,
                                          std::optional<std::chrono::nanoseconds> timeout);
// One descriptor of a poll and the events it waits for.
struct PollEntry {
    int fd = -1;
    short events = 0;
};
// As above, each descriptor with its own events: a thread that waits for
// writable sockets and a readable bell in one poll.
Result<std::vector<Readiness>> poll_ready(std::span<const PollEntry> entries,
                                          std::optional<std::chrono::nanoseconds> timeout);

// Ends both directions of the connection without closing the descriptor.
Result<void> shutdown_both(int fd);

}  // namespace pemu::platform::stream_socket
