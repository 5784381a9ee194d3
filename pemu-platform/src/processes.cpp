#include "pemu/platform/processes.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>

namespace pemu::platform::processes {

Result<void> send_signal(pid_t pid, int signal) {
    if (::kill(pid, signal) != 0) return last_os_error();
    return {};
}

Result<void> signal_group(pid_t pgid, int signal) {
    if (::kill(-pgid, signal) != 0) return last_os_error();
    return {};
}

Result<int> wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return last_os_error();
    }
    return status;
}

Result<bool> child_has_ended(pid_t pid) {
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        if (errno == ECHILD) return true;
        return last_os_error();
    }
    // WNOHANG with nothing to report leaves si_pid zero.
    if (info.si_pid == 0) return false;
    return info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
}

void become_session_leader() {
    if (::getsid(0) != ::getpid()) ::setsid();
}

void ignore_signal(int signal) {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

namespace {
void do_nothing(int) {}
}  // namespace

void install_interrupting_handler(int signal) {
    struct sigaction action{};
    action.sa_handler = do_nothing;
    ::sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the interrupted read returns EINTR
    ::sigaction(signal, &action, nullptr);
}

void interrupt_thread(std::thread::native_handle_type thread, int signal) {
    ::pthread_kill(thread, signal);
}

Result<FdLimits> raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return last_os_error();
    const rlim_t target = limit.rlim_max;
    const std::array<rlim_t, 5> candidates{target, 65536, 10240, 4096, 1024};
    for (const rlim_t candidate : candidates) {
        if (candidate <= limit.rlim_cur || candidate > target) continue;
        rlimit wanted = limit;
        wanted.rlim_cur = candidate;
        if (::setrlimit(RLIMIT_NOFILE, &wanted) == 0) {
            limit.rlim_cur = candidate;
            break;
        }
    }
    return FdLimits{static_cast<std::uint64_t>(limit.rlim_cur),
                    static_cast<std::uint64_t>(limit.rlim_max)};
}

}  // namespace pemu::platform::processes
