// Feeding, answering, progress reports and synchronized updates of the
// headless screen.

#include <gtest/gtest.h>

#include <pemu/test/random_output.hpp>
#include <pemu/test/split_feed.hpp>
#include <random>
#include <string>
#include <vector>

#include "screen_support.hpp"

namespace pemu::term {
namespace {

// The default 40 by 10 also appears in the expected in-band resize answer, which reports rows
// before columns as 10;40, so changing the size here changes that reply.
HeadlessScreen make_screen(bool host_replies, bool notifications, std::size_t cols = 40,
                           std::size_t rows = 10) {
    HeadlessScreen s = HeadlessScreen::new_screen(cols, rows);
    // Each with_ call consumes the screen and returns it, so the result has to be assigned back
    // before `s` is used again.
    if (host_replies) s = std::move(s).with_host_replies("pemu 0.11.4");
    if (notifications) s = std::move(s).with_notifications();
    return s;
}

// Feeds the pieces between `cuts`, collecting the replies after each piece as
// a pump would.
Observed feed_split(HeadlessScreen& s, std::string_view input, const std::vector<std::size_t>& cuts) {
    // Taking replies empties the screen's store, so they are added up here in the order they came.
    // The total goes into the observation and is compared like the rest of the state.
    std::string replies;
    pemu::test::feed_pieces(input, cuts, [&](std::string_view piece) {
        s.feed(piece);
        replies += s.take_replies();
    });
    return observe(s, std::move(replies));
}

// The outcome of `input` fed whole, checked against every single cut and
// the byte-by-byte feed.
Observed check_every_split(std::string_view input, bool host_replies, bool notifications,
                           const std::optional<TerminalPalette>& palette = std::nullopt) {
    // Every run needs its own screen, since feeding leaves cells, counters and parser state
    // behind. All runs get the same options and palette, so the cuts are the only difference.
    auto fresh = [&] {
        HeadlessScreen s = make_screen(host_replies, notifications);
        s.set_palette(palette);
        return s;
    };
    HeadlessScreen w = fresh();
    const Observed whole = feed_split(w, input, {});
    // Cuts run from 1 to size - 1, so both pieces hold at least one byte: the three bytes of ESC [
    // c are cut at 1 and at 2. The work grows with the square of the input's length.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        HeadlessScreen s = fresh();
        EXPECT_EQ(feed_split(s, input, {cut}), whole) << "cut at " << cut;
    }
    HeadlessScreen b = fresh();
    EXPECT_EQ(feed_split(b, input, pemu::test::every_cut(input.size())), whole) << "byte by byte";
    return whole;
}

// A zero size is raised to one in each direction. With a single cell, every printed character
// displaces the one before it and z remains.
TEST(HeadlessScreen, ZeroSizeIsOneByOne) {
    HeadlessScreen s = HeadlessScreen::new_screen(0, 0);
    EXPECT_EQ(s.cols(), 1u);
    EXPECT_EQ(s.rows(), 1u);
    s.feed("xyz");
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"z"}));
}

