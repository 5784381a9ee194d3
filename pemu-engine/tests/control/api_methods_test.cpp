// The api methods through the dispatcher of a real server: the catalog, the
// app's publication as the hub holds it, and the lookup's refusals.

#include <gtest/gtest.h>

#include "control_fixture.hpp"
#include "pemu/engine/control/api_methods.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace api_methods_test {

// A text that does not parse records a failure and yields a default Value, so the calling test
// goes on.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

// Fills in the least an action needs. The risk is not set, and its default shows up as "safe" in
// the JSON expected below.
proto::AppActionSpec action(std::string name, std::string title, std::string description) {
    proto::AppActionSpec a;
    a.name = std::move(name);
    a.title = std::move(title);
    a.description = std::move(description);
    a.args = json::Object{{"type", "object"}};
    return a;
}

class ApiMethods : public ::testing::Test {
protected:
    // gtest makes a new fixture object for each test, so every test starts with its own folder,
    // registry and server, and nothing published in one is seen in another.
    void SetUp() override {
        registry = make_registry((root.path() / "state.json").string());
        server = ControlServer::create(registry, root.path() / "daemon.sock").value();
    }
    // Calls the dispatcher directly, without a socket, and hands back refusals as they are.
    MethodResult call(std::string_view method, std::string_view params) {
        return server->dispatch_method(method, parse(params));
    }
    // For calls that must succeed: a refusal is recorded with its message, and a default Value is
    // returned.
    json::Value ok(std::string_view method, std::string_view params) {
        auto r = call(method, params);
        EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message);
        return r ? *r : json::Value();
    }

    // The context is a temporary, but the hub reached through it belongs to the server and
    // outlives it.
    AppActionHub& hub() { return HandlerContext(*server).app_actions(); }

    // Members are destroyed in reverse order, so the folder is declared first and goes last, after
    // the server and the registry that use paths in it.
    pemu::test::TempDir root{"pemu-api-methods"};
    SharedRegistry registry;
    std::unique_ptr<ControlServer> server;
};

TEST_F(ApiMethods, WithoutAnAppTheListHasEveryMethodAndNoActions) {
    const json::Value list = ok("api.list", "{}");
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(*list.find("appConnected"), json::Value(false));
    // Without an app the member is still there, as an empty array.
    EXPECT_EQ(*list.find("actions"), json::Value(json::Array{}));
    const json::Array& methods = list.find("methods")->as_array();
    // An ASSERT, because the loop below uses the same index for method_order and must not run past
    // its end.
    ASSERT_EQ(methods.size(), proto::method_count);
    for (std::size_t i = 0; i < methods.size(); ++i)
        EXPECT_EQ(methods[i].find("name")->as_string(), proto::api_catalog::method_order[i]);
    EXPECT_EQ(json::to_text(methods.back()),
              R"({"name":"api.llms","summary":"The whole API as compact text for an Agent."})");

    const std::string text = ok("api.llms", "{}").find("text")->as_string();
    // Just the beginning and the end are fixed. The part between them follows the catalog and
    // would break the test with each new method.
    EXPECT_TRUE(text.starts_with("# Pemu Engine API\n\n"));
    EXPECT_TRUE(text.ends_with("key=value`)\nNo Pemu app is connected, so no actions can run now.\n")) << text;
}

