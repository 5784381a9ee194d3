#pragma once
// The in-memory JSON value: null, boolean, number (keeping its kind),
// string, array, and object whose members stay in ascending byte order of
// their keys, each key once.

#include <cassert>
#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/platform/fatal.hpp"

namespace pemu::json {

// A JSON number as read: a non-negative integer that fits 64 bits (u64), a
// negative one that fits (i64), or anything else (f64: fractions, exponents,
// integers beyond 64 bits, -0). Equality compares kind and value, so 1 != 1.0.
class Number {
 public:
  enum class Kind : std::uint8_t { u64, i64, f64 };

  constexpr Number() = default;
  static constexpr Number from_u64(std::uint64_t v) {
    Number n;
    n.kind_ = Kind::u64;
    n.u_ = v;
    return n;
  }
  // A non-negative value is held as u64, as a reader would have read it.
  static constexpr Number from_i64(std::int64_t v) {
    if (v >= 0) return from_u64(static_cast<std::uint64_t>(v));
    Number n;
    n.kind_ = Kind::i64;
    n.i_ = v;
    return n;
  }
  static constexpr Number from_f64(double v) {
    Number n;
    n.kind_ = Kind::f64;
    n.f_ = v;
    return n;
  }

  constexpr Kind kind() const { return kind_; }
  constexpr bool is_u64() const { return kind_ == Kind::u64; }
  constexpr bool is_i64() const { return kind_ == Kind::i64; }
  constexpr bool is_f64() const { return kind_ == Kind::f64; }
  constexpr bool is_integer() const { return kind_ != Kind::f64; }

  // Raw access; only valid for the matching kind.
  constexpr std::uint64_t u64() const { return u_; }
  constexpr std::int64_t i64() const { return i_; }
  constexpr double f64() const { return f_; }

  // The value converted to a double whatever its kind.
  constexpr double to_f64() const {
    switch (kind_) {
      case Kind::u64: return static_cast<double>(u_);
      case Kind::i64: return static_cast<double>(i_);
      case Kind::f64: return f_;
    }
    return 0;
  }

  // "integer `5`", "integer `-5`", "floating point `1.5`".
  std::string describe() const;

  friend constexpr bool operator==(const Number& a, const Number& b) {
    if (a.kind_ != b.kind_) return false;
    switch (a.kind_) {
      case Kind::u64: return a.u_ == b.u_;
      case Kind::i64: return a.i_ == b.i_;
      case Kind::f64: return a.f_ == b.f_;
    }
    return false;
  }

 private:
  Kind kind_ = Kind::u64;
  union {
    std::uint64_t u_ = 0;
    std::int64_t i_;
    double f_;
  };
};

class Value;

namespace detail {
// Access to the alternative a caller has already checked for. A value of
// another kind is the caller's broken invariant, and ends the process
// through the fatal-error path at the caller's place, in every build.
// Always inlined, as the accessors below are, so that no frame of theirs
// stands between the caller and the fatal-error path.
template <class T, class V>
[[gnu::always_inline]] inline auto& unchecked(V& v, std::source_location where) {
  auto* p = std::get_if<T>(&v);
  if (p == nullptr) [[unlikely]] platform::fatal_error(where);
  return *p;
}
}  // namespace detail

// Object members in ascending byte order of their keys, each key once.
class Object {
 public:
  using value_type = std::pair<std::string, Value>;
  using container = std::vector<value_type>;
  using iterator = container::iterator;
  using const_iterator = container::const_iterator;

  Object() = default;
  Object(std::initializer_list<value_type> members);
  // Members in any order; of repeated keys the last one stays.
  static Object from_unsorted(container&& members);
  // Members already in ascending key order, each key once (not checked).
  static Object adopt_sorted(container&& members);

