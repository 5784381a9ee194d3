// Rebuilding a screen from what a checkpoint keeps, reset, resize with
// reflow, and the keyboard, palette and mouse-wheel state.

#include <gtest/gtest.h>
#include <sched.h>

#include <string>
#include <vector>

#include "pemu/platform/thread_class.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace {

// What a checkpoint keeps of a screen.
struct Saved {
    // The visible rows with size and cursor. Restoring needs this to be a full update that has
    // every row once.
    proto::GridUpdate grid;
    // Oldest row first; the number of rows is passed to the screen separately and must agree.
    std::vector<std::vector<GridCell>> history;
    // Links, styles and grapheme text of the history rows, put back in a separate call once the
    // rows are there.
    std::vector<proto::RowMetadata> metadata;
    bool alt = false, paste = false;
    // The numbers of the mouse modes: 1 and 2 come back as SGR encoding and button-motion tracking
    // in the round-trip test.
    std::uint8_t encoding = 0, tracking = 0;
    std::uint32_t keyboard = 0;
};

// The modes come from the arguments and are not read from the screen, so a test can save modes
// that the source screen was never put in.
Saved save(HeadlessScreen& s, bool alt, bool paste, std::uint8_t encoding, std::uint8_t tracking) {
    return Saved{
        s.full_snapshot(), s.history_snapshot(),     s.history_metadata(), alt, paste, encoding,
        tracking,          s.keyboard_state().word()};
}

// Restoring the rows comes first because it resets the keyboard state to absent, which would undo
// a keyboard word set earlier. The word is then put back and settled, and the metadata follows
// once there are history rows for it to belong to.
bool restore(HeadlessScreen& s, const Saved& c) {
    if (!s.restore(c.history, c.history.size(), c.grid, c.alt, c.paste, c.encoding, c.tracking)) {
        return false;
    }
    s.restore_keyboard_state(c.keyboard);
    s.mark_keyboard_never_negotiated();
    s.restore_history_metadata(c.metadata, c.history.size());
    return true;
}

std::string rich_output() {
    std::string out;
    for (int i = 0; i < 300; ++i) {
        // The background is three steps from the foreground modulo 8, so the two never match: i =
        // 6 gives colours 6 and 1.
        out += "\x1b[3" + std::to_string(i % 8) + ";4" + std::to_string((i + 3) % 8) + "m" +
               std::to_string(i) +
               "\x1b[0m \xe4\xb8\xad\xe6\x96\x87 e\xcc\x81 \x1b[4:3;58:5:9mcurl\x1b[0m ";
        if (i % 5 == 0)
            out += "\x1b]8;;https://example.com/" + std::to_string(i) + "\x1b\\link\x1b]8;;\x1b\\";
        if (i % 11 == 0) out += std::string(50, 'w');  // wraps
        out += "\r\n";
    }
    // The output ends in the middle of a line, after a linked wide character and with cursor shape
    // 6, so the cursor's place and style are part of what must come back.
    return out +
           "\x1b[1;38;2;10;20;30mprompt$ "
           "\x1b[0m\x1b]8;;https://x\x1b\\\xe4\xb8\xad\x1b]8;;\x1b\\\x1b[6 q";
}

TEST(Restore, RoundTripGivesTheSameScreen) {
    HeadlessScreen a = HeadlessScreen::new_screen(40, 12);
    a.feed(rich_output());
    // Without wrapping, 300 lines and the prompt on 12 rows would leave 289 rows in history.
    // Passing 300 shows that the long lines did wrap.
    ASSERT_GT(a.history_rows(), 300u);
    const Saved c = save(a, false, true, 1, 2);

    HeadlessScreen b = HeadlessScreen::new_screen(40, 12);
    ASSERT_TRUE(restore(b, c));
    EXPECT_EQ(b.full_snapshot(), a.full_snapshot());
    EXPECT_EQ(b.lines(), a.lines());
    EXPECT_EQ(b.history_rows(), a.history_rows());
    EXPECT_EQ(b.history_snapshot(), a.history_snapshot());
    EXPECT_EQ(b.history_metadata(), a.history_metadata());
    // Joining wrapped rows compares the soft-wrap marks as well as the text: a lost mark would
    // split a line in two.
    EXPECT_EQ(b.text_lines(text_flags::kWithHistory | text_flags::kJoinWrapped),
              a.text_lines(text_flags::kWithHistory | text_flags::kJoinWrapped));
    EXPECT_EQ(b.text_lines(text_flags::kWithHistory | text_flags::kStyled),
              a.text_lines(text_flags::kWithHistory | text_flags::kStyled));
    EXPECT_EQ(b.scrollback().column_maps, a.scrollback().column_maps);
    // The modes came back too.
    b.feed("\x1b[?2004$p\x1b[?1002$p\x1b[?1006$p");
    // In these replies the 1 after the mode number means set, for bracketed paste, button-motion
    // tracking and SGR encoding. The source screen was never put in these modes, so they can have
    // come from the saved values alone.
    EXPECT_EQ(b.take_replies(), "\x1b[?2004;1$y\x1b[?1002;1$y\x1b[?1006;1$y");
    EXPECT_EQ(b.mouse_wheel(proto::WheelDirection::up, 1, 0, 0),
              proto::encode_mouse_wheel(proto::MouseEncoding::sgr,
                                        proto::MouseTrackingMode::button_motion,
                                        proto::WheelDirection::up, 0, 0, 1));
    // The next grid update is full.
    EXPECT_TRUE(b.grid_update(false).full);
}

