// The held pump's pacing, driven step by step on a made-up clock: when
// viewers hear of new output, how long a stream read may wait, when the
// pump checkpoints, samples and checks that its child lives, and which
// output echoes typed input.

#include "pemu/engine/held/publish_clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pemu/engine/held/echo_request.hpp"

namespace pemu::engine {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using ms = std::chrono::milliseconds;

// Scenario time zero lies an hour past the clock's epoch, so a default-constructed time point can
// never equal a moment used here.
const steady::time_point t0 = steady::time_point{} + 1h;
steady::time_point at(ms offset) { return t0 + offset; }

// The longest a blank screen may be held back; it is handed to the clock with each run, and the
// blank scenarios count their 80 ms from it.
constexpr ms ceiling{80};

// One step of a scenario: at a moment, a run of some kind or a quiet pass,
// and what the clock must answer.
struct Step {
    // Each value but `quiet` stands for a run fed to the clock; `quiet` stands for a pass in which
    // no output arrived.
    enum class Kind {
        stream,
        log,
        full_log,
        replay,
        lost,
        lost_log,
        blank,
        refill,
        cursor_row,
        echo,
        quiet
    };
    // Offset from `t0`. The steps of a scenario share one clock, so they must be listed in
    // ascending order.
    ms when;
    Kind kind;
    // Runs: published now; quiet passes: published (pending cleared).
    bool published;
    // Runs only: what `repaint_pending` says after the run.
    bool repaint_pending = false;
    // What a stream read may wait right after the step; none: not paced.
    std::optional<ms> stream_wait = std::nullopt;
};

struct Scenario {
    const char* name;
    std::vector<Step> steps;
};

// A replayed run is one whose `live` stays empty. `stream` and `refill` build the same run on
// purpose: a refill differs only by the blank run before it, which the clock has to remember.
// `quiet` has a case only to complete the switch, as `play` never feeds it.
FedRun run_of(Step::Kind kind) {
    FedRun run;
    switch (kind) {
        case Step::Kind::stream:
            run.live = LiveChange{};
            break;
        case Step::Kind::log:
            run.live = LiveChange{};
            run.from_log = true;
            break;
        case Step::Kind::full_log:
            run.live = LiveChange{};
            run.from_log = true;
            run.full_read = true;
            break;
        case Step::Kind::replay:
            break;
        case Step::Kind::lost:
            run.live = LiveChange{.lost = true};
            break;
        case Step::Kind::lost_log:
            run.live = LiveChange{.lost = true};
            run.from_log = true;
            break;
        // A blank screen is also flagged as lost cells, so the clock must look at `blank` to
        // choose the 80 ms ceiling over the 16 ms deadline.
        case Step::Kind::blank:
            run.live = LiveChange{.blank = true, .lost = true};
            break;
        case Step::Kind::refill:
            run.live = LiveChange{};
            break;
        // Cells are lost here as well, but `quiet` marks the loss as confined to the cursor row,
        // which is why no repaint is awaited.
        case Step::Kind::cursor_row:
            run.live = LiveChange{.quiet = true, .lost = true};
            break;
        // The loss would normally arm the repaint deadline; `forced` has to win over it.
        case Step::Kind::echo:
            run.live = LiveChange{.lost = true};
            run.forced = true;
            break;
        case Step::Kind::quiet:
            break;
    }
    return run;
}

// Runs one clock through the whole scenario, so what a step leaves behind (unpublished output, a
// deadline, the last publication) shapes the answers to the next ones.
void play(const Scenario& scenario) {
    SCOPED_TRACE(scenario.name);
    PublishClock clock;
    for (std::size_t i = 0; i < scenario.steps.size(); ++i) {
        const Step& step = scenario.steps[i];
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.when.count()) +
                     " ms");
        const auto now = at(step.when);
        if (step.kind == Step::Kind::quiet) {
            EXPECT_EQ(clock.quiet(now).published, step.published);
        } else {
            // The baseline belongs to the first run after a publication. Marking it on each run
            // would replace the state that the unpublished output started from.
            if (!clock.baseline()) clock.mark_baseline(100);
            const auto verdict = clock.fed(now, run_of(step.kind), ceiling);
            EXPECT_EQ(verdict.publish, step.published);
            EXPECT_EQ(verdict.repaint_pending, step.repaint_pending);
            // A publication starts the next output afresh.
            EXPECT_EQ(clock.baseline().has_value(), !verdict.publish);
        }
        // Asked at the same instant as the step, so the expected wait is what remains after the
        // clock has taken the step in.
        const auto wait = clock.stream_wait(now);
        // Compared before the values, so that a wait on one side only fails the test instead of
        // being passed over by the guarded comparison below.
        EXPECT_EQ(wait.has_value(), step.stream_wait.has_value());
        if (wait && step.stream_wait) {
            EXPECT_EQ(*wait, *step.stream_wait);
        }
    }
}

