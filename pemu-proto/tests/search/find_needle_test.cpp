/*
 * Pins down how FindNeedle turns a UTF-8 query into a search over UTF-32 text, and how chars_equal
 * compares two runs of characters. Position checks go through matches(), which builds a needle and
 * gathers its hits as pairs of a start and an end one past the last character.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "pemu/proto/search/search.hpp"

namespace pemu::proto {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

// A query that makes no needle gives the same empty list as one without hits. Positions count
// elements of the haystack, not bytes.
Ranges matches(std::string_view query, std::u32string_view haystack) {
    Ranges out;
    auto needle = FindNeedle::make(query);
    if (!needle) return out;
    needle->for_each_match(haystack, [&](std::size_t a, std::size_t b) { out.emplace_back(a, b); });
    return out;
}

TEST(FindNeedle, EmptyQueryHasNoNeedleAndABlankIsOne) {
    EXPECT_FALSE(FindNeedle::make(std::string_view("")).has_value());
    auto blank = FindNeedle::make(std::string_view(" "));
    ASSERT_TRUE(blank.has_value());
    EXPECT_EQ(blank->size(), 1u);
}

TEST(FindNeedle, SmartCase) {
    struct Case {
        const char* query;
        bool sensitive;
    };
    const Case cases[] = {
        {"abc", false},
        {"Abc", true},
        {"\xC3\x89t\xC3\xA9", true},       // capital E with acute
        {"\xC3\xA9t\xC3\xA9 42!", false},  // small e with acute, digits, punctuation
        {"\xC7\x85", false},               // title-case only (Dz with caron)
        {"\xCE\xA3", true},                // Greek capital sigma
        {"x", false},
    };
    for (const Case& c : cases) {
        auto n = FindNeedle::make(std::string_view(c.query));
        ASSERT_TRUE(n.has_value()) << c.query;
        EXPECT_EQ(n->case_sensitive(), c.sensitive) << c.query;
    }
}

TEST(FindNeedle, CaseRuleDecidesMatches) {
    EXPECT_EQ(matches("abc", U"xAbC aBc abc"), (Ranges{{1, 4}, {5, 8}, {9, 12}}));
    EXPECT_EQ(matches("Abc", U"xAbC aBc Abc"), (Ranges{{9, 12}}));
}

TEST(CharsEqual, FoldsByFullLowerCaseMapping) {
    struct Case {
        std::u32string a, b;
        bool sensitive;
        bool equal;
    };
    const Case cases[] = {
        {U"\u00E9", U"\u00C9", false, true},   // e acute against capital E acute
        {U"\u00E9", U"\u00C9", true, false},
        {U"k", U"\u212A", false, true},        // Kelvin sign lowers to "k"
        {U"K", U"\u212A", false, true},
        {U"i", U"\u0130", false, false},       // capital I with dot lowers to two characters
        {U"[", U"{", false, false},            // ASCII folds letters only
        {U"@", U"`", false, false},
        {U"", U"", false, true},
        {U"ab", U"AbZZ", false, true},         // only the shorter length counts
        {U"ab", U"Ab", true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(chars_equal(c.a, c.b, c.sensitive), c.equal)
            << static_cast<unsigned>(c.a.empty() ? 0 : c.a[0]) << " "
            << static_cast<unsigned>(c.b.empty() ? 0 : c.b[0]);
    }
}

// Lower-casing keeps sharp s as one character; full case folding would turn it into "ss" and make
// both searches hit.
TEST(FindNeedle, SharpSIsNeverTwoCharacters) {
    EXPECT_TRUE(matches("ss", U"stra\u00DFe").empty());
    EXPECT_TRUE(matches("\xC3\x9F", U"strasse").empty());
}

TEST(FindNeedle, MatchesDoNotOverlap) {
    EXPECT_EQ(matches("aa", U"aaaa"), (Ranges{{0, 2}, {2, 4}}));
    EXPECT_EQ(matches("aa", U"aaa"), (Ranges{{0, 2}}));
    // After the hit from 0 to 3 the search goes on at 3, where only "ba" is left, so the "aba"
    // starting at 2 is not reported.
    EXPECT_EQ(matches("aba", U"ababa"), (Ranges{{0, 3}}));
    EXPECT_TRUE(matches("abcdef", U"abc").empty());
    EXPECT_EQ(matches("abc", U"ABC"), (Ranges{{0, 3}}));
}

// 0xFF can't occur in UTF-8, so it is read as U+FFFD: "a" at 1 and the replacement character at 2
// give {1, 3}.
TEST(FindNeedle, IllFormedQueryBytesStandForReplacement) {
    EXPECT_EQ(matches("a\xFF", U"xa\uFFFD"), (Ranges{{1, 3}}));
}

}  // namespace
}  // namespace pemu::proto
