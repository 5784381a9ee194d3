/*
 * Runs JsonStateFile against real files in a temporary folder: commits that replace named sections
 * of one JSON object, reads, durable edits, and the renaming of a broken file. Exact bytes are
 * compared to show that a commit merges into what is on disk and writes the sections back in key
 * order. A commit names its writer and a generation, which must rise per writer for the content to
 * be written. After a failure the old bytes must still be there.
 */
#include "pemu/engine/registry/state_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/file_size_limit.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

namespace fs = std::filesystem;
using test::file_bytes;
using test::TempDir;
using test::write_file;

// The members are built in this order and the later paths use the earlier ones, so the order must
// stay. The support folder is not created here: a test that writes the state file by hand has to
// create it first.
struct StateFileTest : ::testing::Test {
    TempDir dir{"pemu-state-file"};
    std::string root = dir / "support";
    std::string path = root + "/state.json";
    JsonStateFile file{path};

    std::string bytes() const { return file_bytes(path); }
    struct stat stat_of(const std::string& p) const {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st;
    }
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(root)) {
            const std::string name = entry.path().filename().string();
            if (name.find(".tmp-") != std::string::npos) names.push_back(name);
        }
        return names;
    }
};

TEST_F(StateFileTest, FirstCommitCreatesPrivateFolderLockAndFile) {
    // With an open umask the modes checked below come from the code under test. Under a umask of
    // 077 even a file created as 0666 would end as 0600 and prove nothing.
    test::Umask open_umask(0);
    ASSERT_TRUE(file.commit_sections("registry", 1, {{"version", "1"}}));
    EXPECT_EQ(bytes(), R"({"version":1})");
    EXPECT_EQ(test::mode_of(root), 0700u);
    EXPECT_EQ(test::mode_of(path), 0600u);
    EXPECT_EQ(test::mode_of(root + "/state.lock"), 0600u);
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFileTest, WritersKeepEachOthersSectionsInKeyOrder) {
    JsonStateFile other(path);  // a second handle, as another process holds
    ASSERT_TRUE(file.commit_sections("registry", 1,
                                     {{"version", "1"}, {"sessions", "[]"}, {"projects", "[]"}}));
    ASSERT_TRUE(other.commit_sections(
        "workspace", 1, {{"workspaceState", R"({"a":1})"}, {"workspacePaneShells", "true"}}));
    // Names just one section: projects and version must survive from this writer's first commit,
    // and both workspace keys from the other handle's.
    ASSERT_TRUE(file.commit_sections("registry", 2, {{"sessions", R"([{"id":"x"}])"}}));
    EXPECT_EQ(bytes(), R"({"projects":[],"sessions":[{"id":"x"}],"version":1,)"
                       R"("workspacePaneShells":true,"workspaceState":{"a":1}})");
}

TEST_F(StateFileTest, UnknownKeyWithInnerBlanksSurvivesEveryCommit) {
    fs::create_directories(root);
    // Blanks, tab and escape inside the array belong to the value and must come back byte for
    // byte; those around the root object's keys, colons and commas are dropped.
    const std::string foreign = "{ \"zz\" : [ 1 ,\t{\"b\" : \"\\u00e9\" } ]\n,\n\"version\": 1 }\n";
    write_file(path, foreign);
    // The generation rises with each round, otherwise the later rounds would be skipped as
    // outdated. Five rewrites show that the kept text does not drift.
    for (std::uint64_t generation = 1; generation <= 5; ++generation) {
        ASSERT_TRUE(file.commit_sections("registry", generation,
                                         {{"sessions", "[" + std::to_string(generation) + "]"}}));
    }
    EXPECT_EQ(bytes(), "{\"sessions\":[5],\"version\":1,\"zz\":[ 1 ,\t{\"b\" : \"\\u00e9\" } ]}");
    auto section = file.read_section("zz");
    ASSERT_TRUE(section);
    EXPECT_EQ(**section, "[ 1 ,\t{\"b\" : \"\\u00e9\" } ]");
}

