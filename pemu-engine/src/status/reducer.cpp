/*
 * Folds hook reports, screen verdicts, program records, process activity and ticks into one
 * session status, together with the detail of an open question, the evidence for the status and
 * the turn-end flags. reduce_identified is the main path: it drops duplicates and whatever follows
 * an exit, deals with transport and program records, and passes other signals to the activity,
 * process or by-kind rules before the attention lifecycle sees the outcome. Lending swaps the
 * manifest and authority for a while and later puts the first ones back. The rules share one
 * State, and time enters only as the now argument. Some decisions are only prepared by a signal
 * and take effect on a later tick, so ticks have to keep coming.
 */
#include "pemu/engine/status/reducer.hpp"

#include <algorithm>
#include <utility>

#include "pemu/engine/detect/regions.hpp"
#include "pemu/engine/status/risk.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/proto/core/unicode.hpp"

namespace pemu::engine::status {

namespace {

using proto::DateMillis;
using proto::NeedsInputDetail;
using proto::NeedsInputKind;
using proto::NeedsInputSource;
using proto::SessionStatus;
using proto::StatusEvidence;
using proto::StatusEvidenceSource;
using proto::StatusFallbackReason;
using Case = proto::SessionStatus::Case;
using detect::ManifestState;
using Event = hooks::ClaudeHook::Event;

constexpr std::string_view kShell = "shell";
constexpr std::string_view kQueuedQuestionRule = "queued-follow-up-question";
constexpr std::string_view kWaitingForInput = "Waiting for input";

double ms(std::chrono::milliseconds d) { return static_cast<double>(d.count()); }

// Milliseconds from `since` to `now`; a clock that went back counts as none.
double elapsed(DateMillis since, DateMillis now) { return std::max(0.0, now.millis - since.millis); }

// Overwriting the time in a copy leaves the type's own comparison to judge the other fields.
bool same_but_time(const NeedsInputDetail& a, const NeedsInputDetail& b) {
    NeedsInputDetail x = a;
    x.occurred_at = b.occurred_at;
    return x == b;
}

// The first `limit` characters of a text; whether anything was cut.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
    // pos counts bytes and count counts decoded characters, so the cut falls between characters
    // and not inside one.
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < text.size() && count < limit) {
        const auto d = platform::utf8::decode(text, pos);
        // Moves on by at least one byte, so a decode that reports a length of zero cannot stall
        // the loop.
        pos += std::max<std::size_t>(d.length, 1);
        ++count;
    }
    // Text left after pos means a cut: with a limit of 80, a text of exactly 80 characters ends
    // with pos at its size and reports false.
    return {std::string(text.substr(0, pos)), pos < text.size()};
}

// The first line that is not blank, trimmed.
std::optional<std::string_view> first_text_line(std::string_view text) {
    while (!text.empty()) {
        const auto end = text.find('\n');
        // Without a newline, end is npos and substr takes the whole rest. The returned view points
        // into the caller's text and must not outlive it.
        const std::string_view line = proto::unicode::trim(text.substr(0, end));
        if (!line.empty()) return line;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // Reached for an empty text and for one with nothing but blank lines.
    return std::nullopt;
}

// Maps anything but a permission block to a question, so callers check is_blocker first.
NeedsInputKind kind_of(ManifestState v) {
    return v == ManifestState::blocked_permission ? NeedsInputKind::permission : NeedsInputKind::question;
}

bool is_blocker(ManifestState v) {
    return v == ManifestState::blocked_permission || v == ManifestState::blocked_question;
}

// The name ends up as the matched rule id in the evidence of a program record.
std::string_view program_state_name(term::ProgramState s) {
    switch (s) {
        case term::ProgramState::idle: return "idle";
        case term::ProgramState::done: return "done";
        case term::ProgramState::error: return "error";
        case term::ProgramState::working: return "working";
        case term::ProgramState::blocked: return "blocked";
    }
    // Covers a value outside the enumerators, for which the switch has no case.
    return "idle";
}

// Pairs a kind with the summary used when the record brings neither message nor title.
// program_blocked picks the rows below by fixed position, so their order has to match the indexes
// there.
struct ProgramBlockedText {
    NeedsInputKind kind;
    std::string_view fallback;
};
// The blocked kinds of a program record, by the record's kind byte.
constexpr ProgramBlockedText kProgramBlocked[] = {
    {NeedsInputKind::permission, "Waiting for permission"},
    {NeedsInputKind::question, "Waiting for input"},
    {NeedsInputKind::auth, "Waiting for sign-in"},
};

// The order must follow the values of ProgramStatusRemoval, because both functions below convert
// between a value and a position in this table.
constexpr std::string_view kRemovalNames[] = {"clear", "reset", "foreground", "child_exited"};

}  // namespace

// Indexes without a range check, so the reason must be one of the values the table covers;
// program_status_removal does the checking for a raw number.
std::string_view name(ProgramStatusRemoval reason) { return kRemovalNames[static_cast<std::size_t>(reason)]; }

// An index of 3 gives the last reason, while 4 and above give nothing.
std::optional<ProgramStatusRemoval> program_status_removal(std::uint8_t index) {
    if (index >= std::size(kRemovalNames)) return std::nullopt;
    return static_cast<ProgramStatusRemoval>(index);
}

// The manifest id goes in whether or not a program name is known. The lookup uses the program name
// when a record carries one and the manifest id otherwise, hence two sets.
void ProgramReporters::idle_ends_turn(std::string_view manifest_id, std::optional<std::string_view> program) {
    manifest_ids.emplace(manifest_id);
    if (program) program_names.emplace(*program);
}

ProgramReporters ProgramReporters::from_manifests(const detect::ManifestEngine& manifests) {
    ProgramReporters table;
    for (const auto& id : manifests.ids()) {
        const auto* manifest = manifests.manifest(id);
        // Manifests without an agent part or without program status reporting have nothing to say
        // about idle and are passed over.
        if (manifest == nullptr || !manifest->agent || !manifest->agent->program_status) continue;
        const auto& reporting = *manifest->agent->program_status;
        // Only reporters whose idle record ends a turn enter the table. A miss in the later lookup
        // therefore means that idle closes a turn without completing it.
        if (!reporting.idle_ends_turn) continue;
        table.idle_ends_turn(id, reporting.app ? std::optional<std::string_view>(*reporting.app) : std::nullopt);
    }
    return table;
}

std::shared_ptr<const ProgramReporters> program_reporters(const detect::ManifestEngine& manifests) {
    return manifests.program_reporters(
        [&] { return std::make_shared<const ProgramReporters>(ProgramReporters::from_manifests(manifests)); });
}

SignalIdentity identity_of(const hooks::SignalIdentity& ids) {
    SignalIdentity identity;
    identity.request = ids.request;
    identity.completion = ids.completion;
    identity.resolution = ids.resolution;
    // A tool identity needs the tool id: a missing name becomes an empty one, but a name without
    // an id is dropped.
    if (ids.tool) identity.tool = ToolIdentity{*ids.tool, ids.tool_name.value_or("")};
    return identity;
}

// A ClaudeReport keeps its hook and both flags. Whatever other report the variant holds becomes a
// CodexNotify without content, so a new report type would also be taken for a stop notice unless
// it gets a branch here.
StatusSignal signal_of(const hooks::ParsedHook& parsed) {
    if (const auto* c = std::get_if<hooks::ClaudeReport>(&parsed.report)) {
        return signal::ClaudeHook{c->hook, c->from_subagent, c->pending_work};
    }
    return signal::CodexNotify{};
}

// ---------------------------------------------------------------------------

