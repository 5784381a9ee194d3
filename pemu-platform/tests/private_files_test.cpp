/*
 * Exercises owner-only storage at three levels: helpers that create, replace and tighten files by
 * path, opens that check owner, links and mode, and a folder handle whose operations stay with the
 * folder it opened. The tests set up loose modes, links, FIFOs and files of other users in a
 * temporary folder, then check both the reported error and what is left on disk. The checks on
 * what was left alone matter as much as the errors, since a refused call must not have changed the
 * target first.
 */
#include "pemu/platform/private_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace private_files_test {

using namespace pemu::platform;
using pemu::test::file_bytes;
using pemu::test::mode_of;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

// The same text covers a loose mode, a second hard link and a foreign owner, so the message alone
// does not tell which check refused the file.
constexpr std::string_view unsafe_file = "file ownership or permissions are unsafe";
constexpr std::string_view unsafe_directory = "directory ownership or permissions are unsafe";

// Takes the error and not the result, because the results here hold different value types. Callers
// assert the failure first.
void expect_error(const Error& error, ErrorKind kind, std::string_view message) {
    EXPECT_EQ(error.kind, kind) << error.message;
    EXPECT_EQ(error.message, message);
}

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper function it
// would leave only the helper and the test would run on.
#define SKIP_UNLESS_ROOT()              \
    if (!pemu::test::running_as_root()) \
    GTEST_SKIP() << "needs a file of another user: run as root to create one (chown)"

}  // namespace

TEST(PrivateCreate, ExistingLooseFileIsTruncatedAndTightened) {
    TempDir dir;
    write_file(dir / "f", "old content", 0644);
    // Opening an existing 0644 file must both empty it and drop its group and other bits; the mode
    // given to open counts only for files it creates.
    auto fd = private_files::create(dir / "f");
    ASSERT_TRUE(fd);
    EXPECT_EQ(mode_of(dir / "f"), 0600u);
    EXPECT_EQ(file_bytes(dir / "f"), "");
    // Special bits survive tightening; group and other bits go.
    write_file(dir / "g", "x", 04755);
    ASSERT_TRUE(private_files::create(dir / "g"));
    EXPECT_EQ(mode_of(dir / "g"), 04700u);
    write_file(dir / "h", "x", 0600);
    ASSERT_TRUE(private_files::write(dir / "h", "new"));
    EXPECT_EQ(mode_of(dir / "h"), 0600u);
    EXPECT_EQ(file_bytes(dir / "h"), "new");
}

TEST(PrivateCreate, NewFilesAndFoldersAreOwnerOnlyAndDescriptorsCloseOnExec) {
    TempDir dir;
    auto fd = private_files::create(dir / "new");
    ASSERT_TRUE(fd);
    EXPECT_EQ(mode_of(dir / "new"), 0600u);
    // Programs started later by exec must not inherit a descriptor to private content.
    EXPECT_NE(::fcntl(fd->get(), F_GETFD) & FD_CLOEXEC, 0);
    // Parents made on the way get 0700 as well, not just the last folder.
    ASSERT_TRUE(private_files::create_dir_all(dir / "a/b/c"));
    EXPECT_EQ(mode_of(dir / "a"), 0700u);
    EXPECT_EQ(mode_of(dir / "a/b/c"), 0700u);
    ::chmod((dir / "a").c_str(), 0755);
    ASSERT_TRUE(private_files::create_dir_all(dir / "a/b/d"));
    EXPECT_EQ(mode_of(dir / "a"), 0755u);  // existing folders keep their mode
}

TEST(PrivateReplace, ReplaceIsAtomicAndCleansUpOnFailure) {
    TempDir dir;
    write_file(dir / "final", "before", 0644);
    // The content goes to the first path and is then renamed over the second, so readers see the
    // old file or the new one and never half of it. Both paths must be on one filesystem for the
    // rename. The old 0644 mode goes with the old file.
    ASSERT_TRUE(private_files::replace_via(dir / "tmp", dir / "final", "after"));
    EXPECT_EQ(file_bytes(dir / "final"), "after");
    EXPECT_EQ(mode_of(dir / "final"), 0600u);
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));

    // A non-empty folder in the way makes the rename fail.
    std::filesystem::create_directories(dir / "busy/inside");
    // The temporary file is already written when the rename fails, so the call has to remove it
    // itself; tmp2 must be gone afterwards.
    auto failed = private_files::replace_via(dir / "tmp2", dir / "busy", "x");
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().os_error == EISDIR || failed.error().os_error == ENOTEMPTY)
        << failed.error().message;
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp2"));
}

