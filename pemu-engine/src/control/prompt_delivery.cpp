// The echo and submission checks and the first-prompt driver.

#include "pemu/engine/control/prompt_delivery.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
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
    // An agent on an SSH host has no way to report to this daemon.
    return session && !session->remote() && reports_submissions(session->agent_id());
}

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
// least time to open in between. Before it, the screen text and the
// reports count of that look.
struct Entered {
    std::string before;
    std::uint64_t reports = 0;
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
                Entered entered{screen, session->shared()->prompt_submit_reports.load(),
                                view.evidence && view.evidence->fallback_reason ==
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
    }
    return "";
}

std::string_view failure_reason(InitialPromptFailure failure) {
    switch (failure) {
    case InitialPromptFailure::session_ended: return "session_ended";
    case InitialPromptFailure::submission_unconfirmed: return "submission_unconfirmed";
    case InitialPromptFailure::input_failed: return "input_failed";
    }
    return "";
}

bool reports_submissions(std::string_view agent) {
    return agent == "claude-code" || agent == "cursor";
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
    const auto dialog_until = Clock::now() + prompt_dialog_wait;
    for (long long k = 1; k <= polls;) {
        std::this_thread::sleep_for(poll);
        auto seen = look(registry, id);
        if (!seen || seen->exited) return {Case::session_ended, std::nullopt};
        // A dialog hides the composer: that proves nothing, and the time it
        // stays up is not the agent's to answer in.
        if (seen->dialog) {
            if (Clock::now() >= dialog_until) break;
            continue;
        }
        ++k;
        const std::string screen = text::joined(seen->lines);
        if (expected) {
            if (text::contains(screen, *expected)) return {Case::echoed, *expected};
        } else if (screen != baseline) {
            return {Case::echoed, std::nullopt};
        }
        if (auto placeholder = new_paste_placeholder(screen, baseline)) {
            return {Case::echoed, std::move(placeholder)};
        }
        if (work_counts && agent_started_working(registry, id, start)) {
            return {Case::echoed, std::nullopt};
        }
    }
    return {Case::timed_out, std::nullopt};
}

namespace {

// The agent's own report of a submitted prompt after an Enter: about 10 s
// of polls, the time a dialog stays up not counted.
DeliveryResult wait_for_submit_report(const SharedRegistry& registry, std::string_view id,
                                      std::uint64_t before, Clock::time_point dialog_until) {
    for (int k = 0; k < 100;) {
        std::this_thread::sleep_for(poll);
        const auto seen = look(registry, id);
        if (!seen || seen->exited) return std::unexpected(InitialPromptFailure::session_ended);
        if (seen->reports > before) return {};
        if (seen->dialog) {
            if (Clock::now() >= dialog_until) break;
            continue;
        }
        ++k;
    }
    return std::unexpected(InitialPromptFailure::submission_unconfirmed);
}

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
    const bool reporting = agent_reports_submissions(registry, id);
    const auto dialog_until = Clock::now() + prompt_dialog_wait;
    const auto entered = enter_when_ready(registry, id, false, dialog_until, Clock::now());
    if (!entered) return std::unexpected(failure_of(entered.error()));
    // The screen can show the prompt gone for reasons of its own (a dialog
    // drawn over the composer); an agent that reports its submissions is
    // believed only on its report.
    if (reporting) return wait_for_submit_report(registry, id, entered->reports, dialog_until);
    const std::string& before = entered->before;
    bool in_composer = false;
    if (expected) {
        const auto composer = composer_text(before);
        in_composer = composer && text::contains(*composer, *expected);
    }
    for (int k = 0; k < 100;) {
        std::this_thread::sleep_for(poll);
        const auto seen = look(registry, id);
        if (!seen || seen->exited) return std::unexpected(InitialPromptFailure::session_ended);
        if (seen->dialog) {
            if (Clock::now() >= dialog_until) break;
            continue;
        }
        ++k;
        const std::string screen = text::joined(seen->lines);
        if (expected) {
            if (!text::contains(screen, *expected)) return {};
            if (in_composer) {
                const auto composer = composer_text(screen);
                if (composer && !text::contains(*composer, *expected)) return {};
            }
            if (entered->process_only && screen != before) return {};
        } else if (screen != before) {
            return {};
        }
        if (agent_started_working(registry, id, start)) return {};
    }
    return std::unexpected(InitialPromptFailure::submission_unconfirmed);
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
    for (int cycle = 1; cycle <= 40; ++cycle) {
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
        for (int i = 0; i < 200; ++i) {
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
            if (stable >= 6 && i >= 10) break;
            std::this_thread::sleep_for(poll);
        }
        if (paste_settle) {
            int equal = 0;
            for (int cycle = 1; cycle <= 50; ++cycle) {
                const auto screen = screen_text(registry, id);
                if (!screen) return ended();
                if (*screen == previous) {
                    if (equal == 2) break;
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
            return finish(std::unexpected(InitialPromptFailure::submission_unconfirmed));
        }
    }

    const EchoOutcome echo =
        wait_for_echo(registry, id, probe, proto::DateMillis{}, baseline, 1500ms, false);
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
        enter_when_ready(registry, id, true, dialog_until, Clock::now() + 10s);
    if (!entered) return finish(std::unexpected(failure_of(entered.error())));
    if (reporting) return finish(wait_for_submit_report(registry, id, entered->reports, dialog_until));
    const EchoOutcome after = wait_for_echo(registry, id, probe, start, baseline, 10s, true);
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
