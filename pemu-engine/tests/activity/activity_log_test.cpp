#include "pemu/engine/activity/activity_log.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "pemu/test/conditions.hpp"
#include "pemu/test/no_randomness.hpp"
#include "pemu/test/other_user.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace {

using proto::ActivityKind;
using proto::DateMillis;

proto::SessionRecord session(std::string id, std::string title = "fix tests") {
    proto::SessionRecord r;
    r.id.value = std::move(id);
    r.title = std::move(title);
    r.kind.id = "claude";
    r.cwd = "/work/p";
    r.project_id.value = "p1";
    return r;
}

std::size_t file_lines(const std::string& path) {
    const std::string text = test::file_bytes(path);
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

class ActivityLogTest : public ::testing::Test {
protected:
    test::TempDir dir{"activity"};
    std::string folder = dir / "state";
    std::string path = folder + "/activity-log.jsonl";
};

TEST_F(ActivityLogTest, TheFirstAppendMakesAPrivateFileInAPrivateFolder) {
    test::Umask open_mask(0);
    auto log = ActivityLog::load(path);
    ASSERT_TRUE(log.has_value());
    EXPECT_TRUE(log->entries().empty());
    ASSERT_TRUE(log->append(session("s1"), ActivityKind::started, DateMillis(5)).has_value());
    EXPECT_EQ(test::mode_of(path) & 0777, 0600u);
    EXPECT_EQ(test::mode_of(folder) & 0777, 0700u);
    const auto& e = log->entries().at(0);
    EXPECT_EQ(e.id.size(), 18u);
    EXPECT_TRUE(e.id.starts_with("a_"));
    EXPECT_EQ(e.agent_id, "claude");
    EXPECT_EQ(test::file_bytes(path), proto::activity_log_line(e));
}

TEST_F(ActivityLogTest, RepeatsCollapseInMemoryAndIdenticalOnesAreNotWritten) {
    struct Step {
        ActivityKind kind;
        const char* title;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::size_t lines;
        std::vector<std::string> titles_in_memory;
    };
    const Case cases[] = {
        {"identical working records", {{ActivityKind::started, "a"}, {ActivityKind::started, "a"}}, 1, {"a"}},
        {"a new title replaces", {{ActivityKind::started, "a"}, {ActivityKind::started, "b"}}, 2, {"b"}},
        {"only the newest kind collapses",
         {{ActivityKind::started, "a"}, {ActivityKind::needs_input, "a"}, {ActivityKind::started, "a"}},
         3,
         {"a", "a", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(path);
        auto log = ActivityLog::load(path);
        ASSERT_TRUE(log.has_value());
        double t = 0;
        for (const auto& step : c.steps)
            ASSERT_TRUE(log->append(session("s1", step.title), step.kind, DateMillis(++t)).has_value());
        EXPECT_EQ(file_lines(path), c.lines);
        EXPECT_EQ(log->lines(), c.lines);
        std::vector<std::string> titles;
        for (const auto& e : log->entries()) titles.push_back(e.title);
        EXPECT_EQ(titles, c.titles_in_memory);
    }
}

TEST_F(ActivityLogTest, TheSixHundredthLineRewritesTheFileWithTheNewestEntries) {
    test::Umask open_mask(0);
    auto log = ActivityLog::load(path);
    ASSERT_TRUE(log.has_value());
    for (int i = 0; i < 599; ++i)
        ASSERT_TRUE(log->append(session("s" + std::to_string(i)), ActivityKind::started, DateMillis(i)).has_value());
    EXPECT_EQ(file_lines(path), 599u);
    EXPECT_EQ(log->entries().size(), 300u);
    ASSERT_TRUE(log->append(session("s599"), ActivityKind::started, DateMillis(599)).has_value());
    EXPECT_EQ(file_lines(path), 300u);
    EXPECT_EQ(log->lines(), 300u);
    EXPECT_EQ(test::mode_of(path) & 0777, 0600u);
    auto reread = ActivityLog::load(path);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ(reread->entries(), log->entries());
    EXPECT_EQ(reread->entries().front().session_id.value, "s300");
    for (const auto& leftover : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(leftover.path().filename(), "activity-log.jsonl");
}

// A folder that takes no new names lets the line be appended to the existing
// file but keeps the temporary file of the rewrite from being made. Returns
// the number of the first check that failed, 0 when all held.
int failed_compaction_scenario(const std::string& folder, const std::string& path) {
    auto log = ActivityLog::load(path);
    if (!log) return 1;
    for (int i = 0; i < 599; ++i)
        if (!log->append(session("s" + std::to_string(i)), ActivityKind::started, DateMillis(i))) return 2;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
    if (log->append(session("late"), ActivityKind::started, DateMillis(600))) return 3;
    if (file_lines(path) != 600 || log->lines() < 600) return 4;
    if (log->entries().back().session_id.value != "late") return 5;
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
    if (!log->append(session("later"), ActivityKind::started, DateMillis(601))) return 6;
    if (file_lines(path) != 300 || log->lines() != 300) return 7;
    return 0;
}

TEST_F(ActivityLogTest, AFailedCompactionKeepsTheLineAndIsRetried) {
    std::filesystem::create_directories(folder);
    if (::geteuid() != 0) {
        EXPECT_EQ(failed_compaction_scenario(folder, path), 0);
        return;
    }
    // Folder modes bind only an unprivileged user: run it as one.
    ASSERT_EQ(::chown(dir.path().c_str(), test::other_uid, test::other_uid), 0);
    ASSERT_EQ(::chown(folder.c_str(), test::other_uid, test::other_uid), 0);
    const auto failed = test::case_as_account(test::other_uid, test::other_uid,
                                              [&] { return failed_compaction_scenario(folder, path); });
    ASSERT_TRUE(failed.has_value()) << failed.error();
    EXPECT_EQ(*failed, 0);
}

TEST_F(ActivityLogTest, ACutLastLineLoadsWithoutItsEntryButCounts) {
    std::filesystem::create_directories(folder);
    {
        auto log = ActivityLog::load(path);
        ASSERT_TRUE(log->append(session("s1"), ActivityKind::started, DateMillis(1)).has_value());
        ASSERT_TRUE(log->append(session("s2"), ActivityKind::finished, DateMillis(2)).has_value());
    }
    std::string text = test::file_bytes(path);
    text.resize(text.size() - 10);
    test::write_file(path, text);
    auto log = ActivityLog::load(path);
    ASSERT_TRUE(log.has_value());
    ASSERT_EQ(log->entries().size(), 1u);
    EXPECT_EQ(log->entries()[0].session_id.value, "s1");
    EXPECT_EQ(log->lines(), 2u);
    // The next line does not glue onto the cut one.
    ASSERT_TRUE(log->append(session("s3"), ActivityKind::started, DateMillis(3)).has_value());
    auto reread = ActivityLog::load(path);
    ASSERT_EQ(reread->entries().size(), 2u);
    EXPECT_EQ(reread->entries()[1].session_id.value, "s3");
}

TEST_F(ActivityLogTest, EntryIdsComeFromTheTimeWithoutARandomSource) {
    auto log = ActivityLog::load(path);
    ASSERT_TRUE(log);
    ASSERT_TRUE(log->append(session("s1"), ActivityKind::started, DateMillis(1)));
    const std::string random_id = log->entries().back().id;
    EXPECT_EQ(random_id.size(), 18u);
    EXPECT_TRUE(random_id.starts_with("a_"));
    EXPECT_NE(random_id, "a_3ff0000000000000");
    // 1700000000000.5 as a double is 0x4278bcfe56800800.
    EXPECT_EXIT(
        {
            if (!test::deny_random_source()) std::_Exit(2);
            if (!log->append(session("s2"), ActivityKind::started, DateMillis(1700000000000.5))) std::_Exit(3);
            std::_Exit(log->entries().back().id == "a_4278bcfe56800800" ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

TEST_F(ActivityLogTest, AFolderInPlaceOfTheFileIsAnError) {
    std::filesystem::create_directories(path);
    EXPECT_FALSE(ActivityLog::load(path).has_value());
}

TEST(ActivityCollapsing, TheNewestSameKindEntryOfTheSessionMovesToTheEnd) {
    std::vector<proto::ActivityEntry> entries;
    const auto entry = [](std::string session_id, ActivityKind kind, std::string id) {
        proto::ActivityEntry e;
        e.session_id.value = std::move(session_id);
        e.kind = kind;
        e.id = std::move(id);
        return e;
    };
    append_collapsing(entries, entry("a", ActivityKind::started, "1"));
    append_collapsing(entries, entry("b", ActivityKind::started, "2"));
    append_collapsing(entries, entry("a", ActivityKind::started, "3"));
    append_collapsing(entries, entry("b", ActivityKind::finished, "4"));
    std::vector<std::string> ids;
    for (const auto& e : entries) ids.push_back(e.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "4"}));

    for (int i = 0; i < 400; ++i) entries.push_back(entry("x" + std::to_string(i), ActivityKind::started, ""));
    trim(entries);
    EXPECT_EQ(entries.size(), 300u);
    EXPECT_EQ(entries.back().session_id.value, "x399");
}

}  // namespace
}  // namespace pemu::engine
