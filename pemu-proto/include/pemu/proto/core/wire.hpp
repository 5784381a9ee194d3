#pragma once
// The wire conventions every core record shares: keyed enumerations with
// their "_0" payloads, the flat integer-keyed map, DateMillis, the session
// and project identifiers, and the Project record.

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// A point in time as milliseconds since the Unix epoch, fraction kept. A
// bare JSON number on the wire: any number reads (expected "f64"); a
// non-finite value is written as null.
struct DateMillis {
  double millis = 0;

  constexpr DateMillis() = default;
  constexpr explicit DateMillis(double ms) : millis(ms) {}

  // (whole seconds + nanoseconds / 1e9) × 1000; 0 before the epoch.
  static DateMillis from_system_time(std::chrono::system_clock::time_point t);
  static DateMillis now() { return from_system_time(std::chrono::system_clock::now()); }

  friend constexpr bool operator==(const DateMillis&, const DateMillis&) = default;
  friend constexpr auto operator<=>(const DateMillis&, const DateMillis&) = default;
};
PEMU_CODEC(DateMillis);

// The schema name of DateMillis and its schema (a double with its description).
inline constexpr std::string_view date_millis_schema_name = "DateMillis";
json::Value date_millis_schema();
// SessionId has the plain string schema, named "string".
inline constexpr std::string_view session_id_schema_name = "string";

// A session's identifier; any JSON string reads (expected "a string").
struct SessionId {
  std::string value;

  friend bool operator==(const SessionId&, const SessionId&) = default;
  friend auto operator<=>(const SessionId&, const SessionId&) = default;
};
PEMU_CODEC(SessionId);

// A project's identifier; its text form is the string itself.
struct ProjectId {
  std::string value;

  const std::string& text() const { return value; }
  friend bool operator==(const ProjectId&, const ProjectId&) = default;
  friend auto operator<=>(const ProjectId&, const ProjectId&) = default;
};
PEMU_CODEC(ProjectId);

struct Project {
  ProjectId id;
  std::string root;
  std::string name;
  std::optional<std::int64_t> pinned_order;  // absent when not pinned
  std::optional<std::string> host;           // absent for a local project

  friend bool operator==(const Project&, const Project&) = default;
};
PEMU_RECORD(Project);

// --- Keyed enumerations ----------------------------------------------------

// {case_name: payload}.
json::Value keyed_enum(std::string_view case_name, json::Value payload);
// The payload of a case with one unnamed value: {"_0": value}.
json::Value unnamed(json::Value value);

struct KeyedCase {
  std::string_view name;
  const json::Value* payload;
};
// Splits {name: payload}; "Swift enum must be a keyed JSON object" /
// "Swift enum object must contain exactly one case" otherwise (data errors
// without position: the enclosing record places them).
std::expected<KeyedCase, json::Error> decode_keyed_enum_value(const json::Value& v);

namespace detail {
std::expected<const json::Value*, json::Error> unnamed_member(const json::Value& payload);
}

// Reads the "_0" member of a payload with T's reader: "associated-value
// payload must be an object", "associated-value payload is missing _0", or
// the reader's own error unchanged.
template <class T>
std::expected<T, json::Error> decode_unnamed(const json::Value& payload) {
  auto member = detail::unnamed_member(payload);
  if (!member) return std::unexpected(std::move(member.error()));
  return record::read_value<T>(**member);
}

// --- The flat integer-keyed map --------------------------------------------

using IntKeyedMap = std::map<std::int32_t, std::int64_t>;
// The member codec of a std::optional<IntKeyedMap>: written as
// [k1,v1,k2,v2,…] in key order; read from null (none), that flat array, or
// the empty object, with the fixed texts of the convention.
const record::Codec& int_keyed_map();
// Under its other name.
inline const record::Codec& swift_int_keyed_map() { return int_keyed_map(); }

}  // namespace pemu::proto

template <>
struct std::hash<pemu::proto::SessionId> {
  std::size_t operator()(const pemu::proto::SessionId& id) const noexcept {
    return std::hash<std::string>{}(id.value);
  }
};
template <>
struct std::hash<pemu::proto::ProjectId> {
  std::size_t operator()(const pemu::proto::ProjectId& id) const noexcept {
    return std::hash<std::string>{}(id.value);
  }
};
