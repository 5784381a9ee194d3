/*
 * Checks how task records and the parameters of task requests are written and read, down to the
 * exact bytes and error texts. Generated records go through a write and a read, fixed records pin
 * which keys are left out and in what order the rest come, and tables pair an input with its
 * expected result. Where reading from text and reading from a parsed value differ, a row gives
 * both results, the first with line and column. The tests share no state and can run in any order.
 */
#include "pemu/proto/tasks/tasks.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "pemu/json/json.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace tasks_test {
namespace {

using table::row;

TEST(TaskRecord, GeneratedRecordsWriteBackByteForByte) {
    // A fixed seed makes each run produce the same records. The standard defines the numbers
    // mt19937 yields, and the lambdas below reduce them with `%` instead of a library
    // distribution, whose results may differ between implementations.
    std::mt19937 engine(44);
    auto rng = [&] { return static_cast<std::uint32_t>(engine()); };
    auto coin = [&] { return rng() % 2 == 0; };
    auto text = [&] {
        static const char* const pieces[] = {"t", "\"", "\\u0000", "\xC3\xA9", " ", "\t"};
        std::string s;
        // Joins none to three pieces, so empty strings turn up as well. The 6 must match the
        // number of pieces.
        for (unsigned n = rng() % 4; n > 0; --n) s += pieces[rng() % 6];
        return s;
    };
    // A result schema may be any JSON value, so besides an object there are an array, a string, a
    // number, `false` and `{}`; the last two must not be mistaken for no schema. A null is not
    // among them because it is dropped when written back, as a row in ReadsStoredAndReplyForms
    // shows.
    const char* const schemas[] = {R"({"type":"object","properties":{"ok":{"type":"boolean"}}})",
                                   "[1,2]", "\"s\"", "3.5", "false", "{}"};
    for (int i = 0; i < 300; ++i) {
        // Adds the loop index to a failure message. To get to the same record again the loop has
        // to run from 0, since every record takes its numbers from the one engine.
        SCOPED_TRACE(i);
        TaskRecord r;
        r.task_id = text();
        r.sender_id = text();
        r.session_id = text();
        r.delivery = coin() ? "unknown" : text();
        // Six is the number of statuses; a larger modulus would make values that have no name to
        // write.
        r.status = static_cast<TaskStatus>(rng() % 6);
        if (coin()) r.result = text();
        // The largest 64-bit value, 18446744073709551615, would lose digits if it passed through a
        // double, which is exact only up to 2^53.
        r.revision = coin() ? std::numeric_limits<std::uint64_t>::max() : rng();
        for (unsigned n = rng() % 3; n > 0; --n) {
            // Elements in a braced list are evaluated from left to right, so the order of the
            // draws is fixed here too. With parentheses it would be up to the compiler.
            TaskUpdate u{text(), text(), std::nullopt, std::nullopt, rng()};
            if (coin()) u.status = static_cast<TaskStatus>(rng() % 6);
            if (coin()) u.text = text();
            r.updates.push_back(u);
            // Checks the update by itself before it is checked as part of the record, so a fault
            // in its own format shows up separately.
            table::expect_round_trip(u);
        }
        if (coin()) r.result_schema = *json::parse(schemas[rng() % 6]);
        table::expect_round_trip(r);
    }
}

TEST(TaskRecord, WritesItsSkippedKeysAsPromised) {
    // An absent result is still written, as null, while an empty update list and an absent schema
    // leave no key behind. The braces fill the members in declaration order, so moving a field
    // changes what these values mean.
    TaskRecord r{"t1", "s1", "s2", "unknown", TaskStatus::blocked, std::nullopt, 3, {}, std::nullopt};
    EXPECT_EQ(record::write_text(r),
              R"({"task_id":"t1","sender_id":"s1","session_id":"s2","delivery":"unknown",)"
              R"("status":"blocked","result":null,"revision":3})");
    // Unlike the record's result, an update's absent status and text are left out altogether.
    r.updates.push_back(TaskUpdate{"report", "s2", std::nullopt, std::nullopt, 2});
    // Going through a value sorts the keys by name at each level: delivery comes before task_id,
    // and within the update `by` comes before `kind`. Writing text directly keeps the field order
    // seen above.
    EXPECT_EQ(json::to_text(record::write_value(r)),
              R"({"delivery":"unknown","result":null,"revision":3,"sender_id":"s1",)"
              R"("session_id":"s2","status":"blocked","task_id":"t1",)"
              R"("updates":[{"by":"s2","kind":"report","revision":2}]})");
}

TEST(TaskRecord, ReadsStoredAndReplyForms) {
    // A missing result or update list is fine, and so is a null result, but null updates are
    // refused because the list is not optional. Status can also be an object such as
    // `{"failed":null}`, and it is written back as a plain string. There is no catch-all here:
    // `done` is an error, placed at column 78, its closing quote. As an array a record needs its
    // first seven elements, up to revision; only updates and the schema can be left off.
    static const table::Case cases[] = {
        row<TaskRecord>("no updates",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"failed","revision":1})",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"failed","result":null,"revision":1})"),
        row<TaskRecord>("empty updates, null schema, unknown key",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":{"failed":null},)"
                        R"("revision":1,"updates":[],"result_schema":null,"result":null,"extra":[1,{"x":2}]})",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"failed","result":null,"revision":1})"),
        row<TaskRecord>("schema of any shape",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"completed","result":"r","revision":1,"result_schema":[true,"x"]})",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"completed","result":"r","revision":1,"result_schema":[true,"x"]})"),
        row<TaskRecord>("updates null",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"failed","revision":1,"updates":null})",
                        "error: invalid type: null, expected a sequence at line 1 column 108",
                        "error: invalid type: null, expected a sequence"),
        row<TaskRecord>("status null",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":null,"revision":1})",
                        "error: expected value at line 1 column 73",
                        "error: invalid type: null, expected string or map"),
        row<TaskRecord>("status outside the six",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"done","revision":1})",
                        "error: unknown variant `done`, expected one of `awaiting_acknowledgement`, `acknowledged`, "
                        "`blocked`, `completed`, `failed`, `cancelled` at line 1 column 78",
                        "error: unknown variant `done`, expected one of `awaiting_acknowledgement`, `acknowledged`, "
                        "`blocked`, `completed`, `failed`, `cancelled`"),
        row<TaskRecord>("seven elements", R"(["t","a","b","d","acknowledged",null,4])",
                        R"({"task_id":"t","sender_id":"a","session_id":"b","delivery":"d","status":"acknowledged","result":null,"revision":4})"),
        row<TaskRecord>("six elements", R"(["t","a","b","d","acknowledged",null])",
                        "error: invalid length 6, expected struct TaskRecord with 9 elements at line 1 column 37",
                        "error: invalid length 6, expected struct TaskRecord with 9 elements"),
        row<TaskUpdate>("update without status and text, status null",
                        R"({"kind":"k","by":"b","status":null,"revision":0,"other":1})",
                        R"({"kind":"k","by":"b","revision":0})"),
    };
    table::run(cases);
}

