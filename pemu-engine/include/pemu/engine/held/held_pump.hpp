#pragma once

// The pump of a held session and the routines around a holder that the
// session's launch and input paths share with it: the capacity of a new
// holder's log, waiting until a launched holder answers, the child's facts
// from its child record, a launch that failed, a holder that came up too
// late, the PTY facts sampled through the holder, and holder errors as I/O
// errors. None of them holds a session lock while it waits.
//
// The pump here is a plain one: it follows the output log the holder writes
// from the epoch offset on.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine {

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

// Runs the pump on the calling thread until the session's child ended or
// `stop` was set.
void pump_held(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient holder,
               std::uint64_t epoch_offset, std::string agent, bool fresh);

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
// The pump's PTY facts; the child's `alive` when a stat was taken.
std::optional<bool> sample_held_pty_facts(Shared& shared, const HolderClient& holder,
                                          std::string_view agent);
platform::Error holder_io_error(const HolderError& error);

}  // namespace pemu::engine
