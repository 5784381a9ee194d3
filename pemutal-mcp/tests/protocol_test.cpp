/*
 * Checks how one JSON-RPC message becomes an answer or silence, how tool replies are shaped into
 * results, which messages count as read-only, and what initialize returns. The message tests go
 * through answer_text, which parses the text, runs handle_message against a ScriptedBackend and
 * writes the optional answer back as text, so expectations are exact strings with sorted keys. The
 * backend stands where the daemon would be and records its calls, which lets a test show that a
 * refused message did not reach a tool. The initialize tests use a fixture instead, because the
 * instructions depend on the environment and a preferences file.
 */
#include "pemu/mcp/protocol.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "json_text.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace {

using test_json::parse;

// Answers with what it is told and records every call.
struct ScriptedBackend {
    // Holds either the complete tools/list result or an error text; a test assigns std::unexpected
    // to play a failing daemon.
    std::expected<json::Value, std::string> list = json::Object{{"tools", json::Array{}}};
    ToolReply reply = json::Value("done");
    // Holds copies of name and arguments, because the message they come from is a temporary in
    // answer_text and is gone when the test looks at them.
    std::vector<std::pair<std::string, json::Value>> calls;
    // Counted apart from calls, since tools() has no arguments to record and would otherwise leave
    // no trace.
    int lists = 0;

    std::expected<json::Value, std::string> tools() {
        ++lists;
        return list;
    }
    // The reply is copied out, not moved, so one scripted reply serves several calls.
    ToolReply call(std::string_view name, const json::Value& args) {
        calls.emplace_back(std::string(name), args);
        return reply;
    }
};
// Stops the build here if the fake and the concept drift apart.
static_assert(ToolBackend<ScriptedBackend>);

// "(none)" is not valid JSON, so it cannot be mistaken for a real answer, and one string
// comparison covers both silence and content.
std::string answer_text(ScriptedBackend& backend, std::string_view message) {
    auto answer = handle_message(backend, parse(message));
    return answer ? json::to_text(*answer) : "(none)";
}

// The table shows two stages. A broken envelope is answered even without an id, using null in its
// place: version "1.0" on a notification still yields -32600. Once the envelope holds, a missing
// id silences everything that follows, so bad params or an unknown method produce -32602 or -32601
// for a request and nothing for a notification.
TEST(HandleMessage, EnvelopeAndDispatchTable) {
    struct Case {
        const char* message;
        const char* answer;
    };
    // An absent id marks a notification, but an explicit null is an invalid id. Integers are
    // accepted up to 18446744073709551615, the largest unsigned 64-bit value; one more is refused,
    // as are fractions, booleans, arrays and objects. A usable id is echoed even when another part
    // of the envelope is wrong, as the "m" and "a" rows show.
    const std::vector<Case> cases = {
        {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"id":1,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","method":"ping"})", "(none)"},
        {R"([1])",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"("ping")",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":5})",
         R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":"m","params":{}})",
         R"({"error":{"code":-32600,"message":"Invalid Request: method must be a string"},"id":"m","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":1.5,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":true,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":{},"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":"abc","method":"ping"})",
         R"({"id":"abc","jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":-7,"method":"ping"})",
         R"({"id":-7,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
         R"({"id":18446744073709551615,"jsonrpc":"2.0","result":{}})"},
        {R"({"jsonrpc":"1.0","id":"a","method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"id":"a","method":"ping"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":"a","jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"1.0","method":"notifications/initialized"})",
         R"({"error":{"code":-32600,"message":"Invalid Request"},"id":null,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":2,"method":"ping","params":[1]})",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"ping","params":[1]})", "(none)"},
        {R"({"jsonrpc":"2.0","id":3,"method":"resources/list"})",
         R"({"error":{"code":-32601,"message":"Method not found: resources/list"},"id":3,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","method":"resources/list"})", "(none)"},
        {R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
         R"({"error":{"code":-32601,"message":"Method not found: Ping"},"id":4,"jsonrpc":"2.0"})"},
        {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":3}})",
         R"({"id":5,"jsonrpc":"2.0","result":{"content":[{"text":"tools/call missing 'name'","type":"text"}],"isError":true}})"},
    };
    for (const Case& c : cases) {
        // A new backend for each row keeps a recorded call from showing up under a later message.
        ScriptedBackend backend;
        EXPECT_EQ(answer_text(backend, c.message), c.answer) << c.message;
        // This includes the tools/call row, whose numeric name is turned into an error result
        // before the backend is asked.
        EXPECT_TRUE(backend.calls.empty()) << c.message;
    }
}

// Past the envelope a notification runs nothing, whatever its method.
TEST(HandleMessage, NotificationsRunNothing) {
    for (const char* message : {
             R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"x"}})",
             R"({"jsonrpc":"2.0","method":"tools/list"})",
             R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
             R"({"jsonrpc":"2.0","method":"initialize"})",
         }) {
        ScriptedBackend backend;
        EXPECT_EQ(answer_text(backend, message), "(none)") << message;
        EXPECT_TRUE(backend.calls.empty());
        // A tools/list that ran by mistake would show up here and not in calls.
        EXPECT_EQ(backend.lists, 0);
    }
}

