/*
 * Checks the output log through its results and through the raw bytes on disk. Expected files are
 * built and taken apart by small helpers that spell out the 16-byte header by hand, and long
 * output is generated so that a byte follows from its logical offset, which makes a shifted read
 * show. Logical offsets keep counting when the file is cut or started anew, and the base in the
 * header gives the offset of the first stored byte. Recent bytes can also come from a tail in
 * memory, so several tests set that tail to 0 to force reads from the file.
 */
#include "pemu/engine/log/output_log.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pemu/test/split_feed.hpp"
#include "pemu/test/temp_dir.hpp"

namespace output_log_test {

using namespace pemu::engine;
using pemu::test::file_bytes;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

constexpr std::uint64_t MiB = 1024 * 1024;

// Builds the header as the file stores it: the magic, four bytes of version and eight of base,
// both big-endian. For base 1000 the last two bytes are 03 e8.
std::string header(std::uint32_t version, std::uint64_t base) {
    std::string bytes = "PEMT";
    for (int shift = 24; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((version >> shift) & 0xffU);
    }
    for (int shift = 56; shift >= 0; shift -= 8) {
        bytes += static_cast<char>((base >> shift) & 0xffU);
    }
    return bytes;
}

struct FileHeader {
    std::string magic;
    std::uint32_t version = 0;
    std::uint64_t base = 0;
};

FileHeader parse_header(const std::string& bytes) {
    FileHeader out;
    // Too short a file gives an empty magic and zeros, so the caller's comparison fails instead of
    // reading past the end.
    if (bytes.size() < 16) return out;
    out.magic = bytes.substr(0, 4);
    for (std::size_t i = 4; i < 8; ++i) {
        out.version = (out.version << 8) | static_cast<unsigned char>(bytes[i]);
    }
    for (std::size_t i = 8; i < 16; ++i) {
        out.base = (out.base << 8) | static_cast<unsigned char>(bytes[i]);
    }
    return out;
}

// The byte at a logical offset of the generated output, so any read can be
// checked against where its bytes belong.
char byte_at(std::uint64_t offset) {
    // Seven shares no factor with 26, so 26 offsets in a row give 26 different letters. The second
    // term shifts the pattern every 251 bytes: offset 251 gives 'q' where the first term alone
    // would give 'p'.
    return static_cast<char>('a' + (offset * 7 + offset / 251) % 26);
}

std::string output_from(std::uint64_t offset, std::size_t count) {
    std::string bytes(count, '\0');
    for (std::size_t i = 0; i < count; ++i) bytes[i] = byte_at(offset + i);
    return bytes;
}

TEST(OutputLog, WriterOnMissingFileStartsANewLog) {
    TempDir dir;
    // With nothing masked, the modes checked below are those the log itself asks for.
    pemu::test::Umask umask(0);
    auto log = OutputLog::writer((dir / "logs"), "s1");
    ASSERT_TRUE(log) << log.error().message;
    EXPECT_EQ(log->path(), dir / "logs/s1.bin");
    EXPECT_EQ(pemu::test::mode_of(dir / "logs/s1.bin"), 0600u);
    EXPECT_EQ(pemu::test::mode_of(dir / "logs"), 0700u);
    auto range = log->append("hello");
    ASSERT_TRUE(range);
    EXPECT_EQ(*range, (LogRange{0, 5}));
    const std::string bytes = file_bytes(dir / "logs/s1.bin");
    EXPECT_EQ(bytes, header(1, 0) + "hello");
    EXPECT_EQ(bytes.size(), 21u);
    // An empty append succeeds and gives an empty range at the current end.
    EXPECT_EQ(*log->append(""), (LogRange{5, 5}));
}

TEST(OutputLog, WriterContinuesAnExistingLogAtItsEnd) {
    TempDir dir;
    write_file(dir / "s.bin", header(1, 1000) + "abc");
    auto log = OutputLog::writer(dir.path().string(), "s");
    ASSERT_TRUE(log);
    EXPECT_EQ(log->base(), 1000u);
    // The base of 1000 plus the three stored bytes. Reading from 0 further down starts at 1000, as
    // nothing older is held.
    EXPECT_EQ(log->end(), 1003u);
    EXPECT_EQ(*log->append("de"), (LogRange{1003, 1005}));
    EXPECT_EQ(file_bytes(dir / "s.bin"), header(1, 1000) + "abcde");
    // Bytes from before the opening come from the file.
    EXPECT_EQ(log->read(0, 100), (LogRead{1000, "abcde"}));
}

TEST(OutputLog, ForeignAndShortFilesAndVersions) {
    struct Case {
        const char* name;
        std::string content;
        const char* view_error;  // nullptr: the view opens
        // Where no error text is given, this also decides whether the view opens: the short file
        // has no text to compare but must still be refused.
        bool writer_keeps;
    };
    const std::vector<Case> cases = {
        {"wrong magic", "XEMT" + header(1, 7).substr(4) + "data", "invalid output log magic",
         false},
        {"short header", "PEMT\0\0", nullptr, false},
        {"version 2", header(2, 7) + "data", "unsupported output log version", true},
        {"version 1", header(1, 7) + "data", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        write_file(dir / "s.bin", c.content);
        auto view =
            OutputLog::view(dir.path().string(), "s", 0, OutputLog::daemon_file_capacity, true);
        auto opened = view.open_or_recover();
        if (c.view_error != nullptr) {
            ASSERT_FALSE(opened);
            EXPECT_EQ(opened.error().message, c.view_error);
            EXPECT_EQ(opened.error().kind, pemu::platform::ErrorKind::invalid_data);
        } else if (c.writer_keeps) {
            EXPECT_TRUE(opened);
        } else {
            EXPECT_FALSE(opened);
        }
        // A view never writes.
        EXPECT_EQ(file_bytes(dir / "s.bin"), c.content);

        auto writer = OutputLog::writer(dir.path().string(), "s");
        ASSERT_TRUE(writer);
        ASSERT_TRUE(writer->append("xy"));
        if (c.writer_keeps) {
            EXPECT_EQ(file_bytes(dir / "s.bin"), c.content + "xy");
            // The base 7, the four bytes of "data" and the two new ones make 13. This holds for
            // version 2 as well, which a writer continues although a view refuses it.
            EXPECT_EQ(writer->end(), 13u);
        } else {
            EXPECT_EQ(file_bytes(dir / "s.bin"), header(1, 0) + "xy");
            // The old content was dropped and the log began again at offset 0.
            EXPECT_EQ(writer->end(), 2u);
        }
    }
}

TEST(OutputLog, ViewOnMissingFileFailsButReaderBeforeLaunchWaits) {
    TempDir dir;
    auto view = OutputLog::view(dir.path().string(), "s", 0, 0, true);
    auto opened = view.open_or_recover();
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind, pemu::platform::ErrorKind::not_found);

    // Made before the session has a file: it reads as an empty log and must not create the file
    // itself.
    auto reader = OutputLog::reader_before_launch(dir.path().string(), "s");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->end(), 0u);
    EXPECT_EQ(reader->read(0, 10), (LogRead{0, ""}));
    EXPECT_FALSE(reader->refresh_from_disk());
    EXPECT_FALSE(std::filesystem::exists(dir / "s.bin"));

