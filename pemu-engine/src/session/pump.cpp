#include "pemu/engine/session/pump.hpp"

#include <array>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <thread>
#include <vector>

#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/telemetry/session_words.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;
using namespace std::chrono_literals;
using Case = proto::SessionStatus::Case;

pemu::telemetry::StaticText status_name(Case which) {
    return pemu::telemetry::StaticText(telemetry_words::status(which));
}

bool passing(const platform::Error& error) {
    return error.kind == platform::ErrorKind::interrupted ||
           error.kind == platform::ErrorKind::would_block;
}

// One readiness wait on the master of at most `limit` (zero: only look).
platform::Result<bool> ready_within(const pty::PtyStream& stream, steady::duration limit) {
    if (limit < steady::duration::zero()) limit = steady::duration::zero();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(limit);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ns);
    return stream.wait_readable(static_cast<std::uint64_t>(seconds.count()),
                                static_cast<std::uint32_t>((ns - seconds).count()));
}

struct PumpRun {
    Shared& shared;
    const detect::ManifestEngine& manifests;
    NamedMutex<pty::Pty>& pty;
    pty::PtyStream stream;
    std::string agent;
    std::vector<char> buffer = std::vector<char>(pump_read_size, 0);
    wall::time_point last_tick = wall::now();
    std::uint64_t last_generation = 0;
    ArtifactScan artifact_scan;

    bool burst(std::size_t first_length);
    void after_burst();
    void tick();
    void ask_secret_input();
    std::optional<ChildExit> drain_exit(bool& unknown);
    void finish();
};

// Feeds one burst; true when the terminal reached its end during it.
bool PumpRun::burst(std::size_t first_length) {
    shared.grid_wake->note_output_for_telemetry();
    const auto start = steady::now();
    const auto quiet_deadline = start + burst_quiet;
    const auto repaint_deadline = start + burst_repaint;
    const auto ceiling = blank_repaint_ceiling();
    // A plain pair rather than an optional: g++ 12 misjudges the latter here.
    bool blank_seen = false;
    steady::time_point blank_since{};
    std::uint64_t baseline = 0;
    std::size_t total = 0;
    bool end_of_file = false;
    bool first = true;
    std::size_t length = first_length;

    for (;;) {
        const std::string_view chunk(buffer.data(), length);
        {
            auto log = shared.log.lock();
            (void)log->append(chunk);  // the screen and status go on without the log
        }
        bool lost = false;
        std::uint64_t count = 0;
        {
            auto screen = shared.screen.lock();
            if (first) {
                screen->mark_row_baseline();
                baseline = screen->non_blank_cells();
            }
            const std::uint64_t syncs_before = screen->completed_sync_updates();
            screen->feed(chunk);
            if (const auto* side = screen->notifications(); side && side->has_pending_output()) {
                shared.revision.fetch_add(1);
            }
            if (screen->take_bell()) shared.bell.store(true);
            if (auto code = screen->take_agent_exit()) note_agent_exit(shared, *code, *screen);
            count = screen->non_blank_cells();
            if (screen->completed_sync_updates() != syncs_before && !screen->sync_pending()) {
                lost = false;  // the chunk completed a synchronized frame
            } else if (count >= baseline) {
                lost = false;
            } else {
                lost = !screen->lost_cells_only_on_cursor_row();
            }
        }
        shared.repaint_pending.store(lost);

        const auto now = steady::now();
        const bool blank = lost && baseline != 0 && count == 0;
        steady::time_point deadline;
        if (blank) {
            if (!blank_seen) blank_since = now;
            blank_seen = true;
            deadline = blank_since + ceiling;
        } else {
            blank_seen = false;
            deadline = lost ? repaint_deadline : quiet_deadline;
        }
        total += length;
        pump_counters().burst_bytes.fetch_add(length);
        if (total > burst_byte_limit || now >= deadline) break;

        steady::duration wait = steady::duration::zero();
        if (blank) {
            wait = deadline - now;
        } else if (lost) {
            wait = std::min<steady::duration>(burst_repaint, deadline - now);
        }
        auto ready = ready_within(stream, wait);
        if (!ready || !*ready) break;
        auto got = stream.read(buffer.data(), buffer.size());
        if (!got) break;
        if (*got == 0) {
            end_of_file = true;
            break;
        }
        length = *got;
        first = false;
    }
    after_burst();
    return end_of_file;
}

