// `pemutal actions` and `pemutal do`: the signature and argument rules on
// their own, and the real program against the real daemon with a stand-in
// desktop app that publishes actions and echoes what it is asked to run.

#include <chrono>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pemu/json/json.hpp"
#include "pemu/pemutal/api.hpp"
#include "pemu/test/line_client.hpp"
#include "pemutal_run.hpp"

namespace pemu::pemutal {
namespace app_actions_command_test {

using namespace std::chrono_literals;

// Checks app actions from the words typed to the answer printed. The first two tests call the
// signature and argument functions directly with tables of cases. The others start a daemon and a
// small app that answers over one connection, and run the program on a second thread while the
// test thread plays the app. Each run that reaches the app must be paired with one answer_next
// before its result is fetched. The daemon numbers requests in order, so the expected requestId
// values depend on how many runs came before.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

TEST(ActionSignature, NamesInByteOrderWithOptionalOnesMarked) {
    // Names come from properties and the "?" from their absence in required, so b before a with
    // only b required gives "a?, b". An entry in required that is not a string, such as the 3, is
    // passed over. Properties that are not an object, or args that are not one, give an empty
    // signature instead of an error.
    const struct {
        const char* args;
        const char* signature;
    } cases[] = {
        {R"({"properties":{"b":{},"a":{}},"required":["b"]})", "a?, b"},
        {R"({"properties":{"ratio":{"type":"number"}}})", "ratio?"},
        {R"({"properties":{"x":{}},"required":["x",3]})", "x"},
        {R"({"properties":{}})", ""},
        {R"({"type":"object"})", ""},
        {R"({"properties":[1]})", ""},
        {"[]", ""},
    };
    for (const auto& c : cases) {
        proto::AppActionSpec action;
        action.args = parsed(c.args);
        EXPECT_EQ(api::signature(action), c.signature) << c.args;
    }
}

TEST(DoArguments, AssignmentsOverrideTheBaseAndValuesAreJsonWhenTheyParse) {
    // A word is split at its first "=", so "k=1=2" gives the key k and the text "1=2", which is
    // not JSON, and "=5" gives an empty key. An empty value stays an empty string, and " 2 "
    // parses as the number 2. In the fifth row the first --args supplies the base, and the second
    // one's value, b=1, is skipped rather than read as an assignment. A repeated key keeps its
    // last value, and unknown flags are ignored.
    const struct {
        std::vector<std::string> words;
        const char* args;
    } cases[] = {
        {{"x", "a=1", "b=true", "c=hello", "d=[1,2]", "e="}, R"({"a":1,"b":true,"c":"hello","d":[1,2],"e":""})"},
        {{"x", "k=1=2", "=5"}, R"({"":5,"k":"1=2"})"},
        {{"x", "--args", R"({"a":1,"b":2})", "a=3"}, R"({"a":3,"b":2})"},
        {{"x", "--args"}, "{}"},
        {{"x", "--args", R"({"a":1})", "--args", "b=1", "c= 2 "}, R"({"a":1,"c":2})"},
        {{"x", "--verbose", "a=1", "a=2", "--json"}, R"({"a":2})"},
    };
    for (const auto& c : cases) {
        // The words start at the action name; "do" itself is not among them.
        auto params = api::perform_params(c.words);
        ASSERT_TRUE(params.has_value()) << c.args << ": " << params.error().message;
        // Both sides are compared as JSON values, so the spacing of the table's text does not
        // matter.
        EXPECT_EQ(json::Value(*params), json::Value(json::Object{{"action", json::Value("x")}, {"args", parsed(c.args)}}));
    }
    // The action has to be the first word, so a flag in front of it yields the usage text and is
    // not skipped. "[1]" is valid JSON but no object, and gets the same message as the broken "{".
    const struct {
        std::vector<std::string> words;
        const char* message;
    } refused[] = {
        {{}, "usage: pemutal do ACTION [KEY=VALUE ...] [--args JSON]"},
        {{"--json", "x"}, "usage: pemutal do ACTION [KEY=VALUE ...] [--args JSON]"},
        {{"x", "--args", "[1]"}, "--args must be a JSON object"},
        {{"x", "--args", "{"}, "--args must be a JSON object"},
        {{"x", "foo"}, R"(expected KEY=VALUE, got "foo")"},
    };
    for (const auto& r : refused) {
        auto params = api::perform_params(r.words);
        ASSERT_FALSE(params.has_value()) << r.message;
        EXPECT_EQ(params.error().message, r.message);
        EXPECT_EQ(params.error().code, 1);
    }
}

// A desktop app in miniature: publishes its actions, then answers every
// request by echoing its args, remembering what it was sent; "list-keys"
// answers with its key bindings.
class StandInApp {
public:
    // Returns only after the daemon has confirmed the registration, so a command run after this
    // point finds the actions in place.
    explicit StandInApp(const std::string& socket) : line_(socket) {
        // The four entries cover an optional argument, a required one, none at all, and both
        // ordinary and destructive risk. Adding one changes the registered count below and the
        // full listing in the daemon test.
        const std::string actions = json::to_text(parsed(R"([
          {"name":"split-pane-right","title":"Split Right","args":{"type":"object","properties":{"ratio":{"type":"number"}}}},
          {"name":"close-session","title":"Close Session","risk":"destructive",
           "args":{"type":"object","required":["session_id"],"properties":{"session_id":{"type":"string"}}}},
          {"name":"quit-app","title":"Quit Pemu","risk":"destructive","args":{}},
          {"name":"list-keys","title":"List Key Bindings","args":{"type":"object"}}])"));
        send(R"({"id":1,"method":"app.actions.publish","params":{"build":"t","actions":)" + actions + "}}");
        EXPECT_NE(read_line().find("\"registered\":4"), std::string::npos);
    }

