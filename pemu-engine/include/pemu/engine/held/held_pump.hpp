#pragma once

// The pump of a held session. The holder appends every byte of the child's
// output to the session's output log and streams the same bytes, tagged
// with their log offsets, to the daemon. The log is the truth and the
// stream only a fast path into it: whenever the stream is missing, behind,
// ahead or broken, the pump reads the log instead, so it can start or
// resume at any offset (a screen checkpoint, a replay window, or where it
// stopped) and loses no byte.
//
// Replayed output (before the log end found at start) rebuilds the screen
// but is never answered, never notified and never counted as live.
// Exit markers the holder writes into the output end the session; those of
// an earlier child (before the epoch offset) do not.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/checkpoint/screen_checkpoint.hpp"
#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/engine/held/swap_file.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/file_watch.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine {

inline constexpr std::uint64_t replay_budget_floor = 262'144;
inline constexpr std::uint64_t replay_budget_ceiling = 33'554'432;
inline constexpr std::size_t held_run_bytes = 524'288;
// How far past the asked offset a new stream may start and still be kept
// (the gap is read from the log first).
inline constexpr std::uint64_t stream_gap_limit = 262'144;
inline constexpr std::size_t liveness_probe_bytes = 65'536;
inline constexpr std::uint64_t page_out_floor_bytes = 65'536;
inline constexpr std::chrono::seconds park_limit{300};
inline constexpr std::chrono::milliseconds held_coalesce{8};
inline constexpr std::chrono::milliseconds held_evaluate_every{16};
inline constexpr std::chrono::milliseconds echo_window{100};
inline constexpr std::chrono::seconds checkpoint_quiet{1};
inline constexpr std::chrono::seconds checkpoint_due_limit{5};
inline constexpr std::chrono::seconds liveness_polling{2};
inline constexpr std::chrono::seconds liveness_streaming{10};
inline constexpr std::chrono::seconds input_recent{31};

// PEMUTAL_REPLAY_BUDGET_BYTES: unsigned decimal with an optional "+",
// clamped to 256 KiB ..= 32 MiB; anything else is 256 KiB.
std::uint64_t parse_replay_budget(const char* value);
std::uint64_t replay_budget();

// The final screen of a held session whose agent ended.
struct CompletedCapture {
    ScreenCheckpoint screen;
    proto::ExitInfo exit;
};

inline constexpr std::uint8_t echo_publications = 4;

// The echo of typed input that the pump publishes at once: the input's
// instant, whether it erases, and how many publications it may still force.
struct EchoRequest {
    std::chrono::steady_clock::time_point at;
    bool erasing = false;
    std::uint8_t remaining = echo_publications;
};
// Leaves an echo request for input just written to the session.
void request_echo(Shared& shared, std::string_view input);

// Keeps the session's swap file readable (one descriptor, the last record)
// while it lives; none when the session has no swap file.
std::optional<SwapFile::Reading> history_reading(Shared& shared);

// ---------------------------------------------------------------------------
// Screen checkpoints.

struct CheckpointKey {
    std::optional<term::KeyboardSnapshot> keyboard_snapshot;
    std::uint64_t log_offset = 0;
    std::uint64_t content_generation = 0;
    std::uint64_t marker_bytes = 0;
    KeyboardEnhancements keyboard_enhancements = KeyboardEnhancements::unknown;
    std::uint8_t keyboard_flags = 0;
    bool application_cursor_keys = false;
    bool application_keypad = false;
    std::uint8_t mouse_encoding = 0;
    std::uint8_t mouse_tracking = 0;
    bool alt_screen = false;
    bool bracketed_paste = false;
    bool operator==(const CheckpointKey&) const = default;
};

struct CapturedCheckpoint {
    ScreenCheckpoint checkpoint;
    // With a history payload: the encoded rows and their count.
    std::uint64_t history_count = 0;
    std::vector<std::uint8_t> history_payload;
    CheckpointKey key;
};

// Takes "screen" for the whole capture.
CapturedCheckpoint capture_checkpoint_with(Shared& shared, std::uint64_t log_offset,
                                           std::string_view marker_bytes, bool with_history_payload);
// Writes a capture unless it equals `last`; a failed write keeps `last`, so
// the next call tries again. True when a file was written.
bool persist_checkpoint(Shared& shared, const std::string& path, std::uint64_t log_offset,
                        std::string_view marker_bytes, std::optional<CheckpointKey>& last);

