// The SGR sequence of a wire cell.

#include <gtest/gtest.h>

#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace {

// Checks sgr() against a table of cells, each with an optional style span, by comparing the whole
// escape string. Each expected string opens with 0, so it does not depend on the style before it,
// and then gives attributes, foreground, background and underline colour in that order.
TEST(StyledText, SgrTable) {
    namespace f = proto::cell_flags;
    using C = proto::GridColor;
    proto::GridCell blank;
    proto::GridCell bold;
    bold.flags = f::bold;
    bold.fg = C::indexed(1);
    proto::GridCell rgb_bg;
    rgb_bg.bg = C::direct(10, 20, 30);
    proto::GridCell underlined;
    underlined.flags = f::underline;
    proto::StyleSpan curly;
    curly.underline = proto::UnderlineKind::curly;
    proto::StyleSpan coloured;
    coloured.underline = proto::UnderlineKind::single;
    coloured.underline_color = C::indexed(196).word();
    coloured.overline = true;
    // The underline colour is expected even though this cell has no underline.
    proto::StyleSpan rgb_line;
    rgb_line.underline_color = C::direct(1, 2, 3).word();
    // A default colour is no underline colour of its own, so no 58 part is expected.
    proto::StyleSpan default_line;
    default_line.underline_color = C::default_background().word();
    proto::GridCell all;
    all.flags = f::bold | f::dim | f::italic | f::blink | f::inverse | f::hidden | f::strike;
    // The defaults are swapped on purpose: either one must come out as 39 in the foreground and 49
    // in the background.
    all.fg = C::default_background();
    all.bg = C::default_foreground();
    struct Case {
        proto::GridCell cell;
        const proto::StyleSpan* span;
        std::string expected;
    };
    const Case cases[] = {
        {blank, nullptr, "\x1b[0;39;49m"},
        {bold, nullptr, "\x1b[0;1;38;5;1;49m"},
        {rgb_bg, nullptr, "\x1b[0;39;48;2;10;20;30m"},
        {underlined, &curly, "\x1b[0;4:3;39;49m"},
        {underlined, nullptr, "\x1b[0;4;39;49m"},
        {underlined, &coloured, "\x1b[0;4;53;39;49;58:5:196m"},
        {blank, &rgb_line, "\x1b[0;39;49;58:2::1:2:3m"},
        {blank, &default_line, "\x1b[0;39;49m"},
        {all, nullptr, "\x1b[0;1;2;3;5;7;8;9;39;49m"},
    };
    for (const Case& c : cases) EXPECT_EQ(sgr(c.cell, c.span), c.expected);
}

}  // namespace
}  // namespace pemu::term
