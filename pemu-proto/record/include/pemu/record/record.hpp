#pragma once
// The record frame's entry points. For any described type T (a record, an
// enumeration, a type with its own codec, or std::optional / std::vector /
// std::array /
// std::map<std::string, …> / std::set<std::string> of those, strings, flags,
// numbers and json::Value):
//
//   read_bytes<T>(bytes)      JSON bytes or text, one whole document; errors
//                             carry " at line L column C"
//   read_text<T>(text)        the same
//   read_value<T>(value)      a parsed value (object or positional form)
//   read_object<T>(object)    a parsed object (object form only; records)
//   read_buffered<T>(content) buffered content
//   write_text(x)             compact text, members in declaration order
//   write_value(x)            an in-memory value (objects sorted by key)
//   write_count(x)            the byte length of write_text(x); allocates nothing
//   write_pretty(x)           the pretty form
//   write_to(writer, x)       into any json::Writer (json::SinkWriter over a
//                             json::FileSink for a file)

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "pemu/json/content.hpp"
#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"
#include "pemu/record/codec.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::json {
class Writer;
class Sink;
}  // namespace pemu::json

namespace pemu::record {

// ---------------------------------------------------------------------------
// Built-in codecs, named in descriptions where a member needs one that is
// not its type's default.

enum class IntKind : std::uint8_t { u8, u16, u32, u64, usize, i8, i16, i32, i64 };

const Codec& string_codec();
const Codec& bool_codec();
// Integers with their range texts ("invalid value: integer `300`, expected u8").
const Codec& int_codec(IntKind kind);
const Codec& f64_codec();
const Codec& f32_codec();
// Any JSON value, null included, kept unchanged.
const Codec& any_codec();
const Codec& string_set_codec();

namespace detail {

struct OptionalOps {
  void* (*emplace)(void* opt);
  void (*reset)(void* opt);
  const void* (*get)(const void* opt);  // nullptr when none
};
struct ListOps {
  void (*clear)(void* list);
  void (*reserve)(void* list, std::size_t n);
  void* (*push)(void* list);  // appends a fresh element
  void (*pop)(void* list);
  std::size_t (*size)(const void* list);
  const void* (*at)(const void* list, std::size_t i);
  std::size_t element_size;
};
struct MapOps {
  void (*clear)(void* map);
  void* (*slot)(void* map, std::string_view key);  // a fresh value under key
  std::size_t (*size)(const void* map);
  // Calls fn(ctx, key, value) for each entry in key order.
  void (*for_each)(const void* map, void* ctx, void (*fn)(void* ctx, std::string_view key, const void* value));
};

struct IntMapOps {
  void (*clear)(void* map);
  void* (*slot)(void* map, json::Number key);  // a fresh value under key (in range)
  std::size_t (*size)(const void* map);
  void (*for_each)(const void* map, void* ctx, void (*fn)(void* ctx, json::Number key, const void* value));
};

// A map with integer keys: a JSON object whose keys are decimal integers in
// quotes ("invalid value: expected key to be a number in quotes").
class IntMapCodec final : public Codec {
 public:
  IntMapCodec(IntKind key, const Codec& value, const IntMapOps& ops) : key_(key), value_(value), ops_(ops) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  bool is_empty_raw(const void* in) const override { return ops_.size(in) == 0; }

 private:
  bool key_from_text(std::string_view key, json::Number& n, Error& err) const;
  IntKind key_;
  const Codec& value_;
  const IntMapOps& ops_;
};

// The integer kind of a C++ integer type.
template <class K>
constexpr IntKind int_kind_of() {
  if constexpr (std::is_signed_v<K>) {
    return sizeof(K) == 1 ? IntKind::i8 : sizeof(K) == 2 ? IntKind::i16 : sizeof(K) == 4 ? IntKind::i32 : IntKind::i64;
  } else {
    return sizeof(K) == 1 ? IntKind::u8 : sizeof(K) == 2 ? IntKind::u16 : sizeof(K) == 4 ? IntKind::u32 : IntKind::u64;
  }
}

class OptionalCodec final : public Codec {
 public:
  OptionalCodec(const Codec& inner, const OptionalOps& ops) : inner_(inner), ops_(ops) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  bool is_none_raw(const void* in) const override { return ops_.get(in) == nullptr; }

