// A plain held pump: follows the output log the holder writes, from the
// epoch offset on, into the session's screen and status, answers terminal
// queries through the holder, and ends the session at the child's exit
// marker or when the holder reports the child gone and nothing is unread.

#include "pemu/engine/held/held_pump.hpp"

#include <charconv>
#include <cstdlib>
#include <algorithm>
#include <thread>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/reducer_link.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::size_t held_read_size = 1 << 20;
constexpr std::chrono::milliseconds idle_pause{5};
constexpr std::chrono::milliseconds liveness_interval{500};

ChildExit exit_of(const HolderExitStatus& status) {
    ChildExit exit;
    if (status.reason == HolderExitReason::signaled && status.signal) {
        exit.signal = platform::signals::from_wire(*status.signal).value_or(*status.signal);
    } else {
        exit.code = status.code.value_or(0);
    }
    return exit;
}

// Feeds output into the screen; the replies it produced go back to the
// program through the holder.
void feed(Shared& shared, const detect::ManifestEngine& manifests, const HolderClient& client,
          const std::string& agent, std::string_view bytes, std::uint64_t& last_generation) {
    shared.grid_wake->note_output_for_telemetry();
    std::string replies;
    std::optional<detect::ScreenObservation> observation;
    {
        auto screen = shared.screen.lock();
        screen->feed(bytes);
        replies = screen->take_replies();
        observe_program_status(shared, *screen);
        observation = evaluate_if_screen_changed(shared, *screen, manifests, agent, last_generation);
    }
    if (!replies.empty()) (void)client.write(replies);
    const auto now = std::chrono::system_clock::now();
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Output{}, now);
        if (observation) {
            outcome = reduce_signal(shared.id, *reducer, signal::Screen{std::move(*observation)}, now);
        }
    }
    apply(shared, outcome);
    shared.revision.fetch_add(1);
    shared.grid_wake->notify();
}

void finish(Shared& shared, std::optional<ChildExit> ended) {
    {
        auto slot = shared.exit.lock();
        if (!*slot && ended) *slot = ended;
    }
    proto::ExitInfo info;
    if (ended) {
        info.code = ended->code;
        info.signal = ended->signal;
        info.reason = ended->code ? proto::ExitReason::exited : proto::ExitReason::signaled;
    }
    info.system_restart = system_restart_suspected(ended, shared.stop_requested.load());
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Exited{info},
                                std::chrono::system_clock::now());
    }
    apply(shared, outcome);
    shared.exited.store(true);
    shared.revision.fetch_add(1);
    shared.grid_wake->notify();
    record_exit_telemetry(shared);
}

}  // namespace

void pump_held(SharedHandle handle, const detect::ManifestEngine& manifests, HolderClient client,
               std::uint64_t epoch_offset, std::string agent, bool fresh) {
    (void)fresh;
    Shared& shared = *handle;
    shared.held_pump.mark_running();
    std::uint64_t at = epoch_offset;
    std::string pending;
    std::uint64_t last_generation = 0;
    auto last_check = steady::now();
    bool child_gone = false;
    int unanswered = 0;
    std::optional<ChildExit> ended;
    while (!shared.stop.load()) {
        LogRead got;
        {
            auto log = shared.log.lock();
            (void)log->refresh_from_disk();
            got = log->read(at, held_read_size);
        }
        if (!got.bytes.empty()) {
            at = got.offset + got.bytes.size();
            pending += got.bytes;
            auto drained = HolderExitMarker::drain(pending);
            if (!drained.output.empty()) {
                feed(shared, manifests, client, agent, drained.output, last_generation);
            }
            shared.output_offset.store(at);
            if (drained.status) {
                ended = exit_of(*drained.status);
                break;
            }
            continue;
        }
        if (child_gone) break;
        if (steady::now() - last_check >= liveness_interval) {
            last_check = steady::now();
            auto stat = client.stat();
            // Gone: one more pass reads what the child wrote last. A holder
            // busy for a moment is not gone; one silent for 2 s is.
            unanswered = stat ? 0 : unanswered + 1;
            if ((stat && !stat->alive) || unanswered >= 4) child_gone = true;
            continue;
        }
        std::this_thread::sleep_for(idle_pause);
    }
    if (!shared.stop.load() || ended) finish(shared, ended);
    shared.held_pump.end();
}

