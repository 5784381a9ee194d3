#pragma once
// The orderly ends of the engine: on a client's request, or when nothing
// needs it any more. Every end writes state.json first and exits with
// status 0; held sessions keep running in the holder manager.

#include "pemu/engine/control/handler_context.hpp"
#include <filesystem>
#include <optional>

#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

using proto::DaemonShutdownIfIdleResult;

MethodResult daemon_prepare_shutdown(const HandlerContext& server, const std::optional<json::Value>& params);
MethodResult daemon_shutdown(const HandlerContext& server, const std::optional<json::Value>& params);
MethodResult daemon_shutdown_if_idle(const HandlerContext& server, const std::optional<json::Value>& params);

// Leaves an engine nothing needs: asks the holder manager to end if it
// holds nothing, removes the socket file, records "engine.exit" and ends
// the process through `exit`.
void release_idle_engine(const std::optional<HolderConfig>& holder,
                         const std::filesystem::path& socket, const ControlServer::ProcessExit& exit);

}  // namespace pemu::engine::control