TEST(HeadlessScreen, ReplyTable) {
    // The two palettes differ only in appearance: 1 makes the colour scheme answer end in 1, and 0
    // makes it end in 2.
    TerminalPalette dark;
    dark.appearance = 1;
    dark.foreground = Rgb{0x11, 0x22, 0x33};
    // Replies write each 8-bit channel twice to fill 16 bits, so 1, 2, 3 comes back as
    // 0101/0202/0303.
    dark.ansi[3] = Rgb{1, 2, 3};
    TerminalPalette light = dark;
    light.appearance = 0;
    struct Case {
        const char* name;
        std::string input;
        bool host;
        std::optional<TerminalPalette> palette;
        std::string replies;
    };
    // Colours from 16 up need no palette. Entry 200 is 184 past 16, and 184 = 5*36 + 0*6 + 4
    // selects the levels ff, 00 and d7. Greys are 8 + 10 per step, so 232 gives 08 and 255 gives 8
    // + 230 = 238, or ee. Entries below 16 are answered only if the host palette or the program
    // has set them.
    const Case cases[] = {
        {"DA1 without the image store", "\x1b[c", false, std::nullopt, "\x1b[?6c"},
        {"OSC 10 without host replies", "\x1b]10;?\x1b\\", false, dark, ""},
        {"OSC 11 without host replies", "\x1b]11;?\a", false, dark, ""},
        {"OSC 10 from the host palette", "\x1b]10;?\x1b\\", true, dark,
         "\x1b]10;rgb:1111/2222/3333\x1b\\"},
        {"OSC 10 without a palette", "\x1b]10;?\x1b\\", true, std::nullopt, ""},
        {"OSC 4 cube", "\x1b]4;200;?\x1b\\", true, std::nullopt, "\x1b]4;200;rgb:ffff/0000/d7d7\x1b\\"},
        {"OSC 4 first cube entry", "\x1b]4;16;?\x1b\\", true, std::nullopt, "\x1b]4;16;rgb:0000/0000/0000\x1b\\"},
        {"OSC 4 grey", "\x1b]4;232;?\x1b\\", true, std::nullopt, "\x1b]4;232;rgb:0808/0808/0808\x1b\\"},
        {"OSC 4 last grey", "\x1b]4;255;?\x1b\\", true, std::nullopt, "\x1b]4;255;rgb:eeee/eeee/eeee\x1b\\"},
        {"OSC 4 ANSI without palette", "\x1b]4;3;?\x1b\\", true, std::nullopt, ""},
        {"OSC 4 ANSI from the palette", "\x1b]4;3;?\x1b\\", true, dark, "\x1b]4;3;rgb:0101/0202/0303\x1b\\"},
        {"OSC 4 ANSI set by the program", "\x1b]4;3;rgb:ab/cd/ef\x1b\\\x1b]4;3;?\x1b\\", true,
         std::nullopt, "\x1b]4;3;rgb:abab/cdcd/efef\x1b\\"},
        {"OSC 4 cube without host replies", "\x1b]4;200;?\x1b\\", false, std::nullopt, ""},
        {"text area in pixels", "\x1b[14t", false, std::nullopt, "\x1b[4;0;0t"},
        {"cell size needs the image store", "\x1b[16t", true, std::nullopt, ""},
        {"XTVERSION", "\x1b[>q", true, std::nullopt, "\x1bP>|pemu 0.11.4\x1b\\"},
        {"colour scheme dark", "\x1b[?996n", true, dark, "\x1b[?997;1n"},
        {"colour scheme light", "\x1b[?996n", true, light, "\x1b[?997;2n"},
        {"colour scheme without palette", "\x1b[?996n", true, std::nullopt, ""},
        {"colour scheme without host replies", "\x1b[?996n", false, dark, ""},
        {"in-band resize", "\x1b[?2048h", true, std::nullopt, "\x1b[48;10;40;0;0t"},
        {"in-band resize without host replies", "\x1b[?2048h", false, std::nullopt, ""},
        {"program status query", "\x1b]7501;?\x1b\\", false, std::nullopt, "\x1b]7501;?\x1b\\"},
        {"answers keep request order", "\x1b[5n\x1b]7501;?\a\x1b[c", false, std::nullopt,
         "\x1b[0n\x1b]7501;?\x1b\\\x1b[?6c"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Notifications are on in every case because the program status query is answered even
        // where host replies are off.
        EXPECT_EQ(check_every_split(c.input, c.host, true, c.palette).replies, c.replies);
    }
}

TEST(HeadlessScreen, ProgressReportsTable) {
    struct Case {
        std::string input;
        std::optional<ProgressReport> progress;
        std::uint64_t counter;
    };
    // State 2 without a value keeps the earlier 50, while state 4 after 3;70 has none, so state 3
    // does not store its number. A value of 250 is capped at 100, but 4294967296, one past the
    // 32-bit range, makes the whole report invalid. Invalid reports leave the counter alone. In
    // the case ending in 6 and 7, the ESC that ends the first report does not open the next, so 6
    // stands.
    const Case cases[] = {
        {"\x1b]9;4;1;50\a", ProgressReport{1, true, 50}, 1},
        {"\x1b]9;4;1;50\a\x1b]9;4;2\x1b\\", ProgressReport{2, true, 50}, 2},
        {"\x1b]9;4;1;50\a\x1b]9;4;0\a", ProgressReport{0, false, 0}, 2},
        {"\x1b]9;4;3;70\a\x1b]9;4;4\a", ProgressReport{4, false, 0}, 2},
        {"\x1b]9;4;4;7\a", ProgressReport{4, true, 7}, 1},
        {"\x1b]9;4; +1 ; 250 \a", ProgressReport{1, true, 100}, 1},
        {"\x1b]9;4;1;abc\a", std::nullopt, 0},
        {"\x1b]9;4;7;10\a", std::nullopt, 0},
        {"\x1b]9;4;1;2;3\a", std::nullopt, 0},
        {"\x1b]9;4;+\a", std::nullopt, 0},
        {"\x1b]9;4;\a", std::nullopt, 0},
        {"\x1b]9;4;1;4294967296\a", std::nullopt, 0},
        {"\x1b]9;4;1;\xff\a", std::nullopt, 0},
        {"text\x1b]9;4;1;5\atext\x1b]9;4;1;6\x1b]9;4;1;7\a", ProgressReport{1, true, 6}, 2},
        // Padded reports longer than any chunk boundary scan are still one report.
        {"\x1b]9;4;1;" + std::string(68, '0') + "42\a", ProgressReport{1, true, 42}, 1},
        {"\x1b]9;4;2;" + std::string(4000, ' ') + "42\x1b\\", ProgressReport{2, true, 42}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Observed o = check_every_split(c.input, false, true);
        EXPECT_EQ(o.progress, c.progress);
        EXPECT_EQ(o.progress_counter, c.counter);
    }
}

TEST(HeadlessScreen, UnterminatedProgressKeepsItsBytesUpTo4096) {
    // ESC ] 9 ; 4 ; is six bytes; the payload makes up the rest.
    for (std::size_t total : {std::size_t{64}, std::size_t{65}, std::size_t{4096}, std::size_t{4097}}) {
        HeadlessScreen s = make_screen(false, false);
        // The intro takes 6 bytes, "1;" takes 2 and "42" takes 2, so total - 10 zeros fill the
        // rest: 54 of them for a total of 64.
        s.feed("\x1b]9;4;1;" + std::string(total - 10, '0') + "42");
        if (total <= 4096) {
            EXPECT_EQ(s.pending_progress_bytes(), total);
        } else {
            // One byte past the bound the kept bytes are dropped to under 64, not merely held at
            // 4096.
            EXPECT_LT(s.pending_progress_bytes(), 64u) << total;
        }
        // The terminator arrives in a feed of its own, so the value must have survived from the
        // earlier one, whether or not its bytes were kept.
        s.feed("\a");
        EXPECT_EQ(s.progress_counter(), 1u) << total;
        EXPECT_EQ(s.progress(), (ProgressReport{1, true, 42})) << total;
    }
    // Past the bound the bytes are no longer kept, yet the report still counts.
    for (std::size_t total : {std::size_t{4096}, std::size_t{4097}, std::size_t{20000}}) {
        HeadlessScreen s = make_screen(false, false);
        s.feed("\x1b]9;4;1;");
        std::string digits = std::string(total - 10, '0') + "42";
        for (std::size_t at = 0; at < digits.size(); at += 1000) {
            // Pieces of 1000 make the open report grow across many feeds, up to 20000 bytes, and
            // the bound must hold after every one of them.
            s.feed(digits.substr(at, 1000));
            EXPECT_LE(s.pending_progress_bytes(), kProgressKeep) << total;
        }
        s.feed("\a");
        EXPECT_EQ(s.progress_counter(), 1u) << total;
        EXPECT_EQ(s.progress(), (ProgressReport{1, true, 42})) << total;
    }
    HeadlessScreen e = make_screen(false, false);
    // A lone ESC may be the start of a report, so that one byte is kept until the next feed
    // decides.
    e.feed("abc\x1b");
    EXPECT_EQ(e.pending_progress_bytes(), 1u);
    e.feed("]9;4;1;9\a");
    EXPECT_EQ(e.progress(), (ProgressReport{1, true, 9}));
}

// Reports longer than the bytes an open report may keep read the same at
// every chunk size as whole, whether they make a report or not.
TEST(HeadlessScreen, LongProgressReportsReadTheSameAtEveryChunkSize) {
    const std::string intro = "\x1b]9;4;";
    const std::string zeros(5000, '0');
    const std::string blanks(5000, ' ');
    struct Case {
        std::string input;
        std::optional<ProgressReport> progress;
        std::uint64_t counter;
    };
    // Length alone never makes a report invalid: leading zeros and outer blanks are skipped
    // however many there are. A value field of blanks only reads as a present 0, while a missing
    // field means no value. A 4 followed by 5000 zeros overflows, and a blank between digits or
    // after the plus sign is refused.
    const Case cases[] = {
        {intro + "1;" + zeros + "42\a", ProgressReport{1, true, 42}, 1},
        {intro + "2;" + blanks + "42 \x1b\\", ProgressReport{2, true, 42}, 1},
        {intro + blanks + "3\a", ProgressReport{3, false, 0}, 1},
        {intro + zeros + "4\a", ProgressReport{4, false, 0}, 1},
        {intro + "1;+" + zeros + "7" + blanks + "\a", ProgressReport{1, true, 7}, 1},
        {intro + "1;" + blanks + "\a", ProgressReport{1, true, 0}, 1},
        {intro + zeros + "5\a", std::nullopt, 0},
        {intro + "1;" + zeros + "x\a", std::nullopt, 0},
        {intro + "1;" + zeros + ";5\a", std::nullopt, 0},
        {intro + "1;4" + zeros + "\a", std::nullopt, 0},
        {intro + "1;7" + blanks + "8\a", std::nullopt, 0},
        {intro + "1;+" + blanks + "8\a", std::nullopt, 0},
        {intro + "1;" + zeros + "\xff\a", std::nullopt, 0},
        // The ESC that ends a long report is not the start of another one.
        {intro + std::string(5000, 'a') + intro + "1;5\a", std::nullopt, 0},
        {intro + std::string(5000, 'a') + intro + "1;5\a" + intro + "1;6\a",
         ProgressReport{1, true, 6}, 1},
    };
    for (const Case& c : cases) {
        // The trace shows only the start and the length, as the inputs run to thousands of bytes.
        SCOPED_TRACE(c.input.substr(0, 12) + "... " + std::to_string(c.input.size()) + " bytes");
        // 0 stands for the whole input in one feed. The last three sizes lie just below, at and
        // just above the 4096 bytes an open report may keep.
        for (std::size_t chunk : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{100},
                                  std::size_t{4095}, std::size_t{4096}, std::size_t{4097}}) {
            HeadlessScreen s = make_screen(false, false);
            // A step of 0 would never advance the loop, so it is replaced by the input's length.
            const std::size_t step = chunk ? chunk : c.input.size();
            for (std::size_t at = 0; at < c.input.size(); at += step) {
                s.feed(std::string_view(c.input).substr(at, step));
                ASSERT_LE(s.pending_progress_bytes(), kProgressKeep) << chunk;
            }
            EXPECT_EQ(s.progress(), c.progress) << "chunk " << chunk;
            EXPECT_EQ(s.progress_counter(), c.counter) << "chunk " << chunk;
        }
    }
}

TEST(HeadlessScreen, ReplayedPrefixChangesCellsAndProgressButIsNotAnswered) {
    HeadlessScreen s = make_screen(true, true);
    const std::string prefix = "old\x1b[c\x1b]9;old\a\x1b]7501;?\a\x1b]9;4;1;30\a\x1b]0;t1\a";
    // The second argument counts the leading bytes that are history; here that is the whole input.
    // They still change the text, title and progress, but give no replies or notifications.
    s.feed_with_history(prefix, prefix.size());
    EXPECT_EQ(s.take_replies(), "");
    EXPECT_TRUE(s.take_notifications().empty());
    EXPECT_EQ(s.progress(), (ProgressReport{1, true, 30}));
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"old"}));
    EXPECT_EQ(s.title(), "t1");

    const std::string live = "\x1b[5n\x1b]9;new\a";
    // The prefix is replayed again and only the bytes after it are live, so exactly one reply and
    // one notification are expected although the prefix contains requests of both kinds.
    s.feed_with_history(prefix + live, prefix.size());
    EXPECT_EQ(s.take_replies(), "\x1b[0n");
    EXPECT_EQ(s.take_notifications(), (std::vector<TerminalNotification>{{"", "new"}}));

    // A sequence begun before the cut is not completed by the live part.
    HeadlessScreen r = make_screen(false, true);
    r.feed("\x1b]9;par");
    // Only "ti" is history and "al" with the terminator is live, but the notification began
    // earlier, so it must not be delivered.
    r.feed_with_history("tial\a", 2);
    EXPECT_TRUE(r.take_notifications().empty());
}

