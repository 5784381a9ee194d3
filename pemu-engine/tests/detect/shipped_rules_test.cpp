// The screen rules of the shipped manifests against screens recorded from
// the real programs: each recording is judged as a session's screen is.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "recorded_screens.hpp"

namespace pemu::engine::detect {
namespace {

using testing::recorded_screen;

const ManifestEngine& shipped() { return testing::shipped_manifests(); }
ScreenSnapshot recorded(const std::string& name) { return recorded_screen(name); }

std::string first_line(const std::optional<std::string>& text) {
    if (!text) return {};
    const std::string line = text->substr(0, text->find('\n'));
    const auto start = line.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : line.substr(start);
}

std::string shown(const ScreenSnapshot& snap) {
    std::string out;
    for (const auto& line : snap.lines) out += line + "\n";
    return out;
}

struct Case {
    std::string agent;
    std::string screen;
    std::optional<std::string> rule;  // none: no rule matches
    ManifestState state = ManifestState::idle;
};

TEST(ShippedRules, EachRecordedScreenGetsTheVerdictOfWhatTheAgentIsDoing) {
    using enum ManifestState;
    const std::vector<Case> cases = {
        {"claude-code", "idle-at-start", "composer", idle},
        {"claude-code", "idle-after-turn", "composer", idle},
        {"claude-code", "idle-after-permission", "composer", idle},
        {"claude-code", "idle-after-question", "composer", idle},
        {"claude-code", "idle-manual-mode", "composer", idle},
        {"claude-code", "working", "turn-running", working},
        {"claude-code", "working-manual-mode", "turn-running", working},
        // Text typed into the composer during a turn hides "esc to
        // interrupt"; the spinner above it still runs.
        {"claude-code", "working-while-typing", "turn-running", working},
        {"claude-code", "permission-bash", "permission-dialog", blocked_permission},
        {"claude-code", "question", "question-dialog", blocked_question},
        // The offer at start is the program's own settings question, not
        // the agent waiting in a turn: no verdict.
        {"claude-code", "auto-mode-offer", std::nullopt},
        {"codex", "idle-at-start", "composer", idle},
        {"codex", "idle-with-text", "composer", idle},
        {"codex", "idle-after-turn", "composer", idle},
        {"codex", "idle-after-approval", "composer", idle},
        {"codex", "idle-after-question", "composer", idle},
        {"codex", "idle-plan-mode", "composer", idle},
        {"codex", "working", "turn-running", working},
        {"codex", "working-while-typing", "turn-running", working},
        {"codex", "approval-exec", "approval-dialog", blocked_permission},
        // The question's own footer says "esc to interrupt" too.
        {"codex", "question", "question-dialog", blocked_question},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.agent + "/" + c.screen);
        const ScreenSnapshot snap = recorded(c.agent + "/" + c.screen);
        const auto verdict = shipped().evaluate(snap, c.agent);
        if (!c.rule) {
            EXPECT_FALSE(verdict.has_value()) << verdict->rule_id;
            continue;
        }
        ASSERT_TRUE(verdict.has_value()) << shown(snap);
        EXPECT_EQ(verdict->rule_id, *c.rule);
        EXPECT_EQ(verdict->state, c.state);
        EXPECT_EQ(verdict->content_generation, snap.content_generation);
        if (c.state != blocked_permission && c.state != blocked_question) {
            EXPECT_FALSE(verdict->options.has_value());
        }
    }
}

// A dialog's verdict carries what the person is asked and the answers
// offered, in screen order, for the needs-input detail.
TEST(ShippedRules, ADialogsVerdictCarriesItsQuestionAndItsAnswers) {
    struct Dialog {
        std::string agent;
        std::string screen;
        std::string asked;
        std::vector<std::string> options;
    };
    const std::vector<Dialog> dialogs = {
        {"claude-code", "permission-bash", "Do you want to proceed?",
         {"Yes", "Yes, and don’t ask again for: curl *",
          "Yes, and switch to auto mode · auto mode handles these prompts for you", "No"}},
        {"claude-code", "question", "Which colour should the banner be?",
         {"Red", "Blue", "Type something.", "Chat about this"}},
        {"codex", "approval-exec", "Would you like to run the following command?",
         {"Yes, proceed (y)", "Yes, and don't ask again for commands that start with `touch /tmp/i113c-ra/proj/made-by-",
          "No, and tell Codex what to do differently (esc)"}},
        {"codex", "question", "Which colour should the banner be?",
         {"Red (Recommended)  A warm banner", "Blue               A cool banner",
          "None of the above  Optionally, add details in notes (tab)"}},
    };
    for (const Dialog& d : dialogs) {
        SCOPED_TRACE(d.agent + "/" + d.screen);
        const auto verdict = shipped().evaluate(recorded(d.agent + "/" + d.screen), d.agent);
        ASSERT_TRUE(verdict.has_value());
        EXPECT_EQ(first_line(verdict->detail), d.asked) << verdict->detail.value_or("");
        EXPECT_EQ(verdict->options.value_or(std::vector<std::string>{}), d.options);
    }
}

// The rules judge only their own agent's screens.
TEST(ShippedRules, AnotherAgentsScreenIsNotJudgedByThem) {
    EXPECT_FALSE(shipped().evaluate(recorded("claude-code/working"), "shell").has_value());
    EXPECT_FALSE(shipped().evaluate(recorded("codex/working"), "generic").has_value());
    const auto codex_on_claude = shipped().evaluate(recorded("codex/approval-exec"), "claude-code");
    EXPECT_FALSE(codex_on_claude.has_value()) << codex_on_claude->rule_id;
}

}  // namespace
}  // namespace pemu::engine::detect
