#pragma once
// The MCP tool catalogue: each tool's name, its description for the agent
// and the JSON Schema of its arguments, in the order tools/list shows them;
// and the check of a call's arguments against that schema.

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"

namespace pemu::mcp {

struct ToolDefinition {
    std::string name;
    std::string description;
    json::Value input_schema;

    static ToolDefinition make(std::string_view name, std::string_view description,
                               json::Value input_schema);
    // {"description", "inputSchema", "name"}, copies of the three fields.
    json::Value wire_value() const;
};

// Schema pieces that several tools share; a fresh value on every call.
json::Value split_schema();
json::Value string_array();
json::Value beside_schema();
json::Value result_schema();
json::Value since_ms_schema();
json::Value message_id_schema();
json::Value session_id_schema();
// The whole input schema of the browser tool.
json::Value browser_schema();

// The speak tool, offered after the catalogue and outside its final pass.
ToolDefinition speak_tool();

// The catalogue for these agent kinds (the enum of spawn_agent's and
// schedule_agent's `kind`), built afresh; reads PEMUTAL_TEST_RUN_AVAILABLE.
std::vector<ToolDefinition> tool_definitions_for(const std::vector<std::string>& kinds);

// Success, or the text that refuses the call ("unknown or unavailable tool:
// ...", or the schema check's sentence about "arguments").
std::expected<void, std::string> validate_arguments(std::string_view name,
                                                    const json::Value& arguments);

}  // namespace pemu::mcp
