// Finding a Cursor session's conversation and whether its turn has ended.

#include <gtest/gtest.h>

#include "pemu/engine/history/cursor.hpp"
#include "pemu/test/temp_dir.hpp"
#include "store_fixture.hpp"

namespace pemu::engine::history {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Checks how a Cursor conversation is matched to a launch and how its transcript shows whether the
// turn is over. The fixture lays out a home folder with transcripts under a project folder and
// metadata under a chats folder, tied together by the conversation id. Tests add conversations
// around a fixed launch time in milliseconds, or write single files, and then call the lookup,
// metadata and transcript readers on them.
const std::string uuid_a = "aaaaaaaa-0000-4000-8000-000000000001";
const std::string uuid_b = "bbbbbbbb-0000-4000-8000-000000000002";
const std::string uuid_c = "cccccccc-0000-4000-8000-000000000003";
constexpr double launch = 1'800'000'000'000.0;

// The members are initialised in the order they are declared, and each path builds on an earlier
// one, so dir has to come before home and home before transcripts.
class CursorStore : public ::testing::Test {
  protected:
    pemu::test::TempDir dir{"pemu-cursor"};
    fs::path home = dir.path();
    std::string cwd = "/Users/me/my_app.beta";
    fs::path transcripts = home / ".cursor/projects/Users-me-my-app-beta/agent-transcripts";

    // Writes both halves of a conversation. Without a creation time the field is left out of the
    // metadata. The title goes into the JSON as it is, so it must not contain quotes or
    // backslashes.
    void conversation(const std::string& id, std::optional<double> created, const std::string& title) {
        write_file(transcripts / id / (id + ".jsonl"), "{\"role\":\"user\"}\n");
        std::string meta = "{\"title\":\"" + title + "\"";
        // std::to_string prints a double with six decimals, so the reader is given a number such
        // as 1799999999000.000000.
        if (created) meta += ",\"createdAtMs\":" + std::to_string(*created);
        write_file(home / ".cursor/chats/any" / id / "meta.json", meta + "}");
    }
};

TEST_F(CursorStore, AKnownIdOrTheOneCreatedClosestToTheLaunch) {
    // The leading slash is dropped, and each slash, underscore and dot becomes a dash.
    EXPECT_EQ(cursor_project_slug(cwd), "Users-me-my-app-beta");
    conversation(uuid_a, launch - 1000, "Before by one second");
    conversation(uuid_b, launch + 3000, "After by three");
    // At 2.5 s this is nearer to the launch than the one 3 s after it, yet it is never chosen
    // below: the tolerance is tighter before the launch than after it.
    conversation(uuid_c, launch - 2500, "Too early");

    const auto known = cursor_conversation(home, cwd, uuid_b, launch, {});
    ASSERT_TRUE(known);
    EXPECT_EQ(known->id, uuid_b);
    EXPECT_EQ(known->title, "After by three");
    // The result is a resolved path, and the temporary folder may itself lie behind a link, as on
    // macOS, so the expected path is resolved as well.
    EXPECT_EQ(known->transcript_path, fs::canonical(transcripts / uuid_b / (uuid_b + ".jsonl")).string());
    const std::string absent = "dddddddd-0000-4000-8000-000000000004";
    const auto bare = cursor_conversation(home, cwd, absent, launch, {});
    // A well-formed id is accepted even though nothing is stored for it; the answer then has the
    // id but no title or transcript.
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->id, absent);
    EXPECT_FALSE(bare->title || bare->transcript_path);

    struct Case {
        const char* what;
        std::optional<std::string> known;
        std::set<std::string> claimed;
        std::optional<std::string> chosen;
    };
    // A malformed known id counts as none, and the search by time takes over. With the first
    // conversation claimed, the one 3 s after the launch is next. With both claimed the answer is
    // empty, since the third is too early.
    const Case cases[] = {
        {"closest within the tolerance", std::nullopt, {}, uuid_a},
        {"a known id of another shape is ignored", std::string(31, 'a'), {}, uuid_a},
        {"a known id with a g is ignored", "g" + uuid_a.substr(1), {}, uuid_a},
        {"claimed ones are passed over", std::nullopt, {uuid_a}, uuid_b},
        {"none left", std::nullopt, {uuid_a, uuid_b}, std::nullopt},
    };
    for (const Case& c : cases) {
        const auto found = cursor_conversation(home, cwd, c.known, launch, c.claimed);
        EXPECT_EQ(found ? std::optional(found->id) : std::nullopt, c.chosen) << c.what;
    }
}

TEST_F(CursorStore, MetadataIsBoundedAndConfined) {
    const fs::path chats = home / ".cursor/chats";
    // The padding alone is one byte over 64 KiB (65,536), and the whole file is refused, including
    // its readable title.
    write_file(chats / "x/big/meta.json", "{\"title\":\"T\",\"pad\":\"" + std::string(65537, 'p') + "\"}");
    write_file(chats / "x/blank/meta.json", "{\"title\":\"   \",\"createdAtMs\":5}");
    EXPECT_FALSE(read_cursor_metadata(chats, chats / "x/big/meta.json"));
    const auto blank = read_cursor_metadata(chats, chats / "x/blank/meta.json");
    ASSERT_TRUE(blank);
    // A title of blanks counts as no title, but the creation time beside it is kept.
    EXPECT_FALSE(blank->title);
    EXPECT_EQ(blank->created_at_ms, 5.0);
    // A transcripts folder that leaves ".cursor" through a link gives nothing.
    fs::create_directories(home / "elsewhere/agent-transcripts");
    fs::create_directories(home / ".cursor/projects/w");
    // The target is still inside the home folder, so staying under home is not enough to be
    // accepted.
    fs::create_directory_symlink(home / "elsewhere/agent-transcripts", home / ".cursor/projects/w/agent-transcripts");
    EXPECT_FALSE(cursor_transcripts_dir(home, "/w"));
}

// The last line that parses decides. Text from the assistant or an end marker means finished; a
// tool call or a user message means the turn is still going. An empty file gives no answer, which
// is different from unfinished.
TEST_F(CursorStore, TheLastRecordSaysWhetherTheTurnEnded) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<bool> finished;
    };
    const Case cases[] = {
        {"turn ended", "{\"role\":\"user\"}\n{\"type\":\"turn_ended\"}\n", true},
        {"assistant text", "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"text\"}]}}\n", true},
        {"assistant tool use", "{\"role\":\"assistant\",\"message\":{\"content\":[{\"type\":\"tool_use\"}]}}\n", false},
        {"user", "{\"role\":\"user\"}\n", false},
        {"judged by the last line that parses", "{\"type\":\"turn_ended\"}\nnot json\n", true},
        {"a cut first line of a long file",
         "{\"role\":\"user\",\"pad\":\"" + std::string(100 * 1024, 'p') + "\"}\n{\"role\":\"user\"}\n", false},
        {"empty", "", std::nullopt},
    };
    for (const Case& c : cases) {
        const fs::path path = dir.path() / "t.jsonl";
        write_file(path, c.text);
        const auto turn = cursor_transcript_turn(path);
        EXPECT_EQ(turn ? std::optional(turn->first) : std::nullopt, c.finished) << c.what;
        if (turn) {
            // The second value is the size of the whole file in bytes, also for the long case,
            // where the first line alone is over 100 KiB.
            EXPECT_EQ(turn->second, c.text.size()) << c.what;
        }
    }
}

}  // namespace
}  // namespace pemu::engine::history
