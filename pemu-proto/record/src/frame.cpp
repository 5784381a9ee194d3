// The record frame: the object and positional forms of every record over the
// three input sources, driven by the record's description.

#include <bitset>
#include <cstring>

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"
#include "short_equal.hpp"

namespace pemu::record {

using json::Content;
using json::TextReader;
using json::Value;
using json::Writer;
using Step = TextReader::Step;

namespace {

using Seen = std::bitset<max_fields>;

// Offsets are in bytes from the start of the record, so obj must be an object of the very type the
// description was made for; nothing here can check that.
inline void* field_ptr(void* obj, const FieldDesc& f) { return static_cast<char*>(obj) + f.offset; }
inline const void* field_ptr(const void* obj, const FieldDesc& f) {
  return static_cast<const char*>(obj) + f.offset;
}
// keep_offset is used only when d.unknown is UnknownKeys::keep. Each caller tests that first, and
// a json::Object must live at that offset for the cast to hold.
inline json::Object& keep_map(const RecordDesc& d, void* obj) {
  return *reinterpret_cast<json::Object*>(static_cast<char*>(obj) + d.keep_offset);
}

// A linear scan that returns the index of the first field with this key, or -1. A flattened field
// is passed over even when its own key text matches, because its contents stand directly in the
// outer object and its key has no meaning in the input.
int match_key(const RecordDesc& d, std::string_view key) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view k = d.fields[i].key;
    if (detail::short_equal(k, key) && !d.fields[i].flatten) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

// The nested records merged into this one read the keys it set aside.
bool read_flattened(const RecordDesc& d, const Content& set_aside, void* obj, Error& err) {
  // Every flattened field is handed the same whole buffer and nothing is taken out of it, so with
  // two such fields the second also sees the keys the first has read. The first failure stops the
  // walk.
  for (const FieldDesc& f : d.fields) {
    if (f.flatten && !f.codec->read_content_raw(set_aside, field_ptr(obj, f), err)) return false;
  }
  return true;
}

// After the last entry of the object form: the first required field still
// missing fails; defaulted ones take their default. The fields are walked
// without counting the seen ones first: without a popcount instruction in
// the baseline, bitset's count is four library calls, which cost more than
// the walk over any record's few fields.
bool settle_missing(const RecordDesc& d, const Seen& seen, void* obj, Error& err) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (seen[i]) continue;
    const FieldDesc& f = d.fields[i];
    // A flattened field is never marked seen, as no key matches it. Without this skip a required
    // one would always be reported missing; its own missing fields are settled when its codec
    // reads the set-aside keys.
    if (f.flatten) continue;
    switch (f.absence) {
      case Absence::required: err = json::missing_field(f.key); return false;
      // An optional field keeps whatever value the object held before the read. The same goes for
      // a defaulted field whose set_default is null.
      case Absence::optional: break;
      case Absence::defaulted:
        if (f.set_default) f.set_default(field_ptr(obj, f));
        break;
    }
  }
  return true;
}

// The array ended before field i: defaulted fields (and optional ones
// marked may_end) are left off; the first other field fails with its index.
bool array_ended(const RecordDesc& d, std::size_t i, void* obj, Error& err) {
  // With three fields and a one-element array, i is 1. If field 1 may end the array but field 2
  // may not, field 1 is passed, given its default if it has one, and the error then carries 2, not
  // the array's real length of 1.
  for (std::size_t j = i; j < d.fields.size(); ++j) {
    const FieldDesc& f = d.fields[j];
    // may_end alone decides whether the array may stop here. The absence kind only settles whether
    // a default is written afterwards.
    if (!f.may_end) {
      err = json::invalid_length(j, d.positional);
      return false;
    }
    if (f.absence == Absence::defaulted && f.set_default) f.set_default(field_ptr(obj, f));
  }
  return true;
}

