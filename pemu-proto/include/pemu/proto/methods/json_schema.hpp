#pragma once
// The check of a JSON value against a JSON Schema: the subset that the
// method catalog and the MCP tool catalogue write (draft 2020-12 keywords,
// shared definitions under "$defs" reached through local "$ref"). It stops
// at the first violation and answers one English sentence that names where
// and why; callers hand the sentence on unchanged.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"

namespace pemu::proto::json_schema {

// Schema applications nested deeper than this fail ("is nested too deeply").
inline constexpr std::size_t max_depth = 64;
// Sub-schema applications one check may make in all. Nested "anyOf" members
// that each fail can multiply the work at every level; the budget ends such
// a check with a message of its own long before it runs for long, while a
// value as large as a control frame against a plain schema stays within it.
inline constexpr std::uint64_t work_budget = 4u * 1024u * 1024u;

// The value `pointer` (RFC 6901, taken literally: no percent-decoding)
// names inside `root`, or null when it names nothing.
const json::Value* resolve_pointer(const json::Value& root, std::string_view pointer);

// Success, or the text of the first violation. `path` names the value's
// root ("arguments", "args", "result"). Keeps no state.
std::expected<void, std::string> validate(const json::Value& value, const json::Value& schema,
                                          std::string_view path);

// The same with "$ref" resolved in `root` and the nesting starting at
// `depth`; its own work budget.
std::expected<void, std::string> validate_in(const json::Value& value, const json::Value& schema,
                                             const json::Value& root, std::string_view path,
                                             std::size_t depth);

}  // namespace pemu::proto::json_schema