using K = Step::Kind;

TEST(PublishClock, QuietOutput) {
    // In the replay scenario the run at 50 ms is published because the first unpublished byte is
    // then over 8 ms old. The byte at 60 ms starts a new count, and as 50 + 8 has already passed,
    // its read waits just the shortest 1 ms.
    for (const Scenario& s : std::vector<Scenario>{
             {"nothing happened: a quiet pass has nothing to tell and nothing paces the reads",
              {{0ms, K::quiet, true}, {5000ms, K::quiet, true}}},
             {"one byte, then silence: the next quiet pass tells of it",
              {{0ms, K::stream, false, false, 1ms}, {1ms, K::quiet, true}, {2ms, K::quiet, true}}},
             {"replayed output is coalesced, never held for a repaint",
              {{0ms, K::replay, false, false, 1ms},
               {50ms, K::replay, true},
               {60ms, K::replay, false, false, 1ms},
               {61ms, K::quiet, true}}},
             {"a lost-cells deadline still ahead holds a quiet pass back; once passed it goes",
              {{0ms, K::lost, false, true, 16ms},
               {10ms, K::quiet, false, false, 6ms},
               {16ms, K::quiet, true}}},
         }) {
        play(s);
    }
    // Only unpublished output is worth a notification.
    PublishClock clock;
    // `published` is true for an idle pass as well, so `notify` is what keeps viewers from being
    // woken for nothing. The first quiet pass after a run sets it and clears the pending output;
    // the next finds none.
    EXPECT_FALSE(clock.quiet(at(0ms)).notify);
    clock.mark_baseline(1);
    (void)clock.fed(at(1ms), run_of(K::stream), ceiling);
    EXPECT_TRUE(clock.quiet(at(2ms)).notify);
    EXPECT_FALSE(clock.quiet(at(3ms)).notify);
}

TEST(PublishClock, SteadyOutput) {
    // Two counts run side by side. A run is published once the first unpublished byte is 8 ms old:
    // the byte of 10 ms goes out at 18 ms. The read wait is measured from the last publication
    // instead: 8 + 8 - 10 leaves 6 ms, and at 14 ms it leaves 2 ms.
    for (const Scenario& s : std::vector<Scenario>{
             {"stream output every 2 ms is told once per 8 ms",
              {{0ms, K::stream, false, false, 1ms},
               {2ms, K::stream, false, false, 1ms},
               {4ms, K::stream, false, false, 1ms},
               {6ms, K::stream, false, false, 1ms},
               {8ms, K::stream, true},
               // Right after a publication the next read waits the rest of
               // the coalescing time.
               {10ms, K::stream, false, false, 6ms},
               {14ms, K::stream, false, false, 2ms},
               {18ms, K::stream, true}}},
             {"output polled from the log is told by the run that read it",
              {{0ms, K::log, true}, {1ms, K::log, true}, {2ms, K::log, true}}},
             {"a full read from the log is coalesced like stream output",
              {{0ms, K::full_log, false, false, 1ms},
               {4ms, K::full_log, false, false, 1ms},
               {8ms, K::full_log, true}}},
             {"a loss on the cursor row is coalesced, not held for a repaint",
              {{0ms, K::cursor_row, false, false, 1ms}, {8ms, K::cursor_row, true}}},
         }) {
        play(s);
    }
}

