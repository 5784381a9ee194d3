// Records from any bytes, straight and through a parsed value: never crash,
// and agree except where the two sources are documented to differ
// (repeated keys fail from bytes and keep the last in a value; skipped
// values are only grammar-checked from bytes but fully parsed into a value).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/record/tagged.hpp"

namespace fuzz {

using namespace pemu;

enum class Mood : std::uint8_t { calm, busy, unknown };
PEMU_ENUM(Mood);
enum class Kind : std::uint8_t { request, completion, failure };
PEMU_ENUM(Kind);

struct Inner {
  Mood mood = Mood::unknown;
  std::uint8_t percent = 0;
  std::optional<std::string> note;
  friend bool operator==(const Inner&, const Inner&) = default;
};
PEMU_RECORD(Inner);

struct A {
  std::uint32_t x = 0;
  friend bool operator==(const A&, const A&) = default;
};
PEMU_RECORD(A);
struct B {
  std::string y;
  bool z = false;
  friend bool operator==(const B&, const B&) = default;
};
PEMU_RECORD(B);
struct Tagged {
  std::variant<A, B> value;
  friend bool operator==(const Tagged&, const Tagged&) = default;
};
PEMU_CODEC(Tagged);

struct Outer {
  std::string id;
  Kind kind = Kind::request;
  std::int64_t n = 0;
  double f = 0;
  bool flag = false;
  std::optional<Inner> inner;
  std::vector<Inner> list;
  std::map<std::string, std::int32_t> map;
  std::set<std::string> set;
  std::optional<Tagged> tagged;
  json::Value any;
  friend bool operator==(const Outer&, const Outer&) = default;
};
PEMU_RECORD(Outer);

PEMU_ENUM(Mood) {
  static const record::EnumDesc d = record::case_enum("Mood", {"calm", "busy", "unknown"}, Mood::unknown);
  return d;
}
PEMU_ENUM(Kind) {
  static const record::EnumDesc d = record::string_enum("Kind", {"request", "completion", "failure"}, Kind::failure);
  return d;
}
PEMU_RECORD(Inner) {
  static const record::RecordDesc d = record::Record<Inner>("Inner")
                                          .field("mood", &Inner::mood)
                                          .field("percent", &Inner::percent, record::defaulted)
                                          .field("note", &Inner::note, record::may_end);
  return d;
}
PEMU_RECORD(A) {
  static const record::RecordDesc d = record::Record<A>("T::A").variant().field("x", &A::x).refuse_unknown();
  return d;
}
PEMU_RECORD(B) {
  static const record::RecordDesc d =
      record::Record<B>("T::B").variant().field("y", &B::y).field("z", &B::z, record::defaulted);
  return d;
}
PEMU_CODEC(Tagged) {
  static const record::Codec& c = record::internally_tagged<Tagged>("T", "t", {"a", "b"}, &Tagged::value);
  return c;
}
PEMU_RECORD(Outer) {
  static const record::RecordDesc d = record::Record<Outer>("Outer")
                                          .field("id", &Outer::id)
                                          .field("kind", &Outer::kind, record::defaulted)
                                          .field("n", &Outer::n, record::defaulted)
                                          .field("f", &Outer::f, record::defaulted)
                                          .field("flag", &Outer::flag, record::defaulted | record::when_true)
                                          .field("inner", &Outer::inner, record::defaulted)
                                          .field("list", &Outer::list, record::defaulted)
                                          .field("map", &Outer::map, record::defaulted)
                                          .field("set", &Outer::set, record::defaulted)
                                          .field("tagged", &Outer::tagged, record::defaulted)
                                          .field("any", &Outer::any, record::defaulted);
  return d;
}

}  // namespace fuzz

namespace {

// Whether any object of the document repeats a key.
bool has_repeated_key(const pemu::json::Content& c) {
  if (const auto* seq = c.if_seq()) {
    for (const auto& item : *seq) {
      if (has_repeated_key(item)) return true;
    }
  } else if (const auto* map = c.if_map()) {
    std::set<std::string_view> keys;
    for (const auto& [k, item] : *map) {
      if (!keys.insert(k).second || has_repeated_key(item)) return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace pemu;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto from_bytes = record::read_bytes<fuzz::Outer>(input);
  auto parsed = json::parse(input);
  std::optional<std::expected<fuzz::Outer, json::Error>> from_value;
  if (parsed) from_value = record::read_value<fuzz::Outer>(*parsed);

  if (from_bytes) {
    // A good record writes and reads back the same way everywhere.
    const std::string text = record::write_text(*from_bytes);
    if (record::write_count(*from_bytes) != text.size()) std::abort();
    if (record::read_bytes<fuzz::Outer>(text) != from_bytes) std::abort();
    const json::Value v = record::write_value(*from_bytes);
    if (record::read_value<fuzz::Outer>(v) != from_bytes) std::abort();
    if (record::read_buffered<fuzz::Outer>(json::Content::from_value(v)) != from_bytes) std::abort();
    // The parsed path agrees unless parsing itself refused what skipping let pass.
    if (parsed && (!from_value->has_value() || !(**from_value == *from_bytes))) std::abort();
  }
  if (from_value && from_value->has_value() && !from_bytes) {
    // Only where a key repeats: the parsed value kept the last occurrence,
    // the bytes reader met the first (or the repetition itself).
    if (!has_repeated_key(*json::parse_content(input))) std::abort();
  }
  if (parsed && from_value->has_value()) {
    // Buffered content accepts all a parsed value does (and a little more:
    // {"case":{}} units, index tags).
    auto buffered = record::read_buffered<fuzz::Outer>(json::Content::from_value(*parsed));
    if (!buffered || !(*buffered == **from_value)) std::abort();
  }
  return 0;
}
