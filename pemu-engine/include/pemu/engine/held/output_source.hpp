#pragma once

// Where a held pump's output comes from, by log offset. The holder's output
// stream is the fast path: it is used while it is open and in step with the
// offset the pump asks for. Everything else (before the stream's start,
// after a break, once the holder declines streams) is read from the output
// log. The log watcher beside them wakes the pump when either has more.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/held/log_watcher.hpp"
#include "pemu/engine/holder/output_stream.hpp"

namespace pemu::engine {

struct Shared;

inline constexpr std::size_t held_run_bytes = 524'288;
// How far past the asked offset a new stream may start and still be kept
// (the gap is read from the log first).
inline constexpr std::uint64_t stream_gap_limit = 262'144;

class OutputSource {
  public:
    struct Run {
        std::uint64_t offset = 0;
        std::string_view bytes;
        bool from_log = false;
    };
    struct StreamRead {
        enum class Outcome : std::uint8_t { run, nothing, broken, out_of_step };
        Outcome outcome = Outcome::nothing;
        Run run;
    };

    explicit OutputSource(std::string socket_path) : socket_path_(std::move(socket_path)) {}

    void watch(std::optional<LogWatcher> watcher) { watcher_ = std::move(watcher); }
    bool watched() const { return watcher_.has_value(); }
    // The descriptor other threads ring to wake the pump; none without a
    // watcher.
    std::optional<int> wake_fd() const;
    // The watcher queue's own descriptor: readable when the stream or the
    // log has more or the pump wake was rung (once `ready_to_park` holds).
    std::optional<int> wake_descriptor() const;

    // Opens the stream from `next` when one is wanted: the first time, and
    // again after `retry` asked for it.
    void open_if_due(std::uint64_t next);
    // After a quiet pass without a stream: try it again.
    void retry();
    bool has_stream() const { return stream_.has_value(); }
    // The stream has the byte at `next`; earlier bytes come from the log.
    bool streams(std::uint64_t next) const { return stream_ && next >= stream_start_; }
    // The open stream holds nothing read and not taken.
    bool stream_drained() const { return stream_ && stream_->buffered() == 0; }

    // At most one run from the log at `next`; none when it has nothing more.
    std::optional<Run> read_log(Shared& shared, std::uint64_t next);
    // One run from the stream, waiting at most `wait` for it; a broken
    // stream or one out of step with `next` is closed. A ring of the pump
    // wake ends the wait early (with nothing); when it announced typed input
    // whose echo is still due, the stream is watched for it first
    // (`echo_watch_until`).
    StreamRead read_stream(Shared& shared, std::chrono::steady_clock::duration wait,
                           std::uint64_t next);

    // When typed input's echo is due and was not watched for yet
    // (`echo_watch_until`), looks at the stream awake until it is readable or
    // the watch ends; false when no echo was due. A pump that took its wake
    // in another wait calls it before the pass that would otherwise come
    // between the input and its echo.
    bool watch_for_echo(Shared& shared);
    // Sleeps until the stream or the log has something, at most `limit`.
    void wait_for_stream_or_log(Shared& shared, std::chrono::milliseconds limit);
    // Sleeps on the log alone, at most `limit`.
    void wait_for_log(Shared& shared, std::chrono::milliseconds limit);
    // Takes pending watcher events without sleeping, and the stream's
    // registration of a park with them.
    void drain_events(Shared& shared);
    // Puts the stream's socket into the watcher queue (one-shot) beside the
    // log and the pump wake, so that the queue's descriptor alone tells when
    // the pump has work; false when that cannot be done.
    bool ready_to_park();

    // The pump went idle: no read buffer is kept.
    void release_idle_buffers();
    // The pump ended: the stream, the run buffer and the watcher go.
    void release();

  private:
    enum class StreamWait : std::uint8_t { readable, woken, quiet, unusable };
    // Waits on the stream and the pump wake together, at most `wait`.
    StreamWait wait_for_stream_or_wake(std::chrono::steady_clock::duration wait);
    void close_stream();
    // A deleted or renamed log is followed to its new file.
    void follow_replaced_log(Shared& shared);

    std::string socket_path_;
    std::optional<LogWatcher> watcher_;
    std::optional<HolderOutputStream> stream_;
    std::uint64_t stream_start_ = 0;
    std::string run_;
    bool may_open_ = true;
    bool reopen_ = false;
    bool first_open_ = true;
    // The typed input whose echo was last awaited: each is awaited once.
    std::optional<std::chrono::steady_clock::time_point> awaited_echo_;
};

// A typed character's echo comes back from the holder within a few hundred
// microseconds. Sleeping until then costs a wake-up of a processor that went
// idle meanwhile, as long again on some machines; the pump woken by the
// input watches the stream awake instead, for at most `echo_watch` after the
// input, letting any other runnable thread go first on each look.
inline constexpr std::chrono::microseconds echo_watch{1000};
// Until when the pump watches for the echo of typed input: there is input
// whose echo nothing answered yet, younger than `echo_watch`, that was not
// already watched for (`awaited`, updated); none otherwise.
std::optional<std::chrono::steady_clock::time_point> echo_watch_until(
    Shared& shared, std::chrono::steady_clock::time_point now,
    std::optional<std::chrono::steady_clock::time_point>& awaited);

}  // namespace pemu::engine
