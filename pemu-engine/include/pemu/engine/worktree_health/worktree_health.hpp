#pragma once
// The worktree-health area: for every worktree of every repository the
// daemon knows, whether it is safe to delete. A worktree that is merged,
// clean, unused and not special gets no protection label and is suggested
// for clean-up; every other one carries the one label that says why it must
// stay. The scan walks all repositories in two phases (placeholders first,
// then the checked rows); the clean-up re-inspects one worktree and removes
// it without force only when it is still exactly what the user confirmed.
// Every outside program (git, gh, du) runs bounded in time and output, and
// is always reaped.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/proto/methods/worktree_methods.hpp"
#include "pemu/proto/session/session_record.hpp"

namespace pemu::engine::worktree_health {

inline constexpr std::string_view checking_text = "Checking\u2026";
inline constexpr std::string_view paused_leaving_text =
    "Scan paused after leaving Worktrees. Refresh to continue.";
inline constexpr std::string_view paused_text = "Scan paused. Refresh to continue.";
inline constexpr std::string_view path_changed_text =
    "Worktree path changed; refresh before cleanup";
inline constexpr std::string_view unregistered_text =
    "Worktree is no longer registered in this repository";
inline constexpr std::string_view head_changed_text =
    "Worktree HEAD changed; refresh before cleanup";
inline constexpr std::string_view in_use_text = "Worktree is protected or has a session in use";

// One listed worktree; `reason` counts only when `is_protected`.
struct Tree {
    std::string path;
    std::string head;
    std::optional<std::string> branch;
    std::string reason;
    bool is_protected = false;

    friend bool operator==(const Tree&, const Tree&) = default;
};

// Folder -> the session that lives at or below it.
using SessionIndex = std::map<std::string, proto::SessionRecord, std::less<>>;

// Facts shared by every worktree of one repository.
struct RepoFacts {
    std::optional<std::string> default_branch;
    std::optional<json::Array> prs;
    std::set<std::string, std::less<>> merged_heads;
    const SessionIndex* sessions = nullptr;

    static RepoFacts make(const std::string& repo, std::optional<json::Array> prs,
                          const SessionIndex& sessions);
};

// Whether `inner` is `outer` or lies inside it, by whole components.
bool path_within(const std::string& inner, const std::string& outer);
// Whole days since the folder was created; -1 when that is unknown.
std::int64_t age_days(const std::string& folder);

// The program's standard output when it exits with status 0 within
// `limit_seconds` having printed at most 2 MiB; nothing otherwise.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& args,
                                  const std::string& folder, int limit_seconds);
// git with a 3 s limit; valid UTF-8 trimmed of white space, or nothing.
std::optional<std::string> git(const std::string& folder, const std::vector<std::string>& args);
// `gh pr list` as a JSON array (8 s), or nothing.
std::optional<json::Array> prs(const std::string& repo);
// The repository's worktrees with their built-in protections, or nothing.
std::optional<std::vector<Tree>> trees(const std::string& repo);
std::optional<std::vector<Tree>> parse_trees(std::string_view listing);
SessionIndex session_index(const std::vector<proto::SessionRecord>& sessions);
// One worktree's row; never fails.
proto::WorktreeOverviewEntry inspect_cached(const std::string& repo, const Tree& tree,
                                            const RepoFacts& facts, bool measure_disk);

// Receives a row (stage 0: discovery, 1: checked) or none (only "go on?");
// false stops the scan.
using Sink = std::function<bool(std::optional<proto::WorktreeOverviewEntry>, int stage)>;
// Nothing when the scan ran to its end, else why it stopped.
std::optional<std::string> scan(const std::vector<json::Value>& projects,
                                const std::vector<proto::SessionRecord>& sessions,
                                bool measure_disk, const Sink& sink);

platform::Result<Tree> cleanup_tree(const proto::WorktreeCleanupParams& request);
platform::Result<proto::WorktreeOverviewEntry> inspect_cleanup(
    const proto::WorktreeCleanupParams& request);
std::optional<proto::SessionRecord> local_session(const std::vector<proto::SessionRecord>& sessions,
                                                  const std::string& folder);
// Removes the worktree, without force, only when it still matches the
// inspection and nothing protects or uses it.
platform::Result<void> cleanup(const proto::WorktreeCleanupParams& request,
                               const proto::WorktreeOverviewEntry& inspection,
                               const std::vector<proto::SessionRecord>& sessions);

}  // namespace pemu::engine::worktree_health
