/*
 * Checks the tool catalogue and its argument rules in several ways: the whole list against a
 * golden file, names and schema details against literals, and validate_arguments against a table
 * of accepted and refused calls. tools_list puts together the list that the catalogue tests read.
 * argument_table feeds two tests, one for this program's validator and one that has Python's
 * jsonschema judge the same rows, so a new row must satisfy both. The Catalogue fixture first
 * clears PEMUTAL_TEST_RUN_AVAILABLE, because the list and the checks both change with it; tests
 * that want test_run set it again in their own scope.
 */
#include "pemu/mcp/tools.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "json_text.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/methods/json_schema.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::mcp {
namespace {

using test_json::parse;

// tool_definitions_for does not return speak, so it is appended here as the last entry. That is
// why the tests count 53 definitions but list 54 names.
json::Value tools_list(const std::vector<std::string>& kinds) {
    json::Array wire;
    for (const ToolDefinition& tool : tool_definitions_for(kinds))
        wire.push_back(tool.wire_value());
    wire.push_back(speak_tool().wire_value());
    return json::Object{{"tools", std::move(wire)}};
}

// Returns a reference into the given list, which must outlive its use. A temporary list is fine as
// long as the schema is turned into text within the same expression, as the kinds test does. An
// unknown name records a failure and yields a static null value.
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
    // A null value has to mean unset and not empty, since an empty variable already makes test_run
    // appear. As a member it takes effect before the test body, so the developer's environment
    // cannot change the list.
    pemu::test::EnvVar test_run_{"PEMUTAL_TEST_RUN_AVAILABLE", nullptr};
};

TEST_F(Catalogue, EqualsTheGoldenFile) {
    std::ifstream in(pemu::test::test_data_dir() + "/tools_list.json");
    std::stringstream golden;
    golden << in.rdbuf();
    // The golden text is parsed and written out again, so its layout is free, while values, array
    // order and the spelling of numbers still count.
    const json::Value expected = parse(golden.str());
    const json::Value actual = tools_list({});
    // The text comparison also tells 600 from 600.0.
    EXPECT_EQ(json::to_text(actual), json::to_text(expected));
}

std::vector<std::string> names_of(const json::Value& list) {
    std::vector<std::string> names;
    for (const json::Value& tool : list.as_object().at("tools").as_array()) {
        names.push_back(tool.as_object().at("name").as_string());
    }
    return names;
}

// The order is compared as well as the names, so moving a tool is a visible change to the
// catalogue even if no schema changes.
TEST_F(Catalogue, OrderEndsWithSpeak) {
    const std::vector<std::string> expected = {"get_skill",          "submit_task",
                                               "get_task",           "wait_for_task",
                                               "report_task",        "submit_tasks",
                                               "answer_task",        "cancel_task",
                                               "list_tasks",         "wait_any",
                                               "spawn_agent",        "schedule_agent",
                                               "list_schedules",     "delete_schedule",
                                               "spawn_agents",       "fork_agent",
                                               "manage_agent",       "list_agents",
                                               "get_status",         "send_prompt",
                                               "wait_for_agent",     "read_output",
                                               "get_artifacts",      "get_diff",
                                               "integrate",          "create_worktree",
                                               "list_worktrees",     "remove_worktree",
                                               "release_agent",      "browser",
                                               "computer",           "open_api_request",
                                               "quick_open_include", "whoami",
                                               "name_session",       "get_layout",
                                               "manage_layout",      "list_actions",
                                               "perform_action",     "list_notes",
                                               "read_note",          "note_links",
                                               "write_note",         "edit_note",
                                               "replace_section",    "delete_note",
                                               "create_note",        "start_from_note",
                                               "note_history",       "list_children",
                                               "wait_for_children",  "summarize_children",
                                               "report_to_parent",   "speak"};
    // The 54 names here include speak, which tools_list adds; the 53 counted next are the
    // definitions without it.
    EXPECT_EQ(names_of(tools_list({})), expected);
    EXPECT_EQ(tool_definitions_for({}).size(), 53u);

    // The variable, even empty, puts test_run between release_agent and browser.
    const pemu::test::EnvVar set("PEMUTAL_TEST_RUN_AVAILABLE", "");
    // Derived from the first list so that the two cannot drift apart. Inserting at the position of
    // browser, index 29, puts test_run right after release_agent at index 28 and moves the rest up
    // by one.
    std::vector<std::string> with_test_run = expected;
    with_test_run.insert(std::ranges::find(with_test_run, "browser"), "test_run");
    EXPECT_EQ(names_of(tools_list({})), with_test_run);
    // Again one less than the names, which are now 55 with speak.
    EXPECT_EQ(tool_definitions_for({}).size(), 54u);
}

