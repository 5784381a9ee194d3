// Remote sessions through the real daemon over its socket: a hosts.json
// entry names the loopback sshd fixture's alias, the fixture's ssh wrapper
// is first on the daemon's PATH, and the daemon uploads this build's
// pemu-remote there.

#include <gtest/gtest.h>
#include <signal.h>

#include <sstream>
#include <thread>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/test/command.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

class DaemonRemote : public testing::WithSshd<control::test::DaemonTest> {
  protected:
    DaemonRemote() : WithSshd("pemu-daemon-remote") {}
    void TearDown() override {
        DaemonTest::TearDown();
        // What this test left on the host; other tests share the account,
        // so only the Holders of this test's sessions go.
        for (const std::string& id : spawned_) {
            for (const std::string& pid : holder_pids(id)) {
                (void)pemu::test::run_shell_split("kill -KILL " + pid);
            }
            EXPECT_TRUE(pemu::test::eventually([&] { return holders_on_host(id) == 0; }, 10s));
        }
    }
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        const char* path = std::getenv("PATH");
        options.env["PATH"] = sshd_->bin_dir() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        // The daemon searches its login shell's PATH first: the wrapper goes
        // there too.
        std::filesystem::create_directories(home);
        std::ofstream(home / ".bash_profile") << "export PATH=" << testing::sh_quote(sshd_->bin_dir()) << ":\"$PATH\"\n";
        std::filesystem::create_directories(support);
        std::ofstream(support / "hosts.json")
            << R"({"hosts":[{"id":"h1","ssh":")" << testing::Sshd::alias << R"("}]})";
    }
    // The Holders on the host that serve session `id`: a Holder's standard
    // error is its session folder's holder.log, which names the session.
    std::vector<std::string> holder_pids(const std::string& id) {
        const auto found = pemu::test::run_shell_split(
            "for p in $(pgrep -u " + sshd_->user() + " -f __holder); do "
            "readlink /proc/$p/fd/2 2>/dev/null | grep -q '/" + id + "/holder.log' && echo $p; done");
        std::vector<std::string> pids;
        std::istringstream lines(found.out);
        for (std::string pid; std::getline(lines, pid);) {
            if (!pid.empty()) pids.push_back(pid);
        }
        return pids;
    }
    std::size_t holders_on_host(const std::string& id) { return holder_pids(id).size(); }
    std::vector<std::string> spawned_;

};

TEST_F(DaemonRemote, AShellOnTheHostTakesInputAndShowsItsOutput) {
    const json::Value record = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~"})");
    ASSERT_EQ(text_of(member(record, "host")), "h1") << json::to_text(record);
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

std::string connection_state(const std::optional<json::Value>& record) {
    const json::Value* connection = record ? member(*record, "remoteConnection") : nullptr;
    return connection != nullptr ? text_of(member(*connection, "state")) : std::string();
}

TEST_F(DaemonRemote, ARestartedDaemonTakesTheSessionUpAgainWithItsOutput) {
    const json::Value record = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~"})");
    const std::string id = text_of(member(record, "id"));
    spawned_.push_back(id);
    ASSERT_FALSE(id.empty()) << json::to_text(record);
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return connection_state(listed(id)) == "connected"; }, 30s));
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
        [&] { return connection_state(listed(id)) == "connected"; }, 30s))
        << (listed(id) ? json::to_text(*listed(id)) : "no record");
    EXPECT_TRUE(screen_shows(id, "L400", 30s)) << screen_text(id);
    EXPECT_EQ(holders_on_host(id), 1u);
}

TEST_F(DaemonRemote, AKillEndsTheHolderOnTheHostAndKeepsTheRecordExited) {
    const json::Value record = ok("session.spawn", R"({"kind":"shell","host":"h1","cwd":"~"})");
    const std::string id = text_of(member(record, "id"));
    spawned_.push_back(id);
    ASSERT_FALSE(id.empty()) << json::to_text(record);
    ASSERT_TRUE(pemu::test::eventually([&] { return connection_state(listed(id)) == "connected"; }, 30s));
    EXPECT_EQ(holders_on_host(id), 1u);
    ok("session.kill", with_session(id));
    const auto kept = listed(id);
    ASSERT_TRUE(kept);
    const std::string status = json::to_text(*member(*kept, "status"));
    EXPECT_NE(status.find("exited"), std::string::npos) << status;
    EXPECT_EQ(status.find("\"systemRestart\":true"), std::string::npos) << status;
    EXPECT_TRUE(pemu::test::eventually([&] { return holders_on_host(id) == 0; }, 10s));
}

}  // namespace
}  // namespace pemu::engine::remote
