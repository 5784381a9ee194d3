// The one operation through which a remote session's connection state moves.

#include "pemu/proto/hosts/remote_connection.hpp"

namespace pemu::proto {

std::optional<RemoteStateChange> change_remote_state(std::optional<RemoteConnection>& remote,
                                                     RemoteConnectionState requested,
                                                     DateMillis now) {
    if (!remote) return std::nullopt;
    const RemoteConnectionState current = remote->state;
    if (current == requested) return std::nullopt;
    // An ended session never goes back to reconnecting.
    if (current == RemoteConnectionState::exited &&
        requested == RemoteConnectionState::reconnecting) {
        return std::nullopt;
    }
    remote->since = now;
    remote->state = requested;
    return RemoteStateChange{current, requested};
}

}  // namespace pemu::proto
