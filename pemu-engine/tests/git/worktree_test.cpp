/*
 * Tests how worktrees are named, created, listed and removed, both directly and through a script
 * meant for a remote host. A branch name, given or generated, must pass the name rule; its slug is
 * then joined with a dash to the repository's top folder to form the new path. parse_porcelain
 * reads git's own listing, which the tests use to confirm what was really made or removed. The
 * remote tests either feed in a fixed reply to check its handling, or run the real script on this
 * machine in a sandbox.
 */
#include "pemu/engine/git/worktree.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <regex>
#include <string>

#include "canned_runner.hpp"
#include "git_sandbox.hpp"
#include "pemu/engine/git/git.hpp"
#include "pemu/engine/remote/fixed_script.hpp"
#include "pemu/proto/hosts/hosts.hpp"

namespace pemu::engine::git {
namespace {

namespace fs = std::filesystem;
using testing::CannedRunner;
using testing::GitSandbox;

}  // namespace

// This signature is the one googletest looks for when it prints a value in a failed check. A
// missing branch shows as "(none)".
void PrintTo(const WorktreeInfo& info, std::ostream* out) {
    *out << "{" << info.path << ", " << info.branch.value_or("(none)") << ", bare " << info.bare
         << ", detached " << info.detached << ", prunable " << info.prunable << "}";
}

namespace {

// Git reports paths with symbolic links resolved, so expected paths need the same. fs::canonical
// throws if the path does not exist, so call it only once the repository is made.
std::string canonical(const std::string& path) { return fs::canonical(path).string(); }

TEST(WorktreeNames, GeneratedNamesFollowTheWordTable) {
    // The first two numbers choose the words and the last two become four hex digits with zeros
    // kept: 10 and 63 give 0a3f, 0 and 1 give 0001.
    EXPECT_EQ(branch_name_from({0, 0, 10, 63}), "pemutal/brisk-otter-0a3f");
    EXPECT_EQ(branch_name_from({19, 39, 255, 255}), "pemutal/zesty-wren-ffff");
    EXPECT_EQ(branch_name_from({21, 2, 0, 1}), "pemutal/calm-maple-0001");
    const std::regex form("pemutal/[a-z]+-[a-z]+-[0-9a-f]{4}");
    // Real generated names can't be predicted, so several are checked for their form alone.
    for (int i = 0; i < 20; ++i) {
        const std::string name = generated_branch_name();
        EXPECT_TRUE(std::regex_match(name, form)) << name;
    }
}

TEST(WorktreeNames, BranchSlugs) {
    // Letters are lowercased, each run of other characters becomes one dash, and dashes at the
    // ends are dropped. In "Ünïcode/ÄB" the Ü vanishes at the front, ï turns into a dash, and "/Ä"
    // together make one, giving "n-code-b". A name of underscores leaves nothing.
    const std::pair<std::string, std::string> cases[] = {
        {"Feature/Login_Page", "feature-login-page"},
        {"pemutal/brisk-otter-0a3f", "pemutal-brisk-otter-0a3f"},
        {"__", ""},
        {"--a--b--", "a-b"},
        {"Ünïcode/ÄB", "n-code-b"},
        {"ABC123", "abc123"},
    };
    for (const auto& [branch_name, slug] : cases) {
        EXPECT_EQ(branch_to_path_slug(branch_name), slug) << branch_name;
    }
}

TEST(WorktreeNames, RefusedNamesRunNoGit) {
    // The folder does not exist: any git started there would fail to start
    // with kind not found instead of the rule's refusal.
    const std::string nowhere = "/nonexistent/pemu-repo";
    // One value for each way to break the rule: empty, leading dash, tab, line feed, DEL, the
    // control character U+0085 in its two UTF-8 bytes, and a byte that is not UTF-8 at all.
    const std::optional<std::string> bad[] = {"",        "-b",         "tab\there", "line\nfeed",
                                              "del\x7f", "c1\xc2\x85", "\xff"};
    for (const auto& name : bad) {
        auto made = create_worktree(nowhere, name, std::nullopt);
        ASSERT_FALSE(made);
        EXPECT_EQ(made.error().kind, platform::ErrorKind::invalid_input) << *name;
        EXPECT_EQ(made.error().message, worktree_name_message);
    }
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    for (const auto& name : bad) {
        // The same values as the base, now in a real repository with a good branch name. The
        // branch list below shows that "fine" was not created before the refusal.
        auto based = create_worktree(repo, "fine", name);
        ASSERT_FALSE(based);
        EXPECT_EQ(based.error().message, worktree_name_message);
    }
    EXPECT_EQ(box.sh(repo, "git branch --list fine"), "");
    remote::LocalFixedScriptRunner runner;
    proto::HostEntry host;
    for (const auto& name : bad) {
        // Puts the bad value in the folder, the branch and the base in turn while the other two
        // stay valid, so each refusal has a single cause.
        for (int slot = 0; slot < 3; ++slot) {
            std::optional<std::string> folder = "/tmp", branch_name = "ok", base = "HEAD";
            (slot == 0 ? folder : slot == 1 ? branch_name : base) = name;
            auto made = create_worktree_remote(runner, host, *folder, branch_name, base);
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().message, worktree_name_message) << slot << " " << *name;
        }
    }
    // Slashes and letters beyond ASCII are allowed; only control characters are kept out, not
    // every byte above 0x7F.
    EXPECT_TRUE(check_worktree_name("feature/ok"));
    EXPECT_TRUE(check_worktree_name("ünïcode"));
}

TEST(CreateWorktree, WithoutABranchMakesAGeneratedOneBesideTheTop) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    fs::create_directories(repo + "/sub");
    // Called from a subfolder, yet the new folder must be placed beside the repository's top, not
    // beside sub.
    auto made = create_worktree(repo + "/sub", std::nullopt, std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    ASSERT_TRUE(made->branch);
    EXPECT_TRUE(std::regex_match(*made->branch, std::regex("pemutal/[a-z]+-[a-z]+-[0-9a-f]{4}")));
    EXPECT_EQ(made->path, canonical(repo) + "-" + branch_to_path_slug(*made->branch));
    EXPECT_FALSE(made->bare || made->detached || made->prunable);

    // Git's own listing must agree with the returned record, so the answer is not just what the
    // function meant to do.
    auto listed = run({"worktree", "list", "--porcelain"}, repo);
    ASSERT_TRUE(listed);
    const auto worktrees = parse_porcelain(*listed);
    ASSERT_EQ(worktrees.size(), 2u);
    EXPECT_EQ(worktrees[1].path, made->path);
    EXPECT_EQ(worktrees[1].branch, made->branch);
    EXPECT_NE(listed->find("branch refs/heads/" + *made->branch + "\n"), std::string::npos);
    // Started at the top checkout's HEAD.
    EXPECT_EQ(box.sh(made->path, "git rev-parse HEAD"), box.sh(repo, "git rev-parse HEAD"));
}

TEST(CreateWorktree, FromABase) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // The bare clone is made before the second commit, so origin/main stays on the first one while
    // the local main moves ahead. Starting from HEAD by mistake would then give a different
    // commit.
    box.sh(box.root().string(), "git clone -q --bare app origin.git");
    box.sh(repo,
           "git remote add origin ../origin.git && git fetch -q origin && "
           "echo more >> a.txt && git commit -qam second");
    const std::string origin_main = box.sh(repo, "git rev-parse origin/main");

