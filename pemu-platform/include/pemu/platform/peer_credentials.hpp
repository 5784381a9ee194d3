#pragma once

// Who is on the other end of a local socket (SO_PEERCRED).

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

}  // namespace pemu::platform
