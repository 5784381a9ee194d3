/*
 * Checks the reading and editing of a pattern file with one pattern per line, both as pure text
 * functions and on real files in a TempDir. Adding patterns takes a lock on a sibling .lock file,
 * reads the current text, appends what is not yet known and writes the result back. Storing
 * replaces the whole text, or deletes the file if only white space is left. Since the lock file
 * outlives each call, the folder listings expect it next to the pattern file or alone.
 */
#include "pemu/proto/files/include_file.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "pemu/platform/files.hpp"
#include "pemu/test/temp_dir.hpp"

namespace include_file_test {
namespace {

namespace fs = std::filesystem;
using pemu::test::file_bytes;
using pemu::test::TempDir;
using pemu::test::write_file;
namespace inc = pemu::proto::include;
using pemu::proto::IoErrorKind;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sorted because directory iteration has no defined order, which ElementsAre would otherwise trip
// over.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// A key is the pattern without its trailing slashes and serves only for comparing, so "build/" and
// "build" count as the same. Lines keep their slash: they are trimmed first, then blank ones and
// those starting with # are dropped, which is why the indented note disappears as well.
TEST(IncludeFile, PatternKeyAndLines) {
    EXPECT_EQ(inc::pattern_key("build/"), "build");
    EXPECT_EQ(inc::pattern_key("build//"), "build");
    EXPECT_EQ(inc::pattern_key("///"), "");
    EXPECT_EQ(inc::pattern_key("a/b"), "a/b");
    EXPECT_THAT(inc::pattern_lines("src/\r\n  # note\r\n\r\n\t docs \r\n#x\nlast"),
                ElementsAre("src/", "docs", "last"));
    // Unicode white space trims like ASCII blanks.
    EXPECT_THAT(inc::pattern_lines("\xe3\x80\x80wide\xc2\xa0\n"), ElementsAre("wide"));
    EXPECT_THAT(inc::pattern_lines(""), IsEmpty());
}

TEST(IncludeFile, AddToAMissingFileCreatesFolderFileAndLock) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / "home" / ".pemu-include";
    // The blank and the comment entry are skipped without an error, so two of the four inputs
    // reach the file.
    auto update = inc::add_patterns(path, {"src/", "  docs  ", "# comment", ""});
    ASSERT_TRUE(update) << update.error().message;
    EXPECT_EQ(update->path, path);
    // The result carries the whole new text and all its patterns, while added holds just what this
    // call contributed. For a new file both lists are equal.
    EXPECT_EQ(update->text, "src/\ndocs\n");
    EXPECT_THAT(update->patterns, ElementsAre("src/", "docs"));
    EXPECT_THAT(update->added, ElementsAre("src/", "docs"));
    EXPECT_EQ(file_bytes(path), "src/\ndocs\n");
    EXPECT_THAT(names_in(path.parent_path()), ElementsAre(".pemu-include", ".pemu-include.lock"));
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(IncludeFile, AddSkipsKnownKeysAndRepeats) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / ".pemu-include";
    write_file(path, "build");
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    auto update = inc::add_patterns(path, {"build/"});
    ASSERT_TRUE(update);
    EXPECT_THAT(update->added, IsEmpty());
    EXPECT_EQ(update->text, "build");  // untouched, no line break added
    EXPECT_EQ(file_bytes(path), "build");
    struct stat after {};
    ASSERT_EQ(::stat(path.c_str(), &after), 0);
    // Replacing the file by a rename would give it another inode number, so an equal number shows
    // that nothing was written.
    EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten

    // A file without a final line break gets one before the first new line;
    // a and then a/ in one call add only a.
    update = inc::add_patterns(path, {"a", "a/", "build///"});
    ASSERT_TRUE(update);
    EXPECT_THAT(update->added, ElementsAre("a"));
    EXPECT_EQ(file_bytes(path), "build\na\n");
    EXPECT_THAT(update->patterns, ElementsAre("build", "a"));
}

TEST(IncludeFile, PatternsWithLineBreaksOrNulAreRefusedWholesale) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / ".pemu-include";
    write_file(path, "keep\n");
    // One bad entry rejects the whole call, so "ok" is not added either. The NUL case needs the
    // explicit length 3, since the literal would otherwise end after "a". An entry that starts
    // like a comment but holds a second line is refused, not skipped, and a lone 0xff byte is not
    // valid UTF-8.
    const std::vector<std::vector<std::string>> bad = {
        {"ok", "a\nb"}, {"a\r\nb"}, {"a\rb"}, {std::string("a\0b", 3)}, {"# x\nfoo"}, {"\xff"},
    };
    for (const auto& patterns : bad) {
        auto update = inc::add_patterns(path, patterns);
        ASSERT_FALSE(update);
        EXPECT_EQ(update.error().kind, IoErrorKind::invalid_input);
        EXPECT_EQ(file_bytes(path), "keep\n");
    }
    // Line breaks at the ends are white space and trimmed off.
    auto update = inc::add_patterns(path, {"tail\n"});
    ASSERT_TRUE(update);
    EXPECT_EQ(file_bytes(path), "keep\ntail\n");
}

TEST(IncludeFile, NonUtf8FileLoadsEmptyAndRefusesAdditions) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / ".pemu-include";
    EXPECT_EQ(inc::load(path), "");  // missing
    // The bytes c0 af are an overlong encoding, which UTF-8 forbids.
    write_file(path, "ok\n\xc0\xaf\n");
    EXPECT_EQ(inc::load(path), "");
    // Loading reports an unreadable text as empty, but adding must not start from that empty text:
    // it would replace the lines the user still has in the file.
    auto update = inc::add_patterns(path, {"x"});
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(file_bytes(path), "ok\n\xc0\xaf\n");
    EXPECT_EQ(inc::load(dir.path()), "");  // a folder
    write_file(path, "fine\n");
    EXPECT_EQ(inc::load(path), "fine\n");
}

TEST(IncludeFile, StoreReplacesOrDeletes) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / ".pemu-include";
    ASSERT_TRUE(inc::store(path, "a\nb"));
    EXPECT_EQ(file_bytes(path), "a\nb");  // byte for byte, no line break added
    // Text of nothing but white space means deletion. The lock file stays behind, as the last
    // check shows.
    ASSERT_TRUE(inc::store(path, "  \n\t\n "));
    EXPECT_FALSE(fs::exists(path));
    ASSERT_TRUE(inc::store(path, "\n"));  // missing file: still fine
    EXPECT_THAT(names_in(dir.path()), ElementsAre(".pemu-include.lock"));
}

TEST(IncludeFile, LeftoverTemporaryNamesAreSteppedOver) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / ".pemu-include";
    // Plant leftovers for the next many counter values of this process.
    const std::string prefix = path.native() + ".tmp-" + std::to_string(::getpid()) + "-";
    for (int i = 0; i < 64; ++i) {
        write_file(prefix + std::to_string(i), "junk");
    }
    ASSERT_TRUE(inc::store(path, "x\n"));
    EXPECT_EQ(file_bytes(path), "x\n");
    std::size_t leftovers = 0;
    for (const auto& name : names_in(dir.path()))
        leftovers += name.find(".tmp-") != std::string::npos;
    // Exactly 64 means that the planted files were all kept and that the store left no temporary
    // of its own.
    EXPECT_EQ(leftovers, 64u);
}

TEST(IncludeFile, WritersWaitForTheLock) {
    TempDir dir{"pemu-include"};
    const fs::path path = dir.path() / ".pemu-include";
    const fs::path lock_path = path.native() + ".lock";
    // Another open file: it conflicts like another process.
    auto held = pemu::platform::lock_file(lock_path.string());
    ASSERT_TRUE(held) << held.error().message;

    // Written by the writer thread and polled by this one, hence atomic.
    std::atomic<bool> done{false};
    std::thread writer([&] {
        auto update = inc::add_patterns(path, {"waited"});
        EXPECT_TRUE(update);
        done = true;
    });
    // Gives the writer time to reach the lock. If it did not wait, it would have finished by now
    // and created the file.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(done.load());
    EXPECT_FALSE(fs::exists(path));
    // Whoever holds the lock may replace the content meanwhile; the waiting
    // append then reads the new content.
    ASSERT_TRUE(inc::store_locked(path, "first\n"));
    // The lock has to be released before the join, or both threads would wait for each other
    // forever.
    held->reset();
    writer.join();
    EXPECT_TRUE(done.load());
    EXPECT_EQ(file_bytes(path), "first\nwaited\n");
}

}  // namespace
}  // namespace include_file_test