    auto made = create_worktree(repo, "Feature/From_Origin", "origin/main");
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->path, canonical(repo) + "-feature-from-origin");
    EXPECT_EQ(box.sh(made->path, "git rev-parse HEAD"), origin_main);
    // Only the folder uses the slug; the branch keeps its capitals, slash and underscore.
    EXPECT_EQ(branch(made->path), "Feature/From_Origin");
}

TEST(CreateWorktree, FailuresCarryGitsOwnMessage) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");

    // The quote in the base shows two forms in one message: escaped inside the quoted name, but
    // unchanged in the git command that follows.
    auto missing = create_worktree(repo, "topic", "no/such\"base");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, platform::ErrorKind::other);
    EXPECT_EQ(
        missing.error().message,
        "Cannot start a worktree from \"no/such\\\"base\" on this computer. Choose an existing "
        "base branch. git rev-parse --verify --end-of-options no/such\"base^{commit} failed: "
        "fatal: Needed a single revision");

    auto dots = create_worktree(repo, "a..b", std::nullopt);
    ASSERT_FALSE(dots);
    // rfind with position 0 tests for a prefix, so the text git adds after "failed: " is left
    // open.
    EXPECT_EQ(dots.error().message.rfind("git check-ref-format --branch a..b failed: ", 0), 0u)
        << dots.error().message;

    // The sandbox's home folder lies beside the repository, not in it, so looking up the top
    // folder already fails.
    auto outside = create_worktree(box.home(), "topic", std::nullopt);
    ASSERT_FALSE(outside);
    EXPECT_NE(outside.error().message.find("git rev-parse --show-toplevel failed: fatal: not a git "
                                           "repository"),
              std::string::npos)
        << outside.error().message;

    // Nothing was left behind by the failures.
    EXPECT_EQ(parse_porcelain(*run({"worktree", "list", "--porcelain"}, repo)).size(), 1u);
    // The failed attempts named "topic" must not leave that branch behind.
    EXPECT_EQ(box.sh(repo, "git branch --list topic"), "");
}

