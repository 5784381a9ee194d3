// A session's agent conversation through the real daemon: its transcript
// read back as turns, a fork of it, past conversations resumed, and what the
// agents write to their stores while they run taken up without a hook.

#include <filesystem>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "daemon/daemon_fixture.hpp"
#include "pemu/engine/history/cursor.hpp"
#include "pemu/json/json.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"

namespace pemu::engine::control::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::test::eventually;

// Builds one line of a Claude Code transcript. The text goes through quoted, which supplies its
// own quotes, while the type is pasted in as it is and so must need no escaping. The closing
// newline lets several calls be chained into one stream as separate records.
std::string claude_line(const std::string& type, const std::string& text) {
    return "{\"type\":\"" + type + "\",\"message\":{\"content\":" + quoted(text) + "}}\n";
}

class Conversations : public DaemonTest {
  protected:
    Conversations() : DaemonTest("pemu-conversations") {}

    // These three paths are built from root, which works because a base class is constructed
    // before the members of the class derived from it.
    fs::path manifests = root.path() / "manifests";
    fs::path agent_log = root.path() / "agent.log";
    fs::path project = root.path() / "project";

    // The project directory and every manifest are put in place before the base SetUp runs, so
    // that whatever it starts already finds them.
    void SetUp() override {
        fs::create_directories(project);
        write_fake_claude_manifest(manifests);
        // copy_file creates no directories, and this method itself creates only the project
        // directory, so this has to stay after the manifest write above.
        fs::copy_file(pemu::test::binary_dir() + "/bin/manifests/shell.json", manifests / "shell.json");
        write_fake_manifest(manifests, "codex.json", "codex");
        write_fake_manifest(manifests, "cursor.json", "cursor-agent");
        DaemonTest::SetUp();
    }

    // The base fills in its options first and the two variables are added on top. An override in a
    // derived fixture has to call this one in the same way, or the daemon loses the fake manifests
    // and the log path.
    void configure(pemu::test::DaemonRun::Options& options) override {
        DaemonTest::configure(options);
        options.env["PEMU_MANIFESTS_DIR"] = manifests.string();
        options.env["FAKE_AGENT_LOG"] = agent_log.string();
    }

    // Gives the agent launches so far, oldest first, by reading the whole log again on each call.
    // All sessions of a test share the one log, so index 1 is the second launch of any agent;
    // tests wait for an earlier launch to appear before causing the next, to keep the indexes
    // certain.
    std::vector<std::string> starts() {
        std::vector<std::string> found;
        std::istringstream in(read_file(agent_log));
        for (std::string line; std::getline(in, line);) {
            // A run whose last argument is --version is a probe, not a session starting, and
            // counting it would shift the indexes the tests rely on.
            if (line.starts_with("argv:") && !line.ends_with(" --version")) found.push_back(line);
        }
        return found;
    }

    // The whole spawn answer is returned because tests take the id, the conversation id and the
    // transcript path from it.
    json::Value spawn_claude() {
        return ok("session.spawn", R"({"kind":"claude-code","cwd":)" + quoted(project.string()) + "}");
    }
};

