// Remote sessions through the real daemon over its socket: a hosts.json
// entry names the loopback sshd fixture's alias, the fixture's ssh wrapper
// is first on the daemon's PATH, and the daemon uploads this build's
// pemu-remote there.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "daemon_remote_fixture.hpp"
#include "pemu/engine/remote/bootstrap.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/remote_pty/session_requests.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/command.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

class DaemonRemote : public testing::RemoteDaemonTest {
  protected:
    DaemonRemote() : RemoteDaemonTest("pemu-daemon-remote") {}
    void TearDown() override {
        RemoteDaemonTest::TearDown();
        // An agent installed on the host is this test's alone.
        std::error_code ignored;
        std::filesystem::remove(profile(), ignored);
        std::filesystem::remove_all(host_agents(), ignored);
    }
    std::size_t holders_on_host(const std::string& id) { return holder_pids(id).size(); }
    // The session's status as session.list shows it.
    std::string status_of(const std::string& id) {
        const auto record = listed(id);
        const json::Value* status = record ? member(*record, "status") : nullptr;
        return status != nullptr ? json::to_text(*status) : std::string();
    }
    // The connections the fixture's sshd serves; this suite's daemon is the
    // only client of this suite's server.
    // The processes serving them (sshd's children and what they run), but
    // never a Holder, which outlives its channels.
    void signal_connections(const char* signal) {
        (void)pemu::test::run_shell_split(
            std::string("below() { for c in $(pgrep -P $1); do "
                        "tr '\\0' ' ' </proc/$c/cmdline | grep -q __holder || echo $c; below $c; done; }; "
                        "kill -") +
            signal + " $(below " + std::to_string(sshd_->pid()) + ")");
    }
    // The daemon's ssh processes, the shared connection included (which
    // reads the channels' input): each names the daemon's control folder.
    // Only the ssh programs: the shell that signals them names the same
    // folder on its own command line.
    void signal_ssh(const char* signal) {
        (void)pemu::test::run_shell_split(std::string("for p in $(pgrep -f ") +
                                          testing::sh_quote((support / "ssh-control").string()) +
                                          "); do [ \"$(cat /proc/$p/comm)\" = ssh ] && kill -" + signal +
                                          " $p; done; true");
    }
    // Only the ssh processes that carry a session's channel (their remote
    // command runs the Helper's attach); a shared connection that one of
    // them started goes with it.
    void kill_attach_ssh() {
        (void)pemu::test::run_shell_split(
            std::string("for p in $(pgrep -f ") +
            testing::sh_quote((support / "ssh-control").string()) +
            "); do [ \"$(cat /proc/$p/comm)\" = ssh ] && "
            "tr '\\0' ' ' </proc/$p/cmdline | grep -q ' attach' && kill -KILL $p; "
            "done; true");
    }
    std::string binding_text() {
        return pemu::test::run_shell_split("cat " + (support / "remote-bindings").string() + "/* 2>/dev/null").out;
    }
    // The fake agent installed on the host as `program`, first on the
    // remote account's login PATH; it logs how it was started, its
    // CLAUDE_CONFIG_DIR and what it was sent to agent_log(program) there.
    std::string install_host_agent(const std::string& program) {
        const std::filesystem::path folder = host_agents();
        const auto installed =
            sshd_->install_program(control::test::fake_agent_program, folder.filename().string());
        EXPECT_TRUE(installed) << installed.error();
        const std::filesystem::path fake = folder / "fake-agent";
        // The account folder an agent is bound to is logged too.
        const std::string log = testing::sh_quote(agent_log(program));
        pemu::test::write_file(folder / program,
                               "#!/bin/sh\nprintf 'config: %s\\n' \"${CLAUDE_CONFIG_DIR-none}\" >> " + log +
                                   "\nFAKE_AGENT_LOG=" + log + " exec " + testing::sh_quote(fake.string()) +
                                   " \"$@\"\n");
        for (const auto& file : {fake, folder / program}) {
            std::filesystem::permissions(file, std::filesystem::perms(0755));
        }
        // The agent writes its log as the remote account, in the folder
        // install_program handed it.
        put_first_on_host_path(folder);
        return (folder / program).string();
    }
    std::filesystem::path host_agents() const { return std::filesystem::path(sshd_->remote_home()) / "agents"; }
    std::string agent_log(const std::string& program) const { return (host_agents() / (program + ".log")).string(); }
    std::filesystem::path profile() const { return std::filesystem::path(sshd_->remote_home()) / ".profile"; }
    std::string host_agent_log(const std::string& program) { return control::test::read_file(agent_log(program)); }
    // agents.json with `targets`, read by the daemon as it starts.
    void configure_agents(const std::string& targets) {
        pemu::test::write_file(support / "agents.json", R"({"version":1,"targets":)" + targets + "}");
        restart();
    }
};

TEST_F(DaemonRemote, AShellOnTheHostTakesInputAndShowsItsOutput) {
    const json::Value record = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~"})");
    ASSERT_EQ(text_of(member(record, "host")), "h1") << json::to_text(record);
    const std::string persistence = text_of(member(record, "remotePersistence"));
    EXPECT_TRUE(persistence == "native-detach" || persistence == "user-supervisor" ||
                persistence == "non-persistent")
        << json::to_text(record);
    const std::string id = text_of(member(record, "id"));
    spawned_.push_back(id);
    ASSERT_FALSE(id.empty());
    EXPECT_EQ(holders_on_host(id), 1u);
    type(id, "echo hi-$((6*7))");
    EXPECT_TRUE(screen_shows(id, "hi-42", 30s)) << screen_text(id);

    // The session token is never on a command line or in the daemon's
    // standard error.
    const auto bindings = pemu::test::run_shell_split("cat " + (support / "remote-bindings").string() + "/* 2>/dev/null");
    const auto at = bindings.out.find("\"sessionToken\":\"");
    ASSERT_NE(at, std::string::npos) << bindings.out;
    const std::string token = bindings.out.substr(at + 16, 64);
    EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos) << token;
    EXPECT_EQ(run->err().find(token), std::string::npos);
    const auto commands = pemu::test::run_shell_split("ps -eo args");
    EXPECT_EQ(commands.out.find(token), std::string::npos);
    for (const auto& entry : std::filesystem::directory_iterator(support / "remote-bindings")) {
        EXPECT_EQ(entry.status().permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                                  std::filesystem::perms::owner_write)
            << entry.path();
    }
}

TEST_F(DaemonRemote, ASpawnWithoutAKnownHostIsRefused) {
    const json::Value answer = call("session.spawn", R"({"kind":"shell","host":"nowhere","cwd":"~"})");
    EXPECT_EQ(control::test::error_code(answer), "bad_request") << json::to_text(answer);
    EXPECT_EQ(control::test::error_message(answer), "unknown host \"nowhere\"; check hosts.json");
}

