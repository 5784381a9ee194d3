// Spawning and tracked tasks through the bridge against the real daemon: the
// caller is a real shell session, children are real shells or the fake
// agent program standing in for Claude Code; the stores are read with
// sqlite3 and the derived identities recomputed with sha256sum.

#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/layout.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace orchestration_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";
// This path is used twice: SetUpTestSuite writes it into the claude-code manifest as the program
// to launch, and the task test looks for "argv: " plus this same text in the agent log. Both must
// stay the same string for that check to hold.
const std::string fake_agent = pemu::test::binary_dir() + "/pemu-engine/probe/fake-agent";

// A file that is missing or cannot be opened reads as an empty string, with no failure recorded.
// The polls on the agent log depend on this, because they may start before any agent has written a
// line. Binary mode keeps the bytes as they are on disk.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Inside single quotes the shell treats every character literally except the single quote itself,
// so each one closes the quoting, adds an escaped quote and opens it again: it's becomes
// 'it'\''s'. The result is one shell word, even for empty text.
std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

// The text goes through printf '%s' so that no newline is added; echo would append one and change
// the digest. sha256sum prints 64 hex digits followed by a file name column, and the substr keeps
// just the digits. Computing the digest outside the bridge gives the tests a second opinion on the
// identities it derives.
std::string sha256_of(const std::string& text) {
    return pemu::test::run_shell("printf '%s' " + shell_quote(text) + " | sha256sum")
        .out.substr(0, 64);
}

// The trailing newlines of the sqlite3 output are stripped so that a single value can be compared
// directly with a string. The SQL is quoted for the shell but not escaped for SQL, so callers
// splice in just ids and digests that hold no quotes.
std::string sqlite(const fs::path& db, const std::string& sql) {
    auto run =
        pemu::test::run_shell("sqlite3 " + shell_quote(db.string()) + " " + shell_quote(sql));
    while (!run.out.empty() && run.out.back() == '\n') run.out.pop_back();
    return run.out;
}

// A missing key gives a reference to one shared default value instead of a null pointer, so nested
// lookups can be chained and a missing field simply fails its comparison. On a hit the reference
// points into v: keep the outer value in a named variable for as long as the reference is used,
// since one taken from a temporary dangles after the statement.
const json::Value& at(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const json::Value* found = v.find(key);
    return found != nullptr ? *found : none;
}

// Returns a copy, so unlike at() the result may outlive the value it came from. A missing key, a
// value that is not a string and an empty string all come back as "", which is why the tests
// assert that ids are not empty before relying on them.
std::string text_at(const json::Value& v, std::string_view key) {
    const std::string* text = at(v, key).if_string();
    return text != nullptr ? *text : std::string();
}

// Text that does not parse records a test failure but does not stop the test; the caller goes on
// with a default value. The text itself is printed with the failure.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

// Held sessions outlive their daemon; the suite ends them itself.
void end_held_sessions(const fs::path& holders) {
    // With an error code passed in, a holders folder that cannot be opened gives an empty walk
    // instead of an exception, so teardown still works when no session was ever held.
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(holders, ec)) {
        if (entry.path().extension() != ".pid") continue;
        std::ifstream in(entry.path());
        long pid = 0;
        // The range check matters because kill gives small numbers a special meaning: 0 would
        // signal the test's own process group, -1 every process it may signal, and 1 is the init
        // process. A pid file that holds no number is skipped. SIGKILL cannot be caught or
        // ignored, so a shell or agent cannot outstay it.
        if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
}

// One daemon, one support folder and one agent log serve the whole suite, so sessions, tasks and
// log lines left by one test are still there in the next. Tests therefore compare session counts
// with a value taken at their own start, and search the log for text or ids that belong to them.
class Orchestration : public ::testing::Test {
  protected:
    // The order is fixed by what each step needs: root_ comes first because support(), project()
    // and agent_log() are built from it, and the manifests must be complete before the daemon is
    // started with their folder in its environment.
    static void SetUpTestSuite() {
        root_ = new pemu::test::TempDir("pemu-mcp-orch");
        const fs::path home = root_->path() / "home";
        const fs::path manifests = root_->path() / "manifests";
        fs::create_directories(home);
        fs::create_directories(support());
        fs::create_directories(project());
        fs::create_directories(manifests);
        // The default agents, with Claude Code played by the fake agent.
        for (const auto& entry :
             fs::directory_iterator(pemu::test::binary_dir() + "/bin/manifests")) {
            fs::copy_file(entry.path(), manifests / entry.path().filename());
        }
        // The manifest is read from the build folder and the changed text then overwrites the copy
        // made by the loop, so the built file stays untouched for other users of the tree.
        std::string manifest =
            read_file(pemu::test::binary_dir() + "/bin/manifests/claude-code.json");
        const std::string from = "\"binary\": \"claude\"";
        const auto found = manifest.find(from);
        // The replacement searches for the exact text, spacing included. If the shipped manifest
        // is reformatted or names another binary, the suite stops here instead of launching
        // whatever "claude" happens to be on the path.
        ASSERT_NE(found, std::string::npos);
        // The path is written through the JSON serializer, which adds the surrounding quotes and
        // escapes any character that would otherwise break the manifest.
        manifest.replace(found, from.size(), "\"binary\": " + json::to_text(json::Value(fake_agent)));
        std::ofstream(manifests / "claude-code.json", std::ios::trunc) << manifest;

        pemu::test::DaemonRun::Options options;
        options.env["SHELL"] = "/bin/bash";
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        // Agents started under this daemon write to the one log that agent_log() names. The tests
        // learn from it what an agent was launched with and what was submitted to it, which the
        // bridge's replies alone do not show.
        options.env["FAKE_AGENT_LOG"] = agent_log().string();
        daemon_ = new pemu::test::DaemonRun(daemon_program, home, support(), std::move(options));
        // Bridges connect to the daemon's socket, so no test may run before it is serving. On
        // failure the daemon's own error output is shown.
        ASSERT_TRUE(daemon_->wait_serving()) << daemon_->err();
    }
    // The daemon goes first and the sessions that outlive it are killed next. root_ is deleted
    // after that, because support() still reads it to find the pid files. Clearing the pointers
    // leaves the fixture as it was before set-up.
    static void TearDownTestSuite() {
        delete daemon_;
        end_held_sessions(support() / "holders");
        delete root_;
        daemon_ = nullptr;
        root_ = nullptr;
    }

    static fs::path support() { return root_->path() / "as"; }
    static fs::path project() { return root_->path() / "project"; }
    static fs::path agent_log() { return root_->path() / "agent.log"; }

    // The caller field is the whole difference between acting as a person and acting as a session:
    // nullopt is a call from outside any session, and a session id makes the same socket speak for
    // that session. Tests switch roles by building another bridge, for example with a child's id
    // to report as that child.
    static Bridge bridge(std::optional<std::string> caller) {
        Bridge b;
        b.socket_path = support() / "daemon.sock";
        b.caller = std::move(caller);
        return b;
    }

    // A shell the person opened: the calling session of a test.
    static std::string person_shell() {
        // Neither the bridge nor the spawn names a parent, so the shell starts as the root of its
        // own family. A failed spawn records a failure and returns "", which callers check with
        // ASSERT_FALSE(...empty()) before using the id as a caller.
        auto spawned = bridge(std::nullopt)
                           .spawn_session(json::Object{{"kind", "shell"},
                                                       {"cwd", project().string()}},
                                          std::nullopt);
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        return spawned ? text_at(*spawned, "id") : std::string();
    }

    // A Claude Code session (the fake agent) a person opened: the lead agent.
    static std::string lead_agent() {
        // The same parentless spawn as person_shell, but with kind "claude", which the rewritten
        // manifest maps to the fake agent. Use it where the caller's terminal has to be an
        // agent's, as when a child types its report into it.
        auto spawned = bridge(std::nullopt)
                           .spawn_session(json::Object{{"kind", "claude"},
                                                       {"cwd", project().string()}},
                                          std::nullopt);
        EXPECT_TRUE(spawned.has_value()) << (spawned ? "" : spawned.error());
        return spawned ? text_at(*spawned, "id") : std::string();
    }

    // Counts the sessions the daemon lists for a caller outside any session, not the children of
    // one test. A list call that fails reads as 0 without a failure of its own, so it shows up as
    // a wrong count in the comparison that follows.
    static std::size_t session_count() {
        auto listed = bridge(std::nullopt).sessions();
        return listed ? listed->size() : 0;
    }

    // For calls that must go through: an error is recorded with its text, and a default value lets
    // the test continue. reply.error() is evaluated just on failure, because the gtest macro does
    // not run the streamed part otherwise. A reply that arrives with "ok": false still passes
    // here, so tests that care check that field themselves.
    static json::Value ok(std::expected<json::Value, std::string> reply) {
        EXPECT_TRUE(reply.has_value()) << reply.error();
        return reply ? *reply : json::Value();
    }

    static inline pemu::test::TempDir* root_ = nullptr;
    static inline pemu::test::DaemonRun* daemon_ = nullptr;
};

