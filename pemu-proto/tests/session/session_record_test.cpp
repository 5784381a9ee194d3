// The session record: its 42 keys, the three writers, both readers, the
// positional form, the list reader and the referenced session ids; with the
// schedule-run, persistence and completed-run records it carries or keys.

#include "pemu/proto/session/session_record.hpp"
#include "pemu/test/paths.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>

#include "record_table.hpp"

namespace pemu::proto {
namespace session_record_test {
namespace {

using table::row;

// Stops right after the titleSource colon, so a row can paste in its own number as the next string
// literal. The compiler joins the pieces: SR_HEAD "0" SR_TAIL "}" is one complete object.
#define SR_HEAD \
    R"({"id":"s_1","kind":"codex","cwd":"/w","projectID":"p","title":"t","titleSource":)"
// Leaves the closing brace off so that a row can append further members before adding it.
#define SR_TAIL \
    R"(,"status":{"idle":{}},"resumability":"live","createdAt":1,"updatedAt":2,"pinned":false)"
// The written counterpart of SR_HEAD. The short input form "codex" comes back as an object with
// one empty member, so input and output texts differ even when nothing is lost.
#define SR_OUT_HEAD \
    R"({"id":"s_1","kind":{"codex":{}},"cwd":"/w","projectID":"p","title":"t","titleSource":)"
// Times are floating point, so an input of 1 is written as 1.0.
#define SR_OUT_TAIL \
    R"(,"status":{"idle":{}},"resumability":"live","createdAt":1.0,"updatedAt":2.0,"pinned":false)"

// Elements 0 to 33: the shortest array the positional form accepts.
#define SR_POSITIONAL_34                                                                    \
    R"([null,null,"s_1","codex","/w","p",null,null,"t",0,null,null,null,{"idle":{}},null,)" \
    R"(null,"live",null,null,1,2,null,null,false,null,null,null,null,null,null,null,null,null,null)"

// A file that cannot be opened gives an empty string and no error, so the caller has to check for
// that. Binary mode keeps the bytes unchanged for an exact comparison.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// Where a row gives two outcomes, the first error text carries a line and column and the second
// does not. The outcomes can also differ in kind: a repeated title or worktreePath is an error in
// the first, even after a null, while in the second the last value wins.
TEST(SessionRecordRecords, KeysAndValuesFromEachSource) {
    // Columns count from the start of the joined text. SR_HEAD is 80 characters long, so the three
    // characters of 3.0 end at column 83 and the 19 digits of the oversized integer at column 99.
    // Integers that fit i64 but name no title source, such as 8, 255 or -5, are accepted and
    // written as -1; the original number is not kept. Adding or renaming a key in the macros
    // shifts the expected columns.
    const table::Case cases[] = {
        row<SessionRecord>("eleven required keys", SR_HEAD "0" SR_TAIL "}",
                           SR_OUT_HEAD "0" SR_OUT_TAIL "}"),
        row<SessionRecord>("title source kept", SR_HEAD "7" SR_TAIL "}",
                           SR_OUT_HEAD "7" SR_OUT_TAIL "}"),
        row<SessionRecord>("title source 8", SR_HEAD "8" SR_TAIL "}",
                           SR_OUT_HEAD "-1" SR_OUT_TAIL "}"),
        row<SessionRecord>("title source 255", SR_HEAD "255" SR_TAIL "}",
                           SR_OUT_HEAD "-1" SR_OUT_TAIL "}"),
        row<SessionRecord>("title source -1", SR_HEAD "-1" SR_TAIL "}",
                           SR_OUT_HEAD "-1" SR_OUT_TAIL "}"),
        row<SessionRecord>("title source -5", SR_HEAD "-5" SR_TAIL "}",
                           SR_OUT_HEAD "-1" SR_OUT_TAIL "}"),
        row<SessionRecord>(
            "title source 3.0", SR_HEAD "3.0" SR_TAIL "}",
            "error: invalid type: floating point `3.0`, expected i64 at line 1 column 83",
            "error: invalid type: floating point `3.0`, expected i64"),
        row<SessionRecord>(
            "title source beyond i64", SR_HEAD "9223372036854775808" SR_TAIL "}",
            "error: invalid value: integer `9223372036854775808`, expected i64 at line 1 column 99",
            "error: invalid value: integer `9223372036854775808`, expected i64"),
        row<SessionRecord>(
            "times as read, no clamping",
            R"({"lastSeenAt":-5,"archivedAt":0.5,"lastTurnCompletedAt":null,"createdAt":12,"updatedAt":-5,"id":"s_1","kind":{"claudeCode":{}},"cwd":"/w","projectID":"p","title":"","titleSource":1,"status":{"working":{}},"resumability":"x","pinned":true})",
            R"({"id":"s_1","kind":{"claudeCode":{}},"cwd":"/w","projectID":"p","title":"","titleSource":1,"status":{"working":{}},"resumability":"unknown","createdAt":12.0,"updatedAt":-5.0,"lastSeenAt":-5.0,"pinned":true,"archivedAt":0.5})"),
        row<SessionRecord>("null required time", R"({"createdAt":null})",
                           "error: invalid type: null, expected f64 at line 1 column 17",
                           "error: invalid type: null, expected f64"),
        row<SessionRecord>(
            "null then a second worktreePath",
            SR_HEAD "0" SR_TAIL R"(,"worktreePath":null,"worktreePath":"x"})",
            "error: duplicate field `worktreePath` at line 1 column 202",
            R"({"id":"s_1","kind":{"codex":{}},"cwd":"/w","projectID":"p","worktreePath":"x","title":"t","titleSource":0)" SR_OUT_TAIL
            "}"),
        row<SessionRecord>(
            "repeated title", SR_HEAD "0" SR_TAIL R"(,"title":"u"})",
            "error: duplicate field `title` at line 1 column 175",
            R"({"id":"s_1","kind":{"codex":{}},"cwd":"/w","projectID":"p","title":"u","titleSource":0)" SR_OUT_TAIL
            "}"),
        row<SessionRecord>(
            "identifier in upper case",
            R"({"ID":"s_1","kind":"codex","cwd":"/w","projectID":"p","title":"t","titleSource":0)" SR_TAIL
            "}",
            "error: missing field `id` at line 1 column 168", "error: missing field `id`"),
        row<SessionRecord>("deep unknown member skipped",
                           SR_HEAD "0" SR_TAIL R"(,"zzz":[[[[{"a":[1,{"b":null}]}]]]]})",
                           SR_OUT_HEAD "0" SR_OUT_TAIL "}"),
        row<SessionRecord>("present zero and empty list",
                           SR_HEAD "0" SR_TAIL
                                   R"(,"memoryBytes":0,"artifacts":[],"listeningPorts":null})",
                           SR_OUT_HEAD "0" SR_OUT_TAIL R"(,"memoryBytes":0,"artifacts":[]})"),
        row<SessionRecord>("negative memory", SR_HEAD "0" SR_TAIL R"(,"memoryBytes":-1})",
                           "error: invalid value: integer `-1`, expected u64 at line 1 column 184",
                           "error: invalid value: integer `-1`, expected u64"),
        row<SessionRecord>("persistence as a unit object",
                           SR_HEAD "0" SR_TAIL R"(,"remotePersistence":{"non-persistent":null}})",
                           SR_OUT_HEAD "0" SR_OUT_TAIL R"(,"remotePersistence":"non-persistent"})"),
        row<SessionRecord>("unknown persistence",
                           SR_HEAD "0" SR_TAIL R"(,"remotePersistence":"other"})",
                           "error: unknown variant `other`, expected one of `native-detach`, "
                           "`user-supervisor`, `non-persistent` at line 1 column 195",
                           "error: unknown variant `other`, expected one of `native-detach`, "
                           "`user-supervisor`, `non-persistent`"),
        row<SessionRecord>("persistence a number", SR_HEAD "0" SR_TAIL R"(,"remotePersistence":5})",
                           "error: expected value at line 1 column 189",
                           "error: invalid type: integer `5`, expected string or map"),
        row<SessionRecord>("empty object", "{}", "error: missing field `id` at line 1 column 2",
                           "error: missing field `id`"),
        row<SessionRecord>(
            "every key but pinned",
            R"({"id":"s_1","kind":"codex","cwd":"/w","projectID":"p","title":"t","titleSource":0,"status":{"idle":{}},"resumability":"live","createdAt":1,"updatedAt":2})",
            "error: missing field `pinned` at line 1 column 153", "error: missing field `pinned`"),
        row<SessionRecord>(
            "a string", R"("x")",
            "error: invalid type: string \"x\", expected struct SessionRecord at line 1 column 3",
            "error: invalid type: string \"x\", expected struct SessionRecord"),

        row<SessionRecord>("positional, 34 elements", SR_POSITIONAL_34 "]",
                           SR_OUT_HEAD "0" SR_OUT_TAIL "}"),
        row<SessionRecord>(
            "positional, 42 elements",
            SR_POSITIONAL_34 R"(,"fg",null,null,null,null,null,null,{"keepOpen":true}])",
            SR_OUT_HEAD "0" SR_OUT_TAIL
                        R"(,"foregroundProgram":"fg","commandRun":{"keepOpen":true}})"),
        row<SessionRecord>(
            "positional, empty", "[]",
            "error: invalid length 2, expected struct SessionRecord with 43 elements at line 1 "
            "column 2",
            "error: invalid length 2, expected struct SessionRecord with 43 elements"),
        row<SessionRecord>(
            "positional, 10 elements", R"([null,null,"s_1","codex","/w","p",null,null,"t",0])",
            "error: invalid length 11, expected struct SessionRecord with 43 elements at line 1 "
            "column 50",
            "error: invalid length 11, expected struct SessionRecord with 43 elements"),
        row<SessionRecord>(
            "positional, 33 elements",
            R"([null,null,"s_1","codex","/w","p",null,null,"t",0,null,null,null,{"idle":{}},null,null,"live",null,null,1,2,null,null,false,null,null,null,null,null,null,null,null,null])",
            "error: invalid length 33, expected struct SessionRecord with 43 elements at line 1 "
            "column 169",
            "error: invalid length 33, expected struct SessionRecord with 43 elements"),
        row<SessionRecord>("positional, 44 elements",
                           SR_POSITIONAL_34 ",null,null,null,null,null,null,null,null,null,null]",
                           "error: trailing characters at line 1 column 220",
                           "error: invalid length 44, expected fewer elements in array"),
        row<SessionRecord>(
            "positional, null id",
            R"([null,null,null,"codex","/w","p",null,null,"t",0,null,null,null,{"idle":{}},null,null,"live",null,null,1,2,null,null,false,null,null,null,null,null,null,null,null,null,null])",
            "error: invalid type: null, expected a string at line 1 column 15",
            "error: invalid type: null, expected a string"),
        row<SessionRecord>(
            "positional, null pinned",
            R"([null,null,"s_1","codex","/w","p",null,null,"t",0,null,null,null,{"idle":{}},null,null,"live",null,null,1,2,null,null,null,null,null,null,null,null,null,null,null,null,null])",
            "error: invalid type: null, expected a boolean at line 1 column 122",
            "error: invalid type: null, expected a boolean"),
    };
    // In the positional rows, the number in a too-short error is the index of the first missing
    // element that has no default, not the length of the array. An empty array reports 2 and ten
    // elements report 11, so elements 0, 1 and 10 may be left out. With 33 elements, index 33 is
    // missing and refused, while the elements from 34 on may be absent. In the 42-element row,
    // foregroundProgram sits at index 34 and commandRun at 41.
    table::run(cases);
}

// One stored file serves as input and as expected output, so it has to be in exactly the form the
// text writer produces: compact, in declaration order and without a final newline.
TEST(SessionRecordRecords, FullRecordThroughEveryWriter) {
    const std::string full = read_file(pemu::test::test_data_dir() + "/full_session_record.json");
    // Stops on a missing or unreadable file, which would otherwise show up as a puzzling parse
    // error.
    ASSERT_FALSE(full.empty());

    auto from_bytes = record::read_bytes<SessionRecord>(full);
    ASSERT_TRUE(from_bytes.has_value()) << from_bytes.error().display();
    // The second route goes through a parsed JSON value first. That value is also kept as the
    // reference for the sorted comparison in the loop.
    auto parsed = json::parse(full);
    ASSERT_TRUE(parsed.has_value());
    auto from_value = record::read_value<SessionRecord>(*parsed);
    ASSERT_TRUE(from_value.has_value()) << from_value.error().display();

    // Both readers must produce a record that writes identically, so the same checks run on each.
    // Taking addresses avoids copying, and both results outlive the loop.
    for (const SessionRecord* rec : {&*from_bytes, &*from_value}) {
        const std::string text = record::write_text(*rec);
        EXPECT_EQ(text, full) << "declaration order, byte for byte";
        EXPECT_TRUE(text.starts_with(R"({"attentionState":{)"));
        EXPECT_NE(text.find(R"(},"accountProfile":{)"), std::string::npos);
        EXPECT_TRUE(text.ends_with(R"("commandRun":{"keepOpen":true,"ranMs":1200}})"));
        // The counting writer has to agree with the text writer to the byte; a change to how one
        // formats a value must be made in the other too.
        EXPECT_EQ(record::write_count(*rec), text.size());

        // Goes from record to JSON value to text. Keys come out in alphabetical order here, so
        // accountProfile leads and worktreePath ends, whereas the text writer starts with
        // attentionState and ends with commandRun.
        const std::string sorted = json::to_text(record::write_value(*rec));
        EXPECT_EQ(sorted, json::to_text(*parsed)) << "the value writer sorts every object";
        EXPECT_TRUE(sorted.starts_with(R"({"accountProfile":{)"));
        EXPECT_TRUE(sorted.ends_with(R"("worktreePath":"/src/app-wt"})"));
    }

    // A copy owns everything it holds.
    SessionRecord copy = *from_bytes;
    // The stored file must hold at least one pull request whose first entry has at least one
    // check, because front() on an empty list is undefined.
    copy.pull_requests->front().checks->front().name = "changed";
    copy.kind.command = "other";
    // If the copy shared its nested lists or strings with the source, one of the two changed names
    // would appear in this text.
    EXPECT_EQ(record::write_text(*from_bytes), full);
}

// Four members are set by hand and the rest keep their initial values, so a changed default in
// SessionRecord shows up here.
TEST(SessionRecordRecords, MinimalRecordThroughEveryWriter) {
    SessionRecord rec;
    rec.id = SessionId{"s_1"};
    rec.kind = AgentKind("shell");
    rec.project_id = ProjectId{"p"};
    rec.status = SessionStatus::unknown();
    // These are the eleven required keys. They are written even when empty, zero or false, while
    // unset optional members leave no key behind; the result therefore has each key the readers
    // insist on.
    const std::string want =
        R"({"id":"s_1","kind":{"shell":{}},"cwd":"","projectID":"p","title":"","titleSource":0,"status":{"unknown":{}},)"
        R"("resumability":"unknown","createdAt":0.0,"updatedAt":0.0,"pinned":false})";
    EXPECT_EQ(record::write_text(rec), want);
    EXPECT_EQ(record::write_count(rec), want.size());
    // The same eleven members in alphabetical order, with createdAt first and updatedAt last.
    EXPECT_EQ(
        json::to_text(record::write_value(rec)),
        R"({"createdAt":0.0,"cwd":"","id":"s_1","kind":{"shell":{}},"pinned":false,"projectID":"p",)"
        R"("resumability":"unknown","status":{"unknown":{}},"title":"","titleSource":0,"updatedAt":0.0})");
}

// JSON has no form for NaN or infinity, so the value is lost on the way out and an optional time
// comes back unset. This works for optional times alone: the readers refuse null for the required
// createdAt.
TEST(SessionRecordRecords, NonFiniteTimesAreWrittenAsNullAndReadBackAbsent) {
    auto rec = record::read_bytes<SessionRecord>(SR_HEAD "0" SR_TAIL "}");
    ASSERT_TRUE(rec.has_value());
    // The optional does hold a value here, so its key is still written, with null after it. An
    // unset optional would drop the key.
    rec->last_seen_at = DateMillis{std::numeric_limits<double>::quiet_NaN()};
    rec->archived_at = DateMillis{std::numeric_limits<double>::infinity()};
    const std::string text = record::write_text(*rec);
    // The tail is spelled out because lastSeenAt falls between updatedAt and pinned, where
    // SR_OUT_TAIL has no gap.
    EXPECT_EQ(
        text, SR_OUT_HEAD
        "0"
        R"(,"status":{"idle":{}},"resumability":"live","createdAt":1.0,"updatedAt":2.0,"lastSeenAt":null,"pinned":false,"archivedAt":null})");
    // The count has to include the four characters of each null, not the length of some number
    // text.
    EXPECT_EQ(record::write_count(*rec), text.size());
    auto back = record::read_bytes<SessionRecord>(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->last_seen_at.has_value());
    EXPECT_FALSE(back->archived_at.has_value());
}

// Numbers from outside the known set map to unknown rather than failing, so a record with a title
// source this build does not know can still be read.
TEST(SessionRecordRecords, TitleSourceIntegers) {
    EXPECT_EQ(title_source_from_integer(0), TitleSource::initial);
    EXPECT_EQ(title_source_from_integer(7), TitleSource::kept);
    EXPECT_EQ(title_source_from_integer(3), TitleSource::named_for_user);
    // The element type is spelled out because the list mixes int and int64_t, which cannot be
    // deduced. 8 is the first number past kept. The smallest int64_t has zeros in its low 32 bits,
    // so narrowing it before the comparison would turn it into 0 and give initial.
    for (std::int64_t v : std::initializer_list<std::int64_t>{
             8, 255, -1, -5, std::numeric_limits<std::int64_t>::min()}) {
        EXPECT_EQ(title_source_from_integer(v), TitleSource::unknown) << v;
    }
}

TEST(SessionRecordRecords, ListOfRecordsFailsOnItsFirstBadElement) {
    // The first closing bracket ends the positional record and the second ends the list, so one
    // list mixes the object form and the array form.
    auto good = json::parse("[" SR_HEAD "0" SR_TAIL "}," SR_POSITIONAL_34 "]]");
    ASSERT_TRUE(good.has_value());
    auto list = read_session_records(*good);
    ASSERT_TRUE(list.has_value()) << list.error().display();
    // Must stop the test on a wrong size, because element 1 is read next.
    ASSERT_EQ(list->size(), 2u);
    // The positional element is written back as an object; the form it was read from is not
    // remembered.
    EXPECT_EQ(record::write_text((*list)[1]), SR_OUT_HEAD "0" SR_OUT_TAIL "}");

    // The second and third elements are both bad in different ways. The message about kind shows
    // that reading ended at the second, before the 5 was looked at, and that the good first record
    // is not returned.
    auto bad = json::parse("[" SR_HEAD "0" SR_TAIL "},{\"id\":\"s_2\"},5]");
    ASSERT_TRUE(bad.has_value());
    auto failed = read_session_records(*bad);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().display(), "missing field `kind`");