TEST_F(DaemonRemote, ARestartedDaemonTakesTheSessionUpAgainWithItsOutput) {
    const json::Value record = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~"})");
    const std::string id = text_of(member(record, "id"));
    spawned_.push_back(id);
    ASSERT_FALSE(id.empty()) << json::to_text(record);
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return connection_state(id) == "connected"; }, 30s));
    const auto identity = [&] {
        const json::Value info = ok("session.process_info", with_session(id));
        const json::Value* process = member(info, "process");
        const json::Value* found = process != nullptr ? member(*process, "identity") : nullptr;
        return found != nullptr ? json::to_text(*found) : json::to_text(info);
    };
    const std::string before = identity();
    ASSERT_NE(before.find("\"pid\""), std::string::npos) << before;
    type(id, "for i in $(seq 1 400); do echo L$i; sleep 0.02; done");
    ASSERT_TRUE(screen_shows(id, "L40", 30s)) << screen_text(id);

    run->kill_hard();
    std::this_thread::sleep_for(5s);
    pemu::test::DaemonRun::Options options;
    configure(options);
    run = std::make_unique<pemu::test::DaemonRun>(control::test::daemon_program, home, support, std::move(options));
    ASSERT_TRUE(run->wait_serving()) << run->err();
    ASSERT_TRUE(run->wait_for("pemu-engine: adopted 1 remote Holder session(s): [\"" + id + "\"]", 60s))
        << run->err();
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return connection_state(id) == "connected"; }, 30s))
        << (listed(id) ? json::to_text(*listed(id)) : "no record");
    EXPECT_TRUE(screen_shows(id, "L400", 30s)) << screen_text(id);
    EXPECT_EQ(holders_on_host(id), 1u);
    EXPECT_EQ(identity(), before);

    // Screen and history hold the lines once each, in order, up to the
    // last: the replay after the kill may repeat output only in the
    // daemon's log. (The adopted screen starts from the Holder's snapshot;
    // what scrolled off before the restart is in the log, not the history.)
    const json::Value all = ok("session.read_screen", with_session(id, R"(,"scrollback":true)"));
    std::istringstream lines(text_of(member(all, "text")));
    std::vector<int> seen;
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > 1 && line[0] == 'L' && line.find_first_not_of("0123456789", 1) == std::string::npos) {
            seen.push_back(std::stoi(line.substr(1)));
        }
    }
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), 400);
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i - 1] + 1) << "at " << i;

    // The scrollback window is the host's, which kept every line.
    const json::Value window =
        ok("session.read_scrollback_cells", with_session(id, R"(,"firstRow":0,"maxRows":16)"));
    const json::Value* total = member(window, "totalRows");
    ASSERT_NE(total, nullptr) << json::to_text(window);
    EXPECT_GE(std::stoll(json::to_text(*total)), 400) << json::to_text(window).substr(0, 400);
    // The daemon's own history lacks the lines before the restart, so it is
    // not searched as if it were the whole.
    const json::Value search = call("session.find_history",
                                    with_session(id, R"(,"query":"L1","maxMatches":10,"budgetMs":100)"));
    EXPECT_EQ(control::test::error_code(search), "find_history_unsupported") << json::to_text(search);
    EXPECT_EQ(control::test::error_message(search), "History search runs on the remote host's capture");

    // The find capture is read from the host too: every line, from row 0.
    const json::Value capture = ok("session.capture_find", with_session(id));
    const std::string shown = json::to_text(capture).substr(0, 400);
    EXPECT_EQ(member(capture, "historyOrigin"), nullptr) << shown;
    EXPECT_EQ(json::to_text(*member(capture, "partial")), "false") << shown;
    const json::Value* cells = member(capture, "cells");
    ASSERT_NE(cells, nullptr) << shown;
    EXPECT_EQ(json::to_text(*member(*cells, "firstRow")), "0") << shown;
    EXPECT_GE(std::stoll(json::to_text(*member(*cells, "totalRows"))), 400) << shown;
    EXPECT_EQ(json::to_text(*member(*cells, "rowCount")), json::to_text(*member(*cells, "totalRows"))) << shown;
}

TEST_F(DaemonRemote, AKillEndsTheHolderOnTheHostAndKeepsTheRecordExited) {
    const json::Value record = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~"})");
    const std::string id = text_of(member(record, "id"));
    spawned_.push_back(id);
    ASSERT_FALSE(id.empty()) << json::to_text(record);
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s));
    EXPECT_EQ(holders_on_host(id), 1u);
    ok("session.kill", with_session(id));
    const auto kept = listed(id);
    ASSERT_TRUE(kept);
    const std::string status = json::to_text(*member(*kept, "status"));
    EXPECT_NE(status.find("exited"), std::string::npos) << status;
    EXPECT_EQ(status.find("\"systemRestart\":true"), std::string::npos) << status;
    EXPECT_TRUE(pemu::test::eventually([&] { return holders_on_host(id) == 0; }, 10s));
}

TEST_F(DaemonRemote, ReconnectAnswersByWhatTheSessionIs) {
    const std::string local = spawn_shell();
    const json::Value refused = call("session.reconnect", with_session(local));
    EXPECT_EQ(control::test::error_code(refused), "bad_request") << json::to_text(refused);
    EXPECT_EQ(control::test::error_message(refused), "Reconnect requires a remote session");

    const json::Value unknown = call("session.reconnect", with_session("s_nowhere"));
    EXPECT_EQ(control::test::error_code(unknown), "not_found") << json::to_text(unknown);

    // A connected session is answered as it is: nothing is started.
    const std::string id = spawn_remote();
    const json::Value answer = ok("session.reconnect", with_session(id));
    EXPECT_EQ(json::to_text(*member(answer, "started")), "false") << json::to_text(answer);
    EXPECT_EQ(json::to_text(*member(answer, "uncertainInputDiscarded")), "false");
    EXPECT_EQ(text_of(member(*member(answer, "session"), "id")), id);
    EXPECT_EQ(connection_state(id), "connected");
    EXPECT_EQ(holders_on_host(id), 1u);
}

TEST_F(DaemonRemote, RemovingOrArchivingALiveRemoteSessionEndsItsHolderOnTheHost) {
    const std::string removed = spawn_remote();
    const std::string archived = spawn_remote();
    ASSERT_EQ(holders_on_host(removed), 1u);
    ASSERT_EQ(holders_on_host(archived), 1u);
    ASSERT_NE(binding_text().find(removed), std::string::npos);

    ok("session.remove", with_session(removed));
    EXPECT_FALSE(listed(removed));
    EXPECT_TRUE(pemu::test::eventually([&] { return holders_on_host(removed) == 0; }, 10s));
    EXPECT_EQ(binding_text().find(removed), std::string::npos) << "the binding outlived the session";

    ok("session.archive", with_session(archived));
    const auto kept = listed(archived);
    ASSERT_TRUE(kept);
    EXPECT_NE(member(*kept, "archivedAt"), nullptr) << json::to_text(*kept);
    EXPECT_TRUE(pemu::test::eventually([&] { return holders_on_host(archived) == 0; }, 10s));
}

TEST_F(DaemonRemote, ACutChannelReconnectsAndDeliversTextTypedMeanwhileOnce) {
    const std::string id = spawn_remote();
    type(id, "echo before-$((2*3))");
    ASSERT_TRUE(screen_shows(id, "before-6", 30s)) << screen_text(id);

    // New connections wait while the server is stopped, so the gap is seen.
    ASSERT_EQ(::kill(sshd_->pid(), SIGSTOP), 0);
    signal_connections("KILL");
    const bool gap = pemu::test::eventually([&] { return connection_state(id) == "reconnecting"; }, 10s);
    if (gap) type(id, "echo gap-$((3*4))");
    ASSERT_EQ(::kill(sshd_->pid(), SIGCONT), 0);
    ASSERT_TRUE(gap) << connection_state(id);

    const auto cut = std::chrono::steady_clock::now();
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 10s));
    EXPECT_LT(std::chrono::steady_clock::now() - cut, 5s);
    ASSERT_TRUE(screen_shows(id, "gap-12", 30s)) << screen_text(id);
    const std::string text = screen_text(id);
    // The command line echoes the text once and the shell prints its answer
    // once.
    EXPECT_EQ(occurrences(text, "gap-$((3*4))"), 1u) << text;
    EXPECT_EQ(occurrences(text, "gap-12"), 1u) << text;
    EXPECT_EQ(holders_on_host(id), 1u);
}

