/*
 * Pins down the text rules behind the hook parser: building identities, checking workspace paths,
 * and cutting short summaries, titles and questions out of free text. Most tests walk a table of
 * inputs and expected outputs, and print the input or output on a mismatch. Across the helpers an
 * empty optional means "nothing usable", and secrets are masked before text is returned.
 */
#include "pemu/engine/hooks/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/json/json.hpp"

namespace pemu::engine::hooks {
namespace {

// The text must be valid JSON, since the result is dereferenced unchecked.
json::Value parse(std::string_view text) { return *json::parse(text); }

TEST(HookText, ScopedIdentity) {
    // The quote inside the id stays escaped, so the identity is itself valid JSON and two
    // different pairs cannot run together into one text.
    EXPECT_EQ(scoped_identity(parse(R"({"session_id":"s","tool_use_id":"t\"1"})"), "session_id", "tool_use_id"),
              R"(["s","t\"1"])");
    // The two parts are not treated alike: an empty id is refused, an empty scope is accepted as
    // long as it is a string.
    EXPECT_FALSE(scoped_identity(parse(R"({"session_id":"s","tool_use_id":""})"), "session_id", "tool_use_id"));
    EXPECT_EQ(scoped_identity(parse(R"({"session_id":"","tool_use_id":"t"})"), "session_id", "tool_use_id"),
              R"(["","t"])");
    const std::string long_scope(257, 'a');
    EXPECT_FALSE(scoped_identity(parse(R"({"session_id":")" + long_scope + R"(","tool_use_id":"t"})"),
                                 "session_id", "tool_use_id"));
    EXPECT_FALSE(scoped_identity(parse(R"({"tool_use_id":"t"})"), "session_id", "tool_use_id"));
    EXPECT_FALSE(scoped_identity(parse(R"({"session_id":1,"tool_use_id":"t"})"), "session_id", "tool_use_id"));
}

TEST(HookText, WorkspacePath) {
    struct Case {
        std::string in;
        std::optional<std::string> out;
    };
    // Only trailing slashes are trimmed, down to "/" at the least, and a double slash inside
    // stays. Paths with "." or ".." parts are refused, not resolved. The explicit length 4 keeps
    // the NUL and the "b" in the string; without it the input would be just "/a".
    const std::vector<Case> cases = {
        {"/a/b/", "/a/b"}, {"///", "/"}, {"/a/./b", std::nullopt}, {"relative/x", std::nullopt},
        {"/a/../b", std::nullopt}, {"", std::nullopt}, {"/a//b", "/a//b"},
        {"/" + std::string(4096, 'x'), std::nullopt}, {std::string("/a\0b", 4), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(workspace_path(c.in), c.out) << c.in;
}

TEST(HookText, NeedsInputKind) {
    EXPECT_EQ(needs_input_kind("permission_prompt"), proto::NeedsInputKind::permission);
    EXPECT_EQ(needs_input_kind("elicitation_dialog"), proto::NeedsInputKind::question);
    EXPECT_EQ(needs_input_kind("agent_needs_input"), proto::NeedsInputKind::question);
    EXPECT_FALSE(needs_input_kind("idle_prompt"));
    EXPECT_FALSE(needs_input_kind(std::nullopt));
}

TEST(HookText, ToolSummary) {
    const std::string long_command(300, 'x');
    // 300 characters are cut to 120 with no ellipsis added.
    auto s = tool_summary(parse(R"({"tool_name":"Bash","tool_input":{"command":")" + long_command + R"("}})"));
    EXPECT_EQ(s.tool_name, "Bash");
    EXPECT_EQ(s.summary, std::string(120, 'x'));
    // The path wins over the pattern. In the WebSearch case below, a url that is not a string is
    // passed over and the query is used.
    EXPECT_EQ(tool_summary(parse(R"({"tool_name":"Grep","tool_input":{"pattern":"foo","path":"/src"}})")).summary, "/src");
    EXPECT_FALSE(tool_summary(parse(R"({"tool_name":"Bash","tool_input":{"cmd":"ls"}})")).summary);
    EXPECT_EQ(tool_summary(parse(R"({"tool_name":"WebSearch","tool_input":{"url":1,"query":"q"}})")).summary, "q");
    EXPECT_FALSE(tool_summary(parse(R"({"tool_name":"Bash","tool_input":"ls"})")).summary);
    // The mask runs up to the next blank, so the semicolon goes with the value.
    EXPECT_EQ(tool_summary(parse(R"({"tool_name":"Bash","tool_input":{"command":"export TOKEN=abc; ls"}})")).summary,
              "export TOKEN=••• ls");
    // Without a tool name a string member of the input is taken, here "2"; the number is skipped.
    EXPECT_EQ(tool_summary(parse(R"({"tool_input":{"b":"2","a":3}})")).summary, "2");
}

TEST(HookText, PermissionSummary) {
    struct Case {
        std::optional<std::string> tool, summary;
        std::string out;
    };
    // An edited path is shortened to its last two parts. An mcp__server__tool name becomes
    // server:tool and drops the summary, so "ignored" must not show up.
    const std::vector<Case> cases = {
        {std::nullopt, "x", "needs permission: x"},
        {std::nullopt, std::nullopt, "needs permission"},
        {"Bash", std::nullopt, "wants to run `a command`"},
        {"Bash", "ls", "wants to run `ls`"},
        {"Edit", "/Users/me/proj/src/main.rs", "wants to edit src/main.rs"},
        {"Write", std::nullopt, "wants to edit a file"},
        {"WebFetch", std::nullopt, "wants to fetch a URL"},
        {"mcp__github__create_issue", "ignored", "wants to use github:create_issue"},
        {"Grep", "foo", "wants to use Grep: foo"},
        {"Grep", std::nullopt, "wants to use Grep"},
    };
    for (const auto& c : cases) EXPECT_EQ(permission_summary(c.tool, c.summary), c.out) << c.out;
}

TEST(HookText, TitleFromPrompt) {
    struct Case {
        std::string prompt, title;
    };
    // Leading image paths are removed, quoted ones with blanks included, but "/help" is no image
    // and stays. When a line has nothing left, the next one with text is used. The result is cut
    // at 60 characters.
    const std::vector<Case> cases = {
        {"'/Users/me/Desktop/shot one.png' fix the layout", "fix the layout"},
        {"/help me", "/help me"},
        {"\n   \n\t\n", ""},
        {"", ""},
        {"/tmp/a.png /tmp/b.png\n  second line here  ", "second line here"},
        {"~/pics/x.png compare", "compare"},
        {"set password: hunter2 now", "set password=••• now"},
        {std::string(100, 'a'), std::string(60, 'a')},
        {"fix the bug\r\nmore", "fix the bug"},
    };
    for (const auto& c : cases) EXPECT_EQ(title_from_prompt(c.prompt), c.title) << c.prompt;
}

TEST(HookText, StopQuestion) {
    struct Case {
        std::string message;
        std::optional<std::string> question;
    };
    const std::vector<Case> cases = {
        {"Done.\n\nI updated the file. Should I also run the tests?", "Should I also run the tests?"},
        {"Here:\n```\nShould I?\n```", std::nullopt},
        {"```\nunterminated? fence", std::nullopt},
        {"**Proceed?**", "Proceed?"},
        {"Is it 2.0?", "Is it 2.0?"},
        {"All done.", std::nullopt},
        {"Want me to continue?\nThanks.", "Want me to continue?"},
        {"- **Deploy now?**", "Deploy now?"},
        {"Ok. ??", std::nullopt},
        {"続けますか？", "続けますか？"},
        {"Use token=abc? ", "Use token=•••"},
        {"Q: " + std::string(200, 'x') + "?", std::string(160, 'x') + "…"},
    };
    for (const auto& c : cases) EXPECT_EQ(stop_question(c.message), c.question) << c.message;
}

}  // namespace
}  // namespace pemu::engine::hooks
