#pragma once
// The progress indicator that the program in a session's terminal reports.

#include <cstdint>

#include "pemu/record/record.hpp"

namespace pemu::proto {

// Written as a bare string; read from a string or {"name":null}; a name it
// does not know reads as `unknown`.
enum class TerminalProgressState : std::uint8_t { normal, error, indeterminate, paused, unknown };
PEMU_ENUM(TerminalProgressState);

struct TerminalProgress {
  TerminalProgressState state = TerminalProgressState::unknown;
  std::uint8_t percent = 0;

  friend bool operator==(const TerminalProgress&, const TerminalProgress&) = default;
};
PEMU_RECORD(TerminalProgress);

}  // namespace pemu::proto
