// Shells of the real daemon at rest and in a builtin: idle shells hold no
// session thread and still answer at once, and a shell's own `read` shows
// as the question it prints, while a program that only waits does not.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "daemon_fixture.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::engine {
namespace idle_shell_daemon_test {
namespace {

namespace fs = std::filesystem;
using control::test::member;
using control::test::text_of;
using namespace std::chrono_literals;

class IdleShells : public control::test::DaemonTest {
  protected:
    IdleShells() : DaemonTest("pemu-idle-shells") {}

    // The shell drew its first prompt.
    bool shows_prompt(const std::string& id) {
        return pemu::test::eventually([&] { return !screen_text(id).empty(); }, 60s);
    }

    // The daemon's threads named for a session.
    int session_threads() {
        int found = 0;
        std::error_code ec;
        const fs::path tasks = "/proc/" + std::to_string(run->pid()) + "/task";
        for (const auto& task : fs::directory_iterator(tasks, ec)) {
            std::ifstream comm(task.path() / "comm");
            std::string name;
            if (std::getline(comm, name) && name.starts_with("pemu-session")) ++found;
        }
        return found;
    }
};

TEST_F(IdleShells, IdleShellsHoldNoSessionThreadAndAnswerInput) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(spawn_shell());
    for (const auto& id : ids) ASSERT_TRUE(shows_prompt(id)) << id;
    ASSERT_TRUE(pemu::test::eventually([&] { return session_threads() == 0; }, 60s))
        << session_threads() << " session threads";
    type(ids[1], "echo h''i");
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return screen_text(ids[1]).find("\nhi") != std::string::npos; }, 30s))
        << screen_text(ids[1]);
    // Parked shells end when killed, and their ends are recorded.
    for (const auto& id : ids) ok("session.kill", control::test::with_session(id));
    for (const auto& id : ids) {
        EXPECT_TRUE(pemu::test::eventually([&] {
            const auto record = listed(id);
            const json::Value* status = record ? member(*record, "status") : nullptr;
            return status != nullptr && member(*status, "exited") != nullptr;
        }, 30s)) << json::to_text(listed(id).value_or(json::Value()));
    }
}

TEST_F(IdleShells, ABashReadShowsItsPromptAsNeedsInput) {
    const std::string id = spawn_shell();
    ASSERT_TRUE(shows_prompt(id));
    type(id, "read -p \"Name? \" x");
    std::string summary;
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        const json::Value* needs = record ? member(*record, "needsInput") : nullptr;
        summary = needs ? text_of(member(*needs, "summary")) : "";
        return !summary.empty();
    }, 30s)) << json::to_text(listed(id).value_or(json::Value()));
    EXPECT_EQ(summary, "Name?");
    // The answer ends the question.
    type(id, "bob; echo got-$x");
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        return record && member(*record, "needsInput") == nullptr;
    }, 30s)) << json::to_text(listed(id).value_or(json::Value()));
}

TEST_F(IdleShells, OnlyAProgramReadingTheTerminalNeedsInput) {
    const std::string id = spawn_shell();
    ASSERT_TRUE(shows_prompt(id));
    // A sleep, a timer and a condition variable in turn, then a read of the
    // terminal.
    type(id, "sleep 4; python3 -c 'import time; time.sleep(4)'; " + pemu::test::binary_dir() +
                 "/pemu-pty/pemu-test-condition-wait 4; echo slept-$((6*7)); cat");
    std::string seen;
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        if (record && member(*record, "needsInput") != nullptr && seen.empty()) {
            seen = json::to_text(*record);
        }
        return screen_text(id).find("slept-42") != std::string::npos;
    }, 120s)) << screen_text(id);
    EXPECT_EQ(seen, "") << "needs input while a program only waited";
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        return record && member(*record, "needsInput") != nullptr;
    }, 30s)) << json::to_text(listed(id).value_or(json::Value()));
    type(id, "\x04", false);
    ASSERT_TRUE(pemu::test::eventually([&] {
        const auto record = listed(id);
        return record && member(*record, "needsInput") == nullptr;
    }, 30s)) << json::to_text(listed(id).value_or(json::Value()));
}

}  // namespace
}  // namespace idle_shell_daemon_test
}  // namespace pemu::engine
