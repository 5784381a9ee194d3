// `pemutal worktree` and `pemutal artifacts` against the real daemon, on a
// real repository; git's own view of the worktrees is the check.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "pemu/json/json.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal::test {
namespace {

namespace fs = std::filesystem;

// Drives the command-line tool through a Cli bound to the fixture's daemon and compares what it
// prints with what git reports for the same repository. Each test gets its own daemon, temporary
// folder and repository with one commit on main, so worktrees made in one test do not show up in
// another. This helper asks git directly and keeps only the lines that give a worktree's path. It
// returns standard output alone, so a failed command shows up as missing text, not as an error.
std::string git_worktrees(const std::string& repo) {
    return pemu::test::run_shell_split("cd " + shell_quote(repo) +
                                       " && git worktree list --porcelain | grep '^worktree '")
        .out;
}

// Members are built in the order they are declared, and that order matters: repo is derived from
// dir, and cli comes from daemon.
class WorktreeCommand : public ::testing::Test {
  protected:
    Daemon daemon;
    pemu::test::TempDir dir{"pemutal-wt"};
    // The repository is a subfolder so that sibling worktrees such as repo-feat also land inside
    // the temporary folder.
    std::string repo = (dir.path() / "repo").string();
    Cli cli = daemon.cli();

    void SetUp() override {
        // Git refuses to commit without an identity. The unnamed stream closes at the end of this
        // statement, so the file is complete before git reads it.
        std::ofstream(daemon.home() / ".gitconfig")
            << "[user]\n\tname = Test\n\temail = test@example.com\n";
        fs::create_directories(repo);
        // HOME points git at the configuration just written. The commit is needed because a new
        // worktree branch has to start from an existing one.
        const auto made = pemu::test::run_shell_split(
            "cd " + shell_quote(repo) + " && export HOME=" + shell_quote(daemon.home().string()) +
            " && git init -q -b main && echo one > a.txt && git add a.txt && git commit -q -m "
            "first");
        // A fatal failure in SetUp keeps the test body from running on a half-made repository.
        ASSERT_EQ(made.status, 0) << made.err;
    }
};

TEST_F(WorktreeCommand, CreateListRemoveAgreeWithGitAndAreAnnounced) {
    // No path is passed to create, so the worktree goes beside the repository, named after it and
    // the branch: repo plus "-feat".
    const std::string path = repo + "-feat";
    auto created = cli.run({"worktree", "create", "--branch", "feat", repo});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "feat  " + path + "\n");
    // The closing newline makes this match the whole path and not just the start of a longer one.
    EXPECT_NE(git_worktrees(repo).find("worktree " + path + "\n"), std::string::npos);

    auto listed = cli.run({"worktree", "list", repo});
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(listed.out, "main  " + repo + "\nfeat  " + path + "\n");
    auto as_json = cli.run({"worktree", "list", "--json", repo});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    auto parsed = json::parse(as_json.out);
    ASSERT_TRUE(parsed) << as_json.out;
    EXPECT_EQ(parsed->find("repo")->as_string(), repo);
    EXPECT_EQ(parsed->find("worktrees")->as_array().size(), 2u);

    auto removed = cli.run({"worktree", "remove", repo, path});
    ASSERT_EQ(removed.status, 0) << removed.err;
    EXPECT_EQ(removed.out, "removed " + path + "\n");
    // Comparing the entire list shows that the worktree is gone from git's records and that the
    // main one was left alone.
    EXPECT_EQ(git_worktrees(repo), "worktree " + repo + "\n");

    // A subscriber reading the retained events sees both announcements, in order.
    auto seen =
        cli.run({"events", "subscribe", "--since-seq", "0", "--kind", "worktree.created", "--kind",
                 "worktree.removed", "--count", "2", "--timeout", "20", "--json"});
    ASSERT_EQ(seen.status, 0) << seen.err;
    const auto created_at = seen.out.find("worktree.created");
    ASSERT_NE(created_at, std::string::npos) << seen.out;
    EXPECT_LT(created_at, seen.out.find("worktree.removed")) << seen.out;
}