TEST_F(StateFileTest, OutdatedGenerationWritesNothingPerWriter) {
    ASSERT_TRUE(file.commit_sections("registry", 7, {{"sessions", "[7]"}}));
    // Neither 5 nor a repeated 7 is above the recorded 7, so [5] and [77] do not reach the file.
    // The call still reports success, so its result does not tell a skipped commit from a written
    // one.
    ASSERT_TRUE(file.commit_sections("registry", 5, {{"sessions", "[5]"}}));
    ASSERT_TRUE(file.commit_sections("registry", 7, {{"sessions", "[77]"}}));
    EXPECT_EQ(bytes(), R"({"sessions":[7]})");
    // The generation belongs to its writer: another writer's 5 is written.
    ASSERT_TRUE(file.commit_sections("workspace", 5, {{"workspaceState", "5"}}));
    EXPECT_EQ(bytes(), R"({"sessions":[7],"workspaceState":5})");
}

TEST_F(StateFileTest, IdenticalCommitLeavesFileUntouchedButRecordsGeneration) {
    ASSERT_TRUE(file.commit_sections("registry", 1, {{"version", "1"}}));
    const struct stat before = stat_of(path);
    // Generation 2 brings the same bytes. Replacing the file would change the inode and writing it
    // in place would change the modification time, so both are compared.
    ASSERT_TRUE(file.commit_sections("registry", 2, {{"version", "1"}}));
    const struct stat after = stat_of(path);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // Generation 2 counts as committed.
    ASSERT_TRUE(file.commit_sections("registry", 2, {{"version", "2"}}));
    EXPECT_EQ(bytes(), R"({"version":1})");
}

TEST_F(StateFileTest, FileChangedByHandIsReadAgainAndMergedInto) {
    ASSERT_TRUE(file.commit_sections("registry", 1, {{"version", "1"}}));
    ASSERT_TRUE(file.current());  // cached now
    // Same size as before, so only the other parts of the stamp tell.
    write_file(path, R"({"vers":"hand"})");
    auto image = file.current();
    ASSERT_TRUE(image);
    ASSERT_TRUE(*image);
    EXPECT_EQ((*image)->sections.count("vers"), 1u);
    ASSERT_TRUE(file.commit_sections("registry", 2, {{"sessions", "[]"}}));
    // The version section is gone: the commit merged into the file as edited by hand, not into
    // what this handle had written before.
    EXPECT_EQ(bytes(), R"({"sessions":[],"vers":"hand"})");
}

TEST_F(StateFileTest, CommitWaitsWhileAnotherProcessHoldsTheLock) {
    fs::create_directories(root);
    const std::string ready = dir / "ready";
    const std::string released = dir / "released";
    // The command runs while flock holds the lock: ready appears once the lock is taken, released
    // about two seconds later and just before the lock is freed.
    std::thread holder([&] {
        test::run_shell("flock " + root + "/state.lock sh -c 'touch " + ready +
                        "; sleep 2; touch " + released + "'");
    });
    ASSERT_TRUE(test::eventually([&] { return fs::exists(ready); }));
    const auto start = std::chrono::steady_clock::now();
    const auto committed = file.commit_sections("registry", 1, {{"version", "1"}});
    const auto waited = std::chrono::steady_clock::now() - start;
    holder.join();
    ASSERT_TRUE(committed) << committed.error().message;
    // The holder finished its work before the commit got the lock.
    EXPECT_TRUE(fs::exists(released));
    // The holder sleeps 2000 ms, but the clock starts after ready was seen; the bound leaves 500
    // ms for that delay.
    EXPECT_GE(waited, std::chrono::milliseconds(1500));
    EXPECT_EQ(bytes(), R"({"version":1})");
}

TEST_F(StateFileTest, ReadErrorsAreInvalidData) {
    fs::create_directories(root);
    struct Case {
        std::string text;
        std::string message;  // empty: the parser's own text
    };
    const Case cases[] = {
        {"{\"a\":", ""},
        {"not json", ""},
        {"[1,2]", "state file root is not a JSON object"},
        {"{\"a\":1} trailing", ""},
    };
    // One handle serves the cases, with generation 1 each time. That works because a failed commit
    // records nothing: otherwise the next case's commit would count as outdated and report
    // success.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        write_file(path, c.text);
        auto whole = file.read();
        ASSERT_FALSE(whole);
        EXPECT_EQ(whole.error().kind, platform::ErrorKind::invalid_data);
        auto image = file.current();
        ASSERT_FALSE(image);
        EXPECT_EQ(image.error().kind, platform::ErrorKind::invalid_data);
        if (!c.message.empty()) {
            EXPECT_EQ(whole.error().message, c.message);
        }
        // Nothing is written over a file that could not be read.
        EXPECT_FALSE(file.commit_sections("registry", 1, {{"version", "1"}}));
        EXPECT_EQ(bytes(), c.text);
    }
}

