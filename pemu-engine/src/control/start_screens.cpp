// The start screens of agents that wait for a key before they take input,
// and Claude Code's first-run answering.

#include <algorithm>
#include <thread>

#include "pemu/engine/control/prompt_delivery.hpp"
#include "pemu/engine/detect/regions.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/telemetry/recorder.hpp"
#include "pemu/telemetry/value.hpp"
#include "prompt_text.hpp"

namespace pemu::engine::control {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace text = prompt_text;

// Both marks are spelled as UTF-8 bytes because screen lines are matched byte by byte. The first
// tells which option the cursor is on, the second which style is current.
constexpr std::string_view selection_marker = "\xE2\x9D\xAF";  // ❯
constexpr std::string_view check_mark = "\xE2\x9C\x94";        // ✔

// Removes repeated marks too, so two in a row are both dropped. The mark must not be empty: every
// text starts with an empty mark, and the loop would not end.
std::string_view drop_leading(std::string_view line, std::string_view mark) {
    while (line.starts_with(mark)) line.remove_prefix(mark.size());
    return line;
}

struct OptionRow {
    bool selected = false;
    std::string label;
};

// Reduces a menu row to its bare lower-case label and notes whether the cursor is on it. "❯ 2.
// Light mode ✔" loses the marker, then "2. ", then the check at the end, leaving selected = true
// and label "light mode". A line that is no option passes through as well and simply matches no
// target.
OptionRow parse_option(std::string_view line) {
    OptionRow row;
    std::string_view rest = text::trim_start(line);
    row.selected = rest.starts_with(selection_marker);
    rest = drop_leading(rest, selection_marker);
    rest = text::trim_start(rest);
    rest = drop_leading(rest, check_mark);
    rest = text::trim_start(rest);
    if (const std::size_t dot = rest.find(". "); dot != std::string_view::npos) {
        const std::string_view number = rest.substr(0, dot);
        // Only digits count as a row number, so a label with ". " in its own words is kept whole.
        if (std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            rest.remove_prefix(dot + 2);
        }
    }
    // Claude Code marks the current style with a check after its name; it
    // is not part of the label.
    rest = text::trim_end(rest);
    while (rest.ends_with(check_mark)) rest = text::trim_end(rest.substr(0, rest.size() - check_mark.size()));
    row.label = text::ascii_lower(rest);
    return row;
}

bool any_line_contains(std::span<const std::string> lines, std::string_view part) {
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& line) { return text::contains(line, part); });
}

}  // namespace

// The bytes a terminal sends for Enter and for the two arrow keys.
std::string_view claude_key_bytes(ClaudeKey key) {
    switch (key) {
    case ClaudeKey::enter: return "\r";
    case ClaudeKey::down: return "\x1b[B";
    case ClaudeKey::up: return "\x1b[A";
    }
    return "";
}

std::optional<ClaudeKey> claude_theme_key(std::span<const std::string> lines,
                                          proto::TerminalAppearance appearance) {
    const std::vector<std::string> bottom = detect::regions::bottom_non_empty(lines, 30);
    const bool showing = std::any_of(bottom.begin(), bottom.end(), [](const std::string& line) {
        return text::contains(text::ascii_lower(line), "choose the text style");
    });
    if (!showing) return std::nullopt;
    const std::string_view target =
        appearance == proto::TerminalAppearance::light ? "light mode" : "dark mode";
    std::optional<std::size_t> wanted;
    std::optional<std::size_t> selected;
    for (std::size_t i = 0; i < bottom.size(); ++i) {
        const OptionRow row = parse_option(bottom[i]);
        // The whole label must be equal, so a longer one that merely begins with "dark mode" is
        // not taken. The first match wins for both indexes.
        if (!wanted && row.label == target) wanted = i;
        if (!selected && row.selected) selected = i;
    }
    if (!wanted || !selected) return std::nullopt;
    if (*wanted == *selected) return ClaudeKey::enter;
    return *selected < *wanted ? ClaudeKey::down : ClaudeKey::up;
}

