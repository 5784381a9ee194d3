// A Codex session bound to a sub-agent's thread (its notify named the
// thread the agent was working in) is bound to the conversation the person
// started once the state is loaded again.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "pemu/engine/registry/registry.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine {
namespace codex_repair_test {
namespace {

namespace fs = std::filesystem;

// Creates the missing parent folders first, since opening an output stream never makes them. The
// stream is a temporary, so the file is flushed and closed by the end of the statement and a
// registry may read it straight away.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

// Builds a single JSON line. The extra text is spliced in after the cwd value and inside the
// payload object, so it has to begin with a comma and leave the two closing braces to this
// function.
std::string codex_meta(const std::string& id, const std::string& extra = "") {
    return R"({"type":"session_meta","payload":{"id":")" + id + R"(","cwd":"/w")" + extra + "}}\n";
}

// The record shares its cwd with the threads from codex_meta. Its creation time is one second
// after the epoch, so a test that needs a recent launch has to overwrite created_at.
proto::SessionRecord codex_record(const std::string& id, const std::string& conversation) {
    proto::SessionRecord record;
    record.id = proto::SessionId{id};
    record.kind.id = "codex";
    record.cwd = "/w";
    record.title = "Codex";
    record.status = proto::SessionStatus::exited({});
    record.agent_session_id = conversation;
    record.created_at = proto::DateMillis(1000);
    record.updated_at = proto::DateMillis(2000);
    return record;
}

TEST(CodexRepair, ASubAgentThreadGivesWayToItsRootWhenTheStateLoads) {
    const test::TempDir dir{"pemu-codex-repair"};
    const fs::path home = dir.path() / "home";
    const fs::path day = home / ".codex/sessions/2026/04/05";
    const fs::path root_file = day / "rollout-a-root.jsonl";
    write_file(root_file, codex_meta("root"));
    write_file(day / "rollout-b-middle.jsonl", codex_meta("middle", R"(,"parent_thread_id":"root")"));
    // The two files name their parent in different places: middle directly in the payload, child
    // nested under source. Getting from child to root takes two steps and needs both forms to be
    // understood.
    write_file(day / "rollout-c-child.jsonl",
               codex_meta("child", R"(,"source":{"subagent":{"thread_spawn":{"parent_thread_id":"middle"}}})"));
    const std::string state = (dir.path() / "state.json").string();
    {
        // The inner scope destroys the writing registry before another one opens the same state
        // file.
        Registry writer(state, Manifests{});
        writer.insert(codex_record("s_000000000001", "child"));
        // Left alone: a root already, another agent, a session on a host.
        writer.insert(codex_record("s_000000000002", "root"));
        // This record and the remote one name the same child thread as the first, so only the
        // agent or the host can be what spares them.
        auto claude = codex_record("s_000000000003", "child");
        claude.kind.id = "claude-code";
        writer.insert(claude);
        auto remote = codex_record("s_000000000004", "child");
        remote.host = "h1";
        writer.insert(remote);
        ASSERT_TRUE(writer.persist_now());
    }
    Registry reader(state, Manifests{});
    ASSERT_TRUE(reader.load_with_home(home.string()));
    const auto repaired = reader.record("s_000000000001");
    ASSERT_TRUE(repaired);
    EXPECT_EQ(repaired->agent_session_id, "root");
    EXPECT_EQ(repaired->transcript_path, root_file.string());
    EXPECT_EQ(reader.record("s_000000000002")->agent_session_id, "root");
    // The thread file of root exists, yet a record that already names it gains no transcript path,
    // which shows that the repair did not touch it.
    EXPECT_EQ(reader.record("s_000000000002")->transcript_path, std::nullopt);
    EXPECT_EQ(reader.record("s_000000000003")->agent_session_id, "child");
    EXPECT_EQ(reader.record("s_000000000004")->agent_session_id, "child");

    // The repair is written back; without a home nothing is looked up.
    Registry again(state, Manifests{});
    ASSERT_TRUE(again.load_with_home(std::nullopt));
    EXPECT_EQ(again.record("s_000000000001")->agent_session_id, "root");
}

TEST(CodexRepair, ARecentLaunchWithoutAConversationGetsTheThreadItStarted) {
    const test::TempDir dir{"pemu-codex-launch"};
    const fs::path home = dir.path() / "home";
    const fs::path day = home / ".codex/sessions/2026/04/05";
    const fs::path thread = day / "rollout-a-fresh.jsonl";
    write_file(thread, codex_meta("fresh"));
    const std::string state = (dir.path() / "state.json").string();
    const proto::DateMillis now = proto::DateMillis::now();
    {
        Registry writer(state, Manifests{});
        // Two launches in the same folder: the thread goes to one of them.
        for (const char* id : {"s_000000000001", "s_000000000002"}) {
            auto record = codex_record(id, "");
            // The helper always fills in a conversation, so it is reset here to make the field
            // truly absent.
            record.agent_session_id.reset();
            record.created_at = now;
            writer.insert(record);
        }
        // Nine days old: left unbound.
        auto old = codex_record("s_000000000003", "");
        old.agent_session_id.reset();
        // A day is 86,400,000 ms, so this launch lies 777,600,000 ms before now. It shares the
        // folder and agent of the other two and differs in age.
        old.created_at = proto::DateMillis(now.millis - 9 * 86'400'000.0);
        writer.insert(old);
        ASSERT_TRUE(writer.persist_now());
    }
    Registry reader(state, Manifests{});
    ASSERT_TRUE(reader.load_with_home(home.string()));
    int bound = 0;
    // Which of the two launches wins is left open. The loop counts the winners and requires the
    // loser to stay without a conversation, so one thread can't end up bound twice.
    for (const char* id : {"s_000000000001", "s_000000000002"}) {
        const auto record = reader.record(id);
        if (record->agent_session_id == "fresh") {
            ++bound;
            EXPECT_EQ(record->transcript_path, thread.string());
        } else {
            EXPECT_FALSE(record->agent_session_id) << id;
        }
    }
    EXPECT_EQ(bound, 1);
    EXPECT_FALSE(reader.record("s_000000000003")->agent_session_id);
}

}  // namespace
}  // namespace codex_repair_test
}  // namespace pemu::engine
