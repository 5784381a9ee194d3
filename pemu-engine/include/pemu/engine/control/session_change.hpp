#pragma once
// The one shape of the methods that change a session's record without
// starting anything: take the registry lock, change the record, save it and
// publish "session.updated" while the lock is still held, so subscribers
// see the changes of one session in the order they were made.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/value.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

// How a changed record reaches state.json.
enum class SaveChange : std::uint8_t {
    at_once,         // written before the answer (a failed write is left to the flusher)
    soon,            // written shortly, whatever else happens
    with_next_save,  // marked, and written with the next save
    by_registry,     // the registry's change wrote it already
};

// Whether the record changed (false: nothing to save or publish), or the
// error to answer.
using ChangeOutcome = platform::Expected<bool, proto::ControlError>;
using RecordChange = std::function<ChangeOutcome(Registry& registry, const std::string& id)>;

// A registry change's outcome, its I/O errors mapped as every handler maps
// them.
ChangeOutcome changed(platform::Result<void> done);
ChangeOutcome changed(platform::Result<bool> done);

// "session.updated" with the record the registry holds for `id`, if any.
void publish_session_updated(const HandlerContext& server, const Registry& registry, std::string_view id);

// Applies `change` to session `id` under the registry lock; a change saves
// and publishes, and the answer is an empty object.
MethodResult change_session_record(const HandlerContext& server, const std::string& id, SaveChange save,
                                   const RecordChange& change);
// The same for a request whose params are just the session's id.
MethodResult change_session_record(const HandlerContext& server,
                                   const proto::SessionIdParams& params, SaveChange save,
                                   const RecordChange& change);

}  // namespace pemu::engine::control
