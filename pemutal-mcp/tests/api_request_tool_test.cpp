// The open_api_request tool: how arguments become a draft, and the draft's
// way through the real daemon to a subscriber standing in for the app.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "live_daemon.hpp"
#include "pemu/json/json.hpp"
#include "pemu/mcp/api.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"

namespace pemu::mcp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Checks how the arguments of open_api_request become a draft, and what the caller and a
// subscriber then receive. The ApiRequestDraft tests run in process: draft_text yields either the
// written draft or an "error: " line, and each table row compares that text exactly. The
// ApiRequestTool tests send calls through a Bridge to a running daemon, while published listens on
// a connection of its own and starts the calls only once it is subscribed. The last test takes the
// same path from a node client that launches the pemutal-mcp binary. Text that is not JSON records
// a failure in parsed and comes back as a default value, so a test carries on to its own checks.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? std::move(*value) : json::Value();
}

// The draft as the daemon and the app receive it.
std::string draft_text(std::string_view arguments) {
    auto draft = api::api_request_draft(parsed(arguments));
    if (!draft) return "error: " + draft.error();
    return record::write_text(*draft);
}

// The comparison is on text, so member order counts too: write_text puts method and url first and
// autoSend last, while the json::to_text output further down has its keys sorted.
TEST(ApiRequestDraft, ArgumentsBecomeTheDraft) {
    struct Case {
        const char* arguments;
        const char* draft;
    };
    // Optional arguments of the wrong type are dropped, not refused: method 7 gives GET, auto_send
    // "yes" gives false and name 3 vanishes. A null for headers or variables counts as absent, but
    // a null for json is a real body, "null". An environment name without variables leaves no
    // environment in the draft, while an empty variables object does make one.
    const std::vector<Case> cases = {
        // Trimmed url, no method means GET; no headers, body or environment.
        {R"({"url":"  http://localhost:3000/api/health \n"})",
         R"({"method":"GET","url":"http://localhost:3000/api/health","autoSend":false})"},
        {R"({"url":"u","method":" post ","auto_send":true})", R"({"method":"POST","url":"u","autoSend":true})"},
        {R"({"url":"u","method":7,"auto_send":"yes","name":3})", R"({"method":"GET","url":"u","autoSend":false})"},
        // Headers in name order; numbers and booleans as their JSON text.
        {R"({"url":"u","headers":{"X-B":"b","X-A":8080,"X-C":true}})",
         R"({"method":"GET","url":"u","headers":[{"name":"X-A","value":"8080"},{"name":"X-B","value":"b"},)"
         R"({"name":"X-C","value":"true"}],"autoSend":false})"},
        {R"({"url":"u","headers":null,"variables":null,"environment":"Staging"})",
         R"({"method":"GET","url":"u","autoSend":false})"},
        // A JSON body is indented with its keys in order, and its
        // Content-Type follows the given headers.
        {R"({"url":"u","headers":{"Z":"1"},"json":{"b":1,"a":[true],"c":{},"d":[]}})",
         R"({"method":"GET","url":"u","headers":[{"name":"Z","value":"1"},)"
         R"({"name":"Content-Type","value":"application/json"}],)"
         R"("body":"{\n  \"a\": [\n    true\n  ],\n  \"b\": 1,\n  \"c\": {},\n  \"d\": []\n}","autoSend":false})"},
        {R"({"url":"u","headers":{"content-type":"text/x"},"json":"hi"})",
         R"({"method":"GET","url":"u","headers":[{"name":"content-type","value":"text/x"}],)"
         R"("body":"\"hi\"","autoSend":false})"},
        {R"({"url":"u","json":null})",
         R"({"method":"GET","url":"u","headers":[{"name":"Content-Type","value":"application/json"}],)"
         R"("body":"null","autoSend":false})"},
        {R"({"url":"u","body":""})", R"({"method":"GET","url":"u","body":"","autoSend":false})"},
        // Only the exact secret names mark variables; the environment is
        // named when it is a string.
        {R"({"url":"u","variables":{"token":"t","host":"h:1","port":80},"secrets":["token","missing",5,"Host"],)"
         R"("environment":"Dev","name":"Health"})",
         R"({"method":"GET","url":"u","name":"Health","environment":{"name":"Dev","variables":[)"
         R"({"name":"host","value":"h:1","secret":false},{"name":"port","value":"80","secret":false},)"
         R"({"name":"token","value":"t","secret":true}]},"autoSend":false})"},
        {R"({"url":"u","variables":{},"secrets":"token","environment":1})",
         R"({"method":"GET","url":"u","environment":{"variables":[]},"autoSend":false})"},
    };
    // The rows have no names, so the arguments are printed to tell which one failed; EXPECT lets
    // the remaining rows run.
    for (const Case& c : cases) EXPECT_EQ(draft_text(c.arguments), c.draft) << c.arguments;
}

