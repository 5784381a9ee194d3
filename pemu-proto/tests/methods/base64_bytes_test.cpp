/*
 * Checks the Base64 byte codec against two references that share no code with it: the base64
 * command of coreutils for encoding, and a slow decoder written out rule by rule for decoding.
 * Seeded random bytes go through the encoder, back through the decoder and through the JSON
 * writers, which must agree on one string. Tables and random texts then fix which fault is
 * reported when a text has several. The last tests run the codec inside JSON readers, a record and
 * the probe command, where the position added to an error matters too. The base64 command must be
 * installed where the tests run.
 */
#include "pemu/proto/methods/base64_bytes.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "command_run.hpp"
#include "pemu/json/json.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// A record with one byte member, to see the codec inside a record's reader.
struct Blob {
    base64_bytes::Bytes data;
    std::uint32_t n = 0;
    friend bool operator==(const Blob&, const Blob&) = default;
};
PEMU_RECORD(Blob);
// The descriptor is a function-local static, so it is built on the first call and shared by later
// ones.
PEMU_RECORD(Blob) {
    // The byte member needs its codec passed in, while n gets by without one. The order of the
    // field calls is the order of the keys in written text, which the write_text check in
    // ReadersNameTheirFaults relies on.
    static const record::RecordDesc d = record::Record<Blob>("Blob")
                                            .field("data", &Blob::data, base64_bytes::codec())
                                            .field("n", &Blob::n);
    return d;
}

namespace base64_bytes_test {
namespace {

using base64_bytes::Bytes;
using testing::run_command;

// The C++ standard fixes the output of mt19937, so a given seed yields the same bytes on every
// platform and a failing length can be run again. Each byte is the low eight bits of one draw.
Bytes random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(gen() & 0xFF);
    return out;
}

// Copying by range keeps zero bytes, where going through a C string would cut the text at the
// first one.
std::string as_text(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes as_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Encodes with our encoder and coreutils', decodes ours back, and checks
// that every writer gives the same string.
void check_against_coreutils(const Bytes& bytes) {
    // The option -w0 turns off line wrapping and the final newline, so the output can be compared
    // with ours as it stands.
    const testing::CommandRun oracle = run_command("base64 -w0", as_text(bytes));
    // An ASSERT leaves this helper but not the test that called it, so the loop over short lengths
    // still goes on to the next length.
    ASSERT_EQ(oracle.status, 0);
    const std::string ours = base64_bytes::encode(bytes);
    ASSERT_EQ(ours, oracle.out) << "length " << bytes.size();
    EXPECT_EQ(ours.size(), base64_bytes::encoded_size(bytes.size()));
    auto back = base64_bytes::decode(oracle.out);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_EQ(*back, bytes);

    // Value, text and streaming writer must agree. Adding bare quotes is enough for the expected
    // text because no Base64 character has to be escaped in JSON; a writer that chose to escape
    // the slash would fail here.
    EXPECT_EQ(base64_bytes::serialize(bytes), json::Value(oracle.out));
    EXPECT_EQ(base64_bytes::serialize_text(bytes), '"' + oracle.out + '"');
    std::string written;
    json::StringWriter w(written);
    base64_bytes::serialize(w, bytes);
    EXPECT_EQ(written, '"' + oracle.out + '"');
}

TEST(Base64Bytes, EncodesLikeCoreutilsForEveryShortLength) {
    // The range covers empty input and each remainder of the length by three, so endings with no
    // padding, one sign and two signs all occur. The length doubles as the seed.
    for (std::size_t n = 0; n <= 64; ++n)
        check_against_coreutils(random_bytes(n, static_cast<unsigned>(n)));
}

TEST(Base64Bytes, EncodesLikeCoreutilsForOneMebibyte) {
    // 1048576 is 3 * 349525 + 1, so the long input also ends in a group of one byte with two
    // padding signs.
    check_against_coreutils(random_bytes(1 << 20, 7));
}

TEST(Base64Bytes, DecodesByTheRulesInTheirOrder) {
    struct Row {
        std::string_view text;
        std::string_view bytes;  // or the error text
        bool ok;
    };
    // Worked example for the dropped bits: in QR== the letter Q is 16 and R is 17, so the byte is
    // 16 << 2 | 17 >> 4 = 65, which is A, and the low four bits of R go nowhere.
    const Row rows[] = {
        {"", "", true},
        {"QQ==", "A", true},
        {"QUI=", "AB", true},
        {"QUJD", "ABC", true},
        {"QUJDRA==", "ABCD", true},
        // The bits after the last byte are dropped, not checked.
        {"QR==", "A", true},
        {"QUJ=", "AB", true},
        {"abc", base64_bytes::bad_length, false},
        {"QUJDQ", base64_bytes::bad_length, false},
        // Length first, whatever else is wrong.
        {"a=!", base64_bytes::bad_length, false},
        {"ab=c", base64_bytes::bad_padding, false},
        {"QQ==QUJD", base64_bytes::bad_padding, false},
        {"QUI=QUJD", base64_bytes::bad_padding, false},
        {"QU=!", base64_bytes::bad_padding, false},
        {"Q===", base64_bytes::bad_character, false},
        {"====", base64_bytes::bad_character, false},
        {"QU!=", base64_bytes::bad_character, false},
        {"QUJ!", base64_bytes::bad_character, false},
        {"QU A", base64_bytes::bad_character, false},
        {"QUJD\nQUJ", base64_bytes::bad_character, false},
        {"QU\xc3\xa9", base64_bytes::bad_character, false},
        {"-_AA", base64_bytes::bad_character, false},
        // Groups are checked first to last, characters in their order.
        {"QU=DQ!JD", base64_bytes::bad_padding, false},
        {"Q!JDQU=D", base64_bytes::bad_character, false},
        {"Q=JD", base64_bytes::bad_character, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.text));
        auto got = base64_bytes::decode(r.text);
        if (r.ok) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(as_text(*got), r.bytes);
        } else {
            // The streamed message is evaluated just when the assertion fails, so a result without
            // a value is not dereferenced here.
            ASSERT_FALSE(got.has_value()) << as_text(*got);
            EXPECT_EQ(got.error(), r.bytes);
        }
    }
}

