/*
 * Produces a session folder's git patch by feeding one shell script to a shell, either in a local
 * child process or through a remote runner. Both paths encode the request with working_diff_input,
 * run the same script and hand its standard output to parse_working_diff, so local and remote
 * replies share one format. The marker, the NUL-ended fields and status 66 are written once in the
 * script and again in the C++ around it; a change to one side has to be made on the other.
 */
#include "pemu/engine/git/diff.hpp"

#include <chrono>

#include "pemu/engine/git/git.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::git {
namespace {

using platform::ErrorKind;

// The length is given because the marker contains a NUL: 11 visible characters plus the NUL make
// 12. Built from the bare literal, the view would stop before the NUL, and the parser would then
// take that NUL for the end of an empty root.
constexpr std::string_view diff_marker{"PEMU_GIT_V1\0", 12};
constexpr std::chrono::seconds remote_diff_time_limit{30};
// The script's exit status when the session's folder is gone (a removed
// worktree, say); the script text below spells the same number.
constexpr int folder_gone_status = 66;

std::unexpected<platform::Error> folder_gone(std::string_view folder) {
    return platform::fail(ErrorKind::not_found,
                          "session folder " + platform::utf8::lossy(folder) + " no longer exists");
}

}  // namespace

// Encodes the request as the two lines the script reads, folder first: "/w" with head becomes
// "/w\nhead\n". The closing newline matters, since the script runs under set -e and read fails on
// an unterminated line.
platform::Result<std::string> working_diff_input(std::string_view folder,
                                                 std::optional<proto::SessionDiffBase> comparison) {
    // A newline inside the folder would shift the protocol by a line: "/a\nhead" would be read as
    // folder "/a" with comparison "head".
    if (folder.empty() ||
        folder.find_first_of(std::string_view("\0\n\r", 3)) != std::string_view::npos) {
        return platform::fail(ErrorKind::invalid_input,
                              "session cwd is not representable by the Git inspector");
    }
    std::string input(folder);
    input.push_back('\n');
    // An absent comparison is unequal to head, so it selects the default branch as well.
    input += comparison == proto::SessionDiffBase::head ? "head" : "defaultBranch";
    input.push_back('\n');
    return input;
}

// The reply is the marker, the repository root and the base ref, each ended by a NUL, then the
// patch. Failures before the printf end the script under set -e, so no marker is written for them.
// The last stage stops after 2097153 bytes; that number has to stay above max_patch_bytes, or
// parse_working_diff could not notice that a patch was cut.
std::string_view working_diff_script() {
    // The folder and the comparison come on standard input. The patch is
    // committed work since the merge base with the default branch (the first
    // of origin/HEAD, origin/main, main, origin/master, master that names a
    // commit), or HEAD when there is none, plus everything uncommitted; each
    // untracked file is handed to its own diff so that any name survives.
    static constexpr std::string_view script = R"SH(set -e
export LC_ALL=C LANG=C LANGUAGE=C
IFS= read -r cwd
IFS= read -r comparison
case "$cwd" in
  "~") cwd=$HOME ;;
  "~/"*) cwd=$HOME/${cwd#\~/} ;;
esac
[ -e "$cwd" ] || exit 66
cd "$cwd"
command -v git >/dev/null 2>&1 || { printf '%s\n' 'git is not installed on this host' >&2; exit 127; }
export GIT_TERMINAL_PROMPT=0 GIT_OPTIONAL_LOCKS=0
root=$(git rev-parse --show-toplevel)
cd "$root"
git status --porcelain=v1 -uno >/dev/null
base_ref=HEAD
base_commit=
if git rev-parse --verify HEAD >/dev/null 2>&1; then
  if [ "$comparison" = head ]; then
    base_commit=HEAD
  else
    origin_head=$(git symbolic-ref --quiet --short refs/remotes/origin/HEAD 2>/dev/null || true)
    base_ref=
    for candidate in "$origin_head" origin/main main origin/master master; do
      [ -n "$candidate" ] || continue
      if git rev-parse --verify --quiet "${candidate}^{commit}" >/dev/null; then
        base_ref="$candidate"
        break
      fi
    done
    if [ -n "$base_ref" ]; then
      base_commit=$(git merge-base "$base_ref" HEAD 2>/dev/null || true)
    fi
    if [ -z "$base_commit" ]; then
      base_ref=HEAD
      base_commit=HEAD
    fi
  fi
fi
printf 'PEMU_GIT_V1\0%s\0%s\0' "$root" "$base_ref"
(
  if [ -n "$base_commit" ]; then
    git diff --no-ext-diff --no-color --unified=3 "$base_commit" --
  else
    git diff --no-ext-diff --no-color --unified=3 --cached --
    git diff --no-ext-diff --no-color --unified=3 --
  fi
  git ls-files --others --exclude-standard -z | \
    xargs -0 -n 1 sh -c '
      [ "$#" -eq 0 ] && exit 0
      git diff --no-index --no-color --unified=3 -- /dev/null "$1"
      code=$?
      [ "$code" -eq 0 ] || [ "$code" -eq 1 ]
    ' sh
) | head -c 2097153
)SH";
    // The view stays valid after the return because the literal has static storage.
    return script;
}