TEST_F(Orchestration, ASpawnWithoutAParentIsAPlainRecord) {
    const json::Value shell = ok(bridge(std::nullopt).spawn_session(
        json::Object{{"kind", "shell"}, {"cwd", project().string()}, {"name", ""}}, std::nullopt));
    EXPECT_TRUE(at(shell, "id").is_string());
    // Without a calling session the reply is the bare session record. The timestamp, the receipt
    // and the task belong to spawns made for a caller, as the next tests show.
    EXPECT_EQ(shell.find("since_ms"), nullptr);
    EXPECT_EQ(shell.find("spawn_receipt"), nullptr);
    EXPECT_EQ(shell.find("task"), nullptr);
}

TEST_F(Orchestration, ARepeatedSpawnReachesOneOperation) {
    const std::string caller = person_shell();
    ASSERT_FALSE(caller.empty());
    const Bridge b = bridge(caller);
    const std::string cwd = project().string();
    // The keys are written here as kind, cwd, name, which is not their sorted order. The digest
    // below is taken over cwd, kind, name, so the test fails if the identity is ever computed from
    // the text as it was sent.
    const std::string args_text =
        R"({"kind":"shell","cwd":)" + json::to_text(json::Value(cwd)) + R"(,"name":"worker one"})";
    // Taken after the caller's own shell is up, so the differences checked below count just the
    // sessions this test spawns.
    const std::size_t before = session_count();

    const json::Value first = ok(b.call("spawn_agent", parsed(args_text)));
    const json::Value& receipt = at(first, "spawn_receipt");
    EXPECT_EQ(at(receipt, "outcome"), json::Value("completed")) << json::to_text(first);
    EXPECT_EQ(at(receipt, "duplicate"), json::Value(false));
    EXPECT_TRUE(at(first, "since_ms").is_number());
    const std::string child = text_at(receipt, "session_id");
    EXPECT_EQ(text_at(first, "parent"), caller);
    EXPECT_EQ(text_at(first, "title"), "worker one");

    // The derived identity is the digest of the sorted compact arguments;
    // the store keeps the digest of [caller, that identity].
    const std::string operation =
        "auto:" + sha256_of(R"({"cwd":)" + json::to_text(json::Value(cwd)) +
                            R"(,"kind":"shell","name":"worker one"})");
    // The digest made with sha256sum is compared first with the bridge's own function and then
    // with the id in the receipt. A disagreement between the two lines tells whether the
    // derivation or the value used in the call has changed.
    EXPECT_EQ(spawn_operation_identity(parsed(args_text)), operation);
    EXPECT_EQ(at(receipt, "operation_id"), json::Value(operation));
    const fs::path store = support() / "operations-v1.sqlite";
    const std::string identity = sha256_of("[\"" + caller + "\",\"" + operation + "\"]");
    // The row is looked up by the recomputed identity and must name the child's session. Since the
    // caller is part of that digest, the same arguments sent by another session give a different
    // row, and so a different operation.
    EXPECT_EQ(sqlite(store, "select resource from spawn_operations_v1 where identity='" +
                                identity + "'"),
              child);

    // The same arguments in another order, and with an empty operation_id
    // (which the tool's schema refuses, but the spawn core reads as none).
    const json::Value again = ok(b.spawn_session(
        parsed(R"({"name":"worker one","operation_id":"","cwd":)" +
                              json::to_text(json::Value(cwd)) + R"(,"kind":"shell"})"),
        caller));
    EXPECT_EQ(at(at(again, "spawn_receipt"), "duplicate"), json::Value(true))
        << json::to_text(again);
    EXPECT_EQ(text_at(at(again, "spawn_receipt"), "session_id"), child);
    // The repeat added no session: its reply names the first child and is marked as a duplicate.
    // This is what lets a caller that lost a response send the same call again.
    EXPECT_EQ(session_count(), before + 1);

    // Any changed value is another operation.
    const json::Value other = ok(b.call(
        "spawn_agent", json::Object{{"kind", "shell"}, {"cwd", cwd}, {"name", "worker two"}}));
    EXPECT_EQ(at(at(other, "spawn_receipt"), "duplicate"), json::Value(false));
    EXPECT_NE(text_at(at(other, "spawn_receipt"), "session_id"), child);
    EXPECT_EQ(session_count(), before + 2);

    // A named operation reused with other arguments launches nothing, and
    // the failure names the identity to retry with.
    ok(b.call("spawn_agent", json::Object{{"kind", "shell"}, {"cwd", cwd}, {"operation_id", "mine"}}));
    auto conflict = b.call("spawn_agent", json::Object{{"kind", "shell"},
                                                       {"cwd", "/"},
                                                       {"operation_id", "mine"}});
    ASSERT_FALSE(conflict.has_value());
    EXPECT_EQ(conflict.error(),
              "operation_id_conflict: operation_id already identifies a different spawn; nothing "
              "was launched. Spawn identity: mine. Retry only the same arguments and "
              "operation_id; never launch a fresh copy after a lost response.");
    // The three sessions are "worker one", "worker two" and the first spawn named "mine". The call
    // that reused "mine" with cwd "/" adds none, and it does not return the existing session
    // either, since its arguments differ from the ones stored under that name.
    EXPECT_EQ(session_count(), before + 3);
}

TEST_F(Orchestration, RefusedSpawnsLaunchNothing) {
    const std::string caller = person_shell();
    ASSERT_FALSE(caller.empty());
    const std::string cwd = project().string();
    const std::size_t before = session_count();
    struct Case {
        std::optional<std::string> caller;
        json::Value arguments;
        std::string error;  // empty: any refusal
    };
    // Being present is what counts for result_schema: a null schema, and a schema beside
    // task:false, are refused just like a real one without a task. An empty prompt counts as no
    // prompt. The two layout cases expect the text built by the layout code itself, so that
    // wording is kept in one place.
    const std::vector<Case> cases = {
        {caller, json::Object{{"kind", "shell"}, {"cwd", cwd}, {"result_schema", nullptr}},
         "result_schema requires task:true"},
        {caller,
         json::Object{{"kind", "shell"}, {"cwd", cwd}, {"task", false}, {"result_schema", json::Object{}}},
         "result_schema requires task:true"},
        {caller, json::Object{{"kind", "shell"}, {"cwd", cwd}, {"task", true}, {"prompt", ""}},
         "task:true requires a prompt and must run inside a Pemu session"},
        // The caller's pane is asked for, and no tab shows it.
        {caller, json::Object{{"kind", "shell"}, {"cwd", cwd}, {"split", "right"}},
         layout::not_shown_text(caller)},
        {caller, json::Object{{"kind", "shell"}, {"cwd", cwd}, {"beside_session_id", caller}},
         layout::not_shown_text(caller)},
        // A caller the daemon does not know is refused by the policy.
        {std::string("s_000000000000"), json::Object{{"kind", "shell"}, {"cwd", cwd}}, ""},
        {std::nullopt, json::Object{{"kind", "shell"}, {"cwd", cwd}}, ""},
    };
    // The optional compares equal to the shell's id in the first five cases. The unknown id and
    // nullopt both compare unequal, so those two go through call() and its schema, while the five
    // reach spawn_session directly.
    for (const Case& c : cases) {
        SCOPED_TRACE(json::to_text(c.arguments));
        // The policy cases go through the tool; the others straight to the
        // spawn core, whose readers see what the tool's schema would refuse.
        auto reply = c.caller == caller ? bridge(c.caller).spawn_session(c.arguments, caller)
                                        : bridge(c.caller).call("spawn_agent", c.arguments);
        // An accepted spawn ends the test at once and prints its reply, because the session it
        // started would also spoil the count checked at the end.
        ASSERT_FALSE(reply.has_value()) << json::to_text(*reply);
        // An empty expected text means that the refusal itself is enough. The wording for an
        // unknown or absent caller is left open here.
        if (!c.error.empty()) {
            EXPECT_EQ(reply.error(), c.error);
        }
    }
    // The person's own spawn cannot hand over a task either.
    auto personal = bridge(std::nullopt).spawn_session(
        json::Object{{"kind", "shell"}, {"cwd", cwd}, {"task", true}, {"prompt", "go"}}, std::nullopt);
    ASSERT_FALSE(personal.has_value());
    EXPECT_EQ(personal.error(), "task:true requires a prompt and must run inside a Pemu session");
    // One count covers all the refusals, the personal spawn included: a refusal that came after a
    // launch had begun would show here as an extra session.
    EXPECT_EQ(session_count(), before);
}

TEST_F(Orchestration, ALaunchThatFailedSubmitsNoTask) {
    const std::string caller = person_shell();
    ASSERT_FALSE(caller.empty());
    const json::Value reply = ok(bridge(caller).call(
        "spawn_agent", json::Object{{"kind", "shell"},
                                    {"cwd", project().string()},
                                    {"host", "far"},
                                    {"task", true},
                                    {"prompt", "never typed"}}));
    // A launch that fails is still an answered call, so ok() passes and the failure is read from
    // the reply: "ok" is false and the receipt's outcome is "failed". The host "far" is what makes
    // this launch fail.
    EXPECT_EQ(at(reply, "ok"), json::Value(false)) << json::to_text(reply);
    EXPECT_EQ(at(at(reply, "spawn_receipt"), "outcome"), json::Value("failed"));
    // The whole task object is compared, so a task_id or any other field beside the error would
    // fail the test. The caller must be able to tell that there is no task to wait for.
    EXPECT_EQ(at(reply, "task"),
              json::Value(json::Object{{"ok", false},
                                       {"error", "the session did not start; no task was submitted"}}));
}

