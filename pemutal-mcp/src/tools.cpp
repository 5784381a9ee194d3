#include "pemu/mcp/tools.hpp"

#include <cstdlib>
#include <stdexcept>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/json_schema.hpp"

namespace pemu::mcp {
namespace {

using json::Array;
using json::Object;
using json::Value;

// One catalogue entry. `properties` is JSON text; a property written as a
// string "@name" stands for that shared fragment.
struct CatalogueRow {
    std::string_view name;
    std::string_view description;
    std::string_view properties;
    std::vector<std::string_view> required;
};

const std::vector<CatalogueRow>& catalogue() {
    static const std::vector<CatalogueRow> rows = {
        {"get_skill",
         "Read one of Pemu's skills: the detailed rules for a Pemu capability, as Markdown. Read "
         "the skill that matches before acting. The skills: \"scheduling\" (running anything "
         "later, at a time or repeatedly, and waking the Mac); \"notes\" (work started from or "
         "written to a note); \"orchestration\" (parallel agents, tasks, waiting, retries); "
         "\"api\" (HTTP APIs and dev servers, showing endpoints in the API tab). Claude Code "
         "sessions also have the same skills as skills named pemu:<name>.",
         R"({"name":{"type":"string","enum":["scheduling","notes","orchestration","api"]}})",
         {"name"}},
        {"submit_task",
         "Assign a tracked task to an authorized Agent. It returns a durable task_id and a "
         "delivery receipt, and tells the Agent to acknowledge and report that exact task. On a "
         "retry reuse request_id: an identical target and text give one task by default, and a "
         "new request_id is only for intentional additional work. An unknown delivery outcome "
         "never permits sending a fresh copy. result_schema makes the task require a JSON result "
         "of that shape. Wait for the task with wait_any (several tasks) or wait_for_task.",
         R"({"session_id":{"type":"string"},)"
         R"("text":{"type":"string","minLength":1,"maxLength":1048576},)"
         R"("request_id":"@message_id","result_schema":"@result"})",
         {"session_id", "text"}},
        {"get_task",
         "Read the durable receipt for one task you assigned or received. Give exactly one of "
         "task_id or the request_id used at submission; request_id recovers a lost submission "
         "reply even after the target has disappeared. Delivery, Agent acknowledgement and task "
         "result are separate facts. A task's status survives Engine restarts; an idle terminal "
         "does not mean the task is complete.",
         R"({"task_id":"@message_id","request_id":"@message_id"})",
         {}},
        {"wait_for_task",
         "Wait for the explicit completed or failed result of this exact task. A task that is "
         "already terminal returns at once. timed_out in the answer means no terminal result was "
         "observed; completed is true only for a reported successful result. An Agent going "
         "idle, exiting or being removed never counts as completion.",
         R"({"task_id":"@message_id",)"
         R"("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})",
         {"task_id"}},
        {"report_task",
         "Acknowledge or report the exact Pemu task assigned to you. Report acknowledged before "
         "starting, and completed only after verifying the requested outcome, with the evidence "
         "in result. Report blocked for a blocker, failed for a terminal failure. Only the "
         "assigned Agent can report; terminal results cannot be changed, and identical retries "
         "are safe.",
         R"({"task_id":"@message_id",)"
         R"("status":{"type":"string","enum":["acknowledged","blocked","completed","failed"]},)"
         R"("result":{"type":"string","maxLength":16384}})",
         {"task_id", "status"}},
        {"submit_tasks",
         "Assign several tracked tasks in one call (at most 16). Each entry behaves exactly like "
         "submit_task, including the deduplication by request_id; a failing entry does not stop "
         "the others. The call returns one result per entry, in the order of the entries, and "
         "the task ids to pass to wait_any.",
         R"({"tasks":{"type":"array","items":{"type":"object",)"
         R"("properties":{"session_id":{"type":"string","minLength":1},)"
         R"("text":{"type":"string","minLength":1,"maxLength":1048576},)"
         R"("request_id":"@message_id","result_schema":"@result"},)"
         R"("required":["session_id","text"],"additionalProperties":false}}})",
         {"tasks"}},
        {"answer_task",
         "Answer a task you submitted, typically after it reported blocked with a question. The "
         "answer is recorded on the task and delivered to the assigned Agent, and a blocked task "
         "returns to acknowledged. Only the submitting session may answer.",
         R"({"task_id":"@message_id","text":{"type":"string","minLength":1,"maxLength":65536}})",
         {"task_id", "text"}},
        {"cancel_task",
         "Withdraw a task you submitted. It becomes terminal (cancelled) immediately and the "
         "assigned Agent is told to stop. Only the submitting session may cancel; finished tasks "
         "cannot be cancelled.",
         R"({"task_id":"@message_id","reason":{"type":"string","maxLength":16384}})",
         {"task_id"}},
        {"list_tasks",
         "List tasks you submitted (role sent), were assigned (role assigned), or both, newest "
         "first. Open tasks only unless include_terminal is true.",
         R"({"role":{"type":"string","enum":["sent","assigned","all"]},)"
         R"("include_terminal":{"type":"boolean"},)"
         R"("limit":{"type":"number","minimum":1,"maximum":200}})",
         {}},
        {"spawn_agent",
         "Open a new Pemu session running an agent or shell, locally or on a configured remote "
         "host. Use it whenever the user asks to spawn another agent, session or terminal. split "
         "opens the session as a pane beside your own pane (or beside beside_session_id's) "
         "instead of a separate tab: for a dev server, test watcher or log tail to keep in view, "
         "or a child agent the user should watch work; leave it out for background work. "
         "Identical arguments are deduplicated for the same caller; a retry reuses operation_id, "
         "and a new operation_id is only for an intentional additional session. The answer "
         "carries a spawn_receipt; never retry an unknown or failed receipt blindly under a new "
         "identity.",
         R"({"kind":{"type":"string","enum":"@kinds"},"cwd":{"type":"string"},)"
         R"("host":{"type":"string"},"worktree":{"type":"boolean"},"branch":{"type":"string"},)"
         R"("base":{"type":"string","description":"Starting ref for a new worktree, e.g. main. )"
         R"(Omitted preserves HEAD behavior."},"prompt":{"type":"string"},)"
         R"("name":{"type":"string"},"operation_id":"@message_id",)"
         R"("task":{"type":"boolean","description":"Deliver prompt as a tracked Pemu task )"
         R"(instead of an untracked initial prompt. The result then includes task.task_id for )"
         R"(wait_any or wait_for_task."},"result_schema":"@result","split":"@split",)"
         R"("beside_session_id":"@beside"})",
         {"kind", "cwd"}},
        {"wait_for_agent",
         "Wait for a session status without model polling. A session already in the awaited "
         "state returns at once, unless since_ms is given: then done and idle require a turn that "
         "finished after that time (since_ms comes from the send_prompt or spawn result). The "
         "wait does not acknowledge the completion of a particular message. Exit or removal of "
         "the session also ends the wait: inspect matched, removed and session in the answer "
         "before assuming success.",
         R"({"session_id":{"type":"string"},)"
         R"("until":{"type":"string","enum":["done","needs_me","idle","exited"]},)"
         R"("since_ms":"@since_ms",)"
         R"("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})",
         {"session_id"}},
        {"get_layout",
         "Show the split-pane layout of the tab(s) that show a session (default yours): which "
         "sessions share the tab, side_by_side or stacked splits, the focused and zoomed "
         "session. Read it before manage_layout, or to check what the user sees beside you.",
         R"({"session_id":{"type":"string"}})",
         {}},
        {"manage_layout",
         "Arrange split panes by session id; panes are views, so nothing is started or stopped. "
         "split moves session_id's pane beside beside_session_id's (by default yours), for "
         "example to bring a child agent or a running server into view next to you. unsplit "
         "gives session_id its own tab again. close takes its pane off the tab; the session "
         "keeps running and stays in the sidebar. focus focuses the pane; zoom and unzoom make "
         "one pane fill the tab and undo that; equalize evens out the tab's splits. session_id "
         "defaults to you. Split only when the user benefits from seeing both at once, and do "
         "not rearrange panes the user did not ask about.",
         R"({"action":{"type":"string","enum":["split","unsplit","close","focus","zoom",)"
         R"("unzoom","equalize"]},)"
         R"("session_id":{"type":"string","description":"The session whose pane to act on; )"
         R"(defaults to the calling session."},)"
         R"("beside_session_id":{"type":"string","minLength":1,"description":"split only: the )"
         R"(session to dock beside; defaults to the calling session."},)"
         R"("split":{"type":"string","enum":["right","down","left","up"],"description":"split )"
         R"(only: which side of beside_session_id's pane; default right."}})",
         {"action"}},
        {"wait_for_children",
         "Wait until ALL selected child sessions settle, finish, or exit (use wait_any to handle "
         "each as soon as it is ready). Children already in the awaited state count at once. "
         "Removed children are reported separately and cannot settle the children that are "
         "still working. Without session_ids all direct children are selected; an explicit "
         "empty array selects none.",
         R"({"session_ids":"@string_array",)"
         R"("until":{"type":"string","enum":["settled","done","exited"]},)"
         R"("since_ms":"@since_ms",)"
         R"("timeout_s":{"type":"number","minimum":0,"maximum":600,"default":600}})",
         {}},
    };
    return rows;
}