TEST_F(Catalogue, KindsBecomeBothEnumsUnchanged) {
    for (const char* tool : {"spawn_agent", "schedule_agent"}) {
        SCOPED_TRACE(tool);
        // With no kinds the enum is still present, as an empty array, and is not left out.
        EXPECT_EQ(json::to_text(schema_of(tools_list({}), tool)
                                    .as_object()
                                    .at("properties")
                                    .as_object()
                                    .at("kind")),
                  R"({"enum":[],"minLength":1,"type":"string"})");
        // The repeated codex shows that the kinds are neither sorted nor stripped of duplicates.
        // The enum serves the published list: validate_arguments takes no kinds, and the argument
        // table expects the kind "anything" to pass.
        EXPECT_EQ(json::to_text(schema_of(tools_list({"codex", "claude", "codex"}), tool)
                                    .as_object()
                                    .at("properties")
                                    .as_object()
                                    .at("kind")),
                  R"({"enum":["codex","claude","codex"],"minLength":1,"type":"string"})");
    }
    // No other tool changes with the kinds.
    json::Value plain = tools_list({});
    json::Value kinded = tools_list({"codex"});
    // Both lists lose the enum of each top-level kind property, and what is left must be the same
    // text. A difference elsewhere, such as a changed description or a kind list leaking into
    // nested entries, would show up in the final comparison.
    for (auto* list : {&plain, &kinded}) {
        for (json::Value& tool : list->as_object().find("tools")->as_array()) {
            json::Object& schema = tool.as_object().find("inputSchema")->as_object();
            if (json::Value* properties = schema.find("properties")) {
                if (json::Value* kind = properties->as_object().find("kind")) {
                    // The lookups return null for a schema without properties or without kind, so
                    // those tools pass through unchanged.
                    if (kind->is_object()) kind->as_object().erase("enum");
                }
            }
        }
    }
    EXPECT_EQ(json::to_text(plain), json::to_text(kinded));
}

TEST_F(Catalogue, FinalPassTightensTopLevelOnly) {
    const json::Value list = tools_list({});
    for (const json::Value& tool : list.as_object().at("tools").as_array()) {
        const json::Object& schema = tool.as_object().at("inputSchema").as_object();
        const bool speak = tool.as_object().at("name").as_string() == "speak";
        // speak alone stays open to extra arguments, which is why the argument table accepts it
        // with an unlisted voice key.
        EXPECT_EQ(schema.find("additionalProperties") != nullptr, !speak);
    }
    // Gives one top-level property as compact text with its keys in byte order, so the expected
    // strings below can be compared whole and an extra keyword fails the test just as a missing
    // one does.
    const auto property = [&](std::string_view tool, std::string_view name) {
        return json::to_text(
            schema_of(list, tool).as_object().at("properties").as_object().at(name));
    };
    EXPECT_EQ(
        property("get_skill", "name"),
        R"({"enum":["scheduling","notes","orchestration","api"],"minLength":1,"type":"string"})");
    EXPECT_EQ(property("wait_for_children", "session_ids"),
              R"({"items":{"minLength":1,"type":"string"},"type":"array"})");
    // Optional strings get the minimum length too: the argument table accepts get_layout without a
    // session_id but refuses an empty one.
    EXPECT_EQ(property("get_layout", "session_id"), R"({"minLength":1,"type":"string"})");
    // Inside the entries of submit_tasks the schemas stay as built.
    EXPECT_EQ(property("submit_tasks", "tasks").find(R"("additionalProperties":false)") !=
                  std::string::npos,
              true);
    EXPECT_EQ(property("schedule_agent", "name"),
              R"({"maxLength":200,"minLength":1,"type":"string"})");
    EXPECT_EQ(property("summarize_children", "session_ids"),
              R"({"items":{"minLength":1,"type":"string"},"type":"array"})");
    EXPECT_EQ(property("quick_open_include", "patterns"),
              R"({"items":{"maxLength":256,"minLength":1,"type":"string"},"type":"array"})");
    // The minimum length is added beside an existing enum and does not replace it, though the enum
    // alone would already refuse an empty string.
    EXPECT_EQ(property("get_diff", "base"),
              R"({"enum":["default_branch","head"],"minLength":1,"type":"string"})");
    EXPECT_EQ(property("remove_worktree", "path"), R"({"minLength":1,"type":"string"})");
    // Only session_ids and patterns get their items tightened.
    EXPECT_EQ(property("report_to_parent", "blockers"),
              R"({"items":{"type":"string"},"type":"array"})");
    // Checked as an absence because the full schema text is not of interest here. The argument
    // table complements it with an entry of the wrong type, which is still refused.
    EXPECT_EQ(property("open_api_request", "secrets").find("minLength"), std::string::npos);
    // Entries of spawn_agents keep their own schema: no enum on kind.
    EXPECT_EQ(property("spawn_agents", "agents").find(R"("enum":[])"), std::string::npos);
    for (const char* tool : {"list_schedules", "list_agents", "whoami"}) {
        // A tool without arguments still publishes an empty properties object and stays closed to
        // extra keys, so whoami with verbose is refused as unsupported.
        EXPECT_EQ(json::to_text(schema_of(list, tool)),
                  R"({"additionalProperties":false,"properties":{},"type":"object"})")
            << tool;
    }
    for (const char* tool : {"get_status", "get_artifacts", "release_agent"}) {
        EXPECT_EQ(
            json::to_text(schema_of(list, tool)),
            R"({"additionalProperties":false,"properties":{"session_id":{"minLength":1,"type":"string"}},"required":["session_id"],"type":"object"})")
            << tool;
    }
    // The first occurrences are compared to show that properties come out in byte order, where
    // request_id sorts before task_id.
    EXPECT_EQ(json::to_text(schema_of(list, "get_task")).find("request_id") <
                  json::to_text(schema_of(list, "get_task")).find("task_id"),
              true);
}

