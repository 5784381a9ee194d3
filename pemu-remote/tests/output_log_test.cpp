// The session output log on real files: its bytes on disk, recovery after
// damage and after a writer killed mid-append, the ring, and the old layout.

#include "pemu/remote/output_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "pemu/remote/digest.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::remote {
namespace output_log_test {
namespace {

namespace L = output_log_layout;

std::string probe() { return pemu::test::binary_dir() + "/pemu-remote/remote-probe"; }

std::string pattern(std::size_t size, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (auto& b : bytes) b = static_cast<char>(random() & 0xff);
    return bytes;
}

std::uint64_t be64(std::string_view bytes, std::size_t at) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < 8; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

std::uint32_t be32(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The raw SHA-256 of the start's eight big-endian bytes and the data.
std::string page_digest(std::uint64_t start, std::string_view data) {
    std::string be(8, '\0');
    for (int i = 7; i >= 0; --i, start >>= 8)
        be[static_cast<std::size_t>(i)] = static_cast<char>(start & 0xff);
    Sha256 digest;
    digest.update(be);
    digest.update(data);
    return digest.digest();
}

void flip_byte(const std::string& path, std::uint64_t offset) {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    file.seekg(static_cast<std::streamoff>(offset));
    char c = 0;
    file.get(c);
    file.seekp(static_cast<std::streamoff>(offset));
    file.put(static_cast<char>(c ^ 0x5a));
}

std::string read_all_retained(const RemoteOutputLog& log) {
    auto chunk = log.read_from(0, SIZE_MAX);
    EXPECT_TRUE(chunk) << chunk.error().message;
    return chunk ? chunk->bytes : std::string();
}

class OutputLog : public ::testing::Test {
  protected:
    test::TempDir dir{"pemu-output-log"};
    std::string path = dir / "output.log";

    RemoteOutputLog open_ok() {
        auto log = RemoteOutputLog::open(path);
        EXPECT_TRUE(log) << log.error().message;
        return std::move(*log);
    }
    Error open_error() {
        auto log = RemoteOutputLog::open(path);
        EXPECT_FALSE(log);
        return log ? Error{} : log.error();
    }
};

TEST_F(OutputLog, ANewLogIsSixteenPrivateBytesAndEmpty) {
    auto log = open_ok();
    EXPECT_EQ(test::file_bytes(path), std::string("PMLG\0\0\0\3\0\0\0\0\0\0\0\0", 16));
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(log.end_offset(), 0u);
    auto empty = log.read_from(0, 10);
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->offset, 0u);
    EXPECT_EQ(empty->bytes, "");
    EXPECT_EQ(log.append("").value(), 0u);
    EXPECT_EQ(test::file_bytes(path).size(), 16u);
}

TEST_F(OutputLog, AppendsLandWherePagesAndHeadersBelong) {
    const std::string data = pattern(65537, 1);
    {
        auto log = open_ok();
        EXPECT_EQ(log.append(data).value(), 0u);
        EXPECT_EQ(log.end_offset(), 65537u);
        ASSERT_EQ(log.pages().size(), 2u);
        EXPECT_EQ(log.pages()[0], (RemoteOutputLog::PageEntry{0, 65536, 0}));
        EXPECT_EQ(log.pages()[1], (RemoteOutputLog::PageEntry{65536, 1, 0}));
    }
    const std::string file = test::file_bytes(path);
    ASSERT_EQ(file.size(), L::data_offset(1) + 1);
    struct Header {
        std::uint64_t slot;
        std::uint64_t start;
        std::uint32_t len;
        std::string_view data;
    };
    const Header headers[] = {{0, 0, 65536, std::string_view(data).substr(0, 65536)},
                              {1, 65536, 1, std::string_view(data).substr(65536)}};
    for (const auto& h : headers) {
        const std::size_t at = L::header_offset(h.slot, 0);
        EXPECT_EQ(at, 16 + h.slot * 65664);
        EXPECT_EQ(be64(file, at), h.start);
        EXPECT_EQ(be32(file, at + 8), h.len);
        EXPECT_EQ(file.substr(at + 12, 4), "PMCM");
        EXPECT_EQ(file.substr(at + 16, 32), page_digest(h.start, h.data));
        EXPECT_EQ(file.substr(at + 48, 16), std::string(16, '\0'));
        EXPECT_EQ(file.substr(L::data_offset(h.slot), h.len), h.data);
    }
    EXPECT_EQ(file.substr(L::header_offset(1, 1), 64), std::string(64, '\0'))
        << "a new page writes copy 0 only";
    auto reopened = open_ok();
    EXPECT_EQ(reopened.end_offset(), 65537u);
    EXPECT_EQ(read_all_retained(reopened), data);
}

TEST_F(OutputLog, AGrowingPageAlternatesItsHeaderCopies) {
    for (int copy : {0, 1, 0}) {
        auto log = open_ok();
        const auto before = log.end_offset();
        EXPECT_EQ(log.append("x").value(), before);
        ASSERT_EQ(log.pages().size(), 1u);
        EXPECT_EQ(log.pages().back().header_copy, copy);
        auto reopened = open_ok();
        ASSERT_EQ(reopened.pages().size(), 1u);
        EXPECT_EQ(reopened.pages().back(), log.pages().back());
        EXPECT_EQ(reopened.end_offset(), before + 1);
    }
    auto log = open_ok();
    EXPECT_EQ(read_all_retained(log), "xxx");
}

TEST_F(OutputLog, AfterTheRingIsFullTheOldestPageMakesWay) {
    const std::string page = pattern(65536, 2);
    {
        auto log = open_ok();
        for (int i = 0; i < 513; ++i) ASSERT_TRUE(log.append(page));
        EXPECT_EQ(log.pages().size(), 512u);
        EXPECT_EQ(log.pages().front().start, 65536u);
        EXPECT_EQ(log.pages().back().start, 33554432u);
    }
    EXPECT_EQ(std::filesystem::file_size(path), L::max_file_size);
    auto run = test::run_shell(probe() + " log-read " + path + " 0 100 2>&1 >/dev/null");
    EXPECT_EQ(run.out, "offset 65536\n");
    auto log = open_ok();
    auto chunk = log.read_from(0, 100);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->offset, 65536u);
    EXPECT_EQ(chunk->bytes, page.substr(0, 100));
    // A read across two pages joins them.
    auto across = log.read_from(65536 * 2 - 3, 6);
    ASSERT_TRUE(across);
    EXPECT_EQ(across->bytes, page.substr(65533) + page.substr(0, 3));
    EXPECT_EQ(log.end_offset(), 513u * 65536);

