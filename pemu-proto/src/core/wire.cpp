/*
 * Defines the JSON forms of small types shared across the protocol: a date as a bare number, ids
 * as bare strings, the project record, enumerations keyed by case name, and a map flattened into
 * an array. The date and id codecs pass the address of their single member to the library's codec
 * for that type, so errors and accepted input are those of a plain number or string. The
 * integer-keyed map has a decoder of its own, which its text, value and content routes all reach.
 */
#include "pemu/proto/core/wire.hpp"

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/schema.hpp"

namespace pemu::proto {

using json::Content;
using json::Error;
using json::TextReader;
using json::Value;

// --- DateMillis ------------------------------------------------------------

DateMillis DateMillis::from_system_time(std::chrono::system_clock::time_point t) {
  // Times before 1970 become 0. Otherwise 1.5 seconds after the epoch splits into 1 second and
  // 500000000 nanoseconds, adds up to 1.5 and is returned as 1500.0; parts finer than a
  // millisecond stay as a fraction.
  const auto since = t.time_since_epoch();
  if (since < std::chrono::system_clock::duration::zero()) return DateMillis(0.0);
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
  // Seconds and their fraction are added first, then scaled: that rounding
  // is the one the other side of the wire uses.
  return DateMillis((static_cast<double>(secs.count()) + static_cast<double>(nanos.count()) / 1e9) *
                    1000.0);
}

namespace {

class DateMillisCodec final : public record::TypedCodec<DateMillis> {
 public:
  bool read_text(TextReader& r, DateMillis& out, Error& err) const override {
    return record::f64_codec().read_text_raw(r, &out.millis, err);
  }
  bool read_value(const Value& v, DateMillis& out, Error& err) const override {
    return record::f64_codec().read_value_raw(v, &out.millis, err);
  }
  bool read_content(const Content& c, DateMillis& out, Error& err) const override {
    return record::f64_codec().read_content_raw(c, &out.millis, err);
  }
  void write(json::Writer& w, const DateMillis& in) const override { w.f64(in.millis); }
  Value schema(record::SchemaBuilder& b) const override { return b.named(date_millis_schema_name, &date_millis_schema); }
};

// Serves every id type that keeps its text in a string member called value. Nothing about the id's
// type is written, so on the wire two kinds of id look the same.
template <class Id>
class StringIdCodec final : public record::TypedCodec<Id> {
 public:
  bool read_text(TextReader& r, Id& out, Error& err) const override {
    return record::string_codec().read_text_raw(r, &out.value, err);
  }
  bool read_value(const Value& v, Id& out, Error& err) const override {
    return record::string_codec().read_value_raw(v, &out.value, err);
  }
  bool read_content(const Content& c, Id& out, Error& err) const override {
    return record::string_codec().read_content_raw(c, &out.value, err);
  }
  void write(json::Writer& w, const Id& in) const override { w.string(in.value); }
  Value schema(record::SchemaBuilder&) const override { return Value(json::Object{{"type", Value("string")}}); }
};

}  // namespace

PEMU_CODEC(DateMillis) {
  // Built on first use and then shared by all callers; the language makes that first
  // initialisation safe across threads. The codec has no state of its own, so sharing it is
  // harmless.
  static const DateMillisCodec c;
  return c;
}

PEMU_CODEC(SessionId) {
  static const StringIdCodec<SessionId> c;
  return c;
}

PEMU_CODEC(ProjectId) {
  static const StringIdCodec<ProjectId> c;
  return c;
}

json::Value date_millis_schema() {
  return Value(json::Object{
      {"description", Value("A Foundation `Date` encoded by Pemutal as milliseconds since 1970.")},
      {"format", Value("double")},
      {"type", Value("number")},
  });
}

// --- Project -------------------------------------------------------------------

PEMU_RECORD(Project) {
  static const record::RecordDesc d =
      record::Record<Project>("Project")
          .field("id", &Project::id)
          .field("root", &Project::root)
          .field("name", &Project::name)
          .field("pinnedOrder", &Project::pinned_order, record::defaulted)
          .field("host", &Project::host, record::defaulted);
  return d;
}

// --- keyed enumerations ------------------------------------------------------------

json::Value keyed_enum(std::string_view case_name, json::Value payload) {
  json::Object o;
  o.insert_or_assign(std::string(case_name), std::move(payload));
  return Value(std::move(o));
}

// Wraps a case's single unlabelled value under the key "_0"; detail::unnamed_member takes it out
// again.
json::Value unnamed(json::Value value) {
  json::Object o;
  o.insert_or_assign("_0", std::move(value));
  return Value(std::move(o));
}

// Does not check whether the case name is known; that is left to the caller. The payload in the
// result is a pointer into v, so v must outlive it.
std::expected<KeyedCase, json::Error> decode_keyed_enum_value(const json::Value& v) {
  const json::Object* o = v.if_object();
  if (!o) return std::unexpected(Error::custom("Swift enum must be a keyed JSON object"));
  // This must come before begin() is dereferenced, since an empty object has no first member.
  if (o->size() != 1)
    return std::unexpected(Error::custom("Swift enum object must contain exactly one case"));
  const auto& [name, payload] = *o->begin();
  return KeyedCase{name, &payload};
}

// Gives a pointer into payload, not a copy. Members other than "_0" are ignored.
std::expected<const json::Value*, json::Error> detail::unnamed_member(const json::Value& payload) {
  const json::Object* o = payload.if_object();
  if (!o) return std::unexpected(Error::custom("associated-value payload must be an object"));
  const Value* member = o->find("_0");
  if (!member) return std::unexpected(Error::custom("associated-value payload is missing _0"));
  return member;
}

// --- the flat integer-keyed map -------------------------------------------------------

namespace {

// The flat form matches when every element reads as a signed 64-bit
// integer; the map form only as {} (JSON object keys are strings, never
// integers). Anything else matches neither.
bool decode_int_map(const Content& c, IntKeyedMap& out, Error& err) {
  out.clear();
  if (const Content::Seq* seq = c.if_seq()) {
    // The whole array is checked before any pair is stored, because this decides which error
    // applies: [1,2,3] is all integers and fails for its odd length, while [1,"a"] fails as
    // matching no form.
    bool all_integers = true;
    for (const Content& item : *seq) {
      const json::Number* n = item.if_number();
      // Floating-point numbers are refused even when whole, and unsigned ones above INT64_MAX are
      // refused so that the casts below cannot change a value.
      if (!n || n->is_f64() || (n->is_u64() && n->u64() > static_cast<std::uint64_t>(INT64_MAX))) {
        all_integers = false;
        break;
      }
    }
    if (all_integers) {
      if (seq->size() % 2 != 0) {
        err = Error::custom("flat int-keyed map must have an even number of elements");
        return false;
      }
      for (std::size_t i = 0; i < seq->size(); i += 2) {
        const json::Number& k = *(*seq)[i].if_number();
        const json::Number& v = *(*seq)[i + 1].if_number();
        const std::int64_t key = k.is_u64() ? static_cast<std::int64_t>(k.u64()) : k.i64();
        // Only keys are held to 32 bits; values may use the full signed 64-bit range.
        if (key < INT32_MIN || key > INT32_MAX) {
          err = Error::custom("int-keyed map key out of i32 range");
          return false;
        }
        // A repeated key keeps its last value: [1,10,1,20] gives a map with 1 mapped to 20.
        out.insert_or_assign(static_cast<std::int32_t>(key),
                             v.is_u64() ? static_cast<std::int64_t>(v.u64()) : v.i64());
      }
      return true;
    }
  } else if (const Content::Map* map = c.if_map(); map && map->empty()) {
    return true;
  }
  err = Error::custom("data did not match any variant of untagged enum Repr");
  return false;
}

// Keeps "no map" apart from "empty map": null reads as an empty optional, [] and {} as an optional
// holding an empty map. Writing keeps the difference, with null for the first and [] for the
// second.
class IntKeyedMapCodec final : public record::TypedCodec<std::optional<IntKeyedMap>> {
 public:
  bool read_text(TextReader& r, std::optional<IntKeyedMap>& out, Error& err) const override {
    // skip_ws only looks at the next character, so the n is consumed here and the rest of the word
    // is checked after it.
    if (r.skip_ws() == 'n') {
      r.eat();
      if (!r.parse_ident("ull", err)) return false;
      out.reset();
      return true;
    }
    Content c;
    if (!r.parse_content(c, err)) return false;
    return read_content(c, out, err);
  }
  bool read_value(const Value& v, std::optional<IntKeyedMap>& out, Error& err) const override {
    if (v.is_null()) {
      out.reset();
      return true;
    }
    return read_content(Content::from_value(v), out, err);
  }
  bool read_content(const Content& c, std::optional<IntKeyedMap>& out, Error& err) const override {
    if (c.is_null()) {
      out.reset();
      return true;
    }
    // The optional is filled before decoding starts, so after a failure it may hold an empty or
    // partly read map; out is meaningful only when true is returned.
    return decode_int_map(c, out.emplace(), err);
  }
  void write(json::Writer& w, const std::optional<IntKeyedMap>& in) const override {
    if (!in) {
      w.null();
      return;
    }
    // Each entry gives two elements, so the array's length is always even, as decode_int_map
    // demands.
    w.begin_array();
    for (const auto& [k, v] : *in) {
      w.i64(k);
      w.i64(v);
    }
    w.end_array();
  }
  bool is_none_raw(const void* in) const override {
    // The pointer has lost its type, so it must really point to an optional IntKeyedMap.
    return !static_cast<const std::optional<IntKeyedMap>*>(in)->has_value();
  }
  // Written flat, key and value in turn.
  json::Value schema(record::SchemaBuilder&) const override {
      return json::Object{{"type", json::Array{"array", "null"}},
                          {"items", json::Object{{"type", "integer"}, {"format", "int64"}}}};
  }
};

}  // namespace

const record::Codec& int_keyed_map() {
  static const IntKeyedMapCodec c;
  return c;
}

}  // namespace pemu::proto
