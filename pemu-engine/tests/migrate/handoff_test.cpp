// The git hand-off between two checkouts of this machine, with real git and
// a bare origin: what is published, what reaches the target, and every
// refusal that keeps work from being lost.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <string>

#include "pemu/engine/migrate/migrate.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::migrate {
namespace {

namespace fs = std::filesystem;

// Puts text in single quotes as one shell word. A quote inside it closes the string, adds an
// escaped quote and opens the string again, so it's becomes 'it'\''s'. The tests build each
// command as a single string, so a path or commit message that skips this would be split or
// expanded by the shell.
std::string q(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

class Handoff : public ::testing::Test {
  public:
    // Has to stay the first member: the path members below, and home in Shuttle, are built from
    // root.path(), and members are initialised in the order they are declared.
    pemu::test::TempDir root{"pemu-handoff"};
    pemu::test::EnvVar an{"GIT_AUTHOR_NAME", "t"};
    pemu::test::EnvVar ae{"GIT_AUTHOR_EMAIL", "t@example.com"};
    pemu::test::EnvVar cn{"GIT_COMMITTER_NAME", "t"};
    pemu::test::EnvVar ce{"GIT_COMMITTER_EMAIL", "t@example.com"};
    // With the system and the user's git configuration out of the picture, settings of the machine
    // such as commit signing or hooks cannot change a result. Git then has no configured identity
    // either, which is why the four author and committer variables above are set.
    pemu::test::EnvVar nosys{"GIT_CONFIG_NOSYSTEM", "1"};
    pemu::test::EnvVar global{"GIT_CONFIG_GLOBAL", "/dev/null"};
    std::string origin = root.path() / "origin.git";
    std::string source = root.path() / "src";
    std::string target = root.path() / "dst";

    void SetUp() override { layout(root.path()); }
    // A bare origin with main, a source clone on a new branch "feature"
    // with one local commit, and a clean target clone, all under `base`.
    void layout(const fs::path& base) {
        // The three path members are set anew on each call, so after a second call with another
        // base the helpers and the test bodies work on the newest layout.
        fs::create_directories(base);
        origin = base / "origin.git";
        source = base / "src";
        target = base / "dst";
        sh("git init -q --bare " + q(origin));
        sh("git clone -q " + q(origin) + " " + q(source) + " 2>/dev/null");
        // main has to reach origin before the target is cloned, or that clone would be empty. The
        // branch feature is made only after the target's clone, so the target knows nothing of it
        // until prepare has run.
        sh("cd " + q(source) + " && git checkout -q -b main && echo base > a.txt && git add a.txt && "
           "git commit -q -m base && git push -q origin main 2>/dev/null");
        sh("git clone -q " + q(origin) + " " + q(target) + " 2>/dev/null");
        sh("cd " + q(source) + " && git checkout -q -b feature && echo one > b.txt && git add b.txt && "
           "git commit -q -m one");
    }
    std::string sh(const std::string& line) {
        const auto ran = pemu::test::run_shell_split(line);
        // This check does not end the test: a failed command is reported with its stderr and the
        // test goes on with whatever output there was. A command that may fail has to end in "||
        // true" or bypass this helper.
        EXPECT_EQ(ran.status, 0) << line << "\n" << ran.err;
        return ran.out;
    }
    std::string git(const std::string& folder, const std::string& args) {
        // The trailing newline is cut so that the output compares equal to a plain hash or branch
        // name, and a silent command gives an empty string.
        std::string out = sh("git -C " + q(folder) + " " + args);
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }
    std::string read(const std::string& path) { return pemu::test::file_bytes(path); }
    void write(const std::string& path, const std::string& text) { std::ofstream(path) << text; }
};

TEST_F(Handoff, ACleanBranchIsPublishedAndCheckedOutOnTheTarget) {
    // Taken before prepare, so that the comparison with tip_commit also shows that a clean
    // checkout gets no extra commit.
    const std::string tip = git(source, "rev-parse HEAD");
    auto prepared = prepare(source, nullptr, nullptr, target, "h1");
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->branch, "feature");
    EXPECT_EQ(prepared->source_root, source);
    EXPECT_EQ(prepared->target_checkout, target);
    EXPECT_EQ(prepared->tip_commit, tip);
    EXPECT_FALSE(prepared->snapshot_committed);
    EXPECT_FALSE(prepared->dirty_state_carried);
    EXPECT_FALSE(prepared->target_is_worktree);
    EXPECT_EQ(git(origin, "rev-parse refs/heads/feature"), tip);
    EXPECT_EQ(git(target, "rev-parse --abbrev-ref HEAD"), "feature");
    EXPECT_EQ(git(target, "rev-parse HEAD"), tip);
    EXPECT_EQ(git(source, "rev-parse --abbrev-ref feature@{upstream}"), "origin/feature");

    // Nothing happened meanwhile: nothing to carry.
    auto reconciled = reconcile(*prepared, nullptr, nullptr, "h1");
    // The result has two layers: the outer one tells whether reconcile succeeded, the bool inside
    // it whether there was anything to carry to the target.
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_FALSE(*reconciled);
}

TEST_F(Handoff, UncommittedWorkArrivesUncommittedAndItsSnapshotStaysOnTheSource) {
    write(source + "/a.txt", "edited\n");
    write(source + "/new.txt", "fresh\n");
    // The last real commit, read before prepare puts the snapshot on top of it. Origin and the
    // target's HEAD must both stop here.
    const std::string parent = git(source, "rev-parse HEAD");
    auto prepared = prepare(source, nullptr, nullptr, target, "h1");
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_TRUE(prepared->snapshot_committed);
    EXPECT_TRUE(prepared->dirty_state_carried);
    const std::string subject = git(source, "log -1 --format=%s");
    EXPECT_TRUE(subject.starts_with("WIP: handoff to h1 @")) << subject;
    EXPECT_EQ(prepared->tip_commit, git(source, "rev-parse HEAD"));
    // Origin has the parent, never the snapshot.
    EXPECT_EQ(git(origin, "rev-parse refs/heads/feature"), parent);
    // If origin had the snapshot object, this would print "commit". Otherwise cat-file fails and
    // prints an error; "|| true" keeps the status at zero, which sh expects.
    EXPECT_NE(sh("git -C " + q(origin) + " cat-file -t " + prepared->tip_commit + " 2>&1 || true"), "commit\n");
    EXPECT_EQ(git(target, "rev-parse HEAD"), parent);
    EXPECT_EQ(read(target + "/a.txt"), "edited\n");
    EXPECT_EQ(read(target + "/new.txt"), "fresh\n");
    // Porcelain status is empty for an unchanged checkout. Together with HEAD still at the parent,
    // any output here shows that the work arrived as changes and not as a commit.
    EXPECT_NE(git(target, "status --porcelain"), "");

    // An edit made while the session stopped: the snapshot absorbs it and
    // only that edit is applied on the target.
    write(source + "/b.txt", "later\n");
    auto reconciled = reconcile(*prepared, nullptr, nullptr, "h1");
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_TRUE(*reconciled);
    EXPECT_EQ(git(source, "log -1 --format=%s"), subject);
    // The snapshot was rewritten, not followed by a second one: with two snapshots in a row,
    // HEAD~1 would be the first of them instead of the parent.
    EXPECT_EQ(git(source, "rev-parse HEAD~1"), parent);
    EXPECT_EQ(read(target + "/b.txt"), "later\n");
    // The edit carried by prepare is still in place, so applying the later change did not reset
    // the target's files.
    EXPECT_EQ(read(target + "/a.txt"), "edited\n");
}

TEST_F(Handoff, AnEditAfterACleanPrepareGetsASnapshotOfItsOwn) {
    auto prepared = prepare(source, nullptr, nullptr, target, "local");
    ASSERT_TRUE(prepared) << prepared.error().message;
    write(source + "/b.txt", "after\n");
    auto reconciled = reconcile(*prepared, nullptr, nullptr, "local");
    ASSERT_TRUE(reconciled) << reconciled.error().message;
    EXPECT_TRUE(*reconciled);
    EXPECT_TRUE(git(source, "log -1 --format=%s").starts_with("WIP: handoff to local @"));
    // Here prepare made no snapshot that could absorb the edit, so reconcile adds a new commit
    // directly on top of the published tip.
    EXPECT_EQ(git(source, "rev-parse HEAD~1"), prepared->tip_commit);
    EXPECT_EQ(read(target + "/b.txt"), "after\n");
}

TEST_F(Handoff, ASnapshotLeftByAnInterruptedMoveIsCarriedNotPushed) {
    write(source + "/a.txt", "half\n");
    git(source, "add -A");
    // Imitates what an interrupted move leaves behind: a clean tree whose last commit has the
    // snapshot's subject. It names h0 while the move below goes to h1, so a leftover counts
    // whichever host it was meant for.
    git(source, "commit -q -m " + q("WIP: handoff to h0 @1"));
    const std::string parent = git(source, "rev-parse HEAD~1");
    auto prepared = prepare(source, nullptr, nullptr, target, "h1");
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The two flags differ here: this call committed nothing, as the snapshot was already there,
    // yet its content still had to be carried to the target.
    EXPECT_FALSE(prepared->snapshot_committed);
    EXPECT_TRUE(prepared->dirty_state_carried);
    EXPECT_EQ(git(origin, "rev-parse refs/heads/feature"), parent);
    EXPECT_EQ(read(target + "/a.txt"), "half\n");
}

TEST_F(Handoff, TheSourceLeavingItsBranchDuringTheMoveIsRefused) {
    auto prepared = prepare(source, nullptr, nullptr, target, "h1");
    ASSERT_TRUE(prepared) << prepared.error().message;
    // prepare has already recorded feature as the branch. reconcile looks at the source's branch
    // again and names both in its refusal.
    git(source, "checkout -q main");
    auto reconciled = reconcile(*prepared, nullptr, nullptr, "h1");
    ASSERT_FALSE(reconciled);
    EXPECT_EQ(reconciled.error().kind, MigrateError::Kind::refused);
    EXPECT_EQ(reconciled.error().message, "the source checkout left feature for main while the session was moving");
}

// Each refusal with its sentence; `pushed` says whether the branch had
// already reached origin when the move stopped.
TEST_F(Handoff, RefusalsNameWhatToDo) {
    // arrange and message take the fixture as an argument because the paths change with each
    // layout; the expected sentence can only be built once the case's own target is known.
    struct Case {
        const char* name;
        std::function<void(Handoff&)> arrange;
        std::function<std::string(Handoff&)> message;
        bool pushed;
    };
    const std::vector<Case> cases = {
        {"detached HEAD",
         [](Handoff& t) { t.git(t.source, "checkout -q --detach"); },
         [](Handoff&) { return std::string("cannot migrate a detached HEAD checkout \u2014 check out a branch first"); },
         false},
        {"untracked file on the target",
         [](Handoff& t) { t.write(t.target + "/stray.txt", "x"); },
         [](Handoff& t) {
             return "target checkout " + t.target + " has uncommitted changes \u2014 commit or stash them there first";
         },
         true},
        {"unpublished commits on the target",
         [](Handoff& t) {
             // Gives the target a feature branch with two commits that origin lacks, one of them a
             // leftover snapshot. The refusal below counts 1, so the snapshot is not held against
             // the user. Going back to main at the end shows that the branch is examined even when
             // it is not checked out.
             t.git(t.target, "fetch -q origin");
             t.git(t.target, "checkout -q -b feature origin/main");
             t.git(t.target, "commit -q --allow-empty -m mine");
             t.git(t.target, "commit -q --allow-empty -m " + q("WIP: handoff to h0 @5"));
             t.git(t.target, "checkout -q main");
         },
         [](Handoff& t) {
             return "feature in " + t.target +
                    " has 1 commit(s) that are not on origin/feature \u2014 push them or move them to another "
                    "branch there first";
         },
         true},
        {"not a repository",
         [](Handoff& t) { t.sh("rm -rf " + q(t.target) + " && mkdir " + q(t.target)); },
         [](Handoff& t) { return "target checkout " + t.target + " is not a usable git repository: "; },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The distance from the first element is the index of the case, giving case-0 to case-3.
        // Each needs its own origin, since a branch pushed by one case would spoil the check of
        // pushed in the next.
        layout(root.path() / ("case-" + std::to_string(&c - cases.data())));
        c.arrange(*this);
        auto prepared = prepare(source, nullptr, nullptr, target, "h1");
        ASSERT_FALSE(prepared);
        EXPECT_EQ(prepared.error().kind, MigrateError::Kind::refused);
        const std::string expected = c.message(*this);
        // An expected sentence that ends in ": " is only a prefix, as the text after it is not
        // fixed here; the others must match in full.
        if (expected.ends_with(": ")) {
            EXPECT_TRUE(prepared.error().message.starts_with(expected)) << prepared.error().message;
        } else {
            EXPECT_EQ(prepared.error().message, expected);
        }
        // Runs without the sh helper because failure is a valid answer here: rev-parse returns
        // nonzero when the branch never reached origin.
        const auto published = pemu::test::run_shell("git -C " + q(origin) + " rev-parse -q --verify refs/heads/feature");
        EXPECT_EQ(published.status == 0, c.pushed) << published.out;
    }
}

TEST_F(Handoff, ARejectedPushSaysSoWithGitsMessage) {
    // Origin moved on without us: our branch is no fast-forward of it.
    const std::string other = root.path() / "other";
    sh("git clone -q " + q(origin) + " " + q(other) + " 2>/dev/null");
    // This feature starts at the same base commit as the source's but has a different commit on
    // top. Neither contains the other, so git refuses the source's push.
    sh("cd " + q(other) + " && git checkout -q -b feature && git commit -q --allow-empty -m theirs && "
       "git push -q origin feature 2>/dev/null");
    auto prepared = prepare(source, nullptr, nullptr, target, "h1");
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind, MigrateError::Kind::refused);
    EXPECT_TRUE(prepared.error().message.starts_with("git push to origin failed: ")) << prepared.error().message;
    EXPECT_NE(prepared.error().message.find("rejected"), std::string::npos) << prepared.error().message;
}

TEST_F(Handoff, OutsideARepositoryTheFolderIsNamed) {
    const std::string plain = root.path() / "plain";
    fs::create_directories(plain);
    auto prepared = prepare(plain, nullptr, nullptr, target, "h1");
    ASSERT_FALSE(prepared);
    EXPECT_TRUE(prepared.error().message.starts_with("session cwd is not inside a git repository: " + plain))
        << prepared.error().message;
}

TEST_F(Handoff, ALinkedWorktreeGoesToAWorktreeBesideTheTargetAndIsReused) {
    const std::string linked = root.path() / "src-wt";
    // Git does not check out one branch in two worktrees at once, so the main checkout has to
    // leave feature before the linked one can take it.
    git(source, "checkout -q main");
    git(source, "worktree add -q " + q(linked) + " feature");
    write(linked + "/b.txt", "dirty\n");
    auto prepared = prepare(linked, nullptr, nullptr, target, "h1");
    ASSERT_TRUE(prepared) << prepared.error().message;
    // The worktree's name is the target folder's name, a dash and the branch: dst and feature give
    // dst-feature.
    const std::string expected = root.path() / "dst-feature";
    EXPECT_TRUE(prepared->target_is_worktree);
    EXPECT_EQ(prepared->target_checkout, expected);
    EXPECT_EQ(git(expected, "rev-parse --abbrev-ref HEAD"), "feature");
    EXPECT_EQ(read(expected + "/b.txt"), "dirty\n");

    // The second move of the branch finds that worktree; once it is clean
    // again it is used as it is.
    git(expected, "checkout -q -- .");
    // Removes the snapshot that the first move left on the linked worktree. The new commit then
    // sits directly on the one the target's worktree already has, so that worktree can simply move
    // forward.
    git(linked, "reset -q --hard HEAD~1");
    git(linked, "commit -q --allow-empty -m two");
    auto again = prepare(linked, nullptr, nullptr, target, "h1");
    ASSERT_TRUE(again) << again.error().message;
    EXPECT_EQ(again->target_checkout, expected);
    EXPECT_EQ(git(expected, "log -1 --format=%s"), "two");

    // Even a single untracked file blocks the reuse, and the sentence then speaks of the target
    // worktree instead of the target checkout.
    write(expected + "/mine.txt", "x");
    auto refused = prepare(linked, nullptr, nullptr, target, "h1");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message,
              "target worktree " + expected + " has uncommitted changes \u2014 commit or stash them there first");
}