TEST(HandleMessage, ToolsListAndItsFailure) {
    ScriptedBackend backend;
    // The backend's object becomes the result as it stands, so the "tools" key has to come from
    // the backend itself.
    backend.list = json::Object{{"tools", json::Array{json::Object{{"name", "x"}}}}};
    EXPECT_EQ(answer_text(backend, R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
              R"({"id":1,"jsonrpc":"2.0","result":{"tools":[{"name":"x"}]}})");
    // The error text becomes the message of a -32603 error, unlike a failing tool call, which
    // stays a result.
    backend.list = std::unexpected(std::string("daemon unreachable"));
    EXPECT_EQ(answer_text(backend, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"),
              R"({"error":{"code":-32603,"message":"daemon unreachable"},"id":2,"jsonrpc":"2.0"})");
}

TEST(HandleMessage, ToolsCallPassesNameAndArguments) {
    ScriptedBackend backend;
    // The arguments are an array on purpose: handle_message passes them on unchecked, so judging
    // their shape is left to the backend.
    EXPECT_EQ(
        answer_text(
            backend,
            R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"t","arguments":[1]}})"),
        R"({"id":"c","jsonrpc":"2.0","result":{"content":[{"text":"done","type":"text"}],"isError":false}})");
    // The answer is dropped because this call matters for what it records: without "arguments" the
    // backend must receive an empty object.
    answer_text(backend,
                R"({"jsonrpc":"2.0","id":"d","method":"tools/call","params":{"name":"u"}})");
    // Must be fatal, since the lines below index into calls.
    ASSERT_EQ(backend.calls.size(), 2u);
    EXPECT_EQ(backend.calls[0].first, "t");
    EXPECT_EQ(backend.calls[0].second, parse("[1]"));
    EXPECT_EQ(backend.calls[1].second, parse("{}"));

    // A failing tool is a result, never a JSON-RPC error.
    backend.reply = std::unexpected(std::string("unknown or unavailable tool: u"));
    EXPECT_EQ(
        answer_text(backend,
                    R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"u"}})"),
        R"({"id":9,"jsonrpc":"2.0","result":{"content":[{"text":"unknown or unavailable tool: u","type":"text"}],"isError":true}})");
}

// Three rules apply in order. An object under mcpToolResult is taken as the finished result, and
// its siblings are ignored, even "ok":false. Otherwise an object whose ok is the boolean false
// becomes an error without structuredContent. Any other object is sent twice, as text and as
// structuredContent, while strings, arrays and numbers are sent as text alone.
TEST(ToolContent, Table) {
    struct Case {
        const char* reply;  // JSON of a successful reply
        const char* result;
    };
    // A string reply is used as the text itself, without JSON quotes; other values are written as
    // JSON, so 2.0 keeps its fraction. The string "false" in ok is no failure. For mcpToolResult,
    // content and isError are filled in when absent but kept when present, even with odd types
    // such as 7 and "yes". If mcpToolResult is itself a string, the reply is treated as an
    // ordinary object.
    const std::vector<Case> cases = {
        {R"("done")", R"({"content":[{"text":"done","type":"text"}],"isError":false})"},
        {"[1,2]", R"({"content":[{"text":"[1,2]","type":"text"}],"isError":false})"},
        {"2.0", R"({"content":[{"text":"2.0","type":"text"}],"isError":false})"},
        {R"({"ok":false,"error":"x"})",
         R"({"content":[{"text":"{\"error\":\"x\",\"ok\":false}","type":"text"}],"isError":true})"},
        {R"({"b":1,"a":2})",
         R"({"content":[{"text":"{\"a\":2,\"b\":1}","type":"text"}],"isError":false,"structuredContent":{"a":2,"b":1}})"},
        {R"({"ok":"false","n":2.0})",
         R"({"content":[{"text":"{\"n\":2.0,\"ok\":\"false\"}","type":"text"}],"isError":false,"structuredContent":{"n":2.0,"ok":"false"}})"},
        {R"({"mcpToolResult":{"content":[{"type":"image"}],"extra":1},"ok":false})",
         R"({"content":[{"type":"image"}],"extra":1,"isError":false})"},
        {R"({"mcpToolResult":{"content":[]}})", R"({"content":[],"isError":false})"},
        {R"({"mcpToolResult":{}})", R"({"content":[],"isError":false})"},
        {R"({"mcpToolResult":{"isError":"yes","content":7}})", R"({"content":7,"isError":"yes"})"},
        {R"({"mcpToolResult":"s"})",
         R"({"content":[{"text":"{\"mcpToolResult\":\"s\"}","type":"text"}],"isError":false,"structuredContent":{"mcpToolResult":"s"}})"},
        {R"("é\n")", "{\"content\":[{\"text\":\"é\\n\",\"type\":\"text\"}],\"isError\":false}"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(json::to_text(tool_content(parse(c.reply))), c.result) << c.reply;
    }
    // A failed reply carries its error text in the same content shape, so a client reads both
    // outcomes the same way.
    EXPECT_EQ(json::to_text(tool_content(std::unexpected(std::string("boom")))),
              R"({"content":[{"text":"boom","type":"text"}],"isError":true})");
}

