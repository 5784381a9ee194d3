#pragma once

// Hook reports: what Claude Code hooks and Codex notify tell about an agent,
// parsed from their JSON payloads (or rebuilt from the last-activity seed of
// a session) into a ParsedHook. Parsing never fails loudly: a report that is
// not understood gives nothing, a malformed field is simply absent.

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/json/value.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/proto/session/evidence.hpp"

namespace pemu::engine::hooks {

// The ids that come with a signal, each the scoped text of [scope, id].
struct SignalIdentity {
    std::optional<std::string> request;
    std::optional<std::string> completion;
    std::optional<std::string> tool;
    std::optional<std::string> tool_name;  // with the tool id only
    std::optional<std::string> resolution;
    friend bool operator==(const SignalIdentity&, const SignalIdentity&) = default;
};

struct ClaudeHook {
    enum class Event : std::uint8_t {
        session_start,
        user_prompt_submit,
        pre_tool_use,
        post_tool_use,  // also PostToolUseFailure
        permission_request,
        notification,
        stop,
        stop_with_question,
        subagent_start,
        subagent_stop,
        session_end,
    };
    Event event = Event::stop;
    std::optional<std::string> tool_name;          // permission_request
    std::optional<std::string> tool_summary;       // permission_request
    std::optional<std::string> notification_type;  // notification
    std::optional<std::string> message;            // notification
    std::string question;                          // stop_with_question
    std::string agent_id;                          // subagent_start, subagent_stop
    friend bool operator==(const ClaudeHook&, const ClaudeHook&) = default;
};

struct HookMetadata {
    SignalIdentity identity;
    std::optional<std::string> agent_session_id;
    std::optional<std::string> transcript_path;
    std::optional<std::string> title;
    std::optional<proto::NeedsInputDetail> needs_input;
    std::optional<std::string> workspace;
    std::optional<std::string> edited_path;
    bool start = false;
    friend bool operator==(const HookMetadata&, const HookMetadata&) = default;
};

struct ClaudeReport {
    ClaudeHook hook;
    bool from_subagent = false;
    std::optional<bool> pending_work;  // none: the payload said nothing
    HookMetadata metadata;
    friend bool operator==(const ClaudeReport&, const ClaudeReport&) = default;
};

// A Codex notify always means that the turn is complete.
struct CodexReport {
    HookMetadata metadata;
    friend bool operator==(const CodexReport&, const CodexReport&) = default;
};

struct ParsedHook {
    std::variant<ClaudeReport, CodexReport> report;
    const HookMetadata& metadata() const {
        return std::visit([](const auto& r) -> const HookMetadata& { return r.metadata; }, report);
    }
    friend bool operator==(const ParsedHook&, const ParsedHook&) = default;
};

std::optional<ParsedHook> parse_claude_hook(std::string_view event, const json::Value& payload,
                                            proto::DateMillis now);
std::optional<ParsedHook> parse_codex_notify(const json::Value& payload);
std::optional<ParsedHook> parse_activity_seed(const proto::HookActivitySeed& seed);

std::string_view name(ClaudeHook::Event event);

}  // namespace pemu::engine::hooks
