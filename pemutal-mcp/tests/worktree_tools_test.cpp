// The worktree, diff and integration tools. The diff counter on small
// patches, then the tools through the official MCP client over stdio,
// against a real daemon whose shell sessions work in real git worktrees.

#include "pemu/mcp/worktree_tools.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "live_daemon.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::mcp {
namespace worktree_tools_test {
namespace {

namespace fs = std::filesystem;
using orchestration::diff_stat;
using orchestration::FileStat;

TEST(DiffStat, CountsLinesInsideHunksPerFile) {
    struct Case {
        const char* name;
        std::string patch;
        std::vector<FileStat> files;
    };
    // What a line means depends on where it stands. Inside a hunk "--- old" is the removal of "--
    // old" and "+++ new" an addition, so the third case gives 1 and 1 and the path stays x. In the
    // header "a/d b/e b/d b/e" the last " b/" leaves only "e"; the +++ line then corrects it to "d
    // b/e". A binary file has no +++ line, so "e.bin" stands.
    const std::vector<Case> cases = {
        {"empty", "", {}},
        {"counts and a binary file",
         "diff --git a/a.txt b/a.txt\nindex 1..2 100644\n--- a/a.txt\n+++ b/a.txt\n@@ -1,2 +1,4 "
         "@@\n"
         " one\n-two\n+2\n+3\n+4\n\\ No newline at end of file\n"
         "diff --git a/p.png b/p.png\nindex 1..2\nBinary files a/p.png and b/p.png differ\n",
         {{"a.txt", 3, 1, false}, {"p.png", 0, 0, true}}},
        {"a removed line that starts with two minus signs",
         "diff --git a/x b/x\n--- a/x\n+++ b/x\n@@ -1 +1 @@\n--- old\n+++ new\n",
         {{"x", 1, 1, false}}},
        {"a path holding \" b/\" is whole once its +++ line is read",
         "diff --git a/d b/e b/d b/e\n--- a/d b/e\n+++ b/d b/e\n@@ -0,0 +1 @@\n+x\r\n",
         {{"d b/e", 1, 0, false}}},
        {"a binary file keeps the cut path",
         "diff --git a/d b/e.bin b/d b/e.bin\nBinary files a/d b/e.bin and b/d b/e.bin differ\n",
         {{"e.bin", 0, 0, true}}},
        {"lines before the first file are ignored and a last line needs no feed",
         "+stray\ndiff --git a/n b/n\nnew file mode 100644\n--- /dev/null\n+++ b/n\n@@ -0,0 +1,2 "
         "@@\n+a\n+b",
         {{"n", 2, 0, false}}},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the streamed
    // name tells which one failed.
    for (const Case& c : cases) EXPECT_EQ(diff_stat(c.patch), c.files) << c.name;
}

// The limit counts bytes, and a character that does not fit whole is dropped. The sample is a
// two-byte letter, t, and the same letter again: a limit of 1 falls inside the first letter and
// leaves nothing, while 3 ends exactly after the t and keeps both.
TEST(DiffStat, PatchesAreCutOnACharacterBoundary) {
    EXPECT_EQ(orchestration::cut_at_character("\xc3\xa9t\xc3\xa9", 1), "");
    EXPECT_EQ(orchestration::cut_at_character("\xc3\xa9t\xc3\xa9", 3), "\xc3\xa9t");
    EXPECT_EQ(orchestration::cut_at_character("abc", 3), "abc");
}

// The tools from the official client, as an agent inside a session runs
// them.
class WorktreeTools : public LiveDaemon {
  protected:
    // This hides the base class's static function of the same name, so the base set-up runs only
    // because it is called here. It has to come first, since the next statement writes below
    // root_.
    static void SetUpTestSuite() {
        LiveDaemon::SetUpTestSuite();
        // The daemon commits merges under the user's identity.
        std::ofstream(root_->path() / "home/.gitconfig")
            << "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = "
               "main\n";
    }

    // Runs a script in a folder and returns its standard output. HOME points at the test's own
    // home and GIT_CONFIG_NOSYSTEM shuts out the machine's settings, so git takes its identity
    // from the .gitconfig written above. The && chain keeps the script from running in the wrong
    // folder if cd fails. The folder is put in single quotes as it is, so it must not contain one.
    std::string sh(const std::string& folder, const std::string& script) {
        auto ran = pemu::test::run_shell_split("cd '" + folder + "' && export HOME='" +
                                               (root_->path() / "home").string() +
                                               "' GIT_CONFIG_NOSYSTEM=1 && " + script);
        // A failing script marks the test as failed but does not stop it; the caller still gets
        // whatever was printed.
        EXPECT_EQ(ran.status, 0) << script << "\n" << ran.err;
        // Trailing line feeds are dropped so that a result such as a commit hash compares directly
        // with a JSON string.
        std::string out = ran.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    // Creates a repository with one commit on main, holding a.txt and shared.txt. The root folder
    // is shared by the whole suite, so each test needs its own leaf: in a folder already set up
    // this way there would be nothing to commit and the script would fail. Worktrees later appear
    // beside it, named after the folder, a dash and the branch.
    std::string make_repo(const std::string& leaf) {
        const std::string repo = (root_->path() / leaf).string();
        fs::create_directories(repo);
        sh(repo,
           "git init -q -b main && echo one > a.txt && echo x > shared.txt && git add . && "
           "git commit -q -m first");
        return repo;
    }

    // Starts a shell session and returns its id, or an empty string when the reply has no string
    // id. The text in extra is placed just before the closing brace, so it must be empty or begin
    // with a comma and hold complete JSON members.
    static std::string spawn(const std::string& cwd, const std::string& extra) {
        const json::Value record =
            ok("session.spawn",
               R"({"kind":"shell","cwd":)" + json::to_text(json::Value(cwd)) + extra + "}");
        const json::Value* id = record.find("id");
        return id != nullptr && id->is_string() ? id->as_string() : std::string();
    }
    // Starts a session as a child of parent, in a new worktree on the given branch. With a
    // repository at /r/diff and the branch work, the tests then find its folder at /r/diff-work.
    static std::string child_on(const std::string& repo, const std::string& parent,
                                const std::string& branch) {
        return spawn(repo, R"(,"parent":)" + json::to_text(json::Value(parent)) +
                               R"(,"newWorktree":true,"worktreeBranch":)" +
                               json::to_text(json::Value(branch)));
    }

    // Asks the daemon afresh on each call, so it can be polled while a title is still changing. An
    // unknown id gives an empty string.
    static std::string title_of(const std::string& id) {
        const json::Value list = ok("session.list", "{}");
        for (const json::Value& record : list.find("sessions")->as_array())
            if (record.find("id")->as_string() == id) return record.find("title")->as_string();
        return {};
    }

    // One tool result. The text is kept as received because refusals are plain sentences; value is
    // filled only when that text parses as JSON. Tests therefore assert that error is false before
    // they follow pointers from value.find.
    struct Answer {
        bool error = false;
        std::string text;
        json::Value value;
    };

    // Each call's answer, through node and the official client.
    std::vector<Answer> call_tools(const std::string& caller, const json::Value& calls) {
        // All the calls go to one node run, which prints one JSON line per answer in the order of
        // the calls. The caller's session id travels in the environment, and the permission tests
        // depend on it. On failure the result may be shorter than the request, so callers assert
        // its size before indexing.
        const fs::path interop =
            fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
        if (!fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" /
                        "package.json")) {
            ADD_FAILURE() << "the MCP TypeScript SDK is missing from " << interop
                          << ": run scripts/setup";
            return {};
        }
        const std::string program = pemu::test::binary_dir() + "/bin/pemutal-mcp";
        std::string text = json::to_text(calls);
        std::string quoted;
        // The JSON is passed as one single-quoted shell argument. A quote inside it closes the
        // string, adds an escaped quote and opens the string again: it's becomes it'\''s.
        for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
        auto run =
            pemu::test::run_shell_split("cd '" + interop.string() + "' && env PEMUTAL_SOCKET='" +
                                        socket_ + "' PEMUTAL_SESSION_ID='" + caller +
                                        "' node call_tools.mjs '" + program + "' '" + quoted + "'");
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        std::vector<Answer> answers;
        std::istringstream lines(run.out);
        for (std::string line; std::getline(lines, line);) {
            auto parsed = json::parse(line);
            // Output that is not JSON is skipped; if an answer was lost that way, the count check
            // after the loop reports it.
            if (!parsed) continue;
            Answer a;
            a.error = parsed->find("isError")->as_bool();
            a.text = parsed->find("text")->as_string();
            if (auto v = json::parse(a.text)) a.value = std::move(*v);
            answers.push_back(std::move(a));
        }
        // gtest's ASSERT macros return without a value, so they cannot be used in a function that
        // returns a vector. The fatal size check is left to the callers.
        EXPECT_EQ(answers.size(), calls.as_array().size()) << run.out << run.err;
        return answers;
    }

    // Builds one entry of the call list, an object with the tool's name and its arguments.
    static json::Value tool(std::string name, json::Object arguments) {
        return json::Object{{"name", json::Value(std::move(name))},
                            {"arguments", json::Value(std::move(arguments))}};
    }
};

TEST_F(WorktreeTools, IntegrateSquashesAChildAndLeavesAConflictingOneAlone) {
    const std::string repo = make_repo("integrate");
    const std::string parent = spawn(repo, "");
    // Both children branch from the first commit, before anything is integrated, so each can be
    // merged or conflict on its own.
    const std::string child = child_on(repo, parent, "feat");
    const std::string rival = child_on(repo, parent, "rival");
    ASSERT_FALSE(child.empty());
    ASSERT_FALSE(rival.empty());
    // Two separate commits, so that the count in the answer can be told apart from the single
    // commit a squash makes.
    sh(repo + "-feat",
       "echo b > b.txt && git add b.txt && git commit -q -m b && "
       "echo c > c.txt && git add c.txt && git commit -q -m c");
    sh(repo + "-rival", "echo theirs > a.txt && git commit -q -am theirs");

    auto answers =
        call_tools(parent, json::Array{tool("integrate", {{"session_id", json::Value(child)},
                                                          {"strategy", json::Value("squash")}})});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_FALSE(answers[0].error) << answers[0].text;
    EXPECT_EQ(json::to_text(*answers[0].value.find("integrated")), "true");
    // The count is of the child's commits, 2, not of the one they were squashed into.
    EXPECT_EQ(json::to_text(*answers[0].value.find("commits")), "2");
    // The parent works in the repository folder itself, so the reported head must be the commit
    // now checked out there.
    EXPECT_EQ(answers[0].value.find("head")->as_string(), sh(repo, "git rev-parse HEAD"));

    // Main and rival now both replace the only line of a.txt, "one", with different text, which
    // git cannot merge by itself.
    sh(repo, "echo ours > a.txt && git commit -q -am ours");
    const std::string head = sh(repo, "git rev-parse HEAD");
    // Commit and status are both recorded, because a merge left half done would show in the status
    // even with HEAD unmoved.
    const std::string status = sh(repo, "git status --porcelain");
    answers =
        call_tools(parent, json::Array{tool("integrate", {{"session_id", json::Value(rival)}}),
                                       tool("integrate", {{"session_id", json::Value(parent)}})});
    ASSERT_EQ(answers.size(), 2u);
    // A conflict is an ordinary answer, not a tool error: integrated is false and the paths are
    // listed.
    ASSERT_FALSE(answers[0].error) << answers[0].text;
    EXPECT_EQ(json::to_text(*answers[0].value.find("integrated")), "false");
    EXPECT_EQ(json::to_text(*answers[0].value.find("conflicts")), R"(["a.txt"])");
    EXPECT_EQ(sh(repo, "git rev-parse HEAD"), head);
    EXPECT_EQ(sh(repo, "git status --porcelain"), status);
    // Its own session is no child to integrate.
    EXPECT_TRUE(answers[1].error) << answers[1].text;
    EXPECT_EQ(answers[1].text, "an agent cannot manage its own session");
}

TEST_F(WorktreeTools, GetDiffCountsAgainstTheMergeBaseAndFindsOverlaps) {
    const std::string repo = make_repo("diff");
    const std::string parent = spawn(repo, "");
    const std::string child = child_on(repo, parent, "work");
    const std::string sibling = child_on(repo, parent, "other");
    const std::string tree = repo + "-work";
    // Compared with main's new tip, a.txt would give 2 added and 1 removed, as the child lacks
    // "later". Against the merge base it is 2 and 0, so the counts below show which base was used.
    sh(repo, "echo later >> a.txt && git commit -q -am later");  // the base moves on; the merge
                                                                 // base does not
    sh(tree,
       "printf 'one\\ntwo\\nthree\\n' > a.txt && git commit -q -am committed && echo y >> "
       "shared.txt");
    // This change is left uncommitted, so the overlap can only be found by looking at the
    // sibling's working files.
    sh(repo + "-other", "echo z >> shared.txt");
    // Siblings that are never compared: one in the child's own folder, an
    // exited one and an archived one, all with the same file changed.
    spawn(tree, R"(,"parent":)" + json::to_text(json::Value(parent)));
    // Each of these gets its own worktree and a change to shared.txt, so it would show up in the
    // overlaps if it were compared.
    const std::string gone = child_on(repo, parent, "gone");
    const std::string shelved = child_on(repo, parent, "shelved");
    sh(repo + "-gone", "echo g >> shared.txt");
    sh(repo + "-shelved", "echo s >> shared.txt");
    ok("session.kill", R"({"sessionID":)" + json::to_text(json::Value(gone)) + "}");
    ok("session.archive", R"({"sessionID":)" + json::to_text(json::Value(shelved)) + "}");
    // The kill request may return before the shell has ended, so the status is polled; the diff
    // must not be taken while the session still counts as running.
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            const json::Value list = ok("session.list", "{}");
            for (const json::Value& record : list.find("sessions")->as_array()) {
                if (record.find("id")->as_string() == gone)
                    return json::to_text(*record.find("status")).find("exited") !=
                           std::string::npos;
            }
            // A session not in the list counts as not yet exited, so the wait would time out
            // rather than pass by accident.
            return false;
        },
        std::chrono::seconds(60)));
    // A shell names itself after its folder once its first prompt is up;
    // the overlap names the sibling by the title it has then.
    ASSERT_TRUE(pemu::test::eventually([&] { return title_of(sibling) == "diff-other"; },
                                       std::chrono::seconds(30)))
        << title_of(sibling);

