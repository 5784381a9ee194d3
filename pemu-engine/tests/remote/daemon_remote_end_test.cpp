// How remote sessions end, through the real daemon over its socket against
// the loopback sshd fixture with this build's pemu-remote uploaded: however
// a session on the host ends, its record says it exited, nothing of it
// (binding, binding writer, pump, ssh connection) is left in the daemon, and
// nothing of it (Holder, program) on the host, a daemon restart between. A
// host that cannot be reached is named by its SSH failure by every method
// that goes there.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "daemon_remote_fixture.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/remote/bootstrap.hpp"
#include "pemu/engine/remote/ssh_error.hpp"
#include "pemu/test/command.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

class DaemonRemoteEnd : public testing::RemoteDaemonTest {
  protected:
    DaemonRemoteEnd() : RemoteDaemonTest("pemu-daemon-remote-end") {}
    // "nohost" names a destination no resolver knows.
    std::string hosts() const override {
        return R"([{"id":"h1","ssh":")" + std::string(testing::Sshd::alias) +
               R"("},{"id":"nohost","ssh":"nohost.invalid"}])";
    }
    std::size_t binding_count() {
        std::error_code ignored;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(support / "remote-bindings", ignored);
             it != std::filesystem::directory_iterator(); it.increment(ignored)) {
            ++n;
        }
        return n;
    }
    // The daemon's threads, by name.
    std::vector<std::string> daemon_threads() {
        std::vector<std::string> names;
        std::error_code ignored;
        const std::filesystem::path tasks = "/proc/" + std::to_string(run->pid()) + "/task";
        for (auto it = std::filesystem::directory_iterator(tasks, ignored);
             it != std::filesystem::directory_iterator(); it.increment(ignored)) {
            std::string name;
            std::getline(std::ifstream(it->path() / "comm"), name);
            names.push_back(name);
        }
        return names;
    }
    std::size_t threads_named(const std::string& prefix) {
        std::size_t n = 0;
        for (const std::string& name : daemon_threads())
            if (name.starts_with(prefix)) ++n;
        return n;
    }
    std::string thread_list() {
        std::string out;
        for (const std::string& name : daemon_threads()) out += name + ",";
        return out;
    }
    // The ssh control masters serving this daemon's control folder.
    std::size_t ssh_masters() {
        const std::string listed =
            pemu::test::run_shell_split(
                "ps -eo comm=,args= | awk -v at=" +
                testing::sh_quote((support / "ssh-control").string()) +
                " '$1 == \"ssh\" && index($0, at) && index($0, \"[mux]\")' | wc -l")
                .out;
        return std::stoul(listed);
    }
    // pemu-remote's own commands, run on the host over ssh as an operator.
    pemu::test::SplitRun on_host(const std::string& verb, const std::string& input) {
        const std::string version =
            pemu::test::run_shell_split(testing::helper_build() + " version").out;
        auto layout =
            RemoteInstallLayout::make(version.substr(12, version.size() - 13), "acceptance");
        EXPECT_TRUE(layout) << version;
        const pemu::test::TempDir dir{"pemu-host-command"};
        pemu::test::write_file(dir / "request", input);
        return pemu::test::run_shell_split(sshd_->ssh_wrapper() + " " + testing::Sshd::alias + " " +
                                           testing::sh_quote(layout->helper_path() + " " + verb) +
                                           " < " + (dir / "request"));
    }
    // A process of the host account that is alive (not a zombie): the
    // session's program by its pid, or the guard that watches it.
    bool alive_on_host(const std::string& pid) {
        if (control::test::process_state(static_cast<pid_t>(std::stol(pid)))) return true;
        return !pemu::test::run_shell_split("pgrep -u " + sshd_->user() + " -f '__process-guard " + pid + "$'")
                    .out.empty();
    }
    // Holds the daemon still and kills the session's program on the host:
    // its Holder records the end, which the daemon does not see.
    void kill_unseen(const std::string& pid) {
        const auto agent = static_cast<pid_t>(std::stol(pid));
        ASSERT_EQ(::kill(run->pid(), SIGSTOP), 0);
        ASSERT_EQ(::kill(agent, SIGKILL), 0);
        ASSERT_TRUE(pemu::test::eventually([&] { return !control::test::process_state(agent); }, 30s));
    }
    std::string session_folder(const std::string& id) const {
        return sshd_->remote_home() + "/.local/state/pemu/sessions/" + id;
    }
    // A stand-in for an agent that quits when it is told to, first on the
    // host account's login PATH as Claude Code's program.
    void install_quitting_agent() {
        const std::filesystem::path folder = std::filesystem::path(sshd_->remote_home()) / "end-agents";
        std::filesystem::create_directories(folder);
        pemu::test::write_file(folder / "claude",
                               "#!/bin/sh\nprintf 'stand-in agent: type quit\\n'\n"
                               "while read -r line; do [ \"$line\" = quit ] && exit 0; done\n");
        std::filesystem::permissions(folder / "claude", std::filesystem::perms(0755));
        put_first_on_host_path(folder);
    }
    std::string token_of(const std::string& id) {
        const std::string binding =
            control::test::read_file((support / "remote-bindings" / (id + ".json")).string());
        const auto at = binding.find("\"sessionToken\":\"");
        return at == std::string::npos ? std::string() : binding.substr(at + 16, 64);
    }
};

