/*
 * Checks where holder files are placed and which folders are accepted for them. The path rules are
 * tested first as plain text mappings; later tests create folders on disk and look at their mode.
 * A folder that is too long is replaced by one under /tmp/pemutal-holders named by a hash of its
 * text, so those tests ask safe_directory for that name before calling prepare_holders_directory.
 * The replacements lie outside the test's own temporary folder and need a cleanup of their own.
 */
#include "pemu/engine/holder/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace paths_test {

using namespace pemu::engine;
using pemu::test::TempDir;

namespace {

// A folder of exactly `length` bytes under `base`.
std::string folder_of_length(const std::string& base, std::size_t length) {
    std::string folder = base + "/";
    // The length must be at least that of the base and its slash, since the subtraction is
    // unsigned. For "/tmp" and 53 this appends 48 letters to 5 bytes.
    folder += std::string(length - folder.size(), 'd');
    return folder;
}

std::string hex(std::uint64_t v) {
    // Room for the 16 digits of a 64-bit value and the closing null. Leading zeros are not
    // printed, so the text can be shorter.
    char out[17];
    std::snprintf(out, sizeof out, "%llx", static_cast<unsigned long long>(v));
    return out;
}

// Removes a fallback folder made by a test, whatever it turned into.
struct FallbackCleanup {
    std::string path;
    // The error_code form keeps the destructor from throwing when removal fails. A symbolic link
    // is removed itself and its target is left alone, which matters for the test that plants one.
    ~FallbackCleanup() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
};

}  // namespace

// Fallback folder names are built from this hash, so a changed result would send the same long
// folder to a different place.
TEST(HolderPathsTest, FnvHashHasTheKnownValues) {
    EXPECT_EQ(fnv1a_64(""), 0xcbf29ce484222325ULL);
    EXPECT_EQ(fnv1a_64("a"), 0xaf63dc4c8601ec8cULL);
}

TEST(HolderPathsTest, SafeDirectoryKeepsShortFoldersAndHashesLongOnes) {
    const std::string f53 = folder_of_length("/tmp", 53);
    const std::string f54 = folder_of_length("/tmp", 54);
    struct Case {
        std::string folder;
        std::string expected;
    };
    // 53 bytes is the longest folder kept and 54 is hashed. Trailing slashes go before the length
    // is measured, so f53 with a slash, 54 bytes in all, still stays. The root keeps its only
    // slash, and the invalid UTF-8 byte becomes the three bytes of U+FFFD.
    const Case cases[] = {
        {"/a/b/", "/a/b"},
        {"/a/b///", "/a/b"},
        {"/", "/"},
        {f53, f53},
        {f53 + "/", f53},
        {f54, "/tmp/pemutal-holders/" + hex(fnv1a_64(f54))},
        {std::string("/a/\xff"), "/a/\xef\xbf\xbd"},
    };
    for (const auto& c : cases) EXPECT_EQ(safe_directory(c.folder), c.expected) << c.folder;
}

TEST(HolderPathsTest, FileNamesInTheHoldersFolder) {
    // The trailing slash is trimmed before names are joined on, so no path gets a double slash.
    HolderPaths session("/h/", "s_1a2b");
    EXPECT_EQ(session.directory(), "/h");
    EXPECT_EQ(session.pid_file(), "/h/s_1a2b.pid");
    EXPECT_EQ(session.child_record(), "/h/s_1a2b.child");
    HolderManagerPaths manager("/h");
    EXPECT_EQ(manager.socket(), "/h/manager-v2.sock");
    EXPECT_EQ(manager.pid_file(), "/h/manager-v2.pid");
    EXPECT_EQ(manager.lock_file(), "/h/manager-v2.lock");
}

TEST(HolderPathsTest, ManagerSocketsOfAnyVersion) {
    struct Case {
        std::string_view path;
        bool manager;
    };
    // Only the start "manager-v" and the ending ".sock" of the file name count. Nothing needs to
    // stand between them, so "manager-v.sock" matches, while "manager-.sock" lacks the v.
    const Case cases[] = {
        {"/h/manager-v2.sock", true},  {"manager-v7.sock", true},     {"/h/manager-v.sock", true},
        {"/h/manager-v2.socket", false}, {"/h/s_1a2b.sock", false},   {"/h/manager-.sock", false},
        {"/h/manager-v2.pid", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HolderManagerPaths::is_manager_socket(c.path), c.manager) << c.path;
    }
}

TEST(HolderPathsTest, ShortHoldersFolderIsCreatedOwnerOnly) {
    TempDir dir;
    auto made = prepare_holders_directory(dir / "holders/");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, dir / "holders");
    EXPECT_EQ(pemu::test::mode_of(*made), 0700u);
}

TEST(HolderPathsTest, LongHoldersFolderUsesTheCheckedFallback) {
    TempDir dir;
    // 80 bytes is well past the 53 that are kept, so the fallback is certain to be used.
    const std::string folder = folder_of_length(dir.path(), 80);
    // Set up before the folder is made, so it is removed even if an ASSERT leaves the test early.
    FallbackCleanup cleanup{safe_directory(folder)};
    auto made = prepare_holders_directory(folder);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, cleanup.path);
    EXPECT_TRUE(made->starts_with("/tmp/pemutal-holders/"));
    EXPECT_EQ(pemu::test::mode_of(*made), 0700u);
    struct stat parent {};
    // lstat does not follow links, so a link standing in for the parent folder would fail the
    // directory check.
    ASSERT_EQ(::lstat("/tmp/pemutal-holders", &parent), 0);
    EXPECT_TRUE(S_ISDIR(parent.st_mode));
    // Made again: the same folder passes its check.
    EXPECT_TRUE(prepare_holders_directory(folder));
}

TEST(HolderPathsTest, FallbackFolderThatFailsItsCheckIsRefused) {
    TempDir dir;
    // The lengths 81 and 82, like the 80 of the previous test, give different texts and so
    // separate fallback folders.
    const std::string open_folder = folder_of_length(dir.path(), 81);
    const std::string linked_folder = folder_of_length(dir.path(), 82);
    FallbackCleanup open_cleanup{safe_directory(open_folder)};
    FallbackCleanup link_cleanup{safe_directory(linked_folder)};
    ASSERT_TRUE(prepare_holders_directory(open_folder));  // makes the parent as well

    // Mode 0755 lets other users list the folder. Asking for it again must then give an error,
    // although the folder exists and was made by the same call.
    ASSERT_EQ(::chmod(open_cleanup.path.c_str(), 0755), 0);
    auto wide = prepare_holders_directory(open_folder);
    ASSERT_FALSE(wide);
    EXPECT_EQ(wide.error().display(),
              "holder transport: create holders directory: directory ownership or permissions "
              "are unsafe: " + open_cleanup.path);

    // The link leads to a real directory, so a check that followed it would find a directory
    // there. The refusal shows that the link itself is examined.
    ASSERT_EQ(::symlink(dir.path().c_str(), link_cleanup.path.c_str()), 0);
    auto linked = prepare_holders_directory(linked_folder);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), HolderError::Kind::transport);
    EXPECT_NE(linked.error().message().find("unsafe"), std::string::npos);
}

}  // namespace paths_test