    write_file(dir / "s.bin", header(1, 0) + "later");
    // The first refresh picks up the new file and reports a change; the second finds nothing
    // further and reports none.
    EXPECT_TRUE(reader->refresh_from_disk());
    EXPECT_FALSE(reader->refresh_from_disk());
    EXPECT_EQ(reader->read(0, 100), (LogRead{0, "later"}));
}

TEST(OutputLog, ViewFollowsAWriterAndNeverWrites) {
    TempDir dir;
    auto writer = OutputLog::writer(dir.path().string(), "s");
    ASSERT_TRUE(writer);
    EXPECT_FALSE(writer->refresh_from_disk());
    ASSERT_TRUE(writer->append("one "));
    auto view = OutputLog::view(dir.path().string(), "s", OutputLog::daemon_tail_capacity,
                                OutputLog::daemon_file_capacity, true);
    ASSERT_TRUE(view.open_or_recover());
    EXPECT_EQ(view.end(), 4u);
    ASSERT_TRUE(writer->append("two"));
    EXPECT_TRUE(view.refresh_from_disk());
    EXPECT_FALSE(view.refresh_from_disk());
    EXPECT_EQ(view.read(0, 100), (LogRead{0, "one two"}));
    // Offsets 2, 3 and 4 of "one two", a range that spans both appends.
    EXPECT_EQ(view.read(2, 3), (LogRead{2, "e t"}));
}

