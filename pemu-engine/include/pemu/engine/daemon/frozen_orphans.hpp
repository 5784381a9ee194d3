#pragma once

// Stopped processes that an ended session of this daemon left behind: their
// parent is gone (init took them), they carry this daemon's socket and a
// session id that no live session has. Nothing else would ever continue or
// reap them, so they are killed. Start-up configures the socket once and
// asks for one sweep; at most one sweep runs at a time in a process.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "pemu/engine/control/thread_set.hpp"
#include "pemu/engine/registry/registry.hpp"

namespace pemu::engine::frozen_orphans {

// Remembers the daemon's control socket and the thread set its sweeps run
// in; the first call wins.
void configure(const std::filesystem::path& socket, std::shared_ptr<control::ThreadSet> threads);

// Starts "pemu-frozen-orphans" in the configured set unless nothing was
// configured, the set is stopping or a sweep runs already (the request is
// dropped then, not queued).
void request_sweep(SharedRegistry registry);

// The sweep itself: kills every stopped orphan whose PEMUTAL_SOCKET is
// exactly `socket` and whose PEMUTAL_SESSION_ID is not live in the
// registry (a poisoned registry spares everything). The number killed.
std::uint64_t sweep(const std::string& socket, RegistryMutex& registry);

}  // namespace pemu::engine::frozen_orphans