TEST(ReadOnly, Table) {
    // A listed tool name in params is enough whatever the method, as the "anything" row shows, and
    // tools/list needs no name. Whatever cannot be recognised, such as a numeric name, array
    // params or a message that is not an object, counts as not read-only.
    const std::vector<std::pair<const char*, bool>> cases = {
        {R"({"method":"tools/call","params":{"name":"list_notes"}})", true},
        {R"({"method":"tools/list"})", true},
        {R"({"method":"anything","params":{"name":"wait_for_children"}})", true},
        {R"({"method":"tools/call","params":{"name":"write_note"}})", false},
        {R"({"method":"ping"})", false},
        {R"({"method":"initialize"})", false},
        {R"({"method":"tools/call"})", false},
        {R"({"method":"tools/call","params":{"name":5}})", false},
        {R"({"method":"tools/call","params":[1]})", false},
        {"[]", false},
    };
    for (const auto& [message, expected] : cases) {
        EXPECT_EQ(read_only(parse(message)), expected) << message;
    }
}

class Initialize : public ::testing::Test {
  protected:
    // A preferences file that turns session naming off, so the instructions
    // hold only what the test asks for.
    void SetUp() override {
        std::filesystem::create_directories(prefs_.parent_path());
        pemu::test::write_file(prefs_, R"({"agentsNameSessions":false})");
    }
    // Must stay the first member: the ones below build their values from its path, and members are
    // initialised in order of declaration. Destruction runs the other way, so the directory
    // outlives the variables that point into it.
    pemu::test::TempDir home_{"pemu-mcp-init"};
    pemu::test::EnvVar home_var_{"HOME", home_.path().string()};
    pemu::test::EnvVar support_{"PEMUTAL_APP_SUPPORT", (home_.path() / "support").string()};
    // nullptr means the variable is absent, which differs from the empty value set in the
    // instructions test.
    pemu::test::EnvVar test_run_{"PEMUTAL_TEST_RUN_AVAILABLE", nullptr};
    std::filesystem::path prefs_ = proto::paths::prefs_file(home_.path());
};

TEST_F(Initialize, VersionIsEchoedOnlyWhenKnown) {
    // An unknown version, a number in place of a string and a missing field all fall back to
    // 2025-06-18; none of them is an error.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"protocolVersion":"2024-11-05"})", "2024-11-05"},
        {R"({"protocolVersion":"2025-03-26"})", "2025-03-26"},
        {R"({"protocolVersion":"2025-06-18"})", "2025-06-18"},
        {R"({"protocolVersion":"2023-01-01"})", "2025-06-18"},
        {R"({"protocolVersion":20241105})", "2025-06-18"},
        {"{}", "2025-06-18"},
    };
    for (const auto& [params, version] : cases) {
        // The parsed params are a temporary that lasts until the end of this statement, so
        // initialize has to finish with them before it returns.
        const json::Value result = initialize(parse(params).as_object());
        EXPECT_EQ(result.as_object().at("protocolVersion").as_string(), version) << params;
        EXPECT_EQ(json::to_text(result.as_object().at("capabilities")), R"({"tools":{}})");
        EXPECT_EQ(json::to_text(result.as_object().at("serverInfo")),
                  R"({"name":"pemutal","version":"0.1.0"})");
    }
}

TEST_F(Initialize, InstructionsAreReadAfreshOnEveryCall) {
    // Runs initialize anew each time, so text cached from an earlier call would fail the
    // comparisons below.
    auto instructions = [] { return initialize({}).as_object().at("instructions").as_string(); };
    const std::string base = instructions();
    // The exact byte count guards the middle of the text, which the prefix and suffix checks do
    // not see. Any change of wording has to update this number.
    EXPECT_EQ(base.size(), 1655u);
    EXPECT_TRUE(base.starts_with("This session runs INSIDE Pemu, a desktop orchestrator"));
    EXPECT_TRUE(base.ends_with("never resend under a new identity."));
    {
        // Set but empty already counts as available. The closing brace ends the setting, so the
        // naming checks below start from the plain text again.
        pemu::test::EnvVar empty("PEMUTAL_TEST_RUN_AVAILABLE", "");
        EXPECT_EQ(instructions(),
                  base +
                      " To test a web feature, use test_run with a preview URL from "
                      "get_artifacts.");
    }
    pemu::test::write_file(prefs_, R"({"agentsNameSessions":true})");
    const std::string named = instructions();
    // The naming paragraph directly follows base, which also shows that the test_run sentence is
    // gone.
    EXPECT_TRUE(named.starts_with(base + "\n\nName this session: while handling"));
    EXPECT_TRUE(named.ends_with("If it fails, carry on."));
    pemu::test::write_file(prefs_, R"({"agentsNameSessions":false})");
    EXPECT_EQ(instructions(), base);
}

}  // namespace
}  // namespace pemu::mcp