    // The first call uses the defaults. The second compares with the child's own head, turns
    // overlaps off and asks for a patch cut to ten bytes.
    auto answers =
        call_tools(parent, json::Array{tool("get_diff", {{"session_id", json::Value(child)}}),
                                       tool("get_diff", {{"session_id", json::Value(child)},
                                                         {"base", json::Value("head")},
                                                         {"overlaps", json::Value(false)},
                                                         {"patch", json::Value(true)},
                                                         {"max_patch_bytes", json::Value(10)}})});
    ASSERT_EQ(answers.size(), 2u);
    ASSERT_FALSE(answers[0].error) << answers[0].text;
    const json::Value& diff = answers[0].value;
    // The same counts git gives against the merge base.
    std::string expected;
    // Diffing the working tree against a commit covers the committed a.txt and the uncommitted
    // shared.txt together. The loop has no condition of its own and ends when a read fails after
    // the last row. Reading by whitespace works because these paths contain no spaces.
    for (std::istringstream numstat(sh(tree, "git diff --numstat $(git merge-base HEAD main)"));;) {
        std::string added, removed, path;
        if (!(numstat >> added >> removed >> path)) break;
        expected += path + ":" + added + "/" + removed + " ";
    }
    std::string got;
    for (const json::Value& file : diff.find("files")->as_array()) {
        got += file.find("path")->as_string() + ":" + json::to_text(*file.find("added")) + "/" +
               json::to_text(*file.find("removed")) + " ";
    }
    // Git's own result is pinned as well, so two empty lists cannot pass as equal.
    EXPECT_EQ(expected, "a.txt:2/0 shared.txt:1/0 ");
    EXPECT_EQ(got, expected) << answers[0].text;
    EXPECT_EQ(json::to_text(*diff.find("uncommitted_files")), R"(["shared.txt"])");
    // Comparing the whole text also proves that the sibling is the only entry: the session in the
    // child's folder, the exited one and the archived one are all absent.
    EXPECT_EQ(json::to_text(*diff.find("overlaps")),
              R"([{"paths":["shared.txt"],"session_id":)" + json::to_text(json::Value(sibling)) +
                  R"(,"title":)" + json::to_text(json::Value(title_of(sibling))) + "}]")
        << answers[0].text;

