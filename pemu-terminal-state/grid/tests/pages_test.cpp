// The paged row store: page size, history retention, styles, links and the
// zero-width store.

#include "pemu/term/grid/pages.hpp"

#include <gtest/gtest.h>

#include <ostream>

namespace pemu::term {
namespace pages_test {
namespace {

struct RowsPerPageCase {
    std::size_t cols;
    std::size_t rows_per_page;
};

// GoogleTest finds this overload through the argument's namespace and uses it in failure messages;
// without it the struct would be printed as raw bytes.
void PrintTo(const RowsPerPageCase& c, std::ostream* os) { *os << c.cols << " columns"; }

class RowsPerPage : public ::testing::TestWithParam<RowsPerPageCase> {};

TEST_P(RowsPerPage, FollowsTheWidth) {
    const Pages p = Pages::create(24, GetParam().cols, 0, std::nullopt, std::nullopt);
    EXPECT_EQ(p.rows_per_page(), GetParam().rows_per_page) << GetParam().cols << " columns";
}

// The expected counts fit 8192 / columns, rounded down to a power of two and held to at least 16:
// 300 columns give 27, so 16, and 1000 give 8, raised to 16. Width 0 expects the same count as
// width 1.
INSTANTIATE_TEST_SUITE_P(Widths, RowsPerPage,
                         ::testing::Values(RowsPerPageCase{80, 64}, RowsPerPageCase{300, 16},
                                           RowsPerPageCase{200, 32}, RowsPerPageCase{1000, 16},
                                           RowsPerPageCase{0, 8192}, RowsPerPageCase{1, 8192},
                                           RowsPerPageCase{120, 64}, RowsPerPageCase{128, 64}));

TEST(PagesTest, GivenRowsPerPageMustBeAPowerOfTwo) {
    // EXPECT_DEATH runs the call in a child process, so the test itself goes on after the abort.
    EXPECT_DEATH(Pages::create(4, 10, 0, std::nullopt, 3), "rows per page");
    // One is the smallest power of two, and with it 4 lines take 4 pages.
    const Pages one = Pages::create(4, 10, 0, std::nullopt, 1);
    EXPECT_EQ(one.rows_per_page(), 1u);
    EXPECT_EQ(one.pages.size(), 4u);
}

TEST(PagesTest, NoLinesMeansNoPageUntilTheFirstRow) {
    Pages p = Pages::create(0, 10, 5, std::nullopt, std::nullopt);
    EXPECT_TRUE(p.pages.empty());
    p.push_row(kDefaultStyle);
    EXPECT_EQ(p.pages.size(), 1u);
    EXPECT_EQ(p.total_rows, 1u);
}

TEST(PagesTest, CellsGrowWithThePagesRowsAndKeepWhatTheyHold) {
    // An idle 80 x 24 screen holds cells for its 24 rows, not a whole page.
    Pages p = Pages::create(24, 80, 1000, std::nullopt, std::nullopt);
    ASSERT_EQ(p.rows_per_page(), 64u);
    ASSERT_EQ(p.pages.size(), 1u);
    EXPECT_EQ(p.pages.back().cells.capacity(), 24u * 80u);
    p.pages.back().cells[23 * 80 + 5] = PageCell{'A', 0, 0};
    // 24 rows plus 40 pushes make 64, which fills the page without opening a second one.
    for (int i = 0; i < 40; ++i) {
        p.push_row(kDefaultStyle);
        ASSERT_GE(p.pages.back().cells.size(), p.pages.back().rows * 80u);
    }
    // Full: exactly one page of cells, the rows written before growth intact.
    EXPECT_EQ(p.pages.back().rows, 64u);
    EXPECT_EQ(p.pages.back().cells.size(), 64u * 80u);
    // Growth has to stop at the page size: plain doubling from 1920 cells would pass 3840 and end
    // at 7680, above 5120.
    EXPECT_LE(p.pages.back().cells.capacity(), 64u * 80u);
    EXPECT_EQ(p.pages.back().cells[23 * 80 + 5].content, static_cast<std::uint32_t>('A'));
}

TEST(PagesTest, HistoryLimitZeroKeepsBetweenScreenAndScreenPlusAPage) {
    Pages p = Pages::create(24, 80, 0, std::nullopt, std::nullopt);
    ASSERT_EQ(p.rows_per_page(), 64u);
    for (int i = 0; i < 1000; ++i) {
        p.push_row(kDefaultStyle);
        const std::uint64_t kept = p.total_rows - p.dropped_rows;
        ASSERT_GE(kept, 24u);
        // Only whole pages go, and only if 24 rows stay behind: 87 rows less 64 would leave 23, so
        // the front page waits for the 88th row.
        ASSERT_LE(kept, 87u);
        ASSERT_GE(p.pages.size(), 1u);
        ASSERT_EQ(p.dropped_rows % 64, 0u);
    }
    EXPECT_EQ(p.visible_history(), 0u);
    // 1024 rows have been made by now, yet with a history limit of 0 the origin still reads 0.
    EXPECT_EQ(p.history_origin(), 0u);
}

TEST(PagesTest, HistoryLimitRetainsWholePages) {
    Pages p = Pages::create(10, 8, 100, std::nullopt, 16);
    for (int i = 0; i < 500; ++i) {
        p.push_row(kDefaultStyle);
        // Until 110 rows exist (10 on the screen, 100 of history) the store cannot hold the full
        // amount, so the lower bound is checked only from there on.
        if (p.total_rows >= 110) {
            const std::uint64_t kept = p.total_rows - p.dropped_rows;
            ASSERT_GE(kept, 110u);
            // Dropping a 16-row page must leave 110 rows, which needs 126, so 125 is the most that
            // can be held.
            ASSERT_LE(kept, 110u + 15u);
        }
    }
    EXPECT_EQ(p.visible_history(), 100u);
    // The origin is the absolute number of the oldest visible history row.
    EXPECT_EQ(p.history_origin(), p.total_rows - 10 - 100);
}

TEST(PagesTest, DroppedFrontPageIsReusedAsTheNextPage) {
    Pages p = Pages::create(2, 8, 0, std::nullopt, 4);
    for (int i = 0; i < 8; ++i) p.push_row(kDefaultStyle);
    EXPECT_GT(p.dropped_rows, 0u);
    // The loop pushes rows until the id counter moves, which shows that a new page was opened.
    // That page must carry the value the counter had before.
    const std::uint64_t id = p.next_page_id;
    while (p.next_page_id == id) p.push_row(kDefaultStyle);
    // Page ids are never reused even when buffers are.
    EXPECT_EQ(p.pages.back().id, id);
}

TEST(PagesTest, WithoutABudgetNothingIsPackedAndTheTextLogIsOff) {
    Pages p = Pages::create(4, 8, 1000, std::nullopt, 4);
    for (int i = 0; i < 100; ++i) p.push_row(kDefaultStyle);
    EXPECT_EQ(p.packed_pages, 0u);
    for (const Page& page : p.pages) {
        EXPECT_FALSE(page.packed.has_value());
        EXPECT_FALSE(page.text.enabled);
    }
    // Footprint of live history pages: every page but the screen's.
    EXPECT_EQ(p.unpacked_page_size(), 4u * (8 * 8 + 10) + 208);
    // One page comes to 4 * 74 + 208 = 504, and 104 rows in pages of 4 leave many pages behind the
    // screen, so the sum cannot be 0.
    EXPECT_GT(p.history_footprint(), 0u);
}

TEST(PagesTest, StylesInternOncePerPageAndUnknownIdsReadAsDefault) {
    Pages p = Pages::create(1, 4, 0, std::nullopt, std::nullopt);
    Page& page = p.pages.back();
    Style bold;
    bold.flags = attr::kBold;
    Style red;
    red.fg = Color::indexed(1);
    // Interned ids start at 1 because id 0 already reads as the default style. Interning bold a
    // second time gives back 1, not 3.
    EXPECT_EQ(page.styles.intern_other(bold), 1u);
    EXPECT_EQ(page.styles.intern_other(red), 2u);
    EXPECT_EQ(page.styles.intern_other(bold), 1u);
    EXPECT_EQ(p.style(0, 0), kDefaultStyle);
    EXPECT_EQ(p.style(0, 1), bold);
    EXPECT_EQ(p.style(0, 99), kDefaultStyle);
    // The store has a single row, so row 5 ends the process, unlike an unknown style id, which has
    // a harmless fallback.
    EXPECT_DEATH(p.style(5, 0), "out of bounds access");
}

TEST(PagesTest, StylesBeyondSixteenBitsFallBackToTheDefault) {
    Pages p = Pages::create(1, 4, 0, std::nullopt, std::nullopt);
    StyleTable& table = p.pages.back().styles;
    Style s;
    for (std::uint32_t i = 1; i < 70000; ++i) {
        // Spreading the counter over three colour bytes makes each style distinct: 255 is (255, 0,
        // 0) and 256 is (0, 1, 0). With one byte the styles would repeat after 256 rounds.
        s.fg = Color::rgb(static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                          static_cast<std::uint8_t>(i >> 16));
        const std::uint16_t id = table.intern_other(s);
        ASSERT_EQ(id, i <= 65535 ? i : 0u) << i;
    }
    // The default style plus ids 1 to 65535 fill the table; the styles after that got id 0 and
    // added no entry.
    EXPECT_EQ(table.styles.size(), 65536u);
}

TEST(PagesTest, LinksWithAndWithoutIdAreDistinct) {
    Pages p = Pages::create(1, 4, 0, std::nullopt, std::nullopt);
    Page& page = p.pages.back();
    const std::uint32_t plain = page.link_id(Link{"https://a", std::nullopt});
    const std::uint32_t with_id = page.link_id(Link{"https://a", std::string("1")});
    EXPECT_NE(plain, with_id);
    EXPECT_EQ(page.link_id(Link{"https://a", std::nullopt}), plain);
    // The link is attached to a cell index within the page; on a 4-column page index 2 is row 0,
    // column 2.
    page.set_link(2, with_id);
    EXPECT_EQ(p.read_link(0, 2), (Link{"https://a", std::string("1")}));
    EXPECT_FALSE(p.read_link(0, 3).has_value());
}

TEST(PagesTest, AppendingToAnOlderClusterMovesItsRunToTheEnd) {
    Pages p = Pages::create(1, 4, 0, std::nullopt, std::nullopt);
    Page& page = p.pages.back();
    page.push_zerowidth(0, 0x301);
    page.push_zerowidth(1, 0x302);
    page.push_zerowidth(0, 0x303);
    const PageCell& c0 = page.cells[0];
    ASSERT_NE(c0.content & cellbits::kCluster, 0u);
    EXPECT_EQ(page.clusters.length_of(c0.cluster), 2u);
    EXPECT_EQ(page.clusters.begin_of(c0.cluster)[0], 0x301u);
    EXPECT_EQ(page.clusters.begin_of(c0.cluster)[1], 0x303u);
    EXPECT_EQ(page.clusters.entries[c0.cluster].start, 2u);  // moved behind the other run
    // One character is left over from cell 0's old run, one belongs to cell 1 and two form the
    // moved run: 1 + 1 + 2 = 4.
    EXPECT_EQ(page.clusters.chars.size(), 4u);
}

TEST(PagesTest, AFullClusterStoreIsRebuiltFromTheLiveCells) {
    Pages p = Pages::create(1, 4, 0, std::nullopt, std::nullopt);
    Page& page = p.pages.back();
    // Abandoned runs fill the store; only cell 0's list is live.
    for (int i = 0; i < 70000; ++i) {
        // Without the flag the cell counts as having no list, so the next push starts a new run
        // instead of extending the old one.
        page.cells[1].content &= ~cellbits::kCluster;
        page.push_zerowidth(1, 0x300);
    }
    page.push_zerowidth(0, 0x301);
    EXPECT_LT(page.clusters.entries.size(), 70000u);
    // The index is taken from the cell after the push, since a rebuild may give the remaining
    // lists new places.
    EXPECT_EQ(page.clusters.length_of(page.cells[0].cluster), 1u);
    EXPECT_EQ(page.clusters.begin_of(page.cells[0].cluster)[0], 0x301u);
}

}  // namespace
}  // namespace pages_test
}  // namespace pemu::term
