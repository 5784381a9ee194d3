#pragma once

// What a held launch does around a freshly started holder: size its output
// log, wait until it answers (or its child already writes), learn the
// child from the holder's child record when it is slow to answer, record a
// launch that failed, and stop a holder that becomes ready after the session
// gave up on it.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/holder/client.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/error.hpp"

namespace pemu::engine {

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
// After a failed wait: kills the child tree of a holder that becomes ready
// within `limit`, unless `stop` is set first; true when it was stopped.
bool stop_late_holder(std::string_view session_id, const std::atomic<bool>& stop,
                      const HolderClient& holder,
                      std::chrono::steady_clock::duration limit = std::chrono::seconds(60));

// The holder error's display text as an I/O error of kind other.
platform::Error holder_io_error(const HolderError& error);

}  // namespace pemu::engine
