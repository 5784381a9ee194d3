/*
 * Checks the helpers that start git and those that find a checkout's git folder and branch. run
 * keeps the caller's configuration, language and GIT_DIR away from git, while run_as_user and
 * user_git keep the user's configuration but still answer in English. branch and git_dir are tried
 * on real checkouts and then on handwritten HEAD and pointer files, which reach forms git would
 * rarely write. diff_failure is given raw bytes and must turn them into a readable message.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "git_sandbox.hpp"
#include "pemu/engine/git/git.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::git {
namespace {

namespace fs = std::filesystem;
using testing::GitSandbox;

TEST(GitRun, ReturnsTheWholeOutputUntrimmed) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // The folder is passed with a trailing slash, and the answer keeps git's final line feed,
    // which user_git would cut.
    auto top = run({"rev-parse", "--show-toplevel"}, repo + "/");
    ASSERT_TRUE(top) << top.error().message;
    EXPECT_EQ(*top, fs::canonical(repo).string() + "\n");
}

TEST(GitRun, NothingOfTheCallerReachesGit) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // A configuration file at the top, where git reads one from HOME, and the
    // caller's own configuration through every channel git offers.
    pemu::test::write_file(fs::path(repo) / ".gitconfig",
                           "[alias]\n\tpick = status\n[core]\n\tabbrev = 12\n");
    pemu::test::write_file(fs::path(box.home()) / ".gitconfig", "[alias]\n\tpick = log\n");
    pemu::test::EnvVar count("GIT_CONFIG_COUNT", "1");
    pemu::test::EnvVar key("GIT_CONFIG_KEY_0", "alias.pick");
    pemu::test::EnvVar value("GIT_CONFIG_VALUE_0", "branch");
    pemu::test::EnvVar parameters("GIT_CONFIG_PARAMETERS", "'alias.pick=tag'");
    pemu::test::EnvVar language("LANGUAGE", "de");
    pemu::test::EnvVar all("LC_ALL", "C.UTF-8");
    pemu::test::EnvVar lang("LANG", "de_DE.UTF-8");
    pemu::test::EnvVar elsewhere("GIT_DIR", "/nonexistent");

    // git config --get prints nothing for an unset key and just exits nonzero, so the message ends
    // right after "failed: ".
    auto alias = run({"config", "--get", "alias.pick"}, repo);
    ASSERT_FALSE(alias);
    EXPECT_EQ(alias.error().message, "git config --get alias.pick failed: ");

    // This error also shows that GIT_DIR was dropped: with /nonexistent in force git would
    // complain about the repository, not the pathspec.
    auto failed = run({"checkout", "no-such-thing"}, repo);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, platform::ErrorKind::other);
    EXPECT_EQ(failed.error().message,
              "git checkout no-such-thing failed: error: pathspec 'no-such-thing' did not match "
              "any file(s) known to git");
}

TEST(GitRunAsUser, KeepsTheUsersConfigurationButSpeaksEnglish) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    pemu::test::EnvVar language("LANGUAGE", "de");
    pemu::test::EnvVar all("LC_ALL", "C.UTF-8");

    auto name = user_git({"config", "--get", "user.name"}, repo);
    ASSERT_TRUE(name) << name.error().message;
    // The name comes from the sandbox's HOME configuration, and the line feed after it is trimmed.
    EXPECT_EQ(*name, "Test");

    auto ran = run_as_user({"checkout", "no-such-thing"}, repo);
    // A nonzero exit is still a result here, with the code and standard error for the caller to
    // read. user_git turns the same failure into an error.
    ASSERT_TRUE(ran);
    EXPECT_EQ(ran->exit_code(), 1);
    EXPECT_NE(ran->err.find("error: pathspec 'no-such-thing' did not match"), std::string::npos)
        << ran->err;

    // Only the subcommand names a failure of user_git.
    auto failed = user_git({"checkout", "no-such-thing"}, repo);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message,
              "git checkout failed: error: pathspec 'no-such-thing' did not match any file(s) "
              "known to git");
}

TEST(GitRunAsUser, NeverOpensAnEditor) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // The false command exits with a failure at once, so if git opened either editor for the merge
    // message, the merge would fail.
    pemu::test::EnvVar editor("EDITOR", "false");
    pemu::test::EnvVar visual("VISUAL", "false");
    box.sh(repo,
           "git checkout -q -b side && echo s > s.txt && git add s.txt && git commit -q -m s && "
           "git checkout -q main && echo m > m.txt && git add m.txt && git commit -q -m m");
    auto merged = user_git({"merge", "--no-ff", "side"}, repo);
    EXPECT_TRUE(merged) << merged.error().message;
}

TEST(GitRun, AFolderThatDoesNotExistIsAStartError) {
    auto ran = run({"status"}, "/nonexistent/pemu-folder");
    ASSERT_FALSE(ran);
    // Git never started, so the kind is not_found; a git that ran and failed gives kind other.
    EXPECT_EQ(ran.error().kind, platform::ErrorKind::not_found);
}

TEST(GitBranch, ReadsTheHeadOfTheCheckout) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // Sets up three kinds of checkout: main with a nested folder, a linked worktree on a branch
    // whose name has a slash, and one with a detached HEAD.
    box.sh(repo,
           "mkdir -p deep/er && git branch feature/x && git worktree add -q ../linked feature/x && "
           "git worktree add -q --detach ../loose");
    const std::string commit = box.sh(repo, "git rev-parse HEAD");

    EXPECT_EQ(branch(repo), "main");
    EXPECT_EQ(branch(repo + "/deep/er"), "main");
    EXPECT_EQ(branch(box.path("linked")), "feature/x");
    // A detached HEAD has no branch name, so the first 8 characters of its commit id stand in.
    EXPECT_EQ(branch(box.path("loose")), commit.substr(0, 8));
    EXPECT_EQ(branch(box.path("nowhere")), std::nullopt);

    EXPECT_EQ(git_dir(repo + "/deep/er"), fs::path(repo) / ".git");
    // A linked worktree's .git is a file pointing into the main repository, so its git folder lies
    // under .git/worktrees.
    const auto linked = git_dir(box.path("linked"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(fs::canonical(*linked), fs::canonical(fs::path(repo) / ".git/worktrees/linked"));
}

TEST(GitBranch, HeadFileForms) {
    struct Case {
        std::string head;
        std::optional<std::string> expected;
    };
    // Names under refs/heads keep their slashes, while the remote ref is cut to "topic". Text that
    // is no ref counts as a commit id and is cut to 8 characters, so "abc" stays whole.
    const Case cases[] = {
        {"ref: refs/heads/main\n", "main"},
        {"ref: refs/heads/feature/x", "feature/x"},
        {"ref: refs/remotes/origin/topic\n", "topic"},
        {"ref: odd", "odd"},
        {"0123456789abcdef0123456789abcdef01234567\n", "01234567"},
        {"abc", "abc"},
    };
    for (const auto& c : cases) {
        pemu::test::TempDir dir("pemu-git-head");
        fs::create_directories(dir.path() / ".git");
        pemu::test::write_file(dir.path() / ".git/HEAD", c.head);
        fs::create_directories(dir.path() / "sub");
        // Asked from a subfolder, so each case also walks up to the .git above it.
        EXPECT_EQ(branch(dir.path() / "sub"), c.expected) << c.head;
    }
}

TEST(GitBranch, PointerFiles) {
    struct Case {
        std::string pointer;
        bool found;
    };
    // Blanks and a carriage return around the path are ignored. A file without the "gitdir:"
    // prefix, or an empty one, leads to no branch.
    const Case cases[] = {
        {"gitdir: real\n", true},  // relative to the folder holding it
        {"gitdir: real\r\n", true},  {"gitdir:  real  \n", true},
        {"something else\n", false}, {"", false},
    };
    for (const auto& c : cases) {
        pemu::test::TempDir dir("pemu-git-pointer");
        fs::create_directories(dir.path() / "real");
        pemu::test::write_file(dir.path() / "real/HEAD", "ref: refs/heads/topic\n");
        pemu::test::write_file(dir.path() / ".git", c.pointer);
        EXPECT_EQ(branch(dir.path()).has_value(), c.found) << c.pointer;
        if (c.found) {
            EXPECT_EQ(git_dir(dir.path()), dir.path() / "real");
        }
    }
    // An absolute pointer is taken as it is; the walk stops at the first
    // ".git", even one that leads nowhere.
    pemu::test::TempDir dir("pemu-git-pointer");
    fs::create_directories(dir.path() / "inner/real");
    pemu::test::write_file(dir.path() / "inner/real/HEAD", "ref: refs/heads/abs\n");
    pemu::test::write_file(dir.path() / "inner/.git",
                           "gitdir: " + (dir.path() / "inner/real").string());
    EXPECT_EQ(branch(dir.path() / "inner"), "abs");
    // The outer folder is now a valid checkout on "outer". Once the inner pointer is garbage, a
    // walk that went on upwards would return that name; nullopt shows that it stopped.
    fs::create_directories(dir.path() / ".git");
    pemu::test::write_file(dir.path() / ".git/HEAD", "ref: refs/heads/outer\n");
    pemu::test::write_file(dir.path() / "inner/.git", "garbage");
    EXPECT_EQ(branch(dir.path() / "inner"), std::nullopt);
}

TEST(GitDiffFailure, TrimmedStandardErrorOrTheRepositoryText) {
    // Blank standard error falls back to a fixed sentence. Otherwise the text is trimmed, and a
    // byte that is not valid UTF-8, such as 0xFF, becomes the replacement character U+FFFD,
    // written EF BF BD.
    const std::pair<std::string, std::string> cases[] = {
        {"  \n\n \n", "session cwd is not inside a Git repository"},
        {"", "session cwd is not inside a Git repository"},
        {"fatal: not a git repository\n", "fatal: not a git repository"},
        {"bad \xff byte\n", "bad \xEF\xBF\xBD byte"},
    };
    for (const auto& [bytes, message] : cases) {
        const auto error = diff_failure(bytes);
        EXPECT_EQ(error.kind, platform::ErrorKind::other);
        EXPECT_EQ(error.message, message);
    }
}

}  // namespace
}  // namespace pemu::engine::git
