// What a started daemon hands its agents: the hook, MCP and skills files in
// the injection folder (owner-only, in their exact forms), Claude Code's
// command line pointing at them, and a command-line tool that sessions
// reach by an absolute path and that answers a hook.

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace injection_daemon_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using control::test::quoted;
using control::test::read_file;
using control::test::text_of;
using pemu::test::eventually;

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

std::vector<std::string> lines_of(const fs::path& path) {
    std::vector<std::string> lines;
    std::string text = read_file(path);
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return lines;
}

// The daemon with the stdio MCP road (so the agents get `claude-mcp.json`)
// and Claude Code played by the fake agent.
class Injection : public control::test::DaemonTest {
  protected:
    Injection() : DaemonTest("pemu-inject") {}

    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path project = root.path() / "project";
    fs::path inject = support / "inject";

    void SetUp() override {
        fs::create_directories(project);
        control::test::write_fake_claude_manifest(manifests);
        fs::copy_file(fs::path(pemu::test::binary_dir()) / "bin/manifests/shell.json",
                      manifests / "shell.json");
        DaemonTest::SetUp();
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["PEMU_MCP_TRANSPORT"] = "stdio";
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
    }

    // The value after `flag` in the agent's logged command line.
    static std::string after(const std::string& argv, const std::string& flag) {
        const auto at = argv.find(" " + flag + " ");
        if (at == std::string::npos) return {};
        const auto start = at + flag.size() + 2;
        return argv.substr(start, argv.find(' ', start) - start);
    }
};

TEST_F(Injection, StartUpWritesTheAgentFilesOwnerOnlyInTheirForms) {
    EXPECT_EQ(mode_of(inject), 0700u);
    const std::vector<std::pair<fs::path, unsigned>> entries = {
        {inject / "claude-hooks.json", 0600},
        {inject / "claude-mcp.json", 0600},
        {inject / "claude-skills-plugin", 0700},
        {inject / "claude-skills-plugin/.claude-plugin", 0700},
        {inject / "claude-skills-plugin/.claude-plugin/plugin.json", 0600},
        {inject / "claude-skills-plugin/skills/scheduling/SKILL.md", 0600},
        {inject / "claude-skills-plugin/skills/api/SKILL.md", 0600},
    };
    for (const auto& [path, mode] : entries) {
        EXPECT_EQ(mode_of(path), mode) << path;
    }
    // No temporary or staging name is left behind.
    for (const auto& entry : fs::directory_iterator(inject)) {
        EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();
        EXPECT_EQ(entry.path().string().find(".old"), std::string::npos) << entry.path();
    }

    // The hook file is compact, keys in byte order; every event runs the
    // tool the session's environment names.
    const std::string hooks = read_file(inject / "claude-hooks.json");
    auto parsed = json::parse(hooks);
    ASSERT_TRUE(parsed) << hooks;
    EXPECT_EQ(json::to_text(*parsed), hooks);
    const json::Value* events = control::test::member(*parsed, "hooks");
    ASSERT_NE(events, nullptr);
    ASSERT_NE(events->if_object(), nullptr);
    EXPECT_EQ(events->if_object()->size(), 11u);
    EXPECT_EQ(events->if_object()->begin()->first, "Notification");
    EXPECT_NE(hooks.find(R"({"command":"\"$PEMUTAL_CLI\" hook Stop","timeout":10,"type":"command"})"),
              std::string::npos)
        << hooks;

    // The MCP file is pretty and starts the stdio server the daemon
    // installed beside the tool it chose.
    const std::string mcp = read_file(inject / "claude-mcp.json");
    auto mcp_value = json::parse(mcp);
    ASSERT_TRUE(mcp_value) << mcp;
    EXPECT_EQ(json::to_pretty(*mcp_value), mcp);
    EXPECT_TRUE(mcp.starts_with("{\n  \"mcpServers\": {\n")) << mcp;
    const json::Value* server = control::test::member(
        *control::test::member(*mcp_value, "mcpServers"), "pemutal");
    ASSERT_NE(server, nullptr) << mcp;
    const std::string command = text_of(control::test::member(*server, "command"));
    EXPECT_EQ(command, (support / "bin/pemutal-mcp").string()) << mcp;
    EXPECT_EQ(::access(command.c_str(), X_OK), 0) << command;
    EXPECT_EQ(text_of(control::test::member(*server, "type")), "stdio");
    const std::string plugin = read_file(inject / "claude-skills-plugin/.claude-plugin/plugin.json");
    auto plugin_value = json::parse(plugin);
    ASSERT_TRUE(plugin_value) << plugin;
    EXPECT_EQ(json::to_pretty(*plugin_value), plugin);
    EXPECT_EQ(text_of(control::test::member(*plugin_value, "name")), "pemu");
}

TEST_F(Injection, ClaudeCodeIsPointedAtTheFilesAndAnAbsoluteTool) {
    const std::string id = text_of(control::test::member(
        ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(project.string()) + "}"),
        "id"));
    ASSERT_FALSE(id.empty());
    std::string argv;
    std::string cli;
    ASSERT_TRUE(eventually(
        [&] {
            for (const std::string& line : lines_of(agent_log)) {
                if (line.starts_with("argv: ")) argv = line;
                if (line.starts_with("env: PEMUTAL_CLI=")) cli = line.substr(17);
            }
            return !argv.empty() && !cli.empty();
        },
        60s))
        << read_file(agent_log);
    EXPECT_EQ(after(argv, "--settings"), (inject / "claude-hooks.json").string()) << argv;
    EXPECT_EQ(after(argv, "--mcp-config"), (inject / "claude-mcp.json").string()) << argv;
    EXPECT_EQ(after(argv, "--plugin-dir"), (inject / "claude-skills-plugin").string()) << argv;
    EXPECT_EQ(cli, (support / "bin/pemutal").string());
    EXPECT_EQ(::access(cli.c_str(), X_OK), 0) << cli;
}

TEST_F(Injection, AShellRunsTheHookCommandByItsAbsolutePath) {
    const std::string id = spawn_shell();
    ASSERT_FALSE(id.empty());
    type(id, "env | grep PEMUTAL_CLI");
    const std::string expected = "PEMUTAL_CLI=" + (support / "bin/pemutal").string();
    EXPECT_TRUE(screen_shows(id, expected)) << screen_text(id);
    // The command the hook file gives, as Claude Code's shell runs it.
    type(id, "echo '{}' | \"$PEMUTAL_CLI\" hook Stop; echo hook-status=$?");
    EXPECT_TRUE(screen_shows(id, "{}\nhook-status=0")) << screen_text(id);
}

}  // namespace
}  // namespace injection_daemon_test
}  // namespace pemu::engine
