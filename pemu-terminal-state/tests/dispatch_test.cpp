/*
 * Feeds escape sequences to the processor and checks the outcome at two depths: the calls that
 * reach a recording handler, and the cells and cursor of a real screen. For the table, `run` uses
 * a new processor and handler for each entry and returns the recorded calls as lines of text,
 * which have to match in content and order. The tests after it keep one processor or one terminal
 * over several inputs, where the pen, the preceding character or the styles stored in pages have
 * to last from one call to the next.
 */
#include <gtest/gtest.h>

#include <pemu/term/processor.hpp>
#include <string>
#include <vector>

#include "recording_handler.hpp"
#include "screen_term.hpp"

namespace pemu::term {
namespace dispatch_test {
namespace {

using testing::RecordingHandler;
using Lines = std::vector<std::string>;

// Returns the calls made for one input. Ignored sequences leave no line unless `unhandled` is set,
// so an empty result means that the handler was not asked to do anything.
Lines run(std::string_view input, bool unhandled = false) {
    Processor<RecordingHandler> processor;
    RecordingHandler handler;
    handler.record_unhandled = unhandled;
    processor.advance(handler, input);
    // An update left open would keep its text in the processor, and the lines would be missing.
    // The case that mixes 2026 with other modes depends on this, as its input never ends the
    // update.
    if (processor.sync_deadline()) processor.stop_sync(handler);
    return handler.take();
}

struct Case {
    const char* name;
    std::string input;
    Lines expected;
};

// The fixture adds no state of its own. It exists to give the parameterized test its case type.
class DispatchTable : public ::testing::TestWithParam<Case> {};

TEST_P(DispatchTable, CallsTheHandler) {
    const Case& c = GetParam();
    EXPECT_EQ(run(c.input), c.expected) << c.name;
}

// The result ends in a separator, so whatever follows becomes one more parameter: 31 repeats and
// `7A` make 32 parameters, which is still dispatched, with the first value, 1, as the count.
std::string many_params(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "1;";
    return s;
}

// Absolute positions are recorded from 0, so `5;10H` becomes `goto 4,9`, while counts are recorded
// as given, with a missing or zero count as 1. Literals are split after `\x1b` where a hex digit
// follows, since `\x1b7` would be read as one longer escape. A single hex digit of a colour fills
// the upper half of its byte, so `#0f0` gives 240 for green. Captured DCS text may be 1024 bytes
// long, and one more byte drops the request.
const Case kCases[] = {
    // single controls
    {"bell", "\x07", {"bell"}},
    {"backspace", "\x08", {"backspace"}},
    {"tab", "\t", {"tab 1"}},
    {"line feeds", "\n\x0b\x0c", {"lf", "lf", "lf"}},
    {"carriage return", "\r", {"cr"}},
    {"shift out and in", "\x0e\x0f", {"charset 1", "charset 0"}},
    {"sub and can do nothing", "\x1a\x18", {}},
    // escape sequences
    {"designate line drawing",
     "\x1b(0\x1b)0\x1b*B\x1b+B",
     {"designate 0 1", "designate 1 1", "designate 2 0", "designate 3 0"}},
    {"unknown designator", "\x1b(A", {}},
    {"decsc decrc",
     "\x1b"
     "7\x1b"
     "8",
     {"save", "restore"}},
    {"decaln", "\x1b#8", {"decaln"}},
    {"keypad", "\x1b=\x1b>", {"keypad app", "keypad num"}},
    {"index and next line",
     "\x1b"
     "D\x1b"
     "E",
     {"lf", "lf", "cr"}},
    {"hts ri ris",
     "\x1bH\x1bM\x1b"
     "c",
     {"hts", "ri", "ris"}},
    {"decid", "\x1bZ", {"reply \x1b[?6c"}},
    // cursor motion
    {"cuu default", "\x1b[A\x1b[0A\x1b[3A", {"up 1", "up 1", "up 3"}},
    {"cud vpr", "\x1b[2B\x1b[e", {"down 2", "down 1"}},
    {"cuf hpr cub", "\x1b[5C\x1b[a\x1b[2D", {"forward 5", "forward 1", "backward 2"}},
    {"cnl cpl", "\x1b[2E\x1b[F", {"cnl 2", "cpl 1"}},
    {"cha hpa", "\x1b[5G\x1b[`", {"col 4", "col 0"}},
    {"cup", "\x1b[5;10H\x1b[;10H\x1b[f", {"goto 4,9", "goto 0,9", "goto 0,0"}},
    {"saturated cuf", "\x1b[99999C", {"forward 65535"}},
    {"vpa", "\x1b[3d", {"line 2"}},
    {"cht cbt", "\x1b[200I\x1b[Z", {"cht 200", "cbt 1"}},
    // editing
    {"ed", "\x1b[J\x1b[1J\x1b[2J\x1b[3J\x1b[4J", {"ed 0", "ed 1", "ed 2", "ed 3"}},
    {"el", "\x1b[K\x1b[2K\x1b[3K", {"el 0", "el 2"}},
    {"il dl dch", "\x1b[L\x1b[2M\x1b[3P", {"il 1", "dl 2", "dch 3"}},
    {"su sd ech ich", "\x1b[S\x1b[2T\x1b[4X\x1b[2@", {"su 1", "sd 2", "ech 4", "ich 2"}},
    {"tbc", "\x1b[g\x1b[3g\x1b[2g", {"tbc 0", "tbc 1"}},
    {"region", "\x1b[5;10r\x1b[r\x1b[3;0r", {"region 5,10", "region 1,-", "region 3,-"}},
    {"rep", "x\x1b[3b", {"text x", "repeat x 3"}},
    {"rep without preceding", "\x1b[3b", {}},
    {"rep after utf-8", "\xc3\xa9\x1b[b", {"text \xc3\xa9", "repeat \xc3\xa9 1"}},
    // modes
    {"ansi modes", "\x1b[4;20;7h\x1b[4l", {"sm 4", "sm 20", "rm 4"}},
    {"private modes", "\x1b[?25;1049h\x1b[?1049l", {"decset 25", "decset 1049", "decrst 1049"}},
    {"second marker ignored", "\x1b[?1;?2h", {}},
    {"decstr", "\x1b[!p", {"decstr"}},
    {"decscusr",
     "\x1b[ q\x1b[1 q\x1b[4 q\x1b[6 q\x1b[7 q",
     {"cursor default", "cursor 0 blink", "cursor 1 steady", "cursor 2 steady"}},
    {"accepted without effect", "\x1b[?5W\x1b[?4m\x1b[>4;2m\x1b[1;2 k", {}},
    // reports
    {"device attributes", "\x1b[c\x1b[0c\x1b[>c\x1b[=c\x1b[1c", {"da", "da", "da >", "da ="}},
    {"dsr", "\x1b[5n\x1b[6n\x1b[?6n\x1b[?996n", {"dsr 5", "dsr 6", "dsr ?6", "dsr ?996"}},
    {"decrqm",
     "\x1b[4$p\x1b[$p\x1b[?2026$p\x1b[?$p",
     {"decrqm 4", "decrqm 0", "decrqm ?2026", "decrqm ?0"}},
    {"xtversion", "\x1b[>q\x1b[>1q", {"xtversion"}},
    {"window ops",
     "\x1b[14t\x1b[16t\x1b[18t\x1b[19t\x1b[22t\x1b[23t\x1b[8t",
     {"size 14", "size 16", "size 18", "size 19", "push title", "pop title"}},
    {"keyboard",
     "\x1b[>1u\x1b[<u\x1b[<3u\x1b[=5;2u\x1b[=4;3u\x1b[=37u\x1b[?u",
     {"kbd push 1", "kbd pop 1", "kbd pop 3", "kbd set 5 1", "kbd set 4 2", "kbd set 5 0",
      "kbd report"}},
    {"scp rcp", "\x1b[s\x1b[u", {"save", "restore"}},
    {"33 parameters not dispatched", "\x1b[" + many_params(33) + "A", {}},
    {"32 parameters dispatched", "\x1b[" + many_params(31) + "7A", {"up 1"}},
    {"unknown finals", "\x1b[1N\x1b[1i\x1b[1v", {}},
    // DCS
    {"decrqss", "\x1bP$qm\x1b\\\x1bP$q q\x1b\\", {"decrqss m", "decrqss  q"}},
    {"xtgettcap two names",
     "\x1bP+q544E;636F6C6F7273\x1b\\",
     {"reply \x1bP1+r544E=787465726D2D323536636F6C6F72\x1b\\",
      "reply \x1bP1+r636F6C6F7273=323536\x1b\\"}},
    {"xtgettcap empty", "\x1bP+q\x1b\\", {"reply \x1bP0+r\x1b\\"}},
    {"xtgettcap trailing separator",
     "\x1bP+q5463;\x1b\\",
     {"reply \x1bP1+r5463\x1b\\", "reply \x1bP0+r\x1b\\"}},
    {"other dcs captured nothing", "\x1bP1$r0m\x1b\\\x1bPq#0\x1b\\", {}},
    {"overflowing capture replies nothing", "\x1bP+q" + std::string(1025, '4') + "\x1b\\", {}},
    {"capture at the limit replies",
     "\x1bP$q" + std::string(1024, 'x') + "\x1b\\",
     {"decrqss " + std::string(1024, 'x')}},
    // OSC
    {"title", "\x1b]0;hello\x07\x1b]2; a;b \x1b\\", {"title hello", "title a;b"}},
    {"title without text", "\x1b]0\x07", {}},
    {"title skips invalid utf-8 fields", "\x1b]2;a;\xff;b\x07", {"title a;b"}},
    {"palette", "\x1b]4;1;rgb:ff/00/00;2;#0f0\x07", {"color 1 255,0,0", "color 2 0,240,0"}},
    {"palette query",
     "\x1b]4;1;?\x1b\\\x1b]4;200;?\x07",
     {"query color 4;1 1 st", "query color 4;200 200 bel"}},
    {"palette bad", "\x1b]4;300;#fff\x07\x1b]4;1\x07\x1b]4;1;red\x07", {}},
    {"dynamic colours",
     "\x1b]10;?;?\x07\x1b]11;#000\x07",
     {"query color 10 256 bel", "query color 11 257 bel", "color 257 0,0,0"}},
    {"dynamic colour walk stops after 12", "\x1b]12;#fff;#000\x07", {"color 258 240,240,240"}},
    {"colour resets",
     "\x1b]104\x07\x1b]104;;\x07\x1b]104;1;x;3\x07\x1b]110\x07\x1b]111\x07\x1b]112\x07",
     {"reset palette", "reset palette", "reset color 1", "reset color 3", "reset color 256",
      "reset color 257", "reset color 258"}},
    {"hyperlink",
     "\x1b]8;id=a:x=y;http://e/?a;b\x07\x1b]8;;\x07",
     {"link a http://e/?a;b", "link end"}},
    {"hyperlink without id", "\x1b]8;x=1;file:///t\x1b\\", {"link - file:///t"}},
    {"clipboard", "\x1b]52;;aGk=\x07\x1b]52;p;?\x1b\\", {"clip store c aGk=", "clip load p st"}},
    {"cursor shape",
     "\x1b]50;CursorShape=1\x07\x1b]50;CursorShape=2\x07\x1b]50;CursorShape=\x07",
     {"shape 2", "shape 1"}},
    {"shell marks",
     "\x1b]133;A\x07\x1b]133;B\x07\x1b]133;C\x07\x1b]133;D;1\x07\x1b]133;D;x\x07\x1b]133;AB\x07",
     {"mark A", "mark 2 -", "mark 3 -", "mark 1 1", "mark 1 -"}},
    {"pointer shape", "\x1b]22;pointer\x07", {}},
    {"others go to the layer above",
     "\x1b]7;file://h/tmp\x07\x1b]6973;agent-exit;0\x07\x1b]1;icon\x07",
     {"other osc 7 file://h/tmp", "other osc 6973 agent-exit 0", "other osc 1 icon"}},
    {"empty osc dropped", "\x1b]\x07\x1b];x\x07", {}},
    // text
    {"text and c1",
     "ab\xc2\x9b"
     "c\x7f",
     {"text abc\x7f"}},
    // synchronized update
    {"sync begins and ends",
     "\x1b[?2026hx\x1b[?2026l",
     {"decset 2026", "text x", "decrst 2026", "decrst 2026"}},
    {"sync together with other modes",
     "\x1b[?25;2026;1049hx",
     {"decset 25", "decset 2026", "decset 1049", "text x", "decrst 2026"}},
};

// GoogleTest accepts only letters, digits and underscores in these names and needs them to be
// unique. Two cases whose names differ just in punctuation would therefore clash.
INSTANTIATE_TEST_SUITE_P(Sequences, DispatchTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                             std::string n = param_info.param.name;
                             for (char& c : n) {
                                 // The cast is needed because `isalnum` is undefined for negative
                                 // values, which a plain `char` can hold.
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

TEST(Dispatch, UnhandledSequencesAreReportedForDiagnostics) {
    // Five sequences give four lines: the mode sequence with a second marker is dropped without a
    // report. The intermediate is printed in decimal, 40 for an opening parenthesis, and the final
    // byte in hex, 41 for `A`.
    Lines lines = run("\x1b[4J\x1b(A\x01\x1b[?1;?2h\x1b]4;x\x07", true);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "unhandled [Unhandled CSI] action='J', params=[4], intermediates=[]");
    EXPECT_EQ(lines[1], "unhandled [unhandled] esc_dispatch ints=[40], byte='A' (41)");
    EXPECT_EQ(lines[2], "unhandled [unhandled] execute byte=01");
    EXPECT_EQ(lines[3], "unhandled [unhandled osc_dispatch]: [['4', ],['x', ],] at line 1612");
}

TEST(Dispatch, SgrChangesThePenOnlyWhenItChanges) {
    Processor<RecordingHandler> processor;
    RecordingHandler handler;
    // Four sequences give two pen calls. The first sets bold and red and the second resets them;
    // the third resets a pen that is already plain, and the last names colour 300, which is out of
    // range.
    processor.advance(handler, "\x1b[1;31m\x1b[m\x1b[0m\x1b[38;5;300m");
    EXPECT_EQ(handler.take(), (Lines{"pen", "pen"}));
    EXPECT_TRUE(handler.pen_.is_default());
}

// Cursor position, erase in line and SGR take the dispatch's short path;
// these check the arguments that path works out itself, on a real screen.
struct CupCase {
    const char* input;
    std::size_t row;
    std::size_t col;
};

TEST(CoreDispatch, CursorPositionTakesTheFirstValueOfTheFirstTwoGroups) {
    // A colon joins values into one group, so in `3:9;5H` the 9 is passed over and the column is
    // 5. In `2:1:1H` there is no second group, and the column falls back to the first. The results
    // count from 0.
    const CupCase cases[] = {
        {"\x1b[H", 0, 0},
        {"\x1b[5H", 4, 0},
        {"\x1b[;7H", 0, 6},
        {"\x1b[0;0H", 0, 0},
        {"\x1b[3;8;9H", 2, 7},
        {"\x1b[3:9;5H", 2, 4},
        {"\x1b[2;6:1H", 1, 5},
        {"\x1b[2:1:1H", 1, 0},
        {"\x1b[99;999H", 9, 19},
        {"\x1b[65535;65535H", 9, 19},
        // Origin mode: rows count from the region's top and stop at its end.
        {"\x1b[3;6r\x1b[?6h\x1b[2;4H", 3, 3},
        {"\x1b[3;6r\x1b[?6h\x1b[9;4H", 5, 3},
    };
    for (const auto& c : cases) {
        Term t(20, 10);
        // Starting away from the origin makes the home cases meaningful, because a sequence that
        // did nothing would leave the cursor at row 3, column 3.
        t.feed("\x1b[4;4H");
        t.feed(c.input);
        EXPECT_EQ(t.screen.core().cursor_row, c.row) << c.input;
        EXPECT_EQ(t.screen.core().cursor_col, c.col) << c.input;
    }
}

// Five letters fill the row and leave the wrap pending. Moving to the last column has to cancel
// it, so that `x` replaces the `e` there. With the wrap still pending, it would land at the start
// of the next row.
TEST(CoreDispatch, CursorPositionEndsAPendingWrap) {
    Term t(5, 3);
    t.feed("abcde\x1b[1;5Hx");
    EXPECT_EQ(t.screen.core().cursor_row, 0u);
    EXPECT_EQ(t.screen.cell(0, 4).c, U'x');
    EXPECT_EQ(t.screen.cell(1, 0).c, U' ');
}

// A program that flips between two pens (a highlight and the plain pen) gets
// each cell in the pen it was written in, also where the flips cross pages
// and where a resize or a screen switch starts the page ids over.
TEST(CoreDispatch, PensFlippedBackAndForthKeepTheirStyles) {
    // Wide enough that a page holds only sixteen rows.
    Term t(512, 3);
    // Each row switches between inverse, plain and bold, and begins in the inverse pen the row
    // before ended with. At sixteen rows a page, forty rows reach over several pages, so the same
    // few pens are needed again on each new page.
    std::string out;
    for (int row = 0; row < 40; ++row) {
        out += "\x1b[7mA\x1b[27mb\x1b[1mC\x1b[0md\x1b[7mE\r\n";
    }
    t.feed(out);
    for (int row = -37; row < 2; ++row) {
        EXPECT_EQ(t.screen.cell(row, 0).flags & attr::kPageMask, attr::kInverse) << row;
        // Plain cells are checked along with the styled ones, because a style taken from the wrong
        // page entry could show up on either. The mask limits the comparison to the flags stored
        // with a page.
        EXPECT_EQ(t.screen.cell(row, 1).flags & attr::kPageMask, 0u) << row;
        EXPECT_EQ(t.screen.cell(row, 2).flags & attr::kPageMask, attr::kBold) << row;
        EXPECT_EQ(t.screen.cell(row, 3).flags & attr::kPageMask, 0u) << row;
        EXPECT_EQ(t.screen.cell(row, 4).flags & attr::kPageMask, attr::kInverse) << row;
    }
}

TEST(CoreDispatch, APenChangedBackAfterAResizeTakesItsStyleOnTheNewPages) {
    Term t(20, 4);
    // Bold is learned first, on the second row; red after it, on the first.
    // Rebuilt from the top, the new page learns them the other way round.
    t.feed("\x1b[2;1H\x1b[1mA\x1b[1;1H\x1b[0;31mB");
    t.screen.core().resize(5, 30);
    // The pen is red when the resize happens and goes back to bold for `C`. An id remembered from
    // before the resize could now stand for red, so both the colour and the flags are checked.
    t.feed("\x1b[0;1m\x1b[3;1HC");
    EXPECT_EQ(t.screen.cell(2, 0).fg, Color::named(kNamedForeground));
    EXPECT_EQ(t.screen.cell(2, 0).flags & attr::kPageMask, attr::kBold);
    // The two older cells are checked as well, to show that the rebuild kept red on the first row
    // and bold on the second.
    EXPECT_EQ(t.screen.cell(0, 0).fg, Color::named(1));
    EXPECT_EQ(t.screen.cell(1, 0).flags & attr::kPageMask, attr::kBold);
}

TEST(CoreDispatch, APenChangedBackOnTheOtherScreenTakesItsStyleThere) {
    Term t(20, 4);
    // Bold is used first on the primary screen, but red comes first on the alternate one. If the
    // pen reused the id it had for bold, `Y` could take on the style of `X`.
    t.feed("\x1b[1mA\x1b[0m\x1b[?1049h\x1b[H\x1b[31mX\x1b[0;1mY");
    EXPECT_EQ(t.screen.cell(0, 0).fg, Color::named(1));
    EXPECT_EQ(t.screen.cell(0, 1).fg, Color::named(kNamedForeground));
    EXPECT_EQ(t.screen.cell(0, 1).flags & attr::kPageMask, attr::kBold);
    // The same is tried in the other direction. The pen turns red before the switch back, and then
    // bold is chosen again for `Z`, which has to get the primary screen's bold and not the red
    // last used on the other screen.
    t.feed("\x1b[31m\x1b[?1049l\x1b[0;1m\x1b[1;2HZ");
    EXPECT_EQ(t.screen.cell(0, 1).fg, Color::named(kNamedForeground));
    EXPECT_EQ(t.screen.cell(0, 1).flags & attr::kPageMask, attr::kBold);
}

TEST(Dispatch, PrecedingCharacterSurvivesCalls) {
    Processor<RecordingHandler> processor;
    RecordingHandler handler;
    processor.advance(handler, "ab");
    // The repeat arrives in a call of its own, so the processor has to remember the last character
    // of the text before it. It repeats `b`, not the whole `ab`, and still holds `b` afterwards.
    processor.advance(handler, "\x1b[2b");
    EXPECT_EQ(handler.take(), (Lines{"text ab", "repeat b 2"}));
    EXPECT_EQ(processor.preceding_char(), U'b');
}

}  // namespace
}  // namespace dispatch_test
}  // namespace pemu::term
