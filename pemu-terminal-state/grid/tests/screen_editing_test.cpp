// Cursor motion, erasing, insert and delete, scrolling, tabs, marks, modes,
// resets and the alternate screens.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "grid_test_support.hpp"
#include "pemu/term/grid/core.hpp"

namespace pemu::term {
namespace {

using testing::row_text;
using testing::screen_text;

// Fills every row with its number repeated, "0000…", "1111…".
void fill_rows(Core& core) {
    for (std::size_t r = 0; r < core.rows; ++r) {
        // Each row is addressed directly. A full row leaves a wrap pending at the last column, and
        // the move has to cancel it, or the next row's text would not start where it should.
        core.goto_pos(r, 0);
        // Digits repeat after ten rows, so on taller screens row 10 reads like row 0.
        core.input_ascii(std::string(core.cols, static_cast<char>('0' + r % 10)));
    }
}

// Keeps only the kind of each event, in the order they arrive. The core owns the recorder but the
// test owns the vector, so the tests declare the vector before the core and it is destroyed after
// it.
class Recorder final : public EventListener {
  public:
    explicit Recorder(std::vector<EventKind>* out) : out_(out) {}
    void send_event(Event e) override { out_->push_back(e.kind); }

  private:
    std::vector<EventKind>* out_;
};

TEST(CoreStateTest, NewCoreHasTabStopsEveryEightColumnsAndTheInitialModes) {
    Core core = Core::with_layout(24, 80, 100);
    for (std::size_t c = 0; c < 80; ++c) EXPECT_EQ(core.tab_stops[c], c % 8 == 0) << c;
    EXPECT_EQ(core.scroll_top, 0u);
    EXPECT_EQ(core.scroll_bottom, 24u);
    // Comparing the whole mode word also catches a flag that is set by mistake, which testing
    // single bits would miss.
    EXPECT_EQ(core.mode, 0x28081u);
    EXPECT_TRUE(CoreProbe::autowrap(core));
    EXPECT_EQ(core.pages.total_rows, 24u);
}

TEST(CoreStateTest, AZeroSizeIsTakenAsOneCell) {
    Core core = Core::with_layout(0, 0, 10);
    EXPECT_EQ(core.rows, 1u);
    EXPECT_EQ(core.cols, 1u);
    // The text includes a character two columns wide, which cannot fit on a one-column screen.
    // Together with the linefeed it must leave the cursor on the only cell.
    core.input_text("ab\u4E00c");
    core.linefeed();
    EXPECT_EQ(core.cursor_row, 0u);
    EXPECT_EQ(core.cursor_col, 0u);
}

TEST(CoreStateTest, ScrollingRegionDefaultsAndLimits) {
    Core core = Core::with_layout(24, 80, 100);
    core.goto_pos(5, 5);
    // The arguments count rows from 1 with an inclusive bottom, while the fields count from 0 with
    // an exclusive one: (0, 10) is read as (1, 10) and stored as 0 and 10.
    core.set_scrolling_region(0, 10);
    EXPECT_EQ(core.scroll_top, 0u);
    EXPECT_EQ(core.scroll_bottom, 10u);
    // Setting a region also homes the cursor, which stood on row 5.
    EXPECT_EQ(core.cursor_row, 0u);
    // A bottom beyond the screen is cut to its height: (3, 99) is stored as 2 and 24.
    core.set_scrolling_region(3, 99);
    EXPECT_EQ(core.scroll_top, 2u);
    EXPECT_EQ(core.scroll_bottom, 24u);
    // The cursor is put away from the home position so that a rejected region which still homed it
    // would show up below.
    core.goto_pos(7, 7);
    core.set_scrolling_region(12, 12);  // top >= bottom: nothing changes
    EXPECT_EQ(core.scroll_top, 2u);
    EXPECT_EQ(core.cursor_row, 7u);
    EXPECT_EQ(core.cursor_col, 7u);
    // Turning origin mode on homes the cursor to the first row of the region, row 2, rather than
    // to the top of the screen.
    core.set_private_mode(6, true);
    EXPECT_EQ(core.cursor_row, 2u);
    core.goto_pos(3, 3);
    core.set_private_mode(6, false);
    EXPECT_EQ(core.cursor_row, 5u);  // origin-relative row 3 stays where it was
}

TEST(CoreStateTest, MouseModesAndEncodingsExcludeEachOther) {
    std::vector<EventKind> events;
    Core core = Core::with_layout(4, 10, 0);
    core.set_listener(std::make_unique<Recorder>(&events));
    core.set_private_mode(1005, true);
    core.set_private_mode(1006, true);
    // The mask covers three encoding bits, and the later mode must have replaced the earlier one.
    EXPECT_EQ(core.mode & (0x4000u | 0x20u | 0x4000000u), 0x20u);
    core.set_private_mode(1006, false);
    // Switching off the second encoding does not bring back the first: none of the three bits is
    // left.
    EXPECT_EQ(core.mode & (0x4000u | 0x20u | 0x4000000u), 0u);
    core.set_private_mode(1000, true);
    core.set_private_mode(1002, true);
    EXPECT_EQ(core.mode & (0x8u | 0x2000u | 0x40u), 0x2000u);
    // Five mode calls were made but only two events came out, so at least three of them changed
    // the mode silently.
    EXPECT_EQ(events,
              (std::vector<EventKind>{EventKind::MouseModeChanged, EventKind::MouseModeChanged}));
}

TEST(CoreStateTest, SoftResetKeepsScreenPasteMouseAndAlternateScreen) {
    Core core = Core::with_layout(4, 10, 10);
    core.input_ascii("hello");
    core.set_private_mode(2004, true);
    core.set_private_mode(1000, true);
    core.set_private_mode(1049, true);
    // Insert and origin mode are the two flags that the reset has to clear, in contrast to the
    // three private modes set above.
    core.set_mode(4, true);
    core.set_private_mode(6, true);
    core.soft_reset();
    EXPECT_EQ(core.mode & (termmode::kInsert | termmode::kOrigin), 0u);
    EXPECT_NE(core.mode & termmode::kBracketedPaste, 0u);
    EXPECT_NE(core.mode & termmode::kMouseClick, 0u);
    EXPECT_TRUE(core.alt_screen_active());
    EXPECT_FALSE(CoreProbe::insert_mode(core));
    // Leaving the alternate screen afterwards shows that the reset did not touch the text on the
    // primary one.
    core.set_private_mode(1049, false);
    EXPECT_EQ(row_text(core, 0), "hello");
}

TEST(CoreStateTest, RestoreCursorClampsToTheScreen) {
    Core core = Core::with_layout(10, 20, 0);
    core.goto_pos(9, 19);
    core.save_cursor_position();
    // The size fields are changed directly, because a real resize could adjust the saved position
    // itself. The saved (9, 19) is now outside 5 x 8 and must come back as (4, 7).
    core.rows = 5;  // as after a shrink
    core.cols = 8;
    core.restore_cursor_position();
    EXPECT_EQ(core.cursor_row, 4u);
    EXPECT_EQ(core.cursor_col, 7u);
}

TEST(CoreStateTest, FullResetOnTheAlternateScreenClearsEverything) {
    std::vector<EventKind> events;
    Core core = Core::with_layout(3, 10, 100);
    core.set_listener(std::make_unique<Recorder>(&events));
    // On three rows the first two linefeeds only move the cursor; the other four scroll, so
    // history exists before the reset.
    for (int i = 0; i < 6; ++i) {
        core.input_ascii("line");
        core.carriage_return();
        core.linefeed();
    }
    ASSERT_GT(core.pages.visible_history(), 0u);
    core.set_title("t");
    core.colors[3] = Rgb{1, 2, 3};
    // A mode is pushed before the switch to the alternate screen, so the reset has to empty the
    // keyboard list of the other screen as well as the current one.
    core.keyboard_modes.push_back(1);
    core.set_private_mode(1049, true);
    core.input_ascii("alt");
    const std::uint64_t generation = core.color_generation;
    core.reset_state();
    EXPECT_FALSE(core.alt_screen_active());
    EXPECT_EQ(core.pages.visible_history(), 0u);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"", "", ""}));
    EXPECT_FALSE(core.title.has_value());
    EXPECT_FALSE(core.colors[3].has_value());
    // The generation rises by one for the whole reset, not once for each colour.
    EXPECT_EQ(core.color_generation, generation + 1);
    EXPECT_TRUE(core.keyboard_modes.empty());
    EXPECT_TRUE(core.other_keyboard_modes.empty());
    EXPECT_EQ(events.back(), EventKind::CursorBlinkingChanged);
    // Entering the alternate screen again checks that the "alt" typed there before the reset is
    // gone too.
    core.set_private_mode(1049, true);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"", "", ""}));
}

