/*
 * Finds session files on disk that nothing refers to any more and deletes them, and runs
 * tighten_tree over the application's own folders. Ownership is read from names: a file counts as
 * a session's only when a well-formed id stands before a known suffix. startup_sweep gathers the
 * ids in use from the registry, the holders folder and the bindings folder, then hands that set to
 * sweep_orphans and sweep_holder_records, which fill one SweepReport. The set has to be complete
 * before the first sweep, since an old entry missing from it is deleted.
 */
#include "pemu/engine/registry/session_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/proto/files/recovery.hpp"

namespace pemu::engine {

namespace {

using Clock = std::chrono::system_clock;

// Entries one tighten_private_roots call may examine, shared by all roots rather than granted to
// each.
constexpr std::uint64_t tighten_budget = 50'000;

// The names of a folder, or none when it cannot be read.
std::vector<std::string> entries_of(const std::string& dir) {
    std::vector<std::string> names;
    DIR* handle = ::opendir(dir.c_str());
    if (handle == nullptr) return names;
    while (const dirent* entry = ::readdir(handle)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    ::closedir(handle);
    return names;
}

enum class Age { recent, old };

// Young, undated and future entries are all kept as recent.
Age age_of(const platform::files::Facts& st, Clock::time_point now, std::chrono::seconds max_age) {
    const auto mtime = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.modified_s) + std::chrono::nanoseconds(st.modified_ns)));
    // The limit itself counts as old: with a max_age of 3600 s, a file 3599 s old is kept and one
    // of exactly 3600 s may go.
    if (mtime > now || now - mtime < max_age) return Age::recent;
    return Age::old;
}

// Deletes one file of a sweep and counts the outcome.
void delete_counted(const std::string& path, const platform::files::Facts& st, bool dry_run,
                    SweepReport& report) {
    // A dry run skips the unlink and falls through to the counters, so it reports what a real run
    // would remove.
    if (!dry_run && ::unlink(path.c_str()) != 0) {
        // A file that vanished since it was listed counts neither as removed nor as failed.
        if (errno != ENOENT) ++report.failed;
        return;
    }
    ++report.files_removed;
    report.bytes_removed += st.size;
}

bool has_suffix_of_session(std::string_view name) {
    // A bare id of 14 characters is refused too: without a suffix it is no log file.
    if (name.size() <= 14 || !is_daemon_session_id(name.substr(0, 14))) return false;
    const std::string_view rest = name.substr(14);
    return std::ranges::find(session_log_suffixes, rest) != std::end(session_log_suffixes);
}

// An absent file is success, so a removal can be repeated.
platform::Result<void> remove_if_present(const std::string& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return {};
    return platform::last_os_error();
}

// Compares text only, so both paths must come without a trailing slash. The added slash keeps
// "/a/bc" out of "/a/b"; for "/" none is added, as "//" would match no ordinary path.
bool is_inside_or_same(const std::string& inner, const std::string& outer) {
    if (inner == outer) return true;
    const std::string prefix = outer == "/" ? outer : outer + "/";
    return inner.starts_with(prefix);
}

}  // namespace