// Reads through the same session in three states: no transcript file yet, a regular file, and a
// symbolic link to that same file. Sessions that have no transcript at all come last.
TEST_F(Conversations, ReadsTheLastTurnsOfATrustedTranscriptOnly) {
    const json::Value spawned = spawn_claude();
    const std::string id = text_of(member(spawned, "id"));
    const std::string transcript = text_of(member(spawned, "transcriptPath"));
    ASSERT_FALSE(transcript.empty()) << json::to_text(spawned);

    // The count is passed as text and spliced in after the session id, which is why the extra
    // piece starts with a comma.
    const auto read = [&](const std::string& turns) {
        return ok("session.read_transcript", with_session(id, ",\"turns\":" + turns));
    };
    // The path is known from the spawn but nothing has been written there. That is a successful
    // answer with available set to false and a reason, not an error, so ok can be used for it.
    const json::Value before = read("2");
    EXPECT_EQ(json::to_text(*member(before, "available")), "false");
    EXPECT_NE(text_of(member(before, "reason")).find("transcript unavailable: "), std::string::npos);

    // An ofstream does not create missing directories, so the parent is made first. The stream
    // below is a temporary, closed at the end of its statement, so the four lines are on disk
    // before the next read.
    fs::create_directories(fs::path(transcript).parent_path());
    std::ofstream(transcript) << claude_line("user", "first question")
                              << claude_line("assistant", "first answer")
                              << claude_line("user", "second question")
                              << claude_line("assistant", "second answer");
    // Of the four messages the last two come back, oldest first: the second question, then its
    // answer. The transcript's "assistant" role is reported as "agent".
    const json::Value two = read("2");
    EXPECT_EQ(json::to_text(*member(two, "available")), "true");
    const json::Array& turns = member(two, "turns")->as_array();
    ASSERT_EQ(turns.size(), 2u) << json::to_text(two);
    EXPECT_EQ(text_of(member(turns[0], "role")), "user");
    EXPECT_EQ(text_of(member(turns[0], "text")), "second question");
    EXPECT_EQ(member(turns[0], "turn"), nullptr);  // only a finished last agent turn has one
    EXPECT_EQ(text_of(member(turns[1], "role")), "agent");
    EXPECT_EQ(text_of(member(turns[1], "text")), "second answer");
    // 0 means one turn; more than 100 is 100.
    EXPECT_EQ(member(read("0"), "turns")->as_array().size(), 1u);
    // The file holds only four turns, so a count above the limit is seen to be accepted and to
    // return them all.
    EXPECT_EQ(member(read("500"), "turns")->as_array().size(), 4u);

    // The same conversation behind a link is not read.
    const fs::path real = root.path() / "real.jsonl";
    // Moving the file and linking the old name to it leaves the content reachable by the path the
    // session knows, so the link alone can explain the refusal.
    fs::rename(transcript, real);
    fs::create_symlink(real, transcript);
    const json::Value linked = read("2");
    EXPECT_EQ(json::to_text(*member(linked, "available")), "false");
    EXPECT_TRUE(text_of(member(linked, "reason")).starts_with("transcript unavailable")) << json::to_text(linked);
    // The turns member is still present when nothing can be read, as an empty array.
    EXPECT_TRUE(member(linked, "turns")->as_array().empty());

    // A shell session exists, so it gets an ordinary answer with a reason. An id that no session
    // has is an error instead.
    const std::string shell = spawn_shell();
    EXPECT_EQ(text_of(member(ok("session.read_transcript", with_session(shell)), "reason")),
              "shell sessions have no readable transcript");
    EXPECT_EQ(error_code(call("session.read_transcript", with_session("s_00000000dead"))), "not_found");
}


