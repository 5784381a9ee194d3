#pragma once
// Session files: the per-session files in the logs folder, the recovery
// folders in the sessions folder and the holders' child records. The
// registry deletes a removed session's files at once; whatever survives a
// crash is found by the start-up sweep. Only files named by a daemon
// session id ("s_" and 12 lower-case hexadecimal digits) are ever touched,
// and links are never followed.

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::engine {

class Registry;
template <typename T>
class NamedMutex;

// The suffixes of a session's files in the logs folder, in deletion order.
inline constexpr std::string_view session_log_suffixes[] = {
    ".bin",
    ".screen.plist",
    ".screen.plist.tmp",
    ".attention.sqlite",
    ".attention.sqlite-journal",
    ".attention.sqlite-wal",
    ".attention.sqlite-shm",
};

bool is_daemon_session_id(std::string_view name);

struct SweepLimits {
    std::chrono::seconds max_age{900};
    std::uint64_t max_entries = 200'000;
    bool dry_run = false;
};

struct SweepReport {
    std::chrono::nanoseconds elapsed{0};
    std::uint64_t files_removed = 0;
    std::uint64_t bytes_removed = 0;
    std::uint64_t recovery_dirs_removed = 0;
    std::uint64_t kept_referenced = 0;
    std::uint64_t kept_recent = 0;
    std::uint64_t ignored = 0;
    std::uint64_t failed = 0;
    bool truncated = false;
};

// Deletes the id's files in the logs folder; a missing one is fine. Every
// file is tried; the first other error comes back.
platform::Result<void> remove_log_files(const std::string& logs_dir, std::string_view id);
// Deletes the id's ".child" record in the holders folder (after
// `safe_directory`); a missing one is fine.
platform::Result<void> remove_holder_record(const std::string& holders_dir, std::string_view id);

// The daemon session ids that name a file of the folder with one of the
// suffixes (the first that matches).
std::set<std::string> ids_named_in(const std::string& dir,
                                   const std::vector<std::string_view>& suffixes);

SweepReport sweep_orphans(const std::string& logs_dir, const std::string* sessions_dir,
                          const std::set<std::string>& referenced, const SweepLimits& limits);
void sweep_holder_records(const std::string& holders_socket_dir,
                          const std::set<std::string>& referenced, const SweepLimits& limits,
                          SweepReport& report);
// The sweep of a daemon start; none when the state file was not loaded or
// the registry holds no record. The registry lock is held only while the
// referenced ids are collected.
std::optional<SweepReport> startup_sweep(NamedMutex<Registry>& registry, bool loaded,
                                         const std::string& logs_dir,
                                         const std::string& holders_dir,
                                         const std::string& bindings_dir,
                                         const SweepLimits& limits);

// The daemon's private folders for this home: never the home folder or one
// of its ancestors, only the outermost of nested ones.
std::vector<std::string> private_roots(const std::string& home);
// Makes every entry of the private roots owner-only, at most 50,000 entries
// in all; answers (visited, changed).
std::pair<std::uint64_t, std::uint64_t> tighten_private_roots(const std::string& home);

}  // namespace pemu::engine
