#pragma once
// The JSON core's entry points: parse a whole document, write a value.

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "pemu/json/content.hpp"
#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"

namespace pemu::json {

// One whole document (only whitespace after the value); of repeated keys
// the last one stays. Errors carry their position.
std::expected<Value, Error> parse(std::string_view text);
// The same into buffered content (input order and repeated keys kept).
std::expected<Content, Error> parse_content(std::string_view text);

// Compact text: no blanks, members in their (sorted) order.
std::string to_text(const Value& v);
// The pretty form (two-space indent, no final line feed).
std::string to_pretty(const Value& v);
// The length of to_text(v), computed without building it.
std::size_t text_size(const Value& v);

}  // namespace pemu::json
