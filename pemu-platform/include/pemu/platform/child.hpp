#pragma once

// Child processes for helpers and tools (not for programs on a terminal): the
// command is prepared whole before anything is started.

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

enum class Stdio { inherit, null, pipe };

struct ChildCommand {
    std::string program;            // a path, or a bare name looked up in the parent's PATH
    std::vector<std::string> args;  // after the program name
    // The child's whole environment; none inherits the parent's.
    std::optional<std::vector<std::pair<std::string, std::string>>> env;
    std::optional<std::string> cwd;
    Stdio stdin_mode = Stdio::inherit;
    Stdio stdout_mode = Stdio::inherit;
    Stdio stderr_mode = Stdio::inherit;
    // When set, the child's standard error is a copy of this open descriptor
    // (a log file, say) whatever `stderr_mode` says; the parent keeps its own.
    std::optional<int> stderr_fd;
    // A session and process group of its own (setsid), so that nothing sent
    // to the parent's group or terminal reaches the child; a failed setsid
    // fails the start.
    bool new_session = false;
    // A process group of its own (the child leads it), so that the whole
    // group, grandchildren too, can be signalled at once; the child stays in
    // the caller's session and keeps its terminal.
    bool new_process_group = false;
};

// A started child. Dropping it closes its pipes and neither signals nor waits.
class ChildProcess {
  public:
    ChildProcess() = default;
    ChildProcess(ChildProcess&&) noexcept = default;
    ChildProcess& operator=(ChildProcess&&) noexcept = default;

    pid_t pid() const noexcept { return pid_; }
    UniqueFd& stdin_pipe() noexcept { return stdin_; }
    UniqueFd& stdout_pipe() noexcept { return stdout_; }
    UniqueFd& stderr_pipe() noexcept { return stderr_; }

    // The raw wait status once the child has ended (collected once, kept).
    Result<std::optional<int>> try_wait();
    Result<int> wait();
    // Sends a signal unless the child was already collected.
    Result<void> kill(int signal);
    bool exited() const noexcept { return status_.has_value(); }

  private:
    friend Result<ChildProcess> spawn_child(const ChildCommand& command);
    pid_t pid_ = -1;
    std::optional<int> status_;
    UniqueFd stdin_;
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// Starts the command with every signal at its default and unblocked, and no
// descriptor but 0 to 2 inherited.
Result<ChildProcess> spawn_child(const ChildCommand& command);

// Replaces the running program with `program` (argument 0 is the program,
// then `args`), keeping the process, its environment and its standard
// streams; returns only the error of a replacement that failed.
Result<void> replace_image(const std::string& program, const std::vector<std::string>& args);

// A raw wait status as people read it: "exit status: N", or "signal: N"
// with the signal's name in parentheses when it has one.
std::string describe_wait_status(int status);

namespace child {
inline Result<ChildProcess> spawn(const ChildCommand& command) { return spawn_child(command); }
}  // namespace child

}  // namespace pemu::platform
