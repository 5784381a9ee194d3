#include "pemu/platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <thread>

namespace pemu::platform {
namespace {

std::unexpected<Error> deadline_expired() {
    return fail(ErrorKind::timed_out, "local request deadline expired");
}

bool time_left(Deadline deadline) { return Clock::now() < deadline; }

}  // namespace

int poll_timeout_ms(std::chrono::nanoseconds left, bool at_least_one) {
    if (left.count() <= 0) return 0;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
    if (ms >= max_poll_timeout_ms) return max_poll_timeout_ms;
    if (ms == 0 && at_least_one) return 1;
    return static_cast<int>(ms);
}

namespace unix_socket {

Result<std::chrono::nanoseconds> remaining(Deadline deadline) {
    const auto left = deadline - Clock::now();
    if (left.count() <= 0) return deadline_expired();
    return std::chrono::duration_cast<std::chrono::nanoseconds>(left);
}

Result<UniqueFd> connect_until(std::string_view path, Deadline deadline) {
    if (!time_left(deadline)) return deadline_expired();
    if (path.size() >= max_path_bytes || path.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "invalid Holder socket path");
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);

    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) return last_os_error();

    while (true) {
        if (!time_left(deadline)) return deadline_expired();
        if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) break;
        const int error = errno;
        if (error == EINTR) continue;
        if (error == EISCONN) break;
        if (error == EAGAIN) {
            auto left = remaining(deadline);
            if (!left) return std::unexpected(left.error());
            std::this_thread::sleep_for(
                std::min<std::chrono::nanoseconds>(*left, std::chrono::milliseconds(10)));
            continue;
        }
        if (error != EINPROGRESS && error != EALREADY) return os_error(error);

        pollfd waiter{fd.get(), POLLOUT, 0};
        int ready = 0;
        while (true) {
            auto left = remaining(deadline);
            if (!left) return std::unexpected(left.error());
            ready = ::poll(&waiter, 1, poll_timeout_ms(*left, true));
            if (ready >= 0) break;
            if (errno != EINTR) return last_os_error();
        }
        if (!time_left(deadline)) return deadline_expired();
        if (ready == 0) continue;
        int pending = 0;
        socklen_t pending_length = sizeof pending;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &pending, &pending_length) != 0) {
            return last_os_error();
        }
        if (pending != 0) return os_error(pending);
        if ((waiter.revents & POLLOUT) != 0) break;
        return fail(ErrorKind::connection_aborted, "Holder socket closed during connect");
    }
    if (!time_left(deadline)) return deadline_expired();
    if (auto blocking = poll::set_nonblocking(fd, false); !blocking) {
        return std::unexpected(blocking.error());
    }
    return fd;
}

Result<std::string> read_line_until(int fd, Deadline deadline, std::size_t bound) {
    if (auto nonblocking = poll::set_nonblocking(fd, true); !nonblocking) {
        return std::unexpected(nonblocking.error());
    }
    std::string line;
    line.reserve(std::min<std::size_t>(bound, 1024));
    char chunk[1024];
    while (true) {
        if (!time_left(deadline)) return deadline_expired();
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            const int error = errno;
            if (error == EINTR) continue;
            if (error != EAGAIN && error != ETIMEDOUT) return os_error(error);
            auto left = remaining(deadline);
            if (!left) return std::unexpected(left.error());
            pollfd waiter{fd, POLLIN, 0};
            int ready = ::poll(&waiter, 1, poll_timeout_ms(*left, true));
            if (ready > 0 && (waiter.revents & POLLNVAL) != 0) {
                return fail(ErrorKind::not_connected, "local reply socket invalid");
            }
            if (ready < 0 && errno != EINTR) return last_os_error();
            if (!time_left(deadline)) return deadline_expired();
            continue;
        }
        if (n == 0) {
            return fail(ErrorKind::unexpected_eof, "local reply ended before its newline");
        }
        std::string_view data(chunk, static_cast<std::size_t>(n));
        const auto newline = data.find('\n');
        const bool complete = newline != std::string_view::npos;
        if (complete) data = data.substr(0, newline);
        if (line.size() + data.size() > bound) {
            return fail(ErrorKind::invalid_data, "local reply exceeds bound");
        }
        line.append(data);
        if (!time_left(deadline)) return deadline_expired();
        if (complete) return line;
    }
}

}  // namespace unix_socket

namespace poll {

int poll(pollfd* fds, nfds_t count, int timeout_ms) { return ::poll(fds, count, timeout_ms); }

Result<int> poll_once(pollfd* fds, nfds_t count, int timeout_ms) {
    const int ready = ::poll(fds, count, timeout_ms);
    if (ready < 0) return last_os_error();
    return ready;
}

Result<int> poll_retrying(pollfd* fds, nfds_t count, int timeout_ms) {
    for (;;) {
        const int ready = ::poll(fds, count, timeout_ms);
        if (ready >= 0) return ready;
        if (errno != EINTR) return last_os_error();
    }
}

Result<void> set_nonblocking(int fd, bool on) {
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return last_os_error();
    flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, flags) != 0) return last_os_error();
    return {};
}

}  // namespace poll

}  // namespace pemu::platform
