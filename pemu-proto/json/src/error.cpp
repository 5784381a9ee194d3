/*
 * Builds the texts and classes of JSON errors. Syntax errors take both from one constant table
 * indexed by ErrorCode and carry a position; the data errors (wrong type, missing field and the
 * like) are assembled from fragments by the free functions and pass through Error::custom, which
 * leaves the position empty. The describe functions supply the "found" fragment of such a message,
 * and display() joins message and position at the end.
 */
#include "pemu/json/error.hpp"

#include <array>
#include <charconv>

#include "pemu/json/number.hpp"

namespace pemu::json {
namespace {

struct CodeRow {
  ErrorCode code;
  ErrorClass error_class;
  std::string_view text;
};

// Rows are found by position, not by searching for `code`, so their order must follow the numeric
// values of ErrorCode. A new enumerator needs its row at the matching place and a larger array
// size; a row out of place would give one error the text and class of another.
constexpr std::array<CodeRow, 22> code_rows{{
    {ErrorCode::eof_while_parsing_list, ErrorClass::eof, "EOF while parsing a list"},
    {ErrorCode::eof_while_parsing_object, ErrorClass::eof, "EOF while parsing an object"},
    {ErrorCode::eof_while_parsing_string, ErrorClass::eof, "EOF while parsing a string"},
    {ErrorCode::eof_while_parsing_value, ErrorClass::eof, "EOF while parsing a value"},
    {ErrorCode::expected_colon, ErrorClass::syntax, "expected `:`"},
    {ErrorCode::expected_list_comma_or_end, ErrorClass::syntax, "expected `,` or `]`"},
    {ErrorCode::expected_object_comma_or_end, ErrorClass::syntax, "expected `,` or `}`"},
    {ErrorCode::expected_some_ident, ErrorClass::syntax, "expected ident"},
    {ErrorCode::expected_some_value, ErrorClass::syntax, "expected value"},
    {ErrorCode::expected_double_quote, ErrorClass::syntax, "expected `\"`"},
    {ErrorCode::invalid_escape, ErrorClass::syntax, "invalid escape"},
    {ErrorCode::invalid_number, ErrorClass::syntax, "invalid number"},
    {ErrorCode::number_out_of_range, ErrorClass::syntax, "number out of range"},
    {ErrorCode::invalid_unicode_code_point, ErrorClass::syntax, "invalid unicode code point"},
    {ErrorCode::control_character_while_parsing_string, ErrorClass::syntax,
     "control character (\\u0000-\\u001F) found while parsing a string"},
    {ErrorCode::key_must_be_a_string, ErrorClass::syntax, "key must be a string"},
    {ErrorCode::lone_leading_surrogate_in_hex_escape, ErrorClass::syntax,
     "lone leading surrogate in hex escape"},
    {ErrorCode::trailing_comma, ErrorClass::syntax, "trailing comma"},
    {ErrorCode::trailing_characters, ErrorClass::syntax, "trailing characters"},
    {ErrorCode::unexpected_end_of_hex_escape, ErrorClass::syntax, "unexpected end of hex escape"},
    {ErrorCode::recursion_limit_exceeded, ErrorClass::syntax, "recursion limit exceeded"},
    {ErrorCode::expected_numeric_key, ErrorClass::syntax, "invalid value: expected key to be a number in quotes"},
}};

}  // namespace

// The returned view refers to a string literal in the table, so it stays valid for the whole run.
// The enumerator is used as an index without a bounds check.
std::string_view error_code_text(ErrorCode code) {
  return code_rows[static_cast<std::size_t>(code)].text;
}

ErrorClass error_code_class(ErrorCode code) {
  return code_rows[static_cast<std::size_t>(code)].error_class;
}

std::string Error::display() const {
  if (!position) return message;
  std::string s = message;
  s += " at line ";
  s += std::to_string(position->line);
  s += " column ";
  s += std::to_string(position->column);
  return s;
}

// The class is fixed to data and no position is set, so display() shows the message alone unless a
// position is filled in later.
Error Error::custom(std::string message) {
  return Error{ErrorClass::data, std::move(message), std::nullopt};
}

Error Error::syntax(ErrorCode code, Position at) {
  return Error{error_code_class(code), std::string(error_code_text(code)), at};
}

Error invalid_type(std::string_view found, std::string_view expected) {
  std::string m = "invalid type: ";
  m += found;
  m += ", expected ";
  m += expected;
  return Error::custom(std::move(m));
}

Error invalid_value(std::string_view found, std::string_view expected) {
  std::string m = "invalid value: ";
  m += found;
  m += ", expected ";
  m += expected;
  return Error::custom(std::move(m));
}

// Unlike the two functions above, the length follows without a colon: "invalid length 3, expected
// ...".
Error invalid_length(std::size_t length, std::string_view expected) {
  std::string m = "invalid length ";
  m += std::to_string(length);
  m += ", expected ";
  m += expected;
  return Error::custom(std::move(m));
}

Error missing_field(std::string_view key) {
  std::string m = "missing field `";
  m += key;
  m += '`';
  return Error::custom(std::move(m));
}

Error duplicate_field(std::string_view key) {
  std::string m = "duplicate field `";
  m += key;
  m += '`';
  return Error::custom(std::move(m));
}

// Gives "`a`" for one name, "`a` or `b`" for two and "one of `a`, `b`, `c`" for more. An empty
// span would yield just "one of ", which is why unknown_field and unknown_variant test for it
// first.
std::string one_of(std::span<const std::string_view> names) {
  std::string s;
  if (names.size() == 1) {
    s += '`';
    s += names[0];
    s += '`';
  } else if (names.size() == 2) {
    s += '`';
    s += names[0];
    s += "` or `";
    s += names[1];
    s += '`';
  } else {
    s += "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) s += ", ";
      s += '`';
      s += names[i];
      s += '`';
    }
  }
  return s;
}

Error unknown_field(std::string_view key, std::span<const std::string_view> known) {
  std::string m = "unknown field `";
  m += key;
  // The closing backquote of the key is part of both branches' text, so a change to one must keep
  // it.
  if (known.empty()) {
    m += "`, there are no fields";
  } else {
    m += "`, expected ";
    m += one_of(known);
  }
  return Error::custom(std::move(m));
}

Error unknown_variant(std::string_view name, std::span<const std::string_view> known) {
  std::string m = "unknown variant `";
  m += name;
  if (known.empty()) {
    m += "`, there are no variants";
  } else {
    m += "`, expected ";
    m += one_of(known);
  }
  return Error::custom(std::move(m));
}

std::string describe_bool(bool b) { return b ? "boolean `true`" : "boolean `false`"; }

std::string describe_unsigned(std::uint64_t v) {
  return "integer `" + std::to_string(v) + "`";
}

std::string describe_signed(std::int64_t v) { return "integer `" + std::to_string(v) + "`"; }

// The plain format has no exponent: 1e20 is shown as 100000000000000000000.0, and NaN and the
// infinities have names instead of becoming null.
std::string describe_float(double v) { return "floating point `" + format_f64_plain(v) + "`"; }

std::string describe_string(std::string_view s) {
  // The quoting of the reference texts: a debug rendering, not JSON.
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "string \"";
  // The opening text and the closing quote take nine bytes, so a string without escapes fits in
  // one allocation; escapes may still make it grow.
  out.reserve(s.size() + 10);
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\u{";
          if (c >= 0x10) out += hex[c >> 4];
          out += hex[c & 15];
          out += '}';
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

std::string elements_in_sequence(std::size_t n) {
  if (n == 1) return "1 element in sequence";
  return std::to_string(n) + " elements in sequence";
}

}  // namespace pemu::json