TEST_F(DaemonRemote, TheBindingFollowsTheOutputAcrossMebibytes) {
    const std::string id = spawn_remote();
    type(id, "head -c 3000000 /dev/zero | tr '\\0' x; echo; echo out-$((5*5))");
    ASSERT_TRUE(screen_shows(id, "out-25", 120s)) << screen_text(id);
    std::uint64_t offset = 0;
    EXPECT_TRUE(pemu::test::eventually(
        [&] {
            const std::string text = binding_text();
            const auto at = text.find("\"lastOutputOffset\":");
            if (at == std::string::npos) return false;
            offset = std::stoull(text.substr(at + 19));
            return offset >= 1048576;
        },
        30s))
        << binding_text();
}

// The numbers of the lines "<prefix><n>" a text holds, in order.
std::vector<int> numbered_lines(const std::string& text, char prefix) {
    std::istringstream lines(text);
    std::vector<int> seen;
    for (std::string line; std::getline(lines, line);) {
        while (!line.empty() && (line.back() == ' ' || line.back() == '\r')) line.pop_back();
        if (line.size() > 1 && line[0] == prefix &&
            line.find_first_not_of("0123456789", 1) == std::string::npos) {
            seen.push_back(std::stoi(line.substr(1)));
        }
    }
    return seen;
}

TEST_F(DaemonRemote, OutputPrintedWhileSshIsKilledReachesTheHistoryOnceInOrder) {
    const std::string id = spawn_remote();
    const auto binding_offset = [&] {
        const std::string text = binding_text();
        const auto at = text.find("\"lastOutputOffset\":");
        return at == std::string::npos ? std::uint64_t{0} : std::stoull(text.substr(at + 19));
    };
    constexpr int lines = 2000;
    type(id, "for i in $(seq 1 " + std::to_string(lines) +
                 "); do echo R$i; sleep 0.01; done; echo end-$((6*7))");
    ASSERT_TRUE(screen_shows(id, "R20", 30s)) << screen_text(id);

    // Each cut lands while the loop prints; the Holder keeps printing into
    // its log while no channel is up.
    std::vector<std::uint64_t> offsets;
    for (int cut = 0; cut < 10; ++cut) {
        ASSERT_TRUE(
            pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s))
            << "cut " << cut << ": " << connection_state(id);
        std::this_thread::sleep_for(500ms);
        ASSERT_EQ(screen_text(id).find("end-42"), std::string::npos)
            << "the loop ended before cut " << cut;
        // Read before the cut: each cut writes where its channel stopped.
        offsets.push_back(binding_offset());
        signal_ssh("KILL");
    }
    ASSERT_TRUE(screen_shows(id, "end-42", 120s)) << screen_text(id);

    const json::Value all = ok("session.read_screen", with_session(id, R"(,"scrollback":true)"));
    const std::vector<int> seen = numbered_lines(text_of(member(all, "text")), 'R');
    for (std::size_t i = 0; i < seen.size(); ++i) {
        ASSERT_EQ(seen[i], static_cast<int>(i) + 1) << "a hole or a repeat at line " << i;
    }
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(lines));
    EXPECT_EQ(holders_on_host(id), 1u);
    // The binding's offset grew from cut to cut with the output.
    for (std::size_t i = 1; i < offsets.size(); ++i) {
        EXPECT_GT(offsets[i], offsets[i - 1]) << "before cut " << i << ": " << binding_text();
    }
}

// Lines typed right after ssh died, before the daemon noticed: each runs
// on the host exactly once, or its call fails, the session fails closed and
// the reconnect says truthfully what of it arrived; never answered ok and
// lost, never the Enter without its text, and no later line ever glued to
// text left on the host's line. PEMU_REMOTE_CUT_ROUNDS sets how many lines
// go at each delay.
TEST_F(DaemonRemote, TextSentRightAfterSshDiesRunsOnceOrTheReconnectSaysWhatArrived) {
    const std::string id = spawn_remote();
    const std::filesystem::path home_dir(sshd_->remote_home());
    const std::string file = "ran-" + id + ".txt";
    const std::filesystem::path ran = home_dir / file;
    const auto runs = [&](const std::string& mark) {
        return occurrences(control::test::read_file(ran.string()), mark + "\n");
    };
    const auto send_line = [&](const std::string& mark) {
        return call(
            "session.send_text",
            with_session(
                id, ",\"text\":" + control::test::quoted("echo " + mark + " >> " + ran.string()) +
                        ",\"submit\":true"));
    };
    // How often each refused line may still run: once when the reconnect
    // says its Enter reached the host, never otherwise.
    std::map<std::string, std::size_t> refused;
    const auto start_again = [&](const std::string& mark, const json::Value& answer) {
        ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "failed"; }, 30s))
            << "the call failed with " << json::to_text(answer) << " but the session is "
            << connection_state(id);
        const json::Value again = ok("session.reconnect", with_session(id));
        const std::string fate = text_of(member(again, "uncertainInput"));
        const json::Value* discarded = member(again, "uncertainInputDiscarded");
        const json::Value* cleared = member(again, "inputLineCleared");
        const bool line_cleared = cleared != nullptr && json::to_text(*cleared) == "true";
        // One line's text and its Enter are never in doubt together: the
        // Enter goes only once the text is confirmed.
        ASSERT_TRUE(fate == "delivered" || fate == "discarded") << mark << ": " << json::to_text(again);
        ASSERT_NE(discarded, nullptr);
        EXPECT_EQ(json::to_text(*discarded), fate == "delivered" ? "false" : "true") << mark;
        refused[mark] = fate == "delivered" && !line_cleared ? 1 : 0;
        ASSERT_TRUE(
            pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s))
            << connection_state(id);
        // The status moves again with the channel back.
        EXPECT_TRUE(pemu::test::eventually([&] { return status_of(id) == R"({"idle":{}})"; }, 10s))
            << mark << ": " << status_of(id);
    };

    // A line written into the channel of an ssh that has stopped reading
    // and then dies with it: an ok answer would be a lost line.
    signal_ssh("STOP");
    std::thread killer([&] {
        std::this_thread::sleep_for(300ms);
        signal_ssh("KILL");
    });
    const json::Value stalled = send_line("S");
    killer.join();
    if (member(stalled, "ok") != nullptr) {
        EXPECT_TRUE(pemu::test::eventually([&] { return runs("S") == 1; }, 30s))
            << "answered ok and never ran: " << screen_text(id);
    } else {
        start_again("S", stalled);
    }

    const char* asked = std::getenv("PEMU_REMOTE_CUT_ROUNDS");
    const int rounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 13;
    const std::chrono::milliseconds delays[] = {0ms, 1ms, 5ms, 50ms};
    std::vector<std::string> delivered;
    std::map<std::chrono::milliseconds::rep, std::pair<int, int>> tally;  // delay: ok, refused
    for (int n = 0; n < rounds * 4; ++n) {
        const std::string mark = "I" + std::to_string(n);
        ASSERT_TRUE(
            pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s))
            << mark << ": " << connection_state(id);
        // Every ssh process, or only the channel's own.
        if (n % 8 < 4) {
            signal_ssh("KILL");
        } else {
            kill_attach_ssh();
        }
        const std::chrono::milliseconds delay = delays[n % 4];
        std::this_thread::sleep_for(delay);
        const json::Value answer = send_line(mark);
        if (member(answer, "ok") == nullptr) {
            ++tally[delay.count()].second;
            start_again(mark, answer);
            if (::testing::Test::HasFatalFailure()) return;
            continue;
        }
        ++tally[delay.count()].first;
        delivered.push_back(mark);
        ASSERT_TRUE(pemu::test::eventually([&] { return runs(mark) >= 1; }, 30s))
            << mark << " was answered ok and never ran: " << screen_text(id);
    }
    // A last line settles the shell, so every earlier one has run or never will.
    ASSERT_NE(member(send_line("last"), "ok"), nullptr);
    ASSERT_TRUE(pemu::test::eventually([&] { return runs("last") == 1; }, 30s)) << screen_text(id);
    for (const auto& [delay, counts] : tally) {
        std::cout << "after " << delay << " ms: " << counts.first << " ran, " << counts.second
                  << " refused\n";
    }
    if (member(stalled, "ok") != nullptr) {
        EXPECT_EQ(runs("S"), 1u);
    }
    for (const std::string& mark : delivered) {
        EXPECT_EQ(runs(mark), 1u) << mark;
    }
    for (const auto& [mark, expected] : refused) {
        EXPECT_EQ(runs(mark), expected) << mark << " ran otherwise than its reconnect said";
    }
    // Every line ran on a line of its own: a line glued to text left on the
    // host's line would have written to another file, and its own words to
    // this one.
    const std::string all = control::test::read_file(ran.string());
    std::istringstream lines(all);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_TRUE(std::regex_match(line, std::regex("I[0-9]+|S|last"))) << "a glued line: " << line;
    }
    for (const auto& entry : std::filesystem::directory_iterator(home_dir)) {
        const std::string name = entry.path().filename().string();
        EXPECT_FALSE(name.starts_with(file) && name != file) << "a glued line wrote " << name;
    }
    std::error_code ignored;
    std::filesystem::remove(ran, ignored);
}

