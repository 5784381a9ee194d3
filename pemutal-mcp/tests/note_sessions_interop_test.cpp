// The note tools that need the daemon's note sessions, through the official
// MCP client on the real pemutal-mcp program: create_note opens a note
// session under the calling agent, start_from_note puts an agent to work as
// a child of it, delete_note removes the session and trashes the note.

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace {

namespace fs = std::filesystem;

// Runs a Node client script against the built pemutal-mcp program and a daemon started afresh for
// each test, then checks the outcome from two sides: the daemon's session list and the files in
// the notes folder. Daemon and script are given the same notes folder and socket, so both work on
// one state. SetUp must succeed before ok or record is used, since each opens a bridge to the
// socket under support. The test learns the new ids from the lines the script prints and carries
// them into the later checks.
class NoteSessionsInterop : public ::testing::Test {
  protected:
    pemu::test::TempDir root{"pemu-note-sessions-mcp"};
    fs::path support = root.path() / "as";
    fs::path notes_dir = root.path() / "notes";
    fs::path project = root.path() / "project";
    // Empty until SetUp has made the folders it needs. Declared after root, so it is destroyed
    // before the folder it works in.
    std::optional<pemu::test::DaemonRun> daemon;

    void SetUp() override {
        fs::create_directories(root.path() / "home");
        fs::create_directories(support);
        fs::create_directories(project);
        // Resolves symbolic links, so the session's cwd is the real path. fs::canonical fails on a
        // missing path, hence the folder is created first.
        project = fs::canonical(project);
        // Returns from SetUp before a daemon is started. GoogleTest then skips the test body but
        // still runs TearDown, where resetting an empty optional does nothing.
        if (pemu::test::run_shell("command -v node >/dev/null").status != 0) GTEST_FAIL() << "node is missing";
        pemu::test::DaemonRun::Options options;
        options.env["SHELL"] = "/bin/bash";
        options.env["PEMU_NOTES_DIR"] = notes_dir.string();
        daemon.emplace(pemu::test::binary_dir() + "/bin/pemutald-svc", root.path() / "home", support, std::move(options));
        ASSERT_TRUE(daemon->wait_serving()) << daemon->err();
    }
    void TearDown() override {
        daemon.reset();
        std::error_code ec;
        // With the error code passed in, a missing holders folder gives an empty walk instead of
        // an exception.
        for (const auto& entry : fs::recursive_directory_iterator(support / "holders", ec)) {
            if (entry.path().extension() != ".pid") continue;
            std::ifstream in(entry.path());
            long pid = 0;
            // The read must succeed and the pid must exceed 1: kill treats 0 as the caller's own
            // process group and negative numbers as groups or all processes, and 1 is init.
            if (in >> pid && pid > 1) ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    Bridge bridge() const { return Bridge{support / "daemon.sock", std::nullopt, std::nullopt, Cancellation()}; }
    json::Value ok(std::string_view method, json::Value params) const {
        auto answer = bridge().request(method, std::move(params), std::chrono::seconds(30));
        EXPECT_TRUE(answer) << method << ": " << answer.error();
        return answer ? std::move(*answer) : json::Value();
    }
    // Empty both when the list request fails and when no listed session has this id.
    std::optional<proto::SessionRecord> record(const std::string& id) const {
        auto listed = bridge().request_typed<proto::SessionListResult>("session.list", json::Value(json::Object{}),
                                                                        std::chrono::seconds(3));
        if (!listed) return std::nullopt;
        for (auto& r : listed->sessions) {
            if (r.id.value == id) return r;
        }
        return std::nullopt;
    }
};

TEST_F(NoteSessionsInterop, CreateStartFromAndDeleteANoteSession) {
    const json::Value caller = ok("session.spawn", json::Value(json::Object{{"kind", json::Value("shell")},
                                                                            {"cwd", json::Value(project.string())}}));
    const std::string caller_id = caller.find("id")->as_string();
    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    // The script is named by a relative path, so the command changes folder first.
    // PEMUTAL_SESSION_ID makes the spawned shell the calling agent, and the last word selects what
    // the script does.
    const auto run = pemu::test::run_shell_split(
        "cd '" + interop.string() + "' && env PEMUTAL_SOCKET='" + (support / "daemon.sock").string() +
        "' PEMUTAL_SESSION_ID='" + caller_id + "' PEMU_NOTES_DIR='" + notes_dir.string() + "' node notes_client.mjs '" +
        pemu::test::binary_dir() + "/bin/pemutal-mcp' sessions");
    ASSERT_EQ(run.status, 0) << run.out << run.err;

    std::smatch found;
    ASSERT_TRUE(std::regex_search(run.out, found, std::regex("create_note: (\\S+) (s_[0-9a-f]{12})\n"))) << run.out;
    // The matches point into run.out and the next search overwrites them, so both ids are copied
    // out here.
    const std::string note_id = found[1];
    const std::string note_session = found[2];
    ASSERT_TRUE(std::regex_search(run.out, found, std::regex("start_from_note: (s_[0-9a-f]{12})\n"))) << run.out;
    const std::string worker = found[1];
    EXPECT_NE(run.out.find("delete_note: " + note_id + "\n"), std::string::npos) << run.out;

    // The note session was the caller's child; the worker was the note's.
    auto started = record(worker);
    ASSERT_TRUE(started);
    ASSERT_TRUE(started->parent);
    // The worker outlives its parent: it is still listed, and its parent field still names the
    // note session that is checked as gone below.
    EXPECT_EQ(started->parent->value, note_session);
    // Deleting it took the session away and put the note in the trash,
    // with the worker's chip still on its to-do.
    EXPECT_FALSE(record(note_session));
    EXPECT_FALSE(fs::exists(notes_dir / (note_id + ".md")));
    const std::string trashed = pemu::test::file_bytes(notes_dir / ".trash" / (note_id + ".md"));
    EXPECT_NE(trashed.find("pemu://session/" + worker), std::string::npos) << trashed;
    EXPECT_NE(trashed.find("session: " + note_session), std::string::npos) << trashed;

    // Reopening brings both back.
    const json::Value reopened = ok("session.reopen_last", json::Value(json::Object{}));
    // The request passes no id, so the daemon picks the session itself. It returns under its old
    // id, parent and note, which keeps links to it valid.
    EXPECT_EQ(reopened.find("id")->as_string(), note_session);
    EXPECT_EQ(reopened.find("parent")->as_string(), caller_id);
    EXPECT_EQ(reopened.find("noteId")->as_string(), note_id);
    EXPECT_TRUE(fs::exists(notes_dir / (note_id + ".md")));
}

}  // namespace
}  // namespace pemu::mcp
