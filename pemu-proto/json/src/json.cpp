/*
 * Offers whole-document entry points: text to Value or Content, and Value to compact text, pretty
 * text or a length. Parsing runs a TextReader over one value and then finish(), so text after the
 * value is an error. Compact output goes through a private writer that stores bytes directly in a
 * string's buffer; pretty output and counting use the event writers.
 */
#include "pemu/json/json.hpp"

#include <cstring>

#include "pemu/json/number.hpp"
#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"

namespace pemu::json {

std::expected<Value, Error> parse(std::string_view text) {
  TextReader r(text);
  Value v;
  Error err;
  // The order matters: finish() is asked only after a value was read, so err keeps the first
  // failure.
  if (!r.parse_value(v, err) || !r.finish(err)) return std::unexpected(std::move(err));
  return v;
}

std::expected<Content, Error> parse_content(std::string_view text) {
  TextReader r(text);
  Content c;
  Error err;
  if (!r.parse_content(c, err) || !r.finish(err)) return std::unexpected(std::move(err));
  return c;
}

namespace {

// The compact form straight into a string's buffer, without the event
// interface: room is made ahead of each token, then bytes are stored.
class Compact {
 public:
  // The whole capacity becomes writable size, so a reused buffer needs no new allocation for
  // output of like length. The minimum of 1024 also gives room() a non-zero size to double.
  explicit Compact(std::string& out) : out_(out) {
    out_.resize(out_.capacity() > 1024 ? out_.capacity() : 1024);
    p_ = out_.data();
    end_ = p_ + out_.size();
  }
  // Until this runs the string is longer than the text and ends in filler; cutting it at p_ gives
  // the real length.
  ~Compact() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
  Compact(const Compact&) = delete;
  Compact& operator=(const Compact&) = delete;

  void value(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::null: put("null", 4); return;
      case Value::Kind::boolean:
        if (v.as_bool()) {
          put("true", 4);
        } else {
          put("false", 5);
        }
        return;
      case Value::Kind::number: number(v.as_number()); return;
      case Value::Kind::string: string(v.as_string()); return;
      case Value::Kind::array: {
        room(1);
        *p_++ = '[';
        bool first = true;
        for (const Value& item : v.as_array()) {
          if (!first) {
            room(1);
            *p_++ = ',';
          }
          first = false;
          value(item);
        }
        room(1);
        *p_++ = ']';
        return;
      }
      case Value::Kind::object: {
        room(1);
        *p_++ = '{';
        bool first = true;
        for (const auto& [k, item] : v.as_object()) {
          if (!first) {
            room(1);
            *p_++ = ',';
          }
          first = false;
          string(k);
          room(1);
          *p_++ = ':';
          value(item);
        }
        room(1);
        *p_++ = '}';
        return;
      }
    }
  }

 private:
  // Every store through p_ needs a room() call first. Growing may move the buffer, so both
  // pointers are derived again from the offset. With size 1024, 1000 bytes used and 2000 wanted,
  // 2048 leaves only 1048, so the size becomes 4096.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - p_) >= n) return;
    const std::size_t used = static_cast<std::size_t>(p_ - out_.data());
    std::size_t cap = out_.size() * 2;
    while (cap - used < n) cap *= 2;
    out_.resize(cap);
    p_ = out_.data() + used;
    end_ = out_.data() + out_.size();
  }
  void put(const char* s, std::size_t n) {
    room(n);
    std::memcpy(p_, s, n);
    p_ += n;
  }
  void number(Number n) {
    room(number_buffer_size);
    switch (n.kind()) {
      case Number::Kind::u64: p_ += format_u64(n.u64(), p_); return;
      case Number::Kind::i64: p_ += format_i64(n.i64(), p_); return;
      case Number::Kind::f64:
        // Infinity minus itself and NaN minus itself are both NaN, which compares unequal to 0,
        // while a finite value gives 0. JSON has no form for these values, hence null.
        if (n.f64() - n.f64() != 0) {
          std::memcpy(p_, "null", 4);
          p_ += 4;
          return;
        }
        p_ += format_f64(n.f64(), p_);
        return;
    }
  }
  void string(std::string_view s) {
    // Text that needs no escape is copied in one block with exactly two bytes for the quotes,
    // avoiding the sixfold reservation below.
    const std::size_t plain = plain_prefix_length(s);
    if (plain == s.size()) {
      room(s.size() + 2);
      *p_++ = '"';
      std::memcpy(p_, s.data(), s.size());
      p_ += s.size();
      *p_++ = '"';
      return;
    }
    // Worst case six bytes a byte; the escaped text is written in place.
    room(s.size() * 6 + 2);
    *p_++ = '"';
    p_ = escape_into(p_, s);
    *p_++ = '"';
  }

  std::string& out_;
  char* p_;
  char* end_;
};

}  // namespace

std::string to_text(const Value& v) {
  // Written into a per-thread buffer that keeps its size between calls,
  // then copied out once at its exact length.
  thread_local std::string scratch;
  {
    // The inner scope ends the writer before scratch is read, because its destructor trims the
    // string to the written length.
    Compact c(scratch);
    c.value(v);
  }
  std::string out(scratch);
  if (scratch.capacity() > (1u << 20)) {
    std::string().swap(scratch);  // do not keep a huge buffer around
  }
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  StringSink sink(out);
  PrettyWriter w(sink);
  w.value(v);
  return out;
}

std::size_t text_size(const Value& v) {
  CountWriter w;
  w.value(v);
  return w.count();
}

}  // namespace pemu::json
