/*
 * Reads JSON text by moving one index, idx_, over the input, and builds a Value, builds a Content,
 * or skips a value while checking its syntax. The value functions look at the first byte and hand
 * over to the string, number or container code; containers alternate a step function (next_element
 * or next_key) with a nested value and finish with end_seq or end_map. Failures are reported by a
 * false or failed result with err filled in. Decoded strings share scratch_, and Value containers
 * share stacks, so the order of copying and restoring matters.
 */
#include "pemu/json/reader.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <limits>

#include "pemu/platform/utf8.hpp"

namespace pemu::json {
namespace {

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Eight bytes at a time: does any byte need a look (quote, backslash,
// control character)?
inline bool word_has_special(std::uint64_t w) { return TextReader::special_mask(w) != 0; }

// Returns -1 for a byte that is not a hexadecimal digit, which decode_hex_escape tests for.
inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Position TextReader::position_at(std::size_t index) const {
  const std::size_t i = index < len_ ? index : len_;
  std::size_t line_start = 0;
  for (std::size_t j = i; j > 0; --j) {
    if (p_[j - 1] == '\n') {
      line_start = j;
      break;
    }
  }
  std::size_t lines = 1;
  for (std::size_t j = 0; j < line_start; ++j) lines += p_[j] == '\n';
  return Position{lines, i - line_start};
}

Position TextReader::position() const { return position_at(idx_); }

// Counts the byte under idx_ as if it had been read, so a fault found by looking ahead is placed
// on that byte. At the end of the input position_at clamps the index.
Position TextReader::peek_position() const { return position_at(idx_ + 1); }

// The caller has already consumed the first letter, so `rest` is "ull", "rue" or "alse". What
// follows the word is not examined here; the next structural step rejects stray letters such as
// those in "nullx".
bool TextReader::parse_ident(std::string_view rest, Error& err) {
  for (char expected : rest) {
    if (idx_ >= len_) {
      err = error(ErrorCode::eof_while_parsing_value);
      return false;
    }
    if (p_[idx_++] != expected) {
      err = error(ErrorCode::expected_some_ident);
      return false;
    }
  }
  return true;
}

bool TextReader::decode_hex_escape(std::uint16_t& out, Error& err) {
  // idx_ never exceeds len_, so the subtraction cannot wrap. Moving to the end first places the
  // error where the text stops.
  if (len_ - idx_ < 4) {
    idx_ = len_;
    err = error(ErrorCode::eof_while_parsing_string);
    return false;
  }
  // The fault is located at the first byte that is not a hexadecimal digit.
  int v = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = hex_value(p_[idx_++]);
    if (h < 0) {
      err = error(ErrorCode::invalid_escape);
      return false;
    }
    v = (v << 4) | h;
  }
  out = static_cast<std::uint16_t>(v);
  return true;
}

// Expects idx_ just behind the backslash and appends the decoded bytes to scratch_. A pair of
// surrogate escapes is consumed in one call.
bool TextReader::parse_escape(Error& err) {
  if (idx_ >= len_) {
    err = error(ErrorCode::eof_while_parsing_string);
    return false;
  }
  const char ch = p_[idx_++];
  switch (ch) {
    case '"': scratch_ += '"'; return true;
    case '\\': scratch_ += '\\'; return true;
    case '/': scratch_ += '/'; return true;
    case 'b': scratch_ += '\b'; return true;
    case 'f': scratch_ += '\f'; return true;
    case 'n': scratch_ += '\n'; return true;
    case 'r': scratch_ += '\r'; return true;
    case 't': scratch_ += '\t'; return true;
    case 'u': break;
    default: err = error(ErrorCode::invalid_escape); return false;
  }
  std::uint16_t n;
  if (!decode_hex_escape(n, err)) return false;
  // A trailing surrogate cannot come first, so it is refused before the leading half is
  // considered.
  if (n >= 0xDC00 && n <= 0xDFFF) {
    err = error(ErrorCode::lone_leading_surrogate_in_hex_escape);
    return false;
  }
  // Outside the surrogate range one escape is a complete code point.
  if (n < 0xD800 || n > 0xDBFF) {
    platform::utf8::append(scratch_, n);
    return true;
  }
  // A leading surrogate: its trailing half must follow as "\uXXXX".
  for (char want : {'\\', 'u'}) {
    if (idx_ >= len_) {
      err = error(ErrorCode::eof_while_parsing_string);
      return false;
    }
    if (p_[idx_++] != want) {
      err = error(ErrorCode::unexpected_end_of_hex_escape);
      return false;
    }
  }
  std::uint16_t n2;
  if (!decode_hex_escape(n2, err)) return false;
  if (n2 < 0xDC00 || n2 > 0xDFFF) {
    err = error(ErrorCode::lone_leading_surrogate_in_hex_escape);
    return false;
  }
  const std::uint32_t cp = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  platform::utf8::append(scratch_, cp);
  return true;
}

// Expects idx_ behind the opening quote and leaves it behind the closing one. The result is a view
// into the input when there was no escape, otherwise into scratch_, where the next string with an
// escape overwrites it. Callers that keep the text must copy it first.
bool TextReader::parse_string_slow(std::string_view& out, Error& err) {
  std::size_t start = idx_;
  bool copied = false;
  bool ascii = true;
  for (;;) {
    // The next quote, backslash or control byte, a word at a time. The
    // lowest flagged byte of a word is exact (a borrow only runs upwards),
    // so its index comes from the mask; the local index keeps the loop out
    // of memory.
    std::size_t i = idx_;
    bool found = false;
    if constexpr (std::endian::native == std::endian::little) {
      while (len_ - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_ + i, 8);
        const std::uint64_t m = special_mask(w);
        if (m == 0) {
          // A set top bit marks a byte outside ASCII; this only decides whether UTF-8 needs
          // checking at the end.
          if (w & 0x8080808080808080ULL) ascii = false;
          i += 8;
          continue;
        }
        // Rounding the lowest set bit down to a multiple of 8 gives the bit offset of its byte:
        // bit 23 gives k = 16, so the index advances by 2.
        const auto k = static_cast<unsigned>(std::countr_zero(m)) & ~7u;
        // Only bytes in front of the flagged one are counted here. Those behind it are either read
        // in the next round or lie outside the string.
        if (k != 0 && (w & 0x8080808080808080ULL & ((std::uint64_t{1} << k) - 1))) ascii = false;
        i += k / 8;
        found = true;
        break;
      }
    }
    if (!found) {
      // Handles the last bytes that do not fill a word, and the whole text on a big-endian
      // machine, where the word loop above is left out.
      while (i < len_) {
        const unsigned char c = static_cast<unsigned char>(p_[i]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) ascii = false;
        ++i;
      }
    }
    idx_ = i;
    if (idx_ >= len_) {
      err = error(ErrorCode::eof_while_parsing_string);
      return false;
    }
    const char c = p_[idx_];
    if (c == '"') {
      std::string_view result;
      if (!copied) {
        result = std::string_view(p_ + start, idx_ - start);
      } else {
        scratch_.append(p_ + start, idx_ - start);
        result = scratch_;
      }
      ++idx_;
      // Validity is checked once on the whole result, after unescaping, and skipped when each raw
      // byte was ASCII.
      if (!ascii && !platform::utf8::valid(result)) {
        err = error(ErrorCode::invalid_unicode_code_point);
        return false;
      }
      out = result;
      return true;
    }
    if (c == '\\') {
      // Only the first escape clears scratch_; later ones must keep what this string has already
      // gathered. Each escape first appends the plain run in front of it.
      if (!copied) {
        scratch_.clear();
        copied = true;
      }
      scratch_.append(p_ + start, idx_ - start);
      ++idx_;
      if (!parse_escape(err)) return false;
      // The next plain run starts behind the escape, so its source bytes are not copied along with
      // the decoded ones.
      start = idx_;
      continue;
    }
    // Stepping over the control byte makes the reported position include it.
    ++idx_;
    err = error(ErrorCode::control_character_while_parsing_string);
    return false;
  }
}

bool TextReader::skip_string(Error& err) {
  for (;;) {
    while (len_ - idx_ >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p_ + idx_, 8);
      // The word is not consumed; the byte loop below finds the exact place inside it.
      if (word_has_special(w)) break;
      idx_ += 8;
    }
    while (idx_ < len_) {
      const unsigned char c = static_cast<unsigned char>(p_[idx_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++idx_;
    }
    if (idx_ >= len_) {
      err = error(ErrorCode::eof_while_parsing_string);
      return false;
    }
    const char c = p_[idx_];
    if (c == '"') {
      ++idx_;
      return true;
    }
    if (c == '\\') {
      ++idx_;
      if (idx_ >= len_) {
        err = error(ErrorCode::eof_while_parsing_string);
        return false;
      }
      const char e = p_[idx_++];
      switch (e) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't': break;
        case 'u': {
          std::uint16_t ignored;
          if (!decode_hex_escape(ignored, err)) return false;
          break;
        }
        default: err = error(ErrorCode::invalid_escape); return false;
      }
      continue;
    }
    err = error(ErrorCode::control_character_while_parsing_string);
    return false;
  }
}

// The caller guarantees that idx_ stands on '-' or a digit. Integers are gathered while scanning;
// anything with a fraction, an exponent or too many digits is converted afterwards from the same
// span of text.
bool TextReader::parse_number(Number& out, Error& err) {
  const std::size_t start = idx_;
  bool positive = true;
  if (p_[idx_] == '-') {
    ++idx_;
    positive = false;
  }
  if (idx_ >= len_) {
    err = error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  const char first = p_[idx_++];
  std::uint64_t significand = 0;
  bool overflow = false;
  std::size_t int_start = idx_ - 1;
  if (first == '0') {
    // JSON allows no leading zeros, so "01" is refused, while "0", "0.5" and "0e1" go on.
    if (idx_ < len_ && is_digit(p_[idx_])) {
      err = peek_error(ErrorCode::invalid_number);
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    significand = static_cast<std::uint64_t>(first - '0');
    while (idx_ < len_ && is_digit(p_[idx_])) {
      const auto digit = static_cast<std::uint64_t>(p_[idx_] - '0');
      if (!overflow) {
        // Tests before multiplying, so the sum cannot wrap. 18446744073709551615 still fits; with
        // a final 6 the limit is one lower and the test trips. The remaining digits are still
        // consumed, and the number becomes a double.
        if (significand > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
        } else {
          significand = significand * 10 + digit;
        }
      }
      ++idx_;
    }
  } else {
    err = error(ErrorCode::invalid_number);
    return false;
  }
  const std::size_t int_len = idx_ - int_start;
  bool is_float = overflow;
  // The counts of integer digits and of fraction zeros serve only to judge the size of a value
  // that from_chars finds out of range.
  std::size_t frac_zeros = 0;  // leading zeros of the fraction
  bool frac_nonzero = false;
  if (idx_ < len_ && p_[idx_] == '.') {
    is_float = true;
    ++idx_;
    const std::size_t digits_start = idx_;
    while (idx_ < len_ && is_digit(p_[idx_])) {
      if (!frac_nonzero) {
        if (p_[idx_] == '0') {
          ++frac_zeros;
        } else {
          frac_nonzero = true;
        }
      }
      ++idx_;
    }
    // A point needs at least one digit behind it. The error depends on whether the text ended or
    // another byte follows.
    if (idx_ == digits_start) {
      err = peek_error(idx_ < len_ ? ErrorCode::invalid_number : ErrorCode::eof_while_parsing_value);
      return false;
    }
  }
  long long exponent = 0;
  if (idx_ < len_ && (p_[idx_] == 'e' || p_[idx_] == 'E')) {
    is_float = true;
    ++idx_;
    bool neg_exp = false;
    if (idx_ < len_ && (p_[idx_] == '+' || p_[idx_] == '-')) {
      neg_exp = p_[idx_] == '-';
      ++idx_;
    }
    if (idx_ >= len_) {
      err = error(ErrorCode::eof_while_parsing_value);
      return false;
    }
    if (!is_digit(p_[idx_])) {
      // The offending byte is consumed, so error() counts it as peek_error() would for an unread
      // one.
      ++idx_;
      err = error(ErrorCode::invalid_number);
      return false;
    }
    // An exponent that no 32-bit count holds: for a number that is not zero
    // and grows, the digit that takes it past the count is the fault;
    // otherwise the number reads as zero (from_chars underflows below).
    const bool nonzero = first != '0' || frac_nonzero;
    constexpr long long exponent_max = std::numeric_limits<std::int32_t>::max();
    while (idx_ < len_ && is_digit(p_[idx_])) {
      const long long digit = p_[idx_++] - '0';
      if (exponent > (exponent_max - digit) / 10) {
        if (nonzero && !neg_exp) {
          err = error(ErrorCode::number_out_of_range);
          return false;
        }
        while (idx_ < len_ && is_digit(p_[idx_])) ++idx_;
        // The exponent keeps the value reached so far, which is large enough for the decision
        // below: 1e-99999999999 stops at 999999999, is negated, and ends as zero.
        break;
      }
      exponent = exponent * 10 + digit;
    }
    if (neg_exp) exponent = -exponent;
  }
  if (!is_float) {
    if (positive) {
      out = Number::from_u64(significand);
    } else if (significand <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1 &&
               significand != 0) {
      out = Number::from_i64(static_cast<std::int64_t>(0 - significand));
    } else {
      // -0 and integers below the signed range are doubles.
      out = Number::from_f64(-static_cast<double>(significand));
    }
    return true;
  }
  double value = 0;
  // The span starts at the sign, so the result is already negative where needed. from_chars
  // ignores the locale and needs no terminator.
  const auto res = std::from_chars(p_ + start, p_ + idx_, value);
  if (res.ec == std::errc::result_out_of_range) {
    // Overflow is an error; underflow reads as zero. Tell them apart by
    // the magnitude's decimal exponent.
    long long magnitude;
    // The power of ten of the leading digit decides. 1e400 gives 0 + 400, an overflow; 0.001e-400
    // has two fraction zeros and gives -3 - 400, an underflow. A number whose digits are all zero
    // is set to -1 and so reads as zero.
    if (first != '0') {
      magnitude = static_cast<long long>(int_len) - 1 + exponent;
    } else if (frac_nonzero) {
      magnitude = -static_cast<long long>(frac_zeros) - 1 + exponent;
    } else {
      magnitude = -1;
    }
    if (magnitude > 0) {
      err = error(ErrorCode::number_out_of_range);
      return false;
    }
    // The sign of an underflowed negative number survives as -0.0.
    value = positive ? 0.0 : -0.0;
  } else if (res.ec != std::errc()) {
    err = error(ErrorCode::invalid_number);
    return false;
  }
  out = Number::from_f64(value);
  return true;
}

// Expects '-' or a digit under idx_, as parse_number does, and must stop at the same byte for the
// same text, or the two would disagree on what follows the number.
bool TextReader::skip_number(Error& err) {
  // The same grammar without the conversion, so no range check.
  if (p_[idx_] == '-') ++idx_;
  if (idx_ >= len_) {
    err = error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  const char first = p_[idx_++];
  if (first == '0') {
    if (idx_ < len_ && is_digit(p_[idx_])) {
      err = peek_error(ErrorCode::invalid_number);
      return false;
    }
  } else if (first >= '1' && first <= '9') {
    while (idx_ < len_ && is_digit(p_[idx_])) ++idx_;
  } else {
    err = error(ErrorCode::invalid_number);
    return false;
  }
  if (idx_ < len_ && p_[idx_] == '.') {
    ++idx_;
    const std::size_t digits_start = idx_;
    while (idx_ < len_ && is_digit(p_[idx_])) ++idx_;
    if (idx_ == digits_start) {
      err = peek_error(idx_ < len_ ? ErrorCode::invalid_number : ErrorCode::eof_while_parsing_value);
      return false;
    }
  }
  if (idx_ < len_ && (p_[idx_] == 'e' || p_[idx_] == 'E')) {
    ++idx_;
    if (idx_ < len_ && (p_[idx_] == '+' || p_[idx_] == '-')) ++idx_;
    if (idx_ >= len_) {
      err = error(ErrorCode::eof_while_parsing_value);
      return false;
    }
    if (!is_digit(p_[idx_])) {
      ++idx_;
      err = error(ErrorCode::invalid_number);
      return false;
    }
    while (idx_ < len_ && is_digit(p_[idx_])) ++idx_;
  }
  return true;
}

// Builds the message for a value of the wrong type. Scalars are read in full so that their value
// can be quoted; if one is malformed, its syntax error is returned instead. An array or object is
// only named from its bracket and is not consumed.
Error TextReader::peek_invalid_type(std::string_view expected) {
  Error err;
  const int c = peek();
  switch (c) {
    case 'n':
      ++idx_;
      if (!parse_ident("ull", err)) return err;
      return invalid_type(describe_null, expected);
    case 't':
      ++idx_;
      if (!parse_ident("rue", err)) return err;
      return invalid_type(describe_bool(true), expected);
    case 'f':
      ++idx_;
      if (!parse_ident("alse", err)) return err;
      return invalid_type(describe_bool(false), expected);
    case '"': {
      ++idx_;
      std::string_view s;
      if (!parse_string(s, err)) return err;
      return invalid_type(describe_string(s), expected);
    }
    case '[': return invalid_type(describe_sequence, expected);
    case '{': return invalid_type(describe_map, expected);
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n, err)) return err;
        return invalid_type(n.describe(), expected);
      }
      return peek_error(ErrorCode::expected_some_value);
  }
}

// On `more`, idx_ stands on the first byte of the next element; on `done` it stays on the closing
// bracket, which end_seq consumes. `first` lets the opening element come without a comma and is
// cleared here.
TextReader::Step TextReader::next_element_slow(bool& first, Error& err) {
  int c = skip_ws();
  if (c == eof) {
    err = peek_error(ErrorCode::eof_while_parsing_list);
    return Step::failed;
  }
  if (c == ']') return Step::done;
  if (first) {
    first = false;
    return Step::more;
  }
  if (c != ',') {
    err = peek_error(ErrorCode::expected_list_comma_or_end);
    return Step::failed;
  }
  ++idx_;
  c = skip_ws();
  // Looking past the comma tells "[1,]" apart from a list that merely lacks its next value.
  if (c == ']') {
    err = peek_error(ErrorCode::trailing_comma);
    return Step::failed;
  }
  if (c == eof) {
    err = peek_error(ErrorCode::eof_while_parsing_value);
    return Step::failed;
  }
  return Step::more;
}

// Works like next_element_slow, but `more` also promises a quote under idx_. The quote is left for
// the caller, who must step over it before parse_string.
TextReader::Step TextReader::next_key_slow(bool& first, Error& err) {
  int c = skip_ws();
  if (c == eof) {
    err = peek_error(ErrorCode::eof_while_parsing_object);
    return Step::failed;
  }
  if (c == '}') return Step::done;
  if (first) {
    first = false;
    if (c == '"') return Step::more;
    err = peek_error(ErrorCode::key_must_be_a_string);
    return Step::failed;
  }
  if (c != ',') {
    err = peek_error(ErrorCode::expected_object_comma_or_end);
    return Step::failed;
  }
  ++idx_;
  c = skip_ws();
  if (c == '"') return Step::more;
  if (c == '}') {
    err = peek_error(ErrorCode::trailing_comma);
  } else if (c == eof) {
    err = peek_error(ErrorCode::eof_while_parsing_value);
  } else {
    err = peek_error(ErrorCode::key_must_be_a_string);
  }
  return Step::failed;
}

// Running out of text here counts as an unfinished object, because a colon is expected only behind
// a key.
bool TextReader::parse_colon_slow(Error& err) {
  const int c = skip_ws();
  if (c == ':') {
    ++idx_;
    return true;
  }
  err = peek_error(c == eof ? ErrorCode::eof_while_parsing_object : ErrorCode::expected_colon);
  return false;
}

// Consumes the closing bracket. It can also be called when elements are left over, so a comma is
// looked behind: "]" there means a trailing comma, any other byte trailing characters.
bool TextReader::end_seq_slow(Error& err) {
  int c = skip_ws();
  if (c == ']') {
    ++idx_;
    return true;
  }
  if (c == ',') {
    ++idx_;
    c = skip_ws();
    err = peek_error(c == ']' ? ErrorCode::trailing_comma : ErrorCode::trailing_characters);
    return false;
  }
  err = peek_error(c == eof ? ErrorCode::eof_while_parsing_list : ErrorCode::trailing_characters);
  return false;
}

// Reports a comma as trailing without looking at what follows it, unlike end_seq_slow.
bool TextReader::end_map_slow(Error& err) {
  const int c = skip_ws();
  if (c == '}') {
    ++idx_;
    return true;
  }
  if (c == ',') {
    err = peek_error(ErrorCode::trailing_comma);
  } else if (c == eof) {
    err = peek_error(ErrorCode::eof_while_parsing_object);
  } else {
    err = peek_error(ErrorCode::trailing_characters);
  }
  return false;
}

// Containers are gathered on stacks the reader keeps between values and
// moved out with their exact size: one allocation per container.
bool TextReader::parse_array_value(Value& out, Error& err) {
  // When enter() refuses, nothing has been pushed and leave() must not run; from here on every
  // path passes through the one leave() below.
  if (!enter(err)) return false;
  ++idx_;
  // Entries below base belong to enclosing arrays that are still being read, so only those from
  // base on may be moved out or dropped.
  const std::size_t base = value_stack_.size();
  bool first = true;
  bool ok = true;
  for (;;) {
    const Step step = next_element(first, err);
    if (step == Step::done) break;
    if (step == Step::failed) {
      ok = false;
      break;
    }
    // A deque: elements stay put while nested containers push their own.
    value_stack_.emplace_back();
    if (!parse_value(value_stack_.back(), err)) {
      ok = false;
      break;
    }
  }
  leave();
  // The end is tried even after a failure, with an error of its own, so the first fault stays in
  // err. On success it consumes the bracket.
  Error end_err;
  const bool closed = end_seq(end_err);
  if (ok && !closed) {
    err = std::move(end_err);
    ok = false;
  }
  if (ok) {
    Array items;
    items.reserve(value_stack_.size() - base);
    for (auto it = value_stack_.begin() + static_cast<std::ptrdiff_t>(base); it != value_stack_.end(); ++it) {
      items.push_back(std::move(*it));
    }
    out = Value(std::move(items));
  }
  // Drops the emptied elements, or the partial ones after a failure, and gives the enclosing array
  // its stack back as it was.
  value_stack_.resize(base);
  return ok;
}

// Members are gathered in text order on member_stack_, above those of enclosing objects. An index
// is then sorted in place of the members themselves, and the members are moved out in that order.
bool TextReader::parse_object_value(Value& out, Error& err) {
  if (!enter(err)) return false;
  ++idx_;
  const std::size_t base = member_stack_.size();
  bool first = true;
  bool ok = true;
  for (;;) {
    const Step step = next_key(first, err);
    if (step == Step::done) break;
    if (step == Step::failed) {
      ok = false;
      break;
    }
    // next_key left the opening quote unread, and parse_string starts behind it.
    ++idx_;
    std::string_view key;
    if (!parse_string(key, err)) {
      ok = false;
      break;
    }
    // The key is copied before the value is read, since its view may lie in scratch_, which a
    // string in the value can overwrite. The value is parsed straight into its slot, so that slot
    // must stay put while nested objects push their members.
    member_stack_.emplace_back(std::string(key), Value());
    if (!parse_colon(err) || !parse_value(member_stack_.back().second, err)) {
      ok = false;
      break;
    }
  }
  leave();
  Error end_err;
  const bool closed = end_map(end_err);
  if (ok && !closed) {
    err = std::move(end_err);
    ok = false;
  }
  if (ok) {
    // Moved out of the stack in key order (of repeated keys the last one),
    // so the object needs no sorting afterwards.
    const std::size_t n = member_stack_.size() - base;
    // order_ is shared by all objects, which works because nested ones have finished with it by
    // now.
    order_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string& k = member_stack_[base + i].first;
      // Keys shorter than eight bytes are padded with zeros, so the prefix alone cannot tell "a"
      // from "a" followed by a zero byte; the comparison below then looks at the whole keys.
      unsigned char b[8] = {};
      std::memcpy(b, k.data(), k.size() < 8 ? k.size() : 8);
      std::uint64_t x;
      std::memcpy(&x, b, 8);
      // Swapping the bytes of a little-endian word puts the first character at the top, so
      // comparing integers orders like comparing text: "ab" becomes 0x6162000000000000 and sorts
      // before "b", 0x6200000000000000.
      order_[i] = KeySlot{__builtin_bswap64(x), static_cast<std::uint32_t>(base + i)};
    }
    const auto less = [this](const KeySlot& a, const KeySlot& b) {
      if (a.prefix != b.prefix) return a.prefix < b.prefix;
      const std::string& ka = member_stack_[a.index].first;
      const std::string& kb = member_stack_[b.index].first;
      const int c = ka.compare(kb);
      if (c != 0) return c < 0;
      // Equal keys keep their text order, which puts the last repeat at the end of its run.
      // std::sort is not stable, so this tie-break is needed.
      return a.index < b.index;
    };
    // Small objects use an insertion sort, which moves nothing when the keys already arrive in
    // order.
    if (n <= 32) {
      for (std::size_t i = 1; i < n; ++i) {
        const KeySlot cur = order_[i];
        std::size_t j = i;
        while (j > 0 && less(cur, order_[j - 1])) {
          order_[j] = order_[j - 1];
          --j;
        }
        order_[j] = cur;
      }
    } else {
      std::sort(order_.begin(), order_.end(), less);
    }
    Object::container members;
    members.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      auto& member = member_stack_[order_[i].index];
      // In {"a":1,"a":2} the first slot sees an equal key behind it and is passed over, leaving 2.
      // The neighbour has not been moved from yet, so its key can still be compared.
      if (i + 1 < n && order_[i + 1].prefix == order_[i].prefix &&
          member_stack_[order_[i + 1].index].first == member.first) {
        continue;  // a later repeat of this key follows
      }
      members.push_back(std::move(member));
    }
    // adopt_sorted is handed members that are already in ascending order without repeats; the
    // loops above must keep that true.
    out = Value(Object::adopt_sorted(std::move(members)));
  }
  // Also clears members left by a failure, so an enclosing object finds only its own entries
  // below.
  member_stack_.resize(base);
  return ok;
}

