// The engine's orderly ends through the real daemon: a client's shutdown,
// the idle exit that waits for its caller to hang up and for nothing else
// to need the engine, and the state written before either.

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine {
namespace daemon_shutdown_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;

class DaemonShutdown : public control::test::DaemonTest {
  protected:
    DaemonShutdown() : DaemonTest("pemu-down") {}

    // One request on a connection the caller keeps.
    static json::Value ask(control::test::Client& client, std::string_view method) {
        return client.call(R"({"id":1,"method":")" + std::string(method) + R"(","params":{}})");
    }

    static std::string result_text(const json::Value& answer) {
        const json::Value* result = member(answer, "ok");
        return result != nullptr ? json::to_text(*result) : json::to_text(answer);
    }

    bool socket_gone() const { return !fs::exists(socket); }
};

TEST_F(DaemonShutdown, AnIdleExitLeavesOnceItsOnlyCallerHangsUp) {
    {
        control::test::Client client(socket);
        // No "reason" key when the engine leaves.
        EXPECT_EQ(result_text(ask(client, "daemon.shutdown_if_idle")), R"({"willExit":true})");
        EXPECT_TRUE(fs::exists(socket));
    }
    EXPECT_EQ(run->wait_exit(), std::optional<int>(0)) << run->err();
    EXPECT_TRUE(socket_gone());
    EXPECT_TRUE(fs::exists(support / "state.json"));
}

TEST_F(DaemonShutdown, WhatKeepsAnIdleEngineUp) {
    // A caller that stays connected past the grace second.
    {
        control::test::Client client(socket);
        EXPECT_EQ(result_text(ask(client, "daemon.shutdown_if_idle")), R"({"willExit":true})");
        // Well past the second the engine waits for its caller to go.
        std::this_thread::sleep_for(3s);
    }
    std::this_thread::sleep_for(300ms);
    EXPECT_FALSE(socket_gone());
    EXPECT_EQ(session_count(), 0U);

    // Another client; state.json is written all the same.
    fs::remove(support / "state.json");
    {
        control::test::Client other(socket);
        ASSERT_NE(member(ask(other, "session.list"), "ok"), nullptr);
        control::test::Client caller(socket);
        EXPECT_EQ(result_text(ask(caller, "daemon.shutdown_if_idle")),
                  R"({"reason":"another control client still requires the Engine","willExit":false})");
    }
    EXPECT_TRUE(fs::exists(support / "state.json"));

    // A live session.
    const std::string id = spawn_shell();
    ASSERT_FALSE(id.empty());
    {
        control::test::Client caller(socket);
        EXPECT_EQ(result_text(ask(caller, "daemon.shutdown_if_idle")),
                  R"({"reason":"live sessions still require the Engine","willExit":false})");
    }
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(socket_gone());
    EXPECT_EQ(session_count(), 1U);
}

TEST_F(DaemonShutdown, PrepareShutdownWritesStateAndStaysUp) {
    fs::remove(support / "state.json");
    EXPECT_EQ(json::to_text(ok("daemon.prepare_shutdown", "{}")), "{}");
    EXPECT_TRUE(fs::exists(support / "state.json"));
    EXPECT_EQ(session_count(), 0U);
}

TEST_F(DaemonShutdown, AShutdownAnswersThenLeavesWithHeldSessionsRunningForTheNextEngine) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(id.empty());
    const std::string pid = shell_pid(id, "before-shutdown");
    ASSERT_FALSE(pid.empty()) << screen_text(id);

    EXPECT_EQ(json::to_text(ok("daemon.shutdown", "{}")), "{}");
    // Kept until the end: letting it go would stop the holder manager.
    const auto first = std::move(run);
    EXPECT_EQ(first->wait_exit(), std::optional<int>(0)) << first->err();
    EXPECT_TRUE(socket_gone());
    EXPECT_TRUE(fs::exists("/proc/" + pid)) << "the held shell outlives the engine";

    pemu::test::DaemonRun::Options options;
    configure(options);
    run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support,
                                                  std::move(options));
    ASSERT_TRUE(run->wait_serving()) << run->err();
    EXPECT_EQ(shell_pid(id, "after-restart"), pid) << screen_text(id);
}

}  // namespace
}  // namespace daemon_shutdown_test
}  // namespace pemu::engine