Value parse_row_text(std::string_view text) {
    auto parsed = json::parse(text);
    // The rows are fixed text of this file: a failure here is a fault of the
    // catalogue itself, caught by the first test that builds it.
    if (!parsed) throw std::logic_error("catalogue row is not JSON: " + std::string(text));
    return std::move(*parsed);
}

// The fragment a "@name" placeholder stands for.
Value fragment(std::string_view name, const Array& kinds) {
    if (name == "@message_id") return message_id_schema();
    if (name == "@result") return result_schema();
    if (name == "@since_ms") return since_ms_schema();
    if (name == "@split") return split_schema();
    if (name == "@beside") return beside_schema();
    if (name == "@string_array") return string_array();
    if (name == "@kinds") return kinds;
    throw std::logic_error("unknown catalogue fragment: " + std::string(name));
}

void expand_fragments(Value& v, const Array& kinds) {
    if (std::string* text = v.if_string(); text && text->starts_with('@')) {
        v = fragment(*text, kinds);
        return;
    }
    if (Object* o = v.if_object()) {
        for (auto& [key, member] : *o) expand_fragments(member, kinds);
    } else if (Array* a = v.if_array()) {
        for (Value& item : *a) expand_fragments(item, kinds);
    }
}

Value input_schema(const CatalogueRow& row, const Array& kinds) {
    Value properties = parse_row_text(row.properties);
    expand_fragments(properties, kinds);
    Object schema{{"type", "object"}, {"properties", std::move(properties)}};
    if (!row.required.empty()) {
        Array required;
        for (std::string_view name : row.required) required.emplace_back(name);
        schema.insert_or_assign("required", std::move(required));
    }
    return schema;
}

