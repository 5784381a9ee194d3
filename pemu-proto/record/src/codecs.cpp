// The built-in codecs: strings, flags, integers with their range texts,
// floats, any JSON, optionals, lists, string-keyed maps, string sets and
// enumerations.

#include <cmath>
#include <cstring>
#include <limits>

#include "pemu/json/number.hpp"
#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"
#include "short_equal.hpp"

namespace pemu::record {

using json::Content;
using json::ErrorCode;
using json::Number;
using json::Object;
using json::TextReader;
using json::Value;
using json::Writer;
using Step = TextReader::Step;

namespace {

// --- strings -----------------------------------------------------------------

// Reads a string at the cursor; anything else is the invalid-type error for
// `expected`. Errors come back positioned.
bool read_string_text(TextReader& r, std::string_view& out, std::string_view expected, Error& err) {
  // skip_ws returns the next character without taking it, which is why the opening quote has to be
  // eaten before parse_string runs. End of input is tested first so that truncated text gets its
  // own error instead of a type mismatch.
  const int c = r.skip_ws();
  if (c == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  if (c == '"') {
    r.eat();
    // The result is a view, not an owned string, so callers copy it or use it up before they read
    // further.
    return r.parse_string(out, err);
  }
  err = r.peek_invalid_type(expected);
  r.fix_position(err);
  return false;
}

// Opens the array or object a container reader expects at the cursor (taking
// a level of the depth budget); anything else is the invalid-type error for
// `expected`. Errors come back positioned.
bool open_container(TextReader& r, char bracket, std::string_view expected, Error& err) {
  const int c = r.skip_ws();
  if (c == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  if (c != bracket) {
    err = r.peek_invalid_type(expected);
    r.fix_position(err);
    return false;
  }
  // The depth level is taken before the bracket. If it is refused, nothing has been opened, so a
  // caller must return at once and call close_container only after this function has returned
  // true.
  if (!r.enter(err)) return false;
  r.eat();
  return true;
}

// Closes what open_container opened: gives the depth level back and takes the
// closing bracket. `ok` tells whether the elements read well; an element's
// error wins over the bracket's. Errors come back positioned.
bool close_container(TextReader& r, char bracket, bool ok, Error& err) {
  // The level is given back on the failure path too, so each successful open_container is matched
  // by one leave whatever the elements did.
  r.leave();
  Error end_err;
  // The bracket is tried even after an element has failed, but with a separate error object, so
  // the first error in err is not overwritten by a complaint about the bracket.
  const bool closed = bracket == ']' ? r.end_seq(end_err) : r.end_map(end_err);
  if (ok && !closed) {
    err = std::move(end_err);
    ok = false;
  }
  if (!ok) r.fix_position(err);
  return ok;
}

// Reads and writes a std::string behind an untyped pointer. Like the other codecs here it casts
// without a check, so the caller must pair it with a field of exactly that type. A failed read
// leaves the old string as it was.
class StringCodec final : public Codec {
 public:
  Value schema(SchemaBuilder&) const override { return Object{{"type", "string"}}; }
  bool read_text_raw(TextReader& r, void* out, Error& err) const override {
    std::string_view s;
    if (!read_string_text(r, s, "a string", err)) return false;
    // The view is copied into the field's own storage here, so the field does not depend on the
    // reader's text afterwards.
    static_cast<std::string*>(out)->assign(s);
    return true;
  }
  bool read_value_raw(const Value& v, void* out, Error& err) const override {
    if (const std::string* s = v.if_string()) {
      *static_cast<std::string*>(out) = *s;
      return true;
    }
    // A parsed value carries no text position, so this error goes out without one; only the text
    // path calls fix_position.
    err = json::invalid_type(v.describe(), "a string");
    return false;
  }
  bool read_content_raw(const Content& c, void* out, Error& err) const override {
    if (const std::string* s = c.if_string()) {
      *static_cast<std::string*>(out) = *s;
      return true;
    }
    err = json::invalid_type(c.describe(), "a string");
    return false;
  }
  void write_raw(Writer& w, const void* in) const override { w.string(*static_cast<const std::string*>(in)); }
  bool is_empty_raw(const void* in) const override { return static_cast<const std::string*>(in)->empty(); }
};

// --- flags -------------------------------------------------------------------

class BoolCodec final : public Codec {
 public:
  Value schema(SchemaBuilder&) const override { return Object{{"type", "boolean"}}; }
  bool read_text_raw(TextReader& r, void* out, Error& err) const override {
    const int c = r.skip_ws();
    if (c == TextReader::eof) {
      err = r.peek_error(ErrorCode::eof_while_parsing_value);
      return false;
    }
    // The first letter decides which word must follow, and the rest is matched letter by letter:
    // after 't' comes "rue", after 'f' comes "alse". The field is set only once the whole word has
    // matched, so "trye" leaves it unchanged.
    if (c == 't' || c == 'f') {
      r.eat();
      if (!r.parse_ident(c == 't' ? "rue" : "alse", err)) return false;
      *static_cast<bool*>(out) = c == 't';
      return true;
    }
    err = r.peek_invalid_type("a boolean");
    r.fix_position(err);
    return false;
  }
  bool read_value_raw(const Value& v, void* out, Error& err) const override {
    if (const bool* b = v.if_bool()) {
      *static_cast<bool*>(out) = *b;
      return true;
    }
    err = json::invalid_type(v.describe(), "a boolean");
    return false;
  }
  bool read_content_raw(const Content& c, void* out, Error& err) const override {
    if (const bool* b = c.if_bool()) {
      *static_cast<bool*>(out) = *b;
      return true;
    }
    err = json::invalid_type(c.describe(), "a boolean");
    return false;
  }
  void write_raw(Writer& w, const void* in) const override { w.boolean(*static_cast<const bool*>(in)); }
  bool is_false_raw(const void* in) const override { return !*static_cast<const bool*>(in); }
};

// --- numbers -----------------------------------------------------------------

// Reads a number at the cursor; anything else is the invalid-type error.
bool read_number_text(TextReader& r, Number& n, std::string_view expected, Error& err) {
  const int c = r.skip_ws();
  if (c == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  // Only a minus sign or a digit can start a JSON number, so "+1" and ".5" end in the type error
  // below and never reach the number parser.
  if (c == '-' || (c >= '0' && c <= '9')) return r.parse_number(n, err);
  err = r.peek_invalid_type(expected);
  r.fix_position(err);
  return false;
}

// One row of facts per integer kind, so a single codec class can serve all widths. The name
// doubles as the "expected" part of error messages. The maximum is unsigned because the largest
// u64 does not fit a signed 64-bit field, while the minimum is signed to hold values such as -128.
struct IntSpec {
  std::string_view name;
  bool is_signed;
  std::int64_t min;
  std::uint64_t max;
  std::size_t size;
};

// Both int_codec and check_int index this table with the numeric value of IntKind, so the rows
// must stay in the order of that enumeration. A new row also needs a matching entry in int_codec's
// own array.
constexpr IntSpec int_specs[] = {
    {"u8", false, 0, 0xFF, 1},
    {"u16", false, 0, 0xFFFF, 2},
    {"u32", false, 0, 0xFFFFFFFF, 4},
    {"u64", false, 0, std::numeric_limits<std::uint64_t>::max(), 8},
    {"usize", false, 0, std::numeric_limits<std::uint64_t>::max(), 8},
    {"i8", true, -128, 127, 1},
    {"i16", true, -32768, 32767, 2},
    {"i32", true, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max(), 4},
    {"i64", true, std::numeric_limits<std::int64_t>::min(),
     static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()), 8},
};

// One class for all integer kinds: the spec row picks the range to check and the width to load or
// store. Input in any form passes through a range check before the narrowing cast, so the casts in
// the store helpers never cut off digits.
class IntCodec final : public Codec {
 public:
  // The format word names the width; the bounds are written where a
  // client could not know them from the word alone.
  Value schema(SchemaBuilder&) const override {
    const std::string_view n = spec_.name;
    Object out{{"type", "integer"}};
    if (spec_.is_signed) {
      out.insert_or_assign("format", n == "i64" ? "int64" : n == "i32" ? "int32" : n == "i16" ? "int16" : "int8");
      // Bounds appear for the one- and two-byte kinds: i8 gets -128 and 127, while i32 and i64
      // carry just the format word.
      if (spec_.size < 4) {
        out.insert_or_assign("minimum", Value(Number::from_i64(spec_.min)));
        out.insert_or_assign("maximum", Value(Number::from_u64(spec_.max)));
      }
      return out;
    }
    out.insert_or_assign("format", n == "usize" ? "uint" : n == "u64" ? "uint64" : n == "u32" ? "uint32"
                                                           : n == "u16" ? "uint16" : "uint8");
    // Every unsigned kind states a minimum of 0, since the format word alone does not rule out
    // negatives for a client. The maximum follows only for narrow kinds, so u8 gets 0 and 255 but
    // u32 gets 0 alone.
    out.insert_or_assign("minimum", Value(Number::from_u64(0)));
    if (spec_.size < 4) out.insert_or_assign("maximum", Value(Number::from_u64(spec_.max)));
    return out;
  }
  // The codec keeps a reference to the row, not a copy, so the row must outlive it. The rows of
  // int_specs do, as they have static storage.
  explicit IntCodec(const IntSpec& spec) : spec_(spec) {}

  bool read_text_raw(TextReader& r, void* out, Error& err) const override {
    // Small counts and indexes are most of what records hold: those are
    // read in line; everything else, errors included, takes the full path.
    std::uint64_t plain;
    // The limit passed in is the kind's own maximum, so a number accepted here needs no further
    // range check. A refusal falls through to the full path, which starts over at the same number
    // and therefore relies on the cursor not having moved. For u8, 200 is taken here, while 300
    // and -1 go on to the full path and get their errors there.
    if (r.skip_ws() != TextReader::eof && r.read_plain_uint(spec_.max, plain)) {
      if (spec_.is_signed) {
        store_signed(out, static_cast<std::int64_t>(plain));
      } else {
        store_unsigned(out, plain);
      }
      return true;
    }
    Number n;
    if (!read_number_text(r, n, spec_.name, err)) return false;
    // store works on a bare number and knows nothing of the text, so its range errors are given
    // their position here.
    if (!store(n, out, err)) {
      r.fix_position(err);
      return false;
    }
    return true;
  }
  bool read_value_raw(const Value& v, void* out, Error& err) const override {
    if (const Number* n = v.if_number()) return store(*n, out, err);
    err = json::invalid_type(v.describe(), spec_.name);
    return false;
  }
  bool read_content_raw(const Content& c, void* out, Error& err) const override {
    if (const Number* n = c.if_number()) return store(*n, out, err);
    err = json::invalid_type(c.describe(), spec_.name);
    return false;
  }
  // A count written only when it is not zero takes `when_true`.
  bool is_false_raw(const void* in) const override {
    return spec_.is_signed ? load_signed(in) == 0 : load_unsigned(in) == 0;
  }
  void write_raw(Writer& w, const void* in) const override {
    if (spec_.is_signed) {
      w.i64(load_signed(in));
    } else {
      w.u64(load_unsigned(in));
    }
  }

 private:
  // The single range check behind the full text path, the value path and the content path. Nothing
  // is written to the field unless the number fits.
  bool store(Number n, void* out, Error& err) const {
    switch (n.kind()) {
      // A number held as floating point is refused whatever its value, so 1.5 is a type error for
      // an integer field, not a range error.
      case Number::Kind::f64: err = json::invalid_type(json::describe_float(n.f64()), spec_.name); return false;
      case Number::Kind::u64:
        // For i8 the number 128 exceeds the maximum of 127 and stops here. Since a signed kind's
        // maximum is at most the largest int64, the cast to a signed value further down cannot
        // change a number that has passed.
        if (n.u64() > spec_.max) {
          err = json::invalid_value(json::describe_unsigned(n.u64()), spec_.name);
          return false;
        }
        if (spec_.is_signed) {
          store_signed(out, static_cast<std::int64_t>(n.u64()));
        } else {
          store_unsigned(out, n.u64());
        }
        return true;
      case Number::Kind::i64:
        // Only the lower bound is compared, which counts on this kind carrying negative numbers.
        // An unsigned field refuses it outright, so -5 fails for u8; i8 takes -128 and refuses
        // -129.
        if (!spec_.is_signed || n.i64() < spec_.min) {
          err = json::invalid_value(json::describe_signed(n.i64()), spec_.name);
          return false;
        }
        store_signed(out, n.i64());
        return true;
    }
    // Each of the three cases returns by itself, so this is reached only for a kind outside them.
    return false;
  }
  // The width in the spec must match the real size of the field: too large a width would write
  // past it, too small a one would leave old bytes behind. Callers have already checked the range.
  void store_unsigned(void* out, std::uint64_t v) const {
    switch (spec_.size) {
      case 1: *static_cast<std::uint8_t*>(out) = static_cast<std::uint8_t>(v); break;
      case 2: *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(v); break;
      case 4: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(v); break;
      default: *static_cast<std::uint64_t*>(out) = v; break;
    }
  }
  void store_signed(void* out, std::int64_t v) const {
    switch (spec_.size) {
      case 1: *static_cast<std::int8_t*>(out) = static_cast<std::int8_t>(v); break;
      case 2: *static_cast<std::int16_t*>(out) = static_cast<std::int16_t>(v); break;
      case 4: *static_cast<std::int32_t*>(out) = static_cast<std::int32_t>(v); break;
      default: *static_cast<std::int64_t*>(out) = v; break;
    }
  }
  std::uint64_t load_unsigned(const void* in) const {
    switch (spec_.size) {
      case 1: return *static_cast<const std::uint8_t*>(in);
      case 2: return *static_cast<const std::uint16_t*>(in);
      case 4: return *static_cast<const std::uint32_t*>(in);
      default: return *static_cast<const std::uint64_t*>(in);
    }
  }
  // Reading through the signed type of the right width extends the sign, so the byte 0xFF in an i8
  // field comes back as -1, where load_unsigned would give 255.
  std::int64_t load_signed(const void* in) const {
    switch (spec_.size) {
      case 1: return *static_cast<const std::int8_t*>(in);
      case 2: return *static_cast<const std::int16_t*>(in);
      case 4: return *static_cast<const std::int32_t*>(in);
      default: return *static_cast<const std::int64_t*>(in);
    }
  }

  const IntSpec& spec_;
};

// Covers both float widths with one flag. Any JSON number is accepted, integers included, because
// it is turned into a double first and narrowed only when the field is a float.
class FloatCodec final : public Codec {
 public:
  Value schema(SchemaBuilder&) const override {
    return Object{{"type", "number"}, {"format", f32_ ? "float" : "double"}};
  }
  // The flag must agree with the field's type, since it alone decides whether four or eight bytes
  // are read and written.
  explicit FloatCodec(bool is_f32) : f32_(is_f32) {}

  bool read_text_raw(TextReader& r, void* out, Error& err) const override {
    Number n;
    if (!read_number_text(r, n, name(), err)) return false;
    store(n.to_f64(), out);
    return true;
  }
  bool read_value_raw(const Value& v, void* out, Error& err) const override {
    if (const Number* n = v.if_number()) {
      store(n->to_f64(), out);
      return true;
    }
    err = json::invalid_type(v.describe(), name());
    return false;
  }
  bool read_content_raw(const Content& c, void* out, Error& err) const override {
    if (const Number* n = c.if_number()) {
      store(n->to_f64(), out);
      return true;
    }
    err = json::invalid_type(c.describe(), name());
    return false;
  }
  void write_raw(Writer& w, const void* in) const override {
    // A float is written widened: 0.1f as 0.10000000149011612.
    w.f64(f32_ ? static_cast<double>(*static_cast<const float*>(in)) : *static_cast<const double*>(in));
  }

 private:
  std::string_view name() const { return f32_ ? "f32" : "f64"; }
  // C++ does not define the cast of a double that lies outside the float range, so the ranges are
  // sorted out by hand and the plain cast is left for values that fit.
  void store(double d, void* out) const {
    if (!f32_) {
      *static_cast<double*>(out) = d;
      return;
    }
    // Rounded to the nearest float. Past the largest float only values from
    // the midpoint to the next power of two up (2^128 - 2^103, where a tie
    // goes to the even neighbour, the infinity) become infinities; below it
    // they round down to the largest float, so 3.4028235e38 reads as FLT_MAX.
    constexpr float max = std::numeric_limits<float>::max();
    // The hex form is exact: 24 one bits after the point make 2 - 2^-24, and times 2^127 that is
    // 2^128 - 2^103. A value such as 1e39 lies above it and becomes infinity.
    constexpr double midpoint = 0x1.ffffffp127;
    float f;
    // NaN has to be caught first: it compares false with everything, so it would otherwise slip
    // past both range tests.
    if (std::isnan(d)) {
      f = std::numeric_limits<float>::quiet_NaN();
    } else if (std::fabs(d) >= midpoint) {
      f = d > 0 ? std::numeric_limits<float>::infinity() : -std::numeric_limits<float>::infinity();
    } else if (std::fabs(d) > static_cast<double>(max)) {
      f = d > 0 ? max : -max;
    } else {
      f = static_cast<float>(d);
    }
    *static_cast<float*>(out) = f;
  }
  bool f32_;
};

// --- any JSON ----------------------------------------------------------------

class AnyCodec final : public Codec {
 public:
  // Any JSON value reads: the schema that accepts everything.
  Value schema(SchemaBuilder&) const override { return Value(true); }
  bool read_text_raw(TextReader& r, void* out, Error& err) const override {
    return r.parse_value(*static_cast<Value*>(out), err);
  }
  bool read_value_raw(const Value& v, void* out, Error&) const override {
    *static_cast<Value*>(out) = v;
    return true;
  }
  bool read_content_raw(const Content& c, void* out, Error&) const override {
    *static_cast<Value*>(out) = c.to_value();
    return true;
  }
  void write_raw(Writer& w, const void* in) const override { w.value(*static_cast<const Value*>(in)); }
  bool is_none_raw(const void* in) const override { return static_cast<const Value*>(in)->is_null(); }
};

// --- string sets -------------------------------------------------------------

class StringSetCodec final : public Codec {
 public:
  Value schema(SchemaBuilder&) const override {
    return Object{{"type", "array"}, {"items", Object{{"type", "string"}}}, {"uniqueItems", true}};
  }
  using Set = std::set<std::string>;
  bool read_text_raw(TextReader& r, void* out, Error& err) const override {
    Set& set = *static_cast<Set*>(out);
    // Cleared before the input is examined, so a wrong type leaves an empty set and a bad element
    // leaves the ones read before it; the old content is gone either way.
    set.clear();
    if (!open_container(r, '[', "a sequence", err)) return false;
    bool ok = true;
    bool first = true;
    for (;;) {
      // The closing bracket ends the loop but is left in place, because close_container is the one
      // that takes it. The flag lets the reader tell the first element, which has no comma before
      // it, from later ones.
      const Step step = r.next_element(first, err);
      if (step == Step::done) break;
      if (step == Step::failed) {
        ok = false;
        break;
      }
      std::string_view s;
      if (!read_string_text(r, s, "a string", err)) {
        ok = false;
        break;
      }
      // emplace builds the std::string from the view; insert would not compile here, as a
      // string_view does not convert to a string implicitly.
      set.emplace(s);
    }
    return close_container(r, ']', ok, err);
  }
  bool read_value_raw(const Value& v, void* out, Error& err) const override {
    Set& set = *static_cast<Set*>(out);
    set.clear();
    const json::Array* a = v.if_array();
    if (!a) {
      err = json::invalid_type(v.describe(), "a sequence");
      return false;
    }
    for (const Value& item : *a) {
      const std::string* s = item.if_string();
      if (!s) {
        err = json::invalid_type(item.describe(), "a string");
        return false;
      }
      set.insert(*s);
    }
    return true;
  }
  bool read_content_raw(const Content& c, void* out, Error& err) const override {
    Set& set = *static_cast<Set*>(out);
    set.clear();
    const Content::Seq* seq = c.if_seq();
    if (!seq) {
      err = json::invalid_type(c.describe(), "a sequence");
      return false;
    }
    for (const Content& item : *seq) {
      const std::string* s = item.if_string();
      if (!s) {
        err = json::invalid_type(item.describe(), "a string");
        return false;
      }
      set.insert(*s);
    }
    return true;
  }
  void write_raw(Writer& w, const void* in) const override {
    w.begin_array();
    for (const std::string& s : *static_cast<const Set*>(in)) w.string(s);
    w.end_array();
  }
  bool is_empty_raw(const void* in) const override { return static_cast<const Set*>(in)->empty(); }
};

// A list never reserves more than this ahead of what it has read.
constexpr std::size_t max_reserve_bytes = 1 << 20;

}  // namespace

// Built on the first call and shared by all callers from then on. That works because the codec
// holds no per-read state; everything that changes lives in the reader, the writer and the field.
const Codec& string_codec() {
  static const StringCodec c;
  return c;
}
const Codec& bool_codec() {
  static const BoolCodec c;
  return c;
}
const Codec& int_codec(IntKind kind) {
  // Each entry's position must equal its kind's numeric value, as the lookup below is a plain
  // array index without a bounds check.
  static const IntCodec codecs[] = {IntCodec(int_specs[0]), IntCodec(int_specs[1]), IntCodec(int_specs[2]),
                                    IntCodec(int_specs[3]), IntCodec(int_specs[4]), IntCodec(int_specs[5]),
                                    IntCodec(int_specs[6]), IntCodec(int_specs[7]), IntCodec(int_specs[8])};
  return codecs[static_cast<std::size_t>(kind)];
}
const Codec& f64_codec() {
  static const FloatCodec c(false);
  return c;
}
const Codec& f32_codec() {
  static const FloatCodec c(true);
  return c;
}
const Codec& any_codec() {
  static const AnyCodec c;
  return c;
}
const Codec& string_set_codec() {
  static const StringSetCodec c;
  return c;
}

// --- optional ------------------------------------------------------------------

bool detail::OptionalCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  // One letter is enough to decide, because no other JSON value begins with 'n'. With nested
  // optionals the outer one takes the null. End of input is not handled here: it goes to the inner
  // codec, which reports it.
  if (r.skip_ws() == 'n') {
    r.eat();
    if (!r.parse_ident("ull", err)) return false;
    ops_.reset(out);
    return true;
  }
  // The optional is given a fresh value first and the inner codec fills it in place. If that read
  // fails, the optional stays filled with whatever was read, so the caller must not use the field
  // after a false result.
  return inner_.read_text_raw(r, ops_.emplace(out), err);
}

bool detail::OptionalCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  if (v.is_null()) {
    ops_.reset(out);
    return true;
  }
  return inner_.read_value_raw(v, ops_.emplace(out), err);
}

bool detail::OptionalCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  if (c.is_null()) {
    ops_.reset(out);
    return true;
  }
  return inner_.read_content_raw(c, ops_.emplace(out), err);
}

