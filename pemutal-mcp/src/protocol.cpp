#include "pemu/mcp/protocol.hpp"

#include <array>
#include <cstdlib>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/proto/session/naming.hpp"

namespace pemu::mcp {
namespace {

constexpr std::string_view guidance =
    "This session runs INSIDE Pemu, a desktop orchestrator for coding agents; these tools "
    "control it. Use them proactively, without asking, when the user wants to open/spawn/close "
    "an agent, session, tab, or terminal (Claude Code, Codex, Cursor, Gemini, shell), see or "
    "message other sessions, or parallelize across worktrees.\n"
    "\n"
    "Pemu skills hold the detailed rules. Read the one that applies before acting: as the "
    "Claude Code skill pemu:<name>, or with get_skill {\"name\":\"<name>\"}.\n"
    "- scheduling: anything to run later, at a time, or repeatedly. ALWAYS use pemu:scheduling "
    "and schedule_agent, never the built-in schedule skill, CronCreate, /loop, reminders, or a "
    "sleeping shell; wake_mac:true wakes a sleeping Mac for the run.\n"
    "- notes: if whoami shows origin_note, read_note {\"note\":\"origin\"} first; it is your "
    "brief. Link related notes with [[Title]]; read_note lists backlinks.\n"
    "- orchestration: parallel agents in worktrees, tasks you assign or receive, waiting, "
    "retries.\n"
    "- api: building or debugging an HTTP API or dev server; open_api_request shows the "
    "endpoint in your session's API tab.\n"
    "\n"
    "To spawn an agent use its native kind (e.g. `claude`, `codex`; default your own) with the "
    "task as `prompt`. Never use `shell` to launch an agent CLI (`claude`, `codex`, ...): a "
    "child `shell` is a raw terminal in the parent's Cmd+J pane whose prompt runs as shell "
    "commands.\n"
    "\n"
    "A Pemu task you receive: report_task acknowledged first, then completed/failed for that "
    "task_id after verifying (JSON matching result_schema if given), or blocked with your "
    "question. Delivery is at most once: reuse message_id/operation_id/request_id on retries, "
    "never resend under a new identity.";
static_assert(guidance.size() == 1655);

constexpr std::string_view test_run_sentence =
    " To test a web feature, use test_run with a preview URL from get_artifacts.";

constexpr std::string_view naming_paragraph =
    "\n\nName this session: while handling the first request that shows the task (not a "
    "greeting), call Pemu's name_session tool unasked with 2-4 lowercase hyphenated words "
    "naming it, e.g. fix-login-redirect. Keep a name that still fits; rename when the task "
    "changes. If it fails, carry on.";

constexpr std::array<std::string_view, 3> known_versions = {"2024-11-05", "2025-03-26",
                                                            "2025-06-18"};

constexpr std::array<std::string_view, 21> read_only_tools = {
    "whoami",         "get_task",          "wait_any",
    "get_diff",       "get_skill",         "read_note",
    "get_status",     "list_tasks",        "list_notes",
    "note_links",     "list_agents",       "read_output",
    "list_actions",   "wait_for_task",     "get_artifacts",
    "list_children",  "wait_for_agent",    "list_worktrees",
    "list_schedules", "wait_for_children", "summarize_children"};

json::Value text_item(std::string text) {
    return json::Object{{"type", "text"}, {"text", std::move(text)}};
}

bool accepted_id(const json::Value& id) {
    if (id.is_string()) return true;
    const json::Number* n = id.if_number();
    return n && n->is_integer();
}

}  // namespace

std::expected<json::Value, std::string> DirectBackend::tools() {
    auto definitions = bridge.tool_definitions();
    if (!definitions) return std::unexpected(std::move(definitions.error()));
    json::Array wire;
    wire.reserve(definitions->size());
    for (const ToolDefinition& tool : *definitions) wire.push_back(tool.wire_value());
    return json::Object{{"tools", std::move(wire)}};
}

ToolReply DirectBackend::call(std::string_view name, const json::Value& arguments) {
    return bridge.call(name, arguments);
}

static_assert(ToolBackend<DirectBackend>);

json::Value success(json::Value id, json::Value result) {
    return json::Object{{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(result)}};
}

json::Value error(json::Value id, std::int64_t code, std::string_view message) {
    return json::Object{
        {"jsonrpc", "2.0"},
        {"id", std::move(id)},
        {"error", json::Object{{"code", code}, {"message", message}}},
    };
}

json::Value initialize(const json::Object& params) {
    std::string_view version = latest_protocol_version;
    if (const json::Value* asked = params.find("protocolVersion")) {
        if (const std::string* text = asked->if_string()) {
            for (std::string_view known : known_versions) {
                if (*text == known) version = known;
            }
        }
    }
    std::string instructions(guidance);
    if (std::getenv("PEMUTAL_TEST_RUN_AVAILABLE") != nullptr) instructions += test_run_sentence;
    if (proto::naming::enabled_for_current_user()) instructions += naming_paragraph;
    return json::Object{
        {"protocolVersion", version},
        {"capabilities", json::Object{{"tools", json::Object{}}}},
        {"serverInfo", json::Object{{"name", "pemutal"}, {"version", "0.1.0"}}},
        {"instructions", std::move(instructions)},
    };
}

json::Value tool_content(const ToolReply& reply) {
    if (!reply) {
        return json::Object{{"content", json::Array{text_item(reply.error())}}, {"isError", true}};
    }
    const json::Value& value = *reply;
    if (const json::Value* passthrough = value.find("mcpToolResult");
        passthrough && passthrough->is_object()) {
        json::Object result = passthrough->as_object();
        result.emplace("content", json::Array{});
        result.emplace("isError", false);
        return result;
    }
    const json::Value* ok = value.find("ok");
    const bool is_error = ok && ok->is_bool() && !ok->as_bool();
    std::string text = value.is_string() ? value.as_string() : json::to_text(value);
    if (value.is_object() && !is_error) {
        return json::Object{{"content", json::Array{text_item(std::move(text))}},
                            {"structuredContent", value},
                            {"isError", false}};
    }
    return json::Object{{"content", json::Array{text_item(std::move(text))}},
                        {"isError", is_error}};
}

bool read_only(const json::Value& message) {
    const json::Value* method = message.find("method");
    if (method && method->is_string() && method->as_string() == "tools/list") return true;
    const json::Value* params = message.find("params");
    const json::Value* name = params ? params->find("name") : nullptr;
    if (!name || !name->is_string()) return false;
    for (std::string_view tool : read_only_tools) {
        if (name->as_string() == tool) return true;
    }
    return false;
}

namespace detail {

std::expected<Envelope, std::optional<json::Value>> read_envelope(json::Value message) {
    json::Object* object = message.if_object();
    if (!object) return std::unexpected(error(nullptr, -32600, "Invalid Request"));
    const json::Value* raw_id = object->find("id");
    Envelope envelope;
    envelope.notification = raw_id == nullptr;
    if (raw_id && accepted_id(*raw_id)) envelope.id = *raw_id;
    const json::Value* method = object->find("method");
    if (!method || !method->is_string()) {
        return std::unexpected(
            error(envelope.id, -32600, "Invalid Request: method must be a string"));
    }
    const json::Value* version = object->find("jsonrpc");
    if (!version || !version->is_string() || version->as_string() != "2.0") {
        return std::unexpected(error(envelope.id, -32600, "Invalid Request"));
    }
    if (raw_id && !accepted_id(*raw_id)) {
        return std::unexpected(error(nullptr, -32600, "Invalid Request"));
    }
    envelope.method = method->as_string();
    if (json::Value* params = object->find("params")) {
        if (!params->is_object()) {
            if (envelope.notification) return std::unexpected(std::nullopt);
            return std::unexpected(error(envelope.id, -32602, "params must be an object"));
        }
        envelope.params = std::move(params->as_object());
    }
    return envelope;
}

json::Value dispatch_common(const Envelope& envelope, bool& handled) {
    handled = true;
    if (envelope.method == "ping") return success(envelope.id, json::Object{});
    if (envelope.method == "initialize") return success(envelope.id, initialize(envelope.params));
    handled = false;
    return nullptr;
}

std::optional<std::string> call_name(const json::Object& params) {
    const json::Value* name = params.find("name");
    if (!name || !name->is_string()) return std::nullopt;
    return name->as_string();
}

json::Value call_arguments(const json::Object& params) {
    const json::Value* arguments = params.find("arguments");
    return arguments ? *arguments : json::Value(json::Object{});
}

}  // namespace detail
}  // namespace pemu::mcp
