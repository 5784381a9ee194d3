// The bridge's pure parts: argument readers, the two session views, agent
// kind resolution, the skill tool and the dispatch table against the
// catalogue; and its handshake against peers that are not our daemon.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/environment.hpp"
#include "scripted_peer.hpp"

namespace pemu::mcp {
namespace bridge_tools_test {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because a fatal assertion cannot be used in a function that returns a value. A bad
// text marks the test as failed and yields a default value, so the caller can carry on without
// reading an empty result.
json::Value parse(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
}

// A string member, or "" when there is none.
std::string member(const json::Value& value, std::string_view key) {
    // An absent key and a member of another type both end as an empty string. Tests that must tell
    // them apart have to look at the value itself.
    const json::Value* found = value.find(key);
    const std::string* text = found != nullptr ? found->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

// Fills the four fields that the tests here vary; all others keep their defaults, and a test that
// needs a title, parent or date sets it afterwards.
proto::SessionRecord session(std::string id, std::string kind, std::string cwd,
                             proto::SessionStatus status) {
    proto::SessionRecord record;
    record.id.value = std::move(id);
    record.kind = proto::AgentKind(std::move(kind));
    record.cwd = std::move(cwd);
    record.status = std::move(status);
    return record;
}

TEST(BridgeArguments, ReadersTakeOnlyNonEmptyStrings) {
    // One member for each way an argument can be unusable: empty text, a number, null, and an
    // array with mixed items. The key "missing" stands for an absent one.
    const json::Value args =
        parse(R"({"text":"","name":"n","n":3,"artifacts":["a","",3,"a"],"plain":"a","none":null})");
    EXPECT_EQ(optional_string(args, "name"), "n");
    EXPECT_EQ(optional_string(args, "text"), std::nullopt);
    EXPECT_EQ(optional_string(args, "n"), std::nullopt);
    EXPECT_EQ(optional_string(args, "missing"), std::nullopt);
    EXPECT_EQ(required_string(args, "name").value_or("?"), "n");
    // All four unusable forms give the same error, so a caller is not told whether the argument
    // was absent, empty or of the wrong type.
    for (const char* key : {"text", "n", "none", "missing"}) {
        const auto missing = required_string(args, key);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(), std::string("missing required argument: ") + key);
    }
    // Items are filtered, not rejected: the empty string and the 3 fall out of ["a","",3,"a"],
    // while order and duplicates stay, which leaves two times "a".
    EXPECT_EQ(optional_strings(args, "artifacts"), (std::vector<std::string>{"a", "a"}));
    // A plain string is not taken as a list of one. That, an absent key and arguments that are not
    // an object give an empty list instead of an error.
    EXPECT_TRUE(optional_strings(args, "plain").empty());
    EXPECT_TRUE(optional_strings(args, "missing").empty());
    EXPECT_TRUE(optional_strings(json::Value(nullptr), "artifacts").empty());
}

TEST(BridgeViews, CompactAndDetailedTable) {
    // A shell whose foreground program is Claude Code shows "claude".
    proto::SessionRecord shell = session("s1", "shell", "/w", proto::SessionStatus::idle());
    shell.foreground_agent = proto::AgentKind("claude-code");
    shell.title = "T";
    shell.created_at = proto::DateMillis(5.5);
    proto::ExitInfo killed;
    // The reason and signal are set to show that neither view prints them; the status stays the
    // bare word "exited".
    killed.reason = proto::ExitReason::signaled;
    killed.signal = 9;
    proto::SessionRecord codex = session("s2", "codex", "/w", proto::SessionStatus::exited(killed));
    codex.parent = proto::SessionId{"s1"};
    codex.host = "box";
    codex.git_branch = "b";
    codex.worktree_path = "/wt";
    codex.archived_at = proto::DateMillis(7);
    codex.created_at = proto::DateMillis(1.25);
    proto::SessionRecord asking =
        session("s3", "claude-code", "/",
                proto::SessionStatus::needs_input(proto::NeedsInputKind::question));
    asking.title = "x";
    // JSON has no infinity, so the detailed view must write null for this date instead of a number
    // no parser would accept.
    asking.created_at = proto::DateMillis(std::numeric_limits<double>::infinity());
    struct Case {
        // A reference, so the records declared above must outlive the table.
        const proto::SessionRecord& record;
        const char* compact;
        const char* detailed;  // with Relation::child
    };
    // Compact always carries cwd, id, kind, status and title, even an empty title, and adds host
    // and parent when they are set. Detailed adds created_at and relation, plus branch and
    // worktree when known, and turns any archive date into "archived":true. The kind of
    // needs_input is dropped, leaving "needsInput". The texts are compared byte for byte, so the
    // alphabetical order of the keys matters.
    const Case cases[] = {
        {shell, R"({"cwd":"/w","id":"s1","kind":"claude","status":"idle","title":"T"})",
         R"({"created_at":5.5,"cwd":"/w","id":"s1","kind":"claude","relation":"child",)"
         R"("status":"idle","title":"T"})"},
        {codex,
         R"({"cwd":"/w","host":"box","id":"s2","kind":"codex","parent":"s1","status":"exited",)"
         R"("title":""})",
         R"({"archived":true,"branch":"b","created_at":1.25,"cwd":"/w","host":"box","id":"s2",)"
         R"("kind":"codex","parent":"s1","relation":"child","status":"exited","title":"",)"
         R"("worktree":"/wt"})"},
        {asking, R"({"cwd":"/","id":"s3","kind":"claude","status":"needsInput","title":"x"})",
         R"({"created_at":null,"cwd":"/","id":"s3","kind":"claude","relation":"child",)"
         R"("status":"needsInput","title":"x"})"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_text(compact(c.record)), c.compact);
        EXPECT_EQ(json::to_text(detailed(c.record, Relation::child)), c.detailed);
    }
}

TEST(BridgeViews, FindSessionTakesTheFirstExactId) {
    // Both records share an id and differ in cwd, which is how the check below sees which one was
    // returned.
    const std::vector<proto::SessionRecord> sessions = {
        session("a", "codex", "/1", proto::SessionStatus::idle()),
        session("a", "codex", "/2", proto::SessionStatus::idle()),
    };
    const auto found = find_session(sessions, "a");
    ASSERT_TRUE(found);
    EXPECT_EQ((*found)->cwd, "/1");
    // The id is compared with its case, and the error repeats it as it was asked for.
    const auto missing = find_session(sessions, "A");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "no such session: A");
}

TEST(BridgeKinds, ResolveAgentKindTable) {
    // The first two agents have no descriptor, so their short names must come from the kind alone.
    // The third has a display name, a short label and aliases, each of which a row below uses.
    const auto readiness = record::read_value<proto::AgentReadinessResult>(
        parse(R"({"agents":[{"kind":"claude-code","binary":"b"},{"kind":"codex","binary":"b"},)"
              R"({"kind":"open-code","binary":"b","descriptor":{"id":"open-code","displayName":"Open Code",)"
              R"("shortLabel":"oc","aliases":["opencode","ocode"]}}]})"));
    ASSERT_TRUE(readiness);
    struct Case {
        const char* requested;
        const char* id;
        // Empty optional and empty string differ: the first means no command at all, the second a
        // generic agent whose command is "".
        std::optional<std::string> command;
    };
    // Matching ignores case and tries more than the kind: OC is the short label, "open code" the
    // display name and OCode an alias, and all three give open-code. Names of common shells become
    // shell. What matches nothing becomes generic with the request kept letter for letter as its
    // command, so "Aider --x" keeps its capital and its option.
    const Case cases[] = {
        {"Claude", "claude-code", std::nullopt},
        {"claude-code", "claude-code", std::nullopt},
        {"CLAUDE-CODE", "claude-code", std::nullopt},
        {"Codex", "codex", std::nullopt},
        {"OC", "open-code", std::nullopt},
        {"open code", "open-code", std::nullopt},
        {"OCode", "open-code", std::nullopt},
        {"ZSH", "shell", std::nullopt},
        {"sh", "shell", std::nullopt},
        {"Fish", "shell", std::nullopt},
        {"aider", "generic", "aider"},
        {"Aider --x", "generic", "Aider --x"},
        {"", "generic", ""},
    };
    for (const Case& c : cases) {
        const proto::AgentKind kind = resolve_agent_kind(readiness->agents, c.requested);
        EXPECT_EQ(kind.id, c.id) << c.requested;
        EXPECT_EQ(kind.command, c.command) << c.requested;
    }
}

TEST(BridgeTools, GetSkillAnswersTheBuiltInDocument) {
    // The "pemu:" prefix is accepted in the request but does not come back in the answer's name.
    const auto notes = get_skill(parse(R"({"name":"pemu:notes"})"));
    ASSERT_TRUE(notes) << notes.error();
    EXPECT_EQ(member(*notes, "name"), "notes");
    EXPECT_FALSE(member(*notes, "markdown").empty());
    EXPECT_FALSE(member(*notes, "description").empty());
    // Pins the answer to name, markdown and description; a further member would fail here.
    EXPECT_EQ(notes->as_object().size(), 3u);

    // The JSON decodes to say "hi" followed by one backslash. The error must escape both quotes
    // and backslash again, so that the quoted name in the sentence stays unambiguous.
    const auto unknown = get_skill(parse(R"({"name":"say \"hi\"\\"})"));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error(),
              R"(unknown skill "say \"hi\"\\"; use scheduling, notes, or orchestration)");
    const auto missing = get_skill(parse(R"({"name":""})"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "missing required argument: name");
}

// Every tool the catalogue offers has a row, and the table has no other.
TEST(BridgeTools, DispatchTableCoversTheCatalogue) {
    // Set before the catalogue is asked for and held until the test ends, because the comparison
    // below needs the full list of tools.
    const pemu::test::EnvVar test_run("PEMUTAL_TEST_RUN_AVAILABLE", "1");
    std::set<std::string> offered;
    for (const ToolDefinition& tool : tool_definitions_for({})) offered.insert(tool.name);
    // speak is added by hand to what the catalogue gives for an empty argument; inserting into a
    // set does no harm if it is already there.
    offered.insert(std::string(speak_tool().name));
    const std::vector<std::string_view> rows = dispatched_tool_names();
    // A tool that is added or removed must change this number as well as the table and the
    // catalogue.
    EXPECT_EQ(rows.size(), 55u);
    const std::set<std::string> dispatched(rows.begin(), rows.end());
    // The set drops repeated names, so equal sizes prove that no tool has two rows.
    EXPECT_EQ(dispatched.size(), rows.size());
    EXPECT_EQ(dispatched, offered);
}

TEST(BridgeTools, SpeakNeedsACallerAndText) {
    const pemu::test::TempDir dir("pemu-bridge-speak");
    Bridge bridge;
    bridge.socket_path = dir.path() / "missing.sock";
    // The text is valid and the socket is missing, so the error shows that the caller is checked
    // before a connection is tried.
    const auto anonymous = bridge.call("speak", parse(R"({"text":"hello"})"));
    ASSERT_FALSE(anonymous);
    EXPECT_EQ(anonymous.error(), caller_required_text);
    // From here on a caller is present, so the next refusal can come only from the empty text.
    bridge.caller = "s_1";
    const auto empty = bridge.call("speak", parse(R"({"text":""})"));
    ASSERT_FALSE(empty);
    // The schema's minimum length or the reader refuses it, never the daemon.
    EXPECT_FALSE(empty.error().starts_with("daemon socket")) << empty.error();
    // With caller and text both in place nothing local is left to refuse the call, and it gets as
    // far as the missing socket.
    const auto unreachable = bridge.call("speak", parse(R"({"text":"hello"})"));
    ASSERT_FALSE(unreachable);
    EXPECT_TRUE(unreachable.error().starts_with("daemon socket: ")) << unreachable.error();
    // whoami asks the daemon before it looks at the caller.
    bridge.caller.reset();
    const auto who = bridge.call("whoami", parse("{}"));
    ASSERT_FALSE(who);
    EXPECT_TRUE(who.error().starts_with("daemon socket: ")) << who.error();
}

TEST(BridgeTools, CallerComesFromTheEnvironmentAsItIs) {
    {
        // A variable that is set but empty still counts as a caller. The value "" must not be
        // folded into "no caller", which is the case after this block.
        const pemu::test::EnvVar id("PEMUTAL_SESSION_ID", "");
        const pemu::test::EnvVar socket("PEMUTAL_SOCKET", "/run/x/d.sock");
        const Bridge bridge = Bridge::from_environment();
        EXPECT_EQ(bridge.caller, std::optional<std::string>(""));
        // The "?" would appear if require_caller failed, so an empty string here really is the
        // caller's value.
        EXPECT_EQ(bridge.require_caller().value_or("?"), "");
        EXPECT_EQ(bridge.socket_path, "/run/x/d.sock");
        EXPECT_FALSE(bridge.notes_folder);
    }
    // Here the variable is removed, not emptied, and only this makes require_caller fail.
    const pemu::test::EnvVar unset("PEMUTAL_SESSION_ID", std::nullopt);
    const Bridge bridge = Bridge::from_environment();
    EXPECT_FALSE(bridge.caller);
    EXPECT_EQ(bridge.require_caller().error(), caller_required_text);
}

// A hello answer from something that is not our engine is refused, and
// nothing follows the hello on that connection.
TEST(BridgeHandshake, ForeignHelloIsRefusedAndNothingMoreIsSent) {
    // Each body breaks the handshake in one way: a higher protocol number, a 1.0 where the integer
    // 1 is wanted, no engine kind, and a foreign engine kind. The "%s" marks where the real engine
    // kind goes, so that in the first two rows the number alone is at fault.
    const char* replies[] = {
        R"("proto":2,"engineKind":"%s")",
        R"("proto":1.0,"engineKind":"%s")",
        R"("proto":1)",
        R"("proto":1,"engineKind":"another-engine!!")",
    };
    for (const char* reply : replies) {
        std::string body = reply;
        if (const auto at = body.find("%s"); at != std::string::npos) {
            body.replace(at, 2, proto::engine_kind);
        }
        // Starts at -1 so that the 0 expected below can come only from a script that ran to its
        // end and counted nothing.
        std::atomic<int> later_lines{-1};
        std::string hello_line;
        {
            // The peer and the bridge live in this inner block so that both are gone before
            // hello_line and later_lines are read; the script writes to them while the peer runs.
            ScriptedPeer peer([&](platform::UniqueFd& conn) {
                hello_line = read_request(conn);
                send(conn, "{\"id\":" + std::to_string(request_id(hello_line)) + ",\"ok\":{" +
                               body + "}}\n");
                // An empty line from read_request ends the count, which happens once the bridge
                // has closed the connection.
                int lines = 0;
                while (!read_request(conn).empty()) ++lines;
                later_lines = lines;
            });
            Bridge bridge;
            bridge.socket_path = peer.path();
            // The caller and a method that acts on a session make this a request worth holding
            // back: it must not reach a peer that failed the handshake.
            bridge.caller = "s_1";
            const auto result =
                bridge.request("session.kill", parse(R"({"sessionID":"s_2"})"), 10s);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error(), unsupported_engine_text) << body;
        }
        EXPECT_EQ(later_lines, 0) << body;
        const json::Value hello = parse(hello_line);
        EXPECT_EQ(member(hello, "method"), "hello");
        const json::Value* params = hello.find("params");
        ASSERT_NE(params, nullptr);
        // The hello carries the build and the protocol number but no actor, although the bridge
        // has a caller.
        EXPECT_EQ(json::to_text(*params), R"({"build":"pemutal-mcp-0.1.0","proto":1})");
    }
}