void detail::OptionalCodec::write_raw(Writer& w, const void* in) const {
  // A null pointer from get stands for an absent value and is written as null, which reads back as
  // absent.
  const void* v = ops_.get(in);
  if (v) {
    inner_.write_raw(w, v);
  } else {
    w.null();
  }
}

// --- lists ---------------------------------------------------------------------

bool detail::ListCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  // Emptying the list first means a read replaces the old elements and never appends to them.
  // After a failure the list holds what was read up to then, including the element that failed.
  ops_.clear(out);
  if (!open_container(r, '[', "a sequence", err)) return false;
  bool ok = true;
  bool first = true;
  for (;;) {
    const Step step = r.next_element(first, err);
    if (step == Step::done) break;
    if (step == Step::failed) {
      ok = false;
      break;
    }
    // push adds an element and returns its address, which is used at once for this element and not
    // kept, so later growth of the list cannot leave a stale pointer in use.
    if (!element_.read_text_raw(r, ops_.push(out), err)) {
      ok = false;
      break;
    }
  }
  return close_container(r, ']', ok, err);
}

bool detail::ListCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  ops_.clear(out);
  const json::Array* a = v.if_array();
  if (!a) {
    err = json::invalid_type(v.describe(), "a sequence");
    return false;
  }
  // The reservation is capped by bytes, not by count. With 24-byte elements the cap is 1048576 /
  // 24 = 43690, so a list of 10 reserves 10 and one of a million reserves 43690 and grows from
  // there. A size of zero counts as one to avoid dividing by zero.
  const std::size_t cap = max_reserve_bytes / (ops_.element_size ? ops_.element_size : 1);
  ops_.reserve(out, a->size() < cap ? a->size() : cap);
  for (const Value& item : *a) {
    if (!element_.read_value_raw(item, ops_.push(out), err)) return false;
  }
  return true;
}

