// Resizing: rewrapping of soft-wrapped lines, the cursors, the row count
// changes, the alternate screen, tab stops and the history bookkeeping.

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "grid_test_support.hpp"
#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/core.hpp"
#include "pemu/term/grid/packed_page.hpp"
#include "pemu/term/grid/reflow.hpp"

namespace pemu::term {
namespace {

using testing::row_text;
using testing::screen_text;

// Writes text; '\n' is a carriage return and a line feed.
void feed(Core& core, std::u32string_view text) {
    for (char32_t c : text) {
        if (c == U'\n') {
            core.carriage_return();
            core.linefeed();
        } else {
            core.input(c);
        }
    }
}
void feed(Core& core, std::string_view ascii) {
    std::u32string t(ascii.begin(), ascii.end());
    feed(core, t);
}

// Every visible history row and screen row as text (empty cells as spaces,
// spacers left out, trailing spaces cut), each with its soft-wrap state.
struct Line {
    std::string text;
    bool wrapped;
};
std::vector<Line> all_rows(const Core& core) {
    const Pages& p = core.pages;
    const auto history = static_cast<std::int64_t>(p.visible_history());
    std::vector<Line> out;
    std::vector<Cell> cells;
    for (std::int64_t line = -history; line < static_cast<std::int64_t>(core.rows); ++line) {
        read_row(p, static_cast<std::int32_t>(line), cells);
        std::string s;
        for (const Cell& c : cells) {
            if (c.flags & (cellflag::kLeadingSpacer | cellflag::kTrailingSpacer)) continue;
            s += testing::utf8(c.c);
        }
        while (!s.empty() && s.back() == ' ') s.pop_back();
        out.push_back({s, (cells.back().flags & cellflag::kWrapLine) != 0});
    }
    return out;
}

// The logical lines: soft-wrapped rows joined, trailing blank lines cut.
std::vector<std::string> logical_lines(const Core& core) {
    std::vector<std::string> out;
    std::string cur;
    for (const Line& l : all_rows(core)) {
        cur += l.text;
        if (l.wrapped) {
            // A joined row's own trailing spaces are content of the line.
            continue;
        }
        out.push_back(cur);
        cur.clear();
    }
    if (!cur.empty()) out.push_back(cur);
    while (!out.empty() && out.back().empty()) out.pop_back();
    return out;
}

std::string letters(char from, std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<char>(from + static_cast<int>(i));
    return s;
}

std::vector<std::string> texts(const Core& core) {
    std::vector<std::string> out;
    for (const Line& l : all_rows(core)) out.push_back(l.text + (l.wrapped ? "+" : ""));
    return out;
}

TEST(ReflowTest, NarrowingSplitsAWrappedRowAndWideningRejoinsIt) {
    Core core = Core::with_layout(4, 20, 100);
    feed(core, letters('a', 20));
    core.carriage_return();
    core.linefeed();
    core.linefeed();
    core.resize(4, 10);
    // The cursor keeps its row counted from the bottom: the new row pushes
    // the top one into the history.
    EXPECT_EQ(texts(core), (std::vector<std::string>{"abcdefghij+", "klmnopqrst", "", "", ""}));
    EXPECT_EQ(core.cursor_row, 2u);
    core.resize(4, 20);
    EXPECT_EQ(texts(core), (std::vector<std::string>{letters('a', 20), "", "", ""}));
    EXPECT_EQ(core.pages.visible_history(), 0u);
    EXPECT_EQ(core.cursor_row, 2u);
}

TEST(ReflowTest, AWideCharacterAtTheEdgeMovesToTheNextRowAndComesBack) {
    Core core = Core::with_layout(4, 20, 100);
    feed(core, U"abcdefghi\u4e2dxyz\n\n");
    core.resize(4, 10);
    ASSERT_EQ(texts(core), (std::vector<std::string>{"abcdefghi+", "\u4e2dxyz", "", "", ""}));
    std::vector<Cell> history_row;
    read_row(core.pages, -1, history_row);
    EXPECT_NE(history_row[9].flags & cellflag::kLeadingSpacer, 0u);
    EXPECT_NE(history_row[9].flags & cellflag::kWrapLine, 0u);
    EXPECT_EQ(core.cell_at(0, 0).ch(), 0x4e2du);
    core.resize(4, 20);
    EXPECT_EQ(texts(core), (std::vector<std::string>{"abcdefghi\u4e2dxyz", "", "", ""}));
    EXPECT_EQ(core.cell_at(0, 9).ch(), 0x4e2du);
    EXPECT_EQ(core.cell_at(0, 9).content & cellbits::kSpacers, 0u);
}

TEST(ReflowTest, TheAlternateScreenIsCutWhileThePrimaryScreenBehindItReflows) {
    Core core = Core::with_layout(4, 20, 100);
    feed(core, letters('a', 20) + "\n");
    core.set_private_mode(1049, true);
    feed(core, letters('A', 20));
    core.resize(4, 10);
    EXPECT_EQ(texts(core), (std::vector<std::string>{"", "ABCDEFGHIJ", "", ""}));
    core.set_private_mode(1049, false);
    EXPECT_EQ(texts(core), (std::vector<std::string>{"abcdefghij+", "klmnopqrst", "", "", ""}));
}

TEST(ReflowTest, TheCursorFollowsItsCellAndTheScreenScrollsToKeepIt) {
    Core core = Core::with_layout(3, 20, 100);
    feed(core, "top\nmid\n" + letters('a', 15));
    ASSERT_EQ(core.cursor_row, 2u);
    ASSERT_EQ(core.cursor_col, 15u);
    core.resize(3, 10);
    EXPECT_EQ(core.cursor_row, 2u);
    EXPECT_EQ(core.cursor_col, 5u);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"mid", "abcdefghij", "klmno"}));
    EXPECT_EQ(core.pages.visible_history(), 1u);
    core.resize(3, 20);
    EXPECT_EQ(core.cursor_row, 2u);
    EXPECT_EQ(core.cursor_col, 15u);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"top", "mid", letters('a', 15)}));
}