// Forks once through the command-line tool and once by a direct call, then checks both the new
// session and the source, which must keep its title and conversation.
TEST_F(Conversations, AForkBranchesTheSourceConversationAndLeavesTheSourceAlone) {
    const json::Value source = spawn_claude();
    const std::string id = text_of(member(source, "id"));
    const std::string conversation = text_of(member(source, "agentSessionID"));
    // The fork's title is made from the source's current one, so renaming first gives a known
    // result: "Build" becomes "Fork of Build".
    ok("session.rename", with_session(id, R"(,"title":"Build")"));
    // The source's launch must be in the log before the fork is made; otherwise starts()[1] below
    // might not be the fork's.
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 60s)) << read_file(agent_log);

    // Through the command-line tool, as a person forks.
    const auto cli = pemu::test::run_shell("PEMUTAL_SOCKET=" + socket + " " + pemu::test::binary_dir() +
                                           "/bin/pemutal session fork " + id + " --json");
    ASSERT_EQ(cli.status, 0) << cli.out;
    auto fork = json::parse(cli.out);
    ASSERT_TRUE(fork) << cli.out;
    const std::string fork_id = text_of(member(*fork, "id"));
    EXPECT_NE(fork_id, id);
    EXPECT_EQ(text_of(member(*fork, "title")), "Fork of Build");
    EXPECT_EQ(int_of(member(*fork, "titleSource")), 7);
    EXPECT_EQ(text_of(member(*fork, "parent")), id);
    EXPECT_EQ(text_of(member(*fork, "cwd")), project.string());
    // The fork has no conversation id at this point. Its launch resumes the source's conversation
    // with --fork-session and passes no --session-id, so the new id is left to the agent.
    EXPECT_EQ(member(*fork, "agentSessionID"), nullptr) << cli.out;
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 60s)) << read_file(agent_log);
    EXPECT_NE(starts()[1].find("--resume " + conversation + " --fork-session"), std::string::npos)
        << starts()[1];
    EXPECT_EQ(starts()[1].find("--session-id"), std::string::npos) << starts()[1];
    // The source is listed afresh here, since the record returned by the spawn is older than both
    // the rename and the fork.
    const auto after = listed(id);
    ASSERT_TRUE(after);
    EXPECT_EQ(text_of(member(*after, "title")), "Build");
    EXPECT_EQ(text_of(member(*after, "agentSessionID")), conversation);

    // A given parent is recorded as it is.
    const json::Value second = ok("session.fork", with_session(id, R"(,"parent":"s_0000000000aa")"));
    // No session with this id was created in the test, so the parent is taken without having to
    // match one.
    EXPECT_EQ(text_of(member(second, "parent")), "s_0000000000aa");

    const std::string shell = spawn_shell();
    const json::Value refused = call("session.fork", with_session(shell));
    // A known session whose agent cannot be forked is a bad request; an unknown session is not
    // found.
    EXPECT_EQ(error_code(refused), "bad_request");
    EXPECT_EQ(error_message(refused), "agent shell declares no binary");
    EXPECT_EQ(error_code(call("session.fork", with_session("s_00000000dead"))), "not_found");
}


// Puts two untracked transcripts and one tracked conversation before the daemon, resumes one of
// the two from its history entry, and checks that it then leaves the list.
TEST_F(Conversations, PastConversationsAreListedUntilASessionResumesOne) {
    const std::string first = "11111111-2222-4333-8444-555555555555";
    const std::string second = "66666666-7777-4888-8999-000000000000";
    // Both transcripts share this directory, yet one must report an existing working directory and
    // the other a missing one, so the answer has to come from the cwd inside each file and not
    // from the directory's name.
    const fs::path store = home / ".claude/projects/-project";
    fs::create_directories(store);
    std::ofstream(store / (first + ".jsonl"))
        << "{\"type\":\"user\",\"cwd\":" << quoted(project.string())
        << ",\"message\":{\"content\":\"fix the flaky test\"}}\n";
    std::ofstream(store / (second + ".jsonl"))
        << "{\"type\":\"user\",\"cwd\":\"/gone\",\"message\":{\"content\":\"other\"}}\n"
        << "{\"type\":\"ai-title\",\"aiTitle\":\"Second talk\"}\n";
    // A conversation a session already tracks is not offered.
    const json::Value tracked = spawn_claude();
    std::ofstream(text_of(member(tracked, "transcriptPath"))) << claude_line("user", "tracked one");
    // With the tracked session's launch already logged, the resumed one is certain to be
    // starts()[1].
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 60s)) << read_file(agent_log);

    std::string last_answer;
    // Asks for the history again on each call and indexes it by conversation id. The raw answer is
    // kept in last_answer for the failure message.
    const auto listed_ids = [&] {
        std::map<std::string, json::Value> ids;
        const json::Value answer = ok("session.history", "{}");
        last_answer = json::to_text(answer);
        for (const json::Value& entry : member(answer, "entries")->as_array()) {
            ids.emplace(text_of(member(entry, "id")), entry);
        }
        return ids;
    };
    auto entries = listed_ids();
    ASSERT_EQ(entries.size(), 2u) << last_answer;
    ASSERT_TRUE(entries.contains(first) && entries.contains(second));
    // With no title record, the first user message serves as the title. The other file has both a
    // message, "other", and an ai-title record, and there the record wins.
    EXPECT_EQ(text_of(member(entries[first], "title")), "fix the flaky test");
    EXPECT_EQ(json::to_text(*member(entries[first], "cwdExists")), "true");
    EXPECT_EQ(text_of(member(entries[second], "title")), "Second talk");
    EXPECT_EQ(json::to_text(*member(entries[second], "cwdExists")), "false");
    EXPECT_NE(member(*member(entries[first], "kind"), "claudeCode"), nullptr);

    // The entry is sent back just as the history gave it, so this also checks that a listed entry
    // is accepted unchanged as the request.
    const json::Value resumed = ok("session.resume_from_history",
                                   "{\"entry\":" + json::to_text(entries[first]) + "}");
    EXPECT_EQ(text_of(member(resumed, "agentSessionID")), first);
    EXPECT_EQ(text_of(member(resumed, "title")), "fix the flaky test");
    EXPECT_EQ(int_of(member(resumed, "titleSource")), 1);
    EXPECT_EQ(text_of(member(resumed, "cwd")), project.string());
    ASSERT_TRUE(eventually([&] { return starts().size() == 2; }, 60s)) << read_file(agent_log);
    // The past conversation is continued under its own id, so a --session-id argument, which would
    // set one, must be absent.
    EXPECT_NE(starts()[1].find("--resume " + first), std::string::npos) << starts()[1];
    EXPECT_EQ(starts()[1].find("--session-id"), std::string::npos) << starts()[1];

    // The resumed session now tracks the first conversation, so only the second is still on offer.
    entries = listed_ids();
    EXPECT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.contains(second));
    EXPECT_EQ(error_code(call("session.resume_from_history", "{}")), "bad_request");
}


