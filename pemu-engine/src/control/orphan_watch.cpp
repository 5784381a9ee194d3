// The orphan watch: a daemon started for a client that went away leaves
// by itself once nothing has needed it for a while. state.json is written
// before it goes, and held sessions live on in the holder manager for the
// next daemon to adopt.

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <string>

#include "pemu/engine/control/daemon_shutdown.hpp"
#include "pemu/engine/control/scheduler.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/platform/diagnostics.hpp"

namespace pemu::engine::control {

namespace {

// The limit as the exit line names it: whole seconds, "600s".
std::string seconds_text(std::chrono::milliseconds limit) {
    const auto ms = limit.count();
    std::string text = std::to_string(ms / 1000);
    if (const auto rest = ms % 1000; rest != 0) {
        std::string fraction = std::to_string(1000 + rest).substr(1);
        while (fraction.back() == '0') fraction.pop_back();
        text += "." + fraction;
    }
    return text + "s";
}

// Sleeps `interval`; false when the engine asked its threads to stop.
bool sleep_unless_stopped(std::stop_token stop, std::chrono::milliseconds interval) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    return !never.wait_for(lock, stop, interval, [] { return false; }) && !stop.stop_requested();
}

void watch(const std::weak_ptr<ControlServer>& weak, std::chrono::milliseconds idle_limit,
           std::chrono::milliseconds interval, bool strict, std::stop_token stop) {
    using clock = std::chrono::steady_clock;
    // When the count was first seen at zero; `idle` false while needed.
    bool idle = false;
    clock::time_point idle_since{};
    while (sleep_unless_stopped(stop, interval)) {
        const std::shared_ptr<ControlServer> server = weak.lock();
        if (!server) return;
        std::uint64_t needed = server->connection_count();
        auto guard = server->registry()->lock_unless_poisoned();
        // A poisoned registry ends the watch: the engine then stays.
        if (!guard) return;
        if (strict) {
            needed += (*guard)->live_ids().size();
            if (const auto& scheduler = server->scheduler()) needed += scheduler->scheduled_count.load();
        }
        if (needed != 0) {
            idle = false;
            continue;
        }
        const auto now = clock::now();
        if (!idle) {
            idle = true;
            idle_since = now;
        }
        if (now - idle_since < idle_limit) continue;
        if (!(*guard)->persist_now()) {
            // Nothing may be lost: the whole wait starts again.
            idle = false;
            continue;
        }
        guard.reset();
        platform::diagnostic_as_is("pemutald-svc: no session or client for " +
                                   seconds_text(idle_limit) + "; exiting");
        HandlerContext context(*server);
        const auto& exit = context.process_exit();
        if (!exit) return;
        release_idle_engine(context.remote_manager(), context.holder(), server->socket_path(), exit,
                            server->threads(), context.agent_tools_handle());
        return;
    }
}

}  // namespace

void ControlServer::spawn_orphan_watch(const std::shared_ptr<ControlServer>& server,
                                       std::chrono::milliseconds idle_limit,
                                       std::chrono::milliseconds interval, bool strict) {
    std::weak_ptr<ControlServer> weak = server;
    try {
        (void)server->threads()->start(
            "pemutald-orphan-watch",
            [weak = std::move(weak), idle_limit, interval, strict](std::stop_token stop) {
                watch(weak, idle_limit, interval, strict, std::move(stop));
            });
    } catch (const std::system_error&) {
        // Without the watch the engine only stays longer than needed.
    }
}

}  // namespace pemu::engine::control
