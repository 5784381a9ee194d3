#pragma once
// The daemon's one-shot clean-up after the socket is bound, on thread
// "pemu-orphan-sweep": scrollback-swap folders of daemons that no longer run,
// session files no record names, and owner-only modes on the private state
// roots. It runs beside the first connections; its failures are counted in
// its lines and never reach start-up.

#include <filesystem>

#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine::daemon {

struct StartupSweepFolders {
    std::filesystem::path logs;
    std::filesystem::path holders;
    std::filesystem::path remote_bindings;
    std::filesystem::path home;
};

// The pass itself, on the caller's thread: one line per step that found
// something (the session-file sweep always reports).
void run_startup_sweep(const StartupSweepFolders& folders, RegistryMutex& registry,
                       bool state_loaded);

// The pass on a member of `threads`; a thread that cannot start is skipped.
void start_startup_sweep(control::ThreadSet& threads, StartupSweepFolders folders,
                         SharedRegistry registry, bool state_loaded);

}  // namespace pemu::engine::daemon