// The wait is the rest of the 8 ms since the last publication, at least 1 ms, then cut to what
// remains of the first byte's own 8 ms. With the byte at 0 and the read at 7.5 ms the cut gives
// 0.5 ms; with the byte at 2 ms and the read at 11 ms it gives zero, not a negative wait.
TEST(PublishClock, AFirstByte) {
    struct Case {
        const char* name;
        std::optional<ms> last_publication;
        ms first_byte;
        std::chrono::microseconds read_at;
        std::optional<std::chrono::microseconds> wait;
    };
    for (const Case c : {
             Case{"nothing ever published: the shortest wait", std::nullopt, 0ms, 0ms, 1ms},
             Case{"just after a publication: the rest of its coalescing time", 0ms, 2ms, 2ms, 6ms},
             Case{"long after a publication: the shortest wait", 0ms, 100ms, 100ms, 1ms},
             Case{"never past the first byte's coalescing time", std::nullopt, 0ms, 7500us, 500us},
             Case{"the first byte's coalescing time over", 0ms, 2ms, 11ms, 0ms},
             Case{"exactly at the coalescing time: nothing left", std::nullopt, 0ms, 8ms, 0ms},
         }) {
        SCOPED_TRACE(c.name);
        PublishClock clock;
        // A run polled from the log is published at once, which makes it the simplest way to stamp
        // a publication at a chosen moment.
        if (c.last_publication) {
            clock.mark_baseline(1);
            ASSERT_TRUE(clock.fed(at(*c.last_publication), run_of(K::log), ceiling).publish);
        }
        // Without unpublished output the reads are not paced, even right after a publication.
        EXPECT_FALSE(clock.stream_wait(at(c.first_byte)));
        // The publication above cleared the baseline, so the next output needs one of its own.
        clock.mark_baseline(1);
        EXPECT_FALSE(clock.fed(at(c.first_byte), run_of(K::stream), ceiling).publish);
        EXPECT_TRUE(clock.unpublished());
        const auto wait = clock.stream_wait(t0 + c.read_at);
        ASSERT_TRUE(wait);
        EXPECT_EQ(*wait, *c.wait);
    }
}

TEST(PublishClock, TheHardDeadline) {
    // Lost cells are due 16 ms after the first unpublished byte: bytes from 0 and a loss at 4 ms
    // leave 12 ms. A refill moves the deadline to 8 ms after the latest run, capped by the blank's
    // ceiling: at 10 ms it waits 8 ms, at 75 ms only 80 - 75 = 5 ms. `repaint_pending` stays true
    // on a publication that the deadline or an echo forced, because the repaint has still not
    // come.
    for (const Scenario& s : std::vector<Scenario>{
             {"lost cells wait 16 ms from the first unpublished byte for their repaint",
              {{0ms, K::stream, false, false, 1ms},
               {4ms, K::lost, false, true, 12ms},
               // Past the coalescing time, still held for the repaint.
               {12ms, K::lost, false, true, 4ms},
               {13ms, K::lost, false, true, 3ms},
               {16ms, K::lost, true, true}}},
             {"cells that come back end the wait",
              {{0ms, K::lost, false, true, 16ms},
               {4ms, K::stream, false, false, 1ms},
               {8ms, K::stream, true}}},
             {"a blank screen waits up to the ceiling from the moment it went blank",
              {{0ms, K::blank, false, true, 80ms},
               {40ms, K::blank, false, true, 40ms},
               {80ms, K::blank, true, true}}},
             {"a refilling screen is coalesced, but never past the blank's ceiling",
              {{0ms, K::blank, false, true, 80ms},
               {10ms, K::refill, false, true, 8ms},
               {75ms, K::refill, false, true, 5ms},
               {80ms, K::refill, true, true}}},
             {"a completed frame ends the wait for a repaint",
              {{0ms, K::blank, false, true, 80ms}, {20ms, K::cursor_row, true}}},
             {"even a polled run waits for the deadline",
              {{0ms, K::lost, false, true, 16ms},
               {5ms, K::lost_log, false, true, 11ms},
               {16ms, K::lost_log, true, true}}},
             {"the echo of typed input is told at once, deadline or not",
              {{0ms, K::lost, false, true, 16ms}, {1ms, K::echo, true, true}}},
             {"a replayed run leaves a pending deadline alone",
              {{0ms, K::lost, false, true, 16ms},
               {5ms, K::replay, false, true, 11ms},
               {16ms, K::replay, true, true}}},
         }) {
        play(s);
    }
}

