#pragma once

// Detached jobs: processes that must not be children of the daemon (the
// holder manager, agents the holder starts detached) run as per-user jobs of
// the job runner, which answers launchctl's verbs. This is the small toolkit
// over it: write a job description and submit it, ask for a job's state,
// remove jobs, sweep finished ones, and watch a job leader's exit.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::pty {

namespace detached {

using EnvList = std::vector<std::pair<std::string, std::string>>;

// The job runner run in place of "/bin/launchctl": PEMU_LAUNCHCTL when set
// and absolute, else "pemu-launchctl" beside the running program.
std::string launchctl_path();
// "gui/" and the real user id.
std::string domain();

// Runs the runner with `args` (standard input and output to the null
// device); status 0 is success, otherwise an error "launchctl <verb>: exit
// status: N <its standard error, trimmed>".
Result<void> launchctl(const std::vector<std::string>& args);

// The job description: an XML property list, two blanks per level.
std::string description(std::string_view label, const std::vector<std::string>& args,
                        const EnvList& env);

// Writes "<folder>/<label>.plist" (exclusive create, 0600), submits it, and
// removes it whatever happened; a file that was already there fails the
// call with EEXIST and is left alone.
Result<void> bootstrap_job(std::string_view label, const std::vector<std::string>& args,
                           const EnvList& env, const std::string& folder);
Result<void> bootout_job(std::string_view label);

struct JobStatus {
    bool known = false;
    std::string state;
    std::optional<std::int64_t> last_exit;
    std::optional<std::int64_t> runs;
    bool operator==(const JobStatus&) const = default;
};

// Never fails: a runner that cannot run or refuses means "not known".
JobStatus job_status(std::string_view label);
// The reading of a "print" answer.
JobStatus parse_print(std::string_view output);

// Boots out the caller's jobs whose label is the prefix and a hexadecimal
// creation time older than `min_age`, and that run no process.
void sweep_finished_jobs(std::string_view prefix, std::chrono::milliseconds min_age);
// The labels of a "list" answer that the sweep boots out at `now_ms`.
std::vector<std::string> finished_labels(std::string_view list_output, std::string_view prefix,
                                         std::chrono::milliseconds min_age, std::uint64_t now_ms);

// The current time in milliseconds since the epoch in lower-case hex.
std::string label_suffix();
std::string xml_escape(std::string_view text);

// ---- Agents started detached through an agent launcher ----
//
// The launcher runs as a job with "--exec-agent" and a one-time socket path;
// it calls back on that socket, proves who it is, receives the terminal's
// slave side and the request, and becomes the agent. We keep the master and
// watch the called-back process.

// The agent jobs' labels: this prefix and the attempt's nonce.
inline constexpr std::string_view agent_label_prefix = "dev.pemutal.agent.";
inline constexpr std::string_view exec_agent_flag = "--exec-agent";
inline constexpr std::string_view no_call_back = "the Agent helper did not call back";

// The format version of the request, sent with the slave descriptor.
inline constexpr unsigned char request_version = 0x01;
// The launcher's first replies, and the holder's go byte.
inline constexpr unsigned char reply_ready = 0x00;
inline constexpr unsigned char reply_failed = 0x01;
inline constexpr unsigned char go_byte = 0x01;

struct LauncherConfig {
    std::string launcher_path;
    std::string holders_folder;
};

struct SpawnFailure {
    Error error;
    // The launch itself failed or was under way: starting the agent another
    // way could run it twice. False when the detached road did not work.
    bool agent_failed = false;
};

// One attempt; blocks for at most about 10 s for the call-back and 10 s for
// each later read or write.
std::expected<Pty, SpawnFailure> spawn(const PtySpec& spec, const LauncherConfig& config);

// The request: version byte, body length, then argument vector, environment
// (name and value as two items) and working folder as counted lists of
// counted items; every number unsigned 32-bit little-endian.
std::string encode(const PtySpec& spec);

// Sends the first byte with the descriptor, then the rest.
Result<void> send_with_fd(int stream, std::string_view bytes, int fd);

// Four bytes in native order, as the error they number; the read's own error
// (or unexpected end) when four bytes cannot be had.
Error read_errno(int stream);

// The attempt's nonce: nanoseconds since the epoch exclusive-or the pid
// shifted left by 40 bits.
std::uint64_t nonce();
std::string hex(std::uint64_t value);

}  // namespace detached

// Runs "launchctl bootout" for its job when it goes, whatever the outcome.
class BootoutOnDrop {
  public:
    explicit BootoutOnDrop(std::string label) : label_(std::move(label)) {}
    BootoutOnDrop(BootoutOnDrop&& other) noexcept : label_(std::exchange(other.label_, {})) {}
    BootoutOnDrop& operator=(BootoutOnDrop&&) = delete;
    BootoutOnDrop(const BootoutOnDrop&) = delete;
    BootoutOnDrop& operator=(const BootoutOnDrop&) = delete;
    ~BootoutOnDrop();

  private:
    std::string label_;
};

// A descriptor that turns readable when the process ends (a pidfd), for
// processes that are not our children as well.
class ExitWatcher {
  public:
    static Result<UniqueFd> open(pid_t pid);
};

// The leader of a detached job. Its end is seen through a pidfd; as it is not
// our child, its status is the one the job runner's supervisor recorded
// (code 255 when there is no such record).
class DetachedLeader {
  public:
    static Result<DetachedLeader> watch(pid_t pid, std::string label);
    // With an exit watch opened before (while the process surely ran).
    static DetachedLeader with_watch(pid_t pid, std::string label, UniqueFd exit_watch);

    // Blocks until the leader has ended. One thread collects; the others wait
    // for it and see the same exit. When the watch fails, the pid is probed
    // every 250 ms until it is gone, and the exit is code 255.
    Result<Exit> wait();
    // Readable once the leader has ended; -1 when it had ended before.
    int exit_fd() const noexcept;

    // Waits for the exit: zero only looks, none waits without limit. None
    // when the time passed.
    Result<std::optional<Exit>> collect(std::optional<std::chrono::milliseconds> timeout);
    // The exit if the leader has ended, without blocking; the same exit on
    // every later call.
    Result<std::optional<Exit>> try_wait();
    pid_t pid() const noexcept { return pid_; }

  private:
    struct Watch;
    DetachedLeader(pid_t pid, std::string label, std::uint64_t start_ticks,
                   platform::UniqueFd pidfd);
    Result<std::optional<Exit>> wait_queue(std::optional<std::chrono::milliseconds> timeout);
    Exit recorded_exit() const;

    pid_t pid_;
    std::string label_;
    std::uint64_t start_ticks_;
    std::shared_ptr<Watch> watch_;
};

}  // namespace pemu::pty
