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

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/session/shared.hpp"

namespace pemu::engine {

inline constexpr std::uint64_t replay_budget_floor = 262'144;
inline constexpr std::uint64_t replay_budget_ceiling = 33'554'432;
inline constexpr std::size_t liveness_probe_bytes = 65'536;
inline constexpr std::uint64_t page_out_floor_bytes = 65'536;
inline constexpr std::chrono::seconds park_limit{300};
inline constexpr std::chrono::seconds input_recent{31};

// PEMUTAL_REPLAY_BUDGET_BYTES: unsigned decimal with an optional "+",
// clamped to 256 KiB ..= 32 MiB; anything else is 256 KiB.
std::uint64_t parse_replay_budget(const char* value);
std::uint64_t replay_budget();

// The pump's whole state; it travels between threads in one piece.
class HeldPump;
struct HeldPumpDelete {
    void operator()(HeldPump* pump) const noexcept;
};
using HeldPumpPtr = std::unique_ptr<HeldPump, HeldPumpDelete>;

// Prepares the pump (checkpoint, replay window, or the epoch offset of a
// fresh launch) and runs it on the calling thread until the session's
// child ended, `stop` was set, or the pump went idle and was parked.
void pump_held(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient holder,
               std::uint64_t epoch_offset, std::string agent, bool fresh);
// Runs turns until the pump has finished (the session's pump latch ends) or
// has been parked (the latch stays running; the reactor holds the state).
// A resumed pump's first pass takes what is there without sleeping.
void run_held(HeldPumpPtr pump, bool resumed);
// One turn; the state back when it must be parked, none when finished.
HeldPumpPtr held_turn(HeldPumpPtr pump, bool resumed, bool can_park);

// What parking reads of a pump: the descriptor that turns readable when
// anything happens to the session (its watcher's queue), how long it may
// sleep at most, and whose it is.
std::optional<int> held_wake_descriptor(const HeldPump& pump);
std::chrono::nanoseconds held_park_time(const HeldPump& pump);
const std::string& held_session_id(const HeldPump& pump);
// Ends a pump that can run no more, without recording an exit: its
// resources go and the session's pump latch ends, so a release waiting for
// it goes on.
void abandon_held(HeldPumpPtr pump);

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
    std::atomic<std::uint64_t> parks{0};
    std::atomic<std::uint64_t> resumes{0};
};
HeldPumpCounters& held_pump_counters();

}  // namespace pemu::engine
