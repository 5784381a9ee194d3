#pragma once
// The orderly ends of the engine: on a client's request, or when nothing
// needs it any more. Every end writes state.json first and exits with
// status 0; held sessions keep running in the holder manager.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

class AgentTools;

using proto::DaemonShutdownIfIdleResult;

MethodResult daemon_prepare_shutdown(const HandlerContext& server, const proto::EmptyParams&);
MethodResult daemon_shutdown(const HandlerContext& server, const proto::EmptyParams&);
MethodResult daemon_shutdown_if_idle(const HandlerContext& server, const proto::EmptyParams&);

// How long the exit waits for the server's threads to end once they have
// been asked to stop; a request still running then ends with the process.
inline constexpr std::chrono::milliseconds exit_join_limit{500};

// Leaves an engine nothing needs: closes its SSH control masters, asks the
// holder manager to end if it holds nothing, stops the browser sidecar and
// the computer-use driver (`tools`, when given), removes the socket file,
// records "engine.exit", stops and
// joins the server's threads (`threads`, when given) and ends the process
// through `exit`.
void release_idle_engine(const std::shared_ptr<const remote::RemoteManager>& remote,
                         const std::optional<HolderConfig>& holder,
                         const std::filesystem::path& socket,
                         const ControlServer::ProcessExit& exit,
                         const std::shared_ptr<ThreadSet>& threads = nullptr,
                         const std::shared_ptr<const AgentTools>& tools = nullptr);

}  // namespace pemu::engine::control
