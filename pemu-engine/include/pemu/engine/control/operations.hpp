#pragma once
// Spawns that a client may retry after a lost answer: each is named by its
// sender and an operation id, reserved in `operations-v1.sqlite` beside the
// control socket before anything launches, and answered from that row on
// every repeat. A broken store answers `storage_error()`
// (store/operation_storage.hpp), as every durable operation store does.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/store/operation_storage.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/methods/session_spawn.hpp"

namespace pemu::engine::control::operations {

// The most rows the store keeps; a reservation beyond them is refused.
inline constexpr std::int64_t max_rows = 100'000;

struct SpawnReservation {
    std::string identity;
    std::string resource;  // the session id reserved for the spawn
    std::string outcome;   // "unknown", "completed" or "failed"
    bool fresh = false;    // this call inserted the row
};

// Reserves (sender, operation) for a spawn whose parameters are
// `fingerprint`: a fresh row with a new session id, the stored row of an
// identical earlier request, or a refusal when the identity names another
// spawn or the store is full.
std::expected<SpawnReservation, proto::ControlError> reserve(const std::string& store_path,
                                                             std::string_view sender_id,
                                                             std::string_view operation_id,
                                                             const json::Value& fingerprint);

// Records the launch's outcome on a connection of its own.
std::expected<void, proto::ControlError> finish(const std::string& store_path,
                                                std::string_view identity,
                                                std::string_view outcome);

// The store in the daemon's runtime folder.
std::string store_path(const DaemonPaths& paths);

}  // namespace pemu::engine::control::operations

namespace pemu::engine::control {

// session.spawn_tracked: a spawn launched at most once per sender and
// operation id, answered with the session and a `spawn_receipt`.
MethodResult session_spawn_tracked(const HandlerContext& server,
                                   const proto::SessionSpawnTrackedParams& params);

}  // namespace pemu::engine::control
