// The environment start-up reads once (the home folder by its one rule, the
// settings that must be set and not empty) and the folders of a server made
// beside its socket, where its stores live.

#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/test/environment.hpp"

namespace pemu::engine {
namespace {

using pemu::test::EnvVar;

TEST(DaemonEnvironment, HomeIsAnAbsoluteHomeVariableOrNone) {
    // The password database names a home for this user; it is never used
    // in place of HOME.
    const passwd* entry = ::getpwuid(::getuid());
    ASSERT_NE(entry, nullptr);
    ASSERT_NE(entry->pw_dir, nullptr);
    ASSERT_NE(std::string(entry->pw_dir), "");

    struct Case {
        const char* name;
        std::optional<std::string> value;
        std::optional<std::string> home;
    };
    const Case cases[] = {
        {"absolute", "/home/someone", "/home/someone"},
        {"with a trailing slash", "/home/someone/", "/home/someone/"},
        {"the root", "/", "/"},
        {"empty", "", std::nullopt},
        {"unset, though the password entry has one", std::nullopt, std::nullopt},
        {"relative", "home/someone", std::nullopt},
        {"a tilde", "~", std::nullopt},
        {"dot", ".", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EnvVar home("HOME", c.value);
        EXPECT_EQ(DaemonEnvironment::capture().home, c.home);
    }
}

TEST(DaemonEnvironment, SettingsAreTakenAsTheyWereWhenCaptured) {
    const EnvVar notes("PEMU_NOTES_DIR", "");
    const EnvVar wake("PEMU_WAKE_SOCKET", "");
    const EnvVar caffeinate("PEMU_CAFFEINATE", "/usr/bin/true");
    const EnvVar manifests("PEMU_MANIFESTS_DIR", "");
    const EnvVar transport("PEMU_MCP_TRANSPORT", std::nullopt);
    const EnvVar tmp("TMPDIR", "relative/tmp");
    const DaemonEnvironment env = DaemonEnvironment::capture();
    // Empty means unset for these two, ...
    EXPECT_EQ(env.notes_dir, std::nullopt);
    EXPECT_EQ(env.wake_socket, std::nullopt);
    EXPECT_EQ(env.keep_awake_program, "/usr/bin/true");
    // ... while an empty manifest folder is kept, to be reported as not a
    // folder.
    EXPECT_EQ(env.manifests_dir, "");
    EXPECT_EQ(env.mcp_transport, std::nullopt);
    EXPECT_EQ(env.temporary_folder, "/tmp");

    // Later changes do not reach a snapshot already taken.
    const EnvVar later("PEMU_NOTES_DIR", "/data/notes");
    EXPECT_EQ(env.notes_dir, std::nullopt);
    EXPECT_EQ(DaemonEnvironment::capture().notes_dir, "/data/notes");
}

TEST(DaemonPaths, AServerBesideItsSocketKeepsItsStoresThere) {
    struct Case {
        const char* socket;
        const char* runtime;
        const char* config;
        const char* logs;
    };
    const Case cases[] = {
        {"/run/pemu/daemon.sock", "/run/pemu", "/run/pemu", "/run/pemu/logs"},
        {"/daemon.sock", "/", "/", "/logs"},
        {"daemon.sock", "", ".", "logs"},
        {"/", "/", ".", "logs"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.socket);
        const DaemonPaths paths = DaemonPaths::beside_socket(c.socket);
        EXPECT_EQ(paths.socket, c.socket);
        EXPECT_EQ(paths.runtime_dir, c.runtime);
        EXPECT_EQ(paths.config_dir, c.config);
        EXPECT_EQ(paths.logs_dir, c.logs);
    }
    // The daemon's own layout keeps the socket in the runtime folder too.
    const DaemonPaths daemon = DaemonPaths::for_home("/home/someone");
    EXPECT_EQ(daemon.socket.parent_path(), daemon.runtime_dir);
}

}  // namespace
}  // namespace pemu::engine