TEST(ToolDefinitionWire, KeysInByteOrder) {
    // make is given the name first and the description second, but the output starts with
    // description, so the order comes from the keys and not from the arguments.
    EXPECT_EQ(json::to_text(ToolDefinition::make("x", "y", json::Object{}).wire_value()),
              R"({"description":"y","inputSchema":{},"name":"x"})");
    // Pins the length of the description in bytes. An edit to that text has to change this number
    // as well, which keeps it from changing unnoticed.
    EXPECT_EQ(speak_tool().description.size(), 596u);
}

// The pointers own nothing. Literals live for the whole run, but text built at run time must be
// held elsewhere for as long as the row is used, which is the job of keep() and of the static
// strings in argument_table().
struct ArgumentCase {
    const char* tool;
    const char* arguments;
    const char* error;  // nullptr: accepted
};

// Text that the table's rows point into; kept for the whole run.
const char* keep(std::string text) {
    // A deque leaves existing elements in place when one is added at the end, so pointers handed
    // out earlier stay valid. A growing vector would move its strings, and short ones store their
    // characters inside the object itself.
    static std::deque<std::string> kept;
    kept.push_back(std::move(text));
    return kept.back().c_str();
}

// `n` characters, each of them two bytes in UTF-8: lengths count characters.
std::string chars(std::size_t n) {
    // chars(200) is 400 bytes long and must still pass a limit of 200, as the create_note title
    // does. A validator that counted bytes would refuse it, while chars(201) is refused under
    // either count only because it is too long in characters as well.
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "\xc3\xa9";
    return text;
}

