// The account methods through the real daemon: a profile added for Claude
// Code signs in through a real sign-in tab (a login shell running a
// stand-in `claude auth login`), and the overview then names it after the
// signed-in e-mail. The stand-in records its environment and arguments;
// the fixture tokens must show up nowhere but in the login files.

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "control/control_fixture.hpp"
#include "daemon/daemon_fixture.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine {
namespace account_daemon_test {
namespace {

namespace fs = std::filesystem;
using control::test::error_code;
using control::test::error_message;
using control::test::member;
using control::test::quoted;
using control::test::read_file;
using control::test::text_of;

constexpr std::string_view access_token = "fixture-access-7Hq2";
constexpr std::string_view refresh_token = "fixture-refresh-9Zk4";

mode_t mode_of(const fs::path& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? (facts.st_mode & 07777) : 0;
}

class Accounts : public control::test::DaemonTest {
  protected:
    Accounts() : DaemonTest("pemu-acct") {}

    fs::path bin = root.path() / "bin";
    fs::path log = root.path() / "standin";

    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        fs::create_directories(bin);
        fs::create_directories(log);
        // Logged in long ago: the identity lookup never asks the network.
        const std::string login = R"({"claudeAiOauth":{"accessToken":")" + std::string(access_token) +
                                  R"(","refreshToken":")" + std::string(refresh_token) +
                                  R"(","expiresAt":1000}})";
        std::ofstream(bin / "claude")
            << "#!/bin/sh\n"
               "env > '" << (log / "claude-env").string() << "-'\"$1-$2\"-$$\n"
               "printf '%s\\n' \"$0\" \"$@\" > '" << (log / "claude-argv").string() << "-'$$\n"
               "if [ \"$1 $2\" = 'auth login' ]; then\n"
               "  dir=\"${CLAUDE_SECURESTORAGE_CONFIG_DIR:-$HOME/.claude}\"\n"
               "  umask 077\n"
               "  printf '%s' '" << login << "' > \"$dir/.credentials.json\"\n"
               "  exit 0\n"
               "fi\n"
               "if [ \"$1 $2 $3\" = 'auth status --json' ]; then\n"
               "  echo 'Checking...'\n"
               "  echo '{\"loggedIn\":true,\"email\":\"ada.lovelace@example.com\",\"orgName\":\"Lab\","
               "\"subscriptionType\":\"max\"}'\n"
               "  exit 0\n"
               "fi\n"
               "exit 3\n";
        fs::permissions(bin / "claude", fs::perms::owner_all);
        // {"sub":"user-2","email":"ken@example.com"}
        std::ofstream(bin / "codex")
            << "#!/bin/sh\n"
               "printf '%s\\n' \"$0\" \"$@\" > '" << (log / "codex-argv").string() << "-'$$\n"
               "if [ \"$3\" = 'login' ]; then\n"
               "  umask 077\n"
               "  printf '%s' '{\"tokens\":{\"access_token\":\"" << access_token
            << "\",\"refresh_token\":\"" << refresh_token
            << "\",\"account_id\":\"acct-2\",\"id_token\":\"h.eyJzdWIiOiJ1c2VyLTIiLCJlbWFpbCI6ImtlbkBleGFtcGxlLmNvbSJ9.s\"}}'"
               " > \"$CODEX_HOME/auth.json\"\n"
               "  exit 0\n"
               "fi\n"
               "exit 3\n";
        fs::permissions(bin / "codex", fs::perms::owner_all);
        put_first_on_path(options, {bin});
        options.env["ANTHROPIC_API_KEY"] = "daemon-api-key";
    }

    json::Value first_profile() {
        const json::Value overview = ok("account.overview", "{}");
        const json::Value* catalog = member(overview, "catalog");
        const json::Value* profiles = catalog ? member(*catalog, "profiles") : nullptr;
        if (!profiles || !profiles->if_array() || profiles->as_array().empty()) {
            ADD_FAILURE() << json::to_text(overview);
            return json::Value();
        }
        return profiles->as_array()[0];
    }

    fs::path accounts_file() {
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(support, ec)) {
            if (entry.path().filename() == "accounts.json") return entry.path();
        }
        return {};
    }

    bool exited(const std::string& id) {
        auto record = listed(id);
        return record && member(*record, "status") && member(*member(*record, "status"), "exited");
    }

    // Everything a token must not reach: the daemon's standard error, the
    // state file, the telemetry spool and every recorded command line.
    void expect_no_token_leaked() {
        std::string seen = run->err() + read_file(support / "state.json");
        std::error_code ec;
        for (const auto& entry : fs::recursive_directory_iterator(support, ec)) {
            if (entry.is_regular_file() && entry.path().string().find("telemetry") != std::string::npos) {
                seen += read_file(entry.path());
            }
        }
        for (const auto& entry : fs::directory_iterator(log)) {
            const std::string file = entry.path().filename().string();
            if (file.starts_with("claude-argv") || file.starts_with("codex-argv")) seen += read_file(entry.path());
        }
        for (std::string_view token : {access_token, refresh_token}) {
            EXPECT_EQ(seen.find(token), std::string::npos) << token;
        }
    }
};

