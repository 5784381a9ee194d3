/*
 * Carries a child's output from the holder's stream, or from the log while the stream is out of
 * step, onto the session's screen, and from there drives wakes, status changes and checkpoints.
 * pump_held prepares the state, then run_held alternates turns with parking, so an idle session
 * gives up its thread and may continue on another. A pass in a turn either handles one run of
 * bytes or does the timed work of a quiet pass. Where locks nest, the screen comes before the
 * history swap. held_pump.end() is called after the pump is destroyed.
 */
#include "pemu/engine/held/held_pump.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <thread>

#include "pemu/engine/held/echo_request.hpp"
#include "pemu/engine/held/held_park.hpp"
#include "pemu/engine/held/held_checkpoint.hpp"
#include "pemu/engine/held/output_source.hpp"
#include "pemu/engine/held/pty_facts.hpp"
#include "pemu/engine/held/publish_clock.hpp"
#include "pemu/engine/held/swap_file.hpp"
#include "pemu/engine/session/agent_exit.hpp"
#include "pemu/engine/session/observe.hpp"
#include "pemu/engine/session/publication.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/platform/allocator.hpp"
#include "pemu/platform/reactor.hpp"
#include "pemu/platform/thread_class.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"

namespace pemu::engine {

namespace {

using steady = std::chrono::steady_clock;
using wall = std::chrono::system_clock;
using namespace std::chrono_literals;

// How long a pump with nothing to do waits before its next pass.
std::chrono::milliseconds poll_tick(Shared& shared) {
    return shared.wants_fast_tick() ? fast_poll : slow_poll;
}

pemu::telemetry::Value session_value(const Shared& shared) {
    return pemu::telemetry::Value::text(pemu::telemetry::value::id(shared.id));
}

pemu::telemetry::Value io_value(const platform::Error& error) {
    pemu::telemetry::Fields fields{
        {"kind", pemu::telemetry::Value::text(std::string(platform::kind_name(error.kind)))}};
    // Zero means there is no system error number, so the errno field is left out.
    if (error.os_error != 0) {
        fields = pemu::telemetry::Fields{
            {"kind", pemu::telemetry::Value::text(std::string(platform::kind_name(error.kind)))},
            {"errno", pemu::telemetry::Value::i64(error.os_error)}};
    }
    return pemu::telemetry::Value::fields(std::move(fields));
}

}  // namespace

// ---------------------------------------------------------------------------
// Settings.

std::uint64_t parse_replay_budget(const char* value) {
    // Unset, empty or malformed text gives the floor, so a bad setting still yields a usable
    // budget.
    if (value == nullptr) return replay_budget_floor;
    std::string_view text(value);
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint64_t bytes = 0;
    // The unsigned parse accepts no minus sign: "-5" stops at its first character and gives the
    // floor.
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), bytes);
    if (text.empty() || end != text.data() + text.size()) return replay_budget_floor;
    // A number too large for 64 bits is still consumed to its end, so it passes the test above and
    // means the ceiling. With a letter after it, it would give the floor.
    if (error == std::errc::result_out_of_range) return replay_budget_ceiling;
    if (error != std::errc{}) return replay_budget_floor;
    return std::clamp(bytes, replay_budget_floor, replay_budget_ceiling);
}

std::uint64_t replay_budget() {
    return parse_replay_budget(std::getenv("PEMUTAL_REPLAY_BUDGET_BYTES"));
}

bool held_input_recent(std::uint64_t last_input_at, std::uint64_t now_seconds) {
    // Zero stands for no input so far; without this test a clock near zero would make it look
    // recent.
    if (last_input_at == 0) return false;
    // A clock that went back counts as recent input.
    return now_seconds < last_input_at ||
           now_seconds - last_input_at < static_cast<std::uint64_t>(input_recent.count());
}

std::string held_thread_name(std::string_view session_id) {
    return platform::cut_thread_name("pemu-session-" + std::string(session_id));
}

HeldPumpCounters& held_pump_counters() {
    // One set for the whole process, built on first use and shared by the pumps and held_park.
    static HeldPumpCounters counters;
    return counters;
}

// ---------------------------------------------------------------------------
// The pump's state.

class HeldPump {
  public:
    // The manifest engine is kept by address and must outlive the pump, parked time included.
    // source_ is built from holder_, so holder_ has to stay declared before it.
    HeldPump(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient holder,
             std::string agent, std::uint64_t epoch)
        : shared_(std::move(shared)),
          manifests_(&manifests),
          holder_(std::move(holder)),
          agent_(std::move(agent)),
          source_(holder_.socket_path()),
          cadence_(steady::now()),
          epoch_(epoch) {}

    Shared& s() { return *shared_; }
    const std::string& id() const { return shared_->id; }
    const SharedHandle& shared() const { return shared_; }

