// Account profiles and agent settings through a real daemon: profiles kept
// in accounts.json, agents launched under a profile with only its variable,
// and agents.json choosing the program and its extra arguments. Stand-in
// `claude` and `codex` programs first on the daemon's PATH write down their
// argv and environment.

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "daemon/daemon_fixture.hpp"

namespace pemu::engine::control::test {
namespace {

// Fake secrets: none may show up anywhere but the environment they were
// given in, and there only where an agent is meant to have them.
const std::string anthropic_token = "sk-ant-fixture-4be1c0ffee";
const std::string openai_token = "sk-openai-fixture-77aa0e";

std::string error_code_of(const json::Value& answer) { return control::test::error_code(answer); }
std::string error_message_of(const json::Value& answer) {
    return control::test::error_message(answer);
}

// What a stand-in wrote: its argv, one per line after "argv", then "env"
// and its environment.
struct Recorded {
    std::vector<std::string> argv;
    std::map<std::string, std::string> env;
};

std::optional<Recorded> recorded(const std::filesystem::path& log) {
    const std::string text = read_file(log);
    if (text.find("\nend\n") == std::string::npos) return std::nullopt;
    Recorded out;
    std::istringstream in(text);
    std::string line;
    bool in_env = false;
    while (std::getline(in, line)) {
        if (line == "argv") continue;
        if (line == "env") {
            in_env = true;
            continue;
        }
        if (line == "end") break;
        if (!in_env) {
            out.argv.push_back(line);
        } else if (const auto eq = line.find('='); eq != std::string::npos) {
            out.env[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    return out;
}

class AccountsDaemonTest : public DaemonTest {
  protected:
    AccountsDaemonTest() : DaemonTest("pemu-accounts-daemon") {}

    std::filesystem::path standins = root.path() / "standins";
    std::filesystem::path logs = root.path() / "logs";
    std::filesystem::path other_codex = root.path() / "elsewhere" / "codex-build";
    std::filesystem::path work = root.path() / "work";

    // A program that writes down how it was started into `log`, then stays
    // until its terminal goes.
    static void write_standin(const std::filesystem::path& program, const std::filesystem::path& log) {
        std::filesystem::create_directories(program.parent_path());
        pemu::test::write_file(program,
                               "#!/bin/sh\n"
                               // The daemon's version probes are answered, not recorded.
                               "if [ \"$1\" = --version ]; then echo '1.0.0'; exit 0; fi\n"
                               "{ echo argv; for a in \"$0\" \"$@\"; do echo \"$a\"; done;"
                               " echo env; env; echo end; } > '" + log.string() + ".tmp'\n"
                               "mv '" + log.string() + ".tmp' '" + log.string() + "'\n"
                               "exec cat > /dev/null\n",
                               0755);
    }

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        std::filesystem::create_directories(logs);
        std::filesystem::create_directories(work);
        write_standin(standins / "claude", logs / "claude.log");
        write_standin(standins / "codex", logs / "codex.log");
        write_standin(other_codex, logs / "other-codex.log");
        const char* path = std::getenv("PATH");
        options.env["PATH"] = standins.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        options.env["ANTHROPIC_API_KEY"] = anthropic_token;
        options.env["OPENAI_API_KEY"] = openai_token;
        options.env["CLAUDE_CONFIG_DIR"] = (home / "not-the-profile").string();
    }

    std::filesystem::path accounts_file() const { return support / "accounts.json"; }

    std::optional<Recorded> wait_recorded(const std::filesystem::path& log) {
        std::optional<Recorded> got;
        pemu::test::eventually([&] { return (got = recorded(log)).has_value(); },
                               std::chrono::seconds(60));
        return got;
    }

    std::string spawn(const std::string& params) {
        return text_of(control::test::member(ok("session.spawn", params), "id"));
    }

    // The readiness item of an agent in an answer.
    static const json::Value* item(const json::Value& readiness, const std::string& kind) {
        const json::Value* agents = control::test::member(readiness, "agents");
        if (agents == nullptr || agents->if_array() == nullptr) return nullptr;
        for (const json::Value& entry : *agents->if_array()) {
            if (text_of(control::test::member(entry, "kind")) == kind) return &entry;
        }
        return nullptr;
    }

    // Neither fixture token reaches a place a person or a log could see.
    void expect_tokens_unseen() {
        for (const std::string& token : {anthropic_token, openai_token}) {
            EXPECT_EQ(run->err().find(token), std::string::npos) << "daemon stderr";
            for (const auto& entry : std::filesystem::recursive_directory_iterator(support)) {
                if (!entry.is_regular_file() || entry.path().extension() == ".sock") continue;
                EXPECT_EQ(read_file(entry.path()).find(token), std::string::npos) << entry.path();
            }
            for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
                const std::string name = entry.path().filename().string();
                if (name.find_first_not_of("0123456789") != std::string::npos) continue;
                EXPECT_EQ(read_file(entry.path() / "cmdline").find(token), std::string::npos)
                    << "command line of process " << name;
            }
        }
    }
};

TEST_F(AccountsDaemonTest, ProfilesAreSavedListedRemovedAndAnUnsafeFileIsRefusedUntouched) {
    const std::string profile =
        R"({"id":"work","label":"Work","agent":"codex","configHome":"~/.codex-work"})";
    const json::Value saved = ok("account.profiles.save", profile);
    EXPECT_EQ(json::to_text(saved),
              R"({"profiles":[{"agent":"codex","configHome":"~/.codex-work","id":"work","isDefault":false,"label":"Work"}]})");
    EXPECT_EQ(ok("account.profiles.list", "{}"), saved);
    EXPECT_EQ(pemu::test::mode_of(accounts_file()), 0600U);

    // A refused profile and an unknown host change nothing.
    const json::Value bad = call("account.profiles.save",
                                 R"({"id":"x","label":"X","agent":"gemini","configHome":"~/.x"})");
    EXPECT_EQ(error_code_of(bad), "bad_request");
    EXPECT_EQ(error_message_of(bad), "Account profiles support Claude Code and Codex");
    const json::Value far = call("account.profiles.save",
                                 R"({"id":"x","label":"X","agent":"codex","host":"nowhere","configHome":"/x"})");
    EXPECT_EQ(error_code_of(far), "bad_request");
    EXPECT_NE(error_message_of(far).find("unknown host"), std::string::npos) << json::to_text(far);

    const std::string bytes = read_file(accounts_file());
    ASSERT_EQ(::chmod(accounts_file().c_str(), 0644), 0);
    for (const auto& [method, params] : std::vector<std::pair<std::string, std::string>>{
             {"account.profiles.list", "{}"},
             {"account.profiles.save", profile},
             {"account.profiles.remove", R"({"id":"work"})"}}) {
        const json::Value refused = call(method, params);
        EXPECT_EQ(error_code_of(refused), "bad_request") << method;
        EXPECT_EQ(error_message_of(refused), "Account profiles must be an owner-only regular file")
            << method;
    }
    EXPECT_EQ(read_file(accounts_file()), bytes);
    EXPECT_EQ(pemu::test::mode_of(accounts_file()), 0644U);

    ASSERT_EQ(::chmod(accounts_file().c_str(), 0600), 0);
    EXPECT_EQ(json::to_text(ok("account.profiles.remove", R"({"id":"work"})")), R"({"profiles":[]})");
    EXPECT_EQ(json::to_text(ok("account.profiles.list", "{}")), R"({"profiles":[]})");
}

TEST_F(AccountsDaemonTest, ClaudeSessionUnderAProfileSeesOnlyItsLoginStore) {
    const std::filesystem::path slot = support / "claude-logins" / "claude-work";
    std::filesystem::create_directories(slot);
    std::filesystem::permissions(slot, std::filesystem::perms::owner_all);
    ok("account.profiles.save",
       R"({"id":"claude-work","label":"Work","agent":"claude-code","configHome":)" +
           quoted((home / ".claude").string()) + R"(,"loginStore":)" + quoted(slot.string()) + "}");

    const json::Value record =
        ok("session.spawn", R"({"kind":"claude-code","accountProfileId":"claude-work","cwd":)" +
                                quoted(work.string()) + "}");
    const json::Value* bound = control::test::member(record, "accountProfile");
    ASSERT_NE(bound, nullptr) << json::to_text(record);
    EXPECT_EQ(text_of(control::test::member(*bound, "id")), "claude-work");
    // The transcript is looked for in the profile's folder.
    EXPECT_EQ(text_of(control::test::member(record, "transcriptPath"))
                  .rfind((home / ".claude" / "projects").string(), 0),
              0U)
        << json::to_text(record);

    const auto seen = wait_recorded(logs / "claude.log");
    ASSERT_TRUE(seen) << run->err();
    EXPECT_EQ(seen->env.at("CLAUDE_SECURESTORAGE_CONFIG_DIR"), slot.string());
    for (const char* name : {"ANTHROPIC_API_KEY", "OPENAI_API_KEY", "CLAUDE_CONFIG_DIR"}) {
        EXPECT_FALSE(seen->env.contains(name)) << name;
    }
    EXPECT_EQ(pemu::test::mode_of(home / ".claude"), 0700U);
    expect_tokens_unseen();
}

TEST_F(AccountsDaemonTest, AResumedSessionComesBackUnderItsProfile) {
    ok("account.profiles.save",
       R"({"id":"cw","label":"Work","agent":"claude-code","configHome":)" +
           quoted((home / ".claude-work").string()) + "}");
    const std::string id =
        spawn(R"({"kind":"claude-code","accountProfileId":"cw","cwd":)" + quoted(work.string()) + "}");
    ASSERT_TRUE(wait_recorded(logs / "claude.log")) << run->err();
    ok("session.kill", with_session(id));
    ASSERT_TRUE(pemu::test::eventually(
        [&] {
            const auto record = listed(id);
            return record && json::to_text(*control::test::member(*record, "status")).find("exited") !=
                                 std::string::npos;
        },
        std::chrono::seconds(60)));
    std::filesystem::remove(logs / "claude.log");

    ok("session.resume", with_session(id));
    const auto seen = wait_recorded(logs / "claude.log");
    ASSERT_TRUE(seen) << run->err();
    EXPECT_EQ(seen->env.at("CLAUDE_CONFIG_DIR"), (home / ".claude-work").string());
    EXPECT_FALSE(seen->env.contains("ANTHROPIC_API_KEY"));
    expect_tokens_unseen();
}

TEST_F(AccountsDaemonTest, SpawnWithoutAProfileKeepsTheDaemonsLoginAndTheDefaultProfileIsUsed) {
    // No profile at all: the agent's own login, the environment untouched.
    spawn(R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    auto seen = wait_recorded(logs / "codex.log");
    ASSERT_TRUE(seen) << run->err();
    EXPECT_EQ(seen->env["OPENAI_API_KEY"], openai_token);
    EXPECT_FALSE(seen->env.contains("CODEX_HOME"));

    // A default codex profile is taken when the spawn names none.
    std::filesystem::remove(logs / "codex.log");
    ok("account.profiles.save",
       R"({"id":"cx","label":"Codex work","agent":"codex","configHome":"~/.codex-work","isDefault":true})");
    spawn(R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    seen = wait_recorded(logs / "codex.log");
    ASSERT_TRUE(seen) << run->err();
    EXPECT_EQ(seen->env["CODEX_HOME"], (home / ".codex-work").string());
    EXPECT_FALSE(seen->env.contains("OPENAI_API_KEY"));
    EXPECT_TRUE(std::filesystem::is_directory(home / ".codex-work"));
}

TEST_F(AccountsDaemonTest, SpawnRefusesProfilesThatAreGoneOrBelongElsewhere) {
    ok("account.profiles.save",
       R"({"id":"cx","label":"Codex","agent":"codex","configHome":"~/.codex-x"})");
    ok("account.profiles.save",
       R"({"id":"shared","label":"Shared","agent":"codex","configHome":"~/.codex"})");
    struct Case {
        std::string params;
        std::string code;
        std::string message;
    };
    const std::string cwd = ",\"cwd\":" + quoted(work.string());
    const std::vector<Case> cases = {
        {R"({"kind":"codex","accountProfileId":"gone")" + cwd + "}", "not_found",
         "The selected account profile no longer exists"},
        {R"({"kind":"claude-code","accountProfileId":"cx")" + cwd + "}", "bad_request",
         "The selected account belongs to a different Agent or host"},
        {R"({"kind":"codex","accountProfileId":"shared")" + cwd + "}", "bad_request",
         "Select this Codex account in the bottom-left menu before starting a conversation. "
         "Shared-home profiles use the active login."},
    };
    for (const Case& c : cases) {
        const json::Value answer = call("session.spawn", c.params);
        EXPECT_EQ(error_code_of(answer), c.code) << c.params;
        EXPECT_EQ(error_message_of(answer), c.message) << c.params;
    }
    EXPECT_EQ(session_count(), 0U);
}

TEST_F(AccountsDaemonTest, ConfiguredProgramAndArgumentsAreWhatTheNextSpawnRuns) {
    const json::Value readiness = ok(
        "agent.configure", R"({"kind":"codex","executablePath":)" + quoted(other_codex.string()) +
                               R"(,"showInQuickCreate":true,"launchArgs":["--foo"]})");
    const json::Value* codex = item(readiness, "codex");
    ASSERT_NE(codex, nullptr) << json::to_text(readiness);
    EXPECT_EQ(text_of(control::test::member(*codex, "configured_path")), other_codex.string());
    EXPECT_EQ(text_of(control::test::member(*codex, "path")), other_codex.string());
    EXPECT_EQ(text_of(control::test::member(*codex, "path_source")), "manual");
    EXPECT_EQ(text_of(control::test::member(*codex, "detected_path")), (standins / "codex").string());
    EXPECT_EQ(json::to_text(*control::test::member(*codex, "launch_args")), R"(["--foo"])");
    EXPECT_EQ(pemu::test::mode_of(support / "agents.json"), 0600U);
    // agent.readiness answers the same from its cache.
    EXPECT_EQ(ok("agent.readiness", "{}"), readiness);

    spawn(R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    const auto seen = wait_recorded(logs / "other-codex.log");
    ASSERT_TRUE(seen) << run->err();
    ASSERT_GE(seen->argv.size(), 2U);
    EXPECT_EQ(seen->argv[0], other_codex.string());
    EXPECT_EQ(seen->argv[1], "--foo");
    EXPECT_FALSE(std::filesystem::exists(logs / "codex.log"));

    // Editing only the path keeps the arguments; clearing the path goes
    // back to the search PATH.
    const json::Value kept = ok("agent.configure", R"({"kind":"codex","showInQuickCreate":false})");
    codex = item(kept, "codex");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(json::to_text(*control::test::member(*codex, "launch_args")), R"(["--foo"])");
    EXPECT_EQ(text_of(control::test::member(*codex, "path_source")), "system-path");
    EXPECT_EQ(control::test::member(*codex, "configured_path"), nullptr);
    EXPECT_FALSE(control::test::member(*codex, "show_in_quick_create")->as_bool());
}

TEST_F(AccountsDaemonTest, ConfigureRefusals) {
    struct Case {
        std::string params;
        std::string code;
        std::string message;  // empty: only the code is checked
    };
    const std::vector<Case> cases = {
        {R"({"kind":"codex","executablePath":"bin/codex","showInQuickCreate":true})", "internal",
         "executable path must be normalized and absolute or home-relative"},
        {R"({"kind":"codex","executablePath":"/usr/local/../bin/codex","showInQuickCreate":true})",
         "internal", "executable path must be normalized and absolute or home-relative"},
        {R"({"kind":"codex","showInQuickCreate":true,"launchArgs":[""]})", "internal",
         "launch arguments must be at most 64 non-empty, NUL-free values of at most 4096 bytes"},
        {R"({"kind":"codex"})", "bad_request", "missing field `showInQuickCreate`"},
        {R"({"kind":"shell","showInQuickCreate":true})", "bad_request",
         "terminal and generic manifests cannot be configured as Agents"},
        {R"({"kind":"nobody","showInQuickCreate":true})", "not_found", "no manifest for agent \"nobody\""},
        {R"({"kind":"codex","host":"nowhere","showInQuickCreate":true})", "bad_request", ""},
    };
    for (const Case& c : cases) {
        const json::Value answer = call("agent.configure", c.params);
        EXPECT_EQ(error_code_of(answer), c.code) << c.params << ": " << json::to_text(answer);
        if (!c.message.empty()) {
            EXPECT_EQ(error_message_of(answer), c.message) << c.params;
        }
    }
    EXPECT_FALSE(std::filesystem::exists(support / "agents.json"));
}

TEST_F(AccountsDaemonTest, AConfiguredProgramThatIsGoneMakesTheAgentUnavailable) {
    const std::string missing = (root.path() / "no-such-codex").string();
    const json::Value readiness = ok("agent.configure", R"({"kind":"codex","executablePath":)" +
                                                            quoted(missing) + R"(,"showInQuickCreate":true})");
    const json::Value* codex = item(readiness, "codex");
    ASSERT_NE(codex, nullptr);
    EXPECT_EQ(text_of(control::test::member(*codex, "error")), "path is not an executable regular file");
    const json::Value answer =
        call("session.spawn", R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    EXPECT_EQ(error_code_of(answer), "agent_unavailable");
    EXPECT_EQ(error_message_of(answer),
              "codex is not available on this computer; detect it or bind an executable in "
              "Settings > Agents: path is not an executable regular file");
    EXPECT_FALSE(std::filesystem::exists(logs / "codex.log"));
}

}  // namespace
}  // namespace pemu::engine::control::test
