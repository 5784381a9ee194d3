/*
 * Pins the exact text that telemetry values turn into, from identifiers and path hashes to I/O
 * errors and nested JSON. Expected strings are written out literally, so a change in escaping,
 * field order or number formatting fails here. The identifier and hash tests compare the returned
 * string directly, while the error and value tests go through to_json. The tests share no state
 * and can run in any order.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <limits>

#include "pemu/telemetry/value.hpp"

namespace pemu::telemetry {
namespace {

TEST(ValueId, AcceptsOnlyShortAsciiIdentifiers) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string letters96(96, 'a');
    // The limit sits between 96 and 97 characters, and one bad byte rejects the whole string
    // instead of being dropped. The explicit length 3 keeps the NUL inside the last input, since a
    // plain literal would stop at "a".
    const Case cases[] = {
        {"", "!invalid"},
        {std::string(97, 'a'), "!invalid"},
        {letters96, letters96},
        {"A-z0.9:_+", "A-z0.9:_+"},
        {"session id", "!invalid"},
        {"caf\xc3\xa9", "!invalid"},
        {"a/b", "!invalid"},
        {std::string("a\0b", 3), "!invalid"},
    };
    for (const auto& c : cases) EXPECT_EQ(value::id(c.input), c.expected) << c.input;
}

TEST(ValuePathHash, IsTheFirstSixDigestBytesAfterP) {
    // SHA-256 of "" starts e3b0c44298fc, of "abc" ba7816bf8f01.
    EXPECT_EQ(value::path_hash(""), "pe3b0c44298fc");
    EXPECT_EQ(value::path_hash("abc"), "pba7816bf8f01");
    const auto hash = value::path_hash("/Users/someone/project");
    // One p plus six bytes at two hex digits each gives 1 + 12 = 13 characters.
    EXPECT_EQ(hash.size(), 13u);
    EXPECT_EQ(hash, value::path_hash("/Users/someone/project"));
    EXPECT_NE(hash, value::path_hash("/Users/someone/project2"));
}

TEST(ValueIoError, SystemErrorsCarryTheirNumberOwnErrorsDoNot) {
    EXPECT_EQ(to_json(value::io_error(platform::Error::from_errno(ENOENT))),
              R"({"kind":"NotFound","errno":2})");
    EXPECT_EQ(to_json(value::io_error(platform::Error::from_errno(EACCES))),
              R"({"kind":"PermissionDenied","errno":13})");
    EXPECT_EQ(to_json(value::io_error(platform::Error::from_errno(EIO))),
              R"({"kind":"InputOutputError","errno":5})");
    // EDOM falls back to Uncategorized, yet its number is still reported.
    EXPECT_EQ(to_json(value::io_error(platform::Error::from_errno(EDOM))),
              R"({"kind":"Uncategorized","errno":33})");
    // An error made without an errno leaves the field out instead of writing 0.
    EXPECT_EQ(to_json(value::io_error(platform::Error::make(platform::ErrorKind::invalid_data,
                                                            "bad bytes"))),
              R"({"kind":"InvalidData"})");
}

TEST(ValueJson, EveryKindHasItsCompactForm) {
    struct Case {
        Value value;
        std::string expected;
    };
    // JSON has no NaN or infinity, so these must come out as null.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {Value::null(), "null"},
        {Value::boolean(true), "true"},
        {Value::boolean(false), "false"},
        {Value::i64(-42), "-42"},
        {Value::i64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
        {Value::u64(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
        {Value::f64(nan), "null"},
        {Value::f64(inf), "null"},
        {Value::f64(-inf), "null"},
        {Value::f64(1.5), "1.5"},
        {Value::f64(0.1), "0.1"},
        {Value::static_text("a\"b\\c\n"), R"("a\"b\\c\n")"},
        {Value::text("\x01 tab\t"), R"("\u0001 tab\t")"},
        {Value::list({Value::u64(1), Value::text("a")}), R"([1,"a"])"},
        {Value::list({}), "[]"},
        {Value::fields({}), "{}"},
        {Value::fields({{"b", Value::u64(1)}, {"a", Value::list({Value::null()})}}),
         R"({"b":1,"a":[null]})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.value), c.expected);
}

TEST(ValueJson, FieldsKeepTheirOrderAndDuplicates) {
    Fields fields{{"zeta", Value::u64(1)}, {"alpha", Value::u64(2)}};
    fields.add("zeta", Value::u64(3));
    fields.add("nested", Value::fields({{"k", Value::static_text("v")}}));
    EXPECT_EQ(to_json(fields), R"({"zeta":1,"alpha":2,"zeta":3,"nested":{"k":"v"}})");
    EXPECT_EQ(to_json(Fields{}), "{}");
    // The ASSERT stops the test before the next line could dereference null. With zeta added as 1
    // and later as 3, find returns the first.
    ASSERT_NE(fields.find("zeta"), nullptr);
    EXPECT_EQ(*fields.find("zeta"), Value::u64(1));
}

TEST(ValueJson, FloatsReadBackToTheSameValue) {
    // The list includes the smallest subnormal and the largest finite double, where too few digits
    // would lose the value.
    for (double d : {1e21, 1.5e-7, 123456.789, -0.0, 5e-324, 1.7976931348623157e308}) {
        const std::string text = to_json(Value::f64(d));
        EXPECT_EQ(std::strtod(text.c_str(), nullptr), d) << text;
    }
}

}  // namespace
}  // namespace pemu::telemetry