TEST(PrivateReplace, StreamedContentIsBufferedAndCallbackFailureKeepsTheOldFile) {
    TempDir dir;
    write_file(dir / "final", "old");
    // The 5-byte head and this much larger body must come out in order and complete, which needs
    // the buffer written out before the rename.
    std::string big(20000, 'z');
    auto written = private_files::replace_streamed(dir / "tmp", dir / "final",
                                                   [&](BufferedWriter& out) -> Result<void> {
                                                       if (auto r = out.write("head:"); !r)
                                                           return r;
                                                       return out.write(big);
                                                   });
    ASSERT_TRUE(written);
    EXPECT_EQ(file_bytes(dir / "final"), "head:" + big);

    auto failed = private_files::replace_streamed(
        dir / "tmp", dir / "final", [](BufferedWriter& out) -> Result<void> {
            (void)out.write("partial");
            return fail(ErrorKind::invalid_data, "record refused");
        });
    ASSERT_FALSE(failed);
    // The callback failed with invalid_data, but the caller sees the kind `other`: the message
    // survives, the kind does not.
    expect_error(failed.error(), ErrorKind::other, "record refused");
    // "partial" went to the temporary file only, so the result of the first replacement is still
    // in place.
    EXPECT_EQ(file_bytes(dir / "final"), "head:" + big);
    EXPECT_FALSE(std::filesystem::exists(dir / "tmp"));
}

TEST(TightenTree, LooseEntriesAreTightenedLinksLeftAlone) {
    TempDir dir;
    std::filesystem::create_directories(dir / "root/sub");
    ::chmod((dir / "root").c_str(), 0755);
    ::chmod((dir / "root/sub").c_str(), 0777);
    write_file(dir / "root/sub/loose", "x", 0644);
    write_file(dir / "root/tight", "x", 0600);
    write_file(dir / "outside", "x", 0644);
    ASSERT_EQ(::symlink((dir / "outside").c_str(), (dir / "root/link").c_str()), 0);

    // The second argument limits how many entries are examined; 50000 is far above the five here,
    // so the whole tree is covered.
    auto counts = private_files::tighten_tree(dir / "root", 50000);
    EXPECT_EQ(counts.examined, 5u);  // root, sub, loose, tight, link
    EXPECT_EQ(counts.changed, 3u);   // root, sub, loose
    EXPECT_EQ(mode_of(dir / "root"), 0700u);
    EXPECT_EQ(mode_of(dir / "root/sub/loose"), 0600u);
    EXPECT_EQ(mode_of(dir / "outside"), 0644u);  // the link's target is not touched

    // The root itself counts against the limit: with 0 not even it is looked at, and with 2 the
    // walk stops after two of the five entries.
    auto none = private_files::tighten_tree(dir / "root", 0);
    EXPECT_EQ(none.examined, 0u);
    EXPECT_EQ(private_files::tighten_tree(dir / "root", 2).examined, 2u);
}

TEST(TightenTree, EntriesOfOtherUsersAreCountedButNotEntered) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    std::filesystem::create_directories(dir / "root/theirs");
    write_file(dir / "root/theirs/file", "x", 0644);
    ASSERT_EQ(::chown((dir / "root/theirs").c_str(), pemu::test::other_uid, 0), 0);
    ::chmod((dir / "root/theirs").c_str(), 0755);
    auto counts = private_files::tighten_tree(dir / "root", 100);
    // Only root and theirs are counted. Entering the foreign folder would make it three, and would
    // have tightened the file inside.
    EXPECT_EQ(counts.examined, 2u);
    EXPECT_EQ(mode_of(dir / "root/theirs"), 0755u);
    EXPECT_EQ(mode_of(dir / "root/theirs/file"), 0644u);
}

