#pragma once

// One output subscriber's bounded queue of numbered output, between the
// session's pump (which offers every chunk) and the subscriber's "output"
// lane (which writes frames to the socket). Contiguous chunks merge into
// frames of up to 256 KiB; a full queue makes the pump wait, so a slow reader
// paces the child instead of losing output.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::engine {

inline constexpr std::size_t max_output_frame = 262'144;
inline constexpr std::size_t subscriber_queue_bytes = 1'048'576;

struct OutputFrame {
    std::uint64_t offset = 0;
    std::string bytes;
};

class FrameQueue {
  public:
    static constexpr std::size_t linger_bytes = 65'536;

    enum class Offer : std::uint8_t { queued, wake_writer, closed, stalled, sent };
    enum class Pop : std::uint8_t { frame, closed, timed_out };

    explicit FrameQueue(std::size_t capacity);

    // Queues a chunk, waiting up to `wait` for room (longer while the writer
    // makes replay progress). `wake_writer`: the caller must start a writer.
    Offer offer(std::uint64_t offset, std::string_view bytes, std::chrono::nanoseconds wait);
    // What `send` did with a lone chunk written on the offering thread.
    enum class Sent : std::uint8_t { all, none, failed };
    // A chunk of at most `lone_bytes` while no writer is at work (the queue
    // is empty and its writer waits for frames or is parked) goes out at
    // once through `send`, under the queue's lock so that no writer starts
    // meanwhile: a lone keystroke's echo waits for no thread. `sent` when it
    // went out (a parked writer stays parked), `closed` when it failed;
    // otherwise as `offer`.
    static constexpr std::size_t lone_bytes = 4'096;
    Offer offer_or_send(std::uint64_t offset, std::string_view bytes, std::chrono::nanoseconds wait,
                        const std::function<Sent(std::uint64_t, std::string_view)>& send);
    // Waits without limit; a frame or closed.
    std::optional<OutputFrame> pop();
    Pop pop_within(std::chrono::nanoseconds wait, OutputFrame& out);
    std::optional<OutputFrame> try_pop();
    // Lets a small batch grow (until more than 64 KiB, the close, or the
    // wait is over), then try_pop.
    std::optional<OutputFrame> linger(std::chrono::nanoseconds wait);
    // No writer from now on, when the queue is empty and open.
    bool park_writer();
    void claim_writer();
    void note_progress();
    // Returns whether the writer was parked (then nobody else ends the link).
    bool close();
    bool is_closed() const;
    bool writer_parked() const;

  private:
    OutputFrame take_front();  // the lock is held and a frame is queued

    mutable std::mutex mutex_;  // "frame queue"
    std::condition_variable changed_;
    std::deque<OutputFrame> frames_;
    std::size_t queued_ = 0;
    std::size_t capacity_;
    std::uint64_t progress_ = 0;
    bool closed_ = false;
    bool writer_parked_ = true;
    bool lingering_ = false;
    bool writer_waiting_ = false;  // in pop or pop_within with nothing to write
};

}  // namespace pemu::engine
