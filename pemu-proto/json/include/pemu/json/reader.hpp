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

#include <cstddef>
#include <cstdint>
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
  // checked. The view stays valid until the next string is read.
  bool parse_string(std::string_view& out, Error& err);
  // A number at '-' or a digit.
  bool parse_number(Number& out, Error& err);

  // The invalid-type error for the value at the cursor: scalars are
  // consumed to name them, '[' and '{' are not, anything else is
  // "expected value".
  Error peek_invalid_type(std::string_view expected);

  enum class Step : std::uint8_t { more, done, failed };
  // Before each element of an array whose '[' was eaten.
  Step next_element(bool& first, Error& err);
  // Before each entry of an object whose '{' was eaten; on `more` the cursor
  // stands at the key's opening quote (not eaten).
  Step next_key(bool& first, Error& err);
  bool parse_colon(Error& err);
  // After a container's body: eat ']' / '}' when it is next. Runs also when
  // the body failed, so that a later fix_position() points past the bracket.
  bool end_seq(Error& err);
  bool end_map(Error& err);

  // Whole values. parse_value and parse_content count against the depth
  // budget; skip_value checks the grammar without counting or keeping, with
  // no recursion whatever the nesting.
  bool parse_value(Value& out, Error& err);
  bool parse_content(Content& out, Error& err);
  bool skip_value(Error& err);

  // After the top-level value: only whitespace may follow.
  bool finish(Error& err);

 private:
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