TEST_F(Accounts, AddedClaudeProfileSignsInThroughItsTabAndTakesTheEmailName) {
    const json::Value tab = ok("account.add", R"({"agent":"claude-code"})");
    const std::string tab_id = text_of(member(tab, "id"));
    ASSERT_FALSE(tab_id.empty()) << json::to_text(tab);
    EXPECT_EQ(text_of(member(tab, "title")), "Claude sign in \u00b7 Claude Code");

    ASSERT_TRUE(pemu::test::eventually([&] { return exited(tab_id); }, std::chrono::seconds(60)))
        << screen_text(tab_id);
    const std::string cwd = text_of(member(*listed(tab_id), "cwd"));
    EXPECT_TRUE(cwd.starts_with((support / "claude-logins").string())) << cwd;
    EXPECT_EQ(mode_of(cwd), 0700u);
    EXPECT_EQ(mode_of(fs::path(cwd) / ".credentials.json"), 0600u);

    // The sign-in ran with the slot as both folders and without the
    // daemon's API key.
    std::string env;
    for (const auto& entry : fs::directory_iterator(log)) {
        if (entry.path().filename().string().starts_with("claude-env-auth-login")) {
            env += read_file(entry.path());
        }
    }
    EXPECT_NE(env.find("CLAUDE_CONFIG_DIR=" + cwd + "\n"), std::string::npos) << env;
    EXPECT_NE(env.find("CLAUDE_SECURESTORAGE_CONFIG_DIR=" + cwd + "\n"), std::string::npos);
    EXPECT_EQ(env.find("ANTHROPIC_API_KEY"), std::string::npos);

    const json::Value overview = ok("account.overview", "{}");
    const json::Value* profiles = member(*member(overview, "catalog"), "profiles");
    ASSERT_NE(profiles, nullptr);
    ASSERT_EQ(profiles->as_array().size(), 1u) << json::to_text(overview);
    const json::Value& profile = profiles->as_array()[0];
    EXPECT_EQ(text_of(member(profile, "label")), "ada.lovelace");
    EXPECT_EQ(text_of(member(profile, "loginStore")), cwd);
    const json::Value& login = member(overview, "logins")->as_array().at(0);
    EXPECT_EQ(*member(login, "signedIn"), json::Value(true));
    EXPECT_EQ(*member(login, "signingIn"), json::Value(false));
    EXPECT_EQ(text_of(member(*member(login, "identity"), "email")), "ada.lovelace@example.com");
    EXPECT_FALSE(fs::exists(fs::path(cwd) / ".pending-name"));
    EXPECT_EQ(mode_of(fs::path(cwd) / "identity.json"), 0600u);

    // The chosen name sticks: a later overview keeps it.
    EXPECT_EQ(text_of(member(first_profile(), "label")), "ada.lovelace");
    EXPECT_EQ(mode_of(accounts_file()), 0600u);
    expect_no_token_leaked();
}

