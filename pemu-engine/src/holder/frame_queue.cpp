#include "pemu/engine/holder/frame_queue.hpp"

#include <algorithm>

namespace pemu::engine {

FrameQueue::FrameQueue(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {}

FrameQueue::Offer FrameQueue::offer(std::uint64_t offset, std::string_view bytes,
                                    std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    if (closed_) return Offer::closed;
    if (queued_ >= capacity_) {
        auto deadline = std::chrono::steady_clock::now() + wait;
        std::uint64_t seen = progress_;
        for (;;) {
            if (closed_) return Offer::closed;
            if (queued_ < capacity_) break;
            if (std::chrono::steady_clock::now() >= deadline) {
                // A writer replaying from the log is busy, not stuck.
                if (progress_ == seen) return Offer::stalled;
                seen = progress_;
                deadline = std::chrono::steady_clock::now() + wait;
            }
            changed_.wait_until(lock, deadline);
        }
    }
    const bool was_empty = frames_.empty();
    const std::size_t before = queued_;
    queued_ += bytes.size();
    if (!frames_.empty() && frames_.back().offset + frames_.back().bytes.size() == offset &&
        frames_.back().bytes.size() + bytes.size() <= max_output_frame) {
        frames_.back().bytes.append(bytes);
    } else {
        frames_.push_back({offset, std::string(bytes)});
    }
    const Offer result = writer_parked_ ? Offer::wake_writer : Offer::queued;
    writer_parked_ = false;
    const bool wake = lingering_ ? (before < linger_bytes && queued_ >= linger_bytes) : was_empty;
    lock.unlock();
    if (wake) changed_.notify_all();
    return result;
}

FrameQueue::Offer FrameQueue::offer_or_send(std::uint64_t offset, std::string_view bytes,
                                            std::chrono::nanoseconds wait,
                                            const std::function<Sent(std::uint64_t, std::string_view)>& send) {
    if (bytes.size() <= lone_bytes) {
        std::unique_lock lock(mutex_);
        if (closed_) return Offer::closed;
        if (frames_.empty() && (writer_parked_ || writer_waiting_)) {
            switch (send(offset, bytes)) {
                case Sent::all: return Offer::sent;
                case Sent::failed: return Offer::closed;
                case Sent::none: break;  // the socket is full: the writer waits for room
            }
        }
    }
    return offer(offset, bytes, wait);
}

OutputFrame FrameQueue::take_front() {
    OutputFrame frame = std::move(frames_.front());
    frames_.pop_front();
    const bool was_full = queued_ >= capacity_;
    queued_ -= frame.bytes.size();
    if (was_full) changed_.notify_all();
    return frame;
}

std::optional<OutputFrame> FrameQueue::pop() {
    std::unique_lock lock(mutex_);
    writer_waiting_ = true;
    changed_.wait(lock, [&] { return !frames_.empty() || closed_; });
    writer_waiting_ = false;
    if (frames_.empty()) return std::nullopt;
    return take_front();
}

FrameQueue::Pop FrameQueue::pop_within(std::chrono::nanoseconds wait, OutputFrame& out) {
    std::unique_lock lock(mutex_);
    writer_waiting_ = true;
    const bool woken = changed_.wait_for(lock, wait, [&] { return !frames_.empty() || closed_; });
    writer_waiting_ = false;
    if (!woken) return Pop::timed_out;
    if (frames_.empty()) return Pop::closed;
    out = take_front();
    return Pop::frame;
}

std::optional<OutputFrame> FrameQueue::try_pop() {
    std::lock_guard lock(mutex_);
    if (frames_.empty()) return std::nullopt;
    return take_front();
}

std::optional<OutputFrame> FrameQueue::linger(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    if (frames_.empty() && !closed_) {
        lingering_ = true;
        changed_.wait_for(lock, wait, [&] { return closed_ || queued_ >= linger_bytes; });
        lingering_ = false;
    }
    if (frames_.empty()) return std::nullopt;
    return take_front();
}

bool FrameQueue::park_writer() {
    std::lock_guard lock(mutex_);
    if (!frames_.empty() || closed_) return false;
    writer_parked_ = true;
    return true;
}

void FrameQueue::claim_writer() {
    std::lock_guard lock(mutex_);
    writer_parked_ = false;
}

void FrameQueue::note_progress() {
    {
        std::lock_guard lock(mutex_);
        ++progress_;
    }
}

bool FrameQueue::close() {
    bool was_parked = false;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        was_parked = writer_parked_;
        writer_parked_ = false;
    }
    changed_.notify_all();
    return was_parked;
}

bool FrameQueue::is_closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
}

bool FrameQueue::writer_parked() const {
    std::lock_guard lock(mutex_);
    return writer_parked_;
}

}  // namespace pemu::engine