// Tightens every catalogue schema: no undeclared arguments, and no empty
// text where an empty name, path or id can only be a mistake.
void final_pass(Value& schema) {
    Object& top = schema.as_object();
    top.insert_or_assign("additionalProperties", false);
    Value* properties_value = top.find("properties");
    Object* properties = properties_value ? properties_value->if_object() : nullptr;
    if (!properties) return;
    for (std::string_view name :
         {"kind", "cwd", "host", "branch", "base", "name", "repo", "path", "session_id"}) {
        if (Value* property = properties->find(name); property && property->is_object()) {
            property->as_object().insert_or_assign("minLength", 1);
        }
    }
    for (std::string_view name : {"session_ids", "patterns"}) {
        if (Value* property = properties->find(name); property && property->is_object()) {
            Value& items = property->as_object()["items"];
            if (!items.is_object()) items = Object{};
            items.as_object().insert_or_assign("minLength", 1);
        }
    }
}

}  // namespace

ToolDefinition ToolDefinition::make(std::string_view name, std::string_view description,
                                    Value input_schema) {
    return ToolDefinition{std::string(name), std::string(description), std::move(input_schema)};
}

Value ToolDefinition::wire_value() const {
    return Object{{"name", name}, {"description", description}, {"inputSchema", input_schema}};
}

