#pragma once
// The one error value of every JSON read: its class, its message and, for
// reads from text, the line and column at which reading stopped.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace pemu::json {

enum class ErrorClass : std::uint8_t {
  eof,     // the document ended inside a value
  syntax,  // malformed JSON, trailing input, the depth limit
  data,    // well-formed JSON that does not fit what was asked for
};

struct Position {
  std::size_t line = 0;    // from 1
  std::size_t column = 0;  // bytes of the line up to the last byte examined

  friend bool operator==(const Position&, const Position&) = default;
};

// Grammar faults of the text reader, each with its fixed text.
enum class ErrorCode : std::uint8_t {
  eof_while_parsing_list,
  eof_while_parsing_object,
  eof_while_parsing_string,
  eof_while_parsing_value,
  expected_colon,
  expected_list_comma_or_end,
  expected_object_comma_or_end,
  expected_some_ident,
  expected_some_value,
  expected_double_quote,
  invalid_escape,
  invalid_number,
  number_out_of_range,
  invalid_unicode_code_point,
  control_character_while_parsing_string,
  key_must_be_a_string,
  lone_leading_surrogate_in_hex_escape,
  trailing_comma,
  trailing_characters,
  unexpected_end_of_hex_escape,
  recursion_limit_exceeded,
  expected_numeric_key,
};

std::string_view error_code_text(ErrorCode code);
ErrorClass error_code_class(ErrorCode code);

struct Error {
  ErrorClass error_class = ErrorClass::data;
  std::string message;
  std::optional<Position> position;  // set only by reads from text

  bool is_eof() const { return error_class == ErrorClass::eof; }
  bool is_syntax() const { return error_class == ErrorClass::syntax; }
  bool is_data() const { return error_class == ErrorClass::data; }
  std::optional<std::size_t> line() const {
    return position ? std::optional<std::size_t>(position->line) : std::nullopt;
  }
  std::optional<std::size_t> column() const {
    return position ? std::optional<std::size_t>(position->column) : std::nullopt;
  }

  // The message, followed by " at line L column C" when positioned.
  std::string display() const;

  // A data error with this exact message and no position (custom codecs).
  static Error custom(std::string message);
  static Error syntax(ErrorCode code, Position at);

  friend bool operator==(const Error&, const Error&) = default;
};

// ---------------------------------------------------------------------------
// Building the texts of data errors. `found` is a description such as "null",
// "integer `5`" or "map" (see the describe_* helpers and Value/Content).

Error invalid_type(std::string_view found, std::string_view expected);
Error invalid_value(std::string_view found, std::string_view expected);
Error invalid_length(std::size_t length, std::string_view expected);
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
// "unknown field `k`, expected `a` or `b`" / "…, there are no fields".
Error unknown_field(std::string_view key, std::span<const std::string_view> known);
// "unknown variant `v`, expected …" / "…, there are no variants".
Error unknown_variant(std::string_view name, std::span<const std::string_view> known);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(std::span<const std::string_view> names);

// Descriptions of a found value.
std::string describe_bool(bool b);               // boolean `true`
std::string describe_unsigned(std::uint64_t v);  // integer `5`
std::string describe_signed(std::int64_t v);     // integer `-5`
std::string describe_float(double v);            // floating point `1.5`
std::string describe_string(std::string_view s);  // string "a\"b"
inline constexpr std::string_view describe_null = "null";
inline constexpr std::string_view describe_sequence = "sequence";
inline constexpr std::string_view describe_map = "map";

// "{n} elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);

}  // namespace pemu::json
