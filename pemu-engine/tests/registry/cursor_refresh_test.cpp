// The periodic Cursor refresh of the registry: requests at most once a
// second, answers taken only while the record is still the one asked about,
// and the store's turn handed to the live session.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <utility>
#include <vector>

#include "pemu/engine/history/title_refresh.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace cursor_refresh_test {
namespace {

using Clock = Registry::Clock;

// A live session that keeps the turns the refresh hands it.
class Turns final : public LiveSession {
  public:
    explicit Turns(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    bool held() const override { return false; }
    proto::SessionStatus status() const override { return proto::SessionStatus::working(); }
    platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds) override { return SessionExitStatus{}; }
    platform::Result<std::vector<SignalledProcess>> signal_tree(int) override { return {}; }
    platform::Result<void> set_hibernated(bool) override { return {}; }
    bool hibernated() const override { return false; }
    // Each turn handed over is appended to fed in order, as a pair of the running flag and a byte
    // count. A test can therefore check both how many turns arrived and what the latest one said.
    bool feed_cursor_turn(bool running, std::uint64_t size) override {
        fed.emplace_back(running, size);
        return true;
    }

    std::vector<std::pair<bool, std::uint64_t>> fed;

  private:
    std::string id_;
};

// Missing parent folders are created first. The stream opens without append, so a second call for
// the same path replaces the text, and the temporary closes at the end of the statement, so a scan
// run afterwards sees all the bytes.
void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

class CursorRefresh : public ::testing::Test {
  protected:
    void SetUp() override {
        // The lambda reads the member now on every call, so a test passes time by adding to now
        // and needs no sleep.
        registry.set_clock([this] { return now; });
        ASSERT_TRUE(registry.load_with_home(home.string()));
        proto::SessionRecord cursor;
        cursor.id = proto::SessionId{id};
        cursor.kind.id = "cursor";
        cursor.cwd = "/w/app";
        cursor.title = "cursor";
        cursor.status = proto::SessionStatus::working();
        // The meta.json written below gives createdAtMs 100500, so the conversation starts 500 ms
        // after this session.
        cursor.created_at = proto::DateMillis(100'000);
        cursor.updated_at = proto::DateMillis(100'005);
        registry.insert(cursor);
        // The record was inserted beforehand, so no second one is passed with the session.
        registry.install_session(live, std::nullopt);
        // A shell beside it is never asked about.
        proto::SessionRecord shell = cursor;
        // The shell copies the Cursor record and differs only in id and kind. Folder, times and
        // status are the same, so the kind alone has to keep it out of the requests.
        shell.id = proto::SessionId{"s_000000000009"};
        shell.kind.id = "shell";
        registry.insert(shell);
        registry.install_session(std::make_shared<Turns>("s_000000000009"), std::nullopt);

        // The project folder w-app stands for the working folder /w/app: the leading slash is
        // dropped and the other becomes a dash. The conversation id names both the inner folder
        // and the file.
        write_file(home / ".cursor/projects/w-app/agent-transcripts" / conversation / (conversation + ".jsonl"),
                   transcript);
        write_file(home / ".cursor/chats/x" / conversation / "meta.json",
                   "{\"title\":\"Port the parser\",\"createdAtMs\":100500}");
    }

    // One full pass in three steps: the registry says which sessions are due, the scan reads the
    // store under home, and the registry folds the answers in. It returns the id and record of the
    // sessions that changed. A test that needs something to happen between the steps calls them
    // itself.
    std::vector<std::pair<std::string, proto::SessionRecord>> refresh_once() {
        auto requests = registry.cursor_refresh_requests();
        return registry.apply_cursor_refreshes(history::scan_cursor_refreshes(requests, home));
    }

    // Members are built in this order: home and the registry's state path need dir, and live needs
    // id. Destruction runs backwards, so the registry is gone before the directory object is.
    pemu::test::TempDir dir{"pemu-cursor-registry"};
    std::filesystem::path home = dir.path() / "home";
    Registry registry{(dir.path() / "state.json").string(), Manifests{}};
    Clock::time_point now = Clock::now();
    const std::string id = "s_000000000003";
    const std::string conversation = "aaaaaaaa-0000-4000-8000-000000000001";
    // One line of 16 bytes including the newline, with no end of turn in it.
    const std::string transcript = "{\"role\":\"user\"}\n";
    std::shared_ptr<Turns> live = std::make_shared<Turns>(id);
};

TEST_F(CursorRefresh, ASessionTakesItsConversationTitleAndTurnFromTheStore) {
    const auto changed = refresh_once();
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].first, id);
    const proto::SessionRecord record = *registry.record(id);
    EXPECT_EQ(record.agent_session_id, conversation);
    EXPECT_EQ(record.title, "Port the parser");
    EXPECT_TRUE(record.transcript_path && record.transcript_path->ends_with(conversation + ".jsonl"));
    ASSERT_EQ(live->fed.size(), 1u);
    // The transcript has no turn_ended line, so the turn counts as running, and the size passed on
    // is the file's 16 bytes.
    EXPECT_EQ(live->fed[0], (std::pair<bool, std::uint64_t>{true, transcript.size()}));