Value split_schema() {
    return Object{{"type", "string"},
                  {"enum", Array{"right", "down", "left", "up"}},
                  {"description",
                   "Open as a split pane on this side of beside_session_id's pane (default your "
                   "own) instead of a new tab. A tab holds at most 8 panes."}};
}

Value string_array() { return Object{{"type", "array"}, {"items", Object{{"type", "string"}}}}; }

Value beside_schema() {
    return Object{{"type", "string"},
                  {"minLength", 1},
                  {"description",
                   "Session whose pane to split; defaults to the calling session. Implies split "
                   "right when split is omitted."}};
}

Value result_schema() {
    return Object{{"type", "object"},
                  {"description",
                   "Optional JSON Schema (object) for the completed result. The Agent must then "
                   "report result as JSON matching it (type, required, properties, enum, items "
                   "are checked)."}};
}

Value since_ms_schema() {
    return Object{{"type", "number"},
                  {"minimum", 0},
                  {"description",
                   "Unix time in milliseconds, as returned in since_ms by spawn_agent, "
                   "send_prompt, and submit_task. A session counts as done only after a turn "
                   "that finished later."}};
}

Value message_id_schema() {
    return Object{{"type", "string"},
                  {"minLength", 1},
                  {"maxLength", 200},
                  {"description",
                   "Stable identity for this logical message. Reuse on retries. If omitted, "
                   "identical content is deduplicated for this sender/target. Use a new value "
                   "only for an intentional repeat."}};
}

Value session_id_schema() {
    return Object{{"type", "object"},
                  {"properties", Object{{"session_id", Object{{"type", "string"}}}}},
                  {"required", Array{"session_id"}}};
}

ToolDefinition speak_tool() {
    return ToolDefinition::make(
        "speak",
        "Only when Pemu's context for this prompt says the developer has Pemu read your turns "
        "aloud; otherwise never call it. Then, at the end of the turn, after your work and before "
        "your final message, call this once with a spoken summary meant to be heard, not read, "
        "that lets the developer follow without the screen: what you did and the result, each "
        "option or decision you are offering (named briefly, one by one), and what you need from "
        "them. Usually three to eight sentences; fewer when there is little to say. No code, "
        "commands, file names, paths, links or Markdown. Use the language of your reply.",
        Object{
            {"type", "object"},
            {"properties",
             Object{{"text", Object{{"type", "string"}, {"minLength", 1}, {"maxLength", 3000}}}}},
            {"required", Array{"text"}}});
}

std::vector<ToolDefinition> tool_definitions_for(const std::vector<std::string>& kinds) {
    Array kind_list;
    for (const std::string& kind : kinds) kind_list.emplace_back(kind);
    const bool test_run = std::getenv("PEMUTAL_TEST_RUN_AVAILABLE") != nullptr;
    std::vector<ToolDefinition> tools;
    for (const CatalogueRow& row : catalogue()) {
        if (row.name == "test_run" && !test_run) continue;
        ToolDefinition tool =
            ToolDefinition::make(row.name, row.description, input_schema(row, kind_list));
        final_pass(tool.input_schema);
        tools.push_back(std::move(tool));
    }
    return tools;
}

std::expected<void, std::string> validate_arguments(std::string_view name, const Value& arguments) {
    std::vector<ToolDefinition> tools = tool_definitions_for({});
    tools.push_back(speak_tool());
    for (ToolDefinition& tool : tools) {
        if (tool.name != name) continue;
        if (name == "spawn_agent" || name == "schedule_agent") {
            // The kinds are judged when the tool runs; the enum only guides.
            if (Value* properties = tool.input_schema.as_object().find("properties")) {
                if (Value* kind = properties->as_object().find("kind"); kind && kind->is_object()) {
                    kind->as_object().erase("enum");
                }
            }
        }
        return proto::json_schema::validate(arguments, tool.input_schema, "arguments");
    }
    return std::unexpected("unknown or unavailable tool: " + std::string(name));
}

}  // namespace pemu::mcp