// Plain rows (default colours, printable ASCII) come back through the
// pages' plain form; rows beside them that are not plain must not disturb
// it, whether a row ends in spaces, wraps on a blank cell or is empty, and
// whether its page was packed before the reads.
TEST(Restore, PlainRowsRoundTripThroughPackedPages) {
    HeadlessScreen a = HeadlessScreen::new_screen(30, 6);
    std::string out;
    for (int i = 0; i < 3000; ++i) {
        switch (i % 7) {
            case 0:
                out += "plain line " + std::to_string(i) + "\r\n";
                break;
            case 1:
                out += "trailing spaces   \r\n";
                break;
            case 2:
                out += "\r\n";
                break;
            case 3:
                out += std::string(29, 'w') + " x" + std::to_string(i) + "\r\n";
                break;  // wraps on a space
            case 4:
                out += "\x1b[31mred " + std::to_string(i) + "\x1b[0m then plain\r\n";
                break;
            case 5:
                out += "tab\there and ~{}|\r\n";
                break;
            default:
                // Seventy-five characters on 30 columns fill two rows and half of a third, giving
                // plain rows that end in a wrap.
                out += std::string(75, 'a' + static_cast<char>(i % 26)) + "\r\n";
                break;
        }
    }
    a.feed(out + "$ ");
    ASSERT_GT(a.history_rows(), 3000u);
    const Saved c = save(a, false, false, 0, 0);

    HeadlessScreen b = HeadlessScreen::new_screen(30, 6);
    ASSERT_TRUE(restore(b, c));
    EXPECT_EQ(b.history_rows(), a.history_rows());
    EXPECT_EQ(b.history_snapshot(), a.history_snapshot());
    EXPECT_EQ(b.text_lines(text_flags::kWithHistory | text_flags::kJoinWrapped),
              a.text_lines(text_flags::kWithHistory | text_flags::kJoinWrapped));
    // Reads the same rows as text by absolute number, beside the reads as cells above.
    EXPECT_EQ(b.absolute_rows_text(0, b.total_rows()), a.absolute_rows_text(0, a.total_rows()));
    EXPECT_EQ(b.full_snapshot(), a.full_snapshot());
    // The restored history keeps growing like fed history.
    a.feed("more\r\n");
    // Both screens take the same line, so the row it pushes out must land behind the restored
    // history just as it does behind the fed one.
    b.feed("more\r\n");
    EXPECT_EQ(b.history_snapshot(), a.history_snapshot());
}

// A row of `cols` cells holding `text` from the first column.
std::vector<GridCell> text_row(const std::string& text, std::size_t cols) {
    // Cells past the end of the text stay default blanks, and text past the last column is cut
    // off.
    std::vector<GridCell> row(cols);
    for (std::size_t c = 0; c < text.size() && c < cols; ++c)
        row[c].ch = static_cast<unsigned char>(text[c]);
    return row;
}

