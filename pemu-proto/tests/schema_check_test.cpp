// The schemas come from the same descriptions as the writers, so whatever a
// writer produces must satisfy its record's schema; python3's jsonschema
// (draft 2020-12) is the independent judge of both the schemas and that.

#include <gtest/gtest.h>

#include <functional>

#include <string>
#include <string_view>
#include <vector>

#include "command_run.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/api_catalog.hpp"
#include "pemu/wire/terminal_input.hpp"
#include "pemu/record/schema.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::proto {
namespace {

using testing::probe;
using testing::run_command;

// A missing member or a wrong type shows up as a failed comparison.
const json::Object& as_object(const json::Value& v) {
    static const json::Object none;
    const json::Object* o = v.if_object();
    return o != nullptr ? *o : none;
}

const json::Value& member(const json::Value& v, std::string_view key) {
    static const json::Value none;
    const json::Value* m = as_object(v).find(key);
    return m != nullptr ? *m : none;
}

std::string as_string(const json::Value& v) {
    const std::string* s = v.if_string();
    return s != nullptr ? *s : std::string("(not a string)");
}

const std::string checker = "python3 " + pemu::test::test_data_dir() + "/check_schemas.py";

struct Sample {
    const char* record;
    const char* json;  // read and written back by proto-probe before the check
};

// Fuller records than a default-made one: triggers, runs, updates, tagged
// edits and search replies with their optional parts present.
const Sample samples[] = {
    {"ScheduleSpec",
     R"({"title":"nightly","when":{"kind":"cron","expr":"0 3 * * *"},"spawn":{"kind":"claude","cwd":"/w"},)"
     R"("enabled":false,"catchUpWindowMs":60000,"keepAwake":true})"},
    {"ScheduleSpec",
     R"({"title":"inbox","when":{"kind":"files","folder":"/in","glob":"*.pdf","recursive":true},)"
     R"("spawn":{"kind":"shell","cwd":"/w"}})"},
    {"ScheduleWhen", R"({"kind":"once","at":787626000.5})"},
    {"TaskRecord",
     R"({"task_id":"t1","sender_id":"s1","session_id":"s2","delivery":"typed","status":"blocked",)"
     R"("result":"done","revision":3,"updates":[{"kind":"report","by":"s2","revision":2}],)"
     R"("result_schema":{"type":"object"}})"},
    {"WorkspaceMutation", R"({"type":"createTab","workspaceId":"w","sessionId":"s","title":"t","select":false})"},
    {"WorkspaceMutation", R"({"type":"moveWorkspace","workspaceId":"w","index":3})"},
    {"WorkspaceMutationParams", R"({"expectedRevision":4,"mutation":{"type":"removeWorkspace","workspaceId":"w"}})"},
    {"GlobalSearchParams", R"({"query":"q","maxSessions":5,"maxLinesPerSession":100,"budgetMs":250})"},
};

TEST(RecordSchemas, EverySchemaIsValidAndTakesWhatItsWriterWrites) {
    // Every record proto-probe knows, with a default-made record as written.
    const auto all = probe("", "schemas");
    ASSERT_EQ(all.status, 0);
    std::string lines;
    std::size_t records = 0;
    for (std::size_t at = 0; at < all.out.size();) {
        std::size_t end = all.out.find('\n', at);
        if (end == std::string::npos) end = all.out.size();
        auto entry = json::parse(all.out.substr(at, end - at));
        at = end + 1;
        ASSERT_TRUE(entry) << entry.error().display();
        json::Object out;
        out.insert_or_assign("name", member(*entry, "name"));
        out.insert_or_assign("schema", member(*entry, "schema"));
        json::Array instances{member(*entry, "default")};
        const std::string name = as_string(member(*entry, "name"));
        for (const Sample& s : samples) {
            if (name != s.record) continue;
            const auto written = probe(s.json, std::string("write ") + s.record + " --to text");
            ASSERT_EQ(written.status, 0) << s.json << "\n" << written.out;
            auto value = json::parse(written.out);
            ASSERT_TRUE(value) << written.out;
            instances.push_back(*value);
        }
        out.insert_or_assign("instances", std::move(instances));
        lines += json::to_text(json::Value(std::move(out))) + "\n";
        ++records;
    }
    EXPECT_GT(records, 200u);
    const auto checked = run_command(checker, lines);
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("checked " + std::to_string(records)), std::string::npos) << checked.out;
}

