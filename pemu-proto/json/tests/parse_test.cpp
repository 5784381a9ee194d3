/*
 * Checks the JSON reader from three entry points: parse, which builds a sorted Value,
 * parse_content, which keeps members as they came, and TextReader::skip_value, which walks past a
 * value. Tables pair an input with the exact text or error message expected, so wording, line and
 * column are all part of what is held fixed. Successful values are mostly compared after printing
 * with to_text, which ties these tests to the writer's number and escape forms as well. The
 * nesting tests set parse, which has a depth limit, against skipping, which accepts far deeper
 * text.
 */
#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/json/reader.hpp"

namespace pemu::json {
namespace {

// Folds success and failure into one string, so a single table can hold both. A value is printed
// again in compact form, which is why an expected text may differ from its input in key order,
// spacing or number form.
std::string outcome(std::string_view text) {
  auto v = parse(text);
  if (!v) return "error: " + v.error().display();
  return to_text(*v);
}

struct Case {
  std::string_view input;
  std::string_view want;
};

TEST(Parse, AcceptedDocuments) {
  // The integer rows sit on the edges of 64 bits: 18446744073709551615 is the largest unsigned
  // value and stays exact, while one more becomes a double and prints as 1.8446744073709552e19.
  // The same happens one below -9223372036854775808. Small numbers change form between 0.00001,
  // printed plainly, and 0.000001, printed as 1e-6. Of two equal keys the later wins.
  const Case cases[] = {
      {R"({"b":1,"a":[0.5,1500.0]})", R"({"a":[0.5,1500.0],"b":1})"},
      {" \t\r\n[1, 2 ,3]\n ", "[1,2,3]"},
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "1.8446744073709552e19"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9.223372036854776e18"},
      {"1.0", "1.0"},
      {"-0", "-0.0"},
      {"1e3", "1000.0"},
      {"1E+2", "100.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1e21", "1e21"},
      {"1.5e-7", "1.5e-7"},
      {"1e-400", "0.0"},
      {"123456789012345680000", "1.2345678901234568e20"},
      {R"({"a":1,"a":2})", R"({"a":2})"},
      {R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")", "\"\xc3\xa9\xf0\x9f\x98\x80/\\b\\f\\n\\r\\t\\\"\\\\\""},
      {"\"\x01\x7f\"", "error: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
      {"[\"\\u001f\"]", "[\"\\u001f\"]"},
      {R"({"z":{},"y":[],"x":null,"w":true,"v":false})", R"({"v":false,"w":true,"x":null,"y":[],"z":{}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.input), c.want) << c.input;
}

TEST(Parse, GrammarErrorsWithPositions) {
  const Case cases[] = {
      {R"({"a":[1,2)", "EOF while parsing a list at line 1 column 9"},
      {"[1] x", "trailing characters at line 1 column 5"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n ", "EOF while parsing a value at line 2 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"[1,\n  x]", "expected value at line 2 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      // A bad hex escape is located at its first byte that is no hex digit.
      {R"("\u12zz")", "invalid escape at line 1 column 6"},
      {R"("\u0t0e9")", "invalid escape at line 1 column 5"},
      {R"("\ud800\uzz00")", "invalid escape at line 1 column 10"},
      {R"({"\u00g0":1})", "invalid escape at line 1 column 7"},
      {R"("\udc00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\ud800x")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\ud800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      // An exponent past 2147483647 is located at the digit that takes it
      // there, not at the number's end.
      {"-92E23372036854775808", "number out of range at line 1 column 14"},
      {"1e99999999999", "number out of range at line 1 column 12"},
      {"[0.5E+2147483648]", "number out of range at line 1 column 16"},
      {"1e2147483647", "number out of range at line 1 column 12"},
      {"[1]]", "trailing characters at line 1 column 4"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.input);
    // Stops the test here if the text was accepted, since the next line reads the error.
    ASSERT_FALSE(v.has_value()) << c.input;
    EXPECT_EQ(v.error().display(), c.want) << c.input;
  }
}

TEST(Parse, ErrorClasses) {
  // Input that merely stops is eof, while a wrong byte is syntax, and so is extra text after a
  // complete value. A caller can use this to tell unfinished input from bad input.
  EXPECT_EQ(parse("[1").error().error_class, ErrorClass::eof);
  EXPECT_EQ(parse("[1}").error().error_class, ErrorClass::syntax);
  EXPECT_EQ(parse("[1] 2").error().error_class, ErrorClass::syntax);
  EXPECT_EQ(parse("[1] 2").error().line(), 1u);
  EXPECT_EQ(parse("[1] 2").error().column(), 5u);
}

TEST(Parse, NumberKinds) {
  // Dereferences the result unchecked, so it may only be given texts that parse as numbers.
  auto kind = [](std::string_view t) { return parse(t)->as_number().kind(); };
  EXPECT_EQ(kind("18446744073709551615"), Number::Kind::u64);
  EXPECT_EQ(parse("18446744073709551615")->as_number().u64(), 18446744073709551615ULL);
  EXPECT_EQ(kind("18446744073709551616"), Number::Kind::f64);
  EXPECT_EQ(kind("1.0"), Number::Kind::f64);
  // An integer cannot hold a negative zero, so "-0" becomes a double to keep its sign. Other
  // integers in range are u64 from zero up and i64 below zero.
  EXPECT_EQ(kind("-0"), Number::Kind::f64);
  EXPECT_EQ(kind("-1"), Number::Kind::i64);
  EXPECT_EQ(kind("0"), Number::Kind::u64);
  // Equality looks at the kind of number and not only its size, so an integer 1 and a double 1.0
  // differ.
  EXPECT_NE(*parse("1"), *parse("1.0"));
  EXPECT_EQ(*parse("1"), Value(1));
  // The C++ type a value was built from does not matter: a signed 5 equals an unsigned 5.
  EXPECT_EQ(Value(std::int64_t{5}), Value(std::uint64_t{5}));
  // An exponent past any count on a zero, or a shrinking one, reads as zero.
  for (std::string_view zero : {"0e99999999999", "0.000E+21474836480", "1e-99999999999",
                                "-5.5E-23372036854775808"}) {
    auto v = parse(zero);
    ASSERT_TRUE(v.has_value()) << zero << ": " << v.error().display();
    // Negative zero compares equal to 0.0, so the last row passes whichever sign the result
    // carries.
    EXPECT_EQ(v->as_number().f64(), 0.0) << zero;
  }
}

TEST(Parse, DepthLimit) {
  // 127 open levels are the most that parse accepts. The 128th bracket is refused where it stands,
  // hence column 128 below.
  const std::string ok = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse(ok).has_value());
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  EXPECT_EQ(parse(deep).error().display(), "recursion limit exceeded at line 1 column 128");
  // Objects count towards the same limit as lists. The text breaks off after the 128th colon, yet
  // the error is the limit and not EOF, so depth is checked on opening a level.
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += "{\"a\":";
  EXPECT_EQ(parse(objects).error().message, "recursion limit exceeded");
  // Hostile nesting far beyond the limit fails fast, without deep recursion.
  EXPECT_EQ(parse(std::string(1 << 20, '[')).error().message, "recursion limit exceeded");
}

TEST(Parse, SkippedValuesAreIterativeAndChecked) {
  // 500 levels are well past what parse allows, but skipping has no such limit. The index must
  // then stand at the end of the text, which shows that the whole value was consumed.
  const std::string deep = std::string(500, '[') + "1" + std::string(500, ']');
  TextReader r(deep);
  Error err;
  EXPECT_TRUE(r.skip_value(err));
  EXPECT_EQ(r.index(), deep.size());

  const std::string huge = std::string(1 << 20, '[') + std::string(1 << 20, ']');
  TextReader h(huge);
  EXPECT_TRUE(h.skip_value(err));

  // Skipping builds no value but still checks grammar, and gives the same message and position as
  // parse for the same mistake. The last row is a row of the parse table moved one column on by
  // its bracket.
  const Case bad[] = {
      {"[[1]", "EOF while parsing a list at line 1 column 4"},
      {R"({"a":[1,{"b":}]})", "expected value at line 1 column 14"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 2})", "expected `,` or `}` at line 1 column 8"},
      {"{3:1}", "key must be a string at line 1 column 2"},
      {"\"ab", "EOF while parsing a string at line 1 column 3"},
      {"[tx]", "expected ident at line 1 column 3"},
      {R"(["\u0t0e9"])", "invalid escape at line 1 column 6"},
  };
  for (const auto& c : bad) {
    TextReader b(c.input);
    Error e;
    ASSERT_FALSE(b.skip_value(e)) << c.input;
    EXPECT_EQ(e.display(), c.want) << c.input;
  }
}

TEST(Parse, ContentKeepsOrderAndRepeats) {
  auto c = parse_content(R"({"b":1,"a":2,"b":3.0})");
  ASSERT_TRUE(c.has_value());
  const auto* map = c->if_map();
  // The entries are read through this pointer below, so a null must end the test.
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(map->size(), 3u);
  EXPECT_EQ((*map)[0].first, "b");
  EXPECT_EQ((*map)[2].second, Content(Number::from_f64(3.0)));
  // Turning content into a value is where order and repeats are lost: keys are sorted and the
  // later "b" replaces the first, leaving 3.0.
  EXPECT_EQ(to_text(c->to_value()), R"({"a":2,"b":3.0})");
  EXPECT_EQ(Content::from_value(*parse("[null,true]")), *parse_content("[null,true]"));
}

TEST(Parse, Describe) {
  EXPECT_EQ(parse("null")->describe(), "null");
  EXPECT_EQ(parse("true")->describe(), "boolean `true`");
  EXPECT_EQ(parse("-5")->describe(), "integer `-5`");
  // Descriptions write doubles without an exponent, unlike to_text, which gives 1e20 here. Only
  // the shortest digits are kept and the rest filled with zeros, so 18446744073709551616 shows as
  // 18446744073709552000.0.
  EXPECT_EQ(parse("1e20")->describe(), "floating point `100000000000000000000.0`");
  EXPECT_EQ(parse("1.5")->describe(), "floating point `1.5`");
  EXPECT_EQ(parse("18446744073709551616")->describe(), "floating point `18446744073709552000.0`");
  EXPECT_EQ(parse("1e-7")->describe(), "floating point `0.0000001`");
  EXPECT_EQ(parse("-0")->describe(), "floating point `-0.0`");
  EXPECT_EQ(parse(R"("a\"b\\c\n\u0001\u001b")")->describe(), R"(string "a\"b\\c\n\u{1}\u{1b}")");
  EXPECT_EQ(parse("[]")->describe(), "sequence");
  EXPECT_EQ(parse("{}")->describe(), "map");
}

}  // namespace
}  // namespace pemu::json