// Restores `history` under a blank screen of its width and expects every
// row back as it was, from packed pages and from the pages still live.
void expect_history_round_trip(const std::vector<std::vector<GridCell>>& history,
                               std::size_t cols) {
    // An untouched screen of the same size supplies the full grid that restoring requires, so the
    // history alone is under test.
    HeadlessScreen blank = HeadlessScreen::new_screen(cols, 4);
    HeadlessScreen b = HeadlessScreen::new_screen(cols, 4);
    // The history has no wrapped-line joins or metadata to restore here; the row count is taken
    // from the vector itself so that the two agree.
    ASSERT_TRUE(b.restore(history, history.size(), blank.full_snapshot(), false, false, 0, 0));
    const std::vector<std::vector<GridCell>> back = b.history_snapshot();
    ASSERT_EQ(back.size(), history.size());
    for (std::size_t i = 0; i < history.size(); ++i) EXPECT_EQ(back[i], history[i]) << "row " << i;
}

// One cell that is not plain, in every column of a row that is otherwise
// plain text, between plain rows: the row keeps its cell, and the plain rows
// around it keep theirs. Fourteen columns put cells in the groups of four,
// in the single column after them and in the last column.
TEST(Restore, ACellThatIsNotPlainKeepsItsRowOffThePlainForm) {
    namespace f = proto::cell_flags;
    constexpr std::size_t kCols = 14;
    struct Case {
        const char* name;
        GridCell cell;
    };
    // Starts from a plain x and changes one aspect of it, so a failure points at that aspect.
    auto with = [](auto change) {
        GridCell g;
        g.ch = U'x';
        change(g);
        return g;
    };
    // The characters test two bounds: 0xE9 fits in a byte but is not ASCII, while 0x141 does not
    // fit in a byte.
    const std::vector<Case> cases = {
        {"foreground", with([](GridCell& g) { g.fg = proto::GridColor::indexed(1); })},
        {"background", with([](GridCell& g) { g.bg = proto::GridColor::indexed(4); })},
        {"bold", with([](GridCell& g) { g.flags = f::bold; })},
        {"italic underline", with([](GridCell& g) { g.flags = f::italic | f::underline; })},
        {"latin-1 character", with([](GridCell& g) { g.ch = 0xE9; })},
        {"character past a byte", with([](GridCell& g) { g.ch = 0x141; })},
        {"mark", with([](GridCell& g) { g.flags = f::mark_first; })},
    };
    std::vector<std::vector<GridCell>> history;
    // Enough rows that the first pages are packed and the last stay live.
    for (int round = 0; round < 3; ++round) {
        for (const Case& c : cases) {
            for (std::size_t col = 0; col < kCols; ++col) {
                std::vector<GridCell> row = text_row("abcdefghijklmn", kCols);
                row[col] = c.cell;
                history.push_back(std::move(row));
                // The row's number is part of its text, so plain rows that changed places would be
                // noticed.
                history.push_back(text_row("plain " + std::to_string(history.size()), kCols));
                history.push_back(text_row("", kCols));
                std::vector<GridCell> wrapped = text_row(std::string(kCols, '~'), kCols);
                // A full row of the last printable ASCII character, marked as wrapping: its text
                // is plain but it also has a flag to keep.
                wrapped.back().flags = f::soft_wrap;
                history.push_back(std::move(wrapped));
            }
        }
    }
    ASSERT_GT(history.size(), 1100u);
    expect_history_round_trip(history, kCols);
}

// Rows wider than a page's row streams can hold plain: every row is still
// read back whole.
TEST(Restore, PlainRowsOfAVeryWideScreenRoundTrip) {
    constexpr std::size_t kCols = 2000;
    std::vector<std::vector<GridCell>> history;
    for (std::size_t i = 0; i < 100; ++i) {
        // The appended number is cut at the last column, so rows end differently: row 3 is letters
        // to the edge, row 1 has 1,999 letters and a digit, and row 2 ends in a blank.
        std::string text(kCols - i % 3, static_cast<char>('a' + i % 26));
        text += std::to_string(i);
        history.push_back(text_row(text, kCols));
    }
    // One bold cell in the middle of the history puts a row that is not plain among the wide plain
    // ones.
    history[50][7].flags = proto::cell_flags::bold;
    expect_history_round_trip(history, kCols);
}

