// App actions through the real daemon's socket: a stand-in desktop app
// publishes its window's actions and answers the requests the daemon hands
// it, while a second client lists and performs them.

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"

namespace pemu::engine {
namespace app_actions_daemon_test {
namespace {

using namespace std::chrono_literals;
using control::test::Client;
using control::test::error_code;
using control::test::error_message;
using control::test::int_of;
using control::test::member;
using control::test::text_of;

// Plays both sides of the app action protocol against a running daemon. One connection publishes a
// catalog and thereby becomes the performer, a second one on its own thread sends "app.perform",
// and the main thread reads the forwarded request and replies to it. That order matters: the
// perform has to be under way before the main thread waits for the event, and the caller's future
// is read only after a reply, a timeout or a disconnect can end it. Request ids count up within
// one daemon, and many expectations rely on that.
json::Value parsed(std::string_view text) {
    auto value = json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : json::Value();
}

// The stand-in app's catalog: a safe split with a number argument, a theme
// with a long list of values, two destructive actions and the key list.
const std::string catalog = R"([
  {"name":"split-pane-right","title":"Split Right","category":"Panes",
   "args":{"type":"object","properties":{"ratio":{"type":"number"}},"additionalProperties":false}},
  {"name":"theme","title":"Theme",
   "args":{"type":"object","required":["name"],"properties":{"name":{"type":"string","enum":
     ["t1","t2","t3","t4","t5","t6","t7","t8","t9","t10","t11","t12","t13","t14","t15","t16","t17","t18","t19","t20"]}}}},
  {"name":"close-session","title":"Close Session","risk":"destructive",
   "args":{"type":"object","required":["session_id"],"properties":{"session_id":{"type":"string"}}}},
  {"name":"quit-app","title":"Quit","risk":"destructive","args":{"type":"object"}},
  {"name":"slow","title":"Slow","args":{"type":"object"}},
  {"name":"list-keys","title":"List Keys","args":{"type":"object"}}
])";

class AppActions : public control::test::DaemonTest {
protected:
    AppActions() : DaemonTest("pemu-aa") {}

    // A connection that publishes `actions` and so becomes the performer.
    std::unique_ptr<Client> app(const std::string& actions = catalog, const std::string& build = "\"b-7\"",
                                std::int64_t count = 6) {
        // `build` is spliced in as raw JSON, so a caller passes the quotes too. `count` is the
        // number of actions the daemon should report as registered; 6 fits the default catalog.
        auto client = std::make_unique<Client>(socket);
        const json::Value answer = client->call(R"({"id":1,"method":"app.actions.publish","params":{"build":)" +
                                                build + R"(,"actions":)" + json::to_text(parsed(actions)) + "}}");
        const json::Value* registered = member(answer, "ok");
        EXPECT_NE(registered, nullptr) << json::to_text(answer);
        // ASSERT macros need a void function, so a failed publish is recorded by the EXPECT above
        // and the null pointer is skipped here.
        if (registered != nullptr) {
            EXPECT_EQ(int_of(member(*registered, "registered")), count);
        }
        return client;
    }

    // One request on a connection of its own, answered while the test goes
    // on: the app answers on the main thread.
    std::future<json::Value> perform(const std::string& params) {
        // The async policy forces a real thread; a deferred call would run only inside get(),
        // after the main thread had waited in vain for the event. `params` is copied because the
        // lambda outlives this call. The future's destructor waits for the thread, so a test that
        // stops early still stays until its caller is answered.
        return std::async(std::launch::async, [this, params] {
            Client caller(socket);
            return caller.call(R"({"id":5,"method":"app.perform","params":)" + params + "}");
        });
    }