// Input that reached the host while its channel died, before the Holder
// answered for it: the reconnect learns from the Holder what of it came.
// Text that came without its Enter (or whose Enter never came) is cleared
// from the shell's line, so the next line runs on its own; an Enter that
// came ran its line, and the answer says so instead of "discarded".
TEST_F(DaemonRemote, AReconnectSaysWhatOfTheInputInDoubtReachedTheHostAndClearsALineLeftWithoutItsEnter) {
    const std::filesystem::path home_dir(sshd_->remote_home());
    // What waits unread in the sockets of a (stopped) Holder.
    const auto unread = [&](const std::string& holder) -> long long {
        const auto listed_sockets = pemu::test::run_shell_split("ss -xpH");
        std::istringstream rows(listed_sockets.out);
        long long total = 0;
        for (std::string row; std::getline(rows, row);) {
            if (row.find("pid=" + holder + ",") == std::string::npos) continue;
            std::istringstream fields(row);
            std::string netid, state;
            long long queued = 0;
            if (fields >> netid >> state >> queued) total += queued;
        }
        return total;
    };
    // What the daemon's (stopped) ssh processes have not read of the
    // channels' input: the pipe behind each attach ssh's standard input.
    const auto unread_by_ssh = [&]() -> long long {
        const auto found = pemu::test::run_shell_split(
            std::string("for p in $(pgrep -f ") + testing::sh_quote((support / "ssh-control").string()) +
            "); do [ \"$(cat /proc/$p/comm)\" = ssh ] && tr '\\0' ' ' </proc/$p/cmdline | grep -q ' attach' && "
            "echo $p; done; true");
        std::istringstream pids(found.out);
        long long total = 0;
        for (std::string pid; std::getline(pids, pid);) {
            const platform::UniqueFd pipe(::open(("/proc/" + pid + "/fd/0").c_str(), O_RDONLY | O_NONBLOCK));
            int queued = 0;
            if (pipe && ::ioctl(pipe.get(), FIONREAD, &queued) == 0) total += queued;
        }
        return total;
    };
    struct Case {
        const char* name;
        const char* typed_first;  // confirmed before the cut, without Enter
        const char* in_doubt;     // sent as the cut comes
        bool submit;              // `in_doubt` goes with its Enter
        bool holder_stopped;      // the Holder, not ssh, is stopped: what ssh passed on arrives
        const char* fate;         // the reconnect's "uncertainInput"
        bool cleared;
        std::size_t runs;
    };
    const Case cases[] = {
        {"text without its Enter", "", "echo A", true, true, "delivered", true, 0},
        {"the Enter after its text", "echo B", "\r", false, true, "delivered", false, 1},
        {"an Enter that never left after its text", "echo C", "\r", false, false, "discarded", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = spawn_remote();
        const std::string file = "doubt-" + id + ".txt";
        const std::filesystem::path ran = home_dir / file;
        const auto redirect = [&](const std::string& command) { return command + " >> " + ran.string(); };
        const auto runs = [&](const std::string& text) {
            return occurrences(control::test::read_file(ran.string()), text + "\n");
        };
        type(id, "echo ready-$((3*5))");
        ASSERT_TRUE(screen_shows(id, "ready-15", 30s)) << screen_text(id);
        const std::string mark = std::string(c.typed_first).empty() ? std::string(c.in_doubt).substr(5)
                                                                     : std::string(c.typed_first).substr(5);
        if (*c.typed_first != '\0') type(id, redirect(c.typed_first), false);
        const std::string doubt = *c.typed_first == '\0' ? redirect(c.in_doubt) : std::string(c.in_doubt);

        const std::vector<std::string> holders = holder_pids(id);
        ASSERT_EQ(holders.size(), 1u);
        if (c.holder_stopped) {
            (void)pemu::test::run_shell_split("kill -STOP " + holders[0]);
        } else {
            signal_ssh("STOP");
        }
        json::Value answer;
        std::thread sender([&] {
            answer = call("session.send_text",
                          with_session(id, ",\"text\":" + control::test::quoted(doubt) +
                                               ",\"submit\":" + (c.submit ? "true" : "false")));
        });
        // The input frame waits in the stopped Holder's socket, or in front
        // of the stopped ssh.
        const bool passed = pemu::test::eventually(
            [&] {
                return (c.holder_stopped ? unread(holders[0]) : unread_by_ssh()) >=
                       static_cast<long long>(doubt.size());
            },
            10s);
        signal_ssh("KILL");
        sender.join();
        (void)pemu::test::run_shell_split("kill -CONT " + holders[0]);
        ASSERT_TRUE(passed);
        ASSERT_EQ(member(answer, "ok"), nullptr) << json::to_text(answer);
        ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "failed"; }, 30s))
            << connection_state(id);
        EXPECT_EQ(status_of(id), R"({"unknown":{}})");

        const json::Value again = ok("session.reconnect", with_session(id));
        EXPECT_EQ(json::to_text(*member(again, "started")), "true") << json::to_text(again);
        EXPECT_EQ(text_of(member(again, "uncertainInput")), c.fate) << json::to_text(again);
        EXPECT_EQ(json::to_text(*member(again, "uncertainInputDiscarded")),
                  std::string(c.fate) == "delivered" ? "false" : "true")
            << json::to_text(again);
        EXPECT_EQ(member(again, "inputLineCleared") != nullptr, c.cleared) << json::to_text(again);
        ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s))
            << connection_state(id);
        EXPECT_TRUE(pemu::test::eventually([&] { return status_of(id) == R"({"idle":{}})"; }, 10s))
            << status_of(id);

        // The next line runs on a line of its own.
        type(id, redirect("echo next"));
        ASSERT_TRUE(pemu::test::eventually([&] { return runs("next") == 1; }, 30s)) << screen_text(id);
        EXPECT_EQ(runs(mark), c.runs) << screen_text(id);
        EXPECT_EQ(control::test::read_file(ran.string()), std::string(c.runs == 1 ? mark + "\n" : "") + "next\n");
        for (const auto& entry : std::filesystem::directory_iterator(home_dir)) {
            const std::string name = entry.path().filename().string();
            EXPECT_FALSE(name.starts_with(file) && name != file) << "a glued line wrote " << name;
        }
        std::error_code ignored;
        std::filesystem::remove(ran, ignored);
        ok("session.kill", with_session(id));
    }
}