// The prompt reaches the agent as the task's text; the agent's reports end
// a wait that runs meanwhile.
TEST_F(Orchestration, ATaskHandedToANewAgentIsFollowedToItsResult) {
    const std::string caller = person_shell();
    ASSERT_FALSE(caller.empty());
    const Bridge b = bridge(caller);
    const std::string prompt = "count the lines of the fixture files";
    // The schema asks for an object with a "lines" member. Further down a result that is not JSON
    // and one that has "words" instead are turned away, and {"lines":12} is accepted.
    const json::Value schema = parsed(R"({"type":"object","required":["lines"]})");
    const json::Value reply = ok(b.call("spawn_agent", json::Object{{"kind", "claude"},
                                                                    {"cwd", project().string()},
                                                                    {"task", true},
                                                                    {"prompt", prompt},
                                                                    {"result_schema", schema}}));
    ASSERT_EQ(at(reply, "ok"), json::Value(true)) << json::to_text(reply);
    const json::Value& task_reply = at(reply, "task");
    ASSERT_EQ(at(task_reply, "ok"), json::Value(true)) << json::to_text(reply);
    EXPECT_TRUE(at(task_reply, "since_ms").is_number());
    const json::Value& record = at(task_reply, "task");
    const std::string task_id = text_at(record, "task_id");
    const std::string child = text_at(at(reply, "spawn_receipt"), "session_id");
    EXPECT_EQ(text_at(record, "session_id"), child);
    EXPECT_EQ(at(record, "result_schema"), schema);
    // The daemon typed the task's text into the agent once it was up, and
    // submitted it; the prompt was not its initial prompt, so the agent never
    // submitted it by itself.
    EXPECT_EQ(text_at(record, "delivery"), "sent");
    // The argv line shows that the fake agent was really launched, and so that the manifest
    // rewrite took effect. The later log checks would mean nothing without it.
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return read_file(agent_log()).find("argv: " + fake_agent) != std::string::npos; },
        60s))
        << read_file(agent_log());
    // This would match if the agent had submitted the bare prompt on one line. A task's text
    // instead starts with a "[Pemu task" header, and the prompt follows on a line of its own,
    // which the next check looks for.
    EXPECT_EQ(read_file(agent_log()).find("submit: " + prompt + "\n"), std::string::npos);
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            // The log is read once per poll so that both searches look at the same text. The
            // second starts at the task's header, so the prompt is accepted just when it comes
            // after the header of this very task.
            const std::string log = read_file(agent_log());
            const auto submitted = log.find("submit: [Pemu task " + task_id);
            return submitted != std::string::npos && log.find("\n" + prompt + "\n", submitted) != std::string::npos;
        },
        20s))
        << read_file(agent_log());

    // The task's request id is "spawn:" and the operation identity; the
    // store names the task after [sender, request id].
    const std::string request_id = "spawn:" + text_at(at(reply, "spawn_receipt"), "operation_id");
    // The task id follows from the sender and the request id alone, with the pair written as
    // compact JSON without spaces. A repeated spawn has the same operation id, so it leads to the
    // same task id and not to a second task.
    EXPECT_EQ(task_id, "task_" + sha256_of("[\"" + caller + "\",\"" + request_id + "\"]"));
    EXPECT_EQ(sqlite(support() / "tasks-v1.sqlite",
                     "select count(*) from tasks_v1 where id='" + task_id + "'"),
              "1");

    // The wait runs on its own thread so that the reports below arrive while it is blocked. Its
    // lambda borrows b and task_id, which are declared earlier and so outlive it. If an assertion
    // leaves the test early, the future's destructor still joins the call, which can take up to
    // the 120 seconds given here.
    auto waited = std::async(std::launch::async, [&] {
        return b.call("wait_for_task", json::Object{{"task_id", task_id}, {"timeout_s", 120}});
    });
    // Reports have to come from the session that holds the task, so this bridge speaks as the
    // child while b goes on waiting as the sender.
    const Bridge assignee = bridge(child);
    ok(assignee.call("report_task",
                     json::Object{{"task_id", task_id}, {"status", "acknowledged"}}));
    // A result that is not JSON, or does not match the schema, is not sent.
    auto not_json = assignee.call(
        "report_task", json::Object{{"task_id", task_id}, {"status", "completed"}, {"result", "done"}});
    ASSERT_FALSE(not_json.has_value());
    EXPECT_EQ(not_json.error(), "this task has a result_schema: result must be JSON matching it");
    auto mismatch = assignee.call("report_task", json::Object{{"task_id", task_id},
                                                              {"status", "completed"},
                                                              {"result", R"({"words":3})"}});
    ASSERT_FALSE(mismatch.has_value());
    // The fixed prefix alone is compared, since the rest of the message depends on how the schema
    // mismatch is described.
    EXPECT_TRUE(mismatch.error().starts_with("result does not match the task's result_schema: "))
        << mismatch.error();
    ok(assignee.call("report_task", json::Object{{"task_id", task_id},
                                                 {"status", "completed"},
                                                 {"result", R"({"lines":12})"}}));
    const json::Value ended = ok(waited.get());
    EXPECT_EQ(at(ended, "completed"), json::Value(true)) << json::to_text(ended);
    EXPECT_EQ(at(ended, "timed_out"), json::Value(false));
    // The result is kept as the text that was sent, even though it had to parse as JSON to pass
    // the schema. A reader that wants the number has to parse the string.
    EXPECT_EQ(text_at(at(ended, "task"), "result"), R"({"lines":12})");

    // A finished task answers after one read.
    const json::Value again =
        ok(b.call("wait_for_task", json::Object{{"task_id", task_id}, {"timeout_s", 600}}));
    // The 600 second limit is far longer than the test should run: if a finished task were waited
    // on instead of answered at once, the test would visibly hang.
    EXPECT_EQ(at(again, "completed"), json::Value(true));
}

// An agent that never takes the task's Enter: the task is not called
// sent, and neither wait runs to its time-out on a text nobody may have
// received.
TEST_F(Orchestration, ATaskWhoseTextTheAgentNeverTookEndsItsWaitsUnconfirmed) {
    const std::string caller = person_shell();
    ASSERT_FALSE(caller.empty());
    const Bridge b = bridge(caller);
    // The fault file sits in a folder of its own and is written before the spawn that uses the
    // folder as its cwd. Agents started in project() by the other tests are not affected by it.
    const fs::path folder = root_->path() / "never-submits";
    fs::create_directories(folder);
    std::ofstream(folder / ".fake-agent-faults") << "never-submit\n";
    const json::Value reply = ok(b.call("spawn_agent", json::Object{{"kind", "claude"},
                                                                    {"cwd", folder.string()},
                                                                    {"task", true},
                                                                    {"prompt", "list the fixtures"}}));
    const json::Value& task_reply = at(reply, "task");
    // The session did start and the task does exist, so the reply carries a full task record, but
    // "ok" is false because its text was not confirmed. "unknown" is a state of its own here,
    // apart from the "sent" of the previous test.
    EXPECT_EQ(at(task_reply, "ok"), json::Value(false)) << json::to_text(reply);
    const json::Value& record = at(task_reply, "task");
    EXPECT_EQ(text_at(record, "delivery"), "unknown") << json::to_text(reply);
    const std::string task_id = text_at(record, "task_id");

    const auto started = std::chrono::steady_clock::now();
    const json::Value waited =
        ok(b.call("wait_for_task", json::Object{{"task_id", task_id}, {"timeout_s", 120}}));
    // The wait was given 120 seconds and has to be back in under 30, which shows that it ended
    // because of the delivery state and not by running out. The steady clock keeps a change of the
    // system time from disturbing the measurement.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);
    EXPECT_EQ(at(waited, "timed_out"), json::Value(false)) << json::to_text(waited);
    EXPECT_EQ(at(waited, "completed"), json::Value(false));
    // With "timed_out" and "completed" both false, this flag is what tells the caller why the wait
    // ended.
    EXPECT_EQ(at(waited, "delivery_unconfirmed"), json::Value(true));

    const json::Value any = ok(b.call(
        "wait_any", json::Object{{"task_ids", json::Array{task_id}}, {"timeout_s", 120}}));
    const json::Array& ready = at(any, "ready").as_array();
    ASSERT_EQ(ready.size(), 1u) << json::to_text(any);
    EXPECT_EQ(text_at(ready[0], "reason"), "delivery_unconfirmed");
}

