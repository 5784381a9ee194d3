/*
 * Checks working-folder diffs against real repositories in a sandbox, taken directly and through
 * the script meant for a remote host. One shared feature repository mixes committed, unstaged,
 * staged, untracked and ignored changes, so the patch shows which of them a given base lets
 * through. Parser tests use hand-built replies: a marker, the root and the base, each ended by a
 * NUL, then the patch. A canned runner takes the host's place where the reply or the request
 * itself is checked, and the last test covers the local script runner.
 */
#include "pemu/engine/git/diff.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "canned_runner.hpp"
#include "git_sandbox.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/proto/hosts/hosts.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::git {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using proto::SessionDiffBase;
using testing::CannedRunner;
using testing::GitSandbox;

std::string patch_text(const proto::SessionReadDiffResult& result) {
    return std::string(result.patch.begin(), result.patch.end());
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// A feature branch two commits past main, an unstaged edit, a staged new
// file and untracked files whose names hold a blank and a line feed.
std::string feature_repo(const GitSandbox& box, const std::string& leaf) {
    const std::string repo = box.make_repo(leaf);
    // The order matters. The ignore file is committed on main before the branch starts, so it
    // belongs to the base and stays out of the patch. a.txt is committed with TWO and then edited
    // again, so a diff has to show both layers of the same file.
    box.sh(repo,
           "printf 'ignored.log\\n' > .gitignore && git add .gitignore && git commit -qm ignore && "
           "git checkout -q -b feature && echo c1 > one.txt && git add one.txt && git commit -qm "
           "c1 && "
           "printf 'one\\nTWO\\n' > a.txt && git commit -qam c2 && "
           "echo edit >> a.txt && echo staged > staged.txt && git add staged.txt && "
           "echo spaced > 'with blank.txt' && printf 'lf\\n' > \"$(printf 'line\\nfeed')\" && "
           "echo noise > ignored.log");
    return repo;
}

TEST(WorkingDiff, CommitsSinceTheDefaultBranchAndEverythingUncommitted) {
    GitSandbox box;
    const std::string repo = feature_repo(box, "app");
    // No base given means the default branch, here main.
    auto diff = working_diff(repo, std::nullopt);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->base_ref, "main");
    // The reported root has its symbolic links resolved, so the expected path is resolved too; a
    // temporary folder may well sit behind a link.
    EXPECT_EQ(diff->repo_root, fs::canonical(repo).string());
    EXPECT_FALSE(diff->truncated);
    const std::string patch = patch_text(*diff);
    // "c1" and "TWO" come from the commits, "edit" from the unstaged change, "staged" from the
    // index, "spaced" and "lf" from untracked files. Git quotes the name with the line feed and
    // writes it as \n, while a blank needs no quotes.
    for (const std::string part : {"+c1", "+TWO", "+edit", "+staged", "+spaced", "b/with blank.txt",
                                   "\"b/line\\nfeed\"", "+lf"}) {
        EXPECT_TRUE(contains(patch, part)) << part << "\n" << patch;
    }
    EXPECT_FALSE(contains(patch, "noise"));

    // Applied to a clone at the base, the patch gives the working tree back.
    const std::string base = box.sh(repo, "git merge-base main HEAD");
    box.sh(box.root().string(), "git clone -q app copy");
    box.sh(box.path("copy"), "git checkout -q --detach " + base);
    // Kept beside the clone, not in it, or the comparison below would find it as an extra file.
    pemu::test::write_file(box.path("patch.diff"), patch);
    box.sh(box.path("copy"), "git apply ../patch.diff");
    // diff exits with 0 only for equal trees. The git folders differ by nature, and the ignored
    // file is not part of the patch, so both are left out.
    const auto compared = pemu::test::run_shell_split(
        "diff -r --exclude=.git --exclude=ignored.log '" + repo + "' '" + box.path("copy") + "'");
    EXPECT_EQ(compared.status, 0) << compared.out;
    EXPECT_EQ(compared.out, "");
}