TEST(CursorMotionTest, OriginModeMovesAreRelativeAndClamped) {
    Core core = Core::with_layout(24, 80, 0);
    core.set_scrolling_region(6, 20);
    core.set_private_mode(6, true);
    core.goto_line(4);
    EXPECT_EQ(core.cursor_row, 9u);
    core.move_up(1);
    EXPECT_EQ(core.cursor_row, 8u);
    core.move_up(20);
    EXPECT_EQ(core.cursor_row, 0u);
    core.move_down(99);
    EXPECT_EQ(core.cursor_row, 19u);
    core.goto_line(99);
    EXPECT_EQ(core.cursor_row, 19u);
}

TEST(CursorMotionTest, TabsFollowStopsAndStoreTabCharacters) {
    Core core = Core::with_layout(2, 20, 0);
    core.input_ascii("ab");
    core.put_tab(1);
    EXPECT_EQ(core.cursor_col, 8u);
    EXPECT_EQ(core.cell_at(0, 2).ch(), 0x09u);  // an empty cell becomes a tab
    core.carriage_return();
    core.put_tab(1);
    EXPECT_EQ(core.cell_at(0, 0).ch(), U'a');  // a printed character is kept
    // From column 8 the next stop is 16; with no stop after that, the remaining tabs end at the
    // last column, 19.
    core.put_tab(5);
    EXPECT_EQ(core.cursor_col, 19u);
    core.clear_tabs(1);
    // With all stops cleared there is nothing to go back to, so the cursor stays where it is.
    core.move_backward_tabs(1);
    EXPECT_EQ(core.cursor_col, 19u);
    // The stop is set at the cursor's column, 19, and is now the only one, so a forward tab from
    // column 3 lands on it.
    core.set_tab_stop();
    core.goto_col(3);
    core.move_forward_tabs(1);
    EXPECT_EQ(core.cursor_col, 19u);
}

