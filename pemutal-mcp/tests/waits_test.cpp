// The session waits against the real daemon with real bash sessions: a
// shell that exits ends a wait, a running child keeps one open, and the
// immediate answers come from one read. The finished-turn and settling
// rules are tables; a scripted peer plays what the daemon never does on
// purpose: a session.list slower than three seconds, and a session that
// vanishes between two reads of one wait.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "live_daemon.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "scripted_peer.hpp"

namespace pemu::mcp {
namespace waits_test {
namespace {

using namespace std::chrono_literals;
using Status = proto::SessionStatus;

// Checks when the two session waits end and which flags they report, on three levels: rule
// functions fed from tables, a live daemon with bash shells, and a scripted daemon that plays
// fixed steps. The live tests let a shell become idle first, and where an exit has to end the wait
// they run the wait on a second thread while the test types into the shell. The scripted tests
// depend on the order in which the bridge connects: its first reads, the subscription, then a
// further read. Small helpers turn replies and records into values that can be compared.
std::string text(const json::Value& value) { return json::to_text(value); }

// A missing key is recorded as a failure and the test goes on, because the fatal assertions need a
// void function. The fallback is static so that the returned reference stays valid; a reference to
// a found value lives only as long as the value passed in.
const json::Value& at(const json::Value& value, std::string_view key) {
    static const json::Value missing;
    const json::Value* found = value.find(key);
    EXPECT_NE(found, nullptr) << key << " in " << text(value);
    return found != nullptr ? *found : missing;
}

// A status is written either as a plain string or as an object whose first key names it, so
// {"exited":{...}} gives "exited". A missing status, an empty object or another type gives "",
// which equals none of the names the tests look for.
std::string status_of(const json::Value& session) {
    const json::Value* status = session.find("status");
    if (status == nullptr) return "";
    if (const json::Object* keyed = status->if_object(); keyed && !keyed->empty()) {
        return keyed->begin()->first;
    }
    return status->is_string() ? status->as_string() : "";
}

double now_ms() { return proto::DateMillis::now().millis; }

// Leaving out last_turn makes a record with no finished turn, which the rules treat differently
// from an old one. Leaving out parent makes a session that is nobody's child.
proto::SessionRecord record_of(std::string id, Status status,
                               std::optional<double> last_turn = std::nullopt,
                               std::optional<std::string> parent = std::nullopt,
                               double created = 1) {
    proto::SessionRecord record;
    record.id.value = std::move(id);
    record.kind = proto::AgentKind("codex");
    record.cwd = "/";
    record.status = std::move(status);
    if (last_turn) record.last_turn_completed_at = proto::DateMillis(*last_turn);
    if (parent) record.parent = proto::SessionId{*parent};
    record.created_at = proto::DateMillis(created);
    return record;
}

// --- The rules ---------------------------------------------------------------

TEST(WaitRules, FinishedTurnTable) {
    struct Case {
        std::optional<double> last_turn;
        std::optional<double> since_ms;
        bool seen_working;
        bool finished;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, true},  // no start time: any idle will do
        {100, 200, false, false},                   // the turn ended before the prompt
        {200, 200, false, false},                   // strictly later only
        {200.5, 200, false, true},
        {std::nullopt, 200, false, false},
        {100, 200, true, true},  // seen working during this wait
        {std::nullopt, 200, true, true},
    };
    // Where since_ms is set and the session was not seen working, the times decide: 200.5 against
    // 200 is finished, 200 against 200 is not. In the failure text an absent time prints as -1.
    for (const Case& c : cases) {
        const proto::SessionRecord record = record_of("s", Status::idle(), c.last_turn);
        EXPECT_EQ(finished_turn(record, c.since_ms, c.seen_working), c.finished)
            << c.last_turn.value_or(-1) << " since " << c.since_ms.value_or(-1) << " seen "
            << c.seen_working;
    }
}

TEST(WaitRules, MatchAndSettleTables) {
    proto::ExitInfo ended;
    ended.reason = proto::ExitReason::exited;
    const Status statuses[] = {Status::exited(ended),
                               Status::idle(),
                               Status::needs_input(proto::NeedsInputKind::question),
                               Status::starting(),
                               Status::working(),
                               Status::unknown()};
    struct Case {
        const char* until;
        bool agent;  // agent_matched, else child_settled
        // exited, idle (turn finished), idle (turn not finished), needsInput,
        // starting, working, unknown
        std::array<bool, 7> answers;
    };
    // The same word can mean different things for the two rules: "done" is not met by an agent
    // that exited, but it is met by a child that did. "idle" asks for a finished turn too, so the
    // third column is false there.
    const Case cases[] = {
        {"done", true, {false, true, false, false, false, false, false}},
        {"idle", true, {false, true, false, false, false, false, false}},
        {"needs_me", true, {false, false, false, true, false, false, false}},
        {"exited", true, {true, false, false, false, false, false, false}},
        {"settled", false, {true, true, false, true, false, false, false}},
        {"done", false, {true, true, false, false, false, false, false}},
        {"exited", false, {true, false, false, false, false, false, false}},
    };
    for (const Case& c : cases) {
        // Counts answers apart from statuses, because the idle row fills two columns: row 1 covers
        // columns 1 and 2, so needs_input in row 2 is checked against column 3. Six statuses thus
        // use up seven answers.
        std::size_t column = 0;
        for (std::size_t row = 0; row < std::size(statuses); ++row) {
            const bool idle = row == 1;
            for (const bool finished :
                 idle ? std::vector<bool>{true, false} : std::vector<bool>{true}) {
                // An idle record whose turn ended before `since_ms`, not seen
                // working, has not finished.
                const proto::SessionRecord record = record_of("s", statuses[row], 100);
                // Each record's last turn is at 100. A start of 500 makes that turn too old, while
                // no start at all lets any idle record count as finished.
                const std::optional<double> since = finished ? std::nullopt : std::optional(500.0);
                const bool got = c.agent ? agent_matched(record, c.until, since, false)
                                         : child_settled(record, c.until, since, false);
                EXPECT_EQ(got, c.answers[column])
                    << (c.agent ? "agent " : "child ") << c.until << " column " << column;
                ++column;
            }
        }
    }
}

// --- The real daemon ---------------------------------------------------------

class WaitTools : public LiveDaemon {
  protected:
    // Reads the session list through the bridge and writes the record back to JSON, so that
    // status_of works on it as it does on a tool's answer. A failed read also fails the test; a
    // session that isn't listed just gives a default value.
    static json::Value record(const std::string& id) {
        auto sessions = bridge().sessions();
        EXPECT_TRUE(sessions) << sessions.error();
        if (!sessions) return json::Value();
        auto found = find_session(*sessions, id);
        return found ? record::write_value(**found) : json::Value();
    }
    // Takes a new session list for each check, for up to 60 seconds. Tests call it before waiting,
    // since a shell that is still starting would not yet count as idle.
    static bool reaches(const std::string& id, std::string_view status) {
        return pemu::test::eventually([&] { return status_of(record(id)) == status; }, 60s);
    }
    static json::Value args(std::string_view text) {
        auto parsed = json::parse(text);
        EXPECT_TRUE(parsed) << text;
        return parsed ? std::move(*parsed) : json::Value();
    }
};

TEST_F(WaitTools, AShellThatExitsEndsTheWait) {
    const std::string shell = spawn_shell();
    ASSERT_TRUE(reaches(shell, "idle"));
    // The wait blocks, so it needs a thread of its own while this one types. The result is the
    // same if the shell exits before the first read: an exited session matches "exited" at once.
    auto waiting = std::async(std::launch::async, [&] {
        return bridge().call("wait_for_agent", json::Object{{"session_id", json::Value(shell)},
                                                            {"until", "exited"},
                                                            {"timeout_s", 60}});
    });
    type(shell, "exit");
    const auto answer = waiting.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(at(*answer, "matched"), json::Value(true));
    EXPECT_EQ(at(*answer, "timedOut"), json::Value(false));
    EXPECT_EQ(at(*answer, "removed"), json::Value(false));
    EXPECT_EQ(status_of(at(*answer, "session")), "exited");
    EXPECT_EQ(at(at(*answer, "session"), "id"), json::Value(shell));
}

// What one read decides: an idle shell has finished its turn unless a later
// start is given; a zero timeout answers after that read.
TEST_F(WaitTools, OneReadAnswersTable) {
    const std::string shell = spawn_shell();
    ASSERT_TRUE(reaches(shell, "idle"));
    // One hour ahead, in milliseconds. The shell can't have finished a turn later than that, so
    // its idle state doesn't count as finished.
    const std::string later = std::to_string(now_ms() + 3'600'000.0);
    struct Case {
        std::string arguments;
        bool matched;
        bool timed_out;
    };
    const std::string id = "\"session_id\":" + text(json::Value(shell));
    // The first row gives neither `until` nor a timeout and must still match on the spot, as an
    // idle shell meets the default. The rows with a zero timeout report timedOut exactly when that
    // one read doesn't match.
    const Case cases[] = {
        {"{" + id + "}", true, false},
        {"{" + id + R"(,"until":"idle","timeout_s":0})", true, false},
        {"{" + id + R"(,"since_ms":)" + later + R"(,"timeout_s":0})", false, true},
        {"{" + id + R"(,"until":"needs_me","timeout_s":0})", false, true},
        {"{" + id + R"(,"until":"exited","timeout_s":0.0})", false, true},
    };
    for (const Case& c : cases) {
        const auto answer = bridge().call("wait_for_agent", args(c.arguments));
        ASSERT_TRUE(answer) << c.arguments << ": " << answer.error();
        EXPECT_EQ(at(*answer, "matched"), json::Value(c.matched)) << c.arguments;
        EXPECT_EQ(at(*answer, "timedOut"), json::Value(c.timed_out)) << c.arguments;
        EXPECT_EQ(at(*answer, "removed"), json::Value(false)) << c.arguments;
        EXPECT_EQ(status_of(at(*answer, "session")), "idle") << c.arguments;
    }

    // The catalogue's schema refuses an empty `until`; the handler alone
    // reads it as the default.
    const auto blank = bridge().wait_for_agent(args("{" + id + R"(,"until":""})"));
    ASSERT_TRUE(blank) << blank.error();
    EXPECT_EQ(at(*blank, "matched"), json::Value(true));

    const struct {
        const char* arguments;
        const char* failure;
    } refusals[] = {
        {R"({"session_id":"s_nobody","timeout_s":0})", "no such session: s_nobody"},
        {R"({"until":"done"})", "missing required argument: session_id"},
    };
    // The handler is called directly here, so both messages are its own and not those of the
    // schema check that stands before it in call().
    for (const auto& r : refusals) {
        const auto answer = bridge().wait_for_agent(args(r.arguments));
        ASSERT_FALSE(answer) << r.arguments;
        EXPECT_EQ(answer.error(), r.failure);
    }
}

// An exit ends every wait, matched or not.
TEST_F(WaitTools, ExitEndsAWaitForInputUnmatched) {
    const std::string shell = spawn_shell();
    ASSERT_TRUE(reaches(shell, "idle"));
    // An exited shell never meets "needs_me", so the answer has to come from the exit itself, well
    // before the 120 seconds are up. As above, it doesn't matter whether the exit is typed before
    // or after the first read.
    auto waiting = std::async(std::launch::async, [&] {
        return bridge().call("wait_for_agent", json::Object{{"session_id", json::Value(shell)},
                                                            {"until", "needs_me"},
                                                            {"timeout_s", 120}});
    });
    type(shell, "exit 3");
    const auto answer = waiting.get();
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(at(*answer, "matched"), json::Value(false));
    EXPECT_EQ(at(*answer, "timedOut"), json::Value(false));
    EXPECT_EQ(status_of(at(*answer, "session")), "exited");

    // Already exited: answered at once, not matched, not timed out.
    const auto after = bridge().call(
        "wait_for_agent", json::Object{{"session_id", json::Value(shell)}, {"timeout_s", 600}});
    ASSERT_TRUE(after) << after.error();
    EXPECT_EQ(at(*after, "matched"), json::Value(false));
    EXPECT_EQ(at(*after, "timedOut"), json::Value(false));
}

TEST_F(WaitTools, ChildrenStillRunningTimeOut) {
    const std::string caller = spawn_shell();
    const std::string first = spawn_shell(caller);
    const std::string second = spawn_shell(caller);
    ASSERT_TRUE(reaches(first, "idle"));
    ASSERT_TRUE(reaches(second, "idle"));
    // The caller's ID is what ties this bridge to the two shells, which were spawned with that ID
    // as their parent. Without session_ids the wait covers both.
    const Bridge tools = bridge(caller);

    const auto running =
        tools.call("wait_for_children", args(R"({"until":"exited","timeout_s":0})"));
    ASSERT_TRUE(running) << running.error();
    // With a zero timeout one read decides: both shells are idle, neither has exited, so the wait
    // is unsettled and timed out at once. This tool spells the flag timed_out, where the agent
    // wait uses timedOut.
    EXPECT_EQ(at(*running, "timed_out"), json::Value(true));
    EXPECT_EQ(at(*running, "settled"), json::Value(false));
    EXPECT_EQ(at(*running, "waited_for"), json::Value("exited"));
    EXPECT_EQ(at(*running, "removed"), json::Value(json::Array{}));
    const json::Array& children = at(*running, "children").as_array();
    ASSERT_EQ(children.size(), 2u);
    for (const json::Value& child : children) {
        EXPECT_EQ(at(child, "relation"), json::Value("child"));
        EXPECT_EQ(at(child, "parent"), json::Value(caller));
        EXPECT_EQ(at(child, "kind"), json::Value("shell"));
    }

    // Idle children without a start time have settled, and have finished.
    for (const char* until : {"settled", "done"}) {
        // The condition already holds at the first read, so the long timeout isn't used up. It is
        // there to tell an answer by settling from one by deadline.
        const auto idle =
            tools.call("wait_for_children", json::Object{{"until", until}, {"timeout_s", 600}});
        ASSERT_TRUE(idle) << idle.error();
        EXPECT_EQ(at(*idle, "settled"), json::Value(true)) << until;
        EXPECT_EQ(at(*idle, "timed_out"), json::Value(false)) << until;
    }
    // A later start: idle is not done yet.
    const auto later = tools.call(
        "wait_for_children",
        json::Object{{"until", "done"}, {"since_ms", now_ms() + 3'600'000.0}, {"timeout_s", 0}});
    ASSERT_TRUE(later) << later.error();
    // The children are as idle as before; only the start time an hour ahead keeps "done" from
    // being met.
    EXPECT_EQ(at(*later, "timed_out"), json::Value(true));

    // One child exits; waiting for it alone ends with it.
    auto waiting = std::async(std::launch::async, [&] {
        // Naming the first child leaves the second out of the wait. The second stays idle and
        // would otherwise hold "exited" open until the deadline, and the reply would list two
        // children instead of one.
        return tools.call("wait_for_children",
                          json::Object{{"session_ids", json::Array{json::Value(first)}},
                                       {"until", "exited"},
                                       {"timeout_s", 120}});
    });
    type(first, "exit");
    const auto exited = waiting.get();
    ASSERT_TRUE(exited) << exited.error();
    EXPECT_EQ(at(*exited, "settled"), json::Value(true));
    EXPECT_EQ(at(*exited, "timed_out"), json::Value(false));
    ASSERT_EQ(at(*exited, "children").as_array().size(), 1u);
    EXPECT_EQ(status_of(at(*exited, "children").as_array()[0]), "exited");
}

TEST_F(WaitTools, ChildSelectionRefusalsAndTheEmptySelection) {
    const std::string caller = spawn_shell();
    // Its ID isn't used, but the child has to exist: it shows that an empty session_ids list
    // selects nothing even when the caller does have a child.
    const std::string child = spawn_shell(caller);
    const std::string stranger = spawn_shell();
    // Compared as text, so the order of the keys counts, and so does the absence of timed_out,
    // removed and waited_for, which a real wait reports.
    const std::string empty =
        R"({"children":[],"note":"You have no child sessions to wait for.","settled":true})";

    const auto none = bridge(caller).call("wait_for_children", args(R"({"session_ids":[]})"));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(text(*none), empty);
    // Here the list is left out, which selects the caller's own children. This shell has none, so
    // the reply is the same as for an empty list.
    const auto childless = bridge(stranger).call("wait_for_children", args("{}"));
    ASSERT_TRUE(childless) << childless.error();
    EXPECT_EQ(text(*childless), empty);

    const auto foreign = bridge(caller).call(
        "wait_for_children", json::Object{{"session_ids", json::Array{json::Value(stranger)}}});
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error(), stranger + " is not one of your direct child sessions");
    // A bridge without a caller can't tell whose children are meant, so it is refused and not
    // given the empty reply.
    const auto anonymous = bridge().call("wait_for_children", args("{}"));
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error(), caller_required_text);
    (void)child;
}