bool detail::ListCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  ops_.clear(out);
  const Content::Seq* s = c.if_seq();
  if (!s) {
    err = json::invalid_type(c.describe(), "a sequence");
    return false;
  }
  const std::size_t cap = max_reserve_bytes / (ops_.element_size ? ops_.element_size : 1);
  // The cap limits only what is reserved up front; every element is still read, however long the
  // sequence is.
  ops_.reserve(out, s->size() < cap ? s->size() : cap);
  for (const Content& item : *s) {
    if (!element_.read_content_raw(item, ops_.push(out), err)) return false;
  }
  return true;
}

void detail::ListCodec::write_raw(Writer& w, const void* in) const {
  w.begin_array();
  const std::size_t n = ops_.size(in);
  for (std::size_t i = 0; i < n; ++i) element_.write_raw(w, ops_.at(in, i));
  w.end_array();
}

// --- fixed-length arrays ---------------------------------------------------------

detail::FixedArrayCodec::FixedArrayCodec(const Codec& element, std::size_t length, const FixedArrayOps& ops)
    : element_(element), length_(length), ops_(ops), expected_("an array of length " + std::to_string(length)) {}

// Elements are read straight into their places, with no clearing beforehand. After a failure the
// array is therefore a mix of new elements at the front and old ones behind them.
bool detail::FixedArrayCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  if (!open_container(r, '[', expected_, err)) return false;
  bool ok = true;
  bool first = true;
  // The loop asks for exactly length_ elements and stops at the first failure. For a length of 0
  // it does not run at all, so only an empty pair of brackets is accepted.
  for (std::size_t i = 0; i < length_ && ok; ++i) {
    const Step step = r.next_element(first, err);
    if (step == Step::done) {
      // i is the number of elements already read: for a length of 3 and the input [1,2], the end
      // is seen at i = 2 and the error reports a length of 2.
      err = json::invalid_length(i, expected_);
      ok = false;
    } else if (step == Step::failed || !element_.read_text_raw(r, ops_.at(out, i), err)) {
      ok = false;
    }
  }
  // Elements beyond the length are left for the closing bracket, which
  // names them "trailing characters".
  return close_container(r, ']', ok, err);
}

