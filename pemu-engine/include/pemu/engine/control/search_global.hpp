#pragma once
// search.global: one search over the screens and scrollback of every live
// session, within the request's time budget (global_search.hpp).

#include <optional>

#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"

namespace pemu::engine::control {

MethodResult search_global(ControlServer& server, const std::optional<json::Value>& params);

}  // namespace pemu::engine::control