    // Picks the start offset and the replay end and marks the pump running.
    void prepare(bool fresh);
    // Passes until the child ended or `stop` was set, then the ending;
    // true instead when the pump went idle and may be parked (the state is
    // then whole and nothing was released).
    bool turn(bool resumed, bool can_park);
    // Ends without an exit and lets the session's release go on.
    void abandon();

    std::optional<int> wake_descriptor() const { return source_.wake_descriptor(); }
    steady::duration park_time() const { return page_out_.park_time; }

  private:
    using Run = OutputSource::Run;

    // History paging of an idle stretch.
    struct PageOut {
        // Shorter than park_limit when the history falls due for paging earlier.
        steady::duration park_time = park_limit;
        // Settled for this idle stretch, whether paged out, too small, switched off or failed. The
        // next run of output clears it.
        bool paged_out = false;
        // The screen's read counter when last looked at; a different value shows that someone has
        // used the history and restarts the wait.
        std::optional<std::uint64_t> reads_seen;
        std::optional<steady::time_point> read_at;
    };

    void requests();
    // `next_pass`: the stream failed or went out of step; the next pass
    // begins at once, without a quiet pass.
    // `park`: the pump is idle and its wake registrations are in place.
    std::optional<Run> obtain(bool& waited, bool& next_pass, bool& park, bool first_resumed_pass,
                              bool can_park);
    void handle_run(const Run& r);
    void feed(std::string_view bytes, std::uint64_t offset, bool from_log);
    bool quiet_pass(bool waited);  // true: the child is gone
    void evaluate_now();
    void persist(bool keep_history_readable);
    void set_class(bool raised);
    bool idle_conditions(bool waited, bool published);
    void page_out_if_due();
    void ending();
    void release();

    SharedHandle shared_;
    const detect::ManifestEngine* manifests_ = nullptr;
    HolderClient holder_;
    std::string agent_;
    std::string checkpoint_path_;
    // Bytes held back because they may belong to an exit marker that continues in the next run.
    // They are saved with the checkpoint, as the log offset already lies behind them.
    std::string marker_;
    // Key of the last checkpoint written, which lets persist_checkpoint skip an unchanged screen.
    std::optional<CheckpointKey> last_key_;
    OutputSource source_;
    PublishClock clock_;
    PumpCadence cadence_;
    PageOut page_out_;
    ArtifactScan artifact_scan_;

    // Log offset where the present child's output begins; exit statuses before it are ignored.
    std::uint64_t epoch_ = 0;
    // Output below this offset is replay: it is drawn, but the terminal queries in it get no
    // reply.
    std::uint64_t replay_end_ = 0;
    // Log offset of the next byte wanted, whether it comes from the stream or the log.
    std::uint64_t next_ = 0;
    std::uint64_t last_input_seen_ = 0;
    std::uint64_t last_generation_ = 0;
    std::optional<HolderExitStatus> exit_status_;

    // True from the start to the end of the first quiet pass, that is, until the pump has found no
    // output waiting.
    bool catching_up_ = true;
    bool idle_ = false;
    bool qos_raised_ = false;
    bool full_read_ = false;
    // Output was fed without a look at the screen for the status; a quiet pass makes up for it.
    bool evaluate_due_ = false;
};

void HeldPump::set_class(bool raised) {
    // The class belongs to the calling thread, whereas qos_raised_ travels with the pump. turn
    // therefore sets it again after a resume.
    platform::set_current_thread_class(raised ? platform::ThreadClass::user_interactive
                                              : platform::ThreadClass::standard);
    qos_raised_ = raised;
}

void HeldPump::persist(bool keep_history_readable) {
    // Held until the write is over, so the swap file stays available for history rows that were
    // paged out. It is obtained before the screen lock is taken.
    const std::optional<SwapFile::Reading> reading =
        keep_history_readable ? history_reading(s()) : std::nullopt;
    (void)persist_checkpoint(s(), checkpoint_path_, next_, marker_, last_key_);
}

void HeldPump::requests() {
    Shared& sh = s();
    // The exchange takes the request and clears it in one step, so one that arrives during the
    // work is served in the next pass.
    if (sh.reset_requested.exchange(false)) {
        sh.screen.lock()->reset();
        // After a reset the keyboard modes are known again, even if the replay had skipped the
        // output that set them.
        sh.keyboard_tracked = true;
        sh.reset_generation.fetch_add(1);
        sh.revision.fetch_add(1);
        // Written at once, so the checkpoint on disk does not keep the screen from before the
        // reset until the next regular write.
        persist(true);
        cadence_.persisted();
        sh.grid_wake->notify();
    }
    if (sh.clear_requested.exchange(false)) {
        bool cleared = false;
        {
            auto screen = sh.screen.lock();
            cleared = screen->clear_scrollback();
        }
        // With nothing to clear, neither the clients nor the disk are bothered.
        if (cleared) {
            sh.revision.fetch_add(1);
            persist(true);
            cadence_.persisted();
            sh.grid_wake->notify();
        }
    }
}