bool detail::FixedArrayCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  const json::Array* a = v.if_array();
  if (!a) {
    err = json::invalid_type(v.describe(), expected_);
    return false;
  }
  for (std::size_t i = 0; i < length_; ++i) {
    // Tested inside the loop, so elements that are present are read first: a bad element early in
    // a short array is reported before the missing length is.
    if (i >= a->size()) {
      err = json::invalid_length(i, expected_);
      return false;
    }
    if (!element_.read_value_raw((*a)[i], ops_.at(out, i), err)) return false;
  }
  // Surplus elements are noticed only after the first length_ have been read, so an error in one
  // of those wins. The count reported is the whole size of the input.
  if (a->size() > length_) {
    err = json::invalid_length(a->size(), "fewer elements in array");
    return false;
  }
  return true;
}

bool detail::FixedArrayCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  const Content::Seq* s = c.if_seq();
  if (!s) {
    err = json::invalid_type(c.describe(), expected_);
    return false;
  }
  for (std::size_t i = 0; i < length_; ++i) {
    if (i >= s->size()) {
      err = json::invalid_length(i, expected_);
      return false;
    }
    if (!element_.read_content_raw((*s)[i], ops_.at(out, i), err)) return false;
  }
  if (s->size() > length_) {
    // The wording for surplus elements differs here from the one read_value_raw uses; the two
    // paths agree on what they accept, not on the message.
    err = json::invalid_length(s->size(), json::elements_in_sequence(length_));
    return false;
  }
  return true;
}

