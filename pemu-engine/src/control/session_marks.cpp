// session.rename, session.mark_seen, session.mark_unread and session.reveal:
// each changes one record under the registry lock and tells subscribers
// while the lock is still held, so they see the changes in order. What is
// not the registry's (the user's preferences) is read before it is taken.

#include "pemu/engine/control/session_marks.hpp"

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/session_change.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/session_lifecycle.hpp"
#include "pemu/proto/session/naming.hpp"

namespace pemu::engine::control {

namespace {

using proto::ControlError;

std::unexpected<ControlError> no_session(const std::string& id) {
    return std::unexpected(ControlError(proto::ControlCode::not_found, "no session " + id));
}

json::Value empty_answer() { return json::Value(json::Object{}); }

// The agent names the session: the naming rules decide what is stored, and
// a name the user gave is kept.
MethodResult name_by_agent(const HandlerContext& server, const proto::SessionRenameParams& request) {
    const std::string& id = request.session_id.value;
    const bool for_user = request.by == proto::RenameAuthor::agent_for_user;
    // Only the agent's own choice depends on the user's preference; a name
    // the user asked for is the user's. The preferences file is read before
    // the registry is taken: a slow home folder holds up this request only.
    const bool naming_on = for_user || server.session_naming_enabled();

    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    auto current = registry.record(id);
    if (!current) return no_session(id);

    if (!naming_on) {
        return encode(proto::AgentRenameResult{false, current->title, "namingOff"});
    }
    auto outcome = registry.name_by_agent(id, request.title, for_user);
    if (!outcome) return std::unexpected(io_control_error(std::move(outcome.error())));
    switch (outcome->kind) {
        case NameOutcome::Kind::changed:
            registry.persist();
            publish_session_updated(server, registry, id);
            return encode(proto::AgentRenameResult{true, outcome->title, std::nullopt});
        case NameOutcome::Kind::unchanged:
            return encode(proto::AgentRenameResult{false, outcome->title, "unchanged"});
        case NameOutcome::Kind::kept:
            return encode(proto::AgentRenameResult{false, outcome->title, "userNamed"});
        case NameOutcome::Kind::rejected:
            break;
    }
    const proto::naming::SessionNameError reason =
        outcome->reason.value_or(proto::naming::SessionNameError::Empty);
    return std::unexpected(
        ControlError(proto::ControlCode::bad_request, std::string(proto::naming::message(reason))));
}

}  // namespace

MethodResult session_rename(const HandlerContext& server,
                            const proto::SessionRenameParams& request) {
    if (request.by) return name_by_agent(server, request);

    // The user's title is stored as typed.
    return change_session_record(server, request.session_id.value, SaveChange::soon,
                                 [&](Registry& registry, const std::string& id) {
                                     return changed(registry.rename(id, request.title));
                                 });
}

MethodResult session_mark_seen(const HandlerContext& server, const proto::SessionIdParams& params) {
    auto answer = change_session_record(server, params, SaveChange::with_next_save,
                                        [](Registry& registry, const std::string& id) {
                                            return changed(registry.mark_seen(id));
                                        });
    // The user looks at it: its pull requests are refreshed soon.
    if (answer) server.pr_wake().wake_session(params.session_id.value);
    return answer;
}

MethodResult session_mark_unread(const HandlerContext& server,
                                 const proto::SessionIdParams& params) {
    // Without a finished turn there is nothing to be unread about, and
    // nothing changes.
    return change_session_record(server, params, SaveChange::with_next_save,
                                 [](Registry& registry, const std::string& id) {
                                     return changed(registry.mark_unread(id));
                                 });
}

MethodResult session_reveal(const HandlerContext& server, const proto::SessionIdParams& request) {
    const std::string& id = request.session_id.value;
    {
        auto guard = server.registry()->lock_unless_poisoned();
        if (!guard) return std::unexpected(poisoned());
        if (!(*guard)->record(id)) return no_session(id);
    }
    // The daemon only asks; the clients bring the session into view.
    server.events().publish("session.reveal",
                            json::Value(json::Object{{"sessionID", json::Value(id)}}), id);
    return empty_answer();
}

}  // namespace pemu::engine::control
