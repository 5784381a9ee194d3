/*
 * Supports starting a program through a holder. wait_for_holder polls until the holder answers,
 * its log has grown or time runs out; record_holder_child stores the child's pid and identity in
 * the shared state. For a failed launch, mark_launch_failed ends the session as though the program
 * had exited, and stop_late_holder kills the process tree of a holder that comes up within its
 * limit.
 */
#include "pemu/engine/session/held_launch.hpp"

#include <charconv>
#include <cstdlib>
#include <thread>

#include "pemu/engine/log/output_log.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using telemetry::Value;
using steady = std::chrono::steady_clock;

Value id_value(std::string_view text) { return Value::text(telemetry::value::id(text)); }

// The stat of a holder, when it belongs to the expected epoch.
bool of_epoch(const HolderStat& stat, std::uint64_t epoch) {
    return stat.epoch_offset && *stat.epoch_offset == epoch;
}

}  // namespace

// Unset, empty, a lone sign or text that is not wholly a number, such as "12k", gives the default;
// a negative number or one under the minimum gives the minimum.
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

// The deadline is checked before each try, so a limit of zero fails without asking the holder. A
// stat without an epoch is taken to be of fallback_epoch.
HolderWaitOutcome wait_for_holder(const HolderClient& client, std::string_view log_folder,
                                  std::string_view log_name, std::uint64_t fallback_epoch,
                                  std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    std::chrono::microseconds pause = holder_wait_first_pause;
    for (;;) {
        if (steady::now() >= deadline) return HolderError::launch(std::string(holder_not_ready_text));
        if (auto stat = client.stat()) {
            const std::uint64_t epoch = stat->epoch_offset.value_or(fallback_epoch);
            return HolderReady{epoch, std::move(*stat)};
        }
        // A holder that gives no stat may still have written output: a log that ends past
        // fallback_epoch shows that, and the wait ends without a stat.
        auto view = OutputLog::view(log_folder, log_name, OutputLog::daemon_tail_capacity,
                                    OutputLog::daemon_file_capacity, true);
        if (view.open_or_recover()) {
            (void)view.refresh_from_disk();
            if (view.end() > fallback_epoch) return HolderLogAdvanced{fallback_epoch};
        }
        std::this_thread::sleep_for(pause);
        pause = std::min<std::chrono::microseconds>(pause * 2, holder_wait_max_pause);
    }
}

// Builds a stat from the child record on disk, for when the holder itself gives none. It needs a
// stored identity and the same epoch, so a pid left by another launch is not taken up; alive is
// set false and the size zero.
std::optional<HolderStat> child_record_stat(const HolderPaths& paths, std::uint64_t epoch) {
    auto record = HolderChildRecord::read(paths.directory() + "/" + paths.child_record());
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

void mark_launch_failed(Shared& shared, std::string_view stage, const HolderError& error) {
    if (telemetry::is_enabled()) {
        telemetry::record("session.launch_failed", telemetry::Level::incident,
                          {{"session", id_value(shared.id)},
                           {"agent", id_value(shared.agent)},
                           {"stage", Value::text(std::string(stage))},
                           {"kind", Value::text(std::string(error.name()))}});
    }
    shared.exit_telemetry_sent.exchange(true);
    *shared.exit.lock() = ChildExit{launch_failed_exit_code, std::nullopt};
    proto::ExitInfo info;
    info.reason = proto::ExitReason::exited;
    info.code = launch_failed_exit_code;
    ReducerOutcome outcome;
    {
        // The reducer's lock is dropped at the end of this block, before apply works on the
        // outcome.
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Exited{info},
                                std::chrono::system_clock::now());
    }
    apply(shared, outcome);
    // Raised after the exit is stored: Session::terminate reads the exit once it sees this flag.
    shared.exited.exchange(true);
    shared.revision.fetch_add(1);
    shared.grid_wake->notify();
}

void stop_late_holder(Shared& shared, const HolderClient& client,
                      std::chrono::milliseconds limit) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        if (steady::now() >= deadline || shared.stop.load()) return;
        auto stat = client.stat();
        // Only a live child ends the wait; a stat that says not alive is polled again until the
        // limit or a stop.
        if (stat && stat->alive) break;
        std::this_thread::sleep_for(late_holder_pause);
    }
    HolderRequest request;
    request.op = HolderOperation::kill_tree;
    // True means the request went through, not that the processes are seen to be gone.
    const bool stopped = client.request(request).has_value();
    if (telemetry::is_enabled()) {
        telemetry::record("session.late_holder_stopped", telemetry::Level::incident,
                          {{"session", id_value(shared.id)}, {"stopped", Value::boolean(stopped)}});
    }
}

platform::Error holder_io_error(const HolderError& error) {
    return platform::Error::make(platform::ErrorKind::other, error.display());
}

// Sources are tried in order: the stat passed in, whose epoch is not checked here, a fresh stat of
// this epoch, then the record on disk. With none of them the shared state stays as it was.
void record_holder_child(Shared& shared, const HolderClient& client, const HolderPaths& paths,
                         std::uint64_t epoch, std::optional<HolderStat> known) {
    std::optional<HolderStat> child = std::move(known);
    if (!child) {
        if (auto fresh = client.stat(); fresh && of_epoch(*fresh, epoch)) child = std::move(*fresh);
    }
    if (!child) child = child_record_stat(paths, epoch);
    if (!child) return;
    shared.child_pid.store(child->child_pid);
    // An identity for a different pid would describe another process, so it is left out; one
    // already stored is kept.
    if (child->child_identity && child->child_pid >= 0 &&
        child->child_identity->pid == child->child_pid) {
        auto identity = shared.child_identity.lock();
        if (!*identity) *identity = child->child_identity;
    }
}

}  // namespace pemu::engine
