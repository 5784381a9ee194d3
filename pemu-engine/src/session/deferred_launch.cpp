/*
 * Collects input and a proposed terminal size until the program is launched, with its state
 * guarded by one mutex. The launching side calls wait_for_launch_size(), then finish_launch(),
 * then mark_started(). Launch and cancel exclude each other: whichever takes the lock first makes
 * the other one fail.
 */
#include "pemu/engine/session/deferred_launch.hpp"

namespace pemu::engine {

bool DeferredLaunch::queue_input(std::string_view bytes) {
    const std::lock_guard lock(mutex_);
    if (launched_) return false;
    queued_.append(bytes);
    return true;
}

bool DeferredLaunch::propose_size(std::uint16_t cols, std::uint16_t rows) {
    {
        const std::lock_guard lock(mutex_);
        if (launched_) return false;
        proposed_ = TerminalSize{cols, rows};
        // Moving the deadline to now ends the wait at once.
        deadline_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
    return true;
}

std::optional<TerminalSize> DeferredLaunch::wait_for_launch_size(std::uint16_t default_cols,
                                                                 std::uint16_t default_rows) {
    std::unique_lock lock(mutex_);
    // Loops because a condition variable can wake without cause; cancellation is checked before
    // the deadline, so it wins.
    for (;;) {
        if (cancelled_) return std::nullopt;
        if (std::chrono::steady_clock::now() >= deadline_) break;
        changed_.wait_until(lock, deadline_);
    }
    return proposed_.value_or(TerminalSize{default_cols, default_rows});
}

std::optional<DeferredLaunch::Launched> DeferredLaunch::finish_launch(std::uint16_t cols,
                                                                      std::uint16_t rows) {
    const std::lock_guard lock(mutex_);
    if (cancelled_) return std::nullopt;
    launched_ = true;
    Launched out;
    out.queued_input = std::move(queued_);
    queued_.clear();
    out.proposed = proposed_;
    // Catches a size proposed after the wait ended: launched at 80x24 with 100x30 proposed gives
    // true.
    out.resize_needed = proposed_ && (proposed_->cols != cols || proposed_->rows != rows);
    return out;
}

bool DeferredLaunch::cancel() {
    {
        const std::lock_guard lock(mutex_);
        if (launched_) return false;
        cancelled_ = true;
    }
    changed_.notify_all();
    return true;
}

void DeferredLaunch::when_started(std::function<void()> started) {
    {
        const std::lock_guard lock(mutex_);
        if (!started_) {
            on_started_ = std::move(started);
            return;
        }
    }
    // Called without the lock, so the callback may use this object again.
    if (started) started();
}

bool DeferredLaunch::started() {
    const std::lock_guard lock(mutex_);
    return started_;
}

void DeferredLaunch::mark_started() {
    std::function<void()> started;
    {
        const std::lock_guard lock(mutex_);
        started_ = true;
        // Swapping empties the member, so a second call does not run the callback again.
        started.swap(on_started_);
    }
    if (started) started();
}

}  // namespace pemu::engine
