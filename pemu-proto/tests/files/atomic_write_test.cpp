/*
 * Exercises the atomic writer and the private-folder creation on a real file system, checking
 * content, mode bits and folder listings after success, failure and sudden death. Most tests
 * follow one path: set up a TempDir, call the writer, then look at the target and at whatever else
 * lies beside it. The counter behind the temporary names is shared by all writes in the process,
 * so tests read it first and compare against that start value. Two tests fork a child, one under a
 * file-size limit and one that is killed, and the parent inspects the folder after reaping it.
 */
#include "pemu/proto/files/atomic_write.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/test/temp_dir.hpp"

namespace atomic_write_test {
namespace {

namespace fs = std::filesystem;
using pemu::proto::create_private_directory;
using pemu::proto::IoErrorKind;
using pemu::proto::write_bytes_atomic;
using pemu::test::file_bytes;
using pemu::test::TempDir;
using pemu::test::Umask;

// Uses lstat so that a symbolic link would report its own mode, not its target's. The mask 07777
// keeps the setuid, setgid and sticky bits, so a comparison with 0700 also proves those are clear.
mode_t mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Directory iteration has no defined order, hence the sort before comparing with literal lists.
// Dot files are listed too, so a forgotten temporary shows up.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Must match the writer's own naming, or the planted leftover below would never collide. With
// process 41 and counter 7, recovery.json gives .recovery.json.tmp-41-7.
std::string temp_name(const std::string& file, std::uint64_t n) {
    return "." + file + ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

TEST(PrivateDirectory, CreatesMissingParentsOwnerOnlyWhateverTheUmask) {
    TempDir dir{"pemu-atomic"};
    // Mask 0277 also takes the owner's write bit: a plain mkdir with 0700 would give 0500, and the
    // next level could not be created inside it. Mask 0 shows that the mode does not depend on the
    // umask to drop group and other bits.
    for (mode_t mask : {mode_t{022}, mode_t{0277}, mode_t{0}}) {
        SCOPED_TRACE(mask);
        Umask um(mask);
        // A separate top folder for each mask (m18, m191, m0 in decimal) makes every pass create
        // all three levels afresh.
        const fs::path leaf = dir.path() / ("m" + std::to_string(mask)) / "b" / "c";
        ASSERT_TRUE(create_private_directory(leaf));
        for (fs::path p = leaf; p != dir.path(); p = p.parent_path())
            EXPECT_EQ(mode_of(p), 0700u) << p;
        ASSERT_TRUE(create_private_directory(leaf));  // exists: fine
    }
}

TEST(PrivateDirectory, ExistingFolderKeepsItsModeAndAFileIsAnError) {
    TempDir dir{"pemu-atomic"};
    const fs::path open = dir.path() / "open";
    // mkdir filters its mode through the umask, so the chmod after it is what guarantees exactly
    // 0755.
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    ASSERT_TRUE(create_private_directory(open));
    EXPECT_EQ(mode_of(open), 0755u);
    // A trailing slash leaves an empty last path component, which must not stop the folder from
    // being created.
    ASSERT_TRUE(create_private_directory(open / "trailing/"));
    EXPECT_EQ(mode_of(open / "trailing"), 0700u);

    std::ofstream(dir.path() / "file") << "x";
    auto r = create_private_directory(dir.path() / "file");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::already_exists);
    r = create_private_directory(dir.path() / "file" / "below");
    ASSERT_FALSE(r);
}

TEST(AtomicWrite, NewFolderAndFileAreOwnerOnlyAndNoTemporaryRemains) {
    TempDir dir{"pemu-atomic"};
    // Under this mask a file opened with 0600 would end up as 0400, so the 0600 expected below
    // needs the mode to be set explicitly.
    Umask um(0277);
    const fs::path folder = dir.path() / "sessions" / "s1";
    const auto first = pemu::proto::detail::peek_atomic_write_counter();
    ASSERT_TRUE(write_bytes_atomic(folder, "recovery.json", "{\"a\":1}"));
    ASSERT_TRUE(write_bytes_atomic(folder, "recovery.json", "{\"a\":2}"));
    // Each write without a name collision takes exactly one counter value.
    EXPECT_EQ(pemu::proto::detail::peek_atomic_write_counter(), first + 2);
    EXPECT_EQ(file_bytes(folder / "recovery.json"), "{\"a\":2}");
    EXPECT_EQ(mode_of(folder), 0700u);
    EXPECT_EQ(mode_of(dir.path() / "sessions"), 0700u);
    EXPECT_EQ(mode_of(folder / "recovery.json"), 0600u);
    EXPECT_EQ(names_in(folder), std::vector<std::string>{"recovery.json"});
}

TEST(AtomicWrite, LeftoverTemporaryOfTheSameNameIsSteppedOver) {
    TempDir dir{"pemu-atomic"};
    // Peeking does not consume the value, so n is the number the next write will try.
    const auto n = pemu::proto::detail::peek_atomic_write_counter();
    const std::string leftover = temp_name("recovery.json", n);
    std::ofstream(dir.path() / leftover) << "junk of a dead process";
    std::ofstream(dir.path() / "recovery.json") << "old";

    ASSERT_TRUE(write_bytes_atomic(dir.path(), "recovery.json", "new"));
    EXPECT_EQ(file_bytes(dir.path() / "recovery.json"), "new");
    // The planted name was the one tried first, so one extra value was taken.
    EXPECT_EQ(pemu::proto::detail::peek_atomic_write_counter(), n + 2);
    // Someone else's file is not ours to delete.
    EXPECT_EQ(file_bytes(dir.path() / leftover), "junk of a dead process");
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{leftover, "recovery.json"}));
}

