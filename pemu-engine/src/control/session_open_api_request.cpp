// session.open_api_request: the desktop app, subscribed to events, opens the
// draft in the session's API tab; the daemon only checks and hands it on.

#include "pemu/engine/control/api_methods.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/proto/methods/api_request.hpp"

namespace pemu::engine::control {

std::expected<json::Value, proto::ControlError> session_open_api_request(const HandlerContext& server, const std::optional<json::Value>& params) {
    auto read = decode<proto::SessionOpenApiRequestParams>(params);
    if (!read) return std::unexpected(std::move(read.error()));
    if (auto valid = read->request.validate(); !valid) return fail(proto::ControlCode::bad_request, valid.error());
    const std::string& id = read->session_id.value;
    {
        auto registry = server.registry()->lock_unless_poisoned();
        if (!registry) return std::unexpected(poisoned());
        const std::optional<proto::SessionRecord> record = (*registry)->record(id);
        if (!record || record->archived_at) return fail(proto::ControlCode::not_found, "no session " + id);
    }
    // The params as the client sent them: the app reads the draft itself.
    server.events().publish("session.api_request", *params, id);
    const bool auto_send = read->request.auto_send && read->request.method == "GET";
    return json::Value(json::Object{{"autoSend", json::Value(auto_send)}, {"opened", json::Value(true)}});
}

}  // namespace pemu::engine::control