// The checker itself must refuse what breaks a schema, or a pass above
// would mean nothing.
TEST(RecordSchemas, TheCheckerRefusesAWrongInstance) {
    const auto schema = probe("", "schema ScheduleIdParams");
    ASSERT_EQ(schema.status, 0);
    const std::string line =
        R"({"name":"ScheduleIdParams","schema":)" + schema.out.substr(0, schema.out.size() - 1) +
        R"(,"instances":[{"id":7}]})" + "\n";
    const auto checked = run_command(checker, line);
    EXPECT_EQ(checked.status, 1) << checked.out;
    EXPECT_NE(checked.out.find("ScheduleIdParams refuses"), std::string::npos) << checked.out;
}

// A nested record is described once under "$defs" and referred to by name.
TEST(RecordSchemas, NestedRecordsAreSharedDefinitions) {
    const auto schema = probe("", "schema ScheduleSpec");
    ASSERT_EQ(schema.status, 0);
    auto v = json::parse(schema.out);
    ASSERT_TRUE(v);
    EXPECT_EQ(as_string(member(*v, "$schema")), "https://json-schema.org/draft/2020-12/schema");
    EXPECT_EQ(as_string(member(*v, "$ref")), "#/$defs/ScheduleSpec");
    const json::Value& spec = member(member(*v, "$defs"), "ScheduleSpec");
    EXPECT_EQ(json::to_text(member(spec, "required")), R"(["title","when","spawn"])");
    EXPECT_EQ(as_string(member(member(member(spec, "properties"), "spawn"), "$ref")), "#/$defs/SessionSpawnParams");
}

}  // namespace
}  // namespace pemu::proto

namespace pemu::proto {
namespace catalog_schema_check {

// Every published params document is a valid draft 2020-12 schema, and the
// example each method publishes is accepted by it.
TEST(CatalogSchemas, EveryParamsDocumentIsValidAndTakesItsExample) {
    std::string lines;
    for (const api_catalog::ApiMethod& m : api_catalog::methods()) {
        json::Object line{{"name", json::Value(m.name)},
                          {"schema", m.params},
                          {"instances", json::Array{m.example}}};
        lines += json::to_text(json::Value(std::move(line))) + "\n";
    }
    const auto checked = testing::run_command(
        "python3 " + pemu::test::test_data_dir() + "/check_schemas.py", lines);
    EXPECT_EQ(checked.status, 0) << checked.out;
    EXPECT_NE(checked.out.find("checked " + std::to_string(method_count)), std::string::npos) << checked.out;
}

// The key of a send-key request is a named definition: one of three
// one-member objects, the named keys their own definition.
TEST(CatalogSchemas, KeysAndLayoutChildrenAreDescribed) {
    const json::Value doc = api_catalog::find("session.send_key")->params;
    EXPECT_EQ(json::to_text(*doc.find("properties")->find("key")), R"({"$ref":"#/$defs/Key"})");
    const json::Value& key = *doc.find("$defs")->find("Key");
    ASSERT_EQ(key.find("oneOf")->as_array().size(), 3U);
    EXPECT_EQ(json::to_text(key.find("oneOf")->as_array()[1]),
              R"({"additionalProperties":false,"properties":{"named":{"$ref":"#/$defs/NamedKey"}},)"
              R"("required":["named"],"type":"object"})");
    // "f13" stands apart from the other names as a described constant.
    const json::Array& named = doc.find("$defs")->find("NamedKey")->find("oneOf")->as_array();
    ASSERT_EQ(named.size(), 2U);
    EXPECT_EQ(named[0].find("enum")->as_array().size(), named_key_count - 1);
    EXPECT_EQ(json::to_text(named[1]),
              R"({"const":"f13","description":"F13 through F24, as extended Mac keyboards and remapped keys send )"
              R"(them.","type":"string"})");
    // No property anywhere in a params document is the empty schema.
    std::function<void(const json::Value&, const std::string&)> walk = [&](const json::Value& v,
                                                                          const std::string& at) {
        if (const json::Object* o = v.if_object()) {
            if (const json::Value* props = o->find("properties"); props && props->is_object()) {
                for (const auto& [name, schema] : props->as_object()) {
                    EXPECT_NE(schema, json::Value(json::Object{})) << at << "/" << name;
                }
            }
            for (const auto& [k, member] : *o) walk(member, at + "/" + k);
        } else if (const json::Array* a = v.if_array()) {
            for (const json::Value& item : *a) walk(item, at);
        }
    };
    for (const api_catalog::ApiMethod& m : api_catalog::methods()) walk(m.params, m.name);
}

}  // namespace catalog_schema_check
}  // namespace pemu::proto