TEST_F(Handoff, FoldersWithQuotesInTheirNamesStayOneWord) {
    const std::string odd_source = root.path() / "it's src";
    const std::string odd_target = root.path() / "dst's";
    // Moving the clones does no harm, as each refers to origin by its absolute path. The quotes
    // now reach every command that prepare builds from the two folders, and the label takes one
    // into the commit message.
    sh("mv " + q(source) + " " + q(odd_source) + " && mv " + q(target) + " " + q(odd_target));
    write(odd_source + "/c.txt", "c\n");
    auto prepared = prepare(odd_source, nullptr, nullptr, odd_target, "it's me");
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(read(odd_target + "/c.txt"), "c\n");
    EXPECT_TRUE(git(odd_source, "log -1 --format=%s").starts_with("WIP: handoff to it's me @"));
}

TEST(HandoffParts, CopyArgvAndSnapshotMessage) {
    proto::HostEntry a;
    a.id = "a";
    a.ssh = "me@a";
    proto::HostEntry b;
    b.id = "b";
    b.ssh = "b";
    using V = std::vector<std::string>;
    // A null host stands for this machine. With both ends here plain cp is used, with one remote
    // end scp, and with two remote ends scp -3, which routes the data through this machine so that
    // the hosts need not reach each other.
    EXPECT_EQ(copy_argv("/x", nullptr, "/y", nullptr), (V{"/bin/cp", "/x", "/y"}));
    const V ssh{"scp", "-o", "BatchMode=yes", "-o", "ConnectTimeout=10", "-o", "StrictHostKeyChecking=accept-new", "-q"};
    V up = ssh;
    up.insert(up.end(), {"/x", "me@a:rel/y"});
    EXPECT_EQ(copy_argv("/x", nullptr, "rel/y", &a), up);
    V through = ssh;
    through.insert(through.end(), {"-3", "me@a:/x", "b:/y"});
    EXPECT_EQ(copy_argv("/x", &a, "/y", &b), through);

    const std::string message = wip_commit_message("h1");
    ASSERT_TRUE(message.starts_with("WIP: handoff to h1 @")) << message;
    // "WIP: handoff to h1 @" is 20 characters long, so the number starts at index 20. A label of
    // another length would need another offset.
    const long long when = std::stoll(message.substr(20));
    EXPECT_GT(when, 1'600'000'000);
}

TEST(HandoffParts, RemoteTranscriptLineTestsBothFoldersThenLists) {
    // The bare cd goes to the home folder, so the relative tests work from any starting folder and
    // $PWD makes the printed path absolute. Slashes turn into dashes in the project names:
    // /r/a/sub is looked up as -r-a-sub. The listing over all projects runs only if both tests
    // fail.
    EXPECT_EQ(remote_transcript("/r/a", "/r/a/sub", "c-1"),
              "cd || exit 1; "
              "if [ -f '.claude/projects/-r-a/c-1.jsonl' ]; then echo \"$PWD\"/'.claude/projects/-r-a/c-1.jsonl'; "
              "exit 0; fi; "
              "if [ -f '.claude/projects/-r-a-sub/c-1.jsonl' ]; then echo "
              "\"$PWD\"/'.claude/projects/-r-a-sub/c-1.jsonl'; exit 0; fi; "
              "ls -1 \"$HOME\"/.claude/projects/*/'c-1.jsonl' 2>/dev/null | head -n 1");
    // Run from another folder than the home, as some logins start.
    pemu::test::TempDir home{"pemu-remote-home"};
    fs::create_directories(home.path() / ".claude/projects/-elsewhere");
    std::ofstream(home.path() / ".claude/projects/-elsewhere/c-1.jsonl") << "{}\n";
    const auto listed = pemu::test::run_shell("cd / && HOME=" + q(home.path()) + " sh -c " +
                                              q(remote_transcript("/r/a", "/r/a/sub", "c-1")));
    EXPECT_EQ(listed.out, (home.path() / ".claude/projects/-elsewhere/c-1.jsonl").string() + "\n");
    // The copy in -elsewhere is still there, so this second run shows that a folder named after
    // the session wins over the listing.
    fs::create_directories(home.path() / ".claude/projects/-r-a-sub");
    std::ofstream(home.path() / ".claude/projects/-r-a-sub/c-1.jsonl") << "{}\n";
    const auto tested = pemu::test::run_shell("cd / && HOME=" + q(home.path()) + " sh -c " +
                                              q(remote_transcript("/r/a", "/r/a/sub", "c-1")));
    EXPECT_EQ(tested.out, (home.path() / ".claude/projects/-r-a-sub/c-1.jsonl").string() + "\n");
}

class Shuttle : public Handoff {
  protected:
    std::string home = root.path() / "home";
    // Fills in only the two fields these tests need. The checkout need not exist on disk, since
    // just its path is used, to name the project folder.
    Prepared prepared_for(const std::string& checkout) {
        Prepared p;
        p.source_root = source;
        p.target_checkout = checkout;
        return p;
    }
};

TEST_F(Shuttle, TheTranscriptLandsInTheTargetCheckoutsProjectFolder) {
    // The session changed folders: its transcript is under another project.
    const fs::path old_project = fs::path(home) / ".claude/projects/-somewhere-else";
    fs::create_directories(old_project);
    std::ofstream(old_project / "c1.jsonl") << "{\"type\":\"user\"}\n";
    const auto moved = shuttle_transcript(source, std::nullopt, std::string("c1"), nullptr, nullptr,
                                          prepared_for("/work/app.beta"), home);
    ASSERT_TRUE(moved.migrated) << moved.warning.value_or("");
    // The dot becomes a dash just like the slashes, so /work/app.beta gives -work-app-beta.
    const std::string expected = home + "/.claude/projects/-work-app-beta/c1.jsonl";
    EXPECT_EQ(moved.target_path, expected);
    EXPECT_FALSE(moved.warning);
    EXPECT_EQ(read(expected), "{\"type\":\"user\"}\n");

    // A known path wins over the project folders, and replaces the copy.
    const std::string known = root.path() / "known.jsonl";
    write(known, "known\n");
    const auto again =
        shuttle_transcript(source, known, std::string("c1"), nullptr, nullptr, prepared_for("/work/app.beta"), home);
    ASSERT_TRUE(again.migrated);
    EXPECT_EQ(read(expected), "known\n");
}

TEST_F(Shuttle, EveryProblemBecomesTheWarning) {
    const Prepared p = prepared_for("/work/app");
    const auto none = shuttle_transcript(source, std::nullopt, std::nullopt, nullptr, nullptr, p, home);
    EXPECT_FALSE(none.migrated);
    EXPECT_FALSE(none.target_path);
    EXPECT_EQ(none.warning, "no conversation id recorded \u2014 starting a fresh conversation");

    const std::string missing = "transcript not found on the source \u2014 code state moved, but the conversation "
                                "restarts fresh";
    EXPECT_EQ(shuttle_transcript(source, std::nullopt, std::string("c2"), nullptr, nullptr, p, home).warning, missing);
    // An id that would climb out of the store is never looked for.
    fs::create_directories(fs::path(home) / ".claude");
    // Seen from .claude/projects, ../x.jsonl is exactly this file. The id therefore points at
    // something that exists, and the answer must still be that no transcript was found.
    write(home + "/.claude/x.jsonl", "{}");
    EXPECT_EQ(shuttle_transcript(source, std::nullopt, std::string("../x"), nullptr, nullptr, p, home).warning,
              missing);

    // The target's project folder cannot be made.
    const fs::path project = fs::path(home) / ".claude/projects/-somewhere";
    fs::create_directories(project);
    std::ofstream(project / "c3.jsonl") << "{}\n";
    // A regular file takes the name of the folder meant for /work/app, so the folder cannot be
    // created. The transcript itself can be found under -somewhere, which makes the copy the step
    // that fails.
    std::ofstream(fs::path(home) / ".claude/projects/-work-app") << "a file in the way";
    const auto blocked = shuttle_transcript(source, std::nullopt, std::string("c3"), nullptr, nullptr, p, home);
    EXPECT_FALSE(blocked.migrated);
    ASSERT_TRUE(blocked.warning);
    EXPECT_TRUE(blocked.warning->starts_with("transcript copy failed (")) << *blocked.warning;
    EXPECT_TRUE(blocked.warning->ends_with(") \u2014 code state moved, but the conversation restarts fresh"));
}

}  // namespace
}  // namespace pemu::engine::migrate
