// daemon.prepare_shutdown, daemon.shutdown and daemon.shutdown_if_idle: the
// engine only ever ends in order, with state.json written first. Held
// sessions are left to the holder manager and outlive the engine.

#include <unistd.h>

#include <chrono>
#include <thread>

#include "pemu/engine/control/agent_tools.hpp"
#include "pemu/engine/control/daemon_shutdown.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/holder/manager_client.hpp"
#include "pemu/engine/remote/manager.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine::control {

namespace {

using namespace std::chrono_literals;

// The answer leaves before the socket goes, and clients get this long to
// read it.
constexpr auto shutdown_delay = 200ms;
// How long the caller of an idle exit has to hang up.
constexpr int idle_looks = 20;
constexpr auto idle_look_interval = 50ms;

std::expected<void, proto::ControlError> persist_now(const HandlerContext& server, bool refuse_running,
                                                     bool& running) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    if (refuse_running && (*guard)->has_running_session()) {
        running = true;
        return {};
    }
    if (auto written = (*guard)->persist_now(); !written) {
        return std::unexpected(io_control_error(std::move(written.error())));
    }
    return {};
}

void leave(const std::filesystem::path& socket, pemu::telemetry::StaticText reason,
           const ControlServer::ProcessExit& exit, const std::shared_ptr<ThreadSet>& threads,
           const std::shared_ptr<const AgentTools>& tools) {
    // The sidecar runs in a session of its own, so nothing else would end it.
    if (tools) tools->stop();
    std::error_code ignored;
    std::filesystem::remove(socket, ignored);
    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("engine.exit", pemu::telemetry::Level::info,
                          {{"reason", pemu::telemetry::Value::static_text(reason)}});
        pemu::telemetry::flush(1s);
    }
    // Connections and streams end when asked; what is still running at
    // the limit ends with the process, and is said, since a thread deaf to
    // the stop otherwise shows only as a slower exit.
    const std::size_t left = threads ? threads->stop_and_join(exit_join_limit) : 0;
    if (left > 0) {
        std::string names;
        for (const std::string& name : threads->running_names()) names += (names.empty() ? "" : ", ") + name;
        platform::diagnostic("exit with " + std::to_string(left) + " thread(s) still running after the " +
                             std::to_string(exit_join_limit.count()) + " ms join limit: " + names);
    }
    exit(0);
}

DaemonShutdownIfIdleResult stays(std::string reason) {
    return DaemonShutdownIfIdleResult{false, std::move(reason)};
}

}  // namespace

void release_idle_engine(const std::shared_ptr<const remote::RemoteManager>& remote,
                         const std::optional<HolderConfig>& holder,
                         const std::filesystem::path& socket,
                         const ControlServer::ProcessExit& exit,
                         const std::shared_ptr<ThreadSet>& threads,
                         const std::shared_ptr<const AgentTools>& tools) {
    // No SSH connection outlives the engine that opened it; a failure to
    // close one never keeps the engine up.
    if (remote) (void)remote->close_control_masters();
    if (holder) {
        // The manager ends itself only when it holds no session.
        const HolderManagerPaths manager(holder->holders_folder);
        (void)HolderManagerClient(manager.socket()).shutdown_if_idle();
    }
    leave(socket, "idle", exit, threads, tools);
}

MethodResult daemon_prepare_shutdown(const HandlerContext& server, const proto::EmptyParams&) {
    bool running = false;
    if (auto written = persist_now(server, false, running); !written) {
        return std::unexpected(std::move(written.error()));
    }
    return json::Value(json::Object{});
}

MethodResult daemon_shutdown(const HandlerContext& server, const proto::EmptyParams&) {
    bool running = false;
    if (auto written = persist_now(server, false, running); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (const auto& exit = server.process_exit()) {
        (void)server.threads()->start(
            "pemu-shutdown",
            [socket = server.socket_path(), exit, threads = server.threads(),
             tools = server.agent_tools_handle()](std::stop_token) {
                std::this_thread::sleep_for(shutdown_delay);
                leave(socket, "shutdown", exit, threads, tools);
            });
    }
    return json::Value(json::Object{});
}

MethodResult daemon_shutdown_if_idle(const HandlerContext& server, const proto::EmptyParams&) {
    bool running = false;
    if (auto written = persist_now(server, true, running); !written) {
        return std::unexpected(std::move(written.error()));
    }
    if (running) return encode(stays("live sessions still require the Engine"));
    const std::uint64_t connections = server.connection_count();
    if (connections == 0) {
        return encode(stays("request is not associated with a live control connection"));
    }
    if (connections > 1) return encode(stays("another control client still requires the Engine"));

    if (const auto& exit = server.process_exit()) {
        (void)server.threads()->start(
            "pemu-idle-exit", [remote = server.remote_manager(), counter = server.connection_counter(),
                               registry = server.registry(),
                               holder = server.holder(), socket = server.socket_path(), exit,
                               threads = server.threads(),
                               tools = server.agent_tools_handle()](std::stop_token) {
                bool hung_up = false;
                for (int look = 0; look < idle_looks && !hung_up; ++look) {
                    std::this_thread::sleep_for(idle_look_interval);
                    hung_up = counter->load() == 0;
                }
                // A caller that stays, or a session started in the meantime,
                // keeps the engine up; nothing more is said.
                if (!hung_up) return;
                {
                    auto guard = registry->lock_unless_poisoned();
                    if (!guard || (*guard)->has_running_session()) return;
                }
                release_idle_engine(remote, holder, socket, exit, threads, tools);
            });
    }
    return encode(DaemonShutdownIfIdleResult{true, std::nullopt});
}

}  // namespace pemu::engine::control