// Rows with two faults fix the order of the checks: url comes before headers, and headers before
// the clash of body and json. That clash goes by the presence of the keys, so a null on either
// side still counts. A blank method is not the same as a missing one: it is refused instead of
// becoming GET.
TEST(ApiRequestDraft, TheFirstFaultIsTheAnswer) {
    struct Case {
        const char* arguments;
        const char* error;
    };
    const std::vector<Case> cases = {
        {R"({})", "missing required argument: url"},
        {R"({"url":" \u3000\t"})", "missing required argument: url"},
        {R"({"url":5,"headers":3})", "missing required argument: url"},
        {R"({"url":"u","headers":[]})", "headers must be an object of name: value"},
        {R"({"url":"u","headers":{"A":"1","B":null}})", "header B must be a string"},
        {R"({"url":"u","headers":{"A":{}},"body":1,"json":1})", "header A must be a string"},
        {R"({"url":"u","body":"x","json":null})", "pass either body or json, not both"},
        {R"({"url":"u","body":null,"json":{}})", "pass either body or json, not both"},
        {R"({"url":"u","body":{"a":1}})", "body must be a string; use json for a JSON value"},
        {R"({"url":"u","variables":"a=b"})", "variables must be an object of name: value"},
        {R"({"url":"u","variables":{"ok":"1","list":[1]}})", "variable list must be a string"},
        // The draft's own check, by the same sentences the daemon answers.
        {R"({"url":"u","method":"trace"})", "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"},
        {R"({"url":"u","method":"  "})", "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"},
        {R"({"url":"ftp://host/file"})", "url must be http or https"},
        {R"({"url":"u","headers":{"X Token":"t"}})", "header name \"X Token\" is invalid"},
        {R"({"url":"u","variables":{"api key":"k"}})", "variable name \"api key\" is invalid"},
        {R"({"url":"u","variables":{},"environment":"  "})", "environment name is invalid"},
    };
    // The prefix is the one draft_text adds, so a draft that is wrongly accepted shows up as its
    // JSON text against the expected error.
    for (const Case& c : cases) EXPECT_EQ(draft_text(c.arguments), std::string("error: ") + c.error) << c.arguments;

    // A JSON body is measured after it is written out.
    const std::string fits(1048576 - 2, 'x');
    // The two quotes around the string bring 1048574 letters to exactly 1048576 bytes, which is
    // still accepted; one more letter makes 1048577 and is refused. Comparing six characters keeps
    // a failure from printing the whole megabyte.
    EXPECT_NE(draft_text(R"({"url":"u","json":")" + fits + "\"}").substr(0, 6), "error:");
    EXPECT_EQ(draft_text(R"({"url":"u","json":")" + fits + "x\"}"), "error: body is larger than 1 MiB");
}

