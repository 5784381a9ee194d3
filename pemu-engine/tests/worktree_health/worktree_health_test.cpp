// Worktree health on real repositories: the listing's protections, every
// label of the classification, the clean-up's refusals, the scan's two
// phases and the paged store. A stand-in `gh` first on PATH checks its
// argument vector and prints recorded `gh pr list` answers.

#include "pemu/engine/worktree_health/worktree_health.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "git/git_sandbox.hpp"
#include "pemu/engine/worktree_health/scan_store.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"

namespace pemu::engine::worktree_health {
namespace {

namespace fs = std::filesystem;
using git::testing::GitSandbox;

// Feeds the parser a hand-written listing, so no repository or git process is needed. The paths
// nest and resemble each other because the labels depend on how the trees lie to one another, not
// only on their own attributes.
TEST(Trees, ProtectionsFromTheListingAndNesting) {
    using namespace std::string_literals;
    // Each attribute ends in a NUL and an empty attribute closes a record, hence the double NULs.
    // The s suffix at the end keeps them: built from a plain char pointer, the string would stop
    // after "worktree /r".
    const std::string listing =
        "worktree /r\0HEAD aaa\0branch refs/heads/main\0\0"
        "worktree /r/a\0HEAD bbb\0branch refs/heads/a\0\0"
        "worktree /r/a/b\0HEAD ccc\0branch refs/heads/b\0locked\0\0"
        "worktree /r/ab\0HEAD ddd\0branch refs/heads/ab\0prunable gitdir file points to "
        "non-existent location\0\0"
        "worktree /r/x\0HEAD eee\0detached\0\0"
        "worktree /r/bare\0bare\0\0"s;
    auto trees = parse_trees(listing);
    ASSERT_TRUE(trees);
    // /r/a is labelled because /r/a/b lies below it. /r holds other worktrees too but still reads
    // "Main checkout", so that label wins over nesting. The bare record has no HEAD line and
    // yields an empty head.
    const std::vector<Tree> expected = {
        {"/r", "aaa", "main", "Main checkout", true},
        {"/r/a", "bbb", "a", "Contains another worktree", true},
        {"/r/a/b", "ccc", "b", "Locked worktree", true},
        {"/r/ab", "ddd", "ab", "Missing checkout", true},
        {"/r/x", "eee", std::nullopt, "Main checkout", false},
        {"/r/bare", "", std::nullopt, "Bare repository", true},
    };
    EXPECT_EQ(*trees, expected);
    // The byte 0xff never occurs in valid UTF-8, and the parser has to report an error instead of
    // returning a tree with a damaged head.
    EXPECT_FALSE(parse_trees("worktree /r\0HEAD \xff"s));
}

// A main checkout on main with an "origin" whose HEAD names main, and a
// stand-in gh.
class Health : public ::testing::Test {
  protected:
    // Must stay the first member: the initialisers below call it, and members are initialised in
    // declaration order.
    GitSandbox box;
    std::string origin = box.make_repo("origin");
    std::string repo = box.path("repo");
    fs::path bin = box.root() / "bin";
    std::string answer = box.path("gh-answer.json");
    pemu::test::EnvVar search_path{"PATH", (box.root() / "bin").string() + ":/usr/bin:/bin"};

    void SetUp() override {
        box.sh(box.root().string(), "git clone -q origin repo");
        fs::create_directories(bin);
        pemu::test::write_file(answer, "[]");
        // Refuses any other argument vector, so a changed call shows.
        pemu::test::write_file(bin / "gh",
                               "#!/bin/sh\n"
                               "[ \"$*\" = 'pr list --state all --limit 1000 --json "
                               "number,url,state,headRefName,headRefOid,baseRefName' ] || exit 9\n"
                               "cat '" +
                                   answer + "'\n");
        // Replaces the mode with read, write and execute for the owner; without the execute bit
        // the script could not be started.
        fs::permissions(bin / "gh", fs::perms::owner_all);
    }

