#pragma once
// How a session reaches its program: a pseudo-terminal of its own, a
// holder that keeps the program across daemon restarts, or a remote host.
// The session and the handles taken from it share these.

#include <memory>
#include <string>
#include <variant>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/remote/client.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::engine {

struct DirectTransport {
    std::shared_ptr<NamedMutex<pty::Pty>> pty;
};
struct HeldTransport {
    HolderClient client;
};
struct RemoteTransport {
    std::shared_ptr<remote::client::RemoteSessionClient> client;
    // Where the session's binding is kept, removed once the session ends.
    std::string bindings_folder;
};
using SessionTransport = std::variant<DirectTransport, HeldTransport, RemoteTransport>;

}  // namespace pemu::engine
