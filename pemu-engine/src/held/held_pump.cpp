#include "pemu/engine/held/held_pump.hpp"

#include <algorithm>
#include <charconv>
#include <ctime>
#include <cstdlib>
#include <thread>

#include "pemu/engine/holder/output_stream.hpp"
#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/platform/thread_class.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;
using namespace std::chrono_literals;

telemetry::Value session_value(const Shared& shared) {
    return telemetry::Value::text(telemetry::value::id(shared.id));
}

telemetry::Value io_value(const platform::Error& error) {
    telemetry::Fields fields{
        {"kind", telemetry::Value::text(std::string(platform::kind_name(error.kind)))}};
    if (error.os_error != 0) {
        fields = telemetry::Fields{
            {"kind", telemetry::Value::text(std::string(platform::kind_name(error.kind)))},
            {"errno", telemetry::Value::i64(error.os_error)}};
    }
    return telemetry::Value::fields(std::move(fields));
}

template <class Duration>
std::chrono::milliseconds ceil_ms(Duration d) {
    if (d <= Duration::zero()) return 0ms;
    return std::chrono::ceil<std::chrono::milliseconds>(d);
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings.

std::uint64_t parse_replay_budget(const char* value) {
    if (value == nullptr) return replay_budget_floor;
    std::string_view text(value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t bytes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || end != text.data() + text.size()) return replay_budget_floor;
    if (error == std::errc::result_out_of_range) return replay_budget_ceiling;
    if (error != std::errc{}) return replay_budget_floor;
    return std::clamp(bytes, replay_budget_floor, replay_budget_ceiling);
}

std::uint64_t replay_budget() { return parse_replay_budget(std::getenv("PEMUTAL_REPLAY_BUDGET_BYTES")); }

bool held_input_recent(std::uint64_t last_input_at, std::uint64_t now_seconds) {
    if (last_input_at == 0) return false;
    // A clock that went back counts as recent input.
    return now_seconds < last_input_at ||
           now_seconds - last_input_at < static_cast<std::uint64_t>(input_recent.count());
}

std::string held_thread_name(std::string_view session_id) {
    return platform::cut_thread_name("pemu-session-" + std::string(session_id));
}

HeldPumpCounters& held_pump_counters() {
    static HeldPumpCounters counters;
    return counters;
}

// ---------------------------------------------------------------------------
// History readings.

std::optional<SwapFile::Reading> history_reading(Shared& shared) {
    std::shared_ptr<SwapFile> file;
    {
        auto slot = shared.history_swap.lock();
        file = *slot;
    }
    if (!file) return std::nullopt;
    return std::optional<SwapFile::Reading>(std::in_place, std::move(file));
}

// ---------------------------------------------------------------------------
// Checkpoints.

CapturedCheckpoint capture_checkpoint_with(Shared& shared, std::uint64_t log_offset,
                                           std::string_view marker_bytes, bool with_history_payload) {
    CapturedCheckpoint captured;
    ScreenCheckpoint& c = captured.checkpoint;
    std::uint64_t generation = 0;
    {
        auto screen = shared.screen.lock();
        if (with_history_payload) {
            auto [count, payload] = screen->history_payload();
            captured.history_count = count;
            captured.history_payload = std::move(payload);
        } else {
            c.history_rows = screen->history_snapshot();
        }
        c.history_metadata = screen->history_metadata();
        c.grid = screen->full_snapshot();
        const LeftModes modes = modes_of(*screen);
        c.mouse_tracking = modes.mouse_tracking;
        c.mouse_encoding = modes.mouse_encoding == 255 ? 0 : modes.mouse_encoding;
        generation = screen->content_generation();
        if (shared.keyboard_tracked) {
            const term::ScreenKeyboardState state = screen->input_keyboard_state();
            c.keyboard_enhancements = static_cast<KeyboardEnhancements>(state.enhancements);
            c.keyboard_flags = state.flags;
            c.application_cursor_keys = state.application_cursor_keys;
            c.application_keypad = state.application_keypad;
            c.keyboard_snapshot = screen->keyboard_snapshot();
        } else {
            c.keyboard_enhancements = KeyboardEnhancements::unknown;
        }
        c.alt_screen = modes.alt_screen;
        c.bracketed_paste = modes.bracketed_paste;
    }
    c.marker_buffer = std::string(marker_bytes);
    c.log_offset = log_offset;
    captured.key = CheckpointKey{c.keyboard_snapshot,      log_offset,
                                 generation,               marker_bytes.size(),
                                 c.keyboard_enhancements,  c.keyboard_flags,
                                 c.application_cursor_keys, c.application_keypad,
                                 c.mouse_encoding,         c.mouse_tracking,
                                 c.alt_screen,             c.bracketed_paste};
    return captured;
}

bool persist_checkpoint(Shared& shared, const std::string& path, std::uint64_t log_offset,
                        std::string_view marker_bytes, std::optional<CheckpointKey>& last) {
    CapturedCheckpoint captured = capture_checkpoint_with(shared, log_offset, marker_bytes, true);
    if (last && *last == captured.key) return false;
    auto written = ScreenCheckpoint::write_with_history(captured.checkpoint, path, captured.history_count,
                                                        captured.history_payload);
    if (!written) return false;
    last = std::move(captured.key);
    held_pump_counters().checkpoints_written.fetch_add(1);
    return true;
}

// ---------------------------------------------------------------------------
// The log watcher.

std::optional<LogWatcher> LogWatcher::create(std::string path) {
    auto queue = platform::FileWatchQueue::create();
    if (!queue) return std::nullopt;
    LogWatcher watcher(std::move(path), std::move(*queue));
    watcher.arm();
    return watcher;
}

void LogWatcher::arm() { (void)queue_.watch(path_); }

bool LogWatcher::drain_events() {
    auto events = queue_.wait(0ms);
    if (!events || !events->file_gone) return false;
    arm();
    return true;
}

// ---------------------------------------------------------------------------
// The pump's state.

struct HeldPump {
    enum class Pending : std::uint8_t { none, deadline, capped };

    SharedHandle shared;
    const detect::ManifestEngine* manifests = nullptr;
    HolderClient holder;
    std::string agent;
    std::string checkpoint_path;
    std::string marker;
    std::string run;
    std::optional<LogWatcher> watcher;
    std::optional<CheckpointKey> last_key;
    std::optional<HolderOutputStream> stream;
    std::uint64_t stream_start = 0;
    std::uint64_t epoch = 0;
    std::uint64_t replay_end = 0;
    std::uint64_t next = 0;

    bool catching_up = true;
    bool may_open_stream = true;
    bool reopen = false;
    bool first_open = true;
    bool idle = false;
    bool qos_raised = false;
    bool full_read = false;
    bool paged_out = false;
    bool evaluate_due = false;

    Pending pending = Pending::none;
    steady::time_point pending_at{};
    bool baseline_marked = false;
    std::uint64_t baseline_count = 0;

    std::optional<steady::time_point> last_activity;
    std::optional<steady::time_point> first_unpublished;
    std::optional<steady::time_point> last_publication;
    std::optional<steady::time_point> last_output_fed;
    std::optional<steady::time_point> first_unpersisted;
    std::optional<steady::time_point> last_evaluation;
    std::optional<steady::time_point> blank_start;
    std::optional<steady::time_point> last_terminal_activity;
    std::optional<steady::time_point> last_sample;
    std::optional<steady::time_point> history_read_at;
    std::optional<std::uint64_t> history_reads_seen;
    std::uint64_t last_input_seen = 0;
    std::uint64_t last_generation = 0;
    ArtifactScan artifact_scan;

    std::optional<HolderExitStatus> exit_status;
    steady::duration park_time = park_limit;

    explicit HeldPump(HolderClient client) : holder(std::move(client)) {}

    Shared& s() { return *shared; }

    struct Run {
        std::uint64_t offset = 0;
        std::string_view bytes;
        bool from_log = false;
    };

    void requests();
    // `next_pass`: the stream failed or went out of step; the next pass
    // begins at once, without a quiet pass.
    std::optional<Run> obtain(bool& waited, bool& next_pass, bool first_resumed_pass);
    std::optional<Run> read_log();
    void close_stream();
    void wait_for_stream_or_log(std::chrono::milliseconds limit);
    void handle_run(const Run& r);
    void feed(std::string_view bytes, std::uint64_t offset, bool from_log);
    void publish_now(steady::time_point now);
    bool quiet_pass(bool waited);  // true: the child is gone
    void evaluate_now();
    void persist(bool keep_history_readable);
    void set_class(bool raised);
    bool idle_conditions(bool waited, bool published);
    void page_out_if_due();
    bool status_alive_confirmed();
    void ending();
    void release();
};

void HeldPump::set_class(bool raised) {
    platform::set_current_thread_class(raised ? platform::ThreadClass::user_interactive
                                              : platform::ThreadClass::standard);
    qos_raised = raised;
}

void HeldPump::persist(bool keep_history_readable) {
    const std::optional<SwapFile::Reading> reading =
        keep_history_readable ? history_reading(s()) : std::nullopt;
    (void)persist_checkpoint(s(), checkpoint_path, next, marker, last_key);
}

void HeldPump::requests() {
    Shared& sh = s();
    if (sh.reset_requested.exchange(false)) {
        sh.screen.lock()->reset();
        sh.keyboard_tracked = true;
        sh.reset_generation.fetch_add(1);
        sh.revision.fetch_add(1);
        persist(true);
        first_unpersisted.reset();
        sh.grid_wake->notify();
    }
    if (sh.clear_requested.exchange(false)) {
        bool cleared = false;
        {
            auto screen = sh.screen.lock();
            cleared = screen->clear_scrollback();
        }
        if (cleared) {
            sh.revision.fetch_add(1);
            persist(true);
            first_unpersisted.reset();
            sh.grid_wake->notify();
        }
    }
}

void HeldPump::close_stream() {
    if (stream && watcher) watcher->queue().remove(stream->descriptor());
    stream.reset();
}

std::optional<HeldPump::Run> HeldPump::read_log() {
    LogRead got;
    {
        auto log = s().log.lock();
        (void)log->refresh_from_disk();
        got = log->read(next, held_run_bytes);
    }
    if (got.bytes.empty()) return std::nullopt;
    run = std::move(got.bytes);
    held_pump_counters().log_runs.fetch_add(1);
    return Run{got.offset, run, true};
}

void HeldPump::wait_for_stream_or_log(std::chrono::milliseconds limit) {
    if (!watcher || !stream) return;
    if (!watcher->armed()) watcher->arm();
    auto& queue = watcher->queue();
    const int fd = stream->descriptor();
    if (!queue.add_readable_once(fd)) {
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(limit, 1000ms));
        return;
    }
    auto events = queue.wait(limit);
    queue.remove(fd);
    if (events && events->file_gone) {
        watcher->arm();
        s().log.lock()->drop_read_handle();
    }
}

