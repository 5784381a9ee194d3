#pragma once
// The one place that starts `ssh` (and `wsl.exe`) children: bounded one-shot
// runs with a time limit, and long-lived channels for a streaming protocol.
// Every child leads its own session, so a run past its limit ends with its
// whole process group.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/remote/failure.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::remote {

// The complete command line of one remote action; "wsl.exe" stays, any
// other program is replaced by the executor's.
struct CommandSpec {
    std::string program;
    std::vector<std::string> args;
    friend bool operator==(const CommandSpec&, const CommandSpec&) = default;
};
PEMU_RECORD(CommandSpec);

// What a finished command left behind.
struct CommandOutput {
    std::int32_t status = 0;  // the exit status, -1 for a child ended by a signal
    std::string out;
    std::string err;
    bool out_dropped = false;  // more than the bound was written and dropped
    bool err_dropped = false;
    int wait_status = 0;  // the raw wait status (a normal exit with `status` when not set otherwise)

    bool exited_with(int code) const;
};

// Standard error is kept up to this many bytes.
inline constexpr std::size_t stderr_bound = 64 * 1024;

// A long-lived child whose stdin and stdout carry a protocol. The owner
// closes the pipes and reaps the child; standard error lands in
// `diagnostics` once the child has closed it.
struct ProcessChannel {
    platform::ChildProcess child;
    platform::UniqueFd stdin_pipe;
    platform::UniqueFd stdout_pipe;
    struct Diagnostics {
        std::mutex lock;
        std::string bytes;
        bool complete = false;
    };
    std::shared_ptr<Diagnostics> diagnostics;
};

struct Drained {
    std::string bytes;
    bool truncated = false;
};

class ProcessExecutor {
  public:
    ProcessExecutor() = default;
    ProcessExecutor(std::string program, std::optional<std::string> askpass)
        : program_(std::move(program)), askpass_(std::move(askpass)) {}

    const std::string& program() const noexcept { return program_; }
    const std::optional<std::string>& askpass() const noexcept { return askpass_; }

    // The child command for a spec, not started.
    platform::ChildCommand command(const CommandSpec& spec) const;

    // One bounded run, run again once when ssh reports that its shared
    // connection went away. A non-zero status is not an error here.
    Result<CommandOutput> run(CommandSpec spec, std::string_view input, std::chrono::milliseconds limit,
                              std::size_t stdout_limit) const;
    // Exactly one child.
    Result<CommandOutput> run_once(const CommandSpec& spec, std::shared_ptr<const std::string> input,
                                   std::chrono::milliseconds limit, std::size_t stdout_limit) const;
    Result<ProcessChannel> open(CommandSpec spec) const;

  private:
    CommandSpec chosen(CommandSpec spec) const;
    std::string program_ = "ssh";
    std::optional<std::string> askpass_;
};

// The output when the command exited 0; otherwise an error that names the
// phase: ssh's own failure (exit 255) as its class, else the wait status and
// the standard error.
Result<CommandOutput> require_success(CommandOutput output, std::string_view phase);

// Reads to the end of the stream, keeping at most `bound` bytes.
platform::Result<Drained> drain_bounded(int fd, std::size_t bound);

// SIGKILL to the child's group, then to the child, which is reaped.
void terminate_process_group(platform::ChildProcess& child);

}  // namespace pemu::engine::remote
