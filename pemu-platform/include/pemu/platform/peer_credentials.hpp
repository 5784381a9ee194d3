#pragma once

// Who is on the other end of a local socket (SO_PEERCRED), and which user
// owns the other end of a connection made on this machine.

#include <sys/types.h>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

struct PeerCredentials {
    pid_t pid = 0;
    uid_t uid = 0;
    gid_t gid = 0;
};

// The credentials the peer had when the connection was made.
Result<PeerCredentials> peer_credentials(int socket_fd);

// The user owning the socket at the other end of a connected socket: the
// peer's credentials for a local socket; for TCP within this machine, the
// owner of the socket whose address is this connection's peer address and
// whose peer is this socket, asked of the kernel by those exact addresses
// (or, when it cannot answer that way, found in /proc/net/tcp and tcp6).
// Kind not found when no such socket is there (the peer closed already, or
// it is on another machine).
Result<uid_t> peer_owner(int socket_fd);

}  // namespace pemu::platform