// A returned message means the record is refused; no message means it passes. The check sees the
// whole object, so callers run it only after the defaults and the flattened records are in place.
bool run_check(const RecordDesc& d, const void* obj, Error& err) {
  if (!d.check) return true;
  if (auto message = d.check(obj)) {
    err = Error::custom(std::move(*message));
    return false;
  }
  return true;
}

// --- text ------------------------------------------------------------------

bool object_text(const RecordDesc& d, TextReader& r, void* obj, Error& err) {
  // The opening brace has already been eaten by read_text_raw, which also closes the object
  // afterwards. This loop only handles the entries and leaves at the first failure, with obj
  // partly filled.
  Seen seen;
  Content::Map set_aside;
  bool first = true;
  // The field after the last one matched is tried first: writers keep the
  // declaration order.
  std::size_t hint = 0;
  for (;;) {
    const Step step = r.next_key(first, err);
    if (step == Step::done) break;
    if (step == Step::failed) return false;
    r.eat();
    std::string_view key;
    if (!r.parse_string(key, err)) return false;
    // With fields a, b, c and input in that order, each key matches on one comparison. If c comes
    // first, the scan finds index 2 and the hint becomes 3, which is past the end, so a following
    // a goes through the bounds test to the full scan. A wrong hint costs time but never changes
    // the result.
    const int i = hint < d.fields.size() && detail::short_equal(d.fields[hint].key, key) && !d.fields[hint].flatten
                      ? static_cast<int>(hint)
                      : match_key(d, key);
    if (i >= 0) {
      hint = static_cast<std::size_t>(i) + 1;
      const FieldDesc& f = d.fields[static_cast<std::size_t>(i)];
      // Tested before the value is parsed, so a repeated key cannot overwrite the value already
      // read.
      if (seen[static_cast<std::size_t>(i)]) {
        err = json::duplicate_field(f.key);
        return false;
      }
      seen[static_cast<std::size_t>(i)] = true;
      if (!r.parse_colon(err)) return false;
      if (!f.codec->read_text_raw(r, field_ptr(obj, f), err)) return false;
      continue;
    }
    // A record with flattened fields does not apply its own unknown-key rule: each unmatched key
    // is buffered, in input order and with repeats, for the nested records to judge once the
    // object has ended.
    if (d.has_flatten) {
      // The key is only a view filled in by the reader, so its text is copied before parsing goes
      // on.
      std::string k(key);
      Content v;
      if (!r.parse_colon(err) || !r.parse_content(v, err)) return false;
      set_aside.emplace_back(std::move(k), std::move(v));
      continue;
    }
    switch (d.unknown) {
      case UnknownKeys::ignore:
        // Even an ignored value has to be consumed, or the next call to next_key would start in
        // the middle of this entry.
        if (!r.parse_colon(err) || !r.skip_value(err)) return false;
        break;
      case UnknownKeys::refuse: err = json::unknown_field(key, d.keys); return false;
      case UnknownKeys::keep: {
        std::string k(key);
        Value v;
        if (!r.parse_colon(err) || !r.parse_value(v, err)) return false;
        // A repeated unknown key replaces the earlier entry, so the last value wins, whereas a
        // repeated known field is an error.
        keep_map(d, obj).insert_or_assign(std::move(k), std::move(v));
        break;
      }
    }
  }
  // The record's own missing fields are settled first, so such an error is reported before any
  // from a flattened record, and the buffer is moved only once it is complete.
  return settle_missing(d, seen, obj, err) &&
         (!d.has_flatten || read_flattened(d, Content(std::move(set_aside)), obj, err));
}

// Stops after the last field without asking for another element. Any surplus is left for end_seq
// in read_text_raw, unlike the two other positional readers, which compare lengths themselves.
bool positional_text(const RecordDesc& d, TextReader& r, void* obj, Error& err) {
  bool first = true;
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    const Step step = r.next_element(first, err);
    if (step == Step::failed) return false;
    if (step == Step::done) return array_ended(d, i, obj, err);
    const FieldDesc& f = d.fields[i];
    if (!f.codec->read_text_raw(r, field_ptr(obj, f), err)) return false;
  }
  return true;
}