TEST_F(WorktreeCommand, TheCurrentFolderFlagsAndRefusals) {
    // Without a repository argument the current folder is the repository.
    auto here =
        pemu::test::run_shell_split("cd " + shell_quote(repo) + " && " + cli.line({"worktree"}));
    ASSERT_EQ(here.status, 0) << here.err;
    EXPECT_EQ(here.out, "main  " + repo + "\n");

    // A detached, locked-away worktree whose folder is gone is prunable.
    const std::string gone = repo + "-gone";
    // Deleting the folder directly, not through git, leaves git's record of the worktree behind,
    // which is what makes it prunable.
    ASSERT_EQ(pemu::test::run_shell_split("cd " + shell_quote(repo) +
                                          " && git worktree add -q --detach " + shell_quote(gone) +
                                          " && rm -rf " + shell_quote(gone))
                  .status,
              0);
    auto flagged = cli.run({"worktree", "list", repo});
    // A detached worktree has no branch, so a dash stands in the first column.
    EXPECT_NE(flagged.out.find("-  " + gone + "  [detached,prunable]\n"), std::string::npos)
        << flagged.out;

    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // An empty action word is an unknown action, unlike a missing one, which lists. A single
    // argument to remove is refused because it could not name both repository and worktree.
    const Case cases[] = {
        {{"worktree", "remove", "/wt"}, "pemutal: worktree remove requires <repo> <path>\n"},
        {{"worktree", "", repo}, "pemutal: unknown worktree action: \n"},
        {{"worktree", "prune", repo}, "pemutal: unknown worktree action: prune\n"},
        {{"artifacts"}, "pemutal: artifacts requires a session\n"},
    };
    for (const Case& c : cases) {
        auto run = cli.run(c.args);
        EXPECT_EQ(run.status, 1) << c.message;
        EXPECT_EQ(run.err, c.message);
    }
    // git's refusal comes through the daemon.
    auto missing = cli.run({"worktree", "remove", repo, repo + "-none"});
    // Only a nonzero status and a fragment are checked, because the sentence is git's own and not
    // the tool's.
    EXPECT_NE(missing.status, 0);
    EXPECT_NE(missing.err.find("is not a working tree"), std::string::npos) << missing.err;
}

TEST_F(WorktreeCommand, RelativePathsAreReadWhereTheUserStands) {
    // The daemon runs in a folder of its own: a relative path that reached it
    // unchanged would name something else there.
    Cli inside = cli;
    // These are copies, so changing their folder leaves the fixture's cli as it was.
    inside.cwd = repo;
    Cli above = cli;
    above.cwd = dir.path().string();

    const auto absolute = cli.run({"worktree", "list", repo});
    ASSERT_EQ(absolute.status, 0) << absolute.err;
    // The loop below uses this output as its expected value, so it is pinned first.
    ASSERT_EQ(absolute.out, "main  " + repo + "\n");
    // The first element spells out std::pair because the list's type is deduced from it; the bare
    // braces after it could not supply one.
    for (const auto& [from, word] : {std::pair{&inside, "."}, {&inside, "./"}, {&inside, "../repo"},
                                     {&above, "repo"}, {&above, "./repo/"}}) {
        SCOPED_TRACE(word);
        const auto listed = from->run({"worktree", "list", word});
        EXPECT_EQ(listed.status, 0) << listed.err;
        EXPECT_EQ(listed.out, absolute.out);
    }
    const auto as_json = json::parse(inside.run({"worktree", "list", ".", "--json"}).out);
    ASSERT_TRUE(as_json);
    // The reply gives the absolute path even though the user typed a dot.
    EXPECT_EQ(as_json->find("repo")->as_string(), repo);

    const std::string path = repo + "-feat";
    const auto created = inside.run({"worktree", "create", "--branch", "feat", "."});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "feat  " + path + "\n");
    EXPECT_NE(git_worktrees(repo).find("worktree " + path + "\n"), std::string::npos);

    // The worktree too is named from where the user stands, not from the
    // repository git runs in (where "repo-feat" would be repo/repo-feat).
    const auto removed = above.run({"worktree", "remove", "repo", "repo-feat"});
    ASSERT_EQ(removed.status, 0) << removed.err;
    // The confirmation repeats the path as the user typed it, whereas create prints the absolute
    // path.
    EXPECT_EQ(removed.out, "removed repo-feat\n");
    EXPECT_EQ(git_worktrees(repo), "worktree " + repo + "\n");

    ASSERT_EQ(inside.run({"worktree", "create", "--branch", "again", "."}).status, 0);
    // A path that climbs out of the repository has to resolve from the user's folder as well.
    const auto removed_inside = inside.run({"worktree", "remove", ".", "../repo-again"});
    ASSERT_EQ(removed_inside.status, 0) << removed_inside.err;
    EXPECT_EQ(git_worktrees(repo), "worktree " + repo + "\n");
}

TEST_F(WorktreeCommand, ASessionWithoutArtifacts) {
    // The sleep keeps the session's process running while both queries are made.
    const std::string id = start_session(cli, {"--cwd", repo, "--", "sleep", "30"});
    ASSERT_FALSE(id.empty());
    auto text = cli.run({"artifacts", id});
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "No artifacts for " + id + ".\n");
    auto as_json = cli.run({"artifacts", id, "--json"});
    ASSERT_EQ(as_json.status, 0) << as_json.err;
    // Empty lists are written out, not omitted, and the exact comparison also fixes the order of
    // the keys.
    EXPECT_EQ(as_json.out, R"({"artifacts":[],"id":")" + id +
                               R"(","listeningPorts":[],"pullRequests":[]})"
                               "\n");
}

}  // namespace
}  // namespace pemu::pemutal::test
