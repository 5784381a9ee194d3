#pragma once

// Two small meeting points of a held session's pump and the rest of the
// daemon: `PumpWake` lets any thread wake the pump out of its event queue,
// `HeldPumpLatch` tells whoever ends the session that the pump has stopped
// touching it.

#include <condition_variable>
#include <mutex>

namespace pemu::engine {

class PumpWake {
  public:
    // The user-wake descriptor of the queue the pump waits in; -1 when it
    // waits in none.
    void set(int user_wake_fd);
    // Posts one user wake to that queue, if any; a failed post is ignored.
    void ring();

  private:
    std::mutex mutex_;  // "pump wake"
    int fd_ = -1;
};

class HeldPumpLatch {
  public:
    // The held pump, when it starts.
    void mark_running();
    // The held pump (or a resumed parked pump), when it ends.
    void end();
    // Until no held pump runs; no time limit.
    void wait_ended();
    bool running();

  private:
    std::mutex mutex_;  // "held pump"
    std::condition_variable ended_;
    bool running_ = false;
};

}  // namespace pemu::engine