// A search does not wait for transcripts to be loaded: it answers at once and counts those still
// pending, and the same query finds the match later.
TEST_F(Conversations, SearchFindsATranscriptOnceItsLoaderHasReadIt) {
    const json::Value spawned = spawn_claude();
    const std::string id = text_of(member(spawned, "id"));
    const std::string transcript = text_of(member(spawned, "transcriptPath"));
    fs::create_directories(fs::path(transcript).parent_path());
    std::ofstream(transcript) << claude_line("user", "why is the zeppelin test flaky")
                              << claude_line("assistant", "a race in the fixture");
    const std::string query =
        R"({"query":"zeppelin","maxSessions":8,"maxLinesPerSession":2,"budgetMs":100,"screens":false,"transcripts":true})";
    // This first answer is taken outside the retry loop, to see the pending count before the
    // transcript is read. The count tells a caller that an empty result is not yet final.
    const json::Value first = ok("search.global", query);
    EXPECT_GT(int_of(member(*member(first, "incomplete"), "transcriptsPending")), 0) << json::to_text(first);
    json::Value found;
    // Each try overwrites found, so the checks after the loop look at the very answer that first
    // held a match.
    ASSERT_TRUE(eventually([&] {
        found = ok("search.global", query);
        return !member(found, "conversations")->as_array().empty();
    }, 30s)) << json::to_text(found);
    const json::Value& hit = member(found, "conversations")->as_array().front();
    EXPECT_EQ(text_of(member(hit, "sessionID")), id);
    EXPECT_EQ(text_of(member(hit, "role")), "user");
    // The match is in the first of two messages, so one message, the agent's answer, comes after
    // it.
    EXPECT_EQ(int_of(member(hit, "messagesAgo")), 1);
    EXPECT_EQ(int_of(member(*member(found, "incomplete"), "transcriptsPending")), 0);
}


