// What an agent's hook report may change in its session's record: the
// conversation it names, unless that conversation is another live session's
// or the record already has one and the report starts none; and which
// reports reach the live session's status at all.

#include <fstream>
#include <tuple>

#include <gtest/gtest.h>

#include "pemu/engine/hooks/parse.hpp"
#include "pemu/engine/registry/registry.hpp"
#include "pemu/json/json.hpp"
#include "pemu/proto/files/recovery.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace hook_metadata_test {
namespace {

// A live session that counts the reports handed to it.
class Counting final : public LiveSession {
  public:
    explicit Counting(std::string id) : id_(std::move(id)) {}
    const std::string& id() const override { return id_; }
    bool held() const override { return false; }
    proto::SessionStatus status() const override { return proto::SessionStatus::working(); }
    // Stops at once with a default exit status, so a test can end the session without a process
    // and the grace period plays no part.
    platform::Result<SessionExitStatus> terminate(std::chrono::milliseconds) override {
        return SessionExitStatus{};
    }
    platform::Result<std::vector<SignalledProcess>> signal_tree(int) override { return {}; }
    platform::Result<void> set_hibernated(bool) override { return {}; }
    bool hibernated() const override { return false; }
    // The content is ignored. The count alone tells whether a report was passed on to the session,
    // which is a separate question from whether it changed the record.
    void feed_hook(const hooks::ParsedHook&) override { ++fed; }

    int fed = 0;

  private:
    std::string id_;
};

// A working session in /tmp with a plain starting title and no conversation, workspace or
// transcript. The Codex and Cursor tests take it as a base and change the kind and folder.
proto::SessionRecord claude_record(const std::string& id) {
    proto::SessionRecord record;
    record.id = proto::SessionId{id};
    record.kind.id = "claude-code";
    record.cwd = "/tmp";
    record.title = "Claude Code";
    record.status = proto::SessionStatus::working();
    record.created_at = proto::DateMillis(1000);
    record.updated_at = proto::DateMillis(2000);
    return record;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Turns the text into a JSON string with its quotes and escapes, so a path can be spliced into a
// hand-written payload whatever characters it holds.
std::string quoted(const std::string& text) { return json::to_text(json::Value(text)); }

// The payload names a thread but no transcript, so the registry has to find the file in the store
// by itself.
hooks::ParsedHook codex_notify(const std::string& thread) {
    auto parsed = hooks::parse_codex_notify(
        *json::parse(R"({"type":"agent-turn-complete","thread-id":)" + quoted(thread) + R"(,"turn-id":"t1"})"));
    EXPECT_TRUE(parsed) << thread;
    return *parsed;
}

// The event name goes in beside the payload and is not part of it. A payload may leave out
// session_id, as the Cursor test does with an empty object.
hooks::ParsedHook claude(std::string_view event, std::string_view payload) {
    auto parsed = hooks::parse_claude_hook(event, *json::parse(payload), proto::DateMillis::now());
    EXPECT_TRUE(parsed) << event << " " << payload;
    return *parsed;
}

class HookMetadata : public ::testing::Test {
  protected:
    // Both records go in before their sessions, which are then installed without a record of their
    // own. Each test therefore starts with two live sessions and no conversation bound.
    void SetUp() override {
        ASSERT_TRUE(registry.load_with_home(home.string()));
        registry.insert(claude_record(first));
        registry.insert(claude_record(second));
        live_first = std::make_shared<Counting>(first);
        live_second = std::make_shared<Counting>(second);
        registry.install_session(live_first, std::nullopt);
        registry.install_session(live_second, std::nullopt);
    }
    // Looks the record up afresh on each call, so it shows the state after the latest report. The
    // id must have a record, because the result is dereferenced unchecked.
    std::optional<std::string> conversation(const std::string& id) {
        return registry.record(id)->agent_session_id;
    }

    test::TempDir dir{"pemu-hook-meta"};
    std::filesystem::path home = dir.path() / "home";
    Registry registry{(dir.path() / "state.json").string(), Manifests{}};
    const std::string first = "s_000000000001";
    const std::string second = "s_000000000002";
    std::shared_ptr<Counting> live_first, live_second;
};

TEST_F(HookMetadata, AConversationMovesOnlyWithASessionStartAndNeverToAnotherLiveSessionsOne) {
    struct Step {
        // A pointer to one of the two fixture ids, so the loop can tell by address which session
        // reported and raise the right counter.
        const std::string* session;
        const char* event;
        const char* payload;
        // The expected conversations of both sessions are given for every step, so a report that
        // changes the wrong session's record is caught too. No value means that nothing is bound
        // yet.
        std::optional<std::string> first_conversation;
        std::optional<std::string> second_conversation;
        bool changed;
    } steps[] = {
        // The first report of a session binds its conversation.
        {&first, "Stop", R"({"session_id":"c1"})", "c1", std::nullopt, true},
        // A later turn's report of another conversation does not move it...
        {&first, "Stop", R"({"session_id":"c9"})", "c1", std::nullopt, false},
        // ...a new conversation that the agent started does.
        {&first, "SessionStart", R"({"session_id":"c2","source":"clear"})", "c2", std::nullopt, true},
        // Another live session cannot take a conversation that is held.
        {&second, "SessionStart", R"({"session_id":"c2"})", "c2", std::nullopt, false},
        {&second, "Stop", R"({"session_id":"c3"})", "c2", "c3", true},
        {&second, "Stop", R"({"session_id":"c3"})", "c2", "c3", false},
    };
    // The counters run on through all the steps and are never reset: each session sends three
    // reports, so both end at 3 although some of those reports changed nothing.
    int fed_first = 0, fed_second = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.event) + " " + step.payload);
        // The result says only whether the record changed. In the second step it is false and c1
        // stays bound, while the session is still fed.
        EXPECT_EQ(registry.apply_hook_report(*step.session, claude(step.event, step.payload)), step.changed);
        EXPECT_EQ(conversation(first), step.first_conversation);
        EXPECT_EQ(conversation(second), step.second_conversation);
        // A refused conversation still leaves the status signal to the
        // session it came from.
        ++(step.session == &first ? fed_first : fed_second);
        EXPECT_EQ(live_first->fed, fed_first);
        EXPECT_EQ(live_second->fed, fed_second);
    }
}

