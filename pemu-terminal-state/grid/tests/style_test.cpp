// Colour and style equality looks only at the bytes a colour's tag uses, and
// equal styles hash alike (the page style tables rely on both).

#include "pemu/term/grid/style.hpp"

#include <gtest/gtest.h>

namespace pemu::term {
namespace {

// One pair of colours and the verdict expected of ==. The name is printed when a check fails,
// since the loop gives no other hint of which row broke.
struct ColorCase {
    const char* name;
    Color a;
    Color b;
    bool equal;
};

// The cases built from raw braces put stray values in bytes the tag does not use, which the named
// constructors would not do. 257 is 0x0101, so its low byte equals that of named(1) and only the
// second byte can tell them apart.
const ColorCase kColorCases[] = {
    {"named codes", Color::named(1), Color::named(1), true},
    {"named high byte counts", Color::named(1), Color::named(257), false},
    {"named ignores blue", Color{Color::kNamed, 1, 0, 0}, Color{Color::kNamed, 1, 0, 9}, true},
    {"rgb all bytes count", Color::rgb(1, 2, 3), Color::rgb(1, 2, 4), false},
    {"rgb equal", Color::rgb(1, 2, 3), Color::rgb(1, 2, 3), true},
    {"indexed ignores green and blue", Color::indexed(5), Color{Color::kIndexed, 5, 7, 9}, true},
    {"indexed index counts", Color::indexed(5), Color::indexed(6), false},
    {"none ignores payload", Color::none(), Color{Color::kNone, 1, 2, 3}, true},
    {"unknown tags ignore payload", Color{7, 1, 2, 3}, Color{7, 4, 5, 6}, true},
    {"tags differ", Color::indexed(1), Color::named(1), false},
    {"rgb against named", Color::rgb(1, 0, 0), Color::named(1), false},
};

TEST(StyleEquality, ColoursCompareByTheBytesTheirTagUses) {
    for (const ColorCase& c : kColorCases) {
        EXPECT_EQ(c.a == c.b, c.equal) << c.name;
        Style x;
        Style y;
        // The pair is compared again as a Style's background, so Style must follow the same rule
        // and not compare raw bytes.
        x.bg = c.a;
        y.bg = c.b;
        EXPECT_EQ(x == y, c.equal) << c.name;
        // Hashes are compared for equal pairs alone, because unequal styles may collide.
        if (c.equal) {
            EXPECT_EQ(StyleHash{}(x), StyleHash{}(y)) << c.name;
        }
    }
}

TEST(StyleEquality, EveryFieldTakesPart) {
    Style base;
    base.fg = Color::rgb(1, 2, 3);
    base.bg = Color::indexed(4);
    base.underline = Color::named(5);
    base.flags = attr::kBold;
    Style other = base;
    EXPECT_EQ(other, base);
    other.flags |= attr::kItalic;
    EXPECT_FALSE(other == base);
    // Going back to base before each change leaves one differing field at a time, so no other
    // field can hide a comparison that skips it.
    other = base;
    other.underline = Color::none();
    EXPECT_FALSE(other == base);
    other = base;
    other.fg = Color::rgb(1, 2, 0);
    EXPECT_FALSE(other == base);
    other = base;
    other.bg = Color::indexed(0);
    EXPECT_FALSE(other == base);
}

}  // namespace
}  // namespace pemu::term
