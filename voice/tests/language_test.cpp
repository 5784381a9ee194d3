// The language command: libexttextcat's best match, reduced to its base code.

#include <gtest/gtest.h>

#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// An empty line is a normal answer, not a failure: with no clear match the command still exits
// with 0 and writes nothing to standard error, so a caller has to look at the output to tell the
// two outcomes apart.
TEST(VoiceLanguage, PrintsTheBaseCodeOfAClearMatchOrAnEmptyLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Hello, this is a simple English sentence about the weather.\n", "en\n"},
        {"Das ist ein einfacher deutscher Satz \xC3\xBC"
         "ber das Wetter.",
         "de\n"},
        {"Bonjour, je voudrais un caf\xC3\xA9 s'il vous pla\xC3\xAEt.", "fr\n"},
        {"", "\n"},
        {"hello", "\n"},         // too short to tell
        {"1234 5678 90", "\n"},  // digits carry no language
    };
    for (const auto& [text, line] : cases) {
        const auto run = voice("language", text);
        EXPECT_EQ(run.status, 0) << text;
        EXPECT_EQ(run.out, line) << text;
        EXPECT_EQ(run.err, "") << text;
    }
}

TEST(VoiceLanguage, OversizedAndInvalidInputStillGetsAnAnswer) {
    // The sentence is 45 bytes long, so the loop stops after 1556 copies, at 70020 bytes.
    std::string english;
    while (english.size() < 70000) english += "The quick brown fox jumps over the lazy dog. ";
    const auto long_run = voice("language", english);
    EXPECT_EQ(long_run.status, 0);
    EXPECT_EQ(long_run.out, "en\n");

    // The explicit length 12 takes in the literal's closing NUL after its 11 bytes. Since the
    // input is not valid UTF-8, the test fixes only the status and the final newline, not which
    // code is printed.
    const auto broken =
        voice("language", std::string("\xFF\xFE\xC0\xAF\xED\xA0\x80 \x80\x80\x80", 12));
    EXPECT_EQ(broken.status, 0);
    EXPECT_TRUE(broken.out.ends_with("\n"));
}

}  // namespace
}  // namespace pemu::voice