TEST(WorkingDiff, AgainstHeadOnlyTheUncommittedWork) {
    GitSandbox box;
    const std::string repo = feature_repo(box, "app");
    fs::create_directories(repo + "/sub");
    // Asked from an empty subfolder, the diff still covers the whole repository: the changed files
    // all lie above it.
    auto diff = working_diff(repo + "/sub", SessionDiffBase::head);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->base_ref, "HEAD");
    const std::string patch = patch_text(*diff);
    EXPECT_TRUE(contains(patch, "+edit"));
    EXPECT_TRUE(contains(patch, "+staged"));
    EXPECT_TRUE(contains(patch, "+spaced"));
    // Both commits are already part of HEAD, so only what came after them is left.
    EXPECT_FALSE(contains(patch, "+c1"));
    EXPECT_FALSE(contains(patch, "+TWO"));
}

TEST(WorkingDiff, TheDefaultBranchCandidatesInOrder) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    box.sh(box.root().string(), "git clone -q --bare app origin.git");
    // origin/HEAD names origin/trunk, which wins over origin/main and main.
    box.sh(box.path("origin.git"),
           "git branch trunk main && git symbolic-ref HEAD refs/heads/trunk");
    // The commit on work makes the base visible: its "+w" line appears against any of the
    // candidate branches but not against HEAD.
    box.sh(repo,
           "git remote add origin ../origin.git && git fetch -q origin && "
           "git remote set-head origin trunk && git checkout -q -b work && echo w > w.txt && "
           "git add w.txt && git commit -qm w");
    auto diff = working_diff(repo, SessionDiffBase::default_branch);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->base_ref, "origin/trunk");
    EXPECT_TRUE(contains(patch_text(*diff), "+w"));

    // origin/trunk itself still exists, but without origin/HEAD nothing names it as the default,
    // so origin/main is next.
    box.sh(repo, "git remote set-head origin -d");
    diff = working_diff(repo, std::nullopt);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->base_ref, "origin/main");

    // Only "master" left; then no candidate at all compares with HEAD.
    box.sh(repo, "git remote remove origin && git branch -m main master");
    diff = working_diff(repo, std::nullopt);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->base_ref, "master");
    // Possible because work is checked out, not master.
    box.sh(repo, "git branch -D master");
    diff = working_diff(repo, std::nullopt);
    ASSERT_TRUE(diff);
    EXPECT_EQ(diff->base_ref, "HEAD");
    EXPECT_FALSE(contains(patch_text(*diff), "+w"));
}

TEST(WorkingDiff, ARepositoryWithoutCommits) {
    GitSandbox box;
    const std::string repo = box.path("fresh");
    fs::create_directories(repo);
    // Before the first commit HEAD names no commit to compare with, yet the staged and the
    // untracked file must both show up as new.
    box.sh(repo,
           "git init -q -b main && echo s > staged.txt && git add staged.txt && "
           "echo u > untracked.txt");
    auto diff = working_diff(repo, std::nullopt);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_EQ(diff->base_ref, "HEAD");
    const std::string patch = patch_text(*diff);
    EXPECT_TRUE(contains(patch, "+++ b/staged.txt")) << patch;
    EXPECT_TRUE(contains(patch, "--- /dev/null\n+++ b/untracked.txt")) << patch;
}

TEST(WorkingDiff, APatchOverTwoMebibytesIsCut) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // Three million characters in lines of 99 need about 30300 line feeds, so the file alone is
    // some 3.03 million bytes, well over the limit of two mebibytes.
    box.sh(repo, "head -c 3000000 /dev/zero | tr '\\0' 'x' | fold -w 99 > big.txt");
    auto diff = working_diff(repo, std::nullopt);
    ASSERT_TRUE(diff) << diff.error().message;
    EXPECT_TRUE(diff->truncated);
    // The cut is made at the exact byte count, so the patch may end in the middle of a line.
    EXPECT_EQ(diff->patch.size(), max_patch_bytes);
}