    // One changed byte inside an interior page breaks the chain.
    flip_byte(path, L::data_offset(7) + 1234);
    auto end = test::run_shell(probe() + " log-end " + path + " 2>&1");
    EXPECT_EQ(end.out, "remote-probe: output log has a gap or corrupt interior page\n");
    EXPECT_EQ(open_error().message, "output log has a gap or corrupt interior page");
}

TEST_F(OutputLog, ReadsPastTheEndOrOfNothingAnswerTheEnd) {
    auto log = open_ok();
    ASSERT_TRUE(log.append("hello"));
    struct Case {
        std::uint64_t offset;
        std::size_t max;
        std::uint64_t answer;
        std::string bytes;
    };
    const Case cases[] = {
        {0, 5, 0, "hello"}, {1, 2, 1, "el"}, {3, 100, 3, "lo"},
        {5, 10, 5, ""},     {99, 10, 5, ""}, {0, 0, 5, ""},
    };
    for (const auto& c : cases) {
        auto chunk = log.read_from(c.offset, c.max);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->offset, c.answer) << c.offset << " " << c.max;
        EXPECT_EQ(chunk->bytes, c.bytes) << c.offset << " " << c.max;
    }
}

TEST_F(OutputLog, DamageToTheNewestPageFallsBackToWhatAValidHeaderCovers) {
    const std::string full = pattern(65536, 3);
    {
        auto log = open_ok();
        ASSERT_TRUE(log.append(full));
        ASSERT_TRUE(log.append("abc"));  // page 1, copy 0, 3 bytes
        ASSERT_TRUE(log.append("de"));   // page 1, copy 1, 5 bytes
    }
    // A byte only the newer copy covers: the older copy holds.
    flip_byte(path, L::data_offset(1) + 4);
    {
        auto log = open_ok();
        EXPECT_EQ(log.end_offset(), 65536u + 3);
        EXPECT_EQ(log.pages().back(), (RemoteOutputLog::PageEntry{65536, 3, 0}));
        // Appending goes on from the recovered end, into the other copy.
        ASSERT_TRUE(log.append("XY"));
        EXPECT_EQ(log.pages().back().header_copy, 1);
    }
    EXPECT_EQ(read_all_retained(open_ok()), full + "abcXY");
    // A byte both copies cover: the page is gone and the end moves back.
    flip_byte(path, L::data_offset(1));
    auto log = open_ok();
    EXPECT_EQ(log.end_offset(), 65536u);
    EXPECT_EQ(read_all_retained(log), full);
}