TEST(CursorMotionTest, TabWithPendingWrapOnlyWraps) {
    Core core = Core::with_layout(3, 10, 0);
    core.input_ascii(std::string(10, 'x'));
    ASSERT_TRUE(core.pending_wrap);
    // The tab uses up the pending wrap: the cursor goes to the start of the next row, not on to
    // column 8, and the row it left is marked as soft-wrapped.
    core.put_tab(1);
    EXPECT_EQ(core.cursor_row, 1u);
    EXPECT_EQ(core.cursor_col, 0u);
    EXPECT_TRUE(core.wrapped(0));
}

TEST(EraseTest, EraseAboveClearsEarlierRowsAndTheCursorRowThroughTheCursor) {
    Core core = Core::with_layout(3, 5, 0);
    fill_rows(core);
    core.goto_pos(1, 2);
    core.clear_screen(1);
    // Columns 0 to 2 of the cursor row are erased, the cursor's own cell included. Empty cells
    // before the last character read as dots, while an empty row reads as an empty string.
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"", "...11", "22222"}));
}

TEST(EraseTest, EraseAllPushesRowsWithContentIntoHistory) {
    Core core = Core::with_layout(10, 8, 100);
    for (std::size_t r = 0; r < 4; ++r) {
        core.goto_pos(r, 0);
        core.input_ascii("row");
    }
    // The cursor is placed below the text to show that its position neither decides how many rows
    // are pushed nor changes through the erase.
    core.goto_pos(7, 3);
    const std::uint64_t total = core.pages.total_rows;
    core.clear_screen(2);
    // Only rows 0 to 3 hold text, so four rows are pushed and not all ten.
    EXPECT_EQ(core.pages.total_rows, total + 4);
    EXPECT_EQ(core.pages.visible_history(), 4u);
    EXPECT_EQ(core.cursor_row, 7u);
    EXPECT_EQ(core.cursor_col, 3u);
    for (const std::string& row : screen_text(core)) EXPECT_EQ(row, "");
    // A blank screen with history present pushes nothing.
    core.clear_screen(2);
    EXPECT_EQ(core.pages.total_rows, total + 4);
}

