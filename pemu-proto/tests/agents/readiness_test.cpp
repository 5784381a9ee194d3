// The agent readiness records: defaults an item and a descriptor take when
// keys are absent, the typed keystroke and setup members, and the extra keys
// a descriptor carries through unchanged.

#include "pemu/proto/agents/readiness.hpp"

#include <gtest/gtest.h>

#include "../record_table.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"

namespace pemu::proto {
namespace readiness_test {
namespace {

using table::row;

// Each row gives a name, an input and either the text expected on writing back or an error. Error
// rows add the same message without its line and column, for when there is no text position to
// report.
TEST(AgentReadiness, ItemReaderTable) {
    // Absent quick-create reads as true, and null is refused rather than taken as absent. In the
    // positional form the third slot must be there, if just as null: two values fail with length
    // 2, while three pass and the remaining eight slots take their defaults. A path source may be
    // a plain name or a one-key map with a null value, and both are written back as the plain
    // name.
    const table::Case cases[] = {
        row<AgentReadinessItem>("absent quick-create reads true", R"({"kind":"codex","binary":"codex"})",
                                R"({"kind":"codex","binary":"codex","show_in_quick_create":true})"),
        row<AgentReadinessItem>("false stays false",
                                R"({"kind":"codex","binary":"codex","show_in_quick_create":false})",
                                R"({"kind":"codex","binary":"codex","show_in_quick_create":false})"),
        row<AgentReadinessItem>("null quick-create is refused",
                                R"({"kind":"codex","binary":"codex","show_in_quick_create":null})",
                                "error: invalid type: null, expected a boolean at line 1 column 60",
                                "error: invalid type: null, expected a boolean"),
        row<AgentReadinessItem>("binary is required", R"({"kind":"codex"})",
                                "error: missing field `binary` at line 1 column 16",
                                "error: missing field `binary`"),
        row<AgentReadinessItem>("kind is required", R"({"binary":"codex"})",
                                "error: missing field `kind` at line 1 column 18",
                                "error: missing field `kind`"),
        row<AgentReadinessItem>("three slots are enough", R"(["claude-code","claude",null])",
                                R"({"kind":"claude-code","binary":"claude","show_in_quick_create":true})"),
        row<AgentReadinessItem>("path source by name",
                                R"({"kind":"codex","binary":"codex","path_source":"manual"})",
                                R"({"kind":"codex","binary":"codex","path_source":"manual","show_in_quick_create":true})"),
        row<AgentReadinessItem>("path source keyed",
                                R"({"kind":"codex","binary":"codex","path_source":{"system-path":null}})",
                                R"({"kind":"codex","binary":"codex","path_source":"system-path","show_in_quick_create":true})"),
        row<AgentReadinessItem>("unknown path source",
                                R"({"kind":"codex","binary":"codex","path_source":"guessed"})",
                                "error: unknown variant `guessed`, expected `system-path` or `manual` at "
                                "line 1 column 56",
                                "error: unknown variant `guessed`, expected `system-path` or `manual`"),
        row<AgentReadinessItem>("two slots are not", R"(["claude-code","claude"])",
                                "error: invalid length 2, expected struct AgentReadinessItem with 11 "
                                "elements at line 1 column 24",
                                "error: invalid length 2, expected struct AgentReadinessItem with 11 "
                                "elements"),
    };
    table::run(cases);
}

// Unlike an item, a descriptor has no positional form, though the keystroke and setup records
// inside it do.
TEST(AgentReadiness, DescriptorReaderTable) {
    // Unknown keys are kept on the descriptor itself but dropped inside setup: spawnArgs and
    // binary survive, other does not. The kept keys follow the typed members in key order, so
    // binary comes out before spawnArgs though it was read after it. A keystroke may be an object
    // or a pair, and both are written as an object. Null approve, deny and setup leave no key,
    // whereas an empty setup array is a record with nothing set and is written as an empty object.
    const table::Case cases[] = {
        row<AgentDescriptor>("absent labels write as empty and false", R"({"id":"x","displayName":"X"})",
                             R"({"id":"x","displayName":"X","shortLabel":"","glyph":"","firstClass":false})"),
        row<AgentDescriptor>(
            "typed keystrokes and setup, extra keys kept",
            R"({"id":"x","displayName":"X","approve":{"text":"y","submit":true},"deny":["n",false],)"
            R"("setup":{"url":"https://example.invalid","other":1},"spawnArgs":["--a"],"binary":"x"})",
            R"({"id":"x","displayName":"X","shortLabel":"","glyph":"","firstClass":false,)"
            R"("approve":{"text":"y","submit":true},"deny":{"text":"n","submit":false},)"
            R"("setup":{"url":"https://example.invalid"},"binary":"x","spawnArgs":["--a"]})"),
        row<AgentDescriptor>("null members read as absent",
                             R"({"id":"x","displayName":"X","approve":null,"deny":null,"setup":null,"glyph":"*"})",
                             R"({"id":"x","displayName":"X","shortLabel":"","glyph":"*","firstClass":false})"),
        row<AgentDescriptor>("a keystroke needs both slots",
                             R"({"id":"x","displayName":"X","approve":["y"]})",
                             "error: invalid length 1, expected struct AgentKeystroke with 2 elements at "
                             "line 1 column 43",
                             "error: invalid length 1, expected struct AgentKeystroke with 2 elements"),
        row<AgentDescriptor>("a keystroke's submit is typed",
                             R"({"id":"x","displayName":"X","deny":{"text":"n","submit":"no"}})",
                             "error: invalid type: string \"no\", expected a boolean at line 1 column 60",
                             "error: invalid type: string \"no\", expected a boolean"),
        row<AgentDescriptor>("an empty setup array has no hints",
                             R"({"id":"x","displayName":"X","setup":[]})",
                             R"({"id":"x","displayName":"X","shortLabel":"","glyph":"","firstClass":false,"setup":{}})"),
        row<AgentDescriptor>("null labels are refused", R"({"id":"x","displayName":"X","glyph":null})",
                             "error: invalid type: null, expected a string at line 1 column 40",
                             "error: invalid type: null, expected a string"),
        row<AgentDescriptor>("an array is not a descriptor", R"(["x","X"])",
                             "error: invalid type: sequence, expected struct AgentDescriptor at line 1 "
                             "column 0",
                             "error: invalid type: sequence, expected struct AgentDescriptor"),
    };
    table::run(cases);
}

TEST(AgentReadiness, DescriptorRoundTripsWithEveryMember) {
    AgentDescriptor d;
    d.id = "claude-code";
    d.display_name = "Claude Code";
    d.short_label = "claude";
    d.aliases = {"cc"};
    // The glyph is outside ASCII, so the trip also covers multi-byte UTF-8 text.
    d.glyph = "✻";
    d.first_class = true;
    d.approve = AgentKeystroke{"1", false};
    // The escape character is a control code that JSON text may not hold raw, so the writer has to
    // escape it and the reader has to turn it back.
    d.deny = AgentKeystroke{"\x1b", false};
    // One setup member is left unset so that a gap between set members is covered as well.
    d.setup = AgentSetup{"https://example.invalid", "npm i", std::nullopt, "npm i -g x", "node"};
    // Keys with no typed member live in extra as JSON values; here spawnArgs holds an array of one
    // string.
    d.extra.insert_or_assign("spawnArgs", json::Value(json::Array{json::Value("--x")}));
    table::expect_round_trip(d);
    AgentReadinessItem item;
    item.kind = "claude-code";
    item.binary = "claude";
    // False is the telling value here: an absent key reads as true, so with true a writer that
    // dropped the key would go unnoticed.
    item.show_in_quick_create = false;
    // Nesting the descriptor in an item shows that its extra keys also survive one level down.
    item.descriptor = d;
    table::expect_round_trip(item);
}

// The configure schema says what an absent launchArgs and a null path mean.
TEST(AgentReadiness, ConfigureSchemaDescribesAbsentAndNull) {
    // The schema is taken from the method catalog by name, so this checks what the catalog holds
    // for agent.configure. The pointer assertions stop the test before a null result is followed.
    const api_catalog::ApiMethod* method = api_catalog::find("agent.configure");
    ASSERT_NE(method, nullptr);
    const json::Value& schema = method->params;
    const json::Value* description = schema.find("description");
    ASSERT_NE(description, nullptr) << json::to_text(schema);
    EXPECT_EQ(description->as_string(),
              "Replaces one target/agent row atomically. `executablePath = null` means\n"
              "\"use PATH again\"; quick-create may only be enabled when the resulting\n"
              "executable resolves.");
    // A schema without properties gives null here too, so the next assertion fails and prints the
    // schema instead of the lookup following a null pointer.
    const json::Value* args = schema.find("properties") ? schema.find("properties")->find("launchArgs") : nullptr;
    ASSERT_NE(args, nullptr) << json::to_text(schema);
    ASSERT_NE(args->find("description"), nullptr) << json::to_text(*args);
    EXPECT_EQ(args->find("description")->as_string(),
              "Extra arguments for every launch of this Agent on this target, e.g.\n"
              "`--dangerously-skip-permissions`. Absent keeps the stored arguments,\n"
              "so clients that only edit the path never clear them; an empty list\n"
              "clears them.");
    // Neither launchArgs nor executablePath is required: leaving launchArgs out has its own
    // meaning, to keep the stored arguments, which differs from sending an empty list.
    EXPECT_EQ(json::to_text(*schema.find("required")), R"(["kind","showInQuickCreate"])");
}

}  // namespace
}  // namespace readiness_test
}  // namespace pemu::proto