TEST(CreateWorktree, AnEmptySlugLeavesTheDash) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // "__" is a valid branch name with an empty slug, so the path is the top folder followed by
    // the bare dash.
    auto made = create_worktree(repo, "__", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    EXPECT_EQ(made->path, canonical(repo) + "-");
}

TEST(RemoveWorktree, APathWithALeadingDashIsAPath) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // Changing the tracked a.txt makes the worktree dirty, which git refuses to remove without
    // force.
    box.sh(repo, "git worktree add -q -b dash -- ../-wt && echo dirty > ../-wt/a.txt");

    auto refused = remove_worktree(repo, "../-wt", false);
    ASSERT_FALSE(refused);
    // The command quoted in the error has "--" ahead of the path, which ends git's options so that
    // what follows is read as a path.
    EXPECT_EQ(refused.error().message.rfind("git worktree remove -- ../-wt failed: fatal: ", 0), 0u)
        << refused.error().message;
    EXPECT_TRUE(fs::exists(box.path("-wt")));

    // The same dirty worktree goes when force is true; both the folder and git's record of it must
    // disappear.
    auto removed = remove_worktree(repo, "../-wt", true);
    ASSERT_TRUE(removed) << removed.error().message;
    EXPECT_FALSE(fs::exists(box.path("-wt")));
    EXPECT_EQ(parse_porcelain(*run({"worktree", "list", "--porcelain"}, repo)).size(), 1u);
}

TEST(ParsePorcelain, Blocks) {
    const std::string text =
        "worktree /src/app\nHEAD 1111111111111111111111111111111111111111\nbranch "
        "refs/heads/main\n\n"
        "worktree /src/app-loose\nHEAD 2222222222222222222222222222222222222222\ndetached\n\n"
        "worktree /src/app-gone\nHEAD 3333333333333333333333333333333333333333\nbranch "
        "refs/heads/gone\n"
        "prunable gitdir file points to non-existent location\n\n";
    // The three flags in the expected records are bare, detached and prunable, in that order. HEAD
    // lines have no place in the record, and the reason after "prunable" is ignored.
    const auto list = parse_porcelain(text);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0], (WorktreeInfo{"/src/app", "main", false, false, false}));
    EXPECT_EQ(list[1], (WorktreeInfo{"/src/app-loose", std::nullopt, false, true, false}));
    EXPECT_EQ(list[2], (WorktreeInfo{"/src/app-gone", "gone", false, false, true}));

    EXPECT_TRUE(parse_porcelain("").empty());
    // A bare repository, a branch outside refs/heads, a later branch line,
    // no trailing line feed, and lines before any worktree.
    const auto odd = parse_porcelain(
        "branch refs/heads/stray\nworktree /r.git\nbare\n\nworktree /x\nbranch refs/tags/t\n"
        "branch refs/heads/y\nprunable\nlocked reason");
    // The stray branch line before the first worktree starts no entry. In /x the tag ref is passed
    // over and the later refs/heads/y gives the branch, while "prunable" counts even without a
    // reason.
    ASSERT_EQ(odd.size(), 2u);
    EXPECT_EQ(odd[0], (WorktreeInfo{"/r.git", std::nullopt, true, false, false}));
    EXPECT_EQ(odd[1], (WorktreeInfo{"/x", "y", false, false, true}));
    // "worktree " alone is too short to start one.
    EXPECT_TRUE(parse_porcelain("worktree\n").empty());
}

