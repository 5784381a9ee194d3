#pragma once

// One kernel event queue for a thread that sleeps until something happens:
// user wakes that other threads post and periodic timers. Built on epoll with
// an eventfd for the wakes and a timerfd per timer.

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::platform {

class EventQueue {
  public:
    // The identifier of the user wake: the four ASCII bytes "pemu".
    static constexpr std::uint64_t user_wake_id = 0x70656D75;

    static Result<EventQueue> create();

    // The descriptor other threads post user wakes to (`post_user_wake`).
    int user_wake_fd() const { return wake_.get(); }
    // Posts one user wake; a failure is ignored (the queue is gone or full,
    // and either way its owner is awake or about to be).
    static void post_user_wake(int user_wake_fd) noexcept;

    // A timer reported under `id` every `period` from now on.
    Result<void> add_timer(std::uint64_t id, std::chrono::nanoseconds period);

    // The identifiers of what happened, waiting at most `timeout` (forever
    // when none); empty after a timeout. Wakes and timer expiries are
    // consumed: each is reported once however often it fired.
    Result<std::vector<std::uint64_t>> wait(std::optional<std::chrono::milliseconds> timeout);

  private:
    struct Timer {
        std::uint64_t id;
        UniqueFd fd;
    };
    EventQueue(UniqueFd epoll, UniqueFd wake) : epoll_(std::move(epoll)), wake_(std::move(wake)) {}
    UniqueFd epoll_;
    UniqueFd wake_;
    std::vector<Timer> timers_;
};

}  // namespace pemu::platform