TEST(WorkingDiff, RefusedAndFailingFolders) {
    // The s suffix keeps the NUL inside the last string, where a plain literal would end. The
    // folder travels as one line of input, so a line break in it would be read as the next field.
    for (const std::string& folder : {"/tmp/a\nb"s, "/tmp/a\rb"s, ""s, "/tmp/a\0b"s}) {
        auto diff = working_diff(folder, std::nullopt);
        ASSERT_FALSE(diff);
        EXPECT_EQ(diff.error().kind, platform::ErrorKind::invalid_input);
        EXPECT_EQ(diff.error().message, "session cwd is not representable by the Git inspector");
    }
    GitSandbox box;
    // The sandbox's home exists but is no repository. Git's own message is passed on, under the
    // general error kind.
    auto outside = working_diff(box.home(), std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_EQ(outside.error().kind, platform::ErrorKind::other);
    EXPECT_TRUE(contains(outside.error().message, "fatal: not a git repository"))
        << outside.error().message;
    // A folder that is gone (a removed worktree) is named, not left to the
    // shell's complaint.
    auto missing = working_diff(box.path("missing"), SessionDiffBase::head);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::ErrorKind::not_found);
    EXPECT_EQ(missing.error().message,
              "session folder " + box.path("missing") + " no longer exists");
    // A file where the folder was still reaches the shell.
    std::ofstream(box.path("plain")) << "x";
    auto file = working_diff(box.path("plain"), std::nullopt);
    ASSERT_FALSE(file);
    // The kind separates the cases: not_found is kept for a path that does not exist, and this one
    // does.
    EXPECT_EQ(file.error().kind, platform::ErrorKind::other) << file.error().message;
}

TEST(WorkingDiffInput, TwoLines) {
    // The folder goes out as written, with the tilde left for the receiving side to expand. A
    // missing base is sent as defaultBranch, the same as asking for it.
    EXPECT_EQ(*working_diff_input("~/src/app", std::nullopt), "~/src/app\ndefaultBranch\n");
    EXPECT_EQ(*working_diff_input("/x", SessionDiffBase::default_branch), "/x\ndefaultBranch\n");
    EXPECT_EQ(*working_diff_input("/x y", SessionDiffBase::head), "/x y\nhead\n");
}

TEST(ParseWorkingDiff, MarkerFieldsAndTheTwoMebibyteLine) {
    // The NULs end the fields, so a root or base may hold blanks. The s suffix keeps them in the
    // string.
    const std::string header = "PEMU_GIT_V1\0/src/app\0origin/main\0"s;
    struct Case {
        std::size_t patch_bytes;
        std::size_t kept;
        bool truncated;
    };
    // A patch of exactly the limit is whole; one byte more is enough to mark it truncated. The
    // extra bytes are dropped, so both larger cases keep max_patch_bytes.
    for (const Case c : {Case{0, 0, false}, Case{max_patch_bytes, max_patch_bytes, false},
                         Case{max_patch_bytes + 1, max_patch_bytes, true},
                         Case{max_patch_bytes + 9, max_patch_bytes, true}}) {
        // Text before the marker, such as a greeting printed at login, is skipped.
        const std::string out = "login banner\n" + header + std::string(c.patch_bytes, 'p');
        auto parsed = parse_working_diff(out);
        ASSERT_TRUE(parsed) << parsed.error().message;
        EXPECT_EQ(parsed->repo_root, "/src/app");
        EXPECT_EQ(parsed->base_ref, "origin/main");
        EXPECT_EQ(parsed->patch.size(), c.kept);
        EXPECT_EQ(parsed->truncated, c.truncated) << c.patch_bytes;
    }
    // The first marker counts: a second one belongs to the patch.
    auto first = parse_working_diff(header + header);
    ASSERT_TRUE(first);
    EXPECT_EQ(patch_text(*first), header);

    // The marker counts only with its NUL, so the bare word is still a missing marker. After it, a
    // root or base without an ending NUL is an invalid response, so a reply cut short is not taken
    // for an empty patch.
    const std::pair<std::string, std::string> failures[] = {
        {"login banner only\n", "git diff response marker is missing"},
        {"PEMU_GIT_V1", "git diff response marker is missing"},
        {"PEMU_GIT_V1\0/src/app"s, "git diff returned an invalid response"},
        {"PEMU_GIT_V1\0/src/app\0HEAD"s, "git diff returned an invalid response"},
    };
    for (const auto& [out, message] : failures) {
        auto parsed = parse_working_diff(out);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, platform::ErrorKind::other);
        EXPECT_EQ(parsed.error().message, message);
    }
}