TEST_F(ApiMethods, DescribeFindsMethodsFirstThenActions) {
    const json::Value described = ok("api.describe", R"({"name":"session.kill"})");
    // The answer has either a method or an action member, and the missing one tells a caller which
    // kind was found.
    ASSERT_NE(described.find("method"), nullptr);
    EXPECT_EQ(described.find("action"), nullptr);
    EXPECT_EQ(*described.find("method"), proto::api_catalog::to_value(*proto::api_catalog::find("session.kill")));

    // An action published under a method's name never hides the method.
    hub().publish(7, "app-1", {action("session.kill", "Kill", ""), action("zoom", "Zoom", "Zoom the pane.")});
    // The lookup asks the catalog first. The published action of the same name is still listed
    // below, but describe does not reach it.
    EXPECT_NE(ok("api.describe", R"({"name":"session.kill"})").find("method"), nullptr);
    const json::Value zoom = ok("api.describe", R"({"name":"zoom"})");
    EXPECT_EQ(zoom.find("method"), nullptr);
    EXPECT_EQ(json::to_text(*zoom.find("action")),
              R"({"args":{"type":"object"},"description":"Zoom the pane.","name":"zoom","risk":"safe","title":"Zoom"})");

    const json::Value list = ok("api.list", "{}");
    EXPECT_EQ(*list.find("appConnected"), json::Value(true));
    // The summary is the description, or the title when the description is empty: "Kill" comes
    // from the title, "Zoom the pane." from the description. The text of api.llms follows the same
    // rule.
    EXPECT_EQ(json::to_text(*list.find("actions")),
              R"([{"name":"session.kill","summary":"Kill"},{"name":"zoom","summary":"Zoom the pane."}])");
    EXPECT_TRUE(ok("api.llms", "{}").find("text")->as_string().ends_with(
        "key=value`)\n- session.kill(): Kill\n- zoom(): Zoom the pane.\n"));

    // Only the publishing connection's departure clears the list.
    hub().withdraw(8);
    // Connection 8 has published nothing, so its departure leaves the list of connection 7 in
    // place.
    EXPECT_EQ(*ok("api.list", "{}").find("appConnected"), json::Value(true));
    hub().withdraw(7);
    EXPECT_EQ(*ok("api.list", "{}").find("appConnected"), json::Value(false));
    // The actions go with the connection, so a name that was found a moment ago is unknown now.
    EXPECT_FALSE(call("api.describe", R"({"name":"zoom"})").has_value());
}

TEST_F(ApiMethods, DescribeRefusals) {
    struct Case {
        const char* params;
        const char* code;
        const char* message;
    };
    // The name is quoted in the message with its JSON escapes, so a line break inside it cannot
    // split the message. Names are compared with case, and an empty name counts as unknown,
    // whereas a missing one makes the request itself bad.
    const Case cases[] = {
        {R"({"name":"x\"y"})", "not_found", R"(no method or app action named "x\"y"; api.list shows them)"},
        {R"({"name":"line\nbreak"})", "not_found", R"(no method or app action named "line\nbreak"; api.list shows them)"},
        {R"({"name":""})", "not_found", R"(no method or app action named ""; api.list shows them)"},
        {R"({"name":"Session.kill"})", "not_found", R"(no method or app action named "Session.kill"; api.list shows them)"},
        {R"({})", "bad_request", "missing field `name`"},
    };
    for (const Case& c : cases) {
        auto r = call("api.describe", c.params);
        ASSERT_FALSE(r.has_value()) << c.params;
        EXPECT_EQ(r.error().code, c.code) << c.params;
        EXPECT_EQ(r.error().message, c.message) << c.params;
    }
    // A wrong type, a null and parameters that are not an object are refused before any lookup.
    // Just the code is compared here.
    for (std::string_view bad : {R"({"name":5})", R"({"name":null})", R"([[[[[[[[1]]]]]]]])", "7"}) {
        auto r = call("api.describe", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, "bad_request") << bad;
    }
}

}  // namespace api_methods_test
}  // namespace pemu::engine::control

