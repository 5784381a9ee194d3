// Sequences through the dispatch onto a real emulator core: the replies as
// the program would receive them, and the state the core keeps for them.

#include <gtest/gtest.h>

#include <memory>
#include <pemu/term/grid/core.hpp>
#include <pemu/term/core_handler.hpp>
#include <pemu/term/processor.hpp>
#include <string>
#include <vector>

namespace pemu::term {
namespace core_handler_test {
namespace {

// Kept as a `std::string` so that the expected replies can be built with `+` from plain literals.
const std::string ST = "\x1b\\";

// Appends each event to a vector owned by the test. It holds a reference, so that vector has to
// outlive the core that owns this listener.
class Events final : public EventListener {
  public:
    explicit Events(std::vector<Event>& out) : out_(out) {}
    void send_event(Event e) override { out_.push_back(std::move(e)); }

  private:
    std::vector<Event>& out_;
};

// A core of 24 rows and 80 columns with a listener that records into `events`. Copying is deleted
// because the listener refers to this object's vector, and a copy would go on filling the first
// one. `events` is declared before `core`, so it is destroyed after it.
class Term {
  public:
    Term() : core(Core::with_layout(24, 80, 100)), handler(core) {
        core.set_listener(std::make_unique<Events>(events));
    }
    Term(const Term&) = delete;

    // The processor is kept between calls, so a mode or an unfinished sequence carries over to the
    // next `feed`. Returning the object allows calls to be chained.
    Term& feed(std::string_view bytes) {
        processor.advance(handler, bytes);
        return *this;
    }
    // The bytes of the pty replies sent since the last call.
    std::string replies() {
        std::string out;
        for (const Event& e : events) {
            if (e.kind == EventKind::PtyReply) out += e.text;
        }
        // The other kinds of event are thrown away here too. A test that needs them has to call
        // `take` first.
        events.clear();
        return out;
    }
    // Moving out of the vector leaves it empty, so the next call returns only what was sent after
    // this one. Several tests call it just to discard the events of their setup.
    std::vector<Event> take() { return std::move(events); }

