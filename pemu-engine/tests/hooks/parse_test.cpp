/*
 * Checks how Claude hook payloads, Codex turn notices and activity seeds become a ParsedHook. Each
 * test hands JSON text or a filled seed to a parser, then reads the result in two places: the
 * report, a variant with its own type per agent, and metadata(), which carries facts such as
 * identities, workspace and title. An empty optional means the input as a whole was refused, while
 * an empty field inside a result means that just this fact was dropped.
 */
#include "pemu/engine/hooks/parse.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"

namespace pemu::engine::hooks {
namespace {

// Fixed, so that occurred_at can be compared exactly in the permission test.
const proto::DateMillis now(1700000000000.0);

// The payload must be valid JSON: the parse result is dereferenced without a check.
std::optional<ParsedHook> claude(std::string_view event, std::string_view payload) {
    return parse_claude_hook(event, *json::parse(payload), now);
}

// The reference points into h, so with a temporary argument it may be used only within the same
// full expression. A report of another type makes std::get throw, which fails the test.
const ClaudeReport& report(const std::optional<ParsedHook>& h) { return std::get<ClaudeReport>(h->report); }

TEST(HookParse, EventsAndMismatches) {
    // The event name in the payload, when there is one, must agree with the name passed in. Names
    // are also case-sensitive, so "stop" is unknown.
    EXPECT_FALSE(claude("SubagentStop", R"({"hook_event_name":"Stop"})"));
    EXPECT_FALSE(claude("Unknown", R"({})"));
    EXPECT_FALSE(claude("stop", R"({})"));
    const auto start = claude("SessionStart", R"({"session_id":"s","cwd":"/work/app/","transcript_path":"/t.jsonl"})");
    ASSERT_TRUE(start);
    EXPECT_EQ(report(start).hook.event, ClaudeHook::Event::session_start);
    EXPECT_TRUE(start->metadata().start);
    EXPECT_EQ(start->metadata().workspace, "/work/app");
    EXPECT_EQ(start->metadata().agent_session_id, "s");
    EXPECT_EQ(start->metadata().transcript_path, "/t.jsonl");
    const auto stop = claude("Stop", R"({"session_id":"s","hook_event_name":"Stop"})");
    ASSERT_TRUE(stop);
    EXPECT_EQ(report(stop).hook.event, ClaudeHook::Event::stop);
    EXPECT_FALSE(stop->metadata().start);
    // Without session_id the conversation_id serves as the agent's session. The question at the
    // end of the message turns a plain stop into stop_with_question, and "Done." is left out of
    // it.
    const auto conv = claude("Stop", R"({"conversation_id":"c","last_assistant_message":"Done. Shall I push?"})");
    EXPECT_EQ(report(conv).hook.event, ClaudeHook::Event::stop_with_question);
    EXPECT_EQ(report(conv).hook.question, "Shall I push?");
    EXPECT_EQ(conv->metadata().agent_session_id, "c");
    EXPECT_TRUE(conv->metadata().start);  // no string session_id
    EXPECT_EQ(report(claude("SubagentStart", "{}")).hook.agent_id, "?");
}

TEST(HookParse, Identities) {
    // An identity is the JSON text of a two-element array, session id then tool-use id. The event
    // picks the field it lands in: tool here, resolution for PostToolUseFailure and request for
    // PermissionRequest.
    const auto pre = claude("PreToolUse", R"({"session_id":"s","tool_use_id":"t","tool_name":"Bash"})");
    EXPECT_EQ(pre->metadata().identity.tool, R"(["s","t"])");
    EXPECT_EQ(pre->metadata().identity.tool_name, "Bash");
    // A tool name of 129 characters is too long and costs the report its tool identity, but not
    // the report itself.
    const std::string long_tool(129, 'x');
    const auto long_name = claude("PreToolUse", R"({"session_id":"s","tool_use_id":"t","tool_name":")" + long_tool + "\"}");
    ASSERT_TRUE(long_name);
    EXPECT_FALSE(long_name->metadata().identity.tool);
    const std::string long_id(257, 'i');
    const auto long_use = claude("PermissionRequest", R"({"session_id":"s","tool_use_id":")" + long_id + R"(","tool_name":"Bash"})");
    ASSERT_TRUE(long_use);  // the identity goes, the report stays
    EXPECT_FALSE(long_use->metadata().identity.request);
    EXPECT_EQ(claude("PostToolUseFailure", R"({"session_id":"s","tool_use_id":"t"})")->metadata().identity.resolution,
              R"(["s","t"])");
    EXPECT_EQ(claude("PermissionRequest", R"({"session_id":"s","tool_use_id":"t"})")->metadata().identity.request,
              R"(["s","t"])");
}

TEST(HookParse, PermissionAndNotificationDetails) {
    // Masking takes the whole header value, "Bearer abc" along with the closing quote, and writes
    // "=" where the colon stood. The rest of the command, from the URL on, survives.
    const auto perm = claude("PermissionRequest",
                             R"({"session_id":"s","tool_name":"Bash","tool_input":{"command":"curl -H 'Authorization: Bearer abc' https://x"}})");
    ASSERT_TRUE(perm);
    const auto& d = *perm->metadata().needs_input;
    EXPECT_EQ(d.summary, "wants to run `curl -H 'Authorization=••• https://x`");
    EXPECT_EQ(d.risk_hint, proto::RiskHint::network);
    EXPECT_EQ(d.occurred_at, now);
    const auto masked = claude("PermissionRequest", R"({"tool_name":"Bash","tool_input":{"command":"ls password=x"}})");
    EXPECT_EQ(masked->metadata().needs_input->summary, "wants to run `ls password=•••`");
    EXPECT_EQ(report(perm).hook.tool_name, "Bash");

    // With no message in the payload a stock sentence fills the summary. An idle_prompt asks for
    // nothing, so needs_input stays empty although its message is kept in the report.
    const auto note = claude("Notification", R"({"notification_type":"permission_prompt"})");
    ASSERT_TRUE(note->metadata().needs_input);
    EXPECT_EQ(note->metadata().needs_input->summary, "Claude needs your input");
    EXPECT_EQ(note->metadata().needs_input->kind, proto::NeedsInputKind::permission);
    const auto idle = claude("Notification", R"({"notification_type":"idle_prompt","message":"waiting"})");
    EXPECT_FALSE(idle->metadata().needs_input);
    EXPECT_EQ(report(idle).hook.message, "waiting");
    const auto secret = claude("Notification", R"({"notification_type":"elicitation_dialog","message":"password: x"})");
    EXPECT_EQ(secret->metadata().needs_input->summary, "password=•••");
}

TEST(HookParse, SubagentsAndEditedPaths) {
    // An agent_id marks the event as a subagent's. Its cwd and prompt must then not become the
    // workspace and title, while the transcript path still comes through.
    const auto sub = claude("UserPromptSubmit", R"({"agent_id":"a1","session_id":"s","cwd":"/w","prompt":"hi","transcript_path":"/t"})");
    EXPECT_TRUE(report(sub).from_subagent);
    EXPECT_FALSE(sub->metadata().workspace);
    EXPECT_FALSE(sub->metadata().title);
    EXPECT_EQ(sub->metadata().transcript_path, "/t");
    EXPECT_EQ(claude("UserPromptSubmit", R"({"prompt_text":"fix it","prompt":"no"})")->metadata().title, "fix it");
    // An empty prompt gives a title that is present but empty; a prompt that is not a string gives
    // no title.
    EXPECT_EQ(claude("UserPromptSubmit", R"({"prompt":""})")->metadata().title, "");
    EXPECT_FALSE(claude("UserPromptSubmit", R"({"prompt":3})")->metadata().title);

    struct Case {
        std::string payload;
        std::optional<std::string> path;
    };
    // A relative path is joined to cwd, so "src/main.rs" under "/work/app/" gives
    // "/work/app/src/main.rs", and without a cwd it is dropped. A path with ".." is refused rather
    // than resolved. Read edits nothing and yields no path, whereas a subagent's edit does count.
    const std::vector<Case> cases = {
        {R"({"tool_name":"Edit","cwd":"/work/app/","tool_input":{"file_path":"src/main.rs"}})", "/work/app/src/main.rs"},
        {R"({"tool_name":"Edit","cwd":"/work/app","tool_input":{"file_path":"../x.rs"}})", std::nullopt},
        {R"({"tool_name":"Write","tool_input":{"file_path":"/abs/f.txt/"}})", "/abs/f.txt"},
        {R"({"tool_name":"NotebookEdit","cwd":"/w","tool_input":{"notebook_path":"n.ipynb"}})", "/w/n.ipynb"},
        {R"({"tool_name":"Read","cwd":"/w","tool_input":{"file_path":"/w/a"}})", std::nullopt},
        {R"({"tool_name":"Edit","tool_input":{"file_path":"rel"}})", std::nullopt},
        {R"({"agent_id":"a","tool_name":"Edit","cwd":"/w","tool_input":{"file_path":"x"}})", "/w/x"},
    };
    for (const auto& c : cases) EXPECT_EQ(claude("PostToolUse", c.payload)->metadata().edited_path, c.path) << c.payload;
    // The same payload that gave a path above gives none here, because a failed edit changed no
    // file worth reporting.
    EXPECT_FALSE(claude("PostToolUseFailure", cases[0].payload)->metadata().edited_path);
}

TEST(HookParse, CodexNotify) {
    const auto n = parse_codex_notify(*json::parse(
        R"({"type":"agent-turn-complete","thread-id":"th","turn-id":"tu","cwd":"/r/","input-messages":["refactor the parser"]})"));
    ASSERT_TRUE(n);
    ASSERT_TRUE(std::holds_alternative<CodexReport>(n->report));
    EXPECT_EQ(n->metadata().identity.completion, R"(["th","tu"])");
    EXPECT_EQ(n->metadata().agent_session_id, "th");
    EXPECT_EQ(n->metadata().workspace, "/r");
    EXPECT_EQ(n->metadata().title, "refactor the parser");
    EXPECT_TRUE(n->metadata().start);
    // An empty message list costs only the title; a different type or a payload that is not an
    // object refuses the notice.
    EXPECT_FALSE(parse_codex_notify(*json::parse(R"({"type":"agent-turn-complete","input-messages":[]})"))->metadata().title);
    EXPECT_FALSE(parse_codex_notify(*json::parse(R"({"type":"other"})")));
    EXPECT_FALSE(parse_codex_notify(*json::parse(R"([1])")));
}

TEST(HookParse, ActivitySeeds) {
    // One seed is changed step by step, so the order of the blocks matters: each check builds on
    // the fields left by the one before.
    proto::HookActivitySeed seed;
    seed.kind = "claude-hook";
    seed.event = "PermissionRequest";
    seed.agent_session_id = "s";
    seed.native_request_id = "t";
    seed.tool_name = "Bash";
    seed.occurred_at_ms = 1000;
    seed.claude_pending_work = true;
    auto parsed = parse_activity_seed(seed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(report(parsed).pending_work, true);
    EXPECT_EQ(parsed->metadata().identity.request, R"(["s","t"])");
    // The time comes from the seed's own occurred_at_ms, not from a clock value passed in.
    EXPECT_EQ(parsed->metadata().needs_input->occurred_at, proto::DateMillis(1000));
    seed.version = 2;
    EXPECT_FALSE(parse_activity_seed(seed));
    // Put back to 1 so that the missing event is the only reason for the next refusal.
    seed.version = 1;
    seed.event.reset();
    EXPECT_FALSE(parse_activity_seed(seed));
    // The event is still unset here: a codex-notify seed does without one and takes its completion
    // identity from session and turn.
    seed.kind = "codex-notify";
    seed.native_turn_id = "u";
    parsed = parse_activity_seed(seed);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->metadata().identity.completion, R"(["s","u"])");
    seed.kind = "other";
    EXPECT_FALSE(parse_activity_seed(seed));
}

}  // namespace
}  // namespace pemu::engine::hooks
