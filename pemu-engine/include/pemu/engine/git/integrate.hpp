#pragma once

// Bringing one checkout's branch into another checkout of the same
// repository: a merge commit, one squash commit or the branch's commits
// picked one by one. Both sides must be free of uncommitted tracked changes,
// and a stopped attempt is undone before the answer, so the target is either
// as it was or carries the new commits, never half-merged. Commits are made
// with the user's identity (`run_as_user`).

#include <optional>
#include <string>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/proto/methods/worktree_methods.hpp"

namespace pemu::engine::git {

inline constexpr std::string_view no_integrable_branch_text =
    "the source session has no integrable branch";
inline constexpr std::string_view source_dirty_text =
    "the source session has uncommitted changes; ask its Agent to commit before integrating";
inline constexpr std::string_view target_dirty_text =
    "the target checkout has uncommitted changes; commit or stash them before integrating";
inline constexpr std::string_view target_on_source_text =
    "the target is already on the source branch";
inline constexpr std::string_view up_to_date_text = "already up to date";
inline constexpr std::string_view conflict_note_text =
    "conflicts; nothing was changed. Resolve in the source branch (for example rebase it onto the "
    "target) and retry";

// The paths git reports as unmerged in the checkout; empty on any failure.
std::vector<std::string> unmerged_paths(const std::string& folder);

// An error means nothing was changed (or a failed squash commit was rolled
// back); `integrated` false means an attempt stopped and was aborted.
platform::Result<proto::WorktreeIntegrateResult> integrate(
    const std::string& target, const std::string& source, const std::string& branch,
    proto::IntegrateStrategy strategy, const std::optional<std::string>& message);

}  // namespace pemu::engine::git
