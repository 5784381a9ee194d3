#include "pemu/engine/holder/launch_wait.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "pemu/engine/log/output_log.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

constexpr std::string_view holder_log_bytes_variable = "PEMUTAL_HOLDER_LOG_BYTES";
constexpr std::int64_t default_holder_log_bytes = 33'554'432;
constexpr std::int64_t min_holder_log_bytes = 1'048'576;
constexpr std::chrono::microseconds holder_wait_first_pause{200};
constexpr std::chrono::milliseconds holder_wait_max_pause{20};
constexpr std::chrono::milliseconds late_holder_pause{250};
constexpr std::string_view holder_not_ready_text = "holder did not become ready";

using pemu::telemetry::Value;
using steady = std::chrono::steady_clock;

}  // namespace

std::int64_t parse_holder_log_capacity(const char* value) {
    if (value == nullptr) return default_holder_log_bytes;
    std::string_view text(value);
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty()) return default_holder_log_bytes;
    // from_chars takes no sign of its own: digits only, overflow refused.
    std::int64_t magnitude = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
    if (error != std::errc{} || end != text.data() + text.size()) {
        // "-9223372036854775808" overflows as a magnitude but is a valid
        // value; every negative value gives the minimum anyway.
        if (negative && error == std::errc::result_out_of_range &&
            end == text.data() + text.size()) {
            return min_holder_log_bytes;
        }
        return default_holder_log_bytes;
    }
    if (negative || magnitude < min_holder_log_bytes) return min_holder_log_bytes;
    return magnitude;
}

std::int64_t holder_log_capacity() {
    return parse_holder_log_capacity(std::getenv(std::string(holder_log_bytes_variable).c_str()));
}

HolderWait wait_for_holder(const HolderClient& client, const std::string& log_folder,
                           const std::string& session_id, std::uint64_t fallback_epoch,
                           std::chrono::steady_clock::duration limit) {
    const auto deadline = steady::now() + limit;
    std::chrono::microseconds pause = holder_wait_first_pause;
    HolderWait wait;
    for (;;) {
        if (steady::now() >= deadline) {
            wait.outcome = HolderWait::Outcome::failed;
            wait.error = HolderError::launch(std::string(holder_not_ready_text));
            return wait;
        }
        if (auto stat = client.stat()) {
            wait.outcome = HolderWait::Outcome::ready;
            wait.epoch_offset = stat->epoch_offset.value_or(fallback_epoch);
            wait.stat = std::move(*stat);
            return wait;
        }
        auto view = OutputLog::view(log_folder, session_id, OutputLog::daemon_tail_capacity,
                                    OutputLog::daemon_file_capacity, true);
        if (view.open_or_recover()) {
            (void)view.refresh_from_disk();
            if (view.end() > fallback_epoch) {
                wait.outcome = HolderWait::Outcome::log_advanced;
                wait.epoch_offset = fallback_epoch;
                return wait;
            }
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, holder_wait_max_pause);
    }
}

std::optional<HolderStat> child_record_stat(const std::string& child_record_path,
                                            std::uint64_t epoch) {
    auto record = HolderChildRecord::read(child_record_path);
    if (!record || !record->child_identity) return std::nullopt;
    if (record->epoch_offset != epoch) return std::nullopt;
    HolderStat stat;
    stat.epoch_offset = epoch;
    stat.log_offset = epoch;
    stat.child_pid = record->child_pid;
    stat.child_identity = record->child_identity;
    stat.alive = false;
    stat.cols = 0;
    stat.rows = 0;
    return stat;
}

bool stop_late_holder(std::string_view session_id, const std::atomic<bool>& stop,
                      const HolderClient& client, std::chrono::steady_clock::duration limit) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        if (steady::now() >= deadline || stop.load()) return false;
        auto stat = client.stat();
        if (stat && stat->alive) break;
        std::this_thread::sleep_for(late_holder_pause);
    }
    HolderRequest request;
    request.op = HolderOperation::kill_tree;
    const bool stopped = client.request(request).has_value();
    if (pemu::telemetry::is_enabled()) {
        pemu::telemetry::record(
            "session.late_holder_stopped", pemu::telemetry::Level::incident,
            {{"session", pemu::telemetry::id_value(session_id)}, {"stopped", Value::boolean(stopped)}});
    }
    return stopped;
}

platform::Error holder_io_error(const HolderError& error) {
    return platform::Error::make(platform::ErrorKind::other, error.display());
}

}  // namespace pemu::engine