TEST(OutputLog, ReadLimitsAndEnds) {
    TempDir dir;
    auto log = OutputLog::writer(dir.path().string(), "s");
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append("0123456789"));
    struct Case {
        std::uint64_t offset;
        std::size_t limit;
        LogRead expected;
    };
    // An offset past the end comes back as the end, so 99 turns into 10, while a limit of 0 keeps
    // the offset asked for.
    const std::vector<Case> cases = {
        {0, 0, {0, ""}},     {3, 0, {3, ""}},   {3, 4, {3, "3456"}},
        {8, 100, {8, "89"}}, {10, 5, {10, ""}}, {99, 5, {10, ""}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(log->read(c.offset, c.limit), c.expected) << c.offset << " " << c.limit;
    }
}

// Every ESC c and ESC [ 2 J of the whole output, newest 64.
std::vector<std::uint64_t> clears_in(const std::string& output) {
    // A plain scan over the whole output, used as the reference for the log, which sees the same
    // bytes in pieces.
    std::vector<std::uint64_t> found;
    for (std::size_t i = 0; i < output.size(); ++i) {
        if (output[i] != '\x1b') continue;
        // An ESC as the last byte is fine here: compare may start at the very end of a string and
        // then sees an empty part.
        if (output.compare(i + 1, 1, "c") == 0 || output.compare(i + 1, 3, "[2J") == 0) {
            found.push_back(i);
        }
    }
    if (found.size() > 64) found.erase(found.begin(), found.end() - 64);
    return found;
}

TEST(OutputLog, ClearOffsetsDoNotDependOnHowOutputIsSplit) {
    TempDir dir;
    std::mt19937 rng(27);
    int run_number = 0;
    auto make_input = [](std::mt19937& random) {
        // Besides whole clears, the pieces hold fragments that form one only when they meet, such
        // as "ESC [ 2" followed by "J", and near misses such as "ESC [ 2 K". In "ESC ESC c" the
        // clear starts at the second ESC.
        static const std::vector<std::string> pieces = {
            "\x1b"
            "c",
            "\x1b[2J",
            "\x1b[2K",
            "\x1b[",
            "\x1b",
            "[2J",
            "c",
            "text ",
            "\x1b\x1b"
            "c",
            "\x1b[2",
            "J"};
        std::string input;
        const auto count = 5 + random() % 60;
        for (std::uint32_t i = 0; i < count; ++i) input += pieces[random() % pieces.size()];
        return input;
    };
    auto run = [&](const std::string& input, const std::vector<std::size_t>& cuts, int) {
        // A new name for each run keeps the logs apart.
        auto log = OutputLog::view(dir.path().string(), "s" + std::to_string(run_number++), 64,
                                   1 << 20, true);
        pemu::test::feed_pieces(input, cuts,
                                [&](std::string_view piece) { ASSERT_TRUE(log.append(piece)); });
        EXPECT_EQ(log.clear_offsets(), clears_in(input));
        return log.clear_offsets();
    };
    pemu::test::expect_split_invariant(rng, pemu::test::SplitPlan{60, 8, 3, 10, 20}, make_input,
                                       run);
}