TEST(WorkingDiffRemote, TheScriptOnAHostGivesTheSamePatch) {
    GitSandbox box;
    // Placed below the sandbox's home, which the runner uses as HOME, so "~/src/app" names the
    // same folder as the full path.
    const std::string repo = feature_repo(box, "home/src/app");
    remote::LocalFixedScriptRunner runner(box.home());
    proto::HostEntry host;
    auto local = working_diff(repo, std::nullopt);
    auto remote_diff = working_diff_remote(runner, host, "~/src/app", std::nullopt);
    ASSERT_TRUE(local && remote_diff);
    EXPECT_EQ(remote_diff->repo_root, local->repo_root);
    EXPECT_EQ(remote_diff->base_ref, "main");
    EXPECT_EQ(remote_diff->patch, local->patch);

    auto not_repo = working_diff_remote(runner, host, "~", std::nullopt);
    ASSERT_FALSE(not_repo);
    EXPECT_TRUE(contains(not_repo.error().message, "not a git repository"));

    auto gone = working_diff_remote(runner, host, "~/src/gone", std::nullopt);
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error().kind, platform::ErrorKind::not_found);
    // The message names the folder as it was asked for, with the tilde, not the path it expands
    // to.
    EXPECT_EQ(gone.error().message, "session folder ~/src/gone no longer exists");
}

TEST(WorkingDiffRemote, TheLimitIsCheckedBeforeTheStatus) {
    proto::HostEntry host;
    // This reply has a failing status and dropped output at once. The overflow must be the error
    // reported, since text that was cut cannot be relied on to explain the failure.
    CannedRunner flooded({1, "x", "fatal: whatever\n", true, false});
    auto over = working_diff_remote(flooded, host, "~/app", SessionDiffBase::head);
    ASSERT_FALSE(over);
    EXPECT_EQ(over.error().kind, platform::ErrorKind::invalid_data);
    EXPECT_EQ(over.error().message, "remote Git response exceeded its hard limit");
    EXPECT_EQ(flooded.input_, "~/app\nhead\n");
    EXPECT_EQ(flooded.script_, working_diff_script());
    EXPECT_EQ(flooded.time_limit_, std::chrono::seconds(30));
    // 2113536 is two mebibytes plus 16384 bytes, which leaves room beside a full patch for the
    // marker and its fields.
    EXPECT_EQ(flooded.cap_, 2113536u);

    // For a failing status the script's error output becomes the message, without its final line
    // feed.
    CannedRunner missing_git({127, "", "git is not installed on this host\n", false, false});
    auto failed = working_diff_remote(missing_git, host, "/app", std::nullopt);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "git is not installed on this host");

    // This runner would answer with status 0, so the error and the empty script_ together show
    // that the folder was refused before anything was sent.
    CannedRunner refused({0, "", "", false, false});
    auto bad = working_diff_remote(refused, host, "/a\nb", std::nullopt);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, platform::ErrorKind::invalid_input);
    EXPECT_TRUE(refused.script_.empty());
}

TEST(LocalFixedScriptRunner, CapsTimeLimitAndHome) {
    pemu::test::TempDir home("pemu-script-home");
    remote::LocalFixedScriptRunner runner(home.path().string());
    proto::HostEntry host;
    // One script reports its input, HOME, working folder, error output and status together. Exit
    // status 3 is still a result to hand back, not a failed call.
    auto echoed =
        runner.run_fixed_script(host,
                                "read -r a; printf '%s|%s|%s' \"$a\" \"$HOME\" \"$(pwd)\"; "
                                "printf err >&2; exit 3",
                                "value\n", std::chrono::seconds(30), 1 << 20);
    ASSERT_TRUE(echoed) << echoed.error().message;
    EXPECT_EQ(echoed->status, 3);
    EXPECT_EQ(echoed->out, "value|" + home.path().string() + "|" + home.path().string());
    EXPECT_EQ(echoed->err, "err");

    auto capped =
        runner.run_fixed_script(host, "head -c 100000 /dev/zero", "", std::chrono::seconds(30), 10);
    ASSERT_TRUE(capped);
    // Of 100000 bytes the first 10 are kept and the flag tells of the rest; going over the cap
    // does not fail the call.
    EXPECT_EQ(capped->out.size(), 10u);
    EXPECT_TRUE(capped->out_dropped);

    // The script's children go with it when the limit passes.
    auto slow =
        runner.run_fixed_script(host, "sleep 300 & sleep 300", "", std::chrono::seconds(1), 10);
    ASSERT_FALSE(slow);
    // Running out of time is an error of the call itself, unlike a non-zero status or capped
    // output.
    EXPECT_EQ(slow.error().kind, platform::ErrorKind::timed_out);
}

}  // namespace
}  // namespace pemu::engine::git
