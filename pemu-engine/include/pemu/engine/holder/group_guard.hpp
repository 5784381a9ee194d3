#pragma once

// The process-group guard: a small process of its own session that kills the
// agents of held sessions when the holder manager that started them dies
// without ending them. The manager tells it over a pipe which process groups
// to kill and which stopped processes to kill and resume; at the end of that
// input (an orderly finish, or the manager's death closing the pipe) the
// guard kills everything it was told about and exits.
//
// Lines on the guard's input, each ended by "\n":
//   "+<pgid>"  add a process group       "-<pgid>"  remove it
//   "s<pid>:<start>"  add a process sample (pid and start second)
//   "c<pid>:<start>"  remove it
// Numbers of 1 or less are refused, so neither every process nor process 1
// can ever be named. Anything else is ignored; the guard never answers.

#include <sys/types.h>

#include <compare>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/child.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine {

inline constexpr std::string_view group_guard_flag = "--group-guard";

// A process named for good enough: its pid and the second it started.
struct ProcessSample {
    pid_t pid = 0;
    std::int64_t start = 0;
    auto operator<=>(const ProcessSample&) const = default;
};

// The start second of a live process, as samples carry it; none when the
// process is gone.
std::optional<std::int64_t> process_start_seconds(pid_t pid);

// What the guard holds while it reads.
class GroupGuardState {
  public:
    // Applies one line (without its "\n"; a "\r" before it is also dropped).
    void apply(std::string_view line);
    // Ascending.
    std::vector<pid_t> groups() const { return {groups_.begin(), groups_.end()}; }
    const std::set<ProcessSample>& samples() const { return samples_; }

  private:
    std::set<pid_t> groups_;
    std::set<ProcessSample> samples_;
};

// How the clean-up reaches processes; the default is the system's.
struct GuardKiller {
    std::function<void(pid_t pgid)> kill_group;
    // Kill and resume one sampled process that is still the same process.
    std::function<void(const ProcessSample&)> kill_sample;
    static GuardKiller system();
};

// Kills the groups in ascending order, then every sample that is still the
// process it names.
void clean_up_group_guard(const GroupGuardState& state, const GuardKiller& killer);

// Reads lines from `fd` until its end (or a read error, or text that is not
// UTF-8), then cleans up.
void run_group_guard(int fd);
void run_group_guard(int fd, const GuardKiller& killer);

// The `--group-guard` mode of the holder program: hang-up, interrupt and
// terminate are ignored, standard input is read; the exit status.
int group_guard_main();

// The manager's side, shared by the manager and every session it hosts.
class GroupGuard {
  public:
    // Starts `executable --group-guard` in a session of its own, standard
    // input a pipe whose write end only this process holds, output and errors
    // discarded.
    static platform::Result<std::shared_ptr<GroupGuard>> spawn(const std::string& executable);

    GroupGuard(const GroupGuard&) = delete;
    GroupGuard& operator=(const GroupGuard&) = delete;
    ~GroupGuard();

    void register_group(pid_t pgid);
    void release(pid_t pgid);
    // One line per sample with the tag ('s' or 'c'), in one write.
    void send_all(char tag, const std::vector<ProcessSample>& samples);
    // Writes every byte or, on failure, closes the pipe for good: the guard
    // then cleans up, and later writes are dropped. Nothing reaches the caller.
    void write(std::string_view bytes);
    // Closes the pipe and waits for the guard to end.
    void finish();

    pid_t pid() const noexcept { return pid_; }
    bool open() const;

  private:
    GroupGuard(platform::ChildProcess child, platform::UniqueFd input);

    pid_t pid_ = -1;
    mutable std::mutex input_mutex_;  // "guard input"
    platform::UniqueFd input_;
    std::mutex child_mutex_;  // "guard child"; never held with "guard input"
    std::optional<platform::ChildProcess> child_;
};

}  // namespace pemu::engine
