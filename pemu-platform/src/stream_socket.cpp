/*
 * Wraps Unix-domain stream sockets: setting up connections, moving bytes, tuning options and
 * polling, with failures returned as Result values. Descriptors created here are close-on-exec,
 * and waits or transfers interrupted by a signal are retried. Deadlines are absolute times, so
 * such retries do not extend them. The deadline variants first try a non-blocking transfer and
 * wait with ppoll only when the socket would block.
 */
#include "pemu/platform/stream_socket.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pemu::platform::stream_socket {
namespace {

// The path must leave room for its terminating zero: with Linux's 108-byte sun_path, 107 bytes is
// the longest accepted. A zero byte inside is refused because it would end the name early or, in
// first place, select the abstract namespace.
Result<sockaddr_un> address_of(std::string_view path, socklen_t& length) {
    sockaddr_un address{};
    if (path.empty() || path.size() >= sizeof address.sun_path ||
        path.find('\0') != std::string_view::npos) {
        return fail(ErrorKind::invalid_input, "invalid local socket path");
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.data(), path.size());
    // Counts the family field, the path and its terminating zero: 2 + 6 + 1 = 9 for "/run/a". The
    // zero itself comes from the value-initialized struct.
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
    return address;
}

std::unexpected<Error> deadline_expired() {
    return fail(ErrorKind::timed_out, "local request deadline expired");
}

// Waits until `events` are ready or the deadline passes; false on the latter.
Result<bool> wait_ready(int fd, short events, Deadline deadline) {
    while (true) {
        const auto left = deadline - Clock::now();
        timespec timeout{};
        // Once the deadline has passed the timeout stays zero, so ppoll still looks once without
        // waiting.
        if (left.count() > 0) {
            const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
            timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
            timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
        }
        pollfd waiter{fd, events, 0};
        const int ready = ::ppoll(&waiter, 1, &timeout, nullptr);
        if (ready > 0) {
            // POLLERR and POLLHUP count as ready on purpose: the send or receive that follows then
            // reports the actual condition.
            if ((waiter.revents & POLLNVAL) != 0) return os_error(EBADF);
            return true;
        }
        if (ready == 0) return false;
        if (errno != EINTR) return last_os_error();
    }
}

}  // namespace

Result<UniqueFd> connect(std::string_view path) {
    socklen_t length = 0;
    auto address = address_of(path, length);
    if (!address) return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return last_os_error();
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        if (errno == EINTR) continue;
        // After an interrupted attempt the connection may already stand, so this is success.
        if (errno == EISCONN) break;
        return last_os_error();
    }
    return fd;
}

// Binding creates the socket file and fails with EADDRINUSE if the path already exists, even as a
// leftover of an ended process. Removing such a file is up to the caller.
Result<UniqueFd> listen(std::string_view path, int backlog) {
    socklen_t length = 0;
    auto address = address_of(path, length);
    if (!address) return std::unexpected(address.error());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return last_os_error();
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*address), length) != 0) {
        return last_os_error();
    }
    if (::listen(fd.get(), backlog) != 0) return last_os_error();
    return fd;
}

// The mask is set before binding so that the socket file never exists with wider access: 0777
// without 0177 is 0600. It is restored before the result is examined, so a failed listen does not
// leave it in place.
Result<UniqueFd> listen_owner_only(std::string_view path, int backlog) {
    // The umask is process-wide; other threads creating files in this short
    // window get owner-only files, which is never wider than they asked.
    const mode_t before = ::umask(0177);
    auto listener = listen(path, backlog);
    ::umask(before);
    if (!listener) return listener;
    const std::string name(path);
    if (::chmod(name.c_str(), 0600) != 0) return last_os_error();
    return listener;
}

// Only picks the pause; the caller does the waiting. Exhausted memory or descriptors get 100 ms to
// be released and passing conditions 10 ms, while other errors get a full second so that a lasting
// fault does not make an accept loop spin.
std::chrono::milliseconds accept_retry_delay(int os_error) {
    switch (os_error) {
        case ENOMEM:
        case ENFILE:
        case EMFILE:
        case ENOBUFS:
            return std::chrono::milliseconds(100);
        case EAGAIN:
        case ECONNABORTED:
            return std::chrono::milliseconds(10);
        default:
            return std::chrono::milliseconds(1000);
    }
}

Result<UniqueFd> accept(int listener, bool nonblocking) {
    // On Linux an accepted socket does not inherit these flags from the listener, so they are
    // requested for each one.
    const int flags = SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    while (true) {
        UniqueFd fd(::accept4(listener, nullptr, nullptr, flags));
        if (fd) return fd;
        if (errno != EINTR) return last_os_error();
    }
}

// Loops because send may take only part: if 4 of 10 bytes go out, the next round sends the other
// 6. After an error some bytes may already have been sent, and the caller is not told how many.
Result<void> send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error; without it SIGPIPE would by
        // default end the process.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return last_os_error();
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> send_all_until(int fd, std::string_view bytes, Deadline deadline) {
    while (!bytes.empty()) {
        // Checked on each round, so a peer that drains slowly cannot stretch the call, and an
        // expired deadline sends nothing at all.
        if (Clock::now() >= deadline) return deadline_expired();
        // MSG_DONTWAIT applies even to a blocking descriptor, which could otherwise hold this call
        // past the deadline.
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n == 0) return fail(ErrorKind::write_zero, "failed to write whole buffer");
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return last_os_error();
        auto ready = wait_ready(fd, POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return deadline_expired();
    }
    return {};
}

