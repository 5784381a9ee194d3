#pragma once
// Tagged enumerations over a std::variant of described records.
//
// Internally tagged ({"platform":"linux","bootId":…}): the tag key may stand
// anywhere in the object; every other entry is buffered and the variant's
// record reads the buffer. Also read from an array whose first element is
// the variant name. Written as an object with the tag first, then the
// variant's fields.
//
// Adjacently tagged ({"type":"pane","id":…}): a tag key and a content key in
// either order (other keys skipped), the tag a case name ("pane" or
// {"pane":null}); or the array [variant, content], the variant a name or
// (buffered) an index.
//
//   PEMU_CODEC(ProcessBirth) {
//     static const record::Codec& c = record::internally_tagged<ProcessBirth>(
//         "ProcessBirth", "platform", {"windows", "linux", "macos"}, &ProcessBirth::value);
//     return c;
//   }
//
// Each alternative of the variant is a record (an empty record for a case
// without fields), described with the name "Enum::Variant" and .variant(),
// or, for adjacently tagged enums, any type with a codec.

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "pemu/record/record.hpp"

namespace pemu::record {

struct TaggedDesc {
  std::string name;                     // "ProcessBirth"
  std::string expected;                 // "internally tagged enum ProcessBirth"
  std::string_view tag;                 // "platform"
  std::string_view content;             // adjacently tagged: the content key
  bool adjacent = false;
  std::vector<std::string_view> names;  // variant names, in alternative order
  std::vector<const Codec*> codecs;     // each alternative's codec; nullptr: std::monostate, a unit case
  std::size_t offset = 0;               // of the variant inside the type
  std::size_t (*index)(const void* variant) = nullptr;
  void* (*emplace)(void* variant, std::size_t i) = nullptr;
  const void* (*get)(const void* variant) = nullptr;
  // A type clients know by name: one definition under "$defs", with its text.
  bool named_type = false;
  std::string_view description;
};

namespace detail {

class TaggedCodec final : public Codec {
 public:
  explicit TaggedCodec(TaggedDesc desc) : d_(std::move(desc)) {}
  bool read_text_raw(json::TextReader& r, void* out, Error& err) const override;
  bool read_value_raw(const json::Value& v, void* out, Error& err) const override;
  bool read_content_raw(const json::Content& c, void* out, Error& err) const override;
  void write_raw(json::Writer& w, const void* in) const override;
  json::Value schema(SchemaBuilder& b) const override;
  // Gives the enumeration a schema definition of its own, with its text.
  TaggedCodec& named(std::string_view description = {}) {
    d_.named_type = true;
    d_.description = description;
    return *this;
  }

 private:
  void* variant_of(void* obj) const { return static_cast<char*>(obj) + d_.offset; }
  const void* variant_of(const void* obj) const { return static_cast<const char*>(obj) + d_.offset; }
  bool read_internal_content(const json::Content& c, void* out, Error& err) const;
  bool read_adjacent_content(const json::Content& c, void* out, Error& err) const;
  bool resolve(std::string_view name, std::size_t& index, Error& err) const;
  bool case_name_tag(const json::Content& c, std::size_t& index, Error& err) const;
  TaggedDesc d_;
};

template <class A>
const Codec* alternative_codec() {
  if constexpr (std::is_same_v<A, std::monostate>) {
    return nullptr;
  } else {
    return &codec_of<A>();
  }
}

template <class V, std::size_t... I>
void fill_alternatives(TaggedDesc& d, std::index_sequence<I...>) {
  d.codecs = {alternative_codec<std::variant_alternative_t<I, V>>()...};
  d.index = +[](const void* v) -> std::size_t { return static_cast<const V*>(v)->index(); };
  d.emplace = +[](void* v, std::size_t i) -> void* {
    void* out = nullptr;
    ((i == I ? (out = &static_cast<V*>(v)->template emplace<I>(), 0) : 0), ...);
    return out;
  };
  d.get = +[](const void* v) -> const void* {
    const void* out = nullptr;
    const V& var = *static_cast<const V*>(v);
    ((var.index() == I ? (out = &std::get<I>(var), 0) : 0), ...);
    return out;
  };
}

template <class T, class V>
TaggedDesc tagged_desc(std::string_view name, std::initializer_list<std::string_view> names, V T::*member) {
  TaggedDesc d;
  d.name = std::string(name);
  d.names = names;
  if (member) {
    static const T probe{};
    d.offset = static_cast<std::size_t>(reinterpret_cast<const char*>(&(probe.*member)) -
                                        reinterpret_cast<const char*>(&probe));
  }
  fill_alternatives<V>(d, std::make_index_sequence<std::variant_size_v<V>>{});
  return d;
}

}  // namespace detail

// T is the variant itself (no member), or a struct holding it in `member`.
template <class T, class V = T>
detail::TaggedCodec& internally_tagged(std::string_view name, std::string_view tag,
                               std::initializer_list<std::string_view> names, V T::*member = nullptr) {
  TaggedDesc d = detail::tagged_desc<T, V>(name, names, member);
  d.expected = "internally tagged enum " + d.name;
  d.tag = tag;
  return *new detail::TaggedCodec(std::move(d));  // lives as long as the program, like every codec
}

template <class T, class V = T>
detail::TaggedCodec& adjacently_tagged(std::string_view name, std::string_view tag, std::string_view content,
                               std::initializer_list<std::string_view> names, V T::*member = nullptr) {
  TaggedDesc d = detail::tagged_desc<T, V>(name, names, member);
  d.expected = "adjacently tagged enum " + d.name;
  d.tag = tag;
  d.content = content;
  d.adjacent = true;
  return *new detail::TaggedCodec(std::move(d));
}

}  // namespace pemu::record