void detail::FixedArrayCodec::write_raw(Writer& w, const void* in) const {
  w.begin_array();
  for (std::size_t i = 0; i < length_; ++i) element_.write_raw(w, ops_.get(in, i));
  w.end_array();
}

// --- string-keyed maps -----------------------------------------------------------

bool detail::StringMapCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  ops_.clear(out);
  if (!open_container(r, '{', "a map", err)) return false;
  bool ok = true;
  bool first = true;
  for (;;) {
    const Step step = r.next_key(first, err);
    if (step == Step::done) break;
    if (step == Step::failed) {
      ok = false;
      break;
    }
    // next_key stops in front of the key's opening quote, which must be taken before parse_string
    // reads the rest.
    r.eat();
    std::string_view key;
    if (!r.parse_string(key, err)) {
      ok = false;
      break;
    }
    // The slot is fetched while the key view is still fresh, before the reader moves on to the
    // colon and the value. If either of those fails, the slot made for this key stays in the map.
    void* slot = ops_.slot(out, key);
    if (!r.parse_colon(err) || !value_.read_text_raw(r, slot, err)) {
      ok = false;
      break;
    }
  }
  return close_container(r, '}', ok, err);
}

bool detail::StringMapCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  ops_.clear(out);
  const json::Object* o = v.if_object();
  if (!o) {
    err = json::invalid_type(v.describe(), "a map");
    return false;
  }
  for (const auto& [k, item] : *o) {
    if (!value_.read_value_raw(item, ops_.slot(out, k), err)) return false;
  }
  return true;
}