TEST_F(Accounts, ALabelChosenBeforeTheFirstOverviewIsKept) {
    const json::Value tab = ok("account.add", R"({"agent":"claude-code"})");
    const std::string tab_id = text_of(member(tab, "id"));
    ASSERT_FALSE(tab_id.empty()) << json::to_text(tab);
    ASSERT_TRUE(pemu::test::eventually([&] { return exited(tab_id); }, std::chrono::seconds(60)))
        << screen_text(tab_id);
    const std::string cwd = text_of(member(*listed(tab_id), "cwd"));
    ASSERT_TRUE(fs::exists(fs::path(cwd) / ".pending-name"));

    // Saved again under the same label, the profile is still waiting for
    // its e-mail name; under a label of the person's own, it is not.
    const json::Value catalog = ok("account.profiles.list", "{}");
    json::Value profile = member(catalog, "profiles")->as_array().at(0);
    ok("account.profiles.save", json::to_text(profile));
    EXPECT_TRUE(fs::exists(fs::path(cwd) / ".pending-name"));
    profile.as_object().insert_or_assign("label", json::Value("Work"));
    ok("account.profiles.save", json::to_text(profile));
    EXPECT_FALSE(fs::exists(fs::path(cwd) / ".pending-name"));
    EXPECT_EQ(text_of(member(first_profile(), "label")), "Work");
}

TEST_F(Accounts, SignInRefusals) {
    // An unknown profile opens nothing.
    json::Value unknown = call("account.claude.login", R"({"id":"claude-00000000"})");
    EXPECT_EQ(error_code(unknown), "not_found");
    EXPECT_EQ(error_message(unknown), "The selected account profile no longer exists");

    json::Value other = call("account.add", R"({"agent":"gemini"})");
    EXPECT_EQ(error_message(other), "Account switching supports Claude Code and Codex");
    EXPECT_EQ(session_count(), 0u);

    // Capture with no login in use anywhere changes nothing.
    const json::Value tab = ok("account.add", R"({"agent":"claude-code"})");
    const std::string tab_id = text_of(member(tab, "id"));
    ASSERT_TRUE(pemu::test::eventually([&] { return exited(tab_id); }, std::chrono::seconds(60)));
    const std::string id = text_of(member(first_profile(), "id"));
    fs::remove(home / ".claude/.credentials.json");
    json::Value capture = call("account.claude.capture", "{\"id\":" + quoted(id) + "}");
    EXPECT_EQ(error_message(capture),
              "No Claude login is active on this computer. Sign in with Deda Virav first.");

    // A sign-in that cannot start takes its new profile back out.
    const std::string gone = (root.path() / "gone" / "claude").string();
    ok("agent.configure",
       R"({"kind":"claude-code","showInQuickCreate":true,"executablePath":)" + quoted(gone) + "}");
    json::Value no_program = call("account.add", R"({"agent":"claude-code"})");
    EXPECT_EQ(error_code(no_program), "agent_unavailable") << json::to_text(no_program);
    EXPECT_EQ(error_message(no_program),
              "claude-code is not available on this computer; detect it or bind an executable in "
              "Settings > Agents: path is not an executable regular file");
    const json::Value overview = ok("account.overview", "{}");
    EXPECT_EQ(member(*member(overview, "catalog"), "profiles")->as_array().size(), 1u);
}

// A computer with neither agent program: nothing on the search PATH and
// nothing bound in Settings.
class AccountsWithoutPrograms : public Accounts {
  protected:
    void configure(pemu::test::DaemonRun::Options& options) override {
        Accounts::configure(options);
        fs::remove(bin / "claude");
        fs::remove(bin / "codex");
        put_first_on_path(options, {bin}, "/usr/bin:/bin");
    }
};

