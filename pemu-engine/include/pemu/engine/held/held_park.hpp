#pragma once

// Parking idle held pumps. An idle pump hands its whole state to the
// process's one reactor and lets its thread end; the reactor thread wakes
// when the pump's watcher queue turns readable (output on the stream, a
// write to the log, the session's pump wake) or when the pump's time limit
// passes, and starts a fresh "pemu-session-<id>" thread that runs the pump
// on. An idle session therefore costs no thread, only two registrations in
// the reactor.

#include <memory>

#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/session/named_mutex.hpp"

namespace pemu::engine::held_park {

// Where a parked pump waits: filled by `park`, emptied by the thread that
// resumes it.
struct Slot {
    NamedMutex<HeldPumpPtr> pump{"parked pump"};
};

// None when the reactor now holds the pump (the calling thread ends without
// ending the pump latch); the pump itself when it could not be parked.
HeldPumpPtr park(HeldPumpPtr pump);

// The reactor's waiter of one park: starts the session's thread, which
// takes the pump out of the slot and runs it resumed. Runs no pump work.
void resume(const std::shared_ptr<Slot>& slot);

}  // namespace pemu::engine::held_park