TEST(EraseTest, EraseAllCountsTheLastCellOfASoftWrappedRowAsContent) {
    Core core = Core::with_layout(5, 4, 100);
    core.input_ascii("     ");  // four blanks, a soft wrap, one blank
    core.goto_pos(3, 0);
    ASSERT_TRUE(core.wrapped(0));
    const std::uint64_t total = core.pages.total_rows;
    core.clear_screen(2);
    // Row 0 holds only blanks but counts because of its soft wrap; the single blank on row 1 does
    // not, so exactly one row is pushed.
    EXPECT_EQ(core.pages.total_rows, total + 1);
}

TEST(EraseTest, EraseSavedLinesHidesHistoryAndKeepsTheScreen) {
    Core core = Core::with_layout(2, 5, 100);
    const std::uint64_t total = core.pages.total_rows;
    core.clear_screen(3);  // no history: nothing changes
    EXPECT_EQ(core.pages.history_floor, 0u);
    for (int i = 0; i < 5; ++i) {
        core.input_ascii("ab");
        core.carriage_return();
        core.linefeed();
    }
    core.input_ascii("zz");
    ASSERT_GT(core.pages.visible_history(), 0u);
    core.clear_screen(3);
    EXPECT_EQ(core.pages.visible_history(), 0u);
    // Of the five linefeeds the first only moved the cursor and four scrolled. The rows still
    // count in total_rows after the erase; they are merely no longer visible as history.
    EXPECT_EQ(core.pages.total_rows, total + 4);
    EXPECT_EQ(screen_text(core)[1], "zz");
}

TEST(EraseTest, EraseUsesThePensBackgroundOnly) {
    Core core = Core::with_layout(2, 5, 0);
    Style pen;
    pen.bg = Color::indexed(4);
    pen.fg = Color::indexed(1);
    pen.flags = attr::kBold;
    core.set_pen(pen);
    core.clear_line(2);
    const Page& page = core.page_at(0);
    // The look of an erased row is found through a style id in the row's own metadata, which has
    // to be looked up in the style table of the same page.
    const Style& blank = page.styles.get(page.meta[core.row_in_page(0)].blank_style);
    EXPECT_EQ(blank.bg, Color::indexed(4));
    // The pen's red foreground and bold flag must not reach the erased cells; only its background
    // does.
    EXPECT_EQ(blank.fg, Color::named(kNamedForeground));
    EXPECT_EQ(blank.flags, 0u);
}

TEST(ScrollTest, LinefeedAtTheBottomOfAFullRegionMovesTheTopRowIntoHistory) {
    Core core = Core::with_layout(3, 5, 100);
    fill_rows(core);
    core.goto_pos(2, 0);
    core.linefeed();
    EXPECT_EQ(core.pages.visible_history(), 1u);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"11111", "22222", ""}));
}

TEST(ScrollTest, LinefeedAtTheBottomOfAPartialRegionLosesItsTopRow) {
    Core core = Core::with_layout(12, 3, 100);
    fill_rows(core);
    // The region covers rows 1 to 9. As it does not begin at the top of the screen, its first row,
    // "111", is lost instead of going into history.
    core.set_scrolling_region(2, 10);
    core.goto_pos(9, 0);
    core.linefeed();
    EXPECT_EQ(core.pages.visible_history(), 0u);
    const std::vector<std::string> rows = screen_text(core);
    EXPECT_EQ(rows[0], "000");
    EXPECT_EQ(rows[1], "222");
    EXPECT_EQ(rows[8], "999");
    EXPECT_EQ(rows[9], "");
    // Row 10 lies below the region and keeps its own text, which is the digit 0 again because 10 %
    // 10 is 0.
    EXPECT_EQ(rows[10], "000");
}

