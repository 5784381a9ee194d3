// What a terminal session is launched from: the login shell, the
// settings file's shell command, the session variables and the scrubbed
// environment.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "pemu/engine/control/session_methods.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace {

namespace fs = std::filesystem;
using Argv = std::vector<std::string>;

// Sets (or with none removes) an environment variable for one test.
class EnvVar {
  public:
    // The old value is copied before anything changes, because the pointer from getenv may no
    // longer be valid after setenv or unsetenv.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = ::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    // Restores what the constructor found, so nested uses unwind in order: a test's own removal of
    // SHELL ends first and brings back the fixture's /bin/bash, then the fixture restores the
    // original.
    ~EnvVar() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

  private:
    // Only the pointer is kept, so the name must outlive the object; the uses here pass literals.
    const char* name_;
    // Empty means that the variable was not set, which differs from being set to an empty string.
    // The destructor then removes it.
    std::optional<std::string> old_;
};

// SHELL is fixed for the whole life of the fixture, so the expected login shell does not depend on
// the machine running the tests.
struct TerminalLaunch : ::testing::Test {
    pemu::test::TempDir root{"pemu-terminal-launch"};
    EnvVar shell{"SHELL", "/bin/bash"};

    // Writes into the same folder that the tests hand to the settings readers.
    void settings(std::string_view text) {
        pemu::test::write_file(root.path() / "terminal.json", text);
    }
};

TEST_F(TerminalLaunch, LoginShellFromShellOrZsh) {
    // The shell is the one the server's environment names.
    EXPECT_EQ(local_shell_argv(DaemonEnvironment::capture(), std::nullopt),
              (Argv{"/bin/bash", "-l"}));
    // The command stays one argument after -lc, so the shell itself splits it at the semicolon.
    EXPECT_EQ(local_shell_argv(DaemonEnvironment::capture(), "echo a; echo b"),
              (Argv{"/bin/bash", "-lc", "echo a; echo b"}));
    // The environment is captured again after this, since the earlier captures still saw
    // /bin/bash.
    EnvVar unset{"SHELL", std::nullopt};
    EXPECT_EQ(local_shell_argv(DaemonEnvironment::capture(), std::nullopt),
              (Argv{"/bin/zsh", "-l"}));
}

TEST_F(TerminalLaunch, ShellCommandOfTheSettingsWhenUsable) {
    const Argv login{"/bin/bash", "-l"};
    // No file: the defaults.
    EXPECT_EQ(local_terminal_argv(DaemonEnvironment::capture(), root.path()), login);
    EXPECT_TRUE(terminal_settings(root.path()).shell_integration);

    settings(R"({"shellIntegration":false,"shellCommand":["/bin/sh","-c","echo hi"]})");
    EXPECT_EQ(local_terminal_argv(DaemonEnvironment::capture(), root.path()),
              (Argv{"/bin/sh", "-c", "echo hi"}));
    EXPECT_FALSE(terminal_settings(root.path()).shell_integration);

    std::string many = R"({"shellIntegration":true,"shellCommand":[)";
    // The comma goes before every entry but the first, so the text is valid JSON and only the
    // number of entries can make it unusable.
    for (int i = 0; i < 513; ++i) many += std::string(i ? "," : "") + "\"x\"";
    many += "]}";
    // A fault anywhere discards the shell command as a whole: a good command without the
    // shellIntegration key, or with extra text after the object, still gives the login shell.
    const std::vector<std::pair<std::string, std::string>> unusable = {
        {"no shellIntegration key", R"({"shellCommand":["/bin/sh"]})"},
        {"empty executable", R"({"shellIntegration":true,"shellCommand":["","x"]})"},
        {"513 entries", many},
        {"not JSON", "{"},
        {"trailing data", R"({"shellIntegration":true,"shellCommand":["/bin/sh"]} x)"},
    };
    for (const auto& [name, text] : unusable) {
        SCOPED_TRACE(name);
        settings(text);
        EXPECT_EQ(local_terminal_argv(DaemonEnvironment::capture(), root.path()), login);
    }
}