bool detail::StringMapCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  ops_.clear(out);
  const Content::Map* m = c.if_map();
  if (!m) {
    err = json::invalid_type(c.describe(), "a map");
    return false;
  }
  for (const auto& [k, item] : *m) {
    if (!value_.read_content_raw(item, ops_.slot(out, k), err)) return false;
  }
  return true;
}

void detail::StringMapCodec::write_raw(Writer& w, const void* in) const {
  // The callback is a lambda without captures, so the writer and the value codec travel through
  // the untyped pointer instead. The struct lives on the stack, which is enough because for_each
  // has finished before this function returns.
  struct Ctx {
    Writer& w;
    const Codec& value;
  } ctx{w, value_};
  w.begin_object();
  ops_.for_each(in, &ctx, [](void* p, std::string_view k, const void* v) {
    auto& c = *static_cast<Ctx*>(p);
    c.w.key(k);
    c.value.write_raw(c.w, v);
  });
  w.end_object();
}

// --- integer-keyed maps ------------------------------------------------------------

namespace {

constexpr std::string_view numeric_key_text = "invalid value: expected key to be a number in quotes";

// Range check of a key (or any integer) against its kind.
bool check_int(IntKind kind, Number n, Error& err) {
  // Applies the same three rules as IntCodec::store but stores nothing, because a key goes into
  // the map as a Number. The two must be kept in step, or a number could be valid as a field and
  // refused as a key.
  const IntSpec& spec = int_specs[static_cast<std::size_t>(kind)];
  switch (n.kind()) {
    case Number::Kind::f64: err = json::invalid_type(json::describe_float(n.f64()), spec.name); return false;
    case Number::Kind::u64:
      if (n.u64() > spec.max) {
        err = json::invalid_value(json::describe_unsigned(n.u64()), spec.name);
        return false;
      }
      return true;
    case Number::Kind::i64:
      if (!spec.is_signed || n.i64() < spec.min) {
        err = json::invalid_value(json::describe_signed(n.i64()), spec.name);
        return false;
      }
      return true;
  }
  return false;
}

}  // namespace

bool detail::IntMapCodec::key_from_text(std::string_view key, Number& n, Error& err) const {
  // The key gets a reader of its own, so the number rules are those of JSON text. An empty key
  // gives end of input at the first peek and is refused as not numeric.
  TextReader kr(key);
  const int c = kr.peek();
  if (c != '-' && !(c >= '0' && c <= '9')) {
    err = Error::custom(std::string(numeric_key_text));
    return false;
  }
  Error ignored;
  // The whole key must be used up: "12a" leaves a letter behind and fails. The parser's own error
  // is dropped in favour of one fixed text, since a position inside the key would mean nothing to
  // the caller.
  if (!kr.parse_number(n, ignored) || kr.peek() != TextReader::eof) {
    err = Error::custom(std::string(numeric_key_text));
    return false;
  }
  // The shape is right by now and only the range is open: for a u8 key "300" is an invalid value,
  // and "1.5" an invalid type.
  return check_int(key_, n, err);
}

