#pragma once

// Session worktrees: a separate checkout of the repository on a new branch,
// placed beside the repository's top-level folder as "<top>-<branch slug>",
// created on this machine or, through one fixed script, on an SSH host; their
// removal; and the reading of `git worktree list --porcelain`.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::proto {
struct HostEntry;
struct WorktreeInfo;
}  // namespace pemu::proto

namespace pemu::engine::remote {
class FixedScriptRunner;
}

namespace pemu::engine::git {

// One worktree of a repository; `branch` is without "refs/heads/".
struct WorktreeInfo {
    std::string path;
    std::optional<std::string> branch;
    bool bare = false;
    bool detached = false;
    bool prunable = false;

    friend bool operator==(const WorktreeInfo&, const WorktreeInfo&) = default;
};

// The same facts as the control protocol's record.
proto::WorktreeInfo to_wire(const WorktreeInfo& info);

// A worktree made on a host, with the physical path of the repository's top.
struct RemoteWorktree {
    WorktreeInfo worktree;
    std::string root;

    friend bool operator==(const RemoteWorktree&, const RemoteWorktree&) = default;
};

inline constexpr std::string_view worktree_name_message =
    "worktree branch, base and directory must be nonempty and contain no control characters or "
    "leading dash";

// The rule for branches, bases and remote folders: not empty, no leading "-",
// no control character (U+0000 to U+001F, U+007F to U+009F). Bytes that are
// not UTF-8 break it too. Kind invalid input.
platform::Result<void> check_worktree_name(std::string_view text);

// Creates a worktree of the repository holding `folder` on `branch` (a
// generated name when none), starting at `base` when given, else at the top
// checkout's HEAD. Names are checked before any git runs.
platform::Result<WorktreeInfo> create_worktree(const std::string& folder,
                                               const std::optional<std::string>& branch,
                                               const std::optional<std::string>& base);

// The same on a host: `folder` may be "~" or start with "~/". The values
// travel on the script's standard input, one a line.
platform::Result<RemoteWorktree> create_worktree_remote(remote::FixedScriptRunner& runner,
                                                        const proto::HostEntry& host,
                                                        std::string_view folder,
                                                        const std::optional<std::string>& branch,
                                                        const std::optional<std::string>& base);

// The creation script sent to hosts (it reads folder, branch, base and slug).
std::string_view create_worktree_script();

// The host's reply after its last marker: the worktree's path and the
// repository's top, both absolute.
struct WorktreeReply {
    std::string path;
    std::string root;
};
platform::Result<WorktreeReply> parse_worktree_reply(std::string_view out);

// `git worktree remove [--force] -- <path>` in `repository`.
platform::Result<void> remove_worktree(const std::string& repository, std::string_view path,
                                       bool force);

// The blocks of `git worktree list --porcelain`, in order.
std::vector<WorktreeInfo> parse_porcelain(std::string_view text);

// The branch as a folder-name part: lower-cased, ASCII letters and digits
// kept, every run of anything else one "-", no "-" at either end.
std::string branch_to_path_slug(std::string_view branch);

// "pemutal/<adjective>-<noun>-<4 hex digits>" from four random bytes.
std::string generated_branch_name();
// The name those four bytes give.
std::string branch_name_from(const std::array<std::uint8_t, 4>& bytes);

}  // namespace pemu::engine::git