TEST_F(StateFileTest, MissingFileReadsAsNone) {
    auto whole = file.read();
    ASSERT_TRUE(whole);
    // The read succeeds and holds an empty optional: a missing file is no error, unlike one that
    // can't be parsed.
    EXPECT_FALSE(*whole);
    auto section = file.read_section("version");
    ASSERT_TRUE(section);
    EXPECT_FALSE(*section);
    EXPECT_TRUE(file.verify_editable());
    EXPECT_TRUE(fs::exists(root + "/state.lock"));
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(StateFileTest, DurableUpdate) {
    // A change that changes nothing still creates a missing file.
    ASSERT_TRUE(file.update_durable([](StateDocument&) -> platform::Result<void> { return {}; }));
    EXPECT_EQ(bytes(), "{}");

    ASSERT_TRUE(file.update_durable([](StateDocument& doc) -> platform::Result<void> {
        return doc.insert(json::Value(json::Object{}));
    }));
    EXPECT_EQ(bytes(), R"({"workspaceState":{}})");

    // A failing change writes nothing and its error comes back.
    auto failed = file.update_durable([](StateDocument& doc) -> platform::Result<void> {
        // This edit comes before the failure, so it shows that a half-done change to the document
        // is dropped as a whole.
        doc.insert_raw("workspaceState", "1");
        return platform::fail(platform::ErrorKind::other, "refused");
    });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "refused");
    EXPECT_EQ(bytes(), R"({"workspaceState":{}})");
}

TEST_F(StateFileTest, FailedWriteLeavesFileAndNoTemporary) {
    ASSERT_TRUE(file.commit_sections("registry", 1, {{"version", "1"}}));
    platform::Result<void> failed;
    {
        // The new text {"version":2} has 13 bytes, so a limit of 4 makes its write fail. The scope
        // ends the limit before the commit is tried again.
        const test::FileSizeLimit limit(4);
        failed = file.commit_sections("registry", 2, {{"version", "2"}});
    }
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error, EFBIG);
    EXPECT_EQ(bytes(), R"({"version":1})");
    EXPECT_TRUE(leftovers().empty());
    // The failed generation was not recorded: the same one is tried again.
    ASSERT_TRUE(file.commit_sections("registry", 2, {{"version", "2"}}));
    EXPECT_EQ(bytes(), R"({"version":2})");
}

TEST_F(StateFileTest, QuarantineNamesTheCopy) {
    fs::create_directories(root);
    write_file(path, "{broken");
    auto first = quarantine_state_file(path);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, root + "/state.json.corrupt");
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(file_bytes(*first), "{broken");

    write_file(path, "{again");
    auto second = quarantine_state_file(path);
    ASSERT_TRUE(second);
    // The plain .corrupt name is taken by the first copy, so the second gets a number and a 1
    // after it, and the earlier copy is not overwritten.
    EXPECT_TRUE(std::regex_match(*second, std::regex(".*/state\\.json\\.corrupt\\.[0-9]+\\.1")))
        << *second;
    EXPECT_EQ(file_bytes(*second), "{again");
    EXPECT_EQ(file_bytes(*first), "{broken");

    // Nothing to move: the failure is reported, not hidden.
    auto missing = quarantine_state_file(path);
    EXPECT_FALSE(missing);
}

TEST(StateLockPath, ReplacesTheExtension) {
    EXPECT_EQ(state_lock_path("/a/state.json"), "/a/state.lock");
    // The dot in the folder name a.b is not taken for an extension; a file name without one has
    // .lock added.
    EXPECT_EQ(state_lock_path("/a.b/state"), "/a.b/state.lock");
    EXPECT_EQ(state_lock_path("state.json"), "state.lock");
}

}  // namespace
}  // namespace pemu::engine