std::optional<HeldPump::Run> HeldPump::obtain(bool& waited, bool& next_pass, bool first_resumed_pass) {
    if (may_open_stream && !stream) {
        if (!reopen && !first_open) {
            first_open = false;
            reopen = false;
        } else {
            auto opened = HolderOutputStream::open(holder.socket_path(), next);
            if (!opened) {
                first_open = false;
            } else if (!*opened) {
                may_open_stream = false;
            } else {
                HolderOutputStream& fresh = **opened;
                stream_start = fresh.start_offset();
                held_pump_counters().stream_opens.fetch_add(1);
                if (fresh.resumed()) {
                    stream.emplace(std::move(fresh));
                } else {
                    const std::uint64_t gap = stream_start > next ? stream_start - next : 0;
                    if (gap <= stream_gap_limit) stream.emplace(std::move(fresh));
                    first_open = false;
                }
            }
            reopen = false;
        }
    }
    const bool usable = stream && next >= stream_start;
    if (!usable) return read_log();

    const auto now = steady::now();
    steady::duration wait = 0ms;
    if (pending == Pending::deadline) {
        wait = pending_at > now ? pending_at - now : steady::duration::zero();
    } else if (pending == Pending::capped) {
        wait = std::min<steady::duration>(pending_at > now ? pending_at - now : steady::duration::zero(),
                                          held_coalesce);
    } else if (first_unpublished) {
        const auto since_unpublished = now - *first_unpublished;
        if (since_unpublished > held_coalesce) {
            wait = 0ms;
        } else {
            steady::duration first_term = 1ms;
            if (last_publication) {
                first_term = std::max<steady::duration>(1ms, held_coalesce - (now - *last_publication));
            }
            wait = std::min<steady::duration>(first_term, held_coalesce - since_unpublished);
        }
    } else if (idle && watcher && stream->buffered() == 0) {
        if (first_resumed_pass) {
            (void)watcher->drain_events();
        } else {
            wait_for_stream_or_log(std::chrono::duration_cast<std::chrono::milliseconds>(park_time));
        }
        wait = 0ms;
    } else {
        wait = s().wants_fast_tick() ? fast_poll : slow_poll;
    }
    waited = true;
    auto got = stream->next_run_into(std::chrono::duration_cast<std::chrono::nanoseconds>(wait),
                                     held_run_bytes, run);
    if (!got) {
        close_stream();
        last_activity = steady::now() - liveness_polling;
        next_pass = true;
        return std::nullopt;
    }
    if (!*got || run.empty()) return std::nullopt;
    if (**got != next) {
        // Behind or ahead of what the pump has: the log fills the gap.
        close_stream();
        next_pass = true;
        return std::nullopt;
    }
    held_pump_counters().stream_runs.fetch_add(1);
    return Run{**got, run, false};
}

