// The status of an agent on a host, through the real daemon and the
// fixture's sshd: no hook report comes from a host, so the session's status
// comes from the agent's own status records, when the agent writes them,
// and otherwise from the screen rules of its manifest. A small program on
// the host stands in for the agent: it draws screens recorded from the real
// programs, the next one for each key the test sends.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "daemon_remote_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "sshd_suite.hpp"
#include "support.hpp"

namespace pemu::engine::remote {
namespace {

using namespace std::chrono_literals;
using control::test::member;
using control::test::text_of;
using control::test::with_session;

class DaemonRemoteStatus : public testing::RemoteDaemonTest {
  protected:
    DaemonRemoteStatus() : RemoteDaemonTest("pemu-daemon-remote-status") {}
    void TearDown() override {
        RemoteDaemonTest::TearDown();
        std::error_code ignored;
        std::filesystem::remove(profile(), ignored);
        std::filesystem::remove_all(folder(), ignored);
    }
    std::filesystem::path folder() const { return std::filesystem::path(sshd_->remote_home()) / "status-agent"; }
    std::filesystem::path profile() const { return std::filesystem::path(sshd_->remote_home()) / ".profile"; }

    // `program` on the remote account's login PATH runs `script` (sh),
    // with the recorded screens of `agent` copied beside it.
    void install(const std::string& program, const std::string& agent, const std::string& script) {
        std::filesystem::create_directories(folder());
        const std::string screens = pemu::test::test_data_dir() + "/status/screens/" + agent;
        for (const auto& entry : std::filesystem::directory_iterator(screens)) {
            std::filesystem::copy_file(entry.path(), folder() / entry.path().filename(),
                                       std::filesystem::copy_options::overwrite_existing);
        }
        pemu::test::write_file(folder() / program, "#!/bin/sh\ncd " + testing::sh_quote(folder().string()) +
                                                       " || exit 1\n" + script);
        std::filesystem::permissions(folder() / program, std::filesystem::perms(0755));
        put_first_on_host_path(folder());
    }

    // The recorded screens, in order, the next one for each byte typed.
    static std::string drawing(const std::vector<std::string>& screens) {
        std::string script = "stty raw -echo onlcr opost\n";
        for (std::size_t i = 0; i < screens.size(); ++i) {
            if (i > 0) script += "head -c 1 >/dev/null\n";
            // The recording's last row ends the screen: no line end after it.
            script += "printf '\\033[H\\033[2J%s' \"$(cat " + screens[i] + ".screen)\"\n";
        }
        return script + "exec sleep 600\n";
    }

    std::string spawn_agent(const std::string& kind) {
        return spawn_remote(R"({"kind":")" + kind +
                            R"(","host":"h1","cwd":"~","initialCols":100,"initialRows":30})");
    }
    void next(const std::string& id) { ok("session.send_key", with_session(id, R"(,"key":{"character":"n"})")); }

    // "working", "needsInput:permission", ...: the record's status as the
    // list shows it.
    std::string status_of(const std::string& id) {
        const auto record = listed(id);
        const json::Value* status = record ? member(*record, "status") : nullptr;
        const auto* cases = status != nullptr ? status->if_object() : nullptr;
        if (cases == nullptr || cases->empty()) return {};
        const auto& [name, payload] = *cases->begin();
        std::string out = name;
        if (const auto* inner = payload.if_object(); inner != nullptr && !inner->empty()) {
            out += ":" + text_of(&inner->begin()->second);
        }
        return out;
    }
    std::string evidence_source(const std::string& id) {
        const auto record = listed(id);
        const json::Value* evidence = record ? member(*record, "statusEvidence") : nullptr;
        return evidence != nullptr ? text_of(member(*evidence, "source")) : std::string();
    }
    // Waits for `status` (the screen rules confirm an idle screen or clear a
    // dialog within the reducer's anti-flicker window, well inside this).
    bool reaches(const std::string& id, const std::string& status) {
        return pemu::test::eventually([&] { return status_of(id) == status; }, 15s);
    }
};