// The folder an agent works in and the files it edits are kept, newest
// edit first; a report that repeats them changes nothing.
TEST_F(HookMetadata, TheWorkingFolderAndEditsAreFoldedIntoTheRecord) {
    // Builds the report of a finished Edit on one file. Conversation and folder are the same each
    // time, so only the file path can make a difference to the record.
    const auto edit = [](const std::string& file) {
        return claude("PostToolUse", R"({"session_id":"c1","cwd":"/w","tool_name":"Edit","tool_input":{"file_path":)" +
                                         quoted(file) + "}}");
    };
    // This first report binds c1 and sets the folder in one go. With both in place, the edits that
    // follow are judged on their own.
    ASSERT_TRUE(registry.apply_hook_report(first, claude("Stop", R"({"session_id":"c1","cwd":"/w"})")));
    auto workspace = registry.record(first)->agent_workspace;
    ASSERT_TRUE(workspace);
    EXPECT_EQ(workspace->cwd->path, "/w");
    EXPECT_TRUE(workspace->edits.empty());
    // The identical report again: same conversation, same folder, so there is nothing to change.
    EXPECT_FALSE(registry.apply_hook_report(first, claude("Stop", R"({"session_id":"c1","cwd":"/w"})")));

    EXPECT_TRUE(registry.apply_hook_report(first, edit("/w/a.txt")));
    EXPECT_TRUE(registry.apply_hook_report(first, edit("/w/b.txt")));
    // The file is already at the front of the list, so the repeat leaves the order as it is and
    // returns false.
    EXPECT_FALSE(registry.apply_hook_report(first, edit("/w/b.txt")));
    // The list was b, a. Editing a.txt again moves it to the front, giving a, b. The order counts
    // as a change, but no third entry appears.
    EXPECT_TRUE(registry.apply_hook_report(first, edit("/w/a.txt")));
    workspace = registry.record(first)->agent_workspace;
    ASSERT_TRUE(workspace);
    ASSERT_EQ(workspace->edits.size(), 2U);
    EXPECT_EQ(workspace->edits[0].path, "/w/a.txt");
    EXPECT_EQ(workspace->edits[1].path, "/w/b.txt");
    // The other session's record must stay without a workspace.
    EXPECT_FALSE(registry.record(second)->agent_workspace);
}

TEST_F(HookMetadata, AHeldConversationIsFreeOnceItsSessionIsNoLongerLive) {
    ASSERT_TRUE(registry.apply_hook_report(first, claude("Stop", R"({"session_id":"c1"})")));
    // The first session is live and holds c1, so even a SessionStart cannot take it over.
    ASSERT_FALSE(registry.apply_hook_report(second, claude("SessionStart", R"({"session_id":"c1"})")));
    // Only a live session holds its conversation against others. Once this one has ended, the very
    // report refused above is accepted.
    ASSERT_TRUE(registry.terminate(first, std::chrono::milliseconds(10)));
    EXPECT_TRUE(registry.apply_hook_report(second, claude("SessionStart", R"({"session_id":"c1"})")));
    EXPECT_EQ(conversation(second), "c1");
}

