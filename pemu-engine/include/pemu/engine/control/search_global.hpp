#pragma once
// search.global: one search over the screens and scrollback of every live
// session, within the request's time budget (global_search.hpp).

#include <optional>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/search/search.hpp"

namespace pemu::engine::control {

MethodResult search_global(const HandlerContext& server, const proto::GlobalSearchParams& params);

}  // namespace pemu::engine::control