struct StatusReducer::State {
    // What lend replaced and return_from_agent puts back. Being set is also the mark that the
    // session is lent.
    struct Lent {
        std::optional<std::string> manifest_id;
        std::optional<std::string> manifest_version;
        StatusAuthority authority = StatusAuthority::process;
    };
    // Exists only in activity mode, and its presence is what sends signals to activity_rules.
    // Status is then guessed from the rhythm of output and input alone.
    struct Activity {
        std::optional<DateMillis> burst_start;
        std::optional<DateMillis> last_output;
        std::optional<DateMillis> last_input;
        // Set by a submit and used up by the next burst that reaches working, so output that
        // nobody asked for does not count as a turn.
        bool next_burst_is_turn = false;
    };
    // Choices read from the screen while a program reports its own status. The kind is kept with
    // them so that the options of a permission prompt are not attached to a plain question.
    struct ScreenOptions {
        std::vector<std::string> options;
        NeedsInputKind kind = NeedsInputKind::question;
    };

    ReducerSettings settings;
    AttentionLifecycle attention;
    SessionStatus status = SessionStatus::starting();
    // Chooses the rule set: process goes to process_rules, the others to by_kind. Activity mode
    // takes precedence over it.
    StatusAuthority authority = StatusAuthority::process;
    std::optional<std::string> manifest_id;
    std::optional<std::string> manifest_version;
    std::shared_ptr<const ProgramReporters> reporters;

    // Start of the startup grace. forget_screen moves it into the past to make the grace count as
    // over.
    DateMillis started_at;
    // The staleness check in tick measures from here, so signals that decide nothing still refresh
    // it to show that the session is alive.
    DateMillis last_signal_at;
    // Moves only with output and, for a shell, with input. line_wait uses it to tell a quiet
    // program from a busy one.
    DateMillis last_process_activity_at;
    // When the first sign of idle came that has not yet been accepted. New work or a new question
    // clears it.
    std::optional<DateMillis> idle_candidate_since;
    // When the first verdict without a blocker came after a blocker had been seen.
    std::optional<DateMillis> blocker_clear_since;
    // Time of the last submit. While its window runs, an idle verdict marked stale after submit is
    // not believed.
    std::optional<DateMillis> idle_confirm_since;

    // Screen memory.
    std::optional<std::uint64_t> last_generation;
    std::optional<std::string> last_rule_id;
    // The last verdict that was not a skip. It is stored even when it is not acted on, so that
    // tick can apply it later.
    std::optional<ManifestState> last_verdict;
    bool last_stale_after_submit = false;
    bool last_turn_started = false;
    // True while the latest observation was a skip. tick then leaves the remembered verdict alone,
    // since it may no longer describe the screen.
    bool screen_skipped = false;
    // The key of the latest cursor signal. A submit copies it to cursor_confirmed_key, which marks
    // idle reports with that same key as belonging to the time before the submit.
    std::optional<std::uint64_t> cursor_key;
    std::optional<std::uint64_t> cursor_confirmed_key;

    // Set by a blocker on the screen, not by hook or program questions. The count of verdicts
    // without a blocker starts again whenever the blocker is seen.
    bool blocker_active = false;
    std::uint32_t non_blocker_count = 0;

    std::uint32_t idle_confirmations = 0;
    // Whether a turn is running whose end is worth reporting. It stays set while a question is
    // open, so the turn can still complete after the answer.
    bool turn_active = false;
    // An explicit stop was reported, but finish_idle has not run yet. It lets the next tick finish
    // without further confirmations.
    bool strong_idle_pending = false;
    // Remembers that a turn was running when the stop came, so finish_idle still reports the
    // completion.
    bool turn_completed_pending = false;
    // A hook opened the current turn. Under hooks authority an idle screen alone cannot end such a
    // turn.
    bool hook_turn_pending = false;
    // Unlike strong_idle_pending, this outlives finish_idle: it keeps a screen that lags behind
    // the stop from turning the session back to working, until input, a submit or other new
    // activity clears it.
    bool strong_idle = false;
    // The last value a hook of the main agent gave. It stays in force until another hook brings a
    // new one, and unset counts as no pending work.
    std::optional<bool> pending_work;
    // Set by the first program record and cleared by its removal. In between, screen verdicts,
    // output and input no longer decide the status.
    bool program_reports = false;
    bool transport_down = false;

    std::optional<NeedsInputDetail> detail;
    std::optional<StatusEvidence> last_evidence;
    std::set<std::string> live_subagents;
    std::optional<ScreenOptions> screen_options;
    std::optional<Lent> lent_from;
    std::optional<Activity> activity;

    // ---- small state moves --------------------------------------------------

    bool is(Case c) const { return status.which == c; }
    // The process rules treat a shell differently: it rests at idle and works only while something
    // runs in its foreground.
    bool shell() const { return manifest_id && *manifest_id == kShell; }
    // Such a question came from a hook and need not be visible on screen, so verdicts without a
    // blocker and working records of a program must not end it.
    bool in_stop_question() const {
        return is(Case::needs_input) && detail && detail->source == NeedsInputSource::claude_stop_hook;
    }
    // The comparison is strict: with a grace of 5000 ms the session is in grace at 4999 and out of
    // it at 5000.
    bool in_grace(DateMillis now) const { return elapsed(started_at, now) < ms(settings.startup_grace); }

    // A status other than needs-input leaves no detail behind.
    void set_status(SessionStatus next) {
        status = std::move(next);
        if (!is(Case::needs_input)) detail.reset();
    }

    // Time and count belong together: a count left over from an earlier idle spell would confirm
    // the next one too soon.
    void clear_candidate() {
        idle_candidate_since.reset();
        idle_confirmations = 0;
    }
    // Forgets the memory of a screen blocker but not the status, which the caller has to set if
    // the question is over.
    void clear_blocker() {
        blocker_active = false;
        non_blocker_count = 0;
        blocker_clear_since.reset();
    }

    // Stores a detail and puts it into the outcome. A screen, a program or a
    // waiting line that shows the same question again (a redraw, a repeated
    // record) keeps the first one's time and is not announced again; every
    // hook report is a request of its own and always is.
    enum class Repeat : std::uint8_t { keep_first, announce };
    void publish_detail(NeedsInputDetail d, ReducerOutcome& out, Repeat repeat = Repeat::keep_first) {
        // Returning here leaves both the stored detail and the outcome untouched, so the caller
        // sees no new request.
        if (repeat == Repeat::keep_first && detail && same_but_time(*detail, d)) return;
        detail = d;
        out.detail = std::move(d);
    }

    // Reads the current status, candidate and manifest from the state, so it has to be called
    // after these have been changed.
    void publish_evidence(StatusEvidenceSource source, std::optional<std::string> rule,
                          std::optional<StatusFallbackReason> fallback, DateMillis now, ReducerOutcome& out) {
        StatusEvidence e;
        e.status = status;
        e.source = source;
        e.signal_at = now;
        e.matched_rule_id = std::move(rule);
        e.startup_grace_active = is(Case::starting) && in_grace(now);
        // True while a change is being held back: idle waits for confirmation, or a blocker has
        // begun to vanish but still counts.
        e.anti_flicker_active = idle_candidate_since.has_value() || (blocker_active && non_blocker_count > 0);
        e.manifest_id = manifest_id;
        e.manifest_version = manifest_version;
        e.fallback_reason = fallback;
        // Evidence that differs only in its time is dropped, and the stored one keeps its first
        // time. Callers may thus publish on each signal without flooding the outcome.
        if (last_evidence) {
            StatusEvidence same = *last_evidence;
            same.signal_at = now;
            if (same == e) return;
        }
        last_evidence = e;
        out.evidence = std::move(e);
    }

    // The common end of a turn. It leaves strong_idle as it is, so after an explicit stop a late
    // working verdict is still ignored.
    void finish_idle(DateMillis now, ReducerOutcome& out) {
        // Has to come before the flags are cleared below. An idle without a turn behind it reports
        // no completion.
        if (turn_active || turn_completed_pending) out.turn_completed = true;
        set_status(SessionStatus::idle());
        turn_active = false;
        hook_turn_pending = false;
        strong_idle_pending = false;
        turn_completed_pending = false;
        clear_candidate();
        last_signal_at = now;
    }