    // Answers the next request with its own args; gives its params.
    json::Value answer_next() {
        // Blocks until the daemon forwards a request, so the command that causes it must already
        // be running on another thread.
        const json::Value event = parsed(read_line());
        const json::Value* params = event.find("params");
        // Gives back an empty value without replying, so that the caller's comparison fails
        // instead of a null pointer being followed below.
        if (params == nullptr) return json::Value();
        const bool keys = *params->find("action") == json::Value("list-keys");
        const std::string result = keys ? bindings : json::to_text(*params->find("args"));
        // The requestId is copied from the event, as it ties the reply to the waiting command. The
        // outer id belongs to this connection's own call and is the same for each reply.
        send(R"({"id":2,"method":"app.reply","params":{"requestId":)" +
             json::to_text(*params->find("requestId")) + R"(,"result":)" + result + "}}");
        // Consumes the daemon's response to the reply; left unread, it would be taken for the next
        // request.
        read_line();
        return *params;
    }

    // The three bindings differ in what the table must cope with: filled args, empty args, and no
    // args but a mode. Public because the JSON listing is compared with it.
    static constexpr const char* bindings =
        R"({"bindings":[{"action":"split-pane-right","args":{"ratio":0.5},"keys":"cmd+d","source":"init.lua:3"},)"
        R"({"action":"quit-app","args":{},"keys":"cmd+q","source":"built-in"},)"
        R"({"action":"resize-left","keys":"h","mode":"resize","source":"init.lua:9"}],)"
        R"("modes":[{"description":"Resize panes","exclusive":true,"name":"resize","source":"init.lua:8"}]})";

private:
    void send(const std::string& line) { line_.send_line(line); }
    std::string read_line() { return line_.read_line(); }

    // One connection carries the publishing, the incoming requests and the replies, which is why
    // the reads have to stay in step.
    pemu::test::LineClient line_;
};

TEST(AppActionCommands, AgainstTheDaemonWithAndWithoutTheApp) {
    const test::Daemon daemon;
    test::Cli cli = daemon.cli();

    // With no app the text form fails with status 4, while the JSON form succeeds and says so
    // through "connected", even when a filter is given.
    const auto none = cli.run({"actions"});
    EXPECT_EQ(none.status, 4);
    EXPECT_EQ(none.err, "pemutal: no Pemu app is connected, so there are no actions to run\n");
    const auto none_json = cli.run({"actions", "SPLIT", "--json"});
    EXPECT_EQ(none_json.status, 0) << none_json.err;
    EXPECT_EQ(parsed(none_json.out), parsed(R"({"actions":[],"connected":false})"));

    StandInApp app(daemon.socket().string());
    // The filter ignores case: "SPLIT" finds split-pane-right.
    const auto split = cli.run({"actions", "SPLIT"});
    EXPECT_EQ(split.status, 0) << split.err;
    EXPECT_EQ(split.out, "split-pane-right  Split Right  (ratio?)\n");
    const auto all = cli.run({"actions"});
    // Actions keep the order in which they were published. Names are padded to the widest, 16
    // characters here, plus two spaces; titles are not padded, and an action without arguments
    // shows no parentheses.
    EXPECT_EQ(all.out, "split-pane-right  Split Right  (ratio?)\n"
                       "close-session     Close Session  (session_id)  [destructive]\n"
                       "quit-app          Quit Pemu  [destructive]\n"
                       "list-keys         List Key Bindings\n");
    EXPECT_EQ(cli.run({"actions", "nothing-like-it"}).out, "");

    // A plain caller: no actor, the daemon's default wait.
    auto run = std::async(std::launch::async, [&] { return cli.run({"do", "split-pane-right", "ratio=0.5"}); });
    const json::Value request = app.answer_next();
    // The whole params are compared, which also proves that no actor key is sent for a plain
    // caller.
    EXPECT_EQ(request, parsed(R"({"action":"split-pane-right","args":{"ratio":0.5},"requestId":1,"timeoutMs":10000})"));
    const auto done = run.get();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.out, "{\n  \"ratio\": 0.5\n}\n");