TEST_F(Orchestration, TasksAreSubmittedOncePerIdentityAndWaitsEndOnTime) {
    const std::string caller = person_shell();
    ASSERT_FALSE(caller.empty());
    const Bridge b = bridge(caller);
    std::vector<std::string> workers;
    for (const char* name : {"w1", "w2"}) {
        const json::Value spawned = ok(b.call(
            "spawn_agent", json::Object{{"kind", "shell"}, {"cwd", project().string()}, {"name", name}}));
        workers.push_back(text_at(at(spawned, "spawn_receipt"), "session_id"));
    }
    // A shell takes the task text as input; a comment keeps it harmless.
    const std::string text = "# look at the fixture";
    const json::Value first =
        ok(b.call("submit_task", json::Object{{"session_id", workers[0]}, {"text", text}}));
    EXPECT_EQ(at(first, "duplicate"), json::Value(false)) << json::to_text(first);
    EXPECT_TRUE(at(first, "since_ms").is_number());
    const json::Value second =
        ok(b.call("submit_task", json::Object{{"session_id", workers[0]}, {"text", text}}));
    EXPECT_EQ(at(second, "duplicate"), json::Value(true));
    const std::string task_id = text_at(at(first, "task"), "task_id");
    EXPECT_EQ(text_at(at(second, "task"), "task_id"), task_id);
    // Without a request_id the identity is derived from the target session and the text, so the
    // same text sent again to the same worker is the same task. The get_task call below finds the
    // task by this recomputed value, which shows that it is the one stored.
    const std::string identity = "auto:" + sha256_of("[\"" + workers[0] + "\",\"" + text + "\"]");
    const json::Value by_request = ok(b.call("get_task", json::Object{{"request_id", identity}}));
    EXPECT_EQ(text_at(by_request, "task_id"), task_id);

    // A batch: the failed entry keeps its place and the rest run.
    auto empty = b.call("submit_tasks", json::Object{{"tasks", json::Array{}}});
    ASSERT_FALSE(empty.has_value());
    // The escapes are the UTF-8 bytes of an en dash. The literal is split before "16" because a
    // hex escape takes in every hex digit that follows, so \x93 joined to 16 would be read as one
    // number too large for a character.
    EXPECT_EQ(empty.error(), "tasks must contain 1\xe2\x80\x93" "16 entries");
    const json::Value batch = ok(b.call(
        "submit_tasks",
        json::Object{{"tasks", json::Array{json::Object{{"session_id", workers[0]}, {"text", "# one"}},
                                           json::Object{{"session_id", "s_ffffffffffff"}, {"text", "# two"}},
                                           json::Object{{"session_id", workers[1]}, {"text", "# three"}}}}}));
    // One failed entry makes the whole batch "ok": false, though the other two were submitted. A
    // caller has to look at the single results before sending the batch again.
    EXPECT_EQ(at(batch, "ok"), json::Value(false));
    const json::Array& results = at(batch, "results").as_array();
    ASSERT_EQ(results.size(), 3u);
    EXPECT_EQ(at(results[1], "ok"), json::Value(false));
    EXPECT_FALSE(text_at(results[1], "error").empty());
    // Just the two submitted tasks are listed here, while "results" keeps three places. The
    // positions in the two arrays therefore do not match: the third entry's task is the second id,
    // and it is fetched below from results[2].
    EXPECT_EQ(at(batch, "task_ids").as_array().size(), 2u);

    // An open task with no time to wait is read once.
    const json::Value open =
        ok(b.call("wait_for_task", json::Object{{"task_id", task_id}, {"timeout_s", 0}}));
    // A limit of zero means one look at the task and then a time-out, so it serves as a poll that
    // does not block.
    EXPECT_EQ(at(open, "timed_out"), json::Value(true)) << json::to_text(open);
    EXPECT_EQ(at(open, "completed"), json::Value(false));

    // A blocked report and reports on other tasks do not end a wait; the
    // cancellation does, and a cancelled task is neither completed nor open.
    const std::string other = text_at(at(at(batch, "results").as_array()[2], "task"), "task_id");
    auto waited = std::async(std::launch::async, [&] {
        return b.call("wait_for_task", json::Object{{"task_id", task_id}, {"timeout_s", 120}});
    });
    const Bridge assignee = bridge(workers[0]);
    ok(assignee.call("report_task", json::Object{{"task_id", task_id}, {"status", "acknowledged"}}));
    ok(assignee.call("report_task", json::Object{{"task_id", task_id}, {"status", "blocked"}}));
    ok(b.call("cancel_task", json::Object{{"task_id", other}, {"reason", "not needed"}}));
    // After two reports on this task and the cancellation of another, the wait must still be
    // running. The second of patience gives a wrong wake-up time to show itself before the real
    // cancellation is sent.
    EXPECT_EQ(waited.wait_for(1s), std::future_status::timeout);
    ok(b.call("cancel_task", json::Object{{"task_id", task_id}}));
    const json::Value ended = ok(waited.get());
    EXPECT_EQ(at(ended, "completed"), json::Value(false)) << json::to_text(ended);
    EXPECT_EQ(at(ended, "timed_out"), json::Value(false));
    EXPECT_EQ(text_at(at(ended, "task"), "status"), "cancelled");

    const json::Value listed =
        ok(b.call("list_tasks", json::Object{{"role", "sent"}, {"include_terminal", true}}));
    // The three are the first text, "# one" and "# three"; the entry for the unknown session
    // produced none. Two of them are cancelled by now, so the count depends on include_terminal
    // being true.
    EXPECT_GE(at(listed, "tasks").as_array().size(), 3u);
}

// A screen that cannot be read gives "", so this can be called inside a poll and again in its
// failure message.
std::string screen_of(const Bridge& b, const std::string& id) {
    auto screen = b.read_screen(id, std::nullopt, true);
    return screen ? text_at(*screen, "text") : std::string();
}

