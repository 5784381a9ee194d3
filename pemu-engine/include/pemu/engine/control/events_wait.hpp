#pragma once
// `events.wait`: one request that blocks its connection until a session's
// status matches one of the given words, or a time limit passes, and
// answers the session's record either way.

#include <optional>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/methods/engine_params.hpp"

namespace pemu::engine::control {

// The longest wait one request may hold a connection thread.
inline constexpr std::int64_t events_wait_limit_ms = 600'000;

MethodResult events_wait(const HandlerContext& server, const proto::EventsWaitParams& params);

}  // namespace pemu::engine::control
