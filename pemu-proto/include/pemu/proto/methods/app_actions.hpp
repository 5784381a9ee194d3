#pragma once
// The commands the desktop app exports from its window, and the params of
// the methods that publish, perform and answer them. The app publishes its
// list with `app.actions.publish`; agents and the command line read it
// through `app.actions.list` and the api methods.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

// How much an action can lose: the MCP gates let agents run safe ones and
// hold destructive ones to a session the agent may manage.
enum class ActionRisk : std::uint8_t { safe, destructive };
PEMU_ENUM(ActionRisk);

// One exported action. `args` is the JSON Schema of the action's argument
// object, not arguments.
struct AppActionSpec {
    std::string name;
    std::string title;
    std::string description;
    std::string category;
    json::Value args;
    ActionRisk risk = ActionRisk::safe;
    std::optional<std::string> shortcut;

    friend bool operator==(const AppActionSpec&, const AppActionSpec&) = default;
};
PEMU_RECORD(AppActionSpec);

// `app.actions.publish`: the app's whole list; it replaces any earlier one.
struct AppActionsPublishParams {
    std::string build;
    std::vector<AppActionSpec> actions;

    friend bool operator==(const AppActionsPublishParams&, const AppActionsPublishParams&) = default;
};
PEMU_RECORD(AppActionsPublishParams);

// `app.perform`: run `action` in the app with `args`.
struct AppPerformParams {
    std::string action;
    json::Value args = json::Object{};
    std::optional<SessionId> actor;
    std::optional<std::uint64_t> timeout_ms;

    friend bool operator==(const AppPerformParams&, const AppPerformParams&) = default;
};
PEMU_RECORD(AppPerformParams);

// `app.reply`: the app's answer to one perform request; a null `result`
// reads as none.
struct AppReplyParams {
    std::uint64_t request_id = 0;
    std::optional<json::Value> result;
    std::optional<ControlError> error;

    friend bool operator==(const AppReplyParams&, const AppReplyParams&) = default;
};
PEMU_RECORD(AppReplyParams);

}  // namespace pemu::proto