std::optional<HeldPump::Run> HeldPump::obtain(bool& waited, bool& next_pass, bool& park,
                                              bool first_resumed_pass, bool can_park) {
    source_.open_if_due(next_);
    // While the stream does not stand at next_, bytes come from the log. waited stays false on
    // this path, so quiet_pass does the waiting.
    if (!source_.streams(next_)) return source_.read_log(s(), next_);

    steady::duration wait = 0ms;
    // A publication held back by the clock limits the read, so it is not late when no more output
    // comes.
    if (const auto paced = clock_.stream_wait(steady::now())) {
        wait = *paced;
    } else if (idle_ && source_.watched() && source_.stream_drained()) {
        // The reactor has just woken this pump: it takes the pending events without waiting, and
        // cannot park again before it has looked for output.
        if (first_resumed_pass) {
            source_.drain_events(s());
        } else if (can_park && source_.ready_to_park()) {
            // A parked pump keeps no read buffer: the next bytes wake it.
            source_.release_idle_buffers();
            park = true;
            return std::nullopt;
        } else {
            source_.wait_for_stream_or_log(
                s(), std::chrono::duration_cast<std::chrono::milliseconds>(page_out_.park_time));
        }
        // Typed input woke this wait: its echo is read before a pass over
        // the status work, not after it. A late echo is waited for as in a
        // busy pump's read.
        wait = source_.watch_for_echo(s()) ? steady::duration(poll_tick(s())) : steady::duration(0ms);
    } else {
        wait = poll_tick(s());
    }
    // Tells quiet_pass that the wait of this pass has already happened.
    waited = true;
    const OutputSource::StreamRead read = source_.read_stream(s(), wait, next_);
    switch (read.outcome) {
        case OutputSource::StreamRead::Outcome::run:
            return read.run;
        case OutputSource::StreamRead::Outcome::broken:
            // A broken stream is reported to the cadence; one merely out of step is not. Both
            // start the next pass at once.
            cadence_.stream_broke(steady::now());
            next_pass = true;
            return std::nullopt;
        case OutputSource::StreamRead::Outcome::out_of_step:
            next_pass = true;
            return std::nullopt;
        case OutputSource::StreamRead::Outcome::nothing:
            break;
    }
    return std::nullopt;
}

void HeldPump::handle_run(const Run& r) {
    Shared& sh = s();
    const std::uint64_t m = r.offset;
    const std::uint64_t n = r.bytes.size();
    // A run that fills the buffer suggests that more is waiting; the publish clock is told so
    // through FedRun.
    full_read_ = n >= held_run_bytes;
    // Bytes between next_ and the run's start are lost. A marker begun before the gap cannot be
    // completed by what follows it, so it is dropped.
    if (m > next_) {
        const std::uint64_t skipped = m - next_;
        held_pump_counters().skipped_bytes.fetch_add(skipped);
        if (pemu::telemetry::is_enabled()) {
            pemu::telemetry::record(
                "session.held_output_skipped", pemu::telemetry::Level::warn,
                {{"session", session_value(sh)}, {"bytes", pemu::telemetry::Value::u64(skipped)}});
        }
        marker_.clear();
    }
    // Moved on before the bytes are fed; feed relies on this to tell replay from live output.
    next_ = m + n;
    sh.output_offset.store(next_);
    cadence_.alive(steady::now());

    std::string cleaned;
    // Splits a run that crosses the epoch. With epoch 100, offset 90 and 30 bytes, the first 10
    // belong to the earlier child and the other 20 to this one.
    const std::uint64_t pre = m < epoch_ ? std::min<std::uint64_t>(n, epoch_ - m) : 0;
    if (pre > 0) {
        marker_.append(r.bytes.substr(0, static_cast<std::size_t>(pre)));
        // A status before the epoch belongs to an earlier child of this log.
        cleaned += HolderExitMarker::drain(marker_).output;
        // At the epoch the new child starts with a clean buffer, so leftover bytes cannot join
        // with its output to form a marker.
        if (m + pre >= epoch_) marker_.clear();
    }
    if (pre < n) {
        const std::string_view rest = r.bytes.substr(static_cast<std::size_t>(pre));
        // The usual case: no marker in progress and none in these bytes, so they pass through
        // without the detour over the buffer.
        if (marker_.empty() && HolderExitMarker::absent_from(rest)) {
            cleaned.append(rest);
        } else {
            marker_.append(rest);
            auto drained = HolderExitMarker::drain(marker_);
            cleaned += drained.output;
            if (drained.status) {
                // A program can print the marker's bytes itself: the status
                // counts only once the holder says the child has ended.
                const auto stat = holder_.stat();
                // A holder that does not answer counts as ended as well.
                if (!stat || !stat->alive) exit_status_ = drained.status;
            }
        }
    }
    if (!cleaned.empty()) feed(cleaned, m, r.from_log);
}

