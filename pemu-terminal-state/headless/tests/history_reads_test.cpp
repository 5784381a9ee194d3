// Text, scrollback, history and find reads of the headless screen, and the
// housekeeping that may move history bytes but never changes what is read.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <pemu/test/memory_cold_store.hpp>

#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace {

std::string numbered_lines(int from, int to) {
    std::string out;
    for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\r\n";
    return out;
}

// Everything the reads return, to compare before and after an operation
// that must not change them.
struct AllReads {
    std::vector<std::string> lines, text, styled;
    ScrollbackText scrollback;
    CapturedCells window;
    std::pair<std::uint64_t, std::vector<std::uint8_t>> payload;
    std::vector<proto::RowMetadata> metadata;
    std::vector<std::vector<GridCell>> snapshot;
    // Holds the error when the capture is refused, while `capture` keeps its default value. A
    // refused read can then be compared as well, and a change from refusal to success shows up as
    // a difference.
    std::string capture_error;
    CapturedCells capture;
    LinkSource links;
    // Memberwise, so a field added here joins the comparison by itself, but it proves something
    // only once read_all() fills it too.
    bool operator==(const AllReads&) const = default;
};

// The history_reads() counter is left out on purpose from what is gathered here: calls such as
// link_source() with a nonzero argument raise it, so two passes over an unchanged screen would
// otherwise differ.
AllReads read_all(const HeadlessScreen& s) {
    AllReads r;
    r.lines = s.lines();
    // This read joins wrapped rows and the next one keeps rows apart but adds styles, so a lost
    // wrap mark and a lost colour would each show.
    r.text = s.text_lines(text_flags::kJoinWrapped | text_flags::kWithHistory);
    r.styled = s.text_lines(text_flags::kStyled | text_flags::kWithHistory);
    r.scrollback = s.scrollback();
    // Takes the oldest 50 retained rows, the end of the history farthest from the screen.
    r.window = s.scrollback_cells(0, 50);
    r.payload = s.history_payload();
    r.metadata = s.history_metadata();
    r.snapshot = s.history_snapshot();
    auto c = s.find_capture_cells();
    if (c) r.capture = *c;
    else r.capture_error = c.error();
    r.links = s.link_source(1000);
    return r;
}

// Pages from the first stable row, put together, and tails of every length
// are exactly the lines of the one-shot read, for every form: wrapped
// lines, styles and blank lines never split or doubled at a page's edge.
TEST(ScreenText, PagesAndTailsMatchTheWholeRead) {
    // At 12 columns the long lines wrap: "row 0" with its tail is 5 + 32 = 37 cells, which takes
    // four rows, the last holding a single cell.
    HeadlessScreen s = HeadlessScreen::new_screen(12, 5);
    std::string out;
    for (int i = 0; i < 300; ++i) {
        out += "\x1b[3" + std::to_string(i % 7) + "mrow " + std::to_string(i) + "\x1b[0m";
        // The periods 5, 7 and 11 share no factor, so wraps, colours and blank lines meet in
        // changing combinations. At multiples of 55 a wrapped line is followed directly by a blank
        // one.
        if (i % 5 == 0) out += " and a tail that wraps over rows";
        out += i % 11 == 0 ? "\r\n\r\n" : "\r\n";
    }
    // The text ends in blank rows so that the dropping of trailing blank lines is exercised as
    // well. A page can't know that a blank line is final until it has seen what follows.
    s.feed(out + "last\r\n\r\n");
    // The last form, 0, leaves history out. Paging still starts from row 0 there, and the result
    // must hold the screen's lines alone.
    for (const std::uint32_t flags :
         {text_flags::kWithHistory, text_flags::kWithHistory | text_flags::kJoinWrapped,
          text_flags::kWithHistory | text_flags::kStyled | text_flags::kJoinWrapped, std::uint32_t{0}}) {
        const std::vector<std::string> whole = s.text_lines(flags);
        ASSERT_FALSE(whole.empty());
        // A budget of 1 puts a page edge in as many places as possible, while SIZE_MAX must return
        // the whole text in one page.
        for (const std::size_t budget : {std::size_t{1}, std::size_t{50}, std::size_t{1000}, SIZE_MAX}) {
            std::vector<std::string> paged;
            std::uint64_t from = 0;
            int pages = 0;
            while (true) {
                TextPage page = s.text_page(flags, from, budget);
                paged.insert(paged.end(), page.lines.begin(), page.lines.end());
                ++pages;
                if (!page.next_row) break;
                // Each page has to move forward, even with the smallest budget. Without this check
                // a page that returned its own start row would keep the loop running for ever; the
                // ASSERT leaves the test instead.
                ASSERT_GT(*page.next_row, from);
                from = *page.next_row;
            }
            // A page may end in blank lines that turn out to be the last;
            // the reader drops them as the whole read does.
            while (!paged.empty() && paged.back().find_first_not_of(' ') == std::string::npos) paged.pop_back();
            EXPECT_EQ(paged, whole) << flags << " " << budget;
            if (budget == SIZE_MAX) {
                EXPECT_EQ(pages, 1);
            }
        }
        // The last count asks for five lines more than exist. `kept` cuts it to the size of the
        // whole read, so the expected tail is then the full text and the iterator arithmetic stays
        // inside the vector.
        for (const std::size_t count : {std::size_t{1}, std::size_t{7}, whole.size(), whole.size() + 5}) {
            const std::vector<std::string> tail = s.text_tail(flags, count);
            const std::size_t kept = std::min(count, whole.size());
            EXPECT_EQ(tail, std::vector<std::string>(whole.end() - static_cast<std::ptrdiff_t>(kept), whole.end()))
                << flags << " " << count;
        }
    }
}