TEST(ScrollTest, RegionFromTheTopPushesItsTopRowAndKeepsTheRowsBelow) {
    Core core = Core::with_layout(24, 2, 100);
    fill_rows(core);
    core.set_scrolling_region(1, 10);
    // The region covers rows 0 to 9 and starts at the top of the screen, so the row pushed out of
    // it becomes history although the region does not reach the bottom.
    core.scroll_up_from(0, 1);
    EXPECT_EQ(core.pages.visible_history(), 1u);
    const std::vector<std::string> rows = screen_text(core);
    EXPECT_EQ(rows[0], "11");
    EXPECT_EQ(rows[8], "99");
    EXPECT_EQ(rows[9], "");
    for (std::size_t r = 10; r < 24; ++r)
        EXPECT_EQ(rows[r], std::string(2, char('0' + r % 10))) << r;
}

TEST(ScrollTest, ScrollDownAndReverseIndexAtTheRegionTop) {
    Core core = Core::with_layout(4, 2, 0);
    fill_rows(core);
    core.goto_pos(0, 0);
    // On the top row there is no room to move up, so the content moves down by one and the last
    // row, "33", falls off.
    core.reverse_index();
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"", "00", "11", "22"}));
    // A count larger than the screen is cut to its height and leaves every row blank.
    core.scroll_down(9);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"", "", "", ""}));
}

TEST(InsertDeleteTest, InsertLinesOnlyInsideTheRegion) {
    Core core = Core::with_layout(6, 2, 0);
    fill_rows(core);
    core.set_scrolling_region(2, 4);
    core.goto_pos(0, 0);
    core.insert_blank_lines(1);  // outside the region
    EXPECT_EQ(screen_text(core)[1], "11");
    core.goto_pos(1, 0);
    // The region covers rows 1 to 3: "11" and "22" move down, "33" drops out at the region's end,
    // and rows 4 and 5 stay.
    core.insert_blank_lines(1);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"00", "", "11", "22", "44", "55"}));
    core.insert_blank_lines(9);  // more than the rest of the region: only erases
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"00", "", "", "", "44", "55"}));
}

TEST(InsertDeleteTest, DeleteLinesAtTheTopOfTheScreenGoIntoHistory) {
    Core core = Core::with_layout(4, 2, 100);
    fill_rows(core);
    core.goto_pos(0, 0);
    // Deleting from row 0 acts like a scroll, so the two deleted rows are kept as history.
    core.delete_lines(2);
    EXPECT_EQ(core.pages.visible_history(), 2u);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"22", "33", "", ""}));
    // From row 1 on, the deleted row "33" is not at the top of the screen, so it is lost and the
    // history stays at two rows.
    core.goto_pos(1, 0);
    core.delete_lines(1);
    EXPECT_EQ(core.pages.visible_history(), 2u);
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"22", "", "", ""}));
}

TEST(InsertDeleteTest, DeleteCharactersBlanksTheEndWithThePensBackground) {
    Core core = Core::with_layout(1, 80, 0);
    std::string text;
    for (int i = 0; i < 80; ++i) text += static_cast<char>('a' + i % 26);
    core.input_ascii(text);
    Style pen;
    pen.bg = Color::indexed(2);
    core.set_pen(pen);
    core.goto_col(79);
    core.delete_chars(1);
    EXPECT_EQ(core.cell_at(0, 79).ch(), 0u);
    // The cell that was freed has no character, but it carries the pen's background and not that
    // of the text before it.
    EXPECT_EQ(core.page_at(0).styles.get(core.cell_at(0, 79).style).bg, Color::indexed(2));
    core.goto_col(10);
    // Only 70 columns remain from column 10 on, so the count is cut to that and the first ten
    // letters survive.
    core.delete_chars(999);
    EXPECT_EQ(row_text(core, 0), text.substr(0, 10));
}

