#pragma once

// Three small meeting points of a held session's pump and the rest of the
// daemon: `PumpWake` lets any thread wake the pump out of its event queue,
// `HeldPumpLatch` tells whoever ends the session that the pump has stopped
// touching it, `PumpThread` is the session's thread, joined at the end.

#include <condition_variable>
#include <functional>
#include <memory>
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

// A session's thread, joined like a `std::thread`, but run detached: a held
// pump's first thread parks and ends long before the session does, and a
// thread never joined keeps its stack mapped (about 24 kB of touched pages
// each) until the join. `join` waits until the body and everything it
// captured are gone.
class PumpThread {
  public:
    PumpThread() = default;
    // Throws `std::system_error` when the system refuses a thread.
    explicit PumpThread(std::move_only_function<void()> body);
    PumpThread(PumpThread&&) noexcept = default;
    PumpThread& operator=(PumpThread&&) noexcept = default;

    bool joinable() const { return done_ != nullptr; }
    // Until the body has returned; afterwards not joinable.
    void join();

  private:
    struct Done {
        std::mutex mutex;  // "pump thread"
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<Done> done_;
};

}  // namespace pemu::engine