TEST(OutputLog, ClearOffsetsKeepTheNewest64) {
    // With the last argument true, append works on memory alone, so it succeeds although the
    // folder does not exist.
    auto log = OutputLog::view("/nonexistent", "s", 0, 0, true);
    std::string output;
    for (int i = 0; i < 65; ++i)
        output +=
            "ab\x1b"
            "c";
    ASSERT_TRUE(log.append(output));
    ASSERT_EQ(log.clear_offsets().size(), 64u);
    // Each round adds four bytes with the clear at the third, so clear i sits at 4 * i + 2. The
    // first of the 65, at offset 2, is dropped, which leaves 6 as the oldest and 258 as the
    // newest.
    EXPECT_EQ(log.clear_offsets().front(), 6u);
    EXPECT_EQ(log.clear_offsets().back(), 64u * 4 + 2);
    // The carry still holds the last clear; it is not recorded twice.
    ASSERT_TRUE(log.append("x"));
    EXPECT_EQ(log.clear_offsets().size(), 64u);
    EXPECT_EQ(log.clear_offsets().back(), 64u * 4 + 2);
}

TEST(OutputLog, CutKeepsTheNewestEighthAndTheOffsets) {
    TempDir dir;
    auto log = OutputLog::writer(dir.path().string(), "s");
    ASSERT_TRUE(log);
    constexpr std::size_t chunk = 64 * 1024;
    std::uint64_t written = 0;
    // A clear early on, dropped by the cut, and one late, kept.
    auto next = [&] {
        std::string bytes = output_from(written, chunk);
        auto range = log->append(bytes);
        EXPECT_TRUE(range);
        EXPECT_EQ(*range, (LogRange{written, written + chunk}));
        written += chunk;
    };
    while (written < 8 * MiB) next();
    // 128 chunks make exactly 8 MiB, and that is not yet cut: the limit has to be exceeded.
    EXPECT_EQ(log->base(), 0u);
    EXPECT_EQ(std::filesystem::file_size(dir / "s.bin"), 16 + 8 * MiB);
    next();  // past 8 MiB: cut to the newest 1 MiB
    // 8454144 bytes written less 1048576 kept gives a new base of 7405568.
    const std::uint64_t removed = written - MiB;
    EXPECT_EQ(log->base(), removed);
    // The file length counts output only; the size on disk is 16 bytes more.
    EXPECT_EQ(log->file_length(), MiB);
    std::string bytes = file_bytes(dir / "s.bin");
    ASSERT_EQ(bytes.size(), 16 + MiB);
    EXPECT_EQ(parse_header(bytes).magic, "PEMT");
    EXPECT_EQ(parse_header(bytes).version, 1u);
    EXPECT_EQ(parse_header(bytes).base, removed);
    EXPECT_EQ(bytes.substr(16), output_from(removed, MiB));
    EXPECT_FALSE(std::filesystem::exists(dir / "s.tmp"));

    next();
    EXPECT_EQ(log->end(), written);
    bytes = file_bytes(dir / "s.bin");
    // After the cut the file grows by plain appends again, so the base stays where it was.
    EXPECT_EQ(bytes.substr(16), output_from(removed, MiB + chunk));

    // The writer reads its oldest bytes from the memory tail, older than the base.
    auto oldest = log->read(0, 1000);
    EXPECT_EQ(oldest.offset, written - OutputLog::daemon_tail_capacity);
    EXPECT_EQ(oldest.bytes, output_from(oldest.offset, 1000));
    // A view reads from the file, from its base.
    auto view = OutputLog::view(dir.path().string(), "s", 0, 0, true);
    ASSERT_TRUE(view.open_or_recover());
    auto from_file = view.read(0, 1000);
    EXPECT_EQ(from_file.offset, removed);
    EXPECT_EQ(from_file.bytes, output_from(removed, 1000));
}

