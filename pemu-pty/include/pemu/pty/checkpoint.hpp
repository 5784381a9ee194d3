#pragma once

// A background writer of a value that changes often: the producer submits
// each new value without waiting, one worker thread writes, and when values
// come faster than they can be written only the newest is written. The first
// failed write is kept: the worker stops, a byte lands on the writer's
// socket pair so `notify_fd` turns readable for a poll loop, and every later
// call answers that failure.

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::pty {

inline constexpr std::size_t checkpoint_stack_bytes = 131072;

template <class T>
class CheckpointWriter {
  public:
    using WriteStep = std::function<platform::Result<void>(const T&)>;

    // Starts the worker thread with that name (cut to what the system keeps).
    static platform::Result<CheckpointWriter> create(std::string_view thread_name, WriteStep step) {
        auto pair = platform::make_socket_pair();
        if (!pair) return std::unexpected(pair.error());
        auto shared = std::make_shared<State>();
        shared->step = std::move(step);
        shared->worker_end = std::move(pair->second);
        auto thread = platform::SizedThread::start(thread_name, checkpoint_stack_bytes,
                                                   [shared] { run(*shared); });
        if (!thread) return std::unexpected(thread.error());
        CheckpointWriter writer;
        writer.inner_ = std::make_unique<Inner>();
        writer.inner_->state = std::move(shared);
        writer.inner_->notify = std::move(pair->first);
        writer.inner_->thread = std::move(*thread);
        return writer;
    }

    CheckpointWriter(CheckpointWriter&&) noexcept = default;
    CheckpointWriter& operator=(CheckpointWriter&& other) noexcept {
        if (this != &other) {
            close_and_join();
            inner_ = std::move(other.inner_);
        }
        return *this;
    }
    ~CheckpointWriter() { close_and_join(); }

    // Hands the worker the newest value; one not yet written is replaced.
    platform::Result<void> submit(T value) {
        State& s = *inner_->state;
        std::lock_guard lock(s.mutex);
        if (s.error) return std::unexpected(*s.error);
        if (s.closed) {
            return platform::fail(platform::ErrorKind::broken_pipe, "checkpoint writer is closed");
        }
        s.pending = std::move(value);
        s.pending_generation = ++s.submitted;
        s.changed.notify_all();
        return {};
    }

    // Waits until every value submitted before the call has been written.
    platform::Result<void> flush() {
        State& s = *inner_->state;
        std::unique_lock lock(s.mutex);
        const std::uint64_t target = s.submitted;
        s.changed.wait(lock, [&] { return s.error || s.written >= target; });
        if (s.error) return std::unexpected(*s.error);
        return {};
    }

    // Closes the writer to new values and waits for the ones submitted.
    platform::Result<void> finish() {
        {
            State& s = *inner_->state;
            std::lock_guard lock(s.mutex);
            s.closed = true;
            s.changed.notify_all();
        }
        return flush();
    }

    // The stored failure, without waiting.
    platform::Result<void> check() const {
        State& s = *inner_->state;
        std::lock_guard lock(s.mutex);
        if (s.error) return std::unexpected(*s.error);
        return {};
    }

    // Readable once the worker has failed (or ended).
    int notify_fd() const noexcept { return inner_->notify.get(); }

  private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::optional<T> pending;
        std::uint64_t pending_generation = 0;
        std::uint64_t submitted = 0;
        std::uint64_t written = 0;
        bool closed = false;
        std::optional<platform::Error> error;
        WriteStep step;
        platform::UniqueFd worker_end;
    };
    struct Inner {
        std::shared_ptr<State> state;
        platform::UniqueFd notify;
        platform::SizedThread thread;
    };

    CheckpointWriter() = default;

    static void run(State& s) {
        for (;;) {
            std::unique_lock lock(s.mutex);
            s.changed.wait(lock, [&] { return s.pending.has_value() || s.closed; });
            if (!s.pending) break;
            T value = std::move(*s.pending);
            s.pending.reset();
            const std::uint64_t generation = s.pending_generation;
            lock.unlock();
            platform::Result<void> result;
            try {
                result = s.step(value);
            } catch (...) {
                result = platform::fail(platform::ErrorKind::other, "checkpoint worker panicked");
            }
            lock.lock();
            s.written = generation;
            if (!result) {
                s.error = result.error();
                s.pending.reset();
                (void)platform::write_all(s.worker_end.get(), std::string_view("!", 1));
                s.changed.notify_all();
                break;
            }
            s.changed.notify_all();
        }
        std::lock_guard lock(s.mutex);
        s.worker_end.reset();
    }

    void close_and_join() noexcept {
        if (!inner_) return;
        {
            std::lock_guard lock(inner_->state->mutex);
            inner_->state->closed = true;
            inner_->state->changed.notify_all();
        }
        inner_->thread.join();
        inner_.reset();
    }

    std::unique_ptr<Inner> inner_;
};

}  // namespace pemu::pty
