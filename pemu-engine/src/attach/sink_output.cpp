// Client sink queues: bounded, non-blocking, falling behind instead of
// holding up the pump.

#include "pemu/engine/attach/sink_output.hpp"

#include "pemu/engine/attach/preview_mux.hpp"

#include <poll.h>

#include <algorithm>
#include <limits>

#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine {

namespace ss = platform::stream_socket;
using Clock = std::chrono::steady_clock;

std::string_view lag_reason_text(LagReason reason) {
    return reason == LagReason::backlog ? "backlog" : "stalled";
}

SinkOutput::SinkOutput(platform::UniqueFd socket, SinkOptions options, SinkClock clock)
    : socket_(std::move(socket)), options_(options), clock_(std::move(clock)) {
    // A queue that could block would hold up every client of the session.
    if (socket_) (void)platform::poll::set_nonblocking(socket_.get(), true);
    last_progress_ = now();
}

// The descriptor stays the caller's: it is wrapped only to call duplicate(), then released before
// any return, so that the wrapper's destructor does not close it.
platform::Result<SinkOutput> SinkOutput::for_socket(int fd, SinkOptions options, SinkClock clock) {
    platform::UniqueFd borrowed(fd);
    auto copy = borrowed.duplicate();
    borrowed.release();
    if (!copy) return std::unexpected(copy.error());
    if (auto ok = platform::poll::set_nonblocking(copy->get(), true); !ok) {
        return std::unexpected(ok.error());
    }
    return SinkOutput(std::move(*copy), options, std::move(clock));
}

Clock::time_point SinkOutput::now() const { return clock_ ? clock_() : Clock::now(); }

// The limit follows the front frame, so one frame larger than min_byte_limit can still pass: into
// an empty queue, n bytes are checked against at least n + 64. Near the top of size_t the sum
// saturates instead of wrapping to a tiny limit.
std::size_t SinkOutput::byte_limit(std::size_t incoming) const {
    const std::size_t front = frames_.empty() ? incoming : frames_.front()->size();
    const std::size_t with_headroom =
        front > std::numeric_limits<std::size_t>::max() - 64 ? std::numeric_limits<std::size_t>::max()
                                                             : front + 64;
    return std::max(min_byte_limit, with_headroom);
}

void SinkOutput::close_for(LagReason reason) {
    if (!close_reason_) close_reason_ = reason;
    close();
}

// True means the sink stays in use although frames were dropped: a reseedable one only falls
// behind, others are closed for good.
bool SinkOutput::overflow() {
    if (closed_) {
        close();
        return false;
    }
    if (options_.reseedable) {
        fall_behind(LagReason::backlog);
        return true;
    }
    close_for(LagReason::backlog);
    return false;
}

bool SinkOutput::enqueue(SharedFrame frame) {
    // While lagging, new frames are dropped but reported as accepted, so that falling behind does
    // not look like a dead client.
    if (lag_) return true;
    if (!frame) return !closed_;
    if (closed_ || frames_.size() >= max_frames) return overflow();
    const std::size_t size = frame->size();
    const std::size_t total = queued_bytes_ > std::numeric_limits<std::size_t>::max() - size
                                  ? std::numeric_limits<std::size_t>::max()
                                  : queued_bytes_ + size;
    if (total > byte_limit(size)) return overflow();
    // An idle spell must not count as a stall, so the clock restarts when the queue goes from
    // empty to filled.
    if (frames_.empty()) last_progress_ = now();
    frames_.push_back(std::move(frame));
    queued_bytes_ = total;
    return true;
}

void SinkOutput::fall_behind(LagReason reason) {
    // A frame already partly sent must be finished, or the client would read the next frame's
    // bytes as its tail. With 120 of 300 bytes sent and two more frames waiting, that frame alone
    // stays, write_offset_ stays 120 and queued_bytes_ becomes 300, the full size flush() later
    // subtracts.
    if (write_offset_ > 0 && !frames_.empty()) {
        SharedFrame kept = std::move(frames_.front());
        frames_.clear();
        queued_bytes_ = kept->size();
        frames_.push_back(std::move(kept));
    } else {
        frames_.clear();
        queued_bytes_ = 0;
        write_offset_ = 0;
    }
    // The first marker is kept, since flush() measures lag_limit from it.
    if (!lag_) lag_ = LagMarker{now(), reason};
}

void SinkOutput::close() {
    closed_ = true;
    frames_.clear();
    write_offset_ = 0;
    queued_bytes_ = 0;
    if (socket_) (void)ss::shutdown_both(socket_.get());
}

