/*
 * Runs the built log-probe program with output on its standard input, then checks the offsets it
 * prints, its exit status and the bytes of the log file it leaves in a temporary folder.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using pemu::test::TempDir;

const std::string probe = pemu::test::binary_dir() + "/pemu-engine/probe/log-probe";

std::uint64_t header_base(const std::string& bytes) {
    std::uint64_t base = 0;
    // The base is eight big-endian bytes after the magic and version; the cast stops bytes above
    // 0x7f from sign-extending.
    for (std::size_t i = 8; i < 16; ++i) base = (base << 8) | static_cast<unsigned char>(bytes[i]);
    return base;
}

TEST(LogProbe, FiveBytesMakeA21ByteLog) {
    TempDir dir;
    auto run = pemu::test::run_with_input(probe + " " + dir.path().string() + " s", "hello");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "0 5\n");
    const std::string bytes = pemu::test::file_bytes(dir / "s.bin");
    ASSERT_EQ(bytes.size(), 21u);
    EXPECT_EQ(bytes.substr(0, 4), "PEMT");
    // The length is given because the text would otherwise end at its first zero byte.
    EXPECT_EQ(bytes.substr(4, 4), std::string("\0\0\0\1", 4));
    EXPECT_EQ(header_base(bytes), 0u);
}

TEST(LogProbe, TheAppendPast8MiBCutsToTheNewestMiB) {
    TempDir dir;
    // 128 chunks fill 8 MiB exactly, the 129th triggers the cut and two more follow it.
    const std::size_t total = 8 * 1024 * 1024 + 3 * 65536;
    std::string input(total, '\0');
    for (std::size_t i = 0; i < total; ++i) input[i] = static_cast<char>('a' + i % 23);
    auto run =
        pemu::test::run_with_input(probe + " " + dir.path().string() + " s --chunk 65536", input);
    ASSERT_EQ(run.status, 0);
    // Offsets continue across the cut: the last line ends at the total.
    EXPECT_NE(run.out.find("8388608 8454144\n"), std::string::npos);
    EXPECT_TRUE(run.out.ends_with(" " + std::to_string(total) + "\n"));
    const std::string bytes = pemu::test::file_bytes(dir / "s.bin");
    const std::uint64_t cut_at = 8454144;  // the append that went past 8 MiB
    const std::uint64_t base = cut_at - 1024 * 1024;
    EXPECT_EQ(header_base(bytes), base);
    // The file holds the kept MiB plus the two later chunks, everything from 7405568 on.
    EXPECT_EQ(bytes.substr(16), input.substr(base));
}

TEST(LogProbe, MisuseExitsWith2) {
    EXPECT_EQ(pemu::test::run_shell(probe + " only-one 2>/dev/null").status, 2);
    EXPECT_EQ(pemu::test::run_shell(probe + " f s --chunk 0 2>/dev/null").status, 2);
}

}  // namespace