TEST_F(Orchestration, ALeadAgentRunsATeamThroughTasksAndReports) {
    const std::string lead = lead_agent();
    ASSERT_FALSE(lead.empty());
    const Bridge p = bridge(lead);
    const std::string cwd = project().string();
    const std::size_t before = session_count();
    // The batch is kept in one value so that the second call sends exactly the same arguments. No
    // operation_id is given, so the identities come from those arguments, and a changed prompt
    // would start new agents.
    const json::Value batch = json::Object{{"agents", json::Array{
        json::Object{{"kind", "claude"}, {"cwd", cwd}, {"task", true}, {"prompt", "alpha"}},
        json::Object{{"kind", "claude"}, {"cwd", cwd}, {"task", true}, {"prompt", "beta"}}}}};
    const json::Value team = ok(p.call("spawn_agents", batch));
    ASSERT_EQ(at(team, "ok"), json::Value(true)) << json::to_text(team);
    ASSERT_EQ(at(team, "session_ids").as_array().size(), 2u);
    ASSERT_EQ(at(team, "task_ids").as_array().size(), 2u);
    EXPECT_TRUE(at(team, "since_ms").is_number());
    const std::string a = at(team, "session_ids").as_array()[0].as_string();
    const std::string b = at(team, "session_ids").as_array()[1].as_string();
    const std::string task_a = at(team, "task_ids").as_array()[0].as_string();
    const std::string task_b = at(team, "task_ids").as_array()[1].as_string();
    // The same batch again reaches the same operations: nothing new starts.
    const json::Value again = ok(p.call("spawn_agents", batch));
    EXPECT_EQ(at(again, "session_ids"), at(team, "session_ids"));
    EXPECT_EQ(at(again, "task_ids"), at(team, "task_ids"));
    EXPECT_EQ(session_count(), before + 2);
    // Two identical entries of one batch are one operation: one session.
    const json::Value twin = json::Object{{"kind", "shell"}, {"cwd", cwd}, {"name", "twin"}};
    const json::Value twins = ok(p.call("spawn_agents", json::Object{{"agents", json::Array{twin, twin}}}));
    // The entry that met the other's launch in flight says so and names
    // the same session.
    const json::Array& both = at(twins, "results").as_array();
    ASSERT_EQ(both.size(), 2u);
    const std::string twin_id = text_at(at(both[0], "spawn_receipt"), "session_id");
    EXPECT_FALSE(twin_id.empty()) << json::to_text(twins);
    EXPECT_EQ(text_at(at(both[1], "spawn_receipt"), "session_id"), twin_id);
    // The two agents and one twin make three. The repeat of the team and the second identical
    // entry add nothing.
    EXPECT_EQ(session_count(), before + 3);
    ok(p.call("release_agent", json::Object{{"session_id", twin_id}}));

    // Identity as the child sees it.
    const Bridge as_a = bridge(a);
    const json::Value who = ok(as_a.call("whoami", json::Object{}));
    EXPECT_EQ(at(who, "hosted"), json::Value(true));
    EXPECT_EQ(text_at(at(who, "parent"), "id"), lead);
    EXPECT_EQ(text_at(at(who, "parent"), "relation"), "parent");
    EXPECT_EQ(at(who, "descendant_count"), json::Value(std::uint64_t{0}));
    // The child has a single ancestor, the lead, which a person opened and which has no parent
    // above it. The descendant count of 0 shows that siblings are not counted as its own.
    EXPECT_EQ(at(who, "ancestors").as_array().size(), 1u);
    const json::Value lead_who = ok(p.call("whoami", json::Object{}));
    // The three are both agents and the twin that was just released: releasing a session ends it
    // but leaves it among the children. The summary below counts three for the same reason.
    EXPECT_EQ(at(lead_who, "children").as_array().size(), 3u);
    // For a session without a parent these fields are left out of the reply altogether, so a
    // reader must test for the key and not for an empty value.
    EXPECT_EQ(lead_who.find("parent"), nullptr);
    EXPECT_EQ(lead_who.find("ancestors"), nullptr);
    auto generic = as_a.call("name_session", json::Object{{"name", "new session"}});
    ASSERT_FALSE(generic.has_value());
    EXPECT_NE(generic.error().find("name the task, not the agent or the session"), std::string::npos)
        << generic.error();

    // A prompt to a direct child arrives as written, once.
    const json::Value sent =
        ok(p.call("send_prompt", json::Object{{"session_id", a}, {"text", "gamma check"}}));
    EXPECT_EQ(text_at(at(sent, "receipt"), "delivery"), "sent") << json::to_text(sent);
    // A parent writing to its own child needs no header that says who speaks, so the text is typed
    // unchanged. Messages between unrelated sessions get one, as the next test checks.
    EXPECT_EQ(at(sent, "attributed"), json::Value(false));
    EXPECT_EQ(text_at(sent, "relation"), "child");
    // The repeat gives no message_id, just the same session and text, and is still recognized as
    // the same message. To send the same words twice on purpose, a caller would have to make the
    // calls differ.
    const json::Value repeat =
        ok(p.call("send_prompt", json::Object{{"session_id", a}, {"text", "gamma check"}}));
    // The daemon's receipt store answers the repeat without typing it again.
    EXPECT_EQ(at(at(repeat, "receipt"), "duplicate"), json::Value(true)) << json::to_text(repeat);
    EXPECT_EQ(text_at(at(repeat, "receipt"), "message_id"), text_at(at(sent, "receipt"), "message_id"));
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            auto tail = p.call("read_output", json::Object{{"session_id", a}, {"mode", "tail"}});
            return tail && text_at(*tail, "text").find("gamma check") != std::string::npos;
        },
        30s));

    // The wait blocks until A reports; then A's task is ready and B's pending.
    auto waited = std::async(std::launch::async, [&] {
        return p.call("wait_any", json::Object{{"task_ids", json::Array{task_a, task_b}},
                                               {"timeout_s", 120}});
    });
    // Neither open task may end the wait, so a second later it must still be blocked. This also
    // makes sure that the report below is what wakes it, and not something that was ready from the
    // start.
    EXPECT_EQ(waited.wait_for(1s), std::future_status::timeout);
    const json::Value reported = ok(as_a.call(
        "report_to_parent", json::Object{{"status", "done"}, {"summary", "alpha finished"}}));
    EXPECT_EQ(at(reported, "ok"), json::Value(true)) << json::to_text(reported);
    // The child names no task in its report. The daemon side finds the task it holds and records
    // the report there, which is how a plain "done" to the parent ends the lead's wait.
    EXPECT_TRUE(at(reported, "recorded_on_task").is_object());
    const json::Value woke = ok(waited.get());
    ASSERT_EQ(at(woke, "ready").as_array().size(), 1u) << json::to_text(woke);
    const json::Value& ready = at(woke, "ready").as_array()[0];
    EXPECT_EQ(text_at(ready, "id"), task_a);
    EXPECT_EQ(text_at(ready, "reason"), "completed");
    // The stored result is the composed report, not the bare summary: a header with the child's id
    // and status, parted by a middle dot (the two escaped bytes), then a blank line and the
    // summary.
    EXPECT_EQ(text_at(at(ready, "task"), "result"),
              "[report from id:" + a + " \xc2\xb7 status: done]\n\nSummary: alpha finished");
    ASSERT_EQ(at(woke, "pending").as_array().size(), 1u);
    EXPECT_EQ(text_at(at(woke, "pending").as_array()[0], "id"), task_b);
    EXPECT_EQ(at(woke, "timed_out"), json::Value(false));

    // B is blocked and also types its report into the lead's terminal.
    const Bridge as_b = bridge(b);
    const json::Value blocked = ok(as_b.call(
        "report_to_parent", json::Object{{"status", "blocked"},
                                         {"summary", "beta needs a key"},
                                         {"changed_paths", json::Array{"src/a.cpp", ""}},
                                         {"deliver", true}}));
    EXPECT_EQ(text_at(at(blocked, "receipt"), "delivery"), "sent") << json::to_text(blocked);
    // The empty entry in changed_paths is dropped, so the list has one line and no dangling dash.
    // The same header and layout are used as for the recorded result, with the "Changed:" part
    // added because there is a path to show.
    EXPECT_EQ(text_at(blocked, "delivered"),
              "[report from id:" + b + " \xc2\xb7 status: blocked]\n\nSummary: beta needs a key"
              "\n\nChanged:\n- src/a.cpp");
    const json::Value next =
        ok(p.call("wait_any", json::Object{{"task_ids", json::Array{task_b}}, {"timeout_s", 30}}));
    ASSERT_EQ(at(next, "ready").as_array().size(), 1u) << json::to_text(next);
    // A blocked task counts as ready for wait_any, though the same state did not end wait_for_task
    // in the earlier test. A lead watching a team has to hear about a stuck member, while a wait
    // for one task asks for its end.
    EXPECT_EQ(text_at(at(next, "ready").as_array()[0], "reason"), "blocked");
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return screen_of(p, lead).find("[report from id:" + b) != std::string::npos; }, 30s))
        << screen_of(p, lead);

    const json::Value summary = ok(p.call("summarize_children", json::Object{{"rows", 100}}));
    // The released twin's screen is gone: its row says so, the call goes on.
    EXPECT_EQ(at(summary, "count"), json::Value(std::uint64_t{3}));
    for (const json::Value& row : at(summary, "children").as_array()) {
        const bool gone = text_at(row, "id") == twin_id;
        // Comparing the two flags checks both directions in one line: the two live agents must
        // have a screen text, and the released twin must have none.
        EXPECT_EQ(at(row, "screen_tail").is_string(), !gone) << json::to_text(row);
    }

    // A child may not release its parent; the lead releases both.
    auto upward = as_a.call("release_agent", json::Object{{"session_id", lead}});
    ASSERT_FALSE(upward.has_value());
    ok(p.call("release_agent", json::Object{{"session_id", a}}));
    ok(p.call("release_agent", json::Object{{"session_id", b}}));
    // The count of live children may lag behind the release calls, so it is polled for up to 30
    // seconds. Exited children have to be left out, since released sessions stay on the full list.
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            auto left = p.call("list_children", json::Object{{"include_exited", false}});
            return left && at(*left, "count") == json::Value(std::uint64_t{0});
        },
        30s));
}

