// session.resume through the real daemon: a shell comes back where it was
// last, an agent continues its conversation when its transcript exists and
// starts it afresh under the same id when it was never written.

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

bool has_status(const json::Value& record, std::string_view status) {
    const json::Value* value = member(record, "status");
    return value != nullptr && json::to_text(*value).find(status) != std::string::npos;
}

class SessionResume : public DaemonTest {
  protected:
    SessionResume() : DaemonTest("pemu-resume") {}

    void expect_error(const json::Value& answer, std::string_view code, const std::string& message) {
        EXPECT_EQ(error_code(answer), code) << json::to_text(answer);
        EXPECT_EQ(error_message(answer), message) << json::to_text(answer);
    }

    void kill(const std::string& id) {
        ok("session.kill", with_session(id));
        ASSERT_TRUE(eventually([&] {
            const auto record = listed(id);
            return record && has_status(*record, "exited");
        }, 60s));
    }
};

TEST_F(SessionResume, AShellComesBackInItsLastFolderWithItsSizeAndOutOfTheArchive) {
    const fs::path project = root.path() / "project";
    const fs::path start = root.path() / "start";
    fs::create_directories(project);
    fs::create_directories(start);
    const std::string id = text_of(member(
        ok("session.spawn", R"({"kind":"shell","cwd":)" + quoted(project.string()) +
                                R"(,"startDirectory":)" + quoted(start.string()) +
                                R"(,"initialCols":100,"initialRows":30})"),
        "id"));
    const std::string first = shell_pid(id, "ONE");
    ASSERT_FALSE(first.empty()) << screen_text(id);

    // Still running: answered with its record, nothing relaunched.
    const json::Value live = ok("session.resume", with_session(id));
    EXPECT_EQ(text_of(member(live, "id")), id);
    EXPECT_EQ(shell_pid(id, "TWO"), first);

    // Ended, with the folder it was made in gone: it comes back where it
    // last was, at the size it last had.
    kill(id);
    fs::remove_all(project);
    const json::Value again = ok("session.resume", with_session(id));
    EXPECT_FALSE(has_status(again, "exited")) << json::to_text(again);
    const std::string second = shell_pid(id, "THREE");
    ASSERT_FALSE(second.empty()) << screen_text(id);
    EXPECT_NE(second, first);
    type(id, "echo WHERE=$PWD SIZE=$(stty size)");
    EXPECT_TRUE(screen_shows(id, "WHERE=" + start.string() + " SIZE=30 100")) << screen_text(id);
    auto record = listed(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(text_of(member(*record, "terminalCwd")), start.string());

    // An archived session leaves the archive when it is resumed.
    ok("session.archive", with_session(id));
    record = listed(id);
    ASSERT_TRUE(record && member(*record, "archivedAt") != nullptr);
    const json::Value unarchived = ok("session.resume", with_session(id));
    const json::Value* mark = member(unarchived, "archivedAt");
    EXPECT_TRUE(mark == nullptr || *mark == json::Value(nullptr)) << json::to_text(unarchived);
    EXPECT_FALSE(shell_pid(id, "FOUR").empty()) << screen_text(id);

    // With both folders gone there is nowhere to start.
    kill(id);
    fs::remove_all(start);
    expect_error(call("session.resume", with_session(id)), "cwd_missing",
                 "the session's folder " + quoted(project.string()) + " no longer exists");
    record = listed(id);
    ASSERT_TRUE(record);
    EXPECT_TRUE(has_status(*record, "exited")) << "a refused resume changes nothing";

    expect_error(call("session.resume", with_session("s_00000000dead")), "not_found", "s_00000000dead");
    EXPECT_EQ(error_code(call("session.resume", "{}")), "bad_request");
}

class AgentResume : public SessionResume {
  protected:
    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path project = root.path() / "project";

    void SetUp() override {
        fs::create_directories(project);
        write_fake_claude_manifest(manifests);
        SessionResume::SetUp();
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        SessionResume::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
    }

    // The argv lines the fake agent logged, one per start (the daemon's
    // version probes aside).
    std::vector<std::string> starts() {
        std::vector<std::string> found;
        std::istringstream in(read_file(agent_log));
        for (std::string line; std::getline(in, line);) {
            if (line.starts_with("argv:") && !line.ends_with(" --version")) found.push_back(line);
        }
        return found;
    }
};

TEST_F(AgentResume, AnUnwrittenConversationStartsAfreshUnderItsIdAndAWrittenOneIsResumed) {
    const json::Value spawned =
        ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(project.string()) + "}");
    const std::string id = text_of(member(spawned, "id"));
    const std::string conversation = text_of(member(spawned, "agentSessionID"));
    ASSERT_FALSE(conversation.empty()) << json::to_text(spawned);
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 60s)) << read_file(agent_log);
    EXPECT_NE(starts()[0].find("--session-id " + conversation), std::string::npos) << starts()[0];

    // The agent's project store exists, but nothing was written to it yet.
    kill(id);
    const fs::path store = home / ".claude/projects/some-project";
    fs::create_directories(store);
    const json::Value fresh = ok("session.resume", with_session(id));
    EXPECT_TRUE(has_status(fresh, "starting")) << json::to_text(fresh);
    EXPECT_EQ(text_of(member(fresh, "agentSessionID")), conversation);
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 60s)) << read_file(agent_log);
    EXPECT_NE(starts()[1].find("--session-id " + conversation), std::string::npos) << starts()[1];
    EXPECT_EQ(starts()[1].find("--resume"), std::string::npos) << starts()[1];

    // Its transcript exists now: the conversation is resumed. An empty
    // transcript would not count.
    kill(id);
    std::ofstream(store / (conversation + ".jsonl")) << "{\"type\":\"user\"}\n";
    ok("session.resume", with_session(id));
    ASSERT_TRUE(eventually([&] { return starts().size() == 3; }, 60s)) << read_file(agent_log);
    EXPECT_NE(starts()[2].find("--resume " + conversation), std::string::npos) << starts()[2];
    EXPECT_EQ(starts()[2].find("--session-id"), std::string::npos) << starts()[2];
}

}  // namespace
}  // namespace pemu::engine::control::test