    // An agent (here an id the daemon does not know) names itself and waits
    // longest for a destructive action.
    test::Cli agent = cli;
    // Set on a copy, so cli itself goes on as a caller without a session.
    agent.env["PEMUTAL_SESSION_ID"] = "agent-x";
    run = std::async(std::launch::async, [&] { return agent.run({"do", "quit-app", "--json"}); });
    EXPECT_EQ(app.answer_next(),
              parsed(R"({"action":"quit-app","actor":"agent-x","args":{},"requestId":2,"timeoutMs":30000})"));
    EXPECT_EQ(run.get().out, "{}\n");
    // The same agent with an ordinary action gets 10000 again, which shows that the longer wait
    // comes from the action's risk and not from having an actor.
    run = std::async(std::launch::async, [&] { return agent.run({"do", "split-pane-right"}); });
    EXPECT_EQ(app.answer_next(),
              parsed(R"({"action":"split-pane-right","actor":"agent-x","args":{},"requestId":3,"timeoutMs":10000})"));
    EXPECT_EQ(run.get().out, "{}\n");

    // The daemon's refusals reach the person as they are.
    const auto unknown = cli.run({"do", "x"});
    EXPECT_NE(unknown.status, 0);
    EXPECT_NE(unknown.err.find(R"(the app has no action "x"; app.actions.list shows them)"), std::string::npos)
        << unknown.err;
}

// Scripts and the keymap listing run the app's actions through the same
// daemon path: the app answers, and the script or the table shows it.
TEST(AppActionCommands, ScriptsAndTheKeymapReachTheApp) {
    const test::Daemon daemon;
    test::Cli cli = daemon.cli();
    StandInApp app(daemon.socket().string());

    // Two spellings of one call: by the action's own name, and as a function whose underscores
    // stand for the dashes. The app echoes its args, so the printed ratio has made the full round
    // trip.
    const struct {
        const char* code;
        const char* args;
        const char* out;
    } scripts[] = {
        {R"(print(pemu.action("split-pane-right", {ratio=0.3}).ratio))", R"({"ratio":0.3})", "0.3\n"},
        {"print(pemu.actions.split_pane_right({ratio=0.25}).ratio)", R"({"ratio":0.25})", "0.25\n"},
    };
    for (const auto& s : scripts) {
        // The lambda holds s by reference, so the run has to be collected with get within the same
        // turn of the loop.
        auto run = std::async(std::launch::async, [&] { return cli.run({"script", "-e", s.code}); });
        const json::Value request = app.answer_next();
        EXPECT_EQ(*request.find("action"), json::Value("split-pane-right")) << s.code;
        EXPECT_EQ(*request.find("args"), parsed(s.args)) << s.code;
        const auto done = run.get();
        EXPECT_EQ(done.status, 0) << s.code << ": " << done.err;
        EXPECT_EQ(done.out, s.out) << s.code;
    }

    auto run = std::async(std::launch::async, [&] { return cli.run({"keymap"}); });
    // The number is 3 because the two scripts above used 1 and 2; another script row would shift
    // it.
    EXPECT_EQ(app.answer_next(), parsed(R"({"action":"list-keys","args":{},"requestId":3,"timeoutMs":10000})"));
    const auto table = run.get();
    EXPECT_EQ(table.status, 0) << table.err;
    // A binding in a mode shows as mode/key, so "h" in resize becomes "resize/h". Empty args and
    // missing args both leave the column blank, and an exclusive mode is marked under FLAGS.
    EXPECT_EQ(table.out,
              "KEY       ACTION            ARGS           SOURCE\n"
              "cmd+d     split-pane-right  {\"ratio\":0.5}  init.lua:3\n"
              "cmd+q     quit-app                         built-in\n"
              "resize/h  resize-left                      init.lua:9\n"
              "\n"
              "MODE    FLAGS      DESCRIPTION   SOURCE\n"
              "resize  exclusive  Resize panes  init.lua:8\n");

    run = std::async(std::launch::async, [&] { return cli.run({"keymap", "--json"}); });
    // The request was checked in the run before, so its params are dropped here, but it still has
    // to be answered for the command to finish.
    app.answer_next();
    const auto listing = run.get();
    EXPECT_EQ(listing.status, 0) << listing.err;
    // The JSON form hands on the app's answer with the same content, modes included.
    EXPECT_EQ(parsed(listing.out), parsed(StandInApp::bindings));
}

}  // namespace app_actions_command_test
}  // namespace pemu::pemutal
