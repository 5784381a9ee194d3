/*
 * Answers what a client may call: a short list, the full description of one name, and a text
 * rendering. Each answer joins the method catalog with a snapshot of the connected app's actions,
 * which is a copy and so can be read without holding the hub's lock. The `_from` functions work
 * only on what they are passed; the handlers fetch the catalog and the snapshot for them.
 */
#include "pemu/engine/control/api_methods.hpp"

#include <string>

#include "pemu/json/writer.hpp"

namespace pemu::engine::control {

using proto::api_catalog::ApiMethod;

proto::ApiListResult api_list_from(std::span<const ApiMethod> methods, const AppActionHub::Snapshot& app) {
    proto::ApiListResult out;
    out.methods.reserve(methods.size());
    for (const ApiMethod& m : methods) out.methods.push_back({m.name, m.summary});
    out.app_connected = app.connected;
    // Without an app the action list stays empty, and `app_connected` tells that apart from an app
    // that published no actions.
    if (app.connected)
        for (const proto::AppActionSpec& a : app.actions)
            out.actions.push_back({a.name, proto::api::action_summary(a)});
    return out;
}

// The catalog is searched first, so an app action sharing a method's name is not reachable here.
// At most one of `method` and `action` is set.
std::expected<proto::ApiDescribeResult, proto::ControlError> api_describe_from(std::span<const ApiMethod> methods,
                                                                               const AppActionHub::Snapshot& app,
                                                                               std::string_view name) {
    proto::ApiDescribeResult out;
    for (const ApiMethod& m : methods) {
        if (m.name == name) {
            out.method = m;
            return out;
        }
    }
    if (app.connected) {
        for (const proto::AppActionSpec& a : app.actions) {
            if (a.name == name) {
                out.action = a;
                return out;
            }
        }
    }
    std::string message = "no method or app action named \"";
    json::append_escaped(message, name);
    message += "\"; api.list shows them";
    return std::unexpected(proto::ControlError(proto::ControlCode::not_found, std::move(message)));
}

std::expected<proto::ApiListResult, proto::ControlError> api_list(const HandlerContext& server,
                                                                  const proto::EmptyParams&) {
    return api_list_from(proto::api_catalog::methods(), server.app_actions().snapshot());
}

std::expected<proto::ApiDescribeResult, proto::ControlError> api_describe(const HandlerContext& server,
                                                                          const proto::ApiDescribeParams& params) {
    return api_describe_from(proto::api_catalog::methods(), server.app_actions().snapshot(), params.name);
}

std::expected<proto::ApiTextResult, proto::ControlError> api_llms(const HandlerContext& server,
                                                                  const proto::EmptyParams&) {
    // One snapshot serves both arguments, so the actions and the connected flag agree.
    const AppActionHub::Snapshot app = server.app_actions().snapshot();
    return proto::ApiTextResult{proto::api::llms_text(proto::api_catalog::methods(), app.actions, app.connected)};
}

}  // namespace pemu::engine::control
