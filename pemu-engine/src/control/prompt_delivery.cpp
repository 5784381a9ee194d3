// The echo and submission checks and the first-prompt driver.

#include "pemu/engine/control/prompt_delivery.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <thread>

#include "pemu/engine/detect/regions.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/platform/fatal.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"
#include "prompt_text.hpp"

namespace pemu::engine::control {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace text = prompt_text;

constexpr auto poll = 100ms;

std::shared_ptr<Session> live(const Registry& registry, std::string_view id) {
    return engine_session(registry.get(id));
}

// A line the terminal wrapped is one line here: a word typed across the
// end of a row (a shell's long command line) is still found whole.
std::vector<std::string> lines_of_session(const Session& session) {
    return session.shared()->screen.lock()->text_lines(term::text_flags::kJoinWrapped);
}

// A session's look under the registry lock: its view's exited flag, its
// lines, whether a dialog holds its keyboard, and how many submitted
// prompts it has reported.
struct Look {
    bool exited = false;
    std::vector<std::string> lines;
    bool dialog = false;
    std::uint64_t reports = 0;
};

Look look_at(const Session& session) {
    const SessionView view = session.view();
    Look seen{view.exited, lines_of_session(session), false,
              session.shared()->prompt_submit_reports.load()};
    seen.dialog = dialog_showing(view, seen.lines);
    return seen;
}

std::optional<Look> look(const SharedRegistry& registry, std::string_view id) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return std::nullopt;
    auto session = live(**guard, id);
    if (!session) return std::nullopt;
    return look_at(*session);
}

bool agent_reports_submissions(const SharedRegistry& registry, std::string_view id) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return false;
    auto session = live(**guard, id);
    return session && reports_submissions(*session);
}

// How a poll of the session ended.
enum class PollEnd : std::uint8_t { stopped, used_up, ended, dialog_held };

// Looks at the session every 100 ms, the registry lock free in between,
// and hands every look to `each` until it answers true or `polls` looks
// without a dialog have been handed: the time a dialog is up is not the
// agent's to answer in, so it is not counted, up to `dialog_until`.
template <class Each>
PollEnd poll_past_dialogs(const SharedRegistry& registry, std::string_view id, long long polls,
                          Clock::time_point dialog_until, Each&& each) {
    for (long long k = 0; k < polls;) {
        std::this_thread::sleep_for(poll);
        const auto seen = look(registry, id);
        if (!seen || seen->exited) return PollEnd::ended;
        if (each(*seen)) return PollEnd::stopped;
        if (seen->dialog) {
            if (Clock::now() >= dialog_until) return PollEnd::dialog_held;
            continue;
        }
        ++k;
    }
    return PollEnd::used_up;
}

// The watch after an Enter: about 10 s of polls.
constexpr long long submit_polls = 100;

constexpr std::string_view unnumbered_marker = "\xE2\x9D\xAF ";

bool is_selection_marker(std::string_view line) {
    const std::string_view trimmed = text::trim_start(line);
    return trimmed.starts_with("\xE2\x9D\xAF") || trimmed.starts_with("\xE2\x80\xBA");
}

bool is_numbered_option(const std::string& line) {
    return !detect::regions::numbered_options(std::span<const std::string>(&line, 1)).empty();
}

// One Enter, written in the same registry lock hold as the look that found
// no dialog (and, when asked, the agent's composer), so a dialog has the
// least time to open in between. Before it, the screen text of that look.
struct Entered {
    std::string before;
    bool process_only = false;
};
enum class EnterFailure : std::uint8_t { ended, write_failed, not_ready };