    ASSERT_FALSE(answers[1].error) << answers[1].text;
    const json::Value& head_only = answers[1].value;
    // With head as the base, and overlaps turned off, these keys are left out altogether instead
    // of being empty lists.
    EXPECT_EQ(head_only.find("uncommitted_files"), nullptr);
    EXPECT_EQ(head_only.find("overlaps"), nullptr);
    // "diff --git" is exactly ten bytes, the limit asked for.
    EXPECT_EQ(head_only.find("patch")->as_string(), "diff --git");
    EXPECT_EQ(json::to_text(*head_only.find("patch_clipped")), "true");
}

TEST_F(WorktreeTools, WorktreesAreManagedOnlyInTheCallersProject) {
    const std::string repo = make_repo("manage");
    const std::string elsewhere = make_repo("elsewhere");
    const std::string caller = spawn(repo, "");
    const std::string path = repo + "-side";
    // The order matters: the list is taken while the new worktree exists, and the removal needs it
    // to have been created.
    auto answers = call_tools(
        caller,
        json::Array{
            tool("create_worktree", {{"repo", json::Value(repo)}, {"branch", json::Value("side")}}),
            tool("list_worktrees", {{"repo", json::Value(repo)}}),
            tool("create_worktree", {{"repo", json::Value(elsewhere)}}),
            tool("remove_worktree", {{"repo", json::Value(repo)}, {"path", json::Value(path)}}),
            tool("remove_worktree", {{"repo", json::Value(repo)}})});
    ASSERT_EQ(answers.size(), 5u);
    ASSERT_FALSE(answers[0].error) << answers[0].text;
    EXPECT_EQ(answers[0].value.find("path")->as_string(), path);
    // The path is searched for with its JSON quotes, so a longer path that merely begins the same
    // way does not match.
    EXPECT_NE(answers[1].text.find(json::to_text(json::Value(path))), std::string::npos)
        << answers[1].text;
    EXPECT_TRUE(answers[2].error);
    // No branch was given either, yet the answer is about the project the repository lies outside
    // of.
    EXPECT_EQ(answers[2].text,
              "worktree write denied: " + elsewhere + " is outside calling project " + repo);
    EXPECT_FALSE(answers[3].error) << answers[3].text;
    EXPECT_EQ(answers[3].text, R"({"ok":true})");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_TRUE(answers[4].error);
    // An incomplete request gets an error that names the argument.
    EXPECT_EQ(answers[4].text, "missing required argument: path");
}

