#pragma once
// The streaming text reader: a cursor over JSON bytes with the grammar steps
// that typed readers are built from. Positions are computed only when an
// error is made: the "consumed" position counts the bytes of the line up to
// the cursor, the "peek" position one more (capped at the input's end).
//
// Every step that can fail returns false (or Step::failed) and leaves the
// error in `err`. Data errors made by typed readers carry no position; the
// typed reader that owns the value gives them the consumed position with
// fix_position() after its value (and, for containers, after its end step).

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/content.hpp"
#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"

namespace pemu::json {

class TextReader {
 public:
  static constexpr int eof = -1;
  // At most 127 containers open at once: opening the 128th fails.
  static constexpr int depth_budget = 128;

  explicit TextReader(std::string_view input) : p_(input.data()), len_(input.size()) {}

  std::size_t index() const { return idx_; }
  std::string_view input() const { return {p_, len_}; }
  int peek() const { return idx_ < len_ ? static_cast<unsigned char>(p_[idx_]) : eof; }
  void eat() { ++idx_; }
  // Skips blanks, tabs, line feeds and carriage returns; returns the next
  // byte without consuming it, or eof.
  int skip_ws() {
    while (idx_ < len_) {
      const char c = p_[idx_];
      if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
        ++idx_;
      } else {
        return static_cast<unsigned char>(c);
      }
    }
    return eof;
  }

  Position position() const;
  Position peek_position() const;
  Position position_at(std::size_t index) const;
  Error error(ErrorCode code) const { return Error::syntax(code, position()); }
  Error peek_error(ErrorCode code) const { return Error::syntax(code, peek_position()); }
  void fix_position(Error& err) const {
    if (!err.position) err.position = position();
  }

  // Takes one level of the depth budget before a typed reader opens a
  // container (call before eating the bracket); give it back with leave().
  bool enter(Error& err) {
    if (--depth_ == 0) {
      err = peek_error(ErrorCode::recursion_limit_exceeded);
      return false;
    }
    return true;
  }
  void leave() { ++depth_; }

