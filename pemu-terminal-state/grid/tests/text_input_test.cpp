// Text input: widths, clusters, wrapping, REP and the character sets.

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "grid_test_support.hpp"
#include "pemu/term/grid/cell.hpp"
#include "pemu/term/grid/core.hpp"

namespace pemu::term {
namespace text_input_test {
namespace {

using testing::row_text;
using testing::screen_text;
using testing::utf8;

// A small screen lets the tests reach the last column and the last row with few characters. Tests
// that depend on an edge pass their own size.
Core make(std::size_t rows = 4, std::size_t cols = 10, std::size_t history = 100) {
    return Core::with_layout(rows, cols, history);
}

// 1000 characters in 80 columns are 12 full rows (960) and 40 more, so the cursor ends at row 12,
// column 40, counted from zero. The general path, fed one character at a time, serves as the
// reference for the repeat.
TEST(TextInputTest, RepeatOfAThousandFillsTwelveRowsLikeSingleCharacters) {
    Core rep = Core::with_layout(24, 80, 1000);
    rep.input(U'x');
    // The repeat count leaves out the character already printed: 1 + 999 = 1000.
    rep.input_repeat(U'x', 999);
    Core single = Core::with_layout(24, 80, 1000);
    for (int i = 0; i < 1000; ++i) CoreProbe::input_general(single, U'x');
    EXPECT_EQ(rep.cursor_row, 12u);
    EXPECT_EQ(rep.cursor_col, 40u);
    EXPECT_FALSE(rep.pending_wrap);
    for (std::size_t r = 0; r < 12; ++r) {
        EXPECT_TRUE(rep.wrapped(r)) << "row " << r;
        EXPECT_EQ(row_text(rep, r), std::string(80, 'x'));
    }
    // Row 12 is only half full, so nothing has continued from it and it must not carry the wrap
    // flag.
    EXPECT_FALSE(rep.wrapped(12));
    EXPECT_EQ(row_text(rep, 12), std::string(40, 'x'));
    EXPECT_TRUE(testing::same_state(rep, single))
        << testing::core_state(rep) << testing::core_state(single);
}

// What a short input leaves: rows as text, cursor and pending wrap.
struct InputCase {
    const char* name;
    // The width is chosen per case, so that five columns put the fifth character on the edge; the
    // height is fixed at three rows by the test.
    std::size_t cols;
    std::vector<std::uint32_t> modes;  // private modes switched on first (negative: off)
    bool autowrap;
    std::u32string text;
    // Only as many rows as are listed here get compared, so a case says nothing about the rows
    // below them.
    std::vector<std::string> rows;
    std::size_t cursor_row, cursor_col;
    bool pending_wrap;
};

// GoogleTest picks this overload up by argument lookup and shows the case name in its output
// instead of dumping the object's bytes.
void PrintTo(const InputCase& c, std::ostream* os) { *os << c.name; }

class InputTable : public ::testing::TestWithParam<InputCase> {};

// Each case runs twice on a fresh screen: path 0 hands over the whole text as UTF-8, path 1 feeds
// one character at a time to the general path. Both must give the same rows, cursor and pending
// wrap, so a shortcut in the bulk path cannot drift from the general one.
TEST_P(InputTable, LeavesTheExpectedScreen) {
    const InputCase& c = GetParam();
    for (int path = 0; path < 2; ++path) {
        Core core = make(3, c.cols);
        for (std::uint32_t m : c.modes) core.set_private_mode(m, true);
        // Private mode 7 is autowrap. A new core is taken to have it on, so only the cases without
        // it need to switch it.
        if (!c.autowrap) core.set_private_mode(7, false);
        if (path == 0) {
            core.input_text(utf8(c.text));
        } else {
            for (char32_t ch : c.text) CoreProbe::input_general(core, ch);
        }
        std::vector<std::string> rows = screen_text(core);
        // Cuts the screen's rows to the number the case lists, since comparing vectors of
        // different lengths would fail.
        rows.resize(c.rows.size());
        EXPECT_EQ(rows, c.rows) << c.name << " path " << path;
        EXPECT_EQ(core.cursor_row, c.cursor_row) << c.name << " path " << path;
        EXPECT_EQ(core.cursor_col, c.cursor_col) << c.name << " path " << path;
        EXPECT_EQ(core.pending_wrap, c.pending_wrap) << c.name << " path " << path;
    }
}

// The cursor column shows the width a cluster was given: the heart with VS16 takes columns 0 and
// 1, the letter after it column 2, so the cursor ends at 3. Mode 2027 turns on grapheme
// clustering, which is why the conjunct followed by x ends at column 2 with it and 3 without. At
// the edge, "abcd" in five columns leaves one free; a wide character needs two, so it moves to row
// 1 and the cursor ends at column 2. After "abcde" the cursor stays on column 4 with the wrap
// pending.
INSTANTIATE_TEST_SUITE_P(
    Cases, InputTable,
    ::testing::Values(
        InputCase{
            "combining mark joins its base", 10, {}, true, U"e\u0301x", {"e\u0301x"}, 0, 2, false},
        InputCase{"heart with VS16 widens",
                  10,
                  {},
                  true,
                  U"\u2764\uFE0Fa",
                  {"\u2764\uFE0Fa"},
                  0,
                  3,
                  false},
        InputCase{"VS15 after VS16 keeps it wide",
                  10,
                  {},
                  true,
                  U"\u2764\uFE0F\uFE0Ea",
                  {"\u2764\uFE0F\uFE0Ea"},
                  0,
                  3,
                  false},
        InputCase{"emoji with VS15 stays wide",
                  10,
                  {},
                  true,
                  U"\U0001F600\uFE0Ea",
                  {"\U0001F600\uFE0Ea"},
                  0,
                  3,
                  false},
        InputCase{"emoji with VS15 narrows in grapheme mode",
                  10,
                  {2027},
                  true,
                  U"\U0001F600\uFE0Ea",
                  {"\U0001F600\uFE0Ea"},
                  0,
                  2,
                  false},
        InputCase{"two regional indicators make one flag, a third starts a cell",
                  10,
                  {},
                  true,
                  U"\U0001F1E6\U0001F1E7\U0001F1E8",
                  {"\U0001F1E6\U0001F1E7\U0001F1E8"},
                  0,
                  3,
                  false},
        InputCase{"in grapheme mode a prefix takes the emoji after it into its cell",
                  10,
                  {2027},
                  true,
                  U"a\u0D4E\U0001F600b",
                  {"a\u0D4E\U0001F600b"},
                  0,
                  3,
                  false},
        InputCase{"keycap sequence is two columns",
                  10,
                  {},
                  true,
                  U"1\uFE0F\u20E3a",
                  {"1\uFE0F\u20E3a"},
                  0,
                  3,
                  false},
        InputCase{"wide character at the last column wraps behind a leading spacer",
                  5,
                  {},
                  true,
                  U"abcd\u4E00",
                  {"abcd", "\u4E00"},
                  1,
                  2,
                  false},
        InputCase{"wide character at the last column without autowrap is dropped",
                  5,
                  {},
                  false,
                  U"abcd\u4E00",
                  {"abcd"},
                  0,
                  4,
                  true},
        InputCase{"printing the last column leaves a pending wrap",
                  5,
                  {},
                  true,
                  U"abcde",
                  {"abcde"},
                  0,
                  4,
                  true},
        InputCase{"the next character after a pending wrap goes to the next row",
                  5,
                  {},
                  true,
                  U"abcdef",
                  {"abcde", "f"},
                  1,
                  1,
                  false},
        InputCase{"without autowrap the last column is overwritten",
                  5,
                  {},
                  false,
                  U"abcdefg",
                  {"abcdg"},
                  0,
                  4,
                  true},
        InputCase{"zero-width joiner sequence stays one cell",
                  10,
                  {},
                  true,
                  U"\U0001F469\u200D\U0001F469x",
                  {"\U0001F469\u200D\U0001F469x"},
                  0,
                  3,
                  false},
        InputCase{"modifier joins its base",
                  10,
                  {},
                  true,
                  U"\U0001F44B\U0001F3FDx",
                  {"\U0001F44B\U0001F3FDx"},
                  0,
                  3,
                  false},
        InputCase{"Hangul jamo join into one syllable cell",
                  10,
                  {},
                  true,
                  U"\u1100\u1161\u11A8x",
                  {"\u1100\u1161\u11A8x"},
                  0,
                  3,
                  false},
        InputCase{"Indic conjunct joins in grapheme mode",
                  10,
                  {2027},
                  true,
                  U"\u0915\u094D\u0937x",
                  {"\u0915\u094D\u0937x"},
                  0,
                  2,
                  false},
        InputCase{"Indic conjunct stays apart without grapheme mode",
                  10,
                  {},
                  true,
                  U"\u0915\u094D\u0937x",
                  {"\u0915\u094D\u0937x"},
                  0,
                  3,
                  false}));

// Filling the fifth column only records that a wrap is due. The carriage return must drop that
// record, or the X would land on row 1 and row 0 would be flagged as wrapped; instead it replaces
// the "a".
TEST(TextInputTest, PendingWrapIsClearedByCarriageReturnWithoutWrapping) {
    Core core = make(3, 5);
    core.input_ascii("abcde");
    ASSERT_TRUE(core.pending_wrap);
    core.carriage_return();
    core.input_ascii("X");
    EXPECT_EQ(screen_text(core)[0], "Xbcde");
    EXPECT_EQ(core.cursor_row, 0u);
    EXPECT_FALSE(core.wrapped(0));
}

// A wide character owns two cells, and overwriting one must not leave the other claiming to be
// half of it.
TEST(TextInputTest, OverwritingEitherHalfOfAWideCharacterLeavesABlankInTheOther) {
    Core right = make(2, 6);
    right.input_text("\u4E00");
    // Column 1 is the trailing half. The base in column 0 then has to become a plain space without
    // the wide flag.
    right.goto_col(1);
    right.input_ascii("x");
    EXPECT_EQ(right.cell_at(0, 0).ch(), 0x20u);
    EXPECT_EQ(right.cell_at(0, 0).content & cellbits::kWide, 0u);
    EXPECT_EQ(right.cell_at(0, 1).ch(), U'x');

    Core left = make(2, 6);
    left.input_text("\u4E00");
    // The mirror case: the new character replaces the base, and the cell to its right must stop
    // being a trailing spacer.
    left.goto_col(0);
    left.input_ascii("x");
    EXPECT_EQ(left.cell_at(0, 0).ch(), U'x');
    EXPECT_EQ(left.cell_at(0, 1).content & cellbits::kTrailingSpacer, 0u);
}

// The spacer in the last column of row 0 is there only because the wide character did not fit and
// moved to row 1. Once that character is overwritten the spacer has lost its reason, so a write on
// one row has to change the row above.
TEST(TextInputTest, OverwritingAWrappedWideCharacterClearsTheLeadingSpacerAbove) {
    Core core = make(3, 5);
    core.input_text("abcd\u4E00");
    // Confirms the spacer exists first; without this the final check would also pass if none had
    // ever been written.
    ASSERT_NE(core.cell_at(0, 4).content & cellbits::kLeadingSpacer, 0u);
    core.goto_pos(1, 0);
    core.input_ascii("x");
    EXPECT_EQ(core.cell_at(0, 4).content & cellbits::kLeadingSpacer, 0u);
}

TEST(TextInputTest, TheLeadingSpacerInTheNewestHistoryRowIsClearedToo) {
    // With a single screen row the wrap scrolls "abcd" into history, so the spacer to clear is no
    // longer on the screen.
    Core core = make(1, 5, 10);
    core.input_text("abcd\u4E00");
    ASSERT_EQ(core.pages.visible_history(), 1u);
    std::vector<Cell> above;
    // Row -1 is the newest history row, just above the screen. It is read into a vector, so it has
    // to be read again after the write to see the change.
    read_row(core.pages, -1, above);
    ASSERT_EQ(above[4].flags, cellflag::kLeadingSpacer | cellflag::kWrapLine);
    core.goto_col(0);
    core.input_ascii("x");
    read_row(core.pages, -1, above);
    // Only the spacer flag goes. The wrap flag stays, because the row still continues on the one
    // below.
    EXPECT_EQ(above[4].flags, cellflag::kWrapLine);
    EXPECT_EQ(above[4].c, U' ');
}

// In this set q is a horizontal line (U+2500), a is a checkerboard (U+2592) and the underscore is
// a blank. The slow path has to be on while characters need mapping, and off again once slot 0 is
// back to ASCII.
TEST(TextInputTest, DecSpecialGraphicsMapsLineDrawingAndBlanksUnderscore) {
    Core core = make(2, 10);
    core.configure_charset(0, kCharsetDecSpecial);
    EXPECT_TRUE(CoreProbe::slow_path(core));
    core.input(U'q');
    core.input(U'_');
    core.input(U'a');
    EXPECT_EQ(core.cell_at(0, 0).ch(), 0x2500u);
    EXPECT_EQ(core.cell_at(0, 1).ch(), 0x20u);
    EXPECT_EQ(core.cell_at(0, 2).ch(), 0x2592u);
    core.configure_charset(0, kCharsetAscii);
    EXPECT_FALSE(CoreProbe::slow_path(core));
}

TEST(TextInputTest, InsertModeShiftsTheRestOfTheRowAndLosesWhatFallsOff) {
    Core core = make(2, 5);
    core.input_ascii("abcde");
    core.carriage_return();
    // Mode 4 is insert mode and belongs to the plain modes, not the private ones. The X gives
    // "Xabcd" and pushes out e, then the Y gives "XYabc" and pushes out d.
    core.set_mode(4, true);
    core.input_ascii("XY");
    EXPECT_EQ(screen_text(core)[0], "XYabc");
    EXPECT_EQ(core.cursor_col, 2u);
}

// Without a cap, a stream of combining marks could make one cell grow without end. Marks beyond
// the cap are dropped, and the cursor does not move for them.
TEST(TextInputTest, ZeroWidthCharactersPerCellAreCapped) {
    Core core = make(2, 10);
    core.input_ascii("a");
    for (int i = 0; i < 5000; ++i) core.input(0x0301);
    EXPECT_EQ(CoreProbe::zerowidth_hot(core, 0, 0).size(), kMaxZeroWidthPerCell);
    EXPECT_EQ(core.cursor_col, 1u);
    // The cap holds through the bulk path too.
    std::string marks;
    for (int i = 0; i < 1000; ++i) marks += "\u0308";
    // The base and its marks arrive as one text, so the cap has to be applied within a single call
    // as well as across calls.
    core.input_text("b" + marks);
    EXPECT_EQ(CoreProbe::zerowidth_hot(core, 0, 1).size(), kMaxZeroWidthPerCell);
}

// The counts leave out the base. After 31 joiners the second pictograph still joins the cell,
// making 32, and the cursor stays at column 2. One more joiner makes 33, so the third pictograph
// opens a new wide cell and the cursor moves to 4.
TEST(TextInputTest, PictographAfterZwjStartsANewCellOnceTheClusterHolds32Characters) {
    Core core = make(2, 20);
    core.input(0x1F469);
    for (int i = 0; i < 31; ++i) core.input(0x200D);
    core.input(0x1F469);
    EXPECT_EQ(core.cursor_col, 2u);  // joined: 31 characters before it
    core.input(0x200D);
    core.input(0x1F469);
    EXPECT_EQ(core.cursor_col, 4u);  // 33 characters: a new cell
}

// Printable runs are found many bytes at a time: the byte that ends one must
// be found wherever it falls within or across those blocks.
TEST(TextInputTest, BytePathEndsPrintableRunsAtTheFirstOtherByte) {
    // 0x1f and 0x7f sit right next to the printable range, one below the space and one above the
    // tilde, so an off-by-one in the range test shows up. 0x9b has its high bit set and cannot
    // begin a UTF-8 character.
    for (const char stop : {'\x1b', '\x7f', '\x00', '\x1f', '\x9b'}) {
        // Lengths 1 to 40 move the stop byte through every position of a block and across block
        // borders. The row has 80 columns, so no wrap disturbs the cursor check.
        for (std::size_t at = 1; at <= 40; ++at) {
            SCOPED_TRACE(::testing::Message()
                         << "byte " << int{static_cast<unsigned char>(stop)} << " after " << at);
            Core core = make(2, 80);
            std::string text;  // the edges of the printable range included
            for (std::size_t k = 0; k < at; ++k) text += " ~q"[k % 3];
            const char32_t end = static_cast<unsigned char>(text.back());
            text += stop;
            // Printable bytes after the stop reveal a scan that runs past it: the count and the
            // cursor would both be too high.
            text += "yyyyy";
            const auto [used, last] = core.input_bytes(text);
            EXPECT_EQ(used, at);
            EXPECT_EQ(core.cursor_col, at);
            EXPECT_EQ(last, end);
        }
    }
    // A run that ends in a character of more bytes goes on through it.
    Core core = make(2, 80);
    // 21 + 1 + 20 characters make 42 columns but 43 bytes, because the accented letter takes two;
    // the count returned is in bytes.
    const std::string text = std::string(21, 'x') + "\u00E9" + std::string(20, 'z');
    EXPECT_EQ(core.input_bytes(text).consumed, text.size());
    EXPECT_EQ(core.cursor_col, 42u);
}

TEST(TextInputTest, BytePathStopsAtEscapeAndReportsTheLastCharacter) {
    Core core = make(2, 20);
    // The byte path handles carriage return and line feed itself. Two letters, CR, LF, three bytes
    // for the wide character and the z make 8, and the escape byte is left unconsumed.
    const auto [used, last] = core.input_bytes("ab\r\n\xe4\xb8\x80z\x1b[m");
    EXPECT_EQ(used, 8u);
    EXPECT_EQ(last, U'z');
    EXPECT_EQ(screen_text(core)[1], "\u4E00z");

    // These are two bytes of a three-byte character. Nothing is consumed or printed, and the last
    // character is reported as kNoCharacter.
    const auto [none, nothing] = core.input_bytes("\xe4\xb8");  // cut short
    EXPECT_EQ(none, 0u);
    EXPECT_EQ(nothing, Core::kNoCharacter);

    // While a hyperlink is set the byte path takes nothing, so a caller must be ready for a count
    // of zero even on plain letters.
    core.set_hyperlink(Link{"https://example.com", std::nullopt});
    EXPECT_EQ(core.input_bytes("abc").consumed, 0u);
}

// A run of printable ASCII over a written row leaves what the same
// characters leave one at a time, wherever in the run a cell needs care (part
// of a wide character, linked, marked, holding a cluster): the bulk repaint
// works on groups of cells and must hand over to the careful path at the
// group holding it.
TEST(TextInputTest, AsciiRepaintMatchesSingleCharactersWhereverACellNeedsCare) {
    // Each entry puts one special cell at the cursor. The link is switched off again after its one
    // letter, so the run that follows is written without a link and has to remove the old one.
    const std::vector<std::pair<const char*, void (*)(Core&)>> obstacles = {
        {"wide", [](Core& c) { c.input_text("\u4E00"); }},
        {"link",
         [](Core& c) {
             c.set_hyperlink(Link{"https://example.com", std::nullopt});
             c.input_ascii("L");
             c.set_hyperlink(std::nullopt);
         }},
        {"mark", [](Core& c) { c.mark_prompt(); }},
        {"cluster", [](Core& c) { c.input_text("e\u0301"); }},
    };
    const std::string run = "ZYXWVUTSRQPONMLKJIHGFEDCBA987";
    for (const auto& [name, place] : obstacles) {
        // The second base is empty, so the obstacle then stands in an otherwise blank row rather
        // than among 36 written cells.
        for (const char* base : {"abcdefghijklmnopqrstuvwxyz0123456789", ""}) {
            for (std::size_t at = 0; at < 22; ++at) {
                // Together with the position this covers runs that end before the obstacle, on it
                // and past it. For a wide character at column 5, length 6 overwrites only its
                // first half.
                for (std::size_t length = 1; length <= run.size(); ++length) {
                    SCOPED_TRACE(::testing::Message() << name << " at " << at << " under " << length
                                                      << " over '" << base << "'");
                    // Builds the same starting screen twice, so any difference comes from how the
                    // run was written. The obstacle is placed after the base text, which would
                    // otherwise overwrite it.
                    const auto prepared = [&] {
                        Core core = make(2, 40);
                        core.input_ascii(base);
                        core.goto_col(at);
                        place(core);
                        core.goto_col(0);
                        return core;
                    };
                    Core bulk = prepared();
                    Core single = prepared();
                    bulk.input_ascii(run.substr(0, length));
                    for (const char ch : run.substr(0, length))
                        CoreProbe::input_general(single, static_cast<unsigned char>(ch));
                    // An assertion ends the test at the first mismatch; with 4 obstacles, 2 bases,
                    // 22 positions and 29 lengths there are 5104 combinations that could each
                    // print two full states.
                    ASSERT_TRUE(testing::same_state(bulk, single))
                        << testing::core_state(bulk) << testing::core_state(single);
                }
            }
        }
    }
}

// The link is taken from the pen at the moment a cell is written. Clearing the pen affects the c
// that follows and leaves a and b linked.
TEST(TextInputTest, HyperlinkPenMarksWrittenCells) {
    Core core = make(2, 10);
    core.set_hyperlink(Link{"https://example.com", std::string("x")});
    core.input_ascii("ab");
    core.set_hyperlink(std::nullopt);
    core.input_ascii("c");
    ASSERT_TRUE(core.link_at(0, 0).has_value());
    EXPECT_EQ(core.link_at(0, 1)->uri, "https://example.com");
    EXPECT_EQ(core.link_at(0, 1)->id, std::optional<std::string>("x"));
    EXPECT_FALSE(core.link_at(0, 2).has_value());
}

}  // namespace
}  // namespace text_input_test
}  // namespace pemu::term

