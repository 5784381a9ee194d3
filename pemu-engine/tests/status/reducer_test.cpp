/*
 * Drives a StatusReducer through timed signals and checks the status, the needs-input detail, the
 * evidence and the turn flags that come out. Small builders make the signals, and a Script feeds
 * them to one reducer, adding the clock offset and a fresh screen generation and adding up the
 * completed turns. Times are milliseconds after a common start, and each script gives them in an
 * order that never goes back, since the debounce, grace and staleness rules all measure from
 * earlier signals. Many tests are tables whose rows each run on a new Script, so no state passes
 * between rows. The storage tests instead open several reducers in turn on one file, and the last
 * test checks the table of programs whose idle report ends a turn.
 */
#include "pemu/engine/status/reducer.hpp"

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <vector>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::status {
namespace reducer_test {
namespace {

using detect::ManifestState;
using proto::DateMillis;
using proto::NeedsInputKind;
using proto::NeedsInputSource;
using proto::SessionStatus;
using proto::StatusEvidenceSource;
using Case = SessionStatus::Case;
using Event = hooks::ClaudeHook::Event;

// Every script runs on a clock of its own, starting here.
constexpr double kT0 = 1'700'000'000'000.0;

// ---- signals ------------------------------------------------------------------

struct Frame {
    // Not explicit, so a call can pass a bare list such as {ManifestState::idle, "prompt", true}.
    // What is left out becomes the rule id "rule", false flags and no text or choices.
    Frame(ManifestState s, std::string r = "rule", bool stale = false, bool started = false,
          std::optional<std::string> text = std::nullopt,
          std::optional<std::vector<std::string>> choices = std::nullopt)
        : state(s),
          rule(std::move(r)),
          stale_after_submit(stale),
          turn_started(started),
          detail(std::move(text)),
          options(std::move(choices)) {}
    ManifestState state;
    std::string rule;
    // Marks an idle verdict that may still show the prompt from before a submit. For ten seconds
    // after a Submit such a verdict does not end the turn; without the flag idle frames count at
    // once.
    bool stale_after_submit;
    // Marks a working verdict that shows a turn just beginning, which keeps the status working
    // even when a Cursor idle report follows.
    bool turn_started;
    std::optional<std::string> detail;
    std::optional<std::vector<std::string>> options;
};

// `pending` has three values: true keeps a stop from ending the turn, false says that no work is
// left, and nullopt says that the hook did not tell. With `subagent` set the hook leaves the
// session's status alone.
StatusSignal hook(Event e, std::optional<bool> pending = std::nullopt, bool subagent = false) {
    signal::ClaudeHook h;
    h.hook.event = e;
    h.from_subagent = subagent;
    h.pending_work = pending;
    return h;
}

// A stop that carries a question. It asks for input only when `pending` is true; with false or
// nullopt it ends the turn like a plain stop.
StatusSignal question(std::string text, std::optional<bool> pending) {
    signal::ClaudeHook h;
    h.hook.event = Event::stop_with_question;
    h.hook.question = std::move(text);
    h.pending_work = pending;
    return h;
}

// The event is the same for all notifications, so the type string alone picks the rule. A message,
// when given, becomes the summary of the request in place of a default text.
StatusSignal notification(std::string type, std::optional<std::string> message = std::nullopt,
                          std::optional<bool> pending = std::nullopt) {
    signal::ClaudeHook h;
    h.hook.event = Event::notification;
    h.hook.notification_type = std::move(type);
    h.hook.message = std::move(message);
    h.pending_work = pending;
    return h;
}

// Without `app` the session's manifest id decides whether an idle report ends the turn; with it
// the program's name decides. A blocked state without `kind` counts as a question.
StatusSignal program(term::ProgramState state, std::optional<std::string> app = std::nullopt,
                     std::optional<std::uint8_t> kind = std::nullopt, std::optional<std::string> msg = std::nullopt) {
    term::ProgramStatusSummary s;
    s.state = state;
    s.app = std::move(app);
    s.kind = kind;
    s.msg = std::move(msg);
    return signal::ProgramStatus{s};
}

// Reports a line that waits for an answer. A LineWait made without a WaitingLine is the opposite
// report, that the wait is over.
StatusSignal waiting(std::optional<std::string> text, bool secret = false) {
    return signal::LineWait{signal::WaitingLine{std::move(text), secret}};
}

// ---- a scripted reducer ---------------------------------------------------------

class Script {
public:
    // The reducer starts at kT0, so its start-up grace covers the offsets below 3000. Without
    // `reporters` no program's idle report counts as a turn end.
    explicit Script(StatusAuthority authority = StatusAuthority::screen, std::string manifest = "claude-code",
                    std::shared_ptr<const ProgramReporters> reporters = nullptr)
        : reducer_(authority, manifest, "7", std::move(reporters), DateMillis(kT0)) {}

    // A screen verdict at `ms`; each frame is a new screen generation.
    ReducerOutcome screen(double ms, Frame f) {
        detect::ScreenObservation o;
        o.rule_id = f.rule;
        o.state = f.state;
        o.detail = f.detail;
        o.options = f.options;
        // Counts up before use, so the first frame has generation 1. If two frames shared a number
        // the reducer would ignore the second and the debounce would never add up.
        o.content_generation = ++generation_;
        o.stale_after_submit = f.stale_after_submit;
        o.turn_started = f.turn_started;
        return at(ms, signal::Screen{o});
    }
    ReducerOutcome working(double ms) { return screen(ms, {ManifestState::working}); }
    ReducerOutcome idle(double ms) { return screen(ms, {ManifestState::idle}); }
    // The signals of a script pass through here, which keeps the turn count complete. Calls made
    // on reducer() directly, such as lending, are not counted and need the full time, kT0
    // included. An empty identity leaves equal signals distinct, so the same hook can apply twice.
    ReducerOutcome at(double ms, const StatusSignal& s, SignalIdentity id = {}) {
        auto out = reducer_.reduce_identified(s, std::move(id), DateMillis(kT0 + ms));
        // The flag adds 0 or 1.
        turns_completed_ += out.turn_completed;
        return out;
    }
    ReducerOutcome tick(double ms) { return at(ms, signal::Tick{}); }

    Case now() const { return reducer_.status().which; }
    int turns_completed() const { return turns_completed_; }
    StatusReducer& reducer() { return reducer_; }
    // Reads the optional without a check, so call it only while the session needs input.
    const proto::NeedsInputDetail& detail() const { return *reducer_.needs_input_detail(); }

private:
    StatusReducer reducer_;
    std::uint64_t generation_ = 0;
    int turns_completed_ = 0;
};

// A session past its start-up grace, working on a screen turn.
Script working_after_grace(StatusAuthority authority = StatusAuthority::screen) {
    Script s(authority);
    // The frame at 3000 is the first moment past the grace, and the tick at 3100 lets the reducer
    // publish that the grace is over, so later outcomes show only what the test itself causes.
    s.working(3000);
    s.tick(3100);
    return s;
}

// ---- screen debounce -------------------------------------------------------------

TEST(ReducerScreen, IdleFramesConfirmTheTurnEnd) {
    struct Row {
        const char* name;
        std::vector<std::pair<double, ManifestState>> frames;  // after working at 3000
        Case expect;
        int turns;
    };
    // A working turn ends on the third idle frame in a row, or on a second one at least 700 ms
    // after the first: 3900 - 3200 = 700 is enough, 3899 - 3200 = 699 is not. In the last row the
    // working frame at 3400 drops the two before it, so 3500 and 3600 count as two and the turn
    // goes on.
    const std::vector<Row> rows = {
        {"one idle frame between working frames", {{3200, ManifestState::idle}, {3300, ManifestState::working}},
         Case::working, 0},
        {"two quick idle frames", {{3200, ManifestState::idle}, {3300, ManifestState::idle}}, Case::working, 0},
        {"three idle frames", {{3200, ManifestState::idle}, {3300, ManifestState::idle}, {3400, ManifestState::idle}},
         Case::idle, 1},
        {"one idle frame 700 ms after the first", {{3200, ManifestState::idle}, {3900, ManifestState::idle}},
         Case::idle, 1},
        {"699 ms is not yet enough", {{3200, ManifestState::idle}, {3899, ManifestState::idle}}, Case::working, 0},
        {"a working frame restarts the count",
         {{3200, ManifestState::idle},
          {3300, ManifestState::idle},
          {3400, ManifestState::working},
          {3500, ManifestState::idle},
          {3600, ManifestState::idle}},
         Case::working, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s = working_after_grace();
        ASSERT_EQ(s.now(), Case::working);
        // The state alone goes into the list; the frame gets the default rule id and no flags.
        for (const auto& [ms, state] : row.frames) s.screen(ms, {state});
        EXPECT_EQ(s.now(), row.expect);
        EXPECT_EQ(s.turns_completed(), row.turns);
    }
}

// A single idle frame is enough when no other verdict follows, because ticks also measure the
// window. The frame at 4000 is 500 ms old at 4500 and exactly 700 ms old at 4700, which confirms
// it.
TEST(ReducerScreen, TickEndsAnIdleCandidateAfterTheAntiFlickerWindow) {
    Script s = working_after_grace();
    s.idle(4000);
    s.tick(4500);
    EXPECT_EQ(s.now(), Case::working);
    const auto out = s.tick(4700);
    EXPECT_EQ(s.now(), Case::idle);
    EXPECT_TRUE(out.turn_completed);
}

// Five idle verdicts would be more than the three needed, but they share generation 99 and so
// count as one. They also span only 40 ms, so the 700 ms rule cannot end the turn either.
TEST(ReducerScreen, RepeatedGenerationIsIgnored) {
    Script s = working_after_grace();
    detect::ScreenObservation o;
    o.state = ManifestState::idle;
    o.rule_id = "idle";
    o.content_generation = 99;
    for (int i = 0; i < 5; ++i) s.at(4000 + i * 10, signal::Screen{o});
    EXPECT_EQ(s.now(), Case::working);
}

// The submit at 4000 opens a window that lasts until 14,000. Five flagged idle frames fall inside
// it, enough by number and by time to end a turn, yet the session stays working.
TEST(ReducerScreen, StaleAfterSubmitIdleIsNotBelievedForTenSeconds) {
    Script s = working_after_grace();
    s.screen(3500, {ManifestState::idle, "prompt", true});
    s.at(4000, signal::Submit{});
    const Frame stale{ManifestState::idle, "prompt", true};
    for (double ms : {4100.0, 4200.0, 4300.0, 5000.0, 9000.0}) s.screen(ms, stale);
    EXPECT_EQ(s.now(), Case::working);
    s.tick(13'900);
    EXPECT_EQ(s.now(), Case::working);
    // The window ends at 14 s: the tick runs one confirmation, and the
    // candidate it starts ends the turn 700 ms later.
    s.tick(14'000);
    // 800 ms after the candidate that the tick at 14,000 started, so past the 700 ms it needs.
    s.tick(14'800);
    EXPECT_EQ(s.now(), Case::idle);
    EXPECT_EQ(s.turns_completed(), 1);
}

// The counterpart of the stale case: the same submit, but frames without the flag. Three of them
// within 300 ms of the submit end the turn.
TEST(ReducerScreen, IdleFromAPlainRuleAfterSubmitCountsAtOnce) {
    Script s = working_after_grace();
    s.at(4000, signal::Submit{});
    for (double ms : {4100.0, 4200.0, 4300.0}) s.idle(ms);
    EXPECT_EQ(s.now(), Case::idle);
}

// A blocker seen on the screen outlives one frame without it, since a redraw can hide a dialog for
// a moment. Two other verdicts clear it, or one that has stood for 700 ms: from 4100 a tick at
// 4800 is enough and one at 4700 is not. The status then follows what the screen showed last. When
// the blocker comes back at 4150 the clearing is dropped, so even the tick at 5000 changes
// nothing.
TEST(ReducerScreen, BlockerIsClearedByTwoVerdictsOr700Ms) {
    struct Row {
        const char* name;
        std::vector<std::pair<double, ManifestState>> after;  // after the blocker at 4000
        std::optional<double> tick;
        Case expect;
    };
    const std::vector<Row> rows = {
        {"one frame gone", {{4100, ManifestState::working}}, std::nullopt, Case::needs_input},
        {"two working frames", {{4100, ManifestState::working}, {4200, ManifestState::working}}, std::nullopt,
         Case::working},
        {"two idle frames", {{4100, ManifestState::idle}, {4200, ManifestState::idle}}, std::nullopt, Case::idle},
        {"one frame, 700 ms later a tick", {{4100, ManifestState::idle}}, 4800, Case::idle},
        {"one frame, 600 ms later a tick", {{4100, ManifestState::idle}}, 4700, Case::needs_input},
        {"the blocker comes back", {{4100, ManifestState::idle}, {4150, ManifestState::blocked_permission}}, 5000,
         Case::needs_input},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s = working_after_grace();
        s.screen(4000, {ManifestState::blocked_permission, "allow", false, false, "Allow Bash?\n  rm -rf /tmp/x",
                        std::vector<std::string>{"Yes", "No"}});
        ASSERT_EQ(s.reducer().status(), SessionStatus::needs_input(NeedsInputKind::permission));
        for (const auto& [ms, state] : row.after) s.screen(ms, {state});
        // The tick is optional because the first rows must be settled by frames alone.
        if (row.tick) s.tick(*row.tick);
        EXPECT_EQ(s.now(), row.expect);
    }
}

// The summary is the first line that is not blank, trimmed, with secret values masked. Text that
// is missing or blank gives a fixed sentence. The excerpt keeps the text as the screen gave it,
// blank lines included.
TEST(ReducerScreen, BlockerDetailFromTheScreen) {
    struct Row {
        std::optional<std::string> text;
        std::string summary;
        proto::RiskHint risk;
    };
    const std::vector<Row> rows = {
        {"\n   \n  Run curl https://x?  \nmore", "Run curl https://x?", proto::RiskHint::network},
        {"  \n \n", "Waiting for input", proto::RiskHint::neutral},
        {std::nullopt, "Waiting for input", proto::RiskHint::neutral},
        {"password=hunter2 please", "password=••• please", proto::RiskHint::neutral},
    };
    for (const auto& row : rows) {
        Script s = working_after_grace();
        const auto out = s.screen(4000, {ManifestState::blocked_question, "ask", false, false, row.text});
        ASSERT_TRUE(out.detail.has_value());
        // Checked apart from the exact summary, so that a change of wording cannot hide a secret
        // that shows through.
        EXPECT_EQ(out.detail->summary.find("hunter2"), std::string::npos);
        EXPECT_EQ(out.detail->summary, row.summary);
        EXPECT_EQ(out.detail->kind, NeedsInputKind::question);
        EXPECT_EQ(out.detail->source, NeedsInputSource::screen_scrape);
        EXPECT_EQ(out.detail->risk_hint, row.risk);
        EXPECT_EQ(out.detail->prompt_excerpt, row.text);
        EXPECT_EQ(out.status, SessionStatus::needs_input(NeedsInputKind::question));
    }
}

// The second frame has a new generation, so it is not dropped as a repeat; it is recognised as the
// same request. The outcome then carries neither detail nor status, and the time of the first
// sighting at 4000 stays.
TEST(ReducerScreen, RedrawnBlockerKeepsItsDetailAndTime) {
    Script s = working_after_grace();
    const Frame ask{ManifestState::blocked_question, "ask", false, false, "Continue?"};
    const auto first = s.screen(4000, ask);
    ASSERT_TRUE(first.detail);
    const auto again = s.screen(4500, ask);
    EXPECT_FALSE(again.detail.has_value());
    EXPECT_FALSE(again.status.has_value());
    EXPECT_EQ(s.detail().occurred_at, DateMillis(kT0 + 4000));
}

TEST(ReducerScreen, StartupGrace) {
    struct Row {
        const char* name;
        StatusAuthority authority;
        std::vector<std::pair<double, ManifestState>> frames;
        std::optional<double> tick;
        Case expect;
    };
    // During the first three seconds the verdict is kept but not applied, and a tick at exactly
    // 3000 adopts it; 2999 is too early. Two cases do not wait: a blocker, and a working frame
    // under screen authority. Idle after the grace needs no three frames, because no turn is
    // running that it could end by mistake.
    const std::vector<Row> rows = {
        {"idle inside the grace is ignored", StatusAuthority::hooks, {{500, ManifestState::idle}}, std::nullopt,
         Case::starting},
        {"a blocker applies at once", StatusAuthority::hooks, {{500, ManifestState::blocked_permission}},
         std::nullopt, Case::needs_input},
        {"working frames turn working at 3 s", StatusAuthority::hooks,
         {{500, ManifestState::working}, {1500, ManifestState::working}}, 3000, Case::working},
        {"not before 3 s", StatusAuthority::hooks, {{500, ManifestState::working}}, 2999, Case::starting},
        {"idle frames turn idle at 3 s", StatusAuthority::hooks, {{500, ManifestState::idle}}, 3000, Case::idle},
        {"screen authority takes working at once", StatusAuthority::screen, {{500, ManifestState::working}},
         std::nullopt, Case::working},
        {"idle after the grace is idle at once", StatusAuthority::hooks, {{3000, ManifestState::idle}}, std::nullopt,
         Case::idle},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s(row.authority);
        for (const auto& [ms, state] : row.frames) s.screen(ms, {state});
        if (row.tick) s.tick(*row.tick);
        EXPECT_EQ(s.now(), row.expect);
    }
}

// The skip at 600 takes the working frame of 500 out of play, so the tick past the grace has no
// verdict to adopt and the session stays starting. The next real frame at 3600 applies at once.
TEST(ReducerScreen, SkipHoldsTheStartingTick) {
    Script s(StatusAuthority::hooks);
    s.working(500);
    s.screen(600, {ManifestState::skip});
    s.tick(3500);
    EXPECT_EQ(s.now(), Case::starting);
    s.working(3600);
    EXPECT_EQ(s.now(), Case::working);
}

// ---- staleness, exit, transport ------------------------------------------------------

TEST(ReducerTimes, WorkingWithoutSignalsTurnsUnknownThenMovesOn) {
    Script s = working_after_grace();
    // Working is trusted for 60 seconds without a sign of life. At 63,000 that is exactly 60 s
    // after the frame at 3000 and still holds; at 63,101 the status turns unknown. The tick in
    // between does not renew it, since a tick says nothing about the session.
    s.tick(63'000);
    EXPECT_EQ(s.now(), Case::working);
    const auto out = s.tick(63'101);
    EXPECT_EQ(s.now(), Case::unknown);
    ASSERT_TRUE(out.evidence);
    EXPECT_EQ(out.evidence->source, StatusEvidenceSource::staleness);
    EXPECT_EQ(out.evidence->fallback_reason, proto::StatusFallbackReason::stale_signals);
    // Unknown from staleness is not final: one working frame is enough to leave it.
    s.working(64'000);
    EXPECT_EQ(s.now(), Case::working);
}

TEST(ReducerTimes, OutputKeepsAWorkingSessionFresh) {
    Script s = working_after_grace();
    // Output arrives every 30 seconds, half the staleness limit, up to 190,000. Without it one of
    // these ticks would turn the session unknown, as no other signal follows the start.
    for (double ms = 10'000; ms < 200'000; ms += 30'000) {
        s.at(ms, signal::Output{});
        s.tick(ms + 100);
    }
    EXPECT_EQ(s.now(), Case::working);
}

TEST(ReducerTimes, ExitedIsFinalAndTransportFailureYieldsOnlyToExit) {
    proto::ExitInfo clean;
    clean.reason = proto::ExitReason::exited;
    clean.code = 0;
    {
        Script s = working_after_grace();
        const auto out = s.at(4000, signal::Exited{clean});
        EXPECT_EQ(out.status, SessionStatus::exited(clean));
        ASSERT_TRUE(out.evidence);
        EXPECT_EQ(out.evidence->fallback_reason, proto::StatusFallbackReason::process_exited);
        // Each kind of signal that could otherwise move the status is tried after the exit.
        // Comparing with an empty outcome also proves that no new evidence is published.
        for (const auto& sig : std::vector<StatusSignal>{hook(Event::user_prompt_submit), signal::TransportFailed{},
                                                         signal::Tick{}, program(term::ProgramState::working)}) {
            EXPECT_EQ(s.at(5000, sig), ReducerOutcome{});
        }
        s.working(6000);
        EXPECT_EQ(s.now(), Case::exited);
    }
    {
        Script s = working_after_grace();
        const auto out = s.at(4000, signal::TransportFailed{});
        EXPECT_EQ(s.now(), Case::unknown);
        ASSERT_TRUE(out.evidence);
        EXPECT_EQ(out.evidence->source, StatusEvidenceSource::transport);
        // A failed transport outranks the screen, hooks and program reports, so none of the next
        // signals may bring the session back. Only an exit, or the transport's return, replaces
        // it.
        s.working(4100);
        s.at(4200, hook(Event::user_prompt_submit));
        s.at(4300, program(term::ProgramState::working));
        s.tick(90'000);
        EXPECT_EQ(s.now(), Case::unknown);
        s.at(90'100, signal::Exited{clean});
        EXPECT_EQ(s.now(), Case::exited);
    }
}

// A transport back after failing: the failure no longer stands, and the
// first verdict, foreground sample or output decides, as for a new session
// past its grace.
TEST(ReducerTimes, ATransportThatIsBackIsEvaluatedAfresh) {
    struct Row {
        const char* name;
        StatusAuthority authority;
        const char* manifest;
        // The signal that decides the status. It runs twice, before the failure and after the
        // return, so the row shows that both lead to the same case.
        std::function<ReducerOutcome(Script&, double)> first;
        Case expected;
    };
    const std::vector<Row> cases = {
        {"an idle screen", StatusAuthority::screen, "claude-code", [](Script& s, double ms) { return s.idle(ms); },
         Case::idle},
        {"a working screen", StatusAuthority::screen, "claude-code",
         [](Script& s, double ms) { return s.working(ms); }, Case::working},
        {"a shell at its prompt", StatusAuthority::process, "shell",
         [](Script& s, double ms) { return s.at(ms, signal::ForegroundBusy{false}); }, Case::idle},
        {"a shell running a command", StatusAuthority::process, "shell",
         [](Script& s, double ms) { return s.at(ms, signal::ForegroundBusy{true}); }, Case::working},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Script s(c.authority, c.manifest);
        c.first(s, 3000);
        s.tick(3100);
        EXPECT_EQ(s.at(3200, signal::TransportRestored{}), ReducerOutcome{}) << "nothing failed: nothing to restore";
        s.at(4000, signal::TransportFailed{});
        ASSERT_EQ(s.now(), Case::unknown);
        const auto back = s.at(60'000, signal::TransportRestored{});
        // The return leads through starting rather than back to the old status, because the
        // session may have moved on meanwhile. The grace is long over at 60,000, so the signal 10
        // ms later applies at once, even a single idle frame.
        EXPECT_EQ(back.status, SessionStatus::starting());
        ASSERT_TRUE(back.evidence);
        EXPECT_EQ(back.evidence->source, StatusEvidenceSource::transport);
        EXPECT_EQ(back.evidence->fallback_reason, std::nullopt);
        EXPECT_FALSE(back.evidence->startup_grace_active);
        c.first(s, 60'010);
        EXPECT_EQ(s.now(), c.expected);
    }
    // An exit while the transport was down stands.
    proto::ExitInfo clean;
    clean.reason = proto::ExitReason::exited;
    clean.code = 0;
    Script s = working_after_grace();
    s.at(4000, signal::TransportFailed{});
    s.at(4100, signal::Exited{clean});
    // The exit replaced the failure, so nothing is left to restore and the outcome is empty.
    EXPECT_EQ(s.at(4200, signal::TransportRestored{}), ReducerOutcome{});
    EXPECT_EQ(s.now(), Case::exited);
}

// ---- hooks -----------------------------------------------------------------------------

TEST(ReducerHooks, StopQuestionWithPendingWorkAsksAndTheScreenCannotClearIt) {
    Script s(StatusAuthority::hooks);
    // A hook applies inside the start-up grace, unlike an ordinary screen verdict under this
    // authority.
    s.at(100, hook(Event::user_prompt_submit));
    ASSERT_EQ(s.now(), Case::working);
    const auto out = s.at(5000, question("Shall I also update the docs?", true));
    EXPECT_EQ(out.status, SessionStatus::needs_input(NeedsInputKind::question));
    ASSERT_TRUE(out.detail);
    EXPECT_EQ(out.detail->source, NeedsInputSource::claude_stop_hook);
    EXPECT_EQ(out.detail->summary, "Shall I also update the docs?");
    // Four idle and two working frames would clear a blocker read from the screen. This question
    // came from a hook, so frames and ticks leave it open.
    for (double ms : {5100.0, 5200.0, 5300.0, 6000.0}) s.idle(ms);
    for (double ms : {6100.0, 6200.0}) s.working(ms);
    s.tick(9000);
    EXPECT_EQ(s.now(), Case::needs_input);
    // The next prompt answers it.
    s.at(9100, hook(Event::user_prompt_submit));
    EXPECT_EQ(s.now(), Case::working);
}

TEST(ReducerHooks, StopVariants) {
    struct Row {
        const char* name;
        StatusSignal stop;
        Case expect;
        bool turn_completed;
    };
    // Pending work keeps the turn open only when it is reported as true; unknown is treated like
    // none. A question counts only together with pending work, because otherwise the agent has
    // finished and the question is just its closing words. A session end neither ends the turn nor
    // changes the status.
    const std::vector<Row> rows = {
        {"stop", hook(Event::stop), Case::idle, true},
        {"stop with pending work", hook(Event::stop, true), Case::working, false},
        {"stop with a question, no pending work", question("Anything else?", false), Case::idle, true},
        {"stop with a question, pending unknown", question("Anything else?", std::nullopt), Case::idle, true},
        {"stop with a question and pending work", question("Anything else?", true), Case::needs_input, false},
        {"agent completed", notification("agent_completed"), Case::idle, true},
        {"agent completed with pending work", notification("agent_completed", std::nullopt, true), Case::working,
         false},
        {"codex notify", signal::CodexNotify{}, Case::idle, true},
        {"session end", hook(Event::session_end), Case::working, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s(StatusAuthority::hooks);
        // Needed for the rows that end at once: with a working screen the end would wait for the
        // next tick and `turn_completed` would not be in the outcome of the stop.
        s.idle(3000);  // the screen already shows the prompt
        s.at(3100, hook(Event::user_prompt_submit));
        ASSERT_EQ(s.now(), Case::working);
        const auto out = s.at(4000, row.stop);
        EXPECT_EQ(s.now(), row.expect);
        EXPECT_EQ(out.turn_completed, row.turn_completed);
    }
}

// A stop hook is believed over the screen, but not in the same moment: while the last frame shows
// work the status stays working. The tick at 4100 then ends the turn, only 100 ms after the stop,
// so this is not the 700 ms debounce.
TEST(ReducerHooks, StrongIdleWaitsForTheScreenUntilTheNextTick) {
    Script s(StatusAuthority::hooks);
    s.working(3000);
    s.at(3100, hook(Event::pre_tool_use));
    s.at(4000, hook(Event::stop));
    EXPECT_EQ(s.now(), Case::working);
    // A working frame may not override the report.
    s.working(4050);
    EXPECT_EQ(s.now(), Case::working);
    const auto out = s.tick(4100);
    EXPECT_EQ(s.now(), Case::idle);
    EXPECT_TRUE(out.turn_completed);
}

// A turn that a hook began needs a report to end it. Four idle frames over 1.8 seconds and a tick
// would have ended a turn that the screen began.
TEST(ReducerHooks, ScreenAloneCannotEndAHookTurn) {
    Script s(StatusAuthority::hooks);
    s.at(3100, hook(Event::user_prompt_submit));
    for (double ms : {3200.0, 3300.0, 3400.0, 5000.0}) s.idle(ms);
    s.tick(6000);
    EXPECT_EQ(s.now(), Case::working);
}

TEST(ReducerHooks, SubagentHooksDoNotChangeTheStatus) {
    Script s(StatusAuthority::hooks);
    s.at(3100, hook(Event::user_prompt_submit));
    // Includes a stop and a permission request, which would change the status if they came from
    // the main agent. `pending` is false, so pending work cannot be the reason why the stop has no
    // effect.
    for (const auto e : {Event::subagent_start, Event::stop, Event::permission_request, Event::subagent_stop}) {
        const auto out = s.at(4000, hook(e, false, true));
        EXPECT_FALSE(out.status.has_value());
        EXPECT_FALSE(out.detail.has_value());
    }
    EXPECT_EQ(s.now(), Case::working);
}

TEST(ReducerHooks, NotificationRules) {
    struct Row {
        const char* name;
        StatusSignal signal;
        SessionStatus expect;
        std::string summary;
    };
    // The permission type asks for a permission, the elicitation and needs-input types ask a
    // question, and without a message a default text stands in. Secret values in a message are
    // masked. An idle prompt with pending work moves even an idle session to working; the other
    // listed types leave it idle.
    const std::vector<Row> rows = {
        {"permission prompt", notification("permission_prompt", "Claude needs your permission to use Bash"),
         SessionStatus::needs_input(NeedsInputKind::permission), "Claude needs your permission to use Bash"},
        {"permission prompt without message", notification("permission_prompt"),
         SessionStatus::needs_input(NeedsInputKind::permission), "Permission required"},
        {"elicitation", notification("elicitation_dialog"), SessionStatus::needs_input(NeedsInputKind::question),
         "Waiting for input"},
        {"needs input", notification("agent_needs_input", "token=abc123 pick one"),
         SessionStatus::needs_input(NeedsInputKind::question), "token=••• pick one"},
        {"other types change nothing", notification("auth_success"), SessionStatus::idle(), ""},
        {"idle prompt with pending work", notification("idle_prompt", std::nullopt, true), SessionStatus::working(),
         ""},
        {"idle prompt without", notification("idle_prompt", std::nullopt, false), SessionStatus::idle(), ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s(StatusAuthority::hooks);
        s.at(100, hook(Event::session_start));
        ASSERT_EQ(s.now(), Case::idle);
        s.at(4000, row.signal);
        EXPECT_EQ(s.reducer().status(), row.expect);
        // An empty summary marks a row that opens no request, and detail() must not be read there.
        if (!row.summary.empty()) {
            EXPECT_EQ(s.detail().source, NeedsInputSource::claude_notification_hook);
            EXPECT_EQ(s.detail().summary.find("abc123"), std::string::npos);
            EXPECT_EQ(s.detail().summary, row.summary);
        }
    }
}

// The idle frames span 900 ms and the tick comes later still, enough to clear a blocker from the
// screen, but this request came from a hook. The risk hint is destructive because of the `rm -rf`
// in the tool summary.
TEST(ReducerHooks, PermissionHookThenIdleScreenKeepsTheQuestion) {
    Script s(StatusAuthority::hooks);
    s.at(3100, hook(Event::pre_tool_use));
    signal::ClaudeHook h;
    h.hook.event = Event::permission_request;
    h.hook.tool_name = "Bash";
    h.hook.tool_summary = "rm -rf build";
    const auto out = s.at(4000, h);
    ASSERT_TRUE(out.detail);
    EXPECT_EQ(out.detail->risk_hint, proto::RiskHint::destructive);
    for (double ms : {4100.0, 4200.0, 4300.0, 5000.0}) s.idle(ms);
    s.tick(6000);
    EXPECT_EQ(s.now(), Case::needs_input);
}

TEST(ReducerHooks, DuplicateIdentityChangesNothing) {
    Script s(StatusAuthority::hooks);
    SignalIdentity id;
    id.completion = "turn-1";
    s.idle(3000);
    s.at(3100, hook(Event::user_prompt_submit));
    const auto first = s.at(4000, hook(Event::stop), id);
    EXPECT_TRUE(first.turn_completed);
    // Opens a new turn, so that a second application of the same stop would show as idle. The
    // repeated completion id makes the reducer drop it and the turn goes on.
    s.at(4100, hook(Event::user_prompt_submit));
    const auto again = s.at(4200, hook(Event::stop), id);
    EXPECT_EQ(again, ReducerOutcome{});
    EXPECT_EQ(s.now(), Case::working);
}

// ---- Cursor ------------------------------------------------------------------------------

TEST(ReducerCursor, IdleOfTheSubmittedGenerationIsNotATurnEnd) {
    Script s(StatusAuthority::hooks);
    s.idle(3000);
    s.at(3100, signal::CursorWorking{7});
    ASSERT_EQ(s.now(), Case::working);
    s.at(3200, signal::Submit{});  // key 7 is confirmed
    // The idle report carries key 7, the one the submit confirmed, so it does not end the turn.
    // Key 8 does, and at once, because the screen has shown the prompt since 3000.
    s.at(3300, signal::CursorIdle{7});
    EXPECT_EQ(s.now(), Case::working);
    const auto out = s.at(3400, signal::CursorIdle{8});
    EXPECT_EQ(s.now(), Case::idle);
    EXPECT_TRUE(out.turn_completed);
}

TEST(ReducerCursor, AScreenTurnThatJustStartedOutweighsAnIdleReport) {
    Script s(StatusAuthority::hooks);
    s.at(3100, signal::CursorWorking{1});
    // The flagged frame says that a turn has just started, so the idle report 100 ms later does
    // not end it. The plain working frame at 3400 takes that protection away, and the report at
    // 3500 needs only a tick. The three reports use different keys, so the rule about a confirmed
    // key plays no part.
    s.screen(3200, {ManifestState::working, "spinner", false, true});
    s.at(3300, signal::CursorIdle{2});
    EXPECT_EQ(s.now(), Case::working);
    s.screen(3400, {ManifestState::working, "busy"});
    s.at(3500, signal::CursorIdle{3});
    // The screen still shows work: the next tick ends the turn.
    EXPECT_EQ(s.now(), Case::working);
    EXPECT_TRUE(s.tick(3600).turn_completed);
    EXPECT_EQ(s.now(), Case::idle);
}

// ---- evidence ---------------------------------------------------------------------------

TEST(ReducerEvidence, PublishedOnlyWhenMoreThanTheTimeDiffers) {
    // Each evaluation has its own time, so comparing whole records would publish on every signal.
    // The tick at 200 and the output at 300 therefore give none, while the tick at 3100 does
    // because the grace flag has turned false.
    Script s;
    const auto first = s.tick(100);
    ASSERT_TRUE(first.evidence);
    EXPECT_EQ(first.evidence->source, StatusEvidenceSource::process_liveness);
    EXPECT_EQ(first.evidence->fallback_reason, proto::StatusFallbackReason::startup_grace);
    EXPECT_TRUE(first.evidence->startup_grace_active);
    EXPECT_EQ(first.evidence->manifest_id, "claude-code");
    EXPECT_EQ(first.evidence->manifest_version, "7");
    EXPECT_FALSE(s.tick(200).evidence.has_value());
    EXPECT_FALSE(s.at(300, signal::Output{}).evidence.has_value());
    // Leaving the grace changes the grace flag.
    const auto later = s.tick(3100);
    ASSERT_TRUE(later.evidence);
    EXPECT_FALSE(later.evidence->startup_grace_active);
}

TEST(ReducerEvidence, ScreenEvidenceNamesTheRuleAndTheAntiFlicker) {
    Script s = working_after_grace();
    const auto out = s.screen(4000, {ManifestState::idle, "prompt-box"});
    ASSERT_TRUE(out.evidence);
    EXPECT_EQ(out.evidence->source, StatusEvidenceSource::screen_rule);
    EXPECT_EQ(out.evidence->matched_rule_id, "prompt-box");
    // True while the idle candidate waits for its confirmation, during which the status is still
    // working. The tick at 4800 confirms it and clears the flag; a tick matches no rule, so the
    // rule id is still that of the frame.
    EXPECT_TRUE(out.evidence->anti_flicker_active);
    const auto done = s.tick(4800);
    ASSERT_TRUE(done.evidence);
    EXPECT_EQ(done.evidence->status, SessionStatus::idle());
    EXPECT_EQ(done.evidence->matched_rule_id, "prompt-box");
    EXPECT_FALSE(done.evidence->anti_flicker_active);
}

// ---- attention storage -------------------------------------------------------------------

class ReducerStorage : public ::testing::Test {
protected:
    // Each reducer of a test opens this one file, which is the only thing that carries state from
    // one to the next.
    std::string path() const { return (dir.path() / "s1.attention.sqlite").string(); }
    // With `new_incarnation` true the history in the file is forgotten and the session begins as
    // starting; with false the reducer takes up the stored status.
    StatusReducer fresh(bool new_incarnation) {
        return StatusReducer(StatusAuthority::hooks, "claude-code", "7", nullptr, DateMillis(kT0))
            .with_attention_storage(path(), new_incarnation);
    }
    test::TempDir dir;
};

TEST_F(ReducerStorage, RestoresWhatTheStoreRemembers) {
    {
        StatusReducer r = fresh(true);
        EXPECT_EQ(r.status(), SessionStatus::starting());
        r.reduce(hook(Event::user_prompt_submit), DateMillis(kT0 + 100));
    }
    {
        StatusReducer r = fresh(false);
        EXPECT_EQ(r.status(), SessionStatus::working());
        // A restored hook turn still needs a hook to end it.
        for (int i = 1; i <= 4; ++i) {
            // The frames lie past the grace, have rising generations and number one more than the
            // three needed, so nothing but the restored origin of the turn keeps them from ending
            // it.
            detect::ScreenObservation o;
            o.state = ManifestState::idle;
            o.content_generation = static_cast<std::uint64_t>(i);
            r.reduce(signal::Screen{o}, DateMillis(kT0 + 4000 + i * 100));
        }
        EXPECT_EQ(r.status(), SessionStatus::working());
        signal::ClaudeHook h;
        h.hook.event = Event::permission_request;
        h.hook.tool_name = "Write";
        h.hook.tool_summary = "notes.md";
        r.reduce(h, DateMillis(kT0 + 5000));
    }
    {
        StatusReducer r = fresh(false);
        EXPECT_EQ(r.status(), SessionStatus::needs_input(NeedsInputKind::permission));
        ASSERT_TRUE(r.needs_input_detail());
        // The summary is built from the tool name and its summary, not copied from either, and
        // comes back from the store complete.
        EXPECT_EQ(r.needs_input_detail()->summary, "wants to edit notes.md");
        // Ends the turn with no work pending, so the next reducer must find idle and not the
        // answered permission.
        r.reduce(hook(Event::stop, false), DateMillis(kT0 + 6000));
        EXPECT_EQ(r.status(), SessionStatus::idle());
    }
    EXPECT_EQ(fresh(false).status(), SessionStatus::idle());
    // A new incarnation forgets the history.
    EXPECT_EQ(fresh(true).status(), SessionStatus::starting());
}

TEST_F(ReducerStorage, DuplicateReportIsAppliedOnceAcrossARestart) {
    // The request id marks both reports as the same one. It has to be stored along with the
    // status, or a report sent again after a restart would open an answered question anew.
    SignalIdentity id;
    id.request = "toolu_1";
    signal::ClaudeHook h;
    h.hook.event = Event::permission_request;
    h.hook.tool_name = "Bash";
    {
        StatusReducer r = fresh(true);
        r.reduce(hook(Event::user_prompt_submit), DateMillis(kT0 + 100));
        const auto out = r.reduce_identified(h, id, DateMillis(kT0 + 200));
        EXPECT_TRUE(out.attention_changed);
        EXPECT_EQ(r.status(), SessionStatus::needs_input(NeedsInputKind::permission));
    }
    StatusReducer r = fresh(false);
    // Answers the restored question. Without this step the session would still need input, and the
    // second report could not be told from one that was applied.
    r.reduce(hook(Event::post_tool_use), DateMillis(kT0 + 300));
    ASSERT_EQ(r.status(), SessionStatus::working());
    EXPECT_EQ(r.reduce_identified(h, id, DateMillis(kT0 + 400)), ReducerOutcome{});
    EXPECT_EQ(r.status(), SessionStatus::working());
}

// ---- program status ----------------------------------------------------------------------

std::shared_ptr<const ProgramReporters> reporters() {
    // aider is known by its manifest id and by the program name aider-cli, goose by its manifest
    // id alone. The turn-end rows depend on this difference.
    auto table = std::make_shared<ProgramReporters>();
    table->idle_ends_turn("aider", "aider-cli");
    table->idle_ends_turn("goose");
    return table;
}

TEST(ReducerProgramStatus, BlockedDetails) {
    struct Row {
        std::optional<std::uint8_t> kind;
        std::optional<std::string> msg;
        NeedsInputKind expect_kind;
        std::string summary;
        proto::RiskHint risk;
    };
    // Each kind has a default text for a record without a message, and no kind at all means a
    // question. A message is trimmed and cut to 400 characters, as the row with 500 shows. The
    // records apply at 100, inside the start-up grace.
    const std::vector<Row> rows = {
        {term::kBlockedAuth, std::nullopt, NeedsInputKind::auth, "Waiting for sign-in", proto::RiskHint::neutral},
        {term::kBlockedPermission, std::nullopt, NeedsInputKind::permission, "Waiting for permission",
         proto::RiskHint::neutral},
        {std::nullopt, std::nullopt, NeedsInputKind::question, "Waiting for input", proto::RiskHint::neutral},
        {term::kBlockedQuestion, "  rm -rf the cache?  ", NeedsInputKind::question, "rm -rf the cache?",
         proto::RiskHint::destructive},
        {term::kBlockedPermission, std::string(500, 'x'), NeedsInputKind::permission, std::string(400, 'x'),
         proto::RiskHint::neutral},
    };
    for (const auto& row : rows) {
        Script s(StatusAuthority::screen, "aider", reporters());
        const auto out = s.at(100, program(term::ProgramState::blocked, std::nullopt, row.kind, row.msg));
        EXPECT_EQ(s.reducer().status(), SessionStatus::needs_input(row.expect_kind));
        ASSERT_TRUE(out.detail);
        EXPECT_EQ(out.detail->source, NeedsInputSource::program_status);
        EXPECT_EQ(out.detail->summary, row.summary);
        EXPECT_EQ(out.detail->risk_hint, row.risk);
        ASSERT_TRUE(out.evidence);
        EXPECT_EQ(out.evidence->source, StatusEvidenceSource::program_status);
        EXPECT_EQ(out.evidence->matched_rule_id, "blocked");
    }
}

TEST(ReducerProgramStatus, TurnEnds) {
    struct Row {
        const char* name;
        std::string manifest;
        term::ProgramState state;
        std::optional<std::string> app;
        bool completed, failed, closed;
    };
    // Done and error end the turn whatever the program is, and error also marks it failed. Idle
    // completes a turn only for a program in the table; otherwise the turn is just closed, without
    // counting as completed. A reported name wins over the manifest: aider-cli completes under
    // claude-code, while "other" does not under aider.
    const std::vector<Row> rows = {
        {"idle of a program that does not end turns", "claude-code", term::ProgramState::idle, std::nullopt, false,
         false, true},
        {"idle of a manifest that ends turns", "goose", term::ProgramState::idle, std::nullopt, true, false, false},
        {"idle of a named reporting program", "claude-code", term::ProgramState::idle, "aider-cli", true, false,
         false},
        {"idle of another named program", "aider", term::ProgramState::idle, "other", false, false, true},
        {"done", "claude-code", term::ProgramState::done, std::nullopt, true, false, false},
        {"error", "claude-code", term::ProgramState::error, std::nullopt, true, true, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Script s(StatusAuthority::screen, row.manifest, reporters());
        s.at(100, program(term::ProgramState::working));
        ASSERT_EQ(s.now(), Case::working);
        const auto out = s.at(200, program(row.state, row.app));
        // One record is enough to turn idle in all rows; reports from a program are not debounced
        // as frames are. The rows differ only in the flags.
        EXPECT_EQ(s.now(), Case::idle);
        EXPECT_EQ(out.turn_completed, row.completed);
        EXPECT_EQ(out.turn_failed, row.failed);
        EXPECT_EQ(out.turn_closed, row.closed);
    }
}

TEST(ReducerProgramStatus, RemovalAndWhatAppliesWhileAProgramReports) {
    struct Row {
        StatusAuthority authority;
        std::string manifest;
        Case expect;
    };
    // When the reporting program goes away the session falls back on its authority. Under screen
    // authority and for a shell that means idle; another program under process authority stays
    // working.
    for (const auto& row : std::vector<Row>{{StatusAuthority::screen, "claude-code", Case::idle},
                                            {StatusAuthority::process, "shell", Case::idle},
                                            {StatusAuthority::process, "aider", Case::working}}) {
        Script s(row.authority, row.manifest);
        s.at(100, program(term::ProgramState::working));
        const auto out = s.at(200, signal::ProgramStatusRemoved{ProgramStatusRemoval::foreground});
        EXPECT_EQ(s.now(), row.expect);
        ASSERT_TRUE(out.evidence);
        EXPECT_EQ(out.evidence->matched_rule_id, "removed:foreground");
    }
    // While a program reports, the screen and ordinary hooks only keep it alive.
    Script s(StatusAuthority::hooks);
    s.at(100, program(term::ProgramState::working));
    // Three idle frames, a stop hook and a later tick would normally end the turn, but the
    // program's working record outranks them.
    s.idle(3500);
    s.idle(3600);
    s.idle(3700);
    s.at(3800, hook(Event::stop));
    s.tick(5000);
    EXPECT_EQ(s.now(), Case::working);
    // A permission hook still applies; the screen lends its options to it.
    s.at(5100, notification("permission_prompt"));
    EXPECT_EQ(s.now(), Case::needs_input);
    // The notification brought no choices, so the dialog on the screen supplies them. The outcome
    // carries the detail again because the options are new.
    const auto out = s.screen(5200, {ManifestState::blocked_permission, "allow", false, false, "Allow?",
                                     std::vector<std::string>{"Yes", "No"}});
    ASSERT_TRUE(out.detail);
    EXPECT_EQ(out.detail->options, (std::vector<std::string>{"Yes", "No"}));
    // Nothing reports before: a removal changes nothing.
    Script quiet(StatusAuthority::hooks);
    // Without a program report before it, a removal must not push a new session from starting to
    // idle.
    EXPECT_FALSE(quiet.at(100, signal::ProgramStatusRemoved{}).status.has_value());
}

TEST(ReducerProgramStatus, BlockedRecordTakesTheOptionsTheScreenOffered) {
    Script s(StatusAuthority::screen);
    s.at(100, program(term::ProgramState::working));
    // The frame does not change the status but its options are remembered. The blocked record 100
    // ms later is also about a permission, so it takes them over.
    s.screen(3500, {ManifestState::blocked_permission, "allow", false, false, "Allow?",
                    std::vector<std::string>{"Yes", "Always", "No"}});
    EXPECT_EQ(s.now(), Case::working);  // the program's report decides
    auto out = s.at(3600, program(term::ProgramState::blocked, std::nullopt, term::kBlockedPermission));
    ASSERT_TRUE(out.detail);
    EXPECT_EQ(out.detail->options, (std::vector<std::string>{"Yes", "Always", "No"}));
    // A question does not borrow a permission screen's options.
    out = s.at(3700, program(term::ProgramState::blocked, std::nullopt, term::kBlockedQuestion));
    ASSERT_TRUE(out.detail);
    EXPECT_FALSE(out.detail->options.has_value());
    // The same record again announces nothing.
    EXPECT_FALSE(s.at(3800, program(term::ProgramState::blocked, std::nullopt, term::kBlockedQuestion)).detail);
}

// ---- process authority -------------------------------------------------------------------

TEST(ReducerProcess, ShellRules) {
    Script s(StatusAuthority::process, "shell");
    // Output alone does not make a shell busy, since a prompt is output too. Working needs the
    // foreground report, and output after it leaves that standing.
    s.at(100, signal::Output{});
    EXPECT_EQ(s.now(), Case::idle);
    s.at(200, signal::ForegroundBusy{true});
    s.at(300, signal::Output{});
    EXPECT_EQ(s.now(), Case::working);
    // A hook report, a screen or a tick changes nothing under this authority.
    s.at(400, hook(Event::stop));
    s.idle(3500);
    // Far past the 60 seconds after which working goes stale under the other authorities; a long
    // silent command in a shell is normal.
    s.tick(120'000);
    EXPECT_EQ(s.now(), Case::working);

    // Too soon after output: not yet a wait.
    s.at(120'000, signal::Output{});
    s.at(120'700, waiting(std::string("Password:"), true));
    EXPECT_EQ(s.now(), Case::working);
    const auto out = s.at(120'750, waiting(std::string("Password:"), true));
    EXPECT_EQ(s.now(), Case::needs_input);
    ASSERT_TRUE(out.detail);
    // For a secret line the prompt's own text is replaced by a fixed summary and left out of the
    // excerpt.
    EXPECT_EQ(out.detail->summary, "Waiting for a password");
    EXPECT_TRUE(out.detail->secret);
    EXPECT_FALSE(out.detail->prompt_excerpt.has_value());
    EXPECT_EQ(out.detail->risk_hint, proto::RiskHint::neutral);
    ASSERT_TRUE(out.evidence);
    EXPECT_EQ(out.evidence->fallback_reason, proto::StatusFallbackReason::process_only);
    // The same wait again publishes nothing; busy reports are ignored.
    EXPECT_FALSE(s.at(121'000, waiting(std::string("Password:"), true)).detail.has_value());
    s.at(121'100, signal::ForegroundBusy{true});
    EXPECT_EQ(s.now(), Case::needs_input);
    // A LineWait without a line says that the wait is over. It takes the request back and the
    // session returns to working.
    const auto ended = s.at(121'200, signal::LineWait{});
    EXPECT_EQ(s.now(), Case::working);
    EXPECT_TRUE(ended.blocker_dismissed);
}

TEST(ReducerProcess, WaitingLineSummaries) {
    struct Row {
        std::optional<std::string> text;
        std::string summary;
    };
    // 49 characters and 60 more, so 109 in all, well over the limit of 80.
    const std::string long_text = "Enter the name of the new branch for this change " + std::string(60, 'y');
    // The text is trimmed, blank or missing text gives a default, and more than 80 characters are
    // cut and get an ellipsis. The limit counts characters, not bytes: the last row has 81
    // characters, and its 80th is a two-byte letter that must stay whole.
    const std::vector<Row> rows = {
        {"  Continue? [y/N] ", "Continue? [y/N]"},
        {std::nullopt, "Waiting for input"},
        {"   ", "Waiting for input"},
        {long_text, long_text.substr(0, 80) + "\u2026"},
        {std::string(79, 'a') + "\u00e9\u00e9", std::string(79, 'a') + "\u00e9\u2026"},
    };
    for (const auto& row : rows) {
        Script s(StatusAuthority::process, "shell");
        s.at(100, signal::ForegroundBusy{true});
        const auto out = s.at(1000, waiting(row.text));
        ASSERT_TRUE(out.detail);
        EXPECT_EQ(out.detail->summary, row.summary);
        EXPECT_EQ(out.detail->source, NeedsInputSource::terminal_line);
        EXPECT_FALSE(out.detail->secret);
    }
}

// Only a shell uses the foreground report, so here it leaves the session starting. Output then
// means working, where a shell would turn idle.
TEST(ReducerProcess, NonShellFollowsOutputOnly) {
    Script s(StatusAuthority::process, "aider");
    s.at(100, signal::ForegroundBusy{false});
    EXPECT_EQ(s.now(), Case::starting);
    s.at(200, signal::Output{});
    EXPECT_EQ(s.now(), Case::working);
}

// ---- lending ----------------------------------------------------------------------------

TEST(ReducerLending, LendAndReturn) {
    Script s(StatusAuthority::process, "shell");
    s.at(100, signal::ForegroundBusy{true});
    s.at(1000, waiting(std::string("Proceed?")));
    ASSERT_EQ(s.now(), Case::needs_input);
    // Lending hands the session to an agent's screen rules. The shell's open question is taken
    // back and the session starts from idle, since the agent has shown nothing yet. Lending again
    // to the same agent changes nothing.
    auto out = s.reducer().lend_to_agent("claude-code", "7", DateMillis(kT0 + 2000));
    EXPECT_EQ(out.status, SessionStatus::idle());
    EXPECT_TRUE(out.blocker_dismissed);
    EXPECT_EQ(s.reducer().authority(), StatusAuthority::screen);
    EXPECT_EQ(s.reducer().lent_agent(), "claude-code");
    EXPECT_EQ(s.reducer().lend_to_agent("claude-code", "7", DateMillis(kT0 + 2100)), ReducerOutcome{});
    // No grace for a lent agent: a working verdict counts at once.
    s.working(2200);
    EXPECT_EQ(s.now(), Case::working);
    // Returning restores the authority and the manifest that were in force before the lending, and
    // does not keep the agent's working status. A second return finds nothing lent and gives an
    // empty outcome.
    out = s.reducer().return_from_agent(false, DateMillis(kT0 + 3000));
    EXPECT_EQ(out.status, SessionStatus::idle());
    EXPECT_EQ(s.reducer().authority(), StatusAuthority::process);
    EXPECT_EQ(s.reducer().manifest_id(), "shell");
    EXPECT_FALSE(s.reducer().lent_agent().has_value());
    out = s.reducer().return_from_agent(true, DateMillis(kT0 + 3100));
    EXPECT_EQ(out, ReducerOutcome{});
}

TEST(ReducerLending, ActivityRules) {
    Script s(StatusAuthority::process, "shell");
    s.reducer().lend_to_activity("vim", DateMillis(kT0 + 100));
    // Lending to the same activity again is a repeat and must not restart its state.
    EXPECT_EQ(s.reducer().lend_to_activity("vim", DateMillis(kT0 + 150)), ReducerOutcome{});
    ASSERT_EQ(s.now(), Case::idle);
    // Echo of typing.
    s.at(200, signal::Input{});
    // Twelve outputs 20 ms apart, right after a key press. They are steady enough to look like
    // work, so their closeness to the input is what marks them as echo.
    for (double ms = 210; ms < 440; ms += 20) s.at(ms, signal::Output{});
    EXPECT_EQ(s.now(), Case::idle);
    // A steady burst after a submit is a turn.
    s.at(1000, signal::Submit{});
    // Six outputs 100 ms apart, the first 300 ms after the submit. Each gap is short, so they add
    // up to a burst and the session turns working.
    for (double ms = 1300; ms <= 1800; ms += 100) s.at(ms, signal::Output{});
    EXPECT_EQ(s.now(), Case::working);
    // 2200 ms after the last output at 1800, which is not yet quiet enough. At 4800 the silence
    // has lasted 3000 ms and the turn ends as completed.
    s.tick(4000);
    EXPECT_EQ(s.now(), Case::working);
    const auto out = s.tick(4800);
    EXPECT_EQ(s.now(), Case::idle);
    EXPECT_TRUE(out.turn_completed);
    // Output with gaps of a second or more never adds up to a burst.
    for (double ms = 6000; ms <= 10'000; ms += 1000) s.at(ms, signal::Output{});
    EXPECT_EQ(s.now(), Case::idle);
}

// ---- the reporter table --------------------------------------------------------------

TEST(ProgramReportersTable, FromManifests) {
    ProgramReporters t;
    // The second argument adds a program name beside the manifest id; leaving it out adds only the
    // id.
    t.idle_ends_turn("a", "a-cli");
    t.idle_ends_turn("b");
    EXPECT_EQ(t.manifest_ids, (std::set<std::string, std::less<>>{"a", "b"}));
    EXPECT_EQ(t.program_names, (std::set<std::string, std::less<>>{"a-cli"}));
    EXPECT_TRUE(ProgramReporters::from_manifests(detect::ManifestEngine{}).manifest_ids.empty());

    // `agent` is pasted in as raw JSON, so callers pass a whole object and not a string. If
    // reading fails, the test reports the error and goes on with an empty manifest instead of
    // reading a missing value.
    const auto manifest = [](const std::string& id, const std::string& agent) {
        auto m = detect::read_manifest(R"({"schemaVersion":1,"id":")" + id +
                                       R"(","version":"1","statusModel":"full","agent":)" + agent + R"(,"rules":[]})");
        EXPECT_TRUE(m.has_value()) << (m ? "" : m.error());
        return m ? *m : detect::Manifest{};
    };
    // Only manifests with idleEndsTurn enter the table. codex names its program but lacks the
    // flag, and shell has no programStatus, so both stay out. aider adds its program name as well,
    // while goose has none to add.
    const detect::ManifestEngine engine({
        manifest("aider", R"({"programStatus":{"app":"aider-cli","idleEndsTurn":true}})"),
        manifest("goose", R"({"programStatus":{"idleEndsTurn":true}})"),
        manifest("codex", R"({"programStatus":{"app":"codex"}})"),
        manifest("shell", R"({"binary":"zsh"})"),
    });
    const auto shared = program_reporters(engine);
    EXPECT_EQ(shared->manifest_ids, (std::set<std::string, std::less<>>{"aider", "goose"}));
    EXPECT_EQ(shared->program_names, (std::set<std::string, std::less<>>{"aider-cli"}));
    // Shared pointers compare by address, so this demands the same table for the same engine, not
    // merely an equal one built anew.
    EXPECT_EQ(program_reporters(engine), shared);
}

}  // namespace
}  // namespace reducer_test
}  // namespace pemu::engine::status