// ---------------------------------------------------------------------------
// The output-log watcher: the pump's event queue, woken by writes to the
// log, by the log being replaced, and by the session's pump wake.

class LogWatcher {
  public:
    static std::optional<LogWatcher> create(std::string path);
    // Watches the file at the path again; without a file, no file events.
    void arm();
    bool armed() const { return queue_.watching(); }
    // Takes every queued event without waiting; true when the file was
    // deleted or moved away and the watcher now follows the path again.
    bool drain_events();
    platform::FileWatchQueue& queue() { return queue_; }
    int user_wake_fd() const { return queue_.user_wake_fd(); }

  private:
    LogWatcher(std::string path, platform::FileWatchQueue queue)
        : path_(std::move(path)), queue_(std::move(queue)) {}
    std::string path_;
    platform::FileWatchQueue queue_;
};

// ---------------------------------------------------------------------------
// The pump.

struct HeldPump;

// Prepares the pump (checkpoint, replay window, or the epoch offset of a
// fresh launch) and runs it on the calling thread until the session's
// child ended or `stop` was set.
void pump_held(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient holder,
               std::uint64_t epoch_offset, std::string agent, bool fresh);
// Runs turns until the pump has finished; ends the session's pump latch.
void run_held(std::unique_ptr<HeldPump> pump, bool resumed);
// One turn; the state back when it must be parked, none when finished.
std::unique_ptr<HeldPump> held_turn(std::unique_ptr<HeldPump> pump, bool resumed, bool can_park);

// Whether input (`last_input_at`, Unix seconds, 0 for none) is recent enough
// for the pump to ask for the interactive scheduling class.
bool held_input_recent(std::uint64_t last_input_at, std::uint64_t now_seconds);

// The thread name of a session's pump, cut as the kernel keeps it.
std::string held_thread_name(std::string_view session_id);

// What tests count of held pumps.
struct HeldPumpCounters {
    std::atomic<std::uint64_t> stream_runs{0};
    std::atomic<std::uint64_t> log_runs{0};
    std::atomic<std::uint64_t> stream_opens{0};
    std::atomic<std::uint64_t> checkpoints_written{0};
    std::atomic<std::uint64_t> skipped_bytes{0};
};
HeldPumpCounters& held_pump_counters();

// ---------------------------------------------------------------------------
// Holder launch waits and failures.

// PEMUTAL_HOLDER_LOG_BYTES: a signed decimal; invalid or unset gives 32 MiB,
// anything below 1 MiB gives 1 MiB.
std::int64_t parse_holder_log_capacity(const char* value);
std::int64_t holder_log_capacity();

struct HolderWait {
    enum class Outcome : std::uint8_t { ready, log_advanced, failed };
    Outcome outcome = Outcome::failed;
    std::uint64_t epoch_offset = 0;
    std::optional<HolderStat> stat;
    std::optional<HolderError> error;
};
inline constexpr std::chrono::seconds holder_wait_limit{15};
// Until the holder answers `stat` or its child writes output past the
// fallback epoch offset; "holder did not become ready" after `limit`.
HolderWait wait_for_holder(const HolderClient& holder, const std::string& log_folder,
                           const std::string& session_id, std::uint64_t fallback_epoch,
                           std::chrono::steady_clock::duration limit = holder_wait_limit);
// A stat made from the holder's child record when it names this epoch.
std::optional<HolderStat> child_record_stat(const std::string& child_record_path,
                                            std::uint64_t epoch_offset);
// Records the failure and ends the session with exit code 127.
void mark_launch_failed(Shared& shared, std::string_view stage, const HolderError& error);
// After a failed wait: kills the child tree of a holder that becomes ready
// within `limit`; true when it was stopped.
bool stop_late_holder(Shared& shared, const HolderClient& holder,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(60));
// The same for a launch that has no session (yet): `stop` ends the watch.
bool stop_late_holder(std::string_view session_id, const std::atomic<bool>& stop,
                      const HolderClient& holder,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(60));
// ---------------------------------------------------------------------------
// The pump's PTY facts; the child's `alive` when a stat was taken. Also
// used by the session's input path.
std::optional<bool> sample_held_pty_facts(Shared& shared, const HolderClient& holder,
                                          std::string_view agent);

// The holder error's display text as an I/O error of kind other.
platform::Error holder_io_error(const HolderError& error);

}  // namespace pemu::engine
