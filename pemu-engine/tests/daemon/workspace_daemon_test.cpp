// The saved workspace layout and the global search through the real
// daemon's socket, with real shell sessions on real terminals and the real
// state.json on disk.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <set>

#include "control/control_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace workspace_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::member;
using pemu::test::DaemonRun;
using pemu::test::eventually;

// Runs the daemon program in a temporary home and checks its workspace and search calls from
// outside. Requests go over the socket, each on a new connection, and the results are checked
// twice: in the JSON answers and, through jq, in state.json on disk. Each accepted layout change
// raises a revision, and a mutation must name the current one, so the numbers in a test follow
// from the order of its calls. The search tests have shells print known lines, wait until a search
// finds the last of them, and then check limits and paging.
const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";

// A null pointer and a value that is not a string both give an empty string, so lookups can be
// chained without a check at each step.
std::string text_of(const json::Value* value) {
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}
// Goes through the JSON writer, so quotes, backslashes and control characters come out escaped.
std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

// Gives -1 for an absent field, a value that is not a number, or a fraction. Revisions and rows
// are compared with 0 or more, so -1 fails those checks.
std::int64_t number_of(const json::Value* value) {
    if (value == nullptr) return -1;
    const json::Number* n = value->if_number();
    if (n == nullptr || !n->is_integer()) return -1;
    return n->is_u64() ? static_cast<std::int64_t>(n->u64()) : n->i64();
}

// What a program prints to its standard output.
std::string output_of(const std::string& command) {
    std::string out;
    FILE* pipe = ::popen(command.c_str(), "r");
    // A pipe that cannot be opened looks like a command that printed nothing; the command's exit
    // status is dropped as well.
    if (pipe == nullptr) return out;
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
    return out;
}

// Gives each test its own daemon, home and support directory, with helpers for sending calls and
// reading the state file.
class WorkspaceDaemon : public ::testing::Test {
  protected:
    // Members are initialised in this order, and each path below is built from one above it, so
    // root has to stay first.
    pemu::test::TempDir root{"pemu-workspace"};
    fs::path home = root.path() / "home";
    fs::path support = root.path() / "as";
    fs::path state = support / "state.json";
    std::string socket = (support / "daemon.sock").string();
    // Held by pointer so that a test can stop the daemon, edit its files, and start another on the
    // same support directory.
    std::unique_ptr<DaemonRun> run;
    std::uint64_t next_id = 1;

