#include "pemu/engine/accounts/claude_accounts.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace claude_accounts_test {

using namespace pemu::engine::claude_accounts;
using pemu::json::Value;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

Value parse(std::string_view text) {
    auto value = pemu::json::parse(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value ? *value : Value();
}

// A home with its default Claude folder, a secret store and a stand-in curl.
struct Home {
    TempDir dir;
    Places places;
    Home() {
        std::filesystem::create_directory(dir / ".claude");
        places.default_claude = dir / ".claude";
        places.keychain = Keychain{pemu::platform::secrets::SecretStore(dir / "secrets"), "me"};
        places.curl = dir / "curl";
        places.profile_url = "https://profile.invalid/api/oauth/profile";
    }
    // The stand-in refuses a token on its command line, records its
    // arguments and standard input, counts its runs and prints `body`, a
    // line feed and `status`.
    void curl(std::string_view body, std::string_view status = "200", int exit_code = 0) {
        write_file(dir / "body", body, 0600);
        std::string script = "#!/bin/sh\n"
                             "for a in \"$@\"; do case \"$a\" in *secret-token*) exit 9;; esac; done\n"
                             "printf '%s\\n' \"$@\" > '" + dir / "argv" + "'\n"
                             "cat > '" + dir / "stdin" + "'\n"
                             "echo run >> '" + dir / "runs" + "'\n"
                             "cat '" + dir / "body" + "'\n"
                             "printf '\\n%s' '" + std::string(status) + "'\n"
                             "exit " + std::to_string(exit_code) + "\n";
        write_file(dir / "curl", script, 0700);
        std::filesystem::remove(dir / "runs");
    }
    int curl_runs() const {
        std::ifstream in(dir / "runs");
        int n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    }
};

constexpr std::string_view profile_answer =
    R"({"account":{"uuid":"acc-1","email":"ada@example.com","display_name":"Ada"},)"
    R"("organization":{"uuid":"org-1","name":"Lab"}})";

std::string login_with(std::string_view access, std::string_view refresh,
                       std::string_view expires = "") {
    std::string text = R"({"claudeAiOauth":{"accessToken":")" + std::string(access) + "\"";
    if (!refresh.empty()) text += R"(,"refreshToken":")" + std::string(refresh) + "\"";
    if (!expires.empty()) text += R"(,"expiresAt":)" + std::string(expires);
    return text + "}}";
}

std::string ms_from_now(std::int64_t delta) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    return std::to_string(now + delta);
}

}  // namespace

TEST(ClaudeStore, ServiceNamesAndAccount) {
    EXPECT_EQ(Store{}.service(), "Claude Code-credentials");
    EXPECT_EQ(Store{"/Users/a/x"}.service(), "Claude Code-credentials-b9dbb169");
    EXPECT_EQ(Store{"/Users/a/x/"}.service(), "Claude Code-credentials-6ffb151e");
    EXPECT_EQ(Store{"/s"}.file("/h/.claude"), "/s/.credentials.json");
    EXPECT_EQ(Store{}.file("/h/.claude"), "/h/.claude/.credentials.json");
    EXPECT_EQ(keychain_account(std::nullopt), "claude-code-user");
    EXPECT_EQ(keychain_account(std::string()), "claude-code-user");
    EXPECT_EQ(keychain_account(std::string("ada")), "ada");
}

TEST(ClaudePrivateFiles, ReadRefusesEveryUnsafeShape) {
    TempDir dir;
    write_file(dir / "ok", "{}", 0644);  // Claude Code's files are checked for owner only
    write_file(dir / "big", std::string(private_file_cap + 1, 'x'), 0600);
    write_file(dir / "cap", std::string(private_file_cap, 'x'), 0600);
    std::filesystem::create_symlink(dir / "ok", dir / "link");
    std::filesystem::create_directory(dir / "folder");
    EXPECT_EQ(read_private(dir / "ok").value(), "{}");
    EXPECT_EQ(read_private(dir / "cap").value()->size(), private_file_cap);
    EXPECT_EQ(read_private(dir / "missing").value(), std::nullopt);
    for (const char* name : {"big", "link", "folder"}) {
        auto read = read_private(dir / name);
        ASSERT_FALSE(read.has_value()) << name;
        EXPECT_EQ(read.error().message, safety_text);
        EXPECT_EQ(read.error().code, "bad_request");
    }
}

