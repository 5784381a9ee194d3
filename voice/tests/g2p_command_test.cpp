// The phonemes command of the real program: lexicon files, their errors,
// and standard input line by line.

#include <gtest/gtest.h>

#include <fstream>

#include "pemu/test/temp_dir.hpp"
#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// A temporary folder holding a small but complete set of lexicons, gold and silver for both
// variants. Each object has its own folder, so a test may spoil one file without touching another
// test's set.
struct Lexicons {
    pemu::test::TempDir dir{"pemu-voice-lexicons"};
    // Opening the stream truncates the file, so writing a name again replaces its whole content.
    // The error test relies on this to break one lexicon after the constructor has written good
    // ones.
    void write(const std::string& name, const std::string& text) const {
        std::ofstream(dir / name, std::ios::binary) << text;
    }
    // "hello" and "world" differ between the two gold files, so the output shows which variant was
    // loaded. "silver" is in the American silver file alone, so reading it proves that the second
    // lexicon is consulted.
    Lexicons() {
        write("us_gold.json", R"({"hello":"həlˈO","world":"wˈɜɹld"})");
        write("us_silver.json", R"({"silver":"sˈɪlvəɹ"})");
        write("gb_gold.json", R"({"hello":"hɛlˈQ","world":"wˈɜːld"})");
        write("gb_silver.json", "{}");
    }
    std::string path() const { return dir / ""; }
};

// Compares the program's exact output, including line feeds, with the lexicon entries written
// above.
TEST(VoicePhonemes, EachInputLineGivesOneLineOfPhonemes) {
    const Lexicons lex;
    const std::string args = "phonemes --lexicon '" + lex.path() + "'";
    // What follows the last line feed is a line of its own even when empty. So "Hello world\n"
    // gives a line of phonemes and an empty one, the same text without the line feed gives just
    // one, and empty input still gives one empty line.
    const std::pair<std::string, std::string> cases[] = {
        {"Hello world\n", "həlˈO wˈɜɹld\n\n"},
        {"Hello world", "həlˈO wˈɜɹld\n"},
        {"", "\n"},
        {"hello\n\nsilver world\n", "həlˈO\n\nsˈɪlvəɹ wˈɜɹld\n\n"},
        {"hello\r\nworld", "həlˈO wˈɜɹld\n"},  // a carriage return and line feed do not end a line
    };
    for (const auto& [input, output] : cases) {
        const auto run = voice(args, input);
        EXPECT_EQ(run.status, 0) << input;
        EXPECT_EQ(run.out, output) << input;
        EXPECT_EQ(run.err, "") << input;
    }
    // The same input and folder as the first case; only the option changes, so the different
    // vowels must come from the gb files.
    const auto british =
        voice("phonemes --british --lexicon '" + lex.path() + "'", "Hello world\n");
    EXPECT_EQ(british.status, 0);
    EXPECT_EQ(british.out, "hɛlˈQ wˈɜːld\n\n");
    // A relative folder counts from the current one.
    const auto relative = voice("phonemes --lexicon .", "hello", "cd '" + lex.path() + "' &&");
    // The shell changes into the folder before the program starts, so "." finds the lexicons only
    // if it is resolved against the working directory.
    EXPECT_EQ(relative.out, "həlˈO\n");
}

TEST(VoicePhonemes, LexiconsThatCannotBeReadEndTheRunWithNothingWritten) {
    struct Case {
        const char* file;
        const char* text;
        bool british;
        const char* message;  // whole message, or null for any text after the fixed prefix
    };
    // The first two rows are valid JSON of the wrong kind, an array and a number, and have a fixed
    // message. The last two are not valid JSON, and their null message stands for an error text
    // that is not pinned beyond its prefix.
    const Case cases[] = {
        {"us_gold.json", "[\"hello\"]", false, "pemu-voice: could not read lexicons: unreadable\n"},
        {"us_silver.json", "42", false, "pemu-voice: could not read lexicons: unreadable\n"},
        {"gb_gold.json", "{\"hello\":", true, nullptr},
        {"gb_silver.json", "not json", true, nullptr},
    };
    for (const auto& c : cases) {
        // A fresh set for each row, so the file broken by one row is not still broken in the next.
        const Lexicons lex;
        lex.write(c.file, c.text);
        const auto run = voice(std::string("phonemes ") + (c.british ? "--british " : "") +
                                   "--lexicon '" + lex.path() + "'",
                               "hello\n");
        EXPECT_EQ(run.status, 1) << c.file;
        EXPECT_EQ(run.out, "") << c.file;
        if (c.message) {
            EXPECT_EQ(run.err, c.message) << c.file;
        } else {
            EXPECT_TRUE(run.err.starts_with("pemu-voice: could not read lexicons: ")) << run.err;
            // Keeps the two kinds of failure apart: malformed JSON must not be reported with the
            // word used for a wrong kind of value.
            EXPECT_NE(run.err, "pemu-voice: could not read lexicons: unreadable\n");
        }
    }
    // The folder exists but holds none of the files, which is a different failure from a missing
    // option: status 1, not 64.
    const pemu::test::TempDir empty{"pemu-voice-no-lexicons"};
    const auto missing = voice("phonemes --lexicon '" + (empty / "") + "'", "hello\n");
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("pemu-voice: could not read lexicons: ")) << missing.err;
    EXPECT_EQ(missing.out, "");
}

TEST(VoicePhonemes, LongAndBrokenInputIsReadWhole) {
    const Lexicons lex;
    const std::string args = "phonemes --lexicon '" + lex.path() + "'";
    // No size limit here, unlike the other commands: the line's end is read.
    const auto big = voice(args, std::string(70000, 'a') + " hello\n");
    EXPECT_EQ(big.status, 0);
    // How the 70,000 letters are read does not matter here, only that the word after them is still
    // read. A failure prints just the last 40 bytes, as the whole output would be very long.
    EXPECT_TRUE(big.out.ends_with(" həlˈO\n\n"))
        << big.out.substr(big.out.size() > 40 ? big.out.size() - 40 : 0);
    // The ill-formed bytes between the words leave no trace in the phonemes and do not split the
    // line. The cut-off character after the line feed counts as a last line that reads as nothing.
    const auto broken = voice(args, "hello \xFF\xC0 world\n\xE2\x82");
    EXPECT_EQ(broken.status, 0);
    EXPECT_EQ(broken.out, "həlˈO wˈɜɹld\n\n");
}

}  // namespace
}  // namespace pemu::voice