class ApiRequestTool : public LiveDaemon {
  protected:
    // Runs `act` once subscribed to "session.api_request", then gathers
    // the events until `expected` have come.
    std::vector<json::Value> published(const std::function<void()>& act, std::size_t expected) {
        // The listener names no calling session; only the bridges that make the tool calls do.
        auto client = bridge().connect(10s);
        // ASSERT cannot be used in a function that returns a value, so the early return below
        // guards the use of client. The streamed error is evaluated only when the check fails.
        EXPECT_TRUE(client) << client.error().describe();
        std::vector<json::Value> events;
        if (!client) return events;
        auto waited = client->subscribe_observing(
            json::Object{{"kinds", json::Array{"session.api_request"}}}, platform::Clock::now() + 60s,
            [&](const proto::ControlMessage::Event* event) -> ControlResult<bool> {
                // A null event is the signal that the subscription stands. Running act any earlier
                // could let its events go by before anyone listens.
                if (event == nullptr) {
                    act();
                } else {
                    EXPECT_EQ(event->event, "session.api_request");
                    events.push_back(event->params);
                }
                // Returning true keeps waiting. With two expected, the sizes seen are 0 after act,
                // 1 after the first event and 2 after the second, which ends the wait.
                return events.size() < expected;
            });
        // A failed wait still returns what was gathered, so callers must check the size before
        // they index.
        EXPECT_TRUE(waited) << waited.error().describe();
        return events;
    }
};

TEST_F(ApiRequestTool, TheCallersTabGetsTheDraftAndOnlyAGetIsSentAtOnce) {
    const std::string caller = spawn_shell();
    ASSERT_FALSE(caller.empty());
    const Bridge b = bridge(caller);
    json::Value get_reply, post_reply;
    const std::vector<json::Value> events = published(
        [&] {
            auto get = b.call("open_api_request", parsed(R"({"url":"http://localhost:3000/api/health","auto_send":true})"));
            // ASSERT leaves only this lambda, not the test: the second call is then skipped and
            // published goes on waiting for events.
            ASSERT_TRUE(get) << get.error();
            get_reply = *get;
            auto post = b.call("open_api_request",
                               parsed(R"({"method":"POST","url":"http://{{host}}/items","auto_send":true,)"
                                      R"("headers":{"Authorization":"Bearer {{token}}"},"body":"a=1",)"
                                      R"("variables":{"host":"localhost:3000","token":"s3"},"secrets":["token"]})"));
            ASSERT_TRUE(post) << post.error();
            post_reply = *post;
        },
        2);
    // The id in its JSON form, quotes included, so that it can be spliced into the expected texts.
    const std::string id = json::to_text(json::Value(caller));
    EXPECT_EQ(json::to_text(get_reply),
              R"({"auto_send":true,"method":"GET","note":"Opened in your session's API tab and sent; )"
              R"(the person sees the response there.","opened":true,"session_id":)" + id + "}");
    // The reply's auto_send tells what will happen, not what was asked: both calls passed true,
    // yet the POST answers false and its note leaves the sending to the person.
    EXPECT_EQ(json::to_text(post_reply),
              R"({"auto_send":false,"method":"POST","note":"Opened in your session's API tab. )"
              R"(The person presses Send to run it.","opened":true,"session_id":)" + id + "}");

    // The app reads the draft as written, the POST still asking to be sent
    // at once; the daemon tells the app who asked.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(json::to_text(events[0]),
              R"({"actor":)" + id + R"(,"request":{"autoSend":true,"method":"GET","url":"http://localhost:3000/api/health"},)"
              R"("sessionID":)" + id + "}");
    // The placeholders travel unexpanded in the url and the header, with their values beside them
    // in the environment. It has no name member because the call gave none, and the secret mark
    // leaves the value in place.
    EXPECT_EQ(json::to_text(events[1]),
              R"({"actor":)" + id + R"(,"request":{"autoSend":true,"body":"a=1","environment":{"variables":[)"
              R"({"name":"host","secret":false,"value":"localhost:3000"},{"name":"token","secret":true,"value":"s3"}]},)"
              R"("headers":[{"name":"Authorization","value":"Bearer {{token}}"}],"method":"POST",)"
              R"("url":"http://{{host}}/items"},"sessionID":)" + id + "}");
}