namespace pemu::term {
namespace text_input_test {
namespace {

// Copies a row's encoded bytes out of its page. The entries hold a start and a length into one
// byte buffer for the page, and are indexed by the row's place in the page, not on the screen. A
// row without a valid stream gives an empty vector, which the tests below use as the sign of
// invalidation.
std::vector<std::uint8_t> stream_of(const Core& core, std::size_t row) {
    const Page& page = core.page_at(row);
    const TextLog::Entry e = page.text.entries[core.row_in_page(row)];
    if (e.start == TextLog::kInvalid) return {};
    return std::vector<std::uint8_t>(page.text.bytes.begin() + e.start,
                                     page.text.bytes.begin() + e.start + e.length);
}

// Moving right past blank cells keeps a row's stream going, as does a space from the general path.
// The text starts at column 2 and that space fills column 7, so the jump to column 9 skips just
// one cell.
TEST(TextLogTest, RowsWrittenLeftToRightKeepTheirEncodedStream) {
    Core core = Core::with_layout(4, 20, 100, std::uint64_t{4} << 20);
    core.goto_col(2);
    core.input_ascii("ab");
    core.input_text("\u4E00\u00E9");
    CoreProbe::input_general(core, 0x20);
    core.goto_col(9);
    core.input_ascii("z");
    EXPECT_EQ(stream_of(core, 0),
              (std::vector<std::uint8_t>{0x7F, 2, 'a', 'b', 0x0B, 0x00, 0xC3, 0xA9, ' ', 0, 'z'}));
    // The long gap becomes a blank run.
    core.goto_pos(1, 0);
    core.input_ascii("a");
    // From column 1 to column 12 is a gap of 11 cells, the count that appears before the b in the
    // expected bytes.
    core.goto_col(12);
    core.input_ascii("b");
    EXPECT_EQ(stream_of(core, 1), (std::vector<std::uint8_t>{0x7F, 0, 'a', 4, 11, 'b'}));
    // A wide character that wraps leaves a leading spacer token behind.
    core.goto_pos(2, 0);
    // 19 letters leave one column of 20, too few for a wide character. Row 2 therefore closes with
    // the spacer token and row 3 starts its own stream with the character.
    core.input_ascii(std::string(19, 'x'));
    core.input_text("\u4E00");
    EXPECT_EQ(stream_of(core, 2).back(), 0x05);
    EXPECT_EQ(stream_of(core, 3), (std::vector<std::uint8_t>{0x7F, 0, 0x0B, 0x00}));
    // Marks that text brings along follow their base; a kana voicing mark is
    // spelled out rather than page-coded.
    core.goto_pos(3, 2);
    core.input_text("e\u0301\u304B\u3099");
    EXPECT_EQ(stream_of(core, 3),
              (std::vector<std::uint8_t>{0x7F, 0, 0x0B, 0x00, 'e', 0xC1, 0xCC, 0x81, 0x06, 0x4B,
                                         0xC1, 0xE3, 0x82, 0x99}));
}

// The tab goes from column 2 to the stop at column 8, six cells: the tab byte accounts for one and
// the blank run for the other 5.
TEST(TextLogTest, TabsPastTheTextAreLogged) {
    Core core = Core::with_layout(2, 20, 100, std::uint64_t{4} << 20);
    core.input_bytes("ab\tc");
    EXPECT_EQ(stream_of(core, 0),
              (std::vector<std::uint8_t>{0x7F, 0, 'a', 'b', 0x09, 0x04, 5, 'c'}));
    core.carriage_return();
    core.input_bytes("\t");  // over a printed character: only moves
    EXPECT_EQ(stream_of(core, 0).size(), 8u);
}

// A stream describes a row written from left to right in its blank style. A change that does not
// fit this drops the stream, while the cells themselves stay correct.
TEST(TextLogTest, OtherChangesInvalidateTheRowStream) {
    Core core = Core::with_layout(3, 10, 100, std::uint64_t{4} << 20);
    core.input_ascii("abc");
    // Shows that a stream existed, so the empty result below can only come from the overwrite.
    ASSERT_FALSE(stream_of(core, 0).empty());
    core.goto_col(1);
    core.input_ascii("X");  // inside the written width
    EXPECT_TRUE(stream_of(core, 0).empty());

    core.goto_pos(1, 0);
    core.input_ascii("ab");
    CoreProbe::input_general(core, 0x301);  // joins the previous cell on the general path
    EXPECT_TRUE(stream_of(core, 1).empty());

    // A mark that the row's stream cannot take (its cell already holds the
    // most zero-width characters) ends the stream for the rest of the text.
    {
        Core marked = Core::with_layout(2, 10, 100, std::uint64_t{4} << 20);
        std::string capped = "\u4E00";
        // The loop runs up to and including the limit, which makes one mark more than a cell can
        // hold.
        for (std::size_t k = 0; k <= kMaxZeroWidthPerCell; ++k) capped += "\u0301";
        marked.input_text(capped + "\u4E01");
        EXPECT_TRUE(stream_of(marked, 0).empty());
        // Losing the stream does not lose text: the next wide character still lands at column 2.
        EXPECT_EQ(marked.cell_at(0, 2).content & cellbits::kCharMask, 0x4E01u);
    }

    Style red;
    red.fg = Color::indexed(1);
    // Row 2 has not been written yet, so the pen's colour is the only reason for it to have no
    // stream.
    core.goto_pos(2, 0);
    core.set_pen(red);
    core.input_ascii("ab");  // not the row's blank style
    EXPECT_TRUE(stream_of(core, 2).empty());
}

}  // namespace
}  // namespace text_input_test
}  // namespace pemu::term
