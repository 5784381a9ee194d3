// Row fingerprints and grid updates.

#include <gtest/gtest.h>

#include <pemu/test/random_output.hpp>
#include <random>
#include <string>
#include <vector>

#include "pemu/term/fingerprint.hpp"
#include "screen_support.hpp"

namespace pemu::term {
namespace {

// Checks how screen rows are hashed and how changes to them are published. Tests feed terminal
// output to a HeadlessScreen, then compare row fingerprints or read grid_update, which hands over
// the rows changed since the previous update and marks them published. The helper hashes a row
// straight from the pages, so the fingerprints a screen has kept can be set against fresh ones.
// Its line counts from the top of the visible screen. Further tests cover row metadata, the cell
// conversions and the plain text reads.
std::uint64_t row_fingerprint(const HeadlessScreen& s, std::int64_t line) {
    return fingerprint_row(s.screen().core().pages, line, s.cols()).first;
}

TEST(Fingerprint, PageRowsHashAsTheirCellRecords) {
    // The pieces mix wide and combining characters, an emoji with a modifier, styles, underline
    // colours, hyperlinks with and without an id, prompt marks and in-line edits, so that random
    // rows combine what a cell can carry.
    static const char* const fragments[] = {
        "a", "bc ", " ", "\xe4\xb8\xad", "e\xcc\x81", "\xf0\x9f\x91\x8d\xf0\x9f\x8f\xbd", "\t",
        "\r\n", "\x1b[1m", "\x1b[2;3;5;7;8;9m", "\x1b[4:3m", "\x1b[21m", "\x1b[53m",
        "\x1b[58;5;9m", "\x1b[58;2;1;2;3m", "\x1b[0m", "\x1b[38;5;100m", "\x1b[48;2;1;2;3m",
        "\x1b[91m", "\x1b[K", "\x1b[41m \x1b[m", "\x1b]8;id=x;http://a.test/\x1b\\",
        "\x1b]8;;http://b.test/long/enough/to/pass/eight/bytes\x1b\\", "\x1b]8;;\x1b\\",
        "\x1b]133;A\a", "\x1b]133;C\a", "\x1b[3G", "\x1b[2@", "\x1b[P",
    };
    // A fixed seed gives the same screens on each run, so a failure can be repeated.
    std::mt19937 rng(11);
    std::size_t compared = 0;
    // The count is of rows, not screens. A screen adds at least its 25 visible rows, so the loop
    // ends after at most 400 screens.
    while (compared < 10000) {
        HeadlessScreen s = HeadlessScreen::new_screen(1 + rng() % 50, 25);
        s.feed(pemu::test::random_output(rng, fragments, 600, 40));
        const auto history = static_cast<std::int64_t>(s.history_rows());
        // Negative lines reach back into history, here by at most 40 rows: with 7 history rows the
        // loop starts at -7.
        for (std::int64_t line = -std::min<std::int64_t>(history, 40); line < 25; ++line) {
            const std::vector<Cell> cells = s.screen().row(static_cast<std::int32_t>(line));
            const auto page = fingerprint_row(s.screen().core().pages, line, s.cols());
            ASSERT_EQ(page, fingerprint_cells(cells, s.cols())) << "line " << line;
            ++compared;
        }
    }
}

TEST(Fingerprint, TrailingDefaultBlanksDoNotCountAColouredOneDoes) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 5);
    // Rows 0 and 1 differ by written default blanks; rows 2 and 3 end in a blank with a red
    // background and an underlined blank, which do show.
    s.feed("ab\r\nab   \r\nab\x1b[41m \x1b[m\r\nab\x1b[4m \x1b[m");
    EXPECT_EQ(row_fingerprint(s, 0), row_fingerprint(s, 1));
    EXPECT_NE(row_fingerprint(s, 0), row_fingerprint(s, 2));
    EXPECT_NE(row_fingerprint(s, 0), row_fingerprint(s, 3));
    // Row 1 counts two cells although five were written, because the three trailing blanks are
    // left out.
    EXPECT_EQ(s.visible_counts()[1], 2u);
}

