#pragma once

// The pump of a held session: the holder keeps the terminal and writes the
// output log; this thread turns what the log gains after the epoch offset
// into the session's screen and status, answers the screen's terminal
// replies through the holder, and records how the child ended.

#include <cstdint>
#include <string>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/session/shared.hpp"

namespace pemu::engine {

void pump_held(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient client,
               std::uint64_t epoch_offset, std::string agent, bool fresh);

}  // namespace pemu::engine
