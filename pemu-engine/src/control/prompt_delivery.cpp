// The echo and submission checks and the first-prompt driver.

#include "pemu/engine/control/prompt_delivery.hpp"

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

std::vector<std::string> lines_of_session(const Session& session) {
    return session.shared()->screen.lock()->text_lines(0);
}

// A session's look under the registry lock: its view's exited flag, its
// lines, and whatever else the caller reads.
struct Look {
    bool exited = false;
    std::vector<std::string> lines;
};

std::optional<Look> look(const SharedRegistry& registry, std::string_view id) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return std::nullopt;
    auto session = live(**guard, id);
    if (!session) return std::nullopt;
    return Look{session->view().exited, lines_of_session(*session)};
}

bool same_status(const proto::SessionStatus& a, const proto::SessionStatus& b) {
    if (a.which != b.which) return false;
    if (a.which == proto::SessionStatus::Case::needs_input) return a.input_kind == b.input_kind;
    if (a.which == proto::SessionStatus::Case::exited) return a.exit == b.exit;
    return true;
}

// Writes `bytes` under the registry lock; none when the session is gone.
std::optional<bool> write_locked(const SharedRegistry& registry, std::string_view id,
                                 std::string_view bytes) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return std::nullopt;
    auto session = live(**guard, id);
    if (!session) return std::nullopt;
    return session->write_input(bytes).has_value();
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
    for (long long k = 1; k <= polls; ++k) {
        std::this_thread::sleep_for(poll);
        auto seen = look(registry, id);
        if (!seen || seen->exited) return {Case::session_ended, std::nullopt};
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

DeliveryResult submit_typed_prompt(const SharedRegistry& registry, std::string_view id,
                                   const std::optional<std::string>& expected) {
    const proto::DateMillis start = proto::DateMillis::now();
    std::string before;
    bool process_only = false;
    {
        auto guard = registry->lock_unless_poisoned();
        if (!guard) return std::unexpected(InitialPromptFailure::session_ended);
        auto session = live(**guard, id);
        if (!session) return std::unexpected(InitialPromptFailure::session_ended);
        before = text::joined(lines_of_session(*session));
        const SessionView view = session->view();
        process_only = view.evidence && view.evidence->fallback_reason ==
                                            proto::StatusFallbackReason::process_only;
    }
    bool in_composer = false;
    if (expected) {
        const auto composer = composer_text(before);
        in_composer = composer && text::contains(*composer, *expected);
    }
    const auto entered = write_locked(registry, id, "\r");
    if (!entered) return std::unexpected(InitialPromptFailure::session_ended);
    if (!*entered) return std::unexpected(InitialPromptFailure::input_failed);
    for (int k = 0; k < 100; ++k) {
        std::this_thread::sleep_for(poll);
        const auto screen = screen_text(registry, id);
        if (!screen) return std::unexpected(InitialPromptFailure::session_ended);
        if (expected) {
            if (!text::contains(*screen, *expected)) return {};
            if (in_composer) {
                const auto composer = composer_text(*screen);
                if (composer && !text::contains(*composer, *expected)) return {};
            }
            if (process_only && *screen != before) return {};
        } else if (*screen != before) {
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

    // Then a settled screen: steady for six reads after the first second,
    // or, once the program asked for bracketed paste, a short paste settle.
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

    const auto baseline = screen_text(registry, id);
    if (!baseline) return ended();
    const std::optional<std::string> probe = verification_probe(prompt, *baseline);

    {
        auto guard = registry->lock_unless_poisoned();
        if (!guard) return ended();
        auto session = live(**guard, id);
        if (!session) return ended();
        if (!session->paste_text(prompt)) {
            return finish(std::unexpected(InitialPromptFailure::input_failed));
        }
    }

    const EchoOutcome echo =
        wait_for_echo(registry, id, probe, proto::DateMillis{}, *baseline, 1500ms, false);
    switch (echo.which) {
    case EchoOutcome::Case::echoed: return finish(submit_typed_prompt(registry, id, echo.text));
    case EchoOutcome::Case::session_ended: return ended();
    case EchoOutcome::Case::timed_out: break;
    }

    // The paste never showed: the agent may still have taken it, so Enter
    // is pressed once and the submission looked for.
    delivery = "blind_enter";
    const proto::DateMillis start = proto::DateMillis::now();
    const auto entered = write_locked(registry, id, "\r");
    if (!entered) return ended();
    if (!*entered) return finish(std::unexpected(InitialPromptFailure::input_failed));
    const EchoOutcome after = wait_for_echo(registry, id, probe, start, *baseline, 10s, true);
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
