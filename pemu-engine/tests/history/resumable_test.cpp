// Whether a Claude Code conversation can be resumed, judged from the files
// of its project store.

#include "pemu/engine/history/history.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::history {
namespace {

namespace fs = std::filesystem;

// Checks which strings conversation_id_allowed accepts, and which conversation id
// claude_resumable_conversation picks from a list of project roots, an optional recorded id and an
// optional transcript path. The id rules are tested on literals alone. The lookup runs a table of
// cases against one small tree on disk that no case changes, so the rows do not depend on their
// order.
TEST(ConversationId, OnlyShortAsciiWordsPass) {
    EXPECT_TRUE(conversation_id_allowed("a"));
    EXPECT_TRUE(conversation_id_allowed("0f3c-Ab_9"));
    EXPECT_TRUE(conversation_id_allowed(std::string(128, 'x')));
    EXPECT_FALSE(conversation_id_allowed(""));
    EXPECT_FALSE(conversation_id_allowed(std::string(129, 'x')));
    // The last entry is a single accented letter written as two UTF-8 bytes: bytes outside ASCII
    // are refused even when they form a letter.
    for (const char* bad : {"../x", "a/b", "a.b", "a b", "\xc3\xa9"}) {
        EXPECT_FALSE(conversation_id_allowed(bad)) << bad;
    }
}

TEST(ClaudeResumable, FindsAWrittenTranscriptAndNothingElse) {
    const pemu::test::TempDir dir{"pemu-history"};
    const fs::path first = dir.path() / "one";
    const fs::path second = dir.path() / "two";
    fs::create_directories(first / "proj-a");
    fs::create_directories(second / "proj-b");
    std::ofstream(second / "proj-b" / "written.jsonl") << "{}\n";
    std::ofstream(first / "proj-a" / "empty.jsonl");
    std::ofstream(dir.path() / "target.jsonl") << "{}\n";
    // The target has content, so a refusal of "linked" comes from the link and not from an empty
    // file.
    fs::create_symlink(dir.path() / "target.jsonl", first / "proj-a" / "linked.jsonl");
    std::ofstream(dir.path() / "by-path.jsonl") << "{}\n";
    std::ofstream(dir.path() / "empty-path.jsonl");
    // The third root is never created. The search for "absent" reaches it and must still end in a
    // plain nullopt.
    const std::vector<fs::path> roots{first, second, dir.path() / "missing"};
    const auto path = [&](const char* name) { return (dir.path() / name).string(); };

    struct Case {
        std::optional<std::string> id;
        std::optional<std::string> transcript;
        std::optional<std::string> found;
    };
    // Seen from two/proj-b, "../proj-b/written" leads back to the real written.jsonl, so only the
    // check on the id keeps that row empty. Where the transcript path decides, the id found is the
    // file name without its extension: by-path.jsonl gives "by-path".
    const Case cases[] = {
        {"written", std::nullopt, "written"},       // in the second root
        {"empty", std::nullopt, std::nullopt},      // an empty file was never written to
        {"linked", std::nullopt, std::nullopt},     // a link is not followed
        {"absent", std::nullopt, std::nullopt},
        {"../proj-b/written", std::nullopt, std::nullopt},
        {"absent", path("by-path.jsonl"), "by-path"},
        {std::nullopt, path("by-path.jsonl"), "by-path"},
        {std::nullopt, path("empty-path.jsonl"), std::nullopt},
        {std::nullopt, path("target.json"), std::nullopt},
        {"written", path("by-path.jsonl"), "written"},  // the recorded id first
        {std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(claude_resumable_conversation(roots, c.id, c.transcript), c.found)
            << c.id.value_or("-") << " " << c.transcript.value_or("-");
    }
}

}  // namespace
}  // namespace pemu::engine::history