// Two siblings, each in its own worktree under one root agent: a worktree
// a live session works in goes only at the hands of an agent that may
// manage that session, and a diff of a session whose worktree is gone says
// so.
TEST_F(WorktreeTools, ALiveSessionsWorktreeGoesOnlyAtTheHandsOfItsManager) {
    const std::string repo = make_repo("guard");
    const std::string root = spawn(repo, "");
    const std::string a = child_on(repo, root, "a");
    const std::string b = child_on(repo, root, "b");
    const std::string shelved = child_on(repo, root, "shelved");
    ASSERT_FALSE(a.empty() || b.empty() || shelved.empty());
    ok("session.archive", R"({"sessionID":)" + json::to_text(json::Value(shelved)) + "}");
    // This worktree is created directly through the daemon, so no session works in it.
    ok("worktree.create",
       R"({"repoPath":)" + json::to_text(json::Value(repo)) + R"(,"branch":"spare"})");
    const std::string tree_a = repo + "-a";
    const std::string tree_b = repo + "-b";
    // An untracked file makes git refuse an unforced removal, and its content later shows whether
    // a refused call touched the folder.
    sh(tree_b, "echo unsaved > unsaved.txt");
    auto removal = [&](const std::string& path, bool force) {
        return tool("remove_worktree", {{"repo", json::Value(repo)},
                                        {"path", json::Value(path)},
                                        {"force", json::Value(force)}});
    };

    // The cases below keep pointers into this string, so it must outlive them and stay unchanged.
    const std::string sibling_refusal =
        "manage denied: " + b +
        " is sibling; root agents may manage sessions in their project and their direct "
        "children, delegated agents only direct children";
    struct Case {
        const char* name;
        json::Value call;
        const char* refusal;  // null: removed
    };
    // Force does not get past the session check: both sibling calls meet the same refusal.
    // "../guard-b/" is taken from the repository folder guard and leads to the same worktree, so
    // another spelling of the path does not help. The spare worktree has no changes and goes
    // without force.
    const Case cases[] = {
        {"a sibling's worktree", removal(tree_b, false), sibling_refusal.c_str()},
        {"a sibling's worktree, forced", removal(tree_b, true), sibling_refusal.c_str()},
        {"a sibling's worktree named from the repository", removal("../guard-b/", true),
         sibling_refusal.c_str()},
        {"its own worktree", removal(tree_a, true), "an agent cannot manage its own session"},
        {"a worktree no session uses", removal(repo + "-spare", false), nullptr},
        {"the worktree of an archived session", removal(repo + "-shelved", true), nullptr},
    };
    // Calls are added in the order of the cases, so answer i belongs to case i.
    json::Array calls;
    for (const Case& c : cases) calls.push_back(c.call);
    auto answers = call_tools(a, json::Value(std::move(calls)));
    ASSERT_EQ(answers.size(), std::size(cases));
    for (std::size_t i = 0; i < answers.size(); ++i) {
        const Case& c = cases[i];
        if (c.refusal != nullptr) {
            EXPECT_TRUE(answers[i].error) << c.name << ": " << answers[i].text;
            EXPECT_EQ(answers[i].text, c.refusal) << c.name;
        } else {
            EXPECT_FALSE(answers[i].error) << c.name << ": " << answers[i].text;
            EXPECT_EQ(answers[i].text, R"({"ok":true})") << c.name;
        }
    }
    EXPECT_TRUE(fs::exists(tree_a));
    // Reading the file back proves that the refused forced removals left the sibling's work in
    // place.
    EXPECT_EQ(sh(tree_b, "cat unsaved.txt"), "unsaved");
    EXPECT_FALSE(fs::exists(repo + "-spare"));
    EXPECT_FALSE(fs::exists(repo + "-shelved"));

    // The root agent is in charge of its child: git's own rules apply, and a
    // forced removal takes the unsaved file with it.
    answers = call_tools(root, json::Array{removal(tree_b, false), removal(tree_b, true),
                                           tool("get_diff", {{"session_id", json::Value(b)}})});
    // The unforced attempt has to come first, while the folder is still there to be refused; the
    // diff comes last, once the forced one has removed it.
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_TRUE(answers[0].error) << answers[0].text;
    // Only one word is checked, since the rest of the message is git's own wording.
    EXPECT_NE(answers[0].text.find("untracked"), std::string::npos) << answers[0].text;
    EXPECT_FALSE(answers[1].error) << answers[1].text;
    EXPECT_FALSE(fs::exists(tree_b));
    EXPECT_TRUE(answers[2].error) << answers[2].text;
    // The session is still known to the daemon, so the error names its lost folder and not an
    // unknown session.
    EXPECT_EQ(answers[2].text, "not_found: session folder " + tree_b + " no longer exists");
}

}  // namespace
}  // namespace worktree_tools_test
}  // namespace pemu::mcp
