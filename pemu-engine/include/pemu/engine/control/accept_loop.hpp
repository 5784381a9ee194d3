#pragma once
// Serving a bound control socket: every accepted connection gets a thread of
// its own ("pemutald-connection") running `ControlServer::serve`, whose
// error is dropped. Ends when the listener is shut down.

#include "pemu/engine/control/server.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine::control {

// Serves one accepted connection on a thread of its own
// ("pemutald-connection"); when the thread cannot be started the connection
// is closed, so the client sees it end.
void start_connection_thread(const SharedServer& server, platform::UniqueFd connection);

// Accepts until accepting fails for good (the listener was shut down or
// closed); a failed connection thread start closes that connection only.
void run_accept_loop(const SharedServer& server, const platform::UniqueFd& listener);

}  // namespace pemu::engine::control