// A sign-in for an agent whose program is nowhere opens nothing and takes
// its new profile back out.
TEST_F(AccountsWithoutPrograms, ASignInNamesTheMissingProgram) {
    for (const std::string program : {"claude", "codex"}) {
        ASSERT_FALSE(fs::exists("/usr/bin/" + program)) << "this test wants a computer without " << program;
        ASSERT_FALSE(fs::exists("/bin/" + program)) << "this test wants a computer without " << program;
    }
    struct Case {
        std::string agent;
        std::string program;
    };
    for (const Case& c : std::vector<Case>{{"claude-code", "claude"}, {"codex", "codex"}}) {
        SCOPED_TRACE(c.agent);
        const json::Value refused = call("account.add", R"({"agent":)" + quoted(c.agent) + "}");
        EXPECT_EQ(error_code(refused), "not_found") << json::to_text(refused);
        EXPECT_EQ(error_message(refused),
                  c.program + " is not available on this computer; install it or set its path");
        const json::Value catalog = ok("account.profiles.list", "{}");
        EXPECT_TRUE(member(catalog, "profiles")->as_array().empty()) << json::to_text(catalog);
        EXPECT_EQ(session_count(), 0u);
    }
}

// The program bound in Settings > Agents is the one a sign-in runs, though
// another of the same name comes first on the search PATH.
TEST_F(Accounts, ASignInRunsTheProgramBoundInSettings) {
    struct Case {
        std::string agent;
        std::string program;
    };
    for (const Case& c : std::vector<Case>{{"claude-code", "claude"}, {"codex", "codex"}}) {
        const fs::path bound = root.path() / "elsewhere" / c.program;
        fs::create_directories(bound.parent_path());
        fs::copy_file(bin / c.program, bound, fs::copy_options::overwrite_existing);
        ok("agent.configure", R"({"kind":)" + quoted(c.agent) +
                                  R"(,"showInQuickCreate":true,"executablePath":)" +
                                  quoted(bound.string()) + "}");
        const json::Value tab = ok("account.add", R"({"agent":)" + quoted(c.agent) + "}");
        const std::string tab_id = text_of(member(tab, "id"));
        ASSERT_FALSE(tab_id.empty()) << c.agent << ": " << json::to_text(tab);
        ASSERT_TRUE(
            pemu::test::eventually([&] { return exited(tab_id); }, std::chrono::seconds(60)))
            << c.agent << ": " << screen_text(tab_id);

        // Each run's first line is the program file that ran.
        std::vector<std::string> ran;
        for (const auto& entry : fs::directory_iterator(log)) {
            if (!entry.path().filename().string().starts_with(c.program + "-argv")) continue;
            const std::string argv = read_file(entry.path());
            if (argv.find("\nlogin\n") != std::string::npos) {
                ran.push_back(argv.substr(0, argv.find('\n')));
            }
        }
        EXPECT_EQ(ran, std::vector<std::string>{bound.string()}) << c.agent;
    }
}

TEST_F(Accounts, CodexProfileSignsInWithTheSlotAsItsHome) {
    const json::Value tab = ok("account.add", R"({"agent":"codex"})");
    const std::string tab_id = text_of(member(tab, "id"));
    EXPECT_EQ(text_of(member(tab, "title")), "Codex sign in \u00b7 Codex");
    ASSERT_TRUE(pemu::test::eventually([&] { return exited(tab_id); }, std::chrono::seconds(60)))
        << screen_text(tab_id);
    const std::string slot = text_of(member(*listed(tab_id), "cwd"));
    EXPECT_EQ(mode_of(fs::path(slot) / "auth.json"), 0600u);

    const json::Value overview = ok("account.overview", "{}");
    const json::Value& profile = member(*member(overview, "catalog"), "profiles")->as_array().at(0);
    EXPECT_EQ(text_of(member(profile, "label")), "ken");
    const json::Value& login = member(overview, "logins")->as_array().at(0);
    EXPECT_EQ(*member(login, "signedIn"), json::Value(true));
    EXPECT_EQ(text_of(member(login, "loginFile")), (fs::path(slot) / "auth.json").string());

    // Capture with no default login refuses and keeps the slot's login.
    const std::string id = text_of(member(profile, "id"));
    json::Value capture = call("account.codex.capture", "{\"id\":" + quoted(id) + "}");
    EXPECT_EQ(error_message(capture), "Sign in to this profile, or save its current login, before switching.");
    EXPECT_NE(read_file(fs::path(slot) / "auth.json").find("acct-2"), std::string::npos);
    expect_no_token_leaked();
}