    // An empty object is valid JSON, so parsing succeeds and the refusal comes from the list
    // reader itself.
    auto not_list = json::parse("{}");
    ASSERT_TRUE(not_list.has_value());
    ASSERT_FALSE(read_session_records(*not_list).has_value());
    EXPECT_EQ(read_session_records(*not_list).error().display(),
              "invalid type: map, expected a sequence");
}

// Each source adds at least one id that no other source has, so leaving out any one of the five
// would shrink the result.
TEST(SessionRecordRecords, ReferencedSessionIdsGatherEverySource) {
    // s_2 is in this list and in the live one, yet must appear once in the result.
    const std::vector<SessionId> stored = {SessionId{"s_1"}, SessionId{"s_2"}};
    const std::vector<SessionId> live = {SessionId{"s_2"}, SessionId{"s_3"}};
    const std::vector<SessionId> pending = {SessionId{"s_4"}};
    // Its id is the one member set, which is enough for a closed record to count.
    SessionRecord closed;
    closed.id = SessionId{"s_5"};
    const std::vector<SessionRecord> recently_closed = {closed};
    std::vector<json::Value> raw;
    // Raw values are searched for a string id without being read as full records. The first gives
    // s_6 despite its numeric kind; a numeric id, an array and an object without an id add nothing
    // and cause no error.
    for (std::string_view text :
         {R"({"id":"s_6","kind":7})", R"({"id":7})", R"([1,2])", R"({"title":"x"})"}) {
        auto v = json::parse(text);
        ASSERT_TRUE(v.has_value());
        raw.push_back(std::move(*v));
    }
    // The first three lists have the same type, so the compiler cannot notice if they are swapped.
    // The result is a union, so this test would not notice either.
    const auto ids =
        referenced_session_ids(SessionIdSources{stored, live, pending, recently_closed, raw});
    EXPECT_EQ(ids, (std::set<std::string>{"s_1", "s_2", "s_3", "s_4", "s_5", "s_6"}));
    // Sources left at their defaults must count as empty.
    EXPECT_TRUE(referenced_session_ids(SessionIdSources{}).empty());
}

TEST(SessionRecordRecords, ScheduleRunAndCompletedRunFromEachSource) {
    // The two types treat unknown keys differently: ScheduledRunInfo skips "extra", while
    // CompletedRunKey refuses "x". A missing wakeMac or wokeMac means false, but an explicit null
    // for wakeMac is an error. In positional form the three required elements are enough, and both
    // flags then default to false. A bootId with upper-case letters is written back in lower case,
    // so two spellings of the same id give the same key text.
    const table::Case cases[] = {
        row<ScheduledRunInfo>(
            "required keys only", R"({"dueAt":1,"title":"t","scheduleId":"a","extra":1})",
            R"({"scheduleId":"a","title":"t","dueAt":1.0,"wakeMac":false,"wokeMac":false})"),
        row<ScheduledRunInfo>(
            "flags", R"({"scheduleId":"a","title":"t","dueAt":1.5,"wokeMac":true,"wakeMac":true})",
            R"({"scheduleId":"a","title":"t","dueAt":1.5,"wakeMac":true,"wokeMac":true})"),
        row<ScheduledRunInfo>("missing dueAt", R"({"scheduleId":"a","title":"t"})",
                              "error: missing field `dueAt` at line 1 column 30",
                              "error: missing field `dueAt`"),
        row<ScheduledRunInfo>("null flag",
                              R"({"scheduleId":"a","title":"t","dueAt":1,"wakeMac":null})",
                              "error: invalid type: null, expected a boolean at line 1 column 54",
                              "error: invalid type: null, expected a boolean"),
        row<ScheduledRunInfo>(
            "positional, three elements", R"(["a","t",2])",
            R"({"scheduleId":"a","title":"t","dueAt":2.0,"wakeMac":false,"wokeMac":false})"),
        row<ScheduledRunInfo>(
            "positional, two elements", R"(["a","t"])",
            "error: invalid length 2, expected struct ScheduledRunInfo with 5 elements at line 1 "
            "column 9",
            "error: invalid length 2, expected struct ScheduledRunInfo with 5 elements"),

        row<CompletedRunKey>(
            "whole key",
            R"({"epochOffset":3,"child":{"pid":5,"birth":{"platform":"linux","bootId":"01234567-89AB-cdef-0123-456789abcdef","startTicks":1,"clockTicksPerSecond":100}},"recordCreatedAt":1,"sessionId":"s"})",
            R"({"sessionId":"s","recordCreatedAt":1.0,"child":{"pid":5,"birth":{"platform":"linux","bootId":"01234567-89ab-cdef-0123-456789abcdef","startTicks":1,"clockTicksPerSecond":100}},"epochOffset":3})"),
        row<CompletedRunKey>("unknown key refused",
                             R"({"sessionId":"s","recordCreatedAt":1,"x":2})",
                             "error: unknown field `x`, expected one of `sessionId`, "
                             "`recordCreatedAt`, `child`, `epochOffset` at line 1 column 40",
                             "error: unknown field `x`, expected one of `sessionId`, "
                             "`recordCreatedAt`, `child`, `epochOffset`"),
    };
    // The unknown key is reported where its name ends, before its value is read: 37 characters
    // come before "x" with its quotes, which gives column 40.
    table::run(cases);
}

}  // namespace
}  // namespace session_record_test
}  // namespace pemu::proto

// Unity builds put later test files in the same translation unit.
#undef SR_HEAD
#undef SR_TAIL
#undef SR_OUT_HEAD
#undef SR_OUT_TAIL
#undef SR_POSITIONAL_34
