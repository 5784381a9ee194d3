#pragma once

// A held session's output as a resumable stream of frames, each tagged with
// its offset in the session's output log, read in runs: during a burst of
// output the reader waits a little for more frames so the screen is fed in
// fewer, larger pieces; outside a burst it adds no delay.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::engine {

class HolderOutputStream {
  public:
    static constexpr std::size_t reader_bytes = 262'144;
    static constexpr std::size_t max_reply_bytes = 65'536;
    static constexpr std::size_t header_bytes = 12;
    static constexpr std::size_t max_frame_bytes = 1'048'576;
    static constexpr std::chrono::microseconds coalesce_wait{200};
    static constexpr std::chrono::milliseconds coalesce_window{2};
    // Frames are awaited for a run only while it holds this much or more
    // (or a burst is on) and less than the ceiling.
    static constexpr std::size_t coalesce_floor = 4096;
    static constexpr std::size_t coalesce_ceiling = 131'072;

    // An open stream from the reply's start offset, none when the holder
    // offers no output stream (it refused, or has finished), or the error.
    static HolderResult<std::optional<HolderOutputStream>> open(
        const std::string& socket_path, std::optional<std::uint64_t> resume_from);

    // Appends the next frame's payload and answers its offset; none when no
    // frame began within `wait` (zero means: only what is readable now). A
    // frame once begun is read to its end, however long that takes.
    HolderResult<std::optional<std::uint64_t>> read_frame_into(std::chrono::nanoseconds wait,
                                                               std::string& buffer);

    // The buffer (cleared first) with one contiguous run of frames, up to
    // `max_bytes` plus less than one frame; the offset of its first byte.
    HolderResult<std::optional<std::uint64_t>> next_run_into(std::chrono::nanoseconds wait,
                                                             std::size_t max_bytes,
                                                             std::string& buffer);

    // Frees the read buffer when it holds no unread byte (a parked session
    // keeps no touched buffer); the next read takes a fresh one.
    void release_idle_buffer();

    std::uint64_t start_offset() const { return start_offset_; }
    bool resumed() const { return resumed_; }
    // Bytes read from the socket and not yet taken (a frame kept back for
    // the next run included).
    std::size_t buffered() const { return unread() + (held_frame_ ? held_frame_->second.size() : 0); }
    // The connection, for a reader that sleeps in its own event queue.
    int descriptor() const { return fd_.get(); }

    HolderOutputStream(HolderOutputStream&&) noexcept = default;
    HolderOutputStream& operator=(HolderOutputStream&&) noexcept = default;
    ~HolderOutputStream() = default;

  private:
    using Clock = std::chrono::steady_clock;

    explicit HolderOutputStream(platform::UniqueFd fd);
    std::size_t unread() const { return end_ - begin_; }

    // Reads more bytes into the buffer: until the deadline (none when it
    // passes first) or, without one, blocking. 0 is the end of the stream.
    HolderResult<std::optional<std::size_t>> fill(std::optional<Clock::time_point> deadline,
                                                  std::string_view failure_prefix);
    // Copies `count` bytes of a begun frame out of the buffer and the socket.
    HolderResult<void> read_begun(char* out, std::size_t count, std::string_view eof_message,
                                  HolderError::Mark eof_mark);
    HolderResult<std::optional<std::uint64_t>> read_frame(std::chrono::nanoseconds wait,
                                                          std::string& buffer);

    platform::UniqueFd fd_;
    std::unique_ptr<char[]> data_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::uint64_t start_offset_ = 0;
    bool resumed_ = false;
    std::optional<Clock::time_point> last_run_;
    // A frame read that did not follow on from its run: the next run's first.
    std::optional<std::pair<std::uint64_t, std::string>> held_frame_;
    // A frame that failed part way leaves the stream out of step with its
    // frames; every later read reports the same error.
    std::optional<HolderError> broken_;
};

}  // namespace pemu::engine
