// Remote sessions across a daemon restart, through the real daemon over its
// socket against the loopback sshd fixture: a session whose program ended
// while no daemon ran is listed ended with the exit its Holder kept, one
// whose host refuses ssh at the start lists reconnecting and comes back by
// itself once the host answers, and no removal is answered ok while its
// Holder can still run on the host.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "daemon_remote_fixture.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::error_code;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

// The suite runs few sessions and short refusals; a run by hand may ask
// for more with PEMU_RESTART_SESSIONS and PEMU_RESTART_REFUSAL_SECONDS.
int from_environment(const char* name, int fallback) {
    const char* value = std::getenv(name);
    return value != nullptr && std::atoi(value) > 0 ? std::atoi(value) : fallback;
}

class DaemonRemoteRestart : public testing::RemoteDaemonTest {
  protected:
    DaemonRemoteRestart() : RemoteDaemonTest("pemu-daemon-remote-restart") {}

    std::string status_of(const std::string& id) {
        const auto record = listed(id);
        return record ? json::to_text(*member(*record, "status")) : std::string("not listed");
    }
};

// However the program ended while no daemon ran (killed on the host, or
// `exit` typed just before the daemon was killed), the start lists it
// exited with the exit its Holder kept, and nothing of it is left on the
// host.
TEST_F(DaemonRemoteRestart, ASessionThatEndedWhileNoDaemonRanIsListedExitedAfterTheStart) {
    std::vector<std::string> killed;
    std::vector<std::string> exited;
    std::vector<std::string> pids;
    const int each = from_environment("PEMU_RESTART_SESSIONS", 4) / 2;
    for (int i = 0; i < each; ++i) {
        killed.push_back(spawn_remote());
        pids.push_back(agent_pid(killed.back()));
        ASSERT_FALSE(pids.back().empty()) << killed.back();
    }
    for (int i = 0; i < each; ++i) exited.push_back(spawn_remote());
    for (const auto* ids : {&killed, &exited}) {
        for (const std::string& id : *ids) ASSERT_TRUE(pemu::test::eventually([&] { return on_disk(id); }, 30s)) << id;
    }
    for (const std::string& id : exited) type(id, "exit");
    kill_daemon_hard();
    for (const std::string& pid : pids) ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0) << pid;

    start_after_hard_kill();
    for (const std::string& id : killed) {
        EXPECT_TRUE(pemu::test::eventually([&] { return status_of(id).find("exited") != std::string::npos; }, 30s))
            << status_of(id);
        EXPECT_NE(status_of(id).find("\"signal\":9"), std::string::npos) << status_of(id);
    }
    // An `exit` the daemon saw before it was killed may have had its Holder
    // stopped already: its code is kept where the host still kept it.
    for (const std::string& id : exited) {
        EXPECT_TRUE(pemu::test::eventually([&] { return status_of(id).find("exited") != std::string::npos; }, 30s))
            << status_of(id);
        EXPECT_EQ(status_of(id).find("\"signal\""), std::string::npos) << status_of(id);
        const auto code = status_of(id).find("\"code\":");
        if (code != std::string::npos) {
            EXPECT_EQ(status_of(id).substr(code, 8), "\"code\":0") << status_of(id);
        }
    }
    for (const auto* ids : {&killed, &exited}) {
        for (const std::string& id : *ids) {
            EXPECT_TRUE(pemu::test::eventually([&] { return holder_pids(id).empty(); }, 30s)) << id;
            EXPECT_TRUE(pemu::test::eventually([&] { return !binding_kept(id); }, 30s)) << id;
            const json::Value answer = ok("session.reconnect", with_session(id));
            const json::Value* started = member(answer, "started");
            EXPECT_TRUE(started != nullptr && json::to_text(*started) == "false") << json::to_text(answer);
        }
    }
    // What the start recorded is on disk: the next start says the same.
    run->kill_hard();
    start_after_hard_kill();
    for (const std::string& id : killed) EXPECT_NE(status_of(id).find("\"signal\":9"), std::string::npos) << id;
}

