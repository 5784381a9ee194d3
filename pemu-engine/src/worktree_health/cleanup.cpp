// The confirmed clean-up of one worktree: inspected afresh, checked again
// against the live repository and the sessions, and removed without force.

#include <filesystem>

#include "pemu/engine/git/worktree.hpp"
#include "pemu/engine/worktree_health/worktree_health.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::engine::worktree_health {

namespace {

namespace fs = std::filesystem;
using platform::Error;
using platform::ErrorKind;

std::unexpected<Error> refuse(std::string_view text) {
    return std::unexpected(Error::make(ErrorKind::other, std::string(text)));
}

}  // namespace

// Resolves the request to a worktree that git lists at this moment. `inspect_cleanup` and
// `cleanup` both go through it, so the path is resolved again for the removal.
platform::Result<Tree> cleanup_tree(const proto::WorktreeCleanupParams& request) {
    auto canonical = platform::canonical_path(request.worktree_path);
    if (!canonical) return std::unexpected(std::move(canonical.error()));
    // The requested path must already be in canonical form. If a folder on the way has become a
    // symbolic link, the two differ and the request is refused.
    if (fs::path(*canonical) != fs::path(request.worktree_path)) return refuse(path_changed_text);
    auto listed = trees(request.repo_path);
    // A listing that failed ends in the same refusal as a path that is not listed.
    if (listed) {
        for (Tree& tree : *listed) {
            if (fs::path(tree.path) == fs::path(*canonical)) return std::move(tree);
        }
    }
    return refuse(unregistered_text);
}

platform::Result<proto::WorktreeOverviewEntry> inspect_cleanup(
    const proto::WorktreeCleanupParams& request) {
    auto tree = cleanup_tree(request);
    if (!tree) return std::unexpected(std::move(tree.error()));
    // Sessions are checked by the removal, under the registry's lock.
    const SessionIndex none;
    const RepoFacts facts = RepoFacts::make(request.repo_path, prs(request.repo_path), none);
    // The final false skips the disk measurement.
    return inspect_cached(request.repo_path, *tree, facts, false);
}

// Prefers a session that has not exited; without one it returns the last exited match in list
// order. Records with a `host` are passed over.
std::optional<proto::SessionRecord> local_session(const std::vector<proto::SessionRecord>& sessions,
                                                  const std::string& folder) {
    std::optional<proto::SessionRecord> live;
    std::optional<proto::SessionRecord> last;
    for (const proto::SessionRecord& record : sessions) {
        if (record.host) continue;
        bool inside = false;
        for (const std::optional<std::string>& candidate :
             {std::optional<std::string>(record.cwd), record.worktree_path}) {
            if (!candidate) continue;
            // A folder that cannot be resolved, for instance because it is gone, is compared by
            // its recorded text.
            auto canonical = platform::canonical_path(*candidate);
            if (path_within(canonical ? *canonical : *candidate, folder)) inside = true;
        }
        if (!inside) continue;
        last = record;
        if (record.status.which != proto::SessionStatus::Case::exited) live = record;
    }
    return live ? live : last;
}

// Expects the entry from an earlier `inspect_cleanup` and lists the worktree again, so a change
// between the two steps leads to a refusal.
platform::Result<void> cleanup(const proto::WorktreeCleanupParams& request,
                               const proto::WorktreeOverviewEntry& inspection,
                               const std::vector<proto::SessionRecord>& sessions) {
    auto tree = cleanup_tree(request);
    if (!tree) return std::unexpected(std::move(tree.error()));
    if (tree->branch != inspection.branch) return refuse(head_changed_text);
    // Three heads must agree: the one the request names, the one git lists now and the one that
    // was inspected. An empty expected head is refused too, so a caller cannot leave the check
    // out.
    if (request.expected_head.empty() || request.expected_head != tree->head ||
        !inspection.health.head || request.expected_head != *inspection.health.head) {
        return refuse(head_changed_text);
    }
    if (inspection.health.protection) return refuse(*inspection.health.protection);
    if (tree->is_protected) return refuse(in_use_text);
    // The inspection ran with an empty session index, so this is where a running session blocks
    // the removal, including one that works in a subfolder.
    if (auto session = local_session(sessions, tree->path);
        session && session->status.which != proto::SessionStatus::Case::exited) {
        return refuse(in_use_text);
    }
    return git::remove_worktree(request.repo_path, request.worktree_path, false);
}

}  // namespace pemu::engine::worktree_health
