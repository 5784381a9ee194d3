/*
 * Moves a session's git branch, its uncommitted changes and its conversation transcript from one
 * host to another, by running shell lines on either side and copying files between them. prepare
 * turns uncommitted work into a snapshot commit on the source, pushes only what lies below it,
 * brings the target to the pushed branch and applies the snapshot there as a patch. reconcile,
 * given the Prepared from that call, carries what changed on the source since. shuttle_transcript
 * needs the same Prepared to name the target's project folder. A null Side means this machine when
 * files are copied or looked up.
 */
#include "pemu/engine/migrate/migrate.hpp"

#include <ctime>
#include <filesystem>
#include <system_error>

#include "pemu/engine/agent/hosts.hpp"
#include "pemu/engine/agent/launch.hpp"
#include "pemu/engine/git/worktree.hpp"
#include "pemu/engine/history/history.hpp"
#include "pemu/engine/inject/inject.hpp"
#include "pemu/platform/child_run.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::engine::migrate {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;
using agent::shell_quote;

constexpr seconds git_limit{30};
constexpr seconds network_limit{120};
constexpr seconds lookup_limit{20};

std::string trimmed(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n\f\v";
    const auto start = text.find_first_not_of(blanks);
    if (start == std::string_view::npos) return {};
    return std::string(text.substr(start, text.find_last_not_of(blanks) - start + 1));
}

MigrateError refused(std::string message) { return {MigrateError::Kind::refused, std::move(message)}; }
MigrateError internal(std::string message) { return {MigrateError::Kind::internal, std::move(message)}; }

// require and shuttle_transcript read no value as a timeout, and a value without success as a
// command that failed.
std::optional<hosts::HostOutput> run(Side side, const std::string& line, seconds limit) {
    return hosts::run_shell(side, line, limit);
}

// The subject's prefix is the only mark of a snapshot, so wip_commit_message has to begin with the
// same one.
bool is_snapshot(std::string_view subject) { return subject.starts_with(snapshot_prefix); }

std::string remote_spec(const std::string& path, Side side) { return side ? side->ssh + ":" + path : path; }

std::string project_folder_of(std::string_view folder) {
    return ".claude/projects/" + inject::claude_project_slug(folder);
}

bool exists_following(const std::string& path) {
    std::error_code error;
    return fs::exists(fs::path(path), error);
}

// Where the conversation's transcript lies on the source, if anywhere.
std::optional<std::string> find_source_transcript(const std::string& cwd,
                                                  const std::optional<std::string>& known,
                                                  const std::string& id, Side source,
                                                  const Prepared& prepared, const std::string& home) {
    // On a remote source the recorded path is not consulted; the shell line does the whole search.
    // It can end in success without a match, so empty output is what means not found.
    if (source != nullptr) {
        const auto ran = run(source, remote_transcript(prepared.source_root, cwd, id), lookup_limit);
        if (!ran || !ran->success) return std::nullopt;
        std::string found = trimmed(ran->stdout_text);
        if (found.empty()) return std::nullopt;
        return found;
    }
    if (known && exists_following(*known)) return *known;
    const std::string expected = inject::claude_transcript_path(home, cwd, id);
    if (exists_following(expected)) return expected;
    // The session may have changed folders since the transcript was begun.
    std::error_code error;
    fs::directory_iterator entries(fs::path(home) / ".claude/projects", error);
    if (error) return std::nullopt;
    for (const auto& entry : entries) {
        const fs::path candidate = entry.path() / (id + ".jsonl");
        if (exists_following(candidate.string())) return platform::utf8::lossy(candidate.string());
    }
    return std::nullopt;
}

// A failed copy is a note in the result and not a MigrateError, since the code has been moved by
// then and the session can go on without its history.
TranscriptShuttle copy_failed(const std::string& why) {
    return TranscriptShuttle{std::nullopt,
                             "transcript copy failed (" + why +
                                 ") \u2014 code state moved, but the conversation restarts fresh",
                             false};
}

}  // namespace

