/*
 * Checks UTF-8 encoding, decoding and validation at the edges of the standard's ranges. Scalars
 * are encoded and decoded back, while surrogates and values above U+10FFFF must be refused.
 * Decoding one character tells an ill-formed sequence from one that is merely cut off, and the
 * whole-text functions are then checked on mixed input.
 */
#include "pemu/platform/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utf8_test {

namespace utf8 = pemu::platform::utf8;

namespace {

struct EncodeCase {
    char32_t c;
    std::string bytes;  // empty: not a scalar
};

// The values sit on both sides of each change in length and around the surrogates. NUL is given as
// a one-byte string, because an empty one stands for refusal.
TEST(Utf8, EncodesEveryLengthAndRefusesNonScalars) {
    const std::vector<EncodeCase> cases = {
        {0x00, std::string(1, '\0')},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, ""},
        {0xDFFF, ""},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFD, "\xEF\xBF\xBD"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x1F600, "\xF0\x9F\x98\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, ""},
        {0xFFFFFFFF, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<std::uint32_t>(c.c));
        char buf[utf8::kMaxBytes];
        const std::size_t n = utf8::encode(c.c, buf);
        EXPECT_EQ(std::string(buf, n), c.bytes);
        EXPECT_EQ(utf8::encoded_length(c.c), c.bytes.size());
        std::string appended;
        utf8::append(appended, c.c);
        // encode and append treat a non-scalar differently: for 0xD800 encode writes 0 bytes,
        // while append adds the three bytes of U+FFFD.
        EXPECT_EQ(appended, c.bytes.empty() ? "\xEF\xBF\xBD" : c.bytes);
        if (!c.bytes.empty()) {
            const auto d = utf8::decode(c.bytes);
            EXPECT_EQ(d.kind, utf8::Decoded::Valid);
            EXPECT_EQ(d.length, c.bytes.size());
            EXPECT_EQ(d.scalar, c.c);
            // The lead byte alone gives the length: 0xF0 means 4.
            EXPECT_EQ(utf8::sequence_length(static_cast<unsigned char>(c.bytes[0])), c.bytes.size());
        }
    }
}

// The length counts the bytes of the character, or of the ill-formed or cut part.
struct DecodeCase {
    const char* name;
    std::string bytes;
    utf8::Decoded::Kind kind;
    std::size_t length;
};

// "E2 82" followed by "A" is Invalid with length 2, as "A" cannot continue it, but at the end of
// the input it is Incomplete, since more bytes could still complete it. "ED A0" has length 1,
// because A0 may not follow ED.
TEST(Utf8, DecodesOneCharacterWithTheMaximalIllFormedSubpart) {
    using K = utf8::Decoded::Kind;
    const std::vector<DecodeCase> cases = {
        {"lone continuation", "\x80", K::Invalid, 1},
        {"C0 overlong lead", "\xC0\xAF", K::Invalid, 1},
        {"C1 overlong lead", "\xC1\xBF", K::Invalid, 1},
        {"F5 lead", "\xF5\x80\x80\x80", K::Invalid, 1},
        {"FF", "\xFF", K::Invalid, 1},
        {"E0 overlong", "\xE0\x80\x80", K::Invalid, 1},
        {"surrogate", "\xED\xA0\x80", K::Invalid, 1},
        {"F0 overlong", "\xF0\x80\x80\x80", K::Invalid, 1},
        {"above U+10FFFF", "\xF4\x90\x80\x80", K::Invalid, 1},
        {"two bytes then ASCII", "\xE2\x82" "A", K::Invalid, 2},
        {"three of four then ASCII", "\xF0\x9F\x98" "A", K::Invalid, 3},
        {"cut after lead", "\xE2", K::Incomplete, 1},
        {"cut after two of three", "\xE2\x82", K::Incomplete, 2},
        {"cut after three of four", "\xF0\x9F\x98", K::Incomplete, 3},
        {"ASCII", "A\x80", K::Valid, 1},
        {"euro sign", "\xE2\x82\xAC", K::Valid, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = utf8::decode(c.bytes);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.length, c.length);
    }
}

TEST(Utf8, ValidPrefixStopsAtTheFirstIllFormedByteAcrossTheAsciiWordPath) {
    // 19 is no multiple of 4, 8 or 16, so some letters are left over after whole words of any of
    // those sizes.
    const std::string ascii(19, 'a');
    EXPECT_TRUE(utf8::valid(""));
    EXPECT_TRUE(utf8::valid(ascii + "\xC3\xA9" + ascii + "\xF0\x9F\x98\x80"));
    // Runs up to and including size(), so the last round puts the bad bytes after all the letters.
    for (std::size_t at = 0; at <= ascii.size(); ++at) {
        SCOPED_TRACE(at);
        std::string s = ascii;
        s.insert(at, "\xED\xA0\x80");  // a surrogate anywhere in or after the words
        EXPECT_EQ(utf8::valid_prefix(s), at);
        EXPECT_FALSE(utf8::valid(s));
    }
    // A cut sequence does not count as valid: the prefix is 19 bytes, not 21.
    EXPECT_EQ(utf8::valid_prefix(ascii + "\xE2\x82"), ascii.size());  // cut off at the end
}

TEST(Utf8, DecodesAWholeTextWithOneReplacementPerIllFormedPart) {
    // A cut sequence and a lone continuation each become one U+FFFD; what
    // follows them is read as it is.
    const std::u32string chars = utf8::decode_lossy("a\xE2\x82" "b\x80\xE2\x82\xAC");
    EXPECT_EQ(chars, (std::u32string{U'a', 0xFFFD, U'b', 0xFFFD, U'\u20AC'}));
    // Encoding again does not restore the input: its 8 bytes became 5 characters, which take 11
    // bytes, as each replacement needs three.
    EXPECT_EQ(utf8::encode_all(chars), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD\xE2\x82\xAC");
    EXPECT_TRUE(utf8::decode_lossy("").empty());
}

}  // namespace

}  // namespace utf8_test
