#include "pemu/engine/pr_monitor/wake.hpp"

#include <utility>

namespace pemu::engine::pr_monitor {

PrMonitorWake::PrMonitorWake() : inner_(std::make_shared<Inner>()) {}

void PrMonitorWake::wake_session(const std::string& id) {
    {
        std::lock_guard lock(inner_->mutex);
        inner_->pending.sessions.insert(id);
    }
    inner_->changed.notify_one();
}

void PrMonitorWake::set_foreground_active(bool active) {
    inner_->foreground.exchange(active);
    {
        std::lock_guard lock(inner_->mutex);
        inner_->pending.foreground_changed = true;
        // A later report of the background does not undo the coming to front:
        // the monitor still owes the attached sessions a poll.
        if (active) inner_->pending.became_foreground = true;
    }
    inner_->changed.notify_one();
}

bool PrMonitorWake::foreground_active() const { return inner_->foreground.load(); }

PendingWake PrMonitorWake::wait(std::chrono::steady_clock::duration timeout,
                                const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    constexpr Clock::duration step = std::chrono::seconds(1);
    if (timeout <= Clock::duration::zero()) return {};
    const Clock::time_point deadline = Clock::now() + timeout;
    std::unique_lock lock(inner_->mutex);
    for (;;) {
        if (!inner_->pending.empty() || stop.load()) return std::exchange(inner_->pending, {});
        const Clock::duration left = deadline - Clock::now();
        if (left <= Clock::duration::zero()) return {};
        const Clock::duration slice = left < step ? left : step;
        if (inner_->changed.wait_for(lock, slice) == std::cv_status::timeout && left <= step) {
            // The deadline is reached; a report that came in just now stays
            // pending for the next wait.
            return {};
        }
    }
}

}  // namespace pemu::engine::pr_monitor
