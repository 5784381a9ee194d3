/*
 * Checks how sign-in is guessed from files in a home folder, from which environment variables are
 * set, and, for Claude Code, from a login check passed in by the caller. The answer is an optional
 * bool, where no value means that it cannot be told. Each case plants its files in a new temporary
 * home, asks once and compares the answer. Environment and login check are passed as functions, so
 * the results do not depend on the machine running the tests.
 */
#include "pemu/engine/accounts/agent_sign_in.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "pemu/test/temp_dir.hpp"

namespace agent_sign_in_test {

using namespace pemu::engine::agent_sign_in;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

// A null pointer means the file is not created, which differs from a file with empty contents.
struct Files {
    const char* claude_json = nullptr;
    const char* settings = nullptr;
    const char* codex_config = nullptr;
    const char* codex_auth = nullptr;
};

// Both folders are made even when they stay empty, so a case differs just in its files. Note that
// .claude.json lies in the home itself, beside the .claude folder and not in it.
void plant(const TempDir& home, const Files& files) {
    std::filesystem::create_directories(home / ".claude");
    std::filesystem::create_directories(home / ".codex");
    if (files.claude_json) write_file(home / ".claude.json", files.claude_json, 0600);
    if (files.settings) write_file(home / ".claude/settings.json", files.settings, 0600);
    if (files.codex_config) write_file(home / ".codex/config.toml", files.codex_config, 0600);
    if (files.codex_auth) write_file(home / ".codex/auth.json", files.codex_auth, 0600);
}

// Answers whether a name is set, with no value to go with it. The set is captured by copy, because
// the lambda outlives the parameter.
EnvLookup env_of(std::set<std::string> set) {
    return [set](std::string_view name) { return set.contains(std::string(name)); };
}

}  // namespace

// The order of the sources is what these cases pin. A credential in the environment or settings
// gives no answer, even with an account on file or a login present. An account or primary key in
// .claude.json then gives true without needing the login check. Otherwise the login check decides,
// and its own lack of an answer is passed on.
TEST(SignIn, ClaudeCode) {
    struct Case {
        const char* name;
        Files files;
        std::set<std::string> env;
        std::optional<bool> login_present;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"api key in the environment wins", {.claude_json = R"({"oauthAccount":{}})"},
         {"ANTHROPIC_API_KEY"}, true, std::nullopt},
        {"empty oauthAccount object counts", {.claude_json = R"({"oauthAccount":{}})"}, {}, false, true},
        {"primary api key", {.claude_json = R"({"primaryApiKey":"k"})"}, {}, false, true},
        {"null oauthAccount falls through", {.claude_json = R"({"oauthAccount":null})"}, {}, false, false},
        {"key helper, even null", {.settings = R"({"apiKeyHelper":null})"}, {}, true, std::nullopt},
        {"settings env naming a credential",
         {.settings = R"({"env":{"CLAUDE_CODE_USE_VERTEX":"1"}})"}, {}, true, std::nullopt},
        {"settings env without one", {.settings = R"({"env":{"ANTHROPIC_BASE_URL":"x"}})"}, {}, true, true},
        {"nothing anywhere", {}, {}, false, false},
        {"login check undetermined", {}, {}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        TempDir home;
        plant(home, c.files);
        // Stays empty when the login check is not called, which is allowed where an earlier source
        // has settled the answer. When it is called, it must be given the .claude folder and not
        // the home.
        std::string asked;
        auto login = [&](const std::string& folder) {
            asked = folder;
            return c.login_present;
        };
        EXPECT_EQ(claude_signed_in(home.path(), env_of(c.env), login), c.expected) << c.name;
        if (!asked.empty()) {
            EXPECT_EQ(asked, home / ".claude") << c.name;
        }
    }
}

TEST(SignIn, ClaudeJsonThroughALinkIsReadAndAnOversizedOneIgnored) {
    TempDir home;
    plant(home, {});
    write_file(home / "real.json", R"({"oauthAccount":{}})", 0600);
    std::filesystem::create_symlink(home / "real.json", home / ".claude.json");
    // With a login check that says no, a true result can come just from .claude.json, so both
    // expectations below depend on whether that file was read.
    auto no_login = [](const std::string&) { return std::optional<bool>(false); };
    EXPECT_EQ(claude_signed_in(home.path(), env_of({}), no_login), true);
    std::filesystem::remove(home / ".claude.json");
    // The padding alone is 1 MiB, and the text around it takes the file past that. It is still
    // valid JSON with an account in it, so false shows that it was skipped for its size.
    write_file(home / ".claude.json",
               R"({"oauthAccount":{},"pad":")" + std::string(1024 * 1024, 'x') + "\"}", 0600);
    EXPECT_EQ(claude_signed_in(home.path(), env_of({}), no_login), false);
}

// With CODEX_HOME set, the auth.json in the home is not consulted and there is no answer. The same
// goes for a config that mentions the credential store setting, even in a comment, so the text is
// searched and not parsed. Otherwise an API key or a refresh token counts as signed in, while an
// access token alone, broken JSON or a missing file gives a plain false.
TEST(SignIn, Codex) {
    struct Case {
        const char* name;
        Files files;
        std::set<std::string> env;
        std::optional<bool> expected;
    };
    const Case cases[] = {
        {"CODEX_HOME set", {.codex_auth = R"({"OPENAI_API_KEY":"k"})"}, {"CODEX_HOME"}, std::nullopt},
        {"backend named in a comment",
         {.codex_config = "# cli_auth_credentials_store = \"file\"\n",
          .codex_auth = R"({"OPENAI_API_KEY":"k"})"},
         {}, std::nullopt},
        {"api key", {.codex_auth = R"({"OPENAI_API_KEY":"k"})"}, {}, true},
        {"refresh token", {.codex_auth = R"({"tokens":{"refresh_token":"r"}})"}, {}, true},
        {"access token only", {.codex_auth = R"({"tokens":{"access_token":"a"}})"}, {}, false},
        {"invalid json", {.codex_auth = "{"}, {}, false},
        {"no auth.json", {}, {}, false},
    };
    for (const Case& c : cases) {
        TempDir home;
        plant(home, c.files);
        EXPECT_EQ(codex_signed_in(home.path(), env_of(c.env)), c.expected) << c.name;
    }
}

}  // namespace agent_sign_in_test