    // Working as claimed by a hook: it drops idle signs, blocker and detail, and marks the turn as
    // one that hooks opened. The cursor and screen paths set working on their own because they
    // must not set that mark.
    void enter_working(DateMillis now) {
        strong_idle = false;
        strong_idle_pending = false;
        turn_completed_pending = false;
        clear_candidate();
        clear_blocker();
        turn_active = true;
        hook_turn_pending = true;
        last_signal_at = now;
        set_status(SessionStatus::working());
    }

    // Handles an explicit stop. Depending on what the screen last showed, it goes idle at once or
    // leaves the last step to tick.
    void strong_idle_now(DateMillis now, ReducerOutcome& out) {
        // No turn has been seen yet, so there is nothing to complete or confirm.
        if (is(Case::starting)) {
            set_status(SessionStatus::idle());
            return;
        }
        // An idle or exited session has nothing to stop, so a repeated stop report does not
        // complete a turn twice.
        if (!is(Case::working) && !is(Case::needs_input) && !is(Case::unknown)) return;
        clear_blocker();
        detail.reset();
        strong_idle = true;
        strong_idle_pending = true;
        // For example, a stop during work with working as the last verdict sets this and the
        // candidate time but keeps the working status; the next tick then calls finish_idle, which
        // reports the completion.
        turn_completed_pending = turn_active;
        // An earlier candidate keeps its time. tick finishes a pending stop only if a candidate is
        // set, so this may not be left empty.
        if (!idle_candidate_since) idle_candidate_since = now;
        // The screen still shows work: the next tick finishes the turn.
        if (is(Case::working) && last_verdict != ManifestState::idle) return;
        finish_idle(now, out);
    }

    // With work still pending, a stop is only a pause and the session counts as working. An open
    // stop question is left standing, because enter_working would wipe its detail.
    void completion(bool pending, DateMillis now, ReducerOutcome& out) {
        if (pending) {
            if (!in_stop_question()) enter_working(now);
        } else {
            strong_idle_now(now, out);
        }
    }

    // Turns the question from a stop hook into a needs-input status. turn_active is not touched,
    // so the turn can go on once the answer is given.
    void ask_question(const std::string& question, DateMillis now, ReducerOutcome& out) {
        NeedsInputDetail d;
        d.kind = NeedsInputKind::question;
        d.source = NeedsInputSource::claude_stop_hook;
        d.summary = question;
        d.prompt_excerpt = question;
        d.risk_hint = classify_risk(question);
        d.occurred_at = now;
        d.secret = false;
        // The question now rests on the hook. A leftover blocker count from the screen would
        // otherwise let tick clear it and apply an idle verdict.
        clear_blocker();
        clear_candidate();
        strong_idle = false;
        set_status(SessionStatus::needs_input(NeedsInputKind::question));
        publish_detail(std::move(d), out, Repeat::announce);
    }

    // Builds a needs-input status from a notification. The shown summary is redacted, while the
    // risk is judged on the message as it arrived, or on the fallback when there is none.
    void notification_blocker(NeedsInputKind kind, const std::optional<std::string>& message,
                              std::string_view fallback, DateMillis now, ReducerOutcome& out) {
        NeedsInputDetail d;
        d.kind = kind;
        d.source = NeedsInputSource::claude_notification_hook;
        d.summary = message ? detect::redact::redact(*message) : std::string(fallback);
        d.risk_hint = classify_risk(message ? std::string_view(*message) : fallback);
        d.occurred_at = now;
        d.secret = false;
        clear_candidate();
        set_status(SessionStatus::needs_input(kind));
        publish_detail(std::move(d), out, Repeat::announce);
    }

    // ---- handling by kind (authority "hooks" or "screen") ------------------

    void claude_hook(const signal::ClaudeHook& h, DateMillis now, ReducerOutcome& out) {
        last_signal_at = now;
        if (h.hook.event == Event::subagent_start) live_subagents.insert(h.hook.agent_id);
        if (h.hook.event == Event::subagent_stop) live_subagents.erase(h.hook.agent_id);
        // Signals from a subagent show that the session is alive and update the set above, but
        // they must not move the status of the main agent.
        if (h.from_subagent) return;
        // A hook that says nothing about pending work leaves the earlier answer in force.
        if (h.pending_work) pending_work = h.pending_work;
        const bool pending = pending_work == true;
        switch (h.hook.event) {
            case Event::session_start:
                // Only leaves the starting state. A session start in the middle of a turn changes
                // nothing.
                if (is(Case::starting)) set_status(SessionStatus::idle());
                break;
            case Event::user_prompt_submit:
            case Event::pre_tool_use:
            case Event::post_tool_use:
                enter_working(now);
                break;
            case Event::permission_request: {
                auto d = permission_detail(h.hook.tool_name, h.hook.tool_summary, now);
                // An idle candidate from before the request would let a later tick or verdict
                // count time that passed before the question.
                clear_candidate();
                set_status(SessionStatus::needs_input(NeedsInputKind::permission));
                publish_detail(std::move(d), out, Repeat::announce);
                break;
            }
            case Event::notification:
                notification(h, now, out);
                break;
            case Event::stop:
                completion(pending, now, out);
                break;
            case Event::stop_with_question:
                // The question is asked only if work is pending and the session was working or
                // unknown. With nothing pending the same hook is an ordinary stop: the turn ends
                // and no question is published.
                if (pending && (is(Case::working) || is(Case::unknown))) {
                    ask_question(h.hook.question, now, out);
                } else {
                    completion(pending, now, out);
                }
                break;
            case Event::subagent_start:
            case Event::subagent_stop:
            // The end of the agent's session is not the end of the process: the exited status
            // comes from the Exited signal alone.
            case Event::session_end:
                break;
        }
    }

    void notification(const signal::ClaudeHook& h, DateMillis now, ReducerOutcome& out) {
        const std::string type = h.hook.notification_type.value_or("");
        // An idle prompt is no proof of a stop. It does nothing by itself, and with pending work
        // it even confirms working, unless a question is open.
        if (type == "idle_prompt") {
            if (pending_work == true && !is(Case::needs_input)) enter_working(now);
        } else if (type == "agent_completed") {
            const std::optional<bool> pending = h.pending_work ? h.pending_work : pending_work;
            completion(pending == true, now, out);
        } else if (type == "permission_prompt") {
            notification_blocker(NeedsInputKind::permission, h.hook.message, "Permission required", now, out);
        } else if (type == "elicitation_dialog" || type == "agent_needs_input") {
            // Types not named in this chain have no effect beyond the liveness noted by
            // claude_hook.
            notification_blocker(NeedsInputKind::question, h.hook.message, kWaitingForInput, now, out);
        }
    }

    // A different key makes the confirmation void, because that was tied to the key current at the
    // submit.
    void cursor_key_seen(std::uint64_t key) {
        cursor_key = key;
        if (cursor_confirmed_key && *cursor_confirmed_key != key) cursor_confirmed_key.reset();
    }

    void cursor_working(std::uint64_t key, DateMillis now) {
        cursor_key_seen(key);
        // The key is recorded first, but cursor activity does not close an open question.
        if (is(Case::needs_input)) return;
        strong_idle = false;
        clear_candidate();
        // hook_turn_pending is left alone here, so this signal by itself does not stop the screen
        // from ending the turn under hooks authority.
        turn_active = true;
        last_signal_at = now;
        set_status(SessionStatus::working());
    }

    void cursor_idle(std::uint64_t key, DateMillis now, ReducerOutcome& out) {
        last_signal_at = now;
        cursor_key_seen(key);
        // With key 7 current at the submit, another idle for 7 is a late report and is ignored. An
        // idle for key 8 has already voided the confirmation above and is acted on.
        const bool confirmed = cursor_confirmed_key == key;
        // If the screen shows that a turn has started and is working, the idle report is not
        // believed.
        const bool screen_turn_started = last_verdict == ManifestState::working && last_turn_started;
        if (!is(Case::working) || confirmed || screen_turn_started) return;
        // A trusted stop ends the submit window too, so tick does not judge the old idle screen a
        // second time.
        idle_confirm_since.reset();
        strong_idle = true;
        strong_idle_now(now, out);
    }

