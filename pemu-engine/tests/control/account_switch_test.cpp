// A Codex switch racing another writer of the default login: Codex
// refreshing `auth.json` while the switch replaces it. The switch must see
// the change, keep the other writer's file and report it, with the catalog
// left as it was. The race is made exact through the login writer's hook.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "pemu/engine/accounts/account_store.hpp"
#include "pemu/engine/accounts/codex_accounts.hpp"
#include "pemu/engine/control/account_switch.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control {
namespace account_switch_test {
namespace {

namespace fs = std::filesystem;

// Builds the bytes of an auth.json. The parts are joined without escaping, so the arguments must
// not contain quotes or backslashes. The id token is the same for all logins made here; they
// differ in access token and account id.
std::string login(const std::string& access, const std::string& account) {
    return R"({"tokens":{"access_token":")" + access + R"(","refresh_token":"r","account_id":")" + account +
           R"(","id_token":"h.eyJzdWIiOiJ1c2VyLTEifQ.s"}})";
}

std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Where the other writer strikes and what it writes.
std::string raced_path;
// The hook is a plain function and cannot capture anything, so its target and bytes live at
// namespace scope. Both must be set before the hook is installed.
std::string raced_bytes;

// The hook receives the path being written. Writes to other paths pass untouched, so the race hits
// the default login and nothing else. The file is overwritten in place, as a second program would
// do it.
void other_writer(const std::string& path) {
    if (path != raced_path) return;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << raced_bytes;
}

TEST(CodexSwitch, ALoginChangedWhileItIsReplacedIsKeptAndReported) {
    pemu::test::TempDir root("pemu-switch-race");
    const fs::path home = root.path() / "home";
    const fs::path support = root.path() / "as";
    const fs::path default_auth = home / ".codex" / "auth.json";
    const fs::path slot = support / "codex-logins" / "codex-ken";
    // The parent comes before the slot, and the permissions are set explicitly because the mode of
    // a new folder depends on the umask.
    for (const fs::path& folder : {home / ".codex", support / "codex-logins", slot}) {
        fs::create_directories(folder);
        fs::permissions(folder, fs::perms::owner_all);
    }
    // The two logins belong to different accounts, so the bytes left at the end tell whose login
    // won.
    pemu::test::write_file(default_auth, login("old", "acct-1"), 0600);
    pemu::test::write_file(slot / "auth.json", login("ken", "acct-2"), 0600);

    DaemonEnvironment environment;
    environment.home = home.string();
    auto registry = make_registry((root.path() / "state.json").string());
    auto server = ControlServer::create(registry, DaemonPaths::beside_socket(support / "daemon.sock"),
                                        environment)
                      .value();
    server->with_config_dir(support);
    const HandlerContext context(*server);
    {
        // The inner block ends the lock on the account store before the catalog is read and the
        // switch runs.
        auto store = context.accounts().lock();
        for (const proto::AgentAccountProfile& profile :
             {proto::AgentAccountProfile{"codex-ada", "Ada", "codex", std::nullopt, "~/.codex", true, std::nullopt},
              proto::AgentAccountProfile{"codex-ken", "Ken", "codex", std::nullopt, "~/.codex-ken", false,
                                         std::nullopt}}) {
            auto saved = store->upsert(profile);
            ASSERT_TRUE(saved) << saved.error().message;
        }
    }
    // Taken after both profiles are saved, this is the state the failed switch must leave behind,
    // byte for byte.
    const std::string catalog = read(support / "accounts.json");

    raced_path = default_auth.string();
    raced_bytes = login("refreshed-by-codex", "acct-1");
    // The hook is shared by the whole process. It is removed right after the call and before the
    // first ASSERT, since a failing ASSERT leaves the test at once and would carry the hook into
    // later tests.
    codex_accounts::set_write_hook_for_tests(&other_writer);
    auto result = account_switch_all(context, proto::SwitchAccountParams{"codex-ken"});
    codex_accounts::set_write_hook_for_tests(nullptr);

    // The call as a whole succeeds even though the login was not replaced. The failure is reported
    // in default_error, next to default_changed being false, so a caller must look at these fields
    // too.
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_FALSE(result->default_changed);
    EXPECT_EQ(result->default_error,
              "Login switch failed: Codex login changed during switching. Retry.. Open conversations were "
              "resumed with the available login; any failed restarts can be retried with Resume.");
    // The file holds the other writer's refreshed login, neither Ken's nor the old one.
    EXPECT_EQ(read(default_auth), raced_bytes);
    // The abandoned replacement must not leave a temporary file beside the login.
    for (const auto& entry : fs::directory_iterator(home / ".codex")) {
        EXPECT_EQ(entry.path().filename(), "auth.json") << "left behind: " << entry.path();
    }
    EXPECT_EQ(read(support / "accounts.json"), catalog);
    // What the switch found in place is kept all the same.
    EXPECT_EQ(read(support / "codex-logins" / "previous-auth.json"), login("old", "acct-1"));
}

}  // namespace
}  // namespace account_switch_test
}  // namespace pemu::engine::control
