// The worktree and project methods through the real daemon, on real
// repositories: worktrees created, listed and removed with their events,
// a child session's branch integrated into its parent's checkout, a stopped
// session moved to another worktree and resumed there, a session's diff,
// and projects added.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

// JSON text of a string (std::quoted would be found too in a unity batch).
std::string js(const std::string& text) { return json::to_text(json::Value(text)); }

// Fixture shared by the tests below: a repository with one commit under the test's temporary root,
// shell steps run inside it, and helpers that spawn and kill sessions through daemon calls. Git is
// used both to set up a state and to check the daemon's answers independently.
class Worktrees : public DaemonTest {
  protected:
    Worktrees() : DaemonTest("pemu-worktrees") {}

    // Base classes are constructed before members, so `root` is ready here. This line works out
    // the path and nothing more; SetUp makes the folder.
    std::string repo = (root.path() / "repo").string();

    // The identity file and the repository are made before the base SetUp runs, so whatever that
    // starts finds both already in place.
    void SetUp() override {
        fs::create_directories(home);
        // Git refuses to commit without a name and email. The stream is a temporary that closes at
        // the end of this statement, so the file is complete before the first git command reads
        // it.
        std::ofstream(home / ".gitconfig") << "[user]\n\tname = Test\n\temail = test@example.com\n"
                                              "[init]\n\tdefaultBranch = main\n";
        fs::create_directories(repo);
        // A new worktree needs a commit to branch from, so the repository can't stay empty. The
        // single line `one` in a.txt is what later steps change to get a dirty tree or a conflict.
        sh(repo,
           "git init -q -b main && echo one > a.txt && git add a.txt && git commit -q -m first");
        DaemonTest::SetUp();
    }

