#pragma once
// Record and enumeration descriptions. One description per type drives
// every reader (bytes/text, parsed value, parsed object, buffered content)
// and every writer (compact text, value, byte counter, pretty, any sink).
// See pemu-proto/record/README.md for how to add a record.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pemu/platform/fatal.hpp"
#include "pemu/record/codec.hpp"

namespace pemu::record {

// Names a type for the description lookups below (found by argument-
// dependent lookup in the type's own namespace).
template <class T>
struct Tag {};

// Declares (followed by ';') or defines (followed by a body) the
// description of a record, an enumeration, or the codec of a custom type.
// Put the declaration in the type's header, in the type's namespace.
#define PEMU_RECORD(T) const ::pemu::record::RecordDesc& pemu_record_description(::pemu::record::Tag<T>)
#define PEMU_ENUM(T) const ::pemu::record::EnumDesc& pemu_enum_description(::pemu::record::Tag<T>)
#define PEMU_CODEC(T) const ::pemu::record::Codec& pemu_codec(::pemu::record::Tag<T>)

// When a key is missing (object form) or the array ended (positional form).
enum class Absence : std::uint8_t {
  required,   // "missing field `k`"; a short array fails with its index
  optional,   // absent and null both give none; needs its slot in an array
  defaulted,  // absent keeps the default; null is refused by the reader
};

// When the writers write a field.
enum class WriteRule : std::uint8_t {
  always,
  when_present,      // an optional left out when none
  when_true,         // a flag left out when false
  when_non_empty,    // a container left out when empty
  null_when_absent,  // an optional written as null when none
  never,             // read only
};

// What the object form does with a key the record does not know.
enum class UnknownKeys : std::uint8_t {
  ignore,  // skipped (well-formed JSON required)
  refuse,  // "unknown field `k`, expected …"
  keep,    // kept, unread, in the record's json::Object catch-all
};

// A field's rules, combined with '|': `defaulted | when_true`.
struct Rules {
  std::int8_t absence = -1;  // -1: from the member type
  std::int8_t write = -1;    // -1: from the member type
  bool may_end = false;

  friend constexpr Rules operator|(Rules a, Rules b) {
    Rules r = a;
    if (b.absence >= 0) r.absence = b.absence;
    if (b.write >= 0) r.write = b.write;
    r.may_end = a.may_end || b.may_end;
    return r;
  }
};

inline constexpr Rules required{static_cast<std::int8_t>(Absence::required), -1, false};
inline constexpr Rules optional{static_cast<std::int8_t>(Absence::optional), -1, false};
inline constexpr Rules defaulted{static_cast<std::int8_t>(Absence::defaulted), -1, true};
// An optional field whose positional slot may be left off the end.
inline constexpr Rules may_end{-1, -1, true};
inline constexpr Rules always{-1, static_cast<std::int8_t>(WriteRule::always), false};
inline constexpr Rules when_present{-1, static_cast<std::int8_t>(WriteRule::when_present), false};
inline constexpr Rules when_true{-1, static_cast<std::int8_t>(WriteRule::when_true), false};
inline constexpr Rules when_non_empty{-1, static_cast<std::int8_t>(WriteRule::when_non_empty), false};
inline constexpr Rules null_when_absent{-1, static_cast<std::int8_t>(WriteRule::null_when_absent), false};
inline constexpr Rules never_written{-1, static_cast<std::int8_t>(WriteRule::never), false};

struct FieldDesc {
  std::string_view key;  // static storage (a string literal)
  const Codec* codec = nullptr;
  std::size_t offset = 0;  // of the member inside the record
  Absence absence = Absence::required;
  WriteRule write = WriteRule::always;
  bool may_end = false;  // positional: may be left off the end of the array
  // A nested record whose keys stand in this record's object: it reads the
  // keys this record does not know, after this record's own fields.
  bool flatten = false;
  // Sets the default of a defaulted field that was absent; empty: the
  // record's own member initializer stands.
  std::function<void(void* field)> set_default;
  // What the schemas say about the field: its text for readers of the
  // schema, and for a defaulted field the value it takes when absent.
  std::string_view description;
  std::function<json::Value()> default_value;
};

// The most fields one record may have.
inline constexpr std::size_t max_fields = 256;

struct RecordDesc {
  std::string name;        // "TerminalProgress"
  std::string expected;    // "struct TerminalProgress"
  std::string positional;  // "struct TerminalProgress with 2 elements"
  std::vector<FieldDesc> fields;
  std::vector<std::string_view> keys;  // declaration order, for messages
  std::string_view description;        // the record's own text in its schema
  UnknownKeys unknown = UnknownKeys::ignore;
  std::size_t keep_offset = 0;  // the json::Object catch-all of `keep`
  bool positional_form = true;  // false: an array is "invalid type: sequence"
  bool has_flatten = false;
  std::vector<std::size_t> sorted;  // field indexes in ascending byte order of their keys
  // Runs after a successful read; a message fails the read as a data error.
  std::function<std::optional<std::string>(const void* record)> check;
};

// Builds a RecordDesc for T, fields in declaration order:
//
//   PEMU_RECORD(TerminalProgress) {
//     static const record::RecordDesc d = record::Record<TerminalProgress>("TerminalProgress")
//         .field("state", &TerminalProgress::state)
//         .field("percent", &TerminalProgress::percent);
//     return d;
//   }
//
// A member of type std::optional<X> is optional (written when present)
// unless the rules say otherwise; any other member is required (always
// written). Keys must be string literals.
template <class T>
class Record {
 public:
  explicit Record(std::string_view name) {
    desc_.name = std::string(name);
    desc_.expected = "struct " + desc_.name;
  }