// Two threads start in the same directory on the same day, one of them a sub-agent's. The session
// must bind to the root thread whichever is announced, and take its title from the row Codex's
// database has for that thread.
TEST_F(Conversations, ACodexSessionTakesOnlyItsRootThreadAndThatThreadsTitle) {
    const json::Value spawned = ok("session.spawn", R"({"kind":"codex","cwd":)" + quoted(project.string()) + "}");
    const std::string id = text_of(member(spawned, "id"));

    const fs::path day = home / ".codex/sessions/2026/06/07";
    fs::create_directories(day);
    // The extra text lands inside the payload object right after cwd, so it has to be empty or
    // begin with a comma.
    const auto meta = [&](const std::string& thread, const std::string& extra) {
        return R"({"type":"session_meta","payload":{"id":")" + thread + R"(","cwd":)" + quoted(project.string()) +
               extra + "}}\n";
    };
    // The two files differ only in the thread id and in the source member, which alone marks the
    // second as a sub-agent's.
    std::ofstream(day / "rollout-1-t-root.jsonl") << meta("t-root", "");
    std::ofstream(day / "rollout-2-t-sub.jsonl") << meta("t-sub", R"(,"source":"subagent")");
    const auto db = pemu::test::run_shell(
        "sqlite3 " + (home / ".codex/state_1.sqlite").string() +
        " \"CREATE TABLE threads(id TEXT, name TEXT); INSERT INTO threads VALUES('t-root','Codex named it');\"");
    ASSERT_EQ(db.status, 0) << db.out;

    // Reports a finished turn through the command-line tool. The socket and the session are passed
    // in the environment, and the JSON sits in single quotes for the shell, so a thread name must
    // contain none.
    const auto notify = [&](const std::string& thread) {
        const auto sent = pemu::test::run_shell(
            "PEMUTAL_SOCKET=" + socket + " PEMUTAL_SESSION_ID=" + id + " " + pemu::test::binary_dir() +
            "/bin/pemutal notify '{\"type\":\"agent-turn-complete\",\"thread-id\":\"" + thread +
            "\",\"turn-id\":\"u1\"}'");
        EXPECT_EQ(sent.status, 0) << sent.out;
    };
    // A sub-agent's thread moves nothing.
    notify("t-sub");
    // The database has a row only for t-root, so the title waited for here can appear only if the
    // session took the root thread.
    notify("t-root");
    ASSERT_TRUE(eventually([&] {
        auto record = listed(id);
        return record && text_of(member(*record, "title")) == "Codex named it";
    }, 30s)) << json::to_text(*listed(id));
    const auto record = listed(id);
    EXPECT_EQ(text_of(member(*record, "agentSessionID")), "t-root");
    EXPECT_EQ(text_of(member(*record, "transcriptPath")), (day / "rollout-1-t-root.jsonl").string());
    EXPECT_EQ(int_of(member(*record, "titleSource")), 2);
    // The earlier sub-agent report reached a session with no conversation yet. This one reaches a
    // session already bound to t-root and must not move it.
    notify("t-sub");
    EXPECT_EQ(text_of(member(*listed(id), "agentSessionID")), "t-root");
}