platform::Expected<Entered, EnterFailure> enter_when_ready(
    const SharedRegistry& registry, std::string_view id, bool need_composer,
    Clock::time_point dialog_until, Clock::time_point composer_until) {
    for (;;) {
        {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return std::unexpected(EnterFailure::ended);
            auto session = live(**guard, id);
            if (!session) return std::unexpected(EnterFailure::ended);
            const SessionView view = session->view();
            const std::vector<std::string> lines = lines_of_session(*session);
            const bool dialog = dialog_showing(view, lines);
            const std::string screen = text::joined(lines);
            const bool composer = !need_composer || composer_text(screen).has_value();
            if (!dialog && composer) {
                Entered entered{screen, view.evidence && view.evidence->fallback_reason ==
                                                    proto::StatusFallbackReason::process_only};
                if (!session->write_input("\r")) return std::unexpected(EnterFailure::write_failed);
                return entered;
            }
            if (view.exited) return std::unexpected(EnterFailure::ended);
            const auto now = Clock::now();
            if (dialog ? now >= dialog_until : now >= composer_until) {
                return std::unexpected(EnterFailure::not_ready);
            }
        }
        std::this_thread::sleep_for(poll);
    }
}

bool same_status(const proto::SessionStatus& a, const proto::SessionStatus& b) {
    if (a.which != b.which) return false;
    if (a.which == proto::SessionStatus::Case::needs_input) return a.input_kind == b.input_kind;
    if (a.which == proto::SessionStatus::Case::exited) return a.exit == b.exit;
    return true;
}

}  // namespace

std::string_view failure_text(InitialPromptFailure failure) {
    switch (failure) {
    case InitialPromptFailure::session_ended: return "the session ended before accepting it";
    case InitialPromptFailure::submission_unconfirmed:
        return "the agent never confirmed that it submitted";
    case InitialPromptFailure::input_failed: return "the session could not accept input";
    case InitialPromptFailure::dialog_waiting:
        return "the agent is showing a dialog that waits for a person to answer it";
    }
    return "";
}

std::string_view failure_reason(InitialPromptFailure failure) {
    switch (failure) {
    case InitialPromptFailure::session_ended: return "session_ended";
    case InitialPromptFailure::submission_unconfirmed: return "submission_unconfirmed";
    case InitialPromptFailure::input_failed: return "input_failed";
    case InitialPromptFailure::dialog_waiting: return "dialog_waiting";
    }
    return "";
}

proto::ControlError initial_prompt_error(std::string_view id, PromptedSession made,
                                         InitialPromptFailure failure) {
    const std::string session(id);
    const std::string was = made == PromptedSession::created ? " was created, but " : " was continued, but ";
    const std::string prompt = made == PromptedSession::created ? "initial prompt" : "prompt";
    if (failure == InitialPromptFailure::dialog_waiting) {
        // Nothing was submitted, but the text may still sit in the
        // composer under the dialog.
        return proto::ControlError(
            proto::ControlCode::initial_prompt_delivery_failed,
            "session " + session + was + "its " + prompt +
                " was not submitted: " + std::string(failure_text(failure)) +
                ". Answer the dialog in session " + session +
                ", then look at its composer before sending the prompt again.");
    }
    return proto::ControlError(
        proto::ControlCode::initial_prompt_delivery_failed,
        "session " + session + was + prompt +
            " delivery was not confirmed: " + std::string(failure_text(failure)) +
            ". Input may already have reached the agent; do not resend or spawn a replacement. "
            "Inspect this session first.");
}

bool reports_submissions(std::string_view agent) {
    return agent == "claude-code" || agent == "cursor";
}

bool reports_submissions(const Session& session) {
    // An agent on an SSH host has no way to report to this daemon.
    return !session.remote() && reports_submissions(session.agent_id());
}