    std::vector<Event> events;
    Core core;
    CoreHandler handler;
    Processor<CoreHandler> processor;
};

TEST(CoreReplies, RepliesAreByteExact) {
    struct Row {
        const char* name;
        std::string input;
        std::string reply;
    };
    // In the mode reports the number after the semicolon is the state: 1 is set, 2 is reset, 4 is
    // permanently reset and 0 is not recognised. Autowrap goes from 1 to 2 after `?7l`. An empty
    // reply means the query must stay unanswered. The capability query returns one reply for each
    // name, with its hex digits in upper case, and starts an unknown name's reply with 0 instead
    // of 1.
    const Row rows[] = {
        {"DA1", "\x1b[c\x1b[0c", "\x1b[?6c\x1b[?6c"},
        {"DA1 other values", "\x1b[1c\x1b[=c", ""},
        {"DA2", "\x1b[>c", "\x1b[>0;2600;1c"},
        {"DECID",
         "\x1b"
         "Z",
         "\x1b[?6c"},
        {"DSR status", "\x1b[5n", "\x1b[0n"},
        {"CPR at home", "\x1b[6n", "\x1b[1;1R"},
        {"CPR after move", "\x1b[5;10H\x1b[6n\x1b[?6n", "\x1b[5;10R\x1b[?5;10;1R"},
        {"DSR other", "\x1b[7n\x1b[?7n", ""},
        {"DECRQM sync", "\x1b[?2026$p", "\x1b[?2026;2$y"},
        {"DECRQM unknown", "\x1b[?9999$p", "\x1b[?9999;0$y"},
        {"DECRQM margins", "\x1b[?69$p", "\x1b[?69;4$y"},
        {"DECRQM autowrap", "\x1b[?7$p\x1b[?7l\x1b[?7$p", "\x1b[?7;1$y\x1b[?7;2$y"},
        {"DECRQM insert", "\x1b[4h\x1b[4$p", "\x1b[4;1$y"},
        {"DECRQM ansi unknown", "\x1b[$p\x1b[3$p", "\x1b[0;0$y\x1b[3;0$y"},
        {"DECRQM cursor blink", "\x1b[?12$p\x1b[1 q\x1b[?12$p", "\x1b[?12;2$y\x1b[?12;1$y"},
        {"DECRQSS bold red", "\x1b[1;31m\x1bP$qm\x1b\\", "\x1bP1$r0;1;31m" + ST},
        {"DECRQSS rgb", "\x1b[38:2::10:20:30m\x1bP$qm\x1b\\", "\x1bP1$r0;38:2::10:20:30m" + ST},
        {"DECRQSS region", "\x1bP$qr\x1b\\", "\x1bP1$r1;24r" + ST},
        {"DECRQSS set region", "\x1b[3;9r\x1bP$qr\x1b\\", "\x1bP1$r3;9r" + ST},
        {"DECRQSS cursor", "\x1bP$q q\x1b\\\x1b[5 q\x1bP$q q\x1b\\",
         "\x1bP1$r2 q" + ST + "\x1bP1$r5 q" + ST},
        {"DECRQSS unknown", "\x1bP$qx\x1b\\", std::string("\x1bP0$r\x1b\\", 7)},
        {"XTGETTCAP", "\x1bP+q544e;636f\x1b\\",
         "\x1bP1+r544E=787465726D2D323536636F6C6F72" + ST + "\x1bP0+r636F" + ST},
        {"XTVERSION without version", "\x1b[>q", ""},
        {"size in characters", "\x1b[18t\x1b[19t", "\x1b[8;24;80t\x1b[9;24;80t"},
        {"keyboard protocol off", "\x1b[>1u\x1b[?u\x1b[<u", ""},
    };
    // Each row gets a new terminal, so a mode, region or cursor position set by one cannot change
    // the reply of the next.
    for (const Row& r : rows) {
        Term t;
        t.feed(r.input);
        EXPECT_EQ(t.replies(), r.reply) << r.name;
    }
}

TEST(CoreReplies, CursorReportIgnoresOriginMode) {
    Term t;
    // Turning origin mode on moves the cursor to the top of the region, row 10. The report gives
    // the row counted from the top of the screen, so it is 10 and not 1.
    t.feed("\x1b[10;20r\x1b[?6h\x1b[6n");
    EXPECT_EQ(t.replies(), "\x1b[10;1R");
}

TEST(CoreReplies, VersionReportNeedsTheVersionText) {
    Term t;
    t.core.config.version_text = "pemu 0.11.4";
    // A missing value and 0 both ask for the version, while 1 gets no answer, so three queries
    // give two replies.
    t.feed("\x1b[>q\x1b[>0q\x1b[>1q");
    EXPECT_EQ(t.replies(), "\x1bP>|pemu 0.11.4" + ST + "\x1bP>|pemu 0.11.4" + ST);
}

TEST(CoreReplies, KeyboardModeStack) {
    Term t;
    t.core.config.kitty_keyboard = true;
    t.feed("\x1b[>1u\x1b[?u");
    EXPECT_EQ(t.replies(), "\x1b[?1u");
    // The active flags also live in the mode bits, and these have to agree with what the query
    // reports.
    EXPECT_EQ((t.core.mode & termmode::kKeyboardMask) >> termmode::kKeyboardShift, 1u);
    t.feed("\x1b[<u\x1b[?u");
    EXPECT_EQ(t.replies(), "\x1b[?0u");
    // The second value picks how the flags combine. Setting 1 and then adding 5 gives 5, removing
    // 4 leaves 1, and a plain set of 37 keeps its low five bits, which is 5 again.
    t.feed("\x1b[=1u\x1b[=5;2u\x1b[?u\x1b[=4;3u\x1b[?u\x1b[=37u\x1b[?u");
    EXPECT_EQ(t.replies(), "\x1b[?5u\x1b[?1u\x1b[?5u");
    // Pushes past 4096 entries do not grow the stack. Popping more entries than it holds empties
    // it and turns the flags off, rather than failing.
    for (int i = 0; i < 5000; ++i) t.feed("\x1b[>3u");
    EXPECT_EQ(t.core.keyboard_modes.size(), 4096u);
    t.feed("\x1b[<9999u\x1b[?u");
    EXPECT_EQ(t.replies(), "\x1b[?0u");
    EXPECT_TRUE(t.core.keyboard_modes.empty());
}

TEST(CoreReplies, TitleStackKeepsItsBound) {
    Term t;
    // Titles 0 to 4096 make 4097 pushes, one more than fits. The oldest entry gives way, so the
    // front is title 1 and the newest is title 4096.
    for (int i = 0; i < 4097; ++i) {
        t.feed("\x1b]2;title " + std::to_string(i) + "\x07\x1b[22t");
    }
    EXPECT_EQ(t.core.title_stack.size(), 4096u);
    EXPECT_EQ(t.core.title_stack.front(), std::optional<std::string>("title 1"));
    // The title is changed before the pop, so that the pop has something to restore, and the
    // events up to here are dropped so that its own event stands alone.
    t.feed("\x1b]2;other\x07");
    t.take();
    t.feed("\x1b[23t");
    EXPECT_EQ(t.core.title, std::optional<std::string>("title 4096"));
    auto events = t.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::SetTitle);
    EXPECT_EQ(events[0].text, "title 4096");
}

TEST(CoreReplies, PoppingTheEmptyTitleStackDoesNothing) {
    Term t;
    t.feed("\x1b]0;keep\x07");
    // The event from setting the title is discarded first. An empty list afterwards then shows
    // that the pop sent nothing.
    t.take();
    t.feed("\x1b[23t");
    EXPECT_TRUE(t.take().empty());
    EXPECT_EQ(t.core.title, std::optional<std::string>("keep"));
}

// A title that fits the payload limit is shortened to 4096 bytes and kept. The next test covers
// the other case, where the sequence itself is too long.
TEST(CoreReplies, LongTitlesAreCut) {
    Term t;
    t.feed("\x1b]2;" + std::string(100000, 't') + "\x07");
    ASSERT_TRUE(t.core.title);
    EXPECT_EQ(t.core.title->size(), 4096u);
}

TEST(CoreReplies, OverlongOscIsDroppedAndTheNextApplies) {
    Term t;
    // One byte too many drops the whole title instead of cutting it. The second title shows that
    // the parser has recovered by the terminator.
    t.feed("\x1b]2;" + std::string(kOscPayloadLimit + 1, 'a') + "\x07");
    EXPECT_FALSE(t.core.title);
    t.feed("\x1b]2;next\x07");
    EXPECT_EQ(t.core.title, std::optional<std::string>("next"));
}

TEST(CoreReplies, OverlongCsiIsNotDispatched) {
    Term t;
    std::string many;
    // Had this been dispatched, the cursor would be at row 4, column 4. Staying at the origin
    // shows that the sequence was ignored as a whole, not cut to its first values.
    for (int i = 0; i < 33; ++i) many += "5;";
    t.feed("\x1b[" + many + "H");
    EXPECT_EQ(t.core.cursor_row, 0u);
    EXPECT_EQ(t.core.cursor_col, 0u);
}

TEST(CoreReplies, ColourQueriesCarryAFormatter) {
    Term t;
    t.feed("\x1b]10;?\x1b\\\x1b]4;1;?\x07");
    auto events = t.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::ColorQuery);
    EXPECT_EQ(events[0].color_index, 256u);
    // Each 8-bit component is doubled to 16 bits, so 128, or 80 in hex, becomes 8080. The reply
    // ends as its query did: with ST here and with BEL for the palette query below.
    EXPECT_EQ((*events[0].color_formatter)(Rgb{255, 128, 0}), "\x1b]10;rgb:ffff/8080/0000" + ST);
    EXPECT_EQ(events[1].color_index, 1u);
    EXPECT_EQ((*events[1].color_formatter)(Rgb{0x1a, 0, 0}), "\x1b]4;1;rgb:1a1a/0000/0000\x07");
}

TEST(CoreReplies, PixelSizeQueriesCarryAFormatter) {
    Term t;
    t.feed("\x1b[14t\x1b[16t");
    auto events = t.take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::TextAreaSizeQuery);
    // The text area is reported height first: 24 rows of 16 pixels are 384, and 80 columns of 8
    // pixels are 640. The core does not know the pixel size, so the listener supplies it to the
    // formatter.
    EXPECT_EQ((*events[0].size_formatter)(WindowSize{24, 80, 8, 16}), "\x1b[4;384;640t");
    EXPECT_EQ(events[1].kind, EventKind::CellSizeQuery);
    EXPECT_EQ((*events[1].size_formatter)(WindowSize{24, 80, 8, 16}), "\x1b[6;16;8t");
}

