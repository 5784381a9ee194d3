/*
 * Provides what a pump's thread and its owner need to wake and await each other: a wakeup posted
 * to a descriptor, a latch for a held pump, and a thread whose end is awaited. The thread is
 * detached, so PumpThread::join() waits on a shared flag instead of the std::thread itself.
 */
#include "pemu/engine/session/pump_sync.hpp"

#include <thread>
#include <utility>

#include "pemu/platform/event_queue.hpp"

namespace pemu::engine {

void PumpWake::set(int user_wake_fd) {
    // Once a call with a negative value returns, no post to the old descriptor is still under way
    // and later rings do nothing.
    const std::lock_guard lock(mutex_);
    fd_ = user_wake_fd;
}

void PumpWake::ring() {
    // Held while posting, so the pump cannot close the queue in between.
    const std::lock_guard lock(mutex_);
    if (fd_ >= 0) platform::EventQueue::post_user_wake(fd_);
}

void HeldPumpLatch::mark_running() {
    const std::lock_guard lock(mutex_);
    running_ = true;
}

void HeldPumpLatch::end() {
    {
        const std::lock_guard lock(mutex_);
        running_ = false;
    }
    ended_.notify_all();
}

void HeldPumpLatch::wait_ended() {
    std::unique_lock lock(mutex_);
    ended_.wait(lock, [&] { return !running_; });
}

bool HeldPumpLatch::running() {
    const std::lock_guard lock(mutex_);
    return running_;
}

PumpThread::PumpThread(std::move_only_function<void()> body) {
    auto done = std::make_shared<Done>();
    std::thread([done, body = std::move(body)]() mutable {
        {
            // The body's captures end here, before the join is released.
            std::move_only_function<void()> run = std::move(body);
            run();
        }
        {
            const std::lock_guard lock(done->mutex);
            done->done = true;
        }
        done->changed.notify_all();
    }).detach();
    done_ = std::move(done);
}

void PumpThread::join() {
    // A repeated join returns at once, because the first one drops done_.
    if (!done_) return;
    std::unique_lock lock(done_->mutex);
    done_->changed.wait(lock, [&] { return done_->done; });
    lock.unlock();
    done_.reset();
}

}  // namespace pemu::engine