TEST(OutputLog, CutDropsClearsBelowTheNewBase) {
    TempDir dir;
    // A file limit of 64 bytes makes the cut easy to follow by hand. The first append is 62 bytes
    // and fits; the second adds 14.
    auto log = OutputLog::view(dir.path().string(), "s", 0, 64, false);
    ASSERT_TRUE(log.open_or_recover());
    ASSERT_TRUE(
        log.append("\x1b"
                   "c" +
                   std::string(60, '.')));
    EXPECT_EQ(log.clear_offsets(), (std::vector<std::uint64_t>{0}));
    ASSERT_TRUE(log.append(std::string(10, '.') + "\x1b[2J"));
    // 76 > 64 bytes: the file keeps its newest 8.
    EXPECT_EQ(log.base(), 68u);
    // The second clear begins at 62 + 10 = 72, above the new base of 68, and is kept. The first,
    // at 0, is no longer in the file.
    EXPECT_EQ(log.clear_offsets(), (std::vector<std::uint64_t>{72}));
    EXPECT_EQ(file_bytes(dir / "s.bin"), header(1, 68) + "....\x1b[2J");
    // Nothing older than the base is held: a tail of 0.
    EXPECT_EQ(log.read(0, 3), (LogRead{68, "..."}));
}

TEST(OutputLog, TailRingWrapsAndServesRecentOutput) {
    TempDir dir;
    // The tail holds ten bytes while an append brings up to 22, so some appends are larger than
    // the whole ring.
    auto log = OutputLog::view(dir.path().string(), "s", 10, 1 << 20, false);
    ASSERT_TRUE(log.open_or_recover());
    std::mt19937 rng(5);
    std::uint64_t written = 0;
    for (int i = 0; i < 200; ++i) {
        const std::size_t n = rng() % 23;
        ASSERT_TRUE(log.append(output_from(written, n)));
        written += n;
        EXPECT_EQ(log.tail_start(), written > 10 ? written - 10 : 0);
        // Starts up to 11 bytes before the end, one more than the tail holds, so some reads must
        // fall back to the file. The min keeps the start from going below 0 early on.
        const std::uint64_t from = written - std::min<std::uint64_t>(written, rng() % 12);
        auto got = log.read(from, 7);
        EXPECT_EQ(got.offset, from);
        EXPECT_EQ(got.bytes, output_from(from, static_cast<std::size_t>(
                                                   std::min<std::uint64_t>(7, written - from))));
    }
}

// In a child whose file-size limit stops a write part-way, the writer must
// keep every later byte of the file at its own offset.
TEST(OutputLog, FailedWriteStartsTheFileAnewAtTheEnd) {
    TempDir dir;
    const std::string folder = dir.path().string();
    // The file-size limit applies to a whole process, so it is lowered in a child and leaves the
    // test program alone.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // A failed gtest check in the child would not reach the parent, so each step has its own exit
    // code. _exit also skips the exit handlers and buffered output copied from the parent. SIGXFSZ
    // is ignored because by default it would kill the child instead of letting the write fail.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        auto log = OutputLog::writer(folder, "s");
        if (!log || !log->append(output_from(0, 50))) ::_exit(10);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        // Only the soft limit is lowered, so an unprivileged process can raise it again
        // afterwards.
        rlimit small = limit;
        small.rlim_cur = 16 + 80;
        ::setrlimit(RLIMIT_FSIZE, &small);
        // 30 of these 100 bytes fit; the write fails.
        if (log->append(output_from(50, 100))) ::_exit(11);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // The failed append still used up offsets 50 to 149, so this one starts at 150.
        auto range = log->append(output_from(150, 20));
        if (!range || range->start != 150) ::_exit(12);
        // All 170 bytes are still readable in the writer, including those that never reached the
        // file whole, because the memory tail holds them.
        if (log->read(0, 1000).bytes != output_from(0, 170)) ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const std::string bytes = file_bytes(dir / "s.bin");
    // The file was begun again with base 150. Appending after the 30 bytes that did fit would have
    // placed the new output at offset 80.
    EXPECT_EQ(parse_header(bytes).base, 150u);
    EXPECT_EQ(bytes.substr(16), output_from(150, 20));
    auto view = OutputLog::view(folder, "s", 0, 0, true);
    ASSERT_TRUE(view.open_or_recover());
    EXPECT_EQ(view.read(0, 100), (LogRead{150, output_from(150, 20)}));
}

}  // namespace

}  // namespace output_log_test
