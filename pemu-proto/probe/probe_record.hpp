#pragma once
// PEMU_PROBE_RECORD(Type): makes a record of pemu::proto known to
// proto-probe under its type name; PEMU_PROBE_RECORD_AS("Name", ns::Type)
// for a type of another namespace. One line per record, in a file of its
// family (pemu-proto/probe/<family>_records.cpp) that includes the record's
// header.

#include <concepts>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/schema.hpp"
#include "probe_registry.hpp"

namespace pemu::probe {

// Shared last step of the read operations: a record that was read is shown by writing it out again
// as text.
template <class T>
Outcome written(const std::expected<T, json::Error>& r) {
  if (!r) return {false, r.error().display()};
  return {true, record::write_text(*r)};
}

// Reads `in`, writes it, and reads the text back through every reader (and
// the sorted value through the value reader): each must give the record
// first read, written byte for byte the same.
template <class T>
Outcome round_trip(std::string_view in) {
  auto first = record::read_bytes<T>(in);
  if (!first) return {false, "read: " + first.error().display()};
  const std::string text = record::write_text(*first);
  auto differs = [&](std::string_view form, const std::expected<T, json::Error>& again) -> std::optional<Outcome> {
    if (!again) return Outcome{false, std::string(form) + ": " + again.error().display()};
    // A type without == is judged by its written text alone, in the check that follows.
    if constexpr (std::equality_comparable<T>) {
      if (!(*again == *first)) return Outcome{false, std::string(form) + ": another record, " + record::write_text(*again)};
    }
    // Still needed after ==, since two records that compare equal could be written differently.
    if (record::write_text(*again) != text) return Outcome{false, std::string(form) + ": " + record::write_text(*again)};
    return std::nullopt;
  };
  if (auto bad = differs("text", record::read_bytes<T>(text))) return *bad;
  auto parsed = json::parse(text);
  if (!parsed) return {false, "value: " + parsed.error().display()};
  if (auto bad = differs("value", record::read_value<T>(*parsed))) return *bad;
  auto content = json::parse_content(text);
  if (!content) return {false, "buffered: " + content.error().display()};
  if (auto bad = differs("buffered", record::read_buffered<T>(*content))) return *bad;
  // This value comes straight from write_value rather than from parsing text, so it also tests
  // that writer.
  if (auto bad = differs("sorted value", record::read_value<T>(record::write_value(*first)))) return *bad;
  // write_count must match the length of the text in bytes: for {"a":1} it has to give 7.
  if (record::write_count(*first) != text.size()) return {false, "count: " + std::to_string(record::write_count(*first))};
  return {true, text};
}

template <class T>
Entry make_entry(std::string name) {
  // Operation is a plain function pointer, so these lambdas must not capture anything; T alone
  // sets them apart.
  Entry e;
  e.name = std::move(name);
  e.read_bytes = [](std::string_view in) { return written(record::read_bytes<T>(in)); };
  e.read_value = [](std::string_view in) -> Outcome {
    auto v = json::parse(in);
    if (!v) return {false, v.error().display()};
    return written(record::read_value<T>(*v));
  };
  e.read_buffered = [](std::string_view in) -> Outcome {
    auto c = json::parse_content(in);
    if (!c) return {false, c.error().display()};
    return written(record::read_buffered<T>(*c));
  };
  // Same steps as read_bytes, because input for the write commands is itself JSON that must first
  // be read into a record.
  e.write_text = [](std::string_view in) { return written(record::read_bytes<T>(in)); };
  e.write_value = [](std::string_view in) -> Outcome {
    auto r = record::read_bytes<T>(in);
    if (!r) return {false, r.error().display()};
    return {true, json::to_text(record::write_value(*r))};
  };
  e.write_count = [](std::string_view in) -> Outcome {
    auto r = record::read_bytes<T>(in);
    if (!r) return {false, r.error().display()};
    return {true, std::to_string(record::write_count(*r))};
  };
  e.write_pretty = [](std::string_view in) -> Outcome {
    auto r = record::read_bytes<T>(in);
    if (!r) return {false, r.error().display()};
    return {true, record::write_pretty(*r)};
  };
  e.schema = [](std::string_view) -> Outcome { return {true, json::to_text(record::json_schema<T>())}; };
  // T{} means a type must be default-constructible to be registered at all.
  e.default_written = [](std::string_view) -> Outcome { return {true, record::write_text(T{})}; };
  e.round_trip = &round_trip<T>;
  return e;
}

}  // namespace pemu::probe

// Two steps are needed so that __LINE__ expands to its number before ## joins it; a direct paste
// would give every variable the same name.
#define PEMU_PROBE_CONCAT2(a, b) a##b
#define PEMU_PROBE_CONCAT(a, b) PEMU_PROBE_CONCAT2(a, b)
// The type is variadic so that template arguments containing commas pass through whole.
#define PEMU_PROBE_RECORD_AS(name, ...)                                                    \
  static const bool PEMU_PROBE_CONCAT(pemu_probe_registered_, __LINE__) [[maybe_unused]] = \
      ::pemu::probe::add(::pemu::probe::make_entry<__VA_ARGS__>(name))
#define PEMU_PROBE_RECORD(Type) PEMU_PROBE_RECORD_AS(#Type, ::pemu::proto::Type)
