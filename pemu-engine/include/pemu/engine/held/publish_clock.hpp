#pragma once

// The held pump's clocks. `PublishClock` decides when viewers hear that the
// grid changed: stream output is coalesced for a few milliseconds, a screen
// that lost cells or went blank waits for its repaint up to a deadline, and
// output polled from the log is shown by the run that read it.
// `PumpCadence` keeps the pump's other instants: status evaluations,
// checkpoints, PTY-facts samples and liveness checks.
//
// Both are plain values: every call is handed `now`, so the pacing can be
// driven step by step without threads or sleeps.

#include <chrono>
#include <cstdint>
#include <optional>

namespace pemu::engine {

// Output read from the stream waits this long for more before viewers are
// told; a stream read waits at least the shortest wait for it.
inline constexpr std::chrono::milliseconds held_coalesce{8};
inline constexpr std::chrono::milliseconds held_shortest_wait{1};
inline constexpr std::chrono::milliseconds held_evaluate_every{16};
inline constexpr std::chrono::seconds checkpoint_quiet{1};
inline constexpr std::chrono::seconds checkpoint_due_limit{5};
inline constexpr std::chrono::seconds liveness_polling{2};
inline constexpr std::chrono::seconds liveness_streaming{10};
inline constexpr std::chrono::milliseconds sample_after_output{100};
inline constexpr std::chrono::seconds sample_when_quiet{2};
// Live output or new input this recent keeps samples coming and the pump
// awake.
inline constexpr std::chrono::seconds terminal_activity_recent{1};

// What a run of live output did to the screen.
struct LiveChange {
    // Cells were lost only on the cursor row, or a synchronized frame
    // completed: nothing is half drawn.
    bool quiet = false;
    // The screen is blank now, though it had cells when the unpublished
    // output began.
    bool blank = false;
    // The screen has fewer cells than when the unpublished output began.
    bool lost = false;
};

// A run the pump has just fed to the screen.
struct FedRun {
    // None for replayed output and while catching up.
    std::optional<LiveChange> live;
    // The echo of typed input: published at once.
    bool forced = false;
    bool from_log = false;
    bool full_read = false;
};

class PublishClock {
  public:
    using steady = std::chrono::steady_clock;
    enum class Pending : std::uint8_t { none, deadline, capped };

    struct RunVerdict {
        // What `repaint_pending` says right after the run.
        bool repaint_pending = false;
        // Viewers are told now (and `repaint_pending` cleared).
        bool publish = false;
    };
    struct QuietVerdict {
        // Whatever was pending is over (a plain deadline still ahead keeps it).
        bool published = false;
        // There was unpublished output to tell viewers of.
        bool notify = false;
    };

    // The screen's cell count when the unpublished output began; none until
    // the first run after a publication marks it.
    std::optional<std::uint64_t> baseline() const { return baseline_; }
    void mark_baseline(std::uint64_t non_blank_cells) { baseline_ = non_blank_cells; }
    // A blank screen is being repainted.
    bool blank_repaint_running() const { return blank_start_.has_value(); }
    bool unpublished() const { return first_unpublished_.has_value(); }
    Pending pending() const { return pending_; }

    // After a run was fed at `now`; `blank_ceiling` bounds the wait for a
    // blank screen's repaint.
    RunVerdict fed(steady::time_point now, const FedRun& run, steady::duration blank_ceiling);
    // A pass without output at `now`.
    QuietVerdict quiet(steady::time_point now);

    // How long a stream read may wait for more output; none when nothing is
    // pending or unpublished (the pump is free to sleep its own way).
    std::optional<steady::duration> stream_wait(steady::time_point now) const;
    // How long a quiet pass may sleep: until the pending deadline, in whole
    // milliseconds rounded up; none when nothing is pending.
    std::optional<std::chrono::milliseconds> deadline_wait(steady::time_point now) const;

  private:
    void publish(steady::time_point now);

    Pending pending_ = Pending::none;
    steady::time_point pending_at_{};
    std::optional<std::uint64_t> baseline_;
    std::optional<steady::time_point> first_unpublished_;
    std::optional<steady::time_point> last_publication_;
    std::optional<steady::time_point> blank_start_;
};

class PumpCadence {
  public:
    using steady = std::chrono::steady_clock;

    explicit PumpCadence(steady::time_point started) : last_activity_(started) {}

    // Output reached the screen: a checkpoint is pending from now on.
    void output_fed(steady::time_point now);

    bool evaluation_due(steady::time_point now) const;
    void evaluated(steady::time_point now) { last_evaluation_ = now; }

    bool checkpoint_pending() const { return first_unpersisted_.has_value(); }
    // Once output has been quiet for a while, or has gone unsaved too long;
    // while catching up at once.
    bool checkpoint_due(steady::time_point now, bool catching_up) const;
    void persisted() { first_unpersisted_.reset(); }

    void terminal_active(steady::time_point now) { last_terminal_activity_ = now; }
    bool recently_active(steady::time_point now) const;

    bool sample_due_after_output(steady::time_point now) const;
    bool sample_due_when_quiet(steady::time_point now) const;
    void sampled(steady::time_point now) { last_sample_ = now; }

    // The child showed signs of life: output, a stat, a sample.
    void alive(steady::time_point now) { last_activity_ = now; }
    // A broken stream brings the next liveness check forward.
    void stream_broke(steady::time_point now) { last_activity_ = now - liveness_polling; }
    // A pass that waited in the stream read checks less often.
    bool liveness_due(steady::time_point now, bool waited) const;

  private:
    std::optional<steady::time_point> last_activity_;
    std::optional<steady::time_point> last_output_fed_;
    std::optional<steady::time_point> first_unpersisted_;
    std::optional<steady::time_point> last_evaluation_;
    std::optional<steady::time_point> last_terminal_activity_;
    std::optional<steady::time_point> last_sample_;
};

}  // namespace pemu::engine