// The handshake's own answer decides nothing more: a daemon that passes it
// gets the stamped request, and a reply that does not read as the record
// is named by its method.
TEST(BridgeHandshake, TypedRequestNamesItsMethodOnBadReplies) {
    ScriptedPeer peer([&](platform::UniqueFd& conn) {
        const std::string hello = read_request(conn);
        send(conn, "{\"id\":" + std::to_string(request_id(hello)) +
                       ",\"ok\":{\"proto\":1,\"engineKind\":\"" + std::string(proto::engine_kind) +
                       "\"}}\n");
        // The handshake has passed, so the second line is the real request. Its answer is
        // well-formed JSON with a number where the list of sessions belongs, so the failure arises
        // in reading the record and not in the transport.
        const std::string list = read_request(conn);
        send(conn, "{\"id\":" + std::to_string(request_id(list)) +
                       ",\"ok\":{\"sessions\":5,\"projects\":[]}}\n");
        drain(conn);
    });
    Bridge bridge;
    bridge.socket_path = peer.path();
    const auto listed = bridge.snapshot();
    ASSERT_FALSE(listed);
    EXPECT_TRUE(listed.error().starts_with("invalid session.list response: ")) << listed.error();
}

// A daemon that answers each method from a table, one request per
// connection after the handshake: the transcripts the engine does not
// serve yet, and the errors of screens that are gone.
class TableDaemon {
  public:
    // The number of connections must match the calls that a test causes, since serve answers one
    // request after the hello and each further request needs a new connection.
    explicit TableDaemon(std::map<std::string, std::string> answers, int connections)
        : answers_(std::move(answers)), peer_([this](platform::UniqueFd& conn) { serve(conn); },
                                               connections) {}
    // Gives a new bridge aimed at this daemon, which must outlive the calls made through it.
    Bridge bridge() const {
        Bridge b;
        b.socket_path = peer_.path();
        b.caller = "s_1";
        return b;
    }
    std::vector<std::string> methods;

