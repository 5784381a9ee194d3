/*
 * Checks the files that hold a machine's telemetry identity and settings, and the helpers that
 * write them. The tests work in temporary state folders, where the files lie under "telemetry":
 * they call the loader, then compare both the returned value and what is left on disk, including
 * exact bytes, permissions and stray files. Some tests plant a file first to fix how odd or broken
 * content is read. The support id and the effective name are checked as plain computations without
 * files.
 */
#include "pemu/telemetry/identity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <regex>
#include <vector>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"
#include "telemetry_test_support.hpp"

namespace pemu::telemetry {
namespace {

namespace fs = std::filesystem;
using test_support::file_names;

// The stream is a temporary, so it is flushed and closed at the end of the statement and the text
// can be read back by the next line of a test.
void put(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a match with 0600
// also shows that none of those is set. If stat fails, the zeroed struct yields 0.
mode_t mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(InstallIdentity, IsMadeOncePrivatelyAndReadBackAsWritten) {
    const test::TempDir dir("pemu-identity");
    const std::string state = dir.path().string();
    auto made = Identity::load_or_create(state);
    ASSERT_TRUE(made.has_value()) << made.error().message;
    EXPECT_TRUE(std::regex_match(made->install_id,
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}")))
        << made->install_id;
    EXPECT_GT(made->created_ms, 0u);
    const fs::path file = dir.path() / "telemetry" / "install.json";
    // Compares the bytes and not the parsed values: key order, two-space indent and the missing
    // final newline are part of the format.
    EXPECT_EQ(test::file_bytes(file.string()),
              "{\n  \"install_id\": \"" + made->install_id + "\",\n  \"created_ms\": " +
                  std::to_string(made->created_ms) + "\n}");
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(mode_of(file.parent_path()), 0700u);
    auto again = Identity::load_or_create(state);
    ASSERT_TRUE(again.has_value());
    // An id made afresh by the second call would differ here, so equality shows that the file was
    // read.
    EXPECT_EQ(*again, *made);
    EXPECT_EQ(file_names(file.parent_path().string()), std::vector<std::string>{"install.json"});
}

TEST(InstallIdentity, ConcurrentCallersAgreeOnOneIdAndLeaveNoStagingFile) {
    const test::TempDir dir("pemu-identity-race");
    const std::string state = dir.path().string();
    std::vector<std::future<platform::Result<Identity>>> calls;
    for (int i = 0; i < 8; ++i) {
        // The explicit launch policy forces real threads; a deferred call would run inside get(),
        // one after another, and there would be no race. If an assertion below returns early, the
        // remaining futures wait for their calls on destruction, before the captured state string
        // goes away.
        calls.push_back(std::async(std::launch::async, [&] { return Identity::load_or_create(state); }));
    }
    std::vector<Identity> got;
    for (auto& call : calls) {
        auto identity = call.get();
        ASSERT_TRUE(identity.has_value()) << identity.error().message;
        got.push_back(*identity);
    }
    for (const Identity& identity : got) EXPECT_EQ(identity, got.front());
    EXPECT_EQ(file_names((dir.path() / "telemetry").string()), std::vector<std::string>{"install.json"});
}

TEST(InstallIdentity, AnExistingFileIsNeverReplaced) {
    const test::TempDir dir("pemu-identity-kept");
    const fs::path file = dir.path() / "telemetry" / "install.json";
    // An id one character short stands once the publish finds the file.
    const std::string short_id = R"({"created_ms":5,"install_id":")" + std::string(35, 'a') + "\"}";
    put(file, short_id);
    auto kept = Identity::load_or_create(dir.path().string());
    ASSERT_TRUE(kept.has_value()) << kept.error().message;
    EXPECT_EQ(kept->install_id, std::string(35, 'a'));
    EXPECT_EQ(test::file_bytes(file.string()), short_id);
    // The array form reads too.
    put(file, R"(["0123", 9])");
    auto array = Identity::load_or_create(dir.path().string());
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->created_ms, 9u);
    // A file that does not parse fails every call and stays as it is.
    put(file, "{not json");
    auto broken = Identity::load_or_create(dir.path().string());
    ASSERT_FALSE(broken.has_value());
    EXPECT_EQ(broken.error().kind, platform::ErrorKind::other);
    EXPECT_EQ(test::file_bytes(file.string()), "{not json");
    EXPECT_EQ(file_names(file.parent_path().string()), std::vector<std::string>{"install.json"});
}

TEST(TelemetryConfig, ReadsConsentAndNameOrCountsAsAbsent) {
    const test::TempDir dir("pemu-telemetry-config");
    const fs::path file = dir.path() / "telemetry" / "config.json";
    struct Row {
        const char* text;
        Config expected;
    };
    // The file counts as a whole. A missing upload flag, a repeated key, a wrong type or broken
    // JSON gives the default config, even when the name alone would be readable. A null name and
    // an unknown key do no harm.
    const Row rows[] = {
        {R"({"upload":true,"name":"tester"})", {true, "tester"}},
        {R"({"name":null,"upload":true,"other":1})", {true, std::nullopt}},
        {R"([false,"x"])", {false, "x"}},
        {R"({"name":"tester"})", {}},
        {R"({"upload":true,"upload":false})", {}},
        {R"({"upload":"yes"})", {}},
        {"{", {}},
    };
    for (const Row& row : rows) {
        put(file, row.text);
        EXPECT_EQ(Config::load(dir.path().string()), row.expected) << row.text;
    }
    fs::remove(file);
    EXPECT_EQ(Config::load(dir.path().string()), Config{});
}

TEST(TelemetryConfig, TheEffectiveNameIsCleanedAndBounded) {
    // A name longer than 64 characters is cut to 64; 100 go in here.
    EXPECT_EQ((Config{true, std::string(100, 'n')}.effective_name()), std::string(64, 'n'));
    // The control character is removed, not replaced by a space.
    EXPECT_EQ((Config{true, "ab\tcd"}.effective_name()), "abcd");
    EXPECT_EQ((Config{true, "  padded  "}.effective_name()), "padded");
    // A blank name is no name; it does not fall back to the login name.
    EXPECT_EQ((Config{true, "    "}.effective_name()), std::nullopt);
}

TEST(SupportId, TakesTheFirstTenHexDigits) {
    // Ten hex digits are 40 bits, written as eight characters of five bits. The first ten digits
    // here are all zero, and the ff that follows them no longer counts.
    EXPECT_EQ(support_id("00000000-00ff-ffff-ffff-ffffffffffff"), "P-00000000");
    // Characters that are not hex digits are skipped; with none left the value is zero.
    EXPECT_EQ(support_id("zzzz-yyyy-xxxx"), "P-00000000");
    // Ten f digits set all 40 bits, so each group of five is 31, written as Z.
    EXPECT_EQ(support_id("ffffffff-ff00-0000-0000-000000000000"), "P-ZZZZZZZZ");
    // 0x0000000021 = 33 = 1 * 32 + 1; case does not matter.
    EXPECT_EQ(support_id("00000000-21AB"), "P-00000011");
    EXPECT_EQ(support_id("00000000-21ab"), "P-00000011");
}

TEST(PrivateFiles, APathWithoutAParentIsRefusedAndAPublishHappensOnce) {
    auto bare = write_private("install.json", "x");
    ASSERT_FALSE(bare.has_value());
    EXPECT_EQ(bare.error().message, "no parent");
    // The refusal must come before anything is written into the working directory.
    EXPECT_FALSE(fs::exists("install.json"));

    const test::TempDir dir("pemu-publish");
    const std::string target = (dir.path() / "deep" / "marker.json").string();
    ASSERT_TRUE(publish_exclusive(target, "first").has_value());
    auto second = publish_exclusive(target, "second");
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error().kind, platform::ErrorKind::already_exists);
    EXPECT_EQ(test::file_bytes(target), "first");
    // Neither the successful publish nor the refused one may leave a staging file beside the
    // target.
    EXPECT_EQ(file_names((dir.path() / "deep").string()), std::vector<std::string>{"marker.json"});
    EXPECT_EQ(mode_of(target), 0600u);
    EXPECT_EQ(mode_of(dir.path() / "deep"), 0700u);
}

}  // namespace
}  // namespace pemu::telemetry
