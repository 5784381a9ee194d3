#pragma once
// Writers over one event interface: compact text into a string, the byte
// counter (which allocates nothing and always equals the compact text's
// length), compact text into any sink (a file, say), the pretty form, and an
// in-memory Value (objects sorted by key).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"

namespace pemu::json {

// Where text goes.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(std::string_view bytes) = 0;
};

class StringSink final : public Sink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  void write(std::string_view bytes) override { out_.append(bytes); }

 private:
  std::string& out_;
};

// Buffered writes to a file descriptor (not owned). A failed write is kept
// and reported by flush(); later writes are dropped.
class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) {}
  ~FileSink() override;
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;
  void write(std::string_view bytes) override;
  // Writes what is buffered; returns 0 or the errno of the first failure.
  int flush();

 private:
  void write_through(std::string_view bytes);

  int fd_;
  int errno_ = 0;
  std::size_t used_ = 0;
  char buf_[8192];
};

// The events of one JSON document. Between begin_object and end_object,
// each member is a key() followed by one value.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual void null() = 0;
  virtual void boolean(bool b) = 0;
  virtual void number(Number n) = 0;
  virtual void string(std::string_view s) = 0;
  virtual void begin_array() = 0;
  virtual void end_array() = 0;
  virtual void begin_object() = 0;
  virtual void key(std::string_view k) = 0;
  virtual void end_object() = 0;

  void u64(std::uint64_t v) { number(Number::from_u64(v)); }
  void i64(std::int64_t v) { number(Number::from_i64(v)); }
  // A non-finite double is written as null.
  void f64(double v);
  // A whole value, objects in their (sorted) member order.
  void value(const Value& v);

  // Set while writing something that stands for an in-memory value (a keyed
  // enumeration's payload): record writers then write their members in
  // ascending key order, exactly as a Value would hold them.
  bool sorted_members = false;
};

namespace detail {
// Comma bookkeeping of the compact form needs one flag, no stack.
struct CompactState {
  bool need_comma = false;
};
struct PrettyState {
  bool need_comma = false;
  bool after_key = false;
  std::size_t depth = 0;
};
}  // namespace detail

// Compact text appended to a string.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(std::string& out) : out_(out) {}
  void null() override;
  void boolean(bool b) override;
  void number(Number n) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

 private:
  std::string& out_;
  detail::CompactState st_;
};

// The length the compact text would have; allocates nothing.
class CountWriter final : public Writer {
 public:
  std::size_t count() const { return n_; }
  void null() override;
  void boolean(bool b) override;
  void number(Number n) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

 private:
  std::size_t n_ = 0;
  detail::CompactState st_;
};

// Compact text into any sink.
class SinkWriter final : public Writer {
 public:
  explicit SinkWriter(Sink& sink) : sink_(sink) {}
  void null() override;
  void boolean(bool b) override;
  void number(Number n) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

 private:
  Sink& sink_;
  detail::CompactState st_;
};

// The pretty form: two-space indent, ": " after keys, "[]" and "{}" for
// empty containers, no final line feed.
class PrettyWriter final : public Writer {
 public:
  explicit PrettyWriter(Sink& sink) : sink_(sink) {}
  void null() override;
  void boolean(bool b) override;
  void number(Number n) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

 private:
  void prefix();
  Sink& sink_;
  detail::PrettyState st_;
};

// Builds a Value; objects come out sorted by key (a repeated key keeps the
// last value).
class ValueWriter final : public Writer {
 public:
  void null() override;
  void boolean(bool b) override;
  void number(Number n) override;
  void string(std::string_view s) override;
  void begin_array() override;
  void end_array() override;
  void begin_object() override;
  void key(std::string_view k) override;
  void end_object() override;

  // The finished value (null when nothing was written).
  Value take();

 private:
  struct Frame {
    bool is_object = false;
    Array items;
    Object::container members;
    std::string pending_key;
  };
  void put(Value v);
  std::vector<Frame> stack_;
  Value result_;
};

// Escapes `s` as a JSON string body (without quotes) into `out`.
void append_escaped(std::string& out, std::string_view s);
// Escapes `s` into `out`, which has room for 6 bytes a byte; returns the end.
char* escape_into(char* out, std::string_view s);
// How many leading bytes of `s` need no escape.
std::size_t plain_prefix_length(std::string_view s);
// The length of `s` written as a JSON string, quotes included.
std::size_t escaped_size(std::string_view s);

}  // namespace pemu::json
