/*
 * Checks how an agent's JSON block turns a launch argument list and a conversation request into
 * final arguments and a conversation id. Each table row parses its block through the record
 * reader, asks the resulting descriptor for a plan, and compares the whole optional plan, where
 * nullopt means the request cannot be met. A second test covers the parts a plan rests on: id
 * minting, placeholder rendering, the strip list and the older resume block. The tests build their
 * own descriptors, so they can run in any order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/engine/agent/descriptor.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::agent {
namespace {

using Args = std::vector<std::string>;

// Uses EXPECT rather than ASSERT because ASSERT cannot return from a function that yields a value.
// After a failed read the caller carries on with a default descriptor, so a typo in a row's JSON
// shows up as its own failure, with the text, before any failure of the plan comparison.
AgentDescriptor block(const char* json) {
    auto d = record::read_bytes<AgentDescriptor>(json);
    EXPECT_TRUE(d.has_value()) << json;
    return d ? *d : AgentDescriptor{};
}

struct PlanCase {
    const char* name;
    const char* block;
    Args launch;
    ConversationLaunch request;
    // Nullopt means no plan at all. A plan whose second member is empty still has arguments to
    // run, but no conversation id to remember.
    std::optional<ConversationPlan> expected;
};

const ConversationLaunch fresh{ConversationKind::fresh, {}, {}};
// In a fresh request the id is the new one and fills {newId}; in resume and fork requests it names
// an existing conversation and fills {id}.
ConversationLaunch fresh_with(const char* id) { return {ConversationKind::fresh, id, {}}; }
ConversationLaunch resume_with(std::optional<std::string> id) {
    return {ConversationKind::resume, id, {}};
}
// The id here is the conversation to branch from. Expected plans leave their own id empty, because
// the fork is not the conversation that was named.
ConversationLaunch fork_with(std::optional<std::string> id) {
    return {ConversationKind::fork, id, {}};
}

// A plan first strips old conversation arguments from the launch list, then appends the rendered
// ones. With "nonoption", the list --resume --verbose --resume abc --resume "" loses the first
// token alone, since --verbose looks like an option, then the second with abc and the third with
// the empty string. What stays is --verbose, and --session-id n follows it.
TEST(LaunchConversationPlan, Table) {
    // The strip entries cover the value forms side by side: --resume may take a following value
    // with it, while --continue, with no "value" key, and --keep, with "none", drop only
    // themselves. That is why v and w survive in the "none keeps the value" row.
    const char* claude = R"({"conversation":{"freshArgs":["--session-id","{newId}"],
        "resume":{"exactArgs":["--resume","{id}"],"latestArgs":["--continue"]},
        "fork":{"exactArgs":["--resume","{id}","--fork-session"],"latestArgs":["--continue","--fork-session"]},
        "stripArgs":[{"token":"--resume","value":"nonoption"},{"token":"--continue"},{"token":"--keep","value":"none"}]}})";
    // Exact arguments are used when an id is given and the list is not empty, otherwise the latest
    // ones; if neither can be used the plan is nullopt. A placeholder counts only as a whole
    // element, so "--id={newId}" passes through unchanged and needs no id, whereas a lone "{id}"
    // without a value sinks the plan. The older "resume" block is consulted only when there is no
    // conversation block, which is why --resume x is left in place in the row where both exist.
    const std::vector<PlanCase> cases{
        {"session flag stripped with its value",
         R"({"sessionIDFlag":"--session-id"})",
         {"--model", "x", "--session-id", "old"},
         fresh_with("u"),
         ConversationPlan{{"--model", "x", "--session-id", "u"}, "u"}},
        {"session flag last stands alone",
         R"({"sessionIDFlag":"--session-id"})",
         {"--model", "--session-id"},
         fresh,
         ConversationPlan{{"--model"}, {}}},
        {"nonoption keeps an option after it",
         claude,
         {"--resume", "--verbose", "--resume", "abc", "--resume", ""},
         fresh_with("n"),
         ConversationPlan{{"--verbose", "--session-id", "n"}, "n"}},
        {"none keeps the value",
         claude,
         {"--keep", "v", "--continue", "w"},
         fresh_with("n"),
         ConversationPlan{{"v", "w", "--session-id", "n"}, "n"}},
        {"fresh without minted id", claude, {}, fresh, std::nullopt},
        {"resume exact",
         claude,
         {"-m"},
         resume_with("abc"),
         ConversationPlan{{"-m", "--resume", "abc"}, "abc"}},
        {"resume latest", claude, {}, resume_with({}), ConversationPlan{{"--continue"}, {}}},
        {"fork never carries an id",
         claude,
         {},
         fork_with("abc"),
         ConversationPlan{{"--resume", "abc", "--fork-session"}, {}}},
        {"fork latest",
         claude,
         {},
         fork_with({}),
         ConversationPlan{{"--continue", "--fork-session"}, {}}},
        {"exact alone without id",
         R"({"conversation":{"resume":{"exactArgs":["--resume","{id}"]}}})",
         {},
         resume_with({}),
         std::nullopt},
        {"fork with empty exact uses latest",
         R"({"conversation":{"fork":{"latestArgs":["--last"]}}})",
         {},
         fork_with("abc"),
         ConversationPlan{{"--last"}, {}}},
        {"no fork block", R"({"conversation":{}})", {}, fork_with("abc"), std::nullopt},
        {"no resume block", R"({"conversation":{}})", {}, resume_with("abc"), std::nullopt},
        {"empty lists", R"({"conversation":{"resume":{}}})", {}, resume_with("abc"), std::nullopt},
        {"placeholder inside a longer element",
         R"({"conversation":{"freshArgs":["--id={newId}","{sessionDir}"]}})",
         {},
         ConversationLaunch{ConversationKind::fresh, {}, "/s/dir"},
         ConversationPlan{{"--id={newId}", "/s/dir"}, {}}},
        {"session folder missing",
         R"({"conversation":{"freshArgs":["{sessionDir}"]}})",
         {},
         fresh,
         std::nullopt},
        {"{id} without a value",
         R"({"conversation":{"freshArgs":["{id}"]}})",
         {},
         fresh,
         std::nullopt},
        {"{newId} in exactArgs",
         R"({"conversation":{"resume":{"exactArgs":["{newId}"]}}})",
         {},
         resume_with("a"),
         std::nullopt},
        {"older flag style",
         R"({"resume":{"style":"flag","token":"--resume"}})",
         {"--resume", "old", "-x"},
         resume_with("abc"),
         ConversationPlan{{"-x", "--resume", "abc"}, "abc"}},
        {"older flag style without id",
         R"({"resume":{"style":"flag","token":"--resume"}})",
         {"--resume", "-x"},
         resume_with({}),
         ConversationPlan{{"-x", "--resume"}, {}}},
        {"older session flag style",
         R"({"sessionIDFlag":"--session","resume":{"style":"sessionIDFlag","token":"-r"}})",
         {"-r", "v", "--session", "s"},
         resume_with("abc"),
         ConversationPlan{{"--session", "abc"}, "abc"}},
        {"older session flag style without id",
         R"({"sessionIDFlag":"--session","resume":{"style":"sessionIDFlag","token":"-r"}})",
         {},
         resume_with({}),
         std::nullopt},
        {"older block without token",
         R"({"resume":{"style":"flag"}})",
         {},
         resume_with("abc"),
         std::nullopt},
        {"older block of another style",
         R"({"resume":{"style":"other","token":"-r"}})",
         {},
         resume_with("a"),
         std::nullopt},
        {"older block never forks",
         R"({"resume":{"style":"flag","token":"-r"}})",
         {},
         fork_with("a"),
         std::nullopt},
        {"conversation block wins over the older one",
         R"({"resume":{"style":"flag","token":"--resume"},"conversation":{"resume":{"latestArgs":["-c"]}}})",
         {"--resume", "x"},
         resume_with("abc"),
         ConversationPlan{{"--resume", "x", "-c"}, "abc"}},
        {"fresh without a conversation block", R"({})", {"a"}, fresh, ConversationPlan{{"a"}, {}}},
    };
    for (const auto& c : cases) {
        // The row name is the only link back to the table when a comparison fails, so names should
        // stay distinct.
        EXPECT_EQ(block(c.block).conversation_plan(c.launch, c.request), c.expected) << c.name;
    }
}

TEST(LaunchConversationPlan, MintsAndHelpers) {
    EXPECT_TRUE(block(R"({"sessionIDFlag":"--s"})").mints_conversation_id());
    EXPECT_TRUE(block(R"({"conversation":{"freshArgs":["--session-id","{newId}"]}})")
                    .mints_conversation_id());
    // The placeholder is glued to the flag here, and rendering would leave it as literal text, so
    // no new id would reach the agent.
    EXPECT_FALSE(block(R"({"conversation":{"freshArgs":["--session-id={newId}"]}})")
                     .mints_conversation_id());
    EXPECT_FALSE(block(R"({})").mints_conversation_id());

    // Matching is case-sensitive, so {ID} stays as it is. The byte ff is not valid UTF-8 and comes
    // out as the replacement character, ef bf bd.
    EXPECT_EQ(
        render_tokens({"{id}", "{newId}", "{sessionDir}", "{ID}"}, "a", "b", std::string("/d\xff")),
        (Args{"a", "b", "/d\xef\xbf\xbd", "{ID}"}));
    // One placeholder without a value fails the whole list, even though "x" could be rendered; a
    // partial argument list is not returned.
    EXPECT_EQ(render_tokens({"x", "{newId}"}, "a", {}, {}), std::nullopt);

    // Entries may be written as a pair or as an object, and an object without "value" reads as
    // none.
    const auto d = block(R"({"conversation":{"stripArgs":[["-a","any"],{"token":"-b"}]}})");
    EXPECT_EQ(d.strip_conversation_args(), (std::vector<std::pair<std::string, StripValue>>{
                                               {"-a", StripValue::any}, {"-b", StripValue::none}}));
    EXPECT_EQ(block(R"({"resume":{"style":"flag","token":"-r"}})").legacy_resume_args("i"),
              (Args{"-r", "i"}));
    // The block picks the sessionIDFlag style but has no sessionIDFlag key, and the answer is
    // nullopt instead of a fallback to -r.
    EXPECT_EQ(block(R"({"resume":{"style":"sessionIDFlag","token":"-r"}})").legacy_resume_args("i"),
              std::nullopt);
}

}  // namespace
}  // namespace pemu::engine::agent
