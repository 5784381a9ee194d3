/*
 * Builds the table of folders and files the daemon works with, and takes a snapshot of the
 * environment settings it reads. for_home fills the whole table from a home folder through the
 * shared layout, while beside_socket sets just the socket, runtime, config and logs paths and
 * leaves the other fields at their defaults. private_folders reads the folder fields back from
 * either kind of table, so what it lists depends on which of the two built it.
 * DaemonEnvironment::capture is separate and fills its own struct.
 */
#include "pemu/engine/paths/daemon_paths.hpp"

#include <cstdlib>

#include "pemu/platform/system_tools.hpp"
#include "pemu/proto/files/paths.hpp"

namespace pemu::engine {

namespace fs = std::filesystem;

DaemonPaths DaemonPaths::for_home(const fs::path& home) {
    const proto::PemutalPaths layout = proto::paths::layout(home);
    DaemonPaths p;
    p.home = home;
    p.app_support = layout.app_support;
    p.state_dir = layout.state_dir;
    p.config_dir = layout.config_dir;
    p.runtime_dir = layout.runtime_dir;
    p.cache_dir = layout.cache_dir;
    p.logs_dir = layout.state_dir / "logs";
    p.holders_dir = layout.app_support / "holders";
    p.inject_dir = layout.app_support / "inject";
    p.bin_dir = layout.app_support / "bin";
    p.manifest_overrides = layout.config_dir / "manifests" / "overrides";
    p.socket = layout.runtime_dir / proto::paths::socket_name;
    p.lock_file = layout.runtime_dir / "daemon.lock";
    p.state_file = layout.state_dir / proto::paths::state_file_name;
    return p;
}

// For "/tmp/x/d.sock" this gives "/tmp/x" for settings and "/tmp/x/logs" for logs. For a bare
// "d.sock" the runtime folder stays empty, while settings go to "." and logs to "logs".
DaemonPaths DaemonPaths::beside_socket(const fs::path& socket) {
    DaemonPaths p;
    p.socket = socket;
    p.runtime_dir = socket.parent_path();
    // A socket path that names no folder of its own (a bare name, the root)
    // puts the settings and the logs in the working folder.
    const bool has_folder =
        !socket.empty() && socket != socket.root_path() && !p.runtime_dir.empty();
    p.config_dir = has_folder ? p.runtime_dir : fs::path(".");
    p.logs_dir = has_folder ? p.runtime_dir / "logs" : fs::path("logs");
    return p;
}

// A folder field added to the struct must be added here by hand too. The home folder, socket, lock
// file and state file are left out.
std::vector<fs::path> DaemonPaths::private_folders() const {
    return {app_support, state_dir, config_dir, runtime_dir, cache_dir,
            logs_dir,    holders_dir, inject_dir, bin_dir,   manifest_overrides};
}

namespace {

// Copies the value, because the pointer from getenv can go stale once the environment changes. A
// variable that is set but empty comes back as an empty string, not as absent.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
}

// Treats a variable set to nothing as if it were unset, for settings where an empty value must not
// count as a choice.
std::optional<std::string> non_empty(const char* name) {
    auto value = variable(name);
    if (value && value->empty()) return std::nullopt;
    return value;
}

}  // namespace

DaemonEnvironment DaemonEnvironment::capture() {
    DaemonEnvironment env;
    env.home = platform::home_dir();
    env.path = variable("PATH");
    env.shell = variable("SHELL");
    env.user = variable("USER");
    // A relative TMPDIR would change meaning with the working folder, so only an absolute one
    // replaces the field's default.
    if (auto tmp = variable("TMPDIR"); tmp && tmp->starts_with('/')) env.temporary_folder = *tmp;
    env.notes_dir = non_empty("PEMU_NOTES_DIR");
    env.manifests_dir = variable("PEMU_MANIFESTS_DIR");
    env.mcp_transport = variable("PEMU_MCP_TRANSPORT");
    env.remote_helper_path = variable("PEMU_REMOTE_HELPER_PATH");
    env.governor_interval_ms = variable("PEMU_GOVERNOR_INTERVAL_MS");
    env.wake_socket = non_empty("PEMU_WAKE_SOCKET");
    env.keep_awake_program = non_empty("PEMU_CAFFEINATE");
    env.browser_sidecar = variable("PEMUTAL_SIDECAR");
    env.computer_driver = non_empty("PEMU_COMPUTER_DRIVER");
    // Only presence counts: any non-empty value, even "0", turns this on.
    env.fatal_error_test = non_empty("PEMU_TEST_FATAL_ERROR").has_value();
    return env;
}

}  // namespace pemu::engine
