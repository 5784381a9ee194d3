// Internally and adjacently tagged enumerations.

#include "pemu/record/tagged.hpp"

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"

namespace pemu::record::detail {

using json::Content;
using json::ErrorCode;
using json::TextReader;
using json::Value;
using Step = TextReader::Step;

namespace {

// Reads a variant name at the cursor ("invalid type: …, expected variant
// identifier" for anything but a string); errors come back positioned.
bool read_identifier_text(TextReader& r, std::string_view& name, Error& err) {
  // skip_ws returns the next byte but leaves it at the cursor, so the opening quote is still there
  // for eat() to consume before parse_string reads the rest.
  const int c = r.skip_ws();
  if (c == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  // A number is refused here, so in text an internal tag has to be a name; only
  // content_identifier, working on buffered content, also takes an index.
  if (c != '"') {
    err = r.peek_invalid_type("variant identifier");
    r.fix_position(err);
    return false;
  }
  r.eat();
  return r.parse_string(name, err);
}

}  // namespace

// Finds the name by a linear, exact search and returns its position in d_.names. The same position
// selects the entry of d_.codecs and the alternative given to d_.emplace, so names, codecs and
// alternatives must keep one common order. On failure index stays unchanged and the text reader
// has to place the error itself.
bool TaggedCodec::resolve(std::string_view name, std::size_t& index, Error& err) const {
  for (std::size_t i = 0; i < d_.names.size(); ++i) {
    if (d_.names[i] == name) {
      index = i;
      return true;
    }
  }
  err = json::unknown_variant(name, d_.names);
  return false;
}

namespace {

// The variant named by a buffered tag: a string, or (buffered only) its index.
bool content_identifier(const Content& c, const std::vector<std::string_view>& names, std::size_t& index, Error& err,
                        const TaggedCodec& codec, bool (TaggedCodec::*resolve)(std::string_view, std::size_t&, Error&) const) {
  if (const std::string* s = c.if_string()) return (codec.*resolve)(*s, index, err);
  // Only a non-negative integer can be an index; a negative or fractional number falls through to
  // the invalid type error. With three names, 2 selects the last one and 3 is answered with
  // "variant index 0 <= i < 3".
  if (const json::Number* n = c.if_number(); n && n->is_u64()) {
    if (n->u64() < names.size()) {
      index = static_cast<std::size_t>(n->u64());
      return true;
    }
    err = json::invalid_value(json::describe_unsigned(n->u64()),
                              "variant index 0 <= i < " + std::to_string(names.size()));
    return false;
  }
  err = json::invalid_type(c.describe(), "variant identifier");
  return false;
}

}  // namespace

// --- internally tagged ---------------------------------------------------------

bool TaggedCodec::read_internal_content(const Content& c, void* out, Error& err) const {
  // Splits the content into the tag and everything else, then lets the codec of the chosen variant
  // read that remainder as if the tag had never been there. The variant behind out is not touched
  // until the tag has been resolved.
  std::size_t index = 0;
  Content rest;
  if (const Content::Map* m = c.if_map()) {
    bool found = false;
    Content::Map others;
    // The tag may stand anywhere, and the loop runs to the end even after finding it, so that a
    // second tag is reported as a duplicate.
    for (const auto& [k, v] : *m) {
      if (k == d_.tag) {
        if (found) {
          err = json::duplicate_field(d_.tag);
          return false;
        }
        if (!content_identifier(v, d_.names, index, err, *this, &TaggedCodec::resolve)) return false;
        found = true;
      } else {
        // Entries are copied in their original order, repeated keys included, so the variant's
        // codec meets them just as they were written.
        others.emplace_back(k, v);
      }
    }
    if (!found) {
      err = json::missing_field(d_.tag);
      return false;
    }
    rest = Content(std::move(others));
  } else if (const Content::Seq* s = c.if_seq()) {
    // An empty list counts as a missing tag here, whereas the adjacent form reports it as a wrong
    // length.
    if (s->empty()) {
      err = json::missing_field(d_.tag);
      return false;
    }
    if (!content_identifier(s->front(), d_.names, index, err, *this, &TaggedCodec::resolve)) return false;
    // The positional form loses only its first element: ["name",1,2] leaves [1,2] for the
    // variant's codec.
    rest = Content(Content::Seq(s->begin() + 1, s->end()));
  } else {
    err = json::invalid_type(c.describe(), d_.expected);
    return false;
  }
  // emplace has to come first because it supplies the slot that the codec fills. A null codec
  // marks a variant without data: the call succeeds and the remaining entries are ignored.
  void* slot = d_.emplace(variant_of(out), index);
  const Codec* codec = d_.codecs[index];
  return codec == nullptr || codec->read_content_raw(rest, slot, err);
}

bool TaggedCodec::read_text_raw(TextReader& r, void* out, Error& err) const {
  if (d_.adjacent) {
    // Buffer the whole value, then read it as buffered content; errors of
    // the content take the enclosing record's position.
    const int c = r.skip_ws();
    if (c != '{' && c != '[') {
      if (c == TextReader::eof) {
        err = r.peek_error(ErrorCode::eof_while_parsing_value);
        return false;
      }
      err = r.peek_invalid_type(d_.expected);
      r.fix_position(err);
      return false;
    }
    Content whole;
    if (!r.parse_content(whole, err)) return false;
    return read_adjacent_content(whole, out, err);
  }
  const int c = r.skip_ws();
  if (c == TextReader::eof) {
    err = r.peek_error(ErrorCode::eof_while_parsing_value);
    return false;
  }
  if (c != '{' && c != '[') {
    err = r.peek_invalid_type(d_.expected);
    r.fix_position(err);
    return false;
  }
  // Scan for the tag, buffering every other entry (counted against the
  // depth budget, unlike skipped values).
  if (!r.enter(err)) return false;
  // From here until leave() the function must not return early, because enter() has taken one
  // level of the depth budget. Failures therefore clear ok and break out, and both branches reach
  // their leave().
  r.eat();
  bool ok = true;
  bool first = true;
  bool found = false;
  std::size_t index = 0;
  Content rest;
  if (c == '{') {
    Content::Map others;
    for (;;) {
      const Step step = r.next_key(first, err);
      if (step == Step::done) break;
      if (step == Step::failed) {
        ok = false;
        break;
      }
      // The cursor is on the key's opening quote, which parse_string expects to be consumed
      // already.
      r.eat();
      std::string_view key;
      if (!r.parse_string(key, err)) {
        ok = false;
        break;
      }
      if (key == d_.tag) {
        if (found) {
          err = json::duplicate_field(d_.tag);
          ok = false;
          break;
        }
        std::string_view name;
        if (!r.parse_colon(err) || !read_identifier_text(r, name, err)) {
          ok = false;
          break;
        }
        // An unknown name is placed here, at the tag; by the time of the shared fix_position
        // below, leave() and end_map() have already run.
        if (!resolve(name, index, err)) {
          r.fix_position(err);
          ok = false;
          break;
        }
        found = true;
        continue;
      }
      // key is only a view, so an owned copy is made before the reader goes on to the value.
      std::string k(key);
      Content v;
      if (!r.parse_colon(err) || !r.parse_content(v, err)) {
        ok = false;
        break;
      }
      others.emplace_back(std::move(k), std::move(v));
    }
    // The check for ok keeps an earlier failure from being overwritten by a missing tag.
    if (ok && !found) {
      err = json::missing_field(d_.tag);
      ok = false;
    }
    r.leave();
    // The end of the object is checked after a failure too, but its error goes into a separate
    // variable and is used only when nothing failed before, so the first error wins.
    Error end_err;
    const bool closed = r.end_map(end_err);
    if (ok && !closed) {
      err = std::move(end_err);
      ok = false;
    }
    rest = Content(std::move(others));
  } else {
    Content::Seq items;
    // In the list form the tag must be the first element, so nothing needs buffering before the
    // variant is known; [] is reported as a missing tag.
    const Step step = r.next_element(first, err);
    if (step == Step::failed) {
      ok = false;
    } else if (step == Step::done) {
      err = json::missing_field(d_.tag);
      ok = false;
    } else {
      std::string_view name;
      if (!read_identifier_text(r, name, err)) {
        ok = false;
      } else if (!resolve(name, index, err)) {
        r.fix_position(err);
        ok = false;
      }
      while (ok) {
        const Step s = r.next_element(first, err);
        if (s == Step::done) break;
        if (s == Step::failed) {
          ok = false;
          break;
        }
        // The element is parsed directly into its place in the list; if that fails, ok ends the
        // loop and the list is never used.
        items.emplace_back();
        if (!r.parse_content(items.back(), err)) ok = false;
      }
    }
    r.leave();
    Error end_err;
    const bool closed = r.end_seq(end_err);
    if (ok && !closed) {
      err = std::move(end_err);
      ok = false;
    }
    rest = Content(std::move(items));
  }
  if (!ok) {
    r.fix_position(err);
    return false;
  }
  // The remainder is buffered content by now, so an error from the variant's codec leaves without
  // a call to fix_position here.
  void* slot = d_.emplace(variant_of(out), index);
  const Codec* codec = d_.codecs[index];
  return codec == nullptr || codec->read_content_raw(rest, slot, err);
}

bool TaggedCodec::read_value_raw(const Value& v, void* out, Error& err) const {
  if (d_.adjacent) {
    if (!v.is_object() && !v.is_array()) {
      err = json::invalid_type(v.describe(), d_.expected);
      return false;
    }
    return read_adjacent_content(Content::from_value(v), out, err);
  }
  if (!v.is_object() && !v.is_array()) {
    err = json::invalid_type(v.describe(), d_.expected);
    return false;
  }
  // A parsed value has no index tags: only names.
  if (const json::Object* o = v.if_object()) {
    const Value* tag = o->find(d_.tag);
    if (!tag) {
      err = json::missing_field(d_.tag);
      return false;
    }
    if (!tag->is_string()) {
      err = json::invalid_type(tag->describe(), "variant identifier");
      return false;
    }
  } else if (const json::Array* a = v.if_array(); !a->empty() && !a->front().is_string()) {
    err = json::invalid_type(a->front().describe(), "variant identifier");
    return false;
  }
  // An empty array and an unknown name both get past the checks above; read_internal_content
  // reports them.
  return read_internal_content(Content::from_value(v), out, err);
}

bool TaggedCodec::read_content_raw(const Content& c, void* out, Error& err) const {
  return d_.adjacent ? read_adjacent_content(c, out, err) : read_internal_content(c, out, err);
}

// --- adjacently tagged ------------------------------------------------------------

// The tag of an adjacently tagged object is a case name: a string, or an
// object whose single key names the variant and whose value is null or {}.
// (The first element of the array form is an identifier instead.)
bool TaggedCodec::case_name_tag(const Content& c, std::size_t& index, Error& err) const {
  // The unary plus turns the lambda, which captures nothing, into a plain function pointer; this
  // travels separately as the ctx argument and is cast back inside.
  const auto resolve = +[](const void* ctx, std::string_view name, std::size_t& i, Error& e) {
    return static_cast<const TaggedCodec*>(ctx)->resolve(name, i, e);
  };
  return read_case_name_content(c, index, err, this, resolve);
}

// Finds tag and content in any order and ignores other keys. The content pointer refers into c
// rather than to a copy, and stays null when the key is absent, which is not the same as a content
// of null.
bool TaggedCodec::read_adjacent_content(const Content& c, void* out, Error& err) const {
  std::size_t index = 0;
  const Content* content = nullptr;
  if (const Content::Map* m = c.if_map()) {
    bool found = false;
    for (const auto& [k, v] : *m) {
      if (k == d_.tag) {
        if (found) {
          err = json::duplicate_field(d_.tag);
          return false;
        }
        if (!case_name_tag(v, index, err)) return false;
        found = true;
      } else if (k == d_.content) {
        if (content) {
          err = json::duplicate_field(d_.content);
          return false;
        }
        content = &v;
      }
    }
    if (!found) {
      err = json::missing_field(d_.tag);
      return false;
    }
  } else if (const Content::Seq* s = c.if_seq()) {
    if (s->empty()) {
      err = json::invalid_length(0, d_.expected);
      return false;
    }
    // The name is resolved before the length is checked, so a one-element list with an unknown
    // name reports the name. A list needs exactly two elements, even for a variant without data.
    if (!content_identifier(s->front(), d_.names, index, err, *this, &TaggedCodec::resolve)) return false;
    if (s->size() < 2) {
      err = json::invalid_length(1, d_.expected);
      return false;
    }
    if (s->size() > 2) {
      err = json::invalid_length(s->size(), json::elements_in_sequence(2));
      return false;
    }
    content = &(*s)[1];
  } else {
    err = json::invalid_type(c.describe(), d_.expected);
    return false;
  }
  void* slot = d_.emplace(variant_of(out), index);
  const Codec* codec = d_.codecs[index];
  // A variant without data accepts an absent content key or an explicit null, and nothing else.
  if (!codec) {
    if (content && !content->is_null()) {
      err = json::invalid_type(content->describe(), "unit");
      return false;
    }
    return true;
  }
  // An absent key is an error even if the codec could read null, because absence is never passed
  // on as null.
  if (!content) {
    err = json::missing_field(d_.content);
    return false;
  }
  return codec->read_content_raw(*content, slot, err);
}

// --- writing ------------------------------------------------------------------------

void TaggedCodec::write_raw(json::Writer& w, const void* in) const {
  const void* var = variant_of(in);
  // The index of the active alternative picks both its written name and its codec, the reverse of
  // what resolve and emplace do on reading.
  const std::size_t i = d_.index(var);
  const Codec* codec = d_.codecs[i];
  const void* alt = d_.get(var);
  w.begin_object();
  w.key(d_.tag);
  w.string(d_.names[i]);
  if (codec) {
    // The adjacent form nests the data under its own key. The internal form uses write_fields
    // instead of the codec's write_raw, so the record's fields join the object that already holds
    // the tag and no second object is opened.
    if (d_.adjacent) {
      w.key(d_.content);
      codec->write_raw(w, alt);
    } else if (const auto* rc = dynamic_cast<const RecordCodec*>(codec)) {
      write_fields(w, rc->desc(), alt);
    }
  }
  w.end_object();
}

}  // namespace pemu::record::detail
