#pragma once
// Codecs: how one C++ type is read from each input source and written to a
// writer. The record frame holds codecs type-erased (void*), so one compiled
// reader serves every record; TypedCodec<T> is the base for codecs written
// by hand, ValueCodec<T> the shortcut for a type read and written through a
// whole JSON value (keyed enumerations and the like).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string_view>

#include "pemu/json/content.hpp"
#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"

namespace pemu::json {
class TextReader;
class Writer;
}  // namespace pemu::json

namespace pemu::record {

using json::Error;
class SchemaBuilder;

class Codec {
 public:
  virtual ~Codec() = default;
  // `out` points at a live object of the codec's type (fresh or defaulted).
  // Readers return false and set `err` on failure. A text read starts where
  // the value starts (whitespace not yet skipped); a data error it makes
  // either carries the position already or is left unpositioned for the
  // enclosing record to place.
  virtual bool read_text_raw(json::TextReader& r, void* out, Error& err) const = 0;
  virtual bool read_value_raw(const json::Value& v, void* out, Error& err) const = 0;
  virtual bool read_content_raw(const json::Content& c, void* out, Error& err) const = 0;
  // Writes exactly one JSON value.
  virtual void write_raw(json::Writer& w, const void* in) const = 0;
  // The JSON Schema (draft 2020-12) of the canonical form: what the writer
  // produces, which the reader always takes. A codec written by hand that
  // says nothing stands for any JSON value.
  virtual json::Value schema(SchemaBuilder& b) const;
  // For write rules: an absent optional, a false flag, an empty container.
  virtual bool is_none_raw(const void* in) const {
    (void)in;
    return false;
  }
  virtual bool is_false_raw(const void* in) const {
    (void)in;
    return false;
  }
  virtual bool is_empty_raw(const void* in) const {
    (void)in;
    return false;
  }
};

// A codec of one type, written by hand. read_text defaults to parsing one
// whole value (counted against the depth budget) and reading that; read_content
// defaults to reading the content's value.
template <class T>
class TypedCodec : public Codec {
 public:
  using type = T;
  virtual bool read_text(json::TextReader& r, T& out, Error& err) const;
  virtual bool read_value(const json::Value& v, T& out, Error& err) const = 0;
  virtual bool read_content(const json::Content& c, T& out, Error& err) const {
    return read_value(c.to_value(), out, err);
  }
  virtual void write(json::Writer& w, const T& in) const = 0;

  bool read_text_raw(json::TextReader& r, void* out, Error& err) const final {
    return read_text(r, *static_cast<T*>(out), err);
  }
  bool read_value_raw(const json::Value& v, void* out, Error& err) const final {
    return read_value(v, *static_cast<T*>(out), err);
  }
  bool read_content_raw(const json::Content& c, void* out, Error& err) const final {
    return read_content(c, *static_cast<T*>(out), err);
  }
  void write_raw(json::Writer& w, const void* in) const final { write(w, *static_cast<const T*>(in)); }
};

namespace detail {
// Parses one whole value from text (depth counted), for codecs that read
// through a value.
bool parse_value_text(json::TextReader& r, json::Value& out, Error& err);
void write_value(json::Writer& w, const json::Value& v);
// A reference to the definition `name`, made from `make` on first use.
json::Value named_schema(SchemaBuilder& b, std::string_view name, json::Value (*make)());
// The same for a schema that refers to other named types through `b`.
json::Value named_schema(SchemaBuilder& b, std::string_view name, json::Value (*make)(SchemaBuilder&));
}  // namespace detail

template <class T>
bool TypedCodec<T>::read_text(json::TextReader& r, T& out, Error& err) const {
  json::Value v;
  if (!detail::parse_value_text(r, v, err)) return false;
  return read_value(v, out, err);
}

// A type read from a whole JSON value and written as one: the reader gets
// the parsed value whatever the input source, and its errors are
// unpositioned data errors that the enclosing record places.
template <class T>
class ValueCodec final : public TypedCodec<T> {
 public:
  using FromValue = std::expected<T, Error> (*)(const json::Value&);
  using ToValue = json::Value (*)(const T&);
  using Schema = json::Value (*)();
  constexpr ValueCodec(FromValue from, ToValue to) : from_(from), to_(to) {}
  // With a schema of its own, described once under `name` and referred to.
  constexpr ValueCodec(FromValue from, ToValue to, std::string_view name, Schema make_schema)
      : from_(from), to_(to), name_(name), schema_(make_schema) {}
  using BuiltSchema = json::Value (*)(SchemaBuilder&);
  constexpr ValueCodec(FromValue from, ToValue to, std::string_view name, BuiltSchema make_schema)
      : from_(from), to_(to), name_(name), built_schema_(make_schema) {}

  json::Value schema(SchemaBuilder& b) const override {
    if (built_schema_) return detail::named_schema(b, name_, built_schema_);
    return schema_ ? detail::named_schema(b, name_, schema_) : Codec::schema(b);
  }

  bool read_value(const json::Value& v, T& out, Error& err) const override {
    auto r = from_(v);
    if (!r) {
      err = std::move(r.error());
      return false;
    }
    out = std::move(*r);
    return true;
  }
  void write(json::Writer& w, const T& in) const override { detail::write_value(w, to_(in)); }

 private:
  FromValue from_;
  ToValue to_;
  std::string_view name_;
  Schema schema_ = nullptr;
  BuiltSchema built_schema_ = nullptr;
};

}  // namespace pemu::record
