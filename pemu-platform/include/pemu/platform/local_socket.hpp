#pragma once

// Local stream sockets with deadlines: connect, and read one reply line, never
// waiting past the caller's deadline.

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

using Clock = std::chrono::steady_clock;
using Deadline = Clock::time_point;

inline constexpr int max_poll_timeout_ms = 2147483647;

// Whole milliseconds for a poll: rounded down, capped at 2,147,483,647, and
// (with `at_least_one`) never 0 while any time is left. Zero never becomes an
// infinite wait.
int poll_timeout_ms(std::chrono::nanoseconds left, bool at_least_one);

namespace unix_socket {

inline constexpr std::size_t max_path_bytes = 104;

// Time left until the deadline; timed out "local request deadline expired"
// when none is left.
Result<std::chrono::nanoseconds> remaining(Deadline deadline);

// A connected stream socket (blocking, close-on-exec).
Result<UniqueFd> connect_until(std::string_view path, Deadline deadline);

// One line without its newline; bytes after the newline in the same read are
// dropped. Leaves the socket non-blocking.
Result<std::string> read_line_until(int fd, Deadline deadline, std::size_t bound);

}  // namespace unix_socket

namespace poll {

// The system call as it is: no retry.
int poll(pollfd* fds, nfds_t count, int timeout_ms);
// One poll for a loop that works out its wait afresh each round: an
// interruption is the error of kind interrupted, and the loop goes round.
Result<int> poll_once(pollfd* fds, nfds_t count, int timeout_ms);
// As poll, asked again with the same time-out after each interruption: the
// count of ready entries, 0 when the time-out passed.
Result<int> poll_retrying(pollfd* fds, nfds_t count, int timeout_ms);
Result<void> set_nonblocking(int fd, bool on);
inline Result<void> set_nonblocking(const UniqueFd& fd, bool on) {
    return set_nonblocking(fd.get(), on);
}

}  // namespace poll

}  // namespace pemu::platform