TEST(CoreReplies, ColourSchemeQueryIsAnEventWithoutBytes) {
    Term t;
    t.feed("\x1b[?996n");
    auto events = t.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::ColorSchemeQuery);
    EXPECT_TRUE(events[0].text.empty());
}

TEST(CoreReplies, ClipboardFollowsTheAccessLevel) {
    Term t;
    // Four requests give one event. At the default access level the write passes and the read does
    // not, and the unknown target `x` and the text that is not base64 are both ignored.
    t.feed("\x1b]52;c;aGk=\x07\x1b]52;c;?\x07\x1b]52;x;aGk=\x07\x1b]52;c;!!\x07");
    auto events = t.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::ClipboardWrite);
    EXPECT_EQ(events[0].clipboard, ClipboardKind::Clipboard);
    EXPECT_EQ(events[0].text, "hi");

    // Level 2 turns this round: the write is refused and the read is passed on. The formatter
    // encodes the text and repeats the target letter and terminator of the query.
    t.core.config.clipboard_access = 2;
    t.feed("\x1b]52;c;aGk=\x07\x1b]52;p;?\x1b\\");
    events = t.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::ClipboardRead);
    EXPECT_EQ(events[0].clipboard, ClipboardKind::Selection);
    EXPECT_EQ((*events[0].text_formatter)("hi"), "\x1b]52;p;aGk=" + ST);
}