TEST(Fingerprint, MarksOfHyperlinksAndUnderlineColoursCount) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 6);
    // Rows 0 and 1 show the same x and differ in underline colour alone; rows 2 and 3 differ in
    // link target, and row 4 is the bare x.
    s.feed("\x1b[4;58;5;1mx\x1b[m\r\n\x1b[4;58;5;2mx\x1b[m\r\n");
    s.feed("\x1b]8;;http://a\x1b\\x\x1b]8;;\x1b\\\r\n\x1b]8;;http://b\x1b\\x\x1b]8;;\x1b\\\r\nx");
    EXPECT_NE(row_fingerprint(s, 0), row_fingerprint(s, 1));
    EXPECT_NE(row_fingerprint(s, 2), row_fingerprint(s, 3));
    EXPECT_NE(row_fingerprint(s, 2), row_fingerprint(s, 4));
}

TEST(Fingerprint, AOneLineScrollHashesOnlyTheNewRow) {
    HeadlessScreen s = HeadlessScreen::new_screen(30, 10);
    for (int i = 0; i < 12; ++i) s.feed("line " + std::to_string(i) + "\r\n");
    // Read before the counter, so that hashing done by this call is not charged to the scroll
    // measured next.
    const std::vector<std::uint64_t> before = s.fingerprints();
    const std::uint64_t hashed = HeadlessProbe::rows_hashed(s);
    s.feed("line 12\r\n");
    EXPECT_EQ(HeadlessProbe::rows_hashed(s) - hashed, 2u);  // the new text row and the blank below
    for (std::size_t r = 0; r + 2 < 10; ++r) EXPECT_EQ(s.fingerprints()[r], before[r + 1]) << r;
    // A bare line feed at the bottom: only the new blank row is hashed.
    const std::uint64_t before_feed = HeadlessProbe::rows_hashed(s);
    s.feed("\n");
    EXPECT_EQ(HeadlessProbe::rows_hashed(s) - before_feed, 1u);
    // What reuse gave is what hashing gives.
    for (std::size_t r = 0; r < 10; ++r) {
        EXPECT_EQ(s.fingerprints()[r], row_fingerprint(s, static_cast<std::int64_t>(r))) << r;
    }
}

TEST(GridUpdate, FirstIsFullThenEmpty) {
    HeadlessScreen s = HeadlessScreen::new_screen(12, 4);
    s.feed("hello");
    EXPECT_TRUE(s.has_unpublished_rows());
    const proto::GridUpdate first = s.grid_update(false);
    EXPECT_TRUE(first.full);
    ASSERT_EQ(first.changed_rows.size(), 4u);
    EXPECT_EQ(first.cols, 12);
    EXPECT_EQ(first.rows, 4);
    EXPECT_EQ(first.cursor_col, 5);
    EXPECT_TRUE(first.cursor_visible);
    EXPECT_EQ(first.cursor_shape, 0);
    EXPECT_FALSE(first.cursor_steady);
    ASSERT_TRUE(first.history);
    EXPECT_EQ(first.changed_rows[0].cells[0].ch, U'h');
    EXPECT_EQ(first.changed_rows[0].cells.size(), 12u);
    EXPECT_FALSE(s.has_unpublished_rows());
    // The first call published the rows, and nothing was fed since, so this one has no rows to
    // give.
    const proto::GridUpdate second = s.grid_update(false);
    EXPECT_FALSE(second.full);
    EXPECT_TRUE(second.changed_rows.empty());
    // A full snapshot carries all four rows even when there is nothing left to publish.
    EXPECT_EQ(s.full_snapshot().changed_rows.size(), 4u);
}

TEST(GridUpdate, RewritingARowWithTheSameContentSendsNothing) {
    HeadlessScreen s = HeadlessScreen::new_screen(12, 4);
    s.feed("same");
    s.grid_update(false);
    const std::uint64_t g = s.content_generation();
    // Erasing and retyping the row touches it, so it counts as unpublished, but its content ends
    // up equal: the generation stands still and the update carries no row.
    s.feed("\r\x1b[Ksame");
    EXPECT_TRUE(s.has_unpublished_rows());
    EXPECT_EQ(s.content_generation(), g);
    EXPECT_TRUE(s.grid_update(false).changed_rows.empty());
    s.feed("\rSAME");
    EXPECT_GT(s.content_generation(), g);
    const proto::GridUpdate u = s.grid_update(false);
    ASSERT_EQ(u.changed_rows.size(), 1u);
    EXPECT_EQ(u.changed_rows[0].row, 0);
    EXPECT_EQ(u.changed_rows[0].cells[0].ch, U'S');
}

