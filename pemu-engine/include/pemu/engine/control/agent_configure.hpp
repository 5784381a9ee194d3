#pragma once
// "agent.configure": one agent's program path, extra launch arguments and
// quick-create offer on this machine or a configured host, stored in
// agents.json and answered with that host's freshly built readiness.

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/agents/readiness.hpp"

namespace pemu::engine::control {

MethodResult agent_configure(const HandlerContext& server, const proto::AgentConfigureParams& params);

}  // namespace pemu::engine::control
