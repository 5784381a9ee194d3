// Account profiles and agent settings through a real daemon: profiles kept
// in accounts.json, agents launched under a profile with only its variable,
// and agents.json choosing the program and its extra arguments. Stand-in
// `claude` and `codex` programs first on the daemon's search PATH write down
// their argv and environment.

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/daemon_fixture.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/test/processes.hpp"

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

// Claude Code's shared configuration before any switch.
const std::string shared_config = "{\n  \"numStartups\": 3\n}\n";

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
                               // Claude Code's status, held while the test keeps the hold file.
                               "if [ \"$1 $2\" = 'auth status' ]; then\n"
                               "  if [ -e '" + log.parent_path().string() + "/hold' ]; then\n"
                               "    : > '" + log.parent_path().string() + "/asked'\n"
                               "    i=0; while [ -e '" + log.parent_path().string() + "/hold' ] && [ $i -lt 300 ]; do"
                               " sleep 0.1; i=$((i+1)); done\n"
                               "  fi\n"
                               "  echo '{\"loggedIn\":true,\"email\":\"grace@example.com\",\"orgId\":\"org-9\"}'; exit 0\n"
                               "fi\n"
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
        put_first_on_path(options, {standins});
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
            const auto showing = pemu::test::processes_with_argument_where(
                [&](std::string_view arg) { return arg.find(token) != std::string_view::npos; });
            EXPECT_TRUE(showing.empty()) << "on the command line of process " << showing.front();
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

// --- switching the default login ---

// Codex logins with fake tokens; the id token's payload names the account.
std::string codex_login(const std::string& access, const std::string& account, const std::string& payload) {
    return R"({"tokens":{"access_token":")" + access + R"(","refresh_token":"r-)" + access +
           R"(","account_id":")" + account + R"(","id_token":"h.)" + payload + R"(.s"}})";
}
// {"sub":"user-1","email":"ada@example.com"} and {"sub":"user-2","email":"ken@example.com"}
const std::string ada_payload = "eyJzdWIiOiJ1c2VyLTEiLCJlbWFpbCI6ImFkYUBleGFtcGxlLmNvbSJ9";
const std::string ken_payload = "eyJzdWIiOiJ1c2VyLTIiLCJlbWFpbCI6ImtlbkBleGFtcGxlLmNvbSJ9";

class AccountSwitchDaemonTest : public AccountsDaemonTest {
  protected:
    static void write_private(const std::filesystem::path& file, const std::string& bytes) {
        std::filesystem::create_directories(file.parent_path());
        std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all);
        pemu::test::write_file(file, bytes, 0600);
    }

    // A Claude Code profile whose slot holds a login; with `record`, the
    // slot keeps its account record too.
    std::filesystem::path claude_profile(const std::string& id, bool record) {
        const std::filesystem::path slot = support / "claude-logins" / id;
        write_private(slot / ".credentials.json",
                      R"({"claudeAiOauth":{"accessToken":"fixture-)" + id + R"(","expiresAt":1000}})");
        if (record) {
            write_private(slot / "oauth-account.json",
                          R"({"emailAddress":"grace@example.com","accountUuid":"u-)" + id + "\"}");
        }
        ok("account.profiles.save", R"({"id":")" + id + R"(","label":")" + id +
                                        R"(","agent":"claude-code","configHome":)" +
                                        quoted((home / ".claude").string()) + R"(,"loginStore":)" +
                                        quoted(slot.string()) + "}");
        return slot;
    }

    // Opens the session in a workspace tab, as the app does.
    void open_in_tab(const std::string& id) {
        const json::Value snapshot = ok("workspace.snapshot", "{}");
        ok("workspace.mutate", "{\"expectedRevision\":" +
                                   std::to_string(int_of(control::test::member(snapshot, "revision"))) +
                                   R"(,"mutation":{"type":"openProjectAgent","sessionId":)" + quoted(id) +
                                   R"(,"preferredWorkspace":null}})");
    }

    // A Claude Code tab in `work` with a saved conversation.
    std::string claude_tab_with_transcript() {
        const json::Value record = ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(work.string()) + "}");
        const std::string conversation = text_of(control::test::member(record, "agentSessionID"));
        EXPECT_FALSE(conversation.empty()) << json::to_text(record);
        write_private(home / ".claude" / "projects" / proto::claude_project_slug(work.string()) /
                          (conversation + ".jsonl"),
                      R"({"type":"user","sessionId":")" + conversation + "\"}\n");
        EXPECT_TRUE(wait_recorded(logs / "claude.log")) << run->err();
        const std::string id = text_of(control::test::member(record, "id"));
        open_in_tab(id);
        return id;
    }

    static std::vector<std::string> ids_in(const json::Value& result, const std::string& key, const char* field) {
        std::vector<std::string> out;
        const json::Value* list = control::test::member(result, key);
        if (list == nullptr || list->if_array() == nullptr) return out;
        for (const json::Value& entry : *list->if_array()) {
            out.push_back(field ? text_of(control::test::member(entry, field)) : text_of(&entry));
        }
        return out;
    }

    bool running(const std::string& id) {
        const auto record = listed(id);
        return record && json::to_text(*control::test::member(*record, "status")).find("exited") == std::string::npos;
    }
};