TEST(ScreenText, LinesDropTrailingBlankRows) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 6);
    // The second row holds two written spaces and reads as an empty string, yet it stays because
    // "two" follows. The last two rows, one empty and one of three spaces, both count as blank and
    // are dropped.
    s.feed("one\r\n  \r\ntwo\r\n\r\n   ");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"one", "", "two"}));
    HeadlessScreen blank = HeadlessScreen::new_screen(20, 6);
    EXPECT_TRUE(blank.lines().empty());
    EXPECT_EQ(blank.history_storage_bytes(), 0u);
}

TEST(ScreenText, JoinKeepsAWrappedLineWhole) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 5);
    // "$ echo " takes 7 of the 10 columns, so the letters split after "abc" and again after "klm".
    // The text fills three rows, and with "out" and the empty cursor row the screen is exactly
    // full, so no row goes to history and the reads need no history flag.
    s.feed("$ echo abcdefghijklmnop \r\nout\r\n");
    // Joining removes the breaks made by wrapping but still cuts the space written after "p" at
    // the end of the line.
    EXPECT_EQ(s.text_lines(text_flags::kJoinWrapped),
              (std::vector<std::string>{"$ echo abcdefghijklmnop", "out"}));
    EXPECT_EQ(s.text_lines(0), (std::vector<std::string>{"$ echo abc", "defghijklm", "nop", "out"}));
}

TEST(ScreenText, HistoryComesFirstWithItsFlag) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 3);
    s.feed(numbered_lines(1, 6));
    EXPECT_EQ(s.history_rows(), 4u);
    const auto all = s.text_lines(text_flags::kWithHistory);
    ASSERT_EQ(all.size(), 6u);
    EXPECT_EQ(all.front(), "line 1");
    EXPECT_EQ(all.back(), "line 6");
    // Without the flag the read starts at the top of the screen. Its third row is the empty one
    // under the cursor and is dropped, which leaves two lines.
    EXPECT_EQ(s.text_lines(0), (std::vector<std::string>{"line 5", "line 6"}));
}

TEST(ScreenText, StyledTextCarriesSgrAndResetsAtLineEnd) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 3);
    s.feed("a\x1b[1;31mbc\x1b[0md  \r\n\x1b[44mx\x1b[0m");
    const auto lines = s.text_lines(text_flags::kStyled);
    ASSERT_EQ(lines.size(), 2u);
    // Every change of style is written as a reset followed by the full state, so a reader needs no
    // memory of earlier codes. The 31 that was fed comes back in its indexed form, 38;5;1. The
    // line already ends in default style, so no closing reset follows, and its trailing spaces are
    // gone.
    EXPECT_EQ(lines[0], "a\x1b[0;1;38;5;1;49mbc\x1b[0;39;49md");
    // This line ends while the blue background is still on, so a closing reset is added to keep
    // the colour from running into whatever is printed next.
    EXPECT_EQ(lines[1], "\x1b[0;39;48;5;4mx\x1b[0m");
}

