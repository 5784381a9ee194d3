/*
 * Kills stopped processes left behind by sessions that are no longer live. The socket path and
 * thread set are stored once at configuration; until then a request does nothing. Each accepted
 * request runs a sweep on a background thread, and an atomic flag keeps requested sweeps from
 * overlapping, so a request made during one is dropped rather than queued.
 */
#include "pemu/engine/daemon/frozen_orphans.hpp"

#include <atomic>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>

#include "pemu/engine/holder/process_tree.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/procfs.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/telemetry/recorder.hpp"

namespace pemu::engine::frozen_orphans {

namespace {

std::mutex socket_mutex;
std::optional<std::filesystem::path> socket_path;
std::shared_ptr<control::ThreadSet> sweep_threads;
std::atomic<bool> running{false};

}  // namespace

// The first call wins; later ones change neither the socket nor the thread set.
void configure(const std::filesystem::path& socket, std::shared_ptr<control::ThreadSet> threads) {
    const std::lock_guard lock(socket_mutex);
    if (socket_path) return;
    socket_path = socket;
    sweep_threads = std::move(threads);
}

// A process must pass every test to be killed: its parent is process 1, it is stopped, its
// environment names this engine's socket, and its session is not live. Whatever cannot be read, or
// a poisoned registry, spares it.
std::uint64_t sweep(const std::string& socket, RegistryMutex& registry) {
    const platform::ProcFs procfs;
    const ProcessTable table = ProcessTable::capture(procfs);
    std::uint64_t killed = 0;
    for (const ObservedProcess& process : table.processes()) {
        if (process.ppid != 1 || !process.stopped) continue;
        auto values =
            procfs.environment_values(process.pid, {"PEMUTAL_SOCKET", "PEMUTAL_SESSION_ID"});
        if (!values || !(*values)[0] || !(*values)[1] || *(*values)[0] != socket) continue;
        {
            // The lock is taken anew for each candidate and dropped before the kill, so a long
            // sweep does not block the registry.
            auto guard = registry.lock_unless_poisoned();
            if (!guard || (*guard)->is_live(*(*values)[1])) continue;
        }
        // The start time goes along with the pid because pids are reused: the number alone could
        // by now belong to an unrelated process.
        if (process_tree::kill_verified(HolderProcessSample{
                process.pid, static_cast<std::int64_t>(process.start_seconds)})) {
            ++killed;
        }
    }
    return killed;
}

void request_sweep(SharedRegistry registry) {
    std::optional<std::filesystem::path> socket;
    std::shared_ptr<control::ThreadSet> threads;
    {
        const std::lock_guard lock(socket_mutex);
        socket = socket_path;
        threads = sweep_threads;
    }
    // The exchange comes last on purpose. An unconfigured call returns before reaching it, so it
    // cannot leave the flag set with no thread to clear it.
    if (!socket || !threads || running.exchange(true)) return;
    bool started = false;
    try {
        started = threads->start("pemu-frozen-orphans", [text = platform::utf8::lossy(
                                                             socket->string()),
                                                         registry =
                                                             std::move(registry)](std::stop_token) {
            try {
                const std::uint64_t killed = sweep(text, *registry);
                if (killed != 0) {
                    platform::diagnostic_as_is("pemu-engine: killed " + std::to_string(killed) +
                                               " stopped orphan(s) of ended sessions");
                    pemu::telemetry::record("engine.frozen_orphans", pemu::telemetry::Level::info,
                                      {{"killed", pemu::telemetry::Value::u64(killed)}});
                }
            } catch (...) {
                // A sweep that fails spares what it did not reach.
            }
            // Reached after a caught failure too; otherwise one failed sweep would block all later
            // ones.
            running.store(false);
        });
    } catch (const std::system_error&) {
    }
    // No thread took over the flag, so it is cleared here. After a successful start the thread
    // clears it itself.
    if (!started) running.store(false);
}

}  // namespace pemu::engine::frozen_orphans
