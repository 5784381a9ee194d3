#pragma once
// Where the daemon keeps its files, and the environment it read at start-up.
// Start-up makes one of each and hands them on; the control server and the
// stores take their folders and settings from here instead of deriving
// them again or reading the environment while they serve.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pemu::engine {

// Every folder and file start-up derives from the home folder and the
// running program's folder.
struct DaemonPaths {
    std::filesystem::path home;
    std::filesystem::path app_support;
    std::filesystem::path state_dir;
    std::filesystem::path config_dir;
    // The socket's folder: the schedule, task, operation and message
    // receipt stores and the MCP endpoint's files sit here too.
    std::filesystem::path runtime_dir;
    std::filesystem::path cache_dir;
    std::filesystem::path logs_dir;
    std::filesystem::path holders_dir;
    std::filesystem::path inject_dir;
    std::filesystem::path bin_dir;
    std::filesystem::path manifest_overrides;
    std::filesystem::path socket;
    std::filesystem::path lock_file;
    std::filesystem::path state_file;

    static DaemonPaths for_home(const std::filesystem::path& home);
    // A server made without the daemon's layout (one process, a harness):
    // the stores and the settings beside the socket, the logs in its "logs"
    // folder; the folders it does not use stay empty.
    static DaemonPaths beside_socket(const std::filesystem::path& socket);
    // The ten private folders, in the order they are created.
    std::vector<std::filesystem::path> private_folders() const;
};

// The environment as start-up found it, read once. Children get their own
// environment from the launch code; this is what the daemon itself goes by.
struct DaemonEnvironment {
    // HOME by the one rule the whole daemon uses, the platform's home
    // lookup: its value when it is set and an absolute path, otherwise
    // none. An empty or relative HOME counts as unset, and there is no
    // fallback to the password database: a home the user did not give is
    // never guessed. Start-up refuses to run without one, so a running
    // daemon always has it; servers in one process may not.
    std::optional<std::string> home;
    // PATH once start-up has merged the login shell's into it.
    std::optional<std::string> path;
    // The login shell (SHELL) a plain terminal session runs.
    std::optional<std::string> shell;
    // USER: the account name the secret store files Claude Code's items under.
    std::optional<std::string> user;
    // TMPDIR when it is absolute, else "/tmp": where short-lived probes run.
    std::string temporary_folder = "/tmp";
    // PEMU_NOTES_DIR: the notes folder, when set and not empty.
    std::optional<std::string> notes_dir;
    // PEMU_MANIFESTS_DIR: the primary manifest folder.
    std::optional<std::string> manifests_dir;
    // PEMU_MCP_TRANSPORT: "stdio" leaves the HTTP endpoint off.
    std::optional<std::string> mcp_transport;
    // PEMU_REMOTE_HELPER_PATH: the remote Helper build to use.
    std::optional<std::string> remote_helper_path;
    // PEMU_GOVERNOR_INTERVAL_MS: a shorter governor rhythm, for tests.
    std::optional<std::string> governor_interval_ms;
    // PEMU_WAKE_SOCKET and PEMU_CAFFEINATE: the wake helper's socket and
    // the keep-awake program, when set and not empty.
    std::optional<std::string> wake_socket;
    std::optional<std::string> keep_awake_program;
    // PEMUTAL_SIDECAR: the browser sidecar script to run instead of the
    // one shipped with the app.
    std::optional<std::string> browser_sidecar;
    // PEMU_COMPUTER_DRIVER: the computer-use driver program, used as
    // installed (this platform has no driver to download).
    std::optional<std::string> computer_driver;
    // PEMU_TEST_FATAL_ERROR, set and not empty: start-up ends through the
    // fatal-error path once telemetry runs, so that tests can see what that
    // path leaves behind.
    bool fatal_error_test = false;

    // Reads the variables now.
    static DaemonEnvironment capture();
};

}  // namespace pemu::engine
