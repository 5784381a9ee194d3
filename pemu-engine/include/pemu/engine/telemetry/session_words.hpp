#pragma once
// The words telemetry uses for a session's status and for why it exited:
// the snake-case names, literals that live for the whole program.

#include <string_view>

#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine::telemetry_words {

// "starting", "idle", "working", "needs_input", "exited" or "unknown".
std::string_view status(proto::SessionStatus::Case which) noexcept;
// "exited", "signaled", "daemon_restart", "external", "archived" or "unknown".
std::string_view exit_reason(proto::ExitReason reason) noexcept;

}  // namespace pemu::engine::telemetry_words
