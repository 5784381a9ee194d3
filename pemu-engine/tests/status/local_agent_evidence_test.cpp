// A local Claude Code session hears the agent's hooks and its own status
// records besides its screen. The shipped screen rules must not change what
// such a session shows: the same signals, in the order a real session got
// them (hooks, status records and the recorded screens of a turn that asks
// for a permission), give the same statuses and the same needs-input source
// with the rules' screen verdicts as without them. The screen may only add
// the dialog's answers to a request that came without them.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "detect/recorded_screens.hpp"
#include "pemu/engine/status/reducer.hpp"

namespace pemu::engine::status {
namespace {

using detect::testing::recorded_screen;
using detect::testing::shipped_manifests;
using Event = hooks::ClaudeHook::Event;

signal::ClaudeHook hook(Event event, std::optional<std::string> tool = std::nullopt,
                        std::optional<std::string> summary = std::nullopt) {
    signal::ClaudeHook h;
    h.hook.event = event;
    h.hook.tool_name = std::move(tool);
    h.hook.tool_summary = std::move(summary);
    return h;
}

signal::ProgramStatus record(term::ProgramState state, std::optional<std::string> msg = std::nullopt) {
    term::ProgramStatusSummary summary;
    summary.app = "claude-code";
    summary.state = state;
    summary.msg = std::move(msg);
    if (state == term::ProgramState::blocked) summary.kind = term::kBlockedPermission;
    return signal::ProgramStatus{summary};
}

struct Step {
    double at_ms;
    std::optional<StatusSignal> signal;  // none: the recorded screen below
    std::string screen;
};

TEST(LocalAgentEvidence, TheShippedScreenRulesChangeNoStatusOfALocalClaudeCodeSession) {
    using term::ProgramState;
    const std::string command = "curl -s http://127.0.0.1:47113/ping9";
    // From a session of the real program under the daemon: the hook, status
    // record and screen changes of start, one turn, and a turn with a
    // permission request, in the order and at about the times they came.
    const std::vector<Step> steps = {
        {400, std::nullopt, "idle-at-start"},
        {800, hook(Event::session_start), ""},
        {950, record(ProgramState::idle), ""},
        {8000, signal::Submit{}, ""},
        {8100, hook(Event::user_prompt_submit), ""},
        {8300, record(ProgramState::working), ""},
        {8400, std::nullopt, "working"},
        {20400, record(ProgramState::done), ""},
        {20450, hook(Event::stop), ""},
        {20500, std::nullopt, "idle-after-turn"},
        {25600, signal::Submit{}, ""},
        {25620, hook(Event::user_prompt_submit), ""},
        {25640, record(ProgramState::working), ""},
        {25700, hook(Event::pre_tool_use), ""},
        {25720, std::nullopt, "permission-bash"},
        {25800, hook(Event::permission_request, "Bash", command), ""},
        {25840, record(ProgramState::blocked, "approve Bash: " + command), ""},
        {31800, signal::Input{}, ""},
        {31810, hook(Event::post_tool_use), ""},
        {31820, record(ProgramState::working), ""},
        {31830, std::nullopt, "working-manual-mode"},
        {31900, record(ProgramState::done), ""},
        {31910, hook(Event::stop), ""},
        {31950, std::nullopt, "idle-after-permission"},
    };

    const detect::ManifestEngine& manifests = shipped_manifests();
    const auto reporters = program_reporters(manifests);
    const proto::DateMillis start{1.8e12};
    const auto at = [&](double ms) { return proto::DateMillis{start.millis + ms}; };
    StatusReducer with_rules(StatusAuthority::hooks, "claude-code", "1", reporters, start);
    StatusReducer without(StatusAuthority::hooks, "claude-code", "1", reporters, start);

    std::uint64_t generation = 0;
    bool options_added = false;
    bool completed_with = false;
    bool completed_without = false;
    double last = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.screen.empty() ? "at " + std::to_string(step.at_ms) : step.screen);
        // The pumps' ticks in between.
        for (double t = last + 100; t < step.at_ms; t += 100) {
            completed_with |= with_rules.reduce(signal::Tick{}, at(t)).turn_completed;
            completed_without |= without.reduce(signal::Tick{}, at(t)).turn_completed;
        }
        last = step.at_ms;
        if (step.signal) {
            completed_with |= with_rules.reduce(*step.signal, at(step.at_ms)).turn_completed;
            completed_without |= without.reduce(*step.signal, at(step.at_ms)).turn_completed;
        } else {
            const auto verdict =
                manifests.evaluate(recorded_screen("claude-code/" + step.screen, ++generation), "claude-code");
            ASSERT_TRUE(verdict.has_value());
            completed_with |= with_rules.reduce(signal::Screen{*verdict}, at(step.at_ms)).turn_completed;
        }
        EXPECT_EQ(with_rules.status(), without.status());
        const auto& mine = with_rules.needs_input_detail();
        const auto& theirs = without.needs_input_detail();
        ASSERT_EQ(mine.has_value(), theirs.has_value());
        if (mine) {
            EXPECT_EQ(mine->source, theirs->source);
            EXPECT_EQ(mine->summary, theirs->summary);
            EXPECT_EQ(mine->kind, theirs->kind);
            if (mine->options && !theirs->options) options_added = true;
        }
    }
    EXPECT_EQ(with_rules.status().which, proto::SessionStatus::Case::idle);
    EXPECT_EQ(completed_with, completed_without);
    EXPECT_TRUE(completed_with);
    // The permission dialog's answers joined the agent's own request.
    EXPECT_TRUE(options_added);
}

}  // namespace
}  // namespace pemu::engine::status
