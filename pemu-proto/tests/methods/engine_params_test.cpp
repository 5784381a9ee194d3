// The engine-wide parameter records and the session list result, read from
// text, from a parsed value and from buffered content.

#include "pemu/proto/methods/engine_params.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/engine_results.hpp"
#include "pemu/test/paths.hpp"
#include "command_run.hpp"
#include "read_rows.hpp"

namespace pemu::proto {
namespace {

using rows::check;

// The token may be absent or null in an object, and neither is written back. The array form is
// stricter: all three places must be there, so [1,"b"] fails while [1,"b",null] is read.
TEST(EngineParams, Hello) {
    // The error kind depends on how the number is wrong. 4294967296 is 2^32, one past the largest
    // u32, and like -1 it is an invalid value; 1.0 is an invalid type, even though it is whole.
    check<HelloParams>({
        {R"({"proto":1,"build":"pemutal-mcp-0.1.0"})",
         R"(ok {"proto":1,"build":"pemutal-mcp-0.1.0"})"},
        {R"({"proto":1,"build":"b","token":null})", R"(ok {"proto":1,"build":"b"})"},
        {R"({"build":"b"})", "error: missing field `proto` at line 1 column 13"},
        {"{}", "error: missing field `proto` at line 1 column 2"},
        {R"({"proto":-1,"build":"b"})",
         "error: invalid value: integer `-1`, expected u32 at line 1 column 11"},
        {R"({"proto":4294967296,"build":"b"})",
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 19"},
        {R"({"proto":1.0,"build":"b"})",
         "error: invalid type: floating point `1.0`, expected u32 at line 1 column 12"},
        {R"([1,"b"])",
         "error: invalid length 2, expected struct HelloParams with 3 elements at line 1 column 7"},
        {R"([1,"b",null])", R"(ok {"proto":1,"build":"b"})"},
        {"null", "error: invalid type: null, expected struct HelloParams at line 1 column 4"},
    });
}

TEST(EngineParams, ClientActive) {
    // Nothing is converted to a boolean, neither 1 nor a string. The field has no default, so both
    // the empty object and the empty array are refused, unlike the probe flag of
    // ComputerStatusParams.
    check<ClientActiveParams>({
        {"{}", "error: missing field `active` at line 1 column 2"},
        {R"({"active":1})",
         "error: invalid type: integer `1`, expected a boolean at line 1 column 11"},
        {R"({"active":"yes"})",
         R"(error: invalid type: string "yes", expected a boolean at line 1 column 15)"},
        {R"({"active":null})", "error: invalid type: null, expected a boolean at line 1 column 14"},
        {"[true]", R"(ok {"active":true})"},
        {"[]",
         "error: invalid length 0, expected struct ClientActiveParams with 1 element at line 1 "
         "column 2"},
    });
}

// Null means the same as an absent key and is left out when written, but an empty list is kept as
// an empty list. Code that changes these fields must keep the two apart.
TEST(EngineParams, EventsSubscribe) {
    // Keys come out in declaration order, so sessions is written before kinds even when the input
    // has them the other way round. As an array the record needs three places, although each may
    // be null.
    check<EventsSubscribeParams>({
        {"{}", "ok {}"},
        {R"({"sinceSeq":null,"sessions":null,"kinds":null})", "ok {}"},
        {R"({"kinds":[],"sessions":[]})", R"(ok {"sessions":[],"kinds":[]})"},
        {R"({"sinceSeq":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 14"},
        {R"({"sessions":"s_1"})",
         R"(error: invalid type: string "s_1", expected a sequence at line 1 column 17)"},
        {R"({"sessions":["a",1]})",
         "error: invalid type: integer `1`, expected a string at line 1 column 18"},
        {"[null,null,null]", "ok {}"},
        {"[5,null]",
         "error: invalid length 2, expected struct EventsSubscribeParams with 3 elements at line 1 "
         "column 8"},
        {"[]",
         "error: invalid length 0, expected struct EventsSubscribeParams with 3 elements at line 1 "
         "column 2"},
    });
}

// The record checks types, not sense: a negative or zero timeout and an empty until list pass
// through unchanged, so whoever uses the values has to deal with them.
TEST(EngineParams, EventsWait) {
    // Any number written with a fraction or exponent counts as floating point. Thus 1e3 is refused
    // for an i64 although its value is whole, and the message shows it as 1000.0.
    check<EventsWaitParams>({
        {R"({"sessionID":"s_1","until":["idle"],"timeoutMs":-5})",
         R"(ok {"sessionID":"s_1","until":["idle"],"timeoutMs":-5})"},
        {R"({"sessionID":"s_1","until":[],"timeoutMs":0})",
         R"(ok {"sessionID":"s_1","until":[],"timeoutMs":0})"},
        {R"({"sessionID":"s_1","until":["idle"]})",
         "error: missing field `timeoutMs` at line 1 column 36"},
        {R"({"until":["idle"],"timeoutMs":5})",
         "error: missing field `sessionID` at line 1 column 32"},
        {R"({"sessionID":"s_1","until":"idle","timeoutMs":5})",
         R"(error: invalid type: string "idle", expected a sequence at line 1 column 33)"},
        {R"({"sessionID":"s","until":[],"timeoutMs":1.5})",
         "error: invalid type: floating point `1.5`, expected i64 at line 1 column 43"},
        {R"({"sessionID":"s","until":[],"timeoutMs":1e3})",
         "error: invalid type: floating point `1000.0`, expected i64 at line 1 column 43"},
        // Two bad keys: the text's first, the parsed value's first in key order.
        {R"({"until":5,"sessionID":7})",
         "error: invalid type: integer `5`, expected a sequence at line 1 column 10",
         "error: invalid type: integer `7`, expected a string",
         "error: invalid type: integer `5`, expected a sequence"},
    });
}

// The payload must be present but may be null, and that null is kept and written back. For event,
// null is the same as absence and the key disappears.
TEST(EngineParams, HookReport) {
    // The payload is kept as free JSON, and its object keys come back sorted: {"b":2,"a":1} is
    // written as {"a":1,"b":2}. The keys of the record itself follow the declaration, so kind
    // comes first whatever the input order.
    check<HookReportParams>({
        {R"({"kind":"claude-hook","payload":{}})", R"(ok {"kind":"claude-hook","payload":{}})"},
        {R"({"kind":"claude-hook","payload":null,"event":null})",
         R"(ok {"kind":"claude-hook","payload":null})"},
        {R"({"kind":"claude-hook"})", "error: missing field `payload` at line 1 column 22"},
        {"{}", "error: missing field `kind` at line 1 column 2"},
        {R"({"pemutalSessionID":"s","kind":"codex-notify","event":"E","payload":[1,{"b":2,"a":1}]})",
         R"(ok {"kind":"codex-notify","pemutalSessionID":"s","event":"E","payload":[1,{"a":1,"b":2}]})",
         "", ""},
        {R"(["k",null,null,null])", R"(ok {"kind":"k","payload":null})"},
        {R"(["k",null,null])",
         "error: invalid length 3, expected struct HookReportParams with 4 elements at line 1 "
         "column 15"},
    });
}

TEST(EngineParams, GovernorSettings) {
    // An f64 field takes an integer and writes it back with a fraction, 300 as 300.0. The u64
    // field does not work the other way and refuses 1.5. Neither field is optional, so null is a
    // type error for the threshold.
    check<GovernorSettingsParams>({
        {R"({"idleThresholdSeconds":300,"hardMemoryBytes":0})",
         R"(ok {"idleThresholdSeconds":300.0,"hardMemoryBytes":0})"},
        {R"({"idleThresholdSeconds":0.5,"hardMemoryBytes":1})",
         R"(ok {"idleThresholdSeconds":0.5,"hardMemoryBytes":1})"},
        {R"({"idleThresholdSeconds":"300","hardMemoryBytes":0})",
         R"(error: invalid type: string "300", expected f64 at line 1 column 29)"},
        {R"({"idleThresholdSeconds":null,"hardMemoryBytes":0})",
         "error: invalid type: null, expected f64 at line 1 column 28"},
        {R"({"idleThresholdSeconds":1,"hardMemoryBytes":-1})",
         "error: invalid value: integer `-1`, expected u64 at line 1 column 46"},
        {R"({"idleThresholdSeconds":1,"hardMemoryBytes":1.5})",
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 47"},
        {R"({"hardMemoryBytes":1})",
         "error: missing field `idleThresholdSeconds` at line 1 column 21"},
        {"{}", "error: missing field `idleThresholdSeconds` at line 1 column 2"},
    });
}

// An empty array is accepted here, while HelloParams insists on a place for its optional token, so
// the two kinds of optional field must not be swapped.
TEST(EngineParams, ActivityList) {
    // 65535 is the largest u16. The next number has to be refused, since cutting it to sixteen
    // bits would turn 65536 into a limit of 0, which is itself accepted. In [5,6] the error points
    // at column 4, the surplus element.
    check<ActivityListParams>({
        {"{}", "ok {}"},
        {"[]", "ok {}"},
        {R"({"limit":null})", "ok {}"},
        {R"({"limit":65535})", R"(ok {"limit":65535})"},
        {R"({"limit":0})", R"(ok {"limit":0})"},
        {R"({"limit":65536})",
         "error: invalid value: integer `65536`, expected u16 at line 1 column 14"},
        {R"({"limit":70000})",
         "error: invalid value: integer `70000`, expected u16 at line 1 column 14"},
        {"[5]", R"(ok {"limit":5})"},
        {"[5,6]", "error: trailing characters at line 1 column 4",
         "error: invalid length 2, expected fewer elements in array",
         "error: invalid length 2, expected 1 element in sequence"},
    });
}

TEST(EngineParams, EmptyAndSessionId) {
    // Unknown keys are skipped whatever their values hold, including nested ones, but an array has
    // no names to skip by, so a single element is already too many.
    check<EmptyParams>({
        {"{}", "ok {}"},
        {R"({"anything":[1,{"x":null}],"b":true})", "ok {}"},
        {"[]", "ok {}"},
        {"[1]", "error: trailing characters at line 1 column 2",
         "error: invalid length 1, expected fewer elements in array",
         "error: invalid length 1, expected 0 elements in sequence"},
        {R"("x")",
         R"(error: invalid type: string "x", expected struct EmptyParams at line 1 column 3)"},
        {"null", "error: invalid type: null, expected struct EmptyParams at line 1 column 4"},
    });
    // An empty string is a valid sessionID to this reader; it checks that the key is there and
    // holds a string, nothing about the content.
    check<SessionIdParams>({
        {R"({"sessionID":"s_1","extra":[1,2,3]})", R"(ok {"sessionID":"s_1"})"},
        {R"({"sessionID":""})", R"(ok {"sessionID":""})"},
        {"{}", "error: missing field `sessionID` at line 1 column 2"},
        {R"({"sessionId":"s"})", "error: missing field `sessionID` at line 1 column 17"},
        {R"({"sessionID":5})",
         "error: invalid type: integer `5`, expected a string at line 1 column 14"},
        {R"({"sessionID":null})",
         "error: invalid type: null, expected a string at line 1 column 17"},
        {R"(["s_1"])", R"(ok {"sessionID":"s_1"})"},
        {"[]",
         "error: invalid length 0, expected struct SessionIdParams with 1 element at line 1 column "
         "2"},
        {R"(["s_1","x"])", "error: trailing characters at line 1 column 8",
         "error: invalid length 2, expected fewer elements in array",
         "error: invalid length 2, expected 1 element in sequence"},
        {R"("s_1")",
         R"(error: invalid type: string "s_1", expected struct SessionIdParams at line 1 column 5)"},
    });
}

// If the file cannot be opened, nothing is copied and the result is an empty string, so the caller
// has to check for that before using it.
std::string full_session_record() {
    std::ifstream in(pemu::test::test_data_dir() + "/full_session_record.json");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(SessionListResult, ReadsWhatTheDaemonComposes) {
    const std::string record = full_session_record();
    ASSERT_FALSE(record.empty());
    // The record is spliced in as raw text, so the file must hold exactly one JSON value. A
    // newline at its end does no harm, as JSON allows space there.
    const std::string list =
        R"({"projects":[{"id":"p","root":"/r","name":"r"}],"sessions":[)" + record + "]}";
    auto read = record::read_value<SessionListResult>(*json::parse(list));
    ASSERT_TRUE(read.has_value()) << read.error().display();
    // The sizes are asserted first because the code below indexes projects[0].
    ASSERT_EQ(read->sessions.size(), 1u);
    ASSERT_EQ(read->projects.size(), 1u);
    EXPECT_EQ(read->projects[0].root, "/r");
    // What the writers give reads back to the same text.
    const json::Value value = record::write_value(*read);
    // The record goes out as a value, is read again and is then written by both writers. A field
    // lost or changed on the way through the value would show up as a difference between the
    // texts, without needing an equality operator on the records.
    auto again = record::read_value<SessionListResult>(value);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(record::write_text(*again), record::write_text(*read));
    EXPECT_EQ(json::to_text(record::write_value(*again)), json::to_text(value));

    // Both lists are required even when there is nothing to list, in the object form and in the
    // array form alike.
    check<SessionListResult>({
        {R"({"sessions":[],"projects":[]})", R"(ok {"sessions":[],"projects":[]})"},
        {R"({"sessions":[]})", "error: missing field `projects` at line 1 column 15"},
        {"[[],[]]", R"(ok {"sessions":[],"projects":[]})"},
        {"[[]]",
         "error: invalid length 1, expected struct SessionListResult with 2 elements at line 1 "
         "column 4"},
        {R"({"sessions":[5],"projects":[]})",
         "error: invalid type: integer `5`, expected struct SessionRecord at line 1 column 14"},
    });
}

TEST(EngineParams, ProbeAcceptanceLine) {
    // The input ends with a newline, which the reader has to accept. Reading by way of a value
    // loses the position, so the expected message has no line or column.
    const auto run = pemu::proto::testing::probe(R"({"sessionID":"s","until":"idle","timeoutMs":5})"
                                      "\n",
                                      "read EventsWaitParams --from value");
    EXPECT_EQ(run.out, "invalid type: string \"idle\", expected a sequence\n");
    EXPECT_EQ(run.status, 1);
}

// Result records and the resources event write their keys in table order;
// what the governor does not know is left out rather than written as null.
TEST(EngineResults, WriteTheirKeys) {
    SessionResourcesEvent measured;
    measured.id = "s1";
    measured.memory_bytes = 4096;
    // An optional holding an empty list is written as [], which says that no ports were found; an
    // unset one would leave the key out.
    measured.listening_ports = std::vector<PortInfo>{};
    // The texts are produced while the table is built, so the loop below just compares strings and
    // the name tells which row failed. The largest u32 is among the values because a writer using
    // a signed 32-bit number would print it as -1.
    const struct {
        const char* name;
        std::string text;
        const char* expected;
    } cases[] = {
        {"bare resources", record::write_text(SessionResourcesEvent{"s1", {}, {}, {}}), R"({"id":"s1"})"},
        {"measured resources", record::write_text(measured), R"({"id":"s1","memoryBytes":4096,"listeningPorts":[]})"},
        {"upload", record::write_text(TelemetryUploadNowResult{"sent", 4294967295U, 12}),
         R"({"status":"sent","batches":4294967295,"records":12})"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, c.expected) << c.name;

    SessionRecord session;
    session.id = SessionId{"s1"};
    // The nested session must look the same as when it is written alone, which the comparison with
    // write_value(session) checks.
    const json::Value waited = record::write_value(EventsWaitResult{session, true});
    ASSERT_TRUE(waited.is_object());
    EXPECT_EQ(waited.find("timedOut")->as_bool(), true);
    EXPECT_EQ(*waited.find("session"), record::write_value(session));
    // With both keys checked by name above, a count of two proves that nothing else is written.
    EXPECT_EQ(waited.as_object().size(), 2U);
}

}  // namespace
}  // namespace pemu::proto
