// list_actions and perform_action: the compact rows an agent reads, and the
// two tools against the real daemon with a stand-in desktop app that
// publishes actions and echoes the args it is asked to run with.

#include "pemu/mcp/app_action_tools.hpp"

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "live_daemon.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/line_client.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/command.hpp"

namespace pemu::mcp {
namespace app_action_tools_test {
namespace {

using namespace std::chrono_literals;

// Checks how app actions are shortened for an agent to read, and how list_actions and
// perform_action behave against a running daemon. One catalog feeds both halves: the CompactAction
// test reads single specs from it, and StandInApp publishes it over the daemon's socket as a
// desktop app would. The app has to be constructed before a call that needs its actions. An action
// that is let through waits for the app's reply, so the call and answer_next run on different
// threads. The last test sends the same kinds of call through a node client and the pemutal-mcp
// binary.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

// Takes the result of find directly: a missing member or one that is not a string gives an empty
// string, so a comparison fails readably instead of following a null pointer.
std::string text_of(const json::Value* value) {
    const std::string* text = value != nullptr ? value->if_string() : nullptr;
    return text != nullptr ? *text : std::string();
}

// Builds a JSON array of numbered strings, with a comma before each but the first: values(3) gives
// ["v1","v2","v3"], and values(0) gives [].
std::string values(int n) {
    std::string out = "[";
    for (int i = 1; i <= n; ++i) out += (i > 1 ? ",\"v" : "\"v") + std::to_string(i) + "\"";
    return out + "]";
}

// The entries are picked for the rules they exercise: theme has 20 values and is cut, font has 12
// and is not, split-pane-right repeats its title as description, and quit-app has no properties.
// Tests also rely on there being five entries and on theme being second.
const std::string catalog = R"([
  {"name":"split-pane-right","title":"Split Right","category":"Panes","description":"Split Right",
   "args":{"type":"object","properties":{"ratio":{"type":"number"}}}},
  {"name":"theme","title":"Theme","description":"Change the colours.",
   "args":{"type":"object","properties":{"name":{"type":"string","description":"old","enum":)" + values(20) + R"(}}}},
  {"name":"font","title":"Font","args":{"type":"object","properties":{"size":{"enum":)" + values(12) + R"(}}}},
  {"name":"close-session","title":"Close Session","risk":"destructive",
   "args":{"type":"object","required":["session_id"],"properties":{"session_id":{"type":"string"}}}},
  {"name":"quit-app","title":"Quit","risk":"destructive","args":{"type":"object"}}
])";

proto::AppActionSpec spec(std::string_view name) {
    const json::Value list = parsed(catalog);
    for (const json::Value& entry : *list.if_array()) {
        auto read = record::read_value<proto::AppActionSpec>(entry);
        // An entry that cannot be read as a spec is passed over, so it ends in the failure below,
        // as an unknown name does.
        if (read && read->name == name) return *read;
    }
    ADD_FAILURE() << "no " << name;
    return {};
}

TEST(CompactAction, LongEnumerationsAreCutToExamplesOnlyWhenAsked) {
    const json::Object cut = actions::compact(spec("theme"), true);
    const json::Value* name = cut.find("args")->find("properties")->find("name");
    // The first six of the 20 values stay as examples in place of the enum, and the count with the
    // query that brings them all back takes the place of the old description.
    EXPECT_EQ(*name, parsed(R"({"type":"string","examples":["v1","v2","v3","v4","v5","v6"],
        "description":"one of 20 values; list_actions {\"query\":\"theme\"} lists them all"})"));
    EXPECT_EQ(text_of(cut.find("description")), "Change the colours.");
    EXPECT_EQ(*actions::compact(spec("theme"), false).find("args"), spec("theme").args);
    // Twelve values stay as they are.
    EXPECT_EQ(*actions::compact(spec("font"), true).find("args"), spec("font").args);

    // A description that repeats the title, and a schema without
    // properties, are left out; destructive ones say so.
    EXPECT_EQ(json::Value(actions::compact(spec("split-pane-right"), true)),
              parsed(R"({"name":"split-pane-right","title":"Split Right",
                "args":{"type":"object","properties":{"ratio":{"type":"number"}}}})"));
    // The spec's risk of "destructive" is shown as a plain boolean member.
    EXPECT_EQ(json::Value(actions::compact(spec("quit-app"), true)),
              parsed(R"({"destructive":true,"name":"quit-app","title":"Quit"})"));
}

// A desktop app in miniature over the daemon's socket: publishes the
// catalog and answers each request with its own args.
class StandInApp {
public:
    // Re-writing the parsed catalog removes its line breaks, which would otherwise split the
    // message, as each message is one line. Reading the reply here means the actions are
    // registered once the constructor returns, and that the next line read is a request.
    explicit StandInApp(const std::string& socket) : line_(socket) {
        send(R"({"id":1,"method":"app.actions.publish","params":{"actions":)" + json::to_text(parsed(catalog)) +
             "}}");
        EXPECT_NE(read_line().find("\"registered\":5"), std::string::npos);
    }
    // Blocks until the daemon sends a request, answers it, and returns its params so that a test
    // can check who asked and with what timeout.
    json::Value answer_next() {
        const json::Value event = parsed(read_line());
        const json::Value* params = event.find("params");
        if (params == nullptr) return json::Value();
        // The requestId is copied back to tie the reply to its request, and the args come back as
        // the result, so a caller can recognise its own arguments.
        send(R"({"id":2,"method":"app.reply","params":{"requestId":)" + json::to_text(*params->find("requestId")) +
             R"(,"result":)" + json::to_text(*params->find("args")) + "}}");
        // Takes the daemon's answer to the reply off the connection; left there, it would be read
        // as the next request.
        read_line();
        return *params;
    }

private:
    void send(const std::string& line) { line_.send_line(line); }
    std::string read_line() { return line_.read_line(); }

