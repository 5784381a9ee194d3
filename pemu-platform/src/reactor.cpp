/*
 * Runs one-shot callbacks when a descriptor becomes readable or, if a limit was given, when that
 * limit passes. One epoll set is served by one detached thread, and each registration parks a
 * waiter in a map under an id that its epoll events carry. Descriptor event, timer event and
 * cancel all compete to take the waiter out of the map under the mutex; the first one owns it and
 * the others find nothing. Actions run on the reactor thread with the mutex released, so a slow
 * action delays the ones behind it.
 */
#include "pemu/platform/reactor.hpp"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "pemu/platform/thread_class.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::platform {

namespace {

// The low bit of an event's data tells the timer of a waiter from its
// descriptor; the rest is the waiter id.
constexpr std::uint64_t timer_bit = 1;

timespec to_timespec(std::chrono::nanoseconds limit) {
    using namespace std::chrono;
    if (limit <= nanoseconds::zero()) return {0, 1};  // zero would disarm the timer
    const auto secs = duration_cast<seconds>(limit);
    const auto max_secs = static_cast<std::int64_t>(std::numeric_limits<time_t>::max() / 2);
    timespec out{};
    out.tv_sec = static_cast<time_t>(std::min<std::int64_t>(secs.count(), max_secs));
    // The remainder below one second: a limit of 1.5 s gives tv_sec 1 and tv_nsec 500000000.
    out.tv_nsec = static_cast<long>((limit - secs).count());
    if (out.tv_sec == 0 && out.tv_nsec == 0) out.tv_nsec = 1;
    return out;
}

}  // namespace

Reactor* Reactor::shared() {
    // The static runs its initializer once even under concurrent first calls. A null result is
    // kept too, so after a failed start later calls return null and do not try again.
    static Reactor* const instance = []() -> Reactor* {
        const int fd = ::epoll_create1(EPOLL_CLOEXEC);
        if (fd < 0) return nullptr;
        // Never freed: parked actions may still refer to it at exit.
        auto* reactor = new Reactor(UniqueFd(fd));
        try {
            std::thread([reactor] {
                set_current_thread_name("pemu-reactor");
                set_current_thread_class(ThreadClass::user_interactive);
                reactor->run();
            }).detach();
        } catch (...) {
            return nullptr;
        }
        return reactor;
    }();
    return instance;
}

// The descriptor is only borrowed. It must stay open under the same number until the action is
// taken or cancelled, because it is removed from epoll by number.
Result<std::uint64_t> Reactor::when_readable(int fd, Action action) {
    return add(fd, std::nullopt, std::move(action));
}

Result<std::uint64_t> Reactor::when_readable_within(int fd, std::chrono::nanoseconds limit,
                                                    Action action) {
    return add(fd, limit, std::move(action));
}

Result<std::uint64_t> Reactor::add(int fd, std::optional<std::chrono::nanoseconds> limit,
                                   Action action) {
    UniqueFd timer;
    if (limit) {
        timer.reset(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
        if (!timer) return last_os_error();
        itimerspec spec{};
        spec.it_value = to_timespec(*limit);
        if (::timerfd_settime(timer.get(), 0, &spec, nullptr) != 0) return last_os_error();
    }
    // The lock is held from the epoll registration until the waiter is stored. The event may fire
    // at once, and the reactor thread must then block on the mutex; if it found no waiter it would
    // drop the only event a one-shot registration delivers.
    std::lock_guard lock(mutex_);
    const std::uint64_t id = next_id_++;
    epoll_event event{};
    event.events = EPOLLIN | EPOLLONESHOT;
    // Id 5 is stored as 10 for the descriptor and 11 for its timer; shifting right by one gives 5
    // for both.
    event.data.u64 = id << 1;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) return last_os_error();
    if (timer) {
        epoll_event timer_event{};
        timer_event.events = EPOLLIN | EPOLLONESHOT;
        timer_event.data.u64 = (id << 1) | timer_bit;
        if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, timer.get(), &timer_event) != 0) {
            // Saved first, since the clean-up call below may overwrite errno.
            const int error = errno;
            ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
            return os_error(error);
        }
    }
    waiters_.insert_or_assign(id, Waiter{std::move(action), fd, std::move(timer)});
    return id;
}

// The caller must hold mutex_. EPOLLONESHOT only disables a descriptor after its event, so it is
// removed explicitly here; left in the set, it would make the next registration of the same
// descriptor fail with EEXIST.
std::optional<Reactor::Waiter> Reactor::take_locked(std::uint64_t id) {
    auto it = waiters_.find(id);
    if (it == waiters_.end()) return std::nullopt;
    Waiter waiter = std::move(it->second);
    waiters_.erase(it);
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, waiter.fd, nullptr);
    // Closing the timer (when the waiter goes) removes it from epoll too.
    return waiter;
}

// False means the waiter was already taken or never existed. The action may still be running then,
// as this does not wait for it.
bool Reactor::cancel(std::uint64_t id) {
    std::optional<Waiter> waiter;
    {
        std::lock_guard lock(mutex_);
        waiter = take_locked(id);
    }
    // The action is dropped outside the lock: it may own references whose
    // release takes other locks.
    return waiter.has_value();
}

std::size_t Reactor::pending() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
}

void Reactor::run() {
    std::array<epoll_event, 64> events{};
    for (;;) {
        const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), -1);
        if (n < 0) {
            // The pause keeps a lasting epoll_wait failure from turning this loop into a busy
            // spin.
            if (errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        for (int i = 0; i < n; ++i) {
            const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64 >> 1;
            std::optional<Waiter> waiter;
            {
                std::lock_guard lock(mutex_);
                waiter = take_locked(id);
            }
            if (!waiter) continue;  // the other registration fired first, or cancelled
            try {
                // No lock is held here, so an action may itself register or cancel waiters. It is
                // not told whether the descriptor or the timer fired.
                waiter->action();
            } catch (...) {
                // A failed action must not take every other parked lane with it.
            }
        }
    }
}

}  // namespace pemu::platform
