#pragma once
// app.actions.list and app.perform: the dispatched half of the app-action
// hub. Publishing and replying need the caller's own connection and are
// answered by the connection loop.

#include <expected>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/app_actions.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

std::expected<proto::AppActionsListResult, proto::ControlError> app_actions_list(const HandlerContext& server,
                                                                                 const proto::EmptyParams&);
// Blocks until the app answers or the time limit passes: a background row.
std::expected<proto::AppPerformResult, proto::ControlError> app_perform(const HandlerContext& server,
                                                                        const proto::AppPerformParams& params);

}  // namespace pemu::engine::control
