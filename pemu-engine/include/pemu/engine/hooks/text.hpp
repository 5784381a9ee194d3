#pragma once

// Short, safe texts from what agents write in their hook reports: titles
// from prompts, tool summaries, permission sentences, end-of-turn questions;
// normalised folder paths and the scoped ids that recognise a report seen
// before. Every display text is redacted. Character counts are of Unicode
// scalar values.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/json/value.hpp"
#include "pemu/proto/session/session_status.hpp"

namespace pemu::engine::hooks {

// The compact JSON text of [scope, id]: an id of 1 to 256 bytes and a scope
// of at most 256 bytes (it may be empty), both strings; otherwise none.
std::optional<std::string> scoped_identity(const json::Value& payload, std::string_view scope_key,
                                           std::string_view id_key);

// An absolute path without "." or ".." parts and without trailing "/".
std::optional<std::string> workspace_path(std::string_view path);

std::optional<proto::NeedsInputKind> needs_input_kind(std::optional<std::string_view> type);

struct ToolSummary {
    std::optional<std::string> tool_name;
    std::optional<std::string> summary;
};
ToolSummary tool_summary(const json::Value& payload);

std::string permission_summary(std::optional<std::string_view> tool_name,
                               std::optional<std::string_view> summary);

std::string title_from_prompt(std::string_view prompt);

std::optional<std::string> stop_question(std::string_view message);

}  // namespace pemu::engine::hooks