bool selection_list_showing(std::span<const std::string> lines) {
    const std::vector<std::string> bottom = detect::regions::bottom_non_empty(lines, 20);
    for (std::size_t i = 0; i < bottom.size(); ++i) {
        if (!is_selection_marker(bottom[i]) || !is_numbered_option(bottom[i])) continue;
        if (i > 0 && is_numbered_option(bottom[i - 1])) return true;
        if (i + 1 < bottom.size() && is_numbered_option(bottom[i + 1])) return true;
    }
    // Claude Code's unnumbered lists: "❯ Yes, ..." over "  No, ...", the
    // rows' text in one column, and no composer below. Its composer, and a
    // prompt echoed into the transcript above it, have the same marker and
    // continuation lines in the same column, but a composer's rule below.
    const std::size_t from = lines.size() > 40 ? lines.size() - 40 : 0;
    for (std::size_t i = from; i < lines.size(); ++i) {
        const std::string_view line = lines[i];
        const std::size_t indent = line.find_first_not_of(' ');
        if (indent == std::string_view::npos) continue;
        const std::string_view rest = line.substr(indent);
        if (!rest.starts_with(unnumbered_marker) || text::is_blank(rest.substr(unnumbered_marker.size()))) {
            continue;
        }
        const std::size_t column = indent + 2;
        const auto is_row = [&](std::size_t j) {
            const std::string_view row = lines[j];
            return row.size() > column && row.find_first_not_of(' ') == column &&
                   !detect::regions::is_box_line(row);
        };
        std::size_t first = i;
        std::size_t last = i;
        while (first > from && is_row(first - 1)) --first;
        while (last + 1 < lines.size() && is_row(last + 1)) ++last;
        if (first == last) continue;
        const bool composer_below = std::any_of(
            lines.begin() + static_cast<std::ptrdiff_t>(last + 1), lines.end(),
            [](const std::string& below) { return detect::regions::is_box_line(below); });
        if (!composer_below) return true;
        i = last;
    }
    return false;
}

bool dialog_status(const SessionView& view) {
    if (view.status.which != proto::SessionStatus::Case::needs_input) return false;
    if (!view.needs_input) return true;
    using Source = proto::NeedsInputSource;
    const Source source = view.needs_input->source;
    return source != Source::claude_stop_hook && source != Source::terminal_line;
}

bool dialog_showing(const SessionView& view, std::span<const std::string> lines) {
    return dialog_status(view) || selection_list_showing(lines);
}

DialogWait wait_out_dialog(const SharedRegistry& registry, std::string_view id,
                           Clock::time_point until) {
    for (;;) {
        const auto seen = look(registry, id);
        if (!seen || seen->exited) return DialogWait::ended;
        if (!seen->dialog) return DialogWait::clear;
        if (Clock::now() >= until) return DialogWait::timed_out;
        std::this_thread::sleep_for(poll);
    }
}

const detect::Regex& paste_placeholder() {
    // Built once on first use, safely across threads, and never dropped.
    static const detect::Regex pattern = [] {
        auto compiled = detect::Regex::compile(
            R"(\[Pasted (?:text #\d+(?: \+\d+ lines)?|Content \d+ chars)\])");
        if (!compiled) {
            std::fputs("paste placeholder pattern compiles\n", stderr);
            platform::fatal_error();
        }
        return std::move(*compiled);
    }();
    return pattern;
}

std::optional<std::vector<std::string>> screen_lines(const SharedRegistry& registry,
                                                     std::string_view id) {
    auto seen = look(registry, id);
    if (!seen || seen->exited) return std::nullopt;
    return std::move(seen->lines);
}

std::optional<std::string> screen_text(const SharedRegistry& registry, std::string_view id) {
    auto lines = screen_lines(registry, id);
    if (!lines) return std::nullopt;
    return text::joined(*lines);
}

std::optional<std::string> composer_text(std::string_view screen) {
    const std::vector<std::string> lines = text::lines_of(screen);
    const std::vector<std::string> body = detect::regions::prompt_box_body(lines);
    if (body.empty()) return std::nullopt;
    return text::joined(body);
}

