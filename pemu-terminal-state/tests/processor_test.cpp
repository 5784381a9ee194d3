/*
 * Checks how Processor turns bytes into Handler calls, above all for synchronized updates, whose
 * bytes are held from kBegin until kEnd, a limit or stop_sync. Tests feed chunks through advance,
 * take the lines a RecordingHandler wrote since the last take, and compare them along with the
 * deadline, the held byte count and the count of completed updates. Processor and handler both
 * keep state between chunks, so each case starts with a new pair. The last tests require the same
 * calls with or without a C0 index and wherever random output is cut.
 */
#include <gtest/gtest.h>

#include <pemu/term/processor.hpp>
#include <random>
#include <string>
#include <vector>

#include <pemu/test/random_output.hpp>
#include <pemu/test/split_feed.hpp>

#include "recording_handler.hpp"

namespace pemu::term {
namespace processor_test {
namespace {

using testing::RecordingHandler;
using Lines = std::vector<std::string>;

// Each marker is 8 bytes long, a size the held byte counts below build on.
const std::string kBegin = "\x1b[?2026h";
const std::string kEnd = "\x1b[?2026l";

TEST(Sync, UpdateIsAppliedOnlyWhenItEnds) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    p.advance(h, "a" + kBegin + "bc");
    EXPECT_EQ(h.take(), (Lines{"text a", "decset 2026"}));
    EXPECT_TRUE(p.sync_deadline());
    // Only "bc" counts as held; the marker that opened the update was already applied as "decset
    // 2026".
    EXPECT_EQ(p.sync_buffered(), 2u);
    p.advance(h, "d" + kEnd + "e");
    // The reset shows up twice: once where the end marker stands in the output, and once for
    // closing the update, after the rest of the chunk.
    EXPECT_EQ(h.take(), (Lines{"text bcd", "decrst 2026", "text e", "decrst 2026"}));
    EXPECT_FALSE(p.sync_deadline());
    EXPECT_EQ(p.completed_updates(), 1u);
}

TEST(Sync, WholeUpdateInOneChunk) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    // With mode lines left out, nothing separates the text on either side of a marker, so "x" and
    // "y" join into one line.
    h.record_sync_mode = false;
    p.advance(h, kBegin + "x" + kEnd + "y");
    EXPECT_EQ(h.take(), (Lines{"text xy"}));
    EXPECT_FALSE(p.sync_deadline());
}

TEST(Sync, EndMarkerSplitAcrossChunksIsFound) {
    // Cuts run from 1 to 7 of the marker's 8 bytes, so both chunks always get a part of it.
    for (std::size_t cut = 1; cut < kEnd.size(); ++cut) {
        Processor<RecordingHandler> p;
        RecordingHandler h;
        h.record_sync_mode = false;
        p.advance(h, kBegin + "abc" + kEnd.substr(0, cut));
        EXPECT_TRUE(h.take().empty());
        p.advance(h, kEnd.substr(cut) + "z");
        EXPECT_EQ(h.take(), (Lines{"text abcz"})) << cut;
        EXPECT_FALSE(p.sync_deadline()) << cut;
    }
}

TEST(Sync, EndMarkerSplitAcrossChunksThenABeginKeepsTheRestHeld) {
    for (std::size_t cut = 1; cut < kEnd.size(); ++cut) {
        Processor<RecordingHandler> p;
        RecordingHandler h;
        h.record_sync_mode = false;
        p.advance(h, kBegin + "abc" + kEnd.substr(0, cut));
        p.advance(h, kEnd.substr(cut) + "z" + kBegin + "w" + kBegin + "v");
        EXPECT_EQ(h.take(), (Lines{"text abcz"})) << cut;
        EXPECT_TRUE(p.sync_deadline()) << cut;
        // The begin marker that follows the end stays in the buffer with what comes after it: 8 +
        // 1 for "w" and 8 + 1 for "v" make 18. The second begin does not start another update, it
        // is just held.
        EXPECT_EQ(p.sync_buffered(), 2 * kBegin.size() + 2) << cut;
        EXPECT_EQ(p.completed_updates(), 1u) << cut;
        p.advance(h, kEnd);
        EXPECT_EQ(h.take(), (Lines{"text wv"})) << cut;
    }
}

TEST(Sync, SequenceSplitBetweenHeldAndNewOutputIsAppliedWhole) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    h.record_sync_mode = false;
    p.advance(h, kBegin + "a\x1b[5;");
    p.advance(h, "7Hb" + kEnd + "c" + kBegin + "d");
    // The sequence "\x1b[5;7H" is whole only once held and new bytes are joined. Positions reach
    // the handler counted from zero, so 5;7 becomes 4,6.
    EXPECT_EQ(h.take(), (Lines{"text a", "goto 4,6", "text bc"}));
    EXPECT_EQ(p.sync_buffered(), kBegin.size() + 1);
}

TEST(Sync, EndThenBeginReplaysUpToTheBeginAndKeepsBuffering) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    h.record_sync_mode = false;
    p.advance(h, kBegin + "one");
    // Copied out now, because the next advance ends this update and starts another with a deadline
    // of its own.
    auto first_deadline = *p.sync_deadline();
    p.advance(h, kEnd + "two" + kBegin + "three");
    EXPECT_EQ(h.take(), (Lines{"text onetwo"}));
    ASSERT_TRUE(p.sync_deadline());
    EXPECT_GE(*p.sync_deadline(), first_deadline);
    EXPECT_EQ(p.sync_buffered(), kBegin.size() + 5);
    p.advance(h, kEnd);
    EXPECT_EQ(h.take(), (Lines{"text three"}));
    EXPECT_FALSE(p.sync_deadline());
    EXPECT_EQ(p.completed_updates(), 2u);
}