bool detail::IntMapCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  ops_.clear(out);
  if (!open_container(r, '{', "a map", err)) return false;
  bool ok = true;
  bool first = true;
  for (;;) {
    const Step step = r.next_key(first, err);
    if (step == Step::done) break;
    if (step == Step::failed) {
      ok = false;
      break;
    }
    r.eat();
    // The key is parsed in place between its quotes, without being read as a string first. No
    // white space is skipped, so " 1" is refused, and so is a digit written as an escape, because
    // the raw backslash is what shows up here.
    const int k = r.peek();
    if (k != '-' && !(k >= '0' && k <= '9')) {
      err = r.error(ErrorCode::expected_numeric_key);
      ok = false;
      break;
    }
    Number n;
    if (!r.parse_number(n, err)) {
      ok = false;
      break;
    }
    if (!check_int(key_, n, err)) {
      r.fix_position(err);
      ok = false;
      break;
    }
    // The number must run right up to the closing quote; for "12a" the parser stops at the letter
    // and the key fails here.
    if (r.peek() != '"') {
      err = r.peek_error(ErrorCode::expected_double_quote);
      ok = false;
      break;
    }
    r.eat();
    void* slot = ops_.slot(out, n);
    if (!r.parse_colon(err) || !value_.read_text_raw(r, slot, err)) {
      ok = false;
      break;
    }
  }
  return close_container(r, '}', ok, err);
}

bool detail::IntMapCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  ops_.clear(out);
  const json::Object* o = v.if_object();
  if (!o) {
    err = json::invalid_type(v.describe(), "a map");
    return false;
  }
  for (const auto& [k, item] : *o) {
    Number n;
    // The key is checked before a slot is made, so a bad key adds no entry to the map; entries
    // before it remain.
    if (!key_from_text(k, n, err)) return false;
    if (!value_.read_value_raw(item, ops_.slot(out, n), err)) return false;
  }
  return true;
}

bool detail::IntMapCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  ops_.clear(out);
  const Content::Map* m = c.if_map();
  if (!m) {
    err = json::invalid_type(c.describe(), "a map");
    return false;
  }
  for (const auto& [k, item] : *m) {
    Number n;
    if (!key_from_text(k, n, err)) return false;
    if (!value_.read_content_raw(item, ops_.slot(out, n), err)) return false;
  }
  return true;
}

void detail::IntMapCodec::write_raw(Writer& w, const void* in) const {
  struct Ctx {
    Writer& w;
    const Codec& value;
  } ctx{w, value_};
  w.begin_object();
  ops_.for_each(in, &ctx, [](void* p, Number k, const void* v) {
    auto& c = *static_cast<Ctx*>(p);
    // The longest keys are 18446744073709551615 and -9223372036854775808, both 20 characters, so
    // 24 bytes hold any key. JSON keys must be strings, hence the number is formatted by hand and
    // passed to key.
    char buf[24];
    const std::size_t n = k.is_u64() ? json::format_u64(k.u64(), buf) : json::format_i64(k.i64(), buf);
    c.w.key(std::string_view(buf, n));
    c.value.write_raw(c.w, v);
  });
  w.end_object();
}

// --- enumerations ------------------------------------------------------------------

namespace {

// A linear search that returns the position in the name list, or -1 for no match. If a name occurs
// twice, the first position wins.
int find_case(const EnumDesc& d, std::string_view name) {
  for (std::size_t i = 0; i < d.names.size(); ++i) {
    if (detail::short_equal(d.names[i], name)) return static_cast<int>(i);
  }
  return -1;
}

// A name to a case index: the catch-all for unknown names, else the
// unknown-variant error.
bool resolve_case(const EnumDesc& d, std::string_view name, std::size_t& index, Error& err) {
  int i = find_case(d, name);
  // A negative catch_all means there is none. With the names "a", "b" and "other" and a catch_all
  // of 2, the name "x" resolves to 2; with a catch_all of -1 it is an error. The index is set only
  // on success.
  if (i < 0) i = d.catch_all;
  if (i < 0) {
    err = json::unknown_variant(name, d.names);
    return false;
  }
  index = static_cast<std::size_t>(i);
  return true;
}

}  // namespace

// What goes into the field is the position in the name list, so the enumerators' numeric values
// must follow the order of the names. The size must be that of the enumeration's underlying type.
void detail::EnumCodec::store(void* out, std::size_t index) const {
  switch (size_) {
    case 1: *static_cast<std::uint8_t*>(out) = static_cast<std::uint8_t>(index); break;
    case 2: *static_cast<std::uint16_t*>(out) = static_cast<std::uint16_t>(index); break;
    case 4: *static_cast<std::uint32_t*>(out) = static_cast<std::uint32_t>(index); break;
    default: *static_cast<std::uint64_t*>(out) = index; break;
  }
}

// Always widened as unsigned, so a field holding the byte 0xFF gives 255 and not -1. write_raw
// depends on this: one comparison with the name count catches every value out of range.
std::size_t detail::EnumCodec::load(const void* in) const {
  switch (size_) {
    case 1: return *static_cast<const std::uint8_t*>(in);
    case 2: return *static_cast<const std::uint16_t*>(in);
    case 4: return *static_cast<const std::uint32_t*>(in);
    default: return static_cast<std::size_t>(*static_cast<const std::uint64_t*>(in));
  }
}