TEST(ClaudePrivateFiles, WriteReplacesOwnerOnlyAndLeavesNoTemporary) {
    TempDir dir;
    write_file(dir / "f", "old", 0644);
    ASSERT_TRUE(write_private(dir / "new/sub/f", "fresh"));
    EXPECT_EQ(mode_of(dir / "new/sub"), 0700u);
    ASSERT_TRUE(write_private(dir / "f", "new"));
    EXPECT_EQ(file_bytes(dir / "f"), "new");
    EXPECT_EQ(mode_of(dir / "f"), 0600u);
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        EXPECT_EQ(entry.path().filename().string().find(".write-"), std::string::npos);
    }

    // A folder others may write into is not trusted with a login.
    std::filesystem::create_directory(dir / "open");
    ::chmod((dir / "open").c_str(), 0777);
    auto refused = write_private(dir / "open/f", "x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, safety_text);
    EXPECT_FALSE(std::filesystem::exists(dir / "open/f"));

    std::filesystem::create_directory(dir / "real");
    std::filesystem::create_directory_symlink(dir / "real", dir / "linked");
    EXPECT_FALSE(directory(dir / "linked"));
    ASSERT_TRUE(directory(dir / "made"));
    EXPECT_EQ(mode_of(dir / "made"), 0700u);
}

TEST(ClaudeLogins, ReadPrefersTheItemAndPresenceTestPrefersTheFile) {
    Home home;
    const Store slot{home.dir / "slot"};
    ASSERT_TRUE(directory(*slot.config_dir));
    EXPECT_EQ(read_login(home.places, slot), std::nullopt);
    EXPECT_EQ(has_login(home.places, slot).value(), false);
    EXPECT_EQ(default_login_present(home.places), false);

    write_file(slot.file(home.places.default_claude), "not json", 0600);
    EXPECT_EQ(read_login(home.places, slot), std::nullopt) << "an unparsable file is no login";
    EXPECT_EQ(has_login(home.places, slot).value(), true) << "but any file counts as present";

    write_file(slot.file(home.places.default_claude), R"({"from":"file"})", 0600);
    EXPECT_EQ(read_login(home.places, slot), parse(R"({"from":"file"})"));
    ASSERT_TRUE(home.places.keychain.items.add_or_replace(slot.service(), "me",
                                                          "{\"from\":\"item\"}\n  "));
    EXPECT_EQ(read_login(home.places, slot), parse(R"({"from":"item"})"));

    std::filesystem::remove(slot.file(home.places.default_claude));
    EXPECT_EQ(has_login(home.places, slot).value(), true) << "the item alone is a login";

    // An unsafe credential file is an error for the presence test, none for the reader.
    std::filesystem::create_symlink(home.dir / "elsewhere", slot.file(home.places.default_claude));
    EXPECT_FALSE(has_login(home.places, slot));
    ::chmod((home.dir / "secrets").c_str(), 0755);
    EXPECT_EQ(read_login(home.places, slot), std::nullopt);
    EXPECT_EQ(default_login_present(home.places), std::nullopt);
}