    pemu::test::LineClient line_;
};

class AppActionTools : public LiveDaemon {};

TEST_F(AppActionTools, ListingFollowsTheWindowAndTheQuery) {
    // Having no window is a normal answer with an empty list and a note, not an error.
    auto none = actions::list_actions(bridge(), parsed("{}"));
    ASSERT_TRUE(none) << none.error();
    EXPECT_EQ(*none, parsed(R"({"actions":[],"connected":false,
        "note":"No Pemu window is connected, so no app actions can run now."})"));

    // Nothing calls answer_next in this test, so the listings must come from what was published,
    // without asking the app.
    StandInApp app(socket_);
    auto all = actions::list_actions(bridge(), parsed("{}"));
    ASSERT_TRUE(all) << all.error();
    ASSERT_EQ(all->find("actions")->if_array()->size(), 5U);
    // The second action is theme, so the listing keeps the catalog's order, and without a query
    // its long enumeration is cut.
    EXPECT_NE(all->find("actions")->if_array()->at(1).find("args")->find("properties")->find("name")->find("examples"),
              nullptr);

    // The exact name brings the whole enumeration back.
    auto theme = actions::list_actions(bridge(), parsed(R"({"query":"THEME"})"));
    ASSERT_TRUE(theme) << theme.error();
    ASSERT_EQ(theme->find("actions")->if_array()->size(), 1U);
    EXPECT_EQ(theme->find("actions")->if_array()->at(0).find("args")->find("properties")->find("name")->find("enum")
                  ->if_array()->size(),
              20U);
    // Titles and categories match in lower case.
    for (const auto& [query, first] : {std::pair{"panes", "split-pane-right"}, std::pair{"quit", "quit-app"}}) {
        auto found = actions::list_actions(bridge(), parsed(std::string(R"({"query":")") + query + "\"}"));
        ASSERT_TRUE(found) << found.error();
        ASSERT_EQ(found->find("actions")->if_array()->size(), 1U) << query;
        EXPECT_EQ(text_of(found->find("actions")->if_array()->at(0).find("name")), first);
    }
}

TEST_F(AppActionTools, PerformingKeepsDestructiveActionsBehindThePolicy) {
    const std::string caller = spawn_shell();
    // Started with the caller as its parent, which makes it a session the caller may release.
    const std::string child = spawn_shell(caller);
    // An app of an earlier test has gone once the daemon has seen its
    // connection end.
    ASSERT_TRUE(pemu::test::eventually([] {
        auto list = actions::app_actions(bridge());
        return list && !list->connected;
    }));
    // Needs the wait above: with an older app still connected, the call would not be refused for
    // this reason.
    EXPECT_EQ(actions::perform_action(bridge(caller), parsed(R"({"action":"theme"})")).error(),
              "app_not_connected: no Pemu window is connected, so app actions cannot run now");

    StandInApp app(socket_);
    // No answer_next runs during these calls, so each refusal has to come without the app's help.
    // An empty session_id is treated as not given, and the caller's own id is refused by the rule
    // of release_agent. Action names must match exactly: "Theme" is unknown here, although the
    // query "THEME" found it in the listing.
    const struct {
        std::string arguments;
        std::string refusal;
    } refused[] = {
        {R"({"action":"quit-app"})",
         "quit-app closes or removes something for the whole window, so it is reserved for the person; ask them to "
         "do it"},
        {R"({"action":"close-session","args":{"session_id":)" + json::to_text(json::Value(caller)) + "}}",
         "release_agent cannot terminate its caller"},
        {R"({"action":"close-session","args":{"session_id":""}})",
         "close-session is destructive: pass args.session_id, a session you may manage (the same rule as "
         "release_agent)"},
        {R"({"action":"Theme"})", R"(unknown_action: the app has no action "Theme"; call list_actions)"},
    };
    for (const auto& r : refused) {
        auto answer = actions::perform_action(bridge(caller), parsed(r.arguments));
        // Stops the test if a call succeeds, because error() is valid only on a failed answer.
        ASSERT_FALSE(answer) << r.arguments;
        EXPECT_EQ(answer.error(), r.refusal);
    }
    // A caller that is no live session runs nothing.
    EXPECT_FALSE(actions::perform_action(bridge("no-such-session"), parsed(R"({"action":"theme"})")));

    // A safe action, and a destructive one on a child the caller may
    // release: the app hears the caller as actor.
    auto safe = std::async(std::launch::async, [&] {
        return actions::perform_action(bridge(caller), parsed(R"({"action":"split-pane-right","args":{"ratio":0.3}})"));
    });
    // This thread has to play the app while the other one waits in perform_action; a direct call
    // would wait for a reply nobody could send.
    const json::Value request = app.answer_next();
    EXPECT_EQ(text_of(request.find("actor")), caller);
    EXPECT_EQ(request.find("timeoutMs")->as_number().u64(), 10000U);
    auto done = safe.get();
    ASSERT_TRUE(done) << done.error();
    // The result is the ratio sent above, so the args reached the app and its reply found the way
    // back unchanged.
    EXPECT_EQ(*done, parsed(R"({"action":"split-pane-right","ok":true,"result":{"ratio":0.3}})"));

    const std::string close = R"({"action":"close-session","args":{"session_id":)" + json::to_text(json::Value(child)) + "}}";
    auto destructive = std::async(std::launch::async, [&] { return actions::perform_action(bridge(caller), parsed(close)); });
    // A destructive action is given 30000 where split-pane-right had 10000.
    EXPECT_EQ(app.answer_next().find("timeoutMs")->as_number().u64(), 30000U);
    ASSERT_TRUE(destructive.get());
}

// Through the official MCP client, as an agent in its session calls the
// two tools: the listing it reads, the refusals it meets and a safe
// action's answer.
TEST_F(AppActionTools, TheOfficialClientListsAndPerforms) {
    namespace fs = std::filesystem;
    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    ASSERT_TRUE(fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
        << "the MCP TypeScript SDK is missing from " << interop << ": run scripts/setup";
    const std::string caller = spawn_shell();
    ASSERT_FALSE(caller.empty());
    StandInApp app(socket_);
    // The answers are checked by position further down: 0 and 1 are the listings, 2 and 3 the
    // refusals and 4 the action that runs.
    const std::string calls =
        R"([{"name":"list_actions","arguments":{}},)"
        R"({"name":"list_actions","arguments":{"query":"theme"}},)"
        R"({"name":"perform_action","arguments":{"action":"quit-app"}},)"
        R"({"name":"perform_action","arguments":{"action":"close-session","args":{"session_id":)" +
        json::to_text(json::Value(caller)) + R"(}}},)"
        R"({"name":"perform_action","arguments":{"action":"split-pane-right","args":{"ratio":0.3}}}])";
    // Only the safe action reaches the app.
    auto answered = std::async(std::launch::async, [&] { return app.answer_next(); });
    auto quote = [](const std::string& text) {
        std::string out = "'";
        // Inside single quotes the shell has no escape, so each quote closes the string, adds an
        // escaped quote and opens it again: it's becomes 'it'\''s'.
        for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return out + "'";
    };
    const pemu::test::SplitRun run = pemu::test::run_shell_split(
        "cd " + quote(interop.string()) + " && env PEMUTAL_SOCKET=" + quote(socket_) +
        " PEMUTAL_SESSION_ID=" + quote(caller) + " node call_tools.mjs " +
        quote(pemu::test::binary_dir() + "/bin/pemutal-mcp") + " " + quote(calls));
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    std::vector<json::Value> answers;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) answers.push_back(parsed(line));
    // Guards the fixed indexes used from here on.
    ASSERT_EQ(answers.size(), 5U) << run.out;

    // The theme's 20 names: six examples in the listing, all of them when asked by name.
    auto theme_name = [&](const json::Value& answer) -> json::Value {
        EXPECT_FALSE(answer.find("isError")->as_bool()) << json::to_text(answer);
        // The tool's reply is JSON held as text within the client's line, so it needs parsing
        // again. The value found is returned as a copy, since reply ends with the lambda.
        const json::Value reply = parsed(answer.find("text")->as_string());
        for (const json::Value& action : *reply.find("actions")->if_array()) {
            if (text_of(action.find("name")) == "theme") return *action.find("args")->find("properties")->find("name");
        }
        ADD_FAILURE() << "no theme in " << json::to_text(reply);
        return json::Value();
    };
    const json::Value listed = theme_name(answers[0]);
    ASSERT_NE(listed.find("examples"), nullptr) << json::to_text(listed);
    EXPECT_EQ(listed.find("examples")->if_array()->size(), 6U);
    // Examples replace the enum rather than join it, so an agent does not take six values for the
    // full set.
    EXPECT_EQ(listed.find("enum"), nullptr);
    const json::Value asked = theme_name(answers[1]);
    ASSERT_NE(asked.find("enum"), nullptr) << json::to_text(asked);
    EXPECT_EQ(asked.find("enum")->if_array()->size(), 20U);

    const struct {
        std::size_t at;
        const char* text;
    } refusals[] = {
        {2, "quit-app closes or removes something for the whole window, so it is reserved for the person; ask them "
            "to do it"},
        {3, "release_agent cannot terminate its caller"},
    };
    for (const auto& r : refusals) {
        EXPECT_TRUE(answers[r.at].find("isError")->as_bool()) << json::to_text(answers[r.at]);
        EXPECT_EQ(text_of(answers[r.at].find("text")), r.text);
    }

    EXPECT_FALSE(answers[4].find("isError")->as_bool()) << json::to_text(answers[4]);
    EXPECT_EQ(parsed(answers[4].find("text")->as_string()),
              parsed(R"({"action":"split-pane-right","ok":true,"result":{"ratio":0.3}})"));
    const json::Value request = answered.get();
    // Only the first request is taken, so had a refused call reached the app before this one, its
    // name would show here.
    EXPECT_EQ(text_of(request.find("action")), "split-pane-right");
    EXPECT_EQ(text_of(request.find("actor")), caller);
}

}  // namespace
}  // namespace app_action_tools_test
}  // namespace pemu::mcp
