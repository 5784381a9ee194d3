/*
 * Works out from a method name and its JSON parameters which action a session has carried out, and
 * packs it with the sender's id into an event. announces() is a lookup by name alone.
 * announcement() first needs a sender, then picks the action: for some methods a table fixes it,
 * for others the parameters decide. Input that yields no action gives no event rather than an
 * error. The tables are constants, so nothing is remembered between calls.
 */
#include "pemu/proto/control/announcements.hpp"

#include <algorithm>

#include "pemu/json/value.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

namespace {

// Indexed by the numeric value of AgentAction, so the order must be that of the enumerators. A
// surplus name fails to compile, but a missing one would leave an empty name at the end.
constexpr std::array<std::string_view, agent_action_count> action_names = {
    "new_tab",           "new_note",         "close_tab",      "show_tab",    "rename_tab",
    "move_tab",          "split_pane",       "move_pane",      "close_pane",  "focus_pane",
    "zoom_pane",         "unzoom_pane",      "equalize_panes", "swap_panes",  "resize_pane",
    "change_workspaces", "open_api_request", "stop_agent",     "sleep_agent", "wake_agent",
    "resume_agent",      "app_action",
};

// Used only by announces(). announcement() has its own branches and table, so a new method needs
// an entry here and a rule there. The size is written out and must grow with the list.
constexpr std::array<std::string_view, 10> announcing_methods = {
    "app.perform",       "session.fork",
    "session.kill",      "session.wake",
    "session.spawn",     "session.reveal",
    "session.resume",    "workspace.mutate",
    "session.hibernate", "session.open_api_request",
};

struct MethodAction {
    std::string_view method;
    AgentAction action;
};

// Methods whose action does not depend on their parameters.
constexpr MethodAction fixed_actions[] = {
    {"session.fork", AgentAction::new_tab},
    {"session.kill", AgentAction::stop_agent},
    {"session.wake", AgentAction::wake_agent},
    {"session.reveal", AgentAction::show_tab},
    {"session.resume", AgentAction::resume_agent},
    {"session.hibernate", AgentAction::sleep_agent},
    {"session.open_api_request", AgentAction::open_api_request},
};

// One row per mutation type whose action follows from the type alone; several types may share an
// action, as the workspace ones do.
struct MutationAction {
    std::string_view type;
    AgentAction action;
};

// Workspace mutations; "zoomPane" is decided by its "paneId".
constexpr MutationAction mutation_actions[] = {
    {"openProjectAgent", AgentAction::new_tab},
    {"createTab", AgentAction::new_tab},
    {"removeTab", AgentAction::close_tab},
    {"selectTab", AgentAction::show_tab},
    {"renameTab", AgentAction::rename_tab},
    {"moveTab", AgentAction::move_tab},
    {"splitPane", AgentAction::split_pane},
    {"moveNode", AgentAction::move_pane},
    {"removePane", AgentAction::close_pane},
    {"focusPane", AgentAction::focus_pane},
    {"swapPanes", AgentAction::swap_panes},
    {"equalizeTab", AgentAction::equalize_panes},
    {"resizeSplit", AgentAction::resize_pane},
    {"createWorkspace", AgentAction::change_workspaces},
    {"renameWorkspace", AgentAction::change_workspaces},
    {"removeWorkspace", AgentAction::change_workspaces},
    {"moveWorkspace", AgentAction::change_workspaces},
};

// Null both when the key is missing and when its value is not a string. The result points into
// `value` and is valid only while that lives unchanged.
const std::string* string_member(const json::Value& value, std::string_view key) {
    const json::Value* member = value.find(key);
    return member ? member->if_string() : nullptr;
}

// Only the exact kind "note" gives new_note. A missing, non-string or different kind counts as a
// new tab.
AgentAction spawn_action(const json::Value& holder) {
    const std::string* kind = string_member(holder, "kind");
    return kind && *kind == "note" ? AgentAction::new_note : AgentAction::new_tab;
}

// Gives none when "mutation" or its "type" is missing, or the type is not listed; announcement()
// then stays silent.
std::optional<AgentAction> mutation_action(const json::Value& params) {
    const json::Value* mutation = params.find("mutation");
    if (!mutation) return std::nullopt;
    const std::string* type = string_member(*mutation, "type");
    if (!type) return std::nullopt;
    if (*type == "zoomPane") {
        // A pane id means zoom; null or no "paneId" means unzoom. The value's type is not checked,
        // only that it is not null.
        const json::Value* pane = mutation->find("paneId");
        return pane && !pane->is_null() ? AgentAction::zoom_pane : AgentAction::unzoom_pane;
    }
    for (const auto& row : mutation_actions) {
        if (row.type == *type) return row.action;
    }
    return std::nullopt;
}

}  // namespace

// Takes its names from the same array as agent_action_name(), so the serialized form and that
// function cannot drift apart.
PEMU_ENUM(AgentAction) {
    static const record::EnumDesc d = record::EnumDesc{
        "AgentAction", record::EnumForm::case_name,
        std::vector<std::string_view>(action_names.begin(), action_names.end()), -1};
    return d;
}

PEMU_RECORD(AgentActionEvent) {
    using E = AgentActionEvent;
    static const record::RecordDesc d = record::Record<E>("AgentActionEvent")
                                            .field("sessionID", &E::session_id)
                                            .field("action", &E::action)
                                            .field("command", &E::command);
    return d;
}

// Does no range check: the value must be a real enumerator, or the index runs past the table.
std::string_view agent_action_name(AgentAction action) {
    return action_names[static_cast<std::size_t>(action)];
}

bool announces(std::string_view method) {
    return std::find(announcing_methods.begin(), announcing_methods.end(), method) !=
           announcing_methods.end();
}

// Does not call announces(), so it can also answer for "session.spawn_tracked", which that list
// does not hold.
std::optional<AgentActionEvent> announcement(std::string_view method, const json::Value* params) {
    if (!params) return std::nullopt;
    const bool tracked = method == "session.spawn_tracked";
    // The tracked spawn names its sender under a different key. A missing, non-string or empty
    // sender ends the call, as there would be no session to credit.
    const std::string* sender = string_member(*params, tracked ? "senderID" : actor_field);
    if (!sender || sender->empty()) return std::nullopt;

    AgentActionEvent event;
    event.session_id = *sender;
    if (method == "app.perform") {
        event.action = AgentAction::app_action;
        // The command is optional: without a string "action" the event is still returned, with
        // `command` left as constructed.
        if (const std::string* command = string_member(*params, "action")) event.command = *command;
        return event;
    }
    if (method == "session.spawn") {
        event.action = spawn_action(*params);
        return event;
    }
    if (tracked) {
        // The tracked spawn nests its spawn request under "spawn" when it has one.
        const json::Value* spawn = params->find("spawn");
        // {"senderID": "s1", "spawn": {"kind": "note"}} gives new_note for session s1. Without
        // "spawn" the kind is looked for at the top level.
        event.action = spawn_action(spawn ? *spawn : *params);
        return event;
    }
    if (method == "workspace.mutate") {
        auto action = mutation_action(*params);
        if (!action) return std::nullopt;
        event.action = *action;
        return event;
    }
    // Reached only by methods without a branch of their own; one that is not in the table gives no
    // event.
    for (const auto& row : fixed_actions) {
        if (row.method == method) {
            event.action = row.action;
            return event;
        }
    }
    return std::nullopt;
}

}  // namespace pemu::proto