TEST(ParsePorcelain, ARealRepositoryWithEveryKindOfWorktree) {
    GitSandbox box;
    const std::string repo = box.make_repo("app");
    // Deleting ../gone with rm, not through git, leaves git's record in place, which is what makes
    // it prunable. A lock has no field in the record, so "held" must look like a plain worktree.
    box.sh(repo,
           "git worktree add -q -b linked ../linked && git worktree add -q --detach ../loose && "
           "git worktree add -q -b held ../held && git worktree lock ../held && "
           "git worktree add -q -b gone ../gone && rm -rf ../gone");
    auto listed = run({"worktree", "list", "--porcelain"}, repo);
    ASSERT_TRUE(listed);
    const auto list = parse_porcelain(*listed);
    ASSERT_EQ(list.size(), 5u) << *listed;
    const std::string top = canonical(repo);
    const std::string base = fs::path(top).parent_path().string();
    // The main checkout comes first; git orders the linked ones itself.
    EXPECT_EQ(list[0], (WorktreeInfo{top, "main", false, false, false}));
    const WorktreeInfo expected[] = {
        {base + "/linked", "linked", false, false, false},
        {base + "/loose", std::nullopt, false, true, false},
        {base + "/held", "held", false, false, false},
        {base + "/gone", "gone", false, false, true},
    };
    // Searching the whole list keeps the check free of the order git chooses.
    for (const auto& info : expected) {
        EXPECT_NE(std::find(list.begin(), list.end(), info), list.end()) << info.path << "\n"
                                                                         << *listed;
    }

    // A bare repository lists itself as its single entry, marked bare.
    box.sh(box.root().string(), "git clone -q --bare app bare.git");
    const auto bare =
        parse_porcelain(*run({"worktree", "list", "--porcelain"}, box.path("bare.git")));
    ASSERT_EQ(bare.size(), 1u);
    EXPECT_TRUE(bare[0].bare);
}

TEST(WorktreeReply, OnlyTheExactMarkedFormIsAccepted) {
    // The length is given because the marker includes its closing zero byte: 16 characters plus 1.
    // Without it the string would end before that byte.
    const std::string marker("PEMU_WORKTREE_V2\0", 17);
    using namespace std::string_literals;
    // A reply is the marker, then the path and the root, each ended by a zero byte. Text ahead of
    // the marker, such as a login banner, is skipped.
    auto ok = parse_worktree_reply("banner\n" + marker + "/home/u/app-x\0/home/u/app\0"s);
    ASSERT_TRUE(ok) << ok.error().message;
    EXPECT_EQ(ok->path, "/home/u/app-x");
    EXPECT_EQ(ok->root, "/home/u/app");

    // With two markers the last one counts, so /c wins over /a.
    auto last = parse_worktree_reply(marker + "/a\0/b\0"s + marker + "/c\0/d\0"s);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->path, "/c");

    struct Case {
        std::string out;
        std::string message;
    };
    const std::string invalid = "remote worktree returned an invalid path";
    // Without the marker's zero byte the response counts as missing. Once the marker is found, the
    // rest must be exactly two ended, absolute paths: a lost final zero, a third field, a trailing
    // line feed, an empty or relative path, a tab or a byte outside UTF-8 all make it invalid.
    const Case cases[] = {
        {"", "remote worktree response is missing"},
        {"PEMU_WORKTREE_V2", "remote worktree response is missing"},
        {"login banner only\n", "remote worktree response is missing"},
        {marker, invalid},
        {marker + "/home/u/app-x\0/home/u/app"s, invalid},
        {marker + "/home/u/app-x\0/home/u/app\0extra\0"s, invalid},
        {marker + "/home/u/app-x\0/home/u/app\0\n"s, invalid},
        {marker + "home/u/app-x\0/home/u/app\0"s, invalid},
        {marker + "/home/u/app-x\0\0"s, invalid},
        {marker + "/home/u/a\tb\0/home/u/app\0"s, invalid},
        {marker + "/home/u/\xff\0/home/u/app\0"s, invalid},
    };
    for (const auto& c : cases) {
        auto parsed = parse_worktree_reply(c.out);
        ASSERT_FALSE(parsed) << c.out;
        EXPECT_EQ(parsed.error().kind, platform::ErrorKind::other);
        EXPECT_EQ(parsed.error().message, c.message) << c.out;
    }
}