// Each parameter record has its own strictness. The answer and submit records refuse a key they do
// not know, and do so as soon as it is read: `{"id":"t"}` fails at column 5 for the unknown key,
// before any missing field is noticed.
TEST(TaskParams, ReadByTheirOwnRules) {
    // When several fields are missing, the first in field order is named, hence caller_id for
    // `{}`. An optional field can be left out by key, yet get params as an array need all three
    // elements. In list params a null limit counts as absent, while include_terminal must be a
    // boolean if given and is written even when it defaults to false. The limit is a u32:
    // 4294967296 is 2^32, one too many. The role is kept as any string.
    static const table::Case cases[] = {
        row<TaskAnswerParams>("an extra id",
                              R"({"caller_id":"c","task_id":"t","text":"x","id":"t"})",
                              "error: unknown field `id`, expected one of `caller_id`, `task_id`, `text` at line 1 column 46",
                              "error: unknown field `id`, expected one of `caller_id`, `task_id`, `text`"),
        row<TaskAnswerParams>("only id", R"({"id":"t"})",
                              "error: unknown field `id`, expected one of `caller_id`, `task_id`, `text` at line 1 column 5",
                              "error: unknown field `id`, expected one of `caller_id`, `task_id`, `text`"),
        row<TaskSubmitParams>("priority", R"({"caller_id":"c","request_id":"r","session_id":"s","text":"x","priority":1})",
                              "error: unknown field `priority`, expected one of `caller_id`, `request_id`, `session_id`, `text`, `result_schema` at line 1 column 72",
                              "error: unknown field `priority`, expected one of `caller_id`, `request_id`, `session_id`, `text`, `result_schema`"),
        row<TaskSubmitParams>("no request id", R"({"caller_id":"c","session_id":"s","text":"x"})",
                              "error: missing field `request_id` at line 1 column 45",
                              "error: missing field `request_id`"),
        row<TaskSubmitParams>("request id null", R"({"caller_id":"c","request_id":null,"session_id":"s","text":"x"})",
                              "error: invalid type: null, expected a string at line 1 column 34",
                              "error: invalid type: null, expected a string"),
        row<TaskSubmitParams>("a number", "5",
                              "error: invalid type: integer `5`, expected struct TaskSubmitParams at line 1 column 1",
                              "error: invalid type: integer `5`, expected struct TaskSubmitParams"),
        row<TaskSubmitParams>("null", "null",
                              "error: invalid type: null, expected struct TaskSubmitParams at line 1 column 4",
                              "error: invalid type: null, expected struct TaskSubmitParams"),
        row<TaskSubmitParams>("empty", "{}", "error: missing field `caller_id` at line 1 column 2",
                              "error: missing field `caller_id`"),
        row<TaskGetParams>("all three", R"({"caller_id":"c","task_id":"t","request_id":"r"})",
                           R"({"caller_id":"c","task_id":"t","request_id":"r"})"),
        row<TaskGetParams>("caller alone", R"({"caller_id":"c"})", R"({"caller_id":"c"})"),
        row<TaskGetParams>("two elements", R"(["c","t"])",
                           "error: invalid length 2, expected struct TaskGetParams with 3 elements at line 1 column 9",
                           "error: invalid length 2, expected struct TaskGetParams with 3 elements"),
        row<TaskCancelParams>("two elements", R"(["c","t"])", R"({"caller_id":"c","task_id":"t"})"),
        row<TaskListParams>("caller alone", R"({"caller_id":"c"})",
                            R"({"caller_id":"c","include_terminal":false})"),
        row<TaskListParams>("include_terminal null", R"({"caller_id":"c","include_terminal":null})",
                            "error: invalid type: null, expected a boolean at line 1 column 40",
                            "error: invalid type: null, expected a boolean"),
        row<TaskListParams>("limit null, any role", R"({"caller_id":"c","limit":null,"role":"both"})",
                            R"({"caller_id":"c","role":"both","include_terminal":false})"),
        row<TaskListParams>("limit -1", R"({"caller_id":"c","limit":-1})",
                            "error: invalid value: integer `-1`, expected u32 at line 1 column 27",
                            "error: invalid value: integer `-1`, expected u32"),
        row<TaskListParams>("limit too wide", R"({"caller_id":"c","limit":4294967296})",
                            "error: invalid value: integer `4294967296`, expected u32 at line 1 column 35",
                            "error: invalid value: integer `4294967296`, expected u32"),
        row<TaskReportParams>("status object form", R"({"caller_id":"c","task_id":"t","status":{"blocked":null}})",
                              R"({"caller_id":"c","task_id":"t","status":"blocked"})"),
    };
    table::run(cases);
}

}  // namespace
}  // namespace tasks_test
}  // namespace pemu::proto