// --- parsed values and buffered content --------------------------------------

bool read_keep_or_refuse(const RecordDesc& d, std::string_view key, const Value* v, const Content* c, void* obj,
                         Error& err) {
  // Exactly one of v and c is set: object_value passes a Value, object_content a Content. They are
  // looked at only under the keep rule. A true result means the caller goes on to the next entry.
  switch (d.unknown) {
    case UnknownKeys::ignore: return true;
    case UnknownKeys::refuse: err = json::unknown_field(key, d.keys); return false;
    case UnknownKeys::keep:
      keep_map(d, obj).insert_or_assign(std::string(key), v ? *v : c->to_value());
      return true;
  }
  return true;
}

// The seen set serves only settle_missing here; this reader makes no duplicate test of its own,
// unlike the ones for text and content.
bool object_value(const RecordDesc& d, const json::Object& o, void* obj, Error& err) {
  Seen seen;
  Content::Map set_aside;
  for (const auto& [key, v] : o) {
    const int i = match_key(d, key);
    if (i < 0) {
      if (d.has_flatten) {
        // Converted to Content because flattened records are read through read_content_raw
        // whatever the input source was.
        set_aside.emplace_back(key, Content::from_value(v));
      } else if (!read_keep_or_refuse(d, key, &v, nullptr, obj, err)) {
        return false;
      }
      continue;
    }
    const FieldDesc& f = d.fields[static_cast<std::size_t>(i)];
    seen[static_cast<std::size_t>(i)] = true;
    if (!f.codec->read_value_raw(v, field_ptr(obj, f), err)) return false;
  }
  return settle_missing(d, seen, obj, err) &&
         (!d.has_flatten || read_flattened(d, Content(std::move(set_aside)), obj, err));
}

// With three fields and five elements, the first three are read and then the length error reports
// 5, so a bad value among those three is reported first. With two elements, i reaches 2,
// array_ended settles the rest and the final length test passes.
bool positional_value(const RecordDesc& d, const json::Array& a, void* obj, Error& err) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= a.size()) {
      if (!array_ended(d, i, obj, err)) return false;
      break;
    }
    const FieldDesc& f = d.fields[i];
    if (!f.codec->read_value_raw(a[i], field_ptr(obj, f), err)) return false;
  }
  if (a.size() > n) {
    err = json::invalid_length(a.size(), "fewer elements in array");
    return false;
  }
  return true;
}

// A flattened record is read here too, from the outer record's set-aside keys, so its own
// unknown-key rule applies to every key the outer record did not match.
bool object_content(const RecordDesc& d, const Content::Map& m, void* obj, Error& err) {
  Seen seen;
  Content::Map set_aside;
  for (const auto& [key, c] : m) {
    const int i = match_key(d, key);
    if (i < 0) {
      if (d.has_flatten) {
        // Copied, not moved: the source map is const, and sibling flattened records may still have
        // to read it.
        set_aside.emplace_back(key, c);
      } else if (!read_keep_or_refuse(d, key, nullptr, &c, obj, err)) {
        return false;
      }
      continue;
    }
    const FieldDesc& f = d.fields[static_cast<std::size_t>(i)];
    if (seen[static_cast<std::size_t>(i)]) {
      err = json::duplicate_field(f.key);
      return false;
    }
    seen[static_cast<std::size_t>(i)] = true;
    if (!f.codec->read_content_raw(c, field_ptr(obj, f), err)) return false;
  }
  return settle_missing(d, seen, obj, err) &&
         (!d.has_flatten || read_flattened(d, Content(std::move(set_aside)), obj, err));
}

bool positional_content(const RecordDesc& d, const Content::Seq& s, void* obj, Error& err) {
  const std::size_t n = d.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= s.size()) {
      if (!array_ended(d, i, obj, err)) return false;
      break;
    }
    const FieldDesc& f = d.fields[i];
    if (!f.codec->read_content_raw(s[i], field_ptr(obj, f), err)) return false;
  }
  if (s.size() > n) {
    err = json::invalid_length(s.size(), json::elements_in_sequence(n));
    return false;
  }
  return true;
}

}  // namespace

