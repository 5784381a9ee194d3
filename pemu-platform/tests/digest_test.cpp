/*
 * Checks the hex writing of bytes and the SHA-256 of files. File digests are compared with the
 * digest of the same bytes in memory, for an empty, a short and a long file, and once with a known
 * answer. A missing file must keep its system error number.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "pemu/platform/hex.hpp"
#include "pemu/platform/sha256.hpp"
#include "pemu/test/temp_dir.hpp"

namespace digest_test {

using namespace pemu::platform;
using pemu::test::TempDir;
using pemu::test::write_file;

TEST(Hex, TwoLowerCaseDigitsPerByteHighHalfFirst) {
    struct Case {
        std::string bytes;
        std::string hex;
    };
    // The bytes 0x0f and 0xf0 catch a dropped leading zero as well as swapped halves.
    const Case cases[] = {
        {"", ""},
        {std::string(1, '\0'), "00"},
        {"\x0f\xf0", "0ff0"},
        {"\x01\x23\x45\x67\x89\xab\xcd\xef", "0123456789abcdef"},
        {"\xff", "ff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hex_lower(c.bytes), c.hex);
        const std::vector<std::uint8_t> raw(c.bytes.begin(), c.bytes.end());
        // Starts with text in place, to show that append_hex adds to the string instead of
        // replacing it.
        std::string appended = "id_";
        append_hex(appended, raw);
        EXPECT_EQ(appended, "id_" + c.hex);
    }
    EXPECT_EQ(hex_digit(10), 'a');
    EXPECT_EQ(hex_digit(10, true), 'A');
    EXPECT_EQ(hex_digit(0x1f), 'f');  // only the low four bits count
}

TEST(FileDigest, MatchesTheDigestOfTheSameBytesAcrossBlocks) {
    TempDir dir;
    std::string big;
    // 7 is odd, so the low eight bits run through all 256 values before they repeat.
    for (int i = 0; i < 200000; ++i) big.push_back(static_cast<char>(i * 7));
    const struct {
        std::string name;
        std::string bytes;
    } cases[] = {{"empty", ""}, {"abc", "abc"}, {"big", big}};
    for (const auto& c : cases) {
        write_file(dir.path().string() + "/" + c.name, c.bytes);
        auto digest = file_sha256_hex(dir.path().string() + "/" + c.name);
        ASSERT_TRUE(digest) << c.name;
        EXPECT_EQ(*digest, sha256_hex(c.bytes)) << c.name;
    }
    // The comparison above would miss a mistake shared by both functions; this is the standard's
    // published digest of "abc".
    EXPECT_EQ(*file_sha256_hex(dir.path().string() + "/abc"),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    auto missing = file_sha256_hex(dir.path().string() + "/missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

}  // namespace digest_test
