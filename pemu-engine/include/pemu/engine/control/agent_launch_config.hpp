#pragma once
// What agents.json changes about a launch: the program file the user chose
// and the extra arguments of every launch of that agent on that host.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/session/launch_spec.hpp"
#include "pemu/proto/accounts/accounts.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::control {

// "<kind> is not available on <host or this computer>; detect it or bind an
// executable in Settings > Agents", with ": <detail>" when given.
proto::ControlError agent_unavailable(std::string_view kind, const std::optional<std::string>& host,
                                      const std::optional<std::string>& detail);

// The configured launch arguments of the agent on the host (this machine
// when none).
std::expected<std::vector<std::string>, proto::ControlError> configured_launch_args(
    const HandlerContext& server, const std::optional<std::string>& host, std::string_view kind);

// The program to run on this machine: the configured path once it checks
// out, else the descriptor's binary name for the search PATH. A configured
// path that does not check out makes the agent unavailable.
std::expected<std::string, proto::ControlError> resolve_local_agent_executable(
    const HandlerContext& server, std::string_view kind, std::string_view binary);

// A relaunch of a session that ran under a local profile (resume, fork):
// the profile must be of this machine and of the session's agent, and is
// bound into the prepared launch.
std::expected<void, proto::ControlError> bind_session_account(proto::AgentAccountProfile profile,
                                                              std::string_view agent_id,
                                                              SessionSpec& spec);

}  // namespace pemu::engine::control
