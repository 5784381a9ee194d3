// The final screen of a held session whose program ended, kept by the real
// daemon in its completed-terminal store: read back after the end and after
// a restart, replaced by the live screen when the session runs again, and
// deleted with the session.

#include <algorithm>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

class CompletedTerminal : public DaemonTest {
  protected:
    CompletedTerminal() : DaemonTest("pemu-completed") {}

    fs::path store() const { return support / "completed-terminals"; }

    std::set<std::string> artifact_names() const {
        std::set<std::string> names;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(store(), ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with("completed-")) names.insert(name);
        }
        return names;
    }
    std::size_t artifacts() const { return artifact_names().size(); }

    // The screen text, or the error code when it cannot be read.
    std::string read(const std::string& id) {
        const json::Value answer = call("session.read_screen", with_session(id));
        if (const json::Value* result = member(answer, "ok")) return text_of(member(*result, "text"));
        return "error:" + error_code(answer) + " " + control::test::error_message(answer);
    }

    bool exited(const std::string& id) {
        const auto record = listed(id);
        return record && json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
    }
};

TEST_F(CompletedTerminal, AnEndedSessionsScreenIsKeptAcrossARestartUntilItRunsAgainOrGoes) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(shell_pid(id, "STARTED").empty()) << screen_text(id);
    type(id, "echo FINAL-$((40 + 2)); exit 3");
    ASSERT_TRUE(eventually([&] { return exited(id); }, 60s));
    // The watcher keeps the screen within a pass or two.
    ASSERT_TRUE(eventually([&] { return read(id).find("FINAL-42") != std::string::npos; }, 30s)) << read(id);
    EXPECT_TRUE(eventually([&] { return artifacts() == 1u; }, 30s)) << run->err();
    const std::set<std::string> first = artifact_names();
    const json::Value scrollback = ok("session.read_scrollback", with_session(id));
    EXPECT_NE(json::to_text(scrollback).find("FINAL-42"), std::string::npos) << json::to_text(scrollback);

    restart();
    EXPECT_NE(read(id).find("FINAL-42"), std::string::npos) << "kept across a restart: " << read(id);
    EXPECT_EQ(artifacts(), 1u);

    // Running again, the session shows its live screen; the next kept run
    // takes the place of the first.
    ok("session.resume", with_session(id));
    ASSERT_FALSE(shell_pid(id, "AGAIN").empty()) << screen_text(id);
    EXPECT_EQ(screen_text(id).find("FINAL-42"), std::string::npos) << screen_text(id);
    type(id, "echo SECOND-RUN; exit 4");
    ASSERT_TRUE(eventually([&] { return exited(id); }, 60s));
    ASSERT_TRUE(eventually([&] { return read(id).find("SECOND-RUN") != std::string::npos; }, 60s)) << read(id);
    // The second run's artifact replaces the first's.
    EXPECT_TRUE(eventually([&] { return artifacts() == 1u && artifact_names() != first; }, 30s))
        << run->err();

    ok("session.remove", with_session(id));
    // A publication the watcher took just before is pruned by its own pass.
    EXPECT_TRUE(eventually([&] { return artifacts() == 0u; }, 30s)) << run->err();
    EXPECT_EQ(read(id), "error:not_found " + id);
}

TEST_F(CompletedTerminal, AnArtifactThatCannotBeUsedIsReportedWithTheStoresReason) {
    // Two ended sessions, each with its artifact.
    std::vector<std::pair<std::string, std::string>> ended;  // id, artifact name
    for (const char* marker : {"FIRST", "SECOND"}) {
        const std::string id = spawn_shell();
        ASSERT_FALSE(shell_pid(id, "STARTED").empty()) << screen_text(id);
        type(id, std::string("echo ") + marker + "-DONE; exit 0");
        ASSERT_TRUE(eventually([&] { return exited(id); }, 60s));
        ASSERT_TRUE(eventually([&] { return artifacts() == ended.size() + 1; }, 30s)) << run->err();
        std::string name;
        for (const std::string& n : artifact_names()) {
            if (std::none_of(ended.begin(), ended.end(), [&](const auto& e) { return e.second == n; })) name = n;
        }
        ended.emplace_back(id, name);
        ASSERT_NE(read(id).find(std::string(marker) + "-DONE"), std::string::npos) << read(id);
    }
    // After a restart the ended sessions are read from the store.
    restart();
    for (const auto& [id, name] : ended) ASSERT_NE(read(id).find("-DONE"), std::string::npos) << read(id);
    const std::string first_bytes = pemu::test::file_bytes(store() / ended[0].second);
    struct Case {
        const char* name;
        std::size_t session;
        std::string bytes;
        std::string answer;
    };
    const std::vector<Case> cases = {
        {"another run's artifact", 1, first_bytes,
         "error:completed_terminal_unavailable completed terminal does not match the expected run"},
        {"a damaged artifact", 0, first_bytes.substr(0, first_bytes.size() / 2),
         "error:completed_terminal_unavailable invalid completed terminal artifact"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pemu::test::write_file(store() / ended[c.session].second, c.bytes);
        EXPECT_EQ(read(ended[c.session].first), c.answer);
    }
}

}  // namespace
}  // namespace pemu::engine::control::test