TEST(ClaudeLogins, CopyLeavesTheLoginWhereTheDestinationsAgentReadsIt) {
    Home home;
    const Store slot{home.dir / "slot"};
    const std::string slot_file = slot.file(home.places.default_claude);
    const std::string default_file = Store{}.file(home.places.default_claude);

    auto none = copy_login(home.places, slot, Store{});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message, no_login_text);

    // Only the default file holds the login (as Claude Code keeps it here):
    // the slot gets a file, and a stale item of the slot cannot shadow it.
    write_file(default_file, login_with("a1", "r1"), 0600);
    ASSERT_TRUE(home.places.keychain.items.add_or_replace(slot.service(), "me", "{\"old\":1}"));
    ASSERT_TRUE(copy_login(home.places, Store{}, slot));
    EXPECT_EQ(file_bytes(slot_file), login_with("a1", "r1"));
    EXPECT_EQ(mode_of(slot_file), 0600u);
    EXPECT_EQ(read_login(home.places, slot), parse(login_with("a1", "r1")));

    // A login held as an item travels as an item and as the file.
    ASSERT_TRUE(home.places.keychain.items.add_or_replace(slot.service(), "me",
                                                          login_with("a2", "r2") + "\n"));
    ASSERT_TRUE(copy_login(home.places, slot, Store{}));
    EXPECT_EQ(file_bytes(default_file), login_with("a2", "r2"));
    EXPECT_EQ(home.places.keychain.items.find(Store{}.service(), "me").value(),
              login_with("a2", "r2"));

    for (const char* bad : {"\n", "[1]"}) {
        ASSERT_TRUE(home.places.keychain.items.add_or_replace(slot.service(), "me", bad));
        auto refused = copy_login(home.places, slot, Store{});
        ASSERT_FALSE(refused) << bad;
        EXPECT_EQ(refused.error().message, safety_text);
        EXPECT_EQ(file_bytes(default_file), login_with("a2", "r2"));
    }
}

TEST(ClaudeLogins, FirstJsonObject) {
    EXPECT_EQ(first_json_object("noise {1} then {\"a\":1} tail"), parse(R"({"a":1})"));
    EXPECT_EQ(first_json_object("no brace here"), std::nullopt);
    EXPECT_EQ(first_json_object("{ broken"), std::nullopt);
}

TEST(ClaudeIdentity, OwnerIsAskedWithTheTokenOnStandardInputOnly) {
    Home home;
    home.curl(profile_answer);
    const std::string login = login_with("secret-token-1", "refresh-1", ms_from_now(3'600'000));
    auto owner = login_owner(home.places, parse(login));
    ASSERT_TRUE(owner.has_value());
    EXPECT_EQ(*owner, parse(R"({"accountUuid":"acc-1","organizationUuid":"org-1",)"
                            R"("emailAddress":"ada@example.com","organizationName":"Lab",)"
                            R"("displayName":"Ada"})"));
    EXPECT_EQ(file_bytes(home.dir / "argv"),
              "-q\n--silent\n--proto\n=https\n--max-time\n5\n--max-filesize\n1048576\n"
              "--write-out\n\n%{http_code}\n--config\n-\n"
              "https://profile.invalid/api/oauth/profile\n");
    EXPECT_EQ(file_bytes(home.dir / "stdin"),
              "header = \"Authorization: Bearer secret-token-1\"\n"
              "header = \"User-Agent: claude-code/2.1.0\"\n"
              "header = \"Accept: application/json\"\n");
    // A known owner is not asked again; the same refresh token is the same login.
    EXPECT_EQ(login_owner(home.places, parse(login_with("secret-token-2", "refresh-1"))), owner);
    EXPECT_EQ(home.curl_runs(), 1);
}