TEST(HeadlessScreen, TheInboxKeepsAtMost65536Answers) {
    HeadlessScreen s = make_screen(false, false);
    std::string burst;
    // One request more than the inbox holds. Each answer is the four bytes ESC [ 0 n, so 65536 of
    // them make 262144 bytes and the last request gets none.
    for (int i = 0; i < 65537; ++i) burst += "\x1b[5n";
    s.feed(burst);
    EXPECT_EQ(s.take_replies().size(), 65536u * 4);
}

TEST(HeadlessScreen, OnlyTheLastTitleOfABurstCounts) {
    HeadlessScreen s = make_screen(false, false);
    const std::uint64_t g = s.content_generation();
    s.feed("\x1b]0;one\a\x1b]0;two\a\x1b]2;three\a");
    EXPECT_EQ(s.title(), "three");
    // Three titles in one feed raise the generation once, because only the final title is compared
    // with the earlier one. Setting the same title again does not raise it.
    EXPECT_EQ(s.content_generation(), g + 1);
    s.feed("\x1b]2;three\a");
    EXPECT_EQ(s.content_generation(), g + 1);
}

TEST(HeadlessScreen, ContentGenerationFollowsVisibleChanges) {
    struct Case {
        const char* name;
        std::string output;
        bool host;
        bool raises;
    };
    // A colour table change counts as visible only with host replies on, and a cursor style only
    // when it differs from the current one.
    const Case cases[] = {
        {"text", "x", false, true},
        {"nothing visible", "\x1b[5n", false, false},
        {"cursor style", "\x1b[6 q", false, true},
        {"the same cursor style", "\x1b[1 q", false, false},
        {"colour table with host replies", "\x1b]4;1;rgb:01/02/03\a", true, true},
        {"colour table without host replies", "\x1b]4;1;rgb:01/02/03\a", false, false},
        {"title", "\x1b]2;t\a", false, true},
    };
    for (const Case& c : cases) {
        HeadlessScreen s = make_screen(c.host, false);
        s.feed("\x1b[1 q");  // blinking block: the default style, set explicitly
        // Read after the style is set, so that feed cannot count towards the result.
        const std::uint64_t g = s.content_generation();
        s.feed(c.output);
        // Only a rise is checked, not by how much.
        EXPECT_EQ(s.content_generation() > g, c.raises) << c.name;
    }
    HeadlessScreen s = make_screen(false, false);
    // Style 4 is a steady underline, which the update reports as shape 1 with the steady flag set.
    s.feed("\x1b[4 q");
    const proto::GridUpdate u = s.grid_update(false);
    EXPECT_EQ(u.cursor_shape, 1);
    EXPECT_TRUE(u.cursor_steady);
}