void HeldPump::handle_run(const Run& r) {
    Shared& sh = s();
    const std::uint64_t m = r.offset;
    const std::uint64_t n = r.bytes.size();
    full_read = n >= held_run_bytes;
    if (m > next) {
        const std::uint64_t skipped = m - next;
        held_pump_counters().skipped_bytes.fetch_add(skipped);
        if (telemetry::is_enabled()) {
            telemetry::record("session.held_output_skipped", telemetry::Level::warn,
                              {{"session", session_value(sh)}, {"bytes", telemetry::Value::u64(skipped)}});
        }
        marker.clear();
    }
    next = m + n;
    sh.output_offset.store(next);
    last_activity = steady::now();

    std::string cleaned;
    const std::uint64_t pre = m < epoch ? std::min<std::uint64_t>(n, epoch - m) : 0;
    if (pre > 0) {
        marker.append(r.bytes.substr(0, static_cast<std::size_t>(pre)));
        // A status before the epoch belongs to an earlier child of this log.
        cleaned += HolderExitMarker::drain(marker).output;
        if (m + pre >= epoch) marker.clear();
    }
    if (pre < n) {
        const std::string_view rest = r.bytes.substr(static_cast<std::size_t>(pre));
        if (marker.empty() && HolderExitMarker::absent_from(rest)) {
            cleaned.append(rest);
        } else {
            marker.append(rest);
            auto drained = HolderExitMarker::drain(marker);
            cleaned += drained.output;
            if (drained.status) {
                // A program can print the marker's bytes itself: the status
                // counts only once the holder says the child has ended.
                const auto stat = holder.stat();
                if (!stat || !stat->alive) exit_status = drained.status;
            }
        }
    }
    if (!cleaned.empty()) feed(cleaned, m, r.from_log);
}

