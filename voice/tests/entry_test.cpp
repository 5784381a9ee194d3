// The command word, standard input's limit and repair, and the option and
// language-tag helpers every command uses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "pemu/test/temp_dir.hpp"
#include "pemu/voice/voice.hpp"
#include "voice_test_support.hpp"

namespace pemu::voice {
namespace {

using testing::voice;

// The tests compare the whole of standard error with this text, so adding, renaming or reordering
// a command in the usage line must be matched here.
const std::string usage_error =
    "pemu-voice: usage: pemu-voice "
    "digest|say|listen|transcribe|press|voices|language|kokoro-download|phonemes\n";

TEST(VoiceEntry, AMissingOrUnknownCommandIsAUsageError) {
    // The command word is matched with its case, so "Say" and "DIGEST" are unknown. The quoted
    // pair passes an empty word, which is treated like a missing one, and an option in first place
    // is not skipped to look for a command behind it.
    for (const std::string args : {"", "''", "Say", "DIGEST", "speak", "--voice x"}) {
        const auto run = voice(args);
        EXPECT_EQ(run.status, 64) << args;
        EXPECT_EQ(run.err, usage_error) << args;
        EXPECT_EQ(run.out, "") << args;
    }
}

TEST(VoiceEntry, PhonemesNeedALexiconFolder) {
    // The folder can be lacking in four ways: no option, an option with nothing after it, an empty
    // value, or only another option. Each gives the same message in place of the general usage
    // line, and the waiting input produces no output.
    for (const std::string args : {"phonemes", "phonemes --lexicon", "phonemes --lexicon ''", "phonemes --british x"}) {
        const auto run = voice(args, "Hello world\n");
        EXPECT_EQ(run.status, 64) << args;
        EXPECT_EQ(run.err, "pemu-voice: phonemes needs --lexicon DIR\n") << args;
        EXPECT_EQ(run.out, "") << args;
    }
}

// Passes bytes through read_input by way of a real file, since it takes a file descriptor. The
// folder object lives until the function returns, so the file is still there while it is read.
std::string read_bytes(const std::string& bytes) {
    const pemu::test::TempDir dir{"pemu-voice-read"};
    const std::string path = dir / "input";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on file
    // before the open below. Binary mode keeps line ends as given.
    std::ofstream(path, std::ios::binary) << bytes;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // An ASSERT would not compile here, because it returns without a value and this function
    // returns a string.
    EXPECT_GE(fd, 0);
    std::string text = read_input(fd);
    ::close(fd);
    return text;
}

TEST(VoiceInput, KeepsTheFirst65536BytesAndRepairsWhatTheCutBreaks) {
    EXPECT_EQ(read_bytes(""), "");
    // The excess is cut off silently: 70,000 bytes in, the first 65,536 out, and no error.
    EXPECT_EQ(read_bytes(std::string(70000, 'a')), std::string(65536, 'a'));
    // A three-byte character whose middle byte is byte 65,536: its two
    // bytes that stay are one U+FFFD.
    const std::string euro = "\xE2\x82\xAC";
    // 65,534 letters and the first two bytes of the character fill the 65,536 exactly. Repair
    // comes after the cut, so the replacement's three bytes make the result 65,537 bytes long, one
    // more than the limit on what is read.
    const std::string cut = read_bytes(std::string(65534, 'a') + euro + "tail");
    EXPECT_EQ(cut, std::string(65534, 'a') + "\xEF\xBF\xBD");
    // Input is not trimmed.
    EXPECT_EQ(read_bytes("  two lines\n\n"), "  two lines\n\n");
}

TEST(VoiceInput, EachMaximalIllFormedSubsequenceBecomesOneReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string bytes;
        std::string text;
    };
    // A prefix that could still have become a character is replaced as one unit, so E2 82 gives
    // one mark. After F4 the second byte may be at most 8F, so in F4 90 80 80 the sequence already
    // ends at F4, and the three bytes left cannot start a character: four marks in all.
    const Case cases[] = {
        {"ok \xE2\x82 x", "ok " + r + " x"},  // a truncated sequence is one
        {"\xF0\x80\x80", r + r + r},          // an impossible second byte: each byte alone
        {"\xC0\xAF", r + r},                  // overlong forms are never a prefix
        {"\xED\xA0\x80", r + r + r},          // surrogates
        {"\xFF\xFEx", r + r + "x"},           // bytes that never start a sequence
        {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
        {"caf\xC3\xA9 \xE2\x82\xAC", "caf\xC3\xA9 \xE2\x82\xAC"},  // valid text stays
    };
    for (const auto& c : cases) EXPECT_EQ(read_bytes(c.bytes), c.text) << c.bytes;
}

TEST(VoiceOptions, ValuesAreTheArgumentsAfterEachOccurrence) {
    using Args = std::vector<std::string>;
    // The last "--phrase" has nothing after it and adds no value, not even an empty one.
    EXPECT_EQ(values("--phrase", Args{"--phrase", "yes", "--phrase"}), Args{"yes"});
    // The next argument is taken as the value even when it looks like an option itself.
    EXPECT_EQ(values("--voice", Args{"--voice", "--limit"}), Args{"--limit"});
    // Repeated options keep their order, and stray arguments such as "x" are passed over.
    EXPECT_EQ(values("--language", Args{"--language", "fr", "x", "--language", "de"}),
              (Args{"fr", "de"}));
    // The name must match exactly, including its case and its dashes.
    EXPECT_EQ(values("--voice", Args{"--Voice", "a", "voice", "b"}), Args{});
    EXPECT_EQ(first_value("--code", Args{"--code", "38", "--code", "40"}), "38");
    // A missing value gives an empty string, so a caller cannot tell it from an empty value that
    // was really given.
    EXPECT_EQ(first_value("--code", Args{"--code"}), "");
}

TEST(VoiceOptions, BaseLanguageIsTheFirstNonEmptyPieceLowerCased) {
    // Empty pieces are skipped, not returned: "-US" splits into "" and "US" and gives "us", and
    // "--de" gives "de". Only a tag with no piece at all, like "", gives an empty result.
    const std::pair<std::string, std::string> cases[] = {
        {"en-US", "en"}, {"pt-BR", "pt"},      {"EN", "en"},   {"-US", "us"},
        {"", ""},        {"zh-Hans-CN", "zh"}, {"--de", "de"}, {"en--utf8", "en"},
    };
    for (const auto& [tag, base] : cases) EXPECT_EQ(base_language(tag), base) << tag;
}

}  // namespace
}  // namespace pemu::voice
