// The real program against a peer that answers what a healthy daemon never
// sends: nonsense for completion, process facts that do not decode or do
// not hold, and a layout that changes under every edit.

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../../../tests/scripted_peer.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/pemutal/cli.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/record/record.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace scripted_daemon_test {
namespace {

using namespace std::chrono_literals;

// The id is read back out of the request so the program can match the reply to its call. `result`
// is pasted in unquoted, so it must already be JSON text, and the newline ends the message.
std::string ok_line(const std::string& request, const std::string& result) {
    return "{\"id\":" + std::to_string(mcp::request_id(request)) + ",\"ok\":" + result + "}\n";
}

// Gives an empty string when the line does not parse, has no `method` or holds one that is not a
// string, so a scripted answer can compare names without checking first.
std::string method_of(const std::string& line) {
    const auto request = json::parse(line);
    const json::Value* method = request ? request->find("method") : nullptr;
    return method != nullptr && method->is_string() ? method->as_string() : "";
}

// Each connection: the hello, then one request answered by `answer` from
// the method and the request line.
struct Peer {
    using Answer = std::function<std::string(const std::string& method, const std::string& line)>;
    // `connections` is how many connections the script covers. Since each carries one request
    // after its hello, a test passes the number of requests it expects. The tests' answers capture
    // locals by reference, so those locals must be declared before the Peer and outlive it.
    Peer(Answer answer, int connections)
        : peer(
              [answer = std::move(answer)](platform::UniqueFd& conn) {
                  const std::string hello = mcp::read_request(conn);
                  // The engine kind comes from the same constant the program is built with, so the
                  // hello does not go stale when that constant changes. The raw string stops
                  // inside an open quote, which the last piece closes.
                  mcp::send(conn, ok_line(hello, R"({"proto":1,"engineKind":")" +
                                                     std::string(proto::engine_kind) + "\"}"));
                  const std::string line = mcp::read_request(conn);
                  mcp::send(conn, answer(method_of(line), line));
                  mcp::drain(conn);
              },
              connections) {}

    // Points the program at the scripted socket through its environment. The Peer must stay alive
    // for as long as the returned Cli is run.
    test::Cli cli() const {
        test::Cli out;
        out.env["PEMUTAL_SOCKET"] = peer.path();
        return out;
    }

    mcp::ScriptedPeer peer;
};

TEST(ScriptedDaemon, CompletionIgnoresNonsense) {
    // Each reply is valid JSON in a successful answer, but of the wrong shape: `sessions` as a
    // string, an array where an object belongs, and an object with no `sessions` at all.
    const std::string replies[] = {R"({"sessions":"no"})", R"([1,2,3])", R"({"projects":[]})"};
    for (const std::string& reply : replies) {
        std::string result;
        {
            const Peer peer([&](const std::string&, const std::string& line) { return ok_line(line, reply); },
                            1);
            const auto run = peer.cli().run({"__complete", "targets"});
            EXPECT_EQ(run.status, 0);
            // Joining both streams lets one comparison demand silence on each: a complaint on
            // stderr fails the test just as a bogus candidate on stdout would.
            result = run.out + run.err;
        }
        EXPECT_EQ(result, "") << reply;
    }
}

// A process_info reply as the daemon writes it, with one part replaced.
std::string process_reply(const std::string& pid, const std::string& group) {
    // Both arguments go in as raw JSON, `pid` as a number and `group` as a whole object. The rest
    // stays fixed, so a refusal can only come from the part a case replaced.
    return R"({"sessionID":"s_1","host":null,"observedAt":1.5,"process":{"identity":{"pid":)" + pid +
           R"(,"birth":{"platform":"linux","bootId":"f75a5fbe-76ae-4dfc-9bf5-9d0c49360457","startTicks":5,"clockTicksPerSecond":100}},)"
           R"("executable":{"status":"available","value":"/bin/sh"},)"
           R"("workingDirectory":{"status":"available","value":"/"},)"
           R"("userIds":{"status":"available","value":{"real":0,"effective":0}},)"
           R"("account":{"status":"unavailable","reason":"busy"},)"
           R"("processGroup":)" + group +
           R"(,"foregroundProcessGroup":{"status":"available","value":null}}})";
}

TEST(ScriptedDaemon, ProcessFactsMustDecodeAndHold) {
    struct Case {
        std::string reply;
        std::vector<std::string> flags;
        int status;
        std::string out;
        std::string err;
    };
    const std::string good_group = R"({"status":"available","value":7})";
    // The first case holds: a null host prints as local, a null foreground group as null, and an
    // unavailable account shows its reason, with no failure. Pid 0 and a reply with no `process`
    // are both refused as an invalid response, while process group 0 gets an error of its own. A
    // refusal must leave stdout empty, even with --json.
    const Case cases[] = {
        {process_reply("42", good_group), {},
         0,
         "Session: \"s_1\"\nHost: local\nChild PID: 42\nProcess PGID: 7\nForeground PGID: null\n"
         "Executable: \"/bin/sh\"\nWorking directory: \"/\"\n"
         "Real/effective UIDs: {\"real\":0,\"effective\":0}\n"
         "Effective account: unavailable (busy)\n",
         ""},
        {process_reply("0", good_group), {"--json"}, 1, "",
         "pemutal: invalid process inspection response\n"},
        {process_reply("42", R"({"status":"available","value":0})"), {"--json"}, 1, "",
         "pemutal: invalid native process group\n"},
        {R"({"sessionID":"s_1"})", {}, 1, "", "pemutal: invalid process inspection response\n"},
    };
    for (const Case& c : cases) {
        pemu::test::SplitRun run;
        {
            const Peer peer(
                [&](const std::string&, const std::string& line) { return ok_line(line, c.reply); }, 1);
            std::vector<std::string> args{"session", "process", "s_1"};
            args.insert(args.end(), c.flags.begin(), c.flags.end());
            run = peer.cli().run(args);
        }
        EXPECT_EQ(run.status, c.status) << c.reply;
        EXPECT_EQ(run.out, c.out);
        EXPECT_EQ(run.err, c.err);
    }
}

// The layout changes under the first edits of `zoom`: each is rebuilt from
// a fresh read, and the third refusal is the verb's error.
TEST(ScriptedDaemon, LayoutConflictsAreRetriedTwice) {
    // A session record as the real daemon lists it.
    std::string list;
    // Only the id and the list text outlive the block. The real daemon is gone before the scripted
    // peer starts, and its recorded list is replayed from then on.
    std::string id;
    {
        const test::Daemon daemon;
        id = test::start_session(daemon.cli(), {"--", "sleep", "60"});
        mcp::Bridge bridge;
        bridge.socket_path = daemon.socket();
        auto listed = bridge.request("session.list", json::Value(json::Object{}), 10s);
        // Stops the test here on failure, since `listed` is dereferenced next.
        ASSERT_TRUE(listed) << listed.error();
        list = json::to_text(*listed);
    }
    // Only the revision varies. The real session sits in pane p1 of tab t, beside a pane for
    // another session, so `zoom` has to turn the session id into that pane and tab.
    const auto snapshot = [&](int revision) {
        return R"({"schemaVersion":1,"revision":)" + std::to_string(revision) +
               R"(,"workspaces":[{"id":"w","name":"W","selectedTab":"t","tabs":[{"id":"t","title":null,)"
               R"("layout":{"type":"split","id":"sp","axis":"horizontal","fraction":0.5,)"
               R"("first":{"type":"pane","id":"p1","sessionId":")" + id +
               R"("},"second":{"type":"pane","id":"p2","sessionId":"s_other"}},)"
               R"("focusedPane":"p1","zoomedPane":null}]}]})";
    };
    // With 2 conflicts the third edit is accepted: one list, three reads, three edits and a
    // closing list make eight connections. With 3 the last edit is refused too and the closing
    // list never comes, which makes seven.
    for (const int conflicts : {2, 3}) {
        std::vector<std::string> edits;
        int reads = 0;
        pemu::test::SplitRun run;
        const auto answer = [&](const std::string& method, const std::string& line) {
            if (method == "session.list") return ok_line(line, list);
            // Every read raises the revision by ten, giving 10, 20, 30, so an edit's expected
            // revision tells which read it was built from.
            if (method == "workspace.snapshot") return ok_line(line, snapshot(10 * ++reads));
            // Whatever is neither a list nor a snapshot counts as an edit. The pointer from `find`
            // points into a temporary, which lives until this statement ends, so the text has to
            // be made here.
            edits.push_back(json::to_text(*json::parse(line)->find("params")));
            // The edit is already recorded, so the count includes it: with 2 conflicts, edits one
            // and two are refused and the third passes.
            if (static_cast<int>(edits.size()) <= conflicts) {
                return "{\"id\":" + std::to_string(mcp::request_id(line)) +
                       R"(,"err":{"code":"workspace_revision_conflict","message":"expected revision )" +
                       std::to_string(10 * reads) + R"(, current revision 99"}})" + "\n";
            }
            return ok_line(line, snapshot(99));
        };
        {
            // session.list, three reads and edits at most, session.list.
            const Peer peer(answer, conflicts == 2 ? 8 : 7);
            run = peer.cli().run({"zoom", id});
        }
        // Three in both runs: an accepted edit ends the loop, and a third refusal is not followed
        // by a fourth try. The assertion also guards the indexing below.
        ASSERT_EQ(edits.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            // Compared as text, so key order counts as well as values. Revisions 10, 20 and 30 in
            // turn show that no edit reused an old read.
            EXPECT_EQ(edits[static_cast<std::size_t>(i)],
                      R"({"expectedRevision":)" + std::to_string(10 * (i + 1)) +
                          R"(,"mutation":{"paneId":"p1","tabId":"t","type":"zoomPane"}})");
        }
        if (conflicts == 2) {
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.out, "zoomed " + id + "\n");
        } else {
            EXPECT_EQ(run.status, 1);
            // Revision 30 marks this as the third refusal's message, not the first one's, passed
            // on with its code.
            EXPECT_EQ(run.err,
                      "pemutal: workspace_revision_conflict: expected revision 30, current revision 99\n");
        }
    }
}