TEST(CoreReplies, ColourGenerationCountsRealChanges) {
    Term t;
    const auto start = t.core.color_generation;
    t.feed("\x1b]4;5;#102030\x07");
    EXPECT_EQ(t.core.color_generation, start + 1);
    // None of these count: colour 5 already has this value, colour 6 was not set, and the cursor
    // colour is left out of the counter.
    t.feed("\x1b]4;5;#102030\x07\x1b]104;6\x07\x1b]12;#ffffff\x07\x1b]112\x07");
    EXPECT_EQ(t.core.color_generation, start + 1);
    EXPECT_EQ(t.core.colors[5], (Rgb{0x10, 0x20, 0x30}));
    // Setting the background, resetting it and resetting the palette each add one. The palette
    // reset adds one because colour 5 was still set, which gives start + 4.
    t.feed("\x1b]11;#000000\x07\x1b]111\x07\x1b]104\x07");
    EXPECT_EQ(t.core.color_generation, start + 4);
    EXPECT_FALSE(t.core.colors[5]);
}

TEST(CoreReplies, CursorStyleAndShape) {
    Term t;
    t.feed("\x1b[3 q");
    EXPECT_EQ(t.core.cursor_style, (CursorStyle{CursorStyle::kUnderline, true}));
    auto events = t.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::CursorBlinkingChanged);
    // The shape changes to a bar but blinking stays on, so no blinking event is sent. The later
    // sequence without a value removes the style altogether, leaving the default to apply.
    t.feed("\x1b]50;CursorShape=1\x07");
    EXPECT_EQ(t.core.cursor_style, (CursorStyle{CursorStyle::kBar, true}));
    EXPECT_TRUE(t.take().empty());
    t.feed("\x1b[ q");
    EXPECT_FALSE(t.core.cursor_style);
}