// Cursor tells the daemon nothing of its conversation: the daemon finds it in
// Cursor's store while the session runs, takes its title, and follows its
// turn from the transcript's last line.
TEST_F(Conversations, ARunningCursorSessionFollowsWhatCursorWritesToItsStore) {
    const json::Value spawned = ok("session.spawn", R"({"kind":"cursor","cwd":)" + quoted(project.string()) + "}");
    const std::string id = text_of(member(spawned, "id"));
    // The agent must be running before the store is written, as it is the running session that is
    // followed.
    ASSERT_TRUE(eventually([&] { return starts().size() == 1; }, 60s)) << read_file(agent_log);
    // The subscription is made before any file is written, so the update those files cause cannot
    // slip past.
    control::test::Client subscriber(socket);
    subscribe(subscriber, "session.updated");

    // This id names the transcript's directory, the transcript itself and the chat directory
    // holding meta.json. All three have to agree for the files to belong to one conversation.
    const std::string conversation = "aaaaaaaa-0000-4000-8000-000000000001";
    // The project's directory name comes from the engine's own slug function, so the test does not
    // carry a second copy of that rule.
    const fs::path transcript = home / ".cursor/projects" / history::cursor_project_slug(project.string()) / "agent-transcripts" /
                                conversation / (conversation + ".jsonl");
    fs::create_directories(transcript.parent_path());
    // The newline is a separate ordinary literal joined to the raw one, because inside a raw
    // string it would be written as a backslash and an n.
    std::ofstream(transcript) << R"({"role":"user","message":{"content":[{"type":"text","text":"port it"}]}})" "\n";
    const fs::path meta = home / ".cursor/chats/x" / conversation / "meta.json";
    fs::create_directories(meta.parent_path());
    // The cast applies before the addition, so a session created at 1000 gives a conversation
    // created at 1500: later than the session, as one begun by it would be.
    std::ofstream(meta) << R"({"title":"Port the parser","createdAtMs":)"
                        << static_cast<std::uint64_t>(int_of(member(spawned, "createdAt"))) + 500 << "}";

    // Updates that do not yet carry the title are passed over. The transcript was written before
    // meta.json, so the update with the title is expected to carry the conversation id and the
    // path as well.
    const auto event = next_event(subscriber, [&](const json::Value& e) {
        const json::Value* params = member(e, "params");
        return text_of(member(*params, "id")) == id && text_of(member(*params, "title")) == "Port the parser";
    });
    ASSERT_TRUE(event) << json::to_text(*listed(id));
    const json::Value* updated = member(*event, "params");
    EXPECT_EQ(text_of(member(*updated, "agentSessionID")), conversation);
    EXPECT_EQ(text_of(member(*updated, "transcriptPath")), transcript.string());
    EXPECT_EQ(int_of(member(*updated, "titleSource")), 2);
    // The status is turned to text and searched, and the last value is kept for the failure
    // message. The transcript ends with the user's message at this point, so the agent counts as
    // working.
    std::string seen;
    ASSERT_TRUE(eventually([&] {
        seen = json::to_text(*member(*listed(id), "status"));
        return seen.find("working") != std::string::npos;
    }, 30s)) << seen;

    // The turn ends when Cursor writes its end; the same conversation stays.
    std::ofstream(transcript, std::ios::app) << R"({"type":"turn_ended"})" "\n";
    // The end was appended, so the user's message is still in the file and only the last line has
    // changed; that is enough to turn the status from working to idle.
    ASSERT_TRUE(eventually([&] {
        seen = json::to_text(*member(*listed(id), "status"));
        return seen.find("idle") != std::string::npos;
    }, 30s)) << seen;
    EXPECT_EQ(text_of(member(*listed(id), "agentSessionID")), conversation);
}