// The acceptance path of a person checking the server by hand: the caller
// from the environment, a child still running.
TEST_F(WaitTools, ProbeWaitsForChildren) {
    const std::string caller = spawn_shell();
    const std::string child = spawn_shell(caller);
    ASSERT_TRUE(reaches(child, "idle"));
    // The caller and the socket reach the probe through its environment, and the request goes in
    // on standard input. The zero timeout makes the probe answer while the child is still running.
    const std::string handle = "env PEMUTAL_SESSION_ID=" + caller + " PEMUTAL_SOCKET=" + socket_ +
                               " " + pemu::test::binary_dir() +
                               "/pemutal-mcp/probe/mcp-probe handle";
    const auto answered = pemu::test::run_with_input(
        handle, R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":)"
                R"("wait_for_children","arguments":{"until":"exited","timeout_s":0}}})");
    ASSERT_EQ(answered.status, 0);
    auto message = json::parse(answered.out);
    ASSERT_TRUE(message) << answered.out;
    // The tool's reply is JSON held as a string inside the JSON-RPC message, in the first content
    // item, so it has to be parsed a second time below.
    const json::Value& content = at(at(*message, "result"), "content");
    ASSERT_TRUE(content.is_array() && !content.as_array().empty()) << answered.out;
    auto reply = json::parse(at(content.as_array()[0], "text").as_string());
    ASSERT_TRUE(reply) << answered.out;
    EXPECT_EQ(at(*reply, "timed_out"), json::Value(true));
    EXPECT_EQ(at(at(*reply, "children").as_array().at(0), "id"), json::Value(child));
}