// "s_" and 12 lowercase hex digits, such as "s_0123456789ab". Neither '/' nor '.' can pass, so an
// accepted name joined to a folder stays directly inside it.
bool is_daemon_session_id(std::string_view name) {
    if (name.size() != 14 || !name.starts_with("s_")) return false;
    return std::ranges::all_of(
        name.substr(2), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

platform::Result<void> remove_log_files(const std::string& logs_dir, std::string_view id) {
    // An id that is not ours could name anything once joined to a path.
    if (!is_daemon_session_id(id)) return {};
    platform::Result<void> first = {};
    for (const std::string_view suffix : session_log_suffixes) {
        auto removed = remove_if_present(logs_dir + "/" + std::string(id) + std::string(suffix));
        // The loop goes on after a failure so that the other files still get removed; only the
        // first error is kept for the caller.
        if (!removed && first) first = removed;
    }
    return first;
}

platform::Result<void> remove_holder_record(const std::string& holders_dir, std::string_view id) {
    if (!is_daemon_session_id(id)) return {};
    return remove_if_present(safe_directory(holders_dir) + "/" + std::string(id) + ".child");
}

std::set<std::string> ids_named_in(const std::string& dir,
                                   const std::vector<std::string_view>& suffixes) {
    std::set<std::string> ids;
    for (const std::string& name : entries_of(dir)) {
        for (const std::string_view suffix : suffixes) {
            if (!name.ends_with(suffix)) continue;
            const std::string_view id =
                std::string_view(name).substr(0, name.size() - suffix.size());
            if (is_daemon_session_id(id)) ids.emplace(id);
            // The first matching suffix decides, even when what stands before it is no session id.
            break;
        }
    }
    return ids;
}

SweepReport sweep_orphans(const std::string& logs_dir, const std::string* sessions_dir,
                          const std::set<std::string>& referenced, const SweepLimits& limits) {
    const auto started = std::chrono::steady_clock::now();
    const Clock::time_point now = Clock::now();
    SweepReport report;
    // One budget covers both folders, and each name costs one, ignored names included. With
    // max_entries 100 and 70 names in the logs folder, 30 are left for the sessions folder.
    std::uint64_t budget = limits.max_entries;
    auto spend = [&]() {
        if (budget == 0) {
            report.truncated = true;
            return false;
        }
        --budget;
        return true;
    };

    for (const std::string& name : entries_of(logs_dir)) {
        if (!spend()) break;
        if (!has_suffix_of_session(name)) {
            ++report.ignored;
            continue;
        }
        const std::string path = logs_dir + "/" + name;
        // A symbolic link is judged as itself, not by its target, so it ends up among the ignored.
        auto facts = platform::files::facts_no_follow(path);
        if (!facts) continue;
        const auto& st = *facts;
        if (!st.regular) {
            ++report.ignored;
            continue;
        }
        // Reference comes before age: a file of a referenced session stays however old it is.
        if (referenced.contains(name.substr(0, 14))) {
            ++report.kept_referenced;
        } else if (age_of(st, now, limits.max_age) == Age::recent) {
            ++report.kept_recent;
        } else {
            delete_counted(path, st, limits.dry_run, report);
        }
    }

    if (sessions_dir != nullptr && !report.truncated) {
        for (const std::string& name : entries_of(*sessions_dir)) {
            if (!spend()) break;
            if (!is_daemon_session_id(name)) {
                ++report.ignored;
                continue;
            }
            const std::string path = *sessions_dir + "/" + name;
            auto facts = platform::files::facts_no_follow(path);
            if (!facts) continue;
            const auto& st = *facts;
            if (!st.directory) {
                ++report.ignored;
                continue;
            }
            if (referenced.contains(name)) {
                ++report.kept_referenced;
            } else if (age_of(st, now, limits.max_age) == Age::recent) {
                ++report.kept_recent;
            } else if (limits.dry_run) {
                ++report.recovery_dirs_removed;
            } else if (proto::SessionRecoveryStore(path).remove_owned_files()) {
                ++report.recovery_dirs_removed;
            } else {
                ++report.failed;
            }
        }
    }
    report.elapsed = std::chrono::steady_clock::now() - started;
    return report;
}

void sweep_holder_records(const std::string& holders_socket_dir,
                          const std::set<std::string>& referenced, const SweepLimits& limits,
                          SweepReport& report) {
    const Clock::time_point now = Clock::now();
    // Starts from the full limit again, not from what sweep_orphans left over, so a truncated
    // first sweep does not stop this one.
    std::uint64_t budget = limits.max_entries;
    constexpr std::string_view suffix = ".child";
    for (const std::string& name : entries_of(holders_socket_dir)) {
        if (budget == 0) {
            report.truncated = true;
            break;
        }
        --budget;
        // Other names are passed over without counting as ignored, since sockets and pid files
        // share this folder; they still use up budget.
        if (!name.ends_with(suffix)) continue;
        const std::string id = name.substr(0, name.size() - suffix.size());
        if (!is_daemon_session_id(id)) continue;
        const std::string path = holders_socket_dir + "/" + name;
        auto facts = platform::files::facts_no_follow(path);
        if (!facts) continue;
        const auto& st = *facts;
        if (!st.regular) {
            ++report.ignored;
        } else if (referenced.contains(id)) {
            ++report.kept_referenced;
        } else if (age_of(st, now, limits.max_age) == Age::recent) {
            ++report.kept_recent;
        } else {
            delete_counted(path, st, limits.dry_run, report);
        }
    }
}

std::optional<SweepReport> startup_sweep(NamedMutex<Registry>& registry, bool loaded,
                                         const std::string& logs_dir,
                                         const std::string& holders_dir,
                                         const std::string& bindings_dir,
                                         const SweepLimits& limits) {
    // Without loaded records nothing would look referenced and every old file would pass for an
    // orphan. An empty registry or a poisoned lock ends the sweep below for the same reason.
    if (!loaded) return std::nullopt;
    std::set<std::string> referenced;
    std::string sessions_dir;
    {
        // The lock is held only while the ids and the path are copied, not during the disk work.
        // Files of a session created afterwards are not in the set and are kept by their recent
        // age alone.
        auto guard = registry.lock_unless_poisoned();
        if (!guard || (*guard)->records().empty()) return std::nullopt;
        referenced = (*guard)->referenced_session_ids();
        sessions_dir = (*guard)->sessions_dir();
    }
    const std::string holders = safe_directory(holders_dir);
    // A socket, pid file or binding protects its session even when no record names it. ".child" is
    // left out on purpose: otherwise each holder record would keep itself.
    referenced.merge(ids_named_in(holders, {".sock", ".pid"}));
    referenced.merge(ids_named_in(bindings_dir, {".json"}));
    SweepReport report = sweep_orphans(logs_dir, &sessions_dir, referenced, limits);
    const auto started = std::chrono::steady_clock::now();
    sweep_holder_records(holders, referenced, limits, report);
    // sweep_holder_records does not time itself, so its share is added here.
    report.elapsed += std::chrono::steady_clock::now() - started;
    return report;
}

std::vector<std::string> private_roots(const std::string& home) {
    const std::filesystem::path home_path(home);
    const proto::PemutalPaths layout = proto::paths::layout(home_path);
    std::vector<std::string> candidates = {
        layout.app_support.string(), layout.state_dir.string(),
        layout.config_dir.string(),  layout.runtime_dir.string(),
        layout.cache_dir.string(),   proto::paths::prefs_file(home_path).parent_path().string(),
    };
    // Trailing slashes go, because is_inside_or_same compares text; the size check keeps "/" from
    // becoming empty.
    std::string home_text = home;
    while (home_text.size() > 1 && home_text.ends_with('/')) home_text.pop_back();
    std::vector<std::string> roots;
    for (std::string root : candidates) {
        while (root.size() > 1 && root.ends_with('/')) root.pop_back();
        if (root.empty() || root.front() != '/') continue;
        // Never the home folder, nor anything that holds it.
        if (is_inside_or_same(home_text, root)) continue;
        roots.push_back(std::move(root));
    }
    // Sorting puts a folder before everything inside it, so one pass finds the outermost ones.
    std::ranges::sort(roots);
    roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
    std::vector<std::string> outermost;
    for (const std::string& root : roots) {
        // All kept roots are checked, not just the last: "/a", "/a-b", "/a/c" sort in this order,
        // and "/a/c" lies in the first.
        const bool nested = std::ranges::any_of(
            outermost, [&](const std::string& kept) { return is_inside_or_same(root, kept); });
        if (!nested) outermost.push_back(root);
    }
    return outermost;
}

std::pair<std::uint64_t, std::uint64_t> tighten_private_roots(const std::string& home) {
    std::uint64_t visited = 0;
    std::uint64_t changed = 0;
    for (const std::string& root : private_roots(home)) {
        // The count may pass the limit, and an unsigned subtraction would then wrap to a huge
        // budget. After 49,990 entries the next root gets 10; after 50,000 or more it gets 0.
        const std::uint64_t budget = visited >= tighten_budget ? 0 : tighten_budget - visited;
        const auto counts = platform::private_files::tighten_tree(root, budget);
        visited += counts.examined;
        changed += counts.changed;
    }
    return {visited, changed};
}

}  // namespace pemu::engine