// However the session ends, the list shows it exited (the connection, when
// shown, says so too), its Holder and its binding are gone and the daemon
// has let go of the threads the session had.
TEST_F(DaemonRemoteEnd, EveryEndOfASessionOnTheHostLeavesItExitedAndReleasesWhatItHeld) {
    enum class End { kill, host_kill, host_kill_and_gc, shell_exit };
    struct Case {
        const char* name;
        End end;
    };
    const Case cases[] = {
        {"session.kill", End::kill},
        {"pemu-remote kill", End::host_kill},
        {"pemu-remote kill, then gc", End::host_kill_and_gc},
        {"the shell exits", End::shell_exit},
    };
    // The first remote session starts what the daemon keeps for every later
    // one; the counts below are taken with that in place.
    ok("session.kill", with_session(spawn_remote()));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(
            pemu::test::eventually([&] { return threads_named("remote-binding") == 0; }, 30s))
            << thread_list();
        const std::size_t threads_before = daemon_threads().size();
        const std::string id = spawn_remote();
        ASSERT_FALSE(id.empty());
        ASSERT_TRUE(binding_kept(id));
        EXPECT_EQ(threads_named("remote-binding"), 1u) << thread_list();
        const std::string selector =
            R"({"sessionId":")" + id + R"(","sessionToken":")" + token_of(id) + R"("})";
        switch (c.end) {
            case End::kill:
                ok("session.kill", with_session(id));
                break;
            case End::host_kill: {
                const auto killed = on_host("kill", selector);
                ASSERT_EQ(killed.status, 0) << killed.err;
                break;
            }
            case End::host_kill_and_gc: {
                // The daemon is held still, so it learns of the end only once
                // the host has collected the session.
                ASSERT_EQ(::kill(run->pid(), SIGSTOP), 0);
                const auto killed = on_host("kill", selector);
                const auto collected = on_host("gc", "");
                ASSERT_EQ(::kill(run->pid(), SIGCONT), 0);
                ASSERT_EQ(killed.status, 0) << killed.err;
                ASSERT_EQ(collected.status, 0) << collected.err;
                ASSERT_FALSE(std::filesystem::exists(sshd_->remote_home() +
                                                     "/.local/state/pemu/sessions/" + id));
                break;
            }
            case End::shell_exit:
                type(id, "exit");
                break;
        }
        ASSERT_TRUE(pemu::test::eventually(
            [&] {
                const auto record = listed(id);
                return record && json::to_text(*member(*record, "status")).find("exited") !=
                                     std::string::npos;
            },
            60s))
            << (listed(id) ? json::to_text(*listed(id)) : "not listed");
        const std::string state = connection_state(id);
        EXPECT_TRUE(state == "exited" || state.empty()) << json::to_text(*listed(id));
        EXPECT_TRUE(pemu::test::eventually([&] { return !binding_kept(id); }, 30s))
            << "the binding outlived the session";
        EXPECT_TRUE(
            pemu::test::eventually([&] { return daemon_threads().size() <= threads_before; }, 30s))
            << threads_before << " before: " << thread_list();
        EXPECT_EQ(threads_named("remote-binding"), 0u) << thread_list();
        // Nothing on this side reads an ended session's Holder again.
        EXPECT_TRUE(holder_pids(id).empty());
        // An ended session stays ended: a reconnect starts nothing.
        const json::Value reconnect = call("session.reconnect", with_session(id));
        const json::Value* started =
            member(reconnect, "ok") ? member(*member(reconnect, "ok"), "started") : nullptr;
        EXPECT_TRUE(started == nullptr || json::to_text(*started) == "false")
            << json::to_text(reconnect);
        EXPECT_EQ(connection_state(id), state);
    }
}