// Skips white space, chooses by the first byte and leaves idx_ behind the value. Arrays and
// objects recurse back into here, with enter() consulted at each level.
bool TextReader::parse_value(Value& out, Error& err) {
  const int c = skip_ws();
  switch (c) {
    case eof: err = peek_error(ErrorCode::eof_while_parsing_value); return false;
    case 'n':
      ++idx_;
      if (!parse_ident("ull", err)) return false;
      out = Value();
      return true;
    case 't':
      ++idx_;
      if (!parse_ident("rue", err)) return false;
      out = Value(true);
      return true;
    case 'f':
      ++idx_;
      if (!parse_ident("alse", err)) return false;
      out = Value(false);
      return true;
    case '"': {
      ++idx_;
      std::string_view s;
      if (!parse_string(s, err)) return false;
      // The view may point into scratch_, so the Value gets a string of its own.
      out = Value(std::string(s));
      return true;
    }
    case '[': return parse_array_value(out, err);
    case '{': return parse_object_value(out, err);
    default:
      // Establishes what parse_number relies on: a sign or digit under idx_.
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n, err)) return false;
        out = Value(n);
        return true;
      }
      err = peek_error(ErrorCode::expected_some_value);
      return false;
  }
}

// Follows the same grammar as parse_value, but map entries stay in text order and repeated keys
// are all kept. Containers are gathered in local vectors instead of the shared stacks.
bool TextReader::parse_content(Content& out, Error& err) {
  const int c = skip_ws();
  switch (c) {
    case eof: err = peek_error(ErrorCode::eof_while_parsing_value); return false;
    case 'n':
      ++idx_;
      if (!parse_ident("ull", err)) return false;
      out = Content();
      return true;
    case 't':
      ++idx_;
      if (!parse_ident("rue", err)) return false;
      out = Content(true);
      return true;
    case 'f':
      ++idx_;
      if (!parse_ident("alse", err)) return false;
      out = Content(false);
      return true;
    case '"': {
      ++idx_;
      std::string_view s;
      if (!parse_string(s, err)) return false;
      out = Content(std::string(s));
      return true;
    }
    case '[': {
      if (!enter(err)) return false;
      ++idx_;
      Content::Seq items;
      bool first = true;
      bool ok = true;
      for (;;) {
        const Step step = next_element(first, err);
        if (step == Step::done) break;
        if (step == Step::failed) {
          ok = false;
          break;
        }
        // The element is parsed in place. Nested calls fill vectors of their own, so this one does
        // not grow while the reference to its last element is in use.
        items.emplace_back();
        if (!parse_content(items.back(), err)) {
          ok = false;
          break;
        }
      }
      leave();
      // As in parse_array_value, the closing error is used only if nothing failed earlier.
      Error end_err;
      const bool closed = end_seq(end_err);
      if (ok && !closed) {
        err = std::move(end_err);
        ok = false;
      }
      // out is assigned only once the whole container has been read and closed.
      if (ok) out = Content(std::move(items));
      return ok;
    }
    case '{': {
      if (!enter(err)) return false;
      ++idx_;
      Content::Map entries;
      bool first = true;
      bool ok = true;
      for (;;) {
        const Step step = next_key(first, err);
        if (step == Step::done) break;
        if (step == Step::failed) {
          ok = false;
          break;
        }
        ++idx_;
        std::string_view key;
        if (!parse_string(key, err) || !parse_colon(err)) {
          ok = false;
          break;
        }
        // The key is copied before its value is parsed, because both may use scratch_.
        entries.emplace_back(std::string(key), Content());
        if (!parse_content(entries.back().second, err)) {
          ok = false;
          break;
        }
      }
      leave();
      Error end_err;
      const bool closed = end_map(end_err);
      if (ok && !closed) {
        err = std::move(end_err);
        ok = false;
      }
      if (ok) out = Content(std::move(entries));
      return ok;
    }
    default:
      if (c == '-' || is_digit(c)) {
        Number n;
        if (!parse_number(n, err)) return false;
        out = Content(n);
        return true;
      }
      err = peek_error(ErrorCode::expected_some_value);
      return false;
  }
}