bool detail::EnumCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  const EnumDesc& d = desc();
  std::size_t index = 0;
  // This form takes a plain string and nothing else. The other form below also accepts an object
  // with the name as its single key.
  if (d.form == EnumForm::string) {
    std::string_view name;
    if (!read_string_text(r, name, "a string", err)) return false;
    if (!resolve_case(d, name, index, err)) {
      r.fix_position(err);
      return false;
    }
    store(out, index);
    return true;
  }
  const int c = r.skip_ws();
  if (c == '"') {
    r.eat();
    std::string_view name;
    if (!r.parse_string(name, err)) return false;
    if (!resolve_case(d, name, index, err)) {
      r.fix_position(err);
      return false;
    }
    store(out, index);
    return true;
  }
  if (c == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  if (c != '{') {
    err = r.peek_error(ErrorCode::expected_some_value);
    return false;
  }
  // {"name": null}: the name, then a unit value, then the closing brace.
  if (!r.enter(err)) return false;
  r.eat();
  std::string_view name;
  if (!read_string_text(r, name, "variant identifier", err)) return false;
  // The name is resolved before the value is looked at, so an unknown name is reported even when
  // its value is wrong as well.
  if (!resolve_case(d, name, index, err)) {
    r.fix_position(err);
    return false;
  }
  if (!r.parse_colon(err)) return false;
  const int v = r.skip_ws();
  if (v == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  // In text only null is accepted as the value; an empty object, which read_case_name_content
  // allows, is a type error here.
  if (v == 'n') {
    r.eat();
    if (!r.parse_ident("ull", err)) return false;
  } else {
    err = r.peek_invalid_type("unit");
    r.fix_position(err);
    return false;
  }
  r.leave();
  // Only one key may be present: in {"a":null,"b":null} the comma shows up here in place of the
  // brace and the read fails. The field is written after the brace has been seen, so a failed read
  // leaves it unchanged.
  const int close = r.skip_ws();
  if (close == '}') {
    r.eat();
    store(out, index);
    return true;
  }
  err = r.error(close == TextReader::eof ? ErrorCode::eof_while_parsing_object : ErrorCode::expected_some_value);
  return false;
}

bool detail::EnumCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  const EnumDesc& d = desc();
  std::size_t index = 0;
  // A plain string is accepted in both forms, so it is tried before the form is looked at; the
  // object is only considered after the string form has been ruled out.
  if (const std::string* s = v.if_string()) {
    if (!resolve_case(d, *s, index, err)) return false;
    store(out, index);
    return true;
  }
  if (d.form == EnumForm::string) {
    err = json::invalid_type(v.describe(), "a string");
    return false;
  }
  const json::Object* o = v.if_object();
  if (!o) {
    err = json::invalid_type(v.describe(), "string or map");
    return false;
  }
  // The size check must come before begin is dereferenced, as an empty object has no first entry.
  // Two or more keys are refused because nothing says which one names the case.
  if (o->size() != 1) {
    err = json::invalid_value(json::describe_map, "map with a single key");
    return false;
  }
  const auto& [name, unit] = *o->begin();
  if (!resolve_case(d, name, index, err)) return false;
  if (!unit.is_null()) {
    err = json::invalid_type(unit.describe(), "unit");
    return false;
  }
  store(out, index);
  return true;
}

bool detail::read_case_name_content(const Content& c, std::size_t& index, Error& err, const void* ctx,
                                    CaseResolver resolve) {
  // The lookup is passed in as a function with an opaque context, so this routine knows the
  // accepted shapes but not where the names come from. A lone string needs no further check.
  if (const std::string* s = c.if_string()) return resolve(ctx, *s, index, err);
  const Content::Map* m = c.if_map();
  if (!m) {
    err = json::invalid_type(c.describe(), "string or map");
    return false;
  }
  if (m->size() != 1) {
    err = json::invalid_value(json::describe_map, "map with a single key");
    return false;
  }
  const auto& [name, unit] = m->front();
  // The index may already be set when the unit check below fails, so a caller must use it only
  // after a true result.
  if (!resolve(ctx, name, index, err)) return false;
  // From buffered content a unit is null or an empty object.
  const Content::Map* empty = unit.if_map();
  if (!unit.is_null() && !(empty && empty->empty())) {
    err = json::invalid_type(unit.describe(), "unit");
    return false;
  }
  return true;
}

bool detail::EnumCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  const EnumDesc& d = desc();
  // The shared routine also accepts maps, so the string form has to be enforced before it is
  // called.
  if (d.form == EnumForm::string && !c.if_string()) {
    err = json::invalid_type(c.describe(), "a string");
    return false;
  }
  std::size_t index = 0;
  // The unary plus turns the lambda into a plain function pointer. It can capture nothing, so the
  // description comes back in through the context pointer.
  const auto resolve = +[](const void* ctx, std::string_view name, std::size_t& i, Error& e) {
    return resolve_case(*static_cast<const EnumDesc*>(ctx), name, i, e);
  };
  if (!read_case_name_content(c, index, err, &d, resolve)) return false;
  store(out, index);
  return true;
}

// The case is written as a bare name even if it was read from an object. An unknown name that was
// read into the catch-all comes out as the catch-all's own name, so the original text does not
// survive a round trip.
void detail::EnumCodec::write_raw(Writer& w, const void* in) const {
  const EnumDesc& d = desc();
  const std::size_t i = load(in);
  if (i < d.names.size()) {
    w.string(d.names[i]);
  } else if (d.catch_all >= 0) {
    w.string(d.names[static_cast<std::size_t>(d.catch_all)]);
  } else {
    w.null();
  }
}

}  // namespace pemu::record