void HeldPump::publish_now(steady::time_point now) {
    Shared& sh = s();
    last_publication = now;
    sh.repaint_pending.store(false);
    sh.grid_wake->notify();
    pending = Pending::none;
    blank_start.reset();
    first_unpublished.reset();
    baseline_marked = false;
}

void HeldPump::feed(std::string_view bytes, std::uint64_t offset, bool from_log) {
    Shared& sh = s();
    const auto now = steady::now();
    const std::size_t replayed =
        offset < replay_end ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), replay_end - offset))
                            : 0;
    const bool live = next > replay_end && !catching_up;
    if (!first_unpersisted) first_unpersisted = now;
    last_output_fed = now;
    const bool evaluate = !last_evaluation || now - *last_evaluation >= held_evaluate_every;

    bool sync_completed = false;
    bool lost = false;
    bool cursor_row_only = false;
    std::uint64_t count = 0;
    std::size_t cols = 0;
    std::string replies;
    std::optional<detect::ScreenObservation> observation;
    {
        auto screen = sh.screen.lock();
        if (!baseline_marked) {
            baseline_count = screen->non_blank_cells();
            screen->mark_row_baseline();
            baseline_marked = true;
        }
        const std::uint64_t syncs = screen->completed_sync_updates();
        screen->feed_with_history(bytes, replayed);
        sync_completed = screen->completed_sync_updates() != syncs && !screen->sync_pending();
        count = screen->non_blank_cells();
        lost = count < baseline_count;
        if (lost) cursor_row_only = screen->lost_cells_only_on_cursor_row();
        if (live && !sync_completed) {
            if ((lost && !cursor_row_only) || (!lost && blank_start)) sh.repaint_pending.store(true);
        }
        if (const auto* side = screen->notifications(); side && side->has_pending_output()) {
            sh.revision.fetch_add(1);
        }
        if (screen->take_bell()) sh.bell.store(true);
        if (auto code = screen->take_agent_exit()) note_agent_exit(sh, *code, *screen);
        replies = screen->take_replies();
        if (evaluate) {
            last_evaluation = now;
            observation = evaluate_if_screen_changed(sh, *screen, *manifests, agent, last_generation);
        }
        cols = screen->cols();
    }
    // Replayed output is never answered: the program asked long ago.
    if (!replies.empty() && next > replay_end) (void)holder.write(replies);
    if (live) sh.grid_wake->note_output_for_telemetry();

    if (!first_unpublished) first_unpublished = now;
    bool forced = false;
    if (live) {
        const bool quiet_change = cursor_row_only || sync_completed;
        if (quiet_change) {
            blank_start.reset();
            pending = Pending::none;
        } else if (count == 0 && baseline_count > 0) {
            if (!blank_start) blank_start = now;
            pending = Pending::deadline;
            pending_at = *blank_start + blank_repaint_ceiling();
        } else if (blank_start) {
            pending = Pending::capped;
            pending_at = *blank_start + blank_repaint_ceiling();
        } else {
            blank_start.reset();
            if (lost) {
                pending = Pending::deadline;
                pending_at = *first_unpublished + burst_repaint;
            } else {
                pending = Pending::none;
            }
        }
        auto slot = sh.echo_request.lock();
        if (*slot) {
            EchoRequest& echo = **slot;
            if (now - echo.at > echo_window) {
                slot->reset();
            } else if (quiet_change || count + (echo.erasing ? cols : 0) >= baseline_count) {
                forced = true;
                if (echo.remaining == 0 || --echo.remaining == 0) slot->reset();
            }
        }
    }
    sh.repaint_pending.store(pending != Pending::none);
    bool publish = forced;
    if (!publish) {
        if (pending == Pending::deadline) {
            publish = now >= pending_at;
        } else if (from_log && !full_read) {
            publish = true;
        } else if (pending == Pending::capped) {
            publish = now >= pending_at;
        } else {
            publish = now - *first_unpublished >= held_coalesce;
        }
    }
    if (publish) publish_now(now);

    const auto wall_now = wall::now();
    ReducerOutcome out_outcome;
    ReducerOutcome screen_outcome;
    {
        auto reducer = sh.reducer.lock();
        if (!catching_up) out_outcome = reduce_signal(sh.id, *reducer, signal::Output{}, wall_now);
        reduce_program_status(sh, *reducer, wall_now);
        if (observation) {
            screen_outcome = reduce_signal(sh.id, *reducer, signal::Screen{std::move(*observation)}, wall_now);
        }
    }
    apply(sh, out_outcome);
    apply(sh, screen_outcome);
    if (!catching_up) {
        last_terminal_activity = now;
        if (!last_sample || now - *last_sample >= 100ms) {
            last_sample = now;
            if (auto alive = sample_held_pty_facts(sh, holder, agent); alive && *alive) {
                last_activity = steady::now();
            }
        }
    }
    evaluate_due = !evaluate;
}