TEST(CheckedOpen, FifoFailsAtOnceInsteadOfBlocking) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const auto start = std::chrono::steady_clock::now();
    // Opening a FIFO for reading normally waits for a writer, and none ever comes here.
    auto fd = security::read_owned(dir / "fifo", true);
    ASSERT_FALSE(fd);
    expect_error(fd.error(), ErrorKind::other, "expected a regular file");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // A folder can be opened for reading without an error, so only a check of the file type can
    // refuse it.
    auto dir_open = security::open_regular(dir.path(), false, false, false);
    ASSERT_FALSE(dir_open);
    expect_error(dir_open.error(), ErrorKind::other, "expected a regular file");
}

TEST(CheckedOpen, OwnershipLinksAndModesAreChecked) {
    TempDir dir;
    write_file(dir / "ok", "x", 0600);
    EXPECT_TRUE(security::read_owned(dir / "ok", true));

    write_file(dir / "group", "x", 0640);
    // The flag decides about group and other bits: 0640 passes with false and is refused with
    // true.
    EXPECT_TRUE(security::read_owned(dir / "group", false));
    auto strict = security::read_owned(dir / "group", true);
    ASSERT_FALSE(strict);
    expect_error(strict.error(), ErrorKind::other, unsafe_file);

    write_file(dir / "linked", "x", 0600);
    // The second name raises the link count to 2. Owner and mode are fine, so the extra link alone
    // causes the refusal, even without the strict flag.
    ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);
    auto linked = security::read_owned(dir / "linked", false);
    ASSERT_FALSE(linked);
    expect_error(linked.error(), ErrorKind::other, unsafe_file);

    ASSERT_EQ(::symlink((dir / "ok").c_str(), (dir / "symlink").c_str()), 0);
    auto followed = security::read_owned(dir / "symlink", false);
    ASSERT_FALSE(followed);
    // The target passed the strict check above, so ELOOP shows that the link itself was refused.
    EXPECT_EQ(followed.error().os_error, ELOOP);
}

TEST(CheckedOpen, FileOfAnotherUserIsUnsafe) {
    SKIP_UNLESS_ROOT();
    TempDir dir;
    write_file(dir / "theirs", "x", 0600);
    ASSERT_EQ(::chown((dir / "theirs").c_str(), pemu::test::other_uid, 0), 0);
    // Root may open any file and 0600 is a fine mode, so the refusal can come only from comparing
    // the owner. The read-write open below makes the same check.
    auto fd = security::read_owned(dir / "theirs", false);
    ASSERT_FALSE(fd);
    expect_error(fd.error(), ErrorKind::other, unsafe_file);
    auto rw = security::open_private_rw(dir / "theirs");
    ASSERT_FALSE(rw);
    expect_error(rw.error(), ErrorKind::other, unsafe_file);
}

TEST(CheckedOpen, CreatePrivateNeverReusesAName) {
    TempDir dir;
    write_file(dir / "taken", "keep", 0644);
    auto fd = security::create_private(dir / "taken");
    ASSERT_FALSE(fd);
    EXPECT_EQ(fd.error().os_error, EEXIST);
    EXPECT_EQ(file_bytes(dir / "taken"), "keep");
    EXPECT_EQ(mode_of(dir / "taken"), 0644u);
    ASSERT_EQ(::symlink((dir / "nowhere").c_str(), (dir / "dangling").c_str()), 0);
    // A plain create would follow the dangling link and make its target. Exclusive creation treats
    // the link as a taken name, and "nowhere" stays absent.
    EXPECT_EQ(security::create_private(dir / "dangling").error().os_error, EEXIST);
    EXPECT_FALSE(std::filesystem::exists(dir / "nowhere"));

    ASSERT_TRUE(security::create_private(dir / "fresh"));
    EXPECT_EQ(mode_of(dir / "fresh"), 0600u);
}

TEST(CheckedOpen, OpenPrivateReadWriteKeepsContentAndSetsMode) {
    TempDir dir;
    write_file(dir / "store", "records", 0644);
    // Unlike private_files::create, this keeps what is in the file while tightening 0644 to 0600,
    // and it also makes the file when there is none.
    auto fd = security::open_private_rw(dir / "store");
    ASSERT_TRUE(fd) << fd.error().message;
    EXPECT_EQ(mode_of(dir / "store"), 0600u);
    EXPECT_EQ(file_bytes(dir / "store"), "records");
    ASSERT_TRUE(security::open_private_rw(dir / "created"));
    EXPECT_EQ(mode_of(dir / "created"), 0600u);
}

