#pragma once

// Which control calls are agent-initiated changes of what the user sees, and
// the "agent.action" announcement the control server publishes when such a
// call succeeds.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/record/describe.hpp"

namespace pemu::json {
class Value;
}

namespace pemu::proto {

// Written as its snake_case name.
enum class AgentAction {
    new_tab,
    new_note,
    close_tab,
    show_tab,
    rename_tab,
    move_tab,
    split_pane,
    move_pane,
    close_pane,
    focus_pane,
    zoom_pane,
    unzoom_pane,
    equalize_panes,
    swap_panes,
    resize_pane,
    change_workspaces,
    open_api_request,
    stop_agent,
    sleep_agent,
    wake_agent,
    resume_agent,
    app_action,
};

PEMU_ENUM(AgentAction);

inline constexpr std::size_t agent_action_count = 22;

// The wire spelling of an action ("new_tab", ...).
std::string_view agent_action_name(AgentAction action);

// The parameters of the "agent.action" event, written as
// {"sessionID":"s_2","action":"show_tab"} with "command" only when present.
// The system never reads it back.
struct AgentActionEvent {
    std::string session_id;                     // "sessionID": the agent that acted
    AgentAction action = AgentAction::new_tab;  // "action"
    std::optional<std::string> command;         // "command": the app action's name

    friend bool operator==(const AgentActionEvent&, const AgentActionEvent&) = default;
};
PEMU_RECORD(AgentActionEvent);

inline constexpr std::string_view agent_action_event_name = "agent.action";

// The request member naming the agent session on whose behalf a client
// acts; set by the MCP bridge and by the CLI inside an agent.
inline constexpr std::string_view actor_field = "actor";

// True for the ten methods whose requests an acting client marks with
// "actor" (the tracked spawn carries "senderID" instead and is not among
// them). Exact, case-sensitive.
bool announces(std::string_view method);

// The announcement of a request, or nothing when the method is not a
// user-interface action or no sender is named. Looks only at the sender and
// the few values that choose the action; the method itself validates the
// rest.
std::optional<AgentActionEvent> announcement(std::string_view method, const json::Value* params);

}  // namespace pemu::proto
