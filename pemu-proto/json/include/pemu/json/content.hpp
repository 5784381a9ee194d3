#pragma once
// Buffered content: a JSON value captured whole by an enclosing reader and
// read again later. Unlike Value it keeps object entries in input order,
// repeated keys included, and numbers keep their kind.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/json/value.hpp"

namespace pemu::json {

class Content {
 public:
  using Seq = std::vector<Content>;
  using Map = std::vector<std::pair<std::string, Content>>;
  enum class Kind : std::uint8_t { null, boolean, number, string, seq, map };

  Content() = default;
  Content(std::nullptr_t) {}
  Content(bool b) : v_(b) {}
  Content(Number n) : v_(n) {}
  Content(std::string s) : v_(std::move(s)) {}
  Content(Seq s) : v_(std::move(s)) {}
  Content(Map m) : v_(std::move(m)) {}

  // A parsed value as content (object entries in key order).
  static Content from_value(const Value& v);
  // The value this content stands for; of repeated keys the last one stays.
  Value to_value() const;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Seq* if_seq() const { return std::get_if<Seq>(&v_); }
  Seq* if_seq() { return std::get_if<Seq>(&v_); }
  const Map* if_map() const { return std::get_if<Map>(&v_); }
  Map* if_map() { return std::get_if<Map>(&v_); }

  // What an error text says it found (as Value::describe).
  std::string describe() const;

  friend bool operator==(const Content& a, const Content& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Seq, Map> v_;
};

}  // namespace pemu::json
