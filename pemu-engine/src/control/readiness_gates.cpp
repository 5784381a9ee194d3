// The readiness gates of agents whose start-up is known: one loop, and per
// agent the screen tests, the trust key and what the end of the wait means.

#include <algorithm>
#include <thread>

#include "pemu/engine/control/prompt_delivery.hpp"
#include "pemu/engine/detect/regions.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/proto/core/unicode.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"
#include "prompt_text.hpp"

namespace pemu::engine::control {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Lines = std::span<const std::string>;
namespace text = prompt_text;
using detect::regions::bottom_non_empty;

constexpr std::string_view composer_mark = "\xE2\x94\x82 >";  // "│ >"

bool any_of_lines(const std::vector<std::string>& lines, auto test) {
    return std::any_of(lines.begin(), lines.end(), test);
}
bool has_line_containing(const std::vector<std::string>& lines, std::string_view part) {
    return any_of_lines(lines, [&](const std::string& l) { return text::contains(l, part); });
}
bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return any_of_lines(lines,
                        [&](const std::string& l) { return text::trim_start(l).starts_with(prefix); });
}
// Rows stay separated by "\n", so a phrase that the screen wraps over two rows is not found. Text
// searched for in the result must be written in lower case.
std::string lower_joined(Lines lines, std::uint64_t n) {
    return proto::unicode::to_lower(text::joined(bottom_non_empty(lines, n)));
}
// The row must consist of exactly these words in this order, whatever the spacing: "  Quit    q"
// matches {"Quit", "q"}, "Quit q now" does not.
bool words_are(std::string_view line, std::initializer_list<std::string_view> expected) {
    const auto found = text::words(line);
    return std::equal(found.begin(), found.end(), expected.begin(), expected.end());
}

// ---- the screen tests, one set per gate ----

bool gemini_login(Lines lines) {
    const std::string b = lower_joined(lines, 20);
    return text::contains(b, "how would you like to authenticate") ||
           text::contains(b, "opening authentication page in your browser") ||
           text::contains(b, "waiting for authentication");
}
bool gemini_trust(Lines lines) {
    // Both menu texts are required, so a row that merely mentions trusting a folder is not
    // answered with a key.
    const std::string b = lower_joined(lines, 8);
    return text::contains(b, "1. trust folder") && text::contains(b, "don't trust");
}
bool gemini_composer(Lines lines) {
    return text::contains(lower_joined(lines, 8), "type your message or @path/to/file");
}

bool pi_trust(Lines lines) {
    const auto b = bottom_non_empty(lines, 16);
    // The key hint must be in the last three of these rows, while the question may be in any of
    // them. With 10 rows the search starts at index 7; with 2 it starts at 0, as the unsigned
    // subtraction would wrap.
    const std::size_t from = b.size() > 3 ? b.size() - 3 : 0;
    const bool navigate = std::any_of(b.begin() + static_cast<std::ptrdiff_t>(from), b.end(),
                                      [](const std::string& l) { return text::contains(l, "↑↓ navigate"); });
    return navigate && any_of_lines(b, [](const std::string& l) {
               return text::contains(proto::unicode::to_lower(l), "trust project folder?");
           });
}
bool pi_composer(Lines lines) {
    const auto b = bottom_non_empty(lines, 6);
    // A rule is a row that holds nothing but "─" once trimmed, at least ten of them. The length
    // test counts characters, as each "─" takes three bytes.
    const auto rule = [](const std::string& l) {
        std::string_view t = text::trim(l);
        if (text::char_count(t) < 10) return false;
        while (t.starts_with("\xE2\x94\x80")) t.remove_prefix(3);  // ─
        return t.empty();
    };
    // Two rules have to be visible, and the menu's key hint must be absent so that a trust menu
    // drawn with rules is not taken for the composer.
    return std::count_if(b.begin(), b.end(), rule) >= 2 && !has_line_containing(b, "↑↓ navigate");
}