// Works like the theme key, but for the folder trust question. Both answers must be among the last
// 12 non-empty lines, so one phrase quoted in ordinary output is not enough. Enter is given only
// with the cursor on the yes row; from the no row the key moves towards yes, whichever of the two
// stands higher.
std::optional<ClaudeKey> claude_workspace_trust_key(std::span<const std::string> lines) {
    const std::vector<std::string> bottom = detect::regions::bottom_non_empty(lines, 12);
    std::optional<std::size_t> yes;
    std::optional<std::size_t> no;
    for (std::size_t i = 0; i < bottom.size(); ++i) {
        const std::string lower = text::ascii_lower(bottom[i]);
        if (!yes && text::contains(lower, "yes, i trust this folder")) yes = i;
        if (!no && text::contains(lower, "no, exit")) no = i;
    }
    if (!yes || !no) return std::nullopt;
    if (text::trim_start(bottom[*yes]).starts_with(selection_marker)) return ClaudeKey::enter;
    if (text::trim_start(bottom[*no]).starts_with(selection_marker)) {
        return *no >= *yes ? ClaudeKey::up : ClaudeKey::down;
    }
    // Neither row carries the cursor, so no key can be chosen and none is pressed.
    return std::nullopt;
}

// Takes both options and a pointer in front of one of them to mean that the screen still waits.
// The "Trusting workspace" line rules it out, even if the options are still on the screen. The
// match is case-sensitive.
bool is_cursor_workspace_trust_screen(std::span<const std::string> lines) {
    return any_line_contains(lines, "[a] Trust this workspace") &&
           any_line_contains(lines, "[q] Quit") &&
           (any_line_contains(lines, "\xE2\x96\xB6 [a] Trust this workspace") ||
            any_line_contains(lines, "\xE2\x96\xB6 [q] Quit")) &&
           !any_line_contains(lines, "Trusting workspace");
}

// Does nothing when the registry is poisoned or the session is gone. The registry stays locked
// while the bytes are written.
void press_claude_key(const SharedRegistry& registry, std::string_view id, ClaudeKey key) {
    auto guard = registry->lock_unless_poisoned();
    if (!guard) return;
    auto session = engine_session((*guard)->get(id));
    if (!session) return;
    // Whether the key took effect shows only on the next screen read.
    (void)session->write_input(claude_key_bytes(key));
}

// A prefix that ends inside a multi-byte character of the text does not match: bytes of the form
// 10xxxxxx continue a character, so the byte after the cut must not be one. Only ASCII letters are
// folded; other bytes must be equal.
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix) {
    if (prefix.empty()) return true;
    if (prefix.size() > text.size()) return false;
    // The cut must fall on a character boundary of the text.
    if (prefix.size() < text.size() &&
        (static_cast<unsigned char>(text[prefix.size()]) & 0xC0) == 0x80) {
        return false;
    }
    return text::ascii_lower(text.substr(0, prefix.size())) == text::ascii_lower(prefix);
}

