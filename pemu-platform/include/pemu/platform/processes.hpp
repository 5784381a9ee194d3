#pragma once

// Signals, waits and limits of processes: the calls a process holder makes on
// the processes it runs, each a thin wrapper that turns errno into an error
// value and retries interruptions where a wait is meant.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <vector>
#include <optional>
#include <thread>

#include "pemu/platform/error.hpp"

namespace pemu::platform::processes {

// kill(2); ESRCH is kind not found.
Result<void> send_signal(pid_t pid, int signal);
// kill(2) of the negative group id. A group id below 2 is refused (invalid
// input) and nothing is signalled: -1 would reach every process the caller
// may signal and 0 the caller's own group, which a stale or damaged record
// must never turn into.
Result<void> signal_group(pid_t pgid, int signal);

// Whether a process with this pid exists: kill(2) with signal 0, where one
// we may not signal (EPERM) exists too. A pid below 1 names no single
// process and never exists.
bool process_exists(pid_t pid) noexcept;

// Blocking waitpid, interruptions retried; the raw wait status.
Result<int> wait_for_child(pid_t pid);
// waitpid without waiting, interruptions retried: the raw wait status of a
// child that ended (now reaped), none while it runs.
Result<std::optional<int>> try_wait_child(pid_t pid);
// Whether the child has ended (exited, killed or dumped core) without reaping
// it; a pid that is not our child (ECHILD) counts as ended.
Result<bool> child_has_ended(pid_t pid);

// Makes the process the leader of a new session unless it leads one already.
void become_session_leader();
// SIG_IGN for the signal.
void ignore_signal(int signal);
// Opens /dev/null (read and write) on each of descriptors 0, 1 and 2 that is
// not open, so a later open never lands there and output meant for standard
// output never goes into some other file. Call before anything opens a file.
void open_missing_standard_descriptors();
// Installs a handler that does nothing, without SA_RESTART, so a blocking
// call of a thread that receives the signal fails with EINTR.
void install_interrupting_handler(int signal);
// pthread_kill of a running thread.
void interrupt_thread(std::thread::native_handle_type thread, int signal);
// Blocks the signals in the calling thread, and so in every thread it starts
// afterwards (call it before starting any), and hands each one that arrives
// to `on_signal` on a detached thread of its own. Children started with
// spawn_child get their signals back unblocked.
Result<void> watch_signals(std::vector<int> signals, std::function<void(int)> on_signal);
// Ends the process as the signal would have: the default action, unblocked,
// raised.
[[noreturn]] void end_by_signal(int signal);

struct FdLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
// The kernel's ceiling of open files per process (/proc/sys/fs/nr_open);
// none when it cannot be read.
std::optional<std::uint64_t> open_files_ceiling();
// Raises the soft limit of open files towards the ceiling (the hard limit,
// lowered to open_files_ceiling): the ceiling first, then 65536, 10240, 4096
// and 1024 (only values above the current soft limit and within the
// ceiling); the limits in force afterwards.
Result<FdLimits> raise_fd_limit();

// The calling process's own resource figures, for the health sampler; a
// figure that cannot be read is 0.
struct SelfUsage {
    std::uint64_t cpu_ms = 0;  // user plus system time, whole milliseconds of each
    std::uint64_t rss = 0;     // resident bytes
    std::uint64_t threads = 0;
    std::uint64_t fds = 0;  // open descriptors
    std::uint64_t fd_limit = 0;  // the soft limit
};
SelfUsage self_usage();
// Only the descriptor figures of `self_usage`: open descriptors and the soft
// limit, for a check before taking more.
struct DescriptorUse {
    std::uint64_t open = 0;
    std::uint64_t limit = 0;
};
DescriptorUse descriptor_use();
// The same of another process of this user (zero figures when unreadable).
DescriptorUse descriptor_use_of(pid_t pid);
// Only the CPU time of `self_usage`, for sampling it cheaply.
std::uint64_t self_cpu_ms();

}  // namespace pemu::platform::processes