bool grok_login(Lines lines) {
    const auto b = bottom_non_empty(lines, 8);
    return any_of_lines(b, [](const std::string& l) { return words_are(l, {"Login", "with", "Grok", "l"}); }) &&
           any_of_lines(b, [](const std::string& l) { return words_are(l, {"Quit", "q"}); });
}
bool grok_composer(Lines lines) {
    // The two start-screen hints are looked for on the whole screen and may stand on different
    // rows; the shortcut hint below counts only near the bottom.
    const std::vector<std::string> all(lines.begin(), lines.end());
    const bool footer =
        any_of_lines(all, [](const std::string& l) {
            return text::contains(l, "New worktree") && text::contains(l, "ctrl+w");
        }) &&
        any_of_lines(all, [](const std::string& l) {
            return text::contains(l, "Resume session") && text::contains(l, "ctrl+r");
        });
    return footer || any_of_lines(bottom_non_empty(lines, 8), [](const std::string& l) {
               const std::string lower = text::ascii_lower(l);
               return text::contains(lower, "ctrl+x:shortcuts") || text::contains(lower, "ctrl+.:shortcuts");
           });
}
// Fills the trust slot of a gate without a question, because run_gate and gate_sight call that
// pointer without a null test.
bool no_trust(Lines) { return false; }

bool kimi_composer(Lines lines) { return has_line_starting(bottom_non_empty(lines, 5), composer_mark); }
bool kimi_trust(Lines lines) {
    // The question text can still be within these 16 rows after it was answered, so a composer in
    // the bottom five rows overrules it.
    const auto b = bottom_non_empty(lines, 16);
    return has_line_containing(b, "Trust this folder?") &&
           has_line_containing(b, "↑↓ navigate · Enter select · Esc exit") && !kimi_composer(lines);
}

bool droid_trust(Lines lines) {
    const auto b = bottom_non_empty(lines, 20);
    if (!has_line_containing(b, "Trust this folder?") || !has_line_starting(b, "> 1. Trust this folder")) {
        return false;
    }
    const std::string_view confirm = "Enter to confirm · Esc to exit";
    // The confirm hint must be on the last or second last row, which ties the match to a menu at
    // the bottom rather than to one scrolled up. The size tests guard the indexing on a short
    // screen.
    return (!b.empty() && text::contains(b.back(), confirm)) ||
           (b.size() >= 2 && text::contains(b[b.size() - 2], confirm));
}
bool droid_composer(Lines lines) {
    const auto b = bottom_non_empty(lines, 4);
    return has_line_starting(b, composer_mark) && has_line_containing(b, "? for help");
}

bool antigravity_login(Lines lines) {
    // The whole screen is searched, but the first two texts must fill their row, so a sentence
    // that contains one of them does not match.
    return std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        const std::string_view t = text::trim(l);
        return t == "Select login method:" || t == "Terms of Service & Data Use" ||
               t.starts_with("Choose your color scheme:");
    });
}
bool antigravity_trust(Lines lines) {
    const auto b = bottom_non_empty(lines, 8);
    return has_line_containing(b, "Do you trust the contents of this project?") &&
           has_line_starting(b, "> Yes, I trust this folder");
}
bool antigravity_composer(Lines lines) {
    const auto b = bottom_non_empty(lines, 3);
    // The prompt row may be indented, but the hint must begin in the first column of the last row.
    return has_line_starting(b, ">") && !b.empty() && b.back().starts_with("? for shortcuts");
}

bool copilot_trust(Lines lines) {
    const std::string b = text::joined(bottom_non_empty(lines, 20));
    // The three menu texts may be anywhere in the 20 rows, while the key hints must share one of
    // the bottom three.
    return text::contains(b, "Confirm folder trust") &&
           text::contains(b, "Do you trust the files in this folder?") &&
           text::contains(b, "\xE2\x9D\xAF 1. Yes") &&
           any_of_lines(bottom_non_empty(lines, 3), [](const std::string& l) {
               return text::contains(l, "enter to select") && text::contains(l, "esc to cancel");
           });
}
bool copilot_composer(Lines lines) {
    return any_of_lines(bottom_non_empty(lines, 3), [](const std::string& l) {
        return text::contains(l, "/ commands") && text::contains(l, "? help");
    });
}

bool cursor_composer(Lines lines) {
    return any_of_lines(bottom_non_empty(lines, 8), [](const std::string& l) {
        const std::string_view t = text::trim(l);
        return t.starts_with("→ Plan, search, build anything") || t.starts_with("→ Add a follow-up");
    });
}

// How long the composer must stay visible before run_gate returns: at_once accepts the first
// sight, copilot wants one second without a gap, and gemini wants the same unless a trust answer
// was sent, when a restart or a time limit decides.
enum class Settle : std::uint8_t { at_once, gemini, copilot };
// When a login screen stops the wait: before_trust tests it ahead of the trust answer, after_trust
// tests it afterwards and only while no question shows, none skips the test in run_gate.
enum class Login : std::uint8_t { none, before_trust, after_trust };

