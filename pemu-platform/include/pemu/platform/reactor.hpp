#pragma once

// The one reactor of a process: a thread ("pemu-reactor") that waits on every
// parked descriptor at once and, when one turns readable (or its time limit
// passes), runs that waiter's action once. Idle lanes hand their descriptor
// here and let their own thread end, so an idle session costs no thread.
// Built on epoll with one-shot registrations: a registration that fired stays
// known to epoll, so it is deleted under the table lock before the action runs
// and before anybody may close the descriptor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

class Reactor {
  public:
    using Action = std::move_only_function<void()>;

    // The process's reactor, created with its thread on the first call; none
    // for the rest of the process when either could not be made.
    static Reactor* shared();

    // Runs `action` once on the reactor thread when `fd` is readable (data,
    // end of stream or error). On error the action was dropped unrun.
    Result<std::uint64_t> when_readable(int fd, Action action);
    // The same, also run once `limit` has passed, whichever comes first.
    Result<std::uint64_t> when_readable_within(int fd, std::chrono::nanoseconds limit,
                                               Action action);
    // Removes a waiter that has not fired; its action is dropped unrun. Returns
    // whether there was one. After it returns the descriptor may be closed.
    bool cancel(std::uint64_t id);

    // Waiters not yet fired (tests).
    std::size_t pending() const;

  private:
    struct Waiter {
        Action action;
        int fd = -1;
        UniqueFd timer;
    };

    explicit Reactor(UniqueFd epoll) : epoll_(std::move(epoll)) {}
    Result<std::uint64_t> add(int fd, std::optional<std::chrono::nanoseconds> limit,
                              Action action);
    // Takes the waiter out of the table and out of epoll; the lock is held.
    std::optional<Waiter> take_locked(std::uint64_t id);
    [[noreturn]] void run();

    UniqueFd epoll_;
    mutable std::mutex mutex_;  // "reactor"
    std::unordered_map<std::uint64_t, Waiter> waiters_;
    std::uint64_t next_id_ = 1;
};

}  // namespace pemu::platform
