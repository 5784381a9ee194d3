/*
 * Checks how account folders turn into transcript paths and how the folder to continue a
 * conversation from is chosen. A working folder becomes a slug, which is joined with the
 * conversation id under the profile's config home, or under .claude in the home folder when there
 * is no profile. The id check guards that join, so the same cases run through the check and both
 * path builders. The source folder comes from HOME in an environment list and an optional profile,
 * and is refused when it equals the target's.
 */
#include <gtest/gtest.h>

#include "pemu/proto/accounts/accounts.hpp"

namespace pemu::proto {
namespace {

AgentAccountProfile profile(std::string config_home) {
    return {"p1", "Work", "claude-code", std::nullopt, std::move(config_home), false, std::nullopt};
}

TEST(ClaudeProjectSlug, DotsAndSlashesOnly) {
    EXPECT_EQ(claude_project_slug("/Users/me/proj.app"), "-Users-me-proj-app");
    // Slashes and the dot become dashes here; the space and both bytes of the UTF-8 letter pass
    // through unchanged.
    EXPECT_EQ(claude_project_slug("/tmp/caf\xc3\xa9.d/x y"), "-tmp-caf\xc3\xa9-d-x y");
    EXPECT_EQ(claude_project_slug(""), "");
}

TEST(TranscriptPath, SpawnWithAndWithoutProfile) {
    const auto work = profile("/Users/me/.claude-work");
    EXPECT_EQ(spawn_transcript_path(&work, "/Users/me", "/Users/me/proj.app", "c1").value(),
              "/Users/me/.claude-work/projects/-Users-me-proj-app/c1.jsonl");
    EXPECT_EQ(spawn_transcript_path(nullptr, "/Users/me", "/Users/me/proj.app", "c1").value(),
              "/Users/me/.claude/projects/-Users-me-proj-app/c1.jsonl");
    // The trailing slash on the home folder must not turn into a double slash in the result.
    EXPECT_EQ(claude_transcript_path("/Users/me/", "/w", "c1").value(),
              "/Users/me/.claude/projects/-w/c1.jsonl");
    // A home that is not valid UTF-8 is held as text with the bad byte replaced.
    EXPECT_EQ(spawn_transcript_path(nullptr, "/home/m\xff", "/w", "c1").value(),
              "/home/m\xef\xbf\xbd/.claude/projects/-w/c1.jsonl");
}

// An id that becomes a file name must not be able to leave its folder.
TEST(TranscriptPath, ConversationIdCheckedBeforeThePathIsBuilt) {
    struct Case {
        std::string id;
        bool usable;
    };
    // Two dots in a row are refused wherever they stand, as in x..y, while single dots pass. The
    // length limit is 200 bytes, inclusive. The NUL case gives its length of 3, since a plain
    // literal would end at the NUL and test the usable id a instead.
    const Case cases[] = {
        {"4f2a9c1e-7b3d-4e8a-9f01-23456789abcd", true},
        {"c1", true},
        {"rollout_2025.v2", true},
        {"", false},
        {"..", false},
        {".", true},  // "..jsonl"-free and stays inside the folder
        {"a/b", false},
        {"../../etc/passwd", false},
        {"x..y", false},
        {"/abs", false},
        {"a\\b", false},
        {"a b", false},
        {std::string("a\0b", 3), false},
        {"caf\xc3\xa9", false},
        {std::string(200, 'a'), true},
        {std::string(201, 'a'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(conversation_id_usable(c.id), c.usable);
        auto path = claude_transcript_path("/home/me", "/w", c.id);
        auto spawned = spawn_transcript_path(nullptr, "/home/me", "/w", c.id);
        EXPECT_EQ(path.has_value(), c.usable);
        EXPECT_EQ(spawned.has_value(), c.usable);
        if (!c.usable) {
            EXPECT_EQ(path.error(), account_text::bad_conversation_id);
        }
    }
}

TEST(ContinueSourceFolder, HomeProfileAndSameFolder) {
    using Env = std::vector<std::pair<std::string, std::string>>;
    const auto target = profile("/Users/me/.claude");
    const auto other = profile("/Users/me/.claude-work");

    // With no source profile the folder is HOME plus /.claude, which is exactly the target's
    // config home.
    auto got = continue_source_folder(Env{{"HOME", "/Users/me"}}, nullptr, target);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), account_text::same_folder);

    got = continue_source_folder(Env{{"HOME", "/Users/me"}}, nullptr, other);
    EXPECT_EQ(got.value(), "/Users/me/.claude");

    // The last HOME entry counts.
    got = continue_source_folder(Env{{"HOME", "/Users/me"}, {"PATH", "/bin"}, {"HOME", "/h2"}},
                                 nullptr, target);
    EXPECT_EQ(got.value(), "/h2/.claude");

    got = continue_source_folder(Env{{"HOME", "/Users/me"}}, &other, target);
    EXPECT_EQ(got.value(), "/Users/me/.claude-work");
    got = continue_source_folder(Env{{"HOME", "/Users/me"}}, &other, other);
    EXPECT_EQ(got.error(), account_text::same_folder);

    // HOME is required even when a source profile supplies its own folder, so this fails although
    // other has a config home.
    got = continue_source_folder(Env{{"PATH", "/bin"}}, &other, target);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), account_text::no_home);
}

}  // namespace
}  // namespace pemu::proto
