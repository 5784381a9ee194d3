#pragma once
// The tools with which an agent reads the actions the person's Pemu window
// published and runs one of them there. Reading is open to any agent;
// running one goes through the write policy, and destructive actions only
// for a session the agent may release.

#include <expected>
#include <string>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/policy.hpp"
#include "pemu/proto/methods/app_actions.hpp"

namespace pemu::mcp::actions {

// The published list: app.actions.list, 3 s.
std::expected<proto::AppActionsListResult, std::string> app_actions(const Bridge& bridge);

// One action as an agent reads it; with `cut`, an enumeration of more than
// 12 values is shortened to its first 6 as examples.
json::Object compact(const proto::AppActionSpec& action, bool cut);

// Whether the policy lets the caller run `action` with `args`: the refusal
// text, or nothing.
std::expected<void, std::string> authorize(const McpPolicy& policy, const proto::AppActionSpec& action,
                                           const json::Value& args);

std::expected<json::Value, std::string> list_actions(const Bridge& bridge, const json::Value& arguments);
std::expected<json::Value, std::string> perform_action(const Bridge& bridge, const json::Value& arguments);

}  // namespace pemu::mcp::actions