// A host that refuses ssh while the daemon starts: its sessions list
// reconnecting, a reconnect is answered with the refusal, and once the host
// answers again each is taken up with the output its program wrote meanwhile,
// without another restart.
TEST_F(DaemonRemoteRestart, SessionsOfAHostRefusingSshAtTheStartComeBackOnceItAnswers) {
    std::vector<std::string> ids;
    for (int i = 0; i < from_environment("PEMU_RESTART_SESSIONS", 3); ++i) {
        ids.push_back(spawn_remote());
        type(ids.back(), "sleep 2; echo after-$((6*7))-" + std::to_string(i));
    }
    kill_daemon_hard();
    refuse_ssh(true);
    start_after_hard_kill();
    for (const std::string& id : ids) {
        EXPECT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "reconnecting"; }, 30s))
            << id << " " << connection_state(id) << "\n" << run->err();
    }
    // Long enough for several tries: none takes it up while refused.
    std::this_thread::sleep_for(std::chrono::seconds(from_environment("PEMU_RESTART_REFUSAL_SECONDS", 3)));
    for (const std::string& id : ids) {
        EXPECT_EQ(connection_state(id), "reconnecting") << id;
        EXPECT_EQ(status_of(id).find("exited"), std::string::npos) << status_of(id);
    }
    const json::Value refused = call_when_free("session.reconnect", with_session(ids[0]));
    EXPECT_EQ(error_code(refused), "ssh_refused") << json::to_text(refused);
    EXPECT_EQ(connection_state(ids[0]), "reconnecting");

    refuse_ssh(false);
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const std::string& id = ids[i];
        // Within the pump's longest pause, on a loaded machine.
        EXPECT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 60s))
            << id << " " << connection_state(id);
        EXPECT_TRUE(screen_shows(id, "after-42-" + std::to_string(i), 30s)) << screen_text(id);
        EXPECT_EQ(holder_pids(id).size(), 1u) << id;
    }
    type(ids[1], "echo again-$((7*8))");
    EXPECT_TRUE(screen_shows(ids[1], "again-56", 30s)) << screen_text(ids[1]);
}

// A reconnect of a session the start could not take up tries the host at
// once rather than at the restore thread's next pause, which has grown long
// by then.
TEST_F(DaemonRemoteRestart, AReconnectTakesUpASessionTheStartCouldNotReach) {
    const std::string id = spawn_remote();
    kill_daemon_hard();
    refuse_ssh(true);
    start_after_hard_kill();
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "reconnecting"; }, 30s))
        << connection_state(id);
    refuse_ssh(false);
    const json::Value answer = call_when_free("session.reconnect", with_session(id));
    ASSERT_NE(member(answer, "ok"), nullptr) << json::to_text(answer);
    // Taken up by this call or, just before it, by the thread: live either
    // way, its channel being set up or up.
    const json::Value* connection = member(*member(answer, "ok"), "session");
    connection = connection != nullptr ? member(*connection, "remoteConnection") : nullptr;
    ASSERT_NE(connection, nullptr) << json::to_text(answer);
    EXPECT_NE(text_of(member(*connection, "state")), "reconnecting") << json::to_text(answer);
    EXPECT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s));
    type(id, "echo back-$((8*8))");
    EXPECT_TRUE(screen_shows(id, "back-64", 30s)) << screen_text(id);
}

// Removing or archiving a session whose host refuses ssh keeps it and its
// binding, answered with the refusal; once the host answers, the same call
// stops its Holder and is answered ok. So for a session the start could not
// take up, and for one whose channel is up when ssh starts being refused.
TEST_F(DaemonRemoteRestart, ARemovalWhileTheHostRefusesSshIsRefusedUntilTheHolderCanBeStopped) {
    const std::string removed = spawn_remote();
    const std::string archived = spawn_remote();
    kill_daemon_hard();
    refuse_ssh(true);
    start_after_hard_kill();
    for (const std::string& id : {removed, archived}) {
        ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "reconnecting"; }, 30s)) << id;
    }
    // Refused, then asked again once the host answers.
    const auto refused_then_done = [&](const std::string& method, const std::string& id) {
        SCOPED_TRACE(method + " " + id);
        const json::Value refused = call_when_free(method, with_session(id));
        EXPECT_EQ(error_code(refused), "ssh_refused") << json::to_text(refused);
        const auto record = listed(id);
        ASSERT_TRUE(record);
        EXPECT_EQ(member(*record, "archivedAt"), nullptr) << json::to_text(*record);
        EXPECT_TRUE(binding_kept(id));
        EXPECT_EQ(holder_pids(id).size(), 1u);
        refuse_ssh(false);
        const json::Value answer = call_when_free(method, with_session(id));
        EXPECT_NE(member(answer, "ok"), nullptr) << json::to_text(answer);
        // The Holder told to stop may take a moment to be gone.
        EXPECT_TRUE(pemu::test::eventually([&] { return holder_pids(id).empty(); }, 10s))
            << id << " was answered ok with its Holder on the host";
        EXPECT_FALSE(binding_kept(id));
    };
    refused_then_done("session.remove", removed);
    EXPECT_FALSE(listed(removed));

    refuse_ssh(true);
    refused_then_done("session.archive", archived);
    EXPECT_TRUE(listed(archived));

    const std::string live = spawn_remote();
    refuse_ssh(true);
    refused_then_done("session.remove", live);
    EXPECT_FALSE(listed(live));
}

}  // namespace
}  // namespace pemu::engine::remote