TEST(ReflowTest, PendingWrapSurvivesAsPendingWrapOrAsTheNextColumn) {
    Core core = Core::with_layout(3, 10, 100);
    feed(core, letters('a', 10));
    ASSERT_TRUE(core.pending_wrap);
    core.resize(3, 20);
    EXPECT_FALSE(core.pending_wrap);
    EXPECT_EQ(core.cursor_row, 0u);
    EXPECT_EQ(core.cursor_col, 10u);
    core.resize(3, 10);
    EXPECT_TRUE(core.pending_wrap);
    EXPECT_EQ(core.cursor_row, 0u);
    EXPECT_EQ(core.cursor_col, 9u);
    feed(core, "k");
    EXPECT_EQ(row_text(core, 1), "k");
}

struct RowCase {
    const char* name;
    std::size_t from_rows, to_rows, cursor_row, history_limit;
    std::size_t want_cursor_row;
    std::vector<std::string> want_screen_head;  // first rows of the new screen
    std::uint64_t want_history;
};

class RowCountTest : public ::testing::TestWithParam<RowCase> {};

TEST_P(RowCountTest, RowsMoveBetweenScreenAndHistory) {
    const RowCase& c = GetParam();
    Core core = Core::with_layout(c.from_rows, 10, c.history_limit);
    for (std::size_t r = 0; r < c.from_rows; ++r) {
        core.goto_pos(r, 0);
        feed(core, "row" + std::to_string(r));
    }
    core.goto_pos(c.cursor_row, 0);
    core.resize(c.to_rows, 10);
    EXPECT_EQ(core.rows, c.to_rows);
    EXPECT_EQ(core.cursor_row, c.want_cursor_row);
    for (std::size_t r = 0; r < c.want_screen_head.size(); ++r)
        EXPECT_EQ(row_text(core, r), c.want_screen_head[r]) << r;
    EXPECT_EQ(core.pages.visible_history(), c.want_history);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RowCountTest,
    ::testing::Values(
        RowCase{"ShrinkWithCursorHighDiscardsTheBottom", 24, 10, 5, 100, 5, {"row0", "row1"}, 0},
        RowCase{"ShrinkWithCursorLowPushesTheTopIntoHistory", 24, 10, 20, 100, 9,
                {"row11", "row12"}, 11},
        RowCase{"ShrinkWithoutHistoryDropsTheTop", 24, 10, 20, 0, 9, {"row11"}, 0},
        RowCase{"GrowWithoutHistoryAddsBlankRows", 10, 24, 3, 100, 3, {"row0"}, 0}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ReflowTest, GrowingPullsHistoryBackOntoTheScreen) {
    Core core = Core::with_layout(10, 10, 100);
    for (int i = 0; i < 15; ++i) feed(core, "line" + std::to_string(i) + "\n");
    ASSERT_EQ(core.pages.visible_history(), 6u);
    core.resize(16, 10);
    // Six history rows fit; the screen is then filled from the top.
    EXPECT_EQ(core.pages.visible_history(), 0u);
    EXPECT_EQ(row_text(core, 0), "line0");
    EXPECT_EQ(core.cursor_row, 15u);
    core.resize(10, 10);
    core.goto_pos(9, 0);
    Core small = Core::with_layout(10, 10, 100);
    for (int i = 0; i < 5; ++i) feed(small, "h" + std::to_string(i) + "\n");
    for (int i = 0; i < 9; ++i) feed(small, "\n");
    // 5 history rows (h0..h4 scrolled off), cursor on the last row.
    const std::size_t before = small.cursor_row;
    const std::uint64_t history = small.pages.visible_history();
    ASSERT_EQ(history, 5u);
    small.resize(24, 10);
    EXPECT_EQ(small.pages.visible_history(), 0u);
    EXPECT_EQ(small.cursor_row, before + 5);
    EXPECT_EQ(row_text(small, 0), "h0");
    EXPECT_EQ(row_text(small, 23), "");
}

TEST(ReflowTest, TabStopsAndScrollingRegion) {
    Core core = Core::with_layout(24, 80, 100);
    core.goto_col(3);
    core.set_tab_stop();
    core.goto_col(8);
    core.clear_tabs(0);
    core.set_scrolling_region(2, 10);
    core.resize(24, 80);  // unchanged size: nothing moves
    EXPECT_EQ(core.scroll_top, 1u);
    core.resize(24, 100);
    ASSERT_EQ(core.tab_stops.size(), 100u);
    EXPECT_TRUE(core.tab_stops[3]);
    EXPECT_FALSE(core.tab_stops[8]);
    EXPECT_TRUE(core.tab_stops[80]);
    EXPECT_TRUE(core.tab_stops[88]);
    EXPECT_TRUE(core.tab_stops[96]);
    EXPECT_FALSE(core.tab_stops[81]);
    EXPECT_EQ(core.scroll_top, 0u);
    EXPECT_EQ(core.scroll_bottom, 24u);
    core.resize(24, 40);
    EXPECT_EQ(core.tab_stops.size(), 40u);
}

TEST(ReflowTest, AZeroSizeIsTakenAsOneCell) {
    Core core = Core::with_layout(4, 10, 10);
    feed(core, "abc");
    core.resize(0, 0);
    EXPECT_EQ(core.rows, 1u);
    EXPECT_EQ(core.cols, 1u);
    EXPECT_EQ(core.cursor_col, 0u);
}

// Random lines of at most `width` characters, some blank.
std::vector<std::string> random_lines(std::mt19937& rng, std::size_t count, std::size_t width) {
    std::vector<std::string> lines;
    for (std::size_t i = 0; i < count; ++i) {
        const std::size_t n = rng() % (width + 1);
        std::string s;
        for (std::size_t k = 0; k < n; ++k) s += static_cast<char>('!' + rng() % 90);
        while (!s.empty() && s.back() == ' ') s.pop_back();
        lines.push_back(s);
    }
    return lines;
}

class NarrowWidenTest : public ::testing::TestWithParam<bool> {};

TEST_P(NarrowWidenTest, NarrowingThenWideningGivesBackTheSameText) {
    const bool budget = GetParam();
    std::mt19937 rng(11);
    for (std::size_t narrow : {40u, 17u, 1u}) {
        Core core = budget ? Core::with_layout(24, 80, 100000, 16384, 16)
                           : Core::with_layout(24, 80, 100000);
        const auto lines = random_lines(rng, 300, 80);
        for (const auto& l : lines) feed(core, l + "\n");
        if (budget) {
            // History read back from packed (and compressed) pages.
            seal_history(core.pages);
            core.pages.trim();
            ASSERT_GT(core.pages.packed_pages, 0u);
            ASSERT_GT(core.pages.compressed_pages, 0u);
        }
        const auto before = all_rows(core);
        const auto logical = logical_lines(core);
        // The stores the resizes build seal their history too; a budget they
        // never exceed keeps narrow screens (many more rows) from dropping it.
        if (budget) core.pages.budget = std::uint64_t{1} << 30;
        core.resize(24, narrow);
        EXPECT_EQ(logical_lines(core), logical) << narrow;
        core.resize(24, 80);
        const auto after = all_rows(core);
        ASSERT_EQ(after.size(), before.size()) << narrow;
        for (std::size_t i = 0; i < before.size(); ++i) {
            EXPECT_EQ(after[i].text, before[i].text) << narrow << " row " << i;
            EXPECT_EQ(after[i].wrapped, before[i].wrapped) << narrow << " row " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(History, NarrowWidenTest, ::testing::Values(false, true),
                         [](const auto& param_info) { return param_info.param ? "Packed" : "Live"; });

// The absolute number of the oldest visible history row, and the end of the
// history, from the store's own bookkeeping.
struct Origin {
    std::uint64_t first, end;
};
Origin origin_of(const Core& core) {
    const Pages& p = core.pages;
    return {p.history_origin(), p.total_rows + p.origin_offset - p.lines};
}

TEST(ReflowTest, TheHistoryOriginStaysContinuousAcrossAHundredRandomResizes) {
    std::mt19937 rng(4);
    for (std::size_t limit : {100000u, 60u}) {
        // Sealed history under a budget never reached: only the history
        // limit may lose rows.
        Core core = Core::with_layout(24, 80, limit, std::uint64_t{1} << 30, std::nullopt);
        const auto lines = random_lines(rng, 120, 100);
        for (const auto& l : lines) feed(core, l + "\n");
        const auto logical = logical_lines(core);
        Origin prev = origin_of(core);
        bool moved = false;
        for (int step = 0; step < 100; ++step) {
            // Very narrow widths multiply the rows; a few are enough.
            const std::size_t rows = 1 + rng() % 60;
            const std::size_t cols = step % 25 == 7 ? 3 + rng() % 4 : 12 + rng() % 189;
            if (step == 99) core.resize(rows, 1);  // the narrowest screen of all, once
            core.resize(rows, cols);
            const Origin now = origin_of(core);
            ASSERT_EQ(now.end - now.first, core.pages.visible_history()) << step;
            // The origin only moves forward, and only by rows that left.
            ASSERT_GE(now.first, prev.first) << step;
            moved = moved || now.first != prev.first;
            if (limit == 100000u) {
                ASSERT_EQ(now.first, 0u) << step;
            }
            ASSERT_LT(core.cursor_row, rows);
            ASSERT_LT(core.cursor_col, cols);
            prev = now;
            // Text still comes back after feeding more output.
            if (step % 10 == 9) feed(core, "step " + std::to_string(step) + "\n");
        }
        // With the small limit some resizes really lose rows.
        EXPECT_EQ(moved, limit != 100000u);
        if (limit == 100000u) {
            core.resize(24, 250);
            auto got = logical_lines(core);
            // Everything written before the resizes is still there, in order.
            ASSERT_GE(got.size(), logical.size());
            for (std::size_t i = 0; i + 1 < logical.size(); ++i) ASSERT_EQ(got[i], logical[i]) << i;
        }
    }
}

TEST(ReflowTest, AHistoryLimitDroppingRowsMovesTheOriginByExactlyThoseRows) {
    Core core = Core::with_layout(10, 10, 20);
    for (int i = 0; i < 40; ++i) feed(core, "r" + std::to_string(i) + "\n");
    const Origin before = origin_of(core);
    ASSERT_EQ(core.pages.visible_history(), 20u);
    // The cursor sits on the last row: shrinking to 4 rows pushes 6 rows into
    // a history that has no room, so the 6 oldest go.
    core.resize(4, 10);
    const Origin after = origin_of(core);
    EXPECT_EQ(after.first, before.first + 6);
    EXPECT_EQ(after.end, before.end + 6);
    EXPECT_EQ(core.pages.visible_history(), 20u);
}

}  // namespace
}  // namespace pemu::term