TEST(CoreDispatch, CursorMotion) {
    struct Row {
        const char* input;
        std::size_t row, col;
    };
    // Expected positions count from 0, while the sequences count from 1. In origin mode rows start
    // at the region's top: with the region at 10 to 20, row 3 is 9 + 2 = 11, and moving down 30
    // lines stops at 19. With the tab stops cleared, a back tab from column 19 stays there.
    const Row rows[] = {
        {"\x1b[5;10H", 4, 9},
        {"\x1b[;10H", 0, 9},
        {"\x1b[99;999H", 23, 79},
        {"\x1b[10;78H\x1b[5C", 9, 79},
        {"\x1b[10;5H\x1b[9D", 9, 0},
        {"\x1b[10;5H\x1b[0A", 8, 4},
        {"\x1b[10;5H\x1b[3E", 12, 0},
        {"\x1b[10;5H\x1b[30F", 0, 0},
        {"\x1b[10;20r\x1b[?6h\x1b[3;5H", 11, 4},
        {"\x1b[10;20r\x1b[?6h\x1b[2E", 11, 0},
        {"\x1b[10;20r\x1b[?6h\x1b[30E", 19, 0},
        {"\x1b[5G", 0, 4},
        {"\x1b[7d", 6, 0},
        {"\x1b[200I", 0, 79},
        {"\x1b[3g\x1b[20G\x1b[Z", 0, 19},
        {"abc\x08\x08", 0, 1},
        {"ab\r", 0, 0},
        {"\x1b[24;1H\n", 23, 0},
    };
    for (const Row& r : rows) {
        Term t;
        t.feed(r.input);
        EXPECT_EQ(t.core.cursor_row, r.row) << r.input;
        EXPECT_EQ(t.core.cursor_col, r.col) << r.input;
    }
}

TEST(CoreDispatch, SgrAndModesReachTheCore) {
    Term t;
    t.feed("\x1b[1;38;5;196m");
    EXPECT_EQ(t.core.pen.flags, attr::kBold);
    EXPECT_EQ(t.core.pen.fg, Color::indexed(196));
    t.feed("\x1b[m\x1b[?25l\x1b[?2004h\x1b=");
    EXPECT_TRUE(t.core.pen.is_default());
    EXPECT_EQ(t.core.mode & termmode::kShowCursor, 0u);
    EXPECT_NE(t.core.mode & termmode::kBracketedPaste, 0u);
    EXPECT_NE(t.core.mode & termmode::kAppKeypad, 0u);
    t.feed("\x1b>\x1b[20h");
    EXPECT_EQ(t.core.mode & termmode::kAppKeypad, 0u);
    EXPECT_NE(t.core.mode & termmode::kNewLine, 0u);
}

TEST(CoreDispatch, SynchronizedUpdateHoldsTheScreen) {
    Term t;
    // The text after the start of the update is held back, so the cursor has not moved and a
    // deadline is running. Ending the update releases the six letters and clears the deadline.
    t.feed("\x1b[?2026hhidden");
    EXPECT_EQ(t.core.cursor_col, 0u);
    EXPECT_TRUE(t.processor.sync_deadline());
    t.feed("\x1b[?2026l");
    EXPECT_EQ(t.core.cursor_col, 6u);
    EXPECT_FALSE(t.processor.sync_deadline());
}

TEST(CoreDispatch, BellAndPrivateOscs) {
    Term t;
    std::vector<std::string> seen;
    // The parts are copied into a string at once, since the views are given for the length of the
    // call. The bar after each part makes the split between parts visible in the comparison.
    t.handler.on_other_osc = [&seen](std::span<const std::string_view> params, bool) {
        std::string s;
        for (auto p : params) s += std::string(p) + "|";
        seen.push_back(s);
    };
    t.feed("\x07\x1b]7501;status;working\x07\x1b]9;hello\x1b\\");
    auto events = t.take();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, EventKind::Bell);
    EXPECT_EQ(seen, (std::vector<std::string>{"7501|status|working|", "9|hello|"}));
}

TEST(CoreDispatch, HyperlinksAndMarks) {
    Term t;
    // The address contains a semicolon, which also separates the parts of the sequence, so the
    // pieces after the parameters have to be joined again.
    t.feed("\x1b]8;id=a;http://x/?q;r\x07");
    ASSERT_TRUE(t.core.link_pen);
    EXPECT_EQ(t.core.link_pen->uri, "http://x/?q;r");
    EXPECT_EQ(t.core.link_pen->id, std::optional<std::string>("a"));
    // Ending the link clears the pen for later text. The letter already written keeps its link.
    t.feed("L\x1b]8;;\x07");
    EXPECT_FALSE(t.core.link_pen);
    ASSERT_TRUE(t.core.link_at(0, 0));
    EXPECT_EQ(t.core.link_at(0, 0)->uri, "http://x/?q;r");
}

}  // namespace
}  // namespace core_handler_test
}  // namespace pemu::term