TEST_F(Accounts, AdoptSavesTheLoginsInUseAsProfiles) {
    // Claude Code keeps its login in the default folder's credential file;
    // the shared configuration names its account.
    fs::create_directories(home / ".claude");
    const std::string login = R"({"claudeAiOauth":{"accessToken":")" + std::string(access_token) +
                              R"(","expiresAt":1000}})";
    std::ofstream(home / ".claude/.credentials.json") << login;
    std::ofstream(home / ".claude.json")
        << R"({"oauthAccount":{"accountUuid":"acc-1","organizationUuid":"org-1","emailAddress":"grace@example.com"}})";
    fs::permissions(home / ".claude/.credentials.json", fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(home / ".claude.json", fs::perms::owner_read | fs::perms::owner_write);

    const json::Value first = ok("account.adopt", R"({"agent":"claude-code"})");
    const json::Value& profile = member(*member(first, "catalog"), "profiles")->as_array().at(0);
    EXPECT_EQ(text_of(member(profile, "label")), "grace");
    const std::string store = text_of(member(profile, "loginStore"));
    EXPECT_EQ(read_file(fs::path(store) / ".credentials.json"), login)
        << "the slot holds the login where Claude Code started with that folder reads it";
    EXPECT_EQ(mode_of(fs::path(store) / ".credentials.json"), 0600u);
    EXPECT_EQ(text_of(member(*member(first, "logins")->as_array().at(0).find("identity"), "email")),
              "grace@example.com");

    // The same account again: the saved profile is reused.
    const json::Value again = ok("account.adopt", R"({"agent":"claude-code"})");
    ASSERT_EQ(member(*member(again, "catalog"), "profiles")->as_array().size(), 1u);

    // Codex: a group-readable login file is refused and nothing is saved.
    fs::create_directories(home / ".codex");
    // {"sub":"user-1","email":"linus@example.com"}
    const std::string auth = R"({"tokens":{"access_token":")" + std::string(access_token) +
                             R"(","refresh_token":"r","account_id":"acct-9","id_token":"h.)"
                             R"(eyJzdWIiOiJ1c2VyLTEiLCJlbWFpbCI6ImxpbnVzQGV4YW1wbGUuY29tIn0.s"}})";
    std::ofstream(home / ".codex/auth.json") << auth;
    fs::permissions(home / ".codex/auth.json", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    const json::Value loose = call("account.adopt", R"({"agent":"codex"})");
    EXPECT_EQ(error_message(loose),
              "Cannot safely read or save Codex login. Check file ownership, permissions and credential backend.");
    fs::permissions(home / ".codex/auth.json", fs::perms::owner_read | fs::perms::owner_write);
    const json::Value codex = ok("account.adopt", R"({"agent":"codex"})");
    const auto& profiles = member(*member(codex, "catalog"), "profiles")->as_array();
    ASSERT_EQ(profiles.size(), 2u);
    EXPECT_EQ(text_of(member(profiles[1], "label")), "linus");
    EXPECT_EQ(*member(profiles[1], "isDefault"), json::Value(true)) << "the first Codex profile is the default";
    const json::Value* live = member(codex, "live");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(text_of(member(live->as_array().at(0), "profileId")), text_of(member(profiles[1], "id")));
    expect_no_token_leaked();
}

}  // namespace
}  // namespace account_daemon_test
}  // namespace pemu::engine
