// The conversations a search may look through: cached by a loader of their
// own, never read by the search itself, and matched message by message.

#include <gtest/gtest.h>

#include <fstream>

#include "pemu/engine/global_search/global_search.hpp"
#include "pemu/engine/global_search/transcript_cache.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::global_search {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Builds a conversation from oldest to newest; the flag is true for a message of the user and
// false for one of the agent.
std::vector<TranscriptMessage> messages(std::initializer_list<std::pair<const char*, bool>> list) {
    std::vector<TranscriptMessage> out;
    for (const auto& [text, user] : list) out.push_back({platform::utf8::decode_lossy(text), user});
    return out;
}

// The "deploy" case shows the counts: the match is the third of four messages, so one newer
// message makes messages_ago 1, and the two older matches make more 2. The excerpt comes from the
// newest match alone.
TEST(MatchConversation, FindsTheNewestMessageHoldingEveryWord) {
    const proto::SessionId id{"s_000000000001"};
    struct Case {
        const char* what;
        const char* query;
        std::vector<TranscriptMessage> conversation;
        std::optional<std::string> excerpt;
        std::uint32_t ago = 0;
        std::uint32_t more = 0;
        std::string role = "agent";
    };
    const Case cases[] = {
        {"a capital letter is matched exactly", "Error build", messages({{"build error", false}}), std::nullopt},
        {"lower case matches any case", "error BUILD", messages({{"BUILD error", true}}), "BUILD error", 0, 0, "user"},
        {"newest match with older ones counted", "deploy",
         messages({{"deploy one", false}, {"deploy two", false}, {"deploy three", true}, {"unrelated", false}}),
         "deploy three", 1, 2, "user"},
        {"white space folded, none at the start", "beta",
         messages({{"  alpha\n\n beta   gamma", false}}), "alpha beta gamma"},
    };
    for (const Case& c : cases) {
        auto search = LineSearch::make(c.query);
        ASSERT_TRUE(search);
        auto hit = match_conversation(id, c.conversation, *search);
        // Stopping here on a mismatch keeps the checks below from reading an excerpt that the case
        // does not have.
        ASSERT_EQ(hit.has_value(), c.excerpt.has_value()) << c.what;
        if (!hit) continue;
        EXPECT_EQ(hit->excerpt.text, *c.excerpt) << c.what;
        EXPECT_EQ(hit->messages_ago, c.ago) << c.what;
        EXPECT_EQ(hit->more, c.more) << c.what;
        EXPECT_EQ(hit->role, c.role) << c.what;
        EXPECT_EQ(hit->session_id, id);
    }
}

// Gives each test its own temporary home with one transcript path in it. The members are
// initialised in the order they are declared and build on each other, so dir must stay before
// home, and home and conversation before transcript.
class Cache : public ::testing::Test {
  protected:
    pemu::test::TempDir dir{"pemu-transcript-cache"};
    fs::path home = dir.path();
    std::string conversation = "c0ffee00-0000-4000-8000-000000000001";
    fs::path transcript = home / ".claude/projects/-w" / (conversation + ".jsonl");

    // Every record points at the same transcript, so whether a session is looked up depends on its
    // kind and foreground agent unless a test changes the path.
    proto::SessionRecord record(const std::string& id, const std::string& kind) {
        proto::SessionRecord r;
        r.id = proto::SessionId{id};
        r.kind.id = kind;
        r.cwd = "/w";
        r.agent_session_id = conversation;
        r.transcript_path = transcript.string();
        return r;
    }

    void append(const std::string& type, const std::string& text) {
        fs::create_directories(transcript.parent_path());
        // Appending one JSON object per line makes the file grow as a live transcript does. The
        // stream is a temporary, so it is flushed and closed before append returns and the next
        // lookup sees the whole line.
        std::ofstream(transcript, std::ios::app)
            << "{\"type\":\"" << type << "\",\"message\":{\"content\":" << json::to_text(json::Value(text))
            << "}}\n";
    }
};

