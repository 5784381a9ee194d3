#pragma once
// The daemon's entry: `pemutald-svc` turns one process into the single
// per-user daemon. Start-up runs a fixed sequence (environment, private
// folders, telemetry, the single-instance lock, manifests, the registry from
// `state.json`, the helpers, the control server, the socket, the background
// threads) and then serves connections on the main thread for the rest of
// the process's life. Every line goes to standard error prefixed
// "pemutald-svc: "; the process ends with status 3 (another daemon owns the
// lock or serves the socket) or 1 (a start-up failure) only.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <chrono>

#include "pemu/engine/control/server.hpp"
#include "pemu/engine/paths/daemon_paths.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine::daemon {

inline constexpr const char* engine_build = "pemu-engine-0.1.0";
inline constexpr const char* exit_when_orphaned_flag = "--exit-when-orphaned";
// The status of a daemon that leaves because another one serves: not 0, so
// that a supervisor that restarts on failure notices it.
inline constexpr int another_daemon_serves = 3;
// How long a held lock is waited for before the start gives up, while no
// daemon answers on the socket.
inline constexpr std::chrono::seconds lock_wait{8};
// The orphan watch: how long nothing may need the engine, and how often it
// looks.
inline constexpr std::chrono::seconds orphan_idle_limit{600};
inline constexpr std::chrono::seconds orphan_wake_interval{60};

// The running program's canonical folder; "." when it cannot be taken.
std::filesystem::path executable_folder();

// Creates the folder and its parents, then sets it to exactly 0700 (also
// when it existed). The error names the call that failed.
platform::Result<void> prepare_private_folder(const std::filesystem::path& folder);

// The primary manifest folder: PEMU_MANIFESTS_DIR (`chosen`) when it names
// a folder (another value is reported and passed over), `manifests` beside
// the program, beside its packaged resources, and in a development build the
// source tree's folder.
std::optional<std::filesystem::path> primary_manifest_folder(
    const std::filesystem::path& executable_dir, const std::optional<std::string>& chosen);

// The telemetry gauges the health sampler reads: "sessions" (the registry
// only tried, "busy" when it is held or poisoned) once the registry is
// shared; "clients" and "attached" once the control server is.
void register_gauges(const SharedRegistry& registry);
void register_server_gauges(const control::SharedServer& server);

// Accepts for ever: a thread per connection; a failed accept is printed
// with its back-off, counted and reported (at most once a minute), and
// waited out.
[[noreturn]] void serve_forever(const control::SharedServer& server, const platform::UniqueFd& listener);

// The whole daemon: never returns while it serves; the exit status when
// start-up ends it.
int run(int argc, char** argv);

}  // namespace pemu::engine::daemon