    // Counts idle verdicts until one of three things holds: a stop is pending, enough verdicts
    // have come, or the first of them is old enough. If three confirmations are required, two
    // quick verdicts only wait and the third finishes the turn.
    void idle_confirmation(DateMillis now, ReducerOutcome& out) {
        // The hook that opened the turn is expected to close it. An idle looking screen in the
        // middle of a tool run must not complete it early.
        if (authority == StatusAuthority::hooks && hook_turn_pending && !strong_idle_pending) return;
        if (!idle_candidate_since) {
            idle_candidate_since = now;
            idle_confirmations = 1;
        } else {
            ++idle_confirmations;
        }
        const bool confirmed = strong_idle_pending || idle_confirmations >= settings.idle_confirmations ||
                               elapsed(*idle_candidate_since, now) >= ms(settings.anti_flicker);
        if (confirmed) finish_idle(now, out);
    }

    // Applies a working or idle verdict to the status. confirmed means that a screen blocker has
    // just been judged gone, and only then may idle close an open question.
    void apply_verdict(ManifestState v, bool confirmed, DateMillis now, ReducerOutcome& out) {
        if (v == ManifestState::working) {
            // After an explicit stop the screen may still show the old work, so it is not allowed
            // to revive the turn.
            if (strong_idle) return;
            // The new turn is visible on screen, so the wait for a stale idle to be replaced is
            // over.
            if (last_turn_started) idle_confirm_since.reset();
            clear_candidate();
            turn_active = true;
            last_signal_at = now;
            set_status(SessionStatus::working());
            return;
        }
        if (v != ManifestState::idle) return;
        if (is(Case::working)) {
            // Right after a submit the screen can still show the idle prompt from before it. Such
            // a verdict is put off, and tick takes it up once the window has passed.
            const bool believed_later = last_stale_after_submit && idle_confirm_since &&
                                        elapsed(*idle_confirm_since, now) < ms(settings.idle_confirm_window);
            if (!believed_later) idle_confirmation(now, out);
        } else if (is(Case::starting)) {
            set_status(SessionStatus::idle());
        } else if (is(Case::needs_input) && confirmed) {
            clear_candidate();
            // The question was answered inside a turn opened by hooks, so the session goes back to
            // work instead of ending the turn.
            if (authority == StatusAuthority::hooks && hook_turn_pending) {
                set_status(SessionStatus::working());
            } else {
                set_status(SessionStatus::idle());
            }
        }
        // An idle verdict that is not stale settles the matter, and the window has no more use.
        if (!last_stale_after_submit) idle_confirm_since.reset();
    }

    void screen(const detect::ScreenObservation& o, DateMillis now, ReducerOutcome& out) {
        last_signal_at = now;
        // A skip says nothing about the session. It keeps the last verdict but restarts the
        // clearing of a blocker, so that only an unbroken run of readable screens removes one.
        if (o.state == ManifestState::skip) {
            screen_skipped = true;
            non_blocker_count = 0;
            blocker_clear_since.reset();
            return;
        }
        screen_skipped = false;
        // The same content has been judged before. Counting it again would let one unchanged
        // screen confirm idle or clear a blocker by repetition.
        if (last_generation == o.content_generation) return;
        last_generation = o.content_generation;
        last_verdict = o.state;
        last_rule_id = o.rule_id;
        last_stale_after_submit = o.stale_after_submit;
        last_turn_started = o.turn_started;

        // A blocker takes effect at once, even during the startup grace; only its disappearance
        // has to be confirmed.
        if (is_blocker(o.state)) {
            idle_confirm_since.reset();
            blocker_active = true;
            non_blocker_count = 0;
            blocker_clear_since.reset();
            const std::string_view text = o.detail ? std::string_view(*o.detail) : std::string_view();
            const auto line = first_text_line(text);
            NeedsInputDetail d;
            d.kind = kind_of(o.state);
            d.source = NeedsInputSource::screen_scrape;
            // The summary is the first line with text, while the excerpt keeps the whole detail
            // and the risk is judged on all of it.
            d.summary = line ? detect::redact::redact(*line) : std::string(kWaitingForInput);
            d.prompt_excerpt = o.detail;
            d.options = o.options;
            d.risk_hint = classify_risk(o.detail ? text : kWaitingForInput);
            d.occurred_at = now;
            d.secret = false;
            clear_candidate();
            strong_idle = false;
            set_status(SessionStatus::needs_input(d.kind));
            // With the default repeat mode, a redraw of the same prompt keeps its first time and
            // is not announced again.
            publish_detail(std::move(d), out);
            return;
        }
        if (in_stop_question()) return;
        if (blocker_active) {
            ++non_blocker_count;
            if (!blocker_clear_since) blocker_clear_since = now;
            // With a setting of 2, the first screen without the blocker only starts the count and
            // the second clears it. tick can also clear it by time when no new screen comes.
            if (non_blocker_count < settings.blocker_clear_verdicts) return;
            // The blocker is cleared before the verdict is applied, so that the memory already
            // matches the status set next.
            clear_blocker();
            apply_verdict(o.state, true, now, out);
            return;
        }
        // During the grace a verdict is only remembered, and tick applies it afterwards. The
        // exception is working under screen authority, which is believed at once.
        if (is(Case::starting) && in_grace(now) &&
            !(authority == StatusAuthority::screen && o.state == ManifestState::working))
            return;
        apply_verdict(o.state, false, now, out);
    }

    // Completes what earlier signals prepared. The order matters: held verdicts are applied first,
    // then staleness is checked, and only then may a waiting idle finish the turn.
    void tick(DateMillis now, ReducerOutcome& out) {
        // Is true only if a verdict exists, which is what allows last_verdict to be dereferenced
        // further down.
        const bool verdict_settled = last_verdict == ManifestState::working || last_verdict == ManifestState::idle;
        // The grace is over and the verdict held back during it now counts. Without a working or
        // idle verdict the session stays in starting.
        if (is(Case::starting) && !screen_skipped && !in_grace(now)) {
            if (last_verdict == ManifestState::working) {
                turn_active = true;
                clear_candidate();
                set_status(SessionStatus::working());
            } else if (last_verdict == ManifestState::idle) {
                set_status(SessionStatus::idle());
            }
        }
        // An unchanged screen brings no new verdicts, so the count in screen might not fill up.
        // After the anti-flicker time the one verdict seen is enough.
        if (blocker_active && !screen_skipped && blocker_clear_since &&
            elapsed(*blocker_clear_since, now) >= ms(settings.anti_flicker) && verdict_settled) {
            clear_blocker();
            apply_verdict(*last_verdict, true, now, out);
        }
        // The submit window has passed. If the last verdict was an idle put off as stale, it is
        // now counted after all.
        if (idle_confirm_since && elapsed(*idle_confirm_since, now) >= ms(settings.idle_confirm_window)) {
            idle_confirm_since.reset();
            if (is(Case::working) && !blocker_active && !screen_skipped && last_stale_after_submit &&
                last_verdict == ManifestState::idle)
                idle_confirmation(now, out);
        }
        // Without any signal for longer than the limit, working is no longer believed. turn_active
        // stays set, so a later stop from unknown can still complete the turn.
        if (is(Case::working) && elapsed(last_signal_at, now) > ms(settings.staleness)) {
            set_status(SessionStatus::unknown());
            return;
        }
        // The idle verdict has stood long enough without being contradicted. This replaces further
        // confirmations, which an unchanged screen would not deliver.
        if (is(Case::working) && last_verdict == ManifestState::idle && !strong_idle_pending &&
            idle_candidate_since && elapsed(*idle_candidate_since, now) >= ms(settings.anti_flicker)) {
            finish_idle(now, out);
            return;
        }
        // Finishes a stop that strong_idle_now held back because the last verdict was not idle.
        if (is(Case::working) && strong_idle_pending && idle_candidate_since) finish_idle(now, out);
    }