bool agent_started_working(const SharedRegistry& registry, std::string_view id,
                           proto::DateMillis start) {
    SessionView view;
    {
        auto guard = registry->lock_unless_poisoned();
        if (!guard) return false;
        auto session = live(**guard, id);
        if (!session) return false;
        view = session->view();
    }
    if (!view.evidence) return false;
    const proto::StatusEvidence& evidence = *view.evidence;
    if (!same_status(evidence.status, view.status)) return false;
    // A NaN instant compares false, so it counts as earlier.
    if (!(evidence.signal_at.millis >= start.millis)) return false;
    using Source = proto::StatusEvidenceSource;
    if (evidence.source != Source::hook && evidence.source != Source::notify &&
        evidence.source != Source::screen_rule) {
        return false;
    }
    return evidence.status.which == proto::SessionStatus::Case::working ||
           evidence.status.which == proto::SessionStatus::Case::needs_input;
}

std::optional<std::string> new_paste_placeholder(std::string_view screen, std::string_view baseline) {
    // Every match, leftmost first and without overlaps.
    std::optional<std::string> found;
    (void)paste_placeholder().replace_all(screen, [&](const detect::RegexMatch& match) {
        if (!found && match[0] && !text::contains(baseline, *match[0])) found = std::string(*match[0]);
        return std::string();
    });
    return found;
}

EchoOutcome wait_for_echo(const SharedRegistry& registry, std::string_view id,
                          const std::optional<std::string>& expected, proto::DateMillis start,
                          std::string_view baseline, std::chrono::milliseconds allowed,
                          bool work_counts) {
    using Case = EchoOutcome::Case;
    const long long polls = std::max<long long>(1, allowed.count() / 100);
    std::optional<EchoOutcome> found;
    // A dialog hides the composer: that proves nothing.
    const PollEnd end = poll_past_dialogs(
        registry, id, polls, Clock::now() + prompt_dialog_wait, [&](const Look& seen) {
            if (seen.dialog) return false;
            const std::string screen = text::joined(seen.lines);
            if (expected) {
                if (text::contains(screen, *expected)) found = EchoOutcome{Case::echoed, *expected};
            } else if (screen != baseline) {
                found = EchoOutcome{Case::echoed, std::nullopt};
            }
            if (!found) {
                if (auto placeholder = new_paste_placeholder(screen, baseline)) {
                    found = EchoOutcome{Case::echoed, std::move(placeholder)};
                }
            }
            if (!found && work_counts && agent_started_working(registry, id, start)) {
                found = EchoOutcome{Case::echoed, std::nullopt};
            }
            return found.has_value();
        });
    if (end == PollEnd::ended) return {Case::session_ended, std::nullopt};
    if (found) return std::move(*found);
    return {Case::timed_out, std::nullopt};
}

namespace {

InitialPromptFailure failure_of(EnterFailure failure) {
    switch (failure) {
    case EnterFailure::ended: return InitialPromptFailure::session_ended;
    case EnterFailure::write_failed: return InitialPromptFailure::input_failed;
    case EnterFailure::not_ready: break;
    }
    return InitialPromptFailure::submission_unconfirmed;
}

}  // namespace

DeliveryResult submit_typed_prompt(const SharedRegistry& registry, std::string_view id,
                                   const std::optional<std::string>& expected) {
    const proto::DateMillis start = proto::DateMillis::now();
    const auto dialog_until = Clock::now() + prompt_dialog_wait;
    const auto entered = enter_when_ready(registry, id, false, dialog_until, Clock::now());
    if (!entered) return std::unexpected(failure_of(entered.error()));
    const std::string& before = entered->before;
    bool in_composer = false;
    if (expected) {
        const auto composer = composer_text(before);
        in_composer = composer && text::contains(*composer, *expected);
    }
    const auto taken = [&](const Look& seen) {
        if (seen.dialog) return false;
        const std::string screen = text::joined(seen.lines);
        if (expected) {
            if (!text::contains(screen, *expected)) return true;
            if (in_composer) {
                const auto composer = composer_text(screen);
                if (composer && !text::contains(*composer, *expected)) return true;
            }
            if (entered->process_only && screen != before) return true;
        } else if (screen != before) {
            return true;
        }
        return agent_started_working(registry, id, start);
    };
    switch (poll_past_dialogs(registry, id, submit_polls, dialog_until, taken)) {
    case PollEnd::stopped: return {};
    case PollEnd::ended: return std::unexpected(InitialPromptFailure::session_ended);
    case PollEnd::used_up:
    case PollEnd::dialog_held: break;
    }
    return std::unexpected(InitialPromptFailure::submission_unconfirmed);
}

