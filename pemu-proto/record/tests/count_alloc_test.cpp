// The byte counter allocates nothing: checked with a counting allocator.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/counting_allocator.hpp"

namespace count_test {

using pemu::test::allocations;

using namespace pemu;

// unknown doubles as the catch-all handed to string_enum below and as the initial value of
// Big::shade.
enum class Shade : std::uint8_t { light, dark, unknown };
PEMU_ENUM(Shade);

struct Item {
  std::string name;
  double at = 0;
  std::optional<std::int64_t> size;
};
PEMU_RECORD(Item);

// Mixes text, an enum, a flag, a list, a map, a nested record and an empty optional, so that
// counting passes through many kinds of field.
struct Big {
  std::string title;
  Shade shade = Shade::unknown;
  bool flag = false;
  std::vector<Item> items;
  std::map<std::string, std::uint64_t> counts;
  std::optional<Item> best;
  std::optional<std::string> missing;
};
PEMU_RECORD(Big);

PEMU_ENUM(Shade) {
  // The function-local static is built on the first call and kept, which is why the test has to
  // warm up before it measures.
  static const record::EnumDesc d = record::string_enum("Shade", {"light", "dark", "unknown"}, Shade::unknown);
  return d;
}
PEMU_RECORD(Item) {
  static const record::RecordDesc d = record::Record<Item>("Item")
                                          .field("name", &Item::name)
                                          .field("at", &Item::at)
                                          .field("size", &Item::size);
  return d;
}
PEMU_RECORD(Big) {
  static const record::RecordDesc d = record::Record<Big>("Big")
                                          .field("title", &Big::title)
                                          .field("shade", &Big::shade)
                                          .field("flag", &Big::flag, record::when_true)
                                          .field("items", &Big::items)
                                          .field("counts", &Big::counts)
                                          .field("best", &Big::best)
                                          .field("missing", &Big::missing, record::null_when_absent);
  return d;
}

TEST(WriteCount, AllocatesNothingAndMatchesTheText) {
  Big big;
  // Quote, newline and control byte need escaping, while the two-byte letter does not. The space
  // after \x01 ends the hex escape, which would otherwise swallow the following "ca".
  big.title = std::string(200, 'x') + "\"\n\x01 caf\xc3\xa9";
  big.shade = Shade::dark;
  big.flag = true;
  for (int i = 0; i < 50; ++i) {
    // Odd items carry a size and even ones none, so both states of the optional are counted;
    // items[3], copied into best, has size -3.
    big.items.push_back(Item{"item with a long enough name " + std::to_string(i), 1734567890123.5 + i,
                             i % 2 ? std::optional<std::int64_t>(-i) : std::nullopt});
  }
  big.counts = {{"a", 1}, {"b\tc", 18446744073709551615ULL}};
  big.best = big.items[3];
  (void)record::write_count(big);  // descriptions and codecs are built on first use

  // The difference is taken before any EXPECT runs, and write_text, which builds a string, is
  // called only after the measured stretch.
  const long before = allocations;
  const std::size_t count = record::write_count(big);
  const long during = allocations - before;
  EXPECT_EQ(during, 0);
  EXPECT_EQ(count, record::write_text(big).size());

  // The same check for a parsed value: building v allocates, so the counter is read again
  // afterwards.
  const json::Value v = record::write_value(big);
  const long before_value = allocations;
  const std::size_t value_count = json::text_size(v);
  EXPECT_EQ(allocations - before_value, 0);
  EXPECT_EQ(value_count, json::to_text(v).size());
}

}  // namespace count_test