void HeldPump::evaluate_now() {
    Shared& sh = s();
    last_evaluation = steady::now();
    std::optional<detect::ScreenObservation> observation;
    {
        auto screen = sh.screen.lock();
        observation = evaluate_if_screen_changed(sh, *screen, *manifests, agent, last_generation);
    }
    const auto now = wall::now();
    ReducerOutcome outcome;
    {
        auto reducer = sh.reducer.lock();
        reduce_program_status(sh, *reducer, now);
        if (observation) {
            outcome = reduce_signal(sh.id, *reducer, signal::Screen{std::move(*observation)}, now);
        }
    }
    apply(sh, outcome);
}

bool HeldPump::idle_conditions(bool waited, bool published) {
    Shared& sh = s();
    const auto now = steady::now();
    if (!waited || !published) return false;
    if (first_unpublished || evaluate_due || first_unpersisted) return false;
    if (last_terminal_activity && now - *last_terminal_activity <= 1s) return false;
    if (sh.wants_fast_tick()) return false;
    {
        using Case = proto::SessionStatus::Case;
        auto reducer = sh.reducer.lock();
        const Case status = reducer->status().which;
        if (status == Case::starting || status == Case::working) return false;
    }
    if (agent == "shell") {
        if (sh.foreground_owner.load() != 1) return false;
    } else if (secret_input_plausible(sh)) {
        return false;
    }
    {
        auto progress = sh.progress.lock();
        if (progress->state != ProgressTrack::none && !progress->foreign_foreground) return false;
    }
    auto screen = sh.screen.lock();
    if (screen->sync_pending()) return false;
    if (artifact_scan.last && screen->content_generation() != artifact_scan.generation) return false;
    return true;
}