    void by_kind(const StatusSignal& sig, DateMillis now, ReducerOutcome& out) {
        // Signal types without a branch do nothing, and the compiler does not complain about them.
        // A new type has to be added here by hand to have an effect.
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, signal::ClaudeHook>) {
                    claude_hook(s, now, out);
                } else if constexpr (std::is_same_v<T, signal::CodexNotify>) {
                    last_signal_at = now;
                    strong_idle_now(now, out);
                } else if constexpr (std::is_same_v<T, signal::CursorWorking>) {
                    cursor_working(s.key, now);
                } else if constexpr (std::is_same_v<T, signal::CursorIdle>) {
                    cursor_idle(s.key, now, out);
                } else if constexpr (std::is_same_v<T, signal::Screen>) {
                    screen(s.observation, now, out);
                } else if constexpr (std::is_same_v<T, signal::Output>) {
                    last_signal_at = now;
                } else if constexpr (std::is_same_v<T, signal::Input>) {
                    last_signal_at = now;
                    // Typing may start new work, so working verdicts from the screen are believed
                    // again.
                    strong_idle = false;
                } else if constexpr (std::is_same_v<T, signal::Submit>) {
                    last_signal_at = now;
                    strong_idle = false;
                    // Opens the window in which a stale idle screen is doubted, and marks the
                    // current cursor key as one from before this submit.
                    idle_confirm_since = now;
                    cursor_confirmed_key = cursor_key;
                    // The candidate rested on a screen that showed the state before the submit, so
                    // it must not age into a finished turn.
                    if (last_stale_after_submit) clear_candidate();
                } else if constexpr (std::is_same_v<T, signal::Tick>) {
                    tick(now, out);
                }
            },
            sig);
    }

    // The evidence after a signal handled by kind.
    void evidence_after(const StatusSignal& sig, const SessionStatus& before, DateMillis now, ReducerOutcome& out) {
        // Unknown has the same explanation whichever signal came in; publish_evidence drops the
        // repeats.
        if (is(Case::unknown)) {
            publish_evidence(StatusEvidenceSource::staleness, std::nullopt, StatusFallbackReason::stale_signals, now,
                             out);
            return;
        }
        const bool changed = !(status == before);
        std::optional<StatusEvidenceSource> own;
        std::optional<std::string> rule;
        if (std::holds_alternative<signal::ClaudeHook>(sig) || std::holds_alternative<signal::CursorWorking>(sig)) {
            own = StatusEvidenceSource::hook;
        } else if (std::holds_alternative<signal::CodexNotify>(sig) ||
                   std::holds_alternative<signal::CursorIdle>(sig)) {
            own = StatusEvidenceSource::notify;
        } else if (const auto* s = std::get_if<signal::Screen>(&sig)) {
            own = StatusEvidenceSource::screen_rule;
            rule = s->observation.rule_id;
        }
        // Hooks, notices and screens explain themselves, but only if they moved the status, met an
        // open question or left an idle candidate waiting.
        if (own) {
            if (changed || before.which == Case::needs_input || idle_candidate_since)
                publish_evidence(*own, std::move(rule), std::nullopt, now, out);
            return;
        }
        if (is(Case::starting)) {
            publish_evidence(StatusEvidenceSource::process_liveness, std::nullopt,
                             StatusFallbackReason::startup_grace, now, out);
            return;
        }
        // From here on the signal has no evidence of its own, for example a tick. It needs some
        // only if it changed the status, and then borrows it from what came before.
        if (!changed) return;
        const auto& last = last_evidence;
        // A hook or notice whose change was still held back is the real cause of what this tick
        // finished, so it is named before the last screen rule.
        if (last && last->anti_flicker_active &&
            (last->source == StatusEvidenceSource::hook || last->source == StatusEvidenceSource::notify)) {
            publish_evidence(last->source, last->matched_rule_id, last->fallback_reason, now, out);
        } else if (last_rule_id) {
            publish_evidence(StatusEvidenceSource::screen_rule, last_rule_id, std::nullopt, now, out);
        } else if (last) {
            publish_evidence(last->source, last->matched_rule_id, last->fallback_reason, now, out);
        } else {
            publish_evidence(StatusEvidenceSource::process_liveness, std::nullopt, std::nullopt, now, out);
        }
    }

    // ---- program status ------------------------------------------------------

    void program_removed(std::optional<ProgramStatusRemoval> reason, DateMillis now, ReducerOutcome& out) {
        screen_options.reset();
        last_signal_at = now;
        // A removal without an earlier report is only a sign of life.
        if (!program_reports) return;
        program_reports = false;
        // The rule id reads, for example, removed:clear, or just removed when no reason is given.
        std::string text = "removed";
        if (reason) {
            text += ':';
            text += name(*reason);
        }
        detail.reset();
        clear_candidate();
        // While the program reported, screens did not decide the status. Forgetting the generation
        // lets the same content be judged again.
        last_generation.reset();
        // For a program other than a shell, a running process is all the process rules know, so it
        // counts as working. In the other cases idle is the neutral state.
        if (authority == StatusAuthority::process && !shell()) {
            turn_active = true;
            set_status(SessionStatus::working());
        } else {
            turn_active = false;
            set_status(SessionStatus::idle());
        }
        publish_evidence(StatusEvidenceSource::program_status, std::move(text), std::nullopt, now, out);
    }

    bool idle_ends_turn(const std::optional<std::string>& app) const {
        if (!reporters) return false;
        // A program name in the record decides alone: if it is not in the table, the manifest id
        // is not tried.
        if (app) return reporters->program_names.contains(*app);
        return manifest_id && reporters->manifest_ids.contains(*manifest_id);
    }

    // Takes the program's own word for the status, ahead of screen, process and activity rules.
    // turn_failed, turn_closed and turn_completed are told apart here.
    void program_status(const term::ProgramStatusSummary& record, DateMillis now, ReducerOutcome& out) {
        program_reports = true;
        last_signal_at = now;
        switch (record.state) {
            case term::ProgramState::working:
                // The question from the stop hook waits for an answer that this record does not
                // prove, so it stays until a prompt or tool hook ends it.
                if (!in_stop_question()) {
                    detail.reset();
                    strong_idle = false;
                    clear_candidate();
                    turn_active = true;
                    set_status(SessionStatus::working());
                }
                break;
            case term::ProgramState::blocked:
                program_blocked(record, now, out);
                break;
            case term::ProgramState::idle:
            case term::ProgramState::done:
            case term::ProgramState::error: {
                detail.reset();
                clear_blocker();
                // A second done while already idle does not enter this branch, so one turn is not
                // completed twice.
                if (is(Case::working) || is(Case::needs_input) || is(Case::unknown)) {
                    // Read before turn_active is cleared, since the outcome below depends on it.
                    const bool had_turn = turn_active;
                    strong_idle = true;
                    turn_active = false;
                    hook_turn_pending = false;
                    clear_candidate();
                    last_signal_at = now;
                    set_status(SessionStatus::idle());
                    // done and error end the turn for certain. A plain idle does so only for
                    // reporters listed in the table; for others the outcome is turn_closed,
                    // without a completion.
                    const bool ends = record.state != term::ProgramState::idle || idle_ends_turn(record.app);
                    if (had_turn && ends) {
                        out.turn_completed = true;
                        out.turn_failed = record.state == term::ProgramState::error;
                    } else if (had_turn) {
                        out.turn_closed = true;
                    }
                } else if (is(Case::starting)) {
                    set_status(SessionStatus::idle());
                }
                break;
            }
        }
        publish_evidence(StatusEvidenceSource::program_status, std::string(program_state_name(record.state)),
                         std::nullopt, now, out);
    }

    void program_blocked(const term::ProgramStatusSummary& record, DateMillis now, ReducerOutcome& out) {
        const std::uint8_t k = record.kind.value_or(term::kNoKind);
        // A missing or unlisted kind is treated as a plain question.
        const auto& blocked = k == term::kBlockedPermission ? kProgramBlocked[0]
                              : k == term::kBlockedAuth     ? kProgramBlocked[2]
                                                            : kProgramBlocked[1];
        NeedsInputDetail d;
        d.kind = blocked.kind;
        d.source = NeedsInputSource::program_status;
        // The message comes before the title. If both are missing, the fixed text of the kind is
        // used with a neutral risk.
        const std::optional<std::string>& given = record.msg ? record.msg : record.title;
        if (given) {
            const std::string redacted = detect::redact::redact(proto::unicode::trim(*given));
            // Redaction comes before the cut, so it sees the text whole and not a secret cut in
            // half at the limit.
            d.summary = first_chars(redacted, 400).first;
            d.prompt_excerpt = d.summary;
            d.risk_hint = classify_risk(d.summary);
        } else {
            d.summary = std::string(blocked.fallback);
            d.risk_hint = proto::RiskHint::neutral;
        }
        // The record has no choices of its own. They come from the last screen if that showed the
        // same kind of prompt, or are added later when such a screen arrives.
        if (screen_options && screen_options->kind == d.kind) d.options = screen_options->options;
        d.occurred_at = now;
        d.secret = false;
        clear_candidate();
        strong_idle = false;
        turn_completed_pending = false;
        // A program that asks is in the middle of a turn, so the done record after the answer can
        // report its completion.
        turn_active = true;
        set_status(SessionStatus::needs_input(d.kind));
        publish_detail(std::move(d), out);
    }

    // While a program reports its own status, most other sources only say
    // that the session is alive. Returns whether the signal goes on to the
    // usual handling.
    bool applies_while_program_reports(const StatusSignal& sig, DateMillis now, ReducerOutcome& out) {
        if (const auto* h = std::get_if<signal::ClaudeHook>(&sig)) {
            // The few hooks that still count go on to the usual handling. The others only update
            // liveness, the subagent set and pending work, just as claude_hook would have done.
            if (!h->from_subagent && hook_applies_while_program_reports(*h)) return true;
            last_signal_at = now;
            if (h->hook.event == Event::subagent_start) live_subagents.insert(h->hook.agent_id);
            if (h->hook.event == Event::subagent_stop) live_subagents.erase(h->hook.agent_id);
            if (!h->from_subagent && h->pending_work) pending_work = h->pending_work;
            return false;
        }
        if (const auto* s = std::get_if<signal::Screen>(&sig)) {
            last_signal_at = now;
            const auto& o = s->observation;
            // Cleared first, so the options last only as long as the latest screen shows a blocker
            // with choices.
            screen_options.reset();
            if (is_blocker(o.state) && o.options && !o.options->empty())
                screen_options = ScreenOptions{*o.options, kind_of(o.state)};
            // The program's question came before the screen that shows its choices. They are added
            // to the open detail, keeping its time, and given out again.
            if (screen_options && is(Case::needs_input) && detail && detail->kind == screen_options->kind &&
                (!detail->options || detail->options->empty())) {
                detail->options = screen_options->options;
                out.detail = detail;
            }
            return false;
        }
        if (std::holds_alternative<signal::Output>(sig) || std::holds_alternative<signal::Input>(sig) ||
            std::holds_alternative<signal::Submit>(sig)) {
            last_signal_at = now;
            return false;
        }
        // Other signals, such as ticks and notices, are handled as usual.
        return true;
    }

    // Lets through hooks that know of a question the program record may not show, and those that
    // answer a stop question.
    bool hook_applies_while_program_reports(const signal::ClaudeHook& h) const {
        const std::optional<bool> pending = h.pending_work ? h.pending_work : pending_work;
        switch (h.hook.event) {
            case Event::permission_request:
                return true;
            case Event::notification: {
                const std::string type = h.hook.notification_type.value_or("");
                return type == "permission_prompt" || type == "elicitation_dialog" || type == "agent_needs_input";
            }
            case Event::stop_with_question:
                // Mirrors the condition under which claude_hook asks the question; a stop without
                // one is left to the program's own record.
                return pending == true && is(Case::working);
            case Event::user_prompt_submit:
            case Event::pre_tool_use:
            case Event::post_tool_use:
                // A working record does not close a stop question, so these hooks are what brings
                // the session back to work. At other times the program already reports that
                // itself.
                return in_stop_question();
            default:
                return false;
        }
    }

    // ---- process authority ---------------------------------------------------

    void process_evidence(DateMillis now, ReducerOutcome& out) {
        publish_evidence(StatusEvidenceSource::process_liveness, std::nullopt, StatusFallbackReason::process_only,
                         now, out);
    }

    // Handles a foreground program that appears to wait at an input line. A signal without a line
    // means that the wait is over.
    void line_wait(const signal::LineWait& w, DateMillis now, ReducerOutcome& out) {
        if (!w.line) {
            if (is(Case::needs_input)) {
                set_status(SessionStatus::working());
                // The question went away without an answer seen here, so the outcome says that it
                // was dismissed.
                out.blocker_dismissed = true;
            }
            return;
        }
        // A line without newline may just be output in progress. It counts as a wait only after
        // the process has been quiet for the set time.
        const bool waited = is(Case::working) &&
                            elapsed(last_process_activity_at, now) >= ms(settings.line_wait);
        // When already waiting, the quiet time is not asked for again, so a changed prompt line
        // replaces the old question at once.
        if (!is(Case::needs_input) && !waited) return;
        NeedsInputDetail d;
        d.kind = NeedsInputKind::question;
        d.source = NeedsInputSource::terminal_line;
        d.secret = w.line->secret;
        const std::string_view text = w.line->text ? proto::unicode::trim(*w.line->text) : std::string_view();
        // For a secret line the text on screen is not shown or used for the risk, even if there is
        // some.
        if (text.empty() || w.line->secret) {
            d.summary = w.line->secret ? "Waiting for a password" : std::string(kWaitingForInput);
            d.risk_hint = proto::RiskHint::neutral;
        } else {
            // Redacted as a whole and then cut: a text of 100 characters becomes its first 80 plus
            // an ellipsis, while one of 80 stays as it is.
            auto [cut, longer] = first_chars(detect::redact::redact(text), 80);
            if (longer) cut += "\u2026";
            d.summary = cut;
            d.prompt_excerpt = std::move(cut);
            d.risk_hint = classify_risk(d.summary);
        }
        d.occurred_at = now;
        if (is(Case::needs_input) && detail && same_but_time(*detail, d)) return;
        set_status(SessionStatus::needs_input(NeedsInputKind::question));
        publish_detail(std::move(d), out);
    }

    void process_rules(const StatusSignal& sig, DateMillis now, ReducerOutcome& out) {
        // Signals that do not apply to this kind of process set this to false, so they publish no
        // evidence.
        bool acted = true;
        std::visit(
            [&](const auto& s) {
                using T = std::decay_t<decltype(s)>;
                if constexpr (std::is_same_v<T, signal::Output>) {
                    last_signal_at = now;
                    last_process_activity_at = now;
                    // The first output ends starting: a shell has shown its prompt and is idle,
                    // any other program is at work. Later output only refreshes the clocks.
                    if (is(Case::starting)) {
                        turn_active = !shell();
                        set_status(shell() ? SessionStatus::idle() : SessionStatus::working());
                    }
                } else if constexpr (std::is_same_v<T, signal::Input> || std::is_same_v<T, signal::Submit>) {
                    if (!shell()) {
                        acted = false;
                        return;
                    }
                    last_process_activity_at = now;
                    // Typing counts as the answer. If the program still waits, a later LineWait
                    // asks again after the quiet time.
                    if (is(Case::needs_input)) set_status(SessionStatus::working());
                } else if constexpr (std::is_same_v<T, signal::ForegroundBusy>) {
                    if (!shell()) {
                        acted = false;
                        return;
                    }
                    if (s.busy) {
                        // A program that waits for input still holds the foreground, so busy does
                        // not contradict the open question.
                        if (is(Case::needs_input)) return;
                        turn_active = true;
                        set_status(SessionStatus::working());
                    } else {
                        // The program that asked has left the foreground, so its question can no
                        // longer be answered.
                        if (is(Case::needs_input)) out.blocker_dismissed = true;
                        turn_active = false;
                        set_status(SessionStatus::idle());
                    }
                } else if constexpr (std::is_same_v<T, signal::LineWait>) {
                    if (!shell()) {
                        acted = false;
                        return;
                    }
                    line_wait(s, now, out);
                } else {
                    acted = false;
                }
            },
            sig);
        if (acted) process_evidence(now, out);
    }

    // ---- activity mode ---------------------------------------------------------

    void activity_rules(const StatusSignal& sig, DateMillis now, ReducerOutcome& out) {
        auto& a = *activity;
        bool acted = true;
        if (std::holds_alternative<signal::Output>(sig)) {
            last_signal_at = now;
            // Output this soon after a key press is taken for the echo of the typing, not for
            // work. It does not count towards a burst and publishes nothing.
            if (a.last_input && elapsed(*a.last_input, now) < ms(kActivitySettings.echo)) return;
            // A pause of at least the gap starts a new burst. If the gap were 500 ms and a burst
            // 800 ms, output at 0, 400 and 800 would make one burst that reaches working with the
            // third; a pause of 600 would start over.
            if (!a.last_output || elapsed(*a.last_output, now) >= ms(kActivitySettings.burst_gap)) a.burst_start = now;
            a.last_output = now;
            if (!is(Case::working) && elapsed(*a.burst_start, now) >= ms(kActivitySettings.burst)) {
                // A burst that followed a submit is a turn. One that came by itself shows as
                // working but reports no completion when it ends.
                turn_active = a.next_burst_is_turn;
                a.next_burst_is_turn = false;
                set_status(SessionStatus::working());
            }
        } else if (std::holds_alternative<signal::Input>(sig)) {
            a.last_input = now;
            acted = false;
        } else if (std::holds_alternative<signal::Submit>(sig)) {
            a.last_input = now;
            a.next_burst_is_turn = true;
            acted = false;
        } else if (std::holds_alternative<signal::Tick>(sig)) {
            // Before any output in this mode, the silence is measured from the start of the
            // session.
            const DateMillis quiet_since = a.last_output.value_or(started_at);
            if (is(Case::working) && elapsed(quiet_since, now) >= ms(kActivitySettings.silence)) {
                if (turn_active) out.turn_completed = true;
                turn_active = false;
                set_status(SessionStatus::idle());
            }
        } else {
            acted = false;
        }
        if (acted) process_evidence(now, out);
    }

    // ---- lending ---------------------------------------------------------------

    void forget_screen(DateMillis now) {
        // Resets what was learned from the screen, hooks and cursor about the previous program.
        // The status is not set here, so the callers do that next; fields they want to keep must
        // be assigned after this call.
        last_generation.reset();
        last_rule_id.reset();
        last_verdict.reset();
        last_stale_after_submit = false;
        last_turn_started = false;
        screen_skipped = false;
        cursor_key.reset();
        cursor_confirmed_key.reset();
        detail.reset();
        idle_candidate_since.reset();
        blocker_clear_since.reset();
        idle_confirm_since.reset();
        clear_blocker();
        idle_confirmations = 0;
        turn_active = false;
        strong_idle_pending = false;
        turn_completed_pending = false;
        hook_turn_pending = false;
        strong_idle = false;
        pending_work.reset();
        live_subagents.clear();
        last_signal_at = now;
        // Places the start exactly one grace in the past: with a grace of 5000 ms and now at 20000
        // it becomes 15000, and in_grace is false at once.
        started_at = DateMillis(now.millis - ms(settings.startup_grace));
    }

    // Nothing said while the transport was down survives it: the session
    // starts over as a fresh one past its grace, so the first screen, output
    // or foreground sample decides, as it would for a new session.
    void transport_restored(DateMillis now, ReducerOutcome& out) {
        forget_screen(now);
        // forget_screen does not cover these options, which belong to a screen from before the
        // failure.
        screen_options.reset();
        set_status(SessionStatus::starting());
        publish_evidence(StatusEvidenceSource::transport, std::nullopt, std::nullopt, now, out);
    }

    void lend(const std::string& id, std::optional<std::string> version, DateMillis now, ReducerOutcome& out) {
        // Saved only for the first lend. Passing the session on to a second agent keeps the
        // original values, so one return leads back to them.
        if (!lent_from) lent_from = Lent{manifest_id, manifest_version, authority};
        manifest_id = id;
        manifest_version = std::move(version);
        authority = StatusAuthority::screen;
        // Leaves activity mode; lend_to_activity turns it on again after this call.
        activity.reset();
        // Read before the status is overwritten, so the outcome can tell that an open question
        // went away.
        const bool was_waiting = is(Case::needs_input);
        forget_screen(now);
        set_status(SessionStatus::idle());
        out.blocker_dismissed = was_waiting;
        publish_evidence(StatusEvidenceSource::process_liveness, std::nullopt, std::nullopt, now, out);
    }

    // Used by the lending calls, which are not signals: there are no flags or identity to report,
    // only the change of status.
    void observe_plain(const SessionStatus& before, DateMillis now, ReducerOutcome& out) {
        if (!(status == before)) out.status = status;
        out.attention_changed = attention.observe(ObserveFlags{}, SignalIdentity{}, out, now);
    }
};

