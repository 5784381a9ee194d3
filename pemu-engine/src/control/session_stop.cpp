// Ending and parking sessions: session.kill, session.remove,
// session.archive, session.unarchive, session.hibernate and session.wake,
// and the one stop that every caller which ends a live session goes through.

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/session_methods.hpp"
#include "pemu/engine/control/workspace_methods.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/session_files.hpp"
#include "pemu/proto/methods/engine_params.hpp"

#include "pemu/engine/registry/registered_session.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlError;

json::Value empty_answer() { return json::Value(json::Object{}); }

// A stopped or removed session is never taken up again from its host at the
// next start; a binding that cannot be removed is left to that start, which
// finds the session gone.
void forget_remote_binding(const HandlerContext& server, std::string_view id) {
    if (const auto& bindings = server.remote_bindings()) (void)bindings->remove(id);
}

}  // namespace

std::expected<std::optional<SessionExitStatus>, ControlError> terminate_session_unlocked(
    const HandlerContext& server, std::string_view id, std::chrono::milliseconds grace) {
    std::shared_ptr<LiveSession> live;
    {
        // A local session stops under the registry lock, which puts the
        // session back when the stop fails.
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        live = (*guard)->get(id);
        const std::shared_ptr<Session> session = live ? engine_session(live) : nullptr;
        if (!session || !session->remote()) {
            auto stopped = (*guard)->terminate(id, grace);
            if (!stopped) return std::unexpected(io_control_error(std::move(stopped.error())));
            return *stopped;
        }
    }
    // A remote stop waits for the host: the lock is let go meanwhile, and
    // the result counts only if the session was not replaced in between.
    auto ended = live->terminate(std::chrono::milliseconds(500));
    if (!ended) return std::unexpected(io_control_error(std::move(ended.error())));
    const SessionExitStatus status = *ended;
    std::shared_ptr<LiveSession> removed;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        removed = (*guard)->finish_remote_stop(id, live.get(), status);
    }
    if (!removed) return std::optional<SessionExitStatus>();
    return std::optional<SessionExitStatus>(status);
}

MethodResult session_kill(const HandlerContext& server, const proto::SessionIdParams& request) {
    const std::string& id = request.session_id.value;

    auto stopped = terminate_session_unlocked(server, id, std::chrono::seconds(3));
    if (!stopped) return std::unexpected(std::move(stopped.error()));
    // The end is on disk before it is answered: a debounced write could
    // still be owed when the daemon dies, and the next one, finding the
    // holder gone, would record the session as ended by the restart.
    return change_session_record(server, id, SaveChange::at_once,
                                 [&](Registry&, const std::string&) -> ChangeOutcome {
                                     if (!*stopped) return fail(proto::ControlCode::not_found, id);
                                     forget_remote_binding(server, id);
                                     return true;
                                 });
}

MethodResult session_remove(const HandlerContext& server, const proto::SessionIdParams& request) {
    const std::string& id = request.session_id.value;
    if (auto stopped = stop_remote_before_lifecycle(server, id); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }

    proto::SessionRecord removed;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        Registry& registry = **guard;
        auto record = registry.record(id);
        if (!record) return fail(proto::ControlCode::not_found, id);
        removed = std::move(*record);
        if (auto done = registry.remove(id, server.logs_dir().string()); !done) {
            return std::unexpected(io_control_error(std::move(done.error())));
        }
        // The removal is on disk; a holder record left behind is swept at
        // the next start and never brings the session back.
        if (const auto& holder = server.holder()) {
            (void)remove_holder_record(holder->holders_folder, id);
        }
        forget_remote_binding(server, id);
    }
    server.events().record_removed(removed);
    server.events().publish("session.removed",
                            json::Value(json::Object{{"id", json::Value(id)},
                                                     {"reason", json::Value("released")}}),
                            id);
    // The registry's lock is released: the layout is pruned after the fact,
    // and a prune that fails leaves the removal done.
    prune_removed_session(server, proto::SessionId{id});
    return empty_answer();
}

MethodResult session_archive(const HandlerContext& server, const proto::SessionIdParams& params) {
    if (auto stopped = stop_remote_before_lifecycle(server, params.session_id.value); !stopped) {
        return std::unexpected(std::move(stopped.error()));
    }
    return change_session_record(
        server, params, SaveChange::by_registry,
        [](Registry& registry, const std::string& id) -> ChangeOutcome {
            auto record = registry.record(id);
            if (!record) return fail(proto::ControlCode::not_found, id);
            return changed(registry.archive_record(*record));
        });
}

MethodResult session_unarchive(const HandlerContext& server, const proto::SessionIdParams& params) {
    return change_session_record(server, params, SaveChange::by_registry,
                                 [](Registry& registry, const std::string& id) {
                                     return changed(registry.unarchive(id));
                                 });
}

MethodResult session_hibernate(const HandlerContext& server, const proto::SessionIdParams& params) {
    return change_session_record(
        server, params, SaveChange::soon, [](Registry& registry, const std::string& id) {
            return changed(registry.hibernate(id, proto::HibernationReason::manual));
        });
}

MethodResult session_wake(const HandlerContext& server, const proto::SessionIdParams& params) {
    return change_session_record(
        server, params, SaveChange::soon,
        [](Registry& registry, const std::string& id) -> ChangeOutcome {
            // A failed thaw is the engine's own fault, whatever its kind.
            if (auto done = registry.wake_session(id); !done) {
                return fail(proto::ControlCode::internal, done.error().message);
            }
            return true;
        });
}

}  // namespace pemu::engine::control