TEST_F(DaemonRemote, ProcessFactsAndFolderListingsComeFromTheHost) {
    const std::string id = spawn_remote();
    const std::string pid = shell_pid(id, "shell");
    ASSERT_FALSE(pid.empty()) << screen_text(id);

    const json::Value answer = ask_until_free("session.process_info", with_session(id));
    ASSERT_NE(member(answer, "ok"), nullptr) << json::to_text(answer);
    const json::Value info = *member(answer, "ok");
    EXPECT_EQ(text_of(member(info, "host")), "h1") << json::to_text(info);
    const json::Value* process = member(info, "process");
    ASSERT_NE(process, nullptr) << json::to_text(info);
    EXPECT_NE(json::to_text(*process).find("\"pid\":" + pid), std::string::npos) << json::to_text(*process);

    const std::string cwd = text_of(member(*listed(id), "cwd"));
    type(id, "mkdir -p sub-" + id + " && touch file-" + id + " && echo made-$((7*8))");
    ASSERT_TRUE(screen_shows(id, "made-56", 30s)) << screen_text(id);
    struct Case {
        bool include_files;
        bool file_listed;
    };
    for (const Case& c : {Case{false, false}, Case{true, true}}) {
        const json::Value listed_dir = ask_until_free(
            "session.list_dir", with_session(id, ",\"path\":" + control::test::quoted(cwd) +
                                                     ",\"includeFiles\":" + (c.include_files ? "true" : "false")));
        ASSERT_NE(member(listed_dir, "ok"), nullptr) << json::to_text(listed_dir);
        const json::Value listing = *member(listed_dir, "ok");
        const std::string text = json::to_text(listing);
        EXPECT_EQ(text_of(member(listing, "host")), "h1") << text;
        EXPECT_EQ(text_of(member(listing, "path")), cwd) << text;
        EXPECT_NE(text.find("sub-" + id), std::string::npos) << text;
        EXPECT_EQ(text.find("file-" + id) != std::string::npos, c.file_listed) << text;
    }
    type(id, "rm -r sub-" + id + " file-" + id);
}

TEST_F(DaemonRemote, InputCutHalfWayFailsClosedAndAReconnectDropsIt) {
    const std::string id = spawn_remote();
    type(id, "echo ready-$((4*4))");
    ASSERT_TRUE(screen_shows(id, "ready-16", 30s)) << screen_text(id);

    // With ssh stopped the channel's pipe fills, so one input frame is left
    // written only in part when ssh dies.
    // Each call waits for its text to be confirmed, which a stopped ssh
    // never does: they are sent side by side, and the kill ends them.
    signal_ssh("STOP");
    const std::string chunk(16384, 'a');
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int i = 0; i < 12; ++i) {
        senders.emplace_back([&, i] {
            control::test::Client client(socket);
            ++sent;
            (void)client.call("{\"id\":" + std::to_string(1000 + i) +
                              R"(,"method":"session.send_text","params":)" +
                              with_session(id, ",\"text\":\"" + chunk + "\",\"submit\":false") +
                              "}");
        });
    }
    ASSERT_TRUE(pemu::test::eventually([&] { return sent.load() == 12; }, 10s));
    std::this_thread::sleep_for(1s);
    signal_ssh("KILL");
    for (std::thread& sender : senders) sender.join();
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "failed"; }, 30s)) << connection_state(id);

    // Nothing is typed again silently while the session is failed.
    const json::Value refused = call("session.send_text", with_session(id, R"(,"text":"x","submit":false)"));
    EXPECT_EQ(member(refused, "ok"), nullptr) << json::to_text(refused);

    EXPECT_EQ(status_of(id), R"({"unknown":{}})");
    const json::Value answer = ok("session.reconnect", with_session(id));
    EXPECT_EQ(json::to_text(*member(answer, "started")), "true") << json::to_text(answer);
    // The stopped ssh passed none of it on, and the Holder says so.
    EXPECT_EQ(json::to_text(*member(answer, "uncertainInputDiscarded")), "true") << json::to_text(answer);
    EXPECT_EQ(text_of(member(answer, "uncertainInput")), "discarded") << json::to_text(answer);
    EXPECT_EQ(member(answer, "inputLineCleared"), nullptr) << json::to_text(answer);
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s)) << connection_state(id);
    EXPECT_EQ(holders_on_host(id), 1u);
    // The failure no longer stands once the channel is back.
    EXPECT_TRUE(pemu::test::eventually([&] { return status_of(id) == R"({"idle":{}})"; }, 10s)) << status_of(id);

    // The same shell takes input again; whatever part of the cut input
    // reached its line is run first, on a line of its own.
    type(id, "\necho after-$((9*9))");
    EXPECT_TRUE(screen_shows(id, "after-81", 60s)) << screen_text(id);
    // A second reconnect has nothing to do.
    const json::Value again = ok("session.reconnect", with_session(id));
    EXPECT_EQ(json::to_text(*member(again, "started")), "false") << json::to_text(again);
}

// The host's own commands on a session the daemon started there, run over
// ssh as an operator would: the token proves the caller, kill ends the Holder
// and the shell, and gc clears only what has ended.
TEST_F(DaemonRemote, TheHostsCommandsInspectKillAndCollectASessionByItsToken) {
    const std::string id = spawn_remote();
    const std::string live = spawn_remote();
    ASSERT_FALSE(id.empty());
    ASSERT_FALSE(live.empty());
    const std::string agent = shell_pid(id, "agent");
    ASSERT_FALSE(agent.empty()) << screen_text(id);

    const std::string binding = control::test::read_file((support / "remote-bindings" / (id + ".json")).string());
    const auto at = binding.find("\"sessionToken\":\"");
    ASSERT_NE(at, std::string::npos) << binding;
    const std::string token = binding.substr(at + 16, 64);

    const std::string version = pemu::test::run_shell_split(testing::helper_build() + " version").out;
    ASSERT_TRUE(version.starts_with("pemu-remote ")) << version;
    auto layout = RemoteInstallLayout::make(version.substr(12, version.size() - 13), "acceptance");
    ASSERT_TRUE(layout);
    // The request goes on standard input, never on a command line.
    const auto on_host = [&](const std::string& verb, const std::string& input) {
        const pemu::test::TempDir dir{"pemu-host-command"};
        pemu::test::write_file(dir / "request", input);
        return pemu::test::run_shell_split(sshd_->ssh_wrapper() + " " + testing::Sshd::alias + " " +
                                           testing::sh_quote(layout->helper_path() + " " + verb) + " < " +
                                           (dir / "request"));
    };
    const auto selector = [&](const std::string& with) {
        return R"({"sessionId":")" + id + R"(","sessionToken":")" + with + R"("})";
    };
    const auto inspection = [](const std::string& line) {
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        auto value = record::read_bytes<proto::SessionInspection>(line);
        EXPECT_TRUE(value) << line;
        return value ? *value : proto::SessionInspection{};
    };

    std::string wrong = token;
    wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
    for (const char* verb : {"inspect", "kill"}) {
        const auto refused = on_host(verb, selector(wrong));
        EXPECT_EQ(refused.status, 1) << verb;
        EXPECT_EQ(refused.err, "pemu-remote: session authentication failed\n") << verb;
        EXPECT_EQ(refused.out, "") << verb;
    }
    ASSERT_EQ(holders_on_host(id), 1u) << "a refused kill touched nothing";

    const auto running = on_host("inspect", selector(token));
    ASSERT_EQ(running.status, 0) << running.err;
    EXPECT_NE(running.out.find(R"("processState":{"state":"running")"), std::string::npos) << running.out;
    const auto seen = inspection(running.out);
    EXPECT_EQ(seen.session_id, id);
    ASSERT_TRUE(seen.child_identity) << running.out;
    EXPECT_EQ(std::to_string(seen.child_identity->pid), agent);
    EXPECT_EQ(holder_pids(id), std::vector<std::string>{std::to_string(seen.holder_pid)});

    const auto killed = on_host("kill", selector(token));
    ASSERT_EQ(killed.status, 0) << killed.err;
    const auto ended = inspection(killed.out);
    EXPECT_TRUE(std::holds_alternative<proto::RemoteProcessExited>(ended.process_state.value)) << killed.out;
    EXPECT_EQ(ended.session_id, id);
    EXPECT_EQ(holders_on_host(id), 0u);
    // The shell's group may linger as zombies only until they are reaped.
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return pemu::test::run_shell_split("pgrep -g " + agent).out.empty(); }, 5s))
        << pemu::test::run_shell_split("ps -o pid,stat,args -g " + agent).out;
    EXPECT_EQ(holders_on_host(live), 1u);

    const std::string sessions = sshd_->remote_home() + "/.local/state/pemu/sessions/";
    ASSERT_TRUE(std::filesystem::is_directory(sessions + id));
    const auto collected = on_host("gc", "");
    ASSERT_EQ(collected.status, 0) << collected.err;
    EXPECT_NE(collected.out.find(R"("removedSessions":1)"), std::string::npos) << collected.out;
    EXPECT_FALSE(std::filesystem::exists(sessions + id));
    EXPECT_TRUE(std::filesystem::is_directory(sessions + live));
    EXPECT_EQ(holders_on_host(live), 1u);
    type(live, "echo still-$((8*8))");
    EXPECT_TRUE(screen_shows(live, "still-64", 30s)) << screen_text(live);
}