TEST(PrivateFolders, LinksAreRefusedAndModesSet) {
    TempDir dir;
    std::filesystem::create_directories(dir / "real");
    ::chmod((dir / "real").c_str(), 0755);
    ASSERT_EQ(::symlink((dir / "real").c_str(), (dir / "alias").c_str()), 0);
    auto linked = security::private_dir_all(dir / "alias");
    ASSERT_FALSE(linked);
    expect_error(linked.error(), ErrorKind::other, "private directory is a symlink");
    // The folder behind the link keeps its mode, so the link was refused before any chmod could
    // reach through it.
    EXPECT_EQ(mode_of(dir / "real"), 0755u);

    // An existing folder is tightened here, whereas private_files::create_dir_all leaves the mode
    // of existing folders alone.
    ASSERT_TRUE(security::private_dir_all(dir / "real"));
    EXPECT_EQ(mode_of(dir / "real"), 0700u);
    ASSERT_TRUE(security::private_dir_all(dir / "x/y"));
    EXPECT_EQ(mode_of(dir / "x/y"), 0700u);

    // The flag picks the mode, not the type of the entry: the same folder gets 0600 with false and
    // 0700 with true. Callers must pass true for folders, which cannot be entered without the
    // execute bit.
    ASSERT_TRUE(security::owner_only(dir / "x/y", false));
    EXPECT_EQ(mode_of(dir / "x/y"), 0600u);
    ASSERT_TRUE(security::owner_only(dir / "x/y", true));
    EXPECT_EQ(mode_of(dir / "x/y"), 0700u);
}

TEST(PrivateFolders, ValidateDirectoryRefusesForbiddenBitsAndLinks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "d");
    ::chmod((dir / "d").c_str(), 0775);
    // The second argument holds the forbidden bits: 0775 & 0022 leaves 0020, so the folder is
    // refused, while 0755 & 0022 leaves 0 and passes.
    auto loose = security::validate_directory(dir / "d", 0022);
    ASSERT_FALSE(loose);
    expect_error(loose.error(), ErrorKind::other, unsafe_directory);
    ::chmod((dir / "d").c_str(), 0755);
    EXPECT_TRUE(security::validate_directory(dir / "d", 0022));
    EXPECT_TRUE(security::validate_directory(dir / "d", 0));
    ASSERT_EQ(::symlink((dir / "d").c_str(), (dir / "l").c_str()), 0);
    // A mask of 0 forbids no mode bits, but links and plain files are still turned down.
    EXPECT_FALSE(security::validate_directory(dir / "l", 0));
    write_file(dir / "f", "x");
    EXPECT_FALSE(security::validate_directory(dir / "f", 0));
    EXPECT_TRUE(security::sync_directory(dir / "d"));
}

TEST(PrivateDirectoryTest, OpenChecksModeAndRefusesLinks) {
    TempDir dir;
    std::filesystem::create_directories(dir / "store");
    ::chmod((dir / "store").c_str(), 0755);
    // Opening reports a loose folder and does not repair it; the caller has to set 0700 first. The
    // kind is invalid_data here, where validate_directory gives `other` with the same message.
    auto loose = PrivateDirectory::open(dir / "store");
    ASSERT_FALSE(loose);
    expect_error(loose.error(), ErrorKind::invalid_data, unsafe_directory);
    ::chmod((dir / "store").c_str(), 0700);
    EXPECT_TRUE(PrivateDirectory::open(dir / "store"));
    ASSERT_EQ(::symlink((dir / "store").c_str(), (dir / "alias").c_str()), 0);
    EXPECT_EQ(PrivateDirectory::open(dir / "alias").error().os_error, ELOOP);
}