TEST_F(TerminalLaunch, SessionVariablesOnlyWithInjection) {
    // The environment as a process inside another session would pass it on. The parent's id, token
    // and folders must not reach the new session.
    const platform::EnvPairs inherited = {{"PATH", "/bin"},
                                          {"PEMUTAL_SESSION_ID", "s_parent"},
                                          {"PEMUTAL_MCP_TOKEN", "secret"},
                                          {"PEMUTAL_SESSION_RECOVERY_DIR", "/r"},
                                          {"PEMU_NOTES_DIR", "/n"}};
    auto off = ControlServer::create(make_registry(), root.path() / "daemon.sock").value();
    platform::EnvPairs env = inherited;
    // Without injection the inherited variables are removed and none are added, even though a
    // recovery folder and a token are passed in.
    name_session(*off, env, "s_000000000001", std::string("/rec"), std::string("tok"));
    EXPECT_EQ(env, (platform::EnvPairs{{"PATH", "/bin"}}));

    auto on = ControlServer::create(make_registry(), root.path() / "daemon.sock").value();
    on->with_injection(inject::InjectionConfig{(root / "inject"), "/opt/pemutal"})
        .with_notes_dir(root.path() / "notes");
    env = inherited;
    name_session(*on, env, "s_000000000001", std::string("/rec"), std::string("tok"));
    // The four inherited session values are replaced rather than doubled, while PATH, which is not
    // a session variable, passes through.
    EXPECT_EQ(env, (platform::EnvPairs{{"PATH", "/bin"},
                                       {"PEMUTAL_SESSION_ID", "s_000000000001"},
                                       {"PEMUTAL_SOCKET", (root.path() / "daemon.sock").string()},
                                       {"PEMUTAL_CLI", "/opt/pemutal"},
                                       {"PEMUTAL_MCP_TOKEN", "tok"},
                                       {"PEMUTAL_SESSION_RECOVERY_DIR", "/rec"},
                                       {"PEMU_NOTES_DIR", (root.path() / "notes").string()}}));

    // A terminal's environment: scrubbed prefixes, forced colours, the
    // variables without token or recovery folder.
    agent::AgentDescriptor descriptor;
    descriptor.env_scrub_prefixes = {"SECRET_"};
    // The scrub compares the start of the name, so SECRET_KEY goes and MY_SECRET_KEY stays. TERM
    // is overwritten although one was given, and the incoming token is dropped without a new one
    // taking its place.
    const platform::EnvPairs terminal = local_terminal_environment(
        *on, "s_000000000002", descriptor,
        {{"SECRET_KEY", "1"}, {"MY_SECRET_KEY", "2"}, {"TERM", "dumb"}, {"PEMUTAL_MCP_TOKEN", "x"}});
    // Gives an empty result for a missing name, so the checks below can tell an absent variable
    // from an empty one.
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
        for (const auto& [n, v] : terminal) {
            if (n == name) return v;
        }
        return std::nullopt;
    };
    EXPECT_FALSE(value("SECRET_KEY"));
    EXPECT_EQ(value("MY_SECRET_KEY"), "2");
    EXPECT_EQ(value("TERM"), "xterm-256color");
    EXPECT_EQ(value("COLORTERM"), "truecolor");
    EXPECT_EQ(value("PEMUTAL_SESSION_ID"), "s_000000000002");
    EXPECT_FALSE(value("PEMUTAL_MCP_TOKEN"));
    EXPECT_FALSE(value("PEMUTAL_SESSION_RECOVERY_DIR"));
}

TEST(SessionIds, TwoInARowDifferAndHaveTheirShape) {
    const proto::SessionId first = next_session_id();
    const proto::SessionId second = next_session_id();
    EXPECT_NE(first, second);
    for (const auto& id : {first, second}) {
        // Fourteen characters are the two of "s_" and twelve lower-case hex digits, which is why
        // the search below starts at position 2.
        ASSERT_EQ(id.value.size(), 14U);
        EXPECT_TRUE(id.value.starts_with("s_"));
        EXPECT_EQ(id.value.find_first_not_of("0123456789abcdef", 2), std::string::npos) << id.value;
    }
    const proto::SessionRecord record = new_record(first, "shell", "/work");
    EXPECT_EQ(record.title, "shell");
    EXPECT_EQ(record.status.which, proto::SessionStatus::Case::starting);
    EXPECT_EQ(record.resumability, proto::Resumability::live);
    // Equal times mean that a new record does not yet count as updated.
    EXPECT_EQ(record.created_at, record.updated_at);
    EXPECT_EQ(record.project_id, session_project_id("/work", std::nullopt));
}

}  // namespace
}  // namespace pemu::engine::control

namespace pemu::engine::control {
namespace {

TEST(CodexDeveloperArgs, EachTextNeedsItsSwitch) {
    // The first two arguments choose the texts and the last two must allow them: switching off
    // either pair leaves no arguments at all, not an empty instruction.
    EXPECT_TRUE(codex_developer_args(false, false, true, true).empty());
    EXPECT_TRUE(codex_developer_args(true, true, false, false).empty());
    const auto naming_only = codex_developer_args(false, true, true, true);
    ASSERT_EQ(naming_only.size(), 2U);
    EXPECT_EQ(naming_only[0], "-c");
    ASSERT_TRUE(naming_only[1].starts_with("developer_instructions=\"Name this session: "));
    // The 281 bytes of the naming text, quoted, and nothing of the other.
    EXPECT_EQ(naming_only[1].size(), std::string_view("developer_instructions=").size() + 281 + 2);
    const auto both = codex_developer_args(true, true, true, true);
    // Both texts share one -c pair instead of getting one each.
    ASSERT_EQ(both.size(), 2U);
    EXPECT_NE(both[1].find("read each of your turns aloud"), std::string::npos);
    // The doubled backslashes look for a literal backslash and n: line breaks are escaped inside
    // the quoted value. The match also shows that the naming text follows another one after a
    // blank line.
    EXPECT_NE(both[1].find("\\n\\nName this session"), std::string::npos) << both[1];
}

}  // namespace
}  // namespace pemu::engine::control
