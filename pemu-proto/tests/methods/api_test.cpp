/*
 * Pins the compact text and the JSON records through which clients learn what the API offers. A
 * schema is first reduced to a one-line argument signature; the text listing then places such
 * signatures on its method and action lines, and the tests check its layout down to byte counts.
 * The remaining tests fix which keys the records write, which they demand when read, and what an
 * absent or null key turns into. Expected texts are exact, so changing wording or layout means
 * changing the numbers here too.
 */
#include "pemu/proto/methods/api.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace {

json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Names come from properties, and required only decides which lack the question mark. With b, a, c
// and required c, b the result is "b, c, a?", so the order inside required has no effect. An entry
// of required that isn't a property, or isn't a string, is skipped, and a required that isn't an
// array leaves everything optional. A $ref is not followed, and a schema without an object of
// properties gives an empty signature.
TEST(ApiSignature, RequiredFirstThenOptionalEachInByteOrder) {
    struct Case {
        const char* schema;
        const char* want;
    };
    const Case cases[] = {
        {R"({"properties":{"b":{},"a":{},"c":{}},"required":["c","b"]})", "b, c, a?"},
        {R"({"properties":{"b":{},"a":{},"c":{}}})", "a?, b?, c?"},
        {R"({"properties":{"a":{}},"required":["a","ghost",7]})", "a"},
        {R"({"properties":{"a":{}},"required":"a"})", "a?"},
        {R"({"properties":{}})", ""},
        {R"({"properties":[1]})", ""},
        {R"({"type":"object"})", ""},
        {R"({"$ref":"#/$defs/X","$defs":{"X":{"properties":{"a":{}}}}})", ""},
        {R"("not a schema")", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(api::signature(parse(c.schema)), c.want) << c.schema;
}

// Takes the argument schema as JSON text so that cases stay readable inline.
AppActionSpec action(std::string name, std::string title, std::string description, ActionRisk risk,
                     std::string_view args) {
    AppActionSpec a;
    a.name = std::move(name);
    a.title = std::move(title);
    a.description = std::move(description);
    a.risk = risk;
    a.args = parse(args);
    return a;
}

// Expects text whose last line ends in a newline, and that newline adds no entry: "a\n\nb\n" gives
// "a", "" and "b". Blank lines are kept because the tests address lines by index.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        out.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

TEST(ApiLlmsText, CatalogTextWithoutAnApp) {
    // The catalog is passed with no actions and no app connected, so the closing section falls
    // back to its notice.
    const std::string text = api::llms_text(api_catalog::methods(), {}, false);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
    const auto lines = lines_of(text);
    // Five lines come before the methods (title, blank, introduction, blank, heading), then one
    // per method, then a blank line, the actions header and the notice. ASSERT guards the indexing
    // below.
    ASSERT_EQ(lines.size(), 5 + method_count + 3);
    EXPECT_EQ(lines[0], "# Pemu Engine API");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2].size(), 260U);
    EXPECT_TRUE(lines[2].starts_with("Newline-delimited JSON over the Engine's Unix socket: send {\"id\":N,"));
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "## Methods (name(required; optional?) -> result: summary)");
    // The part up to and including the methods heading takes 339 bytes. The lines before it, with
    // their newlines, are 18 + 1 + 261 + 1 = 281, and the 57-byte heading with its newline adds
    // 58.
    EXPECT_EQ(text.find("## Methods"), 339U - lines[4].size() - 1);
    EXPECT_EQ(lines[5], "- workspace.snapshot() -> WorkspaceSnapshot: Workspaces, their tabs and each tab's split layout.");
    // Methods occupy indexes 5 to 4 + method_count, so this is the last but one and the next check
    // is the last. A method appended to the catalog moves both.
    EXPECT_EQ(lines[4 + method_count - 1],
              "- api.describe(name) -> ApiDescribeResult: One method's or action's schema and example.");
    EXPECT_EQ(lines[4 + method_count], "- api.llms() -> ApiTextResult: The whole API as compact text for an Agent.");
    EXPECT_EQ(lines[5 + method_count], "");
    const std::string header = lines[6 + method_count] + "\n";
    // The extra 1 counts the blank line before the header, so the header line itself is 98 bytes.
    EXPECT_EQ(header.size() + 1, 100U);
    EXPECT_TRUE(header.starts_with("## App actions (run with app.perform"));
    EXPECT_EQ(lines[7 + method_count], "No Pemu app is connected, so no actions can run now.");
}

