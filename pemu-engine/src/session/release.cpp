#include "pemu/engine/session/release.hpp"

#include <signal.h>

namespace pemu::engine {

void release_session(Shared& shared, SessionParts& parts) {
    shared.stop.store(true);
    shared.pump_wake.ring();
    shared.grid_wake->notify();
    if (parts.deferred) (void)parts.deferred->cancel();
    if (parts.direct && !shared.exited.load()) {
        // A poisoned terminal lock means the pump died with it; the child is
        // then left to the pump's own exit handling.
        if (auto terminal = parts.direct->lock_unless_poisoned()) {
            (void)(*terminal)->kill_group(SIGKILL);
        }
    }
    if (parts.close_remote) parts.close_remote();
    if (parts.pump.joinable()) {
        parts.pump.join();
        shared.held_pump.wait_ended();
    }
}

}  // namespace pemu::engine
