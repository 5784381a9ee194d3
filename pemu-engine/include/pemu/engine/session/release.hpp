#pragma once

// The end of a live session (the session object's destructor): every pump
// and waiter is told, a pending held launch is cancelled, a direct child's
// group is killed unless it already exited, and the pump thread is joined
// before the session's state goes.

#include <functional>
#include <memory>
#include <thread>

#include "pemu/engine/session/deferred_launch.hpp"
#include "pemu/engine/session/named_mutex.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/pty/pty.hpp"

namespace pemu::engine {

// What a session owns besides its shared record; absent parts are skipped.
struct SessionParts {
    std::shared_ptr<DeferredLaunch> deferred;
    // Direct transport: the pseudo-terminal behind its "pty" lock.
    std::shared_ptr<NamedMutex<pty::Pty>> direct;
    // Remote transport: closes the remote session client.
    std::function<void()> close_remote;
    PumpThread pump;
};

void release_session(Shared& shared, SessionParts& parts);

}  // namespace pemu::engine