    // The params of the next "app.perform_requested" the app reads.
    static json::Value requested(Client& app, std::chrono::milliseconds limit = 10s) {
        // Takes the next message on the app's connection, whatever it is. A refused request that
        // had leaked through would therefore show up here in place of the expected one.
        const json::Value event = app.read_json(limit);
        EXPECT_EQ(text_of(member(event, "event")), "app.perform_requested") << json::to_text(event);
        EXPECT_EQ(int_of(member(event, "seq")), 0);
        const json::Value* params = member(event, "params");
        return params != nullptr ? *params : json::Value();
    }

    // `rest` is appended directly after the request id, so it is either empty or starts with a
    // comma, as in ,"result":1.
    static json::Value reply(Client& app, std::uint64_t request, const std::string& rest) {
        return app.call(R"({"id":9,"method":"app.reply","params":{"requestId":)" + std::to_string(request) + rest +
                        "}}");
    }
};

TEST_F(AppActions, WithoutAnAppNothingRunsAndTheListIsEmpty) {
    EXPECT_EQ(ok("app.actions.list", "{}"), parsed(R"({"actions":[],"connected":false})"));
    // The missing app is reported before the name is looked at.
    for (const char* params : {R"({"action":"x"})", R"({"action":"split-pane-right","args":{"ratio":1}})"}) {
        const json::Value answer = call("app.perform", params);
        EXPECT_EQ(error_code(answer), "app_not_connected");
        EXPECT_EQ(error_message(answer),
                  "no Pemu app is connected to this Engine, so app actions cannot run; open Pemu and retry");
    }
}

TEST_F(AppActions, APerformReachesTheAppAndItsAnswerComesBack) {
    auto performer = app();
    const json::Value listed = ok("app.actions.list", "{}");
    EXPECT_EQ(member(listed, "connected")->as_bool(), true);
    EXPECT_EQ(text_of(member(listed, "build")), "b-7");
    ASSERT_EQ(member(listed, "actions")->if_array()->size(), 6U);
    EXPECT_EQ(text_of(member(member(listed, "actions")->if_array()->at(0), "name")), "split-pane-right");

    auto answer = perform(R"({"action":"split-pane-right","args":{"ratio":0.5}})");
    const json::Value request = requested(*performer);
    // The caller named no timeout, so the event carries the default of 10000 ms. This is the first
    // perform of a fresh daemon, hence id 1.
    EXPECT_EQ(request, parsed(R"({"action":"split-pane-right","args":{"ratio":0.5},"requestId":1,"timeoutMs":10000})"));
    EXPECT_EQ(reply(*performer, 1, R"(,"result":{"split":true})"), parsed(R"({"id":9,"ok":{}})"));
    EXPECT_EQ(answer.get(), parsed(R"({"id":5,"ok":{"action":"split-pane-right","result":{"split":true}}})"));

    // The actor rides along; the next request takes the next id.
    answer = perform(R"({"action":"list-keys","actor":"agent-3"})");
    const json::Value second = requested(*performer);
    EXPECT_EQ(int_of(member(second, "requestId")), 2);
    EXPECT_EQ(text_of(member(second, "actor")), "agent-3");
    // The caller left out "args"; the app still gets an empty object and need not handle a missing
    // field.
    EXPECT_EQ(*member(second, "args"), parsed("{}"));
    // A reply with neither result nor error counts as success, and the caller sees a null result.
    reply(*performer, 2, "");
    EXPECT_EQ(answer.get(), parsed(R"({"id":5,"ok":{"action":"list-keys","result":null}})"));
}

TEST_F(AppActions, NamesAndArgumentsAreCheckedBeforeTheAppSeesThem) {
    // An app stays connected throughout, so the refusals below concern the name or the arguments
    // and not a missing app.
    auto performer = app();
    const struct {
        const char* params;
        const char* code;
        const char* message;
    } refused[] = {
        {R"({"action":"x"})", "unknown_action", R"(the app has no action "x"; app.actions.list shows them)"},
        {R"({"action":"Split-Pane-Right"})", "unknown_action",
         R"(the app has no action "Split-Pane-Right"; app.actions.list shows them)"},
        {R"({"action":"split-pane-right","args":[1]})", "invalid_args", "args must be an object"},
        {R"({"action":"split-pane-right","args":null})", "invalid_args", "args must be an object"},
        {R"({"action":"split-pane-right","args":"ratio"})", "invalid_args", "args must be an object"},
    };
    // Names are compared by exact case, and an explicit null for "args" is refused although
    // leaving "args" out is accepted.
    for (const auto& r : refused) {
        SCOPED_TRACE(r.params);
        const json::Value answer = call("app.perform", r.params);
        EXPECT_EQ(error_code(answer), r.code);
        EXPECT_EQ(error_message(answer), r.message);
    }
    // Schema failures carry the checker's sentence, which names the argument.
    const struct {
        const char* params;
        const char* names;
    } invalid[] = {
        {R"({"action":"split-pane-right","args":{"ratio":"half"}})", "args.ratio"},
        {R"({"action":"split-pane-right","args":{"size":1}})", "unsupported argument: size"},
        {R"({"action":"theme","args":{"name":"t21"}})", "args.name"},
        {R"({"action":"theme"})", "missing required argument: name"},
        {R"({"action":"close-session","args":{"session_id":4}})", "args.session_id"},
    };
    for (const auto& r : invalid) {
        SCOPED_TRACE(r.params);
        const json::Value answer = call("app.perform", r.params);
        EXPECT_EQ(error_code(answer), "invalid_args");
        // Only the part naming the argument is compared, which leaves the rest of the checker's
        // wording free to change.
        EXPECT_NE(error_message(answer).find(r.names), std::string::npos) << error_message(answer);
    }
    // None of them reached the app: the next line it reads is this request.
    auto answer = perform(R"({"action":"theme","args":{"name":"t20"}})");
    const json::Value request = requested(*performer);
    EXPECT_EQ(text_of(member(request, "action")), "theme");
    // The id is taken from the request and not assumed to be 1, since the refused calls before it
    // may have used up ids.
    reply(*performer, static_cast<std::uint64_t>(int_of(member(request, "requestId"))), R"(,"result":"ok")");
    EXPECT_EQ(answer.get(), parsed(R"({"id":5,"ok":{"action":"theme","result":"ok"}})"));
}

TEST_F(AppActions, TheEventCarriesTheLimitTheCallerWaits) {
    auto performer = app();
    // The effective limit is held between 1 and 30000 ms: 0 is raised to 1, 45000 is cut to 30000,
    // 250 passes unchanged, and a missing value becomes 10000.
    const struct {
        const char* timeout;
        std::int64_t effective;
    } limits[] = {{",\"timeoutMs\":0", 1}, {",\"timeoutMs\":45000", 30000}, {"", 10000}, {",\"timeoutMs\":250", 250}};
    std::uint64_t id = 0;
    for (const auto& l : limits) {
        SCOPED_TRACE(l.timeout);
        auto answer = perform(std::string(R"({"action":"quit-app")") + l.timeout + "}");
        const json::Value request = requested(*performer);
        EXPECT_EQ(int_of(member(request, "timeoutMs")), l.effective);
        // Stored before the timeout case can skip the rest of the loop, so the last id is right
        // whichever way the 1 ms round ends.
        id = static_cast<std::uint64_t>(int_of(member(request, "requestId")));
        reply(*performer, id, R"(,"result":1)");
        const json::Value got = answer.get();
        // A 1 ms limit may pass before the answer arrives; either way the
        // caller is told which.
        if (l.effective == 1 && error_code(got) == "app_timeout") continue;
        EXPECT_EQ(got, parsed(R"({"id":5,"ok":{"action":"quit-app","result":1}})"));
    }
    // Four performs on a fresh daemon take ids 1 to 4, so the last id equals the number of rows.
    EXPECT_EQ(id, std::size(limits));
}

TEST_F(AppActions, ASilentAppTimesOutAndItsLateAnswerIsDropped) {
    auto performer = app();
    // Taken before the request is sent, so the measured time covers the whole 200 ms limit and the
    // lower bound below holds.
    const auto start = std::chrono::steady_clock::now();
    auto answer = perform(R"({"action":"slow","timeoutMs":200})");
    const json::Value request = requested(*performer);
    // Waits for the timeout itself; only after this is the reply for id 1 a late one.
    const json::Value got = answer.get();
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error_code(got), "app_timeout");
    EXPECT_EQ(error_message(got), R"(the app did not answer "slow" within 200 ms; it may still have run)");
    EXPECT_GE(waited, 200ms);
    // Well under the default of 10 s, so it was the caller's own limit that ended the wait.
    EXPECT_LT(waited, 5s);
    // The late answer, an unknown id and a repeated one are all accepted and
    // change nothing.
    EXPECT_EQ(reply(*performer, 1, R"(,"result":"late")"), parsed(R"({"id":9,"ok":{}})"));
    EXPECT_EQ(reply(*performer, 777, ""), parsed(R"({"id":9,"ok":{}})"));
    EXPECT_EQ(reply(*performer, 1, ""), parsed(R"({"id":9,"ok":{}})"));

