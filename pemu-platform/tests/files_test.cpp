/*
 * Tests the file helpers against real files, folders and pipes in temporary folders. Most cases
 * pair a success with a failure and check the error's kind, its system number or the start of its
 * message, since callers can tell failures apart only by these. Others look at side effects: the
 * permission bits left behind, leftover temporary files, whether a descriptor's position moved,
 * and which signals a helper thread blocks. Several change state of the whole process, such as the
 * umask or the counter for temporary names.
 */
#include "pemu/platform/files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/test/no_randomness.hpp"
#include "pemu/test/temp_dir.hpp"

namespace files_test {

using namespace pemu::platform;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::TempDir;
using pemu::test::Umask;
using pemu::test::write_file;

namespace {

std::vector<std::string> names_in(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    // A folder lists its entries in no fixed order; sorting makes the result comparable.
    std::sort(names.begin(), names.end());
    return names;
}

// Rebuilds the name that create_temporary should choose: base "x", pid 42 and counter 7 give
// "x.tmp-42-7".
std::string temporary_name(const std::string& base, std::uint64_t n) {
    return base + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

}  // namespace

TEST(FileErrors, ContextGoesInFrontOfTheSystemText) {
    const Error error = Error::from_errno(ENOENT, "cannot read /x");
    EXPECT_EQ(error.kind, ErrorKind::not_found);
    EXPECT_EQ(error.os_error, ENOENT);
    // The text is the context, the system's wording and the number, which is 2 for ENOENT.
    EXPECT_EQ(error.message,
              std::string("cannot read /x: ") + std::strerror(ENOENT) + " (os error 2)");
    EXPECT_EQ(Error::from_errno(ENOTEMPTY).kind, ErrorKind::directory_not_empty);
    EXPECT_EQ(kind_name(ErrorKind::directory_not_empty), "directory_not_empty");
    EXPECT_EQ(Error::invalid_data("bad").kind, ErrorKind::invalid_data);
    // An error not born from a system call carries the number 0.
    EXPECT_EQ(Error::invalid_input("bad").os_error, 0);
}

TEST(WholeFiles, LargeContentRoundTripsAndAMissingFileIsNotFound) {
    TempDir dir;
    // Larger than any one read or write buffer.
    std::string big(100'000, 'x');
    // Changes every 97th byte to a value that depends on its position, zero bytes included, so
    // that lost or misplaced blocks and text handling that stops at a NUL would show.
    for (std::size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>(i % 251);
    auto fd = open_file(dir / "big", O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(fd) << fd.error().message;
    ASSERT_TRUE(write_all(fd->get(), big));
    ASSERT_TRUE(full_sync(fd->get()));
    EXPECT_EQ(file_size(fd->get()).value(), big.size());
    EXPECT_EQ(read_file(dir / "big").value(), big);

    auto missing = read_file(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(Temporaries, OneCounterAndTakenNamesAreSteppedOver) {
    TempDir dir;
    const std::string base = dir / ".state.json";
    // Looks at the next number without using it up. The exact names below hold only if nothing
    // else in the process takes a number in between.
    const std::uint64_t n = peek_temporary_counter();
    // A leftover of an earlier process with our pid holds the next name.
    write_file(temporary_name(base, n), "junk");
    // This umask would cut 0600 down to 0400, so the 0600 expected below cannot come from the
    // creation mode alone.
    Umask umask(0277);
    auto temporary = create_temporary(base);
    ASSERT_TRUE(temporary) << temporary.error().message;
    EXPECT_EQ(temporary->path, temporary_name(base, n + 1));
    EXPECT_EQ(mode_of(temporary->path), 0600u);
    // The taken name used up n and the new file n + 1.
    EXPECT_EQ(peek_temporary_counter(), n + 2);
    EXPECT_EQ(file_bytes(temporary_name(base, n)), "junk");

    // Only a taken name leads to another try; a missing folder is reported at once.
    auto elsewhere = create_temporary(dir / "absent/x");
    ASSERT_FALSE(elsewhere);
    EXPECT_EQ(elsewhere.error().kind, ErrorKind::not_found);
    // rfind with position 0 tests for a prefix; the pid, counter and system text that follow are
    // left open.
    EXPECT_EQ(elsewhere.error().message.rfind("cannot create " + (dir / "absent/x.tmp-"), 0), 0u)
        << elsewhere.error().message;
}

TEST(DurableReplace, ReplacesWholeAndLeavesNoTemporaryOnSuccessOrFailure) {
    TempDir dir;
    const std::string target = dir / "state.json";
    // Starts at 0644 to show that the replacement brings its own mode, 0600, and does not take
    // over the old one.
    write_file(target, "old", 0644);
    ASSERT_TRUE(replace_durably(dir / ".state.json", target, "new"));
    EXPECT_EQ(file_bytes(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"state.json"});

    // A folder in the target's place: the rename fails, the folder stays
    // and the temporary file goes.
    std::filesystem::create_directory(dir / "busy");
    // Makes the folder non-empty and gives the test something to find intact after the failed
    // rename.
    write_file(dir / "busy/inside", "kept");
    auto failed = replace_durably(dir / ".busy", dir / "busy", "x");
    ASSERT_FALSE(failed);
    EXPECT_NE(failed.error().os_error, 0);
    EXPECT_EQ(failed.error().message.rfind("cannot rename " + (dir / ".busy.tmp-"), 0), 0u)
        << failed.error().message;
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"busy", "state.json"}));
    EXPECT_EQ(file_bytes(dir / "busy/inside"), "kept");
}

TEST(PrivateFolders, MissingParentsAreOwnerOnlyAndAFileInTheWayIsNamed) {
    TempDir dir;
    // Under this umask a new folder would get 0500, in which an ordinary user could not create the
    // next level. Each level must therefore get its 0700 before the one below it is made.
    Umask umask(0277);
    ASSERT_TRUE(create_private_folders(dir / "a/b/c/"));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
    ASSERT_TRUE(create_private_folders(dir / "a/b"));  // exists: fine
    // An empty path has nothing to create and counts as success.
    EXPECT_TRUE(create_private_folders(""));

    write_file(dir / "file", "x");
    // The name exists, as "a/b" did above, but a file cannot serve as the folder, so here it is an
    // error.
    auto blocked = create_private_folders(dir / "file");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind, ErrorKind::already_exists);
    EXPECT_EQ(blocked.error().message.rfind("cannot create folder " + (dir / "file") + ": ", 0),
              0u);
}

TEST(FolderSync, AnyFolderSyncsAndAMissingOneIsAnError) {
    TempDir dir;
    // A folder's own sync is what makes a new or renamed entry in it last through a crash.
    EXPECT_TRUE(sync_folder(dir.path()));
    EXPECT_TRUE(sync_folder(""));  // the working folder
    auto missing = sync_folder(dir / "absent");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, ErrorKind::not_found);
}

TEST(RandomBytes, FillsTheBufferAndSaysWhenTheSourceFails) {
    // Both buffers start as zeros, so a call that reported success without filling them would
    // leave them equal. Two real draws of 64 bytes practically never match.
    unsigned char a[64] = {};
    unsigned char b[64] = {};
    ASSERT_TRUE(random_bytes(a, sizeof a));
    ASSERT_TRUE(random_bytes(b, sizeof b));
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_TRUE(random_bytes(a, 0));
    // Without the kernel's source the call fails instead of handing back
    // whatever the buffer held.
    EXPECT_EXIT(
        {
            if (!pemu::test::deny_random_source()) std::_Exit(2);
            unsigned char c[16] = {};
            std::_Exit(random_bytes(c, sizeof c) ? 1 : 0);
        },
        ::testing::ExitedWithCode(0), "");
}

// The log cut copies its kept bytes with this: from an offset to the source's
// end, appended where the target stands, whether the kernel copies (two
// files) or a buffer does (a pipe, which the kernel will not copy into).
TEST(CopyRange, CopiesFromTheOffsetToWhereTheTargetStands) {
    TempDir dir;
    std::string source_bytes(40'000, '\0');
    for (std::size_t i = 0; i < source_bytes.size(); ++i) {
        // The letters repeat only every 26 bytes, and neighbours differ, so a copy that begins one
        // byte off does not match.
        source_bytes[i] = static_cast<char>('a' + i * 7 % 26);
    }
    write_file(dir / "source", source_bytes);
    auto source = open_file(dir / "source", O_RDONLY);
    ASSERT_TRUE(source);

    struct Case {
        std::uint64_t offset, count;
        std::string expected;
    };
    // The count is an upper bound, and UINT64_MAX means up to the end. An offset at or beyond the
    // end copies nothing and is no error.
    const Case cases[] = {
        {1'000, UINT64_MAX, source_bytes.substr(1'000)},
        {10, 5, source_bytes.substr(10, 5)},
        {source_bytes.size(), UINT64_MAX, ""},
        {source_bytes.size() + 100, UINT64_MAX, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + " " + std::to_string(c.count));
        auto target = open_file(dir / "target", O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_TRUE(target);
        // Leaves the target's position at 4. The copy must go on from there: starting at 0 would
        // overwrite these bytes.
        ASSERT_TRUE(write_all(target->get(), "HEAD"));
        auto copied = copy_file_range_at(source->get(), c.offset, target->get(), c.count);
        ASSERT_TRUE(copied) << copied.error().message;
        EXPECT_EQ(*copied, c.expected.size());
        EXPECT_EQ(file_bytes(dir / "target"), "HEAD" + c.expected);

        // Nobody reads during the copy, so all of it has to fit in the pipe: at most 39,000 bytes,
        // against the 65,536 a Linux pipe normally holds.
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        UniqueFd reader(ends[0]);
        UniqueFd writer(ends[1]);
        auto piped = copy_file_range_at(source->get(), c.offset, writer.get(), c.count);
        ASSERT_TRUE(piped) << piped.error().message;
        // read_all ends only at end of file, which needs every writing end closed.
        writer.reset();
        EXPECT_EQ(read_all(reader.get()).value(), c.expected);
    }
    // The source's own position is not moved.
    EXPECT_EQ(::lseek(source->get(), 0, SEEK_CUR), 0);
    auto bad = copy_file_range_at(-1, 0, source->get(), 10);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().os_error, EBADF);
}

TEST(CloseInBackground, TheDescriptorClosesSoonOnAThreadThatTakesNoSignals) {
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    UniqueFd reader(ends[0]);
    // The descriptor now belongs to the call, and only the reading end is left to the test.
    close_in_background(UniqueFd(ends[1]));
    // The read ends only when the last writer has closed.
    pollfd p{reader.get(), POLLIN, 0};
    // A hang-up makes poll return 1 even with no data, and the read of 0 bytes then confirms end
    // of file. The ten seconds keep a lost close from hanging the test.
    ASSERT_EQ(::poll(&p, 1, 10'000), 1);
    char c = 0;
    EXPECT_EQ(::read(reader.get(), &c, 1), 0);

    std::string blocked;
    // Each thread of the process has a folder here; the one wanted is found by its name, which the
    // kernel ends with a line feed.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        if (file_bytes(task.path() / "comm") != "pemu-fd-closer\n") continue;
        const std::string status = file_bytes(task.path() / "status");
        const auto at = status.find("SigBlk:\t");
        ASSERT_NE(at, std::string::npos);
        // The label and its tab are 8 characters long, and the mask after them is 16 hex digits.
        blocked = status.substr(at + 8, 16);
    }
    ASSERT_EQ(blocked.size(), 16u) << "no closing thread";
    const unsigned long long mask = std::stoull(blocked, nullptr, 16);
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGCHLD, SIGUSR1, SIGPIPE}) {
        // Signal n is bit n - 1: SIGINT, number 2, is the bit of value 2.
        EXPECT_NE(mask & (1ULL << (signal - 1)), 0u) << signal;
    }
}

TEST(PositionedIo, ExactReadsAndWritesAtAnOffsetLeaveThePositionAlone) {
    TempDir dir;
    const std::string path = dir.path().string() + "/data";
    write_file(path, "0123456789");
    auto fd = open_file(path, O_RDWR);
    ASSERT_TRUE(fd);
    // Replaces "456", bytes 4 to 6, and leaves the length at 10.
    ASSERT_TRUE(write_all_at(fd->get(), "abc", 4));
    ASSERT_TRUE(write_all_at(fd->get(), "XY", 12));  // past the end: a hole then the bytes
    // The hole at bytes 10 and 11 reads as zeros. The length is given because the literal would
    // otherwise end at the first of them.
    EXPECT_EQ(file_bytes(path), std::string("0123abc789\0\0XY", 14));

    char four[4];
    ASSERT_TRUE(read_exact_at(fd->get(), four, sizeof four, 3));
    EXPECT_EQ(std::string(four, 4), "3abc");
    ASSERT_TRUE(read_exact(fd->get(), four, sizeof four));  // still from the start
    EXPECT_EQ(std::string(four, 4), "0123");

    struct Case {
        std::uint64_t offset;
        std::size_t size;
    };
    // The file has 14 bytes: three from 12 are one too many, 14 is exactly the end, and 100 lies
    // far beyond. A partial read is a failure, just like an empty one.
    for (const Case c : {Case{12, 3}, Case{14, 1}, Case{100, 1}}) {
        char buffer[8];
        auto short_read = read_exact_at(fd->get(), buffer, c.size, c.offset);
        ASSERT_FALSE(short_read) << c.offset;
        EXPECT_EQ(short_read.error().kind, ErrorKind::unexpected_eof);
        EXPECT_EQ(short_read.error().message, "failed to fill whole buffer");
    }
    char rest[16];
    auto past_end = read_exact(fd->get(), rest, sizeof rest);  // 10 of 14 left
    ASSERT_FALSE(past_end);
    EXPECT_EQ(past_end.error().kind, ErrorKind::unexpected_eof);
}

TEST(PositionedIo, OpenAtNamesAFileInsideAnOpenFolder) {
    TempDir dir;
    write_file(dir.path().string() + "/inside", "x");
    auto folder = open_file(dir.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(folder);
    // The name is resolved against the open folder, not the working folder.
    auto inside = open_at(folder->get(), "inside", O_RDONLY);
    ASSERT_TRUE(inside);
    // The flags passed did not ask for close-on-exec; open_at adds it.
    EXPECT_NE(::fcntl(inside->get(), F_GETFD) & FD_CLOEXEC, 0);
    auto bytes = read_all(inside->get());
    ASSERT_TRUE(bytes);
    EXPECT_EQ(*bytes, "x");
    auto missing = open_at(folder->get(), "missing", O_RDONLY);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(WriteWithDeadline, AReaderThatStopsTakingBytesTimesTheWriteOut) {
    auto pipe = make_pipe();
    ASSERT_TRUE(pipe);
    // Without this a write to a full pipe would block in the kernel, where the deadline could not
    // end it. The first deadline below is the present moment: bytes that fit are written even so.
    ASSERT_EQ(::fcntl(pipe->write.get(), F_SETFL, O_NONBLOCK), 0);
    // Fits the pipe: written at once.
    ASSERT_TRUE(write_all_until(pipe->write.get(), "hello", std::chrono::steady_clock::now()));
    // Empties the pipe again and shows that the bytes arrived.
    char five[5];
    ASSERT_TRUE(read_exact(pipe->read.get(), five, sizeof five));
    EXPECT_EQ(std::string(five, 5), "hello");

    // Larger than the pipe and nobody reads: the deadline ends the wait.
    const std::string big(4 << 20, 'x');
    // Nothing drains the 4 MiB, so the pipe fills and the remaining time is spent waiting for
    // room.
    const auto started = std::chrono::steady_clock::now();
    auto full = write_all_until(pipe->write.get(), big, started + std::chrono::milliseconds(50));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().kind, ErrorKind::timed_out);
    EXPECT_EQ(full.error().message, "write deadline expired");
}

TEST(Locks, ATryLockSaysWhenAnotherDescriptorHoldsIt) {
    TempDir dir;
    const std::string path = dir.path().string() + "/lock";
    auto first = open_file(path, O_RDWR | O_CREAT, 0600);
    // A second open rather than a duplicate: the lock belongs to the open file, so two opens
    // compete even within one process.
    auto second = open_file(path, O_RDWR);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(try_lock_exclusive(first->get()), Result<bool>(true));
    EXPECT_EQ(try_lock_exclusive(second->get()), Result<bool>(false));
    // Closing the only descriptor of the first open releases its lock.
    first->reset();
    EXPECT_EQ(try_lock_exclusive(second->get()), Result<bool>(true));
    // false means just that another holder has the lock; a descriptor that is not open is an
    // error.
    auto bad = try_lock_exclusive(-1);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().os_error, EBADF);
}

TEST(Files, RenameNoReplaceRefusesATakenName) {
    TempDir dir;
    pemu::test::write_file(dir / "from", "new");
    pemu::test::write_file(dir / "to", "old");
    // A plain rename would silently replace "to"; here both files must keep their contents.
    const auto refused = rename_no_replace(dir / "from", dir / "to");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::already_exists);
    EXPECT_EQ(file_bytes(dir / "to"), "old");
    EXPECT_EQ(file_bytes(dir / "from"), "new");
    ASSERT_TRUE(rename_no_replace(dir / "from", dir / "free"));
    EXPECT_EQ(file_bytes(dir / "free"), "new");
    EXPECT_FALSE(std::filesystem::exists(dir / "from"));
    // The source has moved away, and its absence is told apart from a taken target.
    EXPECT_EQ(rename_no_replace(dir / "from", dir / "x").error().kind, ErrorKind::not_found);
}

}  // namespace files_test