// Runs `body` with the calling thread allowed on at most `processors` of the
// processors it may use now, then allows it all of them again.
template <typename Body>
void on_processors(std::size_t processors, Body body) {
    cpu_set_t all;
    // A process id of 0 stands for the calling thread, and threads it starts later inherit its
    // mask.
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    cpu_set_t some;
    CPU_ZERO(&some);
    for (std::size_t cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < processors; ++cpu) {
        // Choosing from the current mask respects a limit already placed on the process; a
        // processor outside it might be refused.
        if (CPU_ISSET(cpu, &all)) {
            CPU_SET(cpu, &some);
            ++taken;
        }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    // An ASSERT that fails inside a lambda body returns from the lambda alone, so the full mask is
    // still put back. A body that throws would skip that step.
    body();
    ASSERT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
}

// A long history is scanned on a second thread where there is a second
// processor, the filing thread scanning the batches the other has not come
// to: every kind of row, in every position of a batch, comes back as it was
// on one processor and on several, on narrow, common and wide screens.
TEST(Restore, ALongHistoryComesBackTheSameOnOneProcessorAndOnSeveral) {
    namespace f = proto::cell_flags;
    if (platform::usable_processors() < 2) {
        GTEST_SKIP() << "one processor: the history is only ever scanned by the restoring thread";
    }
    // Seven columns cut the text short, 80 leave blanks after it, and 301 is not a multiple of
    // four.
    for (const std::size_t cols : {7u, 80u, 301u}) {
        SCOPED_TRACE("columns " + std::to_string(cols));
        std::vector<std::vector<GridCell>> history;
        // The small generator starts from the same seed at each width, and its unsigned arithmetic
        // wraps at 32 bits, so the row kinds are repeatable.
        std::uint32_t seed = 7;
        auto next = [&seed] {
            seed = seed * 1103515245u + 12345u;
            // The upper half of the state is used, since the low bits of such a generator repeat
            // with short periods.
            return (seed >> 16) % 100;
        };
        for (std::size_t i = 0; i < 9000; ++i) {
            std::vector<GridCell> row = text_row("row " + std::to_string(i) + " of the log", cols);
            const std::uint32_t kind = next();
            // The value runs from 0 to 99: 0 to 5 colours a cell, 6 to 8 puts in a wide code, 9 to
            // 11 wraps, 12 to 14 is blank, 15 and 16 is bold. The rest stay plain.
            if (kind < 6) {
                row[next() % cols].fg = proto::GridColor::indexed(2);
            } else if (kind < 9) {
                row[next() % cols].ch = 0x141;  // past a byte
            } else if (kind < 12) {
                row = text_row(std::string(cols, '#'), cols);
                row.back().flags = f::soft_wrap;
            } else if (kind < 15) {
                row = text_row("", cols);
            } else if (kind < 17) {
                row[0].flags = f::bold;
            }
            history.push_back(std::move(row));
        }
        std::vector<std::vector<GridCell>> alone, beside;
        std::vector<std::string> alone_text, beside_text;
        for (const std::size_t processors : {std::size_t{1}, std::size_t{2}}) {
            // The screen is built, restored and read inside the body, so the processor limit
            // covers the whole of that work.
            on_processors(processors, [&] {
                HeadlessScreen blank = HeadlessScreen::new_screen(cols, 4);
                HeadlessScreen b = HeadlessScreen::new_screen(cols, 4);
                ASSERT_TRUE(
                    b.restore(history, history.size(), blank.full_snapshot(), false, false, 0, 0));
                (processors == 1 ? alone : beside) = b.history_snapshot();
                (processors == 1 ? alone_text : beside_text) =
                    b.absolute_rows_text(0, b.total_rows());
            });
        }
        ASSERT_EQ(beside.size(), history.size());
        // Comparing with the input matters too: two runs that went wrong in the same way would
        // still equal each other.
        for (std::size_t i = 0; i < history.size(); ++i) {
            ASSERT_EQ(beside[i], history[i]) << "row " << i;
        }
        EXPECT_EQ(alone, beside);
        EXPECT_EQ(alone_text, beside_text);
    }
}

TEST(Restore, NoHistoryStaysNoHistory) {
    HeadlessScreen a = HeadlessScreen::new_screen(20, 4);
    a.feed("a\n b\x1b[5 q");
    const Saved c = save(a, false, false, 0, 0);
    HeadlessScreen b = HeadlessScreen::new_screen(20, 4);
    ASSERT_TRUE(restore(b, c));
    // An empty history must stay empty; turning the blank space of the grid into rows would shift
    // the numbering of later output.
    EXPECT_EQ(b.history_rows(), 0u);
    EXPECT_EQ(b.full_snapshot(), a.full_snapshot());
}

TEST(Restore, AlternateScreenAndCursorStyle) {
    HeadlessScreen a = HeadlessScreen::new_screen(20, 5);
    a.feed("primary\r\n\x1b[?1049h\x1b[2 qalt text");
    // The flag is passed as true because the saved grid is that of the alternate screen; the
    // primary text is not in it.
    const Saved c = save(a, true, false, 0, 0);
    HeadlessScreen b = HeadlessScreen::new_screen(20, 5);
    ASSERT_TRUE(restore(b, c));
    EXPECT_EQ(b.full_snapshot(), a.full_snapshot());
    EXPECT_TRUE(b.scrollback().alt_screen);
}

TEST(Restore, RefusalsLeaveTheScreenAlone) {
    HeadlessScreen a = HeadlessScreen::new_screen(20, 5);
    a.feed("hello\r\n");
    const Saved good = save(a, false, false, 0, 0);

    // Takes the saved state by value, so a case can spoil its copy while good stays usable for the
    // next.
    auto refused = [&](Saved c, std::uint64_t count) {
        HeadlessScreen b = HeadlessScreen::new_screen(20, 5);
        b.feed("untouched");
        const auto before = b.full_snapshot();
        EXPECT_FALSE(b.restore(c.history, count, c.grid, false, false, 0, 0));
        EXPECT_EQ(b.full_snapshot(), before);
        // A restore that succeeds sets this to absent, so finding flags shows that the refusal
        // came before the keyboard state was touched.
        EXPECT_EQ(b.keyboard_state().enhancements, ScreenKeyboardState::Enhancements::flags);
    };
    Saved partial = good;
    partial.grid.full = false;
    refused(partial, 0);
    Saved missing_row = good;
    // Four rows for a screen of five: a full update with a gap is refused.
    missing_row.grid.changed_rows.pop_back();
    refused(missing_row, 0);
    Saved twice = good;
    // The number of rows is right, but row 0 comes twice and row 1 is missing, so counting alone
    // would not catch it.
    twice.grid.changed_rows[1].row = 0;
    refused(twice, 0);
    Saved narrow = good;
    // The history row has 19 cells on a screen 20 wide.
    narrow.history.push_back(std::vector<GridCell>(19));
    refused(narrow, 1);
    refused(good, 1);  // the count disagrees with the rows
}

TEST(Restore, AHundredAndFiftyThousandRowsAndNotOneMore) {
    std::vector<std::vector<GridCell>> history(kRestoreHistoryLimit, std::vector<GridCell>(4));
    for (std::size_t i = 0; i < history.size(); ++i)
        history[i][0].ch = U'a' + static_cast<char32_t>(i % 26);
    HeadlessScreen a = HeadlessScreen::new_screen(4, 3);
    const proto::GridUpdate grid = a.full_snapshot();

    HeadlessScreen b = HeadlessScreen::new_screen(4, 3);
    b.feed("ok");
    const auto before = b.full_snapshot();
    // One row over the limit. The refusal must leave the text and the empty history as they were.
    history.push_back(std::vector<GridCell>(4));
    EXPECT_FALSE(b.restore(history, history.size(), grid, false, false, 0, 0));
    EXPECT_EQ(b.full_snapshot(), before);
    EXPECT_EQ(b.history_rows(), 0u);

    history.pop_back();
    ASSERT_TRUE(b.restore(history, history.size(), grid, false, false, 0, 0));
    EXPECT_EQ(b.history_rows(), kRestoreHistoryLimit);
    EXPECT_EQ(b.absolute_rows_text(0, 1), std::vector<std::string>{"a"});
    // The end of the range is exclusive, so this is the last row alone: 149,999 leaves 5 when
    // divided by 26, which is f.
    EXPECT_EQ(b.absolute_rows_text(149999, 150000), std::vector<std::string>{"f"});
}

TEST(Restore, KeyboardStateIsUnknownUntilItIsSettled) {
    using E = ScreenKeyboardState::Enhancements;
    for (bool kitty : {true, false}) {
        HeadlessScreen s = HeadlessScreen::new_with_keyboard_config(10, 3, kitty);
        EXPECT_EQ(s.keyboard_state().enhancements, E::flags);
        ASSERT_TRUE(s.keyboard_snapshot());
        const proto::GridUpdate grid = s.full_snapshot();
        // Restoring rows says nothing about what the program had negotiated, so the keyboard state
        // becomes absent and there is no snapshot to take until it is settled.
        ASSERT_TRUE(s.restore({}, 0, grid, false, false, 0, 0));
        EXPECT_EQ(s.keyboard_state().enhancements, E::absent);
        EXPECT_FALSE(s.keyboard_snapshot());
        // The low byte is 0, meaning absent, while bits 16 and 24 turn on the two application
        // modes.
        s.restore_keyboard_state((1u << 16) | (1u << 24));
        const ScreenKeyboardState input = s.input_keyboard_state();
        if (kitty) {
            // The low byte 2 is neither absent (0) nor flags (1). The application modes are left
            // out of the state given for input, though keyboard_state still has them.
            EXPECT_EQ(input.word(), 2u);
        } else {
            EXPECT_EQ(input, (ScreenKeyboardState{E::absent, 0, true, true}));
        }
        EXPECT_TRUE(s.keyboard_state().application_cursor_keys);
        EXPECT_TRUE(s.keyboard_state().application_keypad);
        // Settling turns absent into flags with the value 0 and keeps both application modes.
        EXPECT_TRUE(s.mark_keyboard_never_negotiated());
        EXPECT_EQ(s.keyboard_state(), (ScreenKeyboardState{E::flags, 0, true, true}));
    }

    // Pushed kitty flags: not "never negotiated"; a snapshot settles it.
    HeadlessScreen k = HeadlessScreen::new_with_keyboard_enhancements(10, 3);
    // Pushes kitty flags 5, so the program on this screen did negotiate. That is why the call to
    // mark it as never negotiated is turned down below, leaving the snapshot as the way to settle
    // the state.
    k.feed("\x1b[>5u");
    const KeyboardSnapshot pushed = *k.keyboard_snapshot();
    EXPECT_EQ(k.keyboard_state().flags, 5u);
    k.restore_keyboard_state(0);
    EXPECT_FALSE(k.mark_keyboard_never_negotiated());
    EXPECT_EQ(k.keyboard_state().enhancements, E::absent);
    EXPECT_TRUE(k.can_restore_keyboard_snapshot(pushed));
    k.restore_keyboard_snapshot(pushed);
    EXPECT_EQ(k.keyboard_state(), (ScreenKeyboardState{E::flags, 5, false, false}));

    HeadlessScreen plain = HeadlessScreen::new_screen(10, 3);
    plain.restore_keyboard_state(0);
    EXPECT_FALSE(plain.can_restore_keyboard_snapshot(pushed));
    // This screen was made without the kitty keyboard, so the snapshot is ignored and the state
    // stays absent.
    plain.restore_keyboard_snapshot(pushed);
    EXPECT_EQ(plain.keyboard_state().enhancements, E::absent);
}

TEST(KeyboardState, WordForm) {
    using E = ScreenKeyboardState::Enhancements;
    const ScreenKeyboardState cases[] = {
        {E::absent, 0, false, false}, {E::flags, 31, true, false}, {E::unknown, 0, false, true}};
    for (const ScreenKeyboardState& k : cases)
        EXPECT_EQ(ScreenKeyboardState::from_word(k.word()), k);
    // From the low byte up: 01 for the flags form, 03 for the flags themselves, then one byte for
    // each application mode.
    EXPECT_EQ((ScreenKeyboardState{E::flags, 3, true, true}).word(), 0x01010301u);
    EXPECT_EQ((ScreenKeyboardState{E::flags, 3, true, false}).wire().enhancements->bits, 3);
    // An unknown state sends no enhancements, so the receiver can tell it from flags of 0.
    EXPECT_FALSE((ScreenKeyboardState{E::unknown, 0, false, false}).wire().enhancements);
}

TEST(Resize, SameSizeDoesNothingAndZeroIsOne) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 5).with_host_replies("v");
    s.feed("\x1b[?2048h");
    // Turning on mode 2048 sends a report at once; it is taken out here so that the check below
    // sees the resize alone.
    s.take_replies();
    const std::uint64_t generation = s.content_generation();
    s.resize(20, 5);
    EXPECT_EQ(s.content_generation(), generation);
    EXPECT_TRUE(s.take_replies().empty());
    // Zero is raised to one on both axes, so the screen keeps at least one cell.
    s.resize(0, 0);
    EXPECT_EQ(s.cols(), 1u);
    EXPECT_EQ(s.rows(), 1u);
    EXPECT_EQ(s.full_snapshot().cols, 1u);
}