TEST(PublishClock, AQuietPassSleepsUntilThePendingDeadlineInWholeMilliseconds) {
    PublishClock clock;
    EXPECT_FALSE(clock.deadline_wait(at(0ms)));
    clock.mark_baseline(10);
    (void)clock.fed(at(0ms), run_of(K::lost), ceiling);
    EXPECT_EQ(clock.deadline_wait(at(0ms)), 16ms);
    // Half a millisecond is left and is rounded up. Rounded down it would be a zero sleep, and the
    // pass would wake before the deadline with nothing it may publish.
    EXPECT_EQ(clock.deadline_wait(at(0ms) + 15500us), 1ms);
    // An overdue deadline gives zero, never a negative sleep.
    EXPECT_EQ(clock.deadline_wait(at(20ms)), 0ms);
    EXPECT_TRUE(clock.quiet(at(20ms)).published);
    EXPECT_FALSE(clock.deadline_wait(at(20ms)));
}

// Quiet is counted from the last output and the limit from the first unsaved one. With output at 0
// and 900 ms, 1800 ms is only 900 ms of quiet and 1900 ms is the full second. Steady output from 0
// is due at 5 s, though the last of it is 100 ms old.
TEST(PumpCadence, CheckpointsAfterQuietOrAtTheLimitAndAtOnceWhileCatchingUp) {
    struct Case {
        const char* name;
        std::vector<ms> fed;
        ms now;
        bool catching_up;
        bool due;
    };
    for (const Case& c : std::vector<Case>{
             {"nothing fed", {}, 10s, false, false},
             {"output still flowing", {0ms, 900ms}, 1800ms, false, false},
             {"a second of quiet", {0ms, 900ms}, 1900ms, false, true},
             {"five seconds unsaved however busy", {0ms, 1s, 2s, 3s, 4s, 4900ms}, 5s, false, true},
             {"just under the limit", {0ms, 1s, 2s, 3s, 4s, 4500ms}, 4999ms, false, false},
             {"catching up saves at once", {0ms}, 0ms, true, true},
         }) {
        SCOPED_TRACE(c.name);
        PumpCadence cadence(at(0ms));
        for (const ms fed : c.fed) cadence.output_fed(at(fed));
        EXPECT_EQ(cadence.checkpoint_due(at(c.now), c.catching_up), c.due);
        // Saving clears the unsaved state, so even catching up asks for no second checkpoint until
        // more output is fed.
        cadence.persisted();
        EXPECT_FALSE(cadence.checkpoint_due(at(c.now), c.catching_up));
    }
}