// An agent on the host runs the program the host has for it: the one
// agents.json pins for that host before the one its login PATH finds, with
// the arguments configured there. It starts a conversation the record
// keeps, and the first prompt reaches it once, submitted; later text too.
TEST_F(DaemonRemote, AnAgentOnTheHostRunsItsProgramThereAndTakesItsFirstPrompt) {
    install_host_agent("claude");
    const std::string pinned = install_host_agent("claude-pinned");
    configure_agents(R"({"h1":{"claude-code":{"executablePath":)" + control::test::quoted(pinned) +
                     R"(,"launchArgs":["--from-settings"]}}})");
    // The answer waits for the prompt's delivery.
    control::test::Client client(socket);
    client.send_line(
        R"({"id":1,"method":"session.spawn","params":{"kind":"claude-code","host":"h1","cwd":"~",)"
        R"("initialCols":100,"initialRows":30,"initialPrompt":"fix the remote build"}})");
    const json::Value answer = client.read_json(120s);
    ASSERT_NE(member(answer, "ok"), nullptr) << json::to_text(answer);
    const json::Value record = *member(answer, "ok");
    const std::string id = text_of(member(record, "id"));
    ASSERT_FALSE(id.empty()) << json::to_text(record) << run->err();
    spawned_.push_back(id);
    EXPECT_EQ(text_of(member(record, "host")), "h1") << json::to_text(record);
    EXPECT_EQ(text_of(member(record, "cwd")), sshd_->remote_home()) << json::to_text(record);
    const std::string conversation = text_of(member(record, "agentSessionID"));
    EXPECT_TRUE(std::regex_match(conversation, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << json::to_text(record);

    const std::string log = host_agent_log("claude-pinned");
    EXPECT_TRUE(host_agent_log("claude").empty()) << "the program on PATH ran instead of the pinned one";
    EXPECT_NE(log.find(" --from-settings --session-id " + conversation + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("cwd: " + sshd_->remote_home() + "\n"), std::string::npos) << log;
    EXPECT_EQ(occurrences(log, "submit: fix the remote build\n"), 1u) << log;
    EXPECT_EQ(holders_on_host(id), 1u);

    type(id, "and run its tests");
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return host_agent_log("claude-pinned").find("submit: and run its tests\n") != std::string::npos; }, 30s))
        << host_agent_log("claude-pinned");
    EXPECT_TRUE(screen_shows(id, "and run its tests", 30s)) << screen_text(id);
}

// An agent the host cannot run is refused by what the host found, and
// nothing is left behind: no record, no Holder.
TEST_F(DaemonRemote, AnAgentTheHostCannotRunIsRefusedNamingTheHost) {
    install_host_agent("claude");
    configure_agents(R"({"h1":{"gemini":{"executablePath":"~/agents/nowhere"}}})");
    // Holders of this suite's host only: other test programs share the
    // account.
    const auto holders = [&] {
        return pemu::test::run_shell_split("pgrep -u " + sshd_->user() + " -f " +
                                           testing::sh_quote(sshd_->remote_home() + "/.*__holder"))
            .out;
    };
    const std::string before = holders();
    struct Case {
        std::string kind;
        std::string message;
    };
    const std::string advice = " is not available on h1; detect it or bind an executable in Settings > Agents";
    for (const Case& c : {Case{"gemini", "gemini" + advice + ": path is not an executable regular file"},
                          Case{"kimi", "kimi" + advice}}) {
        const json::Value answer =
            call("session.spawn", R"({"kind":")" + c.kind + R"(","host":"h1","cwd":"~"})");
        EXPECT_EQ(control::test::error_code(answer), "agent_unavailable") << json::to_text(answer);
        EXPECT_EQ(control::test::error_message(answer), c.message);
    }
    EXPECT_EQ(session_count(), 0u);
    EXPECT_EQ(holders(), before);
}

// A remote shell that was ended comes back on its host under the same id,
// as a new login shell in its folder, and takes input again.
TEST_F(DaemonRemote, AnEndedShellOnTheHostResumesThere) {
    const std::string id = spawn_remote();
    const std::string before = shell_pid(id, "first");
    ASSERT_FALSE(before.empty()) << screen_text(id);
    ok("session.kill", with_session(id));
    ASSERT_TRUE(pemu::test::eventually([&] { return holders_on_host(id) == 0; }, 10s));

    const json::Value resumed = ok("session.resume", with_session(id));
    EXPECT_EQ(text_of(member(resumed, "id")), id) << json::to_text(resumed);
    EXPECT_EQ(text_of(member(resumed, "host")), "h1");
    EXPECT_EQ(json::to_text(*member(resumed, "status")).find("exited"), std::string::npos) << json::to_text(resumed);
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s))
        << connection_state(id);
    EXPECT_EQ(holders_on_host(id), 1u);
    const std::string after = shell_pid(id, "second");
    ASSERT_FALSE(after.empty()) << screen_text(id);
    EXPECT_NE(after, before);
    EXPECT_EQ(text_of(member(*listed(id), "cwd")), sshd_->remote_home());
    // A live session is left as it is.
    ok("session.resume", with_session(id));
    EXPECT_EQ(holders_on_host(id), 1u);
    EXPECT_EQ(shell_pid(id, "third"), after);
}

