#pragma once

// Which source decides a session's status.

#include <cstdint>

namespace pemu::engine {

// From the agent block's "statusAuthority", "process" when absent.
enum class StatusAuthority : std::uint8_t { hooks = 0, screen = 1, process = 2 };

}  // namespace pemu::engine