TEST(InsertDeleteTest, InsertCharactersCarriesTheWrapFlagWithTheLastCell) {
    Core core = Core::with_layout(2, 4, 0);
    core.input_ascii("abcde");
    ASSERT_TRUE(core.wrapped(0));
    core.goto_pos(0, 1);
    // The row "abcd" becomes "a", a blank, "b", "c". The wrap flag belongs to the last cell, so it
    // leaves the row together with the "d".
    core.insert_blank_chars(1);
    EXPECT_EQ(row_text(core, 0), "a.bc");
    EXPECT_FALSE(core.wrapped(0));
}

TEST(InsertDeleteTest, HyperlinksMoveWithTheirCells) {
    Core core = Core::with_layout(1, 6, 0);
    core.input_ascii("ab");
    core.set_hyperlink(Link{"u", std::nullopt});
    core.input_ascii("c");
    core.set_hyperlink(std::nullopt);
    core.goto_col(0);
    // The linked "c" moves from column 2 to column 4, and column 2 now holds the unlinked "a".
    // Deleting three columns later brings it back to column 1.
    core.insert_blank_chars(2);
    EXPECT_FALSE(core.link_at(0, 2).has_value());
    ASSERT_TRUE(core.link_at(0, 4).has_value());
    core.goto_col(0);
    core.delete_chars(3);
    ASSERT_TRUE(core.link_at(0, 1).has_value());
    EXPECT_FALSE(core.link_at(0, 4).has_value());
}

TEST(AlternateScreenTest, Mode1049RestoresThePrimaryScreenAndCursorExactly) {
    Core core = Core::with_layout(5, 10, 100);
    core.input_ascii("primary");
    core.goto_pos(3, 4);
    // The pen is changed as well, since the mode has to bring back the pen along with the cursor
    // position.
    Style pen;
    pen.flags = attr::kItalic;
    core.set_pen(pen);
    core.set_private_mode(1049, true);
    EXPECT_TRUE(core.alt_screen_active());
    EXPECT_EQ(core.cursor_row, 3u);
    EXPECT_EQ(screen_text(core)[0], "");
    // Cursor, pen and text are all changed on the alternate screen, so the checks below can only
    // pass if each was really restored.
    core.goto_pos(0, 0);
    core.set_pen(Style{});
    core.input_ascii("alternate screen text");
    core.set_private_mode(1049, false);
    EXPECT_FALSE(core.alt_screen_active());
    EXPECT_EQ(screen_text(core)[0], "primary");
    EXPECT_EQ(core.cursor_row, 3u);
    EXPECT_EQ(core.cursor_col, 4u);
    EXPECT_EQ(core.pen, pen);
    EXPECT_EQ(core.pages.visible_history(), 0u);
}

TEST(AlternateScreenTest, Mode47CarriesTheCursorAndKeepsAlternateContents) {
    Core core = Core::with_layout(8, 10, 100);
    core.goto_pos(5, 2);
    core.set_private_mode(47, true);
    EXPECT_EQ(core.cursor_row, 5u);
    EXPECT_EQ(core.cursor_col, 2u);
    core.input_ascii("x");
    core.set_private_mode(47, false);
    // The cursor is carried back as it is: typing "x" moved it from column 2 to 3, and no saved
    // position replaces that.
    EXPECT_EQ(core.cursor_col, 3u);
    core.set_private_mode(47, true);
    EXPECT_EQ(row_text(core, 5), "..x");
    core.set_private_mode(47, false);
    core.set_private_mode(1047, true);
    // Unlike mode 47, leaving through mode 1047 erases the alternate screen, so the "x" is gone
    // when mode 47 shows that screen again.
    core.set_private_mode(1047, false);  // clear on leave
    core.set_private_mode(47, true);
    EXPECT_EQ(row_text(core, 5), "");
}