TEST(GridUpdate, MetadataAndColourSubstitution) {
    HeadlessScreen s = std::move(HeadlessScreen::new_screen(10, 2)).with_host_replies("v");
    // Columns 0 and 1 are linked, 2 and 3 have a curly underline in palette colour 9, and column 4
    // is an e in palette colour 9 with a combining accent.
    s.feed("\x1b]8;;http://x\x1b\\ab\x1b]8;;\x1b\\\x1b[4:3;58;5;9mcd\x1b[m\x1b[38;5;9me\xcc\x81");
    proto::GridUpdate u = s.grid_update(false);
    const proto::RowMetadata& m = u.changed_rows[0].metadata;
    ASSERT_EQ(m.links.size(), 1u);
    EXPECT_EQ(m.links[0], (proto::LinkSpan{0, 2, "http://x"}));
    ASSERT_EQ(m.styles.size(), 1u);
    EXPECT_EQ(m.styles[0].underline, proto::UnderlineKind::curly);
    EXPECT_EQ(m.styles[0].underline_color, 0x02000009u);
    ASSERT_EQ(m.graphemes.size(), 1u);
    EXPECT_EQ(m.graphemes[0].text, "\xcc\x81");
    EXPECT_EQ(u.changed_rows[0].cells[4].fg, proto::GridColor::indexed(9));

    // Palette entry 9 is redefined without touching the text. With substitution asked for, the row
    // is sent again and both uses of colour 9, foreground and underline, turn into direct
    // 10/20/30.
    s.feed("\x1b]4;9;rgb:10/20/30\x1b\\");
    u = s.grid_update(true);
    EXPECT_EQ(u.changed_rows[0].cells[4].fg, proto::GridColor::direct(0x10, 0x20, 0x30));
    EXPECT_EQ(u.changed_rows[0].metadata.styles[0].underline_color, 0x03102030u);
}

TEST(GridUpdate, MetadataBudgetsAndLimits) {
    HeadlessScreen s = HeadlessScreen::new_screen(600, 3);
    const std::string long_uri = "http://" + std::string(2041, 'u');  // 2,048 bytes
    // The second link is one byte longer, 2,049, and must be left out while the first stays.
    s.feed("\x1b]8;;" + long_uri + "\x1b\\a\x1b]8;;" + long_uri + "v\x1b\\b\x1b]8;;\x1b\\");
    auto m = s.row_metadata_budgeted(0, 100000, false);
    ASSERT_TRUE(m);
    ASSERT_EQ(m->first.links.size(), 1u);
    EXPECT_EQ(m->first.links[0].uri.size(), 2048u);
    // The link does not fit in 100 bytes. With false as the last argument it is dropped from the
    // result; with true the whole call gives nothing.
    EXPECT_TRUE(s.row_metadata_budgeted(0, 100, false)->first.links.empty());
    EXPECT_FALSE(s.row_metadata_budgeted(0, 100, true));

    std::string marks = "\r\n\x1b[Ke";
    for (int i = 0; i < 33; ++i) marks += "\xcc\x81";  // 66 bytes of marks
    s.feed(marks);
    EXPECT_TRUE(s.row_metadata_budgeted(1, 100000, false)->first.graphemes.empty());
    EXPECT_FALSE(s.row_metadata_budgeted(1, 100000, true));

    std::string spans = "\r\n";
    // Alternating curly and double underlines keep neighbouring cells from sharing a span, so 520
    // cells would need 520 spans and the result stops at 512.
    for (int i = 0; i < 520; ++i) spans += (i % 2 ? "\x1b[4:2mx" : "\x1b[4:3mx");
    s.feed(spans);
    EXPECT_EQ(s.row_metadata_budgeted(2, 1000000, false)->first.styles.size(), 512u);
}