// However a session on the host ended, a daemon killed and started again
// before it is removed or archived leaves nothing of it on the host: its
// Holder, its program and the program's guard are gone, the host's gc
// collects its folder, and the daemon keeps no binding and no thread of it.
// The last session ends while the daemon is held still, so the daemon is
// killed before it could let go of that session's Holder.
TEST_F(DaemonRemoteEnd, AnEndedSessionRemovedAfterADaemonKilledAndRestartedLeavesNothingOnTheHost) {
    install_quitting_agent();
    enum class End { shell_exit, agent_quits, kill, host_kill, killed_on_host_unseen };
    struct Case {
        const char* name;
        End end;
        const char* method;
    };
    const Case cases[] = {
        {"the shell exits, then removed", End::shell_exit, "session.remove"},
        {"the agent quits, then removed", End::agent_quits, "session.remove"},
        {"session.kill, then removed", End::kill, "session.remove"},
        {"pemu-remote kill, then removed", End::host_kill, "session.remove"},
        {"the shell exits, then archived", End::shell_exit, "session.archive"},
        {"the shell is killed on the host, unseen, then removed", End::killed_on_host_unseen, "session.remove"},
    };
    struct Ended {
        const Case* how;
        std::string id;
        std::string pid;
    };
    std::vector<Ended> ended;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = spawn_remote(c.end == End::agent_quits
                                                ? R"({"kind":"claude-code","host":"h1","cwd":"~"})"
                                                : R"({"kind":"shell","host":"h1","cwd":"~"})");
        ASSERT_FALSE(id.empty());
        const std::string pid = agent_pid(id);
        ASSERT_FALSE(pid.empty()) << id;
        EXPECT_GE(threads_named("pemu-remote-ses"), 1u) << thread_list();
        switch (c.end) {
            case End::shell_exit:
                type(id, "exit");
                break;
            case End::agent_quits:
                ASSERT_TRUE(screen_shows(id, "type quit", 30s)) << screen_text(id);
                type(id, "quit");
                break;
            case End::kill:
                ok("session.kill", with_session(id));
                break;
            case End::host_kill: {
                const auto killed = on_host("kill", R"({"sessionId":")" + id + R"(","sessionToken":")" +
                                                        token_of(id) + R"("})");
                ASSERT_EQ(killed.status, 0) << killed.err;
                break;
            }
            case End::killed_on_host_unseen:
                ASSERT_TRUE(pemu::test::eventually([&] { return on_disk(id); }, 30s));
                kill_unseen(pid);
                ended.push_back({&c, id, pid});
                continue;
        }
        ASSERT_TRUE(pemu::test::eventually(
            [&] {
                const auto record = listed(id);
                return record && json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
            },
            60s))
            << (listed(id) ? json::to_text(*listed(id)) : "not listed");
        ended.push_back({&c, id, pid});
    }

    run->kill_hard();
    pemu::test::DaemonRun::Options options;
    configure(options);
    run = std::make_unique<pemu::test::DaemonRun>(daemon_binary, home, support, std::move(options));
    ASSERT_TRUE(run->wait_serving()) << run->err();

    for (const Ended& e : ended) {
        SCOPED_TRACE(e.how->name);
        // The start takes up again what it finds bindings for, one session
        // at a time, and meanwhile refuses other work on that session.
        const json::Value answer = call_when_free(e.how->method, with_session(e.id));
        EXPECT_NE(member(answer, "ok"), nullptr) << json::to_text(answer);
        EXPECT_TRUE(pemu::test::eventually([&] { return holder_pids(e.id).empty(); }, 30s))
            << e.id << " has a Holder on the host";
        EXPECT_TRUE(pemu::test::eventually([&] { return !alive_on_host(e.pid); }, 30s))
            << "pid " << e.pid << " or its guard runs on the host";
        EXPECT_FALSE(binding_kept(e.id));
    }
    const auto collected = on_host("gc", "");
    ASSERT_EQ(collected.status, 0) << collected.err;
    for (const Ended& e : ended) {
        EXPECT_FALSE(std::filesystem::exists(session_folder(e.id))) << e.how->name << ": " << collected.out;
    }
    EXPECT_EQ(binding_count(), 0u)
        << pemu::test::run_shell_split("ls -la " + testing::sh_quote((support / "remote-bindings").string())).out;
    EXPECT_TRUE(pemu::test::eventually(
        [&] { return threads_named("remote-binding") == 0 && threads_named("pemu-remote-ses") == 0; }, 30s))
        << thread_list();
}