// Runs one line and returns its trimmed output. A timeout becomes an internal error, a failing
// command a refusal that carries the command's own stderr text. Trimming also takes the leading
// blank from the first line of a porcelain status, so callers may test such output only for being
// empty.
Result<std::string> require(Side side, const std::string& line, const std::string& context, seconds limit) {
    const auto ran = run(side, line, limit);
    if (!ran) return std::unexpected(internal(context + ": timed out"));
    if (!ran->success) {
        const std::string detail = trimmed(ran->stderr_text);
        return std::unexpected(refused(detail.empty() ? context : context + ": " + detail));
    }
    return trimmed(ran->stdout_text);
}

Result<std::pair<std::string, std::string>> source_tip(Side side, const std::string& folder) {
    auto out = require(side, "git -C " + shell_quote(folder) + " log -1 --format='%H %s'",
                       "could not read the source tip commit", git_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    const auto blank = out->find(' ');
    // With an empty subject the blank after the hash is trimmed away, leaving the hash alone.
    if (blank == std::string::npos) return std::pair{*out, std::string()};
    return std::pair{out->substr(0, blank), out->substr(blank + 1)};
}

// For the label "demo" at second 1700000000 the subject ends in "demo @1700000000"; a clock that
// fails gives -1, which is written as 0.
std::string wip_commit_message(std::string_view label) {
    const std::time_t now = std::time(nullptr);
    return std::string(snapshot_prefix) + std::string(label) + " @" + std::to_string(now > 0 ? now : 0);
}

// Guards the -B commands below, which reset the local branch to origin's and would drop commits
// that were never pushed. The caller must fetch first, as the comparison uses the local copy of
// origin's branch. A branch that does not exist yet prints nothing and passes.
Result<void> refuse_unpublished_commits(Side target, const std::string& folder, const std::string& branch) {
    const std::string q = shell_quote(folder);
    auto out = require(target,
                       "if git -C " + q + " show-ref --verify --quiet " + shell_quote("refs/heads/" + branch) +
                           "; then git -C " + q + " log --format=%s " +
                           shell_quote("refs/remotes/origin/" + branch + "..refs/heads/" + branch) + "; fi",
                       "could not compare " + branch + " in " + folder + " with origin", git_limit);
    if (!out) return std::unexpected(std::move(out.error()));
    std::size_t count = 0;
    std::string_view rest = *out;
    while (!rest.empty()) {
        const auto end = std::min(rest.find('\n'), rest.size());
        std::string_view line = rest.substr(0, end);
        rest.remove_prefix(std::min(end + 1, rest.size()));
        if (line.ends_with('\r')) line.remove_suffix(1);
        // Snapshots left by an earlier migration do not count, so they are given up when the
        // branch is reset.
        if (!is_snapshot(line)) ++count;
    }
    if (count > 0) {
        return std::unexpected(refused(branch + " in " + folder + " has " + std::to_string(count) +
                                       " commit(s) that are not on origin/" + branch +
                                       " \u2014 push them or move them to another branch there first"));
    }
    return {};
}

// Returns a folder beside the checkout that holds the branch at origin's state, creating or
// reusing it: "/srv/app" with the slug "fix" gives "/srv/app-fix". Both paths fetch first, then
// look for unpublished commits, and only then move the branch.
Result<std::string> ensure_target_worktree(Side target, const std::string& checkout, const std::string& branch) {
    const fs::path path(checkout);
    std::string parent = platform::utf8::lossy(path.parent_path().string());
    if (parent.empty()) parent = ".";
    std::string name = platform::utf8::lossy(path.filename().string());
    if (name.empty()) name = "repo";
    const std::string folder = parent + "/" + name + "-" + git::branch_to_path_slug(branch);
    const std::string qf = shell_quote(folder);
    const std::string upstream = shell_quote("origin/" + branch);

    // The line ends in success either way, so the printed word decides. A connection that fails
    // prints no "yes" and then surfaces in the fetch that follows.
    const auto probe = run(target, "[ -e " + qf + "/.git ] && echo yes || echo no", git_limit);
    if (!probe) return std::unexpected(internal("target probe timed out"));
    if (trimmed(probe->stdout_text) != "yes") {
        if (auto f = require(target, "git -C " + shell_quote(checkout) + " fetch origin " + shell_quote(branch),
                             "git fetch on the target failed", network_limit);
            !f) {
            return std::unexpected(std::move(f.error()));
        }
        // Asked in the main checkout, because all worktrees of a repository share its branches.
        if (auto r = refuse_unpublished_commits(target, checkout, branch); !r) return std::unexpected(r.error());
        // The folder is a value, never an option of git's.
        if (auto a = require(target,
                             "git -C " + shell_quote(checkout) + " worktree add -B " + shell_quote(branch) +
                                 " --end-of-options " + qf + " " + upstream,
                             "could not create worktree " + folder + " on the target (is " + branch +
                                 " checked out elsewhere there?)",
                             network_limit);
            !a) {
            return std::unexpected(std::move(a.error()));
        }
        return folder;
    }
    auto status = require(target, "git -C " + qf + " status --porcelain",
                          "target worktree " + folder + " is not a usable git checkout", git_limit);
    if (!status) return std::unexpected(std::move(status.error()));
    // Porcelain output also lists untracked files, so these too stop the reuse.
    if (!status->empty()) {
        return std::unexpected(refused("target worktree " + folder +
                                       " has uncommitted changes \u2014 commit or stash them there first"));
    }
    if (auto f = require(target, "git -C " + qf + " fetch origin " + shell_quote(branch),
                         "git fetch on the target failed", network_limit);
        !f) {
        return std::unexpected(std::move(f.error()));
    }
    if (auto r = refuse_unpublished_commits(target, folder, branch); !r) return std::unexpected(r.error());
    if (auto c = require(target, "git -C " + qf + " checkout -B " + shell_quote(branch) + " " + upstream,
                         "could not check out " + branch + " in " + folder, git_limit);
        !c) {
        return std::unexpected(std::move(c.error()));
    }
    return folder;
}

// Applies the difference between two source commits to the target's working tree without
// committing it, so that the changes arrive uncommitted. The files it touches must match base on
// the target, or git apply refuses the patch. The patch travels through a temporary file on each
// side, and the names printed by the shell lines are the paths that are copied.
Result<void> carry_dirty_state(Side source, const std::string& root, const std::string& base,
                               const std::string& tip, Side target, const std::string& target_folder) {
    // --binary and --full-index put the contents of binary files into the patch; without them git
    // would only note that such files differ.
    auto patch = require(source,
                         "t=$(mktemp -t pemu-handoff.XXXXXX) && git -C " + shell_quote(root) +
                             " diff --binary --full-index " + shell_quote(base) + " " + shell_quote(tip) +
                             " > \"$t\" && echo \"$t\"",
                         "could not capture the uncommitted changes", git_limit);
    if (!patch) return std::unexpected(std::move(patch.error()));
    auto staged = require(target, "mktemp -t pemu-handoff.XXXXXX",
                          "could not stage the uncommitted changes on the target", git_limit);
    if (!staged) return std::unexpected(std::move(staged.error()));
    const auto copied = copy_file(*patch, source, *staged, target);
    (void)run(source, "rm -f " + shell_quote(*patch), git_limit);
    if (copied) {
        return std::unexpected(internal("could not carry the uncommitted changes to the target (" + *copied + ")"));
    }
    // git apply fails on an empty patch, which two commits with the same tree would give; the -s
    // test lets that case pass as nothing to do.
    auto applied = require(target,
                           "[ ! -s " + shell_quote(*staged) + " ] || git -C " + shell_quote(target_folder) +
                               " apply --whitespace=nowarn " + shell_quote(*staged),
                           "could not restore the uncommitted changes on the target", git_limit);
    (void)run(target, "rm -f " + shell_quote(*staged), git_limit);
    if (!applied) return std::unexpected(std::move(applied.error()));
    return {};
}

std::vector<std::string> copy_argv(const std::string& source, Side source_host, const std::string& destination,
                                   Side destination_host) {
    if (source_host == nullptr && destination_host == nullptr) return {"/bin/cp", source, destination};
    std::vector<std::string> argv{"scp"};
    argv.insert(argv.end(), std::begin(hosts::ssh_options), std::end(hosts::ssh_options));
    argv.emplace_back("-q");
    // -3 sends a copy between two remote hosts through this machine, so the two need not reach
    // each other.
    if (source_host != nullptr && destination_host != nullptr) argv.emplace_back("-3");
    argv.push_back(remote_spec(source, source_host));
    argv.push_back(remote_spec(destination, destination_host));
    return argv;
}

// The result is the reason for a failure; none means the copy succeeded, the reverse of Result. An
// existing destination is overwritten, which carry_dirty_state relies on since mktemp has already
// created it.
std::optional<std::string> copy_file(const std::string& source, Side source_host, const std::string& destination,
                                     Side destination_host) {
    if (source_host == nullptr && destination_host == nullptr) {
        std::error_code error;
        fs::copy_file(source, destination, fs::copy_options::overwrite_existing, error);
        if (error) return error.message();
        return std::nullopt;
    }
    auto argv = copy_argv(source, source_host, destination, destination_host);
    platform::ChildCommand command;
    command.program = argv.front();
    command.args.assign(argv.begin() + 1, argv.end());
    command.new_session = true;
    // No limit of its own: the ssh options bound each connection attempt.
    auto ran = platform::run_child(std::move(command), {});
    if (!ran) return ran.error().message;
    if (ran->succeeded()) return std::nullopt;
    std::string detail = trimmed(platform::utf8::lossy(ran->err));
    // A silent failure still needs a reason, such as "exit 1".
    if (detail.empty()) detail = "exit " + std::to_string(ran->exit_code());
    return detail;
}

// Returns at the first failure, and what was done before is left in place: a snapshot commit stays
// on the source, where a later call knows it by its prefix and carries it. The target is changed
// only after the push has succeeded.
Result<Prepared> prepare(const std::string& cwd, Side source, Side target, const std::string& target_checkout,
                         const std::string& label) {
    Prepared prepared;
    // "--" keeps a folder that begins with "-" a folder.
    auto root = require(source, "cd -- " + hosts::shell_quote_path(cwd) + " && git rev-parse --show-toplevel",
                        "session cwd is not inside a git repository: " + cwd, git_limit);
    if (!root) return std::unexpected(std::move(root.error()));
    prepared.source_root = *root;
    const std::string qr = shell_quote(*root);

    auto branch = require(source, "git -C " + qr + " rev-parse --abbrev-ref HEAD",
                          "could not determine the current branch in " + *root, git_limit);
    if (!branch) return std::unexpected(std::move(branch.error()));
    // git prints the word HEAD itself when no branch is checked out.
    if (*branch == "HEAD") {
        return std::unexpected(refused("cannot migrate a detached HEAD checkout \u2014 check out a branch first"));
    }
    prepared.branch = *branch;

    auto status = require(source, "git -C " + qr + " status --porcelain",
                          "could not read the source checkout status", git_limit);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->empty()) {
        // add -A also takes untracked files that are not ignored, so they travel in the snapshot.
        if (auto s = require(source,
                             "git -C " + qr + " add -A && git -C " + qr + " commit -m " +
                                 shell_quote(wip_commit_message(label)),
                             "could not create the snapshot commit", git_limit);
            !s) {
            return std::unexpected(std::move(s.error()));
        }
        prepared.snapshot_committed = true;
    }

    // Read after the snapshot commit, so that the tip is the snapshot if one was made. The subject
    // decides and not snapshot_committed: a snapshot from an earlier call is carried even if the
    // checkout is clean now.
    auto tip = source_tip(source, *root);
    if (!tip) return std::unexpected(std::move(tip.error()));
    prepared.tip_commit = tip->first;
    const bool carry = is_snapshot(tip->second);
    // The snapshot itself never reaches origin: only its parent is pushed.
    const std::string base = carry ? tip->first + "~1" : tip->first;

    // With a snapshot at c3 this pushes c3~1 to the branch, so origin gets c2 and below. There is
    // no force: if origin has commits the source lacks, the push is rejected and the migration
    // stops before the target is touched.
    if (auto p = require(source,
                         "git -C " + qr + " push origin " + shell_quote(base + ":refs/heads/" + *branch) +
                             " && git -C " + qr + " branch --set-upstream-to " + shell_quote("origin/" + *branch) +
                             " " + shell_quote(*branch),
                         "git push to origin failed", network_limit);
        !p) {
        return std::unexpected(std::move(p.error()));
    }

    auto git_dir = require(source, "git -C " + qr + " rev-parse --absolute-git-dir",
                           "could not inspect the source checkout", git_limit);
    if (!git_dir) return std::unexpected(std::move(git_dir.error()));
    std::string target_folder;
    // A linked worktree has a git folder such as "/srv/app/.git/worktrees/fix", a main checkout
    // just "/srv/app/.git". The target is given the same arrangement, so its main checkout keeps
    // its branch when the source is a worktree.
    if (git_dir->find("/.git/worktrees/") != std::string::npos) {
        auto worktree = ensure_target_worktree(target, target_checkout, *branch);
        if (!worktree) return std::unexpected(std::move(worktree.error()));
        target_folder = std::move(*worktree);
        prepared.target_is_worktree = true;
    } else {
        const std::string qt = shell_quote(target_checkout);
        // checkout -B comes last of these steps: the tree must be clean, the fetch must have
        // brought the pushed commits, and no unpublished commit may be lost.
        auto target_status = require(target, "git -C " + qt + " status --porcelain",
                                     "target checkout " + target_checkout + " is not a usable git repository",
                                     git_limit);
        if (!target_status) return std::unexpected(std::move(target_status.error()));
        if (!target_status->empty()) {
            return std::unexpected(refused("target checkout " + target_checkout +
                                           " has uncommitted changes \u2014 commit or stash them there first"));
        }
        if (auto f = require(target, "git -C " + qt + " fetch origin " + shell_quote(*branch),
                             "git fetch on the target failed", network_limit);
            !f) {
            return std::unexpected(std::move(f.error()));
        }
        if (auto r = refuse_unpublished_commits(target, target_checkout, *branch); !r) {
            return std::unexpected(r.error());
        }
        if (auto c = require(target,
                             "git -C " + qt + " checkout -B " + shell_quote(*branch) + " " +
                                 shell_quote("origin/" + *branch),
                             "could not check out " + *branch + " on the target", git_limit);
            !c) {
            return std::unexpected(std::move(c.error()));
        }
        target_folder = target_checkout;
    }
    prepared.target_checkout = target_folder;
    // Done last, as the patch is made against base and the target folder stands at base only after
    // the checkout above.
    if (carry) {
        if (auto d = carry_dirty_state(source, *root, base, tip->first, target, target_folder); !d) {
            return std::unexpected(d.error());
        }
        prepared.dirty_state_carried = true;
    }
    return prepared;
}