// A reconnect says in words what became of the input a cut left in doubt,
// for each fate the answer can carry and whether its line was cleared.
TEST(ScriptedDaemon, AReconnectSaysWhatBecameOfTheInputInDoubt) {
    using Fate = proto::UncertainInput;
    struct Case {
        // Unset when the answer names no fate; the wording then depends on `discarded` alone.
        std::optional<Fate> fate;
        bool discarded;
        bool cleared;
        std::string said;
    };
    const std::string cleared = "What reached the program's input line without its Enter was cleared.\n";
    // With no fate, `discarded` picks between silence and the general warning. A named fate brings
    // its own sentence and replaces that warning, even where `discarded` is true. The cleared line
    // is added after the sentence, as the two delivered rows show by differing only in that flag.
    const Case cases[] = {
        {std::nullopt, false, false, ""},
        {std::nullopt, true, false, "Previous input delivery is uncertain; it was not replayed.\n"},
        {Fate::delivered, false, false, "Input sent before the cut reached the session; it was not typed again.\n"},
        {Fate::delivered, false, true,
         "Input sent before the cut reached the session; it was not typed again.\n" + cleared},
        {Fate::partly_delivered, true, true,
         "Input sent before the cut reached the session only in part; the rest was not typed.\n" + cleared},
        {Fate::discarded, true, false,
         "Input sent before the cut did not reach the session; it was not typed again.\n"},
        {Fate::unknown, true, false,
         "Whether input sent before the cut reached the session is unknown; it was not typed again.\n"},
    };
    for (const Case& c : cases) {
        proto::SessionReconnectResult result;
        result.session.id.value = "s_1";
        result.started = true;
        result.uncertain_input = c.fate;
        result.uncertain_input_discarded = c.discarded;
        result.input_line_cleared = c.cleared;
        // Writing the reply from the result type itself keeps its field names and fate spellings
        // in step with what the program decodes.
        const std::string reply = record::write_text(result);
        pemu::test::SplitRun run;
        {
            const Peer peer([&](const std::string&, const std::string& line) { return ok_line(line, reply); }, 1);
            run = peer.cli().run({"session", "reconnect", "s_1"});
        }
        EXPECT_EQ(run.status, 0) << reply << run.err;
        // The whole of stdout is compared, so the first case, with nothing to say, also proves
        // that no stray notice follows the reconnecting line.
        EXPECT_EQ(run.out, "s_1: reconnecting\n" + c.said) << reply;
    }
}

}  // namespace
}  // namespace scripted_daemon_test
}  // namespace pemu::pemutal