// An agent under an account profile of the host runs with the profile's
// folder, "~/" read as the host's home and made there owner-only, and
// comes back under it when it is resumed there.
TEST_F(DaemonRemote, AnAgentUnderAHostsAccountProfileRunsAndResumesUnderIt) {
    install_host_agent("claude");
    ok("account.profiles.save",
       R"({"id":"remote-work","label":"Work","agent":"claude-code","host":"h1","configHome":"~/.claude-work"})");
    const std::string folder = sshd_->remote_home() + "/.claude-work";
    const json::Value record =
        ok("session.spawn", R"({"kind":"claude-code","host":"h1","cwd":"~","accountProfileId":"remote-work"})");
    const std::string id = text_of(member(record, "id"));
    ASSERT_FALSE(id.empty()) << json::to_text(record);
    spawned_.push_back(id);
    const json::Value* bound = member(record, "accountProfile");
    ASSERT_NE(bound, nullptr) << json::to_text(record);
    EXPECT_EQ(text_of(member(*bound, "id")), "remote-work");
    const std::string conversation = text_of(member(record, "agentSessionID"));
    ASSERT_FALSE(conversation.empty()) << json::to_text(record);
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return host_agent_log("claude").find("argv: ") != std::string::npos; }, 30s));
    EXPECT_NE(host_agent_log("claude").find("config: " + folder + "\n"), std::string::npos) << host_agent_log("claude");
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(pemu::test::mode_of(folder), 0700U);

    ok("session.kill", with_session(id));
    ASSERT_TRUE(pemu::test::eventually([&] { return holders_on_host(id) == 0; }, 10s));
    std::filesystem::remove(agent_log("claude"));
    std::filesystem::remove_all(folder);
    const json::Value resumed = ok("session.resume", with_session(id));
    EXPECT_EQ(text_of(member(resumed, "id")), id) << json::to_text(resumed);
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return host_agent_log("claude").find("argv: ") != std::string::npos; }, 30s))
        << json::to_text(resumed);
    const std::string log = host_agent_log("claude");
    EXPECT_NE(log.find(" --resume " + conversation + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("config: " + folder + "\n"), std::string::npos) << log;
    EXPECT_TRUE(std::filesystem::is_directory(folder));
    EXPECT_EQ(holders_on_host(id), 1u);
}

// The agents of a host are listed as the host finds them: on its login
// PATH, at a configured path it confirms, or refused with its reason; no
// login state is claimed for a host.
TEST_F(DaemonRemote, TheAgentsOfAHostAreListedAsTheHostFindsThem) {
    const std::string found = install_host_agent("claude");
    configure_agents(R"({"h1":{"gemini":{"executablePath":"~/agents/nowhere","showInQuickCreate":true},)"
                     R"("kimi":{"executablePath":"~/agents/claude","launchArgs":["--k"]}}})");
    const json::Value readiness = ok("agent.readiness", R"({"host":"h1","forceRefresh":true})");
    EXPECT_EQ(text_of(member(readiness, "host")), "h1") << json::to_text(readiness);
    const json::Value* agents = member(readiness, "agents");
    ASSERT_NE(agents, nullptr) << json::to_text(readiness);
    const auto item = [&](const std::string& kind) -> std::string {
        for (const json::Value& entry : agents->as_array()) {
            if (text_of(member(entry, "kind")) == kind) {
                json::Value shown = entry;
                // The descriptor is the manifest's, host or not.
                if (auto* object = shown.if_object()) object->erase("descriptor");
                return json::to_text(shown);
            }
        }
        return "missing " + kind;
    };
    const std::string path = control::test::quoted(found);
    EXPECT_EQ(item("claude-code"), R"({"binary":"claude","detected_path":)" + path + R"(,"kind":"claude-code","path":)" +
                                       path + R"(,"path_source":"system-path","show_in_quick_create":true})");
    EXPECT_EQ(item("gemini"), R"({"binary":"gemini","configured_path":"~/agents/nowhere",)"
                              R"("error":"path is not an executable regular file","kind":"gemini",)"
                              R"("show_in_quick_create":false})");
    // The configured path is shown as it was stored; the host expands it.
    EXPECT_EQ(item("kimi"), R"({"binary":"kimi","configured_path":"~/agents/claude","kind":"kimi","launch_args":["--k"],)"
                            R"("path":)" + path + R"(,"path_source":"manual","show_in_quick_create":true})");
    // The list is kept: a second call is answered without the host.
    const std::size_t runs = sshd_->run_count();
    EXPECT_EQ(ok("agent.readiness", R"({"host":"h1"})"), readiness);
    EXPECT_EQ(sshd_->run_count(), runs);

    // Pointing an agent at a program there is answered by asking the host
    // again.
    const json::Value configured = ok(
        "agent.configure", R"({"host":"h1","kind":"gemini","executablePath":"~/agents/claude","showInQuickCreate":true})");
    EXPECT_GT(sshd_->run_count(), runs);
    agents = member(configured, "agents");
    ASSERT_NE(agents, nullptr) << json::to_text(configured);
    EXPECT_EQ(item("gemini"), R"({"binary":"gemini","configured_path":"~/agents/claude","kind":"gemini","path":)" + path +
                                  R"(,"path_source":"manual","show_in_quick_create":true})");
}

// A session asked for in a new worktree runs in one made on the host, on
// the branch asked for, and belongs to its repository's project.
TEST_F(DaemonRemote, ANewWorktreeIsMadeOnTheHostAndTheSessionRunsInIt) {
    const std::string repo = sshd_->remote_home() + "/repo";
    const auto made = pemu::test::run_shell_split(
        "git init -q -b main " + testing::sh_quote(repo) + " && git -C " + testing::sh_quote(repo) +
        " -c user.name=t -c user.email=t@t commit -q --allow-empty -m first && chown -R " + sshd_->user() + " " +
        testing::sh_quote(repo));
    ASSERT_EQ(made.status, 0) << made.err;
    const json::Value plain = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~/repo"})");
    spawned_.push_back(text_of(member(plain, "id")));
    const json::Value record = ok(
        "session.spawn", R"({"kind":"shell","host":"h1","cwd":"~/repo","newWorktree":true,"worktreeBranch":"feature-x"})");
    const std::string id = text_of(member(record, "id"));
    ASSERT_FALSE(id.empty()) << json::to_text(record);
    spawned_.push_back(id);
    const std::string path = text_of(member(record, "worktreePath"));
    ASSERT_FALSE(path.empty()) << json::to_text(record);
    EXPECT_NE(path, repo);
    EXPECT_EQ(text_of(member(record, "cwd")), path);
    EXPECT_EQ(text_of(member(record, "gitBranch")), "feature-x");
    EXPECT_EQ(text_of(member(record, "projectID")), text_of(member(plain, "projectID")));
    EXPECT_EQ(member(plain, "worktreePath"), nullptr) << json::to_text(plain);
    // Read here as this test's user, who may not own the host's checkout.
    const auto branch = pemu::test::run_shell_split("git -c safe.directory='*' -C " + testing::sh_quote(path) +
                                                    " branch --show-current");
    EXPECT_EQ(branch.out, "feature-x\n") << branch.err;
    type(id, "pwd; echo in-$((3*3))");
    EXPECT_TRUE(screen_shows(id, "in-9", 30s)) << screen_text(id);
    EXPECT_NE(screen_text(id).find(path), std::string::npos) << screen_text(id);
}


// --- a conversation on the host continued under another of its accounts ---