TEST(CreateWorktreeRemote, SendsValuesOnStandardInputAndChecksTheReply) {
    using namespace std::string_literals;
    const std::string marker("PEMU_WORKTREE_V2\0", 17);
    proto::HostEntry host;

    // The canned result holds the exit status, standard output, standard error and, as its fourth
    // value, whether the output passed its limit.
    CannedRunner good({0, marker + "/h/app-feature-x\0/h/app\0"s, "", false, false});
    auto made = create_worktree_remote(good, host, "~/app", "Feature/X", std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    // One value per line: folder, branch, base and slug, with HEAD filling in for a missing base.
    // This form depends on the name rule refusing line feeds, since one inside a value would shift
    // the lines after it. The tilde is sent unexpanded.
    EXPECT_EQ(good.input_, "~/app\nFeature/X\nHEAD\nfeature-x\n");
    // The script is the same for every call; the values travel only on standard input.
    EXPECT_EQ(good.script_, create_worktree_script());
    EXPECT_EQ(good.time_limit_, std::chrono::seconds(60));
    EXPECT_EQ(good.cap_, 16384u);
    EXPECT_EQ(made->worktree, (WorktreeInfo{"/h/app-feature-x", "Feature/X", false, false, false}));
    EXPECT_EQ(made->root, "/h/app");

    // The status is read first, then the limit, then the reply.
    CannedRunner failed({1, marker + "/a\0/b\0"s, "\n", true, false});
    // Status 1, the limit flag and a well-formed reply all at once, and the status wins. Its
    // standard error is just a line feed, so the message falls back to the fixed sentence.
    auto status = create_worktree_remote(failed, host, "/h/app", "b", std::nullopt);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message, "session cwd is not inside a Git repository");

    CannedRunner flooded({0, marker + "/a\0/b\0"s, "", true, false});
    // With status 0 the limit comes next: the reply looks complete but is still refused.
    auto limit = create_worktree_remote(flooded, host, "/h/app", "b", std::nullopt);
    ASSERT_FALSE(limit);
    EXPECT_EQ(limit.error().message, "remote worktree response exceeded its limit");
}

TEST(CreateWorktreeRemote, TheScriptMatchesTheLocalCreation) {
    GitSandbox box;
    // The repository sits inside the sandbox's home, and the runner is given that home, so
    // "~/src/app" has to resolve to it.
    const std::string repo = box.make_repo("home/src/app");
    remote::LocalFixedScriptRunner runner(box.home());
    proto::HostEntry host;

    auto made = create_worktree_remote(runner, host, "~/src/app", std::nullopt, std::nullopt);
    ASSERT_TRUE(made) << made.error().message;
    const std::string top = canonical(repo);
    ASSERT_TRUE(made->worktree.branch);
    EXPECT_TRUE(
        std::regex_match(*made->worktree.branch, std::regex("pemutal/[a-z]+-[a-z]+-[0-9a-f]{4}")));
    EXPECT_EQ(made->worktree.path, top + "-" + branch_to_path_slug(*made->worktree.branch));
    EXPECT_EQ(made->root, top);
    EXPECT_EQ(branch(made->worktree.path), made->worktree.branch);

    // The local function places the same branch form the same way.
    auto local = create_worktree(repo, "Feature/Same", std::nullopt);
    // Passes the full path and an explicit base this time, so the tilde form and the default base
    // are not the only ones tried.
    auto remote_made = create_worktree_remote(runner, host, repo, "Feature/Other", "main");
    ASSERT_TRUE(local && remote_made);
    EXPECT_EQ(local->path, top + "-feature-same");
    EXPECT_EQ(remote_made->worktree.path, top + "-feature-other");

    // The home folder itself, and a base that names nothing.
    auto at_home = create_worktree_remote(runner, host, "~", "x", std::nullopt);
    // The home folder exists but is not a repository, so git's own complaint must come through.
    ASSERT_FALSE(at_home);
    EXPECT_NE(at_home.error().message.find("not a git repository"), std::string::npos)
        << at_home.error().message;
    // The remote message names the base without quotes and says "this host", where the local one
    // quotes it and says "this computer".
    auto bad_base = create_worktree_remote(runner, host, "~/src/app", "y", "no-such-base");
    ASSERT_FALSE(bad_base);
    EXPECT_NE(bad_base.error().message.find("Cannot start a worktree from no-such-base on this "
                                            "host. Choose an existing base branch."),
              std::string::npos)
        << bad_base.error().message;
    auto bad_ref = create_worktree_remote(runner, host, "~/src/app", "a..b", std::nullopt);
    ASSERT_FALSE(bad_ref);
    // Neither the missing base nor the malformed name may leave a branch behind.
    EXPECT_EQ(box.sh(repo, "git branch --list y 'a..b'"), "");
}

}  // namespace
}  // namespace pemu::engine::git