namespace pemu::engine::control {
namespace api_request_method_test {

using test::Client;
using test::error_code;
using test::error_message;
using test::member;

class OpenApiRequest : public test::ServerFixture {
protected:
    // Puts a record straight into the registry, so no shell has to run. A set archived_at is what
    // makes the session archived.
    void add(std::string id, bool archived) {
        proto::SessionRecord r;
        r.id.value = std::move(id);
        r.kind = proto::AgentKind("shell");
        if (archived) r.archived_at = proto::DateMillis{1};
        registry->lock()->insert(std::move(r));
    }
};

TEST_F(OpenApiRequest, ChecksTheDraftAndHandsItOnUnchanged) {
    add("s_1", false);
    add("s_old", true);
    // The subscription must be confirmed before the first request, or an event could be sent
    // before anyone listens.
    Client watcher(socket());
    EXPECT_EQ(*member(watcher.call(R"({"id":1,"method":"events.subscribe","params":{"kinds":["session.api_request"]}})"),
                      "ok"),
              json::Value(json::Object{{"subscribed", true}}));
    // A second connection keeps the answers apart from the events, so each client reads one kind
    // of message.
    Client client(socket());

    struct Refusal {
        const char* params;
        const char* code;
        const char* message;
    };
    // The method is compared with case, so "get" is refused. An archived session gets the same
    // answer as an unknown one. An empty message means that just the code is checked.
    const Refusal refusals[] = {
        {R"({"sessionID":"s_1","request":{"method":"get","url":"http://h/"}})", "bad_request",
         "method must be one of GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS"},
        {R"({"sessionID":"s_1","request":{"method":"GET","url":"ftp://h/"}})", "bad_request", "url must be http or https"},
        {R"({"sessionID":"s_1","request":{"method":"GET"}})", "bad_request", "missing field `url`"},
        {R"({"sessionID":"s_1","request":{"method":"GET","url":7}})", "bad_request", ""},
        {R"({"sessionID":"s_9","request":{"method":"GET","url":"http://h/"}})", "not_found", "no session s_9"},
        {R"({"sessionID":"s_old","request":{"method":"GET","url":"http://h/"}})", "not_found", "no session s_old"},
    };
    int id = 10;
    for (const Refusal& r : refusals) {
        // Each request has its own id, from 11 to 16, which stays clear of the ids 30 and 31 used
        // below.
        const json::Value answer = client.call(R"({"id":)" + std::to_string(++id) +
                                               R"(,"method":"session.open_api_request","params":)" + r.params + "}");
        EXPECT_EQ(error_code(answer), r.code) << r.params;
        if (*r.message) {
            EXPECT_EQ(error_message(answer), r.message) << r.params;
        }
    }

    // A GET sent at once; extra members travel to the app as they came.
    const std::string get =
        R"({"sessionID":"s_1","request":{"method":"GET","url":" http://{{host}}/a ","autoSend":true,"extra":[1]}})";
    EXPECT_EQ(json::to_text(*member(client.call(R"({"id":30,"method":"session.open_api_request","params":)" + get + "}"),
                                    "ok")),
              R"({"autoSend":true,"opened":true})");
    // This is the first event the watcher reads. Had one of the six refusals above been passed on,
    // its event would arrive here instead.
    const json::Value event = watcher.read_json();
    EXPECT_EQ(*member(event, "event"), json::Value("session.api_request"));
    // The whole params are compared, so the blanks around the url, the {{host}} placeholder and
    // the unknown member must arrive untouched. The checks may look at the draft but must not
    // rewrite it.
    EXPECT_EQ(*member(event, "params"), *json::parse(get));

    // Any other method waits for the person, whatever autoSend says.
    const std::string post = R"({"sessionID":"s_1","request":{"method":"POST","url":"http://h/","autoSend":true}})";
    // The answer says autoSend false although the request said true.
    EXPECT_EQ(json::to_text(*member(client.call(R"({"id":31,"method":"session.open_api_request","params":)" + post + "}"),
                                    "ok")),
              R"({"autoSend":false,"opened":true})");
    // The event still carries the autoSend of the request. The decision is found in the answer to
    // the caller and is not written back into the draft.
    EXPECT_EQ(*member(watcher.read_json(), "params"), *json::parse(post));
}

}  // namespace api_request_method_test
}  // namespace pemu::engine::control