    // Puts the new branch at the main checkout's current commit, in a sibling folder: "dirty"
    // gives "<repo>-dirty". As siblings, these worktrees do not nest, so no nesting label hides
    // the one under test. A branch name works once per test, since git refuses to create it again.
    std::string worktree(const std::string& branch) {
        const std::string path = repo + "-" + branch;
        box.sh(repo, "git worktree add -q -b " + branch + " '" + path + "'");
        return path;
    }
    std::string head(const std::string& folder) {
        std::string out = box.sh(folder, "git rev-parse HEAD");
        // Drops the newline git prints after the hash, so that the result compares equal to a bare
        // head.
        out.pop_back();
        return out;
    }
    // The row of `path` as a fresh inspection gives it.
    proto::WorktreeOverviewEntry row(const std::string& path, const SessionIndex& index = {},
                                     bool disk = false) {
        // The listing and the pull requests are read again on each call, so a test can change the
        // repository or the gh answer and see the effect in its next row.
        auto listed = trees(repo);
        EXPECT_TRUE(listed);
        const RepoFacts facts = RepoFacts::make(repo, prs(repo), index);
        for (const Tree& tree : *listed)
            if (tree.path == path) return inspect_cached(repo, tree, facts, disk);
        // Records the failure without ending the test, because the fatal ASSERT macros cannot be
        // used in a function that returns a value; the caller goes on with an empty row.
        ADD_FAILURE() << "not listed: " << path;
        return {};
    }
    static std::optional<std::string> label(const proto::WorktreeOverviewEntry& e) {
        return e.health.protection;
    }
};

TEST_F(Health, LabelsOfTheClassification) {
    const std::string merged = worktree("merged");  // at main's tip: merged
    const std::string dirty = worktree("dirty");
    box.sh(dirty, "echo new > untracked.txt");
    const std::string ahead = worktree("ahead");
    // Committed, so the tree is clean, but main lacks the commit and no pull request names the
    // branch; that leaves only the merge unproven.
    box.sh(ahead, "echo x > x.txt && git add x.txt && git commit -q -m x");
    const std::string open = worktree("open");
    box.sh(open, "echo o > o.txt && git add o.txt && git commit -q -m o");
    const std::string locked = worktree("locked");
    box.sh(repo, "git worktree lock '" + locked + "'");
    const std::string detached = repo + "-detached";
    box.sh(repo, "git worktree add -q --detach '" + detached + "'");
    // Two pull requests share the branch "open". The closed one is listed first and has the higher
    // number, so neither position nor number can lead to 5; only its open state does.
    pemu::test::write_file(answer,
                           R"([{"number":7,"url":"u7","state":"CLOSED","headRefName":"open"},)"
                           R"({"number":5,"url":"u5","state":"OPEN","headRefName":"open"}])");

    const auto main_row = row(repo);
    EXPECT_EQ(label(main_row), "Main checkout");
    const auto merged_row = row(merged, {}, true);
    EXPECT_EQ(label(merged_row), std::nullopt);
    EXPECT_TRUE(merged_row.stale_suggestion);
    EXPECT_TRUE(merged_row.merged);
    EXPECT_FALSE(merged_row.dirty);
    EXPECT_GT(merged_row.health.disk_bytes.value_or(0), 0u);
    // Sizes come in whole KiB. The fallback of 1 makes a missing size fail, as 1 % 1024 is 1,
    // whereas a fallback of 0 would let it pass.
    EXPECT_EQ(merged_row.health.disk_bytes.value_or(1) % 1024, 0u);
    EXPECT_EQ(merged_row.health.pr_state, "No recent PR");
    EXPECT_GE(merged_row.age_days, 0);
    EXPECT_EQ(merged_row.health.head, head(merged));
    const auto dirty_row = row(dirty);
    EXPECT_EQ(label(dirty_row), "Local changes");
    EXPECT_TRUE(dirty_row.dirty);
    EXPECT_EQ(label(row(ahead)), "Merge not verified");
    const auto open_row = row(open);
    EXPECT_EQ(label(open_row), "Open pull request");
    EXPECT_EQ(open_row.health.pr_number, 5u);
    EXPECT_EQ(open_row.health.pr_url, "u5");
    EXPECT_EQ(label(row(locked)), "Locked worktree");
    EXPECT_EQ(label(row(detached)), "Detached HEAD");
    EXPECT_FALSE(row(detached, {}, true).health.disk_bytes);  // only unprotected rows are measured

    // A squash-merged pull request on the worktree's head verifies the merge.
    pemu::test::write_file(answer,
                           R"([{"number":9,"url":"u9","state":"MERGED","headRefName":"ahead",)"
                           R"("headRefOid":")" +
                               head(ahead) + R"(","baseRefName":"main"}])");
    // Only the gh answer has changed since this row read "Merge not verified". The branch's own
    // commit is still not in main, so the label can only go because the pull request's headRefOid
    // equals the worktree's head.
    const auto verified = row(ahead);
    EXPECT_EQ(label(verified), std::nullopt);
    EXPECT_EQ(verified.health.pr_state, "Merged");

    // Without gh the state is unknown, and a merged branch still counts.
    fs::remove(bin / "gh");
    EXPECT_EQ(row(merged).health.pr_state, "Unavailable");
    EXPECT_EQ(label(row(merged)), std::nullopt);

    // A live session below the worktree protects it; an exited one does not.
    proto::SessionRecord session;
    session.id = proto::SessionId{"s_1"};
    session.cwd = merged + "/sub";
    // Git does not track empty folders, so this one leaves the worktree clean and the later row
    // without "Local changes".
    fs::create_directories(session.cwd);
    session.status = proto::SessionStatus::idle();
    EXPECT_EQ(label(row(merged, session_index({session}))), "Session in use or status unknown");
    session.status = proto::SessionStatus::of(proto::SessionStatus::Case::exited);
    const auto with_exited = row(merged, session_index({session}));
    EXPECT_EQ(label(with_exited), std::nullopt);
    // An exited session no longer protects the worktree but is still reported on its row.
    EXPECT_EQ(with_exited.session_id, session.id);
}