TEST(Resize, InBandReportOncePerEffectiveResize) {
    HeadlessScreen s =
        HeadlessScreen::new_screen(80, 24).with_host_replies("v").with_inline_images();
    s.feed("\x1b[?2048h");
    // The report gives rows, columns, then height and width in pixels. With cells of 34 by 16
    // pixels, 24 rows are 816 and 80 columns are 1,280.
    EXPECT_EQ(s.take_replies(), "\x1b[48;24;80;816;1280t");
    s.resize(100, 30);
    EXPECT_EQ(s.take_replies(), "\x1b[48;30;100;1020;1600t");
    s.resize(100, 30);
    EXPECT_TRUE(s.take_replies().empty());
    s.feed("\x1b[?2048l");
    s.resize(90, 30);
    EXPECT_TRUE(s.take_replies().empty());

    HeadlessScreen no_images = HeadlessScreen::new_screen(80, 24).with_host_replies("v");
    no_images.feed("\x1b[?2048h");
    no_images.take_replies();
    // Without inline images the screen reports its pixel size as zero while rows and columns are
    // still given.
    no_images.resize(100, 30);
    EXPECT_EQ(no_images.take_replies(), "\x1b[48;30;100;0;0t");
}

// Each line holds its own absolute row number, so the oldest retained row
// must read as the history origin whatever the size.
TEST(Resize, HistoryOriginStaysContinuous) {
    HeadlessScreen s = HeadlessScreen::new_screen(8, 3);
    std::string out;
    for (int i = 0; i < 160000; ++i) out += std::to_string(i) + "\r\n";
    s.feed(out);
    // More lines were fed than history holds, so the oldest are gone and the origin is past 0;
    // otherwise the loop would compare little.
    ASSERT_GT(s.history_origin(), 0u);
    // The narrowest size has 7 columns and the numbers have at most six digits, so no line wraps
    // and a line's number stays its row number.
    const std::pair<std::size_t, std::size_t> sizes[] = {{12, 5}, {7, 3}, {8, 4}, {30, 2},
                                                         {10, 3}, {7, 9}, {8, 3}};
    for (const auto& [c, r] : sizes) {
        s.resize(c, r);
        const std::uint64_t origin = s.history_origin();
        // Index 0 is the oldest row still held, and its text must equal the origin after growing,
        // shrinking and changes of height.
        EXPECT_EQ(s.absolute_rows_text(0, 1), std::vector<std::string>{std::to_string(origin)})
            << c << "x" << r;
        EXPECT_EQ(s.total_rows(), s.history_rows() + r);
    }
}

