#pragma once

// Signals, waits and limits of processes: the calls a process holder makes on
// the processes it runs, each a thin wrapper that turns errno into an error
// value and retries interruptions where a wait is meant.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <thread>

#include "pemu/platform/error.hpp"

namespace pemu::platform::processes {

// kill(2); ESRCH is kind not found.
Result<void> send_signal(pid_t pid, int signal);
// kill(2) of the negative group id.
Result<void> signal_group(pid_t pgid, int signal);

// Blocking waitpid, interruptions retried; the raw wait status.
Result<int> wait_for_child(pid_t pid);
// Whether the child has ended (exited, killed or dumped core) without reaping
// it; a pid that is not our child (ECHILD) counts as ended.
Result<bool> child_has_ended(pid_t pid);

// Makes the process the leader of a new session unless it leads one already.
void become_session_leader();
// SIG_IGN for the signal.
void ignore_signal(int signal);
// Installs a handler that does nothing, without SA_RESTART, so a blocking
// call of a thread that receives the signal fails with EINTR.
void install_interrupting_handler(int signal);
// pthread_kill of a running thread.
void interrupt_thread(std::thread::native_handle_type thread, int signal);

struct FdLimits {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;
};
// Raises the soft limit of open files towards the hard limit: the hard limit
// first, then 65536, 10240, 4096 and 1024 (only values above the current soft
// limit); the limits in force afterwards.
Result<FdLimits> raise_fd_limit();

}  // namespace pemu::platform::processes
