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

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value();
}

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
    void SetUp() override {
        registry = make_registry((root.path() / "state.json").string());
        server = ControlServer::create(registry, root.path() / "daemon.sock").value();
    }
    MethodResult call(std::string_view method, std::string_view params) {
        return server->dispatch_method(method, parse(params));
    }
    json::Value ok(std::string_view method, std::string_view params) {
        auto r = call(method, params);
        EXPECT_TRUE(r.has_value()) << method << ": " << (r ? "" : r.error().message);
        return r ? *r : json::Value();
    }

    AppActionHub& hub() { return HandlerContext(*server).app_actions(); }

    pemu::test::TempDir root{"pemu-api-methods"};
    SharedRegistry registry;
    std::unique_ptr<ControlServer> server;
};

TEST_F(ApiMethods, WithoutAnAppTheListHasEveryMethodAndNoActions) {
    const json::Value list = ok("api.list", "{}");
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(*list.find("appConnected"), json::Value(false));
    EXPECT_EQ(*list.find("actions"), json::Value(json::Array{}));
    const json::Array& methods = list.find("methods")->as_array();
    ASSERT_EQ(methods.size(), proto::method_count);
    for (std::size_t i = 0; i < methods.size(); ++i)
        EXPECT_EQ(methods[i].find("name")->as_string(), proto::api_catalog::method_order[i]);
    EXPECT_EQ(json::to_text(methods.back()),
              R"({"name":"api.llms","summary":"The whole API as compact text for an Agent."})");

    const std::string text = ok("api.llms", "{}").find("text")->as_string();
    EXPECT_TRUE(text.starts_with("# Pemu Engine API\n\n"));
    EXPECT_TRUE(text.ends_with("key=value`)\nNo Pemu app is connected, so no actions can run now.\n")) << text;
}

TEST_F(ApiMethods, DescribeFindsMethodsFirstThenActions) {
    const json::Value described = ok("api.describe", R"({"name":"session.kill"})");
    ASSERT_NE(described.find("method"), nullptr);
    EXPECT_EQ(described.find("action"), nullptr);
    EXPECT_EQ(*described.find("method"), proto::api_catalog::to_value(*proto::api_catalog::find("session.kill")));

    // An action published under a method's name never hides the method.
    hub().publish(7, "app-1", {action("session.kill", "Kill", ""), action("zoom", "Zoom", "Zoom the pane.")});
    EXPECT_NE(ok("api.describe", R"({"name":"session.kill"})").find("method"), nullptr);
    const json::Value zoom = ok("api.describe", R"({"name":"zoom"})");
    EXPECT_EQ(zoom.find("method"), nullptr);
    EXPECT_EQ(json::to_text(*zoom.find("action")),
              R"({"args":{"type":"object"},"description":"Zoom the pane.","name":"zoom","risk":"safe","title":"Zoom"})");

    const json::Value list = ok("api.list", "{}");
    EXPECT_EQ(*list.find("appConnected"), json::Value(true));
    EXPECT_EQ(json::to_text(*list.find("actions")),
              R"([{"name":"session.kill","summary":"Kill"},{"name":"zoom","summary":"Zoom the pane."}])");
    EXPECT_TRUE(ok("api.llms", "{}").find("text")->as_string().ends_with(
        "key=value`)\n- session.kill(): Kill\n- zoom(): Zoom the pane.\n"));

    // Only the publishing connection's departure clears the list.
    hub().withdraw(8);
    EXPECT_EQ(*ok("api.list", "{}").find("appConnected"), json::Value(true));
    hub().withdraw(7);
    EXPECT_EQ(*ok("api.list", "{}").find("appConnected"), json::Value(false));
    EXPECT_FALSE(call("api.describe", R"({"name":"zoom"})").has_value());
}

TEST_F(ApiMethods, DescribeRefusals) {
    struct Case {
        const char* params;
        const char* code;
        const char* message;
    };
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
    for (std::string_view bad : {R"({"name":5})", R"({"name":null})", R"([[[[[[[[1]]]]]]]])", "7"}) {
        auto r = call("api.describe", bad);
        ASSERT_FALSE(r.has_value()) << bad;
        EXPECT_EQ(r.error().code, "bad_request") << bad;
    }
}

}  // namespace api_methods_test
}  // namespace pemu::engine::control
