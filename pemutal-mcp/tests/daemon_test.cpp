// The control client and the direct backend against the real daemon
// binary: hello, an error answer, an acknowledged subscription with the
// events a hook report causes, a wait cancelled from another thread, and
// the tool list the daemon's agents make.

#include "pemu/test/daemon.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/mcp/protocol.hpp"
#include "pemu/mcp/tools.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/proto/session/session_record.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace daemon_test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string daemon_program = pemu::test::binary_dir() + "/bin/pemutald-svc";
constexpr std::string_view recorded_session = "s_00000000abcd";

class RealDaemon : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        root_ = new pemu::test::TempDir("pemu-mcp-d");
        const fs::path home = root_->path() / "home";
        const fs::path support = root_->path() / "as";
        fs::create_directories(home);
        fs::create_directories(support);
        // One recorded session, so that a hook report has a record to change.
        proto::SessionRecord record;
        record.id.value = std::string(recorded_session);
        record.kind = proto::AgentKind("claude");
        record.cwd = home.string();
        record.status = proto::SessionStatus::idle();
        pemu::test::write_file(support / "state.json",
                               R"({"version":1,"sessions":[)" + record::write_text(record) + "]}");
        daemon_ = new pemu::test::DaemonRun(daemon_program, home, support);
        socket_ = (support / "daemon.sock").string();
        ASSERT_TRUE(daemon_->wait_serving()) << daemon_->err();
    }
    static void TearDownTestSuite() {
        delete daemon_;
        delete root_;
        daemon_ = nullptr;
        root_ = nullptr;
    }

    static ControlClient client() {
        auto connected = ControlClient::connect(socket_, 30s);
        EXPECT_TRUE(connected.has_value()) << (connected ? "" : connected.error().describe());
        return std::move(*connected);
    }

    // A Stop report that sets the session's conversation id.
    static json::Value stop_report(std::string_view conversation) {
        return json::Object{{"kind", "claude-hook"},
                            {"pemutalSessionID", recorded_session},
                            {"event", "Stop"},
                            {"payload", json::Object{{"session_id", conversation}}}};
    }

    static inline pemu::test::TempDir* root_ = nullptr;
    static inline pemu::test::DaemonRun* daemon_ = nullptr;
    static inline std::string socket_;
};

TEST_F(RealDaemon, HelloNamesTheEngine) {
    ControlClient c = client();
    auto hello = c.request("hello", json::Object{{"proto", 1}, {"build", "pemutal-mcp-0.1.0"}});
    ASSERT_TRUE(hello.has_value()) << hello.error().describe();
    EXPECT_EQ(json::to_text(*hello->find("proto")), "1");
    EXPECT_EQ(*hello->find("engineKind"), json::Value(proto::engine_kind));
    // The same client goes on with the next request.
    EXPECT_TRUE(c.request("session.list", json::Object{}).has_value());
}

TEST_F(RealDaemon, AnErrorAnswerIsRemoteAndLeavesTheClientUsable) {
    ControlClient c = client();
    auto refused = c.request("hook.report", json::Object{});
    ASSERT_FALSE(refused.has_value());
    ASSERT_EQ(refused.error().kind, ControlFailure::Kind::Remote);
    EXPECT_EQ(refused.error().remote,
              proto::ControlError(proto::ControlCode::bad_request, "missing field `kind`"));
    auto listed = c.request("session.list", json::Object{});
    ASSERT_TRUE(listed.has_value()) << listed.error().describe();
    EXPECT_NE(json::to_text(*listed).find(recorded_session), std::string::npos);
}

