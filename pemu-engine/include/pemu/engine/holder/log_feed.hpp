#pragma once

// The hand-over between a held session's pump and its "log" lane: the pump
// pushes every chunk, the log lane takes them in batches (up to 64 KiB, or
// whatever arrived within 4 ms of the oldest pending byte), so that a slow
// disk never slows the terminal down until 4 MiB are waiting.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace pemu::engine {

class LogFeed {
  public:
    static constexpr std::size_t batch_threshold = 65'536;
    static constexpr std::size_t max_pending = 4'194'304;
    static constexpr std::chrono::milliseconds linger{4};

    enum class WriterState : std::uint8_t { waiting, lingering, writing };

    // Queues bytes; false when the feed is closed (the caller writes them
    // itself). Blocks while `max_pending` bytes are already waiting.
    bool push(std::string_view bytes);
    // Waits for a batch and swaps it into `buffer`; false once closed and empty.
    bool take(std::string& buffer);
    // No more input; the log lane still gets what is pending.
    void close();

    WriterState writer_state() const;

  private:
    mutable std::mutex mutex_;  // "log feed"
    std::condition_variable changed_;
    std::string pending_;
    std::optional<std::chrono::steady_clock::time_point> first_pending_;
    bool closed_ = false;
    WriterState writer_ = WriterState::writing;
};

}  // namespace pemu::engine
