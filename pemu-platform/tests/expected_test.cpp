// The must-use result behaves as std::expected does: built from a value, an
// error or a plain std::expected, and chained through the monadic members
// with functions that return either form.

#include "pemu/platform/expected.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "pemu/platform/error.hpp"

namespace pemu::platform {
namespace {

// Supplies the failing link of the chains below, with a kind, invalid_data, that differs from the
// one check_even gives.
Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(ErrorKind::invalid_data, std::string("not a digit: ") + c);
    return c - '0';
}

// Takes an int but succeeds with no value, so that chains can change their value type to void.
Result<void> check_even(int n) {
    if (n % 2 != 0) return fail(ErrorKind::invalid_input, "odd");
    return {};
}

// Returns the standard type on purpose, for the mixed comparisons, conversions and chains.
std::expected<int, Error> plain_double(int n) { return n * 2; }

TEST(Expected, BuildsFromValuesErrorsAndPlainResults) {
    EXPECT_EQ(*parse_digit('7'), 7);
    // A result compares directly with a bare value and is equal only if it holds that value; a
    // failed one equals no value, not even 0.
    EXPECT_EQ(parse_digit('7'), 7);
    EXPECT_EQ(Result<std::string>(std::string("ab")), "ab");
    EXPECT_NE(parse_digit('7'), parse_digit('8'));
    // Two errors made separately are equal when their contents agree.
    EXPECT_EQ(parse_digit('x'), parse_digit('x'));
    EXPECT_NE(parse_digit('x'), 0);
    EXPECT_EQ(check_even(3), fail(ErrorKind::invalid_input, "odd"));
    EXPECT_NE(check_even(2), fail(ErrorKind::invalid_input, "odd"));
    EXPECT_EQ(parse_digit('8'), plain_double(4));
    EXPECT_TRUE(check_even(2) == Result<void>());
    EXPECT_EQ(parse_digit('x').error().message, "not a digit: x");
    EXPECT_TRUE(check_even(4).has_value());
    EXPECT_EQ(check_even(3).error().kind, ErrorKind::invalid_input);

    // The conversion works in both directions, here from the standard type and two lines down back
    // to it.
    Result<int> widened = plain_double(4);
    EXPECT_EQ(*widened, 8);
    const std::expected<int, Error> narrowed = parse_digit('x');
    EXPECT_EQ(narrowed.error().kind, ErrorKind::invalid_data);
    // plain_double(1) holds 2, which the function ignores; the chain yields its 3.
    EXPECT_EQ(parse_digit('3'), Result<int>(plain_double(1)).and_then([](int) { return parse_digit('3'); }));
}

TEST(Expected, MonadicMembersTakeEitherFormAndStayMustUse) {
    // 4 becomes 8 and then 16. The chain keeps the must-use type although plain_double returns the
    // standard one.
    auto chained = parse_digit('4').and_then(plain_double).and_then(plain_double);
    static_assert(std::is_same_v<decltype(chained), Result<int>>);
    EXPECT_EQ(*chained, 16);

    // A function giving the must-use form is accepted where the standard
    // members would refuse it.
    auto stopped = parse_digit('3').and_then(check_even);
    static_assert(std::is_same_v<decltype(stopped), Result<void>>);
    EXPECT_EQ(stopped.error().message, "odd");
    // The kind is that of parse_digit, so the first error passes through and check_even is not
    // called.
    EXPECT_EQ(parse_digit('x').and_then(check_even).error().kind, ErrorKind::invalid_data);

    // or_else is the mirror image: it runs on an error and may turn it into a value.
    auto recovered = parse_digit('x').or_else([](const Error&) -> Result<int> { return 0; });
    static_assert(std::is_same_v<decltype(recovered), Result<int>>);
    EXPECT_EQ(*recovered, 0);
    // A result with a value skips the function, so the 5 stays. The error may be taken by value as
    // well as by reference.
    EXPECT_EQ(*parse_digit('5').or_else([](Error) -> Result<int> { return 0; }), 5);

    // transform wraps the plain return value itself, where and_then needs a function that returns
    // a result.
    auto text = parse_digit('9').transform([](int n) { return std::to_string(n); });
    static_assert(std::is_same_v<decltype(text), Result<std::string>>);
    EXPECT_EQ(*text, "9");
    // Changing the error type leaves Result, whose error is fixed, for the general Expected.
    auto kind = parse_digit('x').transform_error([](const Error& e) { return e.kind; });
    static_assert(std::is_same_v<decltype(kind), Expected<int, ErrorKind>>);
    EXPECT_EQ(kind.error(), ErrorKind::invalid_data);

    // After a void result there is nothing to pass on, so the function takes no arguments.
    Result<void> done = check_even(2).and_then([]() -> Result<void> { return {}; });
    EXPECT_TRUE(done.has_value());
    // The chain starts from a temporary and the function takes its string by value; the value type
    // turns from string to size.
    auto moved = Result<std::string>(std::string("abc")).and_then(
        [](std::string s) -> Result<std::size_t> { return s.size(); });
    EXPECT_EQ(*moved, 3U);
}

}  // namespace
}  // namespace pemu::platform
