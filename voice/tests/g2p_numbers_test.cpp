// Number words, the number test, and how number tokens are read.

#include <gtest/gtest.h>

#include "g2p_test_support.hpp"
#include "pemu/voice/g2p/numbers.hpp"

namespace pemu::voice::g2p {
namespace {

// The space goes in front of each word but the first, so an empty list gives an empty string and
// no stray space hides a difference.
std::string joined(const numbers::Words& words) {
    std::string out;
    for (const auto& w : words) out += (out.empty() ? "" : " ") + w;
    return out;
}

TEST(G2PNumbers, WordListsForCardinalsOrdinalsYearsAndDecimals) {
    using numbers::cardinal, numbers::ordinal, numbers::year;
    // Cardinals are written without "and": 105 is "one hundred five". Groups of three digits that
    // are zero leave no word, so 2,000,003,000 goes from billion straight to thousand.
    const std::pair<std::uint64_t, const char*> cardinals[] = {
        {0, "zero"},
        {19, "nineteen"},
        {40, "forty"},
        {42, "forty two"},
        {100, "one hundred"},
        {105, "one hundred five"},
        {999, "nine hundred ninety nine"},
        {1234, "one thousand two hundred thirty four"},
        {1'000'000, "one million"},
        {2'000'003'000, "two billion three thousand"},
    };
    for (const auto& [n, words] : cardinals) EXPECT_EQ(joined(cardinal(n)), words) << n;
    // The largest 64-bit value, a little over 18 quintillion, must get through without overflowing
    // or running out of scale words.
    EXPECT_TRUE(joined(cardinal(UINT64_MAX)).starts_with("eighteen quintillion"))
        << joined(cardinal(UINT64_MAX));

    // Only the last word takes the ordinal form: 112 is the cardinal "one hundred twelve" with its
    // end changed to "twelfth".
    const std::pair<std::uint64_t, const char*> ordinals[] = {
        {1, "first"},
        {2, "second"},
        {3, "third"},
        {4, "fourth"},
        {12, "twelfth"},
        {20, "twentieth"},
        {21, "twenty first"},
        {112, "one hundred twelfth"},
        {1000, "one thousandth"},
        {0, "zeroth"},
    };
    for (const auto& [n, words] : ordinals) EXPECT_EQ(joined(ordinal(n)), words) << n;

    // A year is split before its last two digits: 1984 gives 19 and 84, and 123 gives 1 and 23. A
    // zero in the tens is said as "oh", and 00 as "hundred". 1000 and 2000 to 2005 are read as
    // cardinals instead, while 2010 is split again.
    const std::pair<std::int64_t, const char*> years[] = {
        {1984, "nineteen eighty four"}, {1900, "nineteen hundred"},  {1905, "nineteen oh five"},
        {2000, "two thousand"},         {2005, "two thousand five"}, {2010, "twenty ten"},
        {1000, "one thousand"},         {42, "forty two"},           {123, "one twenty three"},
    };
    for (const auto& [n, words] : years) EXPECT_EQ(joined(year(n)), words) << n;

    // Digits after the point are read one at a time. Final zeros are dropped, so 3.50 ends in
    // "five", and an empty fraction is read as "zero". With nothing before the point the zeros
    // stay, as in ".50".
    const std::pair<const char*, const char*> decimals[] = {
        {"3.14", "three point one four"}, {"3.50", "three point five"},
        {"3.", "three point zero"},       {"0.5", "zero point five"},
        {".50", "point five zero"},       {"10.05", "ten point zero five"},
    };
    for (const auto& [s, words] : decimals) EXPECT_EQ(joined(numbers::decimal(s)), words) << s;
}

TEST(G2PNumbers, TheNumberAndAmountTests) {
    // The columns are the word, whether it is the head of its token, and whether it is a number. A
    // minus sign is accepted only at the head, since elsewhere it could be a hyphen. One ending
    // such as "s", "st" or "'d" may follow the digits, but "3rds" carries more than one and fails.
    const std::tuple<const char*, bool, bool> cases[] = {
        {"1,234.5", true, true},  {"1990s", true, true}, {"21st", true, true},
        {"5'd", true, true},      {"-3", true, true},    {"-3", false, false},
        {"3-4", true, false},     {"3x", true, false},   {"+3", true, false},
        {"abc", true, false},     {"3rd", true, true},   {"3rds", true, false},
        {"1,234.56", true, true}, {"", true, false},
    };
    for (const auto& [word, head, number] : cases) {
        EXPECT_EQ(numbers::is_number(word, head), number) << word << (head ? " head" : "");
    }
    // An amount may have a bare point or up to two digits after it. "5.505" has three digits and
    // "1.2.3" has two points, so neither is read as money.
    for (const char* amount : {"5", "5.5", "5.50", "5."})
        EXPECT_TRUE(numbers::is_currency(amount)) << amount;
    for (const char* other : {"5.505", "1.2.3"}) EXPECT_FALSE(numbers::is_currency(other)) << other;
    // The text is 2 to the power 64, one more than the type can hold. The result is the same 0
    // that "12a" gives, so a caller cannot tell a failure from a real zero.
    EXPECT_EQ(numbers::value("18446744073709551616"), 0u);  // too large: read as 0
    EXPECT_EQ(numbers::value("12a"), 0u);
}

// Each number word reads as itself, so a reading shows the words chosen;
// "point" and the letter O are looked up with stress -2 (marks removed).
const std::string number_words =
    R"({"zero":"zero","one":"one","two":"two","three":"three","four":"four","five":"five",)"
    R"("six":"six","seven":"seven","eight":"eight","nine":"nine","ten":"ten","twelve":"twelve",)"
    R"("nineteen":"nineteen","twenty":"twenty","thirty":"thirty","forty":"forty","fifty":"fifty",)"
    R"("ninety":"ninety","eighty":"eighty","hundred":"hundred","thousand":"thousand","million":"million",)"
    R"("first":"first","second":"second","third":"third","twelfth":"twelfth","twentieth":"twentieth",)"
    R"("hundredth":"hundredth","thousandth":"thousandth","oh":"oh","point":"pˈYnt","O":"ˈO","minus":"minus",)"
    R"("and":"and","dollar":"dollar","cent":"sent","pound":"pound","pence":"pence","euro":"euro"})";

// Checks the order in which get_number tries its rules, with the chosen words visible in each
// reading.
TEST(G2PNumbers, TokensReadAsWholeNumbersYearsOrdinalsDecimalsAndMoney) {
    const auto engine = testing::engine(number_words);
    struct Case {
        const char* word;
        const char* currency;
        bool head;
        const char* reading;
    };
    // A currency or a minus sign turns off the year rule, so 1984 becomes a plain cardinal in both
    // cases. Away from the head, 305, 350 and 300 are read "three O five", "three fifty" and
    // "three hundred", while longer numbers and those with a leading zero go digit by digit. In
    // money a part that is zero is left out: 0.99 has no dollars and 2.00 no cents. Word endings
    // follow the sound of the last word, so "five" takes d and "sent" takes s.
    const Case cases[] = {
        {"7", nullptr, true, "seven"},
        {"1000000", nullptr, true, "one million"},
        {"1,234", nullptr, true, "one thousand two hundred thirty four"},
        {"1984", nullptr, true, "nineteen eighty four"},
        {"1905", nullptr, true, "nineteen oh five"},
        {"0042", nullptr, true, "forty two"},
        {"1984", "$", true, "one thousand nine hundred eighty four dollarz"},
        {"1st", nullptr, true, "first"},
        {"1th", nullptr, true, "first"},  // the suffix only selects the ordinal
        {"12th", nullptr, true, "twelfth"},
        {"100th", nullptr, true, "one hundredth"},
        {"-5", nullptr, true, "minus five"},
        {"-1984", nullptr, true, "minus one thousand nine hundred eighty four"},
        {"3.14", nullptr, true, "three pYnt one four"},
        {".5", nullptr, true, "pYnt five"},
        {"007", nullptr, false, "zero zero seven"},
        {"305", nullptr, false, "three O five"},
        {"350", nullptr, false, "three fifty"},
        {"300", nullptr, false, "three hundred"},
        {"12345", nullptr, false, "one two three four five"},
        {"1234", nullptr, false, "twelve thirty four"},  // four digits: the year rule comes first
        {"42", nullptr, false, "forty two"},
        {"1.2.3", nullptr, true, "one two three"},
        {"1.2.3", nullptr, false, "one two three"},
        {"127.0.0.1", nullptr, true, "one two seven zero zero one"},
        {"2.10.05", nullptr, true, "two ten zero five"},
        {"1.100", nullptr, false, "one one hundred"},
        {"5", "$", true, "five dollarz"},
        {"1.50", "$", true, "one dollar and fifty sents"},
        {"0.99", "$", true, "ninety nine sents"},
        {"2.00", "$", true, "two dollarz"},
        {"1.5", "$", true, "one dollar and five sents"},
        {"0.01", "\u00A3", true, "one pence"},
        {"3.50", "\u00A3", true, "three poundz and fifty pence"},
        {"1,000", "\u20AC", true, "one thousand euroz"},
        {"1.234", "$", true, "one pYnt two three four"},  // not an amount
        {"1,000th", nullptr, true, "one thousandth"},
        {"1990s", nullptr, true, "nineteen ninetyz"},
        {"1990's", nullptr, true, "nineteen ninetyz"},
        {"5ed", nullptr, true, "fived"},
        {"80ing", nullptr, true, "eightyɪŋ"},
    };
    for (const auto& c : cases) {
        // A null pointer must become nullopt before any string is made, because building a
        // std::string from null is undefined. Nullopt stands for a number without a currency sign.
        const auto currency = c.currency ? std::optional<std::string>(c.currency) : std::nullopt;
        // The expected text is made a string so that an absent reading counts as a mismatch, and
        // the symbol and head flag are printed because several rows share the same word.
        EXPECT_EQ(engine.get_number(c.word, currency, c.head), std::string(c.reading))
            << c.word << (c.currency ? c.currency : "") << (c.head ? "" : " (not head)");
    }
}

// One missing word voids the reading, so the caller never receives part of a number as if it were
// the whole.
TEST(G2PNumbers, AWordTheLexiconsLackLeavesTheWholeNumberUnread) {
    const auto engine = testing::engine(number_words);
    // "one" is in the lexicon, yet it must not be returned alone for a number a billion times
    // larger.
    EXPECT_EQ(engine.get_number("1000000000", std::nullopt, true), std::nullopt);  // no "billion"
    // The same holds when the missing word is the only one.
    EXPECT_EQ(engine.get_number("60", std::nullopt, true), std::nullopt);          // no "sixty"
}

}  // namespace
}  // namespace pemu::voice::g2p
