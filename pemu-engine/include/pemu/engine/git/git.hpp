#pragma once

// The git area: every git command of the daemon runs through one of the
// runners here. `run` gives git a clean, fixed environment so that nothing of
// the user's (configuration, locale, editor, credential helpers) changes what
// it prints or does; it serves inspections and worktree bookkeeping.
// `run_as_user` keeps the user's environment for the commands that record
// history under the user's identity, only pinning the language and turning
// off every interactive step. Worktrees live in worktree.hpp, the
// working-tree diff in diff.hpp.
//
// No runner has a time limit: the calling thread waits for git to end.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/child_run.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine::git {

using Args = std::vector<std::string>;
// The exit status and every byte of both outputs.
using CapturedRun = platform::ChildRun;

// git in `folder`, with HOME = `folder` and nothing of the caller's
// environment. The whole standard output (lossy UTF-8, untrimmed), or
// "git <args> failed: <trimmed standard error>"; a start failure unchanged.
platform::Result<std::string> run(const Args& args, const std::string& folder);

// git from the daemon's PATH in the daemon's environment, with the language
// pinned to C and no terminal prompt or editor. Only a start failure is an
// error; the caller reads the exit status.
platform::Result<CapturedRun> run_as_user(const Args& args, const std::string& folder);

// `run_as_user` for a command whose trimmed standard output is the answer;
// a failed run is "git <subcommand> failed: <trimmed standard error>".
platform::Result<std::string> user_git(const Args& args, const std::string& folder);

// The git folder of the checkout holding `path`: the nearest ".git" walking
// up, or the folder a ".git" file points to with "gitdir: ".
std::optional<std::filesystem::path> git_dir(const std::filesystem::path& path);

// The checkout's current branch read from its HEAD file, or the first eight
// characters of a detached HEAD; nothing when there is no checkout.
std::optional<std::string> branch(const std::filesystem::path& path);

// The error of a git script on a host that ended with a non-zero status: its
// trimmed standard error, or a text saying the folder is no repository.
platform::Error diff_failure(std::string_view stderr_bytes);

}  // namespace pemu::engine::git
