// The screen readings of the first-prompt delivery on literal screens: the
// start-screen recognisers and their keys, the readiness gates' tests, the
// probe word, the composer box and the paste placeholder.

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pemu/engine/control/prompt_delivery.hpp"
#include "pemu/engine/session/view.hpp"
#include "pemu/proto/session/evidence.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine::control {
namespace {

using Lines = std::vector<std::string>;
using proto::TerminalAppearance;

// Checks the functions that read a terminal screen and decide what it asks for: which key moves a
// start screen along, whether an agent shows a login, a trust question or its composer, and what
// text proves that a prompt arrived. The tests are mostly tables whose rows pair a literal screen
// with the expected reading, run by one loop that prints the failing row. Markers and box
// characters are written as escapes, so a row can be checked character by character. No agent or
// terminal runs here; the last test also builds a session view by hand, because a dialog can be
// known from reported status as well as from the screen.
constexpr auto light = TerminalAppearance::light;
constexpr auto dark = TerminalAppearance::dark;

// The key depends on where the marked row lies relative to the requested one: enter when they are
// the same row, otherwise an arrow toward it. With the marker on row 1, asking for light on row 2
// gives down. The answer is a direction, not a number of steps.
TEST(ClaudeThemeKey, MovesTheSelectionTowardTheRequestedRow) {
    const Lines dark_selected = {
        " Let's get started.",
        " Choose the text style that looks best with your terminal:",
        " \u276F 1. Dark mode \u2714",
        "   2. Light mode",
        "   3. Dark mode (colorblind-friendly)",
    };
    // The heading is in capitals here and in lower case on the next screen, and both must be
    // recognised, so its match ignores case.
    const Lines light_selected = {
        " CHOOSE THE TEXT STYLE",
        "   1. Dark mode",
        " \u276F 2. Light mode",
    };
    // The check mark stands between the marker and the number. Both it and the number must be
    // dropped for the label to read as the dark row.
    const Lines checked_first = {
        "choose the text style",
        "\u276F \u2714 1. Dark mode",
        "  2. Light mode",
    };
    const Lines no_marker = {"choose the text style", "  1. Dark mode", "  2. Light mode"};
    // The rows alone are not enough: without the heading the same two options could belong to
    // another menu, so no key is given.
    const Lines not_the_screen = {"\u276F 1. Dark mode", "  2. Light mode"};
    // The text before the first ". " holds a letter, so it stays in the label.
    const Lines lettered = {"choose the text style", "\u276F a1. Dark mode", "  Dark mode"};
    const struct {
        const char* name;
        // A reference, not a copy: the screens are locals declared above the table and must stay
        // alive while it is used.
        const Lines& lines;
        TerminalAppearance appearance;
        std::optional<ClaudeKey> key;
    } cases[] = {
        {"dark on dark", dark_selected, dark, ClaudeKey::enter},
        {"light below the selection", dark_selected, light, ClaudeKey::down},
        {"dark above the selection", light_selected, dark, ClaudeKey::up},
        {"light on light", light_selected, light, ClaudeKey::enter},
        {"check mark before the number", checked_first, dark, ClaudeKey::enter},
        {"nothing selected", no_marker, dark, std::nullopt},
        {"no text-style heading", not_the_screen, dark, std::nullopt},
        {"lettered number kept in label", lettered, dark, ClaudeKey::down},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(claude_theme_key(c.lines, c.appearance), c.key) << c.name;
    }
}

// A key is given only when the yes row, the no row and a marker are all there, so a half-drawn
// screen gets none. The rows may come in either order: the arrow points from the marked no toward
// yes, up or down. The capitals in one row show that case is ignored.
TEST(ClaudeTrustKey, AnswersYesOnlyWhenBothRowsShow) {
    const struct {
        const char* name;
        Lines lines;
        std::optional<ClaudeKey> key;
    } cases[] = {
        {"marker on yes",
         {" Do you trust the files in this folder?", " \u276F 1. Yes, I trust this folder",
          "   2. No, exit"},
         ClaudeKey::enter},
        {"marker on no below yes",
         {"   1. Yes, I trust this folder", " \u276F 2. No, exit"},
         ClaudeKey::up},
        {"marker on no above yes",
         {" \u276F 2. No, exit", "   1. YES, I TRUST THIS FOLDER"},
         ClaudeKey::down},
        {"no row missing", {" \u276F 1. Yes, I trust this folder"}, std::nullopt},
        {"no marker", {"   1. Yes, I trust this folder", "   2. No, exit"}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(claude_workspace_trust_key(c.lines), c.key) << c.name;
}

TEST(ClaudeTrustKey, ReadsOnlyTheBottomTwelveLines) {
    Lines lines = {" \u276F 1. Yes, I trust this folder", "   2. No, exit"};
    // Two option rows and eleven lines of output make thirteen, so the yes row is just outside the
    // bottom twelve and only the no row is still read.
    for (int i = 0; i < 11; ++i) lines.push_back("output " + std::to_string(i));
    EXPECT_EQ(claude_workspace_trust_key(lines), std::nullopt);
    // One line less makes exactly twelve, which brings the yes row back into view and gives enter.
    lines.pop_back();
    EXPECT_EQ(claude_workspace_trust_key(lines), ClaudeKey::enter);
}

// Both choices and a marker on one of them must show, and either choice may be the marked one. The
// progress line turns the reading off even though the options are still drawn, because the choice
// has already been made. Unlike the Claude screens, the label is compared with its exact case.
TEST(CursorTrustScreen, ShowsUntilCursorAppliesTheChoice) {
    const struct {
        Lines lines;
        bool trust;
    } cases[] = {
        {{"[a] Trust this workspace", "[q] Quit", "\u25B6 [a] Trust this workspace"}, true},
        {{"  [a] Trust this workspace", "\u25B6 [q] Quit"}, true},
        {{"[a] Trust this workspace", "[q] Quit"}, false},
        {{"\u25B6 [a] Trust this workspace", "[q] Quit", "Trusting workspace..."}, false},
        {{"\u25B6 [a] trust this workspace", "[q] Quit"}, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_cursor_workspace_trust_screen(c.lines), c.trust) << c.lines.front();
    }
}

// Enter is a carriage return, not a line feed, and the arrows are the escape sequences of normal
// cursor-key mode. The hex escape ends at the bracket, which is no hex digit, so each arrow is
// three bytes.
TEST(KeyBytes, AreTheTerminalsKeys) {
    EXPECT_EQ(claude_key_bytes(ClaudeKey::enter), "\r");
    EXPECT_EQ(claude_key_bytes(ClaudeKey::down), "\x1b[B");
    EXPECT_EQ(claude_key_bytes(ClaudeKey::up), "\x1b[A");
}

TEST(StartsWithIgnoreAsciiCase, FoldsOnlyAsciiAndNeedsABoundary) {
    // The accented rows show both limits. An upper-case and a lower-case accented letter stay
    // different, since only ASCII letters are folded. The single byte C3 is the first half of the
    // accented letter in UTF-8, so it matches as bytes but is refused for ending inside a
    // character.
    const struct {
        std::string_view text, prefix;
        bool result;
    } cases[] = {
        {"Cursor Agent", "cursor", true},  {"anything", "", true},
        {"abc", "abcd", false},            {"\u00C9t\u00E9", "\u00E9", false},
        {"\u00E9t\u00E9", "\u00E9", true}, {"\u00E9t\u00E9", "\xC3", false},
        {"ABC", "abd", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(starts_with_ignore_ascii_case(c.text, c.prefix), c.result)
            << c.text << " / " << c.prefix;
    }
}

// Lines are tried in order, and the first one with a usable word supplies the probe. A word must
// be absent from the baseline and have at least four characters: "bug" and "cat" are too short,
// while "tidy" and "word" pass. In "please update the readme" three words have six characters, and
// the last of them wins.
TEST(VerificationProbe, TakesTheLongestNewWordOfTheFirstLineWithOne) {
    const struct {
        std::string_view prompt, baseline;
        std::optional<std::string> probe;
    } cases[] = {
        {"refactor authentication middleware", "", "authentication"},
        {"fix the bug in it", "", std::nullopt},
        {"add a cat", "", std::nullopt},
        // Banner words are on the screen already; the next line gives it.
        {"pemutal\nplease update the readme", "Welcome to pemutal", "readme"},
        {"pemutal please", "pemutal please", std::nullopt},
        {"refactor authentication", "authentication banner", "refactor"},
        // Equally long: the last one.
        {"alpha bravo", "", "bravo"},
        // Over twenty characters is no candidate.
        {"abcdefghijklmnopqrstuvwxyz tidy", "", "tidy"},
        // Length in characters, not bytes.
        {"\u00E9\u00E9\u00E9 word", "", "word"},
        {"line one\r\nsecond", "line", "second"},
    };
    // In the last row "line" is on the baseline and "one" has three characters. A carriage return
    // left on the word would make it four and stop the search on the first line instead of
    // reaching "second".
    for (const auto& c : cases) {
        EXPECT_EQ(verification_probe(c.prompt, c.baseline), c.probe) << c.prompt;
    }
}

TEST(RoundedMs, RoundsHalfAwayFromZeroToTwoDecimals) {
    EXPECT_DOUBLE_EQ(rounded_ms(1234.5678), 1234.57);
    // 0.125 is exact in binary, so this is a true tie. Rounding half to even would give 0.12.
    EXPECT_DOUBLE_EQ(rounded_ms(0.125), 0.13);
    EXPECT_DOUBLE_EQ(rounded_ms(2.0), 2.0);
    EXPECT_DOUBLE_EQ(rounded_ms(10.004), 10.0);
}

// The side borders are cut off, the spaces inside them are kept, and the rows are joined with a
// newline. The earlier prompt above the box and the hint below it must not get in, although the
// former also starts with the prompt sign.
TEST(ComposerText, IsTheBodyOfTheBottomBox) {
    const std::string screen =
        " > an earlier prompt\n"
        "\u256D\u2500\u2500\u2500\u256E\n"
        "\u2502 > draft text \u2502\n"
        "\u2502   more \u2502\n"
        "\u2570\u2500\u2500\u2500\u256F\n"
        "   ? for shortcuts";
    EXPECT_EQ(composer_text(screen), " > draft text \n   more ");
    EXPECT_EQ(composer_text("plain output\nno box"), std::nullopt);
}

TEST(PastePlaceholder, FindsTheFirstOneNotOnTheBaseline) {
    // Fixing the length of the pattern's text makes an accidental edit fail here, even if the rows
    // below would still match.
    EXPECT_EQ(paste_placeholder().pattern().size(), 59u);
    const struct {
        // A placeholder counts as new only if its text is not on the baseline: with #1 there
        // already, the search goes on to #2. The last row shows that the number must be digits.
        std::string_view screen, baseline;
        std::optional<std::string> found;
    } cases[] = {
        {"x [Pasted text #1] y", "", "[Pasted text #1]"},
        {"[Pasted Content 1204 chars]", "", "[Pasted Content 1204 chars]"},
        {"[Pasted text #1 +4 lines] [Pasted text #2 +4 lines]", "[Pasted text #1 +4 lines]",
         "[Pasted text #2 +4 lines]"},
        {"[Pasted text #1 +4 lines]", "[Pasted text #1 +4 lines]", std::nullopt},
        {"[Pasted text #x]", "", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(new_paste_placeholder(c.screen, c.baseline), c.found) << c.screen;
    }
}

TEST(ReadinessGates, ReadEachAgentsScreens) {
    const std::string rule = "\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500";
    const struct {
        const char* agent;
        Lines lines;
        // The flags are login, trust and composer, in that order. No row expects more than one,
        // and all three false means that the screen is not recognised yet.
        GateSight sight;
    } cases[] = {
        {"gemini", {"How would you like to authenticate for this project?", "1. Login"}, {true, false, false}},
        {"gemini", {"Do you trust this folder?", "1. Trust folder", "3. Don't trust"}, {false, true, false}},
        {"gemini", {"> Type your message or @path/to/file"}, {false, false, true}},
        {"pi", {"Trust project folder?", "Yes", "No", "\u2191\u2193 navigate"}, {false, true, false}},
        {"pi", {rule, " > ", rule}, {false, false, true}},
        // One rule line is no box.
        {"pi", {" > ", rule}, {false, false, false}},
        {"grok", {"Welcome", "Login with Grok  l", "Quit  q"}, {true, false, false}},
        {"grok", {"New worktree ctrl+w", "Resume session ctrl+r"}, {false, false, true}},
        {"grok", {"> ", "Ctrl+X:shortcuts"}, {false, false, true}},
        {"grok", {"Login with Grok now", "Quit q"}, {false, false, false}},
        {"kimi",
         {"Trust this folder?", "\u2191\u2193 navigate \u00B7 Enter select \u00B7 Esc exit"},
         {false, true, false}},
        // The composer next to the dialog means ready, nothing to answer.
        {"kimi",
         {"Trust this folder?", "\u2191\u2193 navigate \u00B7 Enter select \u00B7 Esc exit",
          "\u2502 > "},
         {false, false, true}},
        {"droid",
         {"Trust this folder?", "> 1. Trust this folder", "  2. Exit",
          "Enter to confirm \u00B7 Esc to exit"},
         {false, true, false}},
        {"droid", {"\u2502 > ", "? for help"}, {false, false, true}},
        {"antigravity", {"  Select login method:  "}, {true, false, false}},
        {"antigravity",
         {"Do you trust the contents of this project?", "> Yes, I trust this folder"},
         {false, true, false}},
        {"antigravity", {"> ", "? for shortcuts"}, {false, false, true}},
        {"antigravity", {"> ", "  ? for shortcuts"}, {false, false, false}},
        {"copilot",
         {"Confirm folder trust", "Do you trust the files in this folder?", "\u276F 1. Yes",
          "2. No", "enter to select \u00B7 esc to cancel"},
         {false, true, false}},
        {"copilot", {"> ", "/ commands \u00B7 ? help"}, {false, false, true}},
        {"cursor", {"\u25B6 [a] Trust this workspace", "[q] Quit", "\u2192 Plan, search, build anything"},
         {false, true, false}},
        {"cursor", {"  \u2192 Add a follow-up  "}, {false, false, true}},
    };
    // Which reading wins when two could apply depends on the agent: for kimi the composer outranks
    // the trust question, for cursor the trust question outranks the composer line. The indented
    // hint of antigravity shows that some lines must match from their first column.
    for (const auto& c : cases) {
        const auto sight = gate_sight(c.agent, c.lines);
        // Must be an assertion that stops the test, since the next lines dereference the result.
        ASSERT_TRUE(sight.has_value()) << c.agent;
        EXPECT_EQ(sight->login, c.sight.login) << c.agent << ": " << c.lines.front();
        EXPECT_EQ(sight->trust, c.sight.trust) << c.agent << ": " << c.lines.front();
        EXPECT_EQ(sight->composer, c.sight.composer) << c.agent << ": " << c.lines.front();
    }
    // An empty result means that there is no gate for this agent, which differs from a sight with
    // all flags false.
    EXPECT_FALSE(gate_sight("codex", {}).has_value());
    EXPECT_FALSE(gate_sight("claude-code", {}).has_value());
}

// What holds typed input back: a highlighted numbered option beside another
// one, or the agent's own word that it waits in a dialog; never the
// composer's prompt line, a numbered list in the transcript, or a question
// that ends a turn.
TEST(PromptScreens, DialogsAreTheSelectionListsAndTheAgentsReportedBlockers) {
    const std::string rule = "\u2500\u2500\u2500\u2500\u2500\u2500";
    // The hard cases are composers that look like lists. "1. fix the bug" carries both marker and
    // number, but it sits between rules and the other numbers belong to the transcript above. A
    // two-line prompt likewise resembles a marked option with a second one under it.
    const struct {
        Lines lines;
        bool dialog;
    } screens[] = {
        {{" Make auto mode your default permission mode?",
          " \u276F 1. Yes, set auto mode as my default permission mode", "   2. No, keep accept edits"},
         true},
        {{"   1. Yes", " \u203A 2. No"}, true},
        {{" Plan:", " 1. read the code", " 2. fix the bug", rule, "\u276F 1. fix the bug", rule}, false},
        {{"\u276F hello child", rule, "  ? for shortcuts"}, false},
        {{"\u276F 1. only one option", "", " Enter to confirm"}, false},
        // Claude Code 2.1.328's own start dialog, as it drew it.
        {{rule, "  Make auto mode your default permission mode?", "",
          "  Auto mode lets Claude handle permission prompts automatically.", "",
          "  \u276F Yes, set auto mode as my default permission mode", "    No, keep accept edits", ""},
         true},
        // Its composer, with a prompt of two lines, and with one.
        {{" Done.", rule, "\u276F first line of the task", "  second line", rule,
          "  \u23F5\u23F5 accept edits on (shift+tab to cycle)"},
         false},
        {{rule, "\u276F hello child", rule, "  \u23F5\u23F5 accept edits on"}, false},
        // A prompt echoed into the transcript, above the composer.
        {{"\u276F hello child", "  \u23BF  Not logged in \u00B7 Please run /login", "", rule,
          "\u276F ", rule},
         false},
    };
    for (const auto& screen : screens) {
        EXPECT_EQ(selection_list_showing(screen.lines), screen.dialog) << screen.lines.front();
    }

    SessionView view;
    EXPECT_FALSE(dialog_status(view));
    view.status = proto::SessionStatus::needs_input(proto::NeedsInputKind::question);
    proto::NeedsInputDetail detail;
    detail.source = proto::NeedsInputSource::claude_notification_hook;
    view.needs_input = detail;
    EXPECT_TRUE(dialog_status(view));
    // The screen holds just an empty prompt line, so the positive answer comes from the reported
    // status.
    EXPECT_TRUE(dialog_showing(view, Lines{"\u276F "}));
    // Status and kind stay as they were and only the source changes, so it is the source that
    // decides. The stop hook and the terminal line do not count as a dialog.
    view.needs_input->source = proto::NeedsInputSource::claude_stop_hook;
    EXPECT_FALSE(dialog_status(view));
    view.needs_input->source = proto::NeedsInputSource::terminal_line;
    EXPECT_FALSE(dialog_status(view));
}

}  // namespace
}  // namespace pemu::engine::control
