// terminal.configure and governor.configure through the real daemon:
// terminal.json written only when it changes, owner-only and whole, and the
// palette reaching a program that is already running.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"

namespace pemu::engine {
namespace engine_settings_test {
namespace {

namespace fs = std::filesystem;
using control::test::error_code;
using control::test::member;
using control::test::text_of;

std::string read_file(const fs::path& path) {
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Foreground red, background black, cursor white, the ANSI colours grey.
std::string palette_json(const std::string& appearance) {
    std::string ansi;
    for (int i = 0; i < 16; ++i) ansi += std::string(i ? "," : "") + "[128,128,128]";
    return R"({"appearance":")" + appearance +
           R"(","foreground":[255,0,0],"background":[0,0,0],"cursor":[255,255,255],"ansi":[)" + ansi +
           "]}";
}

class EngineSettings : public control::test::DaemonTest {
  protected:
    EngineSettings() : DaemonTest("pemu-settings") {}
    fs::path terminal_json() const { return support / "terminal.json"; }
};

TEST_F(EngineSettings, TerminalJsonIsWrittenOnlyWhenItChanges) {
    // Unreadable settings count as the defaults, so the defaults change nothing.
    pemu::test::write_file(terminal_json(), "{not json");
    EXPECT_EQ(json::to_text(ok("terminal.configure", R"({"shellIntegration":true})")), "{}");
    EXPECT_EQ(read_file(terminal_json()), "{not json");

    const std::string settings = R"({"shellIntegration":false,"palette":)" + palette_json("dark") +
                                 R"(,"shellCommand":["/bin/sh","-i"]})";
    EXPECT_EQ(json::to_text(ok("terminal.configure", settings)), "{}");
    const std::string written = read_file(terminal_json());
    EXPECT_TRUE(written.starts_with("{\n  \"shellIntegration\": false,\n  \"palette\": {"))
        << written;
    EXPECT_LT(written.find("\"palette\""), written.find("\"shellCommand\""));
    auto reread = json::parse(written);
    ASSERT_TRUE(reread);
    EXPECT_EQ(*reread, json::parse(settings).value());
    struct stat info {};
    ASSERT_EQ(::stat(terminal_json().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600U);

    // The same settings again leave the file as it is, to the inode.
    const auto inode = info.st_ino;
    EXPECT_EQ(json::to_text(ok("terminal.configure", settings)), "{}");
    ASSERT_EQ(::stat(terminal_json().c_str(), &info), 0);
    EXPECT_EQ(info.st_ino, inode);

    EXPECT_EQ(error_code(call("terminal.configure", std::string("{}"))), "bad_request");
}

TEST_F(EngineSettings, ANewPaletteReachesAProgramThatIsAlreadyRunning) {
    // Asks for the foreground colour until the terminal answers.
    const std::string script =
        "stty -echo -icanon; while :; do printf '\\033]10;?\\033\\\\'; "
        "if IFS= read -r -t 0.3 -d '\\' reply; then echo \"reply:${reply//$'\\e'/}\"; break; fi; "
        "done; sleep 60";
    const json::Value record =
        ok("session.spawn", R"({"kind":"generic","cwd":"/","argv":["/bin/bash","-c",)" +
                                control::test::quoted(script) + "]}");
    const std::string id = text_of(member(record, "id"));
    ASSERT_FALSE(id.empty());
    ok("terminal.configure", R"({"shellIntegration":true,"palette":)" + palette_json("light") + "}");
    EXPECT_TRUE(screen_shows(id, "reply:]10;rgb:ffff/0000/0000")) << screen_text(id);
}

TEST_F(EngineSettings, GovernorSettingsAreCheckedAndTaken) {
    EXPECT_EQ(json::to_text(ok("governor.configure",
                               R"({"idleThresholdSeconds":-5,"hardMemoryBytes":1073741824})")),
              "{}");
    EXPECT_EQ(error_code(call("governor.configure", std::string(R"({"idleThresholdSeconds":60})"))),
              "bad_request");
}

}  // namespace
}  // namespace engine_settings_test
}  // namespace pemu::engine