TEST_F(Health, CleanupRefusesWhatChangedAndRemovesWhatIsStale) {
    const std::string stale = worktree("stale");
    const std::string seen = head(stale);
    // Carries the head the user saw. This request and the one inspection below serve all later
    // clean-up calls, so what differs between those calls is the worktree and the sessions.
    proto::WorktreeCleanupParams request{repo, stale, seen};
    auto fresh = inspect_cleanup(request);
    ASSERT_TRUE(fresh) << fresh.error().message;

    struct Case {
        const char* name;
        proto::WorktreeCleanupParams request;
        std::string message;
    };
    // The link leads to the very worktree that could be removed, so the refusal rests on the path
    // given and not on the folder reached. The plain folder exists, so it is refused for not being
    // registered, not for being absent.
    fs::create_directory_symlink(stale, box.path("link"));
    fs::create_directories(box.path("plain"));
    const Case cases[] = {
        {"empty head", {repo, stale, ""}, std::string(head_changed_text)},
        {"through a link", {repo, box.path("link"), seen}, std::string(path_changed_text)},
        {"not a worktree", {repo, box.path("plain"), seen}, std::string(unregistered_text)},
        {"the main checkout", {repo, repo, head(repo)}, "Main checkout"},
    };
    for (const Case& c : cases) {
        auto inspection = inspect_cleanup(c.request);
        // A refusal may come from the inspection or from the clean-up itself; both are folded into
        // one result, so a case names only the expected message.
        auto refused =
            inspection ? cleanup(c.request, *inspection, {}) : std::unexpected(inspection.error());
        ASSERT_FALSE(refused) << c.name;
        EXPECT_EQ(refused.error().message, c.message) << c.name;
    }

    // A live session inside it blocks; an exited one does not.
    proto::SessionRecord session;
    session.id = proto::SessionId{"s_2"};
    session.cwd = stale;
    session.status = proto::SessionStatus::idle();
    // The head still matches here, which leaves the session as the only reason to refuse.
    auto blocked = cleanup(request, *fresh, {session});
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().message, in_use_text);

    // A commit after the inspection: the user's view is stale.
    box.sh(stale, "echo late > late.txt && git add late.txt && git commit -q -m late");
    auto moved = cleanup(request, *fresh, {});
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().message, head_changed_text);
    EXPECT_TRUE(fs::exists(stale));

    // Back where it was seen, it goes.
    box.sh(stale, "git reset -q --hard HEAD~1");
    session.status = proto::SessionStatus::of(proto::SessionStatus::Case::exited);
    ASSERT_TRUE(cleanup(request, *fresh, {session}));
    EXPECT_FALSE(fs::exists(stale));
    // Git prefixes a branch checked out in another worktree with "+ " and the current one with "*
    // ". Two spaces therefore show that the branch exists and is no longer checked out anywhere.
    EXPECT_EQ(box.sh(repo, "git branch --list stale"), "  stale\n");  // the branch stays
}

