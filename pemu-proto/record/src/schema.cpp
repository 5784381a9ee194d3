/*
 * Builds JSON Schema documents from the same descriptions and codecs that read and write the
 * records. json_schema asks a codec for its schema, and container, record and tagged codecs ask
 * their inner codecs in turn, all passing one SchemaBuilder along. Records and named types are
 * stored in the builder's definitions and referred to by $ref, which also ends recursion; finish
 * then places those definitions beside the top schema, so it has to come last. Descriptions of
 * enums come from a process-wide table guarded by a mutex, which enum_texts must have filled
 * before the schema is built.
 */
#include "pemu/record/schema.hpp"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "pemu/record/tagged.hpp"

namespace pemu::record {

using json::Array;
using json::Object;
using json::Value;

// The empty schema admits every value, so a codec that does not override this puts no limit on its
// field.
Value Codec::schema(SchemaBuilder&) const { return Object{}; }

namespace {

// The lock guards by_name. The transparent comparator lets a string_view be looked up without
// building a string. Entries are keyed by name, so two enums with the same name share their texts.
struct EnumTextTable {
  std::mutex lock;
  std::map<std::string, EnumTexts, std::less<>> by_name;
};

EnumTextTable& enum_text_table() {
  // A local static is built on first use, so texts may be registered even while other static
  // objects are still being initialised.
  static EnumTextTable table;
  return table;
}

std::optional<EnumTexts> texts_of(std::string_view name) {
  EnumTextTable& t = enum_text_table();
  const std::scoped_lock hold(t.lock);
  auto found = t.by_name.find(name);
  if (found == t.by_name.end()) return std::nullopt;
  // Returned as a copy, so the caller can use the texts after the lock is released.
  return found->second;
}

Value const_string(std::string_view s) { return Object{{"const", Value(s)}, {"type", "string"}}; }

bool admits_null(const Value& schema) {
  if (!schema.is_object()) return true;  // `true` and the like accept everything
  const Object& o = *schema.if_object();
  if (const Value* t = o.find("type")) {
    if (t->is_string() && t->as_string() == "null") return true;
    if (const Array* list = t->if_array())
      for (const Value& name : *list)
        if (name.is_string() && name.as_string() == "null") return true;
  }
  // Counts only when anyOf is the sole member, since a keyword beside it could still rule null
  // out.
  if (const Value* branches = o.find("anyOf"); branches && o.size() == 1 && branches->is_array())
    for (const Value& branch : *branches->if_array())
      if (admits_null(branch)) return true;
  return false;
}

// The schema widened to admit null: combinators and references are wrapped
// in an anyOf; a plain schema gains "null" in its own type list, enum or
// const, keeping its format and bounds.
Value nullable(Value inner) {
  // Past this line inner is surely an object, because admits_null answers true for anything else;
  // the dereference below depends on that. An empty schema does get past it, but has nothing to
  // widen and comes back unchanged.
  if (admits_null(inner)) return inner;
  Object& o = *inner.if_object();
  for (std::string_view wrapped : {"if", "allOf", "anyOf", "oneOf", "$ref"}) {
    // Adding null to a type list would not help here, as the reference or the branches would still
    // refuse it. A separate branch leaves their limits untouched.
    if (o.contains(wrapped)) return Object{{"anyOf", Array{std::move(inner), Object{{"type", "null"}}}}};
  }
  // {"const": "a", "type": "string"} becomes {"enum": ["a", null], "type": ["string", "null"]}.
  // Both members must change, since a value has to satisfy both. The constant is moved out before
  // erase, which ends the life of what c points to.
  if (Value* c = o.find("const")) {
    Array values{std::move(*c), Value()};
    o.erase("const");
    o.insert_or_assign("enum", std::move(values));
  } else if (Value* e = o.find("enum"); e && e->is_array()) {
    Array& values = *e->if_array();
    if (std::find(values.begin(), values.end(), Value()) == values.end()) values.push_back(Value());
  }
  if (Value* t = o.find("type")) {
    if (t->is_string()) {
      *t = Array{std::move(*t), Value("null")};
    } else if (Array* list = t->if_array()) {
      list->push_back(Value("null"));
    }
  }
  return inner;
}

// An object schema that holds `tag` as the constant `name`, beside whatever
// the variant's own body says.
Value with_tag(Object body, std::string_view tag, std::string_view name) {
  // For tag "kind", a body requiring ["x"] ends up requiring ["kind", "x"]. The tag replaces a
  // body property of the same name. Because it is listed among the properties, a body that refuses
  // additional ones still accepts it.
  Object props;
  if (const Value* p = body.find("properties"); p && p->is_object()) props = *p->if_object();
  props.insert_or_assign(std::string(tag), const_string(name));
  Array needed{Value(tag)};
  if (const Value* r = body.find("required"); r && r->is_array()) {
    needed.insert(needed.end(), r->if_array()->begin(), r->if_array()->end());
  }
  body.insert_or_assign("type", "object");
  body.insert_or_assign("properties", std::move(props));
  body.insert_or_assign("required", std::move(needed));
  return body;
}

}  // namespace

Object SchemaBuilder::record_body(const RecordDesc& d) {
  Object props;
  Array needed;
  bool closed = d.unknown == UnknownKeys::refuse;
  for (const FieldDesc& f : d.fields) {
    if (f.flatten) {
      // The nested record's keys stand in this object: merge its body.
      if (const auto* rc = dynamic_cast<const detail::RecordCodec*>(f.codec)) {
        // Built directly and not through record, so the nested record gets no definition of its
        // own here. Only its properties and required keys are taken over; a property of the same
        // name replaces the one already present.
        Object inner = record_body(rc->desc());
        if (const Value* p = inner.find("properties"); p && p->is_object()) {
          for (const auto& [k, v] : *p->if_object()) props.insert_or_assign(k, v);
        }
        if (const Value* r = inner.find("required"); r && r->is_array()) {
          for (const Value& k : *r->if_array()) needed.push_back(k);
        }
      }
      // What the nested record takes is not known here, so nothing is refused.
      closed = false;
      continue;
    }
    // A field that is never written is still listed when it is required, because the reader
    // insists on it.
    if (f.write == WriteRule::never && f.absence != Absence::required) continue;
    Value s = f.codec->schema(*this);
    // The writer may put null for such a field, so the schema has to admit it. An OptionalCodec
    // has already widened its own schema.
    if (f.write == WriteRule::null_when_absent && !dynamic_cast<const detail::OptionalCodec*>(f.codec)) {
      s = nullable(std::move(s));
    }
    if (!f.description.empty() || f.default_value) {
      // Annotations need an object; `true` becomes the empty schema.
      if (!s.is_object()) s = Object{};
      if (!f.description.empty()) s.as_object().insert_or_assign("description", Value(f.description));
      if (f.default_value) s.as_object().insert_or_assign("default", f.default_value());
    }
    props.insert_or_assign(std::string(f.key), std::move(s));
    // Optional and defaulted fields stay out of the list, since the reader accepts an object
    // without them.
    if (f.absence == Absence::required) needed.push_back(Value(f.key));
  }
  Object body{{"type", "object"}, {"properties", std::move(props)}};
  if (!d.description.empty()) body.insert_or_assign("description", Value(d.description));
  if (!needed.empty()) body.insert_or_assign("required", std::move(needed));
  if (closed) body.insert_or_assign("additionalProperties", false);
  return body;
}

Value SchemaBuilder::record(const RecordDesc& d) {
  // Looked up by the description's address, so a record used in many places is described once and
  // each use gets the same reference.
  auto known = names_.find(&d);
  if (known == names_.end()) {
    // Two records may share a display name: the later one gets a suffix.
    std::string name = d.name;
    // If "Point" is taken the loop tries "Point_2", then "Point_3". Names of enums and other named
    // types count as taken too, since they share defs_.
    for (int n = 2; defs_.contains(name); ++n) name = d.name + "_" + std::to_string(n);
    // Entered before the body is built, so a record that nests itself
    // refers to its own definition instead of recursing.
    known = names_.emplace(&d, name).first;
    defs_.emplace(name, Value());
    Value body = record_body(d);
    defs_[name] = std::move(body);
  }
  return Object{{"$ref", Value("#/$defs/" + known->second)}};
}

// This maker gets no builder and so cannot reach itself, which is why its result can be stored at
// once. In all three overloads the first body stored under a name wins, and no suffix is added.
Value SchemaBuilder::named(std::string_view name, Value (*make)()) {
  const std::string key(name);
  if (!defs_.contains(key)) defs_.emplace(key, make());
  return Object{{"$ref", Value("#/$defs/" + key)}};
}

Value SchemaBuilder::named(std::string_view name, Value (*make)(SchemaBuilder&)) {
  const std::string key(name);
  if (!defs_.contains(key)) {
    // Entered first, so a schema that reaches itself refers instead of recursing.
    defs_.emplace(key, Value());
    Value body = make(*this);
    defs_[key] = std::move(body);
  }
  return Object{{"$ref", Value("#/$defs/" + key)}};
}

Value SchemaBuilder::named(std::string_view name, Value body) {
  const std::string key(name);
  // The body is already built when it gets here, so for a known name it is simply dropped.
  if (!defs_.contains(key)) defs_.emplace(key, std::move(body));
  return Object{{"$ref", Value("#/$defs/" + key)}};
}

Value SchemaBuilder::finish(Value top) {
  Object out;
  if (Object* o = top.if_object()) out = std::move(*o);
  else out.insert_or_assign("allOf", Array{std::move(top)});
  out.insert_or_assign("$schema", "https://json-schema.org/draft/2020-12/schema");
  if (!defs_.empty()) {
    Object defs;
    // The definitions are moved out, so a builder can be finished only once.
    for (auto& [k, v] : defs_) defs.insert_or_assign(k, std::move(v));
    out.insert_or_assign("$defs", std::move(defs));
  }
  return out;
}

// A later call for the same name replaces the earlier texts. The result is always true, which lets
// a call serve as the initialiser of a variable.
bool enum_texts(const EnumDesc& d, EnumTexts texts) {
  EnumTextTable& t = enum_text_table();
  const std::scoped_lock hold(t.lock);
  t.by_name.insert_or_assign(d.name, std::move(texts));
  return true;
}

Value json_schema(const Codec& codec) {
  SchemaBuilder b;
  Value top = codec.schema(b);
  return b.finish(std::move(top));
}

namespace detail {

Value named_schema(SchemaBuilder& b, std::string_view name, Value (*make)()) { return b.named(name, make); }
Value named_schema(SchemaBuilder& b, std::string_view name, Value (*make)(SchemaBuilder&)) {
  return b.named(name, make);
}

Value IntMapCodec::schema(SchemaBuilder& b) const {
  // JSON keys are strings, so the integer form is enforced by a pattern: "0" and "-12" pass, while
  // "007" and "+1" do not.
  return Object{{"type", "object"},
                {"propertyNames", Object{{"pattern", "^-?(0|[1-9][0-9]*)$"}}},
                {"additionalProperties", value_.schema(b)}};
}

Value OptionalCodec::schema(SchemaBuilder& b) const { return nullable(inner_.schema(b)); }

Value ListCodec::schema(SchemaBuilder& b) const { return Object{{"type", "array"}, {"items", element_.schema(b)}}; }

Value FixedArrayCodec::schema(SchemaBuilder& b) const {
  Value item = element_.schema(b);
  return Object{{"type", "array"},
                {"items", std::move(item)},
                {"minItems", Value(length_)},
                {"maxItems", Value(length_)}};
}

Value StringMapCodec::schema(SchemaBuilder& b) const {
  return Object{{"type", "object"}, {"additionalProperties", value_.schema(b)}};
}

Value RecordCodec::schema(SchemaBuilder& b) const { return b.record(desc()); }

Value EnumCodec::schema(SchemaBuilder& b) const {
  const EnumDesc& d = desc();
  const EnumTexts texts = texts_of(d.name).value_or(EnumTexts{});
  Object s{{"type", "string"}};
  // With a catch-all case every string reads; the names are only the known ones.
  if (d.catch_all < 0) {
    Array plain;
    Array described;
    for (std::string_view n : d.names) {
      // With names a and b and a text only for b, the result is a oneOf holding {"enum": ["a"]}
      // and a described constant b, each with its string type. If no name has a text, a plain enum
      // is enough.
      auto text = std::find_if(texts.cases.begin(), texts.cases.end(), [n](const auto& c) { return c.first == n; });
      if (text == texts.cases.end()) {
        plain.push_back(Value(n));
      } else {
        described.push_back(Object{{"const", Value(n)}, {"description", Value(text->second)}, {"type", "string"}});
      }
    }
    if (described.empty()) {
      s.insert_or_assign("enum", std::move(plain));
    } else {
      Array branches;
      if (!plain.empty()) branches.push_back(Object{{"enum", std::move(plain)}, {"type", "string"}});
      for (Value& c : described) branches.push_back(std::move(c));
      // Replaces the whole schema, type included, which is why each branch states the type itself.
      // The description is added afterwards so that it is not lost.
      s = Object{{"oneOf", std::move(branches)}};
    }
  }
  if (!texts.description.empty()) s.insert_or_assign("description", Value(texts.description));
  if (d.named_type) return b.named(d.name, Value(std::move(s)));
  return s;
}

Value TaggedCodec::schema(SchemaBuilder& b) const {
  Array variants;
  for (std::size_t i = 0; i < d_.names.size() && i < d_.codecs.size(); ++i) {
    const Codec* codec = d_.codecs[i];
    Object body;
    if (d_.adjacent) {
      // A null codec marks a variant without content, so only the tag is required. Otherwise the
      // content sits under its own key and is required as well.
      if (codec) {
        body.insert_or_assign("properties", Object{{std::string(d_.content), codec->schema(b)}});
        body.insert_or_assign("required", Array{Value(d_.content)});
      }
    } else if (const auto* rc = dynamic_cast<const RecordCodec*>(codec)) {
      // The record's body is placed inline instead of by reference because with_tag has to add the
      // tag to the same properties. A variant whose codec is null or not a record gets the tag
      // alone.
      body = b.record_body(rc->desc());
    }
    variants.push_back(with_tag(std::move(body), d_.tag, d_.names[i]));
  }
  Object s{{"oneOf", std::move(variants)}};
  if (!d_.description.empty()) s.insert_or_assign("description", Value(d_.description));
  if (d_.named_type) return b.named(d_.name, Value(std::move(s)));
  return s;
}

}  // namespace detail

}  // namespace pemu::record
