// The engine's orderly ends through the real daemon: a client's shutdown,
// the idle exit that waits for its caller to hang up and for nothing else
// to need the engine, the state written before either, and the engine's
// own threads ending with it.

#include "pemu/engine/control/daemon_shutdown.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/schedules/store.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/stream_socket.hpp"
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

    // Starts the engine again over a schedule store that holds a cron
    // schedule due far ahead and a file trigger on an empty folder, so that
    // both schedule threads sit in their waits.
    void restart_with_schedules() {
        run.reset();
        const fs::path inbox = root.path() / "inbox";
        fs::create_directories(inbox);
        auto record = [&](const std::string& id, proto::ScheduleWhen when) {
            proto::ScheduleRecord r;
            r.id = id;
            r.spec.title = id;
            r.spec.when = std::move(when);
            r.spec.spawn.kind = proto::AgentKind("claude-code");
            r.spec.spawn.cwd = root.path().string();
            r.spec.spawn.initial_prompt = "report";
            r.created_at = proto::DateMillis::from_system_time(std::chrono::system_clock::now());
            return r;
        };
        auto cron = record("sched_cron", {proto::ScheduleWhen::Cron{"0 3 1 1 *"}});
        cron.next_due =
            proto::DateMillis::from_system_time(std::chrono::system_clock::now() + 24h * 300);
        {
            auto db =
                control::schedules::database((support / control::schedules::file_name).string());
            ASSERT_TRUE(db) << db.error().message;
            ASSERT_TRUE(control::schedules::save(*db, cron));
            ASSERT_TRUE(control::schedules::save(
                *db,
                record("sched_files", {proto::ScheduleWhen::Files{fs::canonical(inbox).string(),
                                                                  std::nullopt, false}})));
        }
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support,
                                                      std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }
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

// The engine's own threads do not hold its exit back: connections left
// open, event streams, an attached window, the schedule threads and a
// request still running when the serving window closes all end with the
// process, which leaves with status 0 before that request could have
// finished.
TEST_F(DaemonShutdown, OpenConnectionsStreamsAndARunningRequestEndWithTheEngine) {
    ASSERT_NO_FATAL_FAILURE(restart_with_schedules());
    // A program that ignores the polite stop: killing it waits out the
    // whole grace before the hard kill.
    const std::string stubborn = text_of(member(
        ok("session.spawn",
           R"({"kind":"generic","cwd":"/","argv":["sh","-c","trap '' TERM HUP INT; echo READY; while :; do sleep 1; done"]})"),
        "id"));
    ASSERT_TRUE(screen_shows(stubborn, "READY")) << screen_text(stubborn);

    std::vector<std::unique_ptr<control::test::Client>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<control::test::Client>(socket));
        ASSERT_NE(member(ask(*idle.back(), "session.list"), "ok"), nullptr);
    }
    std::vector<std::unique_ptr<control::test::Client>> subscribers;
    for (int i = 0; i < 2; ++i) {
        subscribers.push_back(std::make_unique<control::test::Client>(socket));
        subscribe(*subscribers.back(), "session.updated");
    }
    // A window attached to the session: its pump waits for the next change.
    control::test::Client window(socket);
    window.send_line(R"({"attach":")" + stubborn +
                     R"(","enhancedKeyboard":true,"terminalStyles":true})");
    {
        char seed[4096];
        auto n = platform::stream_socket::receive_before(window.fd(), seed,
                                                         std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(n && *n && **n > 0) << "the attach sent no screen";
    }
    control::test::Client killer(socket);

    EXPECT_EQ(json::to_text(ok("daemon.shutdown", "{}")), "{}");
    const auto answered = std::chrono::steady_clock::now();
    // Still inside the serving window: admitted, and still running when
    // the engine leaves.
    killer.send_line(R"({"id":9,"method":"session.kill","params":{"sessionID":")" + stubborn +
                     R"("}})");

    const auto first = std::move(run);
    EXPECT_EQ(first->wait_exit(), std::optional<int>(0)) << first->err();
    // The kill's grace alone is 3 s: an exit that waited for the request
    // would come after it.
    EXPECT_LT(std::chrono::steady_clock::now() - answered, 3s);
    EXPECT_TRUE(socket_gone());
    EXPECT_EQ(killer.read_line(1s), std::nullopt) << "the kill was answered before the engine left";
    for (auto& client : idle) EXPECT_TRUE(client->closed_silently(1s));
    (void)window.read_to_end(1s);
    EXPECT_TRUE(window.closed_silently(1s));
    for (auto& client : subscribers) {
        (void)client->read_to_end(1s);
        EXPECT_TRUE(client->closed_silently(1s));
    }
    EXPECT_EQ(first->err().find("terminate"), std::string::npos) << first->err();
}

// A thread that only waits (an attached window's pump, the schedule
// threads, the state flusher, the registry's watcher, an idle connection,
// an event stream) is woken by the exit's stop: none of them holds the
// exit for its join limit, which one thread deaf to the stop would use up.
TEST_F(DaemonShutdown, ThreadsThatOnlyWaitAreWokenByTheExit) {
    ASSERT_NO_FATAL_FAILURE(restart_with_schedules());
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "READY").empty()) << screen_text(id);
    control::test::Client window(socket);
    window.send_line(R"({"attach":")" + id + R"(","enhancedKeyboard":true,"terminalStyles":true})");
    {
        char seed[4096];
        auto n = platform::stream_socket::receive_before(window.fd(), seed,
                                                         std::chrono::steady_clock::now() + 10s);
        ASSERT_TRUE(n && *n && **n > 0) << "the attach sent no screen";
    }
    control::test::Client idle(socket);
    ASSERT_NE(member(ask(idle, "session.list"), "ok"), nullptr);
    control::test::Client subscriber(socket);
    subscribe(subscriber, "session.updated");

    EXPECT_EQ(json::to_text(ok("daemon.shutdown", "{}")), "{}");
    const auto first = std::move(run);
    EXPECT_EQ(first->wait_exit(), std::optional<int>(0)) << first->err();
    // Every thread ended within the join limit: a deaf one would still run
    // at its end, which the daemon says. (Not timed here: on a busy machine
    // the exit is slow with or without one.)
    EXPECT_EQ(first->err().find("still running after the"), std::string::npos) << first->err();
    EXPECT_TRUE(socket_gone());
    (void)window.read_to_end(1s);
    EXPECT_TRUE(window.closed_silently(1s));
    EXPECT_TRUE(idle.closed_silently(1s));
}

}  // namespace
}  // namespace daemon_shutdown_test
}  // namespace pemu::engine
