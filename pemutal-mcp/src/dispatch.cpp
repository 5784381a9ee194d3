// Which method runs a tool: one row per tool name of the catalogue. A row
// without a method is a tool whose work has not been built into the bridge;
// its calls answer "unknown tool: {name}" after the argument check.

#include <array>
#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "pemu/mcp/app_action_tools.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/worktree_tools.hpp"
#include "pemu/mcp/notes.hpp"

namespace pemu::mcp {

namespace {

using Reply = std::expected<json::Value, std::string>;
using ToolMethod = Reply (*)(const Bridge&, const json::Value&);

Reply speak(const Bridge& bridge, const json::Value& arguments) {
    auto caller = bridge.require_caller();
    if (!caller) return std::unexpected(std::move(caller.error()));
    auto text = required_string(arguments, "text");
    if (!text) return std::unexpected(std::move(text.error()));
    json::Value params(json::Object{{"sessionID", json::Value(std::move(*caller))},
                                    {"text", json::Value(std::move(*text))}});
    return bridge.request("voice.speak", std::move(params), std::chrono::seconds(3));
}

Reply skill(const Bridge&, const json::Value& arguments) { return get_skill(arguments); }

template <Reply (Bridge::*Method)(const json::Value&) const>
Reply bridge_tool(const Bridge& bridge, const json::Value& arguments) {
    return (bridge.*Method)(arguments);
}

struct ToolRow {
    std::string_view name;
    ToolMethod method;  // nullptr: not carried out here yet
};

constexpr std::array<ToolRow, 55> tool_rows = {{
    {"speak", speak},
    {"whoami", bridge_tool<&Bridge::whoami>},
    {"browser", bridge_tool<&Bridge::browser>},
    {"get_task", bridge_tool<&Bridge::get_task>},
    {"wait_any", bridge_tool<&Bridge::wait_any>},
    {"get_diff", get_diff},
    {"test_run", bridge_tool<&Bridge::test_run>},
    {"computer", bridge_tool<&Bridge::computer>},
    {"get_skill", skill},
    {"integrate", integrate},
    {"read_note", notes::read_note},
    {"edit_note", notes::edit_note},
    {"fork_agent", bridge_tool<&Bridge::fork_agent>},
    {"list_tasks", bridge_tool<&Bridge::list_tasks>},
    {"get_status", bridge_tool<&Bridge::get_status>},
    {"get_layout", bridge_tool<&Bridge::get_layout>},
    {"list_notes", notes::list_notes},
    {"note_links", notes::note_links},
    {"write_note", notes::write_note},
    {"spawn_agent", bridge_tool<&Bridge::spawn_agent>},
    {"submit_task", bridge_tool<&Bridge::submit_task>},
    {"report_task", bridge_tool<&Bridge::report_task>},
    {"answer_task", bridge_tool<&Bridge::answer_task>},
    {"cancel_task", bridge_tool<&Bridge::cancel_task>},
    {"list_agents", bridge_tool<&Bridge::list_agents>},
    {"send_prompt", bridge_tool<&Bridge::send_prompt>},
    {"read_output", bridge_tool<&Bridge::read_output>},
    {"delete_note", notes::delete_note},
    {"create_note", notes::create_note},
    {"spawn_agents", bridge_tool<&Bridge::spawn_agents>},
    {"manage_agent", bridge_tool<&Bridge::manage_agent>},
    {"submit_tasks", bridge_tool<&Bridge::submit_tasks>},
    {"list_actions", actions::list_actions},
    {"name_session", bridge_tool<&Bridge::name_session>},
    {"note_history", notes::note_history},
    {"wait_for_task", bridge_tool<&Bridge::wait_for_task>},
    {"get_artifacts", bridge_tool<&Bridge::get_artifacts>},
    {"release_agent", bridge_tool<&Bridge::release_agent>},
    {"manage_layout", bridge_tool<&Bridge::manage_layout>},
    {"list_children", bridge_tool<&Bridge::list_children>},
    {"schedule_agent", bridge_tool<&Bridge::schedule_agent>},
    {"list_schedules", bridge_tool<&Bridge::list_schedules>},
    {"wait_for_agent", bridge_tool<&Bridge::wait_for_agent>},
    {"list_worktrees", list_worktrees},
    {"perform_action", actions::perform_action},
    {"delete_schedule", bridge_tool<&Bridge::delete_schedule>},
    {"create_worktree", create_worktree},
    {"remove_worktree", remove_worktree},
    {"replace_section", notes::replace_section},
    {"start_from_note", notes::start_from_note},
    {"open_api_request", bridge_tool<&Bridge::open_api_request>},
    {"report_to_parent", bridge_tool<&Bridge::report_to_parent>},
    {"wait_for_children", bridge_tool<&Bridge::wait_for_children>},
    {"quick_open_include", bridge_tool<&Bridge::quick_open_include>},
    {"summarize_children", bridge_tool<&Bridge::summarize_children>},
}};

}  // namespace

std::vector<std::string_view> dispatched_tool_names() {
    std::vector<std::string_view> names;
    for (const ToolRow& row : tool_rows) names.push_back(row.name);
    return names;
}

Reply Bridge::call(std::string_view name, const json::Value& arguments) const {
    if (auto checked = validate_arguments(name, arguments); !checked) {
        return std::unexpected(std::move(checked.error()));
    }
    for (const ToolRow& row : tool_rows) {
        if (row.name != name) continue;
        if (row.method == nullptr) break;
        return row.method(*this, arguments);
    }
    return std::unexpected("unknown tool: " + std::string(name));
}

}  // namespace pemu::mcp
