/*
 * Tests the store that keeps a session's recovery capsule, last hook activity and completed run as
 * JSON files in one folder, and the function that derives pending work from a hook payload. Reads
 * have two layers: an outer result that fails on I/O or parse errors, and an inner optional that
 * is empty if the file does not exist. The tests go through the store's own writers for round
 * trips and plant raw text for the cases a writer would never produce. Messages and key order are
 * compared too, so a change in the wire format shows up here.
 */
#include "pemu/proto/files/recovery.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "pemu/json/json.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using pemu::proto::claude_pending_work;
using pemu::proto::HookActivitySeed;
using pemu::proto::IoErrorKind;
using pemu::proto::SessionRecoveryCapsule;
using pemu::proto::SessionRecoveryStore;
using pemu::test::file_bytes;
using pemu::test::TempDir;
using pemu::test::write_file;

// Leaves the optional members unset, so the JSON holds just these five. The date of 1.5 shows that
// fractions of a millisecond survive.
SessionRecoveryCapsule minimal_capsule() {
    SessionRecoveryCapsule c;
    c.version = 1;
    c.session_id.value = "s_1";
    c.manifest_id = "claude";
    c.cwd = "/work";
    c.created_at = pemu::proto::DateMillis(1.5);
    return c;
}

TEST(RecoveryStore, CapsuleRoundTripsThroughACompactOwnerOnlyFile) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path() / "sessions" / "s_1");
    // Neither the folder nor the file exists yet: the call succeeds and the optional inside is
    // empty.
    auto missing = store.read_capsule();
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    auto capsule = minimal_capsule();
    ASSERT_TRUE(store.write_capsule(capsule));
    // Exact text, so key order, compact form and the omission of unset members are all pinned.
    EXPECT_EQ(
        file_bytes(store.folder() / "recovery.json"),
        R"({"version":1,"sessionId":"s_1","manifestId":"claude","cwd":"/work","createdAt":1.5})");
    struct stat st {};
    ASSERT_EQ(::stat((store.folder() / "recovery.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(store.folder().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // The account profile is written in front of version, while the two other optional members go
    // to the end. The prefix and suffix checks below look at both places.
    capsule.account_profile = pemu::proto::AgentAccountProfile{
        "p1", "Work", "claude-code", std::nullopt, "/h/.claude-work", true, std::nullopt};
    capsule.agent_session_id = "conv-9";
    capsule.transcript_path = "/t/conv-9.jsonl";
    ASSERT_TRUE(store.write_capsule(capsule));
    const std::string text = file_bytes(store.folder() / "recovery.json");
    EXPECT_TRUE(text.starts_with(R"({"accountProfile":{"id":"p1",)")) << text;
    EXPECT_TRUE(text.ends_with(
        R"("createdAt":1.5,"agentSessionID":"conv-9","transcriptPath":"/t/conv-9.jsonl"})"))
        << text;
    auto back = store.read_capsule();
    ASSERT_TRUE(back);
    // The first assertion covers the read, this one the presence of a capsule; only then is the
    // double dereference below allowed.
    ASSERT_TRUE(*back);
    EXPECT_EQ(**back, capsule);
}

// A launch that is still owed rides along in the capsule's file: readers of
// the capsule alone see the capsule unchanged, and writing the capsule again
// drops the launch.
TEST(RecoveryStore, PendingLaunchStandsBesideTheCapsuleUntilTheCapsuleIsWrittenAlone) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path() / "s_1");
    pemu::proto::RecoveryFile file;
    file.capsule = minimal_capsule();
    // The launch becomes one nested object ahead of the capsule's own members. Its cwd /tmp is
    // thus kept apart from the capsule's cwd /work, although both keys have the same name.
    file.pending_launch = pemu::proto::PendingLaunch{
        {"/bin/bash", "-l"}, {{"PATH", "/bin"}, {"TERM", "xterm-256color"}}, "/tmp", 120, 40};
    ASSERT_TRUE(store.write_recovery(file));
    EXPECT_EQ(file_bytes(store.folder() / "recovery.json"),
              R"({"pendingLaunch":{"argv":["/bin/bash","-l"],"environment":{"PATH":"/bin",)"
              R"("TERM":"xterm-256color"},"cwd":"/tmp","cols":120,"rows":40},"version":1,)"
              R"("sessionId":"s_1","manifestId":"claude","cwd":"/work","createdAt":1.5})");
    auto whole = store.read_recovery();
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ(**whole, file);
    // Reading only the capsule skips the launch as an unknown member instead of failing on it.
    auto capsule = store.read_capsule();
    ASSERT_TRUE(capsule && *capsule);
    EXPECT_EQ(**capsule, file.capsule);

    ASSERT_TRUE(store.write_capsule(file.capsule));
    // The capsule writer replaces the entire file and not just its own members, which is how the
    // launch disappears.
    whole = store.read_recovery();
    ASSERT_TRUE(whole && *whole);
    EXPECT_FALSE((*whole)->pending_launch);
    EXPECT_EQ((*whole)->capsule, file.capsule);
}

