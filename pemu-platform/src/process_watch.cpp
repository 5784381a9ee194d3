#include "pemu/platform/process_watch.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "pemu/platform/local_socket.hpp"

namespace pemu::platform {

Result<UniqueFd> open_pidfd(pid_t pid) {
    // pidfds are close-on-exec from the start. Called through syscall():
    // the C library's header for it has no C++ linkage.
    UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (!fd) return last_os_error();
    return fd;
}

Result<bool> wait_pidfd(int pidfd, std::optional<std::chrono::milliseconds> timeout) {
    const auto deadline = timeout ? Clock::now() + *timeout : Clock::time_point::max();
    while (true) {
        int wait_ms = -1;
        if (timeout) {
            const auto left = deadline - Clock::now();
            wait_ms = left.count() > 0 ? poll_timeout_ms(left, true) : 0;
        }
        pollfd entry{pidfd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, wait_ms);
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return last_os_error();
    }
}

}  // namespace pemu::platform