    // The next perform is answered normally under a fresh id.
    answer = perform(R"({"action":"slow"})");
    // Neither the late replies nor the made-up id 777 moved the counter: this is the second
    // perform, so it gets id 2.
    EXPECT_EQ(int_of(member(requested(*performer), "requestId")), 2);
    reply(*performer, 2, R"(,"result":"done")");
    EXPECT_EQ(answer.get(), parsed(R"({"id":5,"ok":{"action":"slow","result":"done"}})"));
}

TEST_F(AppActions, OnlyThePublisherMayAnswerAndItsErrorsPassUnchanged) {
    auto performer = app();
    auto answer = perform(R"({"action":"quit-app"})");
    // The returned params are not needed, but the event must be read off the connection, or the
    // performer's next call would meet it first.
    requested(*performer);

    Client other(socket);
    // The id is valid and still pending, so the refusal rests on the connection alone. The request
    // survives it, as the performer's own reply below still ends the wait.
    const json::Value refused = other.call(R"({"id":3,"method":"app.reply","params":{"requestId":1,"result":"x"}})");
    EXPECT_EQ(error_code(refused), "forbidden");
    EXPECT_EQ(error_message(refused), "only the app that published the actions may answer them");

    // An error wins over a result given beside it.
    reply(*performer, 1, R"(,"result":"ignored","error":{"code":"cancelled","message":"the person said no"})");
    const json::Value got = answer.get();
    EXPECT_EQ(error_code(got), "cancelled");
    EXPECT_EQ(error_message(got), "the person said no");
}