namespace {

// The pace of a reported submission.
// The screen stays unchanged this long, with no dialog, before Pemu
// presses Enter or judges the composer: an agent's start dialog opens a
// moment after its composer shows, and an Enter that reached it would
// pick one of its options.
constexpr auto quiet_before_acting = 700ms;
// Polls in which a paste is looked for before Enter goes anyway.
constexpr long long echo_polls = 15;
// Time after an Enter before another Enter, or a second paste, may
// follow: the agent's report travels through a hook's own process.
constexpr auto report_patience = 2s;
// Enters for one paste, the first included.
constexpr int enters_per_paste = 4;

enum class ComposerHolds : std::uint8_t { yes, no, unknown };

// Whether the composer on `screen` shows the typed text: its probe word or
// a placeholder standing for a paste, or, for a text without a probe, any
// change against the composer before the paste.
ComposerHolds composer_holds(std::string_view screen, const ReportedSubmission& typed) {
    const auto body = composer_text(screen);
    if (!body) return ComposerHolds::unknown;
    if (typed.probe && text::contains(*body, *typed.probe)) return ComposerHolds::yes;
    if (new_paste_placeholder(*body, typed.composer_before.value_or(""))) return ComposerHolds::yes;
    if (typed.probe) return ComposerHolds::no;
    if (!typed.composer_before) return ComposerHolds::unknown;
    return *body == *typed.composer_before ? ComposerHolds::no : ComposerHolds::yes;
}

// One write into the session, made only when a fresh look under the same
// lock hold finds no dialog (and, when asked, the agent's composer). None
// when the look forbade it; the reports count at the write otherwise.
enum class WriteFailure : std::uint8_t { ended, failed };
platform::Expected<std::optional<std::uint64_t>, WriteFailure> write_if_clear(
    const SharedRegistry& registry, std::string_view id, bool need_composer, bool paste,
    std::string_view bytes) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return std::unexpected(WriteFailure::ended);
    auto session = live(**guard, id);
    if (!session) return std::unexpected(WriteFailure::ended);
    const Look seen = look_at(*session);
    if (seen.exited) return std::unexpected(WriteFailure::ended);
    if (seen.dialog) return std::optional<std::uint64_t>();
    if (need_composer && !composer_text(text::joined(seen.lines))) return std::optional<std::uint64_t>();
    const bool written = paste ? session->paste_text(bytes).has_value()
                               : session->write_input(bytes).has_value();
    if (!written) return std::unexpected(WriteFailure::failed);
    return std::optional<std::uint64_t>(seen.reports);
}

}  // namespace