TEST(ClaudeIdentity, FailedOrUnusableLookups) {
    struct Case {
        const char* name;
        std::string login;
        std::string status;
        int exit_code;
        std::string body;
        bool curl_runs;
    };
    const std::string body(profile_answer);
    const Case cases[] = {
        {"another status", login_with("secret-token-a", "ra"), "404", 0, body, true},
        {"200 but curl failed", login_with("secret-token-b", "rb"), "200", 7, body, true},
        {"body not json", login_with("secret-token-c", "rc"), "200", 0, "<html>", true},
        {"no organization uuid", login_with("secret-token-d", "rd"), "200", 0,
         R"({"account":{"uuid":"u"}})", true},
        {"token with a quote", login_with("secret-token-\\\"e", "re"), "200", 0, body, false},
        {"expires within the margin", login_with("secret-token-f", "rf", ms_from_now(29'000)),
         "200", 0, body, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Home home;
        home.curl(c.body, c.status, c.exit_code);
        EXPECT_EQ(login_owner(home.places, parse(c.login)), std::nullopt);
        EXPECT_EQ(home.curl_runs(), c.curl_runs ? 1 : 0);
        EXPECT_EQ(login_owner(home.places, parse(c.login)), std::nullopt);
        EXPECT_EQ(home.curl_runs(), c.curl_runs ? 1 : 0) << "a failure is remembered";
    }
    // A token about to expire is not remembered: once renewed, it is asked.
    Home home;
    home.curl(body);
    EXPECT_EQ(login_owner(home.places, parse(login_with("secret-token-g", "rg", ms_from_now(1000)))),
              std::nullopt);
    EXPECT_TRUE(login_owner(home.places,
                            parse(login_with("secret-token-g", "rg", ms_from_now(3'600'000)))));
    // An expiry that is not a whole non-negative number is ignored.
    EXPECT_TRUE(login_owner(home.places, parse(login_with("secret-token-h", "rh", "\"soon\""))));
    EXPECT_EQ(home.curl_runs(), 2);
}

TEST(ClaudeIdentity, SameAccount) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {R"({"accountUuid":"u"})", R"({"accountUuid":"u","organizationUuid":"o"})", true},
        {R"({"accountUuid":"u","organizationUuid":"o"})", R"({"accountUuid":"u","organizationUuid":"p"})", false},
        {R"({"accountUuid":"u"})", R"({"accountUuid":"v"})", false},
        {R"({"accountUuid":1})", R"({"accountUuid":1})", false},
        {R"({})", R"({})", false},
    };
    for (const Case& c : cases) EXPECT_EQ(same_account(parse(c.a), parse(c.b)), c.same) << c.a << c.b;
}

TEST(ClaudeIdentity, InstallUnderTheLockFolder) {
    Home home;
    const std::string config = home.dir / ".claude.json";
    const Value record = parse(R"({"accountUuid":"u","organizationUuid":"o"})");

    install_identity(home.places.default_claude, record);
    EXPECT_FALSE(std::filesystem::exists(config)) << "a missing configuration is not created";

    write_file(config, R"({"keep":true,"oauthAccount":{"accountUuid":"old"}})", 0600);
    // A lock left by a writer that died long ago does not block the update.
    std::filesystem::create_directory(config + ".lock");
    const auto old = std::chrono::file_clock::now() - std::chrono::seconds(11);
    std::filesystem::last_write_time(config + ".lock", old);
    install_identity(home.places.default_claude, record);
    EXPECT_EQ(parse(file_bytes(config)),
              parse(R"({"keep":true,"oauthAccount":{"accountUuid":"u","organizationUuid":"o"}})"));
    EXPECT_FALSE(std::filesystem::exists(config + ".lock"));

    write_file(config, "not json", 0600);
    install_identity(home.places.default_claude, record);
    EXPECT_EQ(file_bytes(config), "not json") << "a file that does not parse is kept";
}

TEST(ClaudeIdentity, SnapshotKeepsTheRecordOfTheLoginsOwner) {
    Home home;
    home.curl(profile_answer);
    const std::string slot = home.dir / "slot";
    ASSERT_TRUE(directory(slot));

    // No owner, no shared record, a kept record: left as it is.
    write_file(slot + "/oauth-account.json", "{\"accountUuid\":\"kept\"}", 0600);
    snapshot_identity(home.places, slot);
    EXPECT_EQ(file_bytes(slot + "/oauth-account.json"), "{\"accountUuid\":\"kept\"}");

    // An owner of another account than the kept one replaces it.
    write_file(Store{slot}.file(home.places.default_claude),
               login_with("secret-token-s", "rs", ms_from_now(3'600'000)), 0600);
    snapshot_identity(home.places, slot);
    auto kept = kept_identity(slot);
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept->find("accountUuid"), Value("acc-1"));
    EXPECT_EQ(mode_of(slot + "/oauth-account.json"), 0600u);
}

}  // namespace claude_accounts_test