void HeldPump::page_out_if_due() {
    Shared& sh = s();
    park_time = park_limit;
    if (paged_out) return;
    const auto idle_limit = history_swap::page_out_idle();
    if (!idle_limit) {
        paged_out = true;
        return;
    }
    auto screen = sh.screen.lock();
    if (screen->history_storage_bytes() < page_out_floor_bytes) {
        paged_out = true;
        return;
    }
    const auto now = steady::now();
    const std::uint64_t reads = screen->history_reads();
    if (!history_reads_seen || *history_reads_seen != reads || !history_read_at) {
        history_reads_seen = reads;
        history_read_at = now;
    }
    if (now - *history_read_at < *idle_limit) {
        park_time = std::min<steady::duration>(*idle_limit - (now - *history_read_at), park_limit);
        return;
    }
    std::shared_ptr<SwapFile> file;
    {
        auto slot = sh.history_swap.lock();
        if (!*slot) {
            const std::string folder = std::filesystem::path(checkpoint_path).parent_path().string();
            auto made = SwapFile::create(folder);
            if (!made) {
                if (telemetry::is_enabled()) {
                    telemetry::record("session.history_page_out_failed", telemetry::Level::warn,
                                      {{"session", session_value(sh)}, {"io", io_value(made.error())}});
                }
                paged_out = true;
                history_read_at.reset();
                return;
            }
            *slot = *made;
        }
        file = *slot;
    }
    const auto started = steady::now();
    auto report = screen->page_out_history(file);
    if (telemetry::is_enabled()) {
        if (report) {
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - started).count();
            telemetry::record("session.history_paged_out", telemetry::Level::debug,
                              {{"session", session_value(sh)},
                               {"payloads", telemetry::Value::u64(report->payloads)},
                               {"bytes", telemetry::Value::u64(report->bytes)},
                               {"already_stored", telemetry::Value::u64(report->already_stored)},
                               {"kept_bytes", telemetry::Value::u64(report->kept_bytes)},
                               {"micros", telemetry::Value::u64(static_cast<std::uint64_t>(micros))}});
        } else {
            telemetry::record(
                "session.history_page_out_failed", telemetry::Level::warn,
                {{"session", session_value(sh)},
                 {"io", io_value(platform::Error{platform::kind_of_errno(report.error().code),
                                                 report.error().message, report.error().code})}});
        }
    }
    paged_out = true;
    history_read_at.reset();
}

bool HeldPump::quiet_pass(bool waited) {
    Shared& sh = s();
    bool published = false;
    auto now = steady::now();
    if (!(pending == Pending::deadline && pending_at > now)) {
        sh.repaint_pending.store(false);
        if (first_unpublished) {
            last_publication = now;
            sh.grid_wake->notify();
        }
        pending = Pending::none;
        first_unpublished.reset();
        if (evaluate_due) evaluate_now();
        baseline_marked = false;
        blank_start.reset();
        evaluate_due = false;
        published = true;
    }
    release_stalled_sync(sh);
    if (!catching_up && !stream) reopen = true;

    if (first_unpersisted) {
        now = steady::now();
        if (catching_up || (last_output_fed && now - *last_output_fed >= checkpoint_quiet) ||
            now - *first_unpersisted >= checkpoint_due_limit) {
            persist(true);
            first_unpersisted.reset();
        }
    }

    const std::uint64_t input_at = sh.last_input_at.load();
    if (input_at == 0) {
        if (qos_raised) set_class(false);
    } else {
        const bool recent =
            held_input_recent(input_at, static_cast<std::uint64_t>(std::time(nullptr)));
        if (recent != qos_raised) set_class(recent);
    }

    if (!waited) {
        const auto tick = sh.wants_fast_tick() ? fast_poll : slow_poll;
        if (!watcher) {
            std::this_thread::sleep_for(tick);
        } else {
            std::chrono::milliseconds timeout = tick;
            if (!published && pending != Pending::none) timeout = ceil_ms(pending_at - steady::now());
            if (!watcher->armed()) watcher->arm();
            if (!watcher->armed()) {
                std::this_thread::sleep_for(timeout);
            } else {
                auto events = watcher->queue().wait(timeout);
                if (events && events->file_gone) {
                    watcher->arm();
                    sh.log.lock()->drop_read_handle();
                }
            }
        }
    }

    {
        const auto wall_now = wall::now();
        ReducerOutcome outcome;
        {
            auto reducer = sh.reducer.lock();
            outcome = reduce_signal(sh.id, *reducer, signal::Tick{}, wall_now);
        }
        apply(sh, outcome);
        expire_stale_progress(sh);
    }
    now = steady::now();
    if (input_at != last_input_seen) {
        last_terminal_activity = now;
        last_input_seen = input_at;
    }
    if (!last_sample || now - *last_sample >= 2s ||
        (last_terminal_activity && now - *last_terminal_activity <= 1s)) {
        last_sample = now;
        if (auto alive = sample_held_pty_facts(sh, holder, agent); alive && *alive) last_activity = steady::now();
    }

    now = steady::now();
    const auto liveness_every = waited ? std::chrono::duration_cast<steady::duration>(liveness_streaming)
                                       : std::chrono::duration_cast<steady::duration>(liveness_polling);
    if (!last_activity || now - *last_activity >= liveness_every) {
        last_activity = now;
        auto stat = holder.stat();
        if (!stat || !stat->alive) {
            LogRead left;
            {
                auto log = sh.log.lock();
                (void)log->refresh_from_disk();
                left = log->read(next, liveness_probe_bytes);
            }
            if (left.bytes.empty()) return true;
        }
    }

    const bool now_idle = idle_conditions(waited, published);
    if (now_idle) {
        {
            // The swap slot is let go before the screen is taken: the lock
            // order puts "screen" before "history swap".
            std::shared_ptr<term::ColdStore> store;
            {
                auto slot = sh.history_swap.lock();
                store = *slot;
            }
            sh.screen.lock()->compact_idle(store);
        }
        page_out_if_due();
        if (!idle) {
            run = std::string();
            if (stream) stream->release_idle_buffer();
        }
    }
    idle = now_idle;
    catching_up = false;
    return false;
}