TEST(Base64Bytes, EveryCharacterOutsideTheAlphabetIsRefused) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // The counter is an int because an unsigned char would wrap from 255 to 0 and the loop would
    // not end.
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        // The padding sign is left out since it is a padding fault in the third or fourth place,
        // not a character fault.
        if (alphabet.find(ch) != std::string_view::npos || ch == '=') continue;
        // The bad character goes into the first of two groups, so the fault lies in a group that
        // is not the last.
        for (std::size_t at = 0; at < 4; ++at) {
            std::string text = "QUJDQUJD";
            text[at] = ch;
            EXPECT_EQ(base64_bytes::decode(text).error(), base64_bytes::bad_character)
                << c << " " << at;
        }
    }
}

// The decoding rules written out one by one, slowly, as the reference the
// table-driven decoder must match on every input.
std::expected<Bytes, std::string_view> reference_decode(std::string_view text) {
    const std::string_view alphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Checking the length first also keeps the reads of text[g + 1] to text[g + 3] within bounds.
    if (text.size() % 4 != 0) return std::unexpected(base64_bytes::bad_length);
    Bytes out;
    for (std::size_t g = 0; g < text.size(); g += 4) {
        const bool last = g + 4 == text.size();
        // Call this for characters already found in the alphabet; for others find gives npos and
        // the number is meaningless.
        const auto value = [&](char c) { return static_cast<unsigned>(alphabet.find(c)); };
        const char c1 = text[g], c2 = text[g + 1], c3 = text[g + 2], c4 = text[g + 3];
        // The padding sign is not in the alphabet, so in the first two places it counts as a bad
        // character.
        if (alphabet.find(c1) == std::string_view::npos ||
            alphabet.find(c2) == std::string_view::npos) {
            return std::unexpected(base64_bytes::bad_character);
        }
        if (c3 == '=') {
            // A padding sign in third place needs another after it, so QU=! is a padding fault
            // although the exclamation mark is a bad character as well.
            if (!last || c4 != '=') return std::unexpected(base64_bytes::bad_padding);
        } else if (alphabet.find(c3) == std::string_view::npos) {
            return std::unexpected(base64_bytes::bad_character);
        }
        if (c4 == '=') {
            if (!last) return std::unexpected(base64_bytes::bad_padding);
        } else if (alphabet.find(c4) == std::string_view::npos) {
            return std::unexpected(base64_bytes::bad_character);
        }
        // For QUJD the values are 16, 20, 9 and 3. The bytes are 64 | 1 = 65, then (20 & 15) << 4
        // | 2 = 66, then (9 & 3) << 6 | 3 = 67, which spells ABC.
        out.push_back(static_cast<std::uint8_t>(value(c1) << 2 | value(c2) >> 4));
        if (c3 != '=')
            out.push_back(static_cast<std::uint8_t>((value(c2) & 15) << 4 | value(c3) >> 2));
        if (c4 != '=') out.push_back(static_cast<std::uint8_t>((value(c3) & 3) << 6 | value(c4)));
    }
    return out;
}