void PumpRun::after_burst() {
    shared.repaint_pending.store(false);
    std::string replies;
    std::optional<detect::ScreenObservation> observation;
    {
        auto screen = shared.screen.lock();
        replies = screen->take_replies();
        observation =
            evaluate_if_screen_changed(shared, *screen, manifests, agent, last_generation);
    }
    if (!replies.empty()) {
        auto terminal = pty.lock();
        if (auto writer = terminal->writer()) (void)writer->write_all(replies);
    }
    ask_secret_input();
    shared.grid_wake->notify();

    const auto now = wall::now();
    ReducerOutcome last;
    {
        auto reducer = shared.reducer.lock();
        apply(shared, reduce_signal(shared.id, *reducer, signal::Output{}, now));
        reduce_program_status(shared, *reducer, now);
        if (observation) {
            last = reduce_signal(shared.id, *reducer, signal::Screen{std::move(*observation)}, now);
        }
    }
    apply(shared, last);
    pump_counters().bursts.fetch_add(1);
}

void PumpRun::ask_secret_input() {
    bool secret = false;
    if (auto terminal = pty.lock_unless_poisoned()) secret = (*terminal)->secret_input();
    record_secret_input(shared, secret);
}

void PumpRun::tick() {
    release_stalled_sync(shared);
    const auto now = wall::now();
    if (now < last_tick || now - last_tick < tick_interval) return;
    last_tick = now;
    ReducerOutcome outcome;
    {
        auto reducer = shared.reducer.lock();
        outcome = reduce_signal(shared.id, *reducer, signal::Tick{}, now);
    }
    apply(shared, outcome);
    expire_stale_progress(shared);
    if (agent == "shell") {
        std::optional<std::int32_t> group;
        if (auto terminal = pty.lock_unless_poisoned()) {
            if (auto pgid = (*terminal)->foreground_pgid()) group = *pgid;
        }
        apply_foreground_sample(shared, agent, shared.child_pid.load(), group, false);
    }
    ask_secret_input();
    probe_direct_line_wait(shared, pty);
}

std::optional<ChildExit> PumpRun::drain_exit(bool& unknown) {
    const auto loop_ended = steady::now();
    std::optional<steady::time_point> stop_seen;
    bool terminal_open = true;
    for (;;) {
        platform::Result<std::optional<pty::Exit>> waited;
        {
            auto terminal = pty.lock();
            waited = terminal->try_wait();
        }
        if (!waited) {
            unknown = true;
            return std::nullopt;
        }
        if (*waited) {
            const pty::Exit& ended = **waited;
            if (ended.kind == pty::Exit::Kind::code) return ChildExit{ended.value, std::nullopt};
            return ChildExit{std::nullopt, ended.value};
        }
        const auto now = steady::now();
        if (shared.stop.load()) {
            if (!stop_seen) stop_seen = now;
            if (std::chrono::duration_cast<std::chrono::seconds>(now - *stop_seen) >
                release_reap_limit) {
                unknown = true;
                return std::nullopt;
            }
        }
        const auto wait = now - loop_ended < 1s ? 20ms : 100ms;
        if (!terminal_open) {
            std::this_thread::sleep_for(wait);
            continue;
        }
        // Whatever the terminal still gives is discarded: the child is gone
        // from the pump's point of view.
        auto ready = ready_within(stream, wait);
        if (!ready) {
            if (!passing(ready.error())) terminal_open = false;
            continue;
        }
        if (!*ready) continue;
        auto got = stream.read(buffer.data(), buffer.size());
        if (!got) {
            if (!passing(got.error())) terminal_open = false;
        } else if (*got == 0) {
            terminal_open = false;
        }
    }
}

void PumpRun::finish() {
    bool unknown = false;
    const std::optional<ChildExit> ended = drain_exit(unknown);
    {
        auto slot = shared.exit.lock();
        if (!*slot && ended) *slot = ended;  // written once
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
        outcome = reduce_signal(shared.id, *reducer, signal::Exited{info}, wall::now());
    }
    apply(shared, outcome);
    shared.exited.store(true);
    record_exit_telemetry(shared);
    {
        auto log = shared.log.lock();
        (void)log->sync_now();
    }
}

}  // namespace

