/*
 * Waits on one epoll descriptor for periodic timers and for a wake-up posted through an eventfd,
 * and returns the ids of those that fired. Each source is registered under a slot number: 0 for
 * the wake-up, and the index in the table plus one for a timer. Waiting turns slots back into ids
 * and drains the counters, without which a source would stay ready and be reported again at once.
 */
#include "pemu/platform/event_queue.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

namespace pemu::platform {

namespace {

// Registration data: the index into the queue's table, wake first.
constexpr std::uint64_t wake_slot = 0;

Result<void> watch(int epoll, int fd, std::uint64_t slot) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = slot;
    if (::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event) != 0) return last_os_error();
    return {};
}

// Reading an eventfd or timerfd clears its counter, so several wakes or expirations between two
// waits come out as one id. The descriptors are non-blocking: a counter already at zero ends the
// loop with EAGAIN.
void drain_counter(int fd) {
    std::uint64_t value = 0;
    while (::read(fd, &value, sizeof value) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<EventQueue> EventQueue::create() {
    UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll) return last_os_error();
    UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!wake) return last_os_error();
    if (auto watched = watch(epoll.get(), wake.get(), wake_slot); !watched) {
        return std::unexpected(watched.error());
    }
    return EventQueue(std::move(epoll), std::move(wake));
}

void EventQueue::post_user_wake(int user_wake_fd) noexcept {
    const std::uint64_t one = 1;
    while (::write(user_wake_fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

Result<void> EventQueue::add_timer(std::uint64_t id, std::chrono::nanoseconds period) {
    UniqueFd fd(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
    if (!fd) return last_os_error();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(period);
    itimerspec spec{};
    spec.it_interval.tv_sec = static_cast<time_t>(seconds.count());
    spec.it_interval.tv_nsec = static_cast<long>((period - seconds).count());
    // An all-zero it_value would disarm the timer, so a zero period becomes one nanosecond.
    if (spec.it_interval.tv_sec == 0 && spec.it_interval.tv_nsec == 0) spec.it_interval.tv_nsec = 1;
    spec.it_value = spec.it_interval;
    if (::timerfd_settime(fd.get(), 0, &spec, nullptr) != 0) return last_os_error();
    // The slot is fixed before the timer is stored: the first timer gets slot 1 and lands at index
    // 0. Entries must therefore keep their places in timers_.
    if (auto watched = watch(epoll_.get(), fd.get(), timers_.size() + 1); !watched) {
        return std::unexpected(watched.error());
    }
    timers_.push_back(Timer{id, std::move(fd)});
    return {};
}

Result<std::vector<std::uint64_t>> EventQueue::wait(
    std::optional<std::chrono::milliseconds> timeout) {
    int wait_ms = -1;
    if (timeout) {
        // A negative timeout becomes zero, because epoll_wait takes -1 as a wait without end.
        const auto ms = std::max<std::int64_t>(0, timeout->count());
        wait_ms = static_cast<int>(std::min<std::int64_t>(ms, std::numeric_limits<int>::max()));
    }
    epoll_event events[16];
    int n = 0;
    for (;;) {
        // At most 16 sources are taken per call; the others stay ready for the next one.
        n = ::epoll_wait(epoll_.get(), events, 16, wait_ms);
        if (n >= 0) break;
        if (errno != EINTR) return last_os_error();
    }
    std::vector<std::uint64_t> ids;
    for (int i = 0; i < n; ++i) {
        const std::uint64_t slot = events[i].data.u64;
        if (slot == wake_slot) {
            drain_counter(wake_.get());
            ids.push_back(user_wake_id);
        } else if (slot - 1 < timers_.size()) {
            drain_counter(timers_[slot - 1].fd.get());
            ids.push_back(timers_[slot - 1].id);
        }
    }
    return ids;
}

}  // namespace pemu::platform