platform::Expected<Submitted, InitialPromptFailure> submit_reported(const SharedRegistry& registry,
                                                                    std::string_view id,
                                                                    const ReportedSubmission& typed) {
    using Failure = InitialPromptFailure;
    Submitted submitted;
    // Reports counted from the first Enter on: only they answer Pemu's.
    std::optional<std::uint64_t> reports_at_enter;
    int dialogs = 0;
    int retypes = 0;
    bool in_dialog = false;
    int enters = 0;               // for the current paste
    long long polls_since_paste = 0;
    Clock::time_point last_enter{};
    std::string quiet_seen;  // the composer, or the screen without one
    Clock::time_point changed = Clock::now();
    std::optional<Failure> failure;

    const auto fail = [](WriteFailure f) {
        return f == WriteFailure::ended ? Failure::session_ended : Failure::input_failed;
    };
    const auto act = [&](const Look& seen) -> bool {
        const auto now = Clock::now();
        if (reports_at_enter && seen.reports > *reports_at_enter) return true;
        if (typed.deadline && now >= *typed.deadline) {
            failure = in_dialog || seen.dialog ? Failure::dialog_waiting : Failure::submission_unconfirmed;
            return true;
        }
        if (seen.dialog) {
            if (!in_dialog) ++dialogs;
            in_dialog = true;
            return false;
        }
        in_dialog = false;
        ++polls_since_paste;
        const std::string screen = text::joined(seen.lines);
        // The composer is what must have settled; a spinner or a clock
        // elsewhere on the screen does not hold the typing back.
        std::string quiet_key = composer_text(screen).value_or(screen);
        if (quiet_key != quiet_seen) {
            quiet_seen = std::move(quiet_key);
            changed = now;
            return false;
        }
        if (now - changed < quiet_before_acting) return false;
        const ComposerHolds holds = composer_holds(screen, typed);
        const bool patient = enters == 0 || now - last_enter >= report_patience;
        // A dialog threw the text away: nothing was submitted, so it is
        // typed again, once for each dialog that came.
        if (holds == ComposerHolds::no && retypes < dialogs && patient) {
            auto pasted = write_if_clear(registry, id, true, true, typed.text);
            if (!pasted) {
                failure = fail(pasted.error());
                return true;
            }
            if (*pasted) {
                ++retypes;
                enters = 0;
                polls_since_paste = 0;
                changed = Clock::now();
            }
            return false;
        }
        const bool blind = holds != ComposerHolds::yes;
        if (enters == 0 ? (!blind || polls_since_paste >= echo_polls)
                        : (!blind && patient && enters < enters_per_paste)) {
            const bool need_composer = blind && typed.blind_needs_composer;
            auto entered = write_if_clear(registry, id, need_composer, false, "\r");
            if (!entered) {
                failure = fail(entered.error());
                return true;
            }
            if (*entered) {
                if (!reports_at_enter) reports_at_enter = **entered;
                if (enters == 0 && retypes == 0) submitted.blind = blind;
                ++enters;
                last_enter = Clock::now();
                changed = last_enter;
            }
            return false;
        }
        // Nothing more to do for this paste once its last Enter has had
        // its time.
        if (enters > 0 && now - last_enter >= poll * submit_polls) {
            failure = Failure::submission_unconfirmed;
            return true;
        }
        if (enters == 0 && polls_since_paste >= submit_polls) {
            failure = Failure::submission_unconfirmed;
            return true;
        }
        return false;
    };
    // The polls are bounded by `act` itself and by the dialog wait.
    switch (poll_past_dialogs(registry, id, std::numeric_limits<long long>::max(), typed.dialog_until, act)) {
    case PollEnd::stopped:
        if (failure) return std::unexpected(*failure);
        return submitted;
    case PollEnd::ended: return std::unexpected(Failure::session_ended);
    case PollEnd::dialog_held: return std::unexpected(Failure::dialog_waiting);
    case PollEnd::used_up: break;
    }
    return std::unexpected(Failure::submission_unconfirmed);
}

std::optional<std::string> verification_probe(std::string_view prompt, std::string_view baseline) {
    for (const std::string& line : text::lines_of(prompt)) {
        std::optional<std::string_view> best;
        std::size_t best_length = 0;
        for (std::string_view word : text::words(line)) {
            const std::size_t length = text::char_count(word);
            if (length < 4 || length > 20 || text::contains(baseline, word)) continue;
            // Among equally long candidates the last one wins.
            if (!best || length >= best_length) {
                best = word;
                best_length = length;
            }
        }
        if (best) return std::string(*best);
    }
    return std::nullopt;
}

double rounded_ms(double ms) { return std::round(ms * 100.0) / 100.0; }

