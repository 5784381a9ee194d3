// Agent kinds: the keyed writer, the lenient reader, equality, the schema and
// the table of outside agent programs.

#include "pemu/proto/session/agent_kind.hpp"

#include <gtest/gtest.h>

#include "record_table.hpp"

namespace pemu::proto {
namespace agent_kind_test {
namespace {

using table::row;

// Sends JSON texts through the AgentKind reader and writer and compares what comes back. An outer
// shape that is neither a string nor a one-key object fails, while a damaged payload inside a
// valid shape becomes the unknown agent or an empty command. The second test compares kinds that
// were read from different spellings and checks the text, count and value writers. The last two
// tests pin the exact schema text and the lookup from a program name to a display name.
TEST(AgentKindRecords, FromEachSource) {
    // Spelling decides the result. Bare claude-code gives the claudeCode case, but bare claudeCode
    // is taken as a plain id and lands under agent; as an object key, both give the claudeCode
    // case. Of the positional payloads tried, only the two-element one yields its id:
    // ["aider",null] gives aider, while one or three elements give unknown. A case name that is
    // not known, such as aider, becomes the id and its payload is dropped.
    const table::Case cases[] = {
        row<AgentKind>("bare case name stays the id", R"("claudeCode")",
                       R"({"agent":{"id":"claudeCode"}})"),
        row<AgentKind>("bare manifest id", R"("claude-code")", R"({"claudeCode":{}})"),
        row<AgentKind>("keyed well-known case", R"({"codex":{}})", R"({"codex":{}})"),
        row<AgentKind>("payload of a well-known case ignored", R"({"claudeCode":{"id":"x"}})",
                       R"({"claudeCode":{}})"),
        row<AgentKind>("manifest id as a case name", R"({"claude-code":{}})",
                       R"({"claudeCode":{}})"),
        row<AgentKind>("agent with an id", R"({"agent":{"id":"aider","command":"x"}})",
                       R"({"agent":{"id":"aider"}})"),
        row<AgentKind>("agent with an empty payload", R"({"agent":{}})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("agent with a null payload", R"({"agent":null})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("agent with a number payload", R"({"agent":5})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("agent with a null id", R"({"agent":{"id":null}})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("agent with a number id", R"({"agent":{"id":5}})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("one-element positional payload", R"({"agent":["aider"]})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("two-element positional payload", R"({"agent":["aider",null]})",
                       R"({"agent":{"id":"aider"}})"),
        row<AgentKind>("three-element positional payload", R"({"agent":["aider",null,1]})",
                       R"({"agent":{"id":"unknown"}})"),
        row<AgentKind>("generic with a command", R"({"generic":{"command":"make run","id":"y"}})",
                       R"({"generic":{"command":"make run"}})"),
        row<AgentKind>("generic without a command", R"({"generic":{}})",
                       R"({"generic":{"command":""}})"),
        row<AgentKind>("generic with a number command", R"({"generic":{"command":5}})",
                       R"({"generic":{"command":""}})"),
        row<AgentKind>("bare generic", R"("generic")", R"({"generic":{"command":""}})"),
        row<AgentKind>("any other case name", R"({"aider":[1,2,3]})",
                       R"({"agent":{"id":"aider"}})"),
        row<AgentKind>("empty id", R"("")", R"({"agent":{"id":""}})"),
        row<AgentKind>("null", "null",
                       "error: Swift enum must be a keyed JSON object"),
        row<AgentKind>("number", "5",
                       "error: Swift enum must be a keyed JSON object"),
        row<AgentKind>("array", "[]",
                       "error: Swift enum must be a keyed JSON object"),
        row<AgentKind>("empty object", "{}",
                       "error: Swift enum object must contain exactly one case"),
        row<AgentKind>("two cases", R"({"codex":{},"shell":{}})",
                       "error: Swift enum object must contain exactly one case"),
    };
    table::run(cases);
}

TEST(AgentKindRecords, EqualityAndTheKeyedWriter) {
    // An ASSERT macro returns void and so cannot be used in a lambda that returns a value. With
    // EXPECT a failed read is reported along with its text, and the default kind stands in so that
    // the later comparisons still run.
    auto read = [](std::string_view text) {
        auto kind = record::read_bytes<AgentKind>(text);
        EXPECT_TRUE(kind.has_value()) << text;
        return kind.value_or(AgentKind{});
    };
    EXPECT_EQ(read(R"("codex")"), read(R"({"codex":{}})"));
    EXPECT_EQ(read(R"("claude-code")"), read(R"({"claudeCode":{}})"));
    // Both forms of a generic kind read as one value, so a record that names
    // it either way survives a write and a read unchanged.
    EXPECT_EQ(read(R"("generic")"), read(R"({"generic":{}})"));
    EXPECT_EQ(read(record::write_text(read(R"("generic")"))), read(R"("generic")"));

    // A generic kind without a command is written with an empty one, which
    // reads back as a different kind.
    const AgentKind generic("generic");
    EXPECT_EQ(record::write_text(generic), R"({"generic":{"command":""}})");
    EXPECT_NE(read(record::write_text(generic)), generic);
    EXPECT_EQ(read(record::write_text(generic)), AgentKind("generic", ""));
    // Equality tells an absent command from an empty one. The round trip of the bare spelling
    // above holds only because the reader gives that spelling an empty command, not an absent one.
    EXPECT_NE(AgentKind("generic", ""), AgentKind("generic"));

    // Only the generic kind writes its command.
    EXPECT_EQ(record::write_text(AgentKind("codex", "x")), R"({"codex":{}})");
    EXPECT_EQ(record::write_text(AgentKind("generic", "a\"b")),
              R"({"generic":{"command":"a\"b"}})");
    // The count must include the escaping. The command a"b has three characters but takes six
    // bytes as a quoted JSON string, which makes the whole text 30 bytes; a count taken from the
    // raw command would come out short.
    EXPECT_EQ(record::write_count(AgentKind("generic", "a\"b")),
              record::write_text(AgentKind("generic", "a\"b")).size());
    // An id without a case of its own is written under the agent key, here through the value
    // writer instead of the text writer.
    EXPECT_EQ(json::to_text(record::write_value(AgentKind("aider"))),
              R"({"agent":{"id":"aider"}})");
    // This is the same kind the reader falls back to when an agent payload has no usable id.
    EXPECT_EQ(AgentKind::unknown(), AgentKind("unknown"));
}

TEST(AgentKindRecords, Schema) {
    // The comparison is on the whole text, so a change in key order or in the description fails it
    // too. The schema asks for at least one character in the string form, while the reader accepts
    // an empty id.
    EXPECT_EQ(
        json::to_text(agent_kind_schema()),
        R"({"anyOf":[{"minLength":1,"type":"string"},{"type":"object"}],)"
        R"("description":"An Agent's manifest id (\"claude-code\", \"codex\", \"shell\", ...), or the keyed form a session record carries."})");
}

// The lookup matches the whole string exactly. A capital letter, a space on either side or a
// leading folder gives no name, so a caller has to reduce a command line to the bare program name
// first.
TEST(AgentKindRecords, RecognizedAgentNames) {
    struct Row {
        std::string_view command;
        std::optional<std::string_view> name;
    };
    const Row rows[] = {
        {"abacusai", "Abacus.AI"},
        {"auggie", "Auggie"},
        {"codebuddy", "CodeBuddy"},
        {"codebuff", "Codebuff"},
        {"coderabbit", "CodeRabbit"},
        {"command-code", "Command Code"},
        {"crush", "Crush"},
        {"goose", "Goose"},
        {"junie", "Junie"},
        {"mcode", "MCode"},
        {"muse", "Muse Code"},
        {"openclaw", "OpenClaw"},
        {"openhands", "OpenHands"},
        {"qwen", "Qwen Code"},
        {"traecli", "TRAE CLI"},
        {"vibe", "Mistral Vibe"},
        {"warp", "Warp"},
        {"Qwen", std::nullopt},
        {" qwen", std::nullopt},
        {"/usr/bin/qwen", std::nullopt},
        {"qwen ", std::nullopt},
        {"", std::nullopt},
        {"claude-code", std::nullopt},
    };
    // The command is added to the message because the loop shares one expectation, and the failing
    // row could not be told from the source position alone.
    for (const Row& r : rows) {
        EXPECT_EQ(recognized_agent_name(r.command), r.name) << r.command;
    }
}

}  // namespace
}  // namespace agent_kind_test
}  // namespace pemu::proto
