#pragma once
// What the control server records about each method call: the session a
// request is about, the per-call metrics with the slow-call and error
// events, and which methods count as lifecycle operations ("rpc.op").

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"

namespace pemu::engine::telemetry {

// The first of "sessionId", "sessionID", "session_id", "id" whose value is a
// string; none without params, for params that are not an object, or when
// none of them holds a string.
std::optional<std::string> request_session(const json::Value* params);

// True for the 39 methods that create, end or move sessions, accounts and
// worktrees.
bool is_lifecycle_method(std::string_view method) noexcept;

// Milliseconds as a float, rounded half away from zero to two decimals.
double rounded_ms(std::chrono::nanoseconds elapsed) noexcept;

// Counts and times the call; records "rpc.slow" from 250 ms (except for the
// waiting methods) and "rpc.error" for a failure. Returns at once while
// telemetry is off.
void record_rpc(std::string_view method, std::chrono::nanoseconds elapsed,
                const proto::ControlError* error, const std::optional<std::string>& session);

}  // namespace pemu::engine::telemetry
