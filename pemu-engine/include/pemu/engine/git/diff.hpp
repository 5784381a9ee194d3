#pragma once

// One patch of everything a session changed: its commits since it left the
// default branch (or nothing but the uncommitted work, against HEAD), staged
// and unstaged edits, and untracked files as diffs from /dev/null. One fixed
// script computes it on this machine and on SSH hosts alike; its reply is
// marked and the patch is cut one byte past the 2 MiB the result holds, so a
// cut patch can be told from one of exactly 2 MiB.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"

namespace pemu::proto {
struct HostEntry;
}

namespace pemu::engine::remote {
class FixedScriptRunner;
}

namespace pemu::engine::git {

inline constexpr std::size_t max_patch_bytes = 2 * 1024 * 1024;
inline constexpr std::size_t remote_diff_cap = max_patch_bytes + 16 * 1024;

// The script's standard input: the folder and the comparison, a line each.
// A folder that cannot travel as one line is refused.
platform::Result<std::string> working_diff_input(std::string_view folder,
                                                 std::optional<proto::SessionDiffBase> comparison);

// The diff script (reads the folder and the comparison from standard input).
std::string_view working_diff_script();

// The diff of the checkout holding `folder`, computed with /bin/sh.
platform::Result<proto::SessionReadDiffResult> working_diff(
    const std::string& folder, std::optional<proto::SessionDiffBase> comparison);

// The same on a host; `folder` may be "~" or start with "~/".
platform::Result<proto::SessionReadDiffResult> working_diff_remote(
    remote::FixedScriptRunner& runner, const proto::HostEntry& host, std::string_view folder,
    std::optional<proto::SessionDiffBase> comparison);

// The script's standard output: the first marker, the top folder, the base
// reference, then the patch (at most 2 MiB kept, the rest only flagged).
platform::Result<proto::SessionReadDiffResult> parse_working_diff(std::string_view out);

}  // namespace pemu::engine::git