TEST_F(AccountSwitchDaemonTest, ClaudeSwitchRestartsTheOpenTabResumingItsConversationUnderTheProfile) {
    const std::filesystem::path slot = claude_profile("claude-b", true);
    write_private(home / ".claude.json", shared_config);
    // A tab of an isolated home does not use the default login: left alone.
    ok("account.profiles.save", R"({"id":"claude-iso","label":"Iso","agent":"claude-code","configHome":"~/.claude-iso"})");
    const std::string isolated =
        spawn(R"({"kind":"claude-code","accountProfileId":"claude-iso","cwd":)" + quoted(work.string()) + "}");
    ASSERT_TRUE(wait_recorded(logs / "claude.log")) << run->err();
    open_in_tab(isolated);
    std::filesystem::remove(logs / "claude.log");
    const std::string id = claude_tab_with_transcript();
    const json::Value before = *listed(id);
    std::filesystem::remove(logs / "claude.log");

    const json::Value result = ok("account.switch_all", R"({"accountProfileId":"claude-b"})");
    EXPECT_EQ(ids_in(result, "switched", "id"), std::vector<std::string>{id}) << json::to_text(result);
    EXPECT_TRUE(ids_in(result, "failures", "sessionID").empty()) << json::to_text(result);
    EXPECT_EQ(ids_in(result, "unchanged", nullptr), std::vector<std::string>{isolated});
    EXPECT_EQ(json::to_text(*control::test::member(result, "defaultChanged")), "true");
    EXPECT_EQ(control::test::member(result, "defaultError"), nullptr);
    // The login itself is nowhere but in its file.
    for (const std::string& seen_in : {json::to_text(result), run->err(), read_file(support / "state.json")}) {
        EXPECT_EQ(seen_in.find("fixture-claude-b"), std::string::npos);
    }
    const json::Value& switched = control::test::member(result, "switched")->as_array()[0];
    EXPECT_EQ(text_of(control::test::member(*control::test::member(switched, "accountProfile"), "id")), "claude-b");
    EXPECT_EQ(text_of(control::test::member(switched, "agentSessionID")),
              text_of(control::test::member(before, "agentSessionID")));

    // The same session, its agent started again resuming the conversation
    // with the profile's login store and none of the daemon's keys.
    const auto seen = wait_recorded(logs / "claude.log");
    ASSERT_TRUE(seen) << run->err();
    const std::string conversation = text_of(control::test::member(before, "agentSessionID"));
    const auto resume = std::find(seen->argv.begin(), seen->argv.end(), "--resume");
    ASSERT_NE(resume, seen->argv.end()) << testing::PrintToString(seen->argv);
    ASSERT_NE(resume + 1, seen->argv.end());
    EXPECT_EQ(*(resume + 1), conversation);
    EXPECT_EQ(seen->env.at("CLAUDE_SECURESTORAGE_CONFIG_DIR"), slot.string());
    EXPECT_FALSE(seen->env.contains("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(running(id));

    // The profile is the default and its account is the shared one.
    const std::string catalog = read_file(accounts_file());
    EXPECT_NE(catalog.find("\"isDefault\": true"), std::string::npos) << catalog;
    const std::string shared = read_file(home / ".claude.json");
    EXPECT_NE(shared.find("u-claude-b"), std::string::npos) << shared;
    EXPECT_NE(shared.find("numStartups"), std::string::npos) << shared;
    expect_tokens_unseen();
}

TEST_F(AccountSwitchDaemonTest, APhaseOneRefusalChangesNoFileAndStopsNoTab) {
    claude_profile("claude-b", true);
    std::filesystem::create_directories(support / "claude-logins" / "claude-empty");
    std::filesystem::permissions(support / "claude-logins" / "claude-empty", std::filesystem::perms::owner_all);
    ok("account.profiles.save", R"({"id":"claude-empty","label":"Empty","agent":"claude-code","configHome":)" +
                                    quoted((home / ".claude").string()) + R"(,"loginStore":)" +
                                    quoted((support / "claude-logins" / "claude-empty").string()) + "}");
    ok("account.profiles.save", R"({"id":"claude-iso","label":"Iso","agent":"claude-code","configHome":"~/.claude-iso"})");
    ok("account.profiles.save", R"({"id":"codex-new","label":"New","agent":"codex","configHome":"~/.codex"})");
    pemu::test::write_file(support / "hosts.json",
                           R"({"hosts":[{"id":"box","transport":{"kind":"ssh"},"ssh":"box"}]})", 0600);
    ok("account.profiles.save",
       R"({"id":"codex-far","label":"Far","agent":"codex","host":"box","configHome":"/home/far/.codex"})");
    write_private(home / ".codex" / "auth.json", codex_login("fixture-ada", "acct-1", ada_payload));
    write_private(home / ".claude.json", shared_config);
    const std::string id = claude_tab_with_transcript();
    std::filesystem::remove(logs / "claude.log");
    const std::string catalog = read_file(accounts_file());
    const std::string codex_auth = read_file(home / ".codex" / "auth.json");

    struct Case {
        std::string params;
        std::string code;
        std::string message;  // empty: the decoder's own
    };
    const std::vector<Case> cases = {
        {"{}", "bad_request", ""},
        {R"({"accountProfileId":"gone"})", "not_found", "The selected account profile no longer exists"},
        {R"({"accountProfileId":"claude-iso"})", "bad_request",
         "Sign in to this profile, or save its current login, before switching."},
        {R"({"accountProfileId":"claude-empty"})", "bad_request",
         "Sign in to this profile, or save its current login, before switching."},
        {R"({"accountProfileId":"codex-new"})", "bad_request",
         "Save current login for this profile, or sign in, before switching."},
        {R"({"accountProfileId":"codex-far"})", "bad_request",
         "Remote profiles are chosen per conversation; the shared switch applies to this computer."},
    };
    for (const Case& c : cases) {
        const json::Value answer = call("account.switch_all", c.params);
        EXPECT_EQ(error_code_of(answer), c.code) << c.params << " " << json::to_text(answer);
        if (!c.message.empty()) {
            EXPECT_EQ(error_message_of(answer), c.message) << c.params;
        }
    }
    EXPECT_EQ(read_file(accounts_file()), catalog);
    EXPECT_EQ(read_file(home / ".codex" / "auth.json"), codex_auth);
    EXPECT_EQ(read_file(home / ".claude.json"), shared_config);
    EXPECT_FALSE(std::filesystem::exists(support / "codex-logins" / "previous-auth.json"));
    EXPECT_TRUE(running(id));
    EXPECT_FALSE(std::filesystem::exists(logs / "claude.log")) << "the tab was restarted";
}

TEST_F(AccountSwitchDaemonTest, CodexSwitchKeepsThePreviousLoginAndRefreshesTheSlotOfTheSameAccount) {
    const std::string ada = codex_login("fixture-ada-new", "acct-1", ada_payload);
    const std::string ada_old = codex_login("fixture-ada-old", "acct-1", ada_payload);
    const std::string ken = codex_login("fixture-ken", "acct-2", ken_payload);
    write_private(home / ".codex" / "auth.json", ada);
    write_private(support / "codex-logins" / "codex-ada" / "auth.json", ada_old);
    write_private(support / "codex-logins" / "codex-ken" / "auth.json", ken);
    ok("account.profiles.save", R"({"id":"codex-ada","label":"Ada","agent":"codex","configHome":"~/.codex","isDefault":true})");
    ok("account.profiles.save", R"({"id":"codex-ken","label":"Ken","agent":"codex","configHome":"~/.codex-ken"})");
    // A tab whose conversation nobody can tell keeps running as it is.
    const std::string id = spawn(R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    ASSERT_TRUE(wait_recorded(logs / "codex.log")) << run->err();
    open_in_tab(id);

    const json::Value result = ok("account.switch_all", R"({"accountProfileId":"codex-ken"})");
    EXPECT_EQ(json::to_text(*control::test::member(result, "defaultChanged")), "true") << json::to_text(result);
    EXPECT_EQ(ids_in(result, "deferred", "sessionID"), std::vector<std::string>{id});
    EXPECT_EQ(text_of(control::test::member(control::test::member(result, "deferred")->as_array()[0], "message")),
              "This tab's conversation could not be identified, so it keeps the previous login until it is "
              "restarted.");
    EXPECT_TRUE(ids_in(result, "switched", "id").empty());

    EXPECT_EQ(read_file(home / ".codex" / "auth.json"), ken);
    EXPECT_EQ(read_file(support / "codex-logins" / "previous-auth.json"), ada);
    EXPECT_EQ(read_file(support / "codex-logins" / "codex-ada" / "auth.json"), ada);
    EXPECT_EQ(read_file(support / "codex-logins" / "codex-ken" / "auth.json"), ken);
    for (const auto& file : {home / ".codex" / "auth.json", support / "codex-logins" / "previous-auth.json"}) {
        EXPECT_EQ(pemu::test::mode_of(file), 0600U) << file;
    }
    const json::Value catalog = ok("account.profiles.list", "{}");
    for (const json::Value& profile : control::test::member(catalog, "profiles")->as_array()) {
        const bool ken_profile = text_of(control::test::member(profile, "id")) == "codex-ken";
        EXPECT_EQ(json::to_text(*control::test::member(profile, "isDefault")), ken_profile ? "true" : "false");
        if (ken_profile) {
            EXPECT_EQ(text_of(control::test::member(profile, "configHome")), (home / ".codex").string());
        }
    }
    EXPECT_TRUE(running(id));
}

TEST_F(AccountSwitchDaemonTest, WhileASwitchRunsAnotherSwitchAndASpawnAreRefused) {
    // The target keeps no account record, so the switch asks Claude
    // Code's status, which the stand-in holds.
    claude_profile("claude-b", false);
    write_private(home / ".claude.json", shared_config);
    pemu::test::write_file(logs / "hold", "", 0600);
    control::test::Client first(socket);
    first.send_line(R"({"id":1,"method":"account.switch_all","params":{"accountProfileId":"claude-b"}})");
    ASSERT_TRUE(pemu::test::eventually([&] { return std::filesystem::exists(logs / "asked"); },
                                       std::chrono::seconds(30)));

    const json::Value second = call("account.switch_all", R"({"accountProfileId":"claude-b"})");
    EXPECT_EQ(error_code_of(second), "bad_request");
    EXPECT_EQ(error_message_of(second), "An account or session operation is already in progress. Retry when it finishes.");
    const json::Value spawned = call("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(work.string()) + "}");
    EXPECT_EQ(error_message_of(spawned), "An account switch is in progress. Retry when it finishes.");

    std::filesystem::remove(logs / "hold");
    const auto answer = first.read_line(std::chrono::seconds(30));
    ASSERT_TRUE(answer);
    EXPECT_NE(answer->find("\"defaultChanged\":true"), std::string::npos) << *answer;
    // The record Claude Code's status gave is the shared account now.
    const std::string shared = read_file(home / ".claude.json");
    EXPECT_NE(shared.find("grace@example.com"), std::string::npos) << shared;
    EXPECT_NE(shared.find("org-9"), std::string::npos) << shared;
    EXPECT_EQ(session_count(), 0U);
}

// An agent that asks to be started again (it ends with status 0 and its
// relaunch notice on screen, back in its login shell) is restarted in
// place by the relaunch thread.
class AgentRelaunchDaemonTest : public AccountsDaemonTest {
  protected:
    std::filesystem::path manifests = root.path() / "manifests";

    void configure(pemu::test::DaemonRun::Options& options) override {
        AccountsDaemonTest::configure(options);
        std::filesystem::create_directories(manifests);
        std::string manifest = read_file(pemu::test::binary_dir() + "/bin/manifests/codex.json");
        const std::string anchor = "\"binary\": \"codex\",";
        const auto at = manifest.find(anchor);
        ASSERT_NE(at, std::string::npos);
        // The login shell's start-up files may set PATH anew: the program is named whole.
        manifest.replace(at, anchor.size(),
                         "\"binary\": " + quoted((standins / "codex").string()) +
                             ",\n    \"returnToLoginShell\": true,\n    \"relaunchNotice\": \"Restart Codex to finish the update\",");
        pemu::test::write_file(manifests / "codex.json", manifest, 0644);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["SHELL"] = "/bin/sh";
        const std::string runs = (logs / "runs").string();
        const std::string log = (logs / "codex.log").string();
        pemu::test::write_file(standins / "codex",
                               "#!/bin/sh\n"
                               "if [ \"$1\" = --version ]; then echo '1.0.0'; exit 0; fi\n"
                               "n=$(cat '" + runs + "' 2>/dev/null || echo 0); n=$((n+1)); echo $n > '" + runs + "'\n"
                               "if [ $n = 1 ]; then echo 'Restart Codex to finish the update'; exit 0; fi\n"
                               "{ echo argv; for a in \"$0\" \"$@\"; do echo \"$a\"; done;"
                               " echo env; env; echo end; } > '" + log + ".tmp'\n"
                               "mv '" + log + ".tmp' '" + log + "'\n"
                               "exec cat > /dev/null\n",
                               0755);
    }
};

TEST_F(AgentRelaunchDaemonTest, ARequestedRelaunchStartsTheAgentAgainUnderTheSameSession) {
    const std::string id = spawn(R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    const auto seen = wait_recorded(logs / "codex.log");
    ASSERT_TRUE(seen) << run->err() << read_file(logs / "runs") << json::to_text(screen(id));
    EXPECT_EQ(read_file(logs / "runs"), "2\n");
    EXPECT_EQ(seen->env.at("PWD"), work.string());
    EXPECT_EQ(session_count(), 1U);
    const auto record = listed(id);
    ASSERT_TRUE(record);
    EXPECT_EQ(json::to_text(*control::test::member(*record, "status")).find("exited"), std::string::npos)
        << json::to_text(*record);
}

// --- continuing a conversation under another account ---

class ContinueAccountDaemonTest : public AccountSwitchDaemonTest {
  protected:
    std::filesystem::path other = home / ".claude-other";

    std::filesystem::path transcript_in(const std::filesystem::path& account, const std::string& conversation) {
        return account / "projects" / proto::claude_project_slug(work.string()) / (conversation + ".jsonl");
    }
    void save_other_profile() {
        ok("account.profiles.save", R"({"id":"claude-other","label":"Other","agent":"claude-code","configHome":)" +
                                        quoted(other.string()) + "}");
    }
    std::string conversation_of(const std::string& id) {
        return text_of(control::test::member(*listed(id), "agentSessionID"));
    }
    std::vector<std::filesystem::path> staging_files() {
        std::vector<std::filesystem::path> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(other, ec)) {
            if (entry.path().filename().string().starts_with(".pemu-account-")) found.push_back(entry.path());
        }
        return found;
    }
};

TEST_F(ContinueAccountDaemonTest, TheConversationMovesToTheProfileAndResumesThereInTheSameSession) {
    save_other_profile();
    const std::string id = claude_tab_with_transcript();
    const std::string conversation = conversation_of(id);
    const std::string first = R"({"type":"user","sessionId":")" + conversation + "\"}\n";
    const std::string bytes = first + "\n" + R"({"type":"summary","sessionId":"elsewhere"})" + "\n" +
                              R"({"type":"assistant","sessionId":")" + conversation + "\"}\n";
    write_private(transcript_in(home / ".claude", conversation), bytes);
    // An earlier hand-off left a copy that is a prefix of the current one.
    write_private(transcript_in(other, conversation), first);
    std::filesystem::remove(logs / "claude.log");

    const json::Value record = ok("session.continue_with_account",
                                  with_session(id, R"(,"accountProfileId":"claude-other")"));
    EXPECT_EQ(text_of(control::test::member(record, "id")), id);
    EXPECT_EQ(text_of(control::test::member(*control::test::member(record, "accountProfile"), "id")), "claude-other");
    EXPECT_EQ(text_of(control::test::member(record, "transcriptPath")), transcript_in(other, conversation).string());
    EXPECT_EQ(read_file(transcript_in(other, conversation)), bytes);
    EXPECT_EQ(read_file(transcript_in(home / ".claude", conversation)), bytes) << "the source stays";
    EXPECT_TRUE(staging_files().empty());

    const auto seen = wait_recorded(logs / "claude.log");
    ASSERT_TRUE(seen) << run->err();
    const auto resume = std::find(seen->argv.begin(), seen->argv.end(), "--resume");
    ASSERT_NE(resume, seen->argv.end()) << testing::PrintToString(seen->argv);
    ASSERT_NE(resume + 1, seen->argv.end());
    EXPECT_EQ(*(resume + 1), conversation);
    EXPECT_EQ(seen->env.at("CLAUDE_CONFIG_DIR"), other.string());
    EXPECT_FALSE(seen->env.contains("ANTHROPIC_API_KEY"));
    EXPECT_TRUE(running(id));
    EXPECT_EQ(session_count(), 1U);
    expect_tokens_unseen();
}

TEST_F(ContinueAccountDaemonTest, RefusalsComeBeforeTheAgentStopsAndChangeNothing) {
    save_other_profile();
    ok("account.profiles.save", R"({"id":"claude-same","label":"Same","agent":"claude-code","configHome":"~/.claude"})");
    const std::string id = claude_tab_with_transcript();
    const std::string conversation = conversation_of(id);
    const std::string codex = spawn(R"({"kind":"codex","cwd":)" + quoted(work.string()) + "}");
    const std::filesystem::path source = transcript_in(home / ".claude", conversation);
    const std::filesystem::path destination = transcript_in(other, conversation);
    const std::string diverging = R"({"type":"user","sessionId":")" + conversation + R"(","note":"other"})" + "\n";
    write_private(destination, diverging);
    std::filesystem::remove(logs / "claude.log");

    struct Case {
        std::string name;
        std::function<void()> prepare;
        std::string session;
        std::string profile;
        std::string code;
        std::string message;
    };
    const std::string conflict =
        "The destination account has a different version of this conversation. Choose another profile; its "
        "history will not be overwritten.";
    const std::vector<Case> cases = {
        {"diverging destination", [] {}, id, "claude-other", "bad_request", conflict},
        {"source over 64 MiB",
         [&] { write_private(source, std::string(64 * 1024 * 1024 + 1, '\n')); },
         id, "claude-other", "bad_request", "Claude transcript is unsafe or too large"},
        {"same folder", [] {}, id, "claude-same", "bad_request",
         "This profile uses the same account directory. Choose a different account."},
        {"no profile", [] {}, id, "", "bad_request", "Choose a saved Claude account profile"},
        {"unknown profile", [] {}, id, "gone", "not_found", "The selected account profile no longer exists"},
        {"a Codex session", [] {}, codex, "claude-other", "bad_request",
         "Continue with another account currently supports Claude Code conversations"},
        {"unknown session", [] {}, "s_00000000beef", "claude-other", "not_found", "Session no longer exists"},
    };
    for (const Case& c : cases) {
        c.prepare();
        const json::Value answer = call("session.continue_with_account",
                                        with_session(c.session, ",\"accountProfileId\":" + quoted(c.profile)));
        EXPECT_EQ(error_code_of(answer), c.code) << c.name << " " << json::to_text(answer);
        EXPECT_EQ(error_message_of(answer), c.message) << c.name;
    }
    EXPECT_EQ(read_file(destination), diverging);
    EXPECT_TRUE(staging_files().empty());
    EXPECT_TRUE(running(id));
    EXPECT_FALSE(std::filesystem::exists(logs / "claude.log")) << "the tab was restarted";
    EXPECT_FALSE(control::test::member(*listed(id), "accountProfile"));
}

}  // namespace
}  // namespace pemu::engine::control::test
