#pragma once
// Getting a first prompt into a freshly started agent: answering the start
// screens some agents show, waiting for their composer, pasting, confirming
// the paste is visible and then that the agent took it. The agent's program
// acknowledges nothing, so every confirmation is read off the session's
// screen or its status evidence, polled every 100 ms with the registry lock
// released between looks.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/detect/regex.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/engine/session/view.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/terminal/terminal_settings.hpp"

namespace pemu::engine {
class Session;
}

namespace pemu::engine::control {

// Why a first prompt's arrival stays unconfirmed. `dialog_waiting`: a
// dialog of the agent held the text back for longer than the caller can
// wait, and nothing was submitted.
enum class InitialPromptFailure : std::uint8_t {
    session_ended,
    submission_unconfirmed,
    input_failed,
    dialog_waiting,
};
// "the session ended before accepting it", ...
std::string_view failure_text(InitialPromptFailure failure);
// "session_ended", "submission_unconfirmed", "input_failed", "dialog_waiting".
std::string_view failure_reason(InitialPromptFailure failure);
// The `initial_prompt_delivery_failed` answer for session `id`, which keeps
// running: a session the caller created and gave its first prompt, or one
// it continued with a new prompt (a scheduled run).
enum class PromptedSession : std::uint8_t { created, continued };
proto::ControlError initial_prompt_error(std::string_view id, PromptedSession made,
                                         InitialPromptFailure failure);

using DeliveryResult = platform::Expected<void, InitialPromptFailure>;

// ---- dialogs ----

// Whether the agent tells Pemu itself that it took a submitted prompt
// (Claude Code's and Cursor's prompt-submit hook). For such an agent run
// on this machine only that report, arriving after the Enter, confirms a
// submission; on an SSH host its hooks do not reach the daemon.
bool reports_submissions(std::string_view agent);
// Whether this session's agent reports its submissions to this daemon.
bool reports_submissions(const Session& session);
// A selection list on the screen: a highlighted numbered option ("❯ 1.
// Yes") next to another numbered option, among the bottom lines.
bool selection_list_showing(std::span<const std::string> lines);
// The agent's own word that a dialog waits for the person: it needs input
// through a permission, notification or screen-rule question (a question
// at the end of a turn is answered in the composer and is no dialog).
bool dialog_status(const SessionView& view);
// Either of the two: while it holds, Pemu types nothing and presses no
// Enter, since any key may pick one of the dialog's options.
bool dialog_showing(const SessionView& view, std::span<const std::string> lines);
// How long typed input waits for a dialog to close. A first prompt: the
// person gets a minute to answer, and the spawn still answers within the
// two minutes `pemutal new` waits for it (the agent's start and its
// screens before, the typing after). A message or a submitted text
// briefly, below the ten seconds a command-line send waits.
inline constexpr std::chrono::seconds prompt_dialog_wait{60};
inline constexpr std::chrono::seconds typed_dialog_wait{8};

enum class DialogWait : std::uint8_t { clear, ended, timed_out };
// Polls every 100 ms, with the registry lock free, until no dialog shows.
DialogWait wait_out_dialog(const SharedRegistry& registry, std::string_view id,
                           std::chrono::steady_clock::time_point until);

// ---- screen reads and the echo and submission checks ----

// The placeholder a composer shows instead of a long paste, compiled once.
const detect::Regex& paste_placeholder();
// The screen lines of a live session; none when it is gone, has exited or
// the registry lock is poisoned.
std::optional<std::vector<std::string>> screen_lines(const SharedRegistry& registry,
                                                     std::string_view id);
// The same lines joined with "\n".
std::optional<std::string> screen_text(const SharedRegistry& registry, std::string_view id);
// The body of the agent's prompt box on a screen text, its lines joined.
std::optional<std::string> composer_text(std::string_view screen);
// True when a fresh, direct signal (hook, notify or screen rule, at or
// after `start`) shows the agent working or needing input.
bool agent_started_working(const SharedRegistry& registry, std::string_view id,
                           proto::DateMillis start);

struct EchoOutcome {
    enum class Case : std::uint8_t { echoed, timed_out, session_ended };
    Case which = Case::timed_out;
    // What proved the echo: the expected text or a new paste placeholder.
    std::optional<std::string> text;
    friend bool operator==(const EchoOutcome&, const EchoOutcome&) = default;
};
// The first placeholder on `screen` that `baseline` does not hold.
std::optional<std::string> new_paste_placeholder(std::string_view screen, std::string_view baseline);
EchoOutcome wait_for_echo(const SharedRegistry& registry, std::string_view id,
                          const std::optional<std::string>& expected, proto::DateMillis start,
                          std::string_view baseline, std::chrono::milliseconds allowed,
                          bool work_counts);
// Presses Enter once no dialog shows and watches the screen until the
// agent took the prompt; a dialog on the screen never counts. For an agent
// that reports its submissions, `submit_reported` instead.
DeliveryResult submit_typed_prompt(const SharedRegistry& registry, std::string_view id,
                                   const std::optional<std::string>& expected);

// Text just pasted into an agent that reports its submissions, and how it
// is taken in: submitted only on the agent's own report after Pemu's Enter.
// An Enter the agent ignored (the composer still holds the text) is
// pressed again; a text that a dialog threw away (once the dialog closed,
// the composer lacks it and no report came) is pasted again, once for each
// such dialog.
struct ReportedSubmission {
    std::string_view text;
    // A word of the text that was not on the screen before the paste.
    std::optional<std::string> probe;
    // The composer's text before the paste, when it showed.
    std::optional<std::string> composer_before;
    // How long dialogs are waited out, and the end of the whole wait.
    std::chrono::steady_clock::time_point dialog_until;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // Whether an Enter that no echo of the paste preceded needs the
    // composer on the screen (a first prompt: the Enter must not go to a
    // screen of the agent's start).
    bool blind_needs_composer = true;
};
struct Submitted {
    // Enter was pressed without the paste ever showing.
    bool blind = false;
};
platform::Expected<Submitted, InitialPromptFailure> submit_reported(const SharedRegistry& registry,
                                                                    std::string_view id,
                                                                    const ReportedSubmission& typed);

// ---- start screens and their keys ----

enum class ClaudeKey : std::uint8_t { enter, down, up };
std::string_view claude_key_bytes(ClaudeKey key);
// The key that moves Claude Code's text-style selection toward the row of
// `appearance`, Enter on it, or none when the screen is not showing.
std::optional<ClaudeKey> claude_theme_key(std::span<const std::string> lines,
                                          proto::TerminalAppearance appearance);
// The key that answers the folder-trust dialog with "yes".
std::optional<ClaudeKey> claude_workspace_trust_key(std::span<const std::string> lines);
bool is_cursor_workspace_trust_screen(std::span<const std::string> lines);
// Writes the key into the live session; nothing when it is not live.
void press_claude_key(const SharedRegistry& registry, std::string_view id, ClaudeKey key);
bool starts_with_ignore_ascii_case(std::string_view text, std::string_view prefix);

// Answers Claude Code's text-style and folder-trust screens and waits out
// its login screens (at most 30 minutes); always returns.
void answer_claude_first_run(const SharedRegistry& registry, std::string_view id,
                             std::optional<proto::TerminalAppearance> appearance);

// ---- readiness gates ----

DeliveryResult wait_for_gemini_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_pi_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_grok_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_kimi_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_droid_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_antigravity_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_copilot_composer(const SharedRegistry& registry, std::string_view id);
DeliveryResult wait_for_cursor_composer(const SharedRegistry& registry, std::string_view id);

// What a gate sees in one cycle, given the screen lines.
struct GateSight {
    bool login = false;
    bool trust = false;
    bool composer = false;
};
// The screen tests of the gate of `agent`; none for an agent without one.
std::optional<GateSight> gate_sight(std::string_view agent, std::span<const std::string> lines);

// ---- the driver ----

// One word of the prompt not yet on the baseline screen, whose showing up
// proves the paste arrived; none when no word qualifies.
std::optional<std::string> verification_probe(std::string_view prompt, std::string_view baseline);
// Milliseconds rounded half away from zero to two decimals.
double rounded_ms(double ms);
// Pastes, confirms and submits `prompt` in a running session; pasted at
// most once.
DeliveryResult deliver_initial_prompt(const SharedRegistry& registry, std::string_view id,
                                      std::string_view prompt);
// The first-run phase when asked, the agent's gate, then the delivery.
DeliveryResult prepare_agent_input(const SharedRegistry& registry, std::string_view id,
                                   bool answer_first_run,
                                   std::optional<proto::TerminalAppearance> appearance,
                                   std::optional<std::string> prompt);

}  // namespace pemu::engine::control