TEST_F(Orchestration, TheTeamToolsRefuseBadCallsWithTheirTexts) {
    const std::string lead = lead_agent();
    const std::string child = text_at(
        at(ok(bridge(lead).call("spawn_agent", json::Object{{"kind", "shell"}, {"cwd", project().string()}})),
           "spawn_receipt"),
        "session_id");
    ASSERT_FALSE(child.empty());
    // Nine agents is one more than the limit of 8, and the 65 ids built next are one more than the
    // limit of 64. The id array is shortened by one further down to test the allowed side of the
    // same limit.
    json::Array nine;
    for (int i = 0; i < 9; ++i) nine.push_back(json::Object{{"kind", "shell"}, {"cwd", "/"}});
    json::Array too_many_ids;
    for (int i = 0; i < 65; ++i) too_many_ids.push_back(json::Value("task_" + std::to_string(i)));
    // Calls the tool's schema lets through, refused by the bridge.
    struct Case {
        std::string who;
        std::string tool;
        json::Value arguments;
        std::string error;
    };
    // Several of these refusals rest on a key merely being present: "recursive": false is turned
    // away without a watch_folder just as true would be, and a cron beside in_minutes is one
    // trigger too many. The unknown ids show that the error names the session that was asked for.
    const std::vector<Case> cases = {
        {lead, "spawn_agents", json::Object{{"agents", json::Array{}}}, "agents must contain 1\xe2\x80\x93" "8 entries"},
        {lead, "spawn_agents", json::Object{{"agents", nine}}, "agents must contain 1\xe2\x80\x93" "8 entries"},
        {lead, "send_prompt", json::Object{{"session_id", child}, {"text", "x"}, {"message_id", "a\tb"}},
         "message_id must be a nonempty string of at most 200 bytes"},
        {lead, "report_to_parent", json::Object{{"summary", "x"}}, "this session has no parent to report to"},
        {lead, "wait_any", json::Object{}, "provide task_ids and/or session_ids to wait on"},
        {lead, "wait_any", json::Object{{"task_ids", too_many_ids}}, "wait on at most 64 targets"},
        {lead, "get_status", json::Object{{"session_id", "s_ffffffffffff"}}, "no such session: s_ffffffffffff"},
        {lead, "get_artifacts", json::Object{{"session_id", "s_ffffffffffff"}}, "no such session: s_ffffffffffff"},
        {lead, "schedule_agent", json::Object{{"kind", "shell"}, {"cwd", "/"}, {"prompt", "p"}, {"cron", "* * * * *"}, {"in_minutes", 1}},
         "give exactly one of cron, at_ms, in_minutes (>= 0), or watch_folder"},
        {lead, "schedule_agent", json::Object{{"kind", "shell"}, {"cwd", "/"}, {"prompt", "p"}, {"in_minutes", 1}, {"recursive", false}},
         "glob and recursive only apply with watch_folder"},
        {lead, "delete_schedule", json::Object{{"schedule_id", "sched_0000000000000000"}}, "not_found: schedule"},
    };
    // Taken once the lead and its child are running, so none of the refused calls, in either
    // table, may change it.
    const std::size_t sessions_before = session_count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool + " " + json::to_text(c.arguments));
        auto answer = bridge(c.who).call(c.tool, c.arguments);
        ASSERT_FALSE(answer.has_value()) << json::to_text(*answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // Values the schema already refuses meet the bridge's own check too.
    using Method = std::expected<json::Value, std::string> (Bridge::*)(const json::Value&) const;
    struct Direct {
        std::string who;
        Method method;
        json::Value arguments;
        std::string error;
    };
    // These sit just outside what is allowed: 201 bytes where 200 fit, an empty id, "Done" where
    // the case of the word matters, minus one minute, and 168.5 hours where the limit is 168. The
    // last one also shows that a fraction is not rounded down before the comparison.
    const std::vector<Direct> direct = {
        {lead, &Bridge::send_prompt,
         json::Object{{"session_id", child}, {"text", "x"}, {"message_id", std::string(201, 'm')}},
         "message_id must be a nonempty string of at most 200 bytes"},
        {lead, &Bridge::send_prompt, json::Object{{"session_id", child}, {"text", "x"}, {"message_id", ""}},
         "message_id must be a nonempty string of at most 200 bytes"},
        {lead, &Bridge::manage_agent, json::Object{{"session_id", child}, {"action", "pause"}},
         "action must be hibernate, wake, or resume"},
        {child, &Bridge::report_to_parent, json::Object{{"summary", "x"}, {"status", "Done"}},
         "invalid report status: Done"},
        {lead, &Bridge::schedule_agent,
         json::Object{{"kind", "shell"}, {"cwd", "/"}, {"prompt", "p"}, {"in_minutes", -1}},
         "give exactly one of cron, at_ms, in_minutes (>= 0), or watch_folder"},
        {lead, &Bridge::schedule_agent,
         json::Object{{"kind", "shell"}, {"cwd", "/"}, {"prompt", "p"}, {"in_minutes", 1}, {"catch_up_hours", 168.5}},
         "catch_up_hours must be between 0 and 168"},
    };
    for (const Direct& c : direct) {
        SCOPED_TRACE(json::to_text(c.arguments));
        auto answer = (bridge(c.who).*c.method)(c.arguments);
        ASSERT_FALSE(answer.has_value()) << json::to_text(*answer);
        EXPECT_EQ(answer.error(), c.error);
    }
    // A message_id of 200 bytes is taken.
    const json::Value longest = ok(bridge(lead).call(
        "send_prompt", json::Object{{"session_id", child}, {"text", "# ok"}, {"message_id", std::string(200, 'm')}}));
    EXPECT_EQ(text_at(at(longest, "receipt"), "delivery"), "sent") << json::to_text(longest);
    EXPECT_EQ(session_count(), sessions_before);
    // This counts the whole table and not just rows of this test, so a test that ran earlier and
    // left a schedule behind would break it. None of the refused schedule calls may have stored a
    // row before it was checked.
    EXPECT_EQ(sqlite(support() / "schedules-v1.sqlite", "select count(*) from schedules_v1"), "0");

    // 64 targets are allowed: unknown tasks are ready as unavailable.
    too_many_ids.pop_back();
    const json::Value many = ok(bridge(lead).call("wait_any", json::Object{{"task_ids", too_many_ids}, {"timeout_s", 0}}));
    // An id the daemon does not know does not fail the call. It comes back as ready, so a caller
    // is not left waiting for something that cannot arrive, and with a limit of zero all 64 are
    // answered in one read.
    ASSERT_EQ(at(many, "ready").as_array().size(), 64u);
    EXPECT_EQ(text_at(at(many, "ready").as_array()[0], "reason"), "unavailable");
    // A message to the parent is not attributed; one to another session of
    // the project is, behind its header.
    const json::Value upward = ok(bridge(child).call(
        "send_prompt", json::Object{{"session_id", lead}, {"text", "hello lead"}, {"submit", false}}));
    EXPECT_EQ(at(upward, "attributed"), json::Value(false));
    const std::string other = person_shell();
    const json::Value across = ok(bridge(lead).call(
        "send_prompt", json::Object{{"session_id", other}, {"text", "# hello other"}}));
    EXPECT_EQ(at(across, "attributed"), json::Value(true)) << json::to_text(across);
    EXPECT_EQ(text_at(across, "relation"), "unrelated");
    // The header is looked for on the receiver's screen, since the reply says just that one was
    // added. It names the lead, so the person or agent in the other session can see who wrote.
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            return screen_of(bridge(lead), other).find("[message from id:" + lead + ", channel: pemutal") !=
                   std::string::npos;
        },
        30s))
        << screen_of(bridge(lead), other);
}

TEST_F(Orchestration, AScheduledAgentRunsOnTimeAndIsListed) {
    const Bridge b = bridge(std::nullopt);
    // 0.05 minutes is 3 seconds, which is long enough to see the schedule stored and short enough
    // for a test. The call comes from outside any session and is accepted, unlike spawn_agent
    // without a caller. The title is taken from the prompt.
    const json::Value made = ok(b.call("schedule_agent", json::Object{{"kind", "claude"},
                                                                      {"cwd", project().string()},
                                                                      {"prompt", "nightly"},
                                                                      {"in_minutes", 0.05}}));
    const std::string id = text_at(made, "id");
    ASSERT_FALSE(id.empty()) << json::to_text(made);
    EXPECT_EQ(text_at(made, "title"), "nightly");
    std::string session;
    // Each poll looks for this schedule by its id and passes over it until it has a list of runs.
    // The last run has to be on time and name its session; a run seen before both are filled in
    // makes the poll try again.
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            auto listed = b.call("list_schedules", json::Object{});
            if (!listed) return false;
            for (const json::Value& schedule : at(*listed, "schedules").as_array()) {
                if (text_at(schedule, "id") != id || !at(schedule, "runs").is_array()) continue;
                const json::Value& run = at(schedule, "runs").as_array().back();
                session = text_at(run, "sessionId");
                return text_at(run, "outcome") == "onTime" && !session.empty();
            }
            return false;
        },
        30s));
    // Here the prompt is expected as a bare submission of its own line, without the "[Pemu task"
    // header: a scheduled prompt is handed over as a plain prompt and not as a tracked task.
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return read_file(agent_log()).find("submit: nightly\n") != std::string::npos; }, 60s))
        << read_file(agent_log());
    EXPECT_EQ(json::to_text(ok(b.call("delete_schedule", json::Object{{"schedule_id", id}}))), "{}");
    EXPECT_EQ(sqlite(support() / "schedules-v1.sqlite",
                     "select count(*) from schedules_v1 where id='" + id + "'"),
              "0");
}

TEST_F(Orchestration, PassThroughToolsNeedALiveCallerAndCarryTheDaemonsAnswer) {
    // The bridge runs inside the test process, so the variable is set here and not in the daemon's
    // options. The test with the official client hands the same variable to node for the same
    // tool.
    const pemu::test::EnvVar offered("PEMUTAL_TEST_RUN_AVAILABLE", "1");
    const std::string caller = person_shell();
    const Bridge b = bridge(caller);
    // The daemon has no browser sidecar and no computer-use driver here.
    const std::string no_browser =
        "browser_unavailable: The browser tool is not available in this build of Pemu: its Playwright sidecar is "
        "not installed with the app. Retrying will not help; check the page another way (for example curl, or ask "
        "the person to look).";
    struct Case {
        std::string tool;
        json::Value arguments;
        std::string error;
    };
    // The arguments are valid for each tool, so the calls reach the daemon and its answer comes
    // back word for word. test_run gets the browser's refusal, which shows that it depends on the
    // same sidecar.
    const std::vector<Case> cases = {
        {"browser", json::Object{{"action", "open"}}, no_browser},
        {"computer", json::Object{{"tool", "screenshot"}},
         "computer_unavailable: computer use needs its driver, which is not available on Linux"},
        {"test_run", json::Object{{"url", "http://127.0.0.1/"}, {"steps", json::Array{}}}, no_browser},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tool);
        auto answer = b.call(c.tool, c.arguments);
        ASSERT_FALSE(answer.has_value()) << json::to_text(*answer);
        EXPECT_EQ(answer.error(), c.error);
        // Without a live session nothing is sent.
        auto anonymous = bridge(std::nullopt).call(c.tool, c.arguments);
        ASSERT_FALSE(anonymous.has_value());
        EXPECT_TRUE(anonymous.error().starts_with("MCP writes require PEMUTAL_SESSION_ID"))
            << anonymous.error();
    }
}