TEST(Resize, NarrowingKeepsEveryHistoryRow) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 4);
    std::string out;
    // With the blank cursor row there are 150,004 rows. Four are visible, so history holds exactly
    // 150,000 and the origin is still 0.
    for (int i = 0; i < 150003; ++i) out += "abcdefghijklmno\r\n";
    s.feed(out);
    ASSERT_EQ(s.history_rows(), kRestoreHistoryLimit);
    ASSERT_EQ(s.history_origin(), 0u);
    s.resize(10, 4);
    // Every line became two rows; none was dropped while reflowing.
    EXPECT_GE(s.history_rows(), 2 * kRestoreHistoryLimit);
    EXPECT_LE(s.history_rows(), kReflowHistoryLimit);
    EXPECT_EQ(s.history_origin(), 0u);
    EXPECT_EQ(s.absolute_rows_text(0, 2), (std::vector<std::string>{"abcdefghij", "klmno"}));
    // The limit is now the row count kept: new rows push the oldest out.
    const std::uint64_t kept = s.history_rows();
    // A line is 17 bytes with its line end, so 170 bytes are ten lines. At ten columns they make
    // 20 rows and push out the 20 oldest.
    s.feed(out.substr(0, 170));
    EXPECT_EQ(s.history_rows(), kept);
    EXPECT_EQ(s.history_origin(), 20u);
}