bool TextReader::skip_value(Error& err) {
  // An explicit stack of open containers instead of recursion: a hostile
  // document nested a million deep costs memory in proportion to its length,
  // never stack.
  frames_.clear();
  for (;;) {
    int c = skip_ws();
    char opened = 0;
    switch (c) {
      case eof: err = peek_error(ErrorCode::eof_while_parsing_value); return false;
      case 'n':
        ++idx_;
        if (!parse_ident("ull", err)) return false;
        break;
      case 't':
        ++idx_;
        if (!parse_ident("rue", err)) return false;
        break;
      case 'f':
        ++idx_;
        if (!parse_ident("alse", err)) return false;
        break;
      case '"':
        ++idx_;
        if (!skip_string(err)) return false;
        break;
      case '[':
      case '{':
        ++idx_;
        opened = static_cast<char>(c);
        break;
      default:
        if (c == '-' || is_digit(c)) {
          if (!skip_number(err)) return false;
          break;
        }
        err = peek_error(ErrorCode::expected_some_value);
        return false;
    }
    char frame;
    bool accept_comma;
    // A container just opened is held in `frame`, not yet on frames_, and may not begin with a
    // comma. After a finished value the enclosing container is taken back from the stack, and a
    // comma is allowed. With neither, the document's outermost value was a scalar and is done.
    if (opened) {
      frame = opened;
      accept_comma = false;
    } else if (!frames_.empty()) {
      frame = frames_.back();
      frames_.pop_back();
      accept_comma = true;
    } else {
      return true;
    }
    // Close as many containers as end here, then step to the next value.
    for (;;) {
      c = skip_ws();
      if (c == ',' && accept_comma) {
        ++idx_;
        break;
      }
      // For {"a":[1]} the value 1 brings back '[', which "]" closes; then '{' is taken from the
      // stack and closed by "}". The stack is now empty, so the skip ends.
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++idx_;
        if (frames_.empty()) return true;
        frame = frames_.back();
        frames_.pop_back();
        accept_comma = true;
        continue;
      }
      if (c == eof) {
        err = peek_error(frame == '[' ? ErrorCode::eof_while_parsing_list : ErrorCode::eof_while_parsing_object);
        return false;
      }
      if (accept_comma) {
        err = peek_error(frame == '[' ? ErrorCode::expected_list_comma_or_end
                                      : ErrorCode::expected_object_comma_or_end);
        return false;
      }
      // Only a freshly opened container gets here: the byte under idx_ should start its first
      // element or key.
      break;
    }
    // The key and colon are handled here, so the outer loop starts at a value in arrays and
    // objects alike.
    if (frame == '{') {
      c = skip_ws();
      if (c != '"') {
        err = peek_error(c == eof ? ErrorCode::eof_while_parsing_object : ErrorCode::key_must_be_a_string);
        return false;
      }
      ++idx_;
      if (!skip_string(err)) return false;
      if (!parse_colon(err)) return false;
    }
    // The container stays on the stack while its next value is read.
    frames_.push_back(frame);
  }
}

// To be called after the outermost value: white space may follow it, anything else is an error.
bool TextReader::finish(Error& err) {
  if (skip_ws() != eof) {
    err = peek_error(ErrorCode::trailing_characters);
    return false;
  }
  return true;
}

}  // namespace pemu::json