TEST(Base64Bytes, DecoderMatchesTheRulesOnRandomTexts) {
    // Few characters, so that padding and faults turn up in every place.
    const std::string_view pool = "AQ/+z9==== !\n\xff";
    std::mt19937 gen(2024);
    for (int i = 0; i < 200000; ++i) {
        // Lengths run from 0 to 16, and the five multiples of four among them get past the length
        // check with up to four groups.
        std::string text(gen() % 17, 'A');
        for (char& c : text) c = pool[gen() % pool.size()];
        const auto want = reference_decode(text);
        const auto got = base64_bytes::decode(text);
        // Both must agree on success before either result is dereferenced below.
        ASSERT_EQ(got.has_value(), want.has_value()) << text;
        if (want) {
            ASSERT_EQ(*got, *want) << text;
        } else {
            ASSERT_EQ(got.error(), want.error()) << text;
        }
    }
}

TEST(Base64Bytes, ReadersNameTheirFaults) {
    EXPECT_EQ(*base64_bytes::deserialize(json::Value("QUJD")), as_bytes("ABC"));
    EXPECT_EQ(base64_bytes::deserialize(json::Value(12)).error().display(),
              "invalid type: integer `12`, expected a string");
    EXPECT_EQ(base64_bytes::deserialize(json::Value("abc")).error().display(),
              "base64 length must be a multiple of four");
    EXPECT_EQ(*base64_bytes::deserialize_text(R"( "QQ==" )"), as_bytes("A"));
    // From text the decoder's sentence is placed at the closing quote.
    EXPECT_EQ(base64_bytes::deserialize_text(R"("ab=c")").error().display(),
              "invalid base64 padding at line 1 column 6");
    EXPECT_EQ(base64_bytes::deserialize_text("12").error().display(),
              "invalid type: integer `12`, expected a string at line 1 column 2");
    // An escaped character is decoded before the Base64 is.
    EXPECT_EQ(*base64_bytes::deserialize_text(R"("\u0051Q==")"), as_bytes("A"));

    // The column counts from the start of the whole text, not of the member: eight characters up
    // to the colon and six for the quoted string make 14.
    EXPECT_EQ(record::read_bytes<Blob>(R"({"data":"ab=c","n":1})").error().display(),
              "invalid base64 padding at line 1 column 14");
    EXPECT_EQ(record::read_bytes<Blob>("{\"n\":1,\n\"data\":\"QU A\"}").error().display(),
              "invalid base64 character at line 2 column 13");
    // Null is refused rather than read as empty bytes, and a parsed value carries no position to
    // report.
    EXPECT_EQ(record::read_value<Blob>(*json::parse(R"({"data":null,"n":1})")).error().display(),
              "invalid type: null, expected a string");
    EXPECT_EQ(record::read_buffered<Blob>(*json::parse_content(R"({"data":"abc","n":1})"))
                  .error()
                  .display(),
              "base64 length must be a multiple of four");
    const Blob blob{as_bytes("hello"), 3};
    EXPECT_EQ(record::write_text(blob), R"({"data":"aGVsbG8=","n":3})");
    EXPECT_EQ(record::write_count(blob), record::write_text(blob).size());
    EXPECT_EQ(*record::read_bytes<Blob>(record::write_text(blob)), blob);
    EXPECT_EQ(*record::read_value<Blob>(record::write_value(blob)), blob);
}

TEST(Base64Bytes, ProbeEncodesAndDecodes) {
    const Bytes bytes = random_bytes(1000, 99);
    const testing::CommandRun oracle = run_command("base64 -w0", as_text(bytes));
    const testing::CommandRun enc = testing::probe(as_text(bytes), "b64 enc");
    EXPECT_EQ(enc.status, 0);
    // The probe ends its encoded output with a newline, which base64 -w0 does not; its decoded
    // output below is the raw bytes alone.
    EXPECT_EQ(enc.out, oracle.out + "\n");
    const testing::CommandRun dec = testing::probe(oracle.out, "b64 dec");
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, as_text(bytes));
    const testing::CommandRun bad = testing::probe("ab=c", "b64 dec");
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.out, "invalid base64 padding\n");
    EXPECT_EQ(testing::probe("", "b64 enc").out, "\n");
}

}  // namespace
}  // namespace base64_bytes_test
}  // namespace pemu::proto