  // The rest of a literal after its first byte was eaten ("ull", "rue", "alse").
  bool parse_ident(std::string_view rest, Error& err);
  // A string after its opening quote was eaten, escapes decoded and UTF-8
  // checked. The view stays valid until the next string is read. Short
  // ASCII strings without escapes (keys, case names) are taken in line, a
  // word at a time; the rest goes to the full reader.
  bool parse_string(std::string_view& out, Error& err) {
    if constexpr (std::endian::native == std::endian::little) {
      std::size_t i = idx_;
      while (len_ - i >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p_ + i, 8);
        const std::uint64_t m = special_mask(w);
        if (m == 0) {
          if (w & high_bits) break;
          i += 8;
          continue;
        }
        // The lowest flagged byte is exact; it must be the closing quote,
        // with only ASCII before it.
        const auto k = static_cast<unsigned>(std::countr_zero(m)) & ~7u;
        if (p_[i + k / 8] != '"' || (k != 0 && (w & high_bits & ((std::uint64_t{1} << k) - 1)))) break;
        out = std::string_view(p_ + idx_, i + k / 8 - idx_);
        idx_ = i + k / 8 + 1;
        return true;
      }
    }
    return parse_string_slow(out, err);
  }
  // The high bit of each byte that may need a look in a string (a quote,
  // a backslash, a control byte); bytes above the lowest flagged one may be
  // flagged falsely, since a borrow runs upwards.
  static std::uint64_t special_mask(std::uint64_t w) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    const std::uint64_t quote = w ^ (ones * '"');
    const std::uint64_t bslash = w ^ (ones * '\\');
    const std::uint64_t has_quote = (quote - ones) & ~quote;
    const std::uint64_t has_bslash = (bslash - ones) & ~bslash;
    const std::uint64_t has_ctrl = (w - ones * 0x20) & ~w;
    return (has_quote | has_bslash | has_ctrl) & high_bits;
  }
  static constexpr std::uint64_t high_bits = 0x8080808080808080ULL;
  // A number at '-' or a digit.
  bool parse_number(Number& out, Error& err);

  // A plain unsigned integer at the cursor (digits only, at most 19, no
  // fraction or exponent) that is at most `max`: read, true. Anything else
  // reads nothing, for parse_number to take in full.
  bool read_plain_uint(std::uint64_t max, std::uint64_t& out) {
    std::size_t i = idx_;
    if (i >= len_) return false;
    auto d = static_cast<unsigned>(static_cast<unsigned char>(p_[i]) - '0');
    if (d > 9) return false;
    std::uint64_t v = d;
    ++i;
    if (d != 0) {
      while (i < len_ && (d = static_cast<unsigned>(static_cast<unsigned char>(p_[i]) - '0')) <= 9) {
        if (i - idx_ >= 19) return false;
        v = v * 10 + d;
        ++i;
      }
    }
    if (i < len_) {
      const char c = p_[i];
      if (c == '.' || c == 'e' || c == 'E' || (c >= '0' && c <= '9')) return false;
    }
    if (v > max) return false;
    idx_ = i;
    out = v;
    return true;
  }

  // The invalid-type error for the value at the cursor: scalars are
  // consumed to name them, '[' and '{' are not, anything else is
  // "expected value".
  Error peek_invalid_type(std::string_view expected);

  enum class Step : std::uint8_t { more, done, failed };
  // The four steps below take compact JSON (no blanks between tokens) in
  // line and leave everything else, errors included, to the full step.

  // Before each element of an array whose '[' was eaten.
  Step next_element(bool& first, Error& err) {
    if (len_ - idx_ >= 2) {
      const char c = p_[idx_];
      if (c == ']') return Step::done;
      if (first) {
        if (!is_blank(c)) {
          first = false;
          return Step::more;
        }
      } else if (c == ',') {
        const char n = p_[idx_ + 1];
        if (n != ']' && !is_blank(n)) {
          ++idx_;
          return Step::more;
        }
      }
    }
    return next_element_slow(first, err);
  }
  // Before each entry of an object whose '{' was eaten; on `more` the cursor
  // stands at the key's opening quote (not eaten).
  Step next_key(bool& first, Error& err) {
    if (len_ - idx_ >= 2) {
      const char c = p_[idx_];
      if (c == '}') return Step::done;
      if (first) {
        if (c == '"') {
          first = false;
          return Step::more;
        }
      } else if (c == ',' && p_[idx_ + 1] == '"') {
        ++idx_;
        return Step::more;
      }
    }
    return next_key_slow(first, err);
  }
  bool parse_colon(Error& err) {
    if (idx_ < len_ && p_[idx_] == ':') {
      ++idx_;
      return true;
    }
    return parse_colon_slow(err);
  }
  // After a container's body: eat ']' / '}' when it is next. Runs also when
  // the body failed, so that a later fix_position() points past the bracket.
  bool end_seq(Error& err) {
    if (idx_ < len_ && p_[idx_] == ']') {
      ++idx_;
      return true;
    }
    return end_seq_slow(err);
  }
  bool end_map(Error& err) {
    if (idx_ < len_ && p_[idx_] == '}') {
      ++idx_;
      return true;
    }
    return end_map_slow(err);
  }

  // Whole values. parse_value and parse_content count against the depth
  // budget; skip_value checks the grammar without counting or keeping, with
  // no recursion whatever the nesting.
  bool parse_value(Value& out, Error& err);
  bool parse_content(Content& out, Error& err);
  bool skip_value(Error& err);

  // After the top-level value: only whitespace may follow.
  bool finish(Error& err);

 private:
  static bool is_blank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  bool parse_string_slow(std::string_view& out, Error& err);
  Step next_element_slow(bool& first, Error& err);
  Step next_key_slow(bool& first, Error& err);
  bool parse_colon_slow(Error& err);
  bool end_seq_slow(Error& err);
  bool end_map_slow(Error& err);
  bool parse_escape(Error& err);
  bool decode_hex_escape(std::uint16_t& out, Error& err);
  bool skip_string(Error& err);
  bool skip_number(Error& err);
  bool parse_array_value(Value& out, Error& err);
  bool parse_object_value(Value& out, Error& err);

  const char* p_;
  std::size_t len_;
  std::size_t idx_ = 0;
  int depth_ = depth_budget;
  std::string scratch_;
  std::vector<char> frames_;  // open containers while skipping
  std::deque<Value> value_stack_;
  std::deque<Object::value_type> member_stack_;
  struct KeySlot {
    std::uint64_t prefix;  // the key's first eight bytes as one number
    std::uint32_t index;   // in member_stack_
  };
  std::vector<KeySlot> order_;
};

}  // namespace pemu::json
