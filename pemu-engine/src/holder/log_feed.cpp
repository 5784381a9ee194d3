/*
 * Collects appended bytes in one buffer and hands them to a writer in batches. Pushers and the
 * writer share one mutex and one condition variable: push blocks while the buffer is full, and
 * take sleeps until a batch is large or old enough. After close, push refuses bytes, while take
 * first drains what is left.
 */
#include "pemu/engine/holder/log_feed.hpp"

namespace pemu::engine {

bool LogFeed::push(std::string_view bytes) {
    if (bytes.empty()) return true;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (closed_) return false;
        // The limit is checked before appending, so one push may carry the buffer past
        // max_pending.
        if (pending_.size() < max_pending) break;
        changed_.wait(lock);
    }
    const bool was_empty = pending_.empty();
    if (was_empty) first_pending_ = std::chrono::steady_clock::now();
    pending_.append(bytes);
    // A writing lane comes back for more by itself; wake only a sleeper.
    if ((writer_ == WriterState::waiting && was_empty) ||
        (writer_ == WriterState::lingering && pending_.size() >= batch_threshold)) {
        changed_.notify_all();
    }
    return true;
}

bool LogFeed::take(std::string& buffer) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (pending_.empty()) {
            if (closed_) {
                writer_ = WriterState::writing;
                return false;
            }
            writer_ = WriterState::waiting;
            changed_.wait(lock);
            continue;
        }
        const auto now = std::chrono::steady_clock::now();
        const auto due = first_pending_.value_or(now) + linger;
        if (closed_ || pending_.size() >= batch_threshold || now >= due) break;
        writer_ = WriterState::lingering;
        changed_.wait_until(lock, due);
    }
    writer_ = WriterState::writing;
    first_pending_.reset();
    buffer.swap(pending_);
    // After the swap this holds whatever the caller left in its buffer; uncleared, it would come
    // back as new data.
    pending_.clear();
    lock.unlock();
    changed_.notify_all();
    return true;
}

void LogFeed::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

LogFeed::WriterState LogFeed::writer_state() const {
    std::lock_guard lock(mutex_);
    return writer_;
}

}  // namespace pemu::engine
