/*
 * Changes one session record under the registry lock, saves it as urgently as the caller asks, and
 * publishes the new record. The change callback reports an error, true for changed, or false for
 * nothing to do; the changed helpers build that outcome from platform results.
 */
#include "pemu/engine/control/session_change.hpp"

#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

// An operation without a result value counts as a change whenever it succeeds.
ChangeOutcome changed(platform::Result<void> done) {
    if (!done) return std::unexpected(io_control_error(std::move(done.error())));
    return true;
}

ChangeOutcome changed(platform::Result<bool> done) {
    if (!done) return std::unexpected(io_control_error(std::move(done.error())));
    return *done;
}

// The caller must hold the registry lock. A session without a record publishes nothing.
void publish_session_updated(const HandlerContext& server, const Registry& registry, std::string_view id) {
    const std::string key(id);
    if (auto record = registry.record(key)) server.events().publish_encoded("session.updated", *record, key);
}

MethodResult change_session_record(const HandlerContext& server, const std::string& id, SaveChange save,
                                   const RecordChange& change) {
    auto guard = server.registry()->lock_unless_poisoned();
    if (!guard) return std::unexpected(poisoned());
    Registry& registry = **guard;
    auto outcome = change(registry, id);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    // On false there is no save and no event, yet the caller still gets the same empty success
    // answer.
    if (*outcome) {
        switch (save) {
            case SaveChange::at_once:
                // A failed write is not returned to the caller: the change stands in memory and is
                // marked dirty for a later save.
                if (!registry.persist_now()) registry.mark_dirty();
                break;
            case SaveChange::soon: registry.persist(); break;
            case SaveChange::with_next_save: registry.mark_dirty(); break;
            case SaveChange::by_registry: break;
        }
        publish_session_updated(server, registry, id);
    }
    return json::Value(json::Object{});
}

MethodResult change_session_record(const HandlerContext& server,
                                   const proto::SessionIdParams& params, SaveChange save,
                                   const RecordChange& change) {
    return change_session_record(server, params.session_id.value, save, change);
}

}  // namespace pemu::engine::control
