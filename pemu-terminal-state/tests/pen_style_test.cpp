// Cells take the pen's style however often the pen changes and returns to an
// earlier one, on one page, across pages and across screen switches and
// resizes (style ids are per page, and page ids start over with each new
// store of pages, so no id may outlive its page).

#include <gtest/gtest.h>

#include <string>

#include "pemu/term/core_handler.hpp"
#include "pemu/term/processor.hpp"
#include "pemu/term/screen.hpp"
#include "screen_term.hpp"

namespace pemu::term {
namespace {

constexpr Color kDefaultFg = Color::named(kNamedForeground);
constexpr Color kDefaultBg = Color::named(kNamedBackground);

void expect_cell(const Cell& c, Color fg, Color bg, std::uint32_t flags, const char* what) {
    EXPECT_EQ(c.fg, fg) << what;
    EXPECT_EQ(c.bg, bg) << what;
    EXPECT_EQ(c.flags & attr::kPageMask, flags) << what;
}

TEST(PenStyle, PensThatComeBackKeepTheirOwnStyle) {
    Term t(40, 4);
    t.feed("\x1b[31ma\x1b[1;32mb\x1b[0;31mc\x1b[1;32md\x1b[48;5;9me\x1b[0;31m\x1b[49mf\x1b[mg");
    expect_cell(t.screen.cell(0, 0), Color::named(1), kDefaultBg, 0, "a");
    expect_cell(t.screen.cell(0, 1), Color::named(2), kDefaultBg, attr::kBold, "b");
    expect_cell(t.screen.cell(0, 2), Color::named(1), kDefaultBg, 0, "c");
    expect_cell(t.screen.cell(0, 3), Color::named(2), kDefaultBg, attr::kBold, "d");
    expect_cell(t.screen.cell(0, 4), Color::named(2), Color::indexed(9), attr::kBold, "e");
    expect_cell(t.screen.cell(0, 5), Color::named(1), kDefaultBg, 0, "f");
    expect_cell(t.screen.cell(0, 6), kDefaultFg, kDefaultBg, 0, "g");
}

TEST(PenStyle, ManyPensRevisitedInAnotherOrderAcrossPages) {
    // More pens than the core remembers, over enough lines to fill several
    // pages, then every pen again in reverse order on the last line.
    Term t(60, 3);
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out += "\x1b[38;5;" + std::to_string(i % 256) + ";48;2;" + std::to_string(i % 7) + ";0;" +
               std::to_string(i / 7) + "mx";
        if (i % 50 == 49) out += "\r\n";
    }
    for (int i = 59; i >= 0; --i) out += "\x1b[38;5;" + std::to_string(i * 4) + ";49my";
    t.feed(out);
    for (int i = 59; i >= 0; --i) {
        const Cell c = t.screen.cell(2, static_cast<std::size_t>(59 - i));
        EXPECT_EQ(c.fg, Color::indexed(static_cast<std::uint8_t>(i * 4))) << i;
        EXPECT_EQ(c.bg, kDefaultBg) << i;
    }
    // The first line is history now and kept its styles.
    const Cell first = t.screen.cell(-4, 7);
    EXPECT_EQ(first.fg, Color::indexed(7));
    EXPECT_EQ(first.bg, Color::rgb(0, 0, 1));
}

TEST(PenStyle, ScreenSwitchesAndResizesStartPageIdsOverWithoutMixingStyles) {
    Term t(20, 4);
    // The primary screen's first page learns bold, then bold red.
    t.feed("\x1b[1mA\x1b[31mB");
    // The alternate screen's first page learns blue first.
    t.feed("\x1b[?1049h\x1b[H\x1b[0;34mC");
    expect_cell(t.screen.cell(0, 0), Color::named(4), kDefaultBg, 0, "C");
    t.feed("\x1b[?1049l\x1b[0;34mD\x1b[1;31mE");
    expect_cell(t.screen.cell(0, 0), kDefaultFg, kDefaultBg, attr::kBold, "A");
    expect_cell(t.screen.cell(0, 1), Color::named(1), kDefaultBg, attr::kBold, "B");
    expect_cell(t.screen.cell(0, 2), Color::named(4), kDefaultBg, 0, "D");
    expect_cell(t.screen.cell(0, 3), Color::named(1), kDefaultBg, attr::kBold, "E");
    t.feed("\x1b[?1049h\x1b[H\x1b[1;31mF\x1b[0;34mG");
    expect_cell(t.screen.cell(0, 0), Color::named(1), kDefaultBg, attr::kBold, "F");
    expect_cell(t.screen.cell(0, 1), Color::named(4), kDefaultBg, 0, "G");
    t.feed("\x1b[?1049l");
    t.screen.core().resize(5, 30);
    t.feed("\x1b[1;5H\x1b[0;34mH\x1b[1mI");
    expect_cell(t.screen.cell(0, 4), Color::named(4), kDefaultBg, 0, "H");
    expect_cell(t.screen.cell(0, 5), Color::named(4), kDefaultBg, attr::kBold, "I");
}

}  // namespace
}  // namespace pemu::term
