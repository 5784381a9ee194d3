// The conversations listed for resuming, and the titles the agents keep.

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

// Builds Claude Code and Codex stores in a temporary home and checks what scan lists from them,
// then checks how titles are cleaned and read from a transcript's tail. Here uuid turns a number
// into a fixed, well-formed id, and set_mtime gives a file a known age, because the order of the
// list follows modification times. Files are therefore written first, dated second and scanned
// last. The title tests need neither helper and call their functions directly.
std::string uuid(int n) {
    char text[40];
    std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
    return text;
}

// Sets access and modification time to the same whole second. Files written in one test would
// otherwise have nearly equal times, and the expected order could not be relied on. Call it after
// the last write, since writing moves the time again.
void set_mtime(const fs::path& path, std::int64_t seconds) {
    const struct timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ::utimes(path.c_str(), times);
}

TEST(Scan, ListsBothStoresNewestFirstWithoutTrackedOrRepeatedIds) {
    const pemu::test::TempDir dir{"pemu-scan"};
    const fs::path home = dir.path();
    const fs::path projects = home / ".claude/projects/-work-app";
    const fs::path day = home / ".codex/sessions/2026/03/04";
    fs::create_directories(home / "work/app");
    const std::string app = (home / "work/app").string();

    // A summary without "cwd" first: the user line after it gives both.
    write_file(projects / (uuid(1) + ".jsonl"),
               "{\"type\":\"summary\",\"summary\":\"s\"}\n"
               "{\"type\":\"user\",\"cwd\":\"" + app + "\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"\\n\\n  fix the login redirect  \\nmore\"}]}}\n");
    write_file(projects / (uuid(2) + ".jsonl"),
               "{\"type\":\"user\",\"cwd\":\"/gone/folder\",\"message\":{\"content\":\"" +
                   std::string(80, 'w') + "\"}}\n"
               "{\"type\":\"custom-title\",\"customTitle\":\"Named by me\"}\n");
    // The name is a proper id, but no line gives a folder, so the conversation is not listed.
    write_file(projects / (uuid(3) + ".jsonl"), "{\"type\":\"user\",\"message\":{\"content\":\"no cwd\"}}\n");
    // The reverse case: a folder is given, but the file name is not in the form of an id.
    write_file(projects / "short.jsonl", "{\"type\":\"user\",\"cwd\":\"/w\"}\n");
    write_file(projects / (uuid(4) + ".jsonl"), "{\"type\":\"user\",\"cwd\":\"/w\"}\n");  // tracked
    write_file(day / "rollout-a-c-root.jsonl", codex_meta("c-root", app));
    // A session marked as a sub-agent and one that names a parent thread are both left out; of
    // these three rollouts only c-root is listed.
    write_file(day / "rollout-b-c-sub.jsonl", codex_meta("c-sub", app, R"(,"source":"subagent")"));
    write_file(day / "rollout-c-c-child.jsonl", codex_meta("c-child", app, R"(,"parent_thread_id":"c-root")"));
    // The same id in both stores is listed once, as the Claude Code entry.
    write_file(day / ("rollout-d-" + uuid(1) + ".jsonl"), codex_meta(uuid(1), app));
    // The last three digits set the order: 300, 200, 100 gives uuid(2), c-root, uuid(1). The Codex
    // copy of uuid(1) has 900, so if it replaced the Claude Code entry or lent it its time, that
    // id would move to the front.
    set_mtime(projects / (uuid(1) + ".jsonl"), 1'700'000'100);
    set_mtime(projects / (uuid(2) + ".jsonl"), 1'700'000'300);
    set_mtime(day / "rollout-a-c-root.jsonl", 1'700'000'200);
    set_mtime(day / ("rollout-d-" + uuid(1) + ".jsonl"), 1'700'000'900);

    // The second argument holds the ids already tracked; uuid(4) is dropped for that reason alone.
    const auto entries = scan(home, {uuid(4)});
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].id, uuid(2));
    // The custom title beats the prompt of 80 letters, though it comes later in the file.
    EXPECT_EQ(entries[0].title, "Named by me");
    // A conversation whose folder is gone stays in the list and is only flagged.
    EXPECT_FALSE(entries[0].cwd_exists);
    EXPECT_EQ(entries[1].id, "c-root");
    EXPECT_EQ(entries[1].kind, HistoryKind::codex);
    // The rollout holds nothing but its session_meta line, so there is no text to make a title
    // from.
    EXPECT_EQ(entries[1].title, std::nullopt);
    EXPECT_EQ(entries[1].cwd, app);
    EXPECT_TRUE(entries[1].cwd_exists);
    EXPECT_EQ(entries[2].id, uuid(1));
    EXPECT_EQ(entries[2].kind, HistoryKind::claude_code);
    // The prompt opens with two line breaks. The title is its first line with text, trimmed, and
    // "more" on the next line is dropped.
    EXPECT_EQ(entries[2].title, "fix the login redirect");
    EXPECT_EQ(entries[2].cwd, app);
    EXPECT_EQ(entries[2].transcript_path, (projects / (uuid(1) + ".jsonl")).string());
    EXPECT_EQ(std::chrono::system_clock::to_time_t(entries[2].last_active), 1'700'000'100);
}

TEST(Scan, KeepsTheNewest500) {
    const pemu::test::TempDir dir{"pemu-scan-many"};
    const fs::path projects = dir.path() / ".claude/projects/-w";
    // Each file is one second newer than the one before. Of 0 to 599 the newest 500 are 599 down
    // to 100, which gives both ends checked below.
    for (int i = 0; i < 600; ++i) {
        const fs::path path = projects / (uuid(i) + ".jsonl");
        write_file(path, "{\"type\":\"user\",\"cwd\":\"/w\",\"message\":{\"content\":\"p\"}}\n");
        set_mtime(path, 1'700'000'000 + i);
    }
    const auto entries = scan(dir.path(), {});
    ASSERT_EQ(entries.size(), 500u);
    EXPECT_EQ(entries.front().id, uuid(599));
    EXPECT_EQ(entries.back().id, uuid(100));
}

TEST(Titles, CleansProviderTitles) {
    EXPECT_EQ(clean_provider_title("fix\tthe\nlogin   page"), "fix the login page");
    // Only control characters and spaces: nothing is left, and the answer is nullopt, not an empty
    // title.
    EXPECT_EQ(clean_provider_title("  \x01\x1f \x7f "), std::nullopt);
    EXPECT_EQ(clean_provider_title(std::string(200, 'a'))->size(), 160u);
    // One accented letter and 159 b's make 160 characters but 161 bytes, so a limit counted in
    // bytes would cut one letter too many.
    EXPECT_EQ(clean_provider_title("\xc3\xa9" + std::string(200, 'b')),
              "\xc3\xa9" + std::string(159, 'b'));  // characters, not bytes
}

TEST(Titles, ReadsTheLatestClaudeTitleFromTheTail) {
    const pemu::test::TempDir dir{"pemu-titles"};
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> title;
    };
    // At over 17000 bytes this line is longer than the 16384 byte tail, so the title before it is
    // out of reach and the tail begins in the middle of the line.
    const std::string filler = "{\"type\":\"assistant\",\"pad\":\"" + std::string(17000, 'x') + "\"}\n";
    const Case cases[] = {
        {"custom wins over a later ai title",
         "{\"type\":\"custom-title\",\"customTitle\":\"Mine\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"Theirs\"}\n",
         "Mine"},
        {"latest of a kind",
         "{\"type\":\"ai-title\",\"aiTitle\":\"Old\"}\n{\"type\":\"ai-title\",\"aiTitle\":\"New\"}\n", "New"},
        {"empty title ignored", "{\"type\":\"ai-title\",\"aiTitle\":\"A\"}\n{\"type\":\"custom-title\",\"customTitle\":\"\"}\n", "A"},
        {"beyond the last 16 KiB", "{\"type\":\"ai-title\",\"aiTitle\":\"Far\"}\n" + filler, std::nullopt},
        {"none", "{\"type\":\"user\"}\n", std::nullopt},
    };
    for (const Case& c : cases) {
        // The same file is rewritten for each case; write_file truncates it, so no title is left
        // over from the case before.
        const fs::path path = dir.path() / "t.jsonl";
        write_file(path, c.text);
        auto fd = open_regular_readonly(path);
        ASSERT_TRUE(fd);
        EXPECT_EQ(latest_claude_title_from(fd->get()), c.title) << c.what;
    }
}

}  // namespace
}  // namespace pemu::engine::history