// Splits a reply into root, base ref and patch. After the marker, "/r\0main\0diff" gives root_end
// 2 and base_end 7, so the base ref is the 4 bytes from offset 3, "main".
platform::Result<proto::SessionReadDiffResult> parse_working_diff(std::string_view out) {
    // Searched for rather than expected at offset 0, so text printed ahead of the marker is
    // skipped.
    const auto at = out.find(diff_marker);
    if (at == std::string_view::npos) {
        return platform::fail(ErrorKind::other, "git diff response marker is missing");
    }
    std::string_view rest = out.substr(at + diff_marker.size());
    const auto root_end = rest.find('\0');
    if (root_end == std::string_view::npos) {
        return platform::fail(ErrorKind::other, "git diff returned an invalid response");
    }
    // Only these first two NULs are separators; later ones belong to the patch.
    const auto base_end = rest.find('\0', root_end + 1);
    if (base_end == std::string_view::npos) {
        return platform::fail(ErrorKind::other, "git diff returned an invalid response");
    }
    proto::SessionReadDiffResult result;
    result.repo_root = platform::utf8::lossy(rest.substr(0, root_end));
    result.base_ref = platform::utf8::lossy(rest.substr(root_end + 1, base_end - root_end - 1));
    const std::string_view patch = rest.substr(base_end + 1);
    const std::string_view kept = patch.substr(0, max_patch_bytes);
    // The patch is copied byte for byte, unlike the two fields above, so the cut may fall inside a
    // multi-byte character. A patch of exactly max_patch_bytes is whole and not marked truncated.
    result.patch.assign(kept.begin(), kept.end());
    result.truncated = patch.size() > max_patch_bytes;
    return result;
}

platform::Result<proto::SessionReadDiffResult> working_diff(
    const std::string& folder, std::optional<proto::SessionDiffBase> comparison) {
    auto input = working_diff_input(platform::utf8::lossy(folder), comparison);
    if (!input) return std::unexpected(input.error());
    platform::ChildCommand command;
    command.program = "/bin/sh";
    command.args = {"-c", std::string(working_diff_script())};
    platform::ChildRunOptions options;
    options.input = *input;
    auto ran = platform::run_child(std::move(command), options);
    if (!ran) return std::unexpected(ran.error());
    // Checked before the exit status, because a script that did not get its full input may have
    // failed for that reason alone.
    if (ran->input_error) return std::unexpected(*ran->input_error);
    // Has to precede the general failure check, which would turn status 66 into a plain git error.
    if (ran->exit_code() == folder_gone_status) return folder_gone(folder);
    if (!ran->succeeded()) return std::unexpected(diff_failure(ran->err));
    return parse_working_diff(ran->out);
}

// Runs the same script on a host, with a time limit and an output cap. The cap must leave room for
// the 2097153 patch bytes plus the marker and both fields; otherwise a large but valid diff would
// be refused instead of truncated.
platform::Result<proto::SessionReadDiffResult> working_diff_remote(
    remote::FixedScriptRunner& runner, const proto::HostEntry& host, std::string_view folder,
    std::optional<proto::SessionDiffBase> comparison) {
    auto input = working_diff_input(folder, comparison);
    if (!input) return std::unexpected(input.error());
    auto output = runner.run_fixed_script(host, working_diff_script(), *input,
                                          remote_diff_time_limit, remote_diff_cap);
    if (!output) return std::unexpected(output.error());
    // A host that wrote more than any honest reply holds is refused whatever
    // its status says.
    if (output->out_dropped) {
        return platform::fail(ErrorKind::invalid_data,
                              "remote Git response exceeded its hard limit");
    }
    if (output->status == folder_gone_status) return folder_gone(folder);
    if (output->status != 0) return std::unexpected(diff_failure(output->err));
    return parse_working_diff(output->out);
}

}  // namespace pemu::engine::git
