// Agents whose records the state file lost: the next daemon rebuilds each
// record from the session's recovery capsule, and what the agent's hooks
// last reported puts its status and conversation back.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::test {
namespace recovered_agent_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

class RecoveredAgents : public DaemonTest {
  protected:
    RecoveredAgents() : DaemonTest("pemu-recovered") {}

    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path project = root.path() / "project";

    void SetUp() override {
        fs::create_directories(project);
        write_fake_claude_manifest(manifests);
        DaemonTest::SetUp();
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
    }

    // A Claude Code session whose first prompt was submitted before the answer.
    std::string spawn_claude(const std::string& prompt) {
        control::test::Client client(socket);
        client.send_line(
            R"({"id":1,"method":"session.spawn","params":{"kind":"claude-code","cwd":)" +
            quoted(project.string()) + R"(,"initialCols":100,"initialRows":30,"initialPrompt":)" +
            quoted(prompt) + "}}");
        const json::Value answer = client.read_json(std::chrono::seconds(120));
        const json::Value* result = member(answer, "ok");
        EXPECT_NE(result, nullptr) << json::to_text(answer);
        return result != nullptr ? text_of(member(*result, "id")) : std::string();
    }

    // A member of one of the session's recovery files; empty when the file
    // or the member is missing.
    std::string recovery_member(const std::string& id, const std::string& file,
                                const std::string& key) {
        auto value = json::parse(read_file(support / "sessions" / id / file));
        return value ? text_of(member(*value, key)) : std::string();
    }

    bool turn_ended(const std::string& id) {
        return recovery_member(id, "last-activity.json", "event") == "Stop";
    }

    static std::string status_of(const json::Value& record) {
        return json::to_text(*member(record, "status"));
    }

    // Two agents idle after a turn, one of them a fork of the other; then
    // the daemon dies and the state file no longer reads. Without
    // `keep_attention`, their alert histories go too, and only the stored
    // hook reports tell the next daemon where the agents stand.
    void crash_with_two_idle_agents(bool keep_attention) {
        const std::string source = spawn_claude("tidy the build scripts");
        ASSERT_FALSE(source.empty());
        ASSERT_TRUE(eventually([&] { return turn_ended(source); }, 60s)) << read_file(agent_log);

        const std::string fork = text_of(member(ok("session.fork", with_session(source)), "id"));
        ASSERT_FALSE(fork.empty());
        const json::Value sent =
            call("session.deliver_message",
                 with_session(fork, R"(,"senderID":"tester","messageID":"m1",)"
                                    R"("text":"and the tests","submit":true)"));
        ASSERT_NE(member(sent, "ok"), nullptr) << json::to_text(sent);
        ASSERT_TRUE(eventually([&] { return turn_ended(fork); }, 60s)) << read_file(agent_log);

        for (const std::string& id : {source, fork}) {
            SCOPED_TRACE(id);
            // The hook that bound the fork's conversation wrote it into the
            // capsule; the status settled on the turn's end.
            std::string last;
            ASSERT_TRUE(eventually(
                [&] {
                    const auto record = listed(id);
                    if (!record) return false;
                    last = json::to_text(*record);
                    const std::string bound = text_of(member(*record, "agentSessionID"));
                    return !bound.empty() &&
                           recovery_member(id, "recovery.json", "agentSessionID") == bound &&
                           status_of(*record) == R"({"idle":{}})";
                },
                60s))
                << last;
            conversations[id] = recovery_member(id, "recovery.json", "agentSessionID");
        }

        run->kill_hard();
        killed = std::move(run);
        pemu::test::write_file(support / "state.json", "{bad");
        if (!keep_attention) {
            for (const std::string& id : {source, fork}) {
                ASSERT_TRUE(fs::remove(support / "logs" / (id + ".attention.sqlite")));
            }
        }
        pemu::test::DaemonRun::Options options;
        configure(options);
        run = std::make_unique<pemu::test::DaemonRun>(daemon_program, home, support,
                                                      std::move(options));
        ASSERT_TRUE(run->wait_serving()) << run->err();
    }

    // Each agent is back, rebuilt from its capsule, idle as its last hook
    // (the turn's end) says, and bound to the conversation its capsule
    // names.
    void expect_recovered_idle() {
        ASSERT_EQ(conversations.size(), 2u);
        for (const auto& [id, conversation] : conversations) {
            SCOPED_TRACE(id);
            const auto record = listed(id);
            ASSERT_TRUE(record) << run->err();
            EXPECT_EQ(text_of(member(*record, "title")), "Recovered session")
                << json::to_text(*record);
            EXPECT_FALSE(conversation.empty());
            EXPECT_EQ(text_of(member(*record, "agentSessionID")), conversation)
                << json::to_text(*record);
            EXPECT_EQ(status_of(*record), R"({"idle":{}})") << json::to_text(*record);
        }
    }

    std::map<std::string, std::string> conversations;  // by session id, as the capsules had them
    // The crashed daemon, kept so that its end does not take the holders.
    std::unique_ptr<pemu::test::DaemonRun> killed;
};

TEST_F(RecoveredAgents,
       ARebuiltRecordTakesItsStatusFromTheAlertHistoryAndItsConversationFromTheCapsule) {
    crash_with_two_idle_agents(true);
    if (HasFatalFailure()) return;
    expect_recovered_idle();
}

TEST_F(RecoveredAgents, ARebuiltRecordTakesItsStatusFromTheReplayedHookWhenNothingElseKnowsIt) {
    crash_with_two_idle_agents(false);
    if (HasFatalFailure()) return;
    expect_recovered_idle();
}

}  // namespace
}  // namespace recovered_agent_daemon_test
}  // namespace pemu::engine::control::test