void HeldPump::feed(std::string_view bytes, std::uint64_t offset, bool from_log) {
    Shared& sh = s();
    const auto now = steady::now();
    // Number of leading bytes that are replay. At offset 900 with a replay end of 1,000, 300 bytes
    // give 100 replayed ones.
    const std::size_t replayed =
        offset < replay_end_
            ? static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), replay_end_ - offset))
            : 0;
    // Live means past the replay and after the first quiet pass; other output asks for neither
    // repaint tracking nor an echo.
    const bool live = next_ > replay_end_ && !catching_up_;
    cadence_.output_fed(now);
    const bool evaluate = cadence_.evaluation_due(now);

    bool sync_completed = false;
    bool lost = false;
    bool cursor_row_only = false;
    std::uint64_t count = 0;
    std::uint64_t baseline = 0;
    std::size_t cols = 0;
    std::string replies;
    std::optional<detect::ScreenObservation> observation;
    {
        auto screen = sh.screen.lock();
        // The baseline is taken before the first bytes of a change and kept while the clock holds
        // one, so several runs are measured against the same starting screen.
        if (!clock_.baseline()) {
            clock_.mark_baseline(screen->non_blank_cells());
            screen->mark_row_baseline();
        }
        baseline = *clock_.baseline();
        const std::uint64_t syncs = screen->completed_sync_updates();
        screen->feed_with_history(bytes, replayed);
        // A synchronized update counts as complete when one ended in these bytes and no further
        // one is open; half-drawn frames do not qualify.
        sync_completed = screen->completed_sync_updates() != syncs && !screen->sync_pending();
        count = screen->non_blank_cells();
        lost = count < baseline;
        if (lost) cursor_row_only = screen->lost_cells_only_on_cursor_row();
        // Cells lost beyond the cursor's row suggest a repaint caught halfway, such as 500 filled
        // cells down to 200. The flag is raised while the screen is still locked, so whoever locks
        // it next can see it.
        if (live && !sync_completed) {
            if ((lost && !cursor_row_only) || (!lost && clock_.blank_repaint_running())) {
                sh.repaint_pending.store(true);
            }
        }
        if (const auto* side = screen->notifications(); side && side->has_pending_output()) {
            sh.revision.fetch_add(1);
        }
        if (screen->take_bell()) sh.bell.store(true);
        if (auto code = screen->take_agent_exit()) note_agent_exit(sh, *code, *screen);
        // Collected under the lock but sent after it, so a slow holder does not block readers of
        // the screen.
        replies = screen->take_replies();
        cols = screen->cols();
    }
    // Replayed output is never answered: the program asked long ago.
    if (!replies.empty() && next_ > replay_end_) (void)holder_.write(replies);
    if (live) sh.grid_wake->note_output_for_telemetry();

    FedRun run;
    run.from_log = from_log;
    run.full_read = full_read_;
    steady::duration blank_ceiling{};
    // The echo request is consulted for live output alone, so replayed bytes cannot use it up.
    if (live) {
        const bool quiet_change = cursor_row_only || sync_completed;
        run.live = LiveChange{quiet_change, count == 0 && baseline > 0, lost};
        blank_ceiling = blank_repaint_ceiling();
        auto slot = sh.echo_request.lock();
        if (*slot) {
            const EchoTake take = take_echo(**slot, now, quiet_change, count, cols, baseline);
            // Removed once its window or its number of publications is used up; later output then
            // follows the normal pace.
            if (take.spent) slot->reset();
            run.forced = take.forced;
        }
    }
    // The clock has the last word on whether the change goes out now or waits, and its view of the
    // repaint replaces the provisional flag set above.
    const PublishClock::RunVerdict verdict = clock_.fed(now, run, blank_ceiling);
    sh.repaint_pending.store(verdict.repaint_pending);
    if (verdict.publish) {
        sh.repaint_pending.store(false);
        // A keystroke's echo goes to the attached clients from here, before
        // the wake: their pump would wake on another processor.
        bool echoed = false;
        if (run.forced) {
            SessionPublicationSource source(sh);
            echoed = sh.grid_wake->publish_echo(source);
        }
        sh.grid_wake->notify();
        // An echo the pump takes itself: the pump just woken is usually
        // queued on this processor, behind the status work below. It goes
        // first.
        if (run.forced && !echoed) std::this_thread::yield();
    }
    // The screen is looked at for the status after the change is out: a
    // typed character's echo does not wait for it.
    if (evaluate) {
        // Marked before the look at the screen, using the time at which it was found due.
        cadence_.evaluated(now);
        auto screen = sh.screen.lock();
        observation = evaluate_if_screen_changed(sh, *screen, *manifests_, agent_, last_generation_);
    }

    const auto wall_now = wall::now();
    ReducerOutcome out_outcome;
    ReducerOutcome screen_outcome;
    {
        auto reducer = sh.reducer.lock();
        // Output during the catch-up is not reported to the reducer, since old bytes from the log
        // are no sign of present activity.
        if (!catching_up_) out_outcome = reduce_signal(sh.id, *reducer, signal::Output{}, wall_now);
        reduce_program_status(sh, *reducer, wall_now);
        if (observation) {
            screen_outcome =
                reduce_signal(sh.id, *reducer, signal::Screen{std::move(*observation)}, wall_now);
        }
    }
    // apply runs after the reducer's lock is released, here as in the other passes. The output's
    // outcome goes first, then that of the screen.
    apply(sh, out_outcome);
    apply(sh, screen_outcome);
    if (!catching_up_) {
        cadence_.terminal_active(now);
        if (cadence_.sample_due_after_output(now)) {
            cadence_.sampled(now);
            // A sample that shows the child alive also postpones the separate liveness check.
            if (auto alive = sample_held_pty_facts(sh, holder_, agent_); alive && *alive) {
                cadence_.alive(steady::now());
            }
        }
    }
    // If this run was not evaluated, the debt remains for a quiet pass; idle_conditions refuses to
    // go idle until it is paid.
    evaluate_due_ = !evaluate;
}