TEST(Sync, ExpiryAppliesTheBufferAndResetsTheMode) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    p.advance(h, kBegin + "late");
    h.take();
    // Called directly in place of waiting for the deadline to pass. No end marker was fed, so the
    // one "decrst 2026" comes from closing the update.
    p.stop_sync(h);
    EXPECT_EQ(h.take(), (Lines{"text late", "decrst 2026"}));
    EXPECT_FALSE(p.sync_deadline());
    EXPECT_EQ(p.sync_buffered(), 0u);
}

TEST(Sync, BufferLimitAppliesWhatWasHeldThenParsesDirectly) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    h.record_sync_mode = false;
    p.advance(h, kBegin);
    // Ten bytes short of the limit, so the 11 bytes of 'b' below bring the total to limit + 1.
    const std::string held(kSyncBufferLimit - 10, 'a');
    p.advance(h, held);
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(p.sync_buffered(), held.size());
    // Reaching limit + 1 ends the update; a begin marker in the same chunk
    // starts a new one for the rest.
    p.advance(h, std::string(11, 'b') + kBegin + "c");
    Lines lines = h.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "text " + held + std::string(11, 'b'));
    EXPECT_TRUE(p.sync_deadline());
    // Only "c" counts here. After an end marker the following begin is counted too, as in the 8 +
    // 5 of the test above.
    EXPECT_EQ(p.sync_buffered(), 1u);
}

TEST(Sync, ExactlyAtTheLimitKeepsBuffering) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    p.advance(h, kBegin);
    h.take();
    p.advance(h, std::string(kSyncBufferLimit, 'a'));
    EXPECT_TRUE(h.take().empty());
    EXPECT_EQ(p.sync_buffered(), kSyncBufferLimit);
}

TEST(Sync, OtherFormsDoNotEndTheUpdate) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    // This also resets mode 2026, but its bytes differ from kEnd, so it is held like other output.
    // On replay it gives one line per parameter, and stop_sync adds the last reset.
    p.advance(h, kBegin + "x\x1b[?2026;1l");
    h.take();
    EXPECT_TRUE(p.sync_deadline());
    p.stop_sync(h);
    EXPECT_EQ(h.take(), (Lines{"text x", "decrst 2026", "decrst 1", "decrst 2026"}));
}

TEST(Sync, EndWithoutUpdateOnlyResetsTheMode) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    p.advance(h, kEnd + "x");
    // A single reset, from the marker itself: with no update open there is nothing to close.
    EXPECT_EQ(h.take(), (Lines{"decrst 2026", "text x"}));
    EXPECT_FALSE(p.sync_deadline());
}

TEST(Processor, IndexGivesTheSameCalls) {
    const std::string input = "a\x1b]0;t\x07" + kBegin + "\x1b]2;u\x1b\\" + kEnd + "\x1bXs\x1b\\z";
    std::vector<std::uint32_t> positions;
    // An ASSERT, since the comparison means nothing unless the positions were gathered.
    ASSERT_TRUE(c0_positions(input, positions, 4096));
    Processor<RecordingHandler> a;
    Processor<RecordingHandler> b;
    RecordingHandler ha;
    RecordingHandler hb;
    a.advance(ha, input);
    C0Index index{positions, 0};
    b.advance(hb, input, &index);
    EXPECT_EQ(ha.take(), hb.take());
}

// Some entries complete each other: "\x1b[?2026" followed by "h" or "l" forms a marker out of two
// pieces, and "0;title" is the body of a sequence opened by "\x1b]".
const char* const kFragments[] = {
    "text ",       "\xc3\xa9",    "\xe2\x82\xac",
    "\xff",        "\x1b[",       "\x1b]",
    "\x1bP",       "\x1b\\",      "\x1b",
    "\x07",        "\x18",        "\n",
    "\r",          "1",           ";",
    ":",           "?",           "$",
    " ",           "q",           "m",
    "h",           "l",           "0;title",
    "4;1;?",       "52;c;aGk=",   "8;id=x;http://a",
    "\x1b[?2026h", "\x1b[?2026l", "\x1b[?2026",
    "+q544E",      "$qm",         "\x1b[38;2;1;2;3m",
    "x\x1b[3b",    "\x1b[>1u",    "\x1b[?u",
    "133;D;1",
};

Lines feed(const std::string& input, const std::vector<std::size_t>& cuts, bool indexed) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    // The closing reset is recorded after the rest of its chunk, so its place in the list depends
    // on the cuts and would differ between splits of equal meaning.
    h.record_sync_mode = false;
    std::vector<std::uint32_t> positions;
    pemu::test::feed_pieces(input, cuts, [&](std::string_view chunk) {
        // When no positions can be gathered for a chunk, it goes in without an index, which must
        // give the same calls.
        if (indexed && c0_positions(chunk, positions, 4096)) {
            C0Index index{positions, 0};
            p.advance(h, chunk, &index);
        } else {
            p.advance(h, chunk);
        }
    });
    // Random input may end inside an update. Without this the held bytes would never reach the
    // handler, and differences in them would go unseen.
    if (p.sync_deadline()) p.stop_sync(h);
    return h.take();
}

TEST(Processor, RandomOutputIsSplitInvariant) {
    std::mt19937 rng(4242);
    pemu::test::expect_split_invariant(
        rng, {.rounds = 250, .trials = 6, .cut_one_in = 4, .single_cut_rounds = 25},
        [](std::mt19937& r) { return pemu::test::random_output(r, kFragments, 50, 10); },
        [](const std::string& input, const std::vector<std::size_t>& cuts, int trial) {
            // Odd trials feed with an index and even ones without, so both ways are held to the
            // same result.
            return feed(input, cuts, trial % 2 == 1);
        });
}

}  // namespace
}  // namespace processor_test
}  // namespace pemu::term