TEST(HeadlessScreen, ExpiredSynchronizedUpdateIsApplied) {
    HeadlessScreen s = make_screen(false, false);
    s.feed("\x1b[?2026hheld");
    EXPECT_TRUE(s.lines().empty());
    // Taken after the feed, so the update's deadline lies somewhere between ten seconds before and
    // ten seconds after it, and the test never has to wait.
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(s.flush_expired_sync_at(now - std::chrono::seconds(10)));
    EXPECT_TRUE(s.flush_expired_sync_at(now + std::chrono::seconds(10)));
    EXPECT_EQ(s.lines(), (std::vector<std::string>{"held"}));
    // The held text has already been applied, so a later call finds nothing to flush.
    EXPECT_FALSE(s.flush_expired_sync_at(now + std::chrono::seconds(20)));
}

TEST(HeadlessScreen, SideChannelsAnswerTheirOffValuesWhenAbsent) {
    HeadlessScreen s = make_screen(false, false);
    s.feed("\x1b]9;hi\a\x1b]133;A\a\x1b]7501;state=working\a");
    EXPECT_TRUE(s.take_notifications().empty());
    EXPECT_EQ(s.shell_phase(), 0);
    EXPECT_FALSE(s.program_status());
    EXPECT_EQ(s.program_status_generation(), 0u);
    // 255 means that no removal has been recorded; the screen with notifications below also starts
    // with it.
    EXPECT_EQ(s.program_status_removal(), 255);
    EXPECT_FALSE(s.end_program_status(2));

    HeadlessScreen n = make_screen(false, true);
    n.feed("\x1b]7501;state=working\a");
    EXPECT_EQ(n.program_status_removal(), 255);
    // Ending the status stores the given reason, 3. A second call finds no status left to end, so
    // it returns false.
    EXPECT_TRUE(n.end_program_status(3));
    EXPECT_EQ(n.program_status_removal(), 3);
    EXPECT_FALSE(n.end_program_status(2));
}

