/*
 * Checks scrub_with against a made-up identity: one table pairs inputs with their exact outputs
 * and runs as a parameterised test, and two more tests use other identities. The table holds
 * replacements as well as near misses that must come through unchanged. The identity is passed in,
 * so results do not depend on who runs the tests.
 */
#include "pemu/telemetry/redact.hpp"

#include <gtest/gtest.h>

#include <string>

namespace pemu::telemetry::redact {
namespace {

struct Case {
    const char* what;
    std::string in;
    std::string out;
};

const Identity someone{"/home/alice", "alice"};

class Scrub : public ::testing::TestWithParam<Case> {};

TEST_P(Scrub, GivesTheMarkedText) {
    EXPECT_EQ(scrub_with(GetParam().in, someone), GetParam().out) << GetParam().what;
}

const std::string token24 = "abcdefghij0123456789ABCD";

// The literal is split after \x7f because the hex escape would otherwise take in the d. The home
// has to be replaced before the bare name, or the name inside the path would change first and the
// home would no longer match. The long runs repeat one letter, so the token rule passes them over
// and only the cut at 400 shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, Scrub,
    ::testing::Values(
        Case{"empty", "", ""},
        Case{"controls become spaces", "a\tb\nc\x7f" "d", "a b c d"},
        Case{"a path below home, then the bare name", "/home/alice/src/x.cpp:3 alice",
             "~/src/x.cpp:3 <user>"},
        Case{"the name inside a longer word", "malice7", "m<user>7"},
        Case{"an address keeps its parentheses", "(bob@example.com)", "(<email>)"},
        Case{"at sign first is no address", "@example.com", "@example.com"},
        Case{"two bytes after the at sign", "bob@a.", "bob@a."},
        Case{"no full stop after the at sign", "bob@example", "bob@example"},
        Case{"24 letters and digits", token24, "<redacted>"},
        Case{"23 of them stay", token24.substr(1), token24.substr(1)},
        Case{"letters only stay", std::string(30, 'q'), std::string(30, 'q')},
        Case{"digits only stay", std::string(30, '7'), std::string(30, '7')},
        Case{"a hex digest", "0123456789abcdef0123456789abcdef01234567", "<redacted>"},
        Case{"trailing equals signs stay outside", token24 + "==", "<redacted>=="},
        Case{"a quoted token keeps its quotes", "'" + token24 + "'", "'<redacted>'"},
        Case{"spacing is kept", "a  b ", "a  b "},
        Case{"exactly 400 characters", std::string(400, 'x'), std::string(400, 'x')},
        Case{"500 characters are cut", std::string(500, 'x'), std::string(400, 'x') + "\u2026"}));

TEST(ScrubIdentity, ShortNamesAndTheRootHomeAreNeverReplaced) {
    // A two-letter name and a bare slash occur in ordinary text and paths, so replacing them would
    // garble it.
    const Identity tiny{"/", "al"};
    EXPECT_EQ(scrub_with("/al/x al", tiny), "/al/x al");
    EXPECT_EQ(scrub_with("/home/alice/x", Identity{}), "/home/alice/x");
}

TEST(ScrubIdentity, TheCutCountsCharactersNotBytes) {
    std::string text;
    for (int i = 0; i < 450; ++i) text += "\xc3\xa9";  // é
    // The input is 450 characters in 900 bytes. The result keeps 400 characters, 800 bytes, where
    // a cut at 400 bytes would keep 200.
    const std::string cut = scrub_with(text, Identity{});
    std::string expected;
    for (int i = 0; i < 400; ++i) expected += "\xc3\xa9";
    EXPECT_EQ(cut, expected + "\u2026");
}

}  // namespace
}  // namespace pemu::telemetry::redact