// --- A scripted daemon -------------------------------------------------------

// Each connection: the hello, then one request answered by its step: a
// session list, an acknowledged subscription that stays open, or silence
// until the bridge gives up.
struct Step {
    // Decides how the connection's one request after the hello is answered. `sessions` is read for
    // `list` alone; the other two kinds leave it empty.
    enum Kind { list, subscribe, stall } kind = list;
    std::vector<proto::SessionRecord> sessions;
};

class ScriptedDaemon {
  public:
    // The peer is set to serve as many connections as there are steps. The count is taken from the
    // member, which is initialised first; the parameter has been moved from by then.
    explicit ScriptedDaemon(std::vector<Step> steps)
        : steps_(std::move(steps)),
          peer_([this](platform::UniqueFd& conn) { play(conn); }, static_cast<int>(steps_.size())) {
    }
    std::string path() const { return peer_.path(); }
    std::vector<std::string> methods() const { return methods_; }

  private:
    void play(platform::UniqueFd& conn) {
        // Steps are used up in order of connection, not by the method asked for: the third
        // connection gets the third step whatever it requests. A test must therefore list its
        // steps in the order in which the bridge connects.
        const Step& step = steps_[next_++];
        const std::string hello = read_request(conn);
        // Replies carry the ID of the request they answer, so the ID is read from the hello here
        // and again from the request that follows.
        send(conn, "{\"id\":" + std::to_string(request_id(hello)) +
                       ",\"ok\":{\"proto\":1,\"engineKind\":\"" + std::string(proto::engine_kind) +
                       "\"}}\n");
        const std::string line = read_request(conn);
        auto request = json::parse(line);
        // Recorded before the reply, so that a request which is then stalled shows up too. A line
        // that doesn't parse is kept as an empty name, which leaves the count of requests right.
        methods_.push_back(request ? at(*request, "method").as_string() : "");
        const std::string id = std::to_string(request_id(line));
        switch (step.kind) {
            case Step::list: {
                proto::SessionListResult result;
                result.sessions = step.sessions;
                send(conn, "{\"id\":" + id + ",\"ok\":" + record::write_text(result) + "}\n");
                drain(conn);
                return;
            }
            case Step::subscribe:
                send(conn, "{\"id\":" + id + ",\"ok\":{\"subscribed\":true}}\n");
                // Moving the descriptor out of the peer's hands keeps the subscription open after
                // this call returns, while later connections are played.
                held_.push_back(std::move(conn));
                return;
            case Step::stall:
                drain(conn);
                return;
        }
    }