TEST_F(HookMetadata, ABoundConversationIsInTheRecoveryCapsuleAndUnknownSessionsGetNothing) {
    // The folder -tmp belongs to the working folder /tmp of claude_record, with the slash turned
    // into a dash.
    const std::string transcript = (home / ".claude/projects/-tmp/c1.jsonl").string();
    // The file has to be there before the report arrives, because a path to a missing transcript
    // is not kept.
    write_file(transcript, "{\"type\":\"user\"}\n");
    ASSERT_TRUE(registry.apply_hook_report(
        first, claude("Stop", R"({"session_id":"c1","transcript_path":)" + quoted(transcript) + "}")));
    // Reads the capsule back from the session's own folder on disk, not from the registry's
    // memory, so the report must have written it by the time it returned.
    auto capsule = proto::SessionRecoveryStore(std::filesystem::path(registry.sessions_dir()) / first)
                       .read_capsule();
    // Two separate questions: whether the read succeeded, and whether it found a capsule at all.
    ASSERT_TRUE(capsule && *capsule);
    EXPECT_EQ((*capsule)->agent_session_id, "c1");
    EXPECT_EQ((*capsule)->transcript_path, transcript);
    const auto resumability = registry.record(first)->resumability;
    EXPECT_EQ(resumability, proto::Resumability::live);

    // No record has this id. The report returns false, and c5 must not show up among the claimed
    // ids checked next.
    EXPECT_FALSE(registry.apply_hook_report("s_00000000000f", claude("Stop", R"({"session_id":"c5"})")));
    EXPECT_EQ(registry.claimed_agent_ids(), (std::set<std::string>{"c1"}));
    // Given a session id, the set leaves out that session's own conversation. Only c1 is claimed
    // and the first session holds it, so nothing remains.
    EXPECT_EQ(registry.claimed_agent_ids(first), std::set<std::string>{});
}


TEST_F(HookMetadata, OnlyATranscriptTheStoreVouchesForIsKeptWithItsTitle) {
    const std::filesystem::path store = home / ".claude/projects/-tmp";
    // A real file with the right name, but outside the agent's store.
    write_file(dir.path() / "elsewhere/c1.jsonl", "{}\n");
    // The second line carries the custom title, which is to be taken only together with an
    // accepted transcript.
    write_file(store / "c1.jsonl",
               "{\"type\":\"user\"}\n{\"type\":\"custom-title\",\"customTitle\":\"Login fix\"}\n");
    // The link lies inside the store and points to the good transcript, so only its being a link
    // can rule it out.
    std::filesystem::create_symlink(store / "c1.jsonl", store / "linked.jsonl");
    // Three ways to be refused: outside the store, a symbolic link, and a name in the store for
    // which no file was written.
    for (const std::string& bad : {(dir.path() / "elsewhere/c1.jsonl").string(),
                                  (store / "linked.jsonl").string(), (store / "c2.jsonl").string()}) {
        registry.apply_hook_report(first, claude("Stop", R"({"session_id":"c1","transcript_path":)" + quoted(bad) + "}"));
        EXPECT_EQ(registry.record(first)->transcript_path, std::nullopt) << bad;
    }
    // The same conversation with the real file's path. This time the path is kept, and the title
    // inside the file replaces the starting one.
    registry.apply_hook_report(
        first, claude("Stop", R"({"session_id":"c1","transcript_path":)" + quoted((store / "c1.jsonl").string()) + "}"));
    const auto record = registry.record(first);
    EXPECT_EQ(record->transcript_path, (store / "c1.jsonl").string());
    EXPECT_EQ(record->title, "Login fix");
    EXPECT_EQ(record->title_source, proto::TitleSource::agent_reported);
}