// Random output with the sequences whose cuts matter, fed whole and cut at
// random, must leave the same screen, progress, side channels and answers.
TEST(HeadlessScreen, RandomSplitsChangeNothing) {
    // Some fragments are left unfinished on purpose, so the text that follows them becomes part of
    // their sequence. In "\x1b" "c" the literal is split because the c would otherwise be read as
    // another hex digit.
    static const char* const fragments[] = {
        "hello ", "wide \xe4\xb8\xad ", "\r\n", "\x1b[31m", "\x1b[0m", "\x1b[2J", "\x1b[H",
        "\x1b]9;4;1;40\a", "\x1b]9;4;2\x1b\\", "\x1b]9;4;", "\x1b]9;", "\x1b]9;note\a",
        "\x1b]777;notify;T;B\x1b\\", "\x1b]99;i=a:d=0;x\a", "\x1b]99;i=a:p=body;y\a",
        "\x1b]7501;id=a:state=working:progress=5\a", "\x1b]7501;?\x1b\\", "\x1b]133;C\a",
        "\x1b]133;A\a", "\x1b[c", "\x1b[5n", "\x1b[6n", "\x1b]0;title\a", "\x1b", "\x1b]",
        "\x1b]52;c;aGk=\a", "\x1b" "c", "\x1b[?2026h", "\x1b[?2026l", "\x1bP1$r\x1b\\",
        "\x1b]8;;http://x\x1b\\link\x1b]8;;\x1b\\",
    };
    // The fixed seed gives the same numbers on every run, so a failure can be repeated.
    std::mt19937 rng(23);
    pemu::test::SplitPlan plan;
    plan.rounds = 40;
    plan.trials = 4;
    plan.cut_one_in = 5;
    plan.single_cut_rounds = 2;
    plan.byte_by_byte_rounds = 2;
    pemu::test::expect_split_invariant(
        rng, plan, [](std::mt19937& r) { return pemu::test::random_output(r, fragments, 60, 30); },
        [](const std::string& input, const std::vector<std::size_t>& cuts, int) {
            // Both options are on, so replies and side channels take part in the comparison. Each
            // call builds a new screen, which keeps one trial from affecting the next.
            HeadlessScreen s = make_screen(true, true);
            return feed_split(s, input, cuts);
        });
}

}  // namespace
}  // namespace pemu::term