// One file content with its expected outcome. The error is a part of the message, not the whole,
// so a case names only what sets it apart.
struct ReadCase {
    const char* content;
    const char* error;  // nullptr: reads
};

// Objects may carry unknown members, but a repeated member is refused. Arrays are read by
// position: in [null,1,"s","m","/",5] the null is the account profile, 1 the version and 5 the
// creation date, and the two optional members at the end may be absent. An empty array reports
// length 1 because the optional slot 0 may be missing and slot 1, the version, is the first that
// may not. Version 2 reads as well, so the reader does not check that number.
TEST(RecoveryStore, CapsuleReads) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path());
    const ReadCase cases[] = {
        {R"({"version":1,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":0})", nullptr},
        {R"( {"accountProfile":null,"version":2,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":-3,"extra":{"x":[1]}} )",
         nullptr},
        {R"({"version":1,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":0,"agentSessionId":"lower-d"})",
         nullptr},
        {R"([null,1,"s","m","/",5])", nullptr},
        {R"({})", "missing field `version` at line 1 column 2"},
        {R"({"version":1,"sessionID":"s","manifestId":"m","cwd":"/","createdAt":0})",
         "missing field `sessionId`"},
        {R"({"version":1,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":null})",
         "invalid type: null"},
        {R"({"version":-1,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":0})",
         "invalid value: integer `-1`"},
        {R"({"version":1,"version":1})", "duplicate field `version`"},
        {R"([])", "invalid length 1, expected struct SessionRecoveryCapsule with 8 elements"},
        {R"("text")", "expected struct SessionRecoveryCapsule"},
        {R"({"version":1,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":0} {})",
         "trailing characters"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"version":1,"sessionId":"s")", "EOF while parsing an object"},
    };
    // Every pass overwrites the same file, so the cases do not depend on each other.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(dir.path() / "recovery.json", c.content);
        auto read = store.read_capsule();
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_TRUE(read->has_value());
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, IoErrorKind::invalid_data);
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }

    // The table only shows that this spelling does not fail. Here the value is also shown not to
    // land in the member, whose key is written agentSessionID.
    write_file(
        dir.path() / "recovery.json",
        R"({"version":1,"sessionId":"s","manifestId":"m","cwd":"/","createdAt":0,"agentSessionId":"x"})");
    auto lower = store.read_capsule();
    ASSERT_TRUE(lower && *lower);
    EXPECT_FALSE((*lower)->agent_session_id);  // a differently spelt key is unknown
}

// The time is an unsigned 64-bit count: 18446744073709551615, which is 2^64 - 1, still reads,
// while -1 and 1.5 are refused. The version has 32 bits, so 4294967296, which is 2^32, is one too
// large. In the array form two optional members come before the version, hence the reported length
// 2 for an empty array.
TEST(RecoveryStore, ActivitySeedReads) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path());
    const ReadCase cases[] = {
        {R"({"version":1,"kind":"claude-hook","occurredAtMs":0})", nullptr},
        {R"({"version":1,"kind":"k","occurredAtMs":18446744073709551615,"claudePendingWork":null})",
         nullptr},
        {R"([null,null,1,"k",null,7])", nullptr},
        {R"({"version":1,"occurredAtMs":0})", "missing field `kind`"},
        {R"({"version":1,"kind":"k","occurredAtMs":1.5})", "invalid type: floating point `1.5`"},
        {R"({"version":1,"kind":"k","occurredAtMs":-1})", "invalid value: integer `-1`"},
        {R"({"version":1,"kind":"k","occurredAtMs":0,"claudePendingWork":"yes"})",
         "invalid type: string \"yes\""},
        {R"({"version":4294967296,"kind":"k","occurredAtMs":0})",
         "invalid value: integer `4294967296`"},
        {R"([])", "invalid length 2, expected struct HookActivitySeed with 11 elements"},
        {R"({"version":1,"kind":"k","occurredAtMs":0}{"version":1,"kind":"k","occurredAtMs":0})",
         "trailing characters"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        write_file(dir.path() / "last-activity.json", c.content);
        auto read = store.read_activity();
        if (!c.error) {
            ASSERT_TRUE(read) << read.error().message;
            EXPECT_TRUE(read->has_value());
            continue;
        }
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, IoErrorKind::invalid_data);
        // Searches for the expected part and prints the full message if it is not there.
        EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
}