    // Within the second nothing is asked again; after it, the ended turn is
    // handed over.
    write_file(home / ".cursor/projects/w-app/agent-transcripts" / conversation / (conversation + ".jsonl"),
               transcript + "{\"type\":\"turn_ended\"}\n");
    // One millisecond short of the second. The call at this moment returns nothing and must not
    // restart the wait either, or the pass one millisecond later would also come back empty.
    now += std::chrono::milliseconds(999);
    EXPECT_TRUE(registry.cursor_refresh_requests().empty());
    // 999 + 1 makes exactly 1000 ms since the first request, so the limit includes the full second
    // itself.
    now += std::chrono::milliseconds(1);
    // The conversation and title were already taken in the first pass, yet the record with the
    // longer transcript is still returned as changed.
    EXPECT_EQ(refresh_once().size(), 1u);
    ASSERT_EQ(live->fed.size(), 2u);
    // The appended turn_ended line turns the running flag to false.
    EXPECT_FALSE(live->fed[1].first);
}

TEST_F(CursorRefresh, AnAnswerForARecordThatChangedMeanwhileIsDropped) {
    auto requests = registry.cursor_refresh_requests();
    ASSERT_EQ(requests.size(), 1u);
    auto results = history::scan_cursor_refreshes(requests, home);
    // The edit falls between the scan and the apply step, the gap in which the record may move on
    // while the store is being read.
    registry.update_record(id, [](proto::SessionRecord& record) { record.title = "renamed"; });
    EXPECT_TRUE(registry.apply_cursor_refreshes(results).empty());
    EXPECT_TRUE(live->fed.empty());
    // The answer is dropped as a whole: neither the turn nor the conversation id gets through,
    // though the edit touched only the title.
    EXPECT_FALSE(registry.record(id)->agent_session_id);

    // The next pass asks again and takes it.
    now += std::chrono::seconds(1);
    EXPECT_EQ(refresh_once().size(), 1u);
    EXPECT_EQ(registry.record(id)->agent_session_id, conversation);
}

TEST_F(CursorRefresh, ACodexSessionTakesTheTitleCodexKeepsUnlessThePersonNamedIt) {
    // Builds a live Codex session whose conversation id is "t-" plus the session id, which is the
    // key of its row in the threads table below. The two sessions differ only in their id and in
    // who chose the title.
    const auto codex = [&](const std::string& session, proto::TitleSource source) {
        proto::SessionRecord record;
        record.id = proto::SessionId{session};
        record.kind.id = "codex";
        record.cwd = "/w/app";
        record.title = "codex";
        record.title_source = source;
        record.agent_session_id = "t-" + session;
        record.status = proto::SessionStatus::working();
        registry.insert(record);
        registry.install_session(std::make_shared<Turns>(session), std::nullopt);
    };
    codex("s_000000000004", proto::TitleSource::initial);
    codex("s_000000000005", proto::TitleSource::user);
    std::filesystem::create_directories(home / ".codex");
    // Needs the sqlite3 command line tool. Both threads get a name, so the second session keeps
    // its title because of its source and not because the store has nothing for it.
    const auto db = pemu::test::run_shell(
        "sqlite3 " + (home / ".codex/state_1.sqlite").string() +
        " \"CREATE TABLE threads(id TEXT, name TEXT); INSERT INTO threads VALUES('t-s_000000000004','Fix the parser'),"
        "('t-s_000000000005','Not this');\"");
    ASSERT_EQ(db.status, 0) << db.out;

    auto requests = registry.native_title_refresh_requests();
    ASSERT_EQ(requests.size(), 1u);  // the person's own name is never asked about
    EXPECT_EQ(requests[0].session_id, "s_000000000004");
    // The same request, scan and apply steps as for Cursor. The fixture's Cursor and shell
    // sessions are not in the list, which is why one request was expected above.
    const auto changed = registry.apply_native_title_refreshes(history::scan_native_title_refreshes(requests, home));
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(registry.record("s_000000000004")->title, "Fix the parser");
    EXPECT_EQ(registry.record("s_000000000005")->title, "codex");
    EXPECT_TRUE(registry.native_title_refresh_requests().empty());  // within the second
}

}  // namespace
}  // namespace cursor_refresh_test
}  // namespace pemu::engine
