// The side-channel scanner: each rule, its limits, and the same outcome
// whatever way the output is cut.

#include <gtest/gtest.h>

#include <pemu/test/split_feed.hpp>
#include <string>
#include <vector>

#include "pemu/term/headless/notifications.hpp"

namespace pemu::term {
namespace {

using N = TerminalNotification;

// Feeds escape sequences to the notification parser and compares everything it gathers on the
// side: notifications, replies, clipboard text, exit code, shell phase and status generation. One
// run collects these into a single comparable value, so a whole feed and a split one can be
// checked for equality at once. Most rules go through the helper that repeats the input at each
// cut. Limits and resets are tested with direct runs, where long inputs would make that costly or
// the parser's inner state has to be seen between feeds.
struct Outcome {
    std::vector<N> notes;
    std::string replies;
    std::optional<std::string> clipboard;
    std::optional<std::uint8_t> exit;
    std::uint8_t phase = 0;
    std::uint64_t status_generation = 0;
    friend bool operator==(const Outcome&, const Outcome&) = default;
};

// Drains a new parser into one value after the last piece. Cut offsets refer to the whole input;
// an empty list feeds it in one go.
Outcome run(std::string_view input, const std::vector<std::size_t>& cuts, bool indexed,
            bool replies_only = false) {
    NotificationParser p(replies_only);
    pemu::test::feed_pieces(input, cuts, [&](std::string_view piece) {
        if (indexed) {
            std::vector<std::uint32_t> positions;
            // The positions are gathered anew for each piece and count from its start. A failed
            // assertion leaves only this lambda, so that piece would go unfed and the run would
            // carry on.
            ASSERT_TRUE(c0_positions(piece, positions, 1u << 20));
            const C0Index index{positions, 0};
            p.feed_indexed(piece, &index);
        } else {
            p.feed_indexed(piece);
        }
    });
    Outcome o;
    o.notes = p.take_notifications();
    for (auto& r : p.take_replies()) o.replies += r.bytes;
    o.clipboard = p.take_clipboard();
    o.exit = p.take_agent_exit();
    o.phase = p.shell_phase();
    o.status_generation = p.status().generation();
    return o;
}

// Every case split at every byte, with and without the control-byte index,
// gives what it gives whole.
Outcome check(std::string_view input, bool replies_only = false) {
    const Outcome whole = run(input, {}, false, replies_only);
    EXPECT_EQ(run(input, {}, true, replies_only), whole);
    // Even cuts use the control-byte index and odd ones do not, so each offset is tried in just
    // one of the two ways. Cuts start at 1 and stop before the end, so neither piece is empty.
    for (std::size_t cut = 1; cut < input.size(); ++cut) {
        EXPECT_EQ(run(input, {cut}, cut % 2 == 0, replies_only), whole) << "cut at " << cut;
    }
    EXPECT_EQ(run(input, pemu::test::every_cut(input.size()), false, replies_only), whole);
    return whole;
}

TEST(Notifications, RulesTable) {
    struct Case {
        std::string input;
        std::vector<N> notes;
    };
    // OSC 9 with a leading 4 is a progress report and notifies nobody. Titles are cut to 160
    // characters and a tab is removed from the body. In OSC 99, d=0 holds the title back until a
    // later part with the same id completes it. An empty body alone yields nothing, but a title
    // with an empty body does.
    const Case cases[] = {
        {"\x1b]9;hello\a", {{"", "hello"}}},
        {"\x1b]9;4;1;50\a", {}},
        {"\x1b]777;notify;Build;done\x1b\\", {{"Build", "done"}}},
        {"\x1b]777;notify;" + std::string(200, 'T') + ";a\tb\x1b\\", {{std::string(160, 'T'), "ab"}}},
        {"\x1b]777;notify;OnlyTitle\a", {{"OnlyTitle", ""}}},
        {"\x1b]99;i=1:d=0;Hello\a\x1b]99;i=1:p=body;World\a", {{"Hello", "World"}}},
        {"\x1b]99;e=1;Hidden\a", {}},
        {"\x1b]99;p=other;x\a", {}},
        {"\x1b]99;;Title\a", {{"Title", ""}}},
        {"\x1b]9;\a", {}},
        {"\x1b]9;a\x18\x1b]9;b\a", {{"", "b"}}},  // CAN drops the first
        {"\x1b]9;a\x1bx\x1b]9;b\a", {{"", "b"}}},  // ESC not starting ST drops it
        {"\x1bP9;a\x1b\\\x1b]9;b\a", {{"", "b"}}},  // a DCS is ignored whole
        {"\x1b]9;\xff\xfe\a", {}},                    // not UTF-8
        {"\x1b]8;;http://x\a\x1b]9;after\a", {{"", "after"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(check(c.input).notes, c.notes);
    }
}

TEST(Notifications, QueueLimits) {
    std::string pending;
    // Eight unfinished notifications can wait at once, so the ninth, i=8, pushes out the oldest,
    // i=0.
    for (int i = 0; i < 9; ++i) pending += "\x1b]99;i=" + std::to_string(i) + ":d=0;t" + std::to_string(i) + "\a";
    pending += "\x1b]99;i=0:p=body;b\a";  // 0 was dropped: starts anew
    pending += "\x1b]99;i=8:p=body;b\a";
    const auto notes = run(pending, {}, false).notes;
    ASSERT_EQ(notes.size(), 2u);
    // The body for i=0 finds no waiting title and is delivered without one, while i=8 still has
    // its "t8".
    EXPECT_EQ(notes[0], (N{"", "b"}));
    EXPECT_EQ(notes[1], (N{"t8", "b"}));

    // The queue holds 32 finished notifications; the 33rd drops the oldest, which leaves n1 in
    // front.
    std::string many;
    for (int i = 0; i < 33; ++i) many += "\x1b]9;n" + std::to_string(i) + "\a";
    const auto queued = run(many, {}, true).notes;
    ASSERT_EQ(queued.size(), 32u);
    EXPECT_EQ(queued.front().body, "n1");
}

TEST(Notifications, AgentExitAndShellPhase) {
    EXPECT_EQ(check("\x1b]6973;agent-exit;0\a").exit, 0);
    EXPECT_EQ(check("\x1b]6973;agent-exit;+255\a").exit, 255);
    // An exit code must be a whole decimal number from 0 to 255, with an optional plus sign.
    // Anything else leaves no exit code at all rather than a clamped one.
    for (const char* bad : {"256", "-1", "", "+", "1x", "99999999999"}) {
        EXPECT_FALSE(check(std::string("\x1b]6973;agent-exit;") + bad + "\a").exit) << bad;
    }
    // A prompt mark right after C does not end the running phase; it takes D first, or a directory
    // report through OSC 7. A full reset returns to 0.
    EXPECT_EQ(check("\x1b]133;C\a\x1b]133;A\a").phase, 3);
    EXPECT_EQ(check("\x1b]133;C\a\x1b]133;D\a\x1b]133;A\a").phase, 1);
    EXPECT_EQ(check("\x1b]133;C\a\x1b]7;file://h/p\a").phase, 1);
    EXPECT_EQ(check("\x1b]133;A\a\x1b]133;B\a").phase, 1);
    // The literal is split because c is a hex digit and would otherwise be read as part of the
    // \x1b escape.
    EXPECT_EQ(check("\x1b]133;C\a\x1b" "c").phase, 0);
}

TEST(Notifications, ClipboardAndPayloadLimits) {
    EXPECT_EQ(check("\x1b]52;c;aGk=\a").clipboard, "aGk=");
    EXPECT_FALSE(check("\x1b]52;c;?\a").clipboard);
    EXPECT_FALSE(check("\x1b]52;c\a").clipboard);
    const std::string max(kClipboardPayloadLimit - 5, 'A');  // "52;c;" + data
    // The limit counts the payload with its "52;c;" prefix, so this data fills it exactly. One
    // more byte loses the whole sequence instead of shortening it.
    EXPECT_EQ(run("\x1b]52;c;" + max + "\a", {}, false).clipboard->size(), max.size());
    EXPECT_FALSE(run("\x1b]52;c;" + max + "A\a", {}, true).clipboard);
    // Here the counted prefix is the two bytes "9;". The notification after the overlong one must
    // still arrive.
    const std::string body(kSideChannelPayloadLimit - 2, 'b');
    EXPECT_EQ(run("\x1b]9;" + body + "\a", {}, false).notes.size(), 1u);
    EXPECT_EQ(run("\x1b]9;" + body + "b\a\x1b]9;x\a", {}, false).notes, (std::vector<N>{{"", "x"}}));
}

TEST(Notifications, AnUnknownOscCostsNoBuffering) {
    NotificationParser p;
    // 5000 bytes stay under the skip limit of 8192 and the second 5000 go past it, which changes
    // the state. In both states nothing is buffered, and the BEL lets the next sequence be read
    // normally.
    p.feed_indexed("\x1b]8;;" + std::string(5000, 'u'));
    EXPECT_EQ(p.payload_size(), 0u);
    EXPECT_EQ(p.state(), 6);
    p.feed_indexed(std::string(5000, 'u'));
    EXPECT_EQ(p.state(), 4);  // beyond 8192 skipped bytes
    p.feed_indexed("\a\x1b]9;ok\a");
    EXPECT_EQ(p.take_notifications(), (std::vector<N>{{"", "ok"}}));
}

TEST(Notifications, CapabilityQueryIsAnsweredInBothModes) {
    EXPECT_EQ(check("\x1b]7501;?\x1b\\").replies, "\x1b]7501;?\x1b\\");
    // The reply ends in ST even when the query ended in BEL. In replies-only mode the query is
    // still answered, while notifications and status updates are ignored.
    EXPECT_EQ(check("\x1b]7501;?\a", true).replies, "\x1b]7501;?\x1b\\");
    const Outcome only = check("\x1b]9;hi\a\x1b]7501;state=idle\a", true);
    EXPECT_TRUE(only.notes.empty());
    EXPECT_EQ(only.status_generation, 0u);
}

TEST(Notifications, FullResetEmptiesProgramStatusWithReasonOne) {
    NotificationParser p;
    // Phase and status are both set first, so that the zero phase and empty status afterwards can
    // only come from the reset.
    p.feed_indexed("\x1b]133;A\a\x1b]7501;id=a:state=working\a");
    ASSERT_FALSE(p.status().empty());
    p.feed_indexed("\x1b" "c");
    EXPECT_TRUE(p.status().empty());
    EXPECT_EQ(p.status().removal(), 1);
    EXPECT_EQ(p.shell_phase(), 0);
}

TEST(Notifications, SequenceResetKeepsQueuedNotifications) {
    NotificationParser p;
    // Three stages are in play: a finished notification, a partial one waiting for its body and a
    // sequence cut in the middle. Only the first survives, and the later BEL has nothing left to
    // finish.
    p.feed_indexed("\x1b]9;kept\a\x1b]99;i=1:d=0;partial\a\x1b]9;cut");
    p.reset_sequence();
    EXPECT_EQ(p.state(), 0);
    EXPECT_EQ(p.pending_count(), 0u);
    p.feed_indexed("\a");
    EXPECT_EQ(p.take_notifications(), (std::vector<N>{{"", "kept"}}));
}

TEST(Notifications, CleanCountsCharactersNotBytes) {
    // Each é is two bytes, so a limit of 2 keeps four bytes and does not split a character.
    EXPECT_EQ(clean("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
    // DEL, the two-byte C1 control U+0085 and the tab are all removed. The literals are split so
    // that b and c are not read as hex digits of the escapes before them.
    EXPECT_EQ(clean("a\x7f" "b\xc2\x85" "c\td", 10), "abcd");
}

}  // namespace
}  // namespace pemu::term
