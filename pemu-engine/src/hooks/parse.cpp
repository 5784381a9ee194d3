#include "pemu/engine/hooks/parse.hpp"

#include <array>
#include <chrono>
#include <limits>

#include "pemu/engine/detect/regions.hpp"
#include "pemu/engine/hooks/text.hpp"
#include "pemu/engine/status/risk.hpp"

namespace pemu::engine::hooks {

namespace {

using Event = ClaudeHook::Event;

std::optional<std::string> string_field(const json::Value& v, std::string_view key) {
    const auto* obj = v.if_object();
    if (obj == nullptr) return std::nullopt;
    const auto* member = obj->find(key);
    if (member == nullptr) return std::nullopt;
    if (const auto* s = member->if_string()) return *s;
    return std::nullopt;
}

const json::Value* member(const json::Value& v, std::string_view key) {
    const auto* obj = v.if_object();
    return obj ? obj->find(key) : nullptr;
}

std::optional<std::string> optional_workspace(const std::optional<std::string>& path) {
    if (!path) return std::nullopt;
    return workspace_path(*path);
}

// The file a PostToolUse of an editing tool touched, as an absolute path.
std::optional<std::string> edited_path(const json::Value& p) {
    const auto tool = string_field(p, "tool_name");
    if (!tool) return std::nullopt;
    std::string_view key;
    if (*tool == "Edit" || *tool == "MultiEdit" || *tool == "Write") {
        key = "file_path";
    } else if (*tool == "NotebookEdit") {
        key = "notebook_path";
    } else {
        return std::nullopt;
    }
    const auto* input = member(p, "tool_input");
    if (input == nullptr) return std::nullopt;
    const auto path = string_field(*input, key);
    if (!path) return std::nullopt;
    if (path->starts_with('/')) return workspace_path(*path);
    const auto cwd = optional_workspace(string_field(p, "cwd"));
    if (!cwd) return std::nullopt;
    std::string base = *cwd;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return workspace_path(base + "/" + *path);
}

constexpr std::array<std::pair<std::string_view, Event>, 12> event_names = {{
    {"SessionStart", Event::session_start},
    {"UserPromptSubmit", Event::user_prompt_submit},
    {"PreToolUse", Event::pre_tool_use},
    {"PostToolUse", Event::post_tool_use},
    {"PostToolUseFailure", Event::post_tool_use},
    {"PermissionRequest", Event::permission_request},
    {"Notification", Event::notification},
    {"Stop", Event::stop},
    {"SubagentStart", Event::subagent_start},
    {"SubagentStop", Event::subagent_stop},
    {"SessionEnd", Event::session_end},
    {"", Event::stop_with_question},  // never a reported name
}};

}  // namespace

std::string_view name(Event event) {
    if (event == Event::stop_with_question) return "Stop";
    for (const auto& [n, e] : event_names) {
        if (e == event && !n.empty()) return n;
    }
    return "";
}

std::optional<ParsedHook> parse_claude_hook(std::string_view event, const json::Value& p,
                                            proto::DateMillis now) {
    if (const auto reported = string_field(p, "hook_event_name"); reported && *reported != event) {
        return std::nullopt;
    }
    std::optional<Event> kind;
    for (const auto& [n, e] : event_names) {
        if (!n.empty() && n == event) kind = e;
    }
    if (!kind) return std::nullopt;

    ClaudeReport r;
    auto& meta = r.metadata;
    if (event == "PreToolUse") {
        const auto tool_name = string_field(p, "tool_name");
        if (tool_name && tool_name->size() <= 128) {
            meta.identity.tool = scoped_identity(p, "session_id", "tool_use_id");
            if (meta.identity.tool) meta.identity.tool_name = tool_name;
        }
    } else if (event == "PostToolUse" || event == "PostToolUseFailure") {
        meta.identity.resolution = scoped_identity(p, "session_id", "tool_use_id");
    } else if (event == "PermissionRequest") {
        meta.identity.request = scoped_identity(p, "session_id", "tool_use_id");
    }
    r.from_subagent = string_field(p, "agent_id").has_value();
    const auto session_id = string_field(p, "session_id");
    meta.agent_session_id = session_id ? session_id : string_field(p, "conversation_id");
    meta.start = event == "SessionStart" || !session_id;
    meta.transcript_path = string_field(p, "transcript_path");
    if (!r.from_subagent) meta.workspace = optional_workspace(string_field(p, "cwd"));

    r.hook.event = *kind;
    switch (*kind) {
        case Event::user_prompt_submit: {
            auto prompt = string_field(p, "prompt_text");
            if (!prompt) prompt = string_field(p, "prompt");
            if (prompt && !r.from_subagent) meta.title = title_from_prompt(*prompt);
            break;
        }
        case Event::post_tool_use:
            if (event == "PostToolUse") meta.edited_path = edited_path(p);
            break;
        case Event::permission_request: {
            auto [tool_name, summary] = tool_summary(p);
            if (!r.from_subagent) {
                proto::NeedsInputDetail d;
                d.kind = proto::NeedsInputKind::permission;
                d.source = proto::NeedsInputSource::claude_permission_hook;
                // The summary is redacted already; redacting the sentence again
                // would swallow its closing backquote.
                d.summary = permission_summary(tool_name, summary);
                d.tool_name = tool_name;
                d.prompt_excerpt = summary;
                d.risk_hint = status::classify_risk(summary.value_or(""));
                d.occurred_at = now;
                meta.needs_input = std::move(d);
            }
            r.hook.tool_name = std::move(tool_name);
            r.hook.tool_summary = std::move(summary);
            break;
        }
        case Event::notification: {
            r.hook.notification_type = string_field(p, "notification_type");
            r.hook.message = string_field(p, "message");
            const auto input_kind = needs_input_kind(r.hook.notification_type);
            if (!r.from_subagent && input_kind) {
                const std::string text = r.hook.message.value_or("Claude needs your input");
                proto::NeedsInputDetail d;
                d.kind = *input_kind;
                d.source = proto::NeedsInputSource::claude_notification_hook;
                d.summary = detect::redact::redact(text);
                d.risk_hint = status::classify_risk(text);
                d.occurred_at = now;
                meta.needs_input = std::move(d);
            }
            break;
        }
        case Event::stop:
            if (const auto last = string_field(p, "last_assistant_message")) {
                if (auto q = stop_question(*last)) {
                    r.hook.event = Event::stop_with_question;
                    r.hook.question = std::move(*q);
                }
            }
            break;
        case Event::subagent_start:
        case Event::subagent_stop:
            r.hook.agent_id = string_field(p, "agent_id").value_or("?");
            break;
        default:
            break;
    }
    r.pending_work = proto::claude_pending_work(p);
    return ParsedHook{std::move(r)};
}

std::optional<ParsedHook> parse_codex_notify(const json::Value& p) {
    if (string_field(p, "type") != "agent-turn-complete") return std::nullopt;
    CodexReport r;
    r.metadata.identity.completion = scoped_identity(p, "thread-id", "turn-id");
    r.metadata.agent_session_id = string_field(p, "thread-id");
    r.metadata.workspace = optional_workspace(string_field(p, "cwd"));
    r.metadata.start = true;
    if (const auto* messages = member(p, "input-messages")) {
        if (const auto* array = messages->if_array(); array && !array->empty()) {
            if (const auto* first = array->front().if_string()) r.metadata.title = title_from_prompt(*first);
        }
    }
    return ParsedHook{std::move(r)};
}

std::optional<ParsedHook> parse_activity_seed(const proto::HookActivitySeed& seed) {
    if (seed.version != 1) return std::nullopt;
    using std::chrono::milliseconds;
    using std::chrono::system_clock;
    constexpr auto limit = static_cast<std::uint64_t>(
        std::chrono::duration_cast<milliseconds>(system_clock::duration::max()).count());
    const proto::DateMillis at = seed.occurred_at_ms > limit
                                     ? proto::DateMillis::now()
                                     : proto::DateMillis(static_cast<double>(seed.occurred_at_ms));
    const bool codex = seed.kind == "codex-notify";
    json::Object p;
    auto put = [&p](std::string_view key, const std::optional<std::string>& v) {
        if (v) p[key] = *v;
    };
    put(codex ? "thread-id" : "session_id", seed.agent_session_id);
    put("transcript_path", seed.transcript_path);
    put("notification_type", seed.notification_type);
    put("tool_name", seed.tool_name);
    put("tool_use_id", seed.native_request_id);
    put("turn-id", seed.native_turn_id);
    if (codex) {
        p["type"] = "agent-turn-complete";
        return parse_codex_notify(json::Value(std::move(p)));
    }
    if (seed.kind != "claude-hook" || !seed.event) return std::nullopt;
    auto parsed = parse_claude_hook(*seed.event, json::Value(std::move(p)), at);
    if (parsed) std::get<ClaudeReport>(parsed->report).pending_work = seed.claude_pending_work;
    return parsed;
}

}  // namespace pemu::engine::hooks