// One agent's start-up rules, read by run_gate and gate_sight. The three function pointers must be
// set in every entry, since they are called without a null test.
struct Gate {
    std::string_view agent;
    bool gone_ends;  // a missing or exited session stops the gate
    Login login_order;
    bool (*login)(Lines);
    bool (*trust)(Lines);
    std::string_view key;  // empty: nothing to answer
    bool recorded;         // the trust answer is recorded in telemetry
    bool question_first;   // no composer check while the question shows
    bool (*composer)(Lines);
    Settle settle;
    bool late_fails;  // the end of the wait stops the delivery
};

// Needed even where login_order is none, because gate_sight calls the login test for every agent.
bool no_login(Lines) { return false; }

// The agent names must match the literals in the wait functions below, which dereference the
// result of gate_of unchecked.
constexpr Gate agent_gates[] = {
    {"gemini", true, Login::before_trust, gemini_login, gemini_trust, "\r", true, false,
     gemini_composer, Settle::gemini, false},
    {"pi", false, Login::none, no_login, pi_trust, "\r", true, true, pi_composer, Settle::at_once,
     false},
    {"grok", true, Login::before_trust, grok_login, no_trust, "", false, false, grok_composer,
     Settle::at_once, true},
    {"kimi", false, Login::none, no_login, kimi_trust, "\r", false, true, kimi_composer,
     Settle::at_once, false},
    {"droid", false, Login::none, no_login, droid_trust, "\r", true, true, droid_composer,
     Settle::at_once, false},
    {"antigravity", true, Login::after_trust, antigravity_login, antigravity_trust, "\r", true,
     true, antigravity_composer, Settle::at_once, false},
    {"copilot", false, Login::none, no_login, copilot_trust, "\r", true, true, copilot_composer,
     Settle::copilot, false},
    {"cursor", true, Login::none, no_login, is_cursor_workspace_trust_screen, "a", false, true,
     cursor_composer, Settle::at_once, true},
};

// Points into the static table, so the result never dangles; null means the agent has no gate
// here.
const Gate* gate_of(std::string_view agent) {
    for (const Gate& gate : agent_gates) {
        if (gate.agent == agent) return &gate;
    }
    return nullptr;
}

// Gemini restarts after a trust answer; its composer counts once it shows
// below the restart notice.
bool gemini_restarted(Lines lines) {
    // Scanning upwards makes the first hit of each text its lowest row. With the notice on row 12
    // and composers on rows 5 and 20 the result is true; with only the composer on row 5 it is
    // false, as that one was drawn before the restart.
    std::optional<std::size_t> restart;
    std::optional<std::size_t> composer;
    for (std::size_t i = lines.size(); i-- > 0;) {
        if (!restart && text::contains(lines[i], "restarting to apply the trust changes")) restart = i;
        if (!composer && text::contains(proto::unicode::to_lower(lines[i]),
                                        "type your message or @path/to/file")) {
            composer = i;
        }
    }
    return restart && composer && *composer > *restart;
}

