#pragma once

// "agent.readiness": which agent programs are installed, where the user
// pointed them and what their manifests say, per host, served from a
// five-minute cache in the agent catalog store.

#include "pemu/engine/control/handler_context.hpp"
#include <expected>
#include <optional>

#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/agents/readiness.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::control {

// Params that do not read count as this machine without a refresh.
MethodResult agent_readiness(const HandlerContext& server, const std::optional<json::Value>& params);

// The catalog builder: the cached answer, or a fresh scan stored in the
// cache. Builds for one host never run twice at once.
std::expected<proto::AgentReadinessResult, proto::ControlError> agent_catalog(
    const HandlerContext& server, const proto::AgentReadinessParams& params);

}  // namespace pemu::engine::control
