// JSON values, inspect and notify.
#include <gtest/gtest.h>

#include "host.hpp"

namespace pemu::script {
namespace {

using test::Fixture;

// eval puts quotes around string results, so encoded JSON shows up quoted twice in the expected
// texts. A table with a sequence becomes an array and loses its named fields: {1, 2, x = 3} gives
// [1,2]. An empty table encodes as {}, yet a decoded [] remembers that it was an array.
TEST(Values, EncodeDecodeAndInspect) {
  Fixture f;
  struct Case {
    const char* code;
    const char* want;
  } cases[] = {
      {"pemu.json.encode({b = 1, a = 2.0, c = {1, 2, x = 3}})", R"("{\"a\":2,\"b\":1,\"c\":[1,2]}")"},
      {"pemu.json.encode({b = 1, a = {true, false}})", R"("{\"a\":[true,false],\"b\":1}")"},
      {"pemu.json.encode({})", R"("{}")"},
      {"pemu.json.encode(nil)", R"("null")"},
      {"pemu.json.encode(2.0)", R"("2")"},
      {"pemu.json.encode(2^60)", R"("1.152921504606847e18")"},
      {"pemu.json.encode(0/0)", R"("null")"},
      {"pemu.json.encode(pemu.json.decode('[]'))", R"("[]")"},
      {"next(pemu.json.decode('{\"a\":null}'))", "nil"},
      {"math.type(pemu.json.decode('18446744073709551615'))", R"("float")"},
      {"pemu.json.decode('9007199254740993')", "9007199254740993"},
      {"pemu.json.decode(' [1, null, 3] ')[3]", "3"},
      {"pemu.inspect('a\\tb')", R"("\"a\\tb\"")"},
      {"pemu.inspect('a\"b')", R"("\"a\\\"b\"")"},
      {"pemu.inspect('\\1\\0')", R"("\"\\u{1}\\0\"")"},
      {"pemu.inspect(1.5), pemu.inspect(2.0), pemu.inspect(1e21), pemu.inspect(-1/0), pemu.inspect(0/0)",
       "\"1.5\"\t\"2\"\t\"1000000000000000000000\"\t\"-inf\"\t\"NaN\""},
      {"pemu.inspect({1, 2})", R"("[\n  1,\n  2\n]")"},
      {"pemu.inspect({x = 2.0})", R"("{\n  \"x\": 2.0\n}")"},
      {"pemu.inspect({})", R"("{}")"},
      {"pemu.inspect({f = print})", R"("<table>")"},
      {"pemu.inspect(print), pemu.inspect(coroutine.create(print))", "\"<function>\"\t\"<thread>\""},
      {"pemu.version, pemu.context, pemu.session_id", "2\t\"test\"\tnil"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = f.runtime.eval(c.code);
    ASSERT_TRUE(r) << r.error();
    // Two number cases mark the edges of decoding. 18446744073709551615 is 2^64 - 1, too large for
    // Lua's signed 64-bit integers, so it becomes a float. 9007199254740993 is 2^53 + 1, which a
    // double can't hold, so getting it back unchanged shows that it stayed an integer.
    EXPECT_EQ(*r, c.want);
  }
}

// A table that contains itself and one nested 200 deep without a cycle fail with different
// messages. Cases that need several statements end in return, which eval accepts as well.
TEST(Values, ConversionErrors) {
  Fixture f;
  struct Case {
    const char* code;
    const char* error;
  } cases[] = {
      {"pemu.json.encode(print)", "unsupported value type `function`"},
      {"local t = {} t.t = t return pemu.json.encode(t)", "recursive table detected"},
      {"local t = {} for i = 1, 200 do t = {t} end return pemu.json.encode(t)", "recursion limit exceeded"},
      {"pemu.json.encode({[1.5] = 1})", "table key must be a string, not number"},
      {"pemu.json.decode('1 2')", "pemu.json.decode: "},
      {"pemu.json.decode('{')", "pemu.json.decode: "},
      {"pemu.notify('x', {level = 'Warning'})", "pemu.notify: level is info, success, warning or error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    auto r = f.runtime.eval(c.code);
    ASSERT_FALSE(r);
    // Only the start is compared, because the decode errors go on with details of the parse
    // failure.
    EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
  }
}

// Arguments given as JSON reach the script as ordinary tables in pemu.args, and the list still
// encodes as an array.
TEST(Values, NotifyAndArguments) {
  Options o;
  o.arguments = json::Object{{"name", "x"}, {"list", json::Array{1, 2}}};
  o.session_id = "s_1";
  Fixture f(o);
  ASSERT_TRUE(f.runtime.load_source("pemu.notify('Done') pemu.notify('Disk', {level = 'warn', detail = '90%'})", "n"));
  ASSERT_EQ(f.record->notes.size(), 2u);
  // Without options a note has level info and no detail.
  EXPECT_EQ(f.record->notes[0].message, "Done");
  EXPECT_EQ(f.record->notes[0].level, Level::info);
  EXPECT_FALSE(f.record->notes[0].detail);
  // The script's short form 'warn' is accepted as warning, while 'Warning' with a capital is an
  // error in the test above.
  EXPECT_EQ(f.record->notes[1].level, Level::warning);
  EXPECT_EQ(f.record->notes[1].detail, "90%");
  EXPECT_FALSE(f.record->notes[1].logged);
  EXPECT_EQ(*f.runtime.eval("pemu.args.name, pemu.json.encode(pemu.args.list), pemu.session_id"),
            "\"x\"\t\"[1,2]\"\t\"s_1\"");
}

// Whole doubles become integers, negative ones and those inside arrays too, while 1.5 stays as it
// is. 9007199254740992.0 is 2^53, the point from which doubles no longer tell all neighbouring
// integers apart, and it is expected back as a double.
TEST(Values, Normalize) {
  EXPECT_EQ(normalize(json::Value(3.0)), json::Value(3));
  EXPECT_EQ(normalize(json::Value(-3.0)), json::Value(-3));
  EXPECT_EQ(normalize(json::Value(9007199254740992.0)), json::Value(9007199254740992.0));
  EXPECT_EQ(normalize(json::Value(json::Array{1.0, 1.5})), json::Value(json::Array{1, 1.5}));
}

}  // namespace
}  // namespace pemu::script