// Polls the session's screen up to 200 times with 100 ms pauses, so about 20 seconds. Each cycle
// copies the screen, then tests for login, answers a trust question and looks for the composer, in
// the order the gate asks for.
DeliveryResult run_gate(const Gate& gate, const SharedRegistry& registry, std::string_view id) {
    const auto stop = [](InitialPromptFailure failure) { return DeliveryResult(std::unexpected(failure)); };
    // The trust key is sent once at most; a second one could land in whatever replaces the
    // question.
    bool answered = false;
    // A time and whether it is set (an optional time point trips the
    // compiler's uninitialised-use analysis).
    Clock::time_point composer_since{};
    // composer_since has a meaning only while this is true, as trust_written does only once
    // trust_done is set.
    bool composer_seen = false;
    Clock::time_point trust_written{};
    bool trust_done = false;
    for (int cycle = 1; cycle <= 200; ++cycle) {
        std::vector<std::string> lines;
        {
            // The locks are held just for the copy, so the screen tests and the pause do not block
            // other users of the registry. A poisoned registry is treated like a missing session.
            auto guard = registry->lock_unless_poisoned();
            std::shared_ptr<Session> session = guard ? engine_session((*guard)->get(id)) : nullptr;
            if (!session || session->view().exited) {
                // Without gone_ends a vanished session ends the wait with success, so the caller
                // has to be ready for a session that no longer exists.
                if (gate.gone_ends) return stop(InitialPromptFailure::session_ended);
                return {};
            }
            lines = session->shared()->screen.lock()->text_lines(0);
        }
        // Must come before the trust answer, so that no key is typed while a login screen shows.
        if (gate.login_order == Login::before_trust && gate.login(lines)) {
            return stop(InitialPromptFailure::submission_unconfirmed);
        }
        const bool question = gate.trust(lines);
        if (question && !answered && !gate.key.empty()) {
            // Set before the write, so a failed write is not tried again.
            answered = true;
            if (gate.recorded && pemu::telemetry::is_enabled()) {
                pemu::telemetry::record("prompt.workspace_trust_accepted", pemu::telemetry::Level::info,
                                  {{"session", pemu::telemetry::Value::text(pemu::telemetry::value::id(id))}});
            }
            // Three outcomes: empty when the session is gone, false when the write failed, true
            // when the key was written.
            std::optional<bool> written;
            {
                // Looked up anew because the lock was released after the screen copy and the
                // session may have been removed since.
                auto guard = registry->lock_unless_poisoned();
                std::shared_ptr<Session> session = guard ? engine_session((*guard)->get(id)) : nullptr;
                if (session) written = session->write_input(gate.key).has_value();
            }
            trust_written = Clock::now();
            trust_done = true;
            // Other gates ignore a lost key and go on polling; this one ends with a separate
            // failure for a gone session and a failed write.
            if (gate.agent == "cursor") {
                if (!written) return stop(InitialPromptFailure::session_ended);
                if (!*written) return stop(InitialPromptFailure::input_failed);
            }
        }
        if (gate.login_order == Login::after_trust && !question && gate.login(lines)) {
            return stop(InitialPromptFailure::submission_unconfirmed);
        }
        // With question_first a visible question hides the composer, even if composer text is on
        // the same screen. Gemini's gate leaves it off and tests both.
        const bool composer = !(question && gate.question_first) && gate.composer(lines);
        if (gate.settle == Settle::copilot && question) composer_seen = false;
        if (!composer) {
            // A single cycle without the composer restarts the count, so the one-second waits need
            // it in every sample.
            composer_seen = false;
        } else {
            const auto now = Clock::now();
            // On the first sight shown is zero, so the timed gates need at least a second of
            // further cycles.
            if (!composer_seen) {
                composer_seen = true;
                composer_since = now;
            }
            const auto shown = now - composer_since;
            switch (gate.settle) {
            case Settle::at_once: return {};
            case Settle::copilot:
                if (shown >= 1s) return {};
                break;
            case Settle::gemini:
                // Before a trust answer one second of composer is enough. After it, the visible
                // composer may belong to the run about to be replaced, so the restart must show,
                // or more than five seconds must have passed since the key. Both cases still need
                // the composer on screen.
                if (!trust_done) {
                    if (shown >= 1s) return {};
                } else if (gemini_restarted(lines) || now - trust_written > 5s) {
                    return {};
                }
                break;
            }
        }
        std::this_thread::sleep_for(100ms);
    }
    // Running out of cycles is a failure only for the gates with late_fails, grok and cursor; the
    // others report success without having confirmed the composer.
    if (gate.late_fails) return stop(InitialPromptFailure::submission_unconfirmed);
    return {};
}

}  // namespace

// Applies the same tests once to given rows, without waiting or sending keys. Unlike run_gate it
// reports the login test whatever the login order, and an unknown agent gives nullopt.
std::optional<GateSight> gate_sight(std::string_view agent, std::span<const std::string> lines) {
    const Gate* gate = gate_of(agent);
    if (gate == nullptr) return std::nullopt;
    const bool question = gate->trust(lines);
    return GateSight{gate->login(lines), question,
                     !(question && gate->question_first) && gate->composer(lines)};
}

DeliveryResult wait_for_gemini_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("gemini"), r, id);
}
// Success here does not prove that the composer is up: it is also returned when the session is
// gone or the cycles run out. The same goes for kimi, droid and copilot.
DeliveryResult wait_for_pi_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("pi"), r, id);
}
// Never sends a key, since its gate has an empty one.
DeliveryResult wait_for_grok_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("grok"), r, id);
}
DeliveryResult wait_for_kimi_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("kimi"), r, id);
}
DeliveryResult wait_for_droid_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("droid"), r, id);
}
DeliveryResult wait_for_antigravity_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("antigravity"), r, id);
}
DeliveryResult wait_for_copilot_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("copilot"), r, id);
}
// The only one of these waits that can return input_failed, and like grok's it fails when the
// composer does not appear in time.
DeliveryResult wait_for_cursor_composer(const SharedRegistry& r, std::string_view id) {
    return run_gate(*gate_of("cursor"), r, id);
}

}  // namespace pemu::engine::control