// Builds the rows used by both validator tests. They reach the code as JSON text and are parsed by
// the caller, so each test works on its own values.
std::vector<ArgumentCase> argument_table() {
    // The lengths sit on the limits or one past them: a task_id of 200 passes and 201 fails, a
    // result of 16384 passes and 16385 fails. The 65536 letters of the answer pass, and the 3001
    // of the spoken text fail.
    static const std::string id200(200, 'i');
    static const std::string id201(201, 'i');
    static const std::string result16384(16384, 'r');
    static const std::string result16385(16385, 'r');
    static const std::string answer65536(65536, 'a');
    static const std::string speak3001(3001, 's');
    // Rows refer to these by index, so inserting a text in the middle shifts the ones after it;
    // for example texts[5] is the speak text and texts[6] the cancel reason. The vector is
    // refilled on each call, so rows from an earlier call must not be used after a later one.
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
    // Messages follow fixed forms. Value errors carry the full path, as in
    // arguments.tasks[0].request_id, while missing and unsupported keys are named bare even inside
    // an array entry, as with extra. Tool names are case-sensitive, so Speak is unknown. Number
    // and integer differ between tools: list_tasks takes a limit of 2.5 and list_notes refuses it.
    // Upper bounds include the bound itself but no fraction above it, so catch_up_hours passes at
    // 168 and fails at 168.5.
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
        {"get_layout", "{}", nullptr},
        // Schedules, worktrees, diffs and integration.
        {"schedule_agent",
         R"({"kind":"codex","cwd":"/r","prompt":"p","cron":"0 9 * * 1-5","in_minutes":5,"watch_folder":"/w"})",
         nullptr},
        {"schedule_agent", R"({"kind":"x","cwd":"/r","prompt":"p","catch_up_hours":0})", nullptr},
        {"schedule_agent", R"({"kind":"x","cwd":"/r","prompt":"p","catch_up_hours":168})", nullptr},
        {"schedule_agent", R"({"kind":"x","cwd":"/r","prompt":"p","catch_up_hours":168.5})",
         "arguments.catch_up_hours is outside the supported range"},
        {"schedule_agent", R"({"kind":"x","cwd":"/r","prompt":"p","in_minutes":1e9})", nullptr},
        {"schedule_agent", keep(R"({"kind":"x","cwd":"/r","prompt":")" + chars(1048577) + "\"}"),
         "arguments.prompt has an invalid length"},
        {"schedule_agent",
         keep(R"({"kind":"x","cwd":"/r","prompt":"p","name":")" + chars(201) + "\"}"),
         "arguments.name has an invalid length"},
        {"schedule_agent", R"({"kind":"x","cwd":"/r"})", "missing required argument: prompt"},
        {"schedule_agent", R"({"kind":"x","cwd":"/r","prompt":"p","host":"h"})",
         "unsupported argument: host"},
        {"get_diff", R"({"session_id":"s","base":"main"})",
         "arguments.base is not a supported value"},
        {"get_diff", R"({"session_id":"s","base":"head","max_patch_bytes":0})", nullptr},
        {"get_diff", R"({"session_id":"s","max_patch_bytes":1048577})",
         "arguments.max_patch_bytes is outside the supported range"},
        {"integrate", keep(R"({"session_id":"s","message":")" + chars(4097) + "\"}"),
         "arguments.message has an invalid length"},
        {"integrate", R"({"session_id":"s","strategy":"rebase"})",
         "arguments.strategy is not a supported value"},
        {"remove_worktree", R"({"repo":"/r"})", "missing required argument: path"},
        {"remove_worktree", R"({"repo":"/r","path":"/r/w"})", nullptr},
        {"create_worktree", R"({"repo":""})", "arguments.repo has an invalid length"},
        {"delete_schedule", R"({"schedule_id":""})", "arguments.schedule_id has an invalid length"},
        // Notes.
        {"list_notes", R"({"limit":2.5})", "arguments.limit must be integer"},
        {"list_notes", R"({"limit":0})", "arguments.limit is outside the supported range"},
        {"list_notes", R"({"limit":201})", "arguments.limit is outside the supported range"},
        {"list_notes", R"({"limit":200,"project":"all","mentions":"me"})", nullptr},
        {"note_links", R"({"note":"n","depth":1})", nullptr},
        {"note_links", R"({"note":"n","depth":3})", nullptr},
        {"note_links", R"({"note":"n","depth":4})",
         "arguments.depth is outside the supported range"},
        {"note_links", R"({"note":"n","depth":0})",
         "arguments.depth is outside the supported range"},
        {"edit_note", R"({"note":"n","old_string":"a","new_string":""})", nullptr},
        {"edit_note", R"({"note":"n","old_string":"","new_string":"b"})",
         "arguments.old_string has an invalid length"},
        {"replace_section", R"({"note":"n","heading":"Status","markdown":""})", nullptr},
        {"replace_section", R"({"note":"n","heading":"Status"})",
         "missing required argument: markdown"},
        {"write_note", R"({"note":"n"})", nullptr},
        {"write_note", keep(R"({"note":"n","append":")" + chars(65537) + "\"}"),
         "arguments.append has an invalid length"},
        {"create_note", keep(R"({"title":")" + chars(200) + "\"}"), nullptr},
        {"create_note", keep(R"({"title":")" + chars(201) + "\"}"),
         "arguments.title has an invalid length"},
        {"start_from_note", R"({"note":"n","prompt":""})",
         "arguments.prompt has an invalid length"},
        {"start_from_note", R"({"note":"n","kind":"anything","todo_index":0})", nullptr},
        {"note_history", R"({"note":"n","version":0})", nullptr},
        {"note_history", R"({"note":"n","version":-1})",
         "arguments.version is outside the supported range"},
        {"read_note", "{}", "missing required argument: note"},
        // Identity, layout, actions and API requests.
        {"open_api_request", R"({"url":"localhost:3000/api/health"})", nullptr},
        {"open_api_request", R"({"url":"u","method":"TRACE"})",
         "arguments.method is not a supported value"},
        {"open_api_request", R"({"url":"u","json":5})", nullptr},
        {"open_api_request", R"({"url":"u","json":[1,{"a":null}]})", nullptr},
        {"open_api_request", R"({"url":"u","json":null})", nullptr},
        {"open_api_request", keep(R"({"url":")" + chars(8193) + "\"}"),
         "arguments.url has an invalid length"},
        {"open_api_request", keep(R"({"url":"u","environment":")" + chars(201) + "\"}"),
         "arguments.environment has an invalid length"},
        {"open_api_request", keep(R"({"url":"u","name":")" + chars(201) + "\"}"),
         "arguments.name has an invalid length"},
        {"open_api_request", R"({"url":"u","secrets":[1]})", "arguments.secrets[0] must be string"},
        {"quick_open_include", R"({"action":"add","patterns":[""]})",
         "arguments.patterns[0] has an invalid length"},
        {"quick_open_include", keep(R"({"action":"add","patterns":[")" + chars(257) + "\"]}"),
         "arguments.patterns[0] has an invalid length"},
        {"quick_open_include", keep(R"({"action":"set","text":")" + chars(65536) + "\"}"), nullptr},
        {"quick_open_include", R"({"action":"remove"})",
         "arguments.action is not a supported value"},
        {"name_session", keep(R"({"name":")" + chars(129) + "\"}"),
         "arguments.name has an invalid length"},
        {"name_session", R"({"name":"fix-login-redirect","user_requested":true})", nullptr},
        {"whoami", R"({"verbose":true})", "unsupported argument: verbose"},
        {"perform_action", R"({"action":"zoom","args":{"anything":[1]}})", nullptr},
        {"perform_action", R"({"action":"zoom","args":[]})", "arguments.args must be object"},
        {"list_actions", R"({"query":""})", "arguments.query has an invalid length"},
        // Browser and computer use.
        {"browser", R"({"action":"navigate"})", "arguments.action is not a supported value"},
        {"browser", R"({"engine":"webkit"})", "missing required argument: action"},
        {"browser", R"({"action":"wait","ms":1e9,"amount":-5})", nullptr},
        {"browser", R"({"action":"get","what":"cookies"})",
         "arguments.what is not a supported value"},
        {"browser", R"({"action":"open","tab":1})", "unsupported argument: tab"},
        {"computer", R"({"tool":""})", "arguments.tool has an invalid length"},
        {"computer", R"({"tool":"tools"})", nullptr},
        // Spawning and steering.
        {"spawn_agents", R"({"agents":[{"kind":"anything","cwd":"/"}]})", nullptr},
        {"spawn_agents", R"({"agents":[{"kind":"codex","cwd":"/","kinds":["x"]}]})",
         "unsupported argument: kinds"},
        {"spawn_agents", R"({"agents":[{"kind":"","cwd":"/"}]})",
         "arguments.agents[0].kind has an invalid length"},
        {"spawn_agents", R"({"agents":[{"kind":"codex","cwd":"/","split":"middle"}]})",
         "arguments.agents[0].split is not a supported value"},
        {"spawn_agent", R"({"kind":"codex","cwd":""})", "arguments.cwd has an invalid length"},
        {"spawn_agent", R"({"kind":"codex","cwd":"/","prompt":""})", nullptr},
        {"send_prompt", R"({"session_id":"s","text":""})", nullptr},
        {"send_prompt", R"({"session_id":"s"})", "missing required argument: text"},
        {"manage_agent", R"({"session_id":"s","action":"kill"})",
         "arguments.action is not a supported value"},
        {"manage_agent", R"({"session_id":"s","action":"resume"})", nullptr},
        {"fork_agent", R"({"session_id":""})", "arguments.session_id has an invalid length"},
        {"get_status", R"({"session_id":"s","x":1})", "unsupported argument: x"},
        {"release_agent", "{}", "missing required argument: session_id"},
        // Waiting, output and reporting.
        {"wait_any", "{}", nullptr},
        {"wait_any", R"({"task_ids":["t",""]})", "arguments.task_ids[1] has an invalid length"},
        {"wait_any", R"({"session_ids":[""]})", "arguments.session_ids[0] has an invalid length"},
        {"wait_any", R"({"until":"idle"})", "arguments.until is not a supported value"},
        {"wait_any", R"({"until":"settled","timeout_s":0})", nullptr},
        {"wait_for_agent", R"({"session_id":"s","until":"idle","timeout_s":0})", nullptr},
        {"wait_for_agent", R"({"session_id":"s","until":"settled"})",
         "arguments.until is not a supported value"},
        {"wait_for_children", R"({"until":"settled","timeout_s":0})", nullptr},
        {"wait_for_children", R"({"until":"needs_me"})",
         "arguments.until is not a supported value"},
        {"wait_for_children", R"({"until":"idle"})", "arguments.until is not a supported value"},
        {"read_output", R"({"session_id":"s","lines":0})", nullptr},
        {"read_output", R"({"session_id":"s","lines":100000})", nullptr},
        {"read_output", R"({"session_id":"s","turns":0})",
         "arguments.turns is outside the supported range"},
        {"read_output", R"({"session_id":"s","turns":101})",
         "arguments.turns is outside the supported range"},
        {"read_output", R"({"session_id":"s","mode":"all"})",
         "arguments.mode is not a supported value"},
        {"report_to_parent", R"({"summary":"done it"})", nullptr},
        {"report_to_parent", R"({"summary":"s","status":"done","blockers":[""]})", nullptr},
        {"report_to_parent", R"({"summary":"s","proof":[1]})", "arguments.proof[0] must be string"},
        {"summarize_children", R"({"session_ids":[""]})",
         "arguments.session_ids[0] has an invalid length"},
        {"list_children", R"({"recursive":true,"include_exited":false})", nullptr},
    };
}

