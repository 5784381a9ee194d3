#include "pemu/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/json_schema.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/environment.hpp"

namespace pemu::mcp {
namespace {

using test_json::parse;

json::Value tools_list(const std::vector<std::string>& kinds) {
    json::Array wire;
    for (const ToolDefinition& tool : tool_definitions_for(kinds))
        wire.push_back(tool.wire_value());
    wire.push_back(speak_tool().wire_value());
    return json::Object{{"tools", std::move(wire)}};
}

const json::Value& schema_of(const json::Value& list, std::string_view name) {
    for (const json::Value& tool : list.as_object().at("tools").as_array()) {
        if (tool.as_object().at("name").as_string() == name) {
            return tool.as_object().at("inputSchema");
        }
    }
    ADD_FAILURE() << "no tool " << name;
    static const json::Value none;
    return none;
}

class Catalogue : public ::testing::Test {
  protected:
    test::EnvVar test_run_{"PEMUTAL_TEST_RUN_AVAILABLE", nullptr};
};

TEST_F(Catalogue, EqualsTheGoldenFile) {
    std::ifstream in(std::string(PEMU_TEST_DATA_DIR) + "/tools_list.json");
    std::stringstream golden;
    golden << in.rdbuf();
    const json::Value expected = parse(golden.str());
    const json::Value actual = tools_list({});
    // The text comparison also tells 600 from 600.0.
    EXPECT_EQ(json::to_text(actual), json::to_text(expected));
}

TEST_F(Catalogue, OrderEndsWithSpeak) {
    std::vector<std::string> names;
    const json::Value list = tools_list({});
    for (const json::Value& tool : list.as_object().at("tools").as_array()) {
        names.push_back(tool.as_object().at("name").as_string());
    }
    const std::vector<std::string> expected = {
        "get_skill",      "submit_task", "get_task",      "wait_for_task",     "report_task",
        "submit_tasks",   "answer_task", "cancel_task",   "list_tasks",        "spawn_agent",
        "wait_for_agent", "get_layout",  "manage_layout", "wait_for_children", "speak"};
    EXPECT_EQ(names, expected);
}

TEST_F(Catalogue, KindsBecomeTheSpawnEnumUnchanged) {
    EXPECT_EQ(json::to_text(schema_of(tools_list({}), "spawn_agent")
                                .as_object()
                                .at("properties")
                                .as_object()
                                .at("kind")),
              R"({"enum":[],"minLength":1,"type":"string"})");
    EXPECT_EQ(json::to_text(schema_of(tools_list({"codex", "claude", "codex"}), "spawn_agent")
                                .as_object()
                                .at("properties")
                                .as_object()
                                .at("kind")),
              R"({"enum":["codex","claude","codex"],"minLength":1,"type":"string"})");
}

TEST_F(Catalogue, FinalPassTightensTopLevelOnly) {
    const json::Value list = tools_list({});
    for (const json::Value& tool : list.as_object().at("tools").as_array()) {
        const json::Object& schema = tool.as_object().at("inputSchema").as_object();
        const bool speak = tool.as_object().at("name").as_string() == "speak";
        EXPECT_EQ(schema.find("additionalProperties") != nullptr, !speak);
    }
    const auto property = [&](std::string_view tool, std::string_view name) {
        return json::to_text(
            schema_of(list, tool).as_object().at("properties").as_object().at(name));
    };
    EXPECT_EQ(
        property("get_skill", "name"),
        R"({"enum":["scheduling","notes","orchestration","api"],"minLength":1,"type":"string"})");
    EXPECT_EQ(property("wait_for_children", "session_ids"),
              R"({"items":{"minLength":1,"type":"string"},"type":"array"})");
    EXPECT_EQ(property("get_layout", "session_id"), R"({"minLength":1,"type":"string"})");
    // Inside the entries of submit_tasks the schemas stay as built.
    EXPECT_EQ(property("submit_tasks", "tasks").find(R"("additionalProperties":false)") !=
                  std::string::npos,
              true);
    EXPECT_EQ(json::to_text(schema_of(list, "get_task")).find("request_id") <
                  json::to_text(schema_of(list, "get_task")).find("task_id"),
              true);
}

TEST(ToolDefinitionWire, KeysInByteOrder) {
    EXPECT_EQ(json::to_text(ToolDefinition::make("x", "y", json::Object{}).wire_value()),
              R"({"description":"y","inputSchema":{},"name":"x"})");
    EXPECT_EQ(speak_tool().description.size(), 596u);
}

struct ArgumentCase {
    const char* tool;
    const char* arguments;
    const char* error;  // nullptr: accepted
};

std::vector<ArgumentCase> argument_table() {
    static const std::string id200(200, 'i');
    static const std::string id201(201, 'i');
    static const std::string result16384(16384, 'r');
    static const std::string result16385(16385, 'r');
    static const std::string answer65536(65536, 'a');
    static const std::string speak3001(3001, 's');
    static std::vector<std::string> texts;
    texts = {
        R"({"task_id":")" + id200 + R"("})",
        R"({"task_id":")" + id201 + R"("})",
        R"({"task_id":"t","status":"completed","result":")" + result16384 + R"("})",
        R"({"task_id":"t","status":"completed","result":")" + result16385 + R"("})",
        R"({"task_id":"t","text":")" + answer65536 + R"("})",
        R"({"text":")" + speak3001 + R"("})",
        R"({"task_id":"t","reason":")" + result16385 + R"("})",
    };
    return {
        {"speak", R"({"text":"hi","voice":"x"})", nullptr},
        {"speak", "{}", "missing required argument: text"},
        {"speak", R"({"text":""})", "arguments.text has an invalid length"},
        {"speak", texts[5].c_str(), "arguments.text has an invalid length"},
        {"speak", "[]", "arguments must be object"},
        {"Speak", "{}", "unknown or unavailable tool: Speak"},
        {"test_run", "{}", "unknown or unavailable tool: test_run"},
        {"get_skill", R"({"name":"notes"})", nullptr},
        {"get_skill", R"({"name":"other"})", "arguments.name is not a supported value"},
        {"get_skill", R"({"name":"notes","x":1})", "unsupported argument: x"},
        {"wait_for_task", "{}", "missing required argument: task_id"},
        {"get_task", texts[0].c_str(), nullptr},
        {"get_task", texts[1].c_str(), "arguments.task_id has an invalid length"},
        {"get_task", "{}", nullptr},
        {"get_task", R"({"task_id":""})", "arguments.task_id has an invalid length"},
        {"report_task", texts[2].c_str(), nullptr},
        {"report_task", texts[3].c_str(), "arguments.result has an invalid length"},
        {"report_task", R"({"task_id":"t","status":"done"})",
         "arguments.status is not a supported value"},
        {"cancel_task", texts[6].c_str(), "arguments.reason has an invalid length"},
        {"answer_task", texts[4].c_str(), nullptr},
        {"answer_task", R"({"task_id":"t","text":""})", "arguments.text has an invalid length"},
        {"wait_for_task", R"({"task_id":"t","timeout_s":0})", nullptr},
        {"wait_for_task", R"({"task_id":"t","timeout_s":599.5})", nullptr},
        {"wait_for_task", R"({"task_id":"t","timeout_s":600.5})",
         "arguments.timeout_s is outside the supported range"},
        {"wait_for_task", R"({"task_id":"t","timeout_s":"5"})",
         "arguments.timeout_s must be number"},
        {"submit_tasks", R"({"tasks":[{"session_id":"s","text":"t"}]})", nullptr},
        {"submit_tasks", R"({"tasks":[{"session_id":"s","text":"t","extra":1}]})",
         "unsupported argument: extra"},
        {"submit_tasks", R"({"tasks":[{"session_id":"s"}]})", "missing required argument: text"},
        {"submit_tasks", R"({"tasks":[{"session_id":"s","text":"t","request_id":""}]})",
         "arguments.tasks[0].request_id has an invalid length"},
        {"list_tasks", R"({"limit":2.5})", nullptr},
        {"list_tasks", R"({"limit":0})", "arguments.limit is outside the supported range"},
        {"list_tasks", R"({"role":"mine"})", "arguments.role is not a supported value"},
        {"spawn_agent", R"({"kind":"anything","cwd":"/"})", nullptr},
        {"spawn_agent", R"({"kind":"","cwd":"/"})", "arguments.kind has an invalid length"},
        {"spawn_agent", R"({"kind":"codex","cwd":"/","split":"middle"})",
         "arguments.split is not a supported value"},
        {"spawn_agent", R"({"kind":"codex","cwd":"/","result_schema":[]})",
         "arguments.result_schema must be object"},
        {"spawn_agent", R"({"cwd":"/"})", "missing required argument: kind"},
        {"wait_for_agent", R"({"session_id":"s","since_ms":0})", nullptr},
        {"wait_for_agent", R"({"session_id":"s","since_ms":2.5})", nullptr},
        {"wait_for_agent", R"({"session_id":"s","since_ms":-1})",
         "arguments.since_ms is outside the supported range"},
        {"wait_for_children", R"({"session_ids":["a",""]})",
         "arguments.session_ids[1] has an invalid length"},
        {"wait_for_children", R"({"session_ids":[]})", nullptr},
        {"manage_layout", R"({"action":"zoom","split":"up"})", nullptr},
        {"manage_layout", R"({"action":"shrink"})", "arguments.action is not a supported value"},
        {"get_layout", R"({"session_id":""})", "arguments.session_id has an invalid length"},
    };
}

TEST_F(Catalogue, ValidateArgumentsTable) {
    for (const ArgumentCase& c : argument_table()) {
        SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments).substr(0, 80));
        const auto result = validate_arguments(c.tool, parse(c.arguments));
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

TEST_F(Catalogue, TestRunNameIsRefusedWhileTheVariableIsSet) {
    // The variable only keeps a test_run entry; this catalogue has none yet,
    // so the name stays unknown either way.
    test::EnvVar set("PEMUTAL_TEST_RUN_AVAILABLE", "");
    EXPECT_EQ(validate_arguments("test_run", parse("{}")).error(),
              "unknown or unavailable tool: test_run");
}

// Debian's python3-jsonschema checks every schema against the Draft 2020-12
// meta-schema and judges the argument table; both validators must agree.
TEST_F(Catalogue, PythonJsonSchemaAgrees) {
    if (test::run_shell("python3 -c 'import jsonschema' 2>/dev/null").status != 0) {
        GTEST_SKIP() << "python3-jsonschema is not installed";
    }
    json::Array rows;
    const auto table = argument_table();
    std::vector<const ArgumentCase*> known;
    for (const ArgumentCase& c : table) {
        if (std::string_view(c.error ? c.error : "").starts_with("unknown or unavailable"))
            continue;
        known.push_back(&c);
        rows.push_back(json::Array{c.tool, parse(c.arguments)});
    }
    // Schemas beyond this catalogue's, and the two known differences: this
    // check takes 2.0 for a fraction and stops at the first oneOf member that
    // accepts.
    struct Direct {
        const char* schema;
        const char* value;
        bool same;
    };
    const std::vector<Direct> direct = {
        {R"({"type":"integer"})", "2", true},
        {R"({"type":"integer"})", "2.0", false},
        {R"({"type":"integer"})", "2.5", true},
        {R"({"oneOf":[{"type":"number"},{"type":"integer"}]})", "3", false},
        {R"({"oneOf":[{"type":"string"},{"type":"integer"}]})", "3", true},
        {R"({"anyOf":[{"type":"string"},{"type":"boolean"}]})", "3", true},
        {R"({"$defs":{"S":{"type":"string"}},"properties":{"a":{"$ref":"#/$defs/S"}}})",
         R"({"a":1})", true},
        {R"({"items":{"enum":[1,"a"]}})", R"([1,"a",2])", true},
        {R"({"const":{"a":[1]}})", R"({"a":[1]})", true},
    };
    json::Array direct_rows;
    for (const Direct& d : direct) {
        direct_rows.push_back(json::Array{parse(d.schema), parse(d.value)});
    }
    const json::Value input = json::Object{{"tools", tools_list({}).as_object().at("tools")},
                                           {"rows", std::move(rows)},
                                           {"direct", std::move(direct_rows)}};
    const auto run = test::run_with_input(
        "/usr/bin/python3 " + std::string(PEMU_TEST_DATA_DIR) + "/check_schemas.py",
        json::to_text(input));
    ASSERT_EQ(run.status, 0) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    std::size_t row = 0;
    while (std::getline(lines, line)) {
        ASSERT_FALSE(line.starts_with("schema ")) << line;
        if (row < known.size()) {
            const ArgumentCase& c = *known[row++];
            EXPECT_EQ(line == "accept", c.error == nullptr) << c.tool << " " << c.arguments;
            continue;
        }
        ASSERT_LT(row, known.size() + direct.size());
        const Direct& d = direct[row++ - known.size()];
        const bool ours =
            proto::json_schema::validate(parse(d.value), parse(d.schema), "v").has_value();
        EXPECT_EQ(line == "accept" ? ours : !ours, d.same) << d.schema << " on " << d.value;
    }
    EXPECT_EQ(row, known.size() + direct.size());
}

}  // namespace
}  // namespace pemu::mcp