// Sends at most flush_budget bytes and starts no send once flush_time has passed, so one client
// can't keep the caller busy for long. Returns whether the sink is still open, not whether the
// queue is empty.
bool SinkOutput::flush() {
    if (closed_) return false;
    const auto start = now();
    std::size_t budget = flush_budget;
    while (budget > 0 && !frames_.empty()) {
        if (now() - start >= flush_time) break;
        const auto& front = *frames_.front();
        const std::size_t rest = front.size() - write_offset_;
        const std::size_t n = std::min(budget, rest);
        auto sent = ss::send_now(socket_.get(),
                                 std::span<const std::uint8_t>(front.data() + write_offset_, n));
        // An error, or zero bytes taken from a non-empty span, ends the client. An empty frame
        // sends zero bytes too, but has n == 0 and is popped below.
        if (!sent || (*sent && **sent == 0 && n > 0)) {
            close();
            return false;
        }
        if (!*sent) break;  // would block
        write_offset_ += **sent;
        budget -= **sent;
        last_progress_ = now();
        if (write_offset_ == front.size()) {
            queued_bytes_ -= front.size();
            frames_.pop_front();
            write_offset_ = 0;
        }
    }
    const auto t = now();
    if (!frames_.empty() && t - last_progress_ >= stall_after) {
        if (options_.reseedable) {
            fall_behind(LagReason::stalled);
        } else {
            close_for(LagReason::stalled);
        }
    }
    // Age counts from the first fall, so a client that trickles bytes without leaving the lag is
    // closed as well.
    if (!closed_ && lag_ && t - lag_->since >= lag_limit) close_for(lag_->reason);
    return !closed_;
}

void PublicationOutput::close() const {
    if (member_) {
        member_->unavailable(proto::PreviewUnavailable::publisher_unavailable);
        return;
    }
    std::lock_guard lock(queue_->mutex);
    queue_->output.close();
}

// Ids of closed sinks are appended to failed, which is not cleared first. Each queue is locked
// only for its own turn.
FlushOutcome flush_outputs(const SinkOutputs& outputs, std::vector<std::uint64_t>& failed) {
    FlushOutcome outcome;
    for (const auto& [id, output] : outputs) {
        const auto& queue = output.client_queue();
        if (!queue) continue;  // a preview-set member has a writer of its own
        bool open = false;
        {
            std::lock_guard lock(queue->mutex);
            SinkOutput& sink = queue->output;
            open = sink.flush();
            if (open) {
                const bool lagging = sink.lag().has_value();
                outcome.lagging = outcome.lagging || lagging;
                // A lagging sink is left out of pending; it shows up in ready once its kept frame
                // is out and the socket takes more.
                if (!lagging && !sink.empty()) outcome.pending = true;
                if (lagging && sink.empty()) {
                    const int fd = sink.fd();
                    auto ready = ss::poll_ready(std::span<const int>(&fd, 1), POLLOUT,
                                                std::chrono::nanoseconds(0));
                    if (ready && (*ready)[0] == ss::Readiness::ready) {
                        outcome.ready.push_back(queue);
                    }
                }
            }
        }
        if (!open) failed.push_back(id);
    }
    return outcome;
}

// Locks are held only while the descriptors are gathered, not during the wait.
void wait_for_writable(const SinkOutputs& outputs, std::chrono::nanoseconds timeout, int bell_fd) {
    std::vector<ss::PollEntry> entries;
    for (const auto& [id, output] : outputs) {
        if (!output.client_queue()) continue;
        std::lock_guard lock(output.client_queue()->mutex);
        const SinkOutput& sink = output.client_queue()->output;
        if (!sink.closed() && !sink.empty()) entries.push_back({sink.fd(), POLLOUT});
    }
    // With nothing to write there is no wait at all, even if a bell is given.
    if (entries.empty()) return;
    if (bell_fd >= 0) entries.push_back({bell_fd, POLLIN});
    (void)ss::poll_ready(entries, timeout);
}

// True means open and empty, not that every frame was sent: a reseedable sink may have dropped its
// backlog in flush().
bool drain_output(SinkQueue& queue) {
    std::unique_lock lock(queue.mutex);
    if (!queue.output.flush()) return false;
    while (!queue.output.empty()) {
        const int fd = queue.output.fd();
        // Unlocked during the wait so that others can use the queue. The 1 ms limit brings flush()
        // back regularly, whose stall and lag checks can end the loop.
        lock.unlock();
        auto ready = ss::poll_ready(std::span<const int>(&fd, 1), POLLOUT,
                                    std::chrono::milliseconds(1));
        lock.lock();
        if (!ready || (*ready)[0] == ss::Readiness::failed) return false;
        if (!queue.output.flush()) return false;
    }
    return true;
}

bool wait_readable(int fd) {
    auto ready = ss::poll_ready(std::span<const int>(&fd, 1), POLLIN, std::nullopt);
    return ready && (*ready)[0] == ss::Readiness::ready;
}

// The buffer is shared and const, so one encoding can sit in several queues without copies.
platform::Result<SharedFrame> encoded(const proto::Frame& frame) {
    auto bytes = proto::FrameCodec::encode(frame);
    if (!bytes) return std::unexpected(platform::Error::make(platform::ErrorKind::other, bytes.error().display()));
    return std::make_shared<const std::vector<std::uint8_t>>(std::move(*bytes));
}

GridVariant grid_variant_for(bool styles, bool history) {
    if (!styles) return GridVariant::without_styles;
    return history ? GridVariant::full : GridVariant::without_history;
}

proto::GridResult<proto::Frame> grid_frame(const proto::GridUpdate& update, GridVariant variant) {
    switch (variant) {
        case GridVariant::without_styles: return proto::Frame::grid_without_styles(update);
        case GridVariant::without_history: return proto::Frame::grid_without_history(update);
        case GridVariant::full: break;
    }
    return proto::Frame::grid(update);
}

}  // namespace pemu::engine
