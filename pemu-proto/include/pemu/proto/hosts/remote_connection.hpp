#pragma once
// The state of the live channel to a remote session, and the one operation
// through which the session engine changes it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "pemu/proto/core/wire.hpp"

namespace pemu::proto {

enum class RemoteConnectionState : std::uint8_t {
    connecting,
    connected,
    reconnecting,
    failed,
    exited,
    unknown
};
PEMU_ENUM(RemoteConnectionState);

std::string_view remote_connection_state_name(RemoteConnectionState state);

struct RemoteConnection {
    RemoteConnectionState state = RemoteConnectionState::connecting;
    DateMillis since{};

    friend bool operator==(const RemoteConnection&, const RemoteConnection&) = default;
};
PEMU_RECORD(RemoteConnection);

// What changed, for the caller to count and to report ("remote.connection"
// with "from" and "to" when telemetry is on).
struct RemoteStateChange {
    RemoteConnectionState from;
    RemoteConnectionState to;
};

// Moves a remote session to `requested` at `now`. Nothing happens for a
// session without remote state, for the state it already has, and for an
// ended session asked to reconnect.
std::optional<RemoteStateChange> change_remote_state(std::optional<RemoteConnection>& remote,
                                                     RemoteConnectionState requested,
                                                     DateMillis now);

}  // namespace pemu::proto