TEST_F(AppActions, ALongWaitBlocksNobodyAndEndsAtOnceWhenTheAppLeaves) {
    auto performer = app();
    const auto start = std::chrono::steady_clock::now();
    // This is the longest limit a caller can get, so an early end can only come from the app
    // leaving.
    auto answer = perform(R"({"action":"slow","timeoutMs":30000})");
    requested(*performer);
    // While it waits, the performer's own connection and other clients are
    // answered.
    const json::Value listed = performer->call(R"({"id":4,"method":"app.actions.list"})");
    EXPECT_EQ(member(*member(listed, "ok"), "connected")->as_bool(), true);
    EXPECT_NE(member(ok("session.list", "{}"), "sessions"), nullptr);
    // A zero wait just asks whether the caller has its answer yet; it has to be still pending, or
    // closing the app below would prove nothing.
    EXPECT_EQ(answer.wait_for(0ms), std::future_status::timeout);

    performer->close();
    const json::Value got = answer.get();
    EXPECT_EQ(error_code(got), "app_not_connected");
    // The bound lies far below the 30 s limit, which shows that the disconnect ended the wait and
    // not the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    // The catalog goes away together with the connection that published it.
    EXPECT_EQ(ok("app.actions.list", "{}"), parsed(R"({"actions":[],"connected":false})"));
}

