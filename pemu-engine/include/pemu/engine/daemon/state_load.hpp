#pragma once
// Reading the session records of `state.json` into the registry at start-up.
// A file that is not JSON, or whose `sessions` do not read, is set aside as
// "state.json.corrupt" (then "state.json.corrupt.<ms>.1", ...) and answered
// as invalid data; any other read failure (permissions, I/O) is answered
// unchanged, so start-up can retry it; a missing file holds no records.

#include <cstddef>
#include <filesystem>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine::daemon {

// The number of records now in the registry.
platform::Result<std::size_t> load_state(Registry& registry, const std::filesystem::path& state_file);

// Moves an unreadable state file aside; the path it now has.
platform::Result<std::filesystem::path> quarantine_state_file(const std::filesystem::path& state_file);

}  // namespace pemu::engine::daemon
