// The cell record and the moves between it and page cell words.

#include <gtest/gtest.h>

#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/core.hpp"

namespace pemu::term {
namespace {

Cell plain(char32_t c) {
    Cell cell;
    cell.c = c;
    return cell;
}

// read_row sets the size itself: the two cells passed in become five. A row nobody wrote to must
// read as spaces in the default colors.
TEST(CellRecordTest, AnUnwrittenRowReadsAsDefaultBlanks) {
    Core core = Core::with_layout(3, 5, 10);
    std::vector<Cell> row(2);
    read_row(core.pages, 1, row);
    ASSERT_EQ(row.size(), 5u);
    for (const Cell& c : row) {
        EXPECT_EQ(c.c, U' ');
        EXPECT_EQ(c.fg, Color::named(kNamedForeground));
        EXPECT_EQ(c.bg, Color::named(kNamedBackground));
        EXPECT_EQ(c.flags, 0u);
        EXPECT_FALSE(c.extra);
    }
}

TEST(CellRecordTest, StoreRowDropsTrailingDefaultBlanksAndReadsBackTheSame) {
    Core core = Core::with_layout(2, 6, 0);
    std::vector<Cell> cells{plain(U'a'), plain(U'b'), plain(U' '),
                            plain(U' '), plain(U' '), plain(U' ')};
    cells[1].flags = attr::kBold;
    cells[1].fg = Color::rgb(1, 2, 3);
    store_row(core.pages, 0, cells);
    const Page& page = core.page_at(0);
    // Only `a` and `b` are stored; the four blanks after them are made again on reading.
    EXPECT_EQ(page.meta[core.row_in_page(0)].width, 2u);
    std::vector<Cell> back;
    read_row(core.pages, 0, back);
    ASSERT_EQ(back.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(back[i].c, cells[i].c) << i;
        EXPECT_EQ(back[i].flags, cells[i].flags) << i;
        EXPECT_EQ(back[i].fg, cells[i].fg) << i;
    }
}

// Storing at column 5 makes the row six wide, so columns 0 to 4 come into being too and must take
// the background the line was cleared with. Column 5 keeps the default background of its own cell.
TEST(CellRecordTest, StoringColumnFiveFillsTheGapWithTheFillStyle) {
    Core core = Core::with_layout(1, 8, 0);
    Style pen;
    pen.bg = Color::indexed(3);
    core.set_pen(pen);
    core.clear_line(2);  // fill style: background 3
    const std::uint64_t abs = core.pages.absolute_row(0);
    store(core.pages, core.pages.page_of(abs), core.pages.row_in_page(abs), 5, plain(U'x'));
    std::vector<Cell> row;
    read_row(core.pages, 0, row);
    EXPECT_EQ(core.page_at(0).meta[core.row_in_page(0)].width, 6u);
    for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(row[i].bg, Color::indexed(3)) << i;
    EXPECT_EQ(row[5].c, U'x');
    EXPECT_EQ(row[5].bg, Color::named(kNamedBackground));
}

// Cells 0, 1, 3 and 4 get link `a`, with `b` between them. Neighbours read back as one shared
// link, but the run after `b` gets another, although both were made from the same id and address.
TEST(CellRecordTest, LinksKeepTheirIdsAndShareWhileTheyRepeat) {
    Core core = Core::with_layout(1, 8, 0);
    std::vector<Cell> cells(5, plain(U'l'));
    const Hyperlink a = Hyperlink::make(std::string("a"), "https://x");
    for (const std::size_t i : {0u, 1u, 3u, 4u}) cells[i].set_hyperlink(a);
    cells[2].set_hyperlink(Hyperlink::make(std::string("b"), "https://x"));
    Cell no_id = plain(U'n');
    no_id.set_hyperlink(Hyperlink::make(kNoIdMarker, "https://y"));
    cells.push_back(no_id);
    store_row(core.pages, 0, cells);
    std::vector<Cell> back;
    read_row(core.pages, 0, back);
    ASSERT_TRUE(back[0].extra && back[0].extra->hyperlink);
    EXPECT_TRUE(back[0].extra->hyperlink->same(*back[1].extra->hyperlink));
    EXPECT_EQ(back[2].extra->hyperlink->id(), "b");
    EXPECT_FALSE(back[1].extra->hyperlink->same(*back[3].extra->hyperlink));
    EXPECT_TRUE(back[3].extra->hyperlink->same(*back[4].extra->hyperlink));
    // The marker stands for a missing id: the store holds none, and read_row puts the marker back.
    EXPECT_EQ(back[5].extra->hyperlink->id(), kNoIdMarker);
    EXPECT_EQ(core.link_at(0, 5)->id, std::nullopt);  // stored without an id
    // A generated id ends in the generator's suffix.
    EXPECT_TRUE(cell_write::new_link("u").id().ends_with("_cellgrid"));
}

// Clearing the only thing in `extra` drops it, but a zero-width character must keep it alive when
// the link goes. After `b = a`, writes to `b` must leave `a` as it was: one mark stays one, and no
// underline color appears.
TEST(CellRecordTest, ExtrasAreCopiedOnWriteAndDroppedWhenEmpty) {
    Cell a = plain(U'a');
    a.set_hyperlink(cell_write::new_link("u"));
    a.set_hyperlink(std::nullopt);
    EXPECT_FALSE(a.extra);
    cell_write::append_zerowidth(a, 0x301);
    a.set_hyperlink(cell_write::new_link("u"));
    a.set_hyperlink(std::nullopt);
    ASSERT_TRUE(a.extra);
    EXPECT_EQ(a.extra->zerowidth.size(), 1u);
    Cell b = a;
    cell_write::append_zerowidth(b, 0x302);
    EXPECT_EQ(a.extra->zerowidth.size(), 1u);
    EXPECT_EQ(b.extra->zerowidth.size(), 2u);
    b.set_underline_color(Color::indexed(1));
    EXPECT_FALSE(a.extra->underline_color.has_value());
}

// The mark on the last column goes to the row record and not to the cell word, while the one on
// column 1 stays in its cell. read_row turns both back into cell flags, the form in which
// reflowing looks for them.
TEST(CellRecordTest, SoftWrapOfTheLastColumnLivesInTheRowRecord) {
    Core core = Core::with_layout(1, 4, 0);
    std::vector<Cell> cells(4, plain(U'w'));
    cells[1].flags = cellflag::kWrapLine;
    cells[3].flags = cellflag::kWrapLine;
    store_row(core.pages, 0, cells);
    EXPECT_TRUE(core.wrapped(0));
    EXPECT_NE(core.cell_at(0, 1).content & cellbits::kWrapMark, 0u);
    EXPECT_EQ(core.cell_at(0, 3).content & cellbits::kWrapMark, 0u);
    std::vector<Cell> back;
    read_row(core.pages, 0, back);
    EXPECT_EQ(back[1].flags & cellflag::kWrapLine, cellflag::kWrapLine);
    EXPECT_EQ(back[3].flags & cellflag::kWrapLine, cellflag::kWrapLine);
    EXPECT_EQ(back[2].flags & cellflag::kWrapLine, 0u);
}

// The accent joins `e` in column 0, the wide character takes columns 1 and 2, and the prompt mark
// falls on column 4, where it shows in the flags although nothing was printed there.
TEST(CellRecordTest, CoreCellsReadBackWithTheirFlagsAndClusters) {
    Core core = Core::with_layout(2, 6, 10);
    core.input_text("e\u0301\u4E00");
    core.goto_col(4);
    core.mark_prompt();
    std::vector<Cell> row;
    read_row(core.pages, 0, row);
    ASSERT_TRUE(row[0].extra);
    EXPECT_EQ(row[0].extra->zerowidth, std::vector<char32_t>{0x301});
    EXPECT_EQ(row[1].flags, cellflag::kWide);
    EXPECT_EQ(row[2].flags, cellflag::kTrailingSpacer);
    EXPECT_EQ(row[4].flags, 0x8000u);
    EXPECT_TRUE(row[5].is_empty());
    EXPECT_FALSE(row[0].is_empty());
}

// On two rows the first linefeed reaches the bottom line and the second scrolls `old` into history
// as line -1. Line -100 is beyond the limit of 10 rows, and reading it must end the process.
TEST(CellRecordTest, HistoryRowsReadByNegativeLines) {
    Core core = Core::with_layout(2, 4, 10);
    core.input_ascii("old");
    core.carriage_return();
    core.linefeed();
    core.linefeed();
    std::vector<Cell> row;
    read_row(core.pages, -1, row);
    EXPECT_EQ(row[0].c, U'o');
    EXPECT_DEATH(read_row(core.pages, -100, row), "out of bounds access");
}

}  // namespace
}  // namespace pemu::term
