// The screen adapter: damage tracking, pens, cursor placement, history limit,
// row edits, and row reads as text, metadata and wire rows.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pemu/term/core_handler.hpp"
#include "pemu/term/processor.hpp"
#include "pemu/term/row_reads.hpp"
#include "pemu/term/screen.hpp"
#include "screen_term.hpp"

namespace pemu::term {
namespace {

// Keeps marks in the order they arrive, so a case can check order and repeats as well as which
// rows were reported.
class Marks final : public DamageVisitor {
  public:
    explicit Marks(std::size_t rows) : rows_(rows) {}
    std::size_t rows() const override { return rows_; }
    void mark(std::size_t row) override { marked.push_back(row); }
    std::vector<std::size_t> marked;

  private:
    std::size_t rows_;
};

// A true result from collect_damage means the whole screen must be redrawn; otherwise the visitor
// receives the single rows. clear_damage then starts a new round.
TEST(ScreenDamage, AFreshScreenIsFullyDamagedOnceThenQuiet) {
    Term t(20, 5);
    Marks m(5);
    EXPECT_TRUE(t.screen.collect_damage(m));
    t.screen.clear_damage();
    Marks again(5);
    EXPECT_FALSE(t.screen.collect_damage(again));
    EXPECT_TRUE(again.marked.empty());
}

TEST(ScreenDamage, ChangingOneRowReportsThatRowAlone) {
    Term t(20, 5);
    // The first round uses up the full damage of a new screen, which would otherwise hide the
    // report for a single row.
    Marks first(5);
    t.screen.collect_damage(first);
    t.screen.clear_damage();
    // Escape positions count from one, so this writes in row index 3.
    t.feed("\x1b[4;3Hx");
    Marks m(5);
    EXPECT_FALSE(t.screen.collect_damage(m));
    EXPECT_EQ(m.marked, (std::vector<std::size_t>{3}));
    t.screen.clear_damage();
    Marks quiet(5);
    EXPECT_FALSE(t.screen.collect_damage(quiet));
    EXPECT_TRUE(quiet.marked.empty());
}

TEST(ScreenDamage, ScrollingMapsRowsThatOnlyMoved) {
    Term t(20, 5);
    // Five lines fill the five rows without scrolling and leave the cursor on the last one, so
    // each line feed below scrolls by one row.
    t.feed("a\r\nb\r\nc\r\nd\r\ne");
    Marks first(5);
    t.screen.collect_damage(first);
    t.screen.clear_damage();
    t.feed("\r\n\r\n");  // two rows scroll off; the bottom two are new
    Marks m(5);
    EXPECT_TRUE(t.screen.collect_damage(m));
    // Entry i names the old row whose content now stands at row i, so a reader can move rows
    // instead of redrawing them. After scrolling by two, row 0 holds old row 2, and the rows with
    // no old content hold kNewRow.
    const auto& map = t.screen.row_map();
    ASSERT_EQ(map.size(), 5u);
    EXPECT_EQ(map[0], 2u);
    EXPECT_EQ(map[1], 3u);
    EXPECT_EQ(map[2], 4u);
    EXPECT_EQ(map[3], kNewRow);
    EXPECT_EQ(map[4], kNewRow);
}

// The alternate screen's rows do not come from the old ones, so the map is empty and nothing can
// be reused.
TEST(ScreenDamage, SwitchingScreensGivesFullDamageWithoutARowMap) {
    Term t(20, 5);
    Marks first(5);
    t.screen.collect_damage(first);
    t.screen.clear_damage();
    t.feed("\x1b[?1049h");
    Marks m(5);
    EXPECT_TRUE(t.screen.collect_damage(m));
    EXPECT_TRUE(t.screen.row_map().empty());
}

TEST(ScreenDamage, AFullResetMarksTheOldAndNewCursorRows) {
    Term t(20, 5);
    t.feed("\x1b[4;1H");
    Marks first(5);
    t.screen.collect_damage(first);
    t.screen.clear_damage();
    // The literal is split because c is a hex digit and would otherwise become part of the escape.
    t.feed("\x1b" "c");
    for (std::size_t r = 0; r < 5; ++r) {
        // Whatever the reset dirtied is cleared, so only the cursor rule remains.
        t.screen.core().row_meta(t.screen.core().screen_row(r)).dirty = 0;
    }
    Marks m(5);
    EXPECT_FALSE(t.screen.collect_damage(m));
    // The old cursor row comes first, then the row the reset moved the cursor to.
    EXPECT_EQ(m.marked, (std::vector<std::size_t>{3, 0}));
}

// Out-of-range positions are pulled to the nearest edge: row -5 becomes 0, and row 10000, column
// 99 become 4 and 19 on this 20 by 5 screen. The last argument sets the pending wrap.
TEST(ScreenCursorAndPen, PlaceCursorClamps) {
    Term t(20, 5);
    t.screen.place_cursor(3, -5, false);
    EXPECT_EQ(t.screen.core().cursor_row, 0u);
    EXPECT_EQ(t.screen.core().cursor_col, 3u);
    t.screen.place_cursor(10000, 99, true);
    EXPECT_EQ(t.screen.core().cursor_row, 4u);
    EXPECT_EQ(t.screen.core().cursor_col, 19u);
    EXPECT_TRUE(t.screen.core().pending_wrap);
}

// The link pen replaces the whole pen and not just its link, so bold and red are gone while it is
// active. A caller must save the pen first to get them back.
TEST(ScreenCursorAndPen, LinkPenWritesLinkedDefaultCellsAndRestorePenBringsBackTheOldOne) {
    Term t(20, 5);
    t.feed("\x1b[1;31m");
    const Pen saved = t.screen.pen();
    t.screen.set_link_pen("https://example.com/a");
    t.feed("ab");
    const Cell a = t.screen.cell(0, 0);
    ASSERT_TRUE(a.extra && a.extra->hyperlink);
    EXPECT_EQ(a.extra->hyperlink->uri(), "https://example.com/a");
    EXPECT_EQ(a.fg, Color::named(kNamedForeground));
    EXPECT_EQ(a.flags & attr::kBold, 0u);
    t.screen.restore_pen(saved);
    t.feed("c");
    const Cell c = t.screen.cell(0, 2);
    EXPECT_FALSE(c.extra && c.extra->hyperlink);
    EXPECT_EQ(c.fg, Color::named(1));
    EXPECT_NE(c.flags & attr::kBold, 0u);
}

TEST(ScreenHistory, LoweringTheLimitHidesRowsAndRaisingItDoesNotBringThemBack) {
    Term t(20, 5);
    for (int i = 0; i < 505; ++i) t.feed("line " + std::to_string(i) + "\r\n");
    ASSERT_EQ(t.screen.history_length(), 501u);
    t.screen.set_history_limit(100);
    EXPECT_EQ(t.screen.history_length(), 100u);
    EXPECT_EQ(t.screen.text(-100), "line 401");
    // Raising the limit changes the configuration but not the length. Only new output lets the
    // history grow again, here to 101.
    t.screen.set_history_limit(1000);
    EXPECT_EQ(t.screen.history_length(), 100u);
    EXPECT_EQ(t.screen.core().config.scrollback_rows, 1000u);
    t.feed("more\r\n");
    EXPECT_EQ(t.screen.history_length(), 101u);
}

TEST(ScreenHistory, EditingAHistoryRowWritesOnlyTheTouchedColumns) {
    Term t(20, 3);
    t.feed("\x1b[32mgreen text\x1b[m\r\nx\r\ny\r\nz");
    ASSERT_EQ(t.screen.text(-1), "green text");
    // Negative rows count back from the newest history line, -1. The callback edits cells by
    // column; the star copies cell 0 with its style, so it stays green.
    t.screen.edit_row(-1, [](RowEdit& e) {
        Cell star = e.cells[0];
        star.c = U'*';
        e.set(2, star);
    });
    EXPECT_EQ(t.screen.text(-1), "gr*en text");
    EXPECT_EQ(t.screen.cell(-1, 2).fg, Color::named(2));
    EXPECT_EQ(t.screen.text(0), "x");
}

TEST(ScreenHistory, EditingARowOfAPackedPageThawsItAndRefreezingKeepsTheEdit) {
    Term t(200, 3);  // 32 rows a page
    for (int i = 0; i < 100; ++i) t.feed("row " + std::to_string(i) + "\r\n");
    Pages& pages = t.screen.core().pages;
    // Packs the history pages now, so that the edit below starts from a packed page.
    seal_history(pages);
    // 98 rows are in the history, so -90 is index 8, "row 8". The page index is used again after
    // the edit and the refreeze, so neither may reorder the pages.
    const RowLocation at = locate_line(pages, -90);
    ASSERT_TRUE(pages.pages[at.page].packed.has_value());
    const std::string before = t.screen.text(-90);
    ASSERT_EQ(before.substr(0, 4), "row ");
    const std::string before_next = t.screen.text(-89);
    t.screen.edit_row(-90, [](RowEdit& e) {
        Cell c;
        c.c = U'#';
        e.set(0, c);
    });
    // An edit unpacks the page that holds the row, and it stays unpacked until refreeze_thawed is
    // called. The neighbouring row is compared to show that unpacking leaves other rows as they
    // were.
    EXPECT_FALSE(pages.pages[at.page].packed.has_value());
    EXPECT_EQ(t.screen.text(-90), "#" + before.substr(1));
    EXPECT_EQ(t.screen.text(-89), before_next);
    t.screen.refreeze_thawed();
    EXPECT_TRUE(pages.pages[at.page].packed.has_value());
    EXPECT_EQ(t.screen.text(-90), "#" + before.substr(1));
}

// A stand-in for the wire codec's conversion: the character, the default
// colour kinds or the palette index, bit 0 for the wrap flag.
GridCell convert(const StyledCell& c) {
    GridCell g;
    // A spacer beside a wide character becomes 0, while an empty cell becomes a space, so the two
    // stay distinct.
    g.ch = (c.word.content & cellbits::kSpacers) ? 0 : (c.word.ch() == 0 ? U' ' : c.word.ch());
    g.fg = c.style.fg.tag == Color::kIndexed ? GridColor::indexed(c.style.fg.index())
                                             : GridColor::default_foreground();
    g.bg = GridColor::default_background();
    g.flags = c.wrap ? 1 : 0;
    return g;
}

TEST(RowReads, ABlankWrappedRowIsBlankWireCellsWithTheWrapOnTheLastColumn) {
    Term t(80, 3);
    // The 81st character forces the wrap. The flag belongs to the last column of row 0 alone, and
    // row 2 was never written.
    t.feed(std::string(80, 'x') + "y");  // row 0 wraps into row 1
    std::vector<GridCell> out(80);
    bool needs = t.screen.wire_row(0, convert, out, WireRowMode::Snapshot, nullptr, nullptr);
    EXPECT_FALSE(needs);
    for (std::size_t i = 0; i < 80; ++i) EXPECT_EQ(out[i].flags, i == 79 ? 1 : 0) << i;
    t.screen.wire_row(2, convert, out, WireRowMode::Snapshot, nullptr, nullptr);
    for (const GridCell& g : out) {
        EXPECT_EQ(g.ch, U' ');
        EXPECT_EQ(g.flags, 0);
    }
}

// The output buffer is compared with the new cells as it is filled, so it must be kept between
// calls. The flag is reset by the caller to show that an identical second pass leaves it false.
TEST(RowReads, RewritingAnUnchangedRowLeavesChangedClear) {
    Term t(20, 3);
    t.feed("\x1b[38;5;100mab\x1b[mcd");
    std::vector<GridCell> out(20);
    bool changed = false;
    t.screen.wire_row(0, convert, out, WireRowMode::Update, nullptr, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out[0].fg, GridColor::indexed(100));
    EXPECT_EQ(out[2].fg, GridColor::default_foreground());
    changed = false;
    t.screen.wire_row(0, convert, out, WireRowMode::Update, nullptr, &changed);
    EXPECT_FALSE(changed);
    // With a palette, indexed colours become direct ones and entry 256 supplies the default
    // foreground. The default background stays symbolic here.
    Palette palette{};
    palette[100] = Rgb{1, 2, 3};
    palette[256] = Rgb{9, 9, 9};
    t.screen.wire_row(0, convert, out, WireRowMode::Update, &palette, &changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(out[0].fg, GridColor::direct(1, 2, 3));
    EXPECT_EQ(out[2].fg, GridColor::direct(9, 9, 9));
    EXPECT_EQ(out[2].bg, GridColor::default_background());
}

TEST(RowReads, RowsThatNeedAMetadataRecord) {
    struct Case {
        const char* name;
        std::string output;
        bool needs;
    };
    // Colours and a single underline need no separate record. Links, combining characters, curly
    // or coloured underlines and overlines do.
    const Case cases[] = {
        {"plain coloured", "\x1b[31;44mred\x1b[m", false},
        {"single underline", "\x1b[4mu\x1b[m", false},
        {"hyperlink", "\x1b]8;;https://x.test\x1b\\l\x1b]8;;\x1b\\", true},
        {"zero-width character", "e\xcc\x81", true},
        {"curly underline", "\x1b[4:3mu\x1b[m", true},
        {"underline colour", "\x1b[4;58;5;3mu\x1b[m", true},
        {"overline", "\x1b[53mo\x1b[m", true},
    };
    for (const Case& c : cases) {
        // A new terminal for each case, so that no pen or link carries over from the one before.
        Term t(20, 3);
        t.feed(c.output);
        std::vector<GridCell> out(20);
        EXPECT_EQ(t.screen.wire_row(0, convert, out, WireRowMode::Snapshot, nullptr, nullptr),
                  c.needs)
            << c.name;
    }
}

TEST(RowReads, SeventyLinkedCellsFillTheFixedListAndOverflow) {
    Term t(100, 3);
    t.feed("\x1b]8;;https://x.test/\x1b\\" + std::string(70, 'l') + "\x1b]8;;\x1b\\tail");
    std::array<std::uint16_t, 64> fixed{};
    std::vector<std::uint16_t> overflow;
    // The return value counts both lists: columns 0 to 63 fill the fixed one and 64 to 69 go to
    // the overflow. "tail" follows the closing of the link and is not counted.
    EXPECT_EQ(link_columns(t.screen.core().pages, 0, 100, fixed, overflow), 70u);
    EXPECT_EQ(fixed[63], 63u);
    EXPECT_EQ(overflow, (std::vector<std::uint16_t>{64, 65, 66, 67, 68, 69}));
    std::size_t seen = 0;
    t.screen.each_link_target(0, [&](std::uint16_t col, std::string_view uri) {
        EXPECT_EQ(col, seen);
        EXPECT_EQ(uri, "https://x.test/");
        ++seen;
    });
    EXPECT_EQ(seen, 70u);
}

// A row records its written width, 4 here. Reading column 10 is still allowed and gives an empty
// character in the row's blank style, with no combining characters.
TEST(RowReads, CellsBeyondTheWrittenWidthAreTheRowsBlank) {
    Term t(20, 3);
    t.feed("abcd\r\ne\xcc\x81");
    const Pages& pages = t.screen.core().pages;
    const RowMeta m = read_meta(pages, 0);
    ASSERT_EQ(m.width, 4u);
    const PageCell blank = read_cell(pages, 0, 10);
    EXPECT_EQ(blank.ch(), 0u);
    EXPECT_EQ(blank.style, m.blank_style);
    EXPECT_TRUE(read_zerowidth(pages, 0, 10).empty());
    EXPECT_EQ(read_zerowidth(pages, 1, 0), (std::vector<char32_t>{0x301}));
    EXPECT_EQ(read_text(pages, 0), "abcd");
    EXPECT_EQ(read_text(pages, 1), "e\xcc\x81");
}

}  // namespace
}  // namespace pemu::term

namespace pemu::term {
namespace {

// Borrows the vector, which must outlive the screen that owns this listener. The case below
// declares it before the screen for that reason.
class Titles final : public EventListener {
  public:
    explicit Titles(std::vector<Event>* out) : out_(out) {}
    void send_event(Event e) override { out_->push_back(std::move(e)); }

