#pragma once
// `client.set_active`: the desktop app says whether it is in front, which
// the pull-request monitor polls faster for.

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

MethodResult client_set_active(const HandlerContext& server, const proto::ClientActiveParams& params);

}  // namespace pemu::engine::control