void HeldPump::ending() {
    Shared& sh = s();
    if (qos_raised) set_class(false);
    sh.repaint_pending.store(false);
    if (first_unpublished) sh.grid_wake->notify();
    if (first_unpersisted) persist(true);
    if (sh.stop.load() && !exit_status) return;

    std::optional<ChildExit> ended;
    proto::ExitInfo info;
    if (exit_status) {
        ChildExit child;
        if (exit_status->signal) {
            child.signal = *exit_status->signal;
            info.reason = proto::ExitReason::signaled;
            info.signal = child.signal;
        } else {
            child.code = exit_status->code.value_or(-1);
            info.reason = proto::ExitReason::exited;
            info.code = child.code;
        }
        ended = child;
        auto slot = sh.exit.lock();
        *slot = child;
    }
    const bool stop_requested = sh.stop_requested.load();
    info.system_restart = system_restart_suspected(ended, stop_requested);
    if (ended && marker.empty()) {
        CapturedCheckpoint final_screen = capture_checkpoint_with(sh, next, marker, false);
        auto capture = std::make_shared<CompletedCapture>(
            CompletedCapture{std::move(final_screen.checkpoint), info});
        *sh.completed_capture.lock() = std::move(capture);
    }
    ReducerOutcome outcome;
    {
        auto reducer = sh.reducer.lock();
        outcome = reduce_signal(sh.id, *reducer, signal::Exited{info}, wall::now());
    }
    apply(sh, outcome);
    sh.exited.store(true);
    record_exit_telemetry(sh);
}

void HeldPump::release() {
    s().pump_wake.set(-1);
    close_stream();
    run = std::string();
    last_key.reset();
    marker = std::string();
    watcher.reset();
}

// ---------------------------------------------------------------------------
// Turns.

std::unique_ptr<HeldPump> held_turn(std::unique_ptr<HeldPump> pump, bool resumed, bool can_park) {
    (void)can_park;  // parking waits on this thread until a reactor takes it
    HeldPump& p = *pump;
    Shared& sh = p.s();
    if (resumed) p.set_class(false);
    if (!p.exit_status && !sh.stop.load()) {
        for (bool first = true;; first = false) {
            if (!first && sh.stop.load()) break;
            p.requests();
            scan_artifacts_if_due(sh, p.artifact_scan);
            bool waited = false;
            bool next_pass = false;
            auto got = p.obtain(waited, next_pass, first && resumed);
            if (got) {
                p.handle_run(*got);
                p.idle = false;
                p.paged_out = false;
                if (p.exit_status || sh.stop.load()) break;
                continue;
            }
            if (next_pass) continue;
            if (p.quiet_pass(waited)) break;
        }
    }
    p.ending();
    p.release();
    return nullptr;
}

void run_held(std::unique_ptr<HeldPump> pump, bool resumed) {
    Shared& sh = pump->s();
    SharedHandle keep = pump->shared;
    bool first = true;
    while (pump) {
        pump = held_turn(std::move(pump), resumed && first, false);
        first = false;
    }
    sh.held_pump.end();
}