TEST(Palette, AppearanceChangesAreReportedOnce) {
    HeadlessScreen s = HeadlessScreen::new_screen(20, 5).with_host_replies("v");
    TerminalPalette dark;
    dark.appearance = 1;
    TerminalPalette light = dark;
    light.appearance = 0;
    s.set_palette(dark);
    EXPECT_TRUE(s.take_replies().empty()) << "reports were not asked for";
    s.feed("\x1b[?2031h");
    s.take_replies();
    // Dropping the palette and then setting the same one twice must give a single report, not one
    // for each call.
    s.set_palette(std::nullopt);
    s.set_palette(dark);
    s.set_palette(dark);
    EXPECT_EQ(s.take_replies(), "\x1b[?997;1n");
    s.set_palette(light);
    EXPECT_EQ(s.take_replies(), "\x1b[?997;2n");

    // Asking for reports is not enough: a screen without host replies sends none.
    HeadlessScreen quiet = HeadlessScreen::new_screen(20, 5);
    quiet.feed("\x1b[?2031h");
    quiet.set_palette(light);
    EXPECT_TRUE(quiet.take_replies().empty());
}

TEST(MouseWheel, ReportsCursorKeysOrNothing) {
    using D = proto::WheelDirection;
    // On the alternate screen with mode 1007 the wheel sends one cursor key per step, in the
    // application form after mode 1h. On the primary screen, with 1007 off or with a count of 0 it
    // sends nothing. With mouse tracking on it sends mouse reports.
    struct Case {
        const char* setup;
        D direction;
        std::uint16_t count;
        std::string expected;
    } cases[] = {
        {"\x1b[?1049h\x1b[?1007h", D::up, 3, "\x1b[A\x1b[A\x1b[A"},
        {"\x1b[?1049h\x1b[?1007h\x1b[?1h", D::down, 2, "\x1bOB\x1bOB"},
        {"\x1b[?1007h", D::up, 3, ""},
        {"\x1b[?1049h\x1b[?1007l", D::up, 3, ""},
        {"\x1b[?1049h\x1b[?1007h", D::up, 0, ""},
        {"\x1b[?1000h\x1b[?1006h", D::down, 2,
         proto::encode_mouse_wheel(proto::MouseEncoding::sgr,
                                   proto::MouseTrackingMode::button_events, D::down, 19, 4, 2)},
        {"\x1b[?1003h\x1b[?1016h", D::up, 1,
         proto::encode_mouse_wheel(proto::MouseEncoding::sgr_pixels,
                                   proto::MouseTrackingMode::any_motion, D::up, 19, 4, 1)},
        {"\x1b[?1002h", D::up, 1,
         proto::encode_mouse_wheel(proto::MouseEncoding::legacy,
                                   proto::MouseTrackingMode::button_motion, D::up, 19, 4, 1)},
    };
    for (const Case& c : cases) {
        HeadlessScreen s = HeadlessScreen::new_screen(20, 5);
        s.feed(c.setup);
        // The position 500, 500 lies far outside the 20 by 5 screen; the expected reports have it
        // held to the last cell, 19, 4.
        EXPECT_EQ(s.mouse_wheel(c.direction, c.count, 500, 500), c.expected) << c.setup;
    }
}

