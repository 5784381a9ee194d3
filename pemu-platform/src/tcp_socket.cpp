/*
 * Opens IPv4 TCP sockets that listen on or connect to the loopback address alone, so a listener
 * made here is not reachable from other machines. Each new socket is close-on-exec from its
 * creation, leaving no moment in which a child process could inherit it. UniqueFd owns it from
 * then on, so an early error return closes it.
 */
#include "pemu/platform/tcp_socket.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>

namespace pemu::platform::tcp_socket {

namespace {

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // The kernel expects both port and address in network byte order.
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

}  // namespace

Result<UniqueFd> listen_loopback(std::uint16_t port, int backlog) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return last_os_error();
    // A restarted daemon gets its port back although old connections of the
    // previous run are still in TIME_WAIT.
    const int on = 1;
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return last_os_error();
    }
    const sockaddr_in address = loopback(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return last_os_error();
    }
    if (::listen(fd.get(), backlog) != 0) return last_os_error();
    return fd;
}

// Needed after listening on port 0, where the kernel picks a free port and only the socket knows
// which.
Result<std::uint16_t> local_port(int fd) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return last_os_error();
    }
    // The family must be checked before sin_port is read: a Unix socket, for one, has other data
    // at that place.
    if (address.sin_family != AF_INET) {
        return fail(ErrorKind::invalid_input, "not an IPv4 socket");
    }
    return ntohs(address.sin_port);
}

Result<UniqueFd> connect_loopback(std::uint16_t port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return last_os_error();
    const sockaddr_in address = loopback(port);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINTR) return last_os_error();
    }
    return fd;
}

Result<void> set_no_delay(int fd) {
    const int on = 1;
    // Turns off Nagle's algorithm, so a small write is sent without waiting for earlier data to be
    // acknowledged.
    if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return last_os_error();
    return {};
}

}  // namespace pemu::platform::tcp_socket
