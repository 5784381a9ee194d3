// Folder listings for the folder picker: what each mode takes, the bounds on
// entries read, kept and answered, and the refusals.

#include "pemu/pty/directories.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::pty::directories {
namespace {

using proto::DirectoryEntryKind;
using proto::DirectoryListMode;
using proto::DirectoryListRequest;

std::string numbered(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "d%05d", i);
    return name;
}

TEST(DirectoryRequest, ThePathMustBeRootedOrHomeRelativeAndNormalized) {
    for (const char* ok : {"~", "~/", "/", "//srv//x/", "/srv/.hidden", "/srv/...", "~/a/b"}) {
        EXPECT_TRUE((DirectoryListRequest{ok, DirectoryListMode::directories}.validate())) << ok;
    }
    const std::string nul("/a\0b", 4);
    for (const std::string& bad : {std::string(), std::string("~user"), std::string("rel/a"),
                                  std::string("/srv/./x"), std::string("/srv/.."),
                                  std::string("/srv/../etc"), nul, "/" + std::string(4096, 'a')}) {
        const auto failed = DirectoryListRequest{bad, DirectoryListMode::directories}.validate();
        ASSERT_FALSE(failed) << bad;
        EXPECT_EQ(failed.error().display(),
                  "invalid launch request: directory path must be absolute or home-relative, "
                  "normalized, NUL-free, and at most 4096 bytes");
    }
    EXPECT_TRUE((DirectoryListRequest{"/" + std::string(4095, 'a'), DirectoryListMode::directories}
                     .validate()));
}

TEST(DirectoryList, EachModeTakesItsKindsAndLinksCountByTheirTarget) {
    const test::TempDir dir{"pemu-dirs"};
    std::filesystem::create_directories(dir / "sub");
    test::write_file(dir / "tool", "#!/bin/sh\n");
    ::chmod((dir / "tool").c_str(), 0755);
    test::write_file(dir / "data", "x");
    ::chmod((dir / "data").c_str(), 0644);
    ::symlink((dir / "sub").c_str(), (dir / "to-sub").c_str());
    ::symlink((dir / "tool").c_str(), (dir / "to-tool").c_str());
    ::symlink((dir / "missing").c_str(), (dir / "dangling").c_str());
    ::mkfifo((dir / "fifo").c_str(), 0755);
    test::write_file(dir / "bad\xff", "");
    ::chmod((dir / "bad\xff").c_str(), 0755);
    std::filesystem::create_directories(dir / "bad-dir\xfe");

    const std::string root = std::filesystem::canonical(dir.path()).string();
    auto folders = list({root, DirectoryListMode::directories}, std::nullopt);
    ASSERT_TRUE(folders) << folders.error().message;
    const std::vector<proto::DirectoryEntry> just_folders{
        {"sub", root + "/sub", DirectoryEntryKind::directory},
        {"to-sub", root + "/to-sub", DirectoryEntryKind::directory}};
    EXPECT_EQ(folders->entries, just_folders);
    EXPECT_EQ(folders->path, root);
    EXPECT_EQ(folders->parent, std::filesystem::path(root).parent_path().string());
    EXPECT_FALSE(folders->truncated);

    auto programs = list({root + "/", DirectoryListMode::executables}, std::nullopt);
    ASSERT_TRUE(programs);
    const std::vector<proto::DirectoryEntry> with_programs{
        {"sub", root + "/sub", DirectoryEntryKind::directory},
        {"to-sub", root + "/to-sub", DirectoryEntryKind::directory},
        {"to-tool", root + "/to-tool", DirectoryEntryKind::executable},
        {"tool", root + "/tool", DirectoryEntryKind::executable}};
    EXPECT_EQ(programs->entries, with_programs);

    auto home = list({"~/sub", DirectoryListMode::directories}, root);
    ASSERT_TRUE(home);
    EXPECT_EQ(home->path, root + "/sub");
    auto via_link = list({root + "/to-sub", DirectoryListMode::directories}, std::nullopt);
    ASSERT_TRUE(via_link);
    EXPECT_EQ(via_link->path, root + "/sub");  // canonical

    auto top = list({"/", DirectoryListMode::directories}, std::nullopt);
    ASSERT_TRUE(top);
    EXPECT_EQ(top->path, "/");
    EXPECT_FALSE(top->parent);
}

TEST(DirectoryList, RefusalsCarryTheirKindAndText) {
    const test::TempDir dir{"pemu-dirs"};
    test::write_file(dir / "file", "x");
    struct Case {
        std::string path;
        std::optional<std::string> home;
        platform::ErrorKind kind;
        std::string message;
    };
    const Case cases[] = {
        {dir / "file", std::nullopt, platform::ErrorKind::invalid_input,
         "requested path is not a directory"},
        {"~", std::nullopt, platform::ErrorKind::not_found, "HOME is not set"},
        {"~/x", std::nullopt, platform::ErrorKind::not_found, "HOME is not set"},
        {"/srv/../etc", std::nullopt, platform::ErrorKind::invalid_input,
         "directory path must be absolute or home-relative, normalized, NUL-free, and at most "
         "4096 bytes"},
        {dir / "missing", std::nullopt, platform::ErrorKind::not_found, ""},
    };
    for (const auto& c : cases) {
        const auto failed = list({c.path, DirectoryListMode::directories}, c.home);
        ASSERT_FALSE(failed) << c.path;
        EXPECT_EQ(failed.error().kind, c.kind) << c.path;
        if (!c.message.empty()) {
            EXPECT_EQ(failed.error().message, c.message);
        }
    }
}

TEST(DirectoryList, KeepsTheSmallestNamesWithinItsBounds) {
    const test::TempDir dir{"pemu-dirs"};
    for (int i = 0; i < 512; ++i) std::filesystem::create_directory(dir / numbered(i));
    auto exact = list({dir.path().string(), DirectoryListMode::directories}, std::nullopt);
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->entries.size(), 512U);
    EXPECT_FALSE(exact->truncated);

    for (int i = 512; i < 20000; ++i) std::filesystem::create_directory(dir / numbered(i));
    auto many = list({dir.path().string(), DirectoryListMode::directories}, std::nullopt);
    ASSERT_TRUE(many);
    ASSERT_EQ(many->entries.size(), 512U);
    EXPECT_TRUE(many->truncated);
    EXPECT_TRUE(std::is_sorted(many->entries.begin(), many->entries.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
}

TEST(DirectoryList, LongNamesFillTheAnswerBudgetBeforeTheEntryBound) {
    // A deep folder makes every entry's path long: 40 levels of 100 bytes.
    const test::TempDir dir{"pemu-dirs"};
    std::string deep = dir.path().string();
    for (int i = 0; i < 38; ++i) deep += "/" + std::string(100, static_cast<char>('a' + i % 26));
    std::filesystem::create_directories(deep);
    for (int i = 0; i < 512; ++i) {
        std::filesystem::create_directory(deep + "/" + std::string(200, 'n') + numbered(i));
    }
    auto listed = list({deep, DirectoryListMode::directories}, std::nullopt);
    ASSERT_TRUE(listed) << listed.error().message;
    EXPECT_TRUE(listed->truncated);
    EXPECT_LT(listed->entries.size(), 512U);
    EXPECT_LE(record::write_text(*listed).size(), max_answer_bytes);
}

}  // namespace
}  // namespace pemu::pty::directories
