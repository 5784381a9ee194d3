#pragma once

// What a session does when its holder failed to start or to answer: the
// failure ends the session, and a holder that becomes ready afterwards is
// stopped. The waits themselves are the holder's (holder/launch_wait.hpp).

#include <chrono>
#include <string_view>

#include "pemu/engine/holder/launch_wait.hpp"

namespace pemu::engine {

struct Shared;

// Records the failure and ends the session with exit code 127.
void mark_launch_failed(Shared& shared, std::string_view stage, const HolderError& error);
// After a failed wait: kills the child tree of a holder that becomes ready
// within `limit`, unless the session stops first; true when it was stopped.
bool stop_late_holder(Shared& shared, const HolderClient& holder,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

}  // namespace pemu::engine
