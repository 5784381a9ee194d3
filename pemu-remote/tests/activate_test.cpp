// Installing an uploaded copy: the copy is run from its upload name under a
// temporary HOME, exactly as the daemon's bootstrap runs it.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>

#include "pemu/remote/build.hpp"
#include "pemu/remote/digest.hpp"
#include "pemu/remote/probe.hpp"
#include "pemu/test/command.hpp"
#include "remote_program.hpp"

namespace pemu::remote {
namespace {

namespace fs = std::filesystem;
using testing::ProgramSpec;
using testing::remote_program;
using testing::run_program;

class Activate : public ::testing::Test {
  protected:
    test::TempDir home{"pemu-remote-home"};
    std::string install = home / ".cache/pemu/bin/protocol-1";
    std::string build = install + "/" + std::string(build_id);

    void SetUp() override { fs::create_directories(build); }

    // A copy of the program at `path`, executable.
    static void place_copy(const std::string& path) {
        fs::create_directories(fs::path(path).parent_path());
        fs::copy_file(remote_program(), path, fs::copy_options::overwrite_existing);
        ::chmod(path.c_str(), 0700);
    }

    testing::ProgramRun run_as(const std::string& program) const {
        return testing::run_copy(
            program, {"activate"},
            std::map<std::string, std::string>{{"HOME", home.path().string()}});
    }

    static std::string digest_of(const std::string& path) {
        return test::run_shell("sha256sum " + path).out.substr(0, 64);
    }
};

TEST_F(Activate, InstallsTheUploadBesideItAndRemovesTheUploadName) {
    const std::string upload = build + "/.tmp-a1";
    place_copy(upload);
    const std::string digest = digest_of(upload);
    const auto run = run_as(upload);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    const std::string installed = build + "/pemu-remote";
    EXPECT_EQ(test::mode_of(installed), 0700u);
    EXPECT_FALSE(fs::exists(upload));
    EXPECT_EQ(digest_of(installed), digest);

    // The answer is the installed file's compact probe line, the same line
    // the installed program gives for itself.
    const auto probe = testing::run_copy(installed, {"probe", "--format=json"});
    EXPECT_EQ(run.out, probe.out);
    EXPECT_NE(run.out.find("\"artifactSha256\":\"" + digest + "\""), std::string::npos);
}

TEST_F(Activate, ASecondActivationOfTheSameBuildSucceedsAndResetsTheMode) {
    place_copy(build + "/.tmp-first");
    ASSERT_EQ(run_as(build + "/.tmp-first").status, 0);
    ::chmod((build + "/pemu-remote").c_str(), 0755);
    place_copy(build + "/.tmp-second");
    const auto again = run_as(build + "/.tmp-second");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(test::mode_of(build + "/pemu-remote"), 0700u);
    EXPECT_FALSE(fs::exists(build + "/.tmp-second"));
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(build)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(Activate, AnotherFileUnderTheFinalNameIsNeverReplaced) {
    test::write_file(build + "/pemu-remote", "someone else's program", 0700);
    const std::string upload = build + "/.tmp-a1";
    place_copy(upload);
    const auto run = run_as(upload);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "pemu-remote: an incompatible Helper already occupies the build path\n");
    EXPECT_EQ(test::file_bytes(build + "/pemu-remote"), "someone else's program");
    EXPECT_TRUE(fs::exists(upload));
}

TEST_F(Activate, OnlyANonceUploadInThisBuildsFolderIsActivated) {
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string other_build = install + "/" + std::string(40, '0') + "-core-v2";
    const std::vector<Case> cases{
        {build + "/.tmp-", "activate is permitted only for a nonce upload path"},
        {build + "/tmp-x", "activate is permitted only for a nonce upload path"},
        {build + "/.tmp-a b", "activate is permitted only for a nonce upload path"},
        {build + "/pemu-remote.new", "activate is permitted only for a nonce upload path"},
        {other_build + "/.tmp-a1", "upload directory does not match the Helper build id"},
        {home / (".cache/pemu/bin/protocol-2/" + std::string(build_id) + "/.tmp-a1"),
         "upload directory does not match the Helper protocol"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        place_copy(c.path);
        const auto run = run_as(c.path);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(run.err, "pemu-remote: " + c.message + "\n");
        EXPECT_TRUE(fs::exists(c.path));
        EXPECT_FALSE(fs::exists(fs::path(c.path).parent_path() / "pemu-remote"));
    }
}

// The kernel names a running program by its resolved path, so links on the
// way are examined by calling activation with the path as given.
TEST_F(Activate, ALinkAmongTheFiveNearestAncestorsIsRefused) {
    const test::TempDir elsewhere{"pemu-remote-elsewhere"};
    fs::rename(home / ".cache", elsewhere / "cache");
    fs::create_symlink(elsewhere / "cache", home / ".cache");
    const std::string upload = build + "/.tmp-a1";
    test::write_file(upload, "upload");
    auto refused = activate(upload);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "uploaded Helper path contains a symlink");
    EXPECT_EQ(refused.error().kind, ErrorKind::permission_denied);
    EXPECT_FALSE(fs::exists(
        elsewhere / ("cache/pemu/bin/protocol-1/" + std::string(build_id) + "/pemu-remote")));

    // A link at the home folder itself is above the five and not examined.
    const test::TempDir outer{"pemu-remote-outer"};
    fs::create_directories(outer / ("real/.cache/pemu/bin/protocol-1/" + std::string(build_id)));
    fs::create_symlink(outer / "real", outer / "home");
    const std::string through_home =
        outer / ("home/.cache/pemu/bin/protocol-1/" + std::string(build_id) + "/.tmp-b2");
    test::write_file(through_home, "upload");
    auto installed = activate(through_home);
    ASSERT_TRUE(installed) << installed.error().message;
    EXPECT_EQ(installed->artifact_sha256, sha256_hex("upload"));
    EXPECT_FALSE(fs::exists(through_home));
}

TEST(ActivatePath, PathsThatCannotBeAnUploadAreRefusedInOrder) {
    const test::TempDir dir{"pemu-remote-paths"};
    const std::string build = dir / (".cache/pemu/bin/protocol-1/" + std::string(build_id));
    fs::create_directories(build + "/.tmp-folder");
    fs::create_symlink(build + "/.tmp-folder", build + "/.tmp-link");
    struct Case {
        std::string path;
        std::string message;
        ErrorKind kind;
    };
    const std::vector<Case> cases{
        {"relative/.tmp-a", "uploaded Helper path must be absolute and normalized",
         ErrorKind::permission_denied},
        {build + "/../x/.tmp-a", "uploaded Helper path must be absolute and normalized",
         ErrorKind::permission_denied},
        {build + "/.tmp-link", "uploaded Helper path contains a symlink",
         ErrorKind::permission_denied},
        {build + "/.tmp-folder", "uploaded Helper is not a regular file",
         ErrorKind::permission_denied},
        {build + "/.tmp-missing", "No such file or directory (os error 2)", ErrorKind::not_found},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        auto result = activate(c.path);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().message, c.message);
        EXPECT_EQ(result.error().kind, c.kind);
    }
    // /tmp/<dir>/.tmp-a has three ancestors, not five.
    const std::string dir_text = dir.path().string();
    if (std::count(dir_text.begin(), dir_text.end(), '/') > 2) return;
    test::write_file(dir / ".tmp-a", "x");
    auto short_path = activate(dir / ".tmp-a");
    ASSERT_FALSE(short_path);
    EXPECT_EQ(short_path.error().message, "uploaded Helper path is short");
}

}  // namespace
}  // namespace pemu::remote
