#include <gtest/gtest.h>

#include <pemu/term/processor.hpp>
#include <random>
#include <string>
#include <vector>

#include "recording_handler.hpp"

namespace pemu::term {
namespace {

using testing::RecordingHandler;
using Lines = std::vector<std::string>;

const std::string kBegin = "\x1b[?2026h";
const std::string kEnd = "\x1b[?2026l";

TEST(Sync, UpdateIsAppliedOnlyWhenItEnds) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    p.advance(h, "a" + kBegin + "bc");
    EXPECT_EQ(h.take(), (Lines{"text a", "decset 2026"}));
    EXPECT_TRUE(p.sync_deadline());
    EXPECT_EQ(p.sync_buffered(), 2u);
    p.advance(h, "d" + kEnd + "e");
    EXPECT_EQ(h.take(), (Lines{"text bcd", "decrst 2026", "text e", "decrst 2026"}));
    EXPECT_FALSE(p.sync_deadline());
    EXPECT_EQ(p.completed_updates(), 1u);
}

TEST(Sync, WholeUpdateInOneChunk) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    h.record_sync_mode = false;
    p.advance(h, kBegin + "x" + kEnd + "y");
    EXPECT_EQ(h.take(), (Lines{"text xy"}));
    EXPECT_FALSE(p.sync_deadline());
}

TEST(Sync, EndMarkerSplitAcrossChunksIsFound) {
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
    EXPECT_EQ(h.take(), (Lines{"text a", "goto 4,6", "text bc"}));
    EXPECT_EQ(p.sync_buffered(), kBegin.size() + 1);
}

TEST(Sync, EndThenBeginReplaysUpToTheBeginAndKeepsBuffering) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    h.record_sync_mode = false;
    p.advance(h, kBegin + "one");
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
    EXPECT_EQ(h.take(), (Lines{"decrst 2026", "text x"}));
    EXPECT_FALSE(p.sync_deadline());
}

TEST(Processor, IndexGivesTheSameCalls) {
    const std::string input = "a\x1b]0;t\x07" + kBegin + "\x1b]2;u\x1b\\" + kEnd + "\x1bXs\x1b\\z";
    std::vector<std::uint32_t> positions;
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

std::string random_output(std::mt19937& rng, std::size_t pieces) {
    static const char* const kFragments[] = {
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
    std::string out;
    std::uniform_int_distribution<std::size_t> pick(0, std::size(kFragments) - 1);
    for (std::size_t i = 0; i < pieces; ++i) {
        if (rng() % 10 == 0) {
            out += static_cast<char>(rng() & 0xFF);
        } else {
            out += kFragments[pick(rng)];
        }
    }
    return out;
}

Lines feed(const std::string& input, const std::vector<std::size_t>& cuts, bool indexed) {
    Processor<RecordingHandler> p;
    RecordingHandler h;
    h.record_sync_mode = false;
    std::size_t from = 0;
    std::vector<std::uint32_t> positions;
    auto send = [&](std::string_view chunk) {
        if (indexed && c0_positions(chunk, positions, 4096)) {
            C0Index index{positions, 0};
            p.advance(h, chunk, &index);
        } else {
            p.advance(h, chunk);
        }
    };
    for (std::size_t cut : cuts) {
        send(std::string_view(input).substr(from, cut - from));
        from = cut;
    }
    send(std::string_view(input).substr(from));
    if (p.sync_deadline()) p.stop_sync(h);
    return h.take();
}

TEST(Processor, RandomOutputIsSplitInvariant) {
    std::mt19937 rng(4242);
    for (int round = 0; round < 250; ++round) {
        const std::string input = random_output(rng, 50);
        const Lines whole = feed(input, {}, false);
        for (int trial = 0; trial < 6; ++trial) {
            std::vector<std::size_t> cuts;
            for (std::size_t i = 1; i < input.size(); ++i) {
                if (rng() % 4 == 0) cuts.push_back(i);
            }
            ASSERT_EQ(feed(input, cuts, trial % 2 == 1), whole) << "round " << round;
        }
        if (round < 25) {
            for (std::size_t cut = 1; cut < input.size(); ++cut) {
                ASSERT_EQ(feed(input, {cut}, false), whole) << "round " << round << " cut " << cut;
            }
        }
    }
}

}  // namespace
}  // namespace pemu::term