// A session that ended on its host while the daemon could not see it, and
// that the next start could not take up because the host was out of reach
// then, is stopped on its host when it is removed once the host is back.
TEST_F(DaemonRemoteEnd, AnEndedSessionTheStartCouldNotReachIsStoppedOnItsHostWhenRemoved) {
    const std::string alias = testing::Sshd::alias;
    const std::string both = R"([{"id":"h1","ssh":")" + alias + R"("},{"id":"h2","ssh":")" + alias + R"("}])";
    // A daemon that starts with `list` as its hosts.
    const auto start_with = [&](const std::string& list) {
        pemu::test::DaemonRun::Options options;
        configure(options);
        write_hosts(list);
        run = std::make_unique<pemu::test::DaemonRun>(daemon_binary, home, support, std::move(options));
        return run->wait_serving();
    };
    run.reset();
    ASSERT_TRUE(start_with(both)) << run->err();
    const std::string ended = spawn_remote();
    const std::string running = spawn_remote(R"({"kind":"shell","host":"h2","cwd":"~"})");
    ASSERT_FALSE(ended.empty());
    ASSERT_FALSE(running.empty());
    const std::string pid = agent_pid(ended);
    ASSERT_FALSE(pid.empty());
    ASSERT_TRUE(pemu::test::eventually([&] { return on_disk(ended) && on_disk(running); }, 30s));
    kill_unseen(pid);
    run->kill_hard();

    // The start finds h1 out of reach; the session on h2 tells when the
    // start is through with the bindings.
    ASSERT_TRUE(start_with(R"([{"id":"h1","ssh":"nohost.invalid"},{"id":"h2","ssh":")" + alias + R"("}])"))
        << run->err();
    ASSERT_TRUE(run->wait_for("remote Holder session(s): [\"" + running + "\"]", 60s)) << run->err();
    ASSERT_TRUE(binding_kept(ended));
    ASSERT_FALSE(holder_pids(ended).empty());

    // The start keeps trying h1; the removal may find it at a try.
    write_hosts(both);
    const json::Value removed = call_when_free("session.remove", with_session(ended));
    ASSERT_NE(member(removed, "ok"), nullptr) << json::to_text(removed);
    EXPECT_TRUE(holder_pids(ended).empty()) << ended << " has a Holder on the host";
    EXPECT_TRUE(pemu::test::eventually([&] { return !alive_on_host(pid); }, 30s));
    EXPECT_FALSE(binding_kept(ended));
    EXPECT_TRUE(binding_kept(running));
}

// A session whose transport failed closed and whose host then collected it
// is gone: the reconnect ends it rather than failing again and again.
TEST_F(DaemonRemoteEnd, AReconnectOfAFailedSessionTheHostCollectedEndsIt) {
    const std::string id = spawn_remote();
    ASSERT_FALSE(id.empty());
    type(id, "echo ready-$((4*4))");
    ASSERT_TRUE(screen_shows(id, "ready-16", 30s)) << screen_text(id);
    // With ssh stopped the channel's pipe fills, so an input frame is left
    // written only in part when ssh dies: the transport fails closed.
    const auto signal_ssh = [&](const char* signal) {
        (void)pemu::test::run_shell_split(std::string("for p in $(pgrep -f ") +
                                          testing::sh_quote((support / "ssh-control").string()) +
                                          "); do [ \"$(cat /proc/$p/comm)\" = ssh ] && kill -" +
                                          signal + " $p; done; true");
    };
    signal_ssh("STOP");
    const std::string chunk(16384, 'a');
    for (int i = 0; i < 12; ++i) {
        (void)call("session.send_text",
                   with_session(id, ",\"text\":\"" + chunk + "\",\"submit\":false"));
    }
    signal_ssh("KILL");
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "failed"; }, 30s))
        << connection_state(id);

    const std::string selector =
        R"({"sessionId":")" + id + R"(","sessionToken":")" + token_of(id) + R"("})";
    const auto killed = on_host("kill", selector);
    ASSERT_EQ(killed.status, 0) << killed.err;
    const auto collected = on_host("gc", "");
    ASSERT_EQ(collected.status, 0) << collected.err;

    const json::Value answer = ok("session.reconnect", with_session(id));
    EXPECT_EQ(json::to_text(*member(answer, "started")), "false") << json::to_text(answer);
    const auto record = listed(id);
    ASSERT_TRUE(record);
    EXPECT_NE(json::to_text(*member(*record, "status")).find("exited"), std::string::npos)
        << json::to_text(*record);
    EXPECT_EQ(connection_state(id), "exited");
    EXPECT_TRUE(pemu::test::eventually([&] { return !binding_kept(id); }, 30s));
    EXPECT_TRUE(pemu::test::eventually([&] { return threads_named("remote-binding") == 0; }, 30s))
        << thread_list();
}