// Actions keep the order they were given in, not name order. One without a description shows its
// title instead, and the risk is marked only on the destructive action, not on the safe one.
TEST(ApiLlmsText, ActionLinesFollowTheHeaderWhenAnAppIsConnected) {
    const std::vector<AppActionSpec> actions = {
        action("split-pane-right", "Split Right", "Split the focused pane.", ActionRisk::safe,
               R"({"type":"object","properties":{"ratio":{"type":"number"}}})"),
        action("close-session", "Close Session", "", ActionRisk::destructive,
               R"({"properties":{"session_id":{"type":"string"}},"required":["session_id"]})"),
    };
    const std::string with = api::llms_text({}, actions, true);
    EXPECT_TRUE(with.ends_with("`pemutal do NAME key=value`)\n"
                               "- split-pane-right(ratio?): Split the focused pane.\n"
                               "- close-session(session_id): Close Session [destructive]\n"))
        << with;
    EXPECT_EQ(with.find("No Pemu app"), std::string::npos);
    // Connected with nothing published: the text ends with the header.
    EXPECT_TRUE(api::llms_text({}, {}, true).ends_with("`pemutal do NAME key=value`)\n"));
}

// Unset optionals and an action's empty description are dropped, while the list result still
// writes its empty array and false flag. Keys come out in byte order here because the record
// passes through a JSON value before it becomes text.
TEST(ApiRecords, DescribeResultLeavesOutWhatIsAbsent) {
    EXPECT_EQ(json::to_text(record::write_value(ApiDescribeResult{})), "{}");
    ApiDescribeResult with_action;
    with_action.action = action("zoom", "Zoom", "", ActionRisk::safe, "{}");
    EXPECT_EQ(json::to_text(record::write_value(with_action)),
              R"({"action":{"args":{},"name":"zoom","risk":"safe","title":"Zoom"}})");
    // The list answer's keys as clients read them.
    ApiListResult list;
    list.methods.push_back({"hello", "h"});
    EXPECT_EQ(json::to_text(record::write_value(list)),
              R"({"actions":[],"appConnected":false,"methods":[{"name":"hello","summary":"h"}]})");
    // appConnected has no default when reading, although a fresh record holds false: a reply
    // without it is refused.
    auto missing = record::read_value<ApiListResult>(parse(R"({"methods":[],"actions":[]})"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "missing field `appConnected`");
}

// A wrong field type and a wrong outer shape give different errors: a number for the name
// complains about the string, a bare string names the whole record.
TEST(ApiRecords, DescribeParamsReadOnlyAName) {
    EXPECT_EQ(record::read_value<ApiDescribeParams>(parse(R"({"name":"hello"})"))->name, "hello");
    auto wrong = record::read_value<ApiDescribeParams>(parse(R"({"name":5})"));
    ASSERT_FALSE(wrong.has_value());
    EXPECT_NE(wrong.error().message.find("expected a string"), std::string::npos) << wrong.error().message;
    auto not_object = record::read_value<ApiDescribeParams>(parse(R"("hello")"));
    ASSERT_FALSE(not_object.has_value());
    EXPECT_NE(not_object.error().message.find("struct ApiDescribeParams"), std::string::npos)
        << not_object.error().message;
}

// Leaving a key out and sending null are different things. A missing description reads as empty
// and a missing risk as safe, but a null description, an unknown risk word or a null build is
// refused.
TEST(AppActionRecords, ReadingRules) {
    auto spec = record::read_value<AppActionSpec>(parse(R"({"name":"n","title":"t","args":{}})"));
    ASSERT_TRUE(spec.has_value());
    EXPECT_EQ(spec->risk, ActionRisk::safe);
    EXPECT_EQ(spec->description, "");
    EXPECT_FALSE(record::read_value<AppActionSpec>(parse(R"({"name":"n","title":"t","args":{},"description":null})"))
                     .has_value());
    EXPECT_FALSE(record::read_value<AppActionSpec>(parse(R"({"name":"n","title":"t","args":{},"risk":"risky"})"))
                     .has_value());
    EXPECT_FALSE(record::read_value<AppActionsPublishParams>(parse(R"({"build":null,"actions":[]})")).has_value());
    auto perform = record::read_value<AppPerformParams>(parse(R"({"action":"zoom"})"));
    ASSERT_TRUE(perform.has_value());
    // Missing args become an empty object rather than null, so code that performs an action can
    // treat them as an object.
    EXPECT_EQ(perform->args, json::Value(json::Object{}));
    auto reply = record::read_value<AppReplyParams>(parse(R"({"requestId":3,"result":null})"));
    ASSERT_TRUE(reply.has_value());
    // The optional result treats null like absence, so a reply carrying null can't be told from
    // one with no result.
    EXPECT_FALSE(reply->result.has_value());
}

}  // namespace
}  // namespace pemu::proto