void pump_held(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient holder,
               std::uint64_t epoch_offset, std::string agent, bool fresh) {
    Shared& sh = *shared;
    (void)platform::set_current_thread_name(held_thread_name(sh.id));
    auto pump = std::make_unique<HeldPump>(std::move(holder));
    HeldPump& p = *pump;
    p.shared = shared;
    p.manifests = &manifests;
    p.agent = std::move(agent);
    p.epoch = epoch_offset;

    const std::uint64_t budget = replay_budget();
    std::uint64_t end = 0;
    std::uint64_t oldest = 0;
    std::vector<std::uint64_t> clears;
    {
        auto log = sh.log.lock();
        (void)log->refresh_from_disk();
        p.checkpoint_path = ScreenCheckpoint::path_for_log(log->path());
        p.watcher = LogWatcher::create(log->path());
        end = log->end();
        oldest = log->base();
        clears = log->clear_offsets();
    }

    bool restored = false;
    std::uint64_t start = 0;
    if (auto checkpoint = ScreenCheckpoint::load(p.checkpoint_path);
        checkpoint && epoch_offset < checkpoint->log_offset && checkpoint->log_offset <= end &&
        end - checkpoint->log_offset <= budget) {
        auto screen = sh.screen.lock();
        if (!checkpoint->keyboard_snapshot || screen->can_restore_keyboard_snapshot(*checkpoint->keyboard_snapshot)) {
            restored = screen->restore(checkpoint->history_rows, checkpoint->history_rows.size(),
                                       checkpoint->grid, checkpoint->alt_screen, checkpoint->bracketed_paste,
                                       checkpoint->mouse_encoding, checkpoint->mouse_tracking);
        }
        if (restored) {
            const bool has_state = checkpoint->keyboard_enhancements != KeyboardEnhancements::unknown;
            sh.keyboard_tracked = has_state;
            // The cursor and keypad modes first: setting them forgets what
            // the screen knew of the keyboard, which the snapshot (or the
            // fresh stacks) then makes known again.
            if (has_state) {
                term::ScreenKeyboardState state;
                state.enhancements =
                    static_cast<term::ScreenKeyboardState::Enhancements>(checkpoint->keyboard_enhancements);
                state.flags = checkpoint->keyboard_flags;
                state.application_cursor_keys = checkpoint->application_cursor_keys;
                state.application_keypad = checkpoint->application_keypad;
                screen->restore_keyboard_state(state.word());
            }
            if (checkpoint->keyboard_snapshot) {
                screen->restore_keyboard_snapshot(*checkpoint->keyboard_snapshot);
            } else if (has_state) {
                (void)screen->mark_keyboard_never_negotiated();
            }
            screen->restore_history_metadata(checkpoint->history_metadata, checkpoint->history_rows.size());
            start = checkpoint->log_offset;
            p.marker = checkpoint->marker_buffer;
        }
    }
    if (!restored) {
        start = std::min(end, epoch_offset);
        if (fresh) {
            sh.keyboard_tracked = true;
        } else {
            const std::uint64_t window = end > budget ? end - budget : 0;
            std::optional<std::uint64_t> replay_start;
            for (auto it = clears.rbegin(); it != clears.rend(); ++it) {
                if (*it >= window && *it < end) {
                    replay_start = *it;
                    break;
                }
            }
            if (!replay_start) replay_start = std::max(window, std::min(end, oldest));
            sh.keyboard_tracked = start >= *replay_start;
            if (start < *replay_start) {
                (void)sh.screen.lock()->mark_keyboard_never_negotiated();
                start = *replay_start;
            }
        }
    }
    if (fresh) {
        p.replay_end = epoch_offset;
    } else {
        auto log = sh.log.lock();
        (void)log->refresh_from_disk();
        p.replay_end = log->end();
    }
    p.next = start;
    sh.output_offset.store(start);
    if (p.watcher) sh.pump_wake.set(p.watcher->user_wake_fd());
    sh.grid_wake->notify();
    sh.held_pump.mark_running();
    p.last_activity = steady::now();
    p.last_input_seen = sh.last_input_at.load();
    run_held(std::move(pump), false);
}

// ---------------------------------------------------------------------------
// PTY facts.

std::optional<bool> sample_held_pty_facts(Shared& shared, const HolderClient& holder, std::string_view agent) {
    if (agent != "shell") {
        if (!secret_input_plausible(shared)) {
            if (shared.secret_input.exchange(false)) shared.grid_wake->notify();
            return std::nullopt;
        }
        auto stat = holder.stat();
        if (!stat) return std::nullopt;
        record_secret_input(shared, stat->secret_input.value_or(false));
        return stat->alive;
    }
    const std::uint8_t due = line_probe_due(shared);
    const bool probe = due == 1;
    auto stat = probe ? holder.stat_with_line_probe() : holder.stat();
    if (!stat) return std::nullopt;
    shared.child_pid.store(stat->child_pid);
    apply_foreground_sample(shared, agent, stat->child_pid, stat->foreground_pid, false);
    record_secret_input(shared, stat->secret_input.value_or(false));
    const std::uint8_t again = line_probe_due(shared);
    if (again == 2) return stat->alive;
    if (again == 1) {
        if (probe && stat->awaiting_line &&
            (!*stat->awaiting_line || shared.output_offset.load() >= stat->log_offset)) {
            apply_line_wait(shared, *stat->awaiting_line);
        }
    } else {
        apply_line_wait(shared, false);
    }
    return stat->alive;
}

// ---------------------------------------------------------------------------
// Holder launch waits and failures, and echo requests.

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
    return stop_late_holder(shared.id, shared.stop, client, limit);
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
    if (telemetry::is_enabled()) {
        telemetry::record("session.late_holder_stopped", telemetry::Level::incident,
                          {{"session", id_value(session_id)}, {"stopped", Value::boolean(stopped)}});
    }
    return stopped;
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