 private:
  const Codec& inner_;
  const OptionalOps& ops_;
};

class ListCodec final : public Codec {
 public:
  ListCodec(const Codec& element, const ListOps& ops) : element_(element), ops_(ops) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  bool is_empty_raw(const void* in) const override { return ops_.size(in) == 0; }

 private:
  const Codec& element_;
  const ListOps& ops_;
};

// A fixed number of elements (`std::array<X, N>`: colours, pairs): a JSON
// array of exactly N, "an array of length N" in the texts. Too short fails
// with the count given; too long with "fewer elements in array" from a value,
// "N elements in sequence" from buffered content, "trailing characters" from
// text.
struct FixedArrayOps {
  void* (*at)(void* array, std::size_t i);
  const void* (*get)(const void* array, std::size_t i);
};

class FixedArrayCodec final : public Codec {
 public:
  FixedArrayCodec(const Codec& element, std::size_t length, const FixedArrayOps& ops);
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;

 private:
  const Codec& element_;
  std::size_t length_;
  const FixedArrayOps& ops_;
  std::string expected_;  // "an array of length N"
};

class StringMapCodec final : public Codec {
 public:
  StringMapCodec(const Codec& value, const MapOps& ops) : value_(value), ops_(ops) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  bool is_empty_raw(const void* in) const override { return ops_.size(in) == 0; }

 private:
  const Codec& value_;
  const MapOps& ops_;
};

class RecordCodec final : public Codec {
 public:
  explicit RecordCodec(const RecordDesc& (*get)()) : desc_(get) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  const RecordDesc& desc() const { return desc_(); }

 private:
  const RecordDesc& (*desc_)();  // resolved on use, so records may nest themselves
};

// A case name from buffered content: a string, or an object whose single
// key is the name and whose value is null or {}; the name is checked (by
// `resolve`) before the value.
using CaseResolver = bool (*)(const void* ctx, std::string_view name, std::size_t& index, Error& err);
bool read_case_name_content(const json::Content& c, std::size_t& index, Error& err, const void* ctx,
                            CaseResolver resolve);

class EnumCodec final : public Codec {
 public:
  EnumCodec(const EnumDesc& (*get)(), std::size_t size) : desc_(get), size_(size) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  const EnumDesc& desc() const { return desc_(); }

