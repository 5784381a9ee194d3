#include "pemu/platform/peer_credentials.hpp"

#include <sys/socket.h>

namespace pemu::platform {

Result<PeerCredentials> peer_credentials(int socket_fd) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        return last_os_error();
    }
    if (length != sizeof cred) {
        return fail(ErrorKind::invalid_data, "peer credentials have an unexpected size");
    }
    return PeerCredentials{cred.pid, cred.uid, cred.gid};
}

}  // namespace pemu::platform
