// The session record's companion records, the agent-workspace fold and the
// activity log file.

#include "pemu/proto/session/companions.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "pemu/proto/terminal/terminal_progress.hpp"
#include "pemu/test/temp_dir.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace companions_test {
namespace {

using table::row;

// Checks the session's companion records in three ways. Tables of JSON texts go through the record
// reader and writer, and each row expects either the rewritten text or an error, with a second,
// position-free wording where the error names a line and column. A direct test folds folders and
// edits into an AgentWorkspace and follows its order and size. The ActivityLogFile tests append
// entries to a file in a temporary folder, or plant raw text there, and then load it to see which
// lines survive.
TEST(CompanionRecords, HibernationAndCommandRunFromEachSource) {
    // treeStartTimes is a flat array of pid and start time pairs, written in ascending pid order.
    // In [1,2,1,3,-2147483648,4] key 1 first gets 2 and then 3, and the negative key sorts first,
    // giving [-2147483648,4,1,3]. An empty object counts as a present map and comes back as [],
    // while null means absent and the key is left out. A map key or pid of 2147483648 is one above
    // the 32-bit maximum and fails.
    const table::Case cases[] = {
        row<HibernationInfo>("no start times, empty pids still written",
                             R"({"treePids":[],"reason":"idle","since":1})",
                             R"({"since":1.0,"reason":"idle","treePids":[]})"),
        row<HibernationInfo>(
            "start times written in pid order",
            R"({"since":1.5,"reason":"manual","treePids":[42,7],"treeStartTimes":[42,1000,7,900]})",
            R"({"since":1.5,"reason":"manual","treePids":[42,7],"treeStartTimes":[7,900,42,1000]})"),
        row<HibernationInfo>(
            "null start times are absent",
            R"({"since":1,"reason":"memoryPressure","treePids":[1],"treeStartTimes":null})",
            R"({"since":1.0,"reason":"memoryPressure","treePids":[1]})"),
        row<HibernationInfo>(
            "empty object is a present empty map",
            R"({"since":1,"reason":"sleepy","treePids":[],"treeStartTimes":{}})",
            R"({"since":1.0,"reason":"unknown","treePids":[],"treeStartTimes":[]})"),
        row<HibernationInfo>(
            "later key replaces earlier",
            R"({"since":1,"reason":"idle","treePids":[],"treeStartTimes":[1,2,1,3,-2147483648,4]})",
            R"({"since":1.0,"reason":"idle","treePids":[],"treeStartTimes":[-2147483648,4,1,3]})"),
        row<HibernationInfo>(
            "odd map", R"({"since":1,"reason":"idle","treePids":[],"treeStartTimes":[1,2,3]})",
            "error: flat int-keyed map must have an even number of elements at line 1 column 66",
            "error: flat int-keyed map must have an even number of elements"),
        row<HibernationInfo>(
            "map key beyond 32 bits",
            R"({"since":1,"reason":"idle","treePids":[],"treeStartTimes":[2147483648,1]})",
            "error: int-keyed map key out of i32 range at line 1 column 73",
            "error: int-keyed map key out of i32 range"),
        row<HibernationInfo>(
            "fraction in the map",
            R"({"since":1,"reason":"idle","treePids":[],"treeStartTimes":[1.5,2]})",
            "error: data did not match any variant of untagged enum Repr at line 1 column 66",
            "error: data did not match any variant of untagged enum Repr"),
        row<HibernationInfo>(
            "string keys in the map",
            R"({"since":1,"reason":"idle","treePids":[],"treeStartTimes":{"1":2}})",
            "error: data did not match any variant of untagged enum Repr at line 1 column 66",
            "error: data did not match any variant of untagged enum Repr"),
        row<HibernationInfo>("missing pids", R"({"since":1,"reason":"idle"})",
                             "error: missing field `treePids` at line 1 column 27",
                             "error: missing field `treePids`"),
        row<HibernationInfo>(
            "pid beyond 32 bits", R"({"since":1,"reason":"idle","treePids":[2147483648]})",
            "error: invalid value: integer `2147483648`, expected i32 at line 1 column 49",
            "error: invalid value: integer `2147483648`, expected i32"),
        row<HibernationInfo>("positional without the map", R"([3,"manual",[5]])",
                             R"({"since":3.0,"reason":"manual","treePids":[5]})"),
        row<HibernationInfo>(
            "positional too short", R"([1,"idle"])",
            "error: invalid length 2, expected struct HibernationInfo with 4 elements at line 1 "
            "column 10",
            "error: invalid length 2, expected struct HibernationInfo with 4 elements"),

        row<CommandRun>("empty object", "{}", "{}"),
        row<CommandRun>("empty array", "[]", "{}"),
        row<CommandRun>("one element", "[true]", R"({"keepOpen":true})"),
        row<CommandRun>("both", R"({"ranMs":12,"keepOpen":true})",
                        R"({"keepOpen":true,"ranMs":12})"),
        row<CommandRun>("false and null left out", R"({"keepOpen":false,"ranMs":null})", "{}"),
        row<CommandRun>("negative time", R"({"ranMs":-1})",
                        "error: invalid value: integer `-1`, expected u64 at line 1 column 11",
                        "error: invalid value: integer `-1`, expected u64"),
        row<CommandRun>(
            "fractional time", R"({"ranMs":1.5})",
            "error: invalid type: floating point `1.5`, expected u64 at line 1 column 12",
            "error: invalid type: floating point `1.5`, expected u64"),
        row<CommandRun>("null flag", R"({"keepOpen":null})",
                        "error: invalid type: null, expected a boolean at line 1 column 16",
                        "error: invalid type: null, expected a boolean"),
    };
    // Columns count from 1 and depend on the kind of error. A missing field is reported at the
    // closing brace, column 27 for the 27-byte text without pids. A bad map is reported one byte
    // past its end: [1,2,3] ends at column 65 and the error says 66. Changing an input text
    // therefore means counting its column again.
    table::run(cases);
}

TEST(CompanionRecords, PortsPlacesAndWorkspacesFromEachSource) {
    // The port is a signed 64-bit number with no range check, so -1 and 70000 pass and only
    // 9223372036854775808, one above the maximum, is too large. In a workspace, null is accepted
    // for cwd but not for edits, and an empty edits list is left out when written. Each nested
    // place may be an object or a [path, time] array, and both forms can stand in the same list;
    // the writer turns them all into objects.
    const table::Case cases[] = {
        row<PortInfo>("unknown key skipped", R"({"pid":3,"processName":"node","port":3000})",
                      R"({"port":3000,"processName":"node"})"),
        row<PortInfo>("no port range", R"({"port":-1,"processName":""})",
                      R"({"port":-1,"processName":""})"),
        row<PortInfo>("above 16 bits", R"({"port":70000,"processName":"x"})",
                      R"({"port":70000,"processName":"x"})"),
        row<PortInfo>(
            "fractional port", R"({"port":8080.5,"processName":"x"})",
            "error: invalid type: floating point `8080.5`, expected i64 at line 1 column 14",
            "error: invalid type: floating point `8080.5`, expected i64"),
        row<PortInfo>(
            "beyond signed 64 bits", R"({"port":9223372036854775808,"processName":"x"})",
            "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 27",
            "error: invalid value: integer `9223372036854775808`, expected i64"),
        row<PortInfo>("missing name", R"({"port":1})",
                      "error: missing field `processName` at line 1 column 10",
                      "error: missing field `processName`"),
        row<PortInfo>(
            "positional too short", "[3000]",
            "error: invalid length 1, expected struct PortInfo with 2 elements at line 1 column 6",
            "error: invalid length 1, expected struct PortInfo with 2 elements"),

        row<AgentPlace>("place", R"({"at":2,"path":"/a"})", R"({"path":"/a","at":2.0})"),
        row<AgentPlace>("missing time", R"({"path":"/a"})",
                        "error: missing field `at` at line 1 column 13",
                        "error: missing field `at`"),
        row<AgentPlace>("positional too short", R"(["/a"])",
                        "error: invalid length 1, expected struct AgentPlace with 2 elements at "
                        "line 1 column 6",
                        "error: invalid length 1, expected struct AgentPlace with 2 elements"),

        row<AgentWorkspace>("empty object", "{}", "{}"),
        row<AgentWorkspace>("empty array", "[]", "{}"),
        row<AgentWorkspace>("array of null", "[null]", "{}"),
        row<AgentWorkspace>("empty edits left out", R"({"edits":[],"cwd":null})", "{}"),
        row<AgentWorkspace>("null edits", R"({"edits":null})",
                            "error: invalid type: null, expected a sequence at line 1 column 13",
                            "error: invalid type: null, expected a sequence"),
        row<AgentWorkspace>(
            "forms mix", R"({"edits":[["f",3],{"at":2,"path":"g"}],"cwd":["/w",1]})",
            R"({"cwd":{"path":"/w","at":1.0},"edits":[{"path":"f","at":3.0},{"path":"g","at":2.0}]})"),
        row<AgentWorkspace>("nested place error", R"({"cwd":{"path":"/a"}})",
                            "error: missing field `at` at line 1 column 20",
                            "error: missing field `at`"),
        row<AgentWorkspace>("positional, one element too many", R"([null,[],1])",
                            "error: trailing characters at line 1 column 10",
                            "error: invalid length 3, expected fewer elements in array"),
    };
    // The workspace has two fields, so [null,[],1] has one element too many. The text form stops
    // at that element, column 10, and complains of trailing characters, while the position-free
    // form reports the full length of 3. An error inside a nested place is placed at the inner
    // closing brace, column 20 in the cwd row, not at the end of the record.
    table::run(cases);
}

TEST(CompanionRecords, ProgressCapabilitiesAndArtifactsFromEachSource) {
    // A progress state may be a string or a one-key object whose payload is null. Spelling is
    // case-sensitive, so "Paused" reads as unknown, but a state of another JSON type is an error.
    // The percent must fit 8 bits, so 256 fails. In SessionCapabilities only fork may be missing;
    // it then reads as false and is still written out.
    const table::Case cases[] = {
        row<TerminalProgress>("plain", R"({"percent":100,"state":"normal"})",
                              R"({"state":"normal","percent":100})"),
        row<TerminalProgress>("unit object", R"({"state":{"paused":null},"percent":40})",
                              R"({"state":"paused","percent":40})"),
        row<TerminalProgress>("unknown state", R"({"state":"Paused","percent":0})",
                              R"({"state":"unknown","percent":0})"),
        row<TerminalProgress>(
            "percent beyond 8 bits", R"({"state":"normal","percent":256})",
            "error: invalid value: integer `256`, expected u8 at line 1 column 31",
            "error: invalid value: integer `256`, expected u8"),
        row<TerminalProgress>("unit object with a map", R"({"state":{"paused":{}},"percent":1})",
                              "error: invalid type: map, expected unit at line 1 column 19",
                              "error: invalid type: map, expected unit"),
        row<TerminalProgress>("state a number", R"({"state":5,"percent":1})",
                              "error: expected value at line 1 column 10",
                              "error: invalid type: integer `5`, expected string or map"),

        row<SessionCapabilities>(
            "fork left out",
            R"({"resume":true,"sendText":true,"quickApprove":true,"reliableCompletion":true,"archive":false})",
            R"({"resume":true,"fork":false,"archive":false,"sendText":true,"quickApprove":true,"reliableCompletion":true})"),
        row<SessionCapabilities>(
            "missing archive",
            R"({"resume":true,"sendText":true,"quickApprove":true,"reliableCompletion":true})",
            "error: missing field `archive` at line 1 column 77", "error: missing field `archive`"),
        row<SessionCapabilities>("missing resume first", R"({"fork":true})",
                                 "error: missing field `resume` at line 1 column 13",
                                 "error: missing field `resume`"),
        row<SessionCapabilities>(
            "positional, one element", "[true]",
            "error: invalid length 2, expected struct SessionCapabilities with 6 elements at line "
            "1 column 6",
            "error: invalid length 2, expected struct SessionCapabilities with 6 elements"),
        row<SessionCapabilities>(
            "positional, six elements", "[true,false,true,false,true,false]",
            R"({"resume":true,"fork":false,"archive":true,"sendText":false,"quickApprove":true,"reliableCompletion":false})"),

        row<SessionArtifact>("known kind",
                             R"({"firstSeenAt":3,"url":"https://x/pr/1","kind":"pullRequest"})",
                             R"({"kind":"pullRequest","url":"https://x/pr/1","firstSeenAt":3.0})"),
        row<SessionArtifact>("unknown kind", R"({"kind":"issue","url":"u","firstSeenAt":0.25})",
                             R"({"kind":"unknown","url":"u","firstSeenAt":0.25})"),
        row<SessionArtifact>(
            "kind a number", R"({"kind":3,"url":"u","firstSeenAt":1})",
            "error: invalid type: integer `3`, expected a string at line 1 column 9",
            "error: invalid type: integer `3`, expected a string"),
        row<SessionArtifact>("missing url and time names url", R"({"kind":"link"})",
                             "error: missing field `url` at line 1 column 15",
                             "error: missing field `url`"),
        row<SessionArtifact>("null time", R"({"kind":"link","firstSeenAt":null,"url":"u"})",
                             "error: invalid type: null, expected f64 at line 1 column 33",
                             "error: invalid type: null, expected f64"),
    };
    // The array [true] is reported as length 2 although it holds one element. Element 0 fills
    // resume, fork at index 1 takes its default, and archive at index 2 is the first required
    // field without a value, so the error carries that index. When several required keys are
    // missing, the first in field order is named: an artifact with only a kind complains about
    // url, not firstSeenAt.
    table::run(cases);
}

// This text is already in the form the writer produces: keys in field order, a time with its
// fraction, and no host key. That lets it serve as both the input and the expected output of a
// row, and as an undamaged line in the log file test below.
constexpr std::string_view kEntry =
    R"({"id":"a_0123456789abcdef","sessionID":"s_1","kind":"started","at":1000.5,"title":"Fix login","agentId":"claude-code","projectID":"p_1","cwd":"/src/app"})";

TEST(CompanionRecords, ActivityEntryFromEachSource) {
    // The key spellings are uneven and must stay so: sessionID and projectID end in a capital D,
    // agentId does not. An agentID key is skipped as unknown, so the record fails for want of
    // agentId. An unrecognized kind such as paused reads as unknown, but a number there is an
    // error. Host is last and optional, so eight positional elements are enough and seven are not.
    const table::Case cases[] = {
        row<ActivityEntry>("no host", kEntry, kEntry),
        row<ActivityEntry>(
            "host null",
            R"({"host":null,"cwd":"/c","projectID":"p","agentId":"codex","title":"","at":1,"kind":"paused","sessionID":"s","id":"a_1"})",
            R"({"id":"a_1","sessionID":"s","kind":"unknown","at":1.0,"title":"","agentId":"codex","projectID":"p","cwd":"/c"})"),
        row<ActivityEntry>(
            "host",
            R"({"id":"a","sessionID":"s","kind":"exited","at":1,"title":"t","agentId":"g","projectID":"p","cwd":"/","host":"box","pid":4})",
            R"({"id":"a","sessionID":"s","kind":"exited","at":1.0,"title":"t","agentId":"g","projectID":"p","cwd":"/","host":"box"})"),
        row<ActivityEntry>(
            "agentId in another letter case",
            R"({"id":"a","sessionID":"s","kind":"exited","at":1,"title":"t","agentID":"g","projectID":"p","cwd":"/"})",
            "error: missing field `agentId` at line 1 column 101",
            "error: missing field `agentId`"),
        row<ActivityEntry>(
            "kind a number", R"({"id":"a","sessionID":"s","kind":2})",
            "error: invalid type: integer `2`, expected a string at line 1 column 34",
            "error: invalid type: integer `2`, expected a string"),
        row<ActivityEntry>(
            "positional, eight elements", R"(["a","s","needsInput",2,"t","g","p","/"])",
            R"({"id":"a","sessionID":"s","kind":"needsInput","at":2.0,"title":"t","agentId":"g","projectID":"p","cwd":"/"})"),
        row<ActivityEntry>(
            "positional, seven elements", R"(["a","s","finished",2,"t","g","p"])",
            "error: invalid length 7, expected struct ActivityEntry with 9 elements at line 1 "
            "column 34",
            "error: invalid length 7, expected struct ActivityEntry with 9 elements"),
    };
    // A bad value ends the read at once. The row with a numeric kind also lacks the time, title
    // and other required keys, yet the error is about the 2 at column 34, because missing fields
    // are looked for only after the closing brace.
    table::run(cases);
}

TEST(CompanionRecords, WorktreeInfoIsWrittenAsASortedValue) {
    // Designated initializers must follow the order in which the fields are declared, which puts
    // path first. The value writer sorts its keys by name instead, so path comes last in the
    // expected text.
    WorktreeInfo tree{.path = "/r/wt",
                      .branch = "main",
                      .is_bare = false,
                      .is_detached = true,
                      .is_prunable = false};
    EXPECT_EQ(
        json::to_text(record::write_value(tree)),
        R"({"branch":"main","isBare":false,"isDetached":true,"isPrunable":false,"path":"/r/wt"})");
    // An absent branch leaves its key out altogether; it is not written as null.
    tree.branch.reset();
    EXPECT_EQ(json::to_text(record::write_value(tree)),
              R"({"isBare":false,"isDetached":true,"isPrunable":false,"path":"/r/wt"})");
}

TEST(CompanionRecords, WorkspaceFoldKeepsTheTwelveNewestDistinctEdits) {
    AgentWorkspace ws;
    // The first folder fills the empty cwd. Folding the same path again must not move its time, so
    // the time tells when the agent entered the folder, not when it was last seen there.
    ws.fold_cwd("/a", DateMillis{1});
    ws.fold_cwd("/a", DateMillis{2});
    ASSERT_TRUE(ws.cwd.has_value());
    EXPECT_EQ(ws.cwd->at, DateMillis{1}) << "same folder keeps its time";
    // A different path replaces both the folder and its time.
    ws.fold_cwd("/b", DateMillis{3});
    EXPECT_EQ(ws.cwd->path, "/b");
    EXPECT_EQ(ws.cwd->at, DateMillis{3});

    // Twelve distinct paths, f0 at time 10 up to f11 at time 21, fill the list exactly to its
    // limit. The newest stands at the front and the oldest at the back.
    for (int i = 0; i < 12; ++i) ws.fold_edit("f" + std::to_string(i), DateMillis{10.0 + i});
    ASSERT_EQ(ws.edits.size(), 12u);
    // The thirteenth path goes to the front and pushes out f0, which leaves f1 as the oldest.
    ws.fold_edit("f12", DateMillis{30});
    ASSERT_EQ(ws.edits.size(), 12u);
    EXPECT_EQ(ws.edits.front().path, "f12");
    EXPECT_EQ(ws.edits.back().path, "f1") << "the oldest edit falls off";

    // Time 40 is ignored because f12 is already at the front. As with the folder, a repeat of the
    // current entry keeps its first time, 30.
    ws.fold_edit("f12", DateMillis{40});
    EXPECT_EQ(ws.edits.front().at, DateMillis{30}) << "the newest edit again changes nothing";

    // f5 now sits in the middle of a full list. Its old entry has to go before the limit is
    // applied; otherwise the list would briefly hold thirteen entries and lose f1, although only
    // twelve distinct paths exist.
    ws.fold_edit("f5", DateMillis{50});
    EXPECT_EQ(ws.edits.size(), 12u);
    EXPECT_EQ(ws.edits.front().path, "f5");
    EXPECT_EQ(std::count_if(ws.edits.begin(), ws.edits.end(),
                            [](const AgentPlace& p) { return p.path == "f5"; }),
              1);
    EXPECT_EQ(ws.edits.back().path, "f1") << "moving an edit up drops nothing";
}

// GoogleTest builds a new fixture object for each test, so every test starts with its own folder
// and no log file in it.
class ActivityLogFile : public ::testing::Test {
  protected:
    // Writes the bytes as given, without going through append_activity_entry, so a test can plant
    // lines that the normal writer would not produce.
    void write_raw(std::string_view text) { pemu::test::write_file(file_, text); }

    // This must be declared before file_, because members are initialized in declaration order and
    // file_ is built from this folder's path.
    pemu::test::TempDir dir_{"pemu-activity"};
    // Only the path is made here. The file does not exist until a test writes it, which the
    // missing-file test depends on.
    std::filesystem::path file_ = dir_.path() / "activity-log.jsonl";
};

// Builds an entry that differs between calls only in its two ids. The title holds a line feed and
// quotes on purpose: the log keeps one entry per line, so a line feed written unescaped would
// split the entry in two and neither half could be read.
ActivityEntry entry(std::string id, std::string session) {
    return ActivityEntry{.id = std::move(id),
                         .session_id = SessionId{std::move(session)},
                         .kind = ActivityKind::finished,
                         .at = DateMillis{5},
                         .title = "t\n\"quoted\"",
                         .agent_id = "codex",
                         .project_id = ProjectId{"p"},
                         .cwd = "/w",
                         .host = std::nullopt};
}

TEST_F(ActivityLogFile, AppendedEntriesReadBackInOrderFromAPrivateFile) {
    ASSERT_TRUE(append_activity_entry(file_, entry("a_1", "s_1")).has_value());
    ASSERT_TRUE(append_activity_entry(file_, entry("a_2", "s_2")).has_value());
    // The struct keyword is needed because the function stat hides the type of the same name.
    struct stat st {};
    ASSERT_EQ(::stat(file_.c_str(), &st), 0);
    // The mask strips the file type bits from the mode. What remains must be read and write for
    // the owner and nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Binary mode keeps the bytes as they are, so the comparison below covers the line endings
    // too.
    std::ifstream in(file_, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    // The file holds just the two lines, with no header and no extra line feed between them. Each
    // line brings its own line feed, so appending to a complete file adds no separator.
    EXPECT_EQ(all.str(),
              activity_log_line(entry("a_1", "s_1")) + activity_log_line(entry("a_2", "s_2")));
    EXPECT_EQ(activity_log_line(entry("a_1", "s_1")).back(), '\n');

    // Comparing whole entries shows that the title's line feed and quotes come back unchanged, and
    // that entries are returned in the order they were appended.
    auto loaded = load_activity_log(file_);
    ASSERT_TRUE(loaded.has_value());
    ASSERT_EQ(loaded->size(), 2u);
    EXPECT_EQ((*loaded)[0], entry("a_1", "s_1"));
    EXPECT_EQ((*loaded)[1], entry("a_2", "s_2"));
}

TEST_F(ActivityLogFile, MissingFileIsAnEmptyLogAndAFolderIsAnError) {
    auto loaded = load_activity_log(file_);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_TRUE(loaded->empty());
    // A folder at the log's path exists but cannot be read as a file. This keeps the two outcomes
    // apart: a log that was never written is empty, and a log that cannot be read is an error.
    std::filesystem::create_directory(file_);
    EXPECT_FALSE(load_activity_log(file_).has_value());
}

TEST_F(ActivityLogFile, DamagedLinesAreDroppedAndTheOthersKept) {
    const std::string good = std::string(kEntry);
    std::string content;
    content += good + "\n";  // kept
    content += "\n";         // empty: skipped
    content += R"({"id":"a_2","sessionID":"s_2","kind":"exited")"
               "\n";                // cut
    content += "   \n";             // blanks: dropped
    content += good + ",\n";        // trailing comma: dropped
    // The first entry would read well by itself, but a line has to hold exactly one value, so the
    // whole line goes and neither copy counts.
    content += good + good + "\n";  // two entries: dropped
    // This line is complete JSON, but the numeric kind makes the record read fail, so it is
    // dropped just like a broken one.
    content +=
        R"({"id":"a_3","sessionID":"s_3","kind":2,"at":1,"title":"","agentId":"x","projectID":"p","cwd":"/"})"
        "\n";
    // The positional form is accepted in the log as well. The carriage return left before the line
    // feed is whitespace in JSON and does no harm.
    content += R"(["a_4","s_4","started",1,"t","g","p","/"])"
               "\r\n";  // carriage return: kept
    content +=
        R"({"id":"a_5","sessionID":"s_5","kind":"finished","at":2,"title":"","agentId":"x","projectID":"p","cwd":"/"})";
    write_raw(content);

    auto loaded = load_activity_log(file_);
    ASSERT_TRUE(loaded.has_value());
    // Nine lines go in and three come out: the first, the positional one and the last. The bad
    // lines neither fail the load nor change the order of the others.
    ASSERT_EQ(loaded->size(), 3u);
    EXPECT_EQ((*loaded)[0].id, "a_0123456789abcdef");
    EXPECT_EQ((*loaded)[1].id, "a_4");
    EXPECT_EQ((*loaded)[2].id, "a_5") << "a last line without a line feed is read";
}

TEST_F(ActivityLogFile, AnEntryAppendedAfterACutLineStandsOnItsOwnLine) {
    // A crash in the middle of an earlier write leaves a partial line behind.
    write_raw(R"({"id":"a_1","sessionID":"s)");
    // The file does not end in a line feed, so the append has to start a new line first. Without
    // that, the entry would be joined to the cut text and both would be lost as one unreadable
    // line.
    ASSERT_TRUE(append_activity_entry(file_, entry("a_2", "s_2")).has_value());
    auto loaded = load_activity_log(file_);
    ASSERT_TRUE(loaded.has_value());
    // Only the new entry is returned; the partial line is dropped without failing the load.
    ASSERT_EQ(loaded->size(), 1u);
    EXPECT_EQ((*loaded)[0].id, "a_2");
}

}  // namespace
}  // namespace companions_test
}  // namespace pemu::proto