 private:
  void store(void* out, std::size_t index) const;
  std::size_t load(const void* in) const;
  const EnumDesc& (*desc_)();
  std::size_t size_;
};

template <class T>
struct is_optional : std::false_type {};
template <class X>
struct is_optional<std::optional<X>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class X, class A>
struct is_vector<std::vector<X, A>> : std::true_type {};
template <class T>
struct is_std_array : std::false_type {};
template <class X, std::size_t N>
struct is_std_array<std::array<X, N>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class X, class C, class A>
struct is_string_map<std::map<std::string, X, C, A>> : std::true_type {};

template <class T>
struct is_int_map : std::false_type {};
template <class K, class X, class C, class A>
  requires(std::is_integral_v<K> && !std::is_same_v<K, bool>)
struct is_int_map<std::map<K, X, C, A>> : std::true_type {};

template <class T>
concept has_custom_codec = requires { pemu_codec(Tag<T>{}); };
template <class T>
concept has_record_description = requires { pemu_record_description(Tag<T>{}); };
template <class T>
concept has_enum_description = requires { pemu_enum_description(Tag<T>{}); };

}  // namespace detail

template <class T>
const Codec& codec_of();

template <class T>
const detail::RecordCodec& record_codec() {
  static const detail::RecordCodec c(+[]() -> const RecordDesc& { return pemu_record_description(Tag<T>{}); });
  return c;
}

template <class T>
const Codec& optional_codec() {
  using X = typename T::value_type;
  static const detail::OptionalOps ops{
      +[](void* p) -> void* { return &static_cast<T*>(p)->emplace(); },
      +[](void* p) { static_cast<T*>(p)->reset(); },
      +[](const void* p) -> const void* {
        const T& o = *static_cast<const T*>(p);
        return o ? &*o : nullptr;
      },
  };
  static const detail::OptionalCodec c(codec_of<X>(), ops);
  return c;
}

template <class T>
const Codec& list_codec() {
  using X = typename T::value_type;
  static const detail::ListOps ops{
      +[](void* p) { static_cast<T*>(p)->clear(); },
      +[](void* p, std::size_t n) { static_cast<T*>(p)->reserve(n); },
      +[](void* p) -> void* { return &static_cast<T*>(p)->emplace_back(); },
      +[](void* p) { static_cast<T*>(p)->pop_back(); },
      +[](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); },
      +[](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
      sizeof(X),
  };
  static const detail::ListCodec c(codec_of<X>(), ops);
  return c;
}

template <class T>
const Codec& fixed_array_codec() {
  using X = typename T::value_type;
  static const detail::FixedArrayOps ops{
      +[](void* p, std::size_t i) -> void* { return &(*static_cast<T*>(p))[i]; },
      +[](const void* p, std::size_t i) -> const void* { return &(*static_cast<const T*>(p))[i]; },
  };
  static const detail::FixedArrayCodec c(codec_of<X>(), std::tuple_size_v<T>, ops);
  return c;
}

template <class T>
const Codec& string_map_codec() {
  using X = typename T::mapped_type;
  static const detail::MapOps ops{
      +[](void* p) { static_cast<T*>(p)->clear(); },
      +[](void* p, std::string_view k) -> void* {
        X& slot = (*static_cast<T*>(p))[std::string(k)];
        slot = X{};
        return &slot;
      },
      +[](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); },
      +[](const void* p, void* ctx, void (*fn)(void*, std::string_view, const void*)) {
        for (const auto& [k, v] : *static_cast<const T*>(p)) fn(ctx, k, &v);
      },
  };
  static const detail::StringMapCodec c(codec_of<X>(), ops);
  return c;
}

// `Key` names the key's integer kind in messages; "usize" for a size_t key
// is the one case it cannot be told from the type:
//   .field("textCells", &R::text_cells, int_map_codec<decltype(R::text_cells), IntKind::usize>())
template <class T, IntKind Key = detail::int_kind_of<typename T::key_type>()>
const Codec& int_map_codec() {
  using K = typename T::key_type;
  using X = typename T::mapped_type;
  static const detail::IntMapOps ops{
      +[](void* p) { static_cast<T*>(p)->clear(); },
      +[](void* p, json::Number k) -> void* {
        const K key = k.is_u64() ? static_cast<K>(k.u64()) : static_cast<K>(k.i64());
        X& slot = (*static_cast<T*>(p))[key];
        slot = X{};
        return &slot;
      },
      +[](const void* p) -> std::size_t { return static_cast<const T*>(p)->size(); },
      +[](const void* p, void* ctx, void (*fn)(void*, json::Number, const void*)) {
        for (const auto& [k, v] : *static_cast<const T*>(p)) {
          fn(ctx,
             std::is_signed_v<K> ? json::Number::from_i64(static_cast<std::int64_t>(k))
                                 : json::Number::from_u64(static_cast<std::uint64_t>(k)),
             &v);
        }
      },
  };
  static const detail::IntMapCodec c(Key, codec_of<X>(), ops);
  return c;
}

template <class T>
const Codec& enum_codec() {
  static const detail::EnumCodec c(+[]() -> const EnumDesc& { return pemu_enum_description(Tag<T>{}); },
                                   sizeof(T));
  return c;
}

