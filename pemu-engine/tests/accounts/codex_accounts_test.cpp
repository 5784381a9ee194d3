#include "pemu/engine/accounts/codex_accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "pemu/test/temp_dir.hpp"

namespace codex_accounts_test {

using namespace pemu::engine::codex_accounts;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

std::string message_of(const Answer<void>& answer) {
    return answer ? std::string("ok") : answer.error().message;
}

}  // namespace

TEST(CodexLogins, FileBackendFollowsConfigToml) {
    struct Case {
        const char* config;  // nullptr: no config.toml
        std::string_view expected;
    };
    const Case cases[] = {
        {nullptr, "ok"},
        {"model = \"o3\"\n", "ok"},
        {"cli_auth_credentials_store = \"file\"\n", "ok"},
        {"cli_auth_credentials_store = \"keyring\"\n", backend_text},
        {"cli_auth_credentials_store = 3\n", backend_text},
        {"cli_auth_credentials_store = [\n", safety_text},
    };
    for (const Case& c : cases) {
        TempDir home;
        if (c.config) write_file(home / "config.toml", c.config, 0644);
        EXPECT_EQ(message_of(file_backend(home.path())), c.expected) << (c.config ? c.config : "none");
        if (c.config) {
            EXPECT_EQ(file_bytes(home / "config.toml"), c.config) << "never modified";
        }
    }
}

TEST(CodexLogins, LoginFilesMustBeOwnerOnly) {
    TempDir dir;
    const std::string good = R"({"tokens":{"access_token":"a","refresh_token":"r"}})";
    for (mode_t mode : {mode_t{0640}, mode_t{0604}}) {
        write_file(dir / "auth.json", good, mode);
        auto read_back = read(dir / "auth.json");
        ASSERT_FALSE(read_back) << std::oct << mode;
        EXPECT_EQ(read_back.error().message, safety_text);
    }
    write_file(dir / "auth.json", good, 0600);
    EXPECT_EQ(read(dir / "auth.json").value(), good);
    std::filesystem::create_symlink(dir / "auth.json", dir / "link.json");
    EXPECT_FALSE(read(dir / "link.json"));
    EXPECT_EQ(read(dir / "missing.json").value(), std::nullopt);
}

TEST(CodexLogins, LoginNeedsAnApiKeyOrBothTokens) {
    struct Case {
        const char* file;  // nullptr: missing
        std::string_view error;  // empty: accepted
    };
    const Case cases[] = {
        {R"({"OPENAI_API_KEY":"sk-x"})", ""},
        {R"({"OPENAI_API_KEY":"","tokens":{"access_token":"a","refresh_token":"r"}})", ""},
        {R"({"OPENAI_API_KEY":"","tokens":{"access_token":"a","refresh_token":""}})", safety_text},
        {R"({"tokens":{"access_token":"a"}})", safety_text},
        {"not json", safety_text},
        {nullptr, sign_in_first_text},
    };
    for (const Case& c : cases) {
        TempDir dir;
        if (c.file) write_file(dir / "auth.json", c.file, 0600);
        auto result = login(dir / "auth.json");
        if (c.error.empty()) {
            ASSERT_TRUE(result) << c.file;
            EXPECT_EQ(*result, c.file);
        } else {
            ASSERT_FALSE(result) << (c.file ? c.file : "missing");
            EXPECT_EQ(result.error().message, c.error);
        }
    }
}

namespace {
void overwrite_target(const std::string& path) { write_file(path, "other writer", 0600); }
}  // namespace

TEST(CodexLogins, WriteRefusesATargetThatChangedMeanwhile) {
    TempDir dir;
    const std::string target = dir / "home/auth.json";
    ASSERT_TRUE(write(target, "first"));
    EXPECT_EQ(file_bytes(target), "first");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir / "home"), 0700u);

    set_write_hook_for_tests(&overwrite_target);
    auto raced = write(target, "mine");
    set_write_hook_for_tests(nullptr);
    EXPECT_EQ(message_of(raced), changed_text);
    EXPECT_EQ(file_bytes(target), "other writer");
    for (const auto& entry : std::filesystem::directory_iterator(dir / "home")) {
        EXPECT_EQ(entry.path().filename(), "auth.json") << "no temporary file is left";
    }

    // A target that appears while writing over a missing one is a change too.
    const std::string fresh = dir / "home/new.json";
    set_write_hook_for_tests(&overwrite_target);
    EXPECT_EQ(message_of(write(fresh, "mine")), changed_text);
    set_write_hook_for_tests(nullptr);
    EXPECT_EQ(file_bytes(fresh), "other writer");
}

TEST(CodexLogins, IdentityFromTheIdToken) {
    // {"sub":"user-1"} unpadded base64url is eyJzdWIiOiJ1c2VyLTEifQ.
    struct Case {
        const char* login;
        std::optional<std::pair<std::string, std::string>> expected;
    };
    const auto ada = std::optional(std::pair<std::string, std::string>{"acct-1", "user-1"});
    const Case cases[] = {
        {R"({"tokens":{"account_id":"acct-1","id_token":"h.eyJzdWIiOiJ1c2VyLTEifQ.sig"}})", ada},
        {R"({"tokens":{"account_id":"acct-1","id_token":"h.eyJzdWIiOiJ1c2VyLTEifQ"}})", ada},
        {R"({"tokens":{"account_id":"acct-1","id_token":"h.eyJzdWIiOiJ1c2VyLTEifQ==.s"}})", std::nullopt},
        {R"({"tokens":{"id_token":"h.eyJzdWIiOiJ1c2VyLTEifQ.sig"}})", std::nullopt},
        {R"({"tokens":{"account_id":"acct-1","id_token":"nodot"}})", std::nullopt},
        {"garbage", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(identity(c.login), c.expected) << c.login;
    EXPECT_EQ(decode_base64url("YQ"), "a");
    EXPECT_EQ(decode_base64url("YR"), std::nullopt) << "stray bits";
    EXPECT_EQ(decode_base64url("-_8"), std::string("\xfb\xff"));
}

}  // namespace codex_accounts_test
