#pragma once
// The process guard: a second copy of the remote agent that makes sure an
// agent never outlives its Holder. It waits on a pipe whose only write end
// the Holder keeps and never writes to; when the pipe ends (the Holder
// closed it, or died in any way, SIGKILL included) it kills the agent's
// whole process group. It runs in a session of its own so that a signal to
// the Holder's group does not reach it.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "pemu/platform/child.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/remote/error.hpp"

namespace pemu::remote::holder {

class GuardHandle {
  public:
    // Starts "<own path> __process-guard <pid>" watching the agent's group.
    static Result<GuardHandle> spawn(const std::string& own_path, pid_t agent_pid);

    GuardHandle(GuardHandle&& other) noexcept;
    GuardHandle& operator=(GuardHandle&& other) noexcept;
    GuardHandle(const GuardHandle&) = delete;
    GuardHandle& operator=(const GuardHandle&) = delete;
    // Ends the guard: closes the pipe (the guard kills the group), gives it
    // one second to exit, then kills and reaps it.
    ~GuardHandle() { end(); }

    pid_t pid() const noexcept { return child_ ? child_->pid() : -1; }
    // Readable once the guard has died.
    int pidfd() const noexcept { return pidfd_.get(); }
    // Closes the pipe and the pidfd: the guard kills the group and exits.
    void release();
    // Blocks until the guard has exited; its raw wait status.
    Result<int> wait();
    // Without blocking: the raw wait status once the guard has exited.
    Result<std::optional<int>> try_wait();

  private:
    GuardHandle() = default;
    void end() noexcept;

    std::optional<platform::ChildProcess> child_;
    platform::UniqueFd input_;
    platform::UniqueFd pidfd_;
};

// The body of `__process-guard`: reads `input` to its end, ignoring what
// arrives, then SIGKILLs the process group `pid`.
Result<> run_process_guard(int input_fd, std::int64_t pid);

}  // namespace pemu::remote::holder