// Follows one cache through the states of a file: not loaded, loaded, grown and replaced. Lookups
// return at once, so the test polls wherever the loader has to catch up.
TEST_F(Cache, LoadsInTheBackgroundAndFollowsTheFile) {
    append("user", "where is the flaky test");
    TranscriptCache cache(home.string());
    proto::SessionRecord shell = record("s_000000000002", "shell");
    proto::SessionRecord codex_shell = record("s_000000000003", "shell");
    // A foreground agent makes this shell eligible for lookup, unlike the plain one; its missing
    // file must then count neither as found nor as pending.
    codex_shell.foreground_agent = proto::AgentKind("codex");
    codex_shell.transcript_path = (home / "no-such.jsonl").string();
    const std::vector<proto::SessionRecord> records{record("s_000000000001", "claude-code"), shell, codex_shell};

    // The first lookup reads nothing: one conversation to load (the shell is
    // never looked up, the missing file is not searched).
    auto first = cache.lookup(records);
    EXPECT_TRUE(first.conversations.empty());
    EXPECT_EQ(first.pending, 1u);
    // Declared outside the lambda so that the result of the last poll is still there for the
    // checks after it.
    TranscriptCache::Found found;
    ASSERT_TRUE(pemu::test::eventually([&] {
        found = cache.lookup(records);
        return found.pending == 0 && found.conversations.size() == 1;
    }, 10s));
    ASSERT_EQ(found.conversations[0].second->size(), 1u);

    // A grown file: the old messages now, the new ones once read again.
    append("assistant", "in the parser suite");
    auto stale = cache.lookup(records);
    ASSERT_EQ(stale.conversations.size(), 1u);
    // A conversation that still has older messages to offer is not pending, even though its file
    // has to be read again.
    EXPECT_EQ(stale.pending, 0u);
    ASSERT_TRUE(pemu::test::eventually([&] {
        auto again = cache.lookup(records);
        return again.conversations.size() == 1 && again.conversations[0].second->size() == 2;
    }, 10s));

    // A file replaced by a link is treated as gone.
    fs::rename(transcript, dir.path() / "moved.jsonl");
    // The link leads to the very same messages, so only the check for a link can make the
    // conversation disappear. No wait is needed: the next lookup already leaves it out.
    fs::create_symlink(dir.path() / "moved.jsonl", transcript);
    auto linked = cache.lookup(records);
    EXPECT_TRUE(linked.conversations.empty());
    EXPECT_EQ(linked.pending, 0u);
}

// Each text is one digit and 199,999 letters. Counted twice for the lower-case form that is
// 400,000 bytes, so five take 2,000,000 of the 2,097,152 allowed and six would take 2,400,000.
TEST_F(Cache, KeepsTheNewestMessagesWithin2MiB) {
    // Ten turns of 200,000 bytes: with their lower-case forms the newest
    // five fit in 2 MiB, a sixth would not.
    for (int i = 0; i < 10; ++i) append(i % 2 ? "assistant" : "user", std::to_string(i) + std::string(199999, 'a'));
    TranscriptCache cache(home.string());
    const std::vector<proto::SessionRecord> records{record("s_000000000001", "claude-code")};
    // This result is not used; the call only gets the load started before the polling.
    cache.lookup(records);
    TranscriptCache::Found found;
    ASSERT_TRUE(pemu::test::eventually([&] {
        found = cache.lookup(records);
        return found.conversations.size() == 1;
    }, 10s));
    const auto& kept = *found.conversations[0].second;
    ASSERT_EQ(kept.size(), 5u);
    // The kept messages stay in file order, so the oldest survivor is number 5 at the front and
    // the newest is number 9 at the back.
    EXPECT_EQ(kept.front().text[0], U'5');
    EXPECT_EQ(kept.back().text[0], U'9');
}

}  // namespace
}  // namespace pemu::engine::global_search
