// Bounded stand-in for the emulator fuzz target, run with the tests: random
// program output through the processor and the core, whole and in pieces,
// must give the same screen and replies and keep every stack bounded.

#include <gtest/gtest.h>

#include <pemu/term/replies.hpp>
#include <random>
#include <string>
#include <vector>

#include <pemu/test/random_output.hpp>
#include <pemu/test/split_feed.hpp>

#include "../probe/screen_probe.hpp"

namespace pemu::term {
namespace emulator_split_test {
namespace {

// Entries are joined at random, so whole sequences mix with bare pieces that may form one: "\x1b["
// "5" ";" "2" "H" is a cursor move built from five entries. Where the character after \x1b is
// itself a hex digit, as in 7, 8 and c, the literal is broken in two; written as one, the escape
// would swallow that digit.
const char* const kFragments[] = {
    "text ",
    "wrapping text that is longer than the screen ",
    "\xc3\xa9",
    "\xe4\xb8\xad",
    "\xf0\x9f\x98\x80",
    "e\xcc\x81",
    "\xff",
    "\x9b",
    "\r\n",
    "\n",
    "\r",
    "\t",
    "\x08",
    "\x1b[",
    "\x1b]",
    "\x1bP",
    "\x1b\\",
    "\x07",
    "\x18",
    "1",
    "2",
    "5",
    ";",
    ":",
    "?",
    " ",
    "m",
    "H",
    "J",
    "K",
    "L",
    "M",
    "P",
    "@",
    "X",
    "S",
    "T",
    "r",
    "h",
    "l",
    "b",
    "G",
    "d",
    "E",
    "F",
    "I",
    "Z",
    "g",
    "t",
    "u",
    "q",
    "n",
    "c",
    "$p",
    "\x1b[?1049h",
    "\x1b[?1049l",
    "\x1b[?2026h",
    "\x1b[?2026l",
    "\x1b[?6h",
    "\x1b[4h",
    "\x1b[3;6r",
    "\x1b[r",
    "\x1b(0",
    "\x1b(B",
    "\x0e",
    "\x0f",
    "\x1b"
    "7",
    "\x1b"
    "8",
    "\x1b"
    "c",
    "\x1b[!p",
    "\x1bM",
    "\x1b#8",
    "\x1b]2;t\x07",
    "\x1b[22t",
    "\x1b[23t",
    "\x1b[>1u",
    "\x1b[<u",
    "\x1b[=3;2u",
    "\x1b]8;;http://a\x07",
    "\x1b]8;;\x07",
    "\x1b]133;A\x07",
    "\x1b]133;D;0\x07",
    "\x1b]4;1;#fff\x07",
    "\x1b]104\x07",
    "\x1bP$qm\x1b\\",
    "\x1bP+q544e\x1b\\",
    "\x1b[6n",
    "\x1b[38;2;1;2;3m",
    "\x1b[?2027h",
    "\xe2\x80\x8d",
    "\xef\xb8\x8f",
};

// Plays one input, cut at the given places, into a new screen, so nothing carries over between
// runs. The result holds the screen and the replies, so a split that changes only a reply still
// shows up.
std::string run(const std::string& input, const std::vector<std::size_t>& cuts) {
    probe::ProbeScreen screen(8, 20, 40);
    // Set before the first piece goes in, so every split runs under the same settings.
    screen.core().config.kitty_keyboard = true;
    screen.core().config.clipboard_access = 3;
    pemu::test::feed_pieces(input, cuts, [&](std::string_view piece) {
        screen.feed(piece);
        // The limits are checked after each piece, not just at the end, since a stack could grow
        // too far and shrink again. A size equal to its limit is allowed.
        EXPECT_LE(screen.processor().sync_buffered(), kSyncBufferLimit);
        EXPECT_LE(screen.core().title_stack.size(), kTitleStackLimit);
        EXPECT_LE(screen.core().keyboard_modes.size(), kKeyboardStackLimit);
    });
    screen.finish();
    return screen.render(true) + "|" + screen.replies();
}

TEST(EmulatorSplit, RandomOutputGivesTheSameScreenWhateverTheSplit) {
    // The fixed seed makes the generator yield the same numbers on every run, so a failure can be
    // repeated.
    std::mt19937 rng(1216);
    pemu::test::expect_split_invariant(
        rng, {.rounds = 150, .trials = 4, .cut_one_in = 6, .byte_by_byte_rounds = 10},
        [](std::mt19937& r) { return pemu::test::random_output(r, kFragments, 120, 12); },
        [](const std::string& input, const std::vector<std::size_t>& cuts, int) {
            return run(input, cuts);
        });
}

}  // namespace
}  // namespace emulator_split_test
}  // namespace pemu::term