  private:
    // Runs once for each connection: it answers the hello so that the handshake passes, then looks
    // up the next request's method in the table. The ids are copied from the lines read, because a
    // reply with another id is not accepted.
    void serve(platform::UniqueFd& conn) {
        const std::string hello = read_request(conn);
        send(conn, "{\"id\":" + std::to_string(request_id(hello)) +
                       ",\"ok\":{\"proto\":1,\"engineKind\":\"" + std::string(proto::engine_kind) + "\"}}\n");
        const std::string line = read_request(conn);
        const std::string method = member(parse(line), "method");
        methods.push_back(method);
        auto found = answers_.find(method);
        // A table entry is the "ok" or "err" member without its braces. A method with no entry
        // gets an error instead of silence, so an unexpected call shows up in the reply at once
        // and does not wait for a timeout.
        const std::string body = found != answers_.end() ? found->second : R"("err":{"code":"internal","message":"unscripted"})";
        send(conn, "{\"id\":" + std::to_string(request_id(line)) + "," + body + "}\n");
        drain(conn);
    }
    std::map<std::string, std::string> answers_;
    // Declared last because its script uses answers_ and methods: members are built in order and
    // destroyed in reverse, so both exist for as long as the peer does.
    ScriptedPeer peer_;
};

TEST(ReadOutput, TranscriptsAndScreensThatAreGone) {
    // The list ends with a user turn, and an earlier agent turn says "first". Taking the last item
    // or the first agent turn would therefore give the wrong text; only "final" is right.
    const std::string turns =
        R"([{"role":"user","text":"go"},{"role":"agent","text":"first"},{"role":"user","text":"more"},)"
        R"({"role":"agent","text":"final","turn":2},{"role":"user","text":"thanks"}])";
    const std::string screen = R"("ok":{"text":"a\nb\nc","cols":80,"rows":24})";
    struct Case {
        std::string name;
        std::map<std::string, std::string> answers;
        int connections;
        std::string arguments;
        std::string reply;
    };
    // Without a mode the screen is read; if it was not retained, the transcript's turns are given
    // under the mode "ended". A wanted transcript that is unavailable falls back to the screen and
    // states the reason. Both paths take two requests, hence two connections. With "lines":2 the
    // screen "a\nb\nc" is cut to "b\nc".
    const std::vector<Case> cases = {
        {"the last agent turn",
         {{"session.read_transcript", R"("ok":{"available":true,"turns":)" + turns + "}"}}, 1,
         R"({"session_id":"s_2","mode":"last_message"})", R"({"message":"final","mode":"last_message"})"},
        {"no agent turn",
         {{"session.read_transcript", R"("ok":{"available":true,"turns":[{"role":"user","text":"hi"}]})"}}, 1,
         R"({"session_id":"s_2","mode":"last_message"})", R"({"message":null,"mode":"last_message"})"},
        {"every turn as sent",
         {{"session.read_transcript", R"("ok":{"available":true,"turns":[{"role":"agent","text":"x","turn":1}]})"}}, 1,
         R"({"session_id":"s_2","mode":"transcript"})",
         R"({"mode":"transcript","turns":[{"role":"agent","text":"x","turn":1}]})"},
        {"no transcript: the screen's tail",
         {{"session.read_transcript", R"("ok":{"available":false,"reason":"no conversation file","turns":[]})"},
          {"session.read_screen", screen}}, 2,
         R"({"session_id":"s_2","mode":"transcript"})",
         R"({"cols":80,"mode":"tail","rows":24,"text":"a\nb\nc","transcript_unavailable":"no conversation file"})"},
        {"a final screen not kept",
         {{"session.read_screen", R"("err":{"code":"terminal_not_retained","message":"the final screen was not kept"})"},
          {"session.read_transcript", R"("ok":{"available":true,"turns":[{"role":"agent","text":"bye"}]})"}}, 2,
         R"({"session_id":"s_2"})",
         R"({"mode":"ended","screen_unavailable":"the final screen was not kept","text":"","turns":[{"role":"agent","text":"bye"}]})"},
        {"a tail of two",
         {{"session.read_screen", screen}}, 1, R"({"session_id":"s_2","mode":"tail","lines":2})",
         R"({"cols":80,"rows":24,"text":"b\nc"})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the block so that it survives the daemon, which is gone before the
        // reply is checked.
        std::expected<json::Value, std::string> reply;
        {
            TableDaemon daemon(c.answers, c.connections);
            reply = daemon.bridge().read_output(parse(c.arguments));
        }
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ(json::to_text(*reply), c.reply);
    }
}

}  // namespace
}  // namespace bridge_tools_test
}  // namespace pemu::mcp
