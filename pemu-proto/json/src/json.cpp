#include "pemu/json/json.hpp"

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"

namespace pemu::json {

std::expected<Value, Error> parse(std::string_view text) {
  TextReader r(text);
  Value v;
  Error err;
  if (!r.parse_value(v, err) || !r.finish(err)) return std::unexpected(std::move(err));
  return v;
}

std::expected<Content, Error> parse_content(std::string_view text) {
  TextReader r(text);
  Content c;
  Error err;
  if (!r.parse_content(c, err) || !r.finish(err)) return std::unexpected(std::move(err));
  return c;
}

std::string to_text(const Value& v) {
  std::string out;
  StringWriter w(out);
  w.value(v);
  return out;
}

std::string to_pretty(const Value& v) {
  std::string out;
  StringSink sink(out);
  PrettyWriter w(sink);
  w.value(v);
  return out;
}

std::size_t text_size(const Value& v) {
  CountWriter w;
  w.value(v);
  return w.count();
}

}  // namespace pemu::json