// Ending sessions costs nothing later: fifty sessions, each ended before the
// next starts, half by a kill and half by their own exit, leave no binding,
// no writer and no ssh connection beyond the host's one shared master.
TEST_F(DaemonRemoteEnd, FiftySessionsEndedOneAfterAnotherLeaveNothingBehind) {
    ok("session.kill", with_session(spawn_remote()));
    ASSERT_TRUE(pemu::test::eventually([&] { return threads_named("remote-binding") == 0; }, 30s))
        << thread_list();
    const std::size_t threads_before = daemon_threads().size();
    for (int i = 0; i < 50; ++i) {
        const std::string id = spawn_remote();
        ASSERT_FALSE(id.empty()) << "session " << i;
        if (i % 2 == 0) {
            ok("session.kill", with_session(id));
        } else {
            type(id, "exit");
            ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(id) == "exited"; }, 60s))
                << "session " << i << ": " << connection_state(id);
        }
    }
    EXPECT_TRUE(pemu::test::eventually([&] { return binding_count() == 0; }, 30s))
        << binding_count() << " bindings";
    EXPECT_TRUE(
        pemu::test::eventually([&] { return daemon_threads().size() <= threads_before; }, 30s))
        << threads_before << " before: " << thread_list();
    EXPECT_EQ(threads_named("remote-binding"), 0u) << thread_list();
    EXPECT_LE(ssh_masters(), 1u);
}

// A host whose name does not resolve is named as such by every method that
// reaches hosts, never as an internal fault.
// Text for a session whose program ended is refused as such (by a code a
// client can act on) and changes nothing of the session: the title an
// agent's first line would give it is not taken from text never sent.
TEST_F(DaemonRemoteEnd, TextForASessionWhoseProgramEndedIsRefusedAndNamesNothing) {
    install_quitting_agent();
    const std::string id = spawn_remote(R"({"kind":"claude-code","host":"h1","cwd":"~"})");
    ASSERT_FALSE(id.empty());
    ASSERT_TRUE(screen_shows(id, "type quit", 30s)) << screen_text(id);
    const std::string pid = agent_pid(id);
    ASSERT_FALSE(pid.empty());
    ASSERT_EQ(::kill(static_cast<pid_t>(std::stol(pid)), SIGKILL), 0);
    const auto ended = [&] {
        const auto record = listed(id);
        return record && json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
    };
    ASSERT_TRUE(pemu::test::eventually(ended, 60s));
    const auto before = listed(id);
    ASSERT_TRUE(before);
    for (const char* submit : {"false", "true"}) {
        SCOPED_TRACE(submit);
        const json::Value refused = call(
            "session.send_text", with_session(id, std::string(R"(,"text":"Rename the session please","submit":)") + submit));
        EXPECT_EQ(control::test::error_code(refused), "process_unavailable") << json::to_text(refused);
        EXPECT_EQ(control::test::error_message(refused), "session has exited") << json::to_text(refused);
    }
    const auto after = listed(id);
    ASSERT_TRUE(after);
    const json::Value* title = member(*after, "title");
    EXPECT_EQ(title != nullptr ? json::to_text(*title) : "", member(*before, "title") != nullptr ? json::to_text(*member(*before, "title")) : "");
    EXPECT_EQ(json::to_text(*after).find("Rename the session"), std::string::npos) << json::to_text(*after);
}

TEST_F(DaemonRemoteEnd, AHostWhoseNameDoesNotResolveIsAnsweredAsSuchByEveryMethodThatReachesIt) {
    struct Case {
        const char* method;
        const char* params;
    };
    const Case cases[] = {
        {"host.initialize", R"({"host":"nohost"})"},
        {"session.spawn", R"({"kind":"shell","host":"nohost","cwd":"~"})"},
        {"session.spawn", R"({"kind":"claude-code","host":"nohost","cwd":"~"})"},
        {"agent.readiness", R"({"host":"nohost","forceRefresh":true})"},
        {"agent.configure", R"({"host":"nohost","kind":"claude-code","showInQuickCreate":false})"},
        {"host.list_directories", R"({"host":"nohost","path":"~"})"},
        {"host.usage", R"({"host":"nohost"})"},
    };
    const std::string text(class_user_text(SshFailureClass::unresolved_host));
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.params);
        const json::Value answer = call(c.method, c.params);
        EXPECT_EQ(control::test::error_code(answer), "ssh_unresolved_host")
            << json::to_text(answer);
        EXPECT_TRUE(control::test::error_message(answer).starts_with(text))
            << json::to_text(answer);
    }
    EXPECT_EQ(session_count(), 0u);
}

}  // namespace
}  // namespace pemu::engine::remote