PumpCounters& pump_counters() {
    static PumpCounters counters;
    return counters;
}

std::chrono::milliseconds parse_blank_repaint_ceiling(const char* value) {
    if (value == nullptr) return default_blank_ceiling;
    std::string_view text(value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t ms = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), ms);
    if (text.empty() || error != std::errc{} || end != text.data() + text.size()) {
        return default_blank_ceiling;
    }
    const auto bounded =
        std::clamp<std::uint64_t>(ms, static_cast<std::uint64_t>(default_blank_ceiling.count()),
                                  static_cast<std::uint64_t>(max_blank_ceiling.count()));
    return std::chrono::milliseconds(static_cast<std::int64_t>(bounded));
}

std::chrono::milliseconds blank_repaint_ceiling() {
    return parse_blank_repaint_ceiling(std::getenv("PEMUTAL_BLANK_REPAINT_CEILING_MS"));
}

bool system_restart_suspected(const std::optional<ChildExit>& exit, bool stop_requested) {
    if (stop_requested) return false;
    if (!exit) return true;
    if (exit->signal) return *exit->signal == 1 || *exit->signal == 9 || *exit->signal == 15;
    const std::int32_t code = exit->code.value_or(0);
    return code == 129 || code == 137 || code == 143;
}

void apply(Shared& shared, const ReducerOutcome& outcome) {
    bool changed = outcome.attention_changed;
    if (outcome.status) {
        const bool exited = outcome.status->which == Case::exited;
        if (exited) {
            auto ran = shared.ran.lock();
            if (!*ran) {
                auto exec_at = shared.exec_at.lock();
                if (*exec_at) *ran = steady::now() - **exec_at;
            }
        }
        {
            auto status = shared.status.lock();
            if (!(*status == *outcome.status)) {
                if (pemu::telemetry::is_enabled()) {
                    pemu::telemetry::record(
                        "session.status", pemu::telemetry::Level::debug,
                        {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(shared.id))},
                         {"from", pemu::telemetry::Value::static_text(status_name(status->which))},
                         {"to",
                          pemu::telemetry::Value::static_text(status_name(outcome.status->which))}});
                }
                *status = *outcome.status;
                changed = true;
            }
        }
        if (exited) shared.exited.store(true);
    }
    if (outcome.detail) {
        auto detail = shared.needs_input.lock();
        if (!*detail || !(**detail == *outcome.detail)) {
            *detail = *outcome.detail;
            changed = true;
        }
    }
    if (outcome.turn_completed) {
        *shared.last_turn_completed.lock() = proto::DateMillis::now();
        changed = true;
    }
    if (outcome.status &&
        (outcome.status->which == Case::idle || outcome.status->which == Case::working)) {
        auto detail = shared.needs_input.lock();
        if (*detail) {
            detail->reset();
            shared.revision.fetch_add(1);
            return;
        }
    }
    if (changed || outcome.evidence) shared.revision.fetch_add(1);
}

void pump(SharedHandle shared, const detect::ManifestEngine& manifests,
          std::shared_ptr<NamedMutex<pty::Pty>> pty, platform::UniqueFd master, std::string agent) {
    PumpRun run{*shared,
                manifests,
                *pty,
                pty::PtyStream(std::move(master)),
                std::move(agent),
                std::vector<char>(pump_read_size, 0),
                wall::now(),
                0,
                ArtifactScan{}};
    Shared& s = *shared;
    while (!s.stop.load()) {
        scan_artifacts_if_due(s, run.artifact_scan);
        const auto limit = s.wants_fast_tick() ? fast_poll : slow_poll;
        auto ready = ready_within(run.stream, limit);
        if (!ready) {
            if (ready.error().kind == platform::ErrorKind::interrupted) continue;
            break;
        }
        if (*ready) {
            auto got = run.stream.read(run.buffer.data(), run.buffer.size());
            if (!got) {
                if (got.error().kind == platform::ErrorKind::interrupted) continue;
                break;
            }
            if (*got == 0) break;
            if (run.burst(*got)) break;
        }
        run.tick();
    }
    run.finish();
}

}  // namespace pemu::engine