    // A shell step with the test's git identity; a failing step fails the test.
    std::string sh(const std::string& folder, const std::string& script) {
        // HOME is exported rather than prefixed to one command, so every git call in a longer `&&`
        // chain sees it. A failed cd stops the chain before the script can touch another folder.
        // The paths sit in single quotes and must not contain one themselves.
        auto ran = pemu::test::run_shell_split(
            "cd '" + folder + "' && HOME='" + home.string() +
            "' GIT_CONFIG_NOSYSTEM=1 && export HOME GIT_CONFIG_NOSYSTEM && " + script);
        // The function returns a string, so a fatal ASSERT can't be used here: a failed step is
        // recorded and the test runs on.
        EXPECT_EQ(ran.status, 0) << script << "\n" << ran.err;
        // Trailing newlines go, so that a one-line result such as a commit hash can be compared
        // directly or placed in a request.
        std::string out = ran.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Both code and message must match exactly. The whole answer is printed on failure, because a
    // call that wrongly succeeded has no error text to show.
    void expect_error(const json::Value& answer, std::string_view code,
                      const std::string& message) {
        EXPECT_EQ(error_code(answer), code) << json::to_text(answer);
        EXPECT_EQ(error_message(answer), message) << json::to_text(answer);
    }

    // `extra` is pasted just before the closing brace, so it has to begin with a comma.
    std::string spawn_in(const std::string& folder, const std::string& extra = "") {
        return text_of(member(
            ok("session.spawn", R"({"kind":"shell","cwd":)" + js(folder) + extra + "}"), "id"));
    }

    // Waits until the session's record says it has exited, since the steps that follow depend on
    // that state and not on the kill having been accepted. A timeout ends this helper with a
    // recorded failure but does not leave the calling test.
    void kill(const std::string& id) {
        ok("session.kill", with_session(id));
        ASSERT_TRUE(eventually(
            [&] {
                // A missing record or status counts as "not yet" and is polled again. Searching
                // the status as JSON text avoids depending on how the exited state is laid out.
                const auto record = listed(id);
                const json::Value* status = record ? member(*record, "status") : nullptr;
                return status && json::to_text(*status).find("exited") != std::string::npos;
            },
            60s));
    }
};

TEST_F(Worktrees, CreatedListedAndRemovedWithTheirEvents) {
    control::test::Client subscriber(socket);
    // Subscribing comes before the first create, so its event can't be missed.
    subscribe(subscriber, std::vector<std::string>{"worktree.created", "worktree.removed"});

    const std::string path = repo + "-feat";
    // The request names no folder. The path is derived from the repository and the branch: `repo`
    // with `feat` gives the sibling folder `repo-feat`.
    const json::Value made =
        ok("worktree.create", R"({"repoPath":)" + js(repo) + R"(,"branch":"feat"})");
    EXPECT_EQ(text_of(member(made, "path")), path);
    EXPECT_EQ(text_of(member(made, "branch")), "feat");
    // The filter accepts any event, so a stray one arriving first would fail the name check below
    // instead of being skipped.
    auto created = next_event(subscriber, [](const json::Value&) { return true; });
    ASSERT_TRUE(created);
    EXPECT_EQ(text_of(member(*created, "event")), "worktree.created");
    // The parameters are compared as whole text, which also fixes the set of fields and their
    // order: branch, path, repoPath.
    EXPECT_EQ(json::to_text(*member(*created, "params")),
              R"({"branch":"feat","path":)" + js(path) + R"(,"repoPath":)" + js(repo) + "}");

    const json::Value list = ok("worktree.list", R"({"repoPath":)" + js(repo) + "}");
    // The main checkout is entry 0 and the new worktree entry 1. The size is asserted because the
    // next line indexes the array.
    ASSERT_TRUE(list.if_array() && list.if_array()->size() == 2) << json::to_text(list);
    EXPECT_EQ(text_of(member((*list.if_array())[1], "path")), path);
    EXPECT_EQ(sh(repo, "git worktree list --porcelain | grep -c '^worktree '"), "2");

    // The reader refuses a removal that does not say whether to force.
    const std::string target = R"({"repoPath":)" + js(repo) + R"(,"worktreePath":)" + js(path);
    expect_error(call("worktree.remove", target + "}"), "bad_request", "missing field `force`");
    // git refuses to drop changes without force; nothing is announced.
    sh(path, "echo changed >> a.txt");
    const json::Value refused = call("worktree.remove", target + R"(,"force":false})");
    EXPECT_EQ(error_code(refused), "internal") << json::to_text(refused);
    // The message has to hold the git command as it was run and the start of git's own complaint.
    // The rest is git's wording and is left open.
    EXPECT_NE(error_message(refused).find("git worktree remove -- " + path + " failed: fatal:"),
              std::string::npos)
        << error_message(refused);
    EXPECT_TRUE(fs::exists(path));
    // Restoring a.txt makes the tree clean again, so the same unforced removal now goes through.
    sh(path, "git checkout -q -- a.txt");

    ok("worktree.remove", target + R"(,"force":false})");
    EXPECT_FALSE(fs::exists(path));
    // As the next event is taken unfiltered, finding `worktree.removed` here also shows that the
    // refused removals above sent nothing.
    auto removed = next_event(subscriber, [](const json::Value&) { return true; });
    ASSERT_TRUE(removed);
    EXPECT_EQ(text_of(member(*removed, "event")), "worktree.removed");
    EXPECT_EQ(json::to_text(*member(*removed, "params")),
              R"({"path":)" + js(path) + R"(,"repoPath":)" + js(repo) + "}");
    EXPECT_EQ(sh(repo, "git worktree list --porcelain | grep -c '^worktree '"), "1");

    // A branch made up by the git layer is reported in the answer.
    const json::Value generated = ok("worktree.create", R"({"repoPath":)" + js(repo) + "}");
    // `rfind(prefix, 0) == 0` tests for a prefix. What follows `pemutal/` is generated and can't
    // be compared.
    EXPECT_EQ(text_of(member(generated, "branch")).rfind("pemutal/", 0), 0u)
        << json::to_text(generated);
    EXPECT_EQ(error_code(call("worktree.list", R"({"repoPath":"/nonexistent-repo"})")),
              "not_found");
}

// The steps share one parent on main and one child on feat, and each builds on the state left by
// the one before, so their order matters.
TEST_F(Worktrees, AChildsBranchIsIntegratedIntoItsParentOrLeftAlone) {
    const std::string parent = spawn_in(repo);
    // The spawn makes the worktree itself, and the record's cwd tells where the child landed.
    const json::Value child_record =
        ok("session.spawn", R"({"kind":"shell","cwd":)" + js(repo) +
                                R"(,"newWorktree":true,"worktreeBranch":"feat"})");
    const std::string child = text_of(member(child_record, "id"));
    const std::string tree = text_of(member(child_record, "cwd"));
    // Fatal, because the shell steps that follow would otherwise commit in the wrong folder.
    ASSERT_EQ(tree, repo + "-feat");
    sh(tree,
       "echo b > b.txt && git add b.txt && git commit -q -m b && "
       "echo c > c.txt && git add c.txt && git commit -q -m c");

    // The closing brace is left off so that each call can add a strategy or end the object.
    const std::string pair =
        R"({"sourceSessionID":)" + js(child) + R"(,"targetSessionID":)" + js(parent);
    // `commits` counts the source commits taken in, here b and c, so it is 2 although squashing
    // leaves a single new commit on the parent. `head` is that new commit.
    const json::Value squashed = ok("worktree.integrate", pair + R"(,"strategy":"squash"})");
    EXPECT_EQ(json::to_text(*member(squashed, "integrated")), "true");
    EXPECT_EQ(int_of(member(squashed, "commits")), 2);
    EXPECT_EQ(text_of(member(squashed, "head")), sh(repo, "git rev-parse HEAD"));
    EXPECT_EQ(sh(repo, "git log -1 --format=%s"), "Integrate feat");

    // Squashed again, the changes are already there: git's refusal to make
    // an empty commit comes back and the parent is reset to where it was.
    const std::string squashed_head = sh(repo, "git rev-parse HEAD");
    const json::Value again = call("worktree.integrate", pair + R"(,"strategy":"squash"})");
    EXPECT_EQ(error_message(again).rfind("git commit failed: ", 0), 0u) << json::to_text(again);
    // An unchanged HEAD and an empty status together show that neither a commit nor staged
    // leftovers of the failed attempt remain.
    EXPECT_EQ(sh(repo, "git rev-parse HEAD"), squashed_head);
    EXPECT_EQ(sh(repo, "git status --porcelain"), "");

    // A detached source integrates the branch its record remembers.
    sh(tree, "echo d > d.txt && git add d.txt && git commit -q -m d && git checkout -q --detach");
    // With HEAD detached git has no current branch to report for the tree, yet the answer still
    // names `feat`.
    const json::Value detached = ok("worktree.integrate", pair + "}");
    EXPECT_EQ(text_of(member(detached, "sourceBranch")), "feat") << json::to_text(detached);
    EXPECT_EQ(sh(repo, "git log -1 --format=%s"), "Integrate feat");
    // Back on the branch, so that the next commit moves feat and not just a detached HEAD.
    sh(tree, "git checkout -q feat");

    // A conflicting change: reported, and the parent is as it was.
    sh(tree, "echo theirs > a.txt && git commit -q -am theirs");
    // Both sides rewrite the same line of a.txt, from `one` to `theirs` and to `ours`, which git
    // can't merge on its own.
    sh(repo, "echo ours > a.txt && git commit -q -am ours");
    const std::string head = sh(repo, "git rev-parse HEAD");
    const std::string status = sh(repo, "git status --porcelain");
    // A conflict is a successful answer with `integrated` false and the files listed, not an
    // error, hence `ok` and not `call`.
    const json::Value conflicted = ok("worktree.integrate", pair + "}");
    EXPECT_EQ(json::to_text(*member(conflicted, "integrated")), "false");
    EXPECT_EQ(json::to_text(*member(conflicted, "conflicts")), R"(["a.txt"])");
    EXPECT_EQ(sh(repo, "git rev-parse HEAD"), head);
    EXPECT_EQ(sh(repo, "git status --porcelain"), status);

    // The git layer's refusals come through with their own words.
    sh(repo, "echo dirty >> a.txt");
    expect_error(
        call("worktree.integrate", pair + "}"), "internal",
        "the target checkout has uncommitted changes; commit or stash them before integrating");
    // The temporary root contains the repository but is not inside it, so this session belongs to
    // another project.
    const std::string stranger = spawn_in(root.path().string());
    expect_error(call("worktree.integrate", R"({"sourceSessionID":)" + js(child) +
                                                R"(,"targetSessionID":)" + js(stranger) + "}"),
                 "bad_request", "source and target sessions belong to different projects");
    expect_error(
        call("worktree.integrate",
             R"({"sourceSessionID":"s_00000000dead","targetSessionID":)" + js(parent) + "}"),
        "not_found", "s_00000000dead");
    // The parent's checkout is still dirty from the step above, yet the error is about the
    // strategy: the request is read before the checkout is examined.
    expect_error(call("worktree.integrate", pair + R"(,"strategy":"rebase"})"), "bad_request",
                 "unknown variant `rebase`, expected one of `merge`, `squash`, `cherry_pick`");
}

TEST_F(Worktrees, AStoppedSessionMovesToAnotherWorktreeAndResumesThere) {
    const std::string id = spawn_in(repo);
    const json::Value made =
        ok("worktree.create", R"({"repoPath":)" + js(repo) + R"(,"branch":"other"})");
    const std::string other = text_of(member(made, "path"));
    // The same request is sent twice, refused while the session runs and accepted once it has
    // stopped and the other refusals have been tried.
    const std::string params = R"({"sessionID":)" + js(id) + R"(,"projectRoot":)" + js(repo) +
                               R"(,"worktreePath":)" + js(other) + "}";
    expect_error(call("session.reparent_worktree", params), "bad_request",
                 "stop or archive the session before moving it to another worktree");

    // Without waiting for the exit, the calls below could still meet the refusal for a running
    // session.
    kill(id);
    expect_error(
        call("session.reparent_worktree", R"({"sessionID":)" + js(id) + R"(,"projectRoot":)" +
                                              js(repo) + R"(,"worktreePath":)" + js(repo) + "}"),
        "bad_request", "the session is already attached to this worktree");
    // `/` exists as a folder, so the refusal comes from it not being one of the repository's
    // worktrees.
    expect_error(
        call("session.reparent_worktree", R"({"sessionID":)" + js(id) + R"(,"projectRoot":)" +
                                              js(repo) + R"(,"worktreePath":"/"})"),
        "bad_request", "the target is not a worktree of this project");
    // A trailing slash is enough to make the project root count as a different one: `repo/` is
    // refused where `repo` is accepted.
    expect_error(call("session.reparent_worktree", R"({"sessionID":)" + js(id) +
                                                       R"(,"projectRoot":)" + js(repo + "/") +
                                                       R"(,"worktreePath":)" + js(other) + "}"),
                 "bad_request", "the target belongs to a different project");

    const json::Value moved = ok("session.reparent_worktree", params);
    EXPECT_EQ(text_of(member(moved, "cwd")), other);
    EXPECT_EQ(text_of(member(moved, "worktreePath")), other);
    EXPECT_EQ(text_of(member(moved, "gitBranch")), "other");
    // The file is read straight after the answer without waiting, so the move must be saved before
    // the daemon replies. The searched text includes the JSON quotes, so a longer path that merely
    // starts the same doesn't match.
    const json::Value state = *json::parse(read_file(support / "state.json"));
    EXPECT_NE(json::to_text(state).find(js(other)), std::string::npos);

    ok("session.resume", with_session(id));
    // The typed line holds `$PWD` literally. The expanded path can therefore come only from the
    // shell's output, not from the echo of the input.
    type(id, "echo WHERE=$PWD");
    EXPECT_TRUE(screen_shows(id, "WHERE=" + other)) << screen_text(id);
}

TEST_F(Worktrees, ASessionsDiffAndProjects) {
    const std::string id = spawn_in(repo);
    // An uncommitted line gives the diff against head something to show.
    sh(repo, "echo two >> a.txt");
    const json::Value diff = ok("session.read_diff", with_session(id, R"(,"base":"head")"));
    EXPECT_EQ(text_of(member(diff, "repoRoot")), repo);
    const std::string patch = text_of(member(diff, "patch"));
    EXPECT_FALSE(patch.empty()) << json::to_text(diff);
    expect_error(call("session.read_diff", with_session("s_00000000dead")), "not_found",
                 "s_00000000dead");
    // A session whose worktree was removed under it: the folder is named.
    const std::string tree = text_of(member(
        ok("worktree.create", R"({"repoPath":)" + js(repo) + R"(,"branch":"gone"})"), "path"));
    // The session starts before its folder is removed, so its record keeps pointing at a path that
    // is gone.
    const std::string inside = spawn_in(tree);
    ok("worktree.remove",
       R"({"repoPath":)" + js(repo) + R"(,"worktreePath":)" + js(tree) + R"(,"force":true})");
    expect_error(call("session.read_diff", with_session(inside)), "not_found",
                 "session folder " + tree + " no longer exists");

    const std::string folder = (root.path() / "elsewhere").string();
    const json::Value first = ok("project.add", R"({"root":)" + js(folder) + "}");
    const json::Value second = ok("project.add", R"({"root":)" + js(folder) + "}");
    // Adding the same root again gives the same answer, not an error or a second project.
    EXPECT_EQ(json::to_text(first), json::to_text(second));
    EXPECT_EQ(text_of(member(first, "name")), "elsewhere");
    const json::Value list = ok("session.list", "{}");
    const std::string listed_text = json::to_text(*member(list, "projects"));
    // Equal first and last positions mean the root does not appear twice in the list.
    EXPECT_EQ(listed_text.find(js(folder)), listed_text.rfind(js(folder))) << listed_text;
    EXPECT_EQ(error_code(call("project.add", "{}")), "bad_request");
}

// Each worktree is put into one state that should decide its label; `stale` is left clean,
// unlocked and without a session.
TEST_F(Worktrees, TheOverviewLabelsEveryWorktreeAndCleanupRechecksFirst) {
    auto make = [&](const std::string& branch) {
        return text_of(member(ok("worktree.create",
                                 R"({"repoPath":)" + js(repo) + R"(,"branch":)" + js(branch) + "}"),
                              "path"));
    };
    const std::string stale = make("stale");
    const std::string dirty = make("dirty");
    const std::string locked = make("locked");
    const std::string used = make("used");
    // An untracked file is enough to count as a local change.
    sh(dirty, "echo new > new.txt");
    sh(repo, "git worktree lock " + locked);
    spawn_in(used);
    ok("project.add", R"({"root":)" + js(repo) + "}");

    const json::Value overview = ok("worktree.overview", "{}");
    std::map<std::string, json::Value> rows;
    // Rows are keyed by path, and five are expected: the main checkout and the four worktrees made
    // above.
    for (const json::Value& entry : *member(overview, "entries")->if_array())
        rows[text_of(member(entry, "path"))] = entry;
    ASSERT_EQ(rows.size(), 5u) << json::to_text(overview);
    // Read as JSON text so that an unprotected row, `null`, and a quoted reason can be compared in
    // the same way.
    auto protection = [&](const std::string& path) {
        return json::to_text(*member(*member(rows[path], "health"), "protection"));
    };
    EXPECT_EQ(protection(repo), R"("Main checkout")");
    EXPECT_EQ(protection(stale), "null");
    EXPECT_EQ(json::to_text(*member(rows[stale], "staleSuggestion")), "true");
    EXPECT_EQ(protection(dirty), R"("Local changes")");
    EXPECT_EQ(protection(locked), R"("Locked worktree")");
    EXPECT_EQ(protection(used), R"("Session in use or status unknown")");
    // Pages of the same scan stay at hand, at most 32 rows each.
    const json::Value page = ok("worktree.scan", "{}");
    EXPECT_EQ(int_of(member(page, "total")), 5);
    EXPECT_EQ(json::to_text(*member(page, "running")), "false");

    // The head is taken from the overview before the next commit, so it is out of date by the time
    // cleanup is asked for.
    const std::string seen = text_of(member(*member(rows[stale], "health"), "head"));
    sh(stale, "echo later > later.txt && git add later.txt && git commit -q -m later");
    // Ends right after the `expectedHead` key, so each call adds a quoted hash and the closing
    // brace.
    const std::string cleanup =
        R"({"repoPath":)" + js(repo) + R"(,"worktreePath":)" + js(stale) + R"(,"expectedHead":)";
    expect_error(call("worktree.cleanup", cleanup + js(seen) + "}"), "internal",
                 "Worktree HEAD changed; refresh before cleanup");
    EXPECT_TRUE(fs::exists(stale));
    // The new commit is on no merged branch: it is protected now.
    expect_error(call("worktree.cleanup", cleanup + js(sh(stale, "git rev-parse HEAD")) + "}"),
                 "internal", "Merge not verified");
    // Main has not moved since stale branched off, so a fast-forward works and the new commit is
    // now on main. The same cleanup then succeeds.
    sh(repo, "git merge -q --ff-only stale");
    ok("worktree.cleanup", cleanup + js(sh(stale, "git rev-parse HEAD")) + "}");
    EXPECT_FALSE(fs::exists(stale));
    // The right head is sent on purpose, so that the refusal comes from the session and not from a
    // changed HEAD.
    expect_error(call("worktree.cleanup", R"({"repoPath":)" + js(repo) + R"(,"worktreePath":)" +
                                              js(used) + R"(,"expectedHead":)" +
                                              js(sh(used, "git rev-parse HEAD")) + "}"),
                 "internal", "Worktree is protected or has a session in use");
}

// The last spawn serves as a marker. A repeated event for `first`, or one for `added`, would
// arrive ahead of `second` and take its place among the two events read.
TEST_F(Worktrees, ANewProjectIsAnnouncedOnceAndAnAddedOneNotAtAll) {
    control::test::Client subscriber(socket);
    subscribe(subscriber, "project.updated");
    const std::string first = (root.path() / "first").string();
    const std::string added = (root.path() / "added").string();
    const std::string second = (root.path() / "second").string();
    for (const std::string& folder : {first, added, second}) fs::create_directories(folder);
    spawn_in(first);
    spawn_in(first);
    ok("project.add", R"({"root":)" + js(added) + "}");
    spawn_in(second);
    std::vector<std::string> roots;
    for (int i = 0; i < 2; ++i) {
        auto event = next_event(subscriber, [](const json::Value&) { return true; });
        ASSERT_TRUE(event);
        roots.push_back(text_of(member(*member(*event, "params"), "root")));
    }
    EXPECT_EQ(roots, (std::vector<std::string>{first, second}));
}

}  // namespace
}  // namespace pemu::engine::control::test
