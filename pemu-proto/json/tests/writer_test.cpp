/*
 * Checks the ways of turning values into JSON text and holds them to each other. The compact
 * writer, the sink writers, the pretty writer and the byte counter take the same values or the
 * same sequence of begin, key, value and end calls, and must agree on escaping and on null for
 * non-finite numbers. Random values then go through text and back, compact and pretty, to show
 * that nothing is lost. The sorted Object underneath, which decides key order and which duplicate
 * stays, is tested at the end.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/json/number.hpp"
#include "pemu/json/writer.hpp"

namespace pemu::json {
namespace {

// The buffer is not cleared and no terminator is assumed: the length that format_f64 returns
// bounds the string.
std::string f64_text(double d) {
  char buf[number_buffer_size];
  return std::string(buf, format_f64(d, buf));
}

TEST(Numbers, WriterForm) {
  // Plain digits are used from 0.00001 up to 1e15 in these rows, and an exponent at 0.000001 and
  // from 1e16. Whole numbers keep ".0" so that they read back as doubles. Digits are the fewest
  // that give the same double back, which for 0.1 + 0.2 still takes seventeen.
  const std::pair<double, std::string_view> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {1500.0, "1500.0"},
      {1500.25, "1500.25"},
      {0.5, "0.5"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e16"},
      {1.5e16, "1.5e16"},
      {1e21, "1e21"},
      {1.5e-7, "1.5e-7"},
      {1734567890123.5, "1734567890123.5"},
      {0.1 + 0.2, "0.30000000000000004"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-2.5, "-2.5"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(f64_text(d), want) << d;
}

TEST(Numbers, PlainFormForMessages) {
  // This form spells out the zeros where the writer form would turn to an exponent.
  EXPECT_EQ(format_f64_plain(1e20), "100000000000000000000.0");
  EXPECT_EQ(format_f64_plain(1.5), "1.5");
  EXPECT_EQ(format_f64_plain(5.0), "5.0");
  EXPECT_EQ(format_f64_plain(1e-7), "0.0000001");
  EXPECT_EQ(format_f64_plain(-0.0), "-0.0");
  EXPECT_EQ(format_f64_plain(123.456), "123.456");
}

TEST(Writer, CompactForms) {
  Object o;
  o.insert_or_assign("b", Value(1));
  o.insert_or_assign("a", Value(Array{Value(0.5), Value(1500.0)}));
  EXPECT_EQ(to_text(Value(o)), R"({"a":[0.5,1500.0],"b":1})");
  EXPECT_EQ(to_text(Value(std::nan(""))), "null");
  EXPECT_EQ(to_text(Value(Array{Value(INFINITY), Value(-1)})), "[null,-1]");
  // Only quotes, backslashes and control characters below 0x20 are escaped. The slash, 0x7f and
  // valid UTF-8 pass through unchanged.
  EXPECT_EQ(to_text(Value("a\"b\\c\x01\x1f/\x7f\xc3\xa9\b\f\n\r\t")),
            "\"a\\\"b\\\\c\\u0001\\u001f/\x7f\xc3\xa9\\b\\f\\n\\r\\t\"");
  // A non-finite number written through any writer is null, in step with
  // the counter.
  std::string out;
  // The writer places the commas itself; the caller only issues the values between begin and end.
  StringWriter w(out);
  w.begin_array();
  w.f64(NAN);
  w.number(Number::from_f64(INFINITY));
  w.end_array();
  EXPECT_EQ(out, "[null,null]");
  // Repeats the very calls made above, so the count must be the 11 bytes of "[null,null]".
  CountWriter c;
  c.begin_array();
  c.f64(NAN);
  c.number(Number::from_f64(INFINITY));
  c.end_array();
  EXPECT_EQ(c.count(), out.size());
}

TEST(Writer, InvalidUtf8IsReplacedSoTheTextReadsBack) {
  // A string may hold any bytes (a path, say); what is written is always
  // valid JSON text, each stray byte becoming U+FFFD, counted alike.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"a\xff" "b", "\"a\xef\xbf\xbd" "b\""},
      {"\xc3", "\"\xef\xbf\xbd\""},
      {"\xc3\xa9\xed\xa0\x80!", "\"\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd!\""},
      {"\xf0\x9f\x98\x80\"\x01", "\"\xf0\x9f\x98\x80\\\"\\u0001\""},
  };
  // In the third row six bytes go in and fourteen come out: two for the valid character, nine for
  // three replacements, one for "!" and two quotes. The counter has to predict the growth. A lone
  // string has nothing to indent, so the pretty form is the same.
  for (const auto& [in, want] : cases) {
    const Value v{std::string(in)};
    const std::string text = to_text(v);
    EXPECT_EQ(text, want);
    EXPECT_EQ(text_size(v), text.size());
    EXPECT_TRUE(parse(text).has_value()) << text;
    std::string out;
    StringSink sink(out);
    SinkWriter w(sink);
    w.value(v);
    EXPECT_EQ(out, want);
    std::string pretty;
    StringSink psink(pretty);
    PrettyWriter pw(psink);
    pw.value(v);
    EXPECT_EQ(pretty, want);
  }
}

TEST(Writer, PrettyForm) {
  auto v = parse(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})");
  ASSERT_TRUE(v.has_value());
  // Nesting indents by two spaces, while empty lists and objects stay on one line.
  EXPECT_EQ(to_pretty(*v),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n  \"d\": \"x\"\n}");
  EXPECT_EQ(to_pretty(Value(Array{})), "[]");
  EXPECT_EQ(to_pretty(Value(3)), "3");
}

TEST(Writer, FileSinkWritesAndReportsErrors) {
  FILE* f = std::tmpfile();
  ASSERT_NE(f, nullptr);
  {
    FileSink sink(fileno(f));
    SinkWriter w(sink);
    w.value(*parse(R"({"k":[1,"two",null]})"));
    // Errors are reported by flush, where 0 means success, so it has to be called before the file
    // is read back.
    EXPECT_EQ(sink.flush(), 0);
  }
  // The sink wrote through the descriptor, whose offset the stream shares, so reading must first
  // return to the start.
  std::rewind(f);
  char buf[64] = {};
  const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  EXPECT_EQ(std::string(buf, n), R"({"k":[1,"two",null]})");

  // -1 is never an open descriptor, so the write cannot succeed. The failure shows up only in the
  // result of flush.
  FileSink bad(-1);
  bad.write("x");
  EXPECT_NE(bad.flush(), 0);
}

TEST(Writer, ValueWriterSortsAndKeepsLast) {
  // Builds a Value from writer calls instead of text. The second "z" replaces the first, and the
  // NaN is stored as null.
  ValueWriter w;
  w.begin_object();
  w.key("z");
  w.u64(1);
  w.key("a");
  w.begin_array();
  w.f64(NAN);
  w.end_array();
  w.key("z");
  w.i64(-2);
  w.end_object();
  EXPECT_EQ(to_text(w.take()), R"({"a":[null],"z":-2})");
}

// A generated corpus: the counter always equals the compact text's length,
// and text -> value -> text is stable.
Value random_value(std::mt19937_64& rng, int depth) {
  // Both bounds are included, and 5 and 6 are the containers. Beyond depth 4 only scalars can be
  // drawn, which ends the recursion.
  std::uniform_int_distribution<int> pick(0, depth > 4 ? 4 : 6);
  switch (pick(rng)) {
    case 0: return Value();
    case 1: return Value(static_cast<bool>(rng() & 1));
    case 2: {
      switch (rng() % 4) {
        case 0: return Value(static_cast<std::uint64_t>(rng()));
        // The shift leaves at most 2^62 - 1, so negating cannot overflow, and the extra -1 keeps
        // zero out. The result lies between -2^62 and -1, which reads back as the same signed
        // kind.
        case 1: return Value(-static_cast<std::int64_t>(rng() >> 2) - 1);
        case 2: {
          double d;
          // Any 64 random bits serve as a double, which reaches subnormals and extreme exponents
          // that ordinary arithmetic would rarely give.
          const std::uint64_t bits = rng();
          static_assert(sizeof d == sizeof bits);
          std::memcpy(&d, &bits, sizeof d);
          return Value(d);  // NaN and infinities become null
        }
        // Dividing by 64 is exact in binary. It gives modest fractions, and sometimes whole
        // doubles such as 1.0 that must not come back as integers.
        default: return Value(static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 64.0);
      }
    }
    case 3:
    case 4: {
      std::string s;
      const auto len = rng() % 12;
      for (std::uint64_t i = 0; i < len; ++i) {
        // Mixes control characters, including NUL, a two-byte character and characters that may
        // need escapes, so the written length often differs from the string's.
        const auto r = rng() % 10;
        if (r == 0) {
          s += static_cast<char>(rng() % 0x20);
        } else if (r == 1) {
          s += "\xc3\xa9";
        } else if (r == 2) {
          s += "\"\\/";
        } else {
          s += static_cast<char>('a' + rng() % 26);
        }
      }
      return Value(std::move(s));
    }
    case 5: {
      Array a;
      const auto n = rng() % 5;
      for (std::uint64_t i = 0; i < n; ++i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      const auto n = rng() % 5;
      for (std::uint64_t i = 0; i < n; ++i) {
        // Only twelve keys are possible, six letters with or without a newline. Repeats overwrite,
        // so the object may end up with fewer than n members, and the newline tests escaping in
        // keys.
        o.insert_or_assign(std::string(1, static_cast<char>('a' + rng() % 6)) + (rng() % 2 ? "\n" : ""),
                           random_value(rng, depth + 1));
      }
      return Value(std::move(o));
    }
  }
}

TEST(Writer, GeneratedCorpusAgrees) {
  // The seed is fixed, so a failure comes up again when the same build is rerun.
  std::mt19937_64 rng(20261216);
  for (int i = 0; i < 3000; ++i) {
    const Value v = random_value(rng, 0);
    const std::string text = to_text(v);
    ASSERT_EQ(text_size(v), text.size()) << text;
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << text << " " << back.error().display();
    ASSERT_EQ(to_text(*back), text);
    // Equality includes the number kind, so this catches a double that came back as an integer,
    // which comparing sizes would miss.
    ASSERT_EQ(*back, v) << text;
    auto pretty_back = parse(to_pretty(v));
    ASSERT_TRUE(pretty_back.has_value());
    ASSERT_EQ(*pretty_back, v);
  }
}

TEST(ObjectApi, SortedMapOperations) {
  // Three entries make two members: keys are sorted and the later "b" wins.
  Object o{{"b", Value(1)}, {"a", Value(2)}, {"b", Value(3)}};
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(o.begin()->first, "a");
  EXPECT_EQ(o.at("b"), Value(3));
  EXPECT_TRUE(o.emplace("c", Value(4)).second);
  // Unlike insert_or_assign, emplace leaves an existing member alone, so "c" stays 4 in the text
  // below.
  EXPECT_FALSE(o.emplace("c", Value(5)).second);
  o["0"] = Value("x");
  EXPECT_EQ(to_text(Value(o)), R"({"0":"x","a":2,"b":3,"c":4})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.contains("a"));
  EXPECT_EQ(o.find("zz"), nullptr);
}

}  // namespace
}  // namespace pemu::json