TEST_F(Orchestration, QuickOpenIncludeReadsAddsAndSetsTheIncludeFile) {
    const pemu::test::TempDir home("pemu-mcp-include");
    // The bridge looks up the include file from this process's environment, so HOME is pointed at
    // a temporary folder first. That keeps the file of whoever runs the tests out of reach.
    const pemu::test::EnvVar home_var("HOME", home.path().string());
    const std::string caller = person_shell();
    const Bridge b = bridge(caller);
    const fs::path file = home.path() / ".pemu-include";
    std::ofstream(file) << "# mine\n**/.worktrees\n";

    // Only the exact "add" and "set" change the file.
    const json::Value read = ok(b.quick_open_include(json::Object{{"action", "ADD"}}));
    EXPECT_EQ(text_at(read, "path"), file.string());
    EXPECT_EQ(json::to_text(at(read, "patterns")), R"(["**/.worktrees"])");
    EXPECT_EQ(read.find("added"), nullptr);

    const json::Value added = ok(b.call(
        "quick_open_include",
        json::Object{{"action", "add"}, {"patterns", json::Array{"**/.worktrees/", " build/ ", "build"}}}));
    EXPECT_EQ(json::to_text(at(added, "added")), R"(["build/"])");
    // New patterns are appended, and the person's comment and the old line keep their text and
    // order.
    EXPECT_EQ(read_file(file), "# mine\n**/.worktrees\nbuild/\n");

    json::Array sixty_five;
    for (int i = 0; i < 65; ++i) sixty_five.push_back(json::Value("p" + std::to_string(i)));
    struct Case {
        json::Value arguments;
        std::string error;
    };
    // An empty pattern is not counted, so a list holding nothing else is reported as a missing
    // argument. The newline case matters because the file has one pattern per line, and such a
    // value would turn into two.
    const std::vector<Case> refused = {
        {json::Object{{"action", "add"}, {"patterns", sixty_five}}, "too many patterns"},
        {json::Object{{"action", "add"}, {"patterns", json::Array{"a\nb"}}}, "patterns must be single lines"},
        {json::Object{{"action", "add"}, {"patterns", json::Array{""}}}, "missing required argument: patterns"},
        {json::Object{{"action", "set"}}, "missing required argument: text"},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(json::to_text(c.arguments));
        auto answer = b.quick_open_include(c.arguments);
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), c.error);
    }
    sixty_five.pop_back();
    const json::Value many = ok(b.call("quick_open_include",
                                       json::Object{{"action", "add"}, {"patterns", sixty_five}}));
    // 64 patterns in one call are allowed, and none of p0 to p63 was in the file before, so all of
    // them are reported as added.
    EXPECT_EQ(at(many, "added").as_array().size(), 64u);
    // A change needs a live caller; a read does not.
    auto anonymous = bridge(std::nullopt).call("quick_open_include", json::Object{{"action", "set"}, {"text", ""}});
    ASSERT_FALSE(anonymous.has_value());
    // The refused call would have set an empty text, which removes the file, as the next step
    // shows with a caller. The file still being there proves that the refusal came before the
    // change.
    EXPECT_TRUE(fs::exists(file));

    const json::Value cleared =
        ok(b.call("quick_open_include", json::Object{{"action", "set"}, {"text", "   "}}));
    // Text made of spaces alone counts as empty, and setting an empty text deletes the file
    // instead of leaving a blank one behind.
    EXPECT_EQ(text_at(cleared, "text"), "");
    EXPECT_EQ(json::to_text(at(cleared, "patterns")), "[]");
    EXPECT_FALSE(fs::exists(file));
}

// The official MCP client, as the agent of a live fake-agent session,
// calls every offered tool once with valid arguments: each is carried out,
// apart from the tools whose work other parts of the tree bring.
TEST_F(Orchestration, AForkedChildGetsItsPromptAsADeliveryOrATask) {
    // The worker is forked three ways from one lead: with a prompt, with a prompt as a task, and
    // with neither. Each reply must carry the part that fits its way and leave the others out.
    const std::string lead = lead_agent();
    ASSERT_FALSE(lead.empty());
    const Bridge b = bridge(lead);
    const json::Value child = ok(b.call(
        "spawn_agent", json::Object{{"kind", "claude"}, {"cwd", project().string()}, {"name", "worker"}}));
    const std::string source = text_at(at(child, "spawn_receipt"), "session_id");
    ASSERT_FALSE(source.empty()) << json::to_text(child);

    const json::Value typed = ok(b.call("fork_agent", json::Object{{"session_id", source},
                                                                  {"prompt", "try it the other way"}}));
    EXPECT_EQ(text_at(typed, "title"), "Fork of worker") << json::to_text(typed);
    // The fork belongs to the session that asked for it and not to the session it was copied from,
    // so the lead is its parent just as it is the worker's.
    EXPECT_EQ(text_at(typed, "parent"), lead);
    EXPECT_TRUE(at(typed, "since_ms").is_number());
    // A prompt without task:true is delivered as a message, so the reply holds a delivery receipt
    // and no task. An error inside the receipt would mean that the fork started but the prompt did
    // not arrive.
    EXPECT_TRUE(at(typed, "receipt").is_object()) << json::to_text(typed);
    EXPECT_EQ(at(typed, "receipt").find("error"), nullptr) << json::to_text(typed);
    EXPECT_EQ(typed.find("task"), nullptr);

    const json::Value tracked = ok(b.call(
        "fork_agent", json::Object{{"session_id", source}, {"prompt", "measure it"}, {"task", true}}));
    const std::string fork = text_at(tracked, "id");
    EXPECT_EQ(at(at(tracked, "task"), "ok"), json::Value(true)) << json::to_text(tracked);
    // The task has to be assigned to the new fork. Were it given to the source session, the worker
    // would receive the prompt meant for its copy.
    EXPECT_EQ(text_at(at(at(tracked, "task"), "task"), "session_id"), fork);
    EXPECT_EQ(tracked.find("receipt"), nullptr);

    const json::Value bare = ok(b.call("fork_agent", json::Object{{"session_id", source}}));
    EXPECT_EQ(bare.find("receipt"), nullptr);
    EXPECT_EQ(bare.find("task"), nullptr);

    auto no_prompt = b.call("fork_agent", json::Object{{"session_id", source}, {"task", true}});
    ASSERT_FALSE(no_prompt.has_value());
    EXPECT_EQ(no_prompt.error(), "task:true requires a prompt");
    auto no_caller = bridge(std::nullopt).call("fork_agent", json::Object{{"session_id", source}});
    ASSERT_FALSE(no_caller.has_value());
    EXPECT_EQ(no_caller.error(), "this tool requires PEMUTAL_SESSION_ID and must run inside a Pemu session");
}

TEST_F(Orchestration, TheOfficialClientCallsEveryOfferedTool) {
    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    // A missing SDK is a failure and not a skip, so an incomplete set-up cannot pass for a tested
    // one.
    if (!fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
        FAIL() << "the MCP TypeScript SDK is missing from " << interop << ": run scripts/setup";
    }
    const std::string lead = lead_agent();
    ASSERT_FALSE(lead.empty());
    const std::string child = text_at(
        at(ok(bridge(lead).call("spawn_agent", json::Object{{"kind", "shell"}, {"cwd", project().string()}})),
           "spawn_receipt"),
        "session_id");
    ASSERT_FALSE(child.empty());
    // Node runs as a separate process and starts the built pemutal-mcp named in the last argument,
    // so here the socket and the calling session are passed through the environment and not
    // through a Bridge. The child's id and the folder give the script real targets for its calls.
    const auto run = pemu::test::run_shell_split(
        "cd " + shell_quote(interop.string()) + " && env PEMUTAL_SOCKET=" +
        shell_quote((support() / "daemon.sock").string()) + " PEMUTAL_SESSION_ID=" + lead +
        " PEMU_CHILD_ID=" + child + " PEMU_CWD=" + shell_quote(project().string()) +
        " PEMUTAL_TEST_RUN_AVAILABLE=1 node every_tool.mjs " +
        shell_quote(pemu::test::binary_dir() + "/bin/pemutal-mcp"));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("tools: 55\n"), std::string::npos) << run.out;
    std::istringstream lines(run.out);
    std::size_t called = 0;
    for (std::string line; std::getline(lines, line);) {
        // The line with the number of tools is the one line that is not a call. Each other line
        // starts with a tool's name and a colon, followed by how its call went.
        if (line.starts_with("tools: ")) continue;
        ++called;
        const std::string name = line.substr(0, line.find(':'));
        SCOPED_TRACE(line);
        // Valid arguments pass the schema and the argument readers.
        EXPECT_EQ(line.find(": error: arguments."), std::string::npos);
        EXPECT_EQ(line.find("missing required argument"), std::string::npos);
        EXPECT_EQ(line.find("unsupported argument"), std::string::npos);
        // Every offered tool is carried out.
        EXPECT_EQ(line.find("unknown tool"), std::string::npos) << name;
    }
    // Together with the "tools: 55" line this shows one result line for each tool offered. Adding
    // or removing a tool means changing both numbers and the script's arguments.
    EXPECT_EQ(called, 55u);
    // The API request opens in the lead's own tab.
    EXPECT_NE(run.out.find("open_api_request: ok\n"), std::string::npos) << run.out;
    // The browser, computer and test tools reach the daemon's methods, which
    // answer that this machine has neither sidecar nor driver.
    for (const char* refusal : {": error: browser_unavailable: The browser tool is not available",
                                ": error: computer_unavailable: computer use needs its driver"}) {
        EXPECT_NE(run.out.find(refusal), std::string::npos) << refusal << "\n" << run.out;
    }
}

