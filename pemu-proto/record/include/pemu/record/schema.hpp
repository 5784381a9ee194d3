#pragma once
// JSON Schemas (draft 2020-12) from the same descriptions that drive the
// readers and writers, so a schema can never drift from its record:
//
//   json::Value s = record::json_schema<ScheduleSpec>();
//
// A record becomes an object schema with its keys, the keys its reader
// requires, and `additionalProperties: false` when it refuses unknown keys;
// each record is described once under "$defs" and referred to by name, so
// records that nest themselves are described too. Enumerations list their
// names (any string where a catch-all case takes unknown names); internally
// and adjacently tagged enumerations become a `oneOf` keyed on the tag. The
// schemas describe the canonical form the writers produce: the positional
// array form and the other spellings the readers also take are left out.

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/record/record.hpp"

namespace pemu::record {

class SchemaBuilder {
 public:
  // A reference to the record's definition, made on first use.
  json::Value record(const RecordDesc& d);
  // The object schema of the record's own keys (a flattened record's keys
  // merged in), for use inline, e.g. beside a tag.
  json::Object record_body(const RecordDesc& d);
  // A reference to the definition `name` of a type described by hand,
  // made from `make` on first use.
  json::Value named(std::string_view name, json::Value (*make)());
  // The same for a schema made with this builder, so that what it refers
  // to is described in the same document.
  json::Value named(std::string_view name, json::Value (*make)(SchemaBuilder&));
  // The same for a schema already made; the first one given a name stays.
  json::Value named(std::string_view name, json::Value body);
  // Wraps a top-level schema: "$schema", and "$defs" when any were made.
  json::Value finish(json::Value top);

 private:
  std::map<std::string, json::Value> defs_;
  std::map<const RecordDesc*, std::string> names_;
};

json::Value json_schema(const Codec& codec);

// What the schema of an enumeration says beside its names: the type's own
// text, and the texts of single cases, each of which then stands as a
// described constant beside the list of the others. Kept by the
// enumeration's name; a PEMU_ENUM body gives them once:
//
//   static const bool texts = record::enum_texts(d, {"Why it exists.", {{"f13", "F13 and up."}}});
struct EnumTexts {
  std::string_view description;
  std::vector<std::pair<std::string_view, std::string_view>> cases;
};
bool enum_texts(const EnumDesc& d, EnumTexts texts);

template <class T>
json::Value json_schema() {
  return json_schema(codec_of<T>());
}

}  // namespace pemu::record