TEST(ScreenText, WideCharactersAndCombiningMarks) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 2);
    // The literal is split before "b" because a hex escape takes in every hex digit after it:
    // "\xadb" would be read as one escape.
    s.feed("a\xe4\xb8\xad" "b e\xcc\x81");
    EXPECT_EQ(s.text_lines(0), (std::vector<std::string>{"a\xe4\xb8\xad" "b e\xcc\x81"}));
    const ScrollbackText t = s.scrollback();
    ASSERT_EQ(t.column_maps.size(), 1u);
    // One pair per code point, giving its first column and the column after its last. The wide
    // character covers 1 to 3, and the combining mark shares 5 to 6 with the "e" it sits on, so
    // six code points cover only six columns despite the wide one.
    const std::vector<std::pair<std::uint16_t, std::uint16_t>> expected{
        {0, 1}, {1, 3}, {3, 4}, {4, 5}, {5, 6}, {5, 6}};
    EXPECT_EQ(t.column_maps.at(0), expected);

    HeadlessScreen ascii = HeadlessScreen::new_screen(10, 2);
    ascii.feed("plain");
    // In plain ASCII a character's index equals its column, so no map is stored. An absent entry
    // therefore means one column per character.
    EXPECT_TRUE(ascii.scrollback().column_maps.empty());
}

TEST(Scrollback, NewestTenThousandHistoryRowsThenTheScreen) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 4);
    // 12,003 lines and the empty cursor row make 12,004 rows. Four are on the screen, which leaves
    // 12,000 in history.
    s.feed(numbered_lines(1, 12003));
    const ScrollbackText t = s.scrollback();
    EXPECT_EQ(t.history_rows, 12000u);
    EXPECT_EQ(t.first_row, 2000u);
    ASSERT_EQ(t.lines.size(), 10004u);
    EXPECT_EQ(t.lines.front(), "line 2001");
    EXPECT_EQ(t.lines[10002], "line 12003");
    // Unlike lines(), this read keeps trailing blank rows, so that line index plus first_row gives
    // the row number right down to the bottom of the screen.
    EXPECT_EQ(t.lines.back(), "");
    // The payload holds history rows without the screen's, under the same limit of 10,000. The
    // count is needed to decode the bytes, and the decoded cells must equal the snapshot.
    const auto [count, bytes] = s.history_payload();
    EXPECT_EQ(count, 10000u);
    auto rows = proto::GridRowCodec::decode_rows(bytes, count);
    ASSERT_TRUE(rows);
    EXPECT_EQ(*rows, s.history_snapshot());
    EXPECT_EQ(s.history_metadata().size(), 10000u);
}

TEST(Scrollback, CellWindowsAreClamped) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 4);
    s.feed(numbered_lines(1, 10));  // 7 history rows, 11 retained rows
    // Start and count are signed, and a window is cut to rows 0 to 11. {-4, 6} covers -4 up to 2
    // and keeps rows 0 and 1; {9, 100} keeps the last two; {20, 5} starts past the end, so it
    // reports 11 as its first row and no rows.
    struct Case {
        std::int64_t start, count;
        std::uint64_t first, rows;
    } cases[] = {
        {5, 0, 5, 0}, {5, -3, 5, 0}, {20, 5, 11, 0}, {-4, 6, 0, 2}, {9, 100, 9, 2}, {0, 11, 0, 11},
    };
    for (const Case& c : cases) {
        const CapturedCells w = s.scrollback_cells(c.start, c.count);
        EXPECT_EQ(w.first_row, c.first) << c.start << "," << c.count;
        EXPECT_EQ(w.row_count, c.rows) << c.start << "," << c.count;
        EXPECT_EQ(w.total_rows, 11u);
        // An empty window has no rows to decode; its position and total have been checked by now.
        if (c.rows == 0) continue;
        auto rows = proto::GridRowCodec::decode_rows(w.encoded_rows, c.rows);
        ASSERT_TRUE(rows);
        EXPECT_EQ(rows->size(), c.rows);
    }
    const CapturedCells first = s.scrollback_cells(0, 1);
    auto row = proto::GridRowCodec::decode_rows(first.encoded_rows, 1);
    ASSERT_TRUE(row);
    // Column 5 follows "line ", so this cell is the number's first digit and shows that the window
    // begins at the oldest row.
    EXPECT_EQ((*row)[0][5].ch, U'1');
}

