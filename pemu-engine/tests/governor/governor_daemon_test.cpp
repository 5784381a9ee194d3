// The resource governor in the real daemon, sweeping every second: a quiet
// idle shell is frozen for idleness (its processes stopped) once the idle
// threshold is lowered, the links a session printed reach its record and
// "session.resources", and a shell whose tree listens on a TCP port is
// never frozen but shows the port instead.

#include <chrono>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"

namespace pemu::engine {
namespace governor_daemon_test {
namespace {

using control::test::DaemonTest;
using control::test::member;
using control::test::next_event;
using control::test::process_state;
using control::test::quoted;
using control::test::subscribe;
using control::test::text_of;
using control::test::with_session;

constexpr std::chrono::seconds sweeps_limit{30};

class Governor : public DaemonTest {
  protected:
    Governor() : DaemonTest("pemu-governor") {}

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_GOVERNOR_INTERVAL_MS"] = "1000";
    }

    void lower_idle_threshold() {
        EXPECT_EQ(json::to_text(ok("governor.configure",
                                   R"({"idleThresholdSeconds":1,"hardMemoryBytes":17179869184})")),
                  "{}");
    }

    std::string hibernation_reason(const std::string& id) {
        const auto record = listed(id);
        const json::Value* hibernation = record ? member(*record, "hibernation") : nullptr;
        return hibernation != nullptr ? text_of(member(*hibernation, "reason")) : std::string();
    }
};

TEST_F(Governor, QuietIdleShellIsFrozenAndItsPrintedLinkReachesTheRecord) {
    control::test::Client events(socket);
    subscribe(events, "session.resources");

    const std::string shell = spawn_shell();
    ASSERT_FALSE(shell.empty());
    const std::string printed_pid = shell_pid(shell, "pid");
    ASSERT_FALSE(printed_pid.empty()) << screen_text(shell);
    const pid_t pid = std::stoi(printed_pid);
    type(shell, "printf 'opened %s now\\n' https://github.com/acme/widgets/pull/42");
    ASSERT_TRUE(screen_shows(shell, "opened https://github.com/acme/widgets/pull/42 now"));

    // The default hour of idleness is far away: the link arrives, the shell
    // stays awake.
    const auto with_link = next_event(events, [&](const json::Value& event) {
        const json::Value* params = member(event, "params");
        return params != nullptr && text_of(member(*params, "id")) == shell &&
               member(*params, "artifacts") != nullptr;
    });
    ASSERT_TRUE(with_link);
    const json::Value* artifacts = member(*member(*with_link, "params"), "artifacts");
    ASSERT_TRUE(artifacts->if_array() && artifacts->if_array()->size() == 1) << json::to_text(*with_link);
    const json::Value& artifact = (*artifacts->if_array())[0];
    EXPECT_EQ(text_of(member(artifact, "kind")), "pullRequest");
    EXPECT_EQ(text_of(member(artifact, "url")), "https://github.com/acme/widgets/pull/42");

    const auto record = listed(shell);
    ASSERT_TRUE(record);
    ASSERT_NE(member(*record, "artifacts"), nullptr) << json::to_text(*record);
    EXPECT_NE(json::to_text(*member(*record, "artifacts")).find("/acme/widgets/pull/42"), std::string::npos);
    EXPECT_NE(member(*record, "memoryBytes"), nullptr) << json::to_text(*record);
    EXPECT_EQ(member(*record, "hibernation"), nullptr);
    EXPECT_EQ(process_state(pid), 'S');

    lower_idle_threshold();
    EXPECT_TRUE(pemu::test::eventually([&] { return hibernation_reason(shell) == "idle"; }, sweeps_limit))
        << json::to_text(listed(shell).value_or(json::Value()));
    EXPECT_EQ(process_state(pid), 'T');
    const auto frozen = listed(shell);
    ASSERT_TRUE(frozen);
    const std::string tree = json::to_text(*member(*member(*frozen, "hibernation"), "treePids"));
    EXPECT_NE(tree.find(printed_pid), std::string::npos) << tree;
    // The link stays on the frozen record.
    EXPECT_NE(json::to_text(*member(*frozen, "artifacts")).find("/acme/widgets/pull/42"), std::string::npos);

    // Waking is the lifecycle's: the governor leaves the session frozen
    // until then, and it runs again after.
    ok("session.wake", with_session(shell));
    EXPECT_TRUE(pemu::test::eventually([&] { return process_state(pid) == 'S'; }, std::chrono::seconds(10)));
}

TEST_F(Governor, ShellWhoseTreeListensIsNeverFrozen) {
    const std::string shell = spawn_shell();
    ASSERT_FALSE(shell.empty());
    ASSERT_FALSE(shell_pid(shell, "pid").empty()) << screen_text(shell);
    type(shell,
         "/usr/bin/python3 -c \"import socket,time; s=socket.socket(); s.bind(('127.0.0.1',0)); "
         "s.listen(); print('listening=%d' % s.getsockname()[1], flush=True); time.sleep(600)\" &");
    std::string port;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            std::smatch found;
            const std::string text = screen_text(shell);
            static const std::regex printed("listening=([0-9]+)");
            if (!std::regex_search(text, found, printed)) return false;
            port = found[1];
            return true;
        },
        std::chrono::seconds(30)))
        << screen_text(shell);

    lower_idle_threshold();
    // Each attempt to freeze it finds the port, stores it and gives up;
    // from then on the record's ports keep it out of the candidates.
    std::string ports;
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            const auto record = listed(shell);
            const json::Value* listening = record ? member(*record, "listeningPorts") : nullptr;
            ports = listening != nullptr ? json::to_text(*listening) : "";
            return ports.find("\"port\":" + port) != std::string::npos;
        },
        sweeps_limit))
        << ports;
    EXPECT_NE(ports.find("python3"), std::string::npos) << ports;
    // Several more sweeps.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    EXPECT_EQ(hibernation_reason(shell), "");
}

}  // namespace
}  // namespace governor_daemon_test
}  // namespace pemu::engine