TEST(RecoveryStore, ActivitySeedRoundTrip) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path());
    HookActivitySeed seed;
    seed.version = 1;
    seed.kind = "claude-hook";
    seed.event = "Stop";
    seed.occurred_at_ms = 1700000000123;
    // An explicit false is written out, as the text below shows. Leaving it unset would mean that
    // nothing is known about pending work.
    seed.claude_pending_work = false;
    ASSERT_TRUE(store.write_activity(seed));
    EXPECT_EQ(
        file_bytes(dir.path() / "last-activity.json"),
        R"({"version":1,"kind":"claude-hook","event":"Stop","occurredAtMs":1700000000123,"claudePendingWork":false})");
    auto back = store.read_activity();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, seed);
}

TEST(RecoveryStore, ReadErrorsOtherThanMissingAreReturned) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path());
    // A folder under the file's name exists but cannot be read as a file. This must come back as
    // an error and not as a missing capsule, or a caller would take the session for one without
    // recovery data.
    fs::create_directory(dir.path() / "recovery.json");
    auto read = store.read_capsule();
    ASSERT_FALSE(read);
    // invalid_data is kept for content that was read but does not parse, so an operating-system
    // error must have another kind.
    EXPECT_NE(read.error().kind, IoErrorKind::invalid_data);
    EXPECT_EQ(read.error().os_error, EISDIR);
}

TEST(RecoveryStore, RemoveOwnedFiles) {
    TempDir dir{"pemu-recovery"};
    // Only completed-run.json: file and folder go.
    const SessionRecoveryStore one(dir.path() / "one");
    fs::create_directory(one.folder());
    write_file(one.folder() / "completed-run.json", "{}");
    ASSERT_TRUE(one.remove_owned_files());
    EXPECT_FALSE(fs::exists(one.folder()));

    // An unrelated file keeps the folder.
    const SessionRecoveryStore two(dir.path() / "two");
    // Creates the folder as well, which the raw write_file calls after it rely on.
    ASSERT_TRUE(two.write_capsule(minimal_capsule()));
    write_file(two.folder() / "last-activity.json", "{}");
    write_file(two.folder() / "notes.txt", "mine");
    ASSERT_TRUE(two.remove_owned_files());
    ASSERT_TRUE(fs::exists(two.folder()));
    // Counts the remaining entries: of the three files only notes.txt is left, so the capsule and
    // the activity report were both removed.
    EXPECT_EQ(std::distance(fs::directory_iterator(two.folder()), fs::directory_iterator()), 1);
    EXPECT_EQ(file_bytes(two.folder() / "notes.txt"), "mine");

    // A missing folder is fine.
    EXPECT_TRUE(SessionRecoveryStore(dir.path() / "none").remove_owned_files());

    // A file that cannot be removed stops the removal at once.
    const SessionRecoveryStore three(dir.path() / "three");
    // A non-empty folder stands in for a file that cannot be deleted. Since completed-run.json
    // survives, the capsule is tried before it and the failure ends the call.
    fs::create_directories(three.folder() / "recovery.json" / "x");
    write_file(three.folder() / "completed-run.json", "{}");
    auto removed = three.remove_owned_files();
    ASSERT_FALSE(removed);
    EXPECT_TRUE(fs::exists(three.folder() / "completed-run.json"));
}

