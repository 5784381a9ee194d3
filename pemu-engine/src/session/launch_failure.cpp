/*
 * Ends a session whose launch failed as though its program had exited, keeping the holder's error
 * text in the exit info, and forwards the stopping of a late holder.
 */
#include "pemu/engine/session/launch_failure.hpp"

#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

constexpr std::int32_t launch_failed_exit_code = 127;

using pemu::telemetry::Value;


}  // namespace

void mark_launch_failed(Shared& shared, std::string_view stage, const HolderError& error) {
    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record("session.launch_failed", pemu::telemetry::Level::incident,
                          {{"session", pemu::telemetry::id_value(shared.id)},
                           {"agent", pemu::telemetry::id_value(shared.agent)},
                           {"stage", Value::text(std::string(stage))},
                           {"kind", Value::text(std::string(error.name()))}});
    }
    shared.exit_telemetry_sent.exchange(true);
    *shared.exit.lock() = ChildExit{launch_failed_exit_code, std::nullopt};
    proto::ExitInfo info;
    info.reason = proto::ExitReason::exited;
    info.code = launch_failed_exit_code;
    info.launch_error = error.display();
    ReducerOutcome outcome;
    {
        // Held for the reduction alone; apply runs after the lock is released.
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Exited{info},
                                std::chrono::system_clock::now());
    }
    apply(shared, outcome);
    // Follows the stored exit, which Session::terminate reads once it sees this flag.
    shared.exited.exchange(true);
    // Raised before the wake, so a woken waiter finds the new revision.
    shared.revision.fetch_add(1);
    shared.grid_wake->notify();
}

// Passes on the session's id and stop flag in place of the whole shared state.
bool stop_late_holder(Shared& shared, const HolderClient& client,
                      std::chrono::steady_clock::duration limit) {
    return stop_late_holder(shared.id, shared.stop, client, limit);
}

}  // namespace pemu::engine
