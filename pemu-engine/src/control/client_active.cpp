#include "pemu/engine/control/client_active.hpp"

namespace pemu::engine::control {

MethodResult client_set_active(const HandlerContext& server, const proto::ClientActiveParams& params) {
    // Only the monitor's wake handle is touched: no engine lock is taken.
    server.pr_wake().set_foreground_active(params.active);
    return json::Value(json::Object{});
}

}  // namespace pemu::engine::control
