/*
 * Forwards the two app-action methods to the server's hub and returns its answer unchanged.
 * Listing only copies the current state, while performing blocks the calling thread until an
 * outcome arrives or the limit passes.
 */
#include "pemu/engine/control/app_methods.hpp"

#include "pemu/engine/control/app_actions.hpp"

namespace pemu::engine::control {

std::expected<proto::AppActionsListResult, proto::ControlError> app_actions_list(const HandlerContext& server,
                                                                                 const proto::EmptyParams&) {
    return server.app_actions().list();
}

std::expected<proto::AppPerformResult, proto::ControlError> app_perform(const HandlerContext& server,
                                                                        const proto::AppPerformParams& params) {
    return server.app_actions().perform(params);
}

}  // namespace pemu::engine::control
