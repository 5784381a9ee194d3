/*
 * Owns, duplicates and creates descriptors, with close-on-exec set on each one made here so that
 * it does not pass into programs started by exec.
 */
#include "pemu/platform/fd.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pemu::platform {

void UniqueFd::reset(int fd) noexcept {
    // Resetting to the descriptor already held must not close it, or the object would keep a dead
    // number.
    if (fd_ >= 0 && fd_ != fd) {
        // close() is never retried on Linux: the descriptor is gone even on EINTR.
        ::close(fd_);
    }
    fd_ = fd;
}

Result<UniqueFd> duplicate_fd(int fd) {
    int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return last_os_error();
    return UniqueFd(copy);
}

Result<UniqueFd> UniqueFd::duplicate() const { return duplicate_fd(fd_); }

Result<Pipe> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return last_os_error();
    // pipe2 puts the read end first and the write end second.
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Result<SocketPair> make_socket_pair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return last_os_error();
    return SocketPair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

}  // namespace pemu::platform
