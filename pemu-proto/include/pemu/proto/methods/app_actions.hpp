#pragma once
// The commands the desktop app exports from its window, and the params of
// the methods that publish, perform and answer them. The app publishes its
// list with `app.actions.publish`; agents and the command line read it
// through `app.actions.list` and the api methods.

#include <cstdint>
#include <expected>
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

    // The action works on one session: its schema names a `session_id`
    // property.
    bool takes_session() const;
    // `value` checked against `args`, the schema being its own root; the
    // failure is the checker's sentence, rooted at "args".
    std::expected<void, std::string> validate(const json::Value& value) const;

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

// `app.actions.list`: the connected app's list; `build` is left out when
// no app is connected or it named none.
struct AppActionsListResult {
    bool connected = false;
    std::optional<std::string> build;
    std::vector<AppActionSpec> actions;

    friend bool operator==(const AppActionsListResult&, const AppActionsListResult&) = default;
};
PEMU_RECORD(AppActionsListResult);

// `app.perform`: run `action` in the app with `args`.
struct AppPerformParams {
    std::string action;
    json::Value args = json::Object{};
    std::optional<SessionId> actor;
    std::optional<std::uint64_t> timeout_ms;

    friend bool operator==(const AppPerformParams&, const AppPerformParams&) = default;
};
PEMU_RECORD(AppPerformParams);

// The "app.perform_requested" event's params, written to the performing
// app only. `timeout_ms` is the limit the caller actually waits.
struct AppPerformRequest {
    std::uint64_t request_id = 0;
    std::string action;
    json::Value args = json::Object{};
    std::optional<SessionId> actor;
    std::uint64_t timeout_ms = 0;

    friend bool operator==(const AppPerformRequest&, const AppPerformRequest&) = default;
};
PEMU_RECORD(AppPerformRequest);

// What `app.perform` answers: the action's name and the app's result.
struct AppPerformResult {
    std::string action;
    json::Value result;

    friend bool operator==(const AppPerformResult&, const AppPerformResult&) = default;
};
PEMU_RECORD(AppPerformResult);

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