class DaemonRemoteContinue : public DaemonRemote {
  protected:
    void TearDown() override {
        DaemonRemote::TearDown();
        std::error_code ignored;
        std::filesystem::remove_all(from_folder(), ignored);
        std::filesystem::remove_all(to_folder(), ignored);
    }
    std::string from_folder() const { return sshd_->remote_home() + "/.claude-continue-from"; }
    std::string to_folder() const { return sshd_->remote_home() + "/.claude-continue-to"; }
    std::filesystem::path transcript_in(const std::string& account, const std::string& conversation) const {
        return std::filesystem::path(account) / "projects" / proto::claude_project_slug(sshd_->remote_home()) /
               (conversation + ".jsonl");
    }
    // A file of the host's account, its missing folders made as the account's.
    void write_on_host(const std::filesystem::path& file, std::string_view bytes) {
        std::filesystem::create_directories(file.parent_path());
        pemu::test::write_file(file, bytes);
        const std::string top = (std::filesystem::path(sshd_->remote_home()) /
                                 *std::filesystem::relative(file, sshd_->remote_home()).begin())
                                    .string();
        const auto owned = pemu::test::run_shell_split("chown -R " + sshd_->user() + " " + testing::sh_quote(top));
        ASSERT_EQ(owned.status, 0) << owned.err;
    }
    std::vector<std::string> staging_files() const {
        std::vector<std::string> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(to_folder(), ec)) {
            if (entry.path().filename().string().starts_with(".pemu-account-")) found.push_back(entry.path());
        }
        return found;
    }
    // A Claude Code session on the host under the "from" profile, with
    // "to" saved beside it; its conversation id.
    std::string start(std::string& id) {
        install_host_agent("claude");
        ok("account.profiles.save", R"({"id":"from","label":"From","agent":"claude-code","host":"h1",)"
                                    R"("configHome":"~/.claude-continue-from"})");
        ok("account.profiles.save", R"({"id":"to","label":"To","agent":"claude-code","host":"h1",)"
                                    R"("configHome":"~/.claude-continue-to"})");
        const json::Value record =
            ok("session.spawn", R"({"kind":"claude-code","host":"h1","cwd":"~","accountProfileId":"from"})");
        id = text_of(member(record, "id"));
        if (id.empty()) {
            ADD_FAILURE() << json::to_text(record);
            return {};
        }
        spawned_.push_back(id);
        EXPECT_TRUE(pemu::test::eventually(
            [&] { return host_agent_log("claude").find("argv: ") != std::string::npos; }, 30s));
        return text_of(member(record, "agentSessionID"));
    }
    static std::string line(const std::string& type, const std::string& conversation) {
        return R"({"type":")" + type + R"(","sessionId":")" + conversation + "\"}\n";
    }
};

// The transcript travels on the host from the session's account to the
// chosen one (replacing an earlier copy that it extends), and the agent
// comes back there under that account, resuming the same conversation in
// the same session; nothing staged is left behind.
TEST_F(DaemonRemoteContinue, TheConversationMovesToTheHostsProfileAndResumesThere) {
    std::string id;
    const std::string conversation = start(id);
    ASSERT_FALSE(conversation.empty());
    const std::string bytes = line("user", conversation) + "\n" + R"({"type":"summary","sessionId":"elsewhere"})" +
                              "\n" + line("assistant", conversation);
    write_on_host(transcript_in(from_folder(), conversation), bytes);
    write_on_host(transcript_in(to_folder(), conversation), line("user", conversation));
    std::filesystem::remove(agent_log("claude"));

    const json::Value record =
        ok("session.continue_with_account", with_session(id, R"(,"accountProfileId":"to")"));
    EXPECT_EQ(text_of(member(record, "id")), id) << json::to_text(record);
    EXPECT_EQ(text_of(member(record, "host")), "h1");
    ASSERT_NE(member(record, "accountProfile"), nullptr) << json::to_text(record);
    EXPECT_EQ(text_of(member(*member(record, "accountProfile"), "id")), "to");
    EXPECT_EQ(text_of(member(record, "transcriptPath")), transcript_in(to_folder(), conversation).string());
    EXPECT_EQ(control::test::read_file(transcript_in(to_folder(), conversation)), bytes);
    EXPECT_EQ(control::test::read_file(transcript_in(from_folder(), conversation)), bytes) << "the source stays";
    EXPECT_EQ(pemu::test::mode_of(transcript_in(to_folder(), conversation)), 0600U);
    EXPECT_TRUE(staging_files().empty()) << ::testing::PrintToString(staging_files());

    ASSERT_TRUE(pemu::test::eventually(
        [&] { return host_agent_log("claude").find("argv: ") != std::string::npos; }, 30s))
        << run->err();
    const std::string log = host_agent_log("claude");
    EXPECT_NE(log.find(" --resume " + conversation + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("config: " + to_folder() + "\n"), std::string::npos) << log;
    EXPECT_EQ(holders_on_host(id), 1u);
    EXPECT_EQ(session_count(), 1u);
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "connected"; }, 30s));
    const auto listed_record = listed(id);
    ASSERT_TRUE(listed_record);
    EXPECT_EQ(text_of(member(*member(*listed_record, "accountProfile"), "id")), "to");
}

// What the host refuses is refused before the agent stops: the session
// keeps running under its account, and the destination is left as it was.
TEST_F(DaemonRemoteContinue, ARefusedHandOffOnTheHostStopsNothingAndChangesNothing) {
    std::string id;
    const std::string conversation = start(id);
    ASSERT_FALSE(conversation.empty());
    const std::filesystem::path source = transcript_in(from_folder(), conversation);
    const std::filesystem::path destination = transcript_in(to_folder(), conversation);
    const std::string current = line("user", conversation) + line("assistant", conversation);
    const std::string diverging = R"({"type":"user","sessionId":")" + conversation + R"(","note":"other"})" + "\n";
    const std::string unavailable = "Remote Claude transcript is unavailable, unsafe, or too large";
    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string message;
        std::function<void()> unchanged;
    };
    const std::vector<Case> cases = {
        {"diverging destination",
         [&] {
             write_on_host(source, current);
             write_on_host(destination, diverging);
         },
         "The destination account has a different version of this conversation. Choose another profile; its "
         "history will not be overwritten.",
         [&] { EXPECT_EQ(control::test::read_file(destination), diverging); }},
        {"source over 64 MiB", [&] { write_on_host(source, std::string(64 * 1024 * 1024 + 1, '\n')); }, unavailable,
         [&] { EXPECT_EQ(control::test::read_file(destination), diverging); }},
        {"destination's projects folder a link",
         [&] {
             write_on_host(source, current);
             std::filesystem::remove_all(std::filesystem::path(to_folder()) / "projects");
             std::filesystem::create_directory_symlink(from_folder() + "/projects",
                                                       std::filesystem::path(to_folder()) / "projects");
         },
         unavailable,
         [&] {
             EXPECT_EQ(control::test::read_file(source), current) << "the link was followed";
             EXPECT_TRUE(std::filesystem::is_symlink(std::filesystem::path(to_folder()) / "projects"));
         }},
    };
    for (const Case& c : cases) {
        c.prepare();
        const json::Value answer =
            call("session.continue_with_account", with_session(id, R"(,"accountProfileId":"to")"));
        EXPECT_EQ(control::test::error_code(answer), "bad_request") << c.name << " " << json::to_text(answer);
        EXPECT_EQ(control::test::error_message(answer), c.message) << c.name;
        c.unchanged();
    }
    EXPECT_TRUE(staging_files().empty()) << ::testing::PrintToString(staging_files());
    EXPECT_EQ(occurrences(host_agent_log("claude"), "argv: "), 1u) << "the agent was restarted";
    EXPECT_EQ(holders_on_host(id), 1u);
    EXPECT_EQ(text_of(member(*member(*listed(id), "accountProfile"), "id")), "from");
}

}  // namespace
}  // namespace pemu::engine::remote
