/*
 * Brings the commits of a source worktree's branch into a target worktree by merge, squash or
 * cherry-pick. The checks come first and leave both trees alone; then one git command runs in the
 * target, with a matching undo command chosen beside it. When that command fails, the conflicting
 * paths are collected before the undo runs, and the outcome is returned as a result with
 * integrated set to false. Errors are kept for refused preconditions, git that could not be run,
 * failed queries and a failed squash commit.
 */
#include "pemu/engine/git/integrate.hpp"

#include <charconv>

#include "pemu/engine/git/git.hpp"
#include "pemu/engine/git/worktree.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::git {
namespace {

using platform::Error;
using platform::ErrorKind;

// Splits on newlines, drops one trailing carriage return per line and skips empty lines:
// "a\r\n\nb" gives "a" and "b". A last line without a newline is kept.
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!line.empty()) lines.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A failure becomes an empty value, so an integration that has already happened is not reported as
// an error just because its new head could not be read.
std::optional<std::string> head_of(const std::string& folder) {
    auto head = user_git({"rev-parse", "HEAD"}, folder);
    if (!head) return std::nullopt;
    return std::move(*head);
}

// Tracked changes only: an untracked file is no reason to refuse.
platform::Result<bool> has_tracked_changes(const std::string& folder) {
    auto status = user_git({"status", "--porcelain=v1", "--untracked-files=no"}, folder);
    if (!status) return std::unexpected(std::move(status.error()));
    return !status->empty();
}

// The whole text must be a number that fits: "3" gives 3, while "3x", an empty text or an overflow
// gives 0. It relies on user_git having trimmed git's trailing newline.
std::uint32_t count_of(std::string_view text) {
    std::uint32_t n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size()) return 0;
    return n;
}

}  // namespace

// A failed query also gives an empty list, so an empty result does not prove that nothing
// conflicts.
std::vector<std::string> unmerged_paths(const std::string& folder) {
    auto names = user_git({"diff", "--name-only", "--diff-filter=U"}, folder);
    if (!names) return {};
    return lines_of(*names);
}

platform::Result<proto::WorktreeIntegrateResult> integrate(
    const std::string& target, const std::string& source, const std::string& branch,
    proto::IntegrateStrategy strategy, const std::optional<std::string>& message) {
    if (!check_worktree_name(branch)) {
        return std::unexpected(
            Error::make(ErrorKind::invalid_input, std::string(no_integrable_branch_text)));
    }
    if (auto ok = user_git({"check-ref-format", "--branch", branch}, target); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    // Only commits travel to the target, so uncommitted work in the source would be left behind
    // unnoticed.
    auto source_dirty = has_tracked_changes(source);
    if (!source_dirty) return std::unexpected(std::move(source_dirty.error()));
    if (*source_dirty)
        return std::unexpected(Error::make(ErrorKind::other, std::string(source_dirty_text)));
    // The undo commands below discard what the attempt did to tracked files; starting without
    // tracked changes keeps the user's own edits out of that.
    auto target_dirty = has_tracked_changes(target);
    if (!target_dirty) return std::unexpected(std::move(target_dirty.error()));
    if (*target_dirty)
        return std::unexpected(Error::make(ErrorKind::other, std::string(target_dirty_text)));
    // With the branch checked out in the target, the range below would be empty and the call would
    // report success. The qualifier is needed because the parameter hides the function of the same
    // name.
    if (git::branch(target) == branch) {
        return std::unexpected(Error::make(ErrorKind::other, std::string(target_on_source_text)));
    }
    // Commits reachable from the branch but not from the target's HEAD: with the target at B and
    // the branch at B-C-D, the count is 2.
    const std::string range = "HEAD.." + branch;
    auto counted = user_git({"rev-list", "--count", range}, target);
    if (!counted) return std::unexpected(std::move(counted.error()));

    proto::WorktreeIntegrateResult result;
    // Also holds for the up-to-date return below; it is cleared only after the git command has
    // failed.
    result.integrated = true;
    result.source_branch = branch;
    result.target_cwd = platform::utf8::lossy(target);
    result.commits = count_of(*counted);
    if (result.commits == 0) {
        result.head = head_of(target);
        result.note = std::string(up_to_date_text);
        return result;
    }

    // Used by merge and squash; cherry-picked commits keep their own messages.
    const std::string text = message.value_or("Integrate " + branch);
    Args command;
    Args undo;
    switch (strategy) {
        case proto::IntegrateStrategy::merge:
            command = {"merge", "--no-ff", "-m", text, branch};
            undo = {"merge", "--abort"};
            break;
        case proto::IntegrateStrategy::squash:
            // A squash merge only stages its result and records no merge in progress, so "merge
            // --abort" has nothing to abort and "reset --merge" takes its place.
            command = {"merge", "--squash", branch};
            undo = {"reset", "--merge"};
            break;
        case proto::IntegrateStrategy::cherry_pick: {
            // Oldest first, so that each commit lands on the changes it builds on. Merge commits
            // are left out because cherry-pick refuses them unless told which parent to follow.
            auto picks = user_git({"rev-list", "--reverse", "--no-merges", range}, target);
            if (!picks) return std::unexpected(std::move(picks.error()));
            command = {"cherry-pick"};
            for (std::string& id : lines_of(*picks)) command.push_back(std::move(id));
            undo = {"cherry-pick", "--abort"};
            break;
        }
    }
    // Not user_git, since a non-zero exit is an expected outcome here and must reach the undo
    // below.
    auto ran = run_as_user(command, target);
    if (!ran) return std::unexpected(std::move(ran.error()));
    if (ran->succeeded()) {
        // The second half of a squash: the staged changes still need a commit of their own. If it
        // fails, the staging is reset and an error is returned.
        if (strategy == proto::IntegrateStrategy::squash) {
            auto committed = run_as_user({"commit", "-m", text}, target);
            if (!committed) {
                (void)run_as_user({"reset", "--merge"}, target);
                return std::unexpected(std::move(committed.error()));
            }
            if (!committed->succeeded()) {
                (void)run_as_user({"reset", "--merge"}, target);
                // "nothing to commit" is printed on standard output.
                std::string said(
                    platform::utf8::trim_white_space(platform::utf8::lossy(committed->err)));
                if (said.empty())
                    said = platform::utf8::trim_white_space(platform::utf8::lossy(committed->out));
                return std::unexpected(Error::make(ErrorKind::other, "git commit failed: " + said));
            }
        }
        result.head = head_of(target);
        return result;
    }
    // Read before the abort: afterwards git no longer knows what conflicted.
    result.conflicts = unmerged_paths(target);
    (void)run_as_user(undo, target);
    result.integrated = false;
    // No listed conflict means git failed for some other reason, so its own error text goes into
    // the note.
    if (!result.conflicts.empty()) {
        result.note = std::string(conflict_note_text);
    } else {
        result.note =
            "git " + command.front() + " failed and was aborted: " +
            std::string(platform::utf8::trim_white_space(platform::utf8::lossy(ran->err)));
    }
    return result;
}

}  // namespace pemu::engine::git