TEST(Reset, KeepsConfigurationAndStartsOver) {
    HeadlessScreen s = HeadlessScreen::new_with_keyboard_enhancements(30, 5)
                           .with_host_replies("pemu 9")
                           .with_notifications(true)
                           .with_inline_images();
    TerminalPalette p;
    s.set_palette(p);
    std::string out;
    // Twenty lines on five rows make sure there is history for the reset to clear.
    for (int i = 0; i < 20; ++i) out += "line\r\n";
    s.feed(out + "\x1b]2;title\x07\x1b]9;4;1;50\x07");
    const std::uint64_t generation = s.content_generation();
    s.reset();
    EXPECT_TRUE(s.lines().empty());
    EXPECT_EQ(s.history_rows(), 0u);
    EXPECT_FALSE(s.title());
    EXPECT_FALSE(s.progress());
    // The generation goes on by one and does not return to 0, so a reader comparing it with an
    // earlier value sees that the content changed.
    EXPECT_EQ(s.content_generation(), generation + 1);
    EXPECT_TRUE(s.host_replies());
    ASSERT_TRUE(s.notifications());
    // The setting passed when notifications were turned on must survive as well, not just their
    // presence.
    EXPECT_TRUE(s.notifications()->replies_only());
    ASSERT_TRUE(s.inline_images());
    EXPECT_EQ(s.cols(), 30u);
    // Asks for the name and the background colour: the first shows that the reply text was kept,
    // the second the palette.
    s.feed("\x1b[>q\x1b]11;?\x07");
    const std::string replies = s.take_replies();
    EXPECT_NE(replies.find("pemu 9"), std::string::npos);
    EXPECT_NE(replies.find("rgb:"), std::string::npos) << "the palette was kept";
    s.feed("\x1b[>1u");
    EXPECT_EQ(s.keyboard_state().flags, 1u) << "the kitty keyboard setting was kept";
}

}  // namespace
}  // namespace pemu::term