// ---------------------------------------------------------------------------

StatusReducer::StatusReducer(StatusAuthority authority, std::optional<std::string> manifest_id,
                             std::optional<std::string> manifest_version,
                             std::shared_ptr<const ProgramReporters> reporters, proto::DateMillis now,
                             ReducerSettings settings)
    : s_(std::make_unique<State>()) {
    s_->settings = settings;
    s_->authority = authority;
    s_->manifest_id = std::move(manifest_id);
    s_->manifest_version = std::move(manifest_version);
    s_->reporters = std::move(reporters);
    // The clocks start together, so that neither staleness nor a quiet line can be derived from a
    // time before the session existed.
    s_->started_at = now;
    s_->last_signal_at = now;
    s_->last_process_activity_at = now;
}

// Defined here and not in the header because State is complete only in this file, which the
// unique_ptr needs for destroying it. A moved-from reducer holds no state and must not be used
// until it is assigned again.
StatusReducer::StatusReducer(StatusReducer&&) noexcept = default;
StatusReducer& StatusReducer::operator=(StatusReducer&&) noexcept = default;
StatusReducer::~StatusReducer() = default;

// Works on a reducer that is being given up, so it can be chained onto a freshly made one; the
// result is moved out.
StatusReducer StatusReducer::with_attention_storage(const std::string& path, bool new_incarnation) && {
    attach_attention_storage(path, new_incarnation);
    return std::move(*this);
}