namespace {

// The first prompt's waits, in reads 100 ms apart: the agent's process
// (4 s); a settled screen, steady for six reads in a row and not before
// the tenth (20 s at most); with bracketed paste on, a short settle of
// three equal reads instead (5 s at most).
constexpr int child_wait_reads = 40;
constexpr int settle_reads = 200;
constexpr int settle_steady_reads = 6;
constexpr int settle_first_steady_read = 10;
constexpr int paste_settle_reads = 50;
constexpr int paste_settle_equal_reads = 2;
// An unseen paste is given this long to show before the Enter goes anyway,
// and the composer that long to come back for a blind Enter.
constexpr auto echo_allowed = 1500ms;
constexpr auto blind_composer_wait = 10s;
constexpr auto blind_echo_allowed = 10s;

}  // namespace

DeliveryResult deliver_initial_prompt(const SharedRegistry& registry, std::string_view id,
                                      std::string_view prompt) {
    const auto t0 = Clock::now();
    std::string_view delivery = "echo_verified";
    const auto finish = [&](DeliveryResult result) {
        if (!pemu::telemetry::is_enabled()) return result;
        const double ms = rounded_ms(
            std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        const auto session = pemu::telemetry::Value::text(pemu::telemetry::value::id(id));
        const auto method = pemu::telemetry::Value::text(std::string(delivery));
        const auto chars = pemu::telemetry::Value::u64(text::char_count(prompt));
        if (result) {
            pemu::telemetry::record("prompt.delivered", pemu::telemetry::Level::info,
                              {{"session", session}, {"delivery", method}, {"chars", chars},
                               {"ms", pemu::telemetry::Value::f64(ms)}});
        } else {
            pemu::telemetry::record(
                "prompt.delivery_failed", pemu::telemetry::Level::error,
                {{"session", session},
                 {"delivery", method},
                 {"reason", pemu::telemetry::Value::static_text(
                                pemu::telemetry::StaticText(failure_reason(result.error())))},
                 {"chars", chars},
                 {"ms", pemu::telemetry::Value::f64(ms)}});
        }
        return result;
    };
    const auto ended = [&] { return finish(std::unexpected(InitialPromptFailure::session_ended)); };

    // The agent's process first: its pid is 0 until it has started.
    for (int cycle = 1; cycle <= child_wait_reads; ++cycle) {
        std::int32_t pid = 0;
        {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return ended();
            auto session = live(**guard, id);
            if (!session || session->view().exited) return ended();
            pid = session->shared()->child_pid.load();
        }
        if (pid > 0) break;
        std::this_thread::sleep_for(poll);
    }

    const auto dialog_until = t0 + prompt_dialog_wait;
    const bool reporting = agent_reports_submissions(registry, id);
    std::string baseline;
    std::optional<std::string> probe;
    for (;;) {
        // A settled screen: steady for six reads after the first second,
        // or, once the program asked for bracketed paste, a short paste
        // settle.
        bool paste_settle = false;
        std::string previous;
        int stable = 0;
        for (int i = 0; i < settle_reads; ++i) {
            std::string screen;
            bool bracketed = false;
            {
                auto guard = registry->lock_unless_poisoned();
                if (!guard) return ended();
                auto session = live(**guard, id);
                if (!session || session->view().exited) return ended();
                bracketed = session->bracketed_paste();
                screen = text::joined(lines_of_session(*session));
            }
            if (bracketed && !text::is_blank(screen)) {
                paste_settle = true;
                previous = std::move(screen);
                break;
            }
            if (!text::is_blank(screen) && i > 0 && screen == previous) {
                ++stable;
            } else {
                stable = 0;
            }
            previous = std::move(screen);
            if (stable >= settle_steady_reads && i >= settle_first_steady_read) break;
            std::this_thread::sleep_for(poll);
        }
        if (paste_settle) {
            int equal = 0;
            for (int cycle = 1; cycle <= paste_settle_reads; ++cycle) {
                const auto screen = screen_text(registry, id);
                if (!screen) return ended();
                if (*screen == previous) {
                    if (equal == paste_settle_equal_reads) break;
                    ++equal;
                } else {
                    equal = 0;
                    previous = *screen;
                }
                std::this_thread::sleep_for(poll);
            }
        }

        // The paste goes in the same lock hold as the look that found no
        // dialog; while one shows the prompt waits, and the screen settles
        // again once it has closed.
        bool dialog = false;
        {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return ended();
            auto session = live(**guard, id);
            if (!session) return ended();
            const Look seen = look_at(*session);
            if (seen.exited) return ended();
            dialog = seen.dialog;
            if (!dialog) {
                baseline = text::joined(seen.lines);
                probe = verification_probe(prompt, baseline);
                if (!session->paste_text(prompt)) {
                    return finish(std::unexpected(InitialPromptFailure::input_failed));
                }
            }
        }
        if (!dialog) break;
        switch (wait_out_dialog(registry, id, dialog_until)) {
        case DialogWait::clear: continue;
        case DialogWait::ended: return ended();
        case DialogWait::timed_out:
            return finish(std::unexpected(InitialPromptFailure::dialog_waiting));
        }
    }

    if (reporting) {
        const ReportedSubmission typed{prompt, probe, composer_text(baseline), dialog_until,
                                       std::nullopt, true};
        auto submitted = submit_reported(registry, id, typed);
        if (submitted && submitted->blind) delivery = "blind_enter";
        if (!submitted) return finish(std::unexpected(submitted.error()));
        return finish({});
    }

    const EchoOutcome echo =
        wait_for_echo(registry, id, probe, proto::DateMillis{}, baseline, echo_allowed, false);
    switch (echo.which) {
    case EchoOutcome::Case::echoed: return finish(submit_typed_prompt(registry, id, echo.text));
    case EchoOutcome::Case::session_ended: return ended();
    case EchoOutcome::Case::timed_out: break;
    }

    // The paste never showed: the agent may still have taken it, so Enter
    // is pressed once and the submission looked for. Only into the agent's
    // composer, though: with a dialog up, or no composer to be seen, the
    // Enter would go to whatever has the keyboard.
    delivery = "blind_enter";
    const proto::DateMillis start = proto::DateMillis::now();
    const auto entered =
        enter_when_ready(registry, id, true, dialog_until, Clock::now() + blind_composer_wait);
    if (!entered) return finish(std::unexpected(failure_of(entered.error())));
    const EchoOutcome after =
        wait_for_echo(registry, id, probe, start, baseline, blind_echo_allowed, true);
    switch (after.which) {
    case EchoOutcome::Case::echoed: return finish({});
    case EchoOutcome::Case::session_ended: return ended();
    case EchoOutcome::Case::timed_out: break;
    }
    return finish(std::unexpected(InitialPromptFailure::submission_unconfirmed));
}

DeliveryResult prepare_agent_input(const SharedRegistry& registry, std::string_view id,
                                   bool answer_first_run,
                                   std::optional<proto::TerminalAppearance> appearance,
                                   std::optional<std::string> prompt) {
    if (answer_first_run) answer_claude_first_run(registry, id, appearance);
    if (!prompt) return {};
    std::string agent;
    {
        auto guard = registry->lock_unless_poisoned();
        if (guard) {
            if (auto session = live(**guard, id)) agent = session->agent_id();
        }
    }
    using Gate = DeliveryResult (*)(const SharedRegistry&, std::string_view);
    static constexpr std::pair<std::string_view, Gate> gates[] = {
        {"gemini", wait_for_gemini_composer},     {"pi", wait_for_pi_composer},
        {"grok", wait_for_grok_composer},         {"kimi", wait_for_kimi_composer},
        {"droid", wait_for_droid_composer},       {"antigravity", wait_for_antigravity_composer},
        {"copilot", wait_for_copilot_composer},   {"cursor", wait_for_cursor_composer},
    };
    for (const auto& [name, gate] : gates) {
        if (name != agent) continue;
        if (auto ready = gate(registry, id); !ready) return ready;
        break;
    }
    return deliver_initial_prompt(registry, id, *prompt);
}

}  // namespace pemu::engine::control
