#pragma once

// The attach area: every client that watches a session (a window, a
// preview, a completed-run view) has its own bounded queue of encoded
// frames, written by non-blocking sends. A client that cannot keep up is
// never waited for: it falls behind, its backlog is freed, and it is
// reseeded with a complete screen once its socket takes data again.
//
// Locks: each queue is behind its own mutex ("sink queue"), taken after the
// registry and the hub's map lock and never together with another queue.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/wire/frames.hpp"

namespace pemu::engine {

// One complete encoded frame, shared by every queue it is delivered to.
using SharedFrame = std::shared_ptr<const std::vector<std::uint8_t>>;

using SinkClock = std::function<std::chrono::steady_clock::time_point()>;

enum class LagReason : std::uint8_t { backlog, stalled };
// "backlog" or "stalled".
std::string_view lag_reason_text(LagReason reason);

struct LagMarker {
    std::chrono::steady_clock::time_point since;
    LagReason reason = LagReason::backlog;
};

// What the client takes and how its queue behaves.
struct SinkOptions {
    bool enhanced_keyboard = false;
    bool styles = false;
    bool history = false;  // only together with styles
    bool preview = false;
    // Live attach and preview connections may fall behind and be reseeded;
    // completed-run views are written once and have no pump to reseed them.
    bool reseedable = true;
};

class SinkOutput {
  public:
    static constexpr std::size_t max_frames = 64;
    static constexpr std::size_t min_byte_limit = 1 << 20;
    static constexpr std::size_t flush_budget = 262'144;
    static constexpr std::chrono::milliseconds flush_time{1};
    static constexpr std::chrono::seconds stall_after{2};
    static constexpr std::chrono::seconds lag_limit{30};

    // Takes `socket` (made non-blocking here); the clock defaults to the
    // steady clock.
    SinkOutput(platform::UniqueFd socket, SinkOptions options, SinkClock clock = {});
    // A queue writing to a non-blocking duplicate of `fd`.
    static platform::Result<SinkOutput> for_socket(int fd, SinkOptions options,
                                                   SinkClock clock = {});

    // False once the sink is closed; a frame offered while it lags is
    // dropped (it will get a complete screen at its reseed) and answers true.
    bool enqueue(SharedFrame frame);
    // Writes what the socket takes now, at most flush_budget bytes for about
    // flush_time; applies the stall and lag limits. False once closed.
    bool flush();
    // Drops the backlog but a partly written front frame, so the client's
    // byte stream stays framed; the first reason and time are kept.
    void fall_behind(LagReason reason);
    // Closes, drops everything and shuts the socket down; the close reason
    // stays as it is.
    void close();
    // The lag marker, taken away: the caller reseeds the sink now.
    std::optional<LagMarker> take_lag_marker() { return std::exchange(lag_, std::nullopt); }

    bool closed() const { return closed_; }
    bool empty() const { return frames_.empty(); }
    std::size_t queued_frames() const { return frames_.size(); }
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t write_offset() const { return write_offset_; }
    const std::optional<LagMarker>& lag() const { return lag_; }
    std::optional<LagReason> close_reason() const { return close_reason_; }
    const SinkOptions& options() const { return options_; }
    int fd() const { return socket_.get(); }

  private:
    std::chrono::steady_clock::time_point now() const;
    std::size_t byte_limit(std::size_t incoming) const;
    // An overflow: reseedable sinks fall behind, the others close.
    bool overflow();
    void close_for(LagReason reason);

    platform::UniqueFd socket_;
    SinkOptions options_;
    SinkClock clock_;
    std::deque<SharedFrame> frames_;
    std::size_t write_offset_ = 0;
    std::size_t queued_bytes_ = 0;
    std::chrono::steady_clock::time_point last_progress_{};
    std::optional<LagMarker> lag_;
    std::optional<LagReason> close_reason_;
    bool closed_ = false;
};

// A queue with its lock, shared by the client's connection thread and the
// session's pump.
struct SinkQueue {
    explicit SinkQueue(SinkOutput out) : output(std::move(out)) {}
    std::mutex mutex;  // "sink queue"
    SinkOutput output;
};

namespace preview_mux {
class MuxSink;
}

// What the hub publishes on: a client's own queue, or a member of a preview
// set, whose connection has a queue and a writer of its own. Copies share
// the queue or the member.
class PublicationOutput {
  public:
    explicit PublicationOutput(std::shared_ptr<SinkQueue> queue) : queue_(std::move(queue)) {}
    static PublicationOutput client(SinkOutput output) {
        return PublicationOutput(std::make_shared<SinkQueue>(std::move(output)));
    }
    static PublicationOutput member(std::shared_ptr<preview_mux::MuxSink> sink) {
        PublicationOutput out(nullptr);
        out.member_ = std::move(sink);
        return out;
    }
    // Null for a preview-set member.
    const std::shared_ptr<SinkQueue>& client_queue() const { return queue_; }
    // Null for a client queue.
    const std::shared_ptr<preview_mux::MuxSink>& mux_member() const { return member_; }
    // Closes the queue under its lock; a member still wanted is told that
    // its publisher dropped it.
    void close() const;

  private:
    std::shared_ptr<SinkQueue> queue_;
    std::shared_ptr<preview_mux::MuxSink> member_;
};

// The result of one flush pass over a session's outputs.
struct FlushOutcome {
    bool pending = false;  // a sink that is not lagging still has queued frames
    bool lagging = false;  // some sink is lagging
    // Lagging, open, empty and writable now: ready for a reseed.
    std::vector<std::shared_ptr<SinkQueue>> ready;
};

using SinkOutputs = std::vector<std::pair<std::uint64_t, PublicationOutput>>;

// Flushes each output in turn under its own lock; the ids of the sinks whose
// queue closed are returned for the caller to deregister (after every queue
// lock is released).
FlushOutcome flush_outputs(const SinkOutputs& outputs, std::vector<std::uint64_t>& failed);

// Polls the open, non-empty queues for writability together, for at most
// `timeout`; interrupted polls go on until the deadline. With a `bell_fd`
// (a `platform::Bell`), its ring ends the wait too. Returns at once when no
// queue waits for its socket.
void wait_for_writable(const SinkOutputs& outputs, std::chrono::nanoseconds timeout,
                       int bell_fd = -1);

// Writes the whole queue before returning (where no pump writes it); false
// when the socket fails or the sink closes.
bool drain_output(SinkQueue& queue);

// Blocks until `fd` is readable; false when it is not open or the poll fails.
bool wait_readable(int fd);

// The frame's bytes in a shared buffer; a codec error becomes an I/O error
// with its text.
platform::Result<SharedFrame> encoded(const proto::Frame& frame);

// Which grid frame a client takes.
enum class GridVariant : std::uint8_t { without_styles = 0, without_history = 1, full = 2 };
GridVariant grid_variant_for(bool styles, bool history);
proto::GridResult<proto::Frame> grid_frame(const proto::GridUpdate& update, GridVariant variant);

}  // namespace pemu::engine