// The titles Claude Code and Codex keep for a running conversation reach the
// session without a hook, unless the person named the session.
TEST_F(Conversations, RunningSessionsTakeTheTitlesTheirAgentsKeepUnlessThePersonNamedThem) {
    const json::Value claude = spawn_claude();
    const std::string claude_id = text_of(member(claude, "id"));
    // A second Claude Code session in the same directory, named by the person, to set against the
    // first: both are given the same transcript title further down.
    const std::string named_id = text_of(member(spawn_claude(), "id"));
    ok("session.rename", with_session(named_id, R"(,"title":"Mine")"));
    const json::Value codex = ok("session.spawn", R"({"kind":"codex","cwd":)" + quoted(project.string()) + "}");
    const std::string codex_id = text_of(member(codex, "id"));
    ASSERT_TRUE(eventually([&] { return starts().size() == 3; }, 60s)) << read_file(agent_log);

    // Codex's conversation comes from its notify; its title only from its
    // store, written afterwards.
    const fs::path day = home / ".codex/sessions/2026/06/07";
    fs::create_directories(day);
    std::ofstream(day / "rollout-1-t-root.jsonl")
        << R"({"type":"session_meta","payload":{"id":"t-root","cwd":)" << quoted(project.string()) << "}}\n";
    const auto notified = pemu::test::run_shell(
        "PEMUTAL_SOCKET=" + socket + " PEMUTAL_SESSION_ID=" + codex_id + " " + pemu::test::binary_dir() +
        "/bin/pemutal notify '{\"type\":\"agent-turn-complete\",\"thread-id\":\"t-root\",\"turn-id\":\"u1\"}'");
    ASSERT_EQ(notified.status, 0) << notified.out;
    // The conversation is bound before the database is created, so a title that shows up later
    // cannot have been read while this notify was handled.
    ASSERT_TRUE(eventually([&] { return text_of(member(*listed(codex_id), "agentSessionID")) == "t-root"; }, 30s));

    // Claude Code's title is read from its transcript when its hook reports.
    // The agent's first report (its start) may come before or after the
    // transcript below is written; the end of the turn that wrote the title
    // is reported after it, as Claude Code reports it.
    for (const std::string& id : {claude_id, named_id}) {
        const json::Value record = *listed(id);
        const std::string path = text_of(member(record, "transcriptPath"));
        fs::create_directories(fs::path(path).parent_path());
        std::ofstream(path) << claude_line("user", "make the build faster")
                            << "{\"type\":\"ai-title\",\"aiTitle\":\"Faster builds\"}\n";
        // The payload carries the conversation id the session already has, so the report speaks
        // for that same conversation and not for a new one.
        ok("hook.report", R"({"kind":"claude-hook","pemutalSessionID":)" + quoted(id) +
                              R"(,"event":"Stop","payload":{"session_id":)" +
                              quoted(text_of(member(record, "agentSessionID"))) +
                              R"(,"hook_event_name":"Stop","cwd":)" + quoted(project.string()) +
                              "}}");
    }
    const auto db = pemu::test::run_shell(
        "sqlite3 " + (home / ".codex/state_1.sqlite").string() +
        " \"CREATE TABLE threads(id TEXT, name TEXT); INSERT INTO threads VALUES('t-root','Codex named it');\"");
    ASSERT_EQ(db.status, 0) << db.out;

    // Each call lists the session again, so a failure message shows the title at that moment and
    // not one read before the wait.
    const auto title_of = [&](const std::string& id) { return text_of(member(*listed(id), "title")); };
    EXPECT_TRUE(eventually([&] { return title_of(claude_id) == "Faster builds"; }, 30s)) << title_of(claude_id);
    EXPECT_TRUE(eventually([&] { return title_of(codex_id) == "Codex named it"; }, 30s)) << title_of(codex_id);
    EXPECT_EQ(int_of(member(*listed(codex_id), "titleSource")), 2);

    // A later name Codex gives replaces its earlier one.
    const auto renamed = pemu::test::run_shell("sqlite3 " + (home / ".codex/state_1.sqlite").string() +
                                               " \"UPDATE threads SET name='Codex renamed it';\"");
    // The update needs no WHERE clause because the table holds a single row.
    ASSERT_EQ(renamed.status, 0) << renamed.out;
    EXPECT_TRUE(eventually([&] { return title_of(codex_id) == "Codex renamed it"; }, 30s)) << title_of(codex_id);
    // Checked last, after the other sessions have taken their titles and Codex's has even changed
    // once, so the named session has had the same chance to be renamed.
    EXPECT_EQ(title_of(named_id), "Mine");
}


// An agent that keeps its conversations as Claude Code does: a fork's file
// is written only with its first message.
class ForkedConversations : public Conversations {
  protected:
    // The variable is set only in this fixture, so the tests of the base one go on writing their
    // transcripts by hand.
    void configure(pemu::test::DaemonRun::Options& options) override {
        Conversations::configure(options);
        options.env["FAKE_AGENT_TRANSCRIPTS"] = "1";
    }

    // Resumes only once the session is listed as exited. A failed ASSERT here returns from this
    // helper alone: the resume is skipped, but the calling test carries on to its own checks.
    void stop_and_resume(const std::string& id) {
        ok("session.kill", with_session(id));
        ASSERT_TRUE(eventually([&] {
            auto record = listed(id);
            return record && member(*record, "status") &&
                   json::to_text(*member(*record, "status")).find("exited") != std::string::npos;
        })) << json::to_text(*listed(id));
        ok("session.resume", with_session(id));
    }

    // Waits for a conversation id, since a new fork has none until its agent reports one. EXPECT
    // is used because ASSERT cannot be used in a function that returns a value; after a timeout
    // the result is empty.
    std::string conversation_of(const std::string& id) {
        std::string conversation;
        EXPECT_TRUE(eventually([&] {
            auto record = listed(id);
            if (!record || member(*record, "agentSessionID") == nullptr) return false;
            conversation = text_of(member(*record, "agentSessionID"));
            return !conversation.empty();
        })) << json::to_text(*listed(id));
        return conversation;
    }
};