  private:
    std::vector<Event>* out_;
};

TEST(ScreenOptions, ReplacingOptionsAnnouncesTheTitleAppliesTheLimitAndDamagesAll) {
    std::vector<Event> events;
    Config c;
    c.scrollback_rows = 1000;
    Screen screen = Screen::create(c, 20, 3, std::make_unique<Titles>(&events));
    CoreHandler handler(screen.core());
    Processor<CoreHandler> processor;
    processor.advance(handler, "\x1b]2;hello\x07");
    for (int i = 0; i < 50; ++i) processor.advance(handler, "x\r\n");
    Marks m(3);
    screen.collect_damage(m);
    screen.clear_damage();
    // Drops the event from setting the title, so the SetTitle found afterwards must come from
    // replacing the options.
    events.clear();
    c.scrollback_rows = 10;
    screen.replace_options(c);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().kind, EventKind::SetTitle);
    EXPECT_EQ(events.back().text, "hello");
    // Fifty line feeds on three rows left 48 history rows; the new limit keeps 10.
    EXPECT_EQ(screen.history_length(), 10u);
    Marks after(3);
    EXPECT_TRUE(screen.collect_damage(after));
}

TEST(ScreenOptions, KeyboardStacksRoundTripAndAreRefusedWithoutTheKittySwitch) {
    Config c;
    c.kitty_keyboard = true;
    Screen screen = Screen::create(c, 20, 3, nullptr);
    CoreHandler handler(screen.core());
    Processor<CoreHandler> processor;
    // Each sequence pushes an entry. The snapshot lists the oldest first, and the active flags
    // equal the last one, 3.
    processor.advance(handler, "\x1b[>1u\x1b[>3u");
    const KeyboardSnapshot saved = screen.keyboard_stacks();
    EXPECT_EQ(saved.active, 3);
    EXPECT_EQ(saved.stack, (std::vector<std::uint8_t>{1, 3}));

    Screen other = Screen::create(c, 20, 3, nullptr);
    EXPECT_TRUE(other.restore_keyboard_stacks(saved));
    EXPECT_EQ(other.keyboard_stacks(), saved);

    Config off;
    Screen plain = Screen::create(off, 20, 3, nullptr);
    // The refusal leaves the stacks empty, without applying any part of the snapshot.
    EXPECT_FALSE(plain.restore_keyboard_stacks(saved));
    EXPECT_EQ(plain.keyboard_stacks(), KeyboardSnapshot{});
}

TEST(ScreenHistory, RestoringMoreRowsThanTheLimitKeepsTheNewest) {
    Config c;
    c.scrollback_rows = 10;
    Screen screen = Screen::create(c, 8, 3, nullptr);
    std::vector<std::vector<Cell>> rows;
    for (int i = 0; i < 20; ++i) {
        std::vector<Cell> r(8);
        const std::string label = "r" + std::to_string(i);
        for (std::size_t k = 0; k < label.size(); ++k) r[k].c = static_cast<char32_t>(label[k]);
        rows.push_back(r);
    }
    // False reports that not all rows fitted. The oldest are dropped, leaving r10 to r19.
    EXPECT_FALSE(screen.restore_history(rows));
    EXPECT_EQ(screen.history_length(), 10u);
    EXPECT_EQ(screen.text(-1), "r19");
    EXPECT_EQ(screen.text(-10), "r10");
    // Keeps r0 to r4, which fit within the default limit. They go into the history alone, so the
    // visible row 0 stays blank.
    rows.resize(5);
    Config big;
    Screen fresh = Screen::create(big, 8, 3, nullptr);
    EXPECT_TRUE(fresh.restore_history(rows));
    EXPECT_EQ(fresh.text(-5), "r0");
    EXPECT_EQ(fresh.text(0), "");
}

}  // namespace
}  // namespace pemu::term