// --- RecordCodec -------------------------------------------------------------

bool detail::RecordCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  const RecordDesc& d = desc();
  // skip_ws gives the next byte without consuming it, which is why each accepted branch eats the
  // bracket itself.
  const int c = r.skip_ws();
  bool ok;
  if (c == '{') {
    // Each successful enter is matched by one leave, whether the body succeeds or fails. If enter
    // itself fails there is nothing to leave.
    if (!r.enter(err)) return false;
    r.eat();
    ok = object_text(d, r, out, err);
    r.leave();
    // The object is closed even after a failed body, but into a separate error, so that the first
    // failure is the one reported. The array branch below does the same.
    Error end_err;
    const bool closed = r.end_map(end_err);
    if (ok && !closed) {
      err = std::move(end_err);
      ok = false;
    }
  } else if (c == '[' && d.positional_form) {
    if (!r.enter(err)) return false;
    r.eat();
    ok = positional_text(d, r, out, err);
    r.leave();
    Error end_err;
    const bool closed = r.end_seq(end_err);
    if (ok && !closed) {
      err = std::move(end_err);
      ok = false;
    }
  } else if (c == TextReader::eof) {
    // Input that ends before any value gets its own error instead of a type mismatch, and returns
    // without passing through fix_position.
    err = r.peek_error(json::ErrorCode::eof_while_parsing_value);
    return false;
  } else {
    err = r.peek_invalid_type(d.expected);
    ok = false;
  }
  if (!ok) {
    // Errors such as a missing or duplicate field are built without the reader, so they get their
    // position here.
    r.fix_position(err);
    return false;
  }
  // A check runs on the finished record; its message gets the position of
  // the enclosing reader, if any.
  return run_check(d, out, err);
}

// An array is accepted only when the record has a positional form; otherwise it falls to the type
// error, like a number or a string would. The check runs only if every field was read.
bool detail::RecordCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  const RecordDesc& d = desc();
  bool ok;
  if (const json::Object* o = v.if_object()) {
    ok = object_value(d, *o, out, err);
  } else if (const json::Array* a = v.if_array(); a && d.positional_form) {
    ok = positional_value(d, *a, out, err);
  } else {
    err = json::invalid_type(v.describe(), d.expected);
    return false;
  }
  return ok && run_check(d, out, err);
}

// Because flattened records are read through this method, their checks run before the check of the
// record that holds them.
bool detail::RecordCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  const RecordDesc& d = desc();
  bool ok;
  if (const Content::Map* m = c.if_map()) {
    ok = object_content(d, *m, out, err);
  } else if (const Content::Seq* s = c.if_seq(); s && d.positional_form) {
    ok = positional_content(d, *s, out, err);
  } else {
    err = json::invalid_type(c.describe(), d.expected);
    return false;
  }
  return ok && run_check(d, out, err);
}

// The braces are written here and not in write_fields, so that a flattened record can put its
// members straight into the outer object. Output is in object form even for a record that also
// reads from an array.
void detail::RecordCodec::write_raw(Writer& w, const void* in) const {
  w.begin_object();
  write_fields(w, desc(), in);
  w.end_object();
}

namespace {

void write_field(Writer& w, const FieldDesc& f, const void* in) {
  const void* p = field_ptr(in, f);
  if (f.flatten) {
    // Only a record codec has members to merge; a flattened field with any other codec writes
    // nothing.
    if (const auto* rc = dynamic_cast<const detail::RecordCodec*>(f.codec)) detail::write_fields(w, rc->desc(), p);
    return;
  }
  switch (f.write) {
    case WriteRule::always:
    // Both rules write the key every time. What stands for an absent value is left to the codec;
    // the difference between the rules matters to the schema.
    case WriteRule::null_when_absent: break;
    case WriteRule::when_present:
      if (f.codec->is_none_raw(p)) return;
      break;
    case WriteRule::when_true:
      if (f.codec->is_false_raw(p)) return;
      break;
    case WriteRule::when_non_empty:
      // An absent value is left out as well as an empty one, so an optional container needs no
      // second rule.
      if (f.codec->is_empty_raw(p) || f.codec->is_none_raw(p)) return;
      break;
    case WriteRule::never: return;
  }
  w.key(f.key);
  f.codec->write_raw(w, p);
}

}  // namespace