TEST_F(OutputLog, ACutLastSlotKeepsTheCopyWhoseBytesArePresent) {
    {
        auto log = open_ok();
        ASSERT_TRUE(log.append(pattern(65536, 4)));
        ASSERT_TRUE(log.append("0123456789"));  // copy 0 covers 10 bytes
        ASSERT_TRUE(log.append("abcdef"));      // copy 1 covers 16
    }
    std::filesystem::resize_file(path, L::data_offset(1) + 12);
    auto log = open_ok();
    EXPECT_EQ(log.end_offset(), 65536u + 10);
    EXPECT_EQ(log.read_from(65536, 100)->bytes, "0123456789");
}

TEST_F(OutputLog, FilesThatAreNoLogFailToOpen) {
    const std::string v3_header("PMLG\0\0\0\3\0\0\0\0\0\0\0\0", 16);
    struct Case {
        std::string bytes;
        ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {"", ErrorKind::unexpected_eof, "failed to fill whole buffer"},
        {"PMLG\0\0\0", ErrorKind::unexpected_eof, "failed to fill whole buffer"},
        {std::string("PMLX\0\0\0\3\0\0\0\0\0\0\0\0", 16), ErrorKind::invalid_data,
         "output log magic is invalid"},
        {std::string("PMLG\0\0\0\3\0\0\0\0\0\0\0\1", 16), ErrorKind::invalid_data,
         "output log version or size is invalid"},
        {std::string("PMLG\0\0\0\2\0\0\0\0\0\0\0\0", 16), ErrorKind::invalid_data,
         "output log version or size is invalid"},
        {v3_header + std::string(L::max_file_size - 16 + 1, '\0'), ErrorKind::invalid_data,
         "output log version or size is invalid"},
        {std::string("PMLG\0\0\0\1", 8) + std::string(8, '\xff') + "x", ErrorKind::invalid_data,
         "legacy output log exceeds its bounds"},
        {std::string("PMLG\0\0\0\1\0\0\0\0\0\0\0\0", 16) + std::string(L::legacy_max_data + 1, 'x'),
         ErrorKind::invalid_data, "legacy output log exceeds its bounds"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message + " " + std::to_string(c.bytes.size()));
        test::write_file(path, c.bytes);
        const Error error = open_error();
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.message, c.message);
        EXPECT_EQ(test::file_bytes(path).size(), c.bytes.size()) << "the file is left as it was";
    }
    std::filesystem::remove(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(open_error().message, "output log is not a regular file");
    std::filesystem::remove(path);
    test::write_file(dir / "target", "");
    std::filesystem::create_symlink(dir / "target", path);
    EXPECT_EQ(open_error().message, "refusing to follow a symlink in remote state");
}

TEST_F(OutputLog, AVersionOneLogIsReadOnly) {
    test::write_file(path, std::string("PMLG\0\0\0\1\0\0\0\0\0\0\x03\xe8", 16) + "0123456789");
    auto log = open_ok();
    EXPECT_TRUE(log.legacy());
    EXPECT_EQ(log.end_offset(), 1010u);
    for (std::uint64_t offset : {0u, 500u, 1000u}) {
        auto chunk = log.read_from(offset, 10);
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->offset, 1000u);
        EXPECT_EQ(chunk->bytes, "0123456789");
    }
    EXPECT_EQ(log.read_from(1004, 3)->bytes, "456");
    auto refused = log.append("x");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::unsupported);
    EXPECT_EQ(refused.error().message, "version 1 output logs are read-only");
    EXPECT_TRUE(log.sync_data());
}