// Returns as soon as some bytes arrive, so the buffer may be only partly filled. For a non-empty
// buffer, 0 means the peer has finished sending.
Result<std::size_t> receive(int fd, std::span<char> buffer) {
    while (true) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return last_os_error();
    }
}

// Has three outcomes besides an error: a positive count for data, 0 for the end of the stream and
// an empty optional for an expired deadline. Callers must not confuse the last two.
Result<std::optional<std::size_t>> receive_before(int fd, std::span<char> buffer,
                                                  Deadline deadline) {
    while (true) {
        // Tried before the clock is read, so data already queued is delivered even when the
        // deadline has passed.
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno != EAGAIN) return last_os_error();
        if (Clock::now() >= deadline) return std::optional<std::size_t>();
        auto ready = wait_ready(fd, POLLIN, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return std::optional<std::size_t>();
    }
}

Result<void> set_send_buffer(int fd, std::size_t bytes) {
    // The cap of 2^30 keeps the conversion to int from overflowing. The kernel applies limits of
    // its own, so the resulting size may differ from the one requested.
    const int size = static_cast<int>(std::min<std::size_t>(bytes, 1U << 30));
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) return last_os_error();
    return {};
}

Result<void> set_receive_buffer(int fd, std::size_t bytes) {
    const int size = static_cast<int>(std::min<std::size_t>(bytes, 1u << 30));
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) return last_os_error();
    return {};
}

// Sets the same limit for receiving and for sending; a blocking call that exceeds it fails with
// EAGAIN. Zero means no limit to the kernel, not an immediate return.
Result<void> set_timeouts(int fd, std::chrono::milliseconds each) {
    timeval limit{};
    limit.tv_sec = static_cast<time_t>(each.count() / 1000);
    // The part below one second in microseconds: 1500 ms gives tv_sec 1 and tv_usec 500000.
    limit.tv_usec = static_cast<suseconds_t>((each.count() % 1000) * 1000);
    for (int option : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0) {
            return last_os_error();
        }
    }
    return {};
}

Result<std::pair<UniqueFd, UniqueFd>> pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return last_os_error();
    return std::pair<UniqueFd, UniqueFd>(UniqueFd(fds[0]), UniqueFd(fds[1]));
}

// Makes a single attempt that never waits. The count may be less than the size of the input,
// leaving the rest to the caller, and an empty optional means the socket could take nothing now.
Result<std::optional<std::size_t>> send_now(int fd, std::span<const std::uint8_t> bytes) {
    while (true) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n >= 0) return std::optional<std::size_t>(static_cast<std::size_t>(n));
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<std::size_t>();
        return last_os_error();
    }
}

Result<std::vector<Readiness>> poll_ready(std::span<const int> fds, short events,
                                          std::optional<std::chrono::nanoseconds> timeout) {
    std::vector<PollEntry> entries;
    entries.reserve(fds.size());
    for (int fd : fds) entries.push_back(PollEntry{fd, events});
    return poll_ready(entries, timeout);
}

// The results stand in the order of the entries, one for each. No timeout waits until something
// happens, and a zero timeout only looks at the current state.
Result<std::vector<Readiness>> poll_ready(std::span<const PollEntry> wanted,
                                          std::optional<std::chrono::nanoseconds> timeout) {
    std::vector<pollfd> entries;
    entries.reserve(wanted.size());
    for (const PollEntry& w : wanted) entries.push_back(pollfd{w.fd, w.events, 0});
    const Deadline deadline = timeout ? Clock::now() + *timeout : Deadline::max();
    while (true) {
        timespec limit{};
        timespec* limit_at = nullptr;
        if (timeout) {
            const auto left = deadline - Clock::now();
            if (left.count() > 0) {
                const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
                limit.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
                limit.tv_nsec = static_cast<long>(ns % 1'000'000'000);
            }
            // A null pointer makes ppoll wait without limit, whereas a zero timespec makes it
            // return at once, so the two cases must stay distinct.
            limit_at = &limit;
        }
        const int ready = ::ppoll(entries.data(), entries.size(), limit_at, nullptr);
        if (ready >= 0) break;
        if (errno != EINTR) return last_os_error();
    }
    std::vector<Readiness> out;
    out.reserve(entries.size());
    for (const pollfd& e : entries) {
        // Data that arrives together with a hang-up is still ready, so the last bytes can be read:
        // POLLIN with POLLHUP is ready, POLLHUP alone is failed. POLLERR or POLLNVAL outweighs any
        // readiness.
        if ((e.revents & e.events) != 0 && (e.revents & (POLLERR | POLLNVAL)) == 0) {
            out.push_back(Readiness::ready);
        } else if ((e.revents & (POLLERR | POLLNVAL | POLLHUP)) != 0) {
            out.push_back(Readiness::failed);
        } else {
            out.push_back(Readiness::not_ready);
        }
    }
    return out;
}

// Ends the connection in both directions and wakes threads blocked on it, but leaves the
// descriptor open for its owner to close.
Result<void> shutdown_both(int fd) {
    if (::shutdown(fd, SHUT_RDWR) != 0) return last_os_error();
    return {};
}

}  // namespace pemu::platform::stream_socket