TEST_F(Health, TheScanListsEachRepositoryOnceInTwoPhases) {
    const std::string one = worktree("one");
    const std::string two = worktree("two");
    // The first two roots belong to the same repository and must not list it twice. The project
    // with a host and the folder that is no repository add no rows.
    std::vector<json::Value> projects{
        json::Object{{"root", json::Value(repo)}}, json::Object{{"root", json::Value(one)}},
        json::Object{{"root", json::Value("/remote")}, {"host", json::Value("h")}},
        json::Object{{"root", json::Value(box.path("plain-folder"))}}};
    fs::create_directories(box.path("plain-folder"));
    proto::SessionRecord inside;
    inside.id = proto::SessionId{"s_3"};
    // The trailing slash checks that the session is matched to the worktree by folder, not by the
    // exact string.
    inside.cwd = two + "/";
    inside.status = proto::SessionStatus::idle();
    std::vector<std::pair<int, std::string>> rows;
    auto done = scan(
        projects, {inside}, false, [&](std::optional<proto::WorktreeOverviewEntry> e, int stage) {
            // The callback is also called without an entry; such calls carry no row and are left
            // out of the comparison.
            if (e) {
                EXPECT_EQ(e->project_root, repo);
                if (stage == 0) {
                    EXPECT_EQ(e->health.protection, std::string(checking_text));
                }
                rows.emplace_back(
                    stage, e->path + (e->health.protection ? " " + *e->health.protection : ""));
            }
            return true;
        });
    // An empty result means the scan ran to its end; a text says why it stopped.
    EXPECT_FALSE(done);
    const std::string checking(checking_text);
    // The order counts: all rows of stage 0 arrive before the first of stage 1, each stage in
    // listing order. The second row of stage 1 has no label because nothing protects that
    // worktree.
    const std::vector<std::pair<int, std::string>> expected = {
        {0, repo + " " + checking},
        {0, one + " " + checking},
        {0, two + " " + checking},
        {1, repo + " Main checkout"},
        {1, one},
        {1, two + " Session in use or status unknown"}};
    EXPECT_EQ(rows, expected);

    int calls = 0;
    // Refuses the very first call, which comes without an entry, so the scan stops before it has
    // given any row.
    EXPECT_EQ(scan(projects, {}, false, [&](auto, int) { return ++calls > 1 && false; }),
              std::string(paused_leaving_text));
    calls = 0;
    // Accepts calls without an entry and refuses the first row, since ++calls is then 1 and not
    // below 1. Stopping at this point gives a different text from the one above.
    EXPECT_EQ(scan(projects, {}, false, [&](auto e, int) { return !e || ++calls < 1; }),
              std::string(paused_text));
}

TEST(ScanStore, PagesOfAGenerationAndRefreshes) {
    ScanStore store;
    // Atomic, like the counter below, because the job runs on another thread while the test reads
    // and sets them.
    std::atomic<bool> release{false};
    std::atomic<int> scans{0};
    auto job = [&](bool, const ScanStore::Progress& progress) -> std::optional<std::string> {
        ++scans;
        for (int i = 0; i < 40; ++i) {
            proto::WorktreeOverviewEntry e;
            e.path = "/w" + std::to_string(i);
            progress(e, false);
        }
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // The first scan ends without an error and the second with "boom".
        return scans == 2 ? std::optional<std::string>("boom") : std::nullopt;
    };
    // The first request starts generation 1 and answers at once.
    auto first = store.request({}, job);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->generation, 1u);
    EXPECT_TRUE(first->running);
    ASSERT_TRUE(pemu::test::eventually([&] { return store.request({}, job)->total == 40; },
                                       std::chrono::seconds(10)));
    // Asks for generation 1 from position 32: of 40 rows, 8 are left, /w32 to /w39, and the
    // returned cursor is 32 + 8 = 40, the end.
    auto page = store.request({false, false, 1, 32}, job);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->entries.size(), 8u);
    EXPECT_EQ(page->entries.front().path, "/w32");
    EXPECT_EQ(page->cursor, 40u);
    EXPECT_FALSE(page->has_more);
    // A cursor beyond the 40 rows gives an empty page, not an error.
    EXPECT_EQ(store.request({false, false, 1, 100}, job)->entries.size(), 0u);
    // Without a generation the cursor 5 is ignored and the page starts at the first row. A page
    // holds at most 32 rows, so 8 remain and has_more is set.
    auto from_start = store.request({false, false, std::nullopt, 5}, job);
    EXPECT_EQ(from_start->entries.size(), 32u);
    EXPECT_TRUE(from_start->has_more);
    // A refresh while it runs starts nothing.
    EXPECT_EQ(store.request({true, false, std::nullopt, 0}, job)->generation, 1u);
    release = true;
    ASSERT_TRUE(pemu::test::eventually([&] { return !store.request({}, job)->running; },
                                       std::chrono::seconds(10)));
    // Reset before the refresh, or the second scan would not wait and could end at once.
    release = false;
    // Position 32 belonged to generation 1. The refresh starts generation 2, so the old cursor is
    // dropped and the answer stands at 0.
    auto second = store.request({true, false, 1, 32}, job);
    EXPECT_EQ(second->generation, 2u);
    EXPECT_EQ(second->cursor, 0u);
    release = true;
    ASSERT_TRUE(pemu::test::eventually([&] { return !store.request({}, job)->running; },
                                       std::chrono::seconds(10)));
    EXPECT_EQ(store.request({}, job)->error, "boom");
    // The many polling requests also passed the job, yet it ran only for the first request and the
    // refresh after the first scan had ended; a failed scan is not repeated by a plain request.
    EXPECT_EQ(scans, 2);
}

}  // namespace
}  // namespace pemu::engine::worktree_health
