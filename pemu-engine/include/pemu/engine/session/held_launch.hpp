#pragma once

// The session's routines around a freshly launched holder: how large its
// output log may grow, waiting until it answers, the child's facts from its
// child record when it is slow, recording a launch that failed, stopping a
// holder that came up after the session gave up on it, and holder errors as
// I/O errors. None of them holds a session lock while it waits.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine {

inline constexpr std::string_view holder_log_bytes_variable = "PEMUTAL_HOLDER_LOG_BYTES";
inline constexpr std::int64_t default_holder_log_bytes = 33'554'432;
inline constexpr std::int64_t min_holder_log_bytes = 1'048'576;
inline constexpr std::chrono::seconds holder_wait_limit{15};
inline constexpr std::chrono::microseconds holder_wait_first_pause{200};
inline constexpr std::chrono::milliseconds holder_wait_max_pause{20};
inline constexpr std::chrono::seconds late_holder_limit{60};
inline constexpr std::chrono::milliseconds late_holder_pause{250};
inline constexpr std::string_view holder_not_ready_text = "holder did not become ready";
inline constexpr std::int32_t launch_failed_exit_code = 127;

// The capacity of a new holder's output log, from PEMUTAL_HOLDER_LOG_BYTES.
std::int64_t holder_log_capacity();
// The same rule on a value (unset: none).
std::int64_t parse_holder_log_capacity(const char* value);

// The holder answered: the epoch offset and its stat.
struct HolderReady {
    std::uint64_t epoch_offset = 0;
    HolderStat stat;
};
// The holder does not answer yet, but its child already writes output.
struct HolderLogAdvanced {
    std::uint64_t epoch_offset = 0;
};
using HolderWaitOutcome = std::variant<HolderReady, HolderLogAdvanced, HolderError>;

// Up to `limit` (15 s), polling the holder's stat with a back-off from
// 0.2 ms to 20 ms; the log growing past `fallback_epoch` is a sign of life.
HolderWaitOutcome wait_for_holder(const HolderClient& client, std::string_view log_folder,
                                  std::string_view log_name, std::uint64_t fallback_epoch,
                                  std::chrono::milliseconds limit = holder_wait_limit);

// A stat made from the holder's child record when it belongs to `epoch`.
std::optional<HolderStat> child_record_stat(const HolderPaths& paths, std::uint64_t epoch);

// Records the failure ("holder_launch" or "holder_wait") and ends the
// session with exit code 127.
void mark_launch_failed(Shared& shared, std::string_view stage, const HolderError& error);

// After a failed wait: a holder whose child comes up alive within `limit`
// has its process tree killed. Returns early once the session was stopped.
void stop_late_holder(Shared& shared, const HolderClient& client,
                      std::chrono::milliseconds limit = late_holder_limit);

// The holder error's display text as an I/O error of kind other.
platform::Error holder_io_error(const HolderError& error);

// The child of a holder as a launch or an adoption finds it: the given stat,
// else a fresh stat of the same epoch, else the child record of that epoch.
// Its pid goes into the shared record and its identity is recorded once.
void record_holder_child(Shared& shared, const HolderClient& client, const HolderPaths& paths,
                         std::uint64_t epoch, std::optional<HolderStat> known);

}  // namespace pemu::engine
