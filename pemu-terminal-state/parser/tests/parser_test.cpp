/*
 * Compares the calls the parser makes, recorded as lines of text, with expected lines or with the
 * calls made when the same bytes are fed another way. A table of inputs is run whole and then
 * reused with cuts at every offset, so an entry added to it is a split test as well. Other tests
 * cover stop requests, the OSC payload limit, the C0 index, parameter groups and random output.
 * Parser state lasts from one feed to the next, so the pieces of one input must go to the same
 * parser, in order.
 */
#include <gtest/gtest.h>

#include <pemu/term/parser/parser.hpp>
#include <random>
#include <string>
#include <vector>

#include <pemu/test/random_output.hpp>
#include <pemu/test/split_feed.hpp>

#include "recorder.hpp"

namespace pemu::term {
namespace {

using testing::Recorder;
using Lines = std::vector<std::string>;

// Builds a new parser and recorder for each input, so nothing left unfinished by one input can
// reach the next. The split tests take this result as their reference.
Lines parse_whole(std::string_view input) {
    Parser parser;
    Recorder rec;
    parser.advance(rec, input);
    return rec.take();
}

// `name` goes into failure messages and, with other characters turned into underscores, into the
// test name. Names must therefore still differ after that change: "osc st" and "osc-st" would
// collide.
struct Case {
    const char* name;
    std::string input;
    Lines expected;
};

class ParserTable : public ::testing::TestWithParam<Case> {};

TEST_P(ParserTable, RecordsExpectedCalls) {
    const Case& c = GetParam();
    EXPECT_EQ(parse_whole(c.input), c.expected) << c.name;
}

// Gives an empty string when `n` is zero or less.
std::string repeat(std::string_view s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
}

// Builds a whole OSC whose fields are their own numbers, so a lost or merged field shows in the
// recorded line. For 3 fields the result is ESC ] 0;1;2 BEL.
std::string osc_fields(int fields) {
    std::string s = "\x1b]";
    for (int i = 0; i < fields; ++i) {
        // The separator goes before each field but the first, so 16 fields carry 15 separators and
        // no empty field at the end.
        if (i) s += ';';
        s += std::to_string(i);
    }
    return s + "\x07";
}

// An input built from a plain literal ends at the first NUL, so a case with a NUL byte would need
// an explicit length. Some literals are broken in two because a hex escape takes every hex digit
// after it: "\x7f" "4m" in one piece would read the 4 as part of the escape. In the expected lines
// an omitted parameter shows as 0, and a number above 65535 shows as 65535.
const Case kCases[] = {
    {"plain text", "hello", {"text hello"}},
    {"csi without params", "\x1b[m", {"csi [0]m"}},
    {"trailing semicolon adds zero", "\x1b[1;m", {"csi [1;0]m"}},
    {"parameter saturates", "\x1b[99999C", {"csi [65535]C"}},
    // Followed by enough bytes that the parameters are read eight at a time.
    {"numbers of every length with text after",
     "\x1b[0;7;42;123;4567;65535;65536;1234567;12345678;000000001;9:08m" + repeat("x", 9),
     {"csi [0;7;42;123;4567;65535;65535;65535;65535;1;9:8]m", "text xxxxxxxxx"}},
    {"numbers of one to seven digits with text after",
     "\x1b[5;43;210;1098;54321;654321;7654321;0000065;00:0m" + repeat("x", 9),
     {"csi [5;43;210;1098;54321;65535;65535;65;0:0]m", "text xxxxxxxxx"}},
    {"invalid byte after digits with text after", "\x1b[12\x7f" "4mabcdefghij",
     {"csi [124]m", "text abcdefghij"}},
    {"colon group", "\x1b[38:2:255:0:0m", {"csi [38:2:255:0:0]m"}},
    {"mixed groups", "\x1b[38:2::10:20:30;1m", {"csi [38:2:0:10:20:30;1]m"}},
    {"private marker", "\x1b[?1049h", {"csi ?[1049]h"}},
    {"second marker goes to ignore", "\x1b[?1;?2hX", {"text X"}},
    {"intermediate", "\x1b[2 q", {"csi  [2]q"}},
    {"three intermediates mark ignoring", "\x1b[1!!!p", {"csi !![1]p ignoring"}},
    {"33 values mark ignoring",
     "\x1b[" + repeat("1;", 33) + "m",
     {"csi [" + repeat("1;", 31) + "1]m ignoring"}},
    {"digits after 32 values mark ignoring",
     "\x1b[" + repeat("1;", 32) + "77m",
     {"csi [" + repeat("1;", 31) + "1]m ignoring"}},
    {"32 values dispatch", "\x1b[" + repeat("1;", 31) + "1m", {"csi [" + repeat("1;", 31) + "1]m"}},
    {"controls inside csi execute", "\x1b[1\n2H", {"exec 0a", "csi [12]H"}},
    {"can aborts csi", "\x1b[12\x18m", {"exec 18", "text m"}},
    {"esc restarts", "\x1b[12\x1b[3m", {"csi [3]m"}},
    {"escape dispatch",
     "\x1b"
     "7\x1b(0\x1b#8",
     {"esc 7", "esc (0", "esc #8"}},
    {"esc with three intermediates keeps two", "\x1b(((0", {"esc ((0"}},
    {"string terminator", "\x1b\\", {"esc \\"}},
    {"osc bel", "\x1b]0;title\x07", {"osc [0] [title] bel"}},
    {"osc st", "\x1b]0;title\x1b\\", {"osc [0] [title]", "esc \\"}},
    {"osc can", "\x1b]0;title\x18x", {"osc [0] [title]", "exec 18", "text x"}},
    {"osc sub", "\x1b]0;t\x1a", {"osc [0] [t]", "exec 1a"}},
    {"osc drops line feed", "\x1b]2;ab\ncd\x07", {"osc [2] [abcd] bel"}},
    {"osc keeps high bytes", "\x1b]2;\xc3\xa9\x7f\x07", {"osc [2] [\xc3\xa9\x7f] bel"}},
    {"osc empty", "\x1b]\x07", {"osc [] bel"}},
    {"osc 16 fields",
     osc_fields(16),
     {"osc [0] [1] [2] [3] [4] [5] [6] [7] [8] [9] [10] [11] [12] [13] [14] [15] bel"}},
    {"osc 20 fields passes 16",
     osc_fields(20),
     {"osc [0] [1] [2] [3] [4] [5] [6] [7] [8] [9] [10] [11] [12] [13] [14] [15] bel"}},
    {"dcs setting request", "\x1bP$qm\x1b\\", {"hook $[0]q", "put m", "unhook", "esc \\"}},
    {"dcs with params", "\x1bP1$r0m\x1b\\", {"hook $[1]r", "put 0m", "unhook", "esc \\"}},
    {"dcs controls are data", "\x1bP+q\n41\x1b\\", {"hook +[0]q", "put \n41", "unhook", "esc \\"}},
    {"dcs drops high bytes",
     "\x1bP+q4\xc3\xa9"
     "1\x1b\\",
     {"hook +[0]q", "put 41", "unhook", "esc \\"}},
    {"dcs ends on 9c", "\x1bP+q41\x9cX", {"hook +[0]q", "put 41", "unhook", "text X"}},
    {"dcs can", "\x1bP+q41\x18", {"hook +[0]q", "put 41", "unhook", "exec 18"}},
    {"dcs marker after params ignores", "\x1bP1?q41\x1b\\X", {"esc \\", "text X"}},
    {"sos ignores bel", "\x1bXdata\x07more\x1b\\", {"esc \\"}},
    {"apc", "\x1b_x\x9cy\x1b\\z", {"esc \\", "text z"}},
    {"pm", "\x1b^pm\x18", {"exec 18"}},
    {"c1 in utf-8 executes", "\xc2\x9b", {"exec 9b"}},
    {"lone c1 byte executes",
     "a\x9b"
     "b",
     {"text a", "exec 9b", "text b"}},
    {"lone ff prints replacement", "\xff", {"text \xef\xbf\xbd"}},
    {"truncated sequence before ascii",
     "\xe2\x82\x41",
     {"text \xef\xbf\xbd"
      "A"}},
    {"bad continuation", "\xc3\x28", {"text \xef\xbf\xbd("}},
    {"surrogate is invalid", "\xed\xa0\x80", {"text \xef\xbf\xbd\xef\xbf\xbd", "exec 80"}},
    {"overlong", "\xe0\x80\x80", {"text \xef\xbf\xbd", "exec 80", "exec 80"}},
    {"incomplete before esc", "\xe2\x82\x1b[m", {"text \xef\xbf\xbd", "csi [0]m"}},
    {"del prints", "a\x7f", {"text a\x7f"}},
    {"c0 in ground", "a\tb\r\n", {"text a", "exec 09", "text b", "exec 0d", "exec 0a"}},
    {"utf-8 text",
     "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80",
     {"text \xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"}},
    {"esc ignored in escape",
     "\x1b\x1b"
     "7",
     {"esc 7"}},
    {"esc intermediate c0", "\x1b(\n0", {"exec 0a", "esc (0"}},
    {"csi ignore runs to final", "\x1b[1;2\"?3mX", {"text X"}},
};

INSTANTIATE_TEST_SUITE_P(Sequences, ParserTable, ::testing::ValuesIn(kCases),
                         [](const auto& param_info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names, so "osc 16 fields" becomes osc_16_fields.
                             std::string n = param_info.param.name;
                             for (char& c : n) {
                                 // The cast matters because isalnum is undefined for negative
                                 // values other than EOF, which a plain char can hold.
                                 if (!isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return n;
                         });

// Feeds `input` in pieces cut at the given offsets, with the same parser.
Lines parse_split(std::string_view input, const std::vector<std::size_t>& cuts) {
    // One parser and one recorder serve all pieces. The recorder joins adjacent text, so a cut in
    // the middle of a word leaves the lines as they are.
    Parser parser;
    Recorder rec;
    pemu::test::feed_pieces(input, cuts,
                            [&](std::string_view piece) { parser.advance(rec, piece); });
    return rec.take();
}

// Covers the hand-over between parsing a sequence in one go and resuming it in a later call, for
// each entry of the table.
TEST(ParserSplit, EveryCaseGivesTheSameCallsAtEverySingleCut) {
    for (const Case& c : kCases) {
        Lines whole = parse_whole(c.input);
        // Cuts run from 1 to size - 1, so neither piece is empty. A one-byte input such as "\xff"
        // skips this loop and is checked only byte by byte.
        for (std::size_t cut = 1; cut < c.input.size(); ++cut) {
            ASSERT_EQ(parse_split(c.input, {cut}), whole) << c.name << " cut at " << cut;
        }
        // And byte by byte.
        ASSERT_EQ(parse_split(c.input, pemu::test::every_cut(c.input.size())), whole)
            << c.name << " byte by byte";
    }
}

// The lead byte counts as consumed although it leads to no call, so the caller must not send it
// again. The parser holds it until the next feed completes the character.
TEST(ParserUtf8, CharacterCutAfterFirstByteWaitsForTheRest) {
    Parser parser;
    Recorder rec;
    EXPECT_EQ(parser.advance_until_terminated(rec, "\xc3"), 1u);
    EXPECT_EQ(parser.pending_utf8(), 1u);
    EXPECT_TRUE(rec.take().empty());
    // Both new bytes are consumed, and the held byte is not counted a second time: the two calls
    // return 1 and 2 for three bytes in all.
    EXPECT_EQ(parser.advance_until_terminated(rec, "\xa9x"), 2u);
    EXPECT_EQ(parser.pending_utf8(), 0u);
    EXPECT_EQ(rec.take(), (Lines{"text \xc3\xa9x"}));
}

// Cut 1 leaves two bytes still to come and cut 2 leaves one. Neither may print a replacement
// character.
TEST(ParserUtf8, ThreeByteCharacterSplitEitherWayPrintsOnce) {
    const std::string euro = "\xe2\x82\xac";
    for (std::size_t cut : {1u, 2u}) {
        EXPECT_EQ(parse_split(euro, {cut}), (Lines{"text " + euro}));
    }
}

// The return value is the number of bytes consumed, which the caller uses to resume at the right
// place.
TEST(ParserStop, ReturnsRightAfterTheSequenceThatAskedToStop) {
    struct StopCase {
        std::string input;
        std::size_t rest;  // bytes left unparsed
        Lines expected;
    };
    // In the first case the text takes 2 bytes, the sequence 8 and "cd" 2, so the call must return
    // 12 - 2 = 10. In the last case the lone ESC after the sequence must stay unread.
    const StopCase cases[] = {
        {"ab\x1b[?2026hcd", 2, {"text ab", "csi ?[2026]h"}},
        // Sequences back to back, each parsed whole.
        {"\x1b[1m\x1b[?2026h\x1b[2m\x1b[3m", 8, {"csi [1]m", "csi ?[2026]h"}},
        {"\x1b[?2026h\x1b", 1, {"csi ?[2026]h"}},
    };
    for (const auto& c : cases) {
        Parser parser;
        Recorder rec;
        // Without this flag the recorder never asks to stop, and the whole input would be
        // consumed.
        rec.stop_on_sync = true;
        EXPECT_EQ(parser.advance_until_terminated(rec, c.input), c.input.size() - c.rest)
            << c.input;
        EXPECT_EQ(rec.take(), c.expected) << c.input;
    }
    // Split inside the parameters, so the state machine dispatches it.
    Parser parser;
    Recorder rec;
    rec.stop_on_sync = true;
    // ESC [ ? 2 0 makes 5 bytes, all consumed. The next call takes only "26h", 3 bytes, and leaves
    // the second sequence unread, so no line for it appears.
    EXPECT_EQ(parser.advance_until_terminated(rec, "\x1b[?20"), 5u);
    EXPECT_EQ(parser.advance_until_terminated(rec, "26h\x1b[1m"), 3u);
    EXPECT_EQ(rec.take(), (Lines{"csi ?[2026]h"}));
}

TEST(ParserOsc, OverLimitIsDroppedAndTheNextOneWorks) {
    Parser parser;
    Recorder rec;
    // The leading 0 is payload too, so this is two bytes over the limit. The sequence must then
    // give no call at all, not a shortened one.
    std::string big = "\x1b]0;" + std::string(kOscPayloadLimit + 1, 'a') + "\x07";
    parser.advance(rec, big);
    parser.advance(rec, "\x1b]2;next\x07");
    EXPECT_EQ(rec.take(), (Lines{"osc [2] [next] bel"}));
    // The parser must be back in its ground state, or later text would be taken as part of a
    // string.
    EXPECT_EQ(parser.state(), Parser::State::Ground);
}

TEST(ParserOsc, OverLimitInPiecesIsDroppedAndTheNextOneWorks) {
    Parser parser;
    Recorder rec;
    parser.advance(rec, "\x1b]0;");
    const std::string chunk(65536, 'b');
    // The loop ends only when `sent` is greater than the limit, so the payload is too long whether
    // or not the limit is a multiple of the chunk size.
    for (std::size_t sent = 0; sent <= kOscPayloadLimit; sent += chunk.size()) {
        parser.advance(rec, chunk);
    }
    parser.advance(rec, "\x1b\\\x1b]2;next\x1b\\");
    EXPECT_EQ(rec.take(), (Lines{"esc \\", "osc [2] [next]", "esc \\"}));
    // A long OSC must not leave the parser holding a large buffer for the rest of its life.
    EXPECT_LE(parser.osc_buffer_capacity(), kOscKeptCapacity);
}

TEST(ParserOsc, AtTheLimitIsDispatchedAndTheBufferShrinksAfterwards) {
    // Exactly the limit of non-separator bytes, arriving in two pieces so
    // that the copy path is used.
    std::string payload = "0;" + std::string(kOscPayloadLimit - 1, 'c');
    Parser parser;
    Recorder rec;
    // The first piece ends inside the second field, after 0; and eight letters, so the payload has
    // to be kept across two calls.
    parser.advance(rec, "\x1b]" + payload.substr(0, 10));
    parser.advance(rec, payload.substr(10) + "\x07");
    Lines lines = rec.take();
    ASSERT_EQ(lines.size(), 1u);
    // The line is the fixed frame with the second field filled in. That field has one byte less
    // than the limit because the 0 uses up the first.
    EXPECT_EQ(lines[0].size(), std::string("osc [0] [] bel").size() + kOscPayloadLimit - 1);
    EXPECT_LE(parser.osc_buffer_capacity(), kOscKeptCapacity);
}

TEST(ParserOsc, SeparatorsBeyondTheLimitDoNotCountAsPayload) {
    // 2 MiB of text plus many separators is still within the limit.
    std::string payload = std::string(kOscPayloadLimit, 'd') + std::string(40, ';');
    Lines lines = parse_whole("\x1b]" + payload + "\x07");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 6), "osc [d");
}

// The index only tells the parser where control bytes are, so feeding with it must give the same
// calls as feeding without it, wherever the input is cut.
TEST(ParserIndex, IndexGivesTheSameCallsAsScanning) {
    const std::string input =
        "a\x1b]0;x\ny\x07\x1bXq\x07r\x1b\\\x1bP$qm\x1b\\\x1b]52;c;\x1b[1mz\x1b]1;\x18";
    std::vector<std::uint32_t> positions;
    ASSERT_TRUE(c0_positions(input, positions, 4096));
    // Cuts 0 and size are included, so an empty first or second piece is covered.
    for (std::size_t cut = 0; cut <= input.size(); ++cut) {
        Parser plain;
        Parser indexed;
        Recorder a;
        Recorder b;
        plain.advance(a, input.substr(0, cut));
        plain.advance(a, input.substr(cut));
        C0Index first{positions, 0};
        C0Index second{positions, cut};
        std::size_t done = 0;
        while (done < cut) {
            // The positions count from the start of the whole input, while the parser sees a piece
            // that starts at `done`. The base must therefore move before each call, which may
            // return short of the end of the piece.
            first.base = done;
            done += indexed.advance_until_terminated(b, input.substr(done, cut - done), &first);
        }
        // `done` equals `cut` here, so the second piece goes on from it without a reset.
        while (done < input.size()) {
            second.base = done;
            done += indexed.advance_until_terminated(b, input.substr(done), &second);
        }
        ASSERT_EQ(a.take(), b.take()) << "cut " << cut;
    }
}

TEST(ParserScan, C0PositionsReportsCompleteness) {
    std::vector<std::uint32_t> out;
    EXPECT_TRUE(c0_positions("plain text", out, 4));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(c0_positions("a\nb\x1b", out, 4));
    EXPECT_EQ(out, (std::vector<std::uint32_t>{1, 3}));
    // Three controls against a limit of two: false tells the caller that the list is incomplete
    // and must not be taken as every control in the text.
    EXPECT_FALSE(c0_positions("\n\n\n", out, 2));
    EXPECT_EQ(out.size(), 2u);
}

TEST(ParserParams, DebugFormAndGroups) {
    Params p;
    // `extend` adds a value and keeps its group open, while `push` adds a value and closes the
    // group. The push of 0 thus ends the first group with five values, and the push of 1 forms a
    // group alone.
    p.extend(38);
    p.extend(2);
    p.extend(0);
    p.extend(255);
    p.push(0);
    p.push(1);
    EXPECT_EQ(p.debug_string(), "[38:2:0:255:0;1]");
    EXPECT_EQ(p.group_count(), 2u);
    auto it = p.iter();
    EXPECT_EQ(it.next()->size(), 5u);
    EXPECT_EQ((*it.next())[0], 1);
    EXPECT_FALSE(it.next().has_value());
}

// Random output built from fragments that exercise every state, fed whole and
// cut at random points (fixed seed), with and without the index.
const char* const kFragments[] = {
    "text ",
    "\xc3\xa9",
    "\xe2\x82\xac",
    "\xf0\x9f\x98\x80",
    "\xff",
    "\x9b",
    "\xc2\x85",
    "\x1b[",
    "\x1b]",
    "\x1bP",
    "\x1bX",
    "\x1b\\",
    "\x1b",
    "\x07",
    "\x18",
    "\x1a",
    "\n",
    "\r",
    "1",
    ";",
    ":",
    "?",
    "$",
    " ",
    "q",
    "m",
    "h",
    "0;title",
    "\x9c",
    "\x7f",
    "\xe2\x82",
    "38:2::1:2:3",
    "\x1b(0",
    "52;c;aGk=",
    "\x1b[?2026h",
    "\x1b[?2026l",
};

// The parser fed the pieces between `cuts`, each through the C0 index of the
// whole input, as far as the parser stops at a terminator at a time.
Lines parse_split_indexed(std::string_view input, const std::vector<std::size_t>& cuts) {
    std::vector<std::uint32_t> positions;
    // The limit is one more than the number of bytes, so even an input made only of controls gives
    // a complete list.
    EXPECT_TRUE(c0_positions(input, positions, input.size() + 1));
    Parser parser;
    Recorder rec;
    std::size_t from = 0;
    pemu::test::feed_pieces(input, cuts, [&](std::string_view piece) {
        std::size_t done = 0;
        while (done < piece.size()) {
            // `from` is where the piece starts in the whole input and `done` is how far into it
            // the parser has got; their sum lines the positions up with the bytes passed.
            C0Index index{positions, from + done};
            done += parser.advance_until_terminated(rec, piece.substr(done), &index);
        }
        from += piece.size();
    });
    return rec.take();
}

TEST(ParserSplit, RandomOutputIsSplitInvariant) {
    // The standard fixes the sequence of this generator, so a failing input comes up again on the
    // next run.
    std::mt19937 rng(20261216);
    // Odd trials feed through the index.
    pemu::test::expect_split_invariant(
        rng, {.rounds = 300, .trials = 16, .cut_one_in = 5, .single_cut_rounds = 20},
        [](std::mt19937& r) { return pemu::test::random_output(r, kFragments, 60, 8); },
        [](const std::string& input, const std::vector<std::size_t>& cuts, int trial) {
            return trial % 2 == 1 ? parse_split_indexed(input, cuts) : parse_split(input, cuts);
        });
}

}  // namespace
}  // namespace pemu::term
