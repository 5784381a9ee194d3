// Finding Codex threads in the dated folders of its store: a conversation's
// newest transcript, a sub-agent's root, and the thread a launch started.

#include <sys/time.h>

#include <gtest/gtest.h>

#include "pemu/engine/history/history.hpp"
#include "pemu/test/temp_dir.hpp"
#include "store_fixture.hpp"

namespace pemu::engine::history {
namespace {

namespace fs = std::filesystem;
using testing::codex_meta;
using testing::write_file;

// Builds small Codex stores in temporary folders and checks which folder, transcript or thread the
// lookups choose. The first test fixes the order in which day folders are visited. The others
// write transcripts whose first record carries an id, a working folder and sometimes a parent,
// then search by id, climb from a sub-agent to its root, or match a launch by folder and time.
// Wrong candidates sit beside the right one, so each refusal is checked as well.
TEST(CodexLookup, NewestDayFoldersOnly) {
    const pemu::test::TempDir dir{"pemu-codex-days"};
    const fs::path sessions = dir.path() / "sessions";
    for (const char* day : {"2023/01/05", "2024/12/31", "2025/02/01", "2025/02/10", "2025/11/03", "2026/01/01",
                            "2026/01/02", "2026/03/04", "2026/03/05", "1969/01/01"}) {
        fs::create_directories(sessions / day);
    }
    write_file(sessions / "2027", "not a folder");
    // If the link were followed, its days would show up as repeats of the 2026 ones, because
    // fs::relative resolves links before it compares paths.
    fs::create_directory_symlink(sessions / "2026", sessions / "2028");
    std::vector<std::string> got;
    for (const fs::path& p : newest_codex_date_dirs(sessions)) got.push_back(fs::relative(p, sessions).string());
    // Days come newest first across months and years, and the list stops before 2023/01/05 and
    // 1969/01/01.
    EXPECT_EQ(got, (std::vector<std::string>{"2026/03/05", "2026/03/04", "2026/01/02", "2026/01/01", "2025/11/03",
                                             "2025/02/10", "2025/02/01", "2024/12/31"}));
}

TEST(CodexLookup, FindsTheNewestTranscriptAndFollowsSubAgentsToTheirRoot) {
    const pemu::test::TempDir dir{"pemu-codex-find"};
    const fs::path home = dir.path();
    const fs::path day = home / ".codex/sessions/2026/04/05";
    write_file(day / "rollout-a-root.jsonl", codex_meta("root", "/w"));
    write_file(day / "rollout-b-root.jsonl", codex_meta("root", "/w"));
    // Puts the first transcript's times far in the past, so the two files for the same id cannot
    // tie on a coarse clock.
    const struct timeval old_times[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
    ::utimes((day / "rollout-a-root.jsonl").c_str(), old_times);
    write_file(day / "rollout-c-middle.jsonl", codex_meta("middle", "/w", R"(,"parent_thread_id":"root")"));
    // Names its parent inside the source object, while middle names its own at the top level. The
    // climb from child to root therefore has to read both forms.
    write_file(day / "rollout-d-child.jsonl",
               codex_meta("child", "/w", R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"middle"}}})"));
    // These two name each other as parent, so the climb must notice the cycle and give up instead
    // of running forever.
    write_file(day / "rollout-e-loop1.jsonl", codex_meta("loop1", "/w", R"(,"parent_thread_id":"loop2")"));
    write_file(day / "rollout-f-loop2.jsonl", codex_meta("loop2", "/w", R"(,"parent_thread_id":"loop1")"));
    write_file(day / "rollout-g-orphan.jsonl", codex_meta("orphan", "/w", R"(,"source":"subagent")"));

    auto found = find_codex_transcript_in(nullptr, home, "root", std::nullopt);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, (day / "rollout-b-root.jsonl").string());
    // The transcript exists but was recorded in "/w", so asking for another working folder finds
    // nothing.
    EXPECT_FALSE(find_codex_transcript_in(nullptr, home, "root", std::string("/other")));

    auto root = codex_root_conversation(nullptr, home, "child", std::nullopt, std::nullopt);
    ASSERT_TRUE(root);
    EXPECT_EQ(root->first, "root");
    // No answer for a thread that is already a root, one caught in a cycle, a sub-agent that names
    // no parent, and an id without a transcript.
    for (const char* none : {"root", "loop1", "orphan", "missing"}) {
        EXPECT_FALSE(codex_root_conversation(nullptr, home, none, std::nullopt, std::nullopt)) << none;
    }
}

TEST(CodexLookup, TheThreadALaunchStarted) {
    const pemu::test::TempDir dir{"pemu-codex-launch"};
    const fs::path sessions = dir.path() / "sessions";
    // The folder's date is fixed while the launch time comes from the clock, so a match cannot
    // depend on the two being the same day.
    const fs::path day = sessions / "2026/04/05";
    write_file(day / "rollout-1-mine.jsonl", codex_meta("mine", "/w"));
    write_file(day / "rollout-2-other-folder.jsonl", codex_meta("other-folder", "/elsewhere"));
    write_file(day / "rollout-3-sub.jsonl", codex_meta("sub", "/w", R"(,"source":"subagent")"));
    // The id inside is not the one in the file name, which rules this transcript out.
    write_file(day / "rollout-4-misnamed.jsonl", codex_meta("renamed", "/w"));
    const auto now = std::chrono::system_clock::now();
    const auto found = find_codex_thread_for_launch(sessions, "/w", now, {});
    ASSERT_TRUE(found);
    EXPECT_EQ(found->first, "mine");
    EXPECT_EQ(found->second, (day / "rollout-1-mine.jsonl").string());
    // With "mine" claimed nothing is left, which shows that the other three are refused on their
    // own account and not merely ranked lower.
    EXPECT_FALSE(find_codex_thread_for_launch(sessions, "/w", now, {"mine"}));
    // Made 3 s before the launch counts; 6 s before does not.
    EXPECT_TRUE(find_codex_thread_for_launch(sessions, "/w", now + std::chrono::seconds(3), {}));
    // The launch is moved forward instead of ageing the files. They were written just before now,
    // so the gap here is slightly over 7 s.
    EXPECT_FALSE(find_codex_thread_for_launch(sessions, "/w", now + std::chrono::seconds(7), {}));
}

}  // namespace
}  // namespace pemu::engine::history