// The default codec of a type.
template <class T>
const Codec& codec_of() {
  if constexpr (detail::has_custom_codec<T>) {
    return pemu_codec(Tag<T>{});
  } else if constexpr (detail::has_record_description<T>) {
    return record_codec<T>();
  } else if constexpr (detail::has_enum_description<T>) {
    return enum_codec<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    return string_codec();
  } else if constexpr (std::is_same_v<T, bool>) {
    return bool_codec();
  } else if constexpr (std::is_same_v<T, std::uint8_t>) {
    return int_codec(IntKind::u8);
  } else if constexpr (std::is_same_v<T, std::uint16_t>) {
    return int_codec(IntKind::u16);
  } else if constexpr (std::is_same_v<T, std::uint32_t>) {
    return int_codec(IntKind::u32);
  } else if constexpr (std::is_same_v<T, std::uint64_t> || std::is_same_v<T, unsigned long long>) {
    static_assert(sizeof(T) == 8);
    return int_codec(IntKind::u64);
  } else if constexpr (std::is_same_v<T, std::int8_t>) {
    return int_codec(IntKind::i8);
  } else if constexpr (std::is_same_v<T, std::int16_t>) {
    return int_codec(IntKind::i16);
  } else if constexpr (std::is_same_v<T, std::int32_t>) {
    return int_codec(IntKind::i32);
  } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, long long>) {
    static_assert(sizeof(T) == 8);
    return int_codec(IntKind::i64);
  } else if constexpr (std::is_same_v<T, double>) {
    return f64_codec();
  } else if constexpr (std::is_same_v<T, float>) {
    return f32_codec();
  } else if constexpr (std::is_same_v<T, json::Value>) {
    return any_codec();
  } else if constexpr (std::is_same_v<T, std::set<std::string>>) {
    return string_set_codec();
  } else if constexpr (detail::is_optional<T>::value) {
    return optional_codec<T>();
  } else if constexpr (detail::is_vector<T>::value) {
    return list_codec<T>();
  } else if constexpr (detail::is_std_array<T>::value) {
    return fixed_array_codec<T>();
  } else if constexpr (detail::is_string_map<T>::value) {
    return string_map_codec<T>();
  } else if constexpr (detail::is_int_map<T>::value) {
    return int_map_codec<T>();
  } else {
    static_assert(sizeof(T) == 0, "no codec for this type: describe it (PEMU_RECORD / PEMU_ENUM / PEMU_CODEC)");
  }
}

// The description of a record type.
template <class T>
const RecordDesc& description_of() {
  return pemu_record_description(Tag<T>{});
}

// ---------------------------------------------------------------------------
// Entry points.

namespace detail {
bool read_bytes(const Codec& codec, std::string_view bytes, void* out, Error& err);
bool read_value(const Codec& codec, const json::Value& v, void* out, Error& err);
bool read_object(const RecordDesc& desc, const json::Object& o, void* out, Error& err);
bool read_content(const Codec& codec, const json::Content& c, void* out, Error& err);
void write_text(const Codec& codec, const void* in, std::string& out);
json::Value write_value(const Codec& codec, const void* in);
std::size_t write_count(const Codec& codec, const void* in);
std::string write_pretty(const Codec& codec, const void* in);
void write_to(const Codec& codec, json::Writer& w, const void* in);
void write_sorted(const Codec& codec, json::Writer& w, const void* in);
// The members of a record (between the braces), by its write rules.
void write_fields(json::Writer& w, const RecordDesc& desc, const void* in);
}  // namespace detail

template <class T>
std::expected<T, Error> read_bytes(std::string_view bytes) {
  T out{};
  Error err;
  if (!detail::read_bytes(codec_of<T>(), bytes, &out, err)) return std::unexpected(std::move(err));
  return out;
}

template <class T>
std::expected<T, Error> read_text(std::string_view text) {
  return read_bytes<T>(text);
}

template <class T>
std::expected<T, Error> read_value(const json::Value& v) {
  T out{};
  Error err;
  if (!detail::read_value(codec_of<T>(), v, &out, err)) return std::unexpected(std::move(err));
  return out;
}