// The same team, led through the official MCP client: the lead and each
// child talk to their own pemutal-mcp over standard input and output.
TEST_F(Orchestration, TheOfficialClientLeadsATeamThroughReports) {
    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    if (!fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json")) {
        FAIL() << "the MCP TypeScript SDK is missing from " << interop << ": run scripts/setup";
    }
    const std::string lead = lead_agent();
    ASSERT_FALSE(lead.empty());
    const auto run = pemu::test::run_shell_split(
        "cd " + shell_quote(interop.string()) + " && env PEMUTAL_SOCKET=" +
        shell_quote((support() / "daemon.sock").string()) + " PEMUTAL_SESSION_ID=" + lead +
        " PEMU_CWD=" + shell_quote(project().string()) + " node team.mjs " +
        shell_quote(pemu::test::binary_dir() + "/bin/pemutal-mcp"));
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The standard output is compared as a whole, so a step that is missing, repeated or out of
    // order fails the test, and so does any extra line. The error output is kept apart and shown
    // as the explanation.
    EXPECT_EQ(run.out, "step 1: ok\nstep 2: ok\nstep 3: ok\nstep 4: ok\nstep 5: ok\n") << run.err;
}

// Counts the line breaks and adds one for the last line, so "a\nb" gives 2 and "" gives 0. A final
// newline would count as one more line, so this fits text whose blank tail has been dropped.
std::size_t line_count(const std::string& text) {
    return text.empty() ? 0 : static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
}

TEST_F(Orchestration, OutputIsReadByModeWithClampedCountsAndChildrenAreManaged) {
    const std::string caller = person_shell();
    const Bridge b = bridge(caller);
    const std::string child = text_at(
        at(ok(b.call("spawn_agent", json::Object{{"kind", "shell"}, {"cwd", project().string()}})),
           "spawn_receipt"),
        "session_id");
    ASSERT_FALSE(child.empty());
    ok(b.call("send_prompt", json::Object{{"session_id", child}, {"text", "seq 1 300; echo seq-done"}}));
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            // The search includes the newline before seq-done on purpose. The typed command also
            // contains the word, but in the middle of its line, so just the printed output matches
            // and the shell is known to have finished counting.
            auto tail = b.call("read_output", json::Object{{"session_id", child}, {"mode", "tail"}});
            return tail && text_at(*tail, "text").find("\nseq-done") != std::string::npos;
        },
        30s));

    struct Case {
        json::Value arguments;
        std::size_t most_lines;
    };
    // The counts are brought into range and not refused: 2.9 is cut to 2, and 0 is raised to 1. As
    // 300 numbers have been printed there is plenty to read, so the limits are expected to be met
    // exactly.
    const std::vector<Case> tails = {
        {json::Object{{"session_id", child}, {"mode", "tail"}, {"lines", 1}}, 1},
        {json::Object{{"session_id", child}, {"mode", "tail"}, {"lines", 2.9}}, 2},
        {json::Object{{"session_id", child}, {"mode", "since"}, {"lines", 0}}, 1},
        {json::Object{{"session_id", child}, {"mode", "since"}, {"lines", 5}}, 5},
    };
    for (const Case& c : tails) {
        SCOPED_TRACE(json::to_text(c.arguments));
        const json::Value read = ok(b.read_output(c.arguments));
        EXPECT_EQ(line_count(text_at(read, "text")), c.most_lines) << text_at(read, "text");
    }
    // "since" from the start gives every retained line once, the blank tail
    // dropped; the cursor returned reads on from the visible screen.
    const json::Value all =
        ok(b.call("read_output", json::Object{{"session_id", child}, {"mode", "since"}, {"lines", 2000}}));
    EXPECT_EQ(at(all, "clipped"), json::Value(false));
    EXPECT_EQ(at(all, "gap"), json::Value(false));
    const std::string text = text_at(all, "text");
    EXPECT_NE(text.find("\n1\n2\n3\n"), std::string::npos) << text;
    EXPECT_FALSE(text.ends_with("\n"));
    const json::Value clipped =
        ok(b.call("read_output", json::Object{{"session_id", child}, {"mode", "since"}, {"lines", 5}}));
    // The same read from the start with room for 5 lines has to say that it left some out. Without
    // the flag a reader could take the part for the whole.
    EXPECT_EQ(at(clipped, "clipped"), json::Value(true));
    const json::Value later = ok(b.call(
        "read_output", json::Object{{"session_id", child}, {"mode", "since"}, {"cursor", at(all, "cursor")}}));
    // 150 lies in the middle of the printed numbers and has scrolled out of view by the time of
    // the first read. Finding it again would mean that the cursor was ignored and the output
    // repeated.
    EXPECT_EQ(text_at(later, "text").find("\n150\n"), std::string::npos) << text_at(later, "text");
    // A mode that names nothing reads the screen.
    const json::Value screen =
        ok(b.read_output(json::Object{{"session_id", child}, {"mode", "everything"}}));
    EXPECT_TRUE(at(screen, "cols").is_number());
    EXPECT_EQ(screen.find("mode"), nullptr);

    // Summaries keep the last non-blank lines; an empty selection reads nothing.
    const json::Value one = ok(b.call("summarize_children", json::Object{{"rows", 0}}));
    ASSERT_EQ(at(one, "count"), json::Value(std::uint64_t{1}));
    const std::string tail = text_at(at(one, "children").as_array()[0], "screen_tail");
    // Zero rows are raised to one, and that one line holds text because blank lines are passed
    // over; the unused lower part of a terminal would otherwise fill the answer.
    EXPECT_EQ(line_count(tail), 1u) << tail;
    EXPECT_EQ(at(at(one, "children").as_array()[0], "relation"), json::Value("child"));
    // An empty list of ids is a selection of nobody and not the same as leaving the key out, which
    // covered all children in the call before.
    const json::Value none = ok(b.call("summarize_children", json::Object{{"session_ids", json::Array{}}}));
    EXPECT_EQ(json::to_text(none), R"({"children":[],"count":0})");
    EXPECT_EQ(json::to_text(at(ok(b.call("get_artifacts", json::Object{{"session_id", child}})), "artifacts")),
              "[]");

    // Parked and revived: the reply shows the session as listed afterwards.
    const json::Value parked =
        ok(b.call("manage_agent", json::Object{{"session_id", child}, {"action", "hibernate"}}));
    EXPECT_EQ(at(parked, "ok"), json::Value(true));
    EXPECT_EQ(text_at(at(parked, "session"), "id"), child) << json::to_text(parked);
    ok(b.call("manage_agent", json::Object{{"session_id", child}, {"action", "wake"}}));
    auto self = b.call("manage_agent", json::Object{{"session_id", caller}, {"action", "hibernate"}});
    ASSERT_FALSE(self.has_value());
    // A session that put itself to sleep could not carry on to wake itself, so the caller's own id
    // is refused. The child was accepted for the same action just before.
    EXPECT_EQ(self.error(), "an agent cannot manage its own session");
    ok(b.call("release_agent", json::Object{{"session_id", child}}));
    const json::Value listed = ok(b.call("list_children", json::Object{{"include_exited", false}}));
    EXPECT_EQ(at(listed, "count"), json::Value(std::uint64_t{0})) << json::to_text(listed);
}

TEST(TaskClip, CutsAtACharacterBoundaryWithTheMarker) {
    const std::string marker = "\n[\xe2\x80\xa6 clipped by pemu]";
    // The sizes below depend on this length: a newline, a bracket, three bytes for the ellipsis
    // and 17 for the rest make 22, so 16384 - 22 = 16362 bytes of text are left in front of the
    // marker.
    ASSERT_EQ(marker.size(), 22u);
    // A text of exactly the limit is returned as it is, and one byte more brings in the marker.
    // The clipped result is again 16384 bytes in all, since the marker is counted within the
    // limit.
    EXPECT_EQ(tasks::clip(std::string(16384, 'a'), 16384), std::string(16384, 'a'));
    const std::string clipped = tasks::clip(std::string(16385, 'a'), 16384);
    EXPECT_EQ(clipped, std::string(16362, 'a') + marker);
    // A three-byte character over the cut moves it back to its first byte.
    std::string wide = std::string(16361, 'a') + "\xe2\x82\xac" + std::string(21, 'b');
    // The input is 16361 + 3 + 21 = 16385 bytes, one over the limit. The cut at 16362 would fall
    // after the first byte of the euro sign, so it moves back to 16361 and the sign is left out
    // whole. The result is then 16383 bytes, one below the limit, and stays valid UTF-8.
    EXPECT_EQ(tasks::clip(wide, 16384), std::string(16361, 'a') + marker);
}

}  // namespace
}  // namespace orchestration_test
}  // namespace pemu::mcp
