// The store reads of the periodic refreshes: Codex titles looked up once per
// account home, and each Cursor session's conversation with its turn state.

#include <gtest/gtest.h>

#include "pemu/engine/history/title_refresh.hpp"
#include "pemu/test/temp_dir.hpp"
#include "store_fixture.hpp"

namespace pemu::engine::history {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Checks the two batch reads behind the periodic refreshes, scan_native_title_refreshes and
// scan_cursor_refreshes. Each test writes a small store, passes a list of requests and expects one
// result per request, in the same order and carrying its request, even when nothing was found.
// Without a home folder both return an empty list. codex_request fills in a plain Codex session by
// default, so a test names only what differs.
NativeTitleRefreshRequest codex_request(const std::string& session, const std::string& conversation,
                                        std::optional<proto::AgentAccountProfile> profile = std::nullopt,
                                        proto::AgentKind kind = proto::AgentKind("codex")) {
    return {session, "/w", conversation, std::move(profile), std::move(kind), std::nullopt};
}

TEST(TitleRefresh, CodexTitlesComeFromTheStoreOfEachRequestsAccount) {
    const pemu::test::TempDir dir{"pemu-title-refresh"};
    const fs::path home = dir.path() / "home";
    const fs::path account = dir.path() / "account";
    // t3 stands in both indexes under different names. If the request with a profile were answered
    // from the default home, the wrong name would show up in the result.
    write_file(home / ".codex/session_index.jsonl",
               "{\"id\":\"t1\",\"thread_name\":\"Default one\"}\n{\"id\":\"t2\",\"thread_name\":\"Default two\"}\n"
               "{\"id\":\"t3\",\"thread_name\":\"Not this account's\"}\n");
    // A profile's config_home takes the place of the .codex folder itself, so the index lies
    // directly inside it.
    write_file(account / "session_index.jsonl", "{\"id\":\"t3\",\"thread_name\":\"Account three\"}\n");
    proto::AgentAccountProfile profile;
    profile.id = "p";
    profile.agent = "codex";
    profile.config_home = account.string();

    const std::vector<NativeTitleRefreshRequest> requests = {
        codex_request("s1", "t1"),
        codex_request("s2", "t3", profile),
        codex_request("s3", "t2"),
        // Only plain Codex sessions are looked up.
        codex_request("s4", "t1", std::nullopt, proto::AgentKind("claude-code")),
        codex_request("s5", "t1", std::nullopt, proto::AgentKind("codex", std::string("codex --x"))),
        codex_request("s6", "missing"),
    };
    // Requests that get no title still take up their place, which is what lets expected be matched
    // by index.
    const auto results = scan_native_title_refreshes(requests, home);
    ASSERT_EQ(results.size(), requests.size());
    const std::optional<std::string> expected[] = {"Default one", "Account three", "Default two",
                                                   std::nullopt,  std::nullopt,    std::nullopt};
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].request, requests[i]);
        EXPECT_EQ(results[i].title ? std::optional(results[i].title->text) : std::nullopt, expected[i])
            << requests[i].session_id;
    }
    // Even s2, whose profile names its own folder, gets no result when the home is unknown.
    EXPECT_TRUE(scan_native_title_refreshes(requests, std::nullopt).empty());
}

TEST(TitleRefresh, CursorSessionsGetTheirConversationAndTurn) {
    const pemu::test::TempDir dir{"pemu-cursor-refresh"};
    const fs::path home = dir.path();
    // The folder name stands for the working folder of the requests below: "/w/app" is looked up
    // as "w-app".
    const fs::path transcripts = home / ".cursor/projects/w-app/agent-transcripts";
    const std::string ended = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string running = "bbbbbbbb-0000-4000-8000-000000000002";
    // Kept in a variable because its length, 38 bytes, is compared with the reported transcript
    // size.
    const std::string ended_text = "{\"role\":\"user\"}\n{\"type\":\"turn_ended\"}\n";
    write_file(transcripts / ended / (ended + ".jsonl"), ended_text);
    write_file(home / ".cursor/chats/x" / ended / "meta.json", "{\"title\":\"Done thing\",\"createdAtMs\":1000}");
    // The user's line is not followed by a turn_ended record, so this conversation counts as still
    // working.
    write_file(transcripts / running / (running + ".jsonl"), "{\"role\":\"user\"}\n");
    write_file(home / ".cursor/chats/x" / running / "meta.json", "{\"createdAtMs\":1500}");

    const auto request = [](std::string session, std::optional<std::string> known, std::set<std::string> claimed,
                            double created) {
        return CursorRefreshRequest{std::move(session), "/w/app", std::move(known), std::move(claimed),
                                    proto::DateMillis(created), proto::DateMillis(created + 5)};
    };
    // The first request was created at 99000, far from either chat, and is found by its known id
    // alone. The second was created at 1200: the chat of 1000 is 200 away and the one of 1500 is
    // 300 away, but the nearer one is claimed, so the running one is chosen.
    const std::vector<CursorRefreshRequest> requests = {
        request("known", ended, {}, 99'000),
        // Launched beside both: the closest one the other session does not hold.
        request("matched", std::nullopt, {ended}, 1200),
        request("elsewhere", std::nullopt, {}, 1200),
    };
    // Only the copy gets a folder without a project. With "/w/app" the third request would have
    // both chats to choose from, since it claims none.
    auto elsewhere = requests;
    elsewhere[2].cwd = "/nowhere";
    const auto results = scan_cursor_refreshes(elsewhere, home);
    ASSERT_EQ(results.size(), 3u);

    ASSERT_TRUE(results[0].conversation);
    EXPECT_EQ(results[0].conversation->id, ended);
    EXPECT_EQ(results[0].conversation->title, "Done thing");
    EXPECT_EQ(results[0].turn, CursorTurnState::turn_ended);
    EXPECT_EQ(results[0].transcript_size, ended_text.size());
    EXPECT_EQ(results[0].request, elsewhere[0]);

    ASSERT_TRUE(results[1].conversation);
    EXPECT_EQ(results[1].conversation->id, running);
    EXPECT_EQ(results[1].turn, CursorTurnState::working);

    // Without a conversation there is no transcript to judge: the turn is unknown, not ended, and
    // the size is zero.
    EXPECT_FALSE(results[2].conversation);
    EXPECT_EQ(results[2].turn, CursorTurnState::unknown);
    EXPECT_EQ(results[2].transcript_size, 0u);

    EXPECT_TRUE(scan_cursor_refreshes(requests, std::nullopt).empty());
}

}  // namespace
}  // namespace pemu::engine::history