TEST_F(OutputLog, OffsetsNeverOverflow) {
    // A legacy log at the very top of the offset range reads; a version 3
    // log cannot get there, so the overflow check is met through a forged
    // page at the last page start the ring allows.
    const std::uint64_t start = (UINT64_MAX / 65536) * 65536;
    std::string file("PMLG\0\0\0\3\0\0\0\0\0\0\0\0", 16);
    const std::uint64_t slot = L::slot_of(start);
    file.resize(L::data_offset(slot) + 10, '\0');
    std::string header(64, '\0');
    std::uint64_t v = start;
    for (int i = 7; i >= 0; --i, v >>= 8)
        header[static_cast<std::size_t>(i)] = static_cast<char>(v & 0xff);
    header[11] = 10;
    header.replace(12, 4, "PMCM");
    header.replace(16, 32, page_digest(start, std::string(10, 'z')));
    file.replace(L::header_offset(slot, 0), 64, header);
    file.replace(L::data_offset(slot), 10, std::string(10, 'z'));
    test::write_file(path, file);
    auto log = open_ok();
    EXPECT_EQ(log.end_offset(), start + 10);
    const std::uint64_t room = UINT64_MAX - log.end_offset();
    auto refused = log.append(std::string(room + 1, 'y'));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "output offset overflow");
    EXPECT_EQ(log.end_offset(), start + 10);
}

TEST_F(OutputLog, TheProbeWritesTheLayoutThatOtherToolsRead) {
    auto run = test::run_shell("printf abc | " + probe() + " log-append " + path);
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(std::filesystem::file_size(path), 147u);
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::run_shell("head -c 8 " + path + " | od -An -c | tr -s ' '").out,
              " P M L G \\0 \\0 \\0 003\n");
    const auto stored = test::run_shell(
        "dd if=" + path + " bs=1 skip=32 count=32 2>/dev/null | od -An -tx1 | tr -d ' \\n'");
    const auto expected = test::run_shell(
        "printf '\\0\\0\\0\\0\\0\\0\\0\\0abc' | sha256sum | cut -d' ' -f1 | tr -d '\\n'");
    EXPECT_EQ(stored.out, expected.out);
    EXPECT_EQ(test::run_shell("printf de | " + probe() + " log-append " + path).out, "3\n");
    EXPECT_EQ(test::run_shell(probe() + " log-end " + path).out, "5\n");
    EXPECT_EQ(test::run_shell(probe() + " log-read " + path + " 1 3 2>&1").out, "bcdoffset 1\n");
}

// A writer killed with SIGKILL at any moment leaves a log that opens and holds
// a prefix of what was written, no shorter than what the writer had finished
// before the last sizable gap.
TEST_F(OutputLog, AWriterKilledMidAppendLeavesAWholePrefix) {
    const std::string input = pattern(6 * 1024 * 1024, 5);
    test::write_file(dir / "input", input);
    std::uint64_t recovered_total = 0;
    for (int round = 0; round < 6; ++round) {
        SCOPED_TRACE(round);
        std::filesystem::remove(path);
        // The writer is fed slowly enough to be caught inside its appends.
        const pid_t writer = ::fork();
        ASSERT_GE(writer, 0);
        if (writer == 0) {
            const int in = ::open((dir / "input").c_str(), O_RDONLY);
            ::dup2(in, 0);
            ::execl(probe().c_str(), "remote-probe", "log-append", path.c_str(), nullptr);
            ::_exit(127);
        }
        // Wait until the log has grown by a varying amount, then kill.
        const std::uint64_t target = 16 + static_cast<std::uint64_t>(round) * 700000 + 12345;
        for (int i = 0; i < 2000; ++i) {
            std::error_code ec;
            const auto size = std::filesystem::file_size(path, ec);
            if (!ec && size >= target) break;
            int status = 0;
            if (::waitpid(writer, &status, WNOHANG) == writer) break;
            ::usleep(200);
        }
        ::kill(writer, SIGKILL);
        int status = 0;
        ::waitpid(writer, &status, 0);
        auto log = open_ok();
        const std::string kept = read_all_retained(log);
        recovered_total += kept.size();
        EXPECT_EQ(kept, input.substr(0, kept.size()));
        EXPECT_EQ(log.end_offset(), kept.size());
        // Appending goes on from there and reads back whole.
        ASSERT_TRUE(log.append("tail"));
        EXPECT_EQ(read_all_retained(open_ok()), input.substr(0, kept.size()) + "tail");
    }
    EXPECT_GT(recovered_total, 0u);
}

TEST_F(OutputLog, DataSyncSucceedsOnAnOpenLog) {
    auto log = open_ok();
    ASSERT_TRUE(log.append("x"));
    EXPECT_TRUE(log.sync_data());
}

}  // namespace
}  // namespace output_log_test
}  // namespace pemu::remote
