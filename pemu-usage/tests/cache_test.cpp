/*
 * Checks how the usage cache document is loaded and saved, with real files in a temporary
 * directory per test. Documents are written as raw JSON, loaded into a UsageCacheFile, saved again
 * and compared as bytes or as loaded values. A document that can't be accepted loads as an empty
 * cache, while a save that can't finish reports failure and keeps the old file.
 */
#include "pemu/usage/cache.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "pemu/test/temp_dir.hpp"

namespace pemu::usage {
namespace {
namespace fs = std::filesystem;

// One file entry with a single hour and a single model. It leaves out device and inode, which the
// loader accepts as unset.
const std::string entry_text =
    R"({"size":10,"offset":10,"modified_ns":5,"tail_hash":7,"hours":{"2":{"i":1,"o":2,"cr":3,"cw":4,"c":0.5}},)"
    R"("details":{"m":{"2":{"tokens":{"i":1,"o":2,"cr":3,"cw":4,"c":0.5},"reasoning":0,"priced_tokens":10,"read_savings":0.0}}}})";

TEST(UsageCache, LoadsOrFallsBackToEmpty) {
    const test::TempDir dir;
    const std::string path = dir / "transcripts.json";
    const UsageCacheFile empty;
    struct Case {
        const char* name;
        std::string text;
        bool empty;
    };
    // One bad part empties the whole cache: there is no partial load, so a single entry lacking
    // tail_hash or a single odd hour key is enough.
    const Case cases[] = {
        {"an entry without device and inode, no cursor",
         R"({"version":6,"files":{"/t/a.jsonl":)" + entry_text + R"(},"seen":{"-3":[1,2]}})", false},
        {"another version", R"({"version":5,"files":{},"seen":{}})", true},
        {"an entry without tail_hash",
         R"({"version":6,"files":{"/a":{"size":1,"offset":1,"modified_ns":1,"hours":{},"details":{}}},"seen":{}})", true},
        {"a fractional hour key", R"({"version":6,"files":{},"seen":{"1.5":[]}})", true},
        {"a word as hour key", R"({"version":6,"files":{},"seen":{"x":[]}})", true},
        {"a repeated key", R"({"version":6,"version":6,"files":{},"seen":{}})", true},
        {"not JSON", "{", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::write_file(path, c.text);
        EXPECT_EQ(load_usage_cache(path) == empty, c.empty);
    }
    EXPECT_EQ(load_usage_cache(dir / "missing.json"), empty);
}

TEST(UsageCache, WritesBackCanonically) {
    const test::TempDir dir;
    const std::string path = dir / "transcripts.json";
    // The keys come in an unsorted order, with version last, so the order found after the save
    // can't be a copy of the input's.
    test::write_file(path, R"({"seen":{"10":[1],"9":[2],"-3":[3]},"files":{"/t/a.jsonl":)" + entry_text +
                               R"(},"version":6})");
    auto cache = load_usage_cache(path);
    ASSERT_EQ(cache.files.size(), 1u);
    EXPECT_FALSE(cache.files.begin()->second.device);
    ASSERT_TRUE(save_usage_cache(path, cache));
    const std::string written = test::file_bytes(path);
    EXPECT_EQ(written.substr(0, written.find("\"files\"")), R"({"version":6,)");
    // Members that were absent on input are written as explicit nulls.
    EXPECT_NE(written.find(R"("device":null,"inode":null,"tail_hash":7)"), std::string::npos);
    // Hours are sorted as numbers: as text, "10" would come before "9".
    EXPECT_NE(written.find(R"("seen":{"-3":[3],"9":[2],"10":[1]},"cursor":{"last_event_ms":0)"), std::string::npos)
        << written;
    EXPECT_EQ(load_usage_cache(path), cache);
    EXPECT_EQ(test::mode_of(path), 0600);
}

TEST(UsageCache, SaveNamesAndFailures) {
    const test::TempDir dir;
    const std::string path = dir / "transcripts.json";
    UsageCacheFile cache;
    ASSERT_TRUE(save_usage_cache(path, cache));
    const std::string first = test::file_bytes(path);
    // Whatever the next save's counter is, its temporary name is taken: it
    // fails, leaving the document and the stray files as they were.
    const std::string stem = path + "." + std::to_string(::getpid()) + "-";
    for (int n = 0; n < 200; ++n) test::write_file(stem + std::to_string(n) + ".tmp", "stray");
    // This makes the cache differ from the saved one, so a save that wrongly got through would
    // show in the bytes.
    cache.seen[1] = {9};
    EXPECT_FALSE(save_usage_cache(path, cache));
    EXPECT_EQ(test::file_bytes(path), first);
    for (int n = 0; n < 200; ++n) EXPECT_EQ(test::file_bytes(stem + std::to_string(n) + ".tmp"), "stray");
    // The strays have to go before the count below, which should see only what the saves
    // themselves leave behind.
    for (int n = 0; n < 200; ++n) fs::remove(stem + std::to_string(n) + ".tmp");
    // The counter moved on, and nothing of the failed save is left.
    ASSERT_TRUE(save_usage_cache(path, cache));
    EXPECT_EQ(load_usage_cache(path), cache);
    std::size_t temporaries = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) temporaries += e.path().extension() == ".tmp";
    EXPECT_EQ(temporaries, 0u);
}

TEST(UsageCache, ALinkAtThePathIsReplacedNotFollowed) {
    const test::TempDir dir;
    const std::string target = dir / "elsewhere";
    test::write_file(target, "keep");
    const std::string path = dir / "transcripts.json";
    std::filesystem::create_symlink(target, path);
    ASSERT_TRUE(save_usage_cache(path, UsageCacheFile{}));
    // Writing through the link would change the target and leave the link in place, so both are
    // checked.
    EXPECT_EQ(test::file_bytes(target), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
}

TEST(UsageCache, CursorLedgerIsCarriedThrough) {
    const test::TempDir dir;
    const std::string path = dir / "transcripts.json";
    // The input gives pending and the hour's counts as arrays, read by position: the fifth number
    // of hour 5 is its cost. The save writes pending as an object with named members.
    test::write_file(path, R"({"version":6,"files":{},"seen":{},"cursor":{"last_event_ms":12,)"
                           R"("pending":[1,2,3,4],"hours":{"5":[1,2,3,4,0.5]},"seen":{"5":[7]}}})");
    auto cache = load_usage_cache(path);
    EXPECT_EQ(cache.cursor.last_event_ms, 12);
    EXPECT_EQ(cache.cursor.pending, (CursorFetchWindow{1, 2, 3, 4}));
    EXPECT_EQ(cache.cursor.hours.at(5).cost, 0.5);
    ASSERT_TRUE(save_usage_cache(path, cache));
    EXPECT_NE(test::file_bytes(path).find(
                  R"("cursor":{"last_event_ms":12,"pending":{"start_ms":1,"end_ms":2,"next_page":3,"newest_event_ms":4},)"),
              std::string::npos);
}

}  // namespace
}  // namespace pemu::usage