// Carries what changed on the source after prepare; false means that the tip is still the same and
// nothing was sent. prepared keeps its old tip, so after a true result it no longer describes the
// target and must not be used for a second call.
Result<bool> reconcile(const Prepared& prepared, Side source, Side target, const std::string& label) {
    const std::string qr = shell_quote(prepared.source_root);
    auto branch = require(source, "git -C " + qr + " rev-parse --abbrev-ref HEAD",
                          "could not re-read the source branch", git_limit);
    if (!branch) return std::unexpected(std::move(branch.error()));
    // On another branch the tip would belong to other work, and its difference from tip_commit
    // would be applied to the target.
    if (*branch != prepared.branch) {
        return std::unexpected(refused("the source checkout left " + prepared.branch + " for " + *branch +
                                       " while the session was moving"));
    }
    auto status = require(source, "git -C " + qr + " status --porcelain",
                          "could not re-read the source checkout status", git_limit);
    if (!status) return std::unexpected(std::move(status.error()));
    if (!status->empty()) {
        // If the session committed in the meantime the tip is no snapshot, and a new one is made
        // on top. --allow-empty is needed because the new changes may undo the snapshot's, and git
        // refuses to amend a commit into an empty one.
        auto tip = source_tip(source, prepared.source_root);
        if (!tip) return std::unexpected(std::move(tip.error()));
        // An existing snapshot absorbs the new changes.
        const std::string commit = is_snapshot(tip->second)
                                       ? "commit -q --amend --no-edit --allow-empty"
                                       : "commit -q -m " + shell_quote(wip_commit_message(label));
        if (auto s = require(source, "git -C " + qr + " add -A && git -C " + qr + " " + commit,
                             "could not snapshot the changes made while the session was moving", git_limit);
            !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    auto tip = source_tip(source, prepared.source_root);
    if (!tip) return std::unexpected(std::move(tip.error()));
    if (tip->first == prepared.tip_commit) return false;
    // The target already holds the files of tip_commit, not merely those of the pushed commit.
    // With s1 carried before and amended to s2, only the patch from s1 to s2 is applied; s1 is off
    // the branch by then but still in the object store.
    if (auto d = carry_dirty_state(source, prepared.source_root, prepared.tip_commit, tip->first, target,
                                   prepared.target_checkout);
        !d) {
        return std::unexpected(d.error());
    }
    return true;
}

// Builds the search for find_source_transcript: the project folder of the repository's root, then
// that of cwd, then every project folder. The first hit is printed and ends the line.
std::string remote_transcript(const std::string& source_root, const std::string& cwd,
                              const std::string& conversation_id) {
    // A login need not start in the home folder (its account's entry may
    // name another one than HOME): the line moves there first and prints
    // absolute paths, which the copy then takes as they are.
    std::string line = "cd || exit 1; ";
    for (const std::string* folder : {&source_root, &cwd}) {
        const std::string q = shell_quote(project_folder_of(*folder) + "/" + conversation_id + ".jsonl");
        line += "if [ -f " + q + " ]; then echo \"$PWD\"/" + q + "; exit 0; fi; ";
    }
    // The star stays outside the quotes so that the shell expands it, while the id is quoted. The
    // pipe ends with head's status, so a failing ls leaves empty output and not an error.
    line += "ls -1 \"$HOME\"/.claude/projects/*/" + shell_quote(conversation_id + ".jsonl") +
            " 2>/dev/null | head -n 1";
    return line;
}

// Has no error result: each way to fail gives a note and false, and the conversation starts afresh
// on the target.
TranscriptShuttle shuttle_transcript(const std::string& cwd, const std::optional<std::string>& transcript_path,
                                     const std::optional<std::string>& conversation_id, Side source, Side target,
                                     const Prepared& prepared, const std::string& home) {
    if (!conversation_id) {
        return TranscriptShuttle{std::nullopt, "no conversation id recorded \u2014 starting a fresh conversation",
                                 false};
    }
    // The id becomes part of a path and a shell pattern: only a well-formed
    // one is looked for.
    const auto found = history::conversation_id_allowed(*conversation_id)
                           ? find_source_transcript(cwd, transcript_path, *conversation_id, source, prepared, home)
                           : std::nullopt;
    if (!found) {
        return TranscriptShuttle{
            std::nullopt, "transcript not found on the source \u2014 code state moved, but the conversation restarts fresh",
            false};
    }
    // The folder's name comes from the target checkout and not from cwd, since transcripts are
    // filed by the folder in which the session runs.
    const std::string folder = project_folder_of(prepared.target_checkout);
    std::string destination;
    if (target != nullptr) {
        // Made under HOME and named absolutely, wherever the login starts.
        const auto made = run(target, "cd && mkdir -p " + shell_quote(folder) + " && cd " + shell_quote(folder) +
                                          " && pwd", git_limit);
        if (!made) return copy_failed("timed out");
        if (!made->success) return copy_failed(trimmed(made->stderr_text));
        destination = trimmed(made->stdout_text) + "/" + *conversation_id + ".jsonl";
    } else {
        const fs::path local = fs::path(home) / folder;
        std::error_code error;
        fs::create_directories(local, error);
        if (error) return copy_failed(error.message());
        destination = platform::utf8::lossy((local / (*conversation_id + ".jsonl")).string());
    }
    if (auto failed = copy_file(*found, source, destination, target)) return copy_failed(*failed);
    return TranscriptShuttle{destination, std::nullopt, true};
}

}  // namespace pemu::engine::migrate