TEST_F(ApiRequestTool, ArgumentsComeBeforeTheCallerAndACallerMustBeLive) {
    const std::string ended = spawn_shell();
    ASSERT_FALSE(ended.empty());
    // Archiving gives a session the daemon has known but that has ended, which is answered
    // differently from an id it never knew.
    ok("session.archive", "{\"sessionID\":" + json::to_text(json::Value(ended)) + "}");
    struct Case {
        std::optional<std::string> caller;
        const char* arguments;
        std::string error;
    };
    // The first three rows pair a faulty argument with a missing or unknown caller, and the
    // argument's fault is the one reported. TRACE gets another sentence here than from
    // api_request_draft, so a check ahead of the draft has answered. The last three rows have good
    // arguments and show the caller's own faults.
    const std::vector<Case> cases = {
        {std::nullopt, R"({"url":" "})", "missing required argument: url"},
        {"s_nobody", R"({"url":"u","method":"TRACE"})", "arguments.method is not a supported value"},
        {"s_nobody", R"({"url":"u","method":"PUT","headers":{"A":[]}})", "header A must be a string"},
        {std::nullopt, R"({"url":"u"})", "MCP writes require PEMUTAL_SESSION_ID and must run inside a live Pemu session"},
        {"s_nobody", R"({"url":"u"})", "MCP writes are disabled because calling session s_nobody is not live"},
        {ended, R"({"url":"u"})", "MCP writes are disabled because calling session " + ended + " is no longer live"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments);
        auto answer = bridge(c.caller).call("open_api_request", parsed(c.arguments));
        // Must stop the test on success, since error() below may be read only from a failed
        // answer.
        ASSERT_FALSE(answer) << json::to_text(*answer);
        EXPECT_EQ(answer.error(), c.error);
    }
}

// Through the official MCP client, as an agent in its session calls it.
TEST_F(ApiRequestTool, TheOfficialClientOpensAJsonRequest) {
    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    // A missing SDK fails the test instead of skipping it, and the message says how to install it.
    ASSERT_TRUE(fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
        << "the MCP TypeScript SDK is missing from " << interop << ": run scripts/setup";
    const std::string caller = spawn_shell();
    ASSERT_FALSE(caller.empty());
    // The second call differs from the first only by its body, which clashes with json, so just
    // one event is expected below.
    const std::string calls =
        R"([{"name":"open_api_request","arguments":{"url":"http://{{host}}/a","json":{"a":1}}},)"
        R"({"name":"open_api_request","arguments":{"url":"http://{{host}}/a","json":{"a":1},"body":"a"}}])";
    pemu::test::SplitRun run;
    const std::vector<json::Value> events = published(
        [&] {
            // The environment ties the client to this fixture's daemon and to the caller's
            // session. The calls go as one quoted argument because their JSON is full of quotes
            // and braces the shell would otherwise interpret.
            run = pemu::test::run_shell_split("cd " + shell_quote(interop.string()) + " && env PEMUTAL_SOCKET=" +
                                              shell_quote(socket_) + " PEMUTAL_SESSION_ID=" + shell_quote(caller) +
                                              " node call_tools.mjs " +
                                              shell_quote(pemu::test::binary_dir() + "/bin/pemutal-mcp") + " " +
                                              shell_quote(calls));
        },
        1);
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    // The client prints one line of JSON per call, in the order of the calls.
    std::istringstream lines(run.out);
    std::string opened, refused;
    std::getline(lines, opened);
    std::getline(lines, refused);
    const json::Value first = parsed(opened);
    ASSERT_EQ(first.find("isError")->as_bool(), false) << opened;
    // A successful answer carries its reply as JSON inside the text member, so it is parsed a
    // second time; a refusal's text is a plain sentence.
    const json::Value reply = parsed(first.find("text")->as_string());
    EXPECT_EQ(reply.find("note")->as_string(), "Opened in your session's API tab. The person presses Send to run it.");
    EXPECT_EQ(*reply.find("opened"), json::Value(true));
    EXPECT_EQ(json::to_text(parsed(refused)),
              R"({"isError":true,"name":"open_api_request","text":"pass either body or json, not both"})");

    ASSERT_EQ(events.size(), 1u);
    const json::Value* request = events[0].find("request");
    ASSERT_NE(request, nullptr);
    EXPECT_EQ(json::to_text(*request->find("headers")), R"([{"name":"Content-Type","value":"application/json"}])");
    // The body arrives as a string already laid out with two-space indents, not as a JSON object.
    EXPECT_EQ(request->find("body")->as_string(), "{\n  \"a\": 1\n}");
}

}  // namespace
}  // namespace pemu::mcp