TEST(PumpCadence, EvaluationsSamplesAndLivenessChecks) {
    PumpCadence cadence(at(0ms));
    // Status evaluations: at most every 16 ms.
    EXPECT_TRUE(cadence.evaluation_due(at(0ms)));
    cadence.evaluated(at(0ms));
    EXPECT_FALSE(cadence.evaluation_due(at(15ms)));
    EXPECT_TRUE(cadence.evaluation_due(at(16ms)));

    // Samples: the first at once; then 100 ms apart during output, 2 s apart
    // when quiet unless the terminal was active within the last second.
    EXPECT_TRUE(cadence.sample_due_after_output(at(0ms)));
    EXPECT_TRUE(cadence.sample_due_when_quiet(at(0ms)));
    // Both sample questions share this one timestamp: a sample taken after output also delays the
    // next quiet one.
    cadence.sampled(at(0ms));
    struct Case {
        ms now;
        bool after_output;
        bool when_quiet;
    };
    for (const Case c : {Case{99ms, false, false}, Case{100ms, true, false},
                         Case{1999ms, true, false}, Case{2s, true, true}}) {
        SCOPED_TRACE(c.now.count());
        EXPECT_EQ(cadence.sample_due_after_output(at(c.now)), c.after_output);
        EXPECT_EQ(cadence.sample_due_when_quiet(at(c.now)), c.when_quiet);
    }
    // The active second includes its end: 500 + 1000 = 1500 ms still uses the 100 ms spacing. One
    // millisecond later the 2 s spacing applies again, and the sample of 0 ms is not old enough.
    cadence.terminal_active(at(500ms));
    EXPECT_TRUE(cadence.recently_active(at(1500ms)));
    EXPECT_TRUE(cadence.sample_due_when_quiet(at(1500ms)));
    EXPECT_FALSE(cadence.recently_active(at(1501ms)));
    EXPECT_FALSE(cadence.sample_due_when_quiet(at(1501ms)));

    // Liveness: 2 s of silence while polling the log, 10 s while streaming;
    // a broken stream brings the check 2 s forward.
    struct Live {
        ms now;
        bool polling;
        bool streaming;
    };
    // No sign of life has been reported yet, so silence counts from the moment the cadence was
    // built.
    for (const Live c : {Live{1999ms, false, false}, Live{2s, true, false},
                         Live{9999ms, true, false}, Live{10s, true, true}}) {
        SCOPED_TRACE(c.now.count());
        EXPECT_EQ(cadence.liveness_due(at(c.now), false), c.polling);
        EXPECT_EQ(cadence.liveness_due(at(c.now), true), c.streaming);
    }
    cadence.alive(at(20s));
    EXPECT_FALSE(cadence.liveness_due(at(20s), false));
    // Two seconds forward is the whole allowance when polling, so the check is due at once. Under
    // the 10 s streaming allowance it is still not due.
    cadence.stream_broke(at(20s));
    EXPECT_TRUE(cadence.liveness_due(at(20s), false));
    EXPECT_FALSE(cadence.liveness_due(at(20s), true));
}

// A request ends in one of two ways: its window passes, or its fourth forced publication is taken.
// A run that loses too many cells is merely not forced and leaves the request in place for the
// next one.
TEST(EchoRequest, ForcesAtMostFourPublicationsWithinItsWindow) {
    struct Case {
        const char* name;
        bool erasing;
        ms after;
        bool quiet;
        std::uint64_t cells;
        bool forced;
        bool spent;
    };
    // Against a baseline of 100 cells on an 80-column screen.
    for (const Case c : {
             // Plain input may lose no cell against the baseline of 100. An erase may lose one
             // row, so 100 - 80 = 20 cells pass and 19 do not. A loss on the cursor row alone
             // passes whatever the count, here down to 5.
             Case{"no cells lost", false, 10ms, false, 100, true, false},
             Case{"more cells", false, 10ms, false, 120, true, false},
             Case{"one cell lost by plain input", false, 10ms, false, 99, false, false},
             Case{"lost only on the cursor row", false, 10ms, true, 5, true, false},
             Case{"an erase may lose a row's width", true, 10ms, false, 20, true, false},
             Case{"an erase losing more than a row", true, 10ms, false, 19, false, false},
             Case{"at the window's end", false, 100ms, false, 100, true, false},
             Case{"past the window the request goes", false, 101ms, false, 100, false, true},
         }) {
        SCOPED_TRACE(c.name);
        // Built anew for each case, because `take_echo` uses up the request it is given.
        EchoRequest request{at(0ms), c.erasing, echo_publications};
        const EchoTake take = take_echo(request, at(c.after), c.quiet, c.cells, 80, 100);
        EXPECT_EQ(take.forced, c.forced);
        EXPECT_EQ(take.spent, c.spent);
    }
    // One request is kept across the loop to run its allowance down. The fourth take is forced and
    // spent at once: it still publishes, and the request is finished with it.
    EchoRequest request{at(0ms), false, echo_publications};
    for (int i = 1; i <= 4; ++i) {
        const EchoTake take = take_echo(request, at(ms(i)), false, 100, 80, 100);
        EXPECT_TRUE(take.forced);
        EXPECT_EQ(take.spent, i == 4) << i;
    }
}

}  // namespace
}  // namespace pemu::engine