  // The member's default codec (see codec_of).
  template <class M>
  Record& field(std::string_view key, M T::*member, Rules rules = {});
  // A named codec for the member (a custom codec written once elsewhere).
  template <class M>
  Record& field(std::string_view key, M T::*member, const Codec& codec, Rules rules = {});
  // A nested record whose keys are merged into this record's object (read
  // from the keys this record does not know, after its own fields are
  // settled; written inline). Such a record has no positional form.
  template <class M>
  Record& flatten(M T::*member);
  // A defaulted field whose default is `value` (not the member initializer).
  template <class M, class D>
  Record& field_default(std::string_view key, M T::*member, D value, Rules rules = {});

  // The schema text of the record, and of the field added last.
  Record& description(std::string_view text) {
    desc_.description = text;
    return *this;
  }
  Record& describe(std::string_view text) {
    desc_.fields.back().description = text;
    return *this;
  }
  // The schema of the field added last states no default, though its reader
  // still takes one: an empty value that stands for no value at all.
  Record& no_schema_default() {
      desc_.fields.back().default_value = nullptr;
      return *this;
  }

  Record& refuse_unknown() {
    desc_.unknown = UnknownKeys::refuse;
    return *this;
  }
  // Unknown keys go, unread, into `member`; such a record has no positional form.
  Record& keep_unknown(json::Object T::*member) {
    desc_.unknown = UnknownKeys::keep;
    desc_.keep_offset = offset_of(member);
    desc_.positional_form = false;
    return *this;
  }
  // The expected-texts of a variant of a tagged enumeration:
  // "struct variant X::Y" (name given as "X::Y").
  Record& variant() {
    desc_.expected = "struct variant " + desc_.name;
    return *this;
  }
  Record& no_positional_form() {
    desc_.positional_form = false;
    return *this;
  }
  // A check after reading; the message it returns fails the read.
  Record& check(std::optional<std::string> (*fn)(const T&)) {
    desc_.check = [fn](const void* p) { return fn(*static_cast<const T*>(p)); };
    return *this;
  }

  RecordDesc build() const {
    RecordDesc d = desc_;
    const std::size_t n = d.fields.size();
    // The readers track seen fields in a fixed bitset.
    if (n > max_fields) platform::fatal_error();
    d.positional = d.expected + " with " + std::to_string(n) + (n == 1 ? " element" : " elements");
    d.sorted.resize(n);
    for (std::size_t i = 0; i < n; ++i) d.sorted[i] = i;
    std::stable_sort(d.sorted.begin(), d.sorted.end(),
                     [&d](std::size_t a, std::size_t b) { return d.fields[a].key < d.fields[b].key; });
    return d;
  }
  operator RecordDesc() const { return build(); }  // NOLINT: builder

 private:
  static const T& probe() {
    static const T object{};
    return object;
  }
  template <class M>
  static std::size_t offset_of(M T::*member) {
    const T& p = probe();
    return static_cast<std::size_t>(reinterpret_cast<const char*>(&(p.*member)) -
                                    reinterpret_cast<const char*>(&p));
  }
  template <class M>
  void add(std::string_view key, std::size_t offset, const Codec& codec, Rules rules);

  RecordDesc desc_;
};

// Enumerations whose cases carry no values; the case names are listed in
// the order of the enum's values 0, 1, 2, …
enum class EnumForm : std::uint8_t {
  // A bare JSON string only (anything else: "expected a string"); a name
  // that is no case gives the catch-all case.
  string,
  // A string, or an object with the name as its single key and null as its
  // value ({} too from buffered content); a name that is no case gives the
  // catch-all case when there is one, else "unknown variant".
  case_name,
};

struct EnumDesc {
  std::string name;
  EnumForm form = EnumForm::string;
  std::vector<std::string_view> names;  // static storage (string literals)
  int catch_all = -1;                   // index of the catch-all case, or -1
  // A type clients know by name: its schema is one definition under
  // "$defs", referred to wherever it is used, instead of a list in place.
  bool named_type = false;
};

template <class E>
EnumDesc string_enum(std::string_view name, std::initializer_list<std::string_view> names, E catch_all) {
  return EnumDesc{std::string(name), EnumForm::string, names, static_cast<int>(catch_all)};
}
template <class E>
EnumDesc case_enum(std::string_view name, std::initializer_list<std::string_view> names, E catch_all) {
  return EnumDesc{std::string(name), EnumForm::case_name, names, static_cast<int>(catch_all)};
}
inline EnumDesc case_enum(std::string_view name, std::initializer_list<std::string_view> names) {
  return EnumDesc{std::string(name), EnumForm::case_name, names, -1};
}
// The same enumeration with a schema definition of its own.
inline EnumDesc named_type(EnumDesc d) {
  d.named_type = true;
  return d;
}

}  // namespace pemu::record