TEST_F(AppActions, ANewPublisherTakesOverAndTheOldOneMayNoLongerAnswer) {
    auto first = app();
    // This request is going to run into its limit, so 1500 ms keeps the test short yet leaves time
    // for the takeover.
    auto answer = perform(R"({"action":"slow","timeoutMs":1500})");
    requested(*first);
    auto second = app(R"([{"name":"zoom","title":"Zoom","args":{}}])", R"("")", 1);
    // The new action came without a "risk", and the list shows it as "safe".
    EXPECT_EQ(ok("app.actions.list", "{}"),
              parsed(R"({"actions":[{"args":{},"name":"zoom","risk":"safe","title":"Zoom"}],"connected":true})"));

    // The request already sent stays with the first app, which may no
    // longer answer it, and whose departure no longer ends it.
    EXPECT_EQ(error_code(reply(*first, 1, R"(,"result":1)")), "forbidden");
    first->close();
    // The error is a timeout and not "app_not_connected": once replaced, the first app's
    // disconnect no longer touches the request sent to it.
    EXPECT_EQ(error_code(answer.get()), "app_timeout");
    // "slow" was in the first app's catalog, so a new publish replaces the old list instead of
    // adding to it.
    EXPECT_EQ(error_code(call("app.perform", R"({"action":"slow"})")), "unknown_action");

    answer = perform(R"({"action":"zoom"})");
    // The first perform took id 1 and the refused "slow" just above used up 2, so this one gets 3.
    EXPECT_EQ(int_of(member(requested(*second), "requestId")), 3);
    reply(*second, 3, R"(,"result":true)");
    EXPECT_EQ(answer.get(), parsed(R"({"id":5,"ok":{"action":"zoom","result":true}})"));
}

TEST_F(AppActions, PublishingIsLimitedTo512Actions) {
    // Builds n small actions with distinct names: 2 gives a0 and a1, and 0 gives an empty array.
    // The comma goes before each item but the first, so none trails.
    auto list_of = [](std::size_t n) {
        std::string actions = "[";
        for (std::size_t i = 0; i < n; ++i) {
            actions += (i ? "," : "") + std::string(R"({"name":"a)") + std::to_string(i) +
                       R"(","title":"A","args":{}})";
        }
        return actions + "]";
    };
    Client client(socket);
    const json::Value over =
        client.call(R"({"id":1,"method":"app.actions.publish","params":{"actions":)" + list_of(513) + "}}");
    EXPECT_EQ(error_code(over), "bad_request");
    EXPECT_EQ(error_message(over), "an app may publish at most 512 actions");
    // The oversized list is refused as a whole, and its sender does not become the app.
    EXPECT_EQ(member(ok("app.actions.list", "{}"), "connected")->as_bool(), false);

    // Both ends of the accepted range, sent on the connection that was just refused, which shows
    // that a bad publish does not close it.
    for (std::size_t n : {512U, 0U}) {
        const json::Value answer =
            client.call(R"({"id":2,"method":"app.actions.publish","params":{"actions":)" + list_of(n) + "}}");
        EXPECT_EQ(answer, parsed(R"({"id":2,"ok":{"registered":)" + std::to_string(n) + "}}"));
    }
    // An empty list still makes this connection the app; no build is shown.
    EXPECT_EQ(ok("app.actions.list", "{}"), parsed(R"({"actions":[],"connected":true})"));
    // A null build is an error even though the publishes above were accepted without one.
    EXPECT_EQ(error_code(client.call(R"({"id":3,"method":"app.actions.publish","params":{"build":null,"actions":[]}})")),
              "bad_request");
}

}  // namespace
}  // namespace app_actions_daemon_test
}  // namespace pemu::engine