TEST(GridUpdate, LostCellsOnlyOnTheCursorRow) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 4);
    s.feed("keep\r\nprompt> abc");
    s.mark_row_baseline();
    s.feed("\b \b");
    EXPECT_TRUE(s.lost_cells_only_on_cursor_row());
    // The cursor returns to the prompt row, but the erased text was on row 0, so the loss is not
    // confined to the cursor's row.
    s.feed("\x1b[1;1H\x1b[K\x1b[2;9H");
    EXPECT_FALSE(s.lost_cells_only_on_cursor_row());
    HeadlessScreen h = HeadlessScreen::new_screen(20, 4);
    h.feed("x");
    h.mark_row_baseline();
    h.feed("\x1b[?25l");
    EXPECT_FALSE(h.lost_cells_only_on_cursor_row());
}

TEST(GridUpdate, WireCellsRoundTripThroughTheEmulatorForm) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 1);
    s.feed("\x1b[1;3;7;38;5;4;48;2;1;2;3mA\x1b[m\xe4\xb8\xad");
    const proto::GridUpdate u = s.grid_update(false);
    for (const proto::GridCell& g : u.changed_rows[0].cells) {
        const Cell c = emulator_cell(g);
        const WireParts w = wire_parts(c);
        EXPECT_EQ(w.ch, g.ch);
        EXPECT_EQ(w.fg, g.fg.word());
        EXPECT_EQ(w.bg, g.bg.word());
        // The wide_spacer flag is masked on both sides, so the round trip is held to the other
        // flags alone.
        EXPECT_EQ(w.flags & ~proto::cell_flags::wide_spacer, g.flags & ~proto::cell_flags::wide_spacer);
    }
    // Column 2 is the second half of the wide character in columns 1 and 2: it has no character of
    // its own, just the spacer flag.
    EXPECT_EQ(u.changed_rows[0].cells[2].ch, 0u);
    EXPECT_EQ(u.changed_rows[0].cells[2].flags, proto::cell_flags::wide_spacer);
}

TEST(Reads, VisibleTextAndRowAddressing) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 3);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xad escape.
    s.feed("a\xe4\xb8\xad" "b\r\n\tx\r\n");
    EXPECT_EQ(s.row_text(0), "a\xe4\xb8\xad" "b");
    EXPECT_EQ(s.row_text(7), "");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"a\xe4\xb8\xad" "b", "        x"}));
    std::vector<char32_t> chars;
    std::vector<std::pair<std::uint16_t, std::uint16_t>> spans;
    // Rows are numbered from the oldest in history here, so history_rows() is the first visible
    // row.
    s.row_chars(0, s.history_rows(), chars, spans);
    // Nine characters cover ten columns, since the wide one spans columns 1 up to but not
    // including 3.
    EXPECT_EQ(chars, (std::vector<char32_t>{U'a', U'\u4e2d', U'b', U' ', U' ', U' ', U' ', U' ', U' '}));
    EXPECT_EQ(spans[0], (std::pair<std::uint16_t, std::uint16_t>{0, 1}));
    EXPECT_EQ(spans[1], (std::pair<std::uint16_t, std::uint16_t>{1, 3}));
    EXPECT_EQ(spans[2], (std::pair<std::uint16_t, std::uint16_t>{3, 4}));
    const CursorPosition c = s.cursor();
    EXPECT_EQ(c.row, 2);
    EXPECT_EQ(c.col, 0);
    EXPECT_EQ(s.history_origin(), 0u);
    for (int i = 0; i < 5; ++i) s.feed("r" + std::to_string(i) + "\r\n");
    EXPECT_EQ(s.total_rows(), s.history_rows() + 3);
    // The range asks for more rows than exist and is cut to those there are.
    const auto all = s.absolute_rows_text(0, 100);
    ASSERT_EQ(all.size(), s.total_rows());
    EXPECT_EQ(all.front(), "a\xe4\xb8\xad" "b");
    const ScreenSnapshot snap = s.snapshot();
    EXPECT_EQ(snap.lines, s.lines());
    EXPECT_EQ(snap.content_generation, s.content_generation());
}

}  // namespace
}  // namespace pemu::term
