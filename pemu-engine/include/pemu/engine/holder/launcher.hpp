#pragma once

// Getting a held session into the one holder manager of the user: find the
// holder program, make sure exactly one manager runs (starting it when none
// answers), and hand it the session's launch description.
//
// The manager is started as a detached job of the job runner wherever that
// works, so it is never the daemon's child; when the runner refuses, or a job
// runs and ends without ever answering, the manager is started directly as a
// child in a session of its own, and a marker in the manager folder keeps the
// job road switched off for that very build of the holder program.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/engine/holder/manager_client.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine {

inline constexpr std::string_view holder_program_name = "pemu-holder";
inline constexpr std::string_view holder_path_variable = "PEMUTAL_HOLDER_PATH";
inline constexpr std::string_view agent_launcher_variable = "PEMUTAL_AGENT_LAUNCHER";
// Both job labels: this prefix and a number in lower-case hexadecimal.
inline constexpr std::string_view holder_label_prefix = "dev.pemutal.holders.";
inline constexpr std::string_view launchd_marker_name = "launchd-unavailable";
// Finished holder jobs older than this are removed from the runner.
inline constexpr std::chrono::seconds holder_job_sweep_age{120};

struct HolderLauncher {
    // PEMUTAL_HOLDER_PATH when it names an executable regular file, else
    // "pemu-holder" beside the running program (even when missing there),
    // else the bare name.
    static std::string default_executable_path();
    // The process id that holds the session: a live holder that already
    // holds it, or the one the manager gives for a new launch.
    static HolderResult<std::int32_t> launch(const std::string& holder_program,
                                             const HolderPaths& paths,
                                             const HolderLaunchSpec& spec);
};

// The launch lock: its own descriptor per call, so that threads of one
// process exclude each other as well as other processes.
class LaunchLock {
  public:
    // Opens (creating 0600) and waits for the exclusive lock.
    static HolderResult<LaunchLock> acquire(const std::string& path);
    // Unlocks and closes.
    ~LaunchLock();
    LaunchLock(LaunchLock&&) noexcept = default;
    LaunchLock& operator=(LaunchLock&&) noexcept = default;

  private:
    explicit LaunchLock(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    platform::UniqueFd fd_;
};

// How spawn_manager started the manager.
struct ManagerStart {
    enum class Road : std::uint8_t { launchd, spawned };
    Road road = Road::spawned;
    // Set on the job road: the relay's job and the manager's own job.
    std::string job_label;
    std::string manager_label;
};

// Starts the manager and waits until it answers; a job that ran and ended
// without answering is booted out and replaced by a direct start.
HolderResult<void> start_manager(const std::string& holder_program,
                                 const std::string& manager_folder,
                                 const HolderManagerClient& manager);
HolderResult<ManagerStart> spawn_manager(const std::string& holder_program,
                                         const std::string& manager_folder);

// True once the job road was found unusable in this process, or when the
// marker holds the holder program's current fingerprint.
bool launchd_unavailable(const std::string& manager_folder, const std::string& holder_program);
// Switches the job road off for this process and, through the marker, for
// this build of the holder program; failures are printed.
void mark_launchd_unavailable(const std::string& manager_folder,
                              const std::string& holder_program);
// The flag alone, as this process holds it.
bool launchd_manager_failed();

// The launcher of detached agents given to the manager: PEMUTAL_AGENT_LAUNCHER
// when set (none when empty, "0" or not executable), else the bundle's
// executable when the program sits in "Contents/Resources/bin".
std::optional<std::string> agent_launcher();
std::optional<std::string> bundle_executable_name(std::string_view info_plist);
// The trimmed text of the <string> that follows <key>KEY</key> in a
// property list; none when the key is missing or holds no string.
std::optional<std::string_view> plist_string(std::string_view info_plist, std::string_view key);
bool is_executable(const std::string& path);

// The parts of the above that tests check one by one.
namespace launcher_detail {
// Clears the flag of launchd_manager_failed (the marker file stays), for a
// process that hosts one holder folder after another, as a test program does.
void forget_launchd_manager_failure();

// "size mtime_s mtime_ns" of the program, links followed.
std::optional<std::string> fingerprint(const std::string& program);
// A label suffix read back as a hexadecimal number ("+" allowed); 0 when
// unreadable or wider than 64 bits.
std::uint64_t label_number(std::string_view suffix);
std::string label(std::uint64_t number);
// The manager's arguments after the program, without "--agent-launcher".
std::vector<std::string> manager_arguments(const std::string& manager_folder);
// The pass-through variables that are set, in their fixed order.
std::vector<std::pair<std::string, std::string>> job_environment();
// agent_launcher with its inputs given: the variable's value and the
// running program's canonical path.
std::optional<std::string> agent_launcher_for(const std::optional<std::string>& variable,
                                              const std::optional<std::string>& program);
// The sleep after failed attempt `attempt` (0-based) of the backoff.
std::chrono::microseconds backoff_sleep(unsigned attempt);
inline constexpr unsigned backoff_attempts = 250;
inline constexpr unsigned job_check_every = 25;

}  // namespace launcher_detail

}  // namespace pemu::engine