void HeldPump::evaluate_now() {
    Shared& sh = s();
    // Does the status part of feed without new bytes. The screen's lock is released before the
    // reducer's is taken.
    cadence_.evaluated(steady::now());
    std::optional<detect::ScreenObservation> observation;
    {
        auto screen = sh.screen.lock();
        observation =
            evaluate_if_screen_changed(sh, *screen, *manifests_, agent_, last_generation_);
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
    // The pass must have waited for output in vain, and the clock must have reported the screen as
    // published.
    if (!waited || !published) return false;
    // Open work keeps the pump awake, because a parked pump would not get to it before its next
    // wake.
    if (clock_.unpublished() || evaluate_due_ || cadence_.checkpoint_pending()) return false;
    if (cadence_.recently_active(now)) return false;
    if (sh.wants_fast_tick()) return false;
    {
        using Case = proto::SessionStatus::Case;
        auto reducer = sh.reducer.lock();
        const Case status = reducer->status().which;
        // These states need the regular ticks that quiet passes send to the reducer.
        if (status == Case::starting || status == Case::working) return false;
    }
    // A shell is judged by its foreground owner; for other agents a possible secret prompt keeps
    // the pump active.
    if (agent_ == "shell") {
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
    // The screen has changed since the last artifact scan, so another scan is still to come.
    if (artifact_scan_.last && screen->content_generation() != artifact_scan_.generation)
        return false;
    return true;
}

void HeldPump::page_out_if_due() {
    Shared& sh = s();
    // Starts from the full limit each time; a shorter time from an earlier idle pass must not stay
    // behind.
    page_out_.park_time = park_limit;
    if (page_out_.paged_out) return;
    const auto idle_limit = history_swap::page_out_idle();
    if (!idle_limit) {
        page_out_.paged_out = true;
        return;
    }
    auto screen = sh.screen.lock();
    // Small histories are not worth a file; the screen stays locked from here on, so the history
    // cannot change while it is paged out.
    if (screen->history_storage_bytes() < page_out_floor_bytes) {
        page_out_.paged_out = true;
        return;
    }
    const auto now = steady::now();
    const std::uint64_t reads = screen->history_reads();
    // The first look, or a read since the last one, restarts the idle time.
    if (!page_out_.reads_seen || *page_out_.reads_seen != reads || !page_out_.read_at) {
        page_out_.reads_seen = reads;
        page_out_.read_at = now;
    }
    if (now - *page_out_.read_at < *idle_limit) {
        // Wakes in time for the paging: with a limit of 60 seconds and the last read noticed 45
        // seconds ago, the pump parks for at most 15.
        page_out_.park_time =
            std::min<steady::duration>(*idle_limit - (now - *page_out_.read_at), park_limit);
        return;
    }
    std::shared_ptr<SwapFile> file;
    {
        // Taken inside the screen's lock, in the agreed order. The file is made on first need and
        // then kept for later stretches.
        auto slot = sh.history_swap.lock();
        if (!*slot) {
            const std::string folder =
                std::filesystem::path(checkpoint_path_).parent_path().string();
            auto made = SwapFile::create(folder);
            if (!made) {
                if (pemu::telemetry::is_enabled()) {
                    pemu::telemetry::record(
                        "session.history_page_out_failed", pemu::telemetry::Level::warn,
                        {{"session", session_value(sh)}, {"io", io_value(made.error())}});
                }
                // A failure settles the matter for this stretch, which avoids a new attempt and a
                // new warning at every wake.
                page_out_.paged_out = true;
                page_out_.read_at.reset();
                return;
            }
            *slot = *made;
        }
        file = *slot;
    }
    const auto started = steady::now();
    auto report = screen->page_out_history(file);
    if (pemu::telemetry::is_enabled()) {
        if (report) {
            const auto micros =
                std::chrono::duration_cast<std::chrono::microseconds>(steady::now() - started)
                    .count();
            pemu::telemetry::record(
                "session.history_paged_out", pemu::telemetry::Level::debug,
                {{"session", session_value(sh)},
                 {"payloads", pemu::telemetry::Value::u64(report->payloads)},
                 {"bytes", pemu::telemetry::Value::u64(report->bytes)},
                 {"already_stored", pemu::telemetry::Value::u64(report->already_stored)},
                 {"kept_bytes", pemu::telemetry::Value::u64(report->kept_bytes)},
                 {"micros", pemu::telemetry::Value::u64(static_cast<std::uint64_t>(micros))}});
        } else {
            pemu::telemetry::record(
                "session.history_page_out_failed", pemu::telemetry::Level::warn,
                {{"session", session_value(sh)},
                 {"io", io_value(platform::Error{platform::kind_of_errno(report.error().code),
                                                 report.error().message, report.error().code})}});
        }
    }
    // Set after a failed page-out too, as with a file that could not be made. Clearing read_at
    // gives the next stretch a full wait.
    page_out_.paged_out = true;
    page_out_.read_at.reset();
}

bool HeldPump::quiet_pass(bool waited) {
    Shared& sh = s();
    bool published = false;
    auto now = steady::now();
    // Publishes what the clock held back and is now due. The status evaluation left over from feed
    // follows, so it does not delay the change.
    if (const PublishClock::QuietVerdict verdict = clock_.quiet(now); verdict.published) {
        sh.repaint_pending.store(false);
        if (verdict.notify) sh.grid_wake->notify();
        if (evaluate_due_) evaluate_now();
        evaluate_due_ = false;
        published = true;
    }
    release_stalled_sync(sh);
    // During the catch-up the log is still being read, so reconnecting to the stream waits until
    // that is done.
    if (!catching_up_) source_.retry();

    if (cadence_.checkpoint_pending() && cadence_.checkpoint_due(steady::now(), catching_up_)) {
        persist(true);
        cadence_.persisted();
    }

    // Read once, before the wait below; input that arrives during the wait is noticed in the next
    // pass.
    const std::uint64_t input_at = sh.last_input_at.load();
    if (input_at == 0) {
        if (qos_raised_) set_class(false);
    } else {
        const bool recent =
            held_input_recent(input_at, static_cast<std::uint64_t>(std::time(nullptr)));
        // The thread class is changed when the answer changes, not in every pass.
        if (recent != qos_raised_) set_class(recent);
    }

    if (!waited) {
        const std::chrono::milliseconds tick = poll_tick(sh);
        // Without a log watcher nothing can wake the thread early, so it sleeps for one tick.
        if (!source_.watched()) {
            std::this_thread::sleep_for(tick);
        } else {
            std::chrono::milliseconds timeout = tick;
            if (!published) {
                // With a change still held back, the wait ends at its deadline rather than after a
                // full tick.
                if (const auto left = clock_.deadline_wait(steady::now())) timeout = *left;
            }
            source_.wait_for_log(sh, timeout);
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
    // Fresh input counts as terminal activity once; remembering its time keeps an old keystroke
    // from holding the pump awake.
    if (input_at != last_input_seen_) {
        cadence_.terminal_active(now);
        last_input_seen_ = input_at;
    }
    if (cadence_.sample_due_when_quiet(now)) {
        cadence_.sampled(now);
        if (auto alive = sample_held_pty_facts(sh, holder_, agent_); alive && *alive) {
            cadence_.alive(steady::now());
        }
    }

    now = steady::now();
    if (cadence_.liveness_due(now, waited)) {
        // Restarted before the question is put, so a child that is gone but has output left is
        // asked about again at the normal interval.
        cadence_.alive(now);
        auto stat = holder_.stat();
        // No answer is treated like a dead child, but the log is read once more: bytes still there
        // go through normal passes first, and true is returned when none remain.
        if (!stat || !stat->alive) {
            LogRead left;
            {
                auto log = sh.log.lock();
                (void)log->refresh_from_disk();
                left = log->read(next_, liveness_probe_bytes);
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
        // Needed when the idle stretch begins; later idle passes have nothing new to give back
        // unless they park, and obtain sees to that.
        if (!idle_) source_.release_idle_buffers();
    }
    idle_ = now_idle;
    // Reaching the end of a first quiet pass means the backlog has been read; from here on output
    // counts as live.
    catching_up_ = false;
    return false;
}

void HeldPump::ending() {
    Shared& sh = s();
    // The thread may go on to other work, so a raised class is not left behind.
    if (qos_raised_) set_class(false);
    sh.repaint_pending.store(false);
    // A change the clock still holds would otherwise not be announced, as no further pass follows.
    if (clock_.unpublished()) sh.grid_wake->notify();
    if (cadence_.checkpoint_pending()) persist(true);
    // Stopped without an exit status: the child may still run, so the session is not marked as
    // exited.
    if (sh.stop.load() && !exit_status_) return;

    std::optional<ChildExit> ended;
    proto::ExitInfo info;
    if (exit_status_) {
        ChildExit child;
        if (exit_status_->signal) {
            child.signal = *exit_status_->signal;
            info.reason = proto::ExitReason::signaled;
            info.signal = child.signal;
        } else {
            // A status with neither signal nor code is recorded as -1.
            child.code = exit_status_->code.value_or(-1);
            info.reason = proto::ExitReason::exited;
            info.code = child.code;
        }
        ended = child;
        auto slot = sh.exit.lock();
        *slot = child;
    }
    const bool stop_requested = sh.stop_requested.load();
    info.system_restart = system_restart_suspected(ended, stop_requested);
    // Kept when the exit is known and no bytes are held back; a partial marker would mean that
    // some output is not on the captured screen. The history is captured as rows here, since it
    // stays in memory.
    if (ended && marker_.empty()) {
        CapturedCheckpoint final_screen = capture_checkpoint_with(sh, next_, marker_, false);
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
    // Set last: by the time a reader sees it, the exit, the captured screen and the status have
    // been dealt with.
    sh.exited.store(true);
    record_exit_telemetry(sh);
}

void HeldPump::release() {
    // Withdrawn before the source is released, so that others do not use a descriptor that is
    // about to go away.
    s().pump_wake.set(-1);
    source_.release();
    last_key_.reset();
    marker_ = std::string();
}

// ---------------------------------------------------------------------------
// Turns.

bool HeldPump::turn(bool resumed, bool can_park) {
    Shared& sh = s();
    // A resumed pump runs on a new thread with its own class; the next quiet pass raises it again
    // if input is recent.
    if (resumed) set_class(false);
    // A stop that came while the pump was parked skips the passes and goes straight to the ending.
    if (!exit_status_ && !sh.stop.load()) {
        for (bool first = true;; first = false) {
            if (!first && sh.stop.load()) break;
            requests();
            scan_artifacts_if_due(sh, artifact_scan_);
            bool waited = false;
            bool next_pass = false;
            bool park = false;
            auto got = obtain(waited, next_pass, park, first && resumed, can_park);
            // Leaves without ending or release, since the same state is continued after the wake.
            if (park) return true;
            if (got) {
                handle_run(*got);
                // Output ends the idle stretch, so history paging becomes possible again in the
                // next one.
                idle_ = false;
                page_out_.paged_out = false;
                if (exit_status_ || sh.stop.load()) break;
                continue;
            }
            // After trouble with the stream the log may hold the next bytes, so no quiet wait
            // comes in between.
            if (next_pass) continue;
            if (quiet_pass(waited)) break;
        }
    }
    ending();
    release();
    return false;
}

void HeldPump::abandon() {
    // Skips ending on purpose: no exit is recorded and no final checkpoint is written.
    if (qos_raised_) set_class(false);
    release();
}

// Defined here because this is where HeldPump is a complete type; other sources hold it through
// the pointer alone.
void HeldPumpDelete::operator()(HeldPump* pump) const noexcept { delete pump; }

HeldPumpPtr held_turn(HeldPumpPtr pump, bool resumed, bool can_park) {
    // Returning the pointer means "may be parked". Otherwise the turn has ended and the pump is
    // destroyed on the way out.
    if (pump->turn(resumed, can_park)) return pump;
    return nullptr;
}

void run_held(HeldPumpPtr pump, bool resumed) {
    // Keeps the shared state alive past the pump, because held_pump.end() is called on it after
    // the pump is gone.
    SharedHandle keep = pump->shared();
    bool can_park = platform::Reactor::shared() != nullptr;
    while (pump) {
        pump = held_turn(std::move(pump), resumed, can_park);
        if (!pump) break;
        pump = held_park::park(std::move(pump));
        // Parked: the reactor has the state and the latch stays running.
        if (!pump) {
            platform::allocator::release_free_memory();
            return;
        }
        // Refused: this thread keeps the pump and waits in its queue itself.
        resumed = false;
        can_park = false;
    }
    keep->held_pump.end();
}

std::optional<int> held_wake_descriptor(const HeldPump& pump) { return pump.wake_descriptor(); }

std::chrono::nanoseconds held_park_time(const HeldPump& pump) { return pump.park_time(); }

const std::string& held_session_id(const HeldPump& pump) {
    return pump.id();
}

void abandon_held(HeldPumpPtr pump) {
    // Same order as at the end of run_held: release, destroy, then report the end.
    SharedHandle keep = pump->shared();
    pump->abandon();
    pump.reset();
    keep->held_pump.end();
}

void HeldPump::prepare(bool fresh) {
    Shared& sh = s();
    const std::uint64_t budget = replay_budget();
    std::uint64_t end = 0;
    std::uint64_t oldest = 0;
    std::vector<std::uint64_t> clears;
    {
        auto log = sh.log.lock();
        (void)log->refresh_from_disk();
        checkpoint_path_ = ScreenCheckpoint::path_for_log(log->path());
        // The watcher is set up before the end is read, so output appended afterwards is noticed
        // and not missed.
        source_.watch(LogWatcher::create(log->path()));
        end = log->end();
        oldest = log->base();
        clears = log->clear_offsets();
    }

    bool restored = false;
    std::uint64_t start = 0;
    // A checkpoint is used if it lies after the epoch, not past the log's end, and leaves no more
    // than the budget to replay. With epoch 1,000, offset 5,000 and end 9,000, that is 4,000
    // bytes.
    if (auto checkpoint = ScreenCheckpoint::load(checkpoint_path_);
        checkpoint && epoch_ < checkpoint->log_offset && checkpoint->log_offset <= end &&
        end - checkpoint->log_offset <= budget) {
        auto screen = sh.screen.lock();
        // Tested before anything is restored: a snapshot the screen cannot take leaves it
        // untouched, and the pump falls back to replaying the log.
        if (!checkpoint->keyboard_snapshot ||
            screen->can_restore_keyboard_snapshot(*checkpoint->keyboard_snapshot)) {
            restored = screen->restore(checkpoint->history_rows, checkpoint->history_rows.size(),
                                       checkpoint->grid, checkpoint->alt_screen,
                                       checkpoint->bracketed_paste, checkpoint->mouse_encoding,
                                       checkpoint->mouse_tracking);
        }
        if (restored) {
            const bool has_state =
                checkpoint->keyboard_enhancements != KeyboardEnhancements::unknown;
            sh.keyboard_tracked = has_state;
            // The cursor and keypad modes first: setting them forgets what
            // the screen knew of the keyboard, which the snapshot (or the
            // fresh stacks) then makes known again.
            if (has_state) {
                term::ScreenKeyboardState state;
                state.enhancements = static_cast<term::ScreenKeyboardState::Enhancements>(
                    checkpoint->keyboard_enhancements);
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
            screen->restore_history_metadata(checkpoint->history_metadata,
                                             checkpoint->history_rows.size());
            // Reading continues right behind the checkpoint, together with the marker bytes that
            // were held back at that point.
            start = checkpoint->log_offset;
            marker_ = checkpoint->marker_buffer;
        }
    }
    if (!restored) {
        // Normally the start of this child's output, or the end of the log if that is shorter.
        start = std::min(end, epoch_);
        if (fresh) {
            sh.keyboard_tracked = true;
        } else {
            // Earliest offset the budget permits: with an end of 10,000 and a budget of 4,000 it
            // is 6,000.
            const std::uint64_t window = end > budget ? end - budget : 0;
            std::optional<std::uint64_t> replay_start;
            // Searches from the back for a clear inside the window, since output before it need
            // not be drawn. Of clears at 3,000, 7,000 and 8,500, the last one is taken.
            for (auto it = clears.rbegin(); it != clears.rend(); ++it) {
                if (*it >= window && *it < end) {
                    replay_start = *it;
                    break;
                }
            }
            // With no clear to start from, the window's start is used, but not an offset the log
            // no longer holds: an oldest byte at 7,000 moves 6,000 up to 7,000.
            if (!replay_start) replay_start = std::max(window, std::min(end, oldest));
            // The keyboard state can be trusted if the replay covers the child's output from its
            // start; mode changes in a skipped part would go unseen.
            sh.keyboard_tracked = start >= *replay_start;
            if (start < *replay_start) {
                (void)sh.screen.lock()->mark_keyboard_never_negotiated();
                start = *replay_start;
            }
        }
    }
    if (fresh) {
        // For a fresh child, everything from the epoch on is new, and its queries must be
        // answered.
        replay_end_ = epoch_;
    } else {
        auto log = sh.log.lock();
        (void)log->refresh_from_disk();
        // Read again, as the log may have grown during the restore; what it holds by now counts as
        // replay.
        replay_end_ = log->end();
    }
    next_ = start;
    sh.output_offset.store(start);
    // Published after the source is set up, so other threads can wake the pump through it.
    if (const auto fd = source_.wake_fd()) sh.pump_wake.set(*fd);
    sh.grid_wake->notify();
    sh.held_pump.mark_running();
    cadence_.alive(steady::now());
    // Input from before the start is taken as seen and does not make the first quiet pass look
    // active.
    last_input_seen_ = sh.last_input_at.load();
}

void pump_held(SharedHandle shared, const detect::ManifestEngine& manifests, HolderClient holder,
               std::uint64_t epoch_offset, std::string agent, bool fresh) {
    (void)platform::set_current_thread_name(held_thread_name(shared->id));
    HeldPumpPtr pump(
        new HeldPump(std::move(shared), manifests, std::move(holder), std::move(agent), epoch_offset));
    // Runs on the calling thread and returns once the pump has ended or is parked; after parking,
    // held_park continues it on a thread of its own.
    pump->prepare(fresh);
    run_held(std::move(pump), false);
}

}  // namespace pemu::engine