// The observer looks once the subscription stands (and makes the daemon
// change the session on a connection of its own), then reads each event
// until an update of that session arrives.
TEST_F(RealDaemon, SubscriptionDeliversTheEventsOfARealChange) {
    ControlClient c = client();
    int calls = 0;
    std::string failure;
    std::vector<std::string> names;
    auto waited = c.subscribe_observing(
        json::Object{{"kinds", json::Array{"session.updated"}}}, platform::Clock::now() + 60s,
        [&](const proto::ControlMessage::Event* event) -> ControlResult<bool> {
            ++calls;
            if (event == nullptr) {
                ControlClient other = client();
                auto reported = other.request("hook.report", stop_report("conv-observed"));
                if (!reported) return std::unexpected(reported.error());
                return true;
            }
            names.push_back(event->event);
            const json::Value* id = event->params.find("id");
            return !(id && *id == json::Value(recorded_session));
        });
    ASSERT_TRUE(waited.has_value()) << waited.error().describe();
    EXPECT_GE(calls, 2);
    for (const std::string& name : names) EXPECT_EQ(name, "session.updated");
}

TEST_F(RealDaemon, AFailingObserverEndsTheWaitWithItsFailure) {
    ControlClient c = client();
    auto waited = c.subscribe_observing(
        json::Object{}, platform::Clock::now() + 60s,
        [](const proto::ControlMessage::Event*) -> ControlResult<bool> {
            return std::unexpected(ControlFailure::text("invalid task receipt"));
        });
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().describe(), "invalid task receipt");
}

// A wait with a 5 s deadline whose observer never finishes, cancelled from
// a second thread after 100 ms: it ends with the closed-connection text,
// not with the deadline's timeout, and a fresh client is served as before.
TEST_F(RealDaemon, CancelledWaitReturnsAtOnceAndTheNextClientIsServed) {
    Cancellation cancellation;
    auto registered = ControlClient::with_cancellation(client(), cancellation);
    ASSERT_TRUE(registered.has_value());
    std::jthread canceller([cancellation] {
        std::this_thread::sleep_for(100ms);
        cancellation.cancel();
    });
    auto waited = registered->subscribe_observing(
        json::Object{}, platform::Clock::now() + 5s,
        [](const proto::ControlMessage::Event*) -> ControlResult<bool> { return true; });
    canceller.join();
    ASSERT_FALSE(waited.has_value());
    EXPECT_EQ(waited.error().kind, ControlFailure::Kind::Message);
    EXPECT_EQ(waited.error().describe(), "daemon closed the control connection");

    ControlClient fresh = client();
    auto hello = fresh.request("hello", json::Object{{"proto", 1}});
    ASSERT_TRUE(hello.has_value()) << hello.error().describe();
    EXPECT_EQ(*hello->find("engineKind"), json::Value(proto::engine_kind));
}

// tools/list through the direct backend is the daemon's answer about its
// agents made into the catalogue, or the daemon's refusal as a JSON-RPC
// error; tools/call checks the arguments before anything else.
TEST_F(RealDaemon, DirectBackendListsWhatTheDaemonReports) {
    const pemu::test::EnvVar test_run("PEMUTAL_TEST_RUN_AVAILABLE", nullptr);
    DirectBackend backend{Bridge{socket_, std::nullopt, std::nullopt, Cancellation()}};
    auto listed =
        handle_message(backend, *json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"));
    ASSERT_TRUE(listed.has_value());

    auto readiness = backend.bridge.request_typed<proto::AgentReadinessResult>(
        "agent.readiness", json::Object{}, 30s);
    if (!readiness) {
        EXPECT_EQ(json::to_text(*listed), json::to_text(error(1, -32603, readiness.error())));
    } else {
        json::Array wire;
        for (const ToolDefinition& tool : tool_definitions_for(offered_kinds(*readiness))) {
            wire.push_back(tool.wire_value());
        }
        wire.push_back(speak_tool().wire_value());
        EXPECT_EQ(json::to_text(*listed),
                  json::to_text(success(1, json::Object{{"tools", std::move(wire)}})));
    }

    auto refused = handle_message(
        backend,
        *json::parse(
            R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"speak","arguments":{}}})"));
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(
        json::to_text(*refused),
        R"({"id":2,"jsonrpc":"2.0","result":{"content":[{"text":"missing required argument: text","type":"text"}],"isError":true}})");
}

}  // namespace
}  // namespace daemon_test
}  // namespace pemu::mcp