TEST(PrivateDirectoryTest, EntryNames) {
    // An entry name must stay a single component of the opened folder, so separators and the two
    // dot names are refused. The last one carries its length so that the null byte is part of it.
    const std::string_view refused[] = {
        "", ".", "..", "a/b", "a:b", "a\\b", std::string_view("a\0b", 3)};
    for (auto name : refused) {
        auto checked = PrivateDirectory::name(name);
        ASSERT_FALSE(checked) << name;
        EXPECT_EQ(checked.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(checked.error().message, "");
    }
    // Dots are refused only as the whole names "." and ".."; inside longer names, and in "...",
    // they pass, as do bytes outside ASCII.
    for (std::string_view name : {".hidden", "a..b", "...", "caf\xC3\xA9", "x"}) {
        EXPECT_TRUE(PrivateDirectory::name(name)) << name;
    }
}

TEST(PrivateDirectoryTest, CreatePublishUnlinkInOrder) {
    TempDir dir;
    std::filesystem::create_directories(dir / "artifacts");
    ::chmod((dir / "artifacts").c_str(), 0700);
    auto folder = PrivateDirectory::open(dir / "artifacts");
    ASSERT_TRUE(folder);

    auto fd = folder->create("t.tmp");
    ASSERT_TRUE(fd);
    ASSERT_EQ(::write(fd->get(), "body", 4), 4);
    // The body is synced before publishing, so the final name never stands for content that has
    // not reached the disk.
    ASSERT_TRUE(full_sync(fd->get()));
    EXPECT_EQ(folder->create("t.tmp").error().os_error, EEXIST);
    EXPECT_EQ(mode_of(dir / "artifacts/t.tmp"), 0600u);

    ASSERT_TRUE(folder->publish("t.tmp", "t"));
    struct stat a {
    }, b{};
    ::stat((dir / "artifacts/t.tmp").c_str(), &a);
    ::stat((dir / "artifacts/t").c_str(), &b);
    // Publishing gives the same file a second name and keeps the first, hence equal inodes; the
    // temporary name has to be unlinked separately.
    EXPECT_EQ(a.st_ino, b.st_ino);

    // Publishing never replaces.
    write_file(dir / "artifacts/other.tmp", "other");
    // A hard link fails when the name is taken, where a rename would silently replace the file;
    // "t" keeps its body.
    auto again = folder->publish("other.tmp", "t");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().os_error, EEXIST);
    EXPECT_EQ(file_bytes(dir / "artifacts/t"), "body");

    ASSERT_TRUE(folder->unlink("t.tmp"));
    EXPECT_FALSE(std::filesystem::exists(dir / "artifacts/t.tmp"));
    // Syncing the folder makes the new and the removed name durable; syncing the file covers only
    // its content.
    ASSERT_TRUE(folder->sync());

    auto reader = folder->read("t");
    ASSERT_TRUE(reader);
    // Removing t.tmp has left "t" with one name again. read_owned above refuses a file with two,
    // so unlinking belongs before checked reads.
    EXPECT_TRUE(security::validate_file(reader->get(), true));
    EXPECT_EQ(folder->read("../escape").error().kind, ErrorKind::invalid_input);
}

TEST(PrivateDirectoryTest, OperationsFollowTheOpenedFolderNotItsPath) {
    TempDir dir;
    std::filesystem::create_directories(dir / "checked");
    ::chmod((dir / "checked").c_str(), 0700);
    auto folder = PrivateDirectory::open(dir / "checked");
    ASSERT_TRUE(folder);
    std::filesystem::rename(dir / "checked", dir / "moved");
    std::filesystem::create_directories(dir / "checked");  // a planted replacement
    // The handle refers to the folder that was checked, so the entry lands in "moved" even though
    // another folder now has the old path.
    ASSERT_TRUE(folder->create("entry"));
    EXPECT_TRUE(std::filesystem::exists(dir / "moved/entry"));
    EXPECT_FALSE(std::filesystem::exists(dir / "checked/entry"));
    ASSERT_EQ(::mkfifo((dir / "moved/pipe").c_str(), 0600), 0);
    auto fifo = folder->read("pipe");  // non-blocking: returns at once
    // read() accepts a FIFO and checks no type, so the caller has to run validate_file on the
    // descriptor before using it.
    ASSERT_TRUE(fifo);
    EXPECT_FALSE(security::validate_file(fifo->get(), false));
}

}  // namespace private_files_test

// Unity builds put later test files in the same translation unit.
#undef SKIP_UNLESS_ROOT
