// Descriptions of the remote connection state.

#include "pemu/proto/hosts/remote_connection.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// Gives the connection states their outward names, where `unknown` is also the fallback case, and
// describes the record that pairs a state with the time it began.
PEMU_ENUM(RemoteConnectionState) {
    static const rec::EnumDesc d =
        rec::case_enum("RemoteConnectionState",
                       {"connecting", "connected", "reconnecting", "failed", "exited", "unknown"},
                       RemoteConnectionState::unknown);
    return d;
}

PEMU_RECORD(RemoteConnection) {
    static const rec::RecordDesc d = rec::Record<RemoteConnection>("RemoteConnection")
                                         .field("state", &RemoteConnection::state)
                                         .field("since", &RemoteConnection::since);
    return d;
}

// Uses the enum value as an index, so the names above must stay in the order of the enumerators.
std::string_view remote_connection_state_name(RemoteConnectionState state) {
    return pemu_enum_description(rec::Tag<RemoteConnectionState>{})
        .names[static_cast<std::size_t>(state)];
}

}  // namespace pemu::proto