// Replaces the attention state by the stored one and derives the status from it, so it belongs
// before the first signal. An open request wins over working, and working over idle.
void StatusReducer::attach_attention_storage(const std::string& path, bool new_incarnation) {
    auto& s = *s_;
    s.attention = AttentionLifecycle::open(path);
    // Done before the stored state is read, so the status below follows from the state as the new
    // incarnation leaves it.
    if (new_incarnation) s.attention.start_incarnation();
    if (!s.attention.has_storage()) return;
    const auto& stored = s.attention.state();
    // The first blocking request that is still unresolved brings the question back, with its
    // original detail and time. Without a detail the status stays as it was.
    const auto open = std::ranges::find_if(stored.events, [](const proto::AttentionEvent& e) {
        return e.kind == proto::AttentionKind::request && !e.resolved && e.blocking;
    });
    if (open != stored.events.end()) {
        if (open->detail) {
            s.set_status(SessionStatus::needs_input(open->detail->kind));
            s.detail = open->detail;
        }
    } else if (stored.working) {
        s.set_status(SessionStatus::working());
        s.turn_active = true;
        // Only under hooks authority may the restored turn wait for a hook to end it.
        s.hook_turn_pending = s.authority == StatusAuthority::hooks;
    } else if (stored.sequence > 0) {
        // A sequence above zero shows that the session has a past, so it is idle and not starting.
        // With zero it stays in starting.
        s.set_status(SessionStatus::idle());
    }
}