// Claude Code on a host: the recorded screens of a turn that asks for a
// permission move the session through idle, working, needs input and back,
// the dialog's answers are offered with the request, and the turn's end is
// recorded as a completed turn.
TEST_F(DaemonRemoteStatus, ClaudeCodeOnAHostMovesThroughWorkingNeedsInputAndIdleByItsScreen) {
    install("claude", "claude-code",
            drawing({"idle-at-start", "working", "permission-bash", "working-manual-mode", "idle-after-permission"}));
    const std::string id = spawn_agent("claude-code");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(reaches(id, "idle")) << status_of(id) << run->err();
    EXPECT_EQ(evidence_source(id), "screenRule");

    next(id);
    EXPECT_TRUE(reaches(id, "working")) << status_of(id);
    next(id);
    EXPECT_TRUE(reaches(id, "needsInput:permission")) << status_of(id);
    const auto waiting = listed(id);
    ASSERT_TRUE(waiting.has_value());
    const json::Value* detail = member(*waiting, "needsInput");
    ASSERT_NE(detail, nullptr) << json::to_text(*waiting);
    EXPECT_EQ(text_of(member(*detail, "source")), "screenScrape");
    EXPECT_EQ(text_of(member(*detail, "summary")), "Do you want to proceed?") << json::to_text(*detail);
    const json::Value* options = member(*detail, "options");
    ASSERT_NE(options, nullptr) << json::to_text(*detail);
    ASSERT_NE(options->if_array(), nullptr);
    EXPECT_EQ(options->if_array()->size(), 4u) << json::to_text(*detail);

    next(id);
    EXPECT_TRUE(reaches(id, "working")) << status_of(id);
    // An agent's MCP wait for the turn's end, asked while it works, is
    // answered once the screen shows the composer again.
    const double asked_ms = std::chrono::duration<double, std::milli>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
    auto waited = std::async(std::launch::async, [&] {
        return pemu::test::run_shell_split(
            "PEMUTAL_SOCKET=" + testing::sh_quote(socket) + " " +
            testing::sh_quote(pemu::test::binary_dir() + "/bin/pemutal") +
            " mcp-call --tool wait_for_agent <<'EOF'\n{\"session_id\":\"" + id +
            "\",\"until\":\"done\",\"timeout_s\":60,\"since_ms\":" + std::to_string(asked_ms) + "}\nEOF\n");
    });
    next(id);
    EXPECT_TRUE(reaches(id, "idle")) << status_of(id);
    const auto done = listed(id);
    ASSERT_TRUE(done.has_value());
    EXPECT_NE(member(*done, "lastTurnCompletedAt"), nullptr) << json::to_text(*done);
    const auto answer = waited.get();
    EXPECT_NE(answer.out.find("\"matched\":true"), std::string::npos) << answer.out << answer.err;
}

// Codex on a host: its approval and question dialogs need input, its turn
// works, its composer is idle.
TEST_F(DaemonRemoteStatus, CodexOnAHostMovesThroughItsDialogsByItsScreen) {
    install("codex", "codex",
            drawing({"idle-at-start", "working", "approval-exec", "working", "question", "idle-after-question"}));
    const std::string id = spawn_agent("codex");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(reaches(id, "idle")) << status_of(id) << run->err();
    for (const char* status : {"working", "needsInput:permission", "working", "needsInput:question", "idle"}) {
        next(id);
        EXPECT_TRUE(reaches(id, status)) << "expected " << status << ", was " << status_of(id);
    }
}

// An agent that writes its own status records once the terminal answers
// its query, as the real programs do, is read by those records on a host
// as it is here: the Holder answers the query.
TEST_F(DaemonRemoteStatus, AnAgentsOwnStatusRecordsAreReadFromAHost) {
    install("claude", "claude-code",
            "stty raw -echo onlcr opost\n"
            "printf '\\033]7501;?\\033\\\\'; head -c 10 >/dev/null\n"
            "printf 'ready\\n\\033]7501;state=idle:app=claude-code\\033\\\\'\n"
            "head -c 1 >/dev/null; printf 'busy\\n\\033]7501;state=working:app=claude-code\\033\\\\'\n"
            "head -c 1 >/dev/null; printf 'done\\n\\033]7501;state=done:app=claude-code\\033\\\\'\n"
            "exec sleep 600\n");
    const std::string id = spawn_agent("claude-code");
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(reaches(id, "idle")) << status_of(id) << run->err();
    EXPECT_EQ(evidence_source(id), "programStatus");
    next(id);
    EXPECT_TRUE(reaches(id, "working")) << status_of(id);
    next(id);
    EXPECT_TRUE(reaches(id, "idle")) << status_of(id);
    const auto done = listed(id);
    ASSERT_TRUE(done.has_value());
    EXPECT_NE(member(*done, "lastTurnCompletedAt"), nullptr) << json::to_text(*done);
}

}  // namespace
}  // namespace pemu::engine::remote
