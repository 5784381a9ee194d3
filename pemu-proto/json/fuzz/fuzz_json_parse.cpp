// The text reader on any bytes: never crashes, hangs or grows without
// bound; what parses writes back stably, the counter equals the text, and
// the skipping path accepts whatever the building path accepts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pemu/json/json.hpp"
#include "pemu/json/reader.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  auto v = pemu::json::parse(input);
  auto c = pemu::json::parse_content(input);
  if (v.has_value() != c.has_value()) std::abort();
  if (!v) {
    if (v.error().message != c.error().message || v.error().position != c.error().position) std::abort();
    if (!v.error().position) std::abort();
    return 0;
  }
  const std::string text = pemu::json::to_text(*v);
  if (pemu::json::text_size(*v) != text.size()) std::abort();
  auto again = pemu::json::parse(text);
  if (!again || !(*again == *v) || pemu::json::to_text(*again) != text) std::abort();
  if (!(c->to_value() == *v)) std::abort();
  auto pretty = pemu::json::parse(pemu::json::to_pretty(*v));
  if (!pretty || !(*pretty == *v)) std::abort();
  pemu::json::TextReader r(input);
  pemu::json::Error err;
  if (!r.skip_value(err) || !r.finish(err)) std::abort();
  return 0;
}
