/*
 * Runs the JSON schema validator over small schemas and values and compares its verdict and exact
 * error text. Most cases sit in one table, checked with the name args, which the validator extends
 * into paths such as args.a or args[1]. The remaining tests cover the two limits that end a check
 * on a schema that refers to itself: a depth limit, and a work budget for schemas that branch. The
 * exact depth boundary is tested through validate_in, which takes a starting depth.
 */
#include "pemu/proto/methods/json_schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/json/json.hpp"

namespace pemu::proto {
namespace json_schema_test {
namespace {

// Text that does not parse marks the test as failed but still returns a default value. EXPECT is
// used because ASSERT needs a function that returns void.
json::Value parse(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

struct Case {
    const char* schema;
    const char* value;
    const char* error;  // nullptr: accepted
};

// Integer goes by how the number is written and by its size: 1.0 and 3e0 are refused, and so is
// 18446744073709551616, which is 2^64. An unknown type name or an empty type list restricts
// nothing. A string $ref replaces the keywords beside it, so the type integer next to it is
// ignored.
TEST(JsonSchema, Table) {
    // Which error comes first is part of the contract: required keys go in schema order, and
    // properties report a before b although the value lists b first. Lengths count characters, so
    // é has length one despite its two UTF-8 bytes. A length bound of 3.0 or -1 is ignored.
    const std::vector<Case> cases = {
        {R"({"type":"string"})", "5", "args must be string"},
        {R"({"type":["integer","null"]})", "1.5", "args must be integer or null"},
        {R"({"type":["integer","null"]})", "7", nullptr},
        {R"({"type":["integer","null"]})", "null", nullptr},
        {R"({"type":"integer"})", "1.0", "args must be integer"},
        {R"({"type":"integer"})", "-3", nullptr},
        {R"({"type":"integer"})", "3e0", "args must be integer"},
        {R"({"type":"integer"})", "18446744073709551616", "args must be integer"},
        {R"({"type":"decimal"})", "[1]", nullptr},
        {R"({"type":[]})", "1", nullptr},
        {R"({"type":[5,"string"]})", "1", "args must be string"},
        {R"({"$ref":"#/$defs/Missing"})", "1", "args: unknown schema reference #/$defs/Missing"},
        {R"({"$ref":"other.json#/x"})", "1", "args: unknown schema reference other.json#/x"},
        {R"({"$ref":""})", "1", "args: unknown schema reference "},
        {R"({"$ref":5,"type":"string"})", "1", "args must be string"},
        {R"({"$defs":{"S":{"type":"string"}},"$ref":"#/$defs/S","type":"integer"})", "\"x\"",
         nullptr},
        {R"({"$defs":{"a/b":{"type":"string"}},"$ref":"#/$defs/a~1b"})", "1",
         "args must be string"},
        {R"({"x":[{"type":"string"}],"$ref":"#/x/0"})", "1", "args must be string"},
        {R"({"x":[{"type":"string"}],"$ref":"#/x/1"})", "1",
         "args: unknown schema reference #/x/1"},
        {R"({"anyOf":[]})", "1", "args matches no schema"},
        {R"({"oneOf":[]})", "1", "args matches no schema"},
        {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", nullptr},
        {R"({"anyOf":[{"type":"string"},{"type":"boolean"}]})", "3", "args must be string"},
        {R"({"enum":[]})", "1", "args is not a supported value"},
        {R"({"enum":[1]})", "1.0", "args is not a supported value"},
        {R"({"enum":[{"a":1,"b":2}]})", R"({"b":2,"a":1})", nullptr},
        {R"({"const":null})", "null", nullptr},
        {R"({"const":null})", "0", "args is not a supported value"},
        {R"({"required":["b","a"]})", "{}", "missing required argument: b"},
        {R"({"properties":{"o":{"required":["z"]}}})", R"({"o":{}})",
         "missing required argument: z"},
        {R"({"properties":{"a":{"type":"string"},"b":{"type":"string"}}})", R"({"b":1,"a":2})",
         "args.a must be string"},
        {R"({"additionalProperties":false})", R"({"x":1})", "unsupported argument: x"},
        {R"({"properties":{"x":false}})", R"({"x":1})", "args.x is not allowed"},
        {R"({"additionalProperties":{"type":"string"}})", R"({"x":1})", "args.x must be string"},
        {R"({"items":{"type":"string"}})", R"(["a",2])", "args[1] must be string"},
        {R"({"items":false})", "[1]", nullptr},
        {R"({"minLength":2})", "\"\u00e9\"", "args has an invalid length"},
        {R"({"maxLength":1})", "\"\u00e9\"", nullptr},
        {R"({"minLength":3.0})", "\"a\"", nullptr},
        {R"({"minLength":-1})", "\"a\"", nullptr},
        {R"({"minimum":0,"maximum":10})", "0", nullptr},
        {R"({"minimum":0,"maximum":10})", "10", nullptr},
        {R"({"minimum":0,"maximum":10})", "-0.5", "args is outside the supported range"},
        {R"({"minimum":0,"maximum":10})", "10.5", "args is outside the supported range"},
        {"true", "[1]", nullptr},
        {"{}", "null", nullptr},
        {"false", "1", "args is not allowed"},
        {R"({"minLength":1,"allOf":[false],"format":"date"})", "\"a\"", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.schema) + " on " + c.value);
        const json::Value schema = parse(c.schema);
        const json::Value value = parse(c.value);
        const auto result = json_schema::validate(value, schema, "args");
        if (c.error) {
            // A failure here ends the whole test, so later rows do not run; the trace above names
            // the schema and value at fault.
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

TEST(JsonSchema, SelfReferenceStopsAtTheDepthLimit) {
    // The reference leads back to the same schema without moving into the value, so the path stays
    // args and nothing but the limit stops it.
    const auto result = json_schema::validate(json::Value(1), parse(R"({"$ref":"#"})"), "args");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "args is nested too deeply");
}

// Each array level costs two applications under {"items": {"$ref": "#"}}.
TEST(JsonSchema, NestedArraysCountTwoLevelsEach) {
    const json::Value schema = parse(R"({"items":{"$ref":"#"}})");
    // Builds from the inside out: nested(2) is [[1]].
    auto nested = [](int levels) {
        json::Value v = 1;
        for (int i = 0; i < levels; ++i) v = json::Array{std::move(v)};
        return v;
    };
    // With 32 levels the innermost number is checked at depth 2 * 32 = 64, the last one allowed.
    // With 33 levels its first application falls at depth 65, after 33 index steps, which is why
    // the expected path has that many.
    EXPECT_TRUE(json_schema::validate(nested(32), schema, "args").has_value());
    const auto result = json_schema::validate(nested(33), schema, "args");
    ASSERT_FALSE(result.has_value());
    std::string path = "args";
    for (int i = 0; i < 33; ++i) path += "[0]";
    EXPECT_EQ(result.error(), path + " is nested too deeply");
}

// Two failing alternatives at every level would double the work per level:
// the work budget ends the check rather than the depth limit much later.
TEST(JsonSchema, ExponentialSchemaStopsOnItsWorkBudget) {
    // Each pass through a starts two more, so ten passes already mean 1024 checks, while the value
    // never gets any smaller.
    const json::Value schema =
        parse(R"({"$defs":{"a":{"anyOf":[{"$ref":"#/$defs/a"},{"$ref":"#/$defs/a"}]}},)"
              R"("$ref":"#/$defs/a"})");
    const auto result = json_schema::validate(json::Value(1), schema, "args");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "args needs too much work to check");
}

TEST(JsonSchema, ValidateInStartsAtTheGivenDepth) {
    const json::Value schema = parse(R"({"type":"string"})");
    // The number is also of the wrong type, so this shows that depth is checked before the
    // schema's keywords. At 64 the type error comes through instead.
    EXPECT_EQ(json_schema::validate_in(json::Value(1), schema, schema, "p", 65).error(),
              "p is nested too deeply");
    EXPECT_EQ(json_schema::validate_in(json::Value(1), schema, schema, "p", 64).error(),
              "p must be string");
}

}  // namespace
}  // namespace json_schema_test
}  // namespace pemu::proto
