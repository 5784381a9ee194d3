/*
 * Checks the version store kept for notes: what gets recorded, which files count as versions, what
 * pruning keeps and how changes are summed up. Times are passed in as milliseconds since the epoch
 * rather than read from a clock, so the results are exact. A version's time, author and kind are
 * held in its file name, which links record, files, read and list.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "pemu/notes/history.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::notes {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMinute = 60'000;
constexpr std::uint64_t kHour = 60 * kMinute;
constexpr std::uint64_t kDay = 24 * kHour;

// The order of the members matters: history is built from the path of tmp, and since members are
// destroyed in reverse, the folder object outlives it.
struct Root {
    test::TempDir tmp{"pemu-history"};
    History history{tmp.path() / ".history"};
};

const VersionKind kWrite{VersionKind::Write, 0};

TEST(History, RecordsDeduplicatesAndOrdersTimes) {
    Root r;
    auto first = r.history.record("n", "# A\n", Author::user(), kWrite, 1000);
    ASSERT_TRUE(first);
    EXPECT_EQ(*first, 1000u);
    // Only the front matter differs: no version.
    EXPECT_EQ(*r.history.record("n", "---\nid: n\n---\n# A\n", Author::user(), kWrite, 2000), std::nullopt);
    // The skipped recording at 2000 leaves no trace, so 1000 is still the newest time and 1001 is
    // taken as given.
    EXPECT_EQ(*r.history.record("n", "# B\n", Author::cli(), kWrite, 1001), 1001u);
    // A clock behind the newest version still orders after it.
    EXPECT_EQ(*r.history.record("n", "# C\n", Author::file(), kWrite, 5), 1002u);
    const auto files = *r.history.files("n");
    ASSERT_EQ(files.size(), 3u);
    EXPECT_EQ(files[2].path.filename(), "1002~file~write.md");
    EXPECT_EQ(test::mode_of(files[2].path), 0600u);
    EXPECT_EQ(*r.history.read("n", 1001), "# B\n");
    const auto missing = r.history.read("n", 77);
    EXPECT_EQ(missing.error().kind, platform::ErrorKind::not_found);
    EXPECT_EQ(missing.error().message, "note n has no version 77");
    // A note without history gives an empty list, while a missing version of a known note is an
    // error.
    EXPECT_TRUE(r.history.files("other")->empty());
}

TEST(History, OnlyWellNamedFilesAreVersions) {
    Root r;
    const fs::path folder = r.history.root() / "n";
    fs::create_directories(folder);
    // The first six names each break one rule: a numeric time, a valid author, a known kind, a
    // time after "restore-", three parts, the .md ending. In the seventh, s_abc is read as a
    // session and 3 as the time of the restored version.
    for (const char* name : {"abc~user~write.md", "1~nobody!~write.md", "1~user~draft.md", "1~user~restore-.md",
                             "2~user.md", "3~user~write.txt", "5~s_abc~restore-3.md", "6~cli~before-restore.md"}) {
        test::write_file(folder / name, "x");
    }
    const auto files = *r.history.files("n");
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].author, Author::of_session("s_abc"));
    EXPECT_EQ(files[0].kind, (VersionKind{VersionKind::Restore, 3}));
    EXPECT_EQ(files[1].kind.kind, VersionKind::BeforeRestore);
}

TEST(History, Retention) {
    const std::uint64_t now = 100 * kDay;
    // Oldest first: two of one UTC day 10 days back, three in one 10-minute
    // bucket 5 hours back, four younger than an hour.
    const std::uint64_t day = (now - 10 * kDay) / kDay * kDay;
    const std::uint64_t bucket = (now - 5 * kHour) / (10 * kMinute) * (10 * kMinute);
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> versions = {
        {day + kHour, 1},       {day + 2 * kHour, 1},     {bucket + kMinute, 1}, {bucket + 2 * kMinute, 1},
        {bucket + 3 * kMinute, 1}, {now - 50 * kMinute, 1}, {now - 30 * kMinute, 1}, {now - kMinute, 1},
        {now, 1},
    };
    // Each older group keeps its newest version: index 1 for the day, index 4 for the ten minutes.
    // The four from the last hour all stay, even though they are close together.
    EXPECT_EQ(retained(versions, now),
              (std::vector<bool>{false, true, false, false, true, true, true, true, true}));

    std::vector<std::pair<std::uint64_t, std::uint64_t>> many;
    for (std::uint64_t i = 0; i < 250; ++i) many.emplace_back(now - 250 + i, 10);
    const auto kept = retained(many, now);
    // At most 200 versions stay. With 250 of them the oldest 50 go, so the border lies between
    // index 49 and 50.
    EXPECT_EQ(std::count(kept.begin(), kept.end(), true), 200);
    EXPECT_FALSE(kept[49]);
    EXPECT_TRUE(kept[50]);

    // Sizes count from the newest back: 25 MiB uses up the room, so even the versions of 10 bytes
    // and 1 byte are dropped.
    const auto big = retained({{now - 3, 1}, {now - 2, 10}, {now - 1, 25u << 20}}, now);
    EXPECT_EQ(big, (std::vector<bool>{false, false, true}));

    // Pruning removes what retention drops, and a recording prunes.
    Root r;
    for (std::uint64_t i = 0; i < 205; ++i) {
        ASSERT_TRUE(r.history.record("n", "# v" + std::to_string(i) + "\n", Author::user(), kWrite, now - 205 + i));
    }
    // The times run from now - 205 to now - 1; dropping the five oldest makes now - 200 the first.
    EXPECT_EQ(r.history.files("n")->size(), 200u);
    EXPECT_EQ(r.history.files("n")->front().time_ms, now - 200);
}

TEST(History, SummariesNewestFirst) {
    Root r;
    const std::string base = "# Plan\n\n- [ ] one\n- [ ] two\n\nalpha\n";
    ASSERT_TRUE(r.history.record("n", base, Author::user(), kWrite, 10));
    ASSERT_TRUE(r.history.record("n", "# Plan\n\n- [x] one\n- [ ] two\n\nalpha\n", Author::user(), kWrite, 20));
    ASSERT_TRUE(r.history.record("n", "# Plan\n\n- [x] one\n- [ ] two\n\n\nalpha\n\n", Author::user(), kWrite, 30));
    ASSERT_TRUE(r.history.record("n", "# Other\n\n- [x] one\n- [ ] two\n- [ ] three\n\nalpha\nbeta\ngamma\n",
                                 Author::user(), VersionKind{VersionKind::BeforeWrite, 0}, 40));
    ASSERT_TRUE(r.history.record("n", "# Other\n", Author::user(), VersionKind{VersionKind::Restore, 10}, 50));
    // list runs newest first, the reverse of files, so index 4 is the version from time 10. Each
    // summary compares a version with the one before it: the third differs from the second just in
    // blank lines and is called formatting.
    const auto listed = *r.history.list("n");
    ASSERT_EQ(listed.size(), 5u);
    EXPECT_EQ(listed[4].summary, "first version");
    EXPECT_EQ(listed[3].summary, "1 to-do done");
    EXPECT_EQ(listed[2].summary, "formatting");
    EXPECT_EQ(listed[1].summary, "before an outside change, renamed to \"Other\", 1 new to-do, changed 1 line, added 2 lines");
    EXPECT_EQ(listed[0].summary, "restored the version from 1970-01-01 00:00, removed 6 lines");
    EXPECT_EQ(listed[0].time_ms, 50u);
}

TEST(History, LastWrittenAndTimes) {
    Root r;
    EXPECT_EQ(r.history.last_written("n"), std::nullopt);
    EXPECT_EQ(r.history.last_written("../x"), std::nullopt);
    test::write_file(r.tmp.path() / "stale", "");
    fs::create_directories(r.history.root() / "n");
    // A temporary file left by an interrupted write must not block the next one, and it is gone
    // afterwards.
    test::write_file(r.history.root() / "n" / "last.tmp", "left over");
    ASSERT_TRUE(r.history.set_last_written("n", "text"));
    EXPECT_EQ(r.history.last_written("n"), "text");
    EXPECT_FALSE(fs::exists(r.history.root() / "n" / "last.tmp"));
    EXPECT_EQ(describe_time(0), "1970-01-01 00:00");
    // This is the last millisecond of the day; seconds are cut off, not rounded up.
    EXPECT_EQ(describe_time(86'399'999), "1970-01-01 23:59");
    EXPECT_EQ(body("---\nid: a\n---\nrest"), "rest");
    // Front matter without a closing line is treated as ordinary text and returned whole.
    EXPECT_EQ(body("---\nno end"), "---\nno end");
}

}  // namespace
}  // namespace pemu::notes