TEST(AlternateScreenTest, ScrollingTheAlternateScreenLeavesPrimaryHistoryAlone) {
    Core core = Core::with_layout(3, 4, 100);
    core.set_private_mode(1049, true);
    for (int i = 0; i < 200; ++i) core.linefeed();
    // While the alternate screen is active, pages is its own store. It keeps no history, so rows
    // held stay within the screen plus one page however often it scrolls.
    EXPECT_LE(core.pages.total_rows - core.pages.dropped_rows, 3u + core.pages.rows_per_page());
    core.set_private_mode(1049, false);
    EXPECT_EQ(core.pages.visible_history(), 0u);
    // The primary store still counts just its first three rows; the 200 linefeeds were counted
    // elsewhere.
    EXPECT_EQ(core.pages.total_rows, 3u);
}

TEST(ShellMarkTest, MarksSitInTheCursorCellAndSurviveWrites) {
    Core core = Core::with_layout(2, 10, 0);
    // The mark is set before the prompt is typed, so writing "$" into the same cell must keep it.
    core.mark_prompt();
    core.input_ascii("$ ");
    core.mark_shell_command(ShellMark::InputStart, std::nullopt);
    core.input_ascii("ls");
    // After "$ " and "ls" the cursor is at column 4, so the output mark and the end mark share one
    // cell and need separate bits.
    core.mark_shell_command(ShellMark::OutputStart, std::nullopt);
    core.mark_shell_command(ShellMark::CommandEnd, 0);
    EXPECT_NE(core.cell_at(0, 0).content & cellbits::kMarkPrompt, 0u);
    EXPECT_EQ(core.cell_at(0, 0).ch(), U'$');
    EXPECT_NE(core.cell_at(0, 2).content & cellbits::kMarkInput, 0u);
    const std::uint32_t end = core.cell_at(0, 4).content;
    EXPECT_NE(end & cellbits::kMarkOutput, 0u);
    // The end field holds 1 for exit status 0; further down it holds 3 for a missing status and 2
    // for status 2.
    EXPECT_EQ((end & cellbits::kMarkEndMask) >> cellbits::kMarkEndShift, 1u);
    core.mark_shell_command(ShellMark::CommandEnd, std::nullopt);
    EXPECT_EQ((core.cell_at(0, 4).content & cellbits::kMarkEndMask) >> cellbits::kMarkEndShift, 3u);
    // A new end mark has to replace the old field. Merely adding bits would leave 3 here, as 3 | 2
    // is 3.
    core.mark_shell_command(ShellMark::CommandEnd, 2);
    EXPECT_EQ((core.cell_at(0, 4).content & cellbits::kMarkEndMask) >> cellbits::kMarkEndShift, 2u);
    core.set_private_mode(1049, true);
    core.mark_prompt();
    // On the alternate screen no mark is stored at all.
    EXPECT_EQ(core.cell_at(0, core.cursor_col).content & cellbits::kMarks, 0u);
}

TEST(DecalnTest, FillsTheScreenWithE) {
    Core core = Core::with_layout(2, 3, 0);
    core.goto_pos(1, 1);
    core.decaln();
    EXPECT_EQ(screen_text(core), (std::vector<std::string>{"EEE", "EEE"}));
    // The pattern leaves the cursor on its row and also fills the cell beneath it.
    EXPECT_EQ(core.cursor_row, 1u);
}

}  // namespace
}  // namespace pemu::term

namespace pemu::term {
namespace {

TEST(HyperlinkTest, EndlessNewLinksOverTheSameCellsStayBounded) {
    Core core = Core::with_layout(1, 4, 0);
    for (int i = 0; i < 70000; ++i) {
        core.set_hyperlink(Link{"https://example.com/" + std::to_string(i), std::nullopt});
        // Returning to column 0 makes each round overwrite the same cell, so only the newest link
        // is still in use and the earlier ones can be discarded.
        core.goto_col(0);
        core.input(U'x');
    }
    const Page& page = core.page_at(0);
    // The link table has to exist before it is dereferenced below, so this check stops the test if
    // it does not.
    ASSERT_TRUE(page.links);
    EXPECT_LE(page.links->links.size(), kMaxLinks);
    // Keeping the table within its limit must not cost the cell its current link, the one from the
    // last round.
    EXPECT_EQ(core.link_at(0, 0)->uri, "https://example.com/69999");
}

}  // namespace
}  // namespace pemu::term