// Only the capsule goes: the hook report and the completed run stay for
// what still needs them.
TEST(RecoveryStore, RemoveRecoveryDeletesTheCapsuleAlone) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path() / "s_1");
    pemu::proto::RecoveryFile file;
    file.capsule = minimal_capsule();
    // One argument, no environment and a size of 80 by 24: the launch lives in the capsule's file
    // and therefore goes with it.
    file.pending_launch = pemu::proto::PendingLaunch{{"/bin/bash"}, {}, "/", 80, 24};
    ASSERT_TRUE(store.write_recovery(file));
    write_file(store.folder() / "last-activity.json", "{}");
    write_file(store.folder() / "completed-run.json", "{}");
    ASSERT_TRUE(store.remove_recovery());
    EXPECT_FALSE(fs::exists(store.folder() / "recovery.json"));
    // After the removal a read looks just like one from before the first write: success with
    // nothing inside.
    auto read = store.read_recovery();
    ASSERT_TRUE(read);
    EXPECT_FALSE(*read);
    EXPECT_EQ(file_bytes(store.folder() / "last-activity.json"), "{}");
    EXPECT_EQ(file_bytes(store.folder() / "completed-run.json"), "{}");
    // Nothing left to remove, or no folder at all, is fine.
    EXPECT_TRUE(store.remove_recovery());
    EXPECT_TRUE(SessionRecoveryStore(dir.path() / "none").remove_recovery());
}

TEST(RecoveryStore, CompletedRunIsStoredAndLoadedWhole) {
    TempDir dir{"pemu-recovery"};
    const SessionRecoveryStore store(dir.path() / "s_1");
    auto none = store.read_completed_run();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);

    // The offset is the largest unsigned 64-bit value and the creation time has a fraction, so a
    // detour through a signed integer or a whole number would change the key.
    const std::string text =
        R"({"sessionId":"s_1","recordCreatedAt":1700000000000.5,"child":{"pid":812,"birth":)"
        R"({"platform":"linux","bootId":"0f6c1b2e-8d3a-4c55-9a71-2b3c4d5e6f70","startTicks":5,)"
        R"("clockTicksPerSecond":100}},"epochOffset":18446744073709551615})";
    // The key is parsed from text by the record reader, and its error carries a display text of
    // its own.
    auto key = pemu::record::read_bytes<pemu::proto::CompletedRunKey>(text);
    ASSERT_TRUE(key) << key.error().display();
    // Written with the general JSON writer under the store's file name constant, so the test also
    // ties that constant to what read_completed_run opens. The writer creates the folder, which
    // does not exist until now.
    ASSERT_TRUE(pemu::proto::write_json_atomic(store.folder(),
                                               SessionRecoveryStore::completed_run_file, *key));
    auto back = store.read_completed_run();
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, *key);

    // Unlike the other two files, the key refuses members it does not know.
    std::string extra = text;
    // Inserting at size() - 1 puts the new member just before the closing brace, so the text stays
    // valid JSON and only the unknown name can be the reason for the refusal.
    extra.insert(extra.size() - 1, R"(,"note":1)");
    write_file(store.folder() / "completed-run.json", extra);
    auto refused = store.read_completed_run();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, IoErrorKind::invalid_data);
    EXPECT_NE(refused.error().message.find("unknown field `note`"), std::string::npos)
        << refused.error().message;
}

// Three answers are possible. Without either list, or if the payload is no object, nothing is
// known and the result is empty. A list counts as pending if it is present but not an array, null
// included. Among background tasks only an object whose status is exactly "running" counts, so
// "Running", a bare string or a state member do not. For session crons any element is enough: that
// is why a task with status "done" beside [{}] still gives true.
TEST(ClaudePendingWork, TruthTable) {
    const std::pair<const char*, std::optional<bool>> cases[] = {
        {R"({})", std::nullopt},
        {R"([{"background_tasks":[1]}])", std::nullopt},
        {R"("text")", std::nullopt},
        {R"({"background_tasks":[]})", false},
        {R"({"background_tasks":[{"status":"done"}],"session_crons":[{}]})", true},
        {R"({"background_tasks":[{"status":"running"}]})", true},
        {R"({"background_tasks":[5,"running",{"status":"Running"},{"state":"running"}]})", false},
        {R"({"background_tasks":[5,{"status":"running"}]})", true},
        {R"({"background_tasks":3})", true},
        {R"({"background_tasks":null,"session_crons":[]})", true},
        {R"({"background_tasks":[],"session_crons":[]})", false},
        {R"({"background_tasks":[],"session_crons":{}})", true},
        {R"({"session_crons":[]})", false},
        {R"({"session_crons":[1]})", true},
        {R"({"session_crons":null})", true},
        {R"({"session_crons":0})", true},
    };
    for (const auto& [text, expected] : cases) {
        auto payload = pemu::json::parse(text);
        ASSERT_TRUE(payload) << text;
        // Compares optionals, so an empty result and false are told apart.
        EXPECT_EQ(claude_pending_work(*payload), expected) << text;
    }
}

}  // namespace