TEST(AtomicWrite, FailuresLeaveTheTargetAndNoTemporary) {
    TempDir dir{"pemu-atomic"};
    // The folder cannot be created: a file stands in its way.
    std::ofstream(dir.path() / "blocker") << "x";
    auto r = write_bytes_atomic(dir.path() / "blocker" / "sub", "f.json", "{}");
    ASSERT_FALSE(r);

    // The rename fails: the target is a non-empty folder.
    fs::create_directories(dir.path() / "f.json" / "inside");
    // The content is written before the rename is refused, so the listing below also proves that
    // the temporary was removed again.
    r = write_bytes_atomic(dir.path(), "f.json", "{}");
    ASSERT_FALSE(r);
    EXPECT_TRUE(fs::is_directory(dir.path() / "f.json" / "inside"));
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "f.json"}));

    // The content callback fails: no file is created at all.
    r = pemu::proto::write_atomic(
        dir.path(), "g.json", [](std::string&) -> std::expected<void, pemu::proto::IoError> {
            return std::unexpected(pemu::proto::IoError::invalid_data("cannot serialize"));
        });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"blocker", "f.json"}));
}

TEST(AtomicWrite, FailedWriteRemovesTheTemporaryAndKeepsTheOldFile) {
    TempDir dir{"pemu-atomic"};
    std::ofstream(dir.path() / "big.json") << "old";
    // A child with a 4 KiB file-size limit: the write of 64 KiB fails with EFBIG.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child reports through its exit code because gtest failures recorded in it never reach
    // the parent. _exit skips destructors, so the child does not delete the TempDir the parent
    // still needs.
    if (child == 0) {
        // By default SIGXFSZ would kill the process; once ignored, the write returns EFBIG
        // instead.
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit lim {
            4096, 4096
        };
        ::setrlimit(RLIMIT_FSIZE, &lim);
        auto res = write_bytes_atomic(dir.path(), "big.json", std::string(65536, 'x'));
        ::_exit(!res && res.error().os_error == EFBIG ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(file_bytes(dir.path() / "big.json"), "old");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"big.json"});
}

// A writer killed at any moment leaves the old content or the new content,
// never a torn or missing file.
TEST(AtomicWrite, KilledWriterNeverLeavesATornFile) {
    TempDir dir{"pemu-atomic"};
    // Different letters and different lengths make a truncated or mixed file equal to neither
    // content.
    const std::string a(256 * 1024, 'a');
    const std::string b(200 * 1024, 'b');
    ASSERT_TRUE(write_bytes_atomic(dir.path(), "state.json", a));

    std::mt19937 rng(20261216);
    std::uniform_int_distribution<int> delay_us(0, 3000);
    // Stops after 200 rounds or 3 seconds, whichever comes first; the check at the end demands
    // more than 10 rounds so that a slow machine cannot pass with hardly any kills.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int rounds = 0;
    while (rounds < 200 && std::chrono::steady_clock::now() < deadline) {
        ++rounds;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // Runs until killed and leaves only when a write fails, so a normal exit tells the
            // parent that the writer itself broke. Even rounds write b, so the first write already
            // changes the content.
            for (unsigned i = 0;; ++i) {
                if (!write_bytes_atomic(dir.path(), "state.json", (i % 2) ? a : b)) ::_exit(3);
            }
        }
        ::usleep(static_cast<useconds_t>(delay_us(rng)));
        ::kill(child, SIGKILL);
        // Reaping first makes sure the child can no longer touch the file when it is read.
        // Temporaries of killed writers may remain, so the listing is not checked here.
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer failed with status " << WEXITSTATUS(status);
        const std::string now = file_bytes(dir.path() / "state.json");
        ASSERT_TRUE(now == a || now == b) << "round " << rounds << ": " << now.size() << " bytes";
        EXPECT_EQ(mode_of(dir.path() / "state.json"), 0600u);
    }
    EXPECT_GT(rounds, 10);
}

}  // namespace
}  // namespace atomic_write_test

namespace atomic_write_test {
namespace {

// The blanks of the input vanish and the members come out as a before b, although the input has b
// first.
TEST(AtomicWrite, JsonValueIsWrittenCompact) {
    TempDir dir{"pemu-atomic"};
    auto value = pemu::json::parse(R"( { "b" : [1, 2.5, "x"], "a" : null } )");
    ASSERT_TRUE(value);
    ASSERT_TRUE(pemu::proto::write_json_atomic(dir.path(), "v.json", *value));
    EXPECT_EQ(file_bytes(dir.path() / "v.json"), R"({"a":null,"b":[1,2.5,"x"]})");
}

}  // namespace
}  // namespace atomic_write_test