// Polls the session's screen and answers the theme and trust questions one key at a time. It
// blocks its thread with sleeps, so the caller must not hold the registry lock. Without an
// appearance the theme menu is left to the user, while the trust question is still answered.
void answer_claude_first_run(const SharedRegistry& registry, std::string_view id,
                             std::optional<proto::TerminalAppearance> appearance) {
    static constexpr std::string_view markers[] = {
        "choose the text style", "select login method",   "paste code here",
        "browser didn't open",   "login successful",      "security notes:",
        "use claude code's terminal setup", "detected a custom api key",
    };
    const auto start = Clock::now();
    auto deadline = start + 20s;
    int theme_keys = 0;
    int trust_keys = 0;
    bool theme_seen = false;
    bool trust_seen = false;
    const auto session_value = [&] { return pemu::telemetry::Value::text(pemu::telemetry::value::id(id)); };
    const auto record_keys = [&](pemu::telemetry::StaticText name, pemu::telemetry::Level level, int keys) {
        if (!pemu::telemetry::is_enabled()) return;
        pemu::telemetry::record(name, level,
                          {{"session", session_value()},
                           {"keys", pemu::telemetry::Value::u64(static_cast<std::uint64_t>(keys))}});
    };
    // Presses `key` and polls until the recogniser's answer moves off it;
    // true when the screen changed.
    const auto press_and_watch = [&](ClaudeKey key, auto recognise) {
        press_claude_key(registry, id, key);
        // Up to 20 looks, 100 ms apart, make about two seconds. An arrow that moves the cursor but
        // leaves it short of the target gives the same answer again, so that wait runs to its end
        // before the next key.
        for (int k = 0; k < 20; ++k) {
            std::this_thread::sleep_for(100ms);
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return true;
            auto session = engine_session((*guard)->get(id));
            if (!session) return true;
            const auto lines = session->shared()->screen.lock()->text_lines(0);
            if (recognise(lines) != std::optional<ClaudeKey>(key)) return true;
        }
        return false;
    };

    for (;;) {
        if (Clock::now() >= deadline) return;
        std::vector<std::string> lines;
        bool ready = false;
        {
            auto guard = registry->lock_unless_poisoned();
            if (!guard) return;
            auto session = engine_session((*guard)->get(id));
            if (!session) return;
            const SessionView view = session->view();
            if (view.exited) return;
            ready = view.evidence && view.evidence->source == proto::StatusEvidenceSource::hook;
            lines = session->shared()->screen.lock()->text_lines(0);
        }
        const auto bottom = detect::regions::bottom_non_empty(lines, 40);
        const bool first_run = std::any_of(bottom.begin(), bottom.end(), [](const std::string& line) {
            const std::string lower = text::ascii_lower(line);
            return std::any_of(std::begin(markers), std::end(markers),
                               [&](std::string_view marker) { return text::contains(lower, marker); });
        });
        // Each pass that shows a first-run screen moves the deadline to 20 seconds from now, but
        // not beyond 30 minutes after the start. This leaves the user time for steps such as the
        // login, which no key here answers.
        if (first_run) deadline = std::min(Clock::now() + 20s, start + 1800s);

        if (appearance && theme_keys < 6) {
            if (auto key = claude_theme_key(lines, *appearance)) {
                // The first sighting only starts a 300 ms pause; the key is chosen from a fresh
                // read, when the menu has had time to finish drawing.
                if (!theme_seen) {
                    theme_seen = true;
                    std::this_thread::sleep_for(300ms);
                    continue;
                }
                ++theme_keys;
                const bool changed = press_and_watch(*key, [&](const std::vector<std::string>& now) {
                    return claude_theme_key(now, *appearance);
                });
                if (changed && *key == ClaudeKey::enter) {
                    record_keys("prompt.first_run_theme_answered", pemu::telemetry::Level::info, theme_keys);
                }
                continue;
            }
        }

        const auto key = claude_workspace_trust_key(lines);
        if (!key) {
            // Evidence from a hook ends the wait, but only after this same read showed no trust
            // question. Until then the loop looks again every 100 ms.
            if (ready) return;
            std::this_thread::sleep_for(100ms);
            continue;
        }
        if (!trust_seen) {
            trust_seen = true;
            std::this_thread::sleep_for(300ms);
            continue;
        }
        // Six keys are the limit, so a screen that does not react is not pressed for ever. The
        // theme menu has its own count, and running out there does not stop the trust question
        // from being answered.
        if (trust_keys >= 6) {
            record_keys("prompt.workspace_trust_unanswered", pemu::telemetry::Level::warn, 6);
            return;
        }
        ++trust_keys;
        const bool changed = press_and_watch(*key, [](const std::vector<std::string>& now) {
            return claude_workspace_trust_key(now);
        });
        if (changed && *key == ClaudeKey::enter) {
            record_keys("prompt.workspace_trust_accepted", pemu::telemetry::Level::info, trust_keys);
            return;
        }
    }
}

}  // namespace pemu::engine::control