template <class T>
std::expected<T, Error> read_object(const json::Object& o) {
  T out{};
  Error err;
  if (!detail::read_object(description_of<T>(), o, &out, err)) return std::unexpected(std::move(err));
  return out;
}

// A parsed value that must be an object ("invalid type: …, expected struct T").
template <class T>
std::expected<T, Error> read_object(const json::Value& v) {
  if (const json::Object* o = v.if_object()) return read_object<T>(*o);
  return std::unexpected(json::invalid_type(v.describe(), description_of<T>().expected));
}

template <class T>
std::expected<T, Error> read_buffered(const json::Content& c) {
  T out{};
  Error err;
  if (!detail::read_content(codec_of<T>(), c, &out, err)) return std::unexpected(std::move(err));
  return out;
}

template <class T>
std::string write_text(const T& x) {
  std::string out;
  detail::write_text(codec_of<T>(), &x, out);
  return out;
}

template <class T>
json::Value write_value(const T& x) {
  return detail::write_value(codec_of<T>(), &x);
}

template <class T>
std::size_t write_count(const T& x) {
  return detail::write_count(codec_of<T>(), &x);
}

template <class T>
std::string write_pretty(const T& x) {
  return detail::write_pretty(codec_of<T>(), &x);
}

template <class T>
void write_to(json::Writer& w, const T& x) {
  detail::write_to(codec_of<T>(), w, &x);
}

// Writes x as an in-memory value would hold it (record members in ascending
// key order, at every depth), without building the value: for the payloads
// of keyed enumerations, so that the byte counter stays allocation-free.
template <class T>
void write_sorted(json::Writer& w, const T& x) {
  detail::write_sorted(codec_of<T>(), w, &x);
}

// ---------------------------------------------------------------------------
// Record builder members (need codec_of).

template <class T>
template <class M>
void Record<T>::add(std::string_view key, std::size_t offset, const Codec& codec, Rules rules) {
  FieldDesc f;
  f.key = key;
  f.codec = &codec;
  f.offset = offset;
  constexpr bool is_opt = detail::is_optional<M>::value;
  f.absence = rules.absence >= 0 ? static_cast<Absence>(rules.absence)
                                 : (is_opt ? Absence::optional : Absence::required);
  f.write = rules.write >= 0 ? static_cast<WriteRule>(rules.write)
                             : (is_opt ? WriteRule::when_present : WriteRule::always);
  f.may_end = rules.may_end || f.absence == Absence::defaulted;
  if (f.absence == Absence::defaulted) {
    // The member initializer is the default the reader leaves in place.
    f.default_value = [offset, c = &codec] {
      return detail::write_value(*c, reinterpret_cast<const char*>(&probe()) + offset);
    };
  }
  desc_.fields.push_back(std::move(f));
  desc_.keys.push_back(key);
}

template <class T>
template <class M>
Record<T>& Record<T>::field(std::string_view key, M T::*member, Rules rules) {
  add<M>(key, offset_of(member), codec_of<M>(), rules);
  return *this;
}

template <class T>
template <class M>
Record<T>& Record<T>::field(std::string_view key, M T::*member, const Codec& codec, Rules rules) {
  add<M>(key, offset_of(member), codec, rules);
  return *this;
}

template <class T>
template <class M>
Record<T>& Record<T>::flatten(M T::*member) {
  add<M>("", offset_of(member), codec_of<M>(), required);
  desc_.fields.back().flatten = true;
  desc_.keys.pop_back();
  desc_.positional_form = false;
  desc_.has_flatten = true;
  return *this;
}

template <class T>
template <class M, class D>
Record<T>& Record<T>::field_default(std::string_view key, M T::*member, D value, Rules rules) {
  add<M>(key, offset_of(member), codec_of<M>(), rules | defaulted);
  desc_.fields.back().set_default = [value](void* p) { *static_cast<M*>(p) = value; };
  desc_.fields.back().default_value = [value, c = &codec_of<M>()] {
    const M given = value;
    return detail::write_value(*c, &given);
  };
  return *this;
}

}  // namespace pemu::record
