/*
 * Checks which lines of a screen each kind of region yields, how numbered answers are read from
 * lines, and how secrets and colour codes are removed from text. Screens are written as plain
 * lists of lines or a snapshot filled by hand, so no terminal takes part. Each test builds its own
 * input and shares nothing with the others.
 */
#include "pemu/engine/detect/regions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace pemu::engine::detect {
namespace regions_test {
namespace {

using Lines = std::vector<std::string>;

TEST(Regions, PromptBoxBody) {
    struct Case {
        const char* what;
        Lines screen;
        Lines body;
    };
    // Sides are cut off but the spaces inside stay, and a title in the top border counts as the
    // first body line. Without a box of light lines the body starts at the line with the ❯ marker
    // and leaves out blank lines. A box with no lower border runs to the end of the screen.
    const std::vector<Case> cases = {
        {"rounded box, inner spaces kept",
         {"output", "╭──────────╮", "│ > hello  │", "╰──────────╯"},
         {" > hello  "}},
        {"title in the top border",
         {"╭─ Permission ─╮", "│ Run ls?      │", "╰──────────────╯"},
         {" Permission ", " Run ls?      "}},
        {"only the lower of two boxes, nothing below it",
         {"╭────╮", "│ up │", "╰────╯", "between", "╭──────╮", "│ down │", "╰──────╯", "after"},
         {" down "}},
        {"heavy sides: no │, the marker line and below",
         {"┏━━━━┓", "┃ hi ┃", "┗━━━━┛", "text", "❯ 1. Yes", "", "  2. No"},
         {"❯ 1. Yes", "  2. No"}},
        {"no box and no marker", {"plain", "text"}, {}},
        {"double borders are not box characters",
         {"╔══╗", "║ x║", "╚══╝"}, {}},
        {"box reaching the last line",
         {"╭──╮", "│ a│", "│ b│"}, {" a", " b"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(regions::prompt_box_body(c.screen), c.body) << c.what;
    }
}

TEST(Regions, BoxLinesAndBottomLines) {
    EXPECT_TRUE(regions::is_box_line("text ─ more"));
    EXPECT_FALSE(regions::is_box_line("═══"));
    EXPECT_FALSE(regions::is_box_line(""));
    const Lines screen = {"a", "", "b", "  ", "c"};
    // Lines of spaces count as empty and don't use up the limit. The result keeps screen order,
    // and a limit above the number of filled lines gives them all.
    EXPECT_EQ(regions::bottom_non_empty(screen, 2), (Lines{"b", "c"}));
    EXPECT_EQ(regions::bottom_non_empty(screen, 10), (Lines{"a", "b", "c"}));
    EXPECT_TRUE(regions::bottom_non_empty(screen, 0).empty());
}

TEST(Regions, ExtractByKind) {
    ScreenSnapshot s;
    for (int i = 0; i < 100; ++i) s.lines.push_back(i % 2 ? "" : "line " + std::to_string(i));
    // Only the 50 even lines have text. The 5 does not limit this kind of region.
    EXPECT_EQ(regions::extract(RegionKind::whole_recent, 5, s).size(), 50u);
    for (int i = 0; i < 100; ++i) s.lines.push_back("more " + std::to_string(i));
    const auto recent = regions::extract(RegionKind::whole_recent, 5, s);
    // There are now 150 filled lines, and the region stops at 60, keeping the newest.
    ASSERT_EQ(recent.size(), 60u);
    EXPECT_EQ(recent.back(), "more 99");
    EXPECT_TRUE(regions::extract(RegionKind::osc_title, 5, s).empty());
    s.title = "";
    // A title that is set but empty gives one empty line, while a title never set gives no lines.
    EXPECT_EQ(regions::extract(RegionKind::osc_title, 5, s), (Lines{""}));
    EXPECT_TRUE(regions::extract(RegionKind::osc_progress, 5, s).empty());
    EXPECT_EQ(regions::extract(RegionKind::bottom_non_empty_lines, 1, s), (Lines{"more 99"}));
}

TEST(Regions, NumberedOptions) {
    const Lines lines = {"Do you want to proceed?", "❯ 1. Yes", "  2) No, and tell me", "3. Later ",
                         "4.Missing space", "5: colon", "٦. Arabic six"};
    // A number counts as an option only with "." or ")" and a space after it, so 4 and 5 drop out.
    // Digits of other scripts count, and "Later " loses its trailing space.
    EXPECT_EQ(regions::numbered_options(lines),
              (Lines{"Yes", "No, and tell me", "Later", "Arabic six"}));
}

TEST(Redact, SecretsAndControlSequences) {
    struct Case {
        std::string in;
        std::string out;
    };
    // The name keeps its case, and the separator with its spaces becomes "=". After Authorization
    // the scheme word is hidden together with the value. Colour and cursor sequences are removed
    // but a title sequence stays. In the last row the colour code stands between the name and the
    // colon, so it has to go before secrets are looked for.
    const std::vector<Case> cases = {
        {"password: hunter2 and more", "password=••• and more"},
        {"PASSWORD=x y", "PASSWORD=••• y"},
        {"export API_KEY=sk-123 ok", "export API_KEY=••• ok"},
        {"api-key : abc", "api-key=•••"},
        {"Authorization: Bearer abc123 next", "Authorization=••• next"},
        {"authorization: basic dXNlcg==", "authorization=•••"},
        {"token=t1 secret: s2", "token=••• secret=•••"},
        {"Token: bearer", "Token=•••"},
        {"\x1b[31mred\x1b[0m", "red"},
        {"\x1b[?25lhidden", "hidden"},
        {"\x1b]0;title\x07", "\x1b]0;title\x07"},
        {"nothing secret here", "nothing secret here"},
        {"\x1b[1mpassword\x1b[0m: x", "password=•••"},  // split by a colour
    };
    for (const auto& c : cases) EXPECT_EQ(redact::redact(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace regions_test
}  // namespace pemu::engine::detect