TEST(FindCapture, LimitsAndErrors) {
    // The texts callers pass on to people.
    EXPECT_EQ(kCaptureTooLarge, "Terminal exceeds retained search limits");
    EXPECT_EQ(kCaptureAnnotationsTooLarge, "Visible annotations exceed retained search limits");
    EXPECT_EQ(kCaptureInvalid, "Invalid capture cells");

    HeadlessScreen wide = HeadlessScreen::new_screen(200, 10);
    // These lines leave 2,001 rows. At 200 columns the capture keeps the newest 800 of them, so
    // the overflow is cut from the old end and the capture still succeeds.
    wide.feed(numbered_lines(1, 2000));
    auto c = wide.find_capture_cells();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->row_count, 800u);
    EXPECT_EQ(c->first_row, c->total_rows - 800);

    // Here the screen itself is one row taller than the 800 that fit at this width. Visible rows
    // are not trimmed like history, so the capture fails.
    HeadlessScreen tall = HeadlessScreen::new_screen(200, 801);
    EXPECT_EQ(tall.find_capture_cells().error(), kCaptureTooLarge);

    // 60 rows each linking a 1,500-byte address: more metadata than 64 KiB.
    HeadlessScreen linked = HeadlessScreen::new_screen(20, 60);
    // The address is 20 + 1,500 = 1,520 bytes long, and 60 of them come to 91,200 bytes against
    // the 65,536 of 64 KiB.
    const std::string uri = "https://example.com/" + std::string(1500, 'a');
    for (int i = 0; i < 60; ++i) {
        linked.feed("\x1b]8;;" + uri + "\x1b\\x\x1b]8;;\x1b\\");
        // No line break follows the last link. One more would scroll the first row into history,
        // and the case needs all 60 links to stay visible.
        if (i < 59) linked.feed("\r\n");
    }
    EXPECT_EQ(linked.find_capture_cells().error(), kCaptureAnnotationsTooLarge);

    HeadlessScreen small = HeadlessScreen::new_screen(20, 5);
    small.feed(numbered_lines(1, 30));
    auto all = small.find_capture_cells();
    ASSERT_TRUE(all);
    EXPECT_EQ(all->row_count, 31u);
    auto rows = proto::GridRowCodec::decode_rows(all->encoded_rows, all->row_count);
    ASSERT_TRUE(rows);
    EXPECT_EQ((*rows)[0][5].ch, U'1');
}

TEST(LinkSource, LinksSitAtTheirOffsets) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 3);
    // "ab link wr" fills the first row and "aps" goes to the second, so the second link crosses a
    // row edge. It must still appear once, at offset 8 where it starts.
    s.feed("ab \x1b]8;;https://x.org\x1b\\link\x1b]8;;\x1b\\ \x1b]8;;https://y.org\x1b\\wraps\x1b]8;;\x1b\\");
    const LinkSource l = s.link_source(0);
    // The wrapped pair of rows ends in a single newline, and the empty third row adds the other.
    EXPECT_EQ(l.text, "ab link wraps\n\n");
    ASSERT_EQ(l.links.size(), 2u);
    EXPECT_EQ(l.links[0], (std::pair<std::size_t, std::string>{3, "https://x.org"}));
    EXPECT_EQ(l.links[1], (std::pair<std::size_t, std::string>{8, "https://y.org"}));
    EXPECT_EQ(s.history_reads(), 0u);
    // This screen has no history rows, but asking for some counts as a history read all the same.
    // An argument of 0, as above, does not.
    s.link_source(5);
    EXPECT_EQ(s.history_reads(), 1u);
}

TEST(HistoryReads, EachBulkReadCountsOnce) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 4);
    s.feed(numbered_lines(1, 20));
    s.scrollback();
    s.scrollback_cells(0, 3);
    s.history_payload();
    s.history_metadata();
    s.history_snapshot();
    (void)s.find_capture_cells();
    s.text_lines(text_flags::kWithHistory);
    s.lines();
    EXPECT_EQ(s.history_reads(), 6u);
}

// A screen with long history in packed pages, links, colours, wide
// characters and combining marks.
HeadlessScreen rich_screen() {
    // 6,000 lines and the cursor row leave 5,991 rows in history. The longest line takes about 15
    // of the 40 columns, so no line wraps and one line is one row.
    HeadlessScreen s = HeadlessScreen::new_screen(40, 10);
    std::string out;
    for (int i = 0; i < 6000; ++i) {
        out += "\x1b[3" + std::to_string(i % 8) + "mrow " + std::to_string(i) + "\x1b[0m \xe4\xb8\xad e\xcc\x81 ";
        if (i % 7 == 0) out += "\x1b]8;;https://h/" + std::to_string(i) + "\x1b\\l\x1b]8;;\x1b\\";
        out += "\r\n";
    }
    s.feed(out);
    return s;
}