// Handles one signal from start to end. The branches form an order of precedence: transport and
// exit, then program records, then activity mode, then the rules of the authority.
ReducerOutcome StatusReducer::reduce_identified(const StatusSignal& sig, SignalIdentity identity,
                                                proto::DateMillis now) {
    auto& s = *s_;
    ReducerOutcome out;

    // Only a permission request of the main agent is matched with its tool, ahead of the duplicate
    // check on the same identity.
    const auto* hook = std::get_if<signal::ClaudeHook>(&sig);
    if (hook && hook->hook.event == Event::permission_request && !hook->from_subagent)
        s.attention.correlate_request(identity, hook->hook.tool_name);
    // A duplicate leaves status, detail and clocks as they are; only the attention state is
    // persisted once more.
    if (s.attention.duplicate(identity)) {
        out.attention_changed = !s.attention.persist();
        return out;
    }
    // Exited is final: no later signal, not even a restored transport, brings the session back.
    if (s.is(Case::exited)) return out;

    // A copy taken before any rule runs. It decides whether the outcome carries a status and
    // whether evidence_after sees a change.
    const SessionStatus before = s.status;
    if (std::holds_alternative<signal::TransportFailed>(sig)) {
        s.transport_down = true;
        s.clear_candidate();
        s.set_status(SessionStatus::unknown());
        s.publish_evidence(StatusEvidenceSource::transport, std::nullopt, StatusFallbackReason::transport_unavailable,
                           now, out);
    } else if (const auto* e = std::get_if<signal::Exited>(&sig)) {
        s.set_status(SessionStatus::exited(e->exit));
        s.publish_evidence(StatusEvidenceSource::process_liveness, std::nullopt,
                           StatusFallbackReason::process_exited, now, out);
    } else if (std::holds_alternative<signal::TransportRestored>(sig)) {
        // A restore without an earlier failure must not throw away a healthy session's state.
        if (!s.transport_down) return out;
        s.transport_down = false;
        s.transport_restored(now, out);
    } else if (s.transport_down) {
        // While the transport is down, only an exit, a restore or another failure has an effect.
        return out;
    } else if (const auto* r = std::get_if<signal::ProgramStatusRemoved>(&sig)) {
        s.program_removed(r->reason, now, out);
    } else if (const auto* p = std::get_if<signal::ProgramStatus>(&sig)) {
        if (p->summary) {
            s.program_status(*p->summary, now, out);
        } else {
            // A record without content means the same as a removal without a reason.
            s.program_removed(std::nullopt, now, out);
        }
    } else if (s.program_reports && !s.applies_while_program_reports(sig, now, out)) {
        // Only kept the session's liveness and remembered screen options.
    } else if (s.activity) {
        s.activity_rules(sig, now, out);
    } else if (s.authority == StatusAuthority::process) {
        s.process_rules(sig, now, out);
    } else {
        s.by_kind(sig, now, out);
        // Has to follow by_kind, because it compares the new status with the old one and reads the
        // candidate that the rules left behind.
        s.evidence_after(sig, before, now, out);
    }
    if (!(s.status == before)) out.status = s.status;

    // Describes the signal itself for the attention lifecycle, apart from what the rules made of
    // it.
    ObserveFlags flags;
    bool completion_type = false;
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, signal::ClaudeHook>) {
                flags.prompt_submitted = x.hook.event == Event::user_prompt_submit;
                flags.tool_activity = x.hook.event == Event::pre_tool_use || x.hook.event == Event::post_tool_use;
                flags.from_subagent = x.from_subagent;
                // A stop of a subagent is not the end of the main agent's turn.
                completion_type =
                    !x.from_subagent && (x.hook.event == Event::stop || x.hook.event == Event::stop_with_question);
            } else if constexpr (std::is_same_v<T, signal::CodexNotify> || std::is_same_v<T, signal::CursorIdle>) {
                completion_type = true;
            } else if constexpr (std::is_same_v<T, signal::CursorWorking>) {
                flags.tool_activity = true;
            } else if constexpr (std::is_same_v<T, signal::Submit>) {
                flags.submit = true;
            } else if constexpr (std::is_same_v<T, signal::Screen>) {
                flags.queued_question = x.observation.rule_id == kQueuedQuestionRule;
            } else if constexpr (std::is_same_v<T, signal::ProgramStatus>) {
                completion_type = x.summary && (x.summary->state == term::ProgramState::done ||
                                                x.summary->state == term::ProgramState::error);
            }
        },
        sig);
    // The signal must be able to end a turn, and the rules must have accepted it as an end. A stop
    // with work pending leaves the session working, so this is false.
    flags.turn_ended = completion_type && (s.strong_idle_pending || out.turn_completed || s.is(Case::idle));
    // A completion id is passed on only with a real end of turn. Otherwise a stop that was only a
    // pause would be handed over as a completion.
    if (!flags.turn_ended && !out.turn_completed) identity.completion.reset();
    out.attention_changed = s.attention.observe(flags, identity, out, now);
    return out;
}

ReducerOutcome StatusReducer::lend_to_agent(const std::string& manifest_id,
                                            std::optional<std::string> manifest_version, proto::DateMillis now) {
    auto& s = *s_;
    ReducerOutcome out;
    if (s.is(Case::exited)) return out;
    // Lending again to the same manifest changes nothing, so repeated calls do not wipe what has
    // been learned about the agent.
    if (s.lent_from && s.manifest_id == manifest_id) return out;
    const SessionStatus before = s.status;
    s.lend(manifest_id, std::move(manifest_version), now, out);
    s.observe_plain(before, now, out);
    return out;
}

// Puts the saved manifest and authority back. The caller has to say whether a turn is running,
// because the state of the lent time is thrown away.
ReducerOutcome StatusReducer::return_from_agent(bool turn_active, proto::DateMillis now) {
    auto& s = *s_;
    ReducerOutcome out;
    if (s.is(Case::exited) || !s.lent_from) return out;
    const SessionStatus before = s.status;
    s.manifest_id = std::move(s.lent_from->manifest_id);
    s.manifest_version = std::move(s.lent_from->manifest_version);
    s.authority = s.lent_from->authority;
    s.lent_from.reset();
    s.activity.reset();
    const bool was_waiting = s.is(Case::needs_input);
    s.forget_screen(now);
    // Must come after forget_screen, which sets it to false.
    s.turn_active = turn_active;
    s.set_status(turn_active ? SessionStatus::working() : SessionStatus::idle());
    out.blocker_dismissed = was_waiting;
    s.process_evidence(now, out);
    s.observe_plain(before, now, out);
    return out;
}

ReducerOutcome StatusReducer::lend_to_activity(const std::string& program, proto::DateMillis now) {
    auto& s = *s_;
    ReducerOutcome out;
    if (s.is(Case::exited)) return out;
    // Already lent to this program in activity mode: the burst measured so far is kept.
    if (s.lent_from && s.manifest_id == program && s.activity) return out;
    const SessionStatus before = s.status;
    // A program already lent under this name keeps its status and only gains activity mode.
    // Activity is set after lend, which clears it.
    if (!s.lent_from || s.manifest_id != program) s.lend(program, std::nullopt, now, out);
    s.activity = State::Activity{};
    s.observe_plain(before, now, out);
    return out;
}

// This and the other accessors that return references point into the live state, so a caller that
// wants to keep a value across the next signal has to copy it.
const proto::SessionStatus& StatusReducer::status() const { return s_->status; }
const std::optional<proto::NeedsInputDetail>& StatusReducer::needs_input_detail() const { return s_->detail; }
const std::optional<proto::StatusEvidence>& StatusReducer::last_evidence() const { return s_->last_evidence; }
StatusAuthority StatusReducer::authority() const { return s_->authority; }
const std::optional<std::string>& StatusReducer::manifest_id() const { return s_->manifest_id; }
// While lent, the current manifest id is that of the borrower, which can also be a plain program
// in activity mode.
std::optional<std::string> StatusReducer::lent_agent() const {
    return s_->lent_from ? s_->manifest_id : std::nullopt;
}
const AttentionLifecycle& StatusReducer::attention() const { return s_->attention; }
const ReducerSettings& StatusReducer::settings() const { return s_->settings; }

}  // namespace pemu::engine::status
