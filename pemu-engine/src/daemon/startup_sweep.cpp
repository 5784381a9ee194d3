/*
 * Runs the daemon's clean-up pass on a thread of its own: stale swap folders first, then orphaned
 * session files, then owner-only permissions under the home folder. start_startup_sweep hands the
 * folders and the registry to that thread and does not wait for it; run_startup_sweep takes the
 * steps in turn and logs their counts. The second step is told whether the saved state was loaded,
 * so loading has to be settled before the start.
 */
#include "pemu/engine/daemon/startup_sweep.hpp"

#include <chrono>
#include <stop_token>
#include <string>
#include <system_error>

#include "pemu/engine/daemon/limits.hpp"
#include "pemu/engine/held/swap_file.hpp"
#include "pemu/engine/registry/session_files.hpp"
#include "pemu/platform/diagnostics.hpp"

namespace pemu::engine::daemon {

namespace {

using std::to_string;

// Files younger than a quarter of an hour may belong to a launch that has
// not reached the registry yet.
constexpr SweepLimits startup_limits{std::chrono::seconds(900), 200'000, false};

}  // namespace

// The first and third steps stay silent when they changed nothing; the second logs a line on each
// run, even when it was skipped.
void run_startup_sweep(const StartupSweepFolders& folders, RegistryMutex& registry,
                       bool state_loaded) {
    const SwapSweep swap = sweep_stale(folders.logs.string());
    if (swap.folders != 0) {
        platform::diagnostic("removed " + to_string(swap.folders) + " stale history swap dir(s), " +
                             to_string(swap.files) + " file(s), " + to_string(swap.bytes) +
                             " bytes");
    }

    // An empty report means the sweep did not run, which is logged apart from a run that removed 0
    // files.
    const auto report =
        startup_sweep(registry, state_loaded, folders.logs.string(), folders.holders.string(),
                      folders.remote_bindings.string(), startup_limits);
    if (!report) {
        platform::diagnostic("orphan sweep skipped (no loaded records)");
    } else {
        platform::diagnostic(
            "orphan sweep removed " + to_string(report->files_removed) + " file(s) (" +
            to_string(report->bytes_removed) + " bytes) and " +
            to_string(report->recovery_dirs_removed) + " recovery dir(s); kept " +
            to_string(report->kept_referenced) + " referenced, " + to_string(report->kept_recent) +
            " recent; " + to_string(report->failed) + " failed; " + duration_text(report->elapsed));
    }

    // A steady clock keeps the duration right if the wall clock is set meanwhile.
    const auto started = std::chrono::steady_clock::now();
    const auto [visited, changed] = tighten_private_roots(folders.home.string());
    if (changed != 0) {
        platform::diagnostic("made " + to_string(changed) + " of " + to_string(visited) +
                             " state entries owner-only in " +
                             duration_text(std::chrono::steady_clock::now() - started));
    }
}

void start_startup_sweep(control::ThreadSet& threads, StartupSweepFolders folders,
                         SharedRegistry registry, bool state_loaded) {
    // The closure owns the folders and a handle on the registry, because the caller's own may be
    // gone while the thread runs.
    try {
        // A pass that the set's end cuts short (or that throws) leaves the
        // rest for the next start.
        (void)threads.start(
            "pemu-orphan-sweep",
            [folders = std::move(folders), registry = std::move(registry), state_loaded](
                std::stop_token) { run_startup_sweep(folders, *registry, state_loaded); });
    } catch (const std::system_error&) {
        // The daemon serves without this pass.
    }
}

}  // namespace pemu::engine::daemon