  // (Defined below Value, which must be complete first.)
  std::size_t size() const;
  bool empty() const;
  iterator begin();
  iterator end();
  const_iterator begin() const;
  const_iterator end() const;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }
  std::size_t count(std::string_view key) const { return contains(key) ? 1 : 0; }
  // The member under `key`, which must exist: a missing one ends the process
  // through the fatal-error path at the caller's place (defined below).
  [[gnu::always_inline]] const Value& at(
      std::string_view key, std::source_location where = std::source_location::current()) const;
  // The member under `key`, inserted as null when missing.
  Value& operator[](std::string_view key);
  // Sets `key` to `value`, replacing an earlier value.
  Value& insert_or_assign(std::string key, Value value);
  // Inserts when `key` is missing; returns the member and whether it is new.
  std::pair<Value*, bool> emplace(std::string key, Value value);
  bool erase(std::string_view key);
  void clear();
  void reserve(std::size_t n);

  const container& members() const { return members_; }

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::size_t lower_bound(std::string_view key) const;
  container members_;
};

using Array = std::vector<Value>;

class Value {
 public:
  enum class Kind : std::uint8_t { null, boolean, number, string, array, object };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  template <std::integral I>
    requires(!std::same_as<I, bool> && !std::same_as<I, char>)
  Value(I i) : v_(std::is_signed_v<I> ? Number::from_i64(static_cast<std::int64_t>(i))
                                      : Number::from_u64(static_cast<std::uint64_t>(i))) {}
  // A non-finite double becomes null.
  Value(double d);
  Value(Number n);
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return v_.index() == 0; }
  bool is_bool() const { return v_.index() == 1; }
  bool is_number() const { return v_.index() == 2; }
  bool is_string() const { return v_.index() == 3; }
  bool is_array() const { return v_.index() == 4; }
  bool is_object() const { return v_.index() == 5; }

  // Checked accessors: nullptr when the value is of another kind.
  const bool* if_bool() const { return std::get_if<bool>(&v_); }
  const Number* if_number() const { return std::get_if<Number>(&v_); }
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  std::string* if_string() { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Accessors for a kind the caller has checked: the value must be of that
  // kind (another ends the process through the fatal-error path, at the
  // caller's place).
  using Where = std::source_location;
  [[gnu::always_inline]] bool as_bool(Where where = Where::current()) const { return detail::unchecked<bool>(v_, where); }
  [[gnu::always_inline]] const Number& as_number(Where where = Where::current()) const { return detail::unchecked<Number>(v_, where); }
  [[gnu::always_inline]] const std::string& as_string(Where where = Where::current()) const {
    return detail::unchecked<std::string>(v_, where);
  }
  [[gnu::always_inline]] std::string& as_string(Where where = Where::current()) { return detail::unchecked<std::string>(v_, where); }
  [[gnu::always_inline]] const Array& as_array(Where where = Where::current()) const { return detail::unchecked<Array>(v_, where); }
  [[gnu::always_inline]] Array& as_array(Where where = Where::current()) { return detail::unchecked<Array>(v_, where); }
  [[gnu::always_inline]] const Object& as_object(Where where = Where::current()) const { return detail::unchecked<Object>(v_, where); }
  [[gnu::always_inline]] Object& as_object(Where where = Where::current()) { return detail::unchecked<Object>(v_, where); }

  // The member under `key` of an object; nullptr for a missing key or a
  // value that is not an object.
  const Value* find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
  }

  // What an error text says it found: "null", "boolean `true`",
  // "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
  std::string describe() const;

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

inline Value::Value(Number n) : v_(n) {}

inline Object Object::adopt_sorted(container&& members) {
  Object o;
  o.members_ = std::move(members);
  return o;
}
inline std::size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline void Object::clear() { members_.clear(); }
inline void Object::reserve(std::size_t n) { members_.reserve(n); }
// Inlined, so that no frame of its own stands between the caller and the
// fatal-error path.
[[gnu::always_inline]] inline const Value& Object::at(std::string_view key, std::source_location where) const {
  const Value* v = find(key);
  if (v == nullptr) [[unlikely]] platform::fatal_error(where);
  return *v;
}

}  // namespace pemu::json
