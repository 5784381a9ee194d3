// session.reconnect: a remote session whose channel failed closed gets a new
// one, once its host confirms it still holds the very program this daemon
// preserved. The host is asked with the registry lock released; the
// registry then restarts the channel only if the session was not replaced
// meanwhile.

#include <chrono>

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/remote_restore.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/remote/client.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlCode;
using proto::ControlError;
using State = proto::RemoteConnectionState;

constexpr std::string_view no_binding_text = "The remote session has no live Engine binding to reconnect";
// How long the answer waits for the new channel to settle input in doubt;
// within the 30 s a command-line reconnect waits, after a 15 s inspection.
constexpr std::chrono::seconds input_settle_limit{10};

using remote::client::InputFate;

// The live remote session behind `id`, if the registry holds one.
struct RemoteOwner {
    std::shared_ptr<LiveSession> live;
    std::shared_ptr<remote::client::RemoteSessionClient> client;
    std::int32_t pid = 0;
};

std::optional<RemoteOwner> remote_owner(const Registry& registry, const std::string& id) {
    std::shared_ptr<LiveSession> live = registry.get(id);
    const std::shared_ptr<Session> session = engine_session(live);
    if (!session || !session->remote()) return std::nullopt;
    return RemoteOwner{std::move(live), session->remote_client(), session->shared()->child_pid.load()};
}

// The session's binding tried as the start tries it: taken up, found ended,
// or its host's SSH failure answered.
std::expected<proto::SessionReconnectResult, ControlError> reconnect_unadopted(const HandlerContext& server,
                                                                                const std::string& id) {
    const RemoteRestoreTry tried = restore_remote_binding(server, id);
    if (tried.outcome == RemoteRestoreOutcome::unreachable && tried.failure) return std::unexpected(*tried.failure);
    if (tried.outcome == RemoteRestoreOutcome::left) {
        return fail(ControlCode::remote_owner_unavailable, std::string(no_binding_text));
    }
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    auto record = (**guard).record(id);
    if (!record) return fail(ControlCode::not_found, id);
    return proto::SessionReconnectResult{std::move(*record), tried.outcome == RemoteRestoreOutcome::adopted, false,
                                         std::nullopt, false};
}

}  // namespace

std::expected<proto::SessionReconnectResult, ControlError> session_reconnect(const HandlerContext& server,
                                                                              const proto::SessionIdParams& request) {
    const std::string& id = request.session_id.value;
    RemoteOwner owner;
    bool restore = false;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const Registry& registry = **guard;
        auto record = registry.record(id);
        if (!record) return fail(ControlCode::not_found, id);
        if (!record->host) return fail(ControlCode::bad_request, "Reconnect requires a remote session");
        const bool ended = record->status.which == proto::SessionStatus::Case::exited;
        if (!ended && !registry.get(id)) {
            restore = true;
        } else if (!record->remote_connection || record->remote_connection->state != State::failed) {
            return proto::SessionReconnectResult{std::move(*record), false, false, std::nullopt, false};
        } else {
            auto found = remote_owner(registry, id);
            if (!found) return fail(ControlCode::remote_owner_unavailable, std::string(no_binding_text));
            owner = std::move(*found);
        }
    }
    // A session the start could not take up yet is tried now rather than
    // at the restore thread's next pause.
    if (restore) return reconnect_unadopted(server, id);

    auto inspection = owner.client->inspect_for_reconnect(owner.pid);
    std::optional<proto::RemoteProcessExited> ended;
    if (!inspection) {
        // A session the host has collected is gone for good: it ends here,
        // with no exit facts left to tell.
        auto kept = owner.client->kept_on_host();
        if (!kept || *kept) return fail(ControlCode::remote_reconnect_failed, inspection.error().message);
        ended = proto::RemoteProcessExited{};
    } else if (const auto* exited = std::get_if<proto::RemoteProcessExited>(&inspection->process_state.value)) {
        ended = *exited;
    }

    proto::SessionReconnectResult result;
    const auto answer = [&](Registry& registry) -> std::expected<proto::SessionReconnectResult, ControlError> {
        publish_session_updated(server, registry, id);
        auto record = registry.record(id);
        if (!record) return fail(ControlCode::not_found, id);
        result.session = std::move(*record);
        return std::move(result);
    };
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        auto restarted = (**guard).reconnect_remote(id, owner.live.get(), ended);
        if (!restarted) return std::unexpected(io_control_error(std::move(restarted.error())));
        result.started = restarted->started;
        result.uncertain_input_discarded = restarted->uncertain_input;
        if (!restarted->started || !restarted->uncertain_input) return answer(**guard);
    }
    // The new channel's Holder says which of the input in doubt it took, and
    // its line is cleared before anything else is typed: the answer waits for
    // both, with the registry free.
    const auto settled = owner.client->await_input_settlement(input_settle_limit);
    const InputFate fate = settled ? settled->fate : InputFate::unknown;
    result.uncertain_input = fate;
    result.uncertain_input_discarded = fate != InputFate::delivered;
    result.input_line_cleared = settled && settled->line_cleared;
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    return answer(**guard);
}

std::expected<void, ControlError> stop_remote_before_lifecycle(const HandlerContext& server, std::string_view id) {
    bool owned = false;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        const Registry& registry = **guard;
        // An unknown session is answered as removing and archiving answer
        // it: with its id.
        const auto record = registry.record(std::string(id));
        if (!record) return fail(ControlCode::not_found, std::string(id));
        if (auto ready = registry.preflight_lifecycle(id); !ready) {
            return std::unexpected(io_control_error(std::move(ready.error())));
        }
        if (!record->host) return {};
        owned = remote_owner(registry, std::string(id)).has_value();
    }
    // Its Holder may still run on the host, which only its binding reaches:
    // the session goes only once nothing of it runs there.
    if (!owned) return stop_bound_remote(server, id);
    auto stopped = terminate_session_unlocked(server, id, std::chrono::milliseconds(500));
    if (!stopped) {
        // The stop tells no more than its message; the host asked again
        // through the binding names why it cannot be reached.
        if (auto through_binding = stop_bound_remote(server, id); !through_binding) {
            return std::unexpected(std::move(through_binding.error()));
        }
        return std::unexpected(std::move(stopped.error()));
    }
    return {};
}

}  // namespace pemu::engine::control