void detail::write_fields(Writer& w, const RecordDesc& d, const void* in) {
  const auto* extra = d.unknown == UnknownKeys::keep
                          ? reinterpret_cast<const json::Object*>(static_cast<const char*>(in) + d.keep_offset)
                          : nullptr;
  // Sorting is limited to records without flattened fields, since one flattened field yields
  // several keys that have no single place in the order. Such records keep declaration order, with
  // the kept keys last.
  if (w.sorted_members && !d.has_flatten) {
    // Key order, the kept unknown keys merged in (they never equal a field's key).
    auto next = extra ? extra->begin() : json::Object::const_iterator();
    const auto end = extra ? extra->end() : json::Object::const_iterator();
    for (std::size_t i : d.sorted) {
      const FieldDesc& f = d.fields[i];
      while (extra && next != end && std::string_view(next->first) < f.key) {
        w.key(next->first);
        w.value(next->second);
        ++next;
      }
      write_field(w, f, in);
    }
    while (extra && next != end) {
      w.key(next->first);
      w.value(next->second);
      ++next;
    }
    return;
  }
  for (const FieldDesc& f : d.fields) write_field(w, f, in);
  if (extra) {
    for (const auto& [k, v] : *extra) {
      w.key(k);
      w.value(v);
    }
  }
}

// --- entry points --------------------------------------------------------------

bool detail::read_bytes(const Codec& codec, std::string_view bytes, void* out, Error& err) {
  TextReader r(bytes);
  // finish runs only after a successful read and has its say on what follows the value, so success
  // needs both.
  return codec.read_text_raw(r, out, err) && r.finish(err);
}

bool detail::read_value(const Codec& codec, const Value& v, void* out, Error& err) {
  return codec.read_value_raw(v, out, err);
}

bool detail::read_object(const RecordDesc& desc, const json::Object& o, void* out, Error& err) {
  // Goes straight to the object form without a codec, so it has to run the check itself, which
  // read_value_raw would otherwise do.
  return object_value(desc, o, out, err) && run_check(desc, out, err);
}

bool detail::read_content(const Codec& codec, const Content& c, void* out, Error& err) {
  return codec.read_content_raw(c, out, err);
}

void detail::write_text(const Codec& codec, const void* in, std::string& out) {
  json::StringWriter w(out);
  codec.write_raw(w, in);
}

Value detail::write_value(const Codec& codec, const void* in) {
  json::ValueWriter w;
  codec.write_raw(w, in);
  return w.take();
}

std::size_t detail::write_count(const Codec& codec, const void* in) {
  json::CountWriter w;
  codec.write_raw(w, in);
  return w.count();
}

std::string detail::write_pretty(const Codec& codec, const void* in) {
  std::string out;
  json::StringSink sink(out);
  json::PrettyWriter w(sink);
  codec.write_raw(w, in);
  return out;
}

void detail::write_to(const Codec& codec, Writer& w, const void* in) { codec.write_raw(w, in); }

void detail::write_sorted(const Codec& codec, Writer& w, const void* in) {
  // Nested records share this writer and so see the flag too. The old setting is put back so that
  // a caller's later output keeps its own order.
  const bool was = w.sorted_members;
  w.sorted_members = true;
  codec.write_raw(w, in);
  w.sorted_members = was;
}

bool detail::parse_value_text(TextReader& r, Value& out, Error& err) { return r.parse_value(out, err); }

void detail::write_value(Writer& w, const Value& v) { w.value(v); }

}  // namespace pemu::record
