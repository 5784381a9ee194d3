#include "pemu/platform/processes.hpp"

#include <pthread.h>
#include <signal.h>
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace pemu::platform::processes {

Result<void> send_signal(pid_t pid, int signal) {
    if (::kill(pid, signal) != 0) return last_os_error();
    return {};
}

Result<void> signal_group(pid_t pgid, int signal) {
    if (pgid < 2) return fail(ErrorKind::invalid_input, "not a process group: " + std::to_string(pgid));
    if (::kill(-pgid, signal) != 0) return last_os_error();
    return {};
}

bool process_exists(pid_t pid) noexcept {
    if (pid < 1) return false;
    return ::kill(pid, 0) == 0 || errno == EPERM;
}

Result<int> wait_for_child(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return last_os_error();
    }
    return status;
}

Result<std::optional<int>> try_wait_child(pid_t pid) {
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done > 0) return std::optional<int>(status);
        if (done == 0) return std::optional<int>();
        if (errno != EINTR) return last_os_error();
    }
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

Result<void> watch_signals(std::vector<int> signals, std::function<void(int)> on_signal) {
    sigset_t set;
    ::sigemptyset(&set);
    for (const int s : signals) ::sigaddset(&set, s);
    if (const int e = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); e != 0) return os_error(e);
    try {
        std::thread([set, on_signal = std::move(on_signal)] {
            for (;;) {
                int got = 0;
                if (::sigwait(&set, &got) == 0) on_signal(got);
            }
        }).detach();
    } catch (const std::system_error& e) {
        return os_error(e.code().value());
    }
    return {};
}

void end_by_signal(int signal) {
    struct sigaction action{};
    action.sa_handler = SIG_DFL;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
    sigset_t set;
    ::sigemptyset(&set);
    ::sigaddset(&set, signal);
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(signal);
    // A signal whose default is to go on (none that callers pass) still ends.
    std::_Exit(128 + signal);
}

void ignore_signal(int signal) {
    struct sigaction action{};
    action.sa_handler = SIG_IGN;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(signal, &action, nullptr);
}

void open_missing_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // open returns the lowest free number, which is this one: the lower
        // ones are open by now. Not close-on-exec: these are the standard
        // streams children inherit.
        const int opened = ::open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) ::close(opened);
    }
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

std::optional<std::uint64_t> open_files_ceiling() {
    FILE* file = std::fopen("/proc/sys/fs/nr_open", "re");
    if (file == nullptr) return std::nullopt;
    unsigned long long value = 0;
    const bool read = std::fscanf(file, "%llu", &value) == 1;
    std::fclose(file);
    if (!read || value == 0) return std::nullopt;
    return static_cast<std::uint64_t>(value);
}

Result<FdLimits> raise_fd_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return last_os_error();
    // The hard limit, lowered to what the kernel allows a process at all
    // (an unlimited hard limit cannot be reached), never below the soft one.
    rlim_t ceiling = limit.rlim_max;
    if (const auto system = open_files_ceiling(); system && *system < ceiling) {
        ceiling = static_cast<rlim_t>(*system);
    }
    if (limit.rlim_cur > ceiling) ceiling = limit.rlim_cur;
    std::array<rlim_t, 5> candidates{ceiling, 65536, 10240, 4096, 1024};
    std::sort(candidates.begin(), candidates.end(), std::greater<>());
    rlim_t previous = 0;
    for (const rlim_t candidate : candidates) {
        if (candidate == previous) continue;
        previous = candidate;
        if (candidate <= limit.rlim_cur || candidate > ceiling) continue;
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

std::uint64_t self_cpu_ms() {
    struct rusage usage {};
    if (::getrusage(RUSAGE_SELF, &usage) != 0) return 0;
    const auto ms = [](const timeval& t) {
        return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_usec) / 1000;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

namespace {

// "VmRSS:" (kB) and "Threads:" of /proc/self/status.
void read_status(SelfUsage& usage) {
    std::FILE* file = std::fopen("/proc/self/status", "re");
    if (file == nullptr) return;
    char line[256];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        unsigned long long value = 0;
        if (std::sscanf(line, "VmRSS: %llu kB", &value) == 1) usage.rss = value * 1024;
        if (std::sscanf(line, "Threads: %llu", &value) == 1) usage.threads = value;
    }
    std::fclose(file);
}

std::uint64_t entries_of(const char* folder) {
    DIR* dir = ::opendir(folder);
    if (dir == nullptr) return 0;
    std::uint64_t entries = 0;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string_view name(entry->d_name);
        if (name != "." && name != "..") ++entries;
    }
    ::closedir(dir);
    return entries;
}

// The listing's own descriptor is one of the entries, hence the minus one.
std::uint64_t open_descriptors() {
    const std::uint64_t entries = entries_of("/dev/fd");
    return entries == 0 ? 0 : entries - 1;
}

}  // namespace

DescriptorUse descriptor_use() {
    DescriptorUse use;
    use.open = open_descriptors();
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) use.limit = static_cast<std::uint64_t>(limit.rlim_cur);
    return use;
}

DescriptorUse descriptor_use_of(pid_t pid) {
    DescriptorUse use;
    struct rlimit limit {};
    if (pid <= 0 || ::prlimit(pid, RLIMIT_NOFILE, nullptr, &limit) != 0) return use;
    use.limit = static_cast<std::uint64_t>(limit.rlim_cur);
    use.open = entries_of(("/proc/" + std::to_string(pid) + "/fd").c_str());
    return use;
}

SelfUsage self_usage() {
    SelfUsage usage;
    usage.cpu_ms = self_cpu_ms();
    const DescriptorUse fds = descriptor_use();
    usage.fds = fds.open;
    usage.fd_limit = fds.limit;
    read_status(usage);
    return usage;
}

}  // namespace pemu::platform::processes