// ---------------------------------------------------------------------------
// Holder launch waits and failures.


namespace {

constexpr std::string_view holder_log_bytes_variable = "PEMUTAL_HOLDER_LOG_BYTES";
constexpr std::int64_t default_holder_log_bytes = 33'554'432;
constexpr std::int64_t min_holder_log_bytes = 1'048'576;
constexpr std::chrono::microseconds holder_wait_first_pause{200};
constexpr std::chrono::milliseconds holder_wait_max_pause{20};
constexpr std::chrono::milliseconds late_holder_pause{250};
constexpr std::string_view holder_not_ready_text = "holder did not become ready";
constexpr std::int32_t launch_failed_exit_code = 127;

using telemetry::Value;
using steady = std::chrono::steady_clock;

Value id_value(std::string_view text) { return Value::text(telemetry::value::id(text)); }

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
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Exited{info},
                                std::chrono::system_clock::now());
    }
    apply(shared, outcome);
    shared.exited.exchange(true);
    shared.revision.fetch_add(1);
    shared.grid_wake->notify();
}

bool stop_late_holder(Shared& shared, const HolderClient& client,
                      std::chrono::steady_clock::duration limit) {
    const auto deadline = steady::now() + limit;
    for (;;) {
        if (steady::now() >= deadline || shared.stop.load()) return false;
        auto stat = client.stat();
        if (stat && stat->alive) break;
        std::this_thread::sleep_for(late_holder_pause);
    }
    HolderRequest request;
    request.op = HolderOperation::kill_tree;
    const bool stopped = client.request(request).has_value();
    if (telemetry::is_enabled()) {
        telemetry::record("session.late_holder_stopped", telemetry::Level::incident,
                          {{"session", id_value(shared.id)}, {"stopped", Value::boolean(stopped)}});
    }
    return stopped;
}

std::optional<bool> sample_held_pty_facts(Shared& shared, const HolderClient& client,
                                          std::string_view agent) {
    if (agent != "shell") {
        if (!secret_input_plausible(shared)) {
            if (shared.secret_input.exchange(false)) shared.grid_wake->notify();
            return std::nullopt;
        }
        auto stat = client.stat();
        if (!stat) return std::nullopt;
        record_secret_input(shared, stat->secret_input.value_or(false));
        return stat->alive;
    }
    // 0: due while the alternate screen shows, 1: due, 2: no line tracking.
    const std::uint8_t due = line_probe_due(shared);
    const bool probing = due == 1;
    auto stat = probing ? client.stat_with_line_probe() : client.stat();
    if (!stat) return std::nullopt;
    shared.child_pid.store(stat->child_pid);
    apply_foreground_sample(shared, agent, stat->child_pid, stat->foreground_pid, false);
    record_secret_input(shared, stat->secret_input.value_or(false));
    const std::uint8_t now_due = line_probe_due(shared);
    if (now_due == 2) return stat->alive;
    if (now_due == 1) {
        // A wait is believed only once the pump has read what the holder had
        // written when it answered, so output still in flight cannot hide it.
        if (probing && stat->awaiting_line &&
            (!*stat->awaiting_line || shared.output_offset.load() >= stat->log_offset)) {
            apply_line_wait(shared, *stat->awaiting_line);
        }
    } else {
        apply_line_wait(shared, false);
    }
    return stat->alive;
}

platform::Error holder_io_error(const HolderError& error) {
    return platform::Error::make(platform::ErrorKind::other, error.display());
}


void request_echo(Shared& shared, std::string_view bytes) {
    const bool erasing = std::any_of(bytes.begin(), bytes.end(), [](char c) {
        return c == '\x08' || c == '\x15' || c == '\x17' || c == '\x7f';
    });
    auto request = std::make_shared<EchoRequest>();
    request->at = steady::now();
    request->erasing = erasing;
    request->remaining = echo_publications;
    *shared.echo_request.lock() = std::move(request);
}

}  // namespace pemu::engine