    void SetUp() override {
        fs::create_directories(home);
        DaemonRun::Options options;
        options.env["SHELL"] = "/bin/bash";
        run = std::make_unique<DaemonRun>(daemon_program, home, support, std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    // Stops the daemon first, then kills the processes named by the pid files under holders, so a
    // test's shells do not outlive it.
    void TearDown() override {
        run.reset();
        // With no holders directory, the error code makes the iterator an end iterator, and the
        // loop is skipped instead of throwing.
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(support / "holders", ec)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            long pid = 0;
            // kill treats 0 and negative numbers as process groups or every process, and 1 is
            // init, so an empty or odd file must not get through.
            if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    // params must already be JSON text, since it is pasted into the request as it stands.
    json::Value call(std::string_view method, const std::string& params) {
        control::test::Client client(socket);
        return client.call("{\"id\":" + std::to_string(next_id++) + ",\"method\":" +
                           quoted(std::string(method)) + ",\"params\":" + params + "}");
    }
    // Returns the result under "ok". A refusal is recorded as a failure with the whole answer, and
    // the caller goes on with a null value.
    json::Value ok(std::string_view method, const std::string& params) {
        json::Value answer = call(method, params);
        const json::Value* result = member(answer, "ok");
        EXPECT_NE(result, nullptr) << method << ": " << json::to_text(answer);
        return result != nullptr ? *result : json::Value();
    }
    // The refusal's code and message.
    std::pair<std::string, std::string> refused(std::string_view method,
                                                const std::string& params) {
        const json::Value answer = call(method, params);
        const json::Value* error = member(answer, "err");
        EXPECT_NE(error, nullptr) << json::to_text(answer);
        // With no error, an empty Value stands in and both strings come out empty. The temporary
        // lives until text_of has copied its string.
        return {text_of(member(error ? *error : json::Value(), "code")),
                text_of(member(error ? *error : json::Value(), "message"))};
    }
    // For edits that must be accepted: expected is the revision the layout has before this edit,
    // and the answer is the layout after it.
    json::Value mutate(std::uint64_t expected, const std::string& mutation) {
        return ok("workspace.mutate", "{\"expectedRevision\":" + std::to_string(expected) +
                                          ",\"mutation\":" + mutation + "}");
    }
    std::string state_bytes() const { return pemu::test::file_bytes(state); }
    // The filter sits in single quotes on a shell command line, so it must not contain one. jq
    // ends its output with a newline, which is why the expected texts end in \n.
    std::string jq(const std::string& filter) const {
        return output_of("jq -c '" + filter + "' " + state.string());
    }

    // extra is put in just before the closing brace, so it has to begin with a comma, as in
    // ,"parent":"...".
    std::string spawn_shell(const std::string& extra = "") {
        const json::Value record =
            ok("session.spawn", R"({"kind":"shell","cwd":"/")" + extra + "}");
        return text_of(member(record, "id"));
    }
    void type(const std::string& id, const std::string& line) {
        ok("session.send_text",
           "{\"sessionID\":" + quoted(id) + ",\"text\":" + quoted(line) + ",\"submit\":true}");
    }
    json::Value search(const std::string& params) { return ok("search.global", params); }
};

TEST_F(WorkspaceDaemon, RevisionsCountAcceptedEditsAndRefusalsWriteNothing) {
    const json::Value fresh = ok("workspace.snapshot", "{}");
    EXPECT_EQ(number_of(member(fresh, "revision")), 0);
    EXPECT_EQ(number_of(member(fresh, "schemaVersion")), 1);
    // jq prints null for an absent key, so asking for the snapshot has not stored a layout.
    EXPECT_EQ(jq(".workspaceState"), "null\n") << "reading writes nothing";

    // Subscribes before the edit and waits for the answer, so the event cannot be sent before
    // anyone listens.
    control::test::Client events(socket);
    events.send_line(
        R"({"id":1,"method":"events.subscribe","params":{"kinds":["workspace.updated"]}})");
    ASSERT_TRUE(events.read_line(30s));

    const json::Value made = mutate(0, R"({"type":"createWorkspace","name":"Main"})");
    EXPECT_EQ(number_of(member(made, "revision")), 1);
    EXPECT_EQ(jq(".workspaceState.revision"), "1\n");
    EXPECT_EQ(jq(".workspaceState.workspaces[0].name"), "\"Main\"\n");
    bool told = false;
    // Lines with other events are passed over. When no line comes in 30 seconds the loop ends and
    // told stays false.
    while (auto line = events.read_line(30s)) {
        auto value = json::parse(*line);
        if (value && text_of(member(*value, "event")) == "workspace.updated") {
            EXPECT_EQ(json::to_text(*member(*value, "params")), R"({"revision":1})");
            told = true;
            break;
        }
    }
    EXPECT_TRUE(told);

    // The whole file is kept, so a refusal that changed even one byte would show.
    const std::string before = state_bytes();
    const std::string workspace =
        text_of(member((*member(made, "workspaces")->if_array())[0], "id"));
    // Each row has one fault: a stale revision, a name holding just a tab character, an unknown
    // session, an unknown tab. The last three name the current revision, 1, so a revision conflict
    // cannot hide their own error.
    const struct {
        std::string params;
        std::string code;
        std::string message;
    } refusals[] = {
        {R"({"expectedRevision":0,"mutation":{"type":"createWorkspace","name":"Main"}})",
         "workspace_revision_conflict", "expected revision 0, current revision 1"},
        {R"({"expectedRevision":1,"mutation":{"type":"createWorkspace","name":"\t"}})",
         "invalid_workspace", "names must contain 1\u2013256 printable bytes"},
        {R"({"expectedRevision":1,"mutation":{"type":"createTab","select":true,"workspaceId":)" +
             quoted(workspace) + R"(,"sessionId":"s_000000000000","title":null}})",
         "workspace_session_unavailable", "the session is absent from the Engine inventory"},
        {R"({"expectedRevision":1,"mutation":{"type":"removeTab","tabId":"nope"}})",
         "workspace_target_not_found", "workspace, tab, pane, or divider no longer exists"},
    };
    for (const auto& r : refusals) {
        EXPECT_EQ(refused("workspace.mutate", r.params), std::make_pair(r.code, r.message))
            << r.params;
        EXPECT_EQ(state_bytes(), before) << r.params;
    }
    // Leaving out expectedRevision is refused as a malformed request, not taken as revision 0.
    EXPECT_EQ(
        refused("workspace.mutate", R"({"mutation":{"type":"createWorkspace","name":"x"}})").first,
        "bad_request");
}

// Puts two layouts the daemon cannot use into state.json, one of the wrong type and one with
// schema version 2, and checks that sessions still work while the layout stays as it was.
TEST_F(WorkspaceDaemon, UnreadableLayoutsAreRefusedAndNeverOverwritten) {
    // Spawned by the first daemon so that the registry on disk has a session, which later serves
    // as parent under each new daemon.
    const std::string shell = spawn_shell();
    // The daemon has to be stopped before the file is edited by hand, or both could write it.
    run.reset();
    const struct {
        std::string section;
        std::string code;
        std::string message;
    } cases[] = {
        {R"("not a layout")", "invalid_workspace", "workspace state is corrupt or unsupported"},
        {R"({"revision":4,"schemaVersion":2,"workspaces":[]})", "workspace_schema_unsupported",
         "workspace schema version is unsupported"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        // Written with jq beside the registry's own sections.
        const std::string edited = output_of("jq -c '.workspaceState = " + c.section +
                                             " | del(.workspacePaneShells)' " + state.string());
        ASSERT_FALSE(edited.empty());
        // The last character is jq's newline. The file is written only after jq has ended and its
        // output is in memory, so it is not emptied while being read.
        pemu::test::write_file(state, edited.substr(0, edited.size() - 1));
        DaemonRun::Options options;
        options.env["SHELL"] = "/bin/bash";
        run = std::make_unique<DaemonRun>(daemon_program, home, support, std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
        EXPECT_EQ(refused("workspace.snapshot", "{}"), std::make_pair(c.code, c.message));
        // Revision 4 is the one stored in the second layout, so that refusal comes from the schema
        // and not from a revision conflict.
        EXPECT_EQ(
            refused("workspace.mutate",
                    R"({"expectedRevision":4,"mutation":{"type":"createWorkspace","name":"x"}})"),
            std::make_pair(c.code, c.message));
        // Spawns and removals go through without touching the section.
        const std::string child = spawn_shell(",\"parent\":" + quoted(shell));
        EXPECT_FALSE(child.empty());
        EXPECT_EQ(ok("session.remove", "{\"sessionID\":" + quoted(child) + "}"),
                  json::Value(json::Object{}));
        // Looks for the section byte for byte. This works because the sections above are written
        // compactly, without spaces.
        EXPECT_NE(state_bytes().find("\"workspaceState\":" + c.section), std::string::npos)
            << state_bytes();
        // The edit removed this key, so null means that neither the start nor the spawn has put it
        // back.
        EXPECT_EQ(jq(".workspacePaneShells"), "null\n") << "adoption waits for a readable layout";
        // Stops this daemon before the next case edits the file again.
        run.reset();
    }
}

// Follows one tab as a child shell joins and leaves it. The revisions are 1 for the workspace, 2
// for the tab, 3 for the child's pane and 4 for its removal.
TEST_F(WorkspaceDaemon, ShellsLandBelowTheirParentAndLeaveWhenRemoved) {
    const std::string parent = spawn_shell();
    const json::Value made = mutate(0, R"({"type":"createWorkspace","name":"Main"})");
    const std::string workspace =
        text_of(member((*member(made, "workspaces")->if_array())[0], "id"));
    mutate(1, R"({"type":"createTab","select":true,"workspaceId":)" + quoted(workspace) +
                  R"(,"sessionId":)" + quoted(parent) + R"(,"title":null})");
    // Kept as jq prints it, with quotes and newline, so it can be compared directly with later jq
    // output.
    const std::string parent_pane = jq(".workspaceState.workspaces[0].tabs[0].layout.id");

    const std::string child = spawn_shell(",\"parent\":" + quoted(parent));
    ASSERT_FALSE(child.empty());
    // The spawn itself raised the revision from 2 to 3; no mutation was sent for the pane.
    EXPECT_EQ(jq(".workspaceState.revision"), "3\n");
    const std::string tab = ".workspaceState.workspaces[0].tabs[0]";
    EXPECT_EQ(jq(tab + ".layout.type"), "\"split\"\n");
    EXPECT_EQ(jq(tab + ".layout.axis"), "\"vertical\"\n");
    // The old pane keeps its id and becomes the first half of the split, the child takes the
    // second half, and the focus moves to the child.
    EXPECT_EQ(jq(tab + ".layout.first.id"), parent_pane);
    EXPECT_EQ(jq(tab + ".layout.second.sessionId"), quoted(child) + "\n");
    EXPECT_EQ(jq(tab + ".focusedPane"), jq(tab + ".layout.second.id"));

    // A detached shell gets no pane.
    const std::string loose =
        spawn_shell(",\"parent\":" + quoted(parent) + R"(,"pane":{"type":"detached"})");
    EXPECT_EQ(jq(".workspaceState.revision"), "3\n");
    EXPECT_EQ(
        refused("session.spawn", R"({"kind":"shell","cwd":"/","pane":{"type":"sideways"}})"),
        std::make_pair(std::string("bad_request"), std::string("pane is not a valid placement")));

    EXPECT_EQ(ok("session.remove", "{\"sessionID\":" + quoted(child) + "}"),
              json::Value(json::Object{}));
    // Removing the child is one more revision, and the split folds back into the parent's own pane
    // with the same id.
    EXPECT_EQ(jq(".workspaceState.revision"), "4\n");
    EXPECT_EQ(jq(tab + ".layout.type"), "\"pane\"\n");
    EXPECT_EQ(jq(tab + ".layout.id"), parent_pane);

    // The only pane of a tab stays, and nothing is written.
    const std::string layout_before = jq(".workspaceState");
    EXPECT_EQ(ok("session.remove", "{\"sessionID\":" + quoted(parent) + "}"),
              json::Value(json::Object{}));
    EXPECT_EQ(jq(".workspaceState"), layout_before);
    (void)loose;
}

// Opens a session by project, with no workspace made beforehand and no preferred one given.
TEST_F(WorkspaceDaemon, AnAgentOpensInItsProjectsWorkspace) {
    const fs::path folder = root.path() / "myproject";
    fs::create_directories(folder);
    // Sent directly because spawn_shell fixes the directory at /, and here the folder decides the
    // project and the workspace's name.
    const json::Value record =
        ok("session.spawn", R"({"kind":"shell","cwd":)" + quoted(folder.string()) + "}");
    const std::string id = text_of(member(record, "id"));
    const std::string project = text_of(member(record, "projectID"));
    ASSERT_FALSE(project.empty()) << json::to_text(record);

    const std::string open = R"({"type":"openProjectAgent","sessionId":)" + quoted(id) +
                             R"(,"preferredWorkspace":null})";
    // One edit makes the workspace, its tab and its pane, so the revision goes from 0 to 1.
    const json::Value first = mutate(0, open);
    const auto& made = (*member(first, "workspaces")->if_array())[0];
    EXPECT_EQ(text_of(member(made, "name")), "myproject");
    EXPECT_EQ(text_of(member(made, "projectId")), project);
    EXPECT_EQ(jq(".workspaceState.workspaces[0].tabs[0].layout.sessionId"), quoted(id) + "\n");
    // Once there, opening it again only brings it to the front.
    const json::Value again = mutate(1, open);
    // Opening again still counts as an accepted edit, though it adds neither a workspace nor a
    // tab.
    EXPECT_EQ(number_of(member(again, "revision")), 2);
    EXPECT_EQ(member(again, "workspaces")->if_array()->size(), 1U);
    EXPECT_EQ(jq(".workspaceState.workspaces[0].tabs | length"), "1\n");

    // Names the current revision, 2, so the refusal can only be about the session.
    EXPECT_EQ(
        refused(
            "workspace.mutate",
            R"({"expectedRevision":2,"mutation":{"type":"openProjectAgent","sessionId":"s_000000000000","preferredWorkspace":null}})"),
        std::make_pair(std::string("workspace_session_unavailable"),
                       std::string("the session is absent from the Engine inventory")));
}

// Has another process hold state.lock for three seconds and checks that an edit is answered after
// that process has ended.
TEST_F(WorkspaceDaemon, AMutationWaitsForTheStateLock) {
    mutate(0, R"({"type":"createWorkspace","name":"Main"})");
    // The command that creates this file runs under the lock, so once the file exists the lock is
    // held and the edit can be sent.
    const fs::path held = root.path() / "held";
    const std::string lock = (support / "state.lock").string();
    // The child turns into flock at once. If flock cannot be run it exits with 127, the file does
    // not appear, and the wait below fails.
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::execlp("flock", "flock", lock.c_str(), "-c",
                 ("touch " + held.string() + "; sleep 3").c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(holder, 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(held); }, 30s));
    const json::Value answer = mutate(1, R"({"type":"createWorkspace","name":"Second"})");
    EXPECT_EQ(number_of(member(answer, "revision")), 2);
    // The lock's holder had ended before the answer came.
    int status = 0;
    // WNOHANG returns the pid if the holder has ended and 0 if it is still running, so an edit
    // that did not wait fails here.
    EXPECT_EQ(::waitpid(holder, &status, WNOHANG), holder);
    // Reached with 0 only if the holder is still running; then the blocking call collects it.
    // Otherwise it was collected above and this call returns -1.
    if (::waitpid(holder, &status, WNOHANG) == 0) ::waitpid(holder, &status, 0);
}

// Both clients name revision 0, so whichever edit is taken first makes the other one stale.
TEST_F(WorkspaceDaemon, TwoClientsAtOneRevision) {
    auto send = [&](const std::string& name) {
        return call("workspace.mutate",
                    R"({"expectedRevision":0,"mutation":{"type":"createWorkspace","name":)" +
                        quoted(name) + "}}");
    };
    // The async policy starts a thread for each call; a deferred call would run inside get(), one
    // after the other.
    auto a = std::async(std::launch::async, send, "A");
    auto b = std::async(std::launch::async, send, "B");
    const json::Value answers[] = {a.get(), b.get()};
    int accepted = 0;
    // Either client may win, so the test counts the accepted answers and requires a revision
    // conflict from the other.
    for (const json::Value& answer : answers) {
        if (member(answer, "ok") != nullptr) {
            ++accepted;
        } else {
            EXPECT_EQ(text_of(member(*member(answer, "err"), "code")),
                      "workspace_revision_conflict");
        }
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(jq(".workspaceState.revision"), "1\n");
}

// First finds one printed line and checks its fields, then pages through a long output with a
// budget too small for one search.
TEST_F(WorkspaceDaemon, GlobalSearchFindsPrintedLinesAndResumesWithoutRepeats) {
    const std::string id = spawn_shell();
    // The shell works out 6*7, so needle-42 stands only in the output and not in the echoed
    // command.
    type(id, "echo \"xx needle-$((6*7)) yy\"");
    json::Value found;
    ASSERT_TRUE(eventually(
        [&] {
            found = search(
                R"({"query":"needle-42","maxSessions":4,"maxLinesPerSession":4,"budgetMs":250})");
            const json::Value* screens = member(found, "screens");
            return screens != nullptr && screens->if_array() && !screens->if_array()->empty();
        },
        60s))
        << json::to_text(found);
    const json::Value& hit = (*member(found, "screens")->if_array())[0];
    EXPECT_EQ(text_of(member(hit, "sessionID")), id);
    EXPECT_EQ(json::to_text(*member(hit, "screenOnly")), "false");
    const json::Value& line = (*member(hit, "lines")->if_array())[0];
    EXPECT_EQ(text_of(member(line, "text")), "xx needle-42 yy");
    // The range is counted from 0 and its end is left out: needle-42 starts after "xx " at 3 and
    // has 9 characters, so it ends at 12.
    EXPECT_EQ(json::to_text(*member(line, "ranges")), "[[3,12]]");
    EXPECT_GE(number_of(member(line, "row")), 0);
    EXPECT_EQ(number_of(member(found, "sessionsSearched")), 1);

    // Five marked lines among 100,000: a 2 ms budget cuts the search, and
    // resuming walks up to the oldest row, each row once, while the shell
    // keeps printing.
    type(id,
         "awk 'BEGIN{for(i=1;i<=100000;i++) if(i%20000==0) printf \"%s-%d\\n\", \"ma\" \"rk\", i; "
         "else print i}'; echo done-$((1+1))");
    // The typed line writes "ma" and "rk" apart and done-2 as a sum, so its echo matches neither
    // search. done-2 is printed after awk has ended, so by then all 100,000 rows are out.
    ASSERT_TRUE(eventually(
        [&] {
            const json::Value r = search(
                R"({"query":"done-2","maxSessions":1,"maxLinesPerSession":1,"budgetMs":250})");
            const json::Value* screens = member(r, "screens");
            return screens != nullptr && screens->if_array() && !screens->if_array()->empty();
        },
        120s));
    std::string params = R"({"query":"mark","maxSessions":4,"maxLinesPerSession":8,"budgetMs":2})";
    // A multiset keeps a row that comes back twice, which the last check of this test depends on.
    std::multiset<std::int64_t> rows;
    std::vector<std::string> texts;
    bool cut = false;
    // The page limit ends the test if the daemon kept on giving a resume value.
    for (int page = 0; page < 10000; ++page) {
        const json::Value r = search(params);
        for (const json::Value& h : *member(r, "screens")->if_array()) {
            for (const json::Value& l : *member(h, "lines")->if_array()) {
                rows.insert(number_of(member(l, "row")));
                texts.push_back(text_of(member(l, "text")));
            }
        }
        // The resume value is handed back just as it came; an answer without one means the search
        // has reached the end.
        const json::Value* resume = member(*member(r, "incomplete"), "resume");
        if (resume == nullptr) break;
        cut = true;
        // Prints more on pages 0, 3, 6 and so on, so new rows arrive between pages. The added text
        // does not contain the query.
        if (page % 3 == 0) type(id, "echo more-output");
        params =
            R"({"query":"mark","maxSessions":4,"maxLinesPerSession":8,"budgetMs":2,"resume":)" +
            json::to_text(*resume) + "}";
    }
    EXPECT_TRUE(cut) << "a 2 ms budget ends before 100,000 rows";
    // The newest match comes first. The exact list also shows that no marked line was lost or
    // repeated between pages.
    EXPECT_EQ(texts, (std::vector<std::string>{"mark-100000", "mark-80000", "mark-60000",
                                               "mark-40000", "mark-20000"}));
    // A set drops repeated rows, so equal sizes mean that each row number came once.
    EXPECT_EQ(std::set<std::int64_t>(rows.begin(), rows.end()).size(), rows.size());
}

// Asks for too few and too many sessions and lines, and checks what the daemon makes of them.
TEST_F(WorkspaceDaemon, GlobalSearchClampsItsLimits) {
    const std::string id = spawn_shell();
    // i*0 is worked out by the shell, so the twelve output lines run from hit-0-1 to hit-0-12
    // while the echoed command does not match hit-0.
    type(id, "for i in 1 2 3 4 5 6 7 8 9 10 11 12; do echo \"hit-$((i*0))-$i\"; done");
    ASSERT_TRUE(eventually(
        [&] {
            const json::Value r = search(
                R"({"query":"hit-0-12","maxSessions":1,"maxLinesPerSession":1,"budgetMs":250})");
            const json::Value* screens = member(r, "screens");
            return screens != nullptr && screens->if_array() && !screens->if_array()->empty();
        },
        60s));
    // Asking for 0 lines gives 1, 20 gives 8, and 3 is kept. Each result is below the 12 matches,
    // so "more" has to be true in every case.
    const struct {
        int lines_asked;
        std::size_t lines;
    } cases[] = {{0, 1}, {20, 8}, {3, 3}};
    for (const auto& c : cases) {
        const json::Value r = search(R"({"query":"hit-0","maxSessions":0,"maxLinesPerSession":)" +
                                     std::to_string(c.lines_asked) + R"(,"budgetMs":1000})");
        const auto& screens = *member(r, "screens")->if_array();
        // maxSessions is 0 in the request, yet one session is searched, so that limit is raised to
        // 1 as well.
        ASSERT_EQ(screens.size(), 1U);
        EXPECT_EQ(member(screens[0], "lines")->if_array()->size(), c.lines) << c.lines_asked;
        EXPECT_EQ(json::to_text(*member(screens[0], "more")), "true");
        EXPECT_EQ(text_of(member((*member(screens[0], "lines")->if_array())[0], "text")),
                  "hit-0-12");
    }
    // A query of spaces counts as empty: no session is searched, although a shell with output is
    // running.
    const json::Value none = search(
        R"({"query":"  ","maxSessions":1,"maxLinesPerSession":1,"budgetMs":0,"transcripts":true})");
    EXPECT_EQ(json::to_text(none).find("\"screens\":[]") != std::string::npos, true)
        << json::to_text(none);
    EXPECT_EQ(number_of(member(none, "sessionsSearched")), 0);
    // The exact text also shows that there is no resume value, so a blank query does not ask the
    // client to go on.
    EXPECT_EQ(json::to_text(*member(none, "incomplete")), R"({"transcriptsPending":0})");
}

}  // namespace
}  // namespace workspace_daemon_test
}  // namespace pemu::engine