TEST(HistoryReads, BulkReadsLeaveNoPageUnpacked) {
    HeadlessScreen s = rich_screen();
    // A reference to the live member, not a copy, so every check below sees the state the read
    // just before it left behind.
    const auto& cache = s.screen().core().pages.read_cache;
    s.scrollback();
    EXPECT_FALSE(cache);
    s.history_payload();
    EXPECT_FALSE(cache);
    s.history_metadata();
    EXPECT_FALSE(cache);
    s.history_snapshot();
    EXPECT_FALSE(cache);
    s.scrollback_cells(0, 3000);
    EXPECT_FALSE(cache);
    (void)s.find_capture_cells();
    EXPECT_FALSE(cache);
    s.text_lines(text_flags::kWithHistory);
    EXPECT_FALSE(cache);
    s.link_source(5000);
    EXPECT_FALSE(cache);
}

TEST(HistoryHousekeeping, CompactAndPageOutChangeOnlyWhereBytesLive) {
    HeadlessScreen s = rich_screen();
    const AllReads before = read_all(s);
    // Two reads in a row must agree before housekeeping is tested; otherwise a difference found
    // later could come from reading itself.
    EXPECT_EQ(read_all(s), before) << "a read changed what the next read returns";
    const std::uint64_t stored = s.history_storage_bytes();
    EXPECT_GT(stored, 0u);

    // Compaction lets go of the spares packing left behind, and of nothing
    // a read can see.
    const Pages& pages = s.screen().core().pages;
    // At least one spare has to exist before compaction, or the three checks after it would pass
    // without anything having been released.
    ASSERT_TRUE(!pages.spare_buffers.empty() || pages.spare_page || pages.pack_scratch.capacity() > 0);
    auto store = std::make_shared<pemu::test::MemoryColdStore>();
    s.compact_idle(store);
    EXPECT_EQ(read_all(s), before);
    EXPECT_TRUE(pages.spare_buffers.empty());
    EXPECT_FALSE(pages.spare_page.has_value());
    // Capacity is checked rather than size, because clearing the buffer would leave its memory
    // allocated.
    EXPECT_EQ(pages.pack_scratch.capacity(), 0u);
    auto report = s.page_out_history(store);
    ASSERT_TRUE(report);
    EXPECT_GT(report->payloads, 0u);
    EXPECT_GE(report->bytes, 65536u);
    // By now part of the history is in the cold store, so this comparison covers reads that have
    // to reach paged-out rows.
    EXPECT_EQ(read_all(s), before);
    // The cursor stands on the bottom row, so this line break scrolls exactly one row into
    // history. It shows that history still grows after paging out.
    s.feed("more\r\n");
    EXPECT_EQ(s.history_rows(), before.scrollback.history_rows + 1);

    HeadlessScreen failing = rich_screen();
    auto broken = std::make_shared<pemu::test::MemoryColdStore>();
    // When the store refuses the bytes, page_out_history() reports failure and the history must
    // remain readable, so the copy in memory may not be given up before the store has accepted it.
    broken->fail_store = true;
    const AllReads f = read_all(failing);
    EXPECT_FALSE(failing.page_out_history(broken));
    EXPECT_EQ(read_all(failing), f);
}

TEST(ClearScrollback, KeepsTheWrappedPromptAtTheTop) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 5);
    // The prompt is 17 characters long and takes two rows, which with eight lines makes ten rows,
    // five of them history.
    s.feed(numbered_lines(1, 8) + "$ 123456789abcdef");
    ASSERT_GT(s.history_rows(), 0u);
    const std::uint64_t generation = s.content_generation();
    EXPECT_TRUE(s.clear_scrollback());
    EXPECT_EQ(s.history_rows(), 0u);
    // The whole wrapped line under the cursor is kept, not just the cursor's own row. The other
    // visible lines go along with the history, and the cursor moves up with its text to row 1,
    // after the seven characters of "9abcdef".
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"$ 12345678", "9abcdef"}));
    EXPECT_EQ(s.cursor().row, 1u);
    EXPECT_EQ(s.cursor().col, 7u);
    EXPECT_GT(s.content_generation(), generation);
}

TEST(ClearScrollback, AlternateScreenRefuses) {
    HeadlessScreen s = HeadlessScreen::new_screen(10, 3);
    s.feed(numbered_lines(1, 8) + "\x1b[?1049hfull screen");
    const AllReads before = read_all(s);
    const std::uint64_t generation = s.content_generation();
    // On the alternate screen the call returns false and has no effect at all: the reads match,
    // and the content generation, which a successful clear raises, stays as it was.
    EXPECT_FALSE(s.clear_scrollback());
    EXPECT_EQ(read_all(s), before);
    EXPECT_EQ(s.content_generation(), generation);
}

}  // namespace
}  // namespace pemu::term
