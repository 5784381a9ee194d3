// Character properties, the fast-path tables and cluster widths, and that
// the checked-in table is what the generator makes of the Unicode data.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>

#include <pemu/test/temp_dir.hpp>

#include "pemu/term/grid/unicode.hpp"
#include "pemu/test/paths.hpp"

namespace pemu::term {
namespace width_tables_test {
namespace {

// Pins width lookup at three levels: the packed property of a code point, the direct table reached
// through tables(), and the width of whole strings. Two parameterized suites take their cases from
// the structs below, while the plain tests sweep whole ranges for counts and invariants that a few
// examples would miss. The last test runs the Python generator into a scratch folder and compares
// the result with the checked-in source, so a stale or hand-edited table fails there. The tests
// share no mutable state and can run in any order.
struct PropertyCase {
    char32_t cp;
    unsigned width_class;
    std::uint8_t cls;
    bool emoji;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// PropertyCase; without it a failing case is shown as raw bytes.
void PrintTo(const PropertyCase& c, std::ostream* os) {
    *os << "U+" << std::hex << static_cast<std::uint32_t>(c.cp);
}

class Properties : public ::testing::TestWithParam<PropertyCase> {};

TEST_P(Properties, MatchTheDerivation) {
    const PropertyCase& c = GetParam();
    const std::uint8_t p = property(c.cp);
    // The raw class is not always a column count: U+00A9 has class 3 here, yet GraphemeWidth
    // expects 1 column for it alone.
    EXPECT_EQ(raw_width_class(p), c.width_class) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(break_class(p), c.cls) << std::hex << static_cast<std::uint32_t>(c.cp);
    EXPECT_EQ(is_emoji(p), c.emoji) << std::hex << static_cast<std::uint32_t>(c.cp);
}

INSTANTIATE_TEST_SUITE_P(
    Examples, Properties,
    ::testing::Values(
        PropertyCase{0x61, 1, kOther, false}, PropertyCase{0x3000, 2, kOther, false},
        PropertyCase{0x4E00, 2, kOther, false}, PropertyCase{0xA9, 3, kPictographic, false},
        PropertyCase{0xAE, 3, kPictographic, false}, PropertyCase{0x2640, 3, kPictographic, true},
        PropertyCase{0x301, 0, kExtend, false}, PropertyCase{0x200B, 0, kOther, false},
        PropertyCase{0xAD, 0, kOther, false}, PropertyCase{0x1160, 0, kHangulV, false},
        PropertyCase{0x1F600, 2, kPictographic, true},
        PropertyCase{0x1F3FB, 2, kEmojiModifier, true},
        PropertyCase{0x1F1E6, 1, kRegionalIndicator, true},
        PropertyCase{0x2764, 1, kPictographic, true}, PropertyCase{0x203C, 1, kPictographic, true},
        PropertyCase{0x1F004, 2, kPictographic, true},
        PropertyCase{0x1F44B, 2, kModifierBase, true}, PropertyCase{0x200D, 0, kZwj, false},
        PropertyCase{0x200C, 0, kZwnj, false}, PropertyCase{0xFE0F, 0, kExtend, false},
        PropertyCase{0x20E3, 0, kExtend, false}, PropertyCase{0x094D, 0, kIndicLinker, false},
        PropertyCase{0x0915, 1, kIndicConsonant, false}, PropertyCase{0x23, 1, kOther, false},
        PropertyCase{0x30, 1, kOther, false}, PropertyCase{0xE000, 3, kOther, false},
        PropertyCase{0x1100, 2, kHangulL, false}, PropertyCase{0xAC00, 2, kHangulLV, false}));

// Sweeps the whole code space, so a code point that gains or loses a class shows up in the totals
// even if no example names it.
TEST(WidthTablesTest, IndicConjunctClassesCountAsDerived) {
    std::size_t consonants = 0, linkers = 0;
    for (char32_t cp = 0; cp < 0x110000; ++cp) {
        const std::uint8_t cls = break_class(property(cp));
        consonants += cls == kIndicConsonant;
        linkers += cls == kIndicLinker;
    }
    EXPECT_EQ(consonants, 240u);
    EXPECT_EQ(linkers, 6u);
    // With the total fixed at 6, finding these six distinct code points to be linkers also proves
    // that there are no others.
    for (const char32_t v : {U'\u094D', U'\u09CD', U'\u0ACD', U'\u0B4D', U'\u0C4D', U'\u0D4D'}) {
        EXPECT_EQ(break_class(property(v)), kIndicLinker);
    }
}

// A width of 0 from this table means it gives no direct answer, not that the character takes no
// columns: U+1100 has width class 2 above but reads 0 here.
TEST(WidthTablesTest, FastPathTable) {
    const Tables& t = tables();
    EXPECT_EQ(t.width(0x61), 0u);  // below U+00A0
    EXPECT_EQ(t.width(0x301), 0u);
    EXPECT_EQ(t.width(0xE9), 1u);
    EXPECT_EQ(t.width(0x4E00), 2u);
    EXPECT_EQ(t.width(0xFE0F), 0u);
    EXPECT_EQ(t.width(0x200D), 0u);
    EXPECT_EQ(t.width(0x2764), 0u);  // a pictograph may join: not a simple character
    EXPECT_EQ(t.width(0xAC00), 2u);
    EXPECT_EQ(t.width(0x1100), 0u);  // a leading jamo joins what follows
    EXPECT_EQ(t.width(0x0D4E), 0u);  // so does a prefix
    EXPECT_TRUE(t.block_wide(0x4E00));
    EXPECT_FALSE(t.block_wide(0x41));
    // Every block marked wide is wide but for its recorded first code point.
    for (unsigned block = 0; block < 2048; ++block) {
        // One bit per block of 32 code points, 2048 blocks reaching U+FFFF. U+4E00 is in block
        // 624, which is byte 78, bit 0.
        if (!((t.wide_blocks[block >> 3] >> (block & 7)) & 1)) continue;
        for (char32_t cp = block * 32 + 1; cp < block * 32 + 32; ++cp) ASSERT_EQ(t.width(cp), 2u);
    }
}

struct WidthCase {
    std::u32string text;
    unsigned width;
};

// Prints code points rather than the text, since joiners, selectors and combining marks would be
// invisible in a failure message.
void PrintTo(const WidthCase& c, std::ostream* os) {
    for (char32_t ch : c.text) *os << "U+" << std::hex << static_cast<std::uint32_t>(ch) << " ";
}

class GraphemeWidth : public ::testing::TestWithParam<WidthCase> {};

TEST_P(GraphemeWidth, OfText) { EXPECT_EQ(grapheme_width(GetParam().text), GetParam().width); }

// Text may hold several clusters, whose widths add up: three regional indicators make a pair of 2
// plus a lone 1, giving 3. A skin tone after U+1F44B merges into 2 columns, but after "a" it
// stands alone, giving 1 + 2 = 3.
INSTANTIATE_TEST_SUITE_P(
    Examples, GraphemeWidth,
    ::testing::Values(
        WidthCase{U"a", 1}, WidthCase{U"\u4E00", 2}, WidthCase{U"e\u0301", 1},
        WidthCase{U"\U0001F600", 2}, WidthCase{U"\u2764", 1}, WidthCase{U"\u2764\uFE0F", 2},
        WidthCase{U"\u2764\uFE0E", 1}, WidthCase{U"\u00A9", 1}, WidthCase{U"\u00A9\uFE0F", 2},
        WidthCase{U"\U0001F1E6\U0001F1E7", 2}, WidthCase{U"\U0001F1E6", 1},
        WidthCase{U"1\uFE0F\u20E3", 2}, WidthCase{U"\U0001F468\u200D\U0001F469\u200D\U0001F467", 2},
        WidthCase{U"\U0001F44B\U0001F3FD", 2}, WidthCase{U"\u0915\u094D\u0937", 2},
        WidthCase{U"a\U0001F3FB", 3}, WidthCase{U"\x01", 0}, WidthCase{U"\x01\u0301", 0},
        WidthCase{U"", 0}, WidthCase{U"\U0001F1E6\U0001F1E7\U0001F1E8", 3}));

TEST(WidthTablesTest, Utf8TextWidth) {
    // The three escaped bytes encode U+4E00, so the sum is 1 + 1 + 2.
    EXPECT_EQ(grapheme_width_utf8("ab\xe4\xb8\x80"), 4u);
    EXPECT_EQ(grapheme_width_utf8("\xff"), 1u);  // replacement character
}

TEST(WidthTablesTest, CheckedInTableIsWhatTheGeneratorMakes) {
    // Missing data fails the test instead of skipping it, so an incomplete setup cannot pass for a
    // matching table.
    if (std::system("test -r /usr/share/unicode/extracted/DerivedGeneralCategory.txt") != 0) {
        FAIL() << "the Unicode data files (package unicode-data) are missing: run scripts/setup";
    }
    const std::string dir = pemu::test::source_dir() + "/pemu-terminal-state/grid";
    // A folder of its own: two test runs may share a build tree.
    const pemu::test::TempDir scratch("width-tables");
    const std::string out = scratch / "unicode_data.regenerated.cpp";
    // Only standard output is discarded; the generator's error messages still reach the test log.
    const std::string cmd =
        "python3 " + dir + "/tools/gen_width_tables.py --out " + out + " > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // A file that cannot be opened comes back as an empty string, not as an error.
    auto slurp = [](const std::string& path) {
        std::ifstream f(path);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    };
    const std::string fresh = slurp(out);
    // Needed because two unreadable files would both be empty and compare equal.
    ASSERT_FALSE(fresh.empty());
    // Compares inside EXPECT_TRUE, so a mismatch reports just the failed condition and does not
    // print both generated sources.
    EXPECT_TRUE(fresh == slurp(dir + "/src/unicode_data.cpp"));
}

}  // namespace
}  // namespace width_tables_test
}  // namespace pemu::term