    std::vector<Step> steps_;
    std::size_t next_ = 0;
    std::vector<std::string> methods_;
    std::vector<platform::UniqueFd> held_;  // subscriptions stay open to the end
    // Declared last, so it is built after the other members and destroyed before them. Its handler
    // reaches them through `this`, so they must be there for as long as it is.
    ScriptedPeer peer_;
};

// Without a caller this suits wait_for_agent; the child wait needs one, so its test passes the ID
// of the scripted parent.
Bridge scripted_bridge(const ScriptedDaemon& daemon, std::optional<std::string> caller = {}) {
    return Bridge{daemon.path(), std::move(caller), std::nullopt, Cancellation()};
}

TEST(WaitScripted, ASlowFirstReadIsAnError) {
    // The very first read stalls, so no session is known yet and there is nothing to report but
    // the error. The 600 second timeout doesn't stretch the limit on a single request.
    ScriptedDaemon daemon(std::vector<Step>{{Step::stall, {}}});
    const auto answer = scripted_bridge(daemon).wait_for_agent(
        json::Object{{"session_id", "s_1"}, {"timeout_s", 600}});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "daemon request timed out");
}

TEST(WaitScripted, ASlowReadDuringTheWaitEndsItAsTimedOut) {
    const proto::SessionRecord idle = record_of("s_1", Status::idle());
    // The same stall as above, but after one good read. The wait then answers with the session as
    // last read and timedOut set, although its own 600 seconds are far from over.
    ScriptedDaemon daemon({{Step::list, {idle}}, {Step::subscribe, {}}, {Step::stall, {}}});
    const auto answer = scripted_bridge(daemon).wait_for_agent(
        json::Object{{"session_id", "s_1"}, {"until", "needs_me"}, {"timeout_s", 600}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(text(*answer), R"({"matched":false,"removed":false,"session":)" +
                                 text(record::write_value(idle)) + R"(,"timedOut":true})");
    // Also fixes the order of the calls: one read, then the subscription, then another read.
    EXPECT_EQ(daemon.methods(),
              (std::vector<std::string>{"session.list", "events.subscribe", "session.list"}));
}

TEST(WaitScripted, AnAgentRemovedWhileWaited) {
    // The last list is not empty: it holds another session, so it is the missing ID that counts as
    // removal. The reply then has a null session, and neither matched nor timedOut is set.
    ScriptedDaemon daemon({{Step::list, {record_of("s_1", Status::working())}},
                           {Step::subscribe, {}},
                           {Step::list, {record_of("s_2", Status::idle())}}});
    const auto answer = scripted_bridge(daemon).wait_for_agent(
        json::Object{{"session_id", "s_1"}, {"timeout_s", 600}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(text(*answer), R"({"matched":false,"removed":true,"session":null,"timedOut":false})");
}

// Seen working by one read of the wait, idle at the next: done, though
// no newer turn was recorded.
TEST(WaitScripted, SeenWorkingThenIdleIsDone) {
    // The recorded turn at 100 is older than the start at 500 in both reads, so by time alone this
    // would not be finished. What makes it done is that the first read found the session working.
    ScriptedDaemon daemon({{Step::list, {record_of("s_1", Status::working(), 100)}},
                           {Step::subscribe, {}},
                           {Step::list, {record_of("s_1", Status::idle(), 100)}}});
    const auto answer = scripted_bridge(daemon).wait_for_agent(
        json::Object{{"session_id", "s_1"}, {"since_ms", 500}, {"timeout_s", 600}});
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(at(*answer, "matched"), json::Value(true));
}

TEST(WaitScripted, RemovedChildrenTable) {
    const auto caller = record_of("c", Status::idle());
    const auto first = record_of("k1", Status::idle(), std::nullopt, "c", 1);
    const auto second = record_of("k2", Status::working(), std::nullopt, "c", 2);
    // `settled` and `removed` hold JSON text, to be compared with the reply's values once written
    // out.
    struct Case {
        std::vector<proto::SessionRecord> last_read;
        const char* settled;
        const char* removed;
        std::vector<std::string> children;
    };
    const Case cases[] = {
        // One gone, one still working: the wait runs to its deadline.
        {{caller, second}, "false", R"(["k1"])", {"k2"}},
        // All gone: nothing holds the wait up.
        {{caller}, "true", R"(["k1","k2"])", {}},
    };
    for (const Case& c : cases) {
        // k1 is idle and so already settled, but k2 is working, and that keeps the wait open until
        // the last list is read. If both were settled here, the removal would not be reached.
        const std::vector<proto::SessionRecord> before = {caller, first, second};
        // The child wait reads the list twice before it subscribes, one read more than the agent
        // wait, so the opening list is scripted twice.
        ScriptedDaemon daemon({{Step::list, before},
                               {Step::list, before},
                               {Step::subscribe, {}},
                               {Step::list, c.last_read}});
        const auto answer =
            scripted_bridge(daemon, "c").wait_for_children(json::Object{{"timeout_s", 3}});
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(text(at(*answer, "settled")), c.settled);
        // In both rows the two flags are opposites: the wait either settled or ran out of time.
        EXPECT_EQ(text(at(*answer, "timed_out")),
                  std::string(c.settled) == "true" ? "false" : "true");
        EXPECT_EQ(text(at(*answer, "removed")), c.removed);
        // No `until` was given, so this shows the default for children, which is "settled" and not
        // "done".
        EXPECT_EQ(at(*answer, "waited_for"), json::Value("settled"));
        std::vector<std::string> children;
        for (const json::Value& child : at(*answer, "children").as_array()) {
            children.push_back(at(child, "id").as_string());
        }
        EXPECT_EQ(children, c.children);
    }
}

}  // namespace
}  // namespace waits_test
}  // namespace pemu::mcp
