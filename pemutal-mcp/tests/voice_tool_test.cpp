// The speak tool through the official MCP client: an agent's summary of its
// turn reaches the daemon, which hands it to the app once.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "live_daemon.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/files/paths.hpp"
#include "pemu/test/command.hpp"

namespace pemu::mcp {
namespace {

namespace fs = std::filesystem;

// Drives the built server through a Node client script for two shells, one of them named as an
// exception in the preferences file, then asks the daemon what it kept for each. The preferences
// have to be on disk before voice.state is asked and before either shell speaks. For the first
// shell the same voice.spoken request is made twice, since the first answer uses the text up; for
// the excepted one both the tool's reply and the daemon's empty answer are checked.
class VoiceTool : public LiveDaemon {};

TEST_F(VoiceTool, TheOfficialClientsSummaryIsCollectedOnce) {
    const fs::path interop = fs::path(pemu::test::source_dir()) / "pemutal-mcp" / "tests" / "interop";
    ASSERT_TRUE(fs::exists(interop / "node_modules" / "@modelcontextprotocol" / "sdk" / "package.json"))
        << "the MCP TypeScript SDK is missing from " << interop << ": run scripts/setup";
    const std::string read = spawn_shell();
    const std::string excepted = spawn_shell();
    ASSERT_FALSE(read.empty());
    // The stream is a temporary, so the file is closed and flushed when this statement ends,
    // before the daemon is asked for its state. to_text puts the ID in JSON quotes.
    std::ofstream(support_ / proto::paths::prefs_file_name)
        << R"({"talkWithAgent":true,"talkExceptions":[)" << json::to_text(json::Value(excepted)) << "]}";
    EXPECT_EQ(json::to_text(ok("voice.state", "{}")), R"({"talkWithAgent":true})");

    // Runs the client from the interop directory with the speaking session given through the
    // environment. The result is the first line of output; without a newline, find gives npos and
    // the whole output is parsed. Output that doesn't parse fails the test and yields a default
    // value.
    const auto speak = [&](const std::string& caller) {
        const auto run = pemu::test::run_shell_split(
            "cd " + shell_quote(interop.string()) + " && env PEMUTAL_SOCKET=" + shell_quote(socket_) +
            " PEMUTAL_SESSION_ID=" + shell_quote(caller) + " node call_tools.mjs " +
            shell_quote(pemu::test::binary_dir() + "/bin/pemutal-mcp") + " " +
            shell_quote(R"([{"name":"speak","arguments":{"text":"All tests pass; the fix is ready for review."}}])"));
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        auto line = json::parse(run.out.substr(0, run.out.find('\n')));
        EXPECT_TRUE(line) << run.out;
        return line ? *line : json::Value();
    };
    const json::Value stored = speak(read);
    EXPECT_FALSE(stored.find("isError")->as_bool()) << json::to_text(stored);
    const std::string session = json::to_text(json::Value(read));
    EXPECT_EQ(json::to_text(ok("voice.spoken", R"({"sessionID":)" + session + R"(,"turn":0})")),
              R"({"text":"All tests pass; the fix is ready for review."})");
    EXPECT_EQ(json::to_text(ok("voice.spoken", R"({"sessionID":)" + session + R"(,"turn":0})")), R"({"text":null})");

    // The excepted session is told there is no need, and nothing is kept.
    const json::Value declined = speak(excepted);
    EXPECT_NE(declined.find("text")->as_string().find("Pemu is not reading this session aloud"), std::string::npos)
        << json::to_text(declined);
    EXPECT_EQ(json::to_text(ok("voice.latest_spoken", R"({"sessionID":)" + json::to_text(json::Value(excepted)) + "}")),
              R"({"text":null,"turn":null})");
}

}  // namespace
}  // namespace pemu::mcp
