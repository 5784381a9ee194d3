/*
 * Describes a terminal's progress to the record layer as a state and a percent, with `unknown`
 * passed as the fallback case of the state and the names listed in enumerator order.
 */
#include "pemu/proto/terminal/terminal_progress.hpp"

namespace pemu::proto {

PEMU_ENUM(TerminalProgressState) {
  static const record::EnumDesc d = record::case_enum(
      "TerminalProgressState", {"normal", "error", "indeterminate", "paused", "unknown"},
      TerminalProgressState::unknown);
  return d;
}

PEMU_RECORD(TerminalProgress) {
  static const record::RecordDesc d = record::Record<TerminalProgress>("TerminalProgress")
                                          .field("state", &TerminalProgress::state)
                                          .field("percent", &TerminalProgress::percent);
  return d;
}

}  // namespace pemu::proto