TEST_F(Catalogue, ValidateArgumentsTable) {
    for (const ArgumentCase& c : argument_table()) {
        // The trace is cut to 80 bytes because some rows are huge: the long schedule_agent prompt
        // alone is over two million bytes.
        SCOPED_TRACE(std::string(c.tool) + " " + std::string(c.arguments).substr(0, 80));
        const auto result = validate_arguments(c.tool, parse(c.arguments));
        // The exact message is compared and not just the refusal, so a row that fails for another
        // reason than intended is caught. A row that is wrongly accepted ends the test, because
        // there is then no error to read.
        if (c.error) {
            ASSERT_FALSE(result.has_value());
            EXPECT_EQ(result.error(), c.error);
        } else {
            EXPECT_TRUE(result.has_value()) << result.error();
        }
    }
}

TEST_F(Catalogue, TestRunIsCheckedOnlyWhileOffered) {
    // The same arguments are accepted by the first case below once the variable is set, so this
    // refusal is about the tool and not about its arguments.
    EXPECT_EQ(validate_arguments("test_run", parse(R"({"url":"u","steps":[]})")).error(),
              "unknown or unavailable tool: test_run");
    // Overrides the fixture's setting from here on. The order matters: the check above must run
    // while the variable is still absent.
    const pemu::test::EnvVar set("PEMUTAL_TEST_RUN_AVAILABLE", "");
    // Held apart from argument_table() because these rows need the variable, while the shared
    // table expects test_run to be unknown.
    const std::vector<std::pair<const char*, const char*>> cases = {
        {R"({"url":"u","steps":[]})", nullptr},
        {R"({"url":"u","steps":[{"click":"#go"}],"engines":["webkit","firefox"]})", nullptr},
        {R"({"url":"u"})", "missing required argument: steps"},
        {R"({"url":"u","steps":[1]})", "arguments.steps[0] must be object"},
        {R"({"url":"u","steps":[],"engines":["edge"]})",
         "arguments.engines[0] is not a supported value"},
        {R"({"url":"u","steps":[],"observe":"video"})",
         "arguments.observe is not a supported value"},
    };
    for (const auto& [arguments, failure] : cases) {
        const auto result = validate_arguments("test_run", parse(arguments));
        if (failure) {
            ASSERT_FALSE(result.has_value()) << arguments;
            EXPECT_EQ(result.error(), failure);
        } else {
            EXPECT_TRUE(result.has_value()) << arguments << ": " << result.error();
        }
    }
}

// Debian's python3-jsonschema checks every schema against the Draft 2020-12
// meta-schema and judges the argument table; both validators must agree.
TEST_F(Catalogue, PythonJsonSchemaAgrees) {
    // scripts/setup installs it; without it this check would prove nothing.
    ASSERT_EQ(pemu::test::run_shell("/usr/bin/python3 -c 'import jsonschema' 2>/dev/null").status,
              0)
        << "python3-jsonschema is missing (scripts/setup installs it)";
    // rows and known are filled together, so entry i of one belongs to entry i of the other. The
    // results come back without names and are matched by that position.
    json::Array rows;
    const auto table = argument_table();
    // These point into table, which therefore has to stay alive and unchanged until the results
    // have been read.
    std::vector<const ArgumentCase*> known;
    for (const ArgumentCase& c : table) {
        // A name outside the catalogue has no schema for Python to judge, so the Speak and
        // test_run rows are left out. The empty string stands in for a null error because a
        // string_view must not be built from a null pointer.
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
        // True when both validators must give the same verdict, whether that is to accept or to
        // refuse; false when they must differ.
        bool same;
    };
    // For 2.0 as an integer, Python accepts and this check refuses. For 3 against number or
    // integer, both members match, so Python's oneOf refuses while this check accepts. The row
    // with string and integer has a single match, and there the two agree.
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
    // Pairs are sent as schema first and value second, and the reading loop below depends on their
    // order in the array.
    for (const Direct& d : direct) {
        direct_rows.push_back(json::Array{parse(d.schema), parse(d.value)});
    }
    // The script gets everything in one document. rows is moved from here on, so the loop below
    // takes its count from known.
    const json::Value input = json::Object{{"tools", tools_list({}).as_object().at("tools")},
                                           {"rows", std::move(rows)},
                                           {"direct", std::move(direct_rows)}};
    const auto run = pemu::test::run_with_input(
        "/usr/bin/python3 " + pemu::test::test_data_dir() + "/check_schemas.py",
        json::to_text(input));
    // A script that failed would leave partial output, and comparing that line by line would only
    // bury the real cause, so its output is shown and the test stops.
    ASSERT_EQ(run.status, 0) << run.out;
    std::istringstream lines(run.out);
    std::string line;
    // Counts result lines across both groups: the argument rows first, then the direct pairs.
    std::size_t row = 0;
    while (std::getline(lines, line)) {
        // A line with this prefix is a complaint about a schema and not a verdict on a row. It
        // must stop the test, since counting it would shift all later results by one.
        ASSERT_FALSE(line.starts_with("schema ")) << line;
        // While the counter is within known, the verdict must match whether the table expects an
        // error. The message is not compared, because the two validators word their errors
        // differently.
        if (row < known.size()) {
            const ArgumentCase& c = *known[row++];
            EXPECT_EQ(line == "accept", c.error == nullptr) << c.tool << " " << c.arguments;
            continue;
        }
        // Keeps surplus output from indexing past the end of direct in the next statement.
        ASSERT_LT(row, known.size() + direct.size());
        // With N argument rows, line N is the first direct pair and has index 0 after the
        // subtraction.
        const Direct& d = direct[row++ - known.size()];
        // Calls the schema validator itself and not validate_arguments, since these schemas belong
        // to no tool.
        const bool ours =
            proto::json_schema::validate(parse(d.value), parse(d.schema), "v").has_value();
        // The left side is true exactly when the two verdicts agree. For 2.5 as an integer Python
        // refuses and ours is false, so !ours is true and matches same. For 2.0 Python accepts and
        // ours is false, so the left side is false, as that row demands.
        EXPECT_EQ(line == "accept" ? ours : !ours, d.same) << d.schema << " on " << d.value;
    }
    // Too few lines would otherwise pass silently, because the loop just ends when the output
    // does.
    EXPECT_EQ(row, known.size() + direct.size());
}

}  // namespace
}  // namespace pemu::mcp