// Follows a fork through two stops. While it has written nothing, resuming must fork the source
// again; once it has a transcript of its own, resuming must continue that one.
TEST_F(ForkedConversations, AForkStoppedBeforeItsFirstMessageResumesWithItsSourcesHistory) {
    const json::Value source = spawn_claude();
    const std::string id = text_of(member(source, "id"));
    const std::string conversation = text_of(member(source, "agentSessionID"));
    const fs::path store = fs::path(text_of(member(source, "transcriptPath"))).parent_path();
    // The agent shows this line when it is ready for input, so nothing is typed before then.
    ASSERT_TRUE(screen_shows(id, "? for shortcuts"));
    type(id, "first question");
    // The question has to be in the source's transcript before the fork is made, as that file is
    // the history the fork takes over.
    ASSERT_TRUE(eventually([&] {
        return read_file(store / (conversation + ".jsonl")).find("first question") !=
               std::string::npos;
    }, 60s)) << read_file(agent_log);

    const std::string fork_id = text_of(member(ok("session.fork", with_session(id)), "id"));
    ASSERT_TRUE(screen_shows(fork_id, "> first question"));
    // The fork knows its own conversation before it has written a word of it.
    const std::string unwritten = conversation_of(fork_id);
    ASSERT_NE(unwritten, conversation);
    // This is the state under test: the fork has an id, but there is no file behind it that a
    // plain resume could load.
    ASSERT_FALSE(fs::exists(store / (unwritten + ".jsonl")));

    // The launches so far are the source's and the fork's, so this resume is the third,
    // starts()[2]. It must name the source's conversation and not the unwritten one.
    stop_and_resume(fork_id);
    ASSERT_TRUE(eventually([&] { return starts().size() == 3; }, 60s)) << read_file(agent_log);
    EXPECT_NE(starts()[2].find("--resume " + conversation + " --fork-session"), std::string::npos)
        << starts()[2];
    EXPECT_EQ(starts()[2].find("--session-id"), std::string::npos) << starts()[2];
    ASSERT_TRUE(screen_shows(fork_id, "> first question")) << screen_text(fork_id);
    ASSERT_TRUE(screen_shows(fork_id, "? for shortcuts"));

    // Its first message writes a transcript that begins with the source's.
    std::string own;
    // Forking again gives yet another id, and the old one may still be listed for a moment, so the
    // loop runs until the id differs.
    ASSERT_TRUE(eventually([&] {
        own = conversation_of(fork_id);
        return own != unwritten;
    }, 60s));
    type(fork_id, "second question");
    ASSERT_TRUE(eventually([&] {
        return read_file(store / (own + ".jsonl")).find("second question") != std::string::npos;
    }, 60s)) << read_file(agent_log);
    const std::string transcript = read_file(store / (own + ".jsonl"));
    // If the first question were missing, find would give npos, the largest value of its type, and
    // the comparison would fail too. The second question is known to be there from the wait above.
    EXPECT_LT(transcript.find("first question"), transcript.find("second question")) << transcript;
    EXPECT_EQ(read_file(store / (conversation + ".jsonl")).find("second question"),
              std::string::npos);
    // The agent's next report names that transcript.
    std::string turns;
    // Ten is more turns than the conversation has, so both questions fit. The read is repeated
    // because the session may not know the new path yet.
    EXPECT_TRUE(eventually([&] {
        turns = json::to_text(ok("session.read_transcript", with_session(fork_id, ",\"turns\":10")));
        return turns.find("first question") != std::string::npos &&
               turns.find("second question") != std::string::npos;
    }, 60s)) << turns;

    // With a transcript of its own, it resumes that conversation.
    stop_and_resume(fork_id);
    // The fourth launch, starts()[3], is a plain resume of the fork's own id, without the fork
    // flag.
    ASSERT_TRUE(eventually([&] { return starts().size() == 4; }, 60s)) << read_file(agent_log);
    EXPECT_NE(starts()[3].find("--resume " + own), std::string::npos) << starts()[3];
    EXPECT_EQ(starts()[3].find("--fork-session"), std::string::npos) << starts()[3];
    // Only the fork's own transcript holds the second question, so seeing it on the screen shows
    // which history was loaded.
    EXPECT_TRUE(screen_shows(fork_id, "> second question")) << screen_text(fork_id);
}

}  // namespace
}  // namespace pemu::engine::control::test