TEST_F(HookMetadata, ACodexNotifyCountsOnlyFromARootThreadInTheStore) {
    proto::SessionRecord codex = claude_record("s_000000000003");
    codex.kind.id = "codex";
    // The same folder as the cwd in both session_meta lines below, so a difference in folder
    // cannot be what tells the threads apart.
    codex.cwd = "/work/app";
    registry.insert(codex);
    auto live = std::make_shared<Counting>(codex.id.value);
    registry.install_session(live, std::nullopt);
    const std::filesystem::path day = home / ".codex/sessions/2026/05/06";
    // No source is given in this header, which makes it a root thread. The thread id also ends the
    // file name.
    write_file(day / "rollout-1-t-root.jsonl",
               R"({"type":"session_meta","payload":{"id":"t-root","cwd":"/work/app"}})" "\n");
    // The header's source names a parent thread, t-root, and that marks this one as a sub-agent's.
    write_file(day / "rollout-2-t-sub.jsonl",
               R"({"type":"session_meta","payload":{"id":"t-sub","cwd":"/work/app","source":{"subagent":{"thread_spawn":{"parent_thread_id":"t-root"}}}}})" "\n");

    // A sub-agent's thread, and one the store does not hold, change nothing
    // and reach no status.
    for (const char* thread : {"t-sub", "t-unknown"}) {
        EXPECT_FALSE(registry.apply_hook_report(codex.id.value, codex_notify(thread))) << thread;
        EXPECT_EQ(registry.record(codex.id.value)->agent_session_id, std::nullopt) << thread;
        // Stricter than for Claude: there a refused conversation still feeds the status, while
        // here the report does not reach the session at all.
        EXPECT_EQ(live->fed, 0) << thread;
    }
    EXPECT_TRUE(registry.apply_hook_report(codex.id.value, codex_notify("t-root")));
    const auto record = registry.record(codex.id.value);
    EXPECT_EQ(record->agent_session_id, "t-root");
    // The notify named only the thread, so this path was found by searching the store.
    EXPECT_EQ(record->transcript_path, (day / "rollout-1-t-root.jsonl").string());
    EXPECT_EQ(live->fed, 1);
    // With the root thread bound, a sub-agent's report still neither moves the conversation nor
    // raises the count, which stays at 1.
    EXPECT_FALSE(registry.apply_hook_report(codex.id.value, codex_notify("t-sub")));
    EXPECT_EQ(registry.record(codex.id.value)->agent_session_id, "t-root");
    EXPECT_EQ(live->fed, 1);
}

TEST_F(HookMetadata, ACursorSessionFindsItsConversationInTheStore) {
    const std::string id = "s_000000000003";
    proto::SessionRecord cursor = claude_record(id);
    cursor.kind.id = "cursor";
    cursor.cwd = "/w/app";
    cursor.title = "cursor";
    // The starting point for choosing a conversation by time: mine was created 500 ms later and
    // theirs 100 ms later.
    cursor.created_at = proto::DateMillis(100'000);
    registry.insert(cursor);
    registry.install_session(std::make_shared<Counting>(id), std::nullopt);
    const std::string mine = "aaaaaaaa-0000-4000-8000-000000000001";
    const std::string theirs = "bbbbbbbb-0000-4000-8000-000000000002";
    const auto transcripts = home / ".cursor/projects/w-app/agent-transcripts";
    for (const auto& [conversation, created, title] :
         {std::tuple{mine, 100'500, "Port the parser"}, std::tuple{theirs, 100'100, "Other work"}}) {
        // Each conversation gets a transcript and a meta.json, so both are complete candidates for
        // the same project folder.
        write_file(transcripts / conversation / (conversation + ".jsonl"), "{\"role\":\"user\"}\n");
        write_file(home / ".cursor/chats/x" / conversation / "meta.json",
                   "{\"title\":\"" + std::string(title) + "\",\"createdAtMs\":" + std::to_string(created) + "}");
    }
    // The closer one is held by another session.
    registry.update_record(first, [&](proto::SessionRecord& r) { r.agent_session_id = theirs; });

    // The payload names no conversation, so the registry picks one from the store. By time it
    // would be theirs, 100 ms away, but the first session holds that one, so mine at 500 ms is
    // taken.
    ASSERT_TRUE(registry.apply_hook_report(id, claude("Stop", "{}")));
    const auto bound = registry.record(id);
    EXPECT_EQ(bound->agent_session_id, mine);
    // The recorded path has its symbolic links resolved, so the expected one is made canonical
    // before comparing.
    EXPECT_EQ(bound->transcript_path,
              std::filesystem::canonical(transcripts / mine / (mine + ".jsonl")).string());
    EXPECT_EQ(bound->title, "Port the parser");
    EXPECT_EQ(bound->title_source, proto::TitleSource::agent_reported);
    // Nothing new the next time; a title the person chose stays.
    EXPECT_FALSE(registry.apply_hook_report(id, claude("Stop", "{}")));
    // Setting the source to user is what protects the title: the store still says "Port the
    // parser", and the next report must leave "Mine" alone.
    registry.update_record(id, [](proto::SessionRecord& r) {
        r.title = "Mine";
        r.title_source = proto::TitleSource::user;
    });
    EXPECT_FALSE(registry.apply_hook_report(id, claude("Stop", "{}")));
    EXPECT_EQ(registry.record(id)->title, "Mine");
}

}  // namespace
}  // namespace hook_metadata_test
}  // namespace pemu::engine
