#pragma once
// Which agent program a session runs: its manifest id, and the command for
// the generic kind.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

struct AgentKind {
    std::string id;
    std::optional<std::string> command;  // written only for the id "generic"

    AgentKind() = default;
    explicit AgentKind(std::string manifest_id) : id(std::move(manifest_id)) {}
    AgentKind(std::string manifest_id, std::optional<std::string> generic_command)
        : id(std::move(manifest_id)), command(std::move(generic_command)) {}

    // What a reader yields where a payload names no agent.
    static AgentKind unknown() { return AgentKind("unknown"); }

    friend bool operator==(const AgentKind&, const AgentKind&) = default;
};
PEMU_CODEC(AgentKind);

// The JSON Schema registered under the name "AgentKind".
json::Value agent_kind_schema();

// The display name of an outside agent program by its exact command name.
std::optional<std::string_view> recognized_agent_name(std::string_view command_name);

}  // namespace pemu::proto
