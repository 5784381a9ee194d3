/*
 * Runs the protocol's shared wire types through the record layer and compares the text or the
 * error that comes out. The same input is read straight from bytes, from a parsed JSON value and,
 * for some types, from buffered content; these paths must agree on accepted values, while errors
 * from bytes also carry a line and column. The `bytes` and `value` helpers fold success and
 * failure into one string, so a table row can expect either. Writers are checked against the
 * counting writer and by reading their output back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/terminal/terminal_progress.hpp"
#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {
namespace wire_test {
namespace {

// Reads `T` directly from the text, so a refusal still knows its place and its display text ends
// in a line and column.
template <class T>
std::string bytes(std::string_view in) {
  auto r = record::read_bytes<T>(in);
  return r ? record::write_text(*r) : "error: " + r.error().display();
}
// Parses first and then reads `T` from the resulting value, where positions are gone. The input
// must be valid JSON, because the parse result is dereferenced unchecked.
template <class T>
std::string value(std::string_view in) {
  auto r = record::read_value<T>(*json::parse(in));
  return r ? record::write_text(*r) : "error: " + r.error().display();
}

// Each input goes through both readers, with separate expected texts because they may differ in
// more than the position: for `"state":5` the byte reader says "expected value", while the value
// reader names the integer it found.
TEST(TerminalProgress, ReadersAndTexts) {
  struct Row {
    std::string_view input, from_bytes, from_value;
  };
  // A state is a string or a map with a single key whose value is null, and both forms are written
  // as the string. An unrecognised name such as "Paused" becomes `unknown` instead of failing.
  // `percent` is limited by its u8 type, so 256 is refused. The column for a bad number is that of
  // its last digit: in the row with 300, the digits fill columns 29 to 31.
  const Row rows[] = {
      {R"({"state":"normal","percent":100})", R"({"state":"normal","percent":100})",
       R"({"state":"normal","percent":100})"},
      {R"({"state":{"paused":null},"percent":40})", R"({"state":"paused","percent":40})",
       R"({"state":"paused","percent":40})"},
      {R"({"state":"Paused","percent":40})", R"({"state":"unknown","percent":40})",
       R"({"state":"unknown","percent":40})"},
      {R"({"state":{"paused":{}},"percent":1})", "error: invalid type: map, expected unit at line 1 column 19",
       "error: invalid type: map, expected unit"},
      {R"({"state":5,"percent":1})", "error: expected value at line 1 column 10",
       "error: invalid type: integer `5`, expected string or map"},
      {R"({"state":{"paused":null,"error":null},"percent":1})", "error: expected value at line 1 column 23",
       "error: invalid value: map, expected map with a single key"},
      {R"({"percent":5})", "error: missing field `state` at line 1 column 13", "error: missing field `state`"},
      {"{}", "error: missing field `state` at line 1 column 2", "error: missing field `state`"},
      {R"(["normal"])", "error: invalid length 1, expected struct TerminalProgress with 2 elements at line 1 column 10",
       "error: invalid length 1, expected struct TerminalProgress with 2 elements"},
      {R"(["normal",1,2])", "error: trailing characters at line 1 column 13",
       "error: invalid length 3, expected fewer elements in array"},
      {"5", "error: invalid type: integer `5`, expected struct TerminalProgress at line 1 column 1",
       "error: invalid type: integer `5`, expected struct TerminalProgress"},
      {R"({"state":"normal","percent":300})", "error: invalid value: integer `300`, expected u8 at line 1 column 31",
       "error: invalid value: integer `300`, expected u8"},
      {R"({"state":"normal","percent":256})", "error: invalid value: integer `256`, expected u8 at line 1 column 31",
       "error: invalid value: integer `256`, expected u8"},
      {R"({"state":"normal","percent":-1})", "error: invalid value: integer `-1`, expected u8 at line 1 column 30",
       "error: invalid value: integer `-1`, expected u8"},
      {R"({"state":"normal","percent":1e20})",
       "error: invalid type: floating point `100000000000000000000.0`, expected u8 at line 1 column 32",
       "error: invalid type: floating point `100000000000000000000.0`, expected u8"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(bytes<TerminalProgress>(r.input), r.from_bytes) << r.input;
    EXPECT_EQ(value<TerminalProgress>(r.input), r.from_value) << r.input;
  }
}

// The value 255 is the top of the u8 range, so this also shows that a percent above 100 is carried
// unchanged.
TEST(TerminalProgress, WritersAgreeForEveryState) {
  for (auto s : {TerminalProgressState::normal, TerminalProgressState::error, TerminalProgressState::indeterminate,
                 TerminalProgressState::paused, TerminalProgressState::unknown}) {
    const TerminalProgress p{s, 255};
    const std::string text = record::write_text(p);
    // The count is compared with the real text because the two writers have to agree byte for
    // byte.
    EXPECT_EQ(record::write_count(p), text.size());
    // The next three checks take the same progress through bytes, a value and buffered content. A
    // failed read compares unequal to `p`, so no separate success check is needed.
    EXPECT_EQ(record::read_bytes<TerminalProgress>(text), p);
    EXPECT_EQ(record::read_value<TerminalProgress>(record::write_value(p)), p);
    EXPECT_EQ(record::read_buffered<TerminalProgress>(*json::parse_content(text)), p);
  }
}

// A keyed enum is an object whose one key names the case and whose value is the payload.
// Associated values sit in the payload under `_0`.
TEST(KeyedEnum, DecodeTexts) {
  struct Row {
    std::string_view input, want;
  };
  // At this level the payload is not checked: `{"idle":[]}` decodes to the name `idle` with an
  // array. A bare string is refused, even though the terminal state above accepts one.
  const Row rows[] = {
      {"[]", "Swift enum must be a keyed JSON object"},
      {R"("idle")", "Swift enum must be a keyed JSON object"},
      {"{}", "Swift enum object must contain exactly one case"},
      {R"({"idle":{},"working":{}})", "Swift enum object must contain exactly one case"},
      {R"({"idle":{"_0":1}})", R"(idle {"_0":1})"},
      {R"({"idle":[]})", "idle []"},
  };
  for (const Row& r : rows) {
    // The parsed input is kept in a local so that it outlives `d`, whose name and payload are
    // still read in the statements below.
    const json::Value input = *json::parse(r.input);
    auto d = decode_keyed_enum_value(input);
    const std::string got =
        d ? std::string(d->name) + " " + json::to_text(*d->payload) : d.error().display();
    EXPECT_EQ(got, r.want) << r.input;
  }
  // `decode_unnamed` takes the payload alone. It insists on an object with `_0`, ignores other
  // keys, and leaves the rest to the reader of the wanted type, whose own error comes through in
  // the last row. The key "0" does not count as `_0`.
  const Row unnamed_rows[] = {
      {R"([])", "associated-value payload must be an object"},
      {R"({})", "associated-value payload is missing _0"},
      {R"({"0":"question"})", "associated-value payload is missing _0"},
      {R"({"_0":"question","extra":1})", "question"},
      {R"({"_0":{"question":{}}})", "invalid type: map, expected a string"},
  };
  for (const Row& r : unnamed_rows) {
    auto d = decode_unnamed<std::string>(*json::parse(r.input));
    EXPECT_EQ(d ? *d : d.error().display(), r.want) << r.input;
  }
  // The builders go the other way: `keyed_enum` wraps a payload under the case name, and `unnamed`
  // puts a value under `_0`. A case without associated values still gets an empty object as its
  // payload.
  EXPECT_EQ(json::to_text(keyed_enum("idle", json::Value(json::Object{}))), R"({"idle":{}})");
  EXPECT_EQ(json::to_text(keyed_enum("needsInput", unnamed(json::Value("permission")))),
            R"({"needsInput":{"_0":"permission"}})");
}

// A record carrying the flat integer-keyed map, as the hibernation record does.
struct Tree {
  // Optional, so that an absent map stays distinct from an empty one: null reads as absent, while
  // `[]` reads as a map with no entries.
  std::optional<IntKeyedMap> start_times;
  friend bool operator==(const Tree&, const Tree&) = default;
};
PEMU_RECORD(Tree);
// The macro is used twice, first to declare the function and then to define it with the body that
// returns the description of `Tree`.
PEMU_RECORD(Tree) {
  // A static local, so the description is built on the first call and reused after that.
  // `int_keyed_map()` gives the field its flat array form on the wire.
  static const record::RecordDesc d = record::Record<Tree>("Tree").field(
      "treeStartTimes", &Tree::start_times, int_keyed_map(), record::defaulted);
  return d;
}

// The flat form lists keys and values in turn, so `[5,100,-3,7]` means 5 to 100 and -3 to 7.
TEST(IntKeyedMap, TableOfForms) {
  struct Row {
    std::string_view input, want;
  };
  // Entries are written in key order, and the later of two equal keys wins: `[1,2,1,3]` becomes
  // `[1,3]`. Keys must fit an i32, so -2147483648 passes and 2147483648 does not. The value
  // 9223372036854775808 is one past the largest i64 and matches no accepted form. An empty object
  // reads as an empty map, but an object with entries is refused.
  const Row rows[] = {
      {"[1,2,3]", "flat int-keyed map must have an even number of elements"},
      {"[2147483648,1]", "int-keyed map key out of i32 range"},
      {"[-2147483649,1]", "int-keyed map key out of i32 range"},
      {"[-2147483648,1]", "[-2147483648,1]"},
      {"[1,2,1,3]", "[1,3]"},
      {"[5,100,-3,7]", "[-3,7,5,100]"},
      {"[1.5,2]", "data did not match any variant of untagged enum Repr"},
      {"[1,9223372036854775808]", "data did not match any variant of untagged enum Repr"},
      {R"({"1":2})", "data did not match any variant of untagged enum Repr"},
      {R"("x")", "data did not match any variant of untagged enum Repr"},
      {"true", "data did not match any variant of untagged enum Repr"},
      {"{}", "[]"},
      {"[]", "[]"},
      {"null", "absent"},
  };
  for (const Row& r : rows) {
    // The map is tested as a field, so each form is wrapped in a document for `Tree` before
    // reading.
    const std::string doc = std::string(R"({"treeStartTimes":)") + std::string(r.input) + "}";
    for (int source = 0; source < 3; ++source) {
      // Starts out holding an empty `Tree`; exactly one of the three reads below replaces it.
      std::expected<Tree, json::Error> t;
      if (source == 0) t = record::read_bytes<Tree>(doc);
      if (source == 1) t = record::read_value<Tree>(*json::parse(doc));
      if (source == 2) t = record::read_buffered<Tree>(*json::parse_content(doc));
      std::string got;
      if (!t) {
        // Takes the bare message rather than the display text, because the byte reader would add a
        // position and the three sources could not share one expected string.
        got = t.error().message;
      } else if (!t->start_times) {
        got = "absent";
      } else {
        // Writes the record back as a value and picks out the one field, which shows the sorted
        // and merged entries without the surrounding object.
        got = json::to_text(record::write_value(*t).as_object().at("treeStartTimes"));
      }
      EXPECT_EQ(got, r.want) << r.input << " source " << source;
    }
  }
  // From text the convention's errors take the position of the record.
  EXPECT_EQ(record::read_bytes<Tree>(R"({"treeStartTimes":[1,2,3]})").error().display(),
            "flat int-keyed map must have an even number of elements at line 1 column 26");
  Tree t;
  // The entries are given out of order to show that the sorting does not depend on the map having
  // been read from text.
  t.start_times = IntKeyedMap{{5, 100}, {-3, 7}};
  EXPECT_EQ(record::write_text(t), R"({"treeStartTimes":[-3,7,5,100]})");
  EXPECT_EQ(record::write_count(t), record::write_text(t).size());
  // An absent map leaves its key out altogether, in contrast to an empty map, which the table
  // shows written as `[]`.
  EXPECT_EQ(record::write_text(Tree{}), "{}");
}

// The date is a double counting milliseconds since 1970 and travels as a bare JSON number.
TEST(DateMillis, FromSystemTimeAndWire) {
  using namespace std::chrono;
  EXPECT_EQ(DateMillis::from_system_time(system_clock::time_point(milliseconds(1500))).millis, 1500.0);
  // A time before 1970 is clamped to zero when converted from the system clock. The wire reader
  // does not clamp: -3 is read as -3 further down.
  EXPECT_EQ(DateMillis::from_system_time(system_clock::time_point(seconds(-5))).millis, 0.0);
  EXPECT_EQ(DateMillis::from_system_time(system_clock::time_point(nanoseconds(1'500'000'000))).millis, 1500.0);
  // Seconds and fraction first, then scaled.
  const auto t = system_clock::time_point(nanoseconds(1'734'567'890'123'456'789LL));
  // The expected value repeats the conversion's own steps because `EXPECT_EQ` compares doubles
  // exactly, and another order of operations could round the last digits differently.
  EXPECT_EQ(DateMillis::from_system_time(t).millis, (1734567890.0 + 123456789 / 1e9) * 1000.0);
  // Integer, exponent and decimal spellings give the same number, so a sender need not write a
  // fraction. A quoted number is refused.
  for (std::string_view in : {"1500", "1.5e3", "1500.0"}) {
    EXPECT_EQ(record::read_bytes<DateMillis>(in)->millis, 1500.0) << in;
  }
  EXPECT_EQ(record::read_bytes<DateMillis>("-3")->millis, -3.0);
  EXPECT_EQ(record::read_bytes<DateMillis>(R"("1500")").error().display(),
            R"(invalid type: string "1500", expected f64 at line 1 column 6)");
  EXPECT_EQ(record::read_bytes<DateMillis>("null").error().display(),
            "invalid type: null, expected f64 at line 1 column 4");
  EXPECT_EQ(record::write_text(DateMillis(1500.25)), "1500.25");
  // A whole number is written with a trailing `.0`, so the text is not the same as an integer's
  // even though either one reads back.
  EXPECT_EQ(record::write_text(DateMillis(1734567890123.0)), "1734567890123.0");
  // JSON has no NaN or infinity, so both are written as null. This does not round-trip, since the
  // reader above refuses null.
  EXPECT_EQ(record::write_text(DateMillis(NAN)), "null");
  // Four is the length of `null`: the counting writer must apply the same replacement as the text
  // writer.
  EXPECT_EQ(record::write_count(DateMillis(INFINITY)), 4u);
  EXPECT_TRUE(record::write_value(DateMillis(NAN)).is_null());
  EXPECT_EQ(json::to_text(date_millis_schema()),
            R"({"description":"A Foundation `Date` encoded by Pemutal as milliseconds since 1970.","format":"double","type":"number"})");
}

// An identifier is a bare JSON string on the wire, with no object around its `value`. A number is
// refused by type.
TEST(Identifiers, AnyStringReads) {
  EXPECT_EQ(record::read_bytes<SessionId>(R"("s_0a1b")")->value, "s_0a1b");
  EXPECT_EQ(record::read_value<ProjectId>(json::Value(5)).error().display(),
            "invalid type: integer `5`, expected a string");
  // The content is escaped like an ordinary JSON string, so a quote inside an identifier is
  // allowed and survives.
  EXPECT_EQ(record::write_text(SessionId{"a\"b"}), R"("a\"b")");
}

// `id`, `root` and `name` are required, while `pinnedOrder` and `host` may be absent or null and
// are then left out when written.
TEST(Project, Reader) {
  struct Row {
    std::string_view input, want;
  };
  // In the array form fields go by position, and trailing optional ones may be dropped: three or
  // four elements read well. Two are too few and six too many, though the message for two speaks
  // of 5 elements, the full field count. With several required fields missing the first in order
  // is named, so `{"root":"/r"}` reports `id`. `pinnedOrder` may be negative but has to be an
  // integer within i64.
  const Row rows[] = {
      {R"({"id":"p_0123456789ab","root":"/src/app","name":"app"})",
       R"({"id":"p_0123456789ab","root":"/src/app","name":"app"})"},
      {R"({"id":"p","root":"/r","name":"n","pinnedOrder":null,"host":null,"other":[1]})",
       R"({"id":"p","root":"/r","name":"n"})"},
      {R"({"id":"p","root":"/r","name":"n","pinnedOrder":-4,"host":"h"})",
       R"({"id":"p","root":"/r","name":"n","pinnedOrder":-4,"host":"h"})"},
      {R"({"id":"p","root":"/r"})", "error: missing field `name`"},
      {R"({"root":"/r"})", "error: missing field `id`"},
      {R"({"id":"p","root":"/r","name":"n","pinnedOrder":1.5})",
       "error: invalid type: floating point `1.5`, expected i64"},
      {R"({"id":"p","root":"/r","name":"n","pinnedOrder":9223372036854775808})",
       "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"(["p","/r","n"])", R"({"id":"p","root":"/r","name":"n"})"},
      {R"(["p","/r","n",3])", R"({"id":"p","root":"/r","name":"n","pinnedOrder":3})"},
      {R"(["p","/r"])", "error: invalid length 2, expected struct Project with 5 elements"},
      {R"(["p","/r","n",null,null,6])", "error: invalid length 6, expected fewer elements in array"},
      {R"("p")", R"(error: invalid type: string "p", expected struct Project)"},
  };
  for (const Row& r : rows) EXPECT_EQ(value<Project>(r.input), r.want) << r.input;
  // The elements may mix both forms, and one bad element fails the whole list. The second lacks
  // `root` and `name`, and the error names `root`, the earlier of the two.
  auto list = record::read_value<std::vector<Project>>(*json::parse(R"([["a","/a","A"],{"id":"b"}])"));
  EXPECT_EQ(list.error().display(), "missing field `root`");
}

}  // namespace
}  // namespace wire_test
}  // namespace pemu::proto
