/*
 * Pins how schedule records are read from JSON and written back, down to the error wording and
 * column. Most tests are tables: a row gives an input, the result of reading it as text and, where
 * that differs, the result of reading it as an already parsed value. Errors from text usually
 * carry a position, which a parsed value no longer has. The stored record has its own loop that
 * takes both routes and compares against one expected string. Accepted input is written back, so
 * the expected text also fixes which keys are left out and what the defaults are.
 */
#include "pemu/proto/schedules/schedules.hpp"

#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace schedules_test {
namespace {

using table::row;

// These are macros because adjacent string literals are joined at compile time, which a constant
// could not do. The space before the name matters: directly after a closing quote it would be
// taken as a literal suffix.
#define SPAWN R"("spawn":{"kind":"claude","cwd":"/w"})"
// What SPAWN turns into when written: the short kind "claude" is accepted on input but comes out
// as an agent object with an id.
#define SPAWN_OUT R"("spawn":{"kind":{"agent":{"id":"claude"}},"cwd":"/w"})"

// Only title, when and spawn are required. A missing window becomes 43200000 ms, which is 12
// hours, a missing enabled becomes true and the two other flags false. A null is not the same as a
// missing key and is refused for the flags.
TEST(ScheduleSpec, ReadsDefaultsAndTriggers) {
    // The column is where reading stood when the error arose. In "enabled null" the text up to the
    // colon is 80 characters and null ends at 84. "once at a string" reports 47, the closing brace
    // of the trigger, although the string ends at 46, because the trigger's fields are examined
    // after its object has been read. Arrays list the fields in order: three elements suffice
    // since the other four have defaults, while one is too short and the message names all seven.
    static const table::Case cases[] = {
        row<ScheduleSpec>("defaults", R"({"title":"t","when":{"kind":"cron","expr":"* * * * *"},)" SPAWN "}",
                          R"({"title":"t","when":{"kind":"cron","expr":"* * * * *"},)" SPAWN_OUT
                          R"(,"catchUpWindowMs":43200000,"keepAwake":false,"wakeMac":false,"enabled":true})"),
        row<ScheduleSpec>("enabled null", R"({"title":"t","when":["cron","x"],)" SPAWN R"(,"enabled":null})",
                          "error: invalid type: null, expected a boolean at line 1 column 84",
                          "error: invalid type: null, expected a boolean"),
        row<ScheduleSpec>("keepAwake null", R"({"title":"t","when":["cron","x"],)" SPAWN R"(,"keepAwake":null})",
                          "error: invalid type: null, expected a boolean at line 1 column 86",
                          "error: invalid type: null, expected a boolean"),
        row<ScheduleSpec>("window 0", R"({"title":"t","when":["cron","x"],)" SPAWN R"(,"catchUpWindowMs":0})",
                          R"({"title":"t","when":{"kind":"cron","expr":"x"},)" SPAWN_OUT
                          R"(,"catchUpWindowMs":0,"keepAwake":false,"wakeMac":false,"enabled":true})"),
        row<ScheduleSpec>("window -1", R"({"title":"t","when":["cron","x"],)" SPAWN R"(,"catchUpWindowMs":-1})",
                          "error: invalid value: integer `-1`, expected u64 at line 1 column 90",
                          "error: invalid value: integer `-1`, expected u64"),
        row<ScheduleSpec>("window with a fraction", R"({"title":"t","when":["cron","x"],)" SPAWN R"(,"catchUpWindowMs":1.5})",
                          "error: invalid type: floating point `1.5`, expected u64 at line 1 column 91",
                          "error: invalid type: floating point `1.5`, expected u64"),
        row<ScheduleSpec>("once with an integer", R"({"title":"t","when":{"at":1700000000000,"kind":"once"},)" SPAWN "}",
                          R"({"title":"t","when":{"kind":"once","at":1700000000000.0},)" SPAWN_OUT
                          R"(,"catchUpWindowMs":43200000,"keepAwake":false,"wakeMac":false,"enabled":true})"),
        row<ScheduleSpec>("once at a string", R"({"title":"t","when":{"kind":"once","at":"soon"},)" SPAWN "}",
                          "error: invalid type: string \"soon\", expected f64 at line 1 column 47",
                          "error: invalid type: string \"soon\", expected f64"),
        row<ScheduleSpec>("kind as a number", R"({"title":"t","when":{"kind":1,"expr":"x"},)" SPAWN "}",
                          "error: invalid type: integer `1`, expected variant identifier at line 1 column 29",
                          "error: invalid type: integer `1`, expected variant identifier"),
        row<ScheduleSpec>("three elements", R"(["t",["files","/f"],{"kind":"claude","cwd":"/w"}])",
                          R"({"title":"t","when":{"kind":"files","folder":"/f"},)" SPAWN_OUT
                          R"(,"catchUpWindowMs":43200000,"keepAwake":false,"wakeMac":false,"enabled":true})"),
        row<ScheduleSpec>("one element", R"(["t"])",
                          "error: invalid length 1, expected struct ScheduleSpec with 7 elements at line 1 column 5",
                          "error: invalid length 1, expected struct ScheduleSpec with 7 elements"),
        row<ScheduleSpec>("a spawn without a prompt is fine here",
                          R"({"title":"t","when":{"kind":"cron","expr":"x"},"spawn":{"kind":"codex","cwd":"/"}})",
                          R"({"title":"t","when":{"kind":"cron","expr":"x"},"spawn":{"kind":{"codex":{}},"cwd":"/"})"
                          R"(,"catchUpWindowMs":43200000,"keepAwake":false,"wakeMac":false,"enabled":true})"),
    };
    table::run(cases);
}

// The kind may stand anywhere among the keys, its spelling is case-sensitive, and unknown keys are
// ignored. On writing, a missing glob and a false recursive are left out, but an empty glob is a
// value of its own and stays.
TEST(ScheduleWhen, ReadsEveryKindAndRefusesTheRest) {
    // A repeated kind is refused only from text, at column 21 where the second key ends, because a
    // parsed value no longer has the first one. In the array form the tag is taken off before
    // counting, so ["cron"] is reported as length 0, not 1. Missing or mistyped fields inside a
    // variant give the same message on both routes, without a position.
    static const table::Case cases[] = {
        row<ScheduleWhen>("files with only a folder", R"({"kind":"files","folder":"/f"})",
                          R"({"kind":"files","folder":"/f"})"),
        row<ScheduleWhen>("glob null", R"({"glob":null,"kind":"files","folder":"/f","recursive":false})",
                          R"({"kind":"files","folder":"/f"})"),
        row<ScheduleWhen>("empty glob stays", R"({"kind":"files","folder":"/f","glob":"","recursive":true,"x":1})",
                          R"({"kind":"files","folder":"/f","glob":"","recursive":true})"),
        row<ScheduleWhen>("recursive null", R"({"kind":"files","folder":"/f","recursive":null})",
                          "error: invalid type: null, expected a boolean",
                          "error: invalid type: null, expected a boolean"),
        row<ScheduleWhen>("cron without expr", R"({"kind":"cron"})", "error: missing field `expr`",
                          "error: missing field `expr`"),
        row<ScheduleWhen>("no kind", R"({"expr":"x"})", "error: missing field `kind` at line 1 column 12",
                          "error: missing field `kind`"),
        row<ScheduleWhen>("kind twice", R"({"kind":"cron","kind":"cron","expr":"x"})",
                          "error: duplicate field `kind` at line 1 column 21",
                          R"({"kind":"cron","expr":"x"})"),  // a parsed value kept the last
        row<ScheduleWhen>("Cron is not cron", R"({"kind":"Cron","expr":"x"})",
                          "error: unknown variant `Cron`, expected one of `once`, `cron`, `files` at line 1 column 14",
                          "error: unknown variant `Cron`, expected one of `once`, `cron`, `files`"),
        row<ScheduleWhen>("array", R"(["cron","0 9 * * 1"])", R"({"kind":"cron","expr":"0 9 * * 1"})"),
        row<ScheduleWhen>("array without expr", R"(["cron"])",
                          "error: invalid length 0, expected struct variant ScheduleWhen::Cron with 1 element",
                          "error: invalid length 0, expected struct variant ScheduleWhen::Cron with 1 element"),
        row<ScheduleWhen>("a string", R"("cron")",
                          "error: invalid type: string \"cron\", expected internally tagged enum ScheduleWhen at line 1 column 6",
                          "error: invalid type: string \"cron\", expected internally tagged enum ScheduleWhen"),
    };
    table::run(cases);
}

// The schedule's fields sit at the same level as the record's id, createdAt and revision rather
// than in a nested object. That changes what is accepted: an array is refused here, though a spec
// on its own can be read from one.
TEST(ScheduleRecord, StoredFormsReadAndWriteBack) {
    // The revision is 2^64 - 1. It has to come back digit for digit, which a detour through a
    // double would spoil by rounding it to 2^64.
    const std::string own = R"("createdAt":1,"revision":18446744073709551615)";
    const std::string spec = R"("title":"t","when":{"kind":"cron","expr":"x"},)" SPAWN;
    const std::string spec_out = R"("title":"t","when":{"kind":"cron","expr":"x"},)" SPAWN_OUT;
    // The accepted inputs all lead to this one text. The date gains a decimal point, the defaults
    // are filled in, and an absent nextDue or empty runs leaves no key behind.
    const std::string full = R"({"id":"i",)" + spec_out +
                             R"(,"catchUpWindowMs":43200000,"keepAwake":false,"wakeMac":false,"enabled":true,)"
                             R"("createdAt":1.0,"revision":18446744073709551615})";
    struct Case {
        const char* what;
        std::string input;
        std::string want;  // the text written back, or "error: <value-form message>"
    };
    // A numeric kind counts from 0 in the order once, cron, files, so 1 is cron and 3 is out of
    // range. The spec test above refuses a number in the same place, so the difference comes from
    // reading the trigger as part of the flattened record. When both id and title are missing, id
    // is the one reported.
    const Case cases[] = {
        {"no nextDue, no runs", R"({"id":"i",)" + spec + "," + own + "}", full},
        {"nextDue null, runs empty, an unknown key",
         R"({"note":[1,2],"id":"i",)" + spec + "," + own + R"(,"nextDue":null,"runs":[]})", full},
        {"kind as an index in the stored form",
         R"({"id":"i","title":"t","when":{"kind":1,"expr":"x"},)" SPAWN "," + own + "}", full},
        {"kind index out of range",
         R"({"id":"i","title":"t","when":{"kind":3,"expr":"x"},)" SPAWN "," + own + "}",
         "error: invalid value: integer `3`, expected variant index 0 <= i < 3"},
        {"an array", "[]", "error: invalid type: sequence, expected struct ScheduleRecord"},
        {"neither id nor title", R"({"when":{"kind":"cron","expr":"x"},)" SPAWN "," + own + "}",
         "error: missing field `id`"},
        {"no title", R"({"id":"i","when":{"kind":"cron","expr":"x"},)" SPAWN "," + own + "}",
         "error: missing field `title`"},
        {"title twice", R"({"id":"i","title":"u",)" + spec + "," + own + "}", "error: duplicate field `title`"},
        {"revision -1", R"({"id":"i",)" + spec + R"(,"createdAt":1,"revision":-1})",
         "error: invalid value: integer `-1`, expected u64"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.what) + ": " + c.input);
        for (bool from_text : {true, false}) {
            // A parsed value has already kept the last of a repeated key.
            if (!from_text && c.want.starts_with("error: duplicate")) continue;
            // Starts out holding a default record, and one of the two branches below replaces it
            // before anything is checked.
            std::expected<ScheduleRecord, json::Error> r;
            if (from_text) {
                r = record::read_bytes<ScheduleRecord>(c.input);
            } else {
                auto v = json::parse(c.input);
                ASSERT_TRUE(v.has_value());
                r = record::read_value<ScheduleRecord>(*v);
            }
            // The prefix decides which outcome the case expects, so an expected error must begin
            // with exactly this text or it would be compared with written JSON.
            if (c.want.starts_with("error: ")) {
                ASSERT_FALSE(r.has_value());
                // From text the same message carries a position.
                EXPECT_TRUE(("error: " + r.error().message).starts_with(c.want)) << r.error().display();
            } else {
                ASSERT_TRUE(r.has_value()) << r.error().display();
                EXPECT_EQ(record::write_text(*r), c.want);
                table::expect_writers_agree(*r);
            }
        }
    }
}

// The first three of eight fields are required: both times and the outcome. Optional keys with
// nothing to say are left out on writing, whereas the shorter run info record writes both of its
// wake flags even when they are false.
TEST(ScheduleRun, ReadsItsForms) {
    // An outcome may also be an object with a null body, as in {"late":null}, and is written back
    // as the plain name. Keys are case-sensitive, so sessionID counts as unknown and is dropped. A
    // collapsed count of 4294967296 is 2^32, one too many for 32 bits. For a null outcome the two
    // routes give different messages, not merely the same one with and without a position.
    static const table::Case cases[] = {
        row<ScheduleRun>("three elements", R"([5,6,"manual"])", R"({"dueAt":5.0,"firedAt":6.0,"outcome":"manual"})"),
        row<ScheduleRun>("two elements", "[5,6]",
                         "error: invalid length 2, expected struct ScheduleRun with 8 elements at line 1 column 5",
                         "error: invalid length 2, expected struct ScheduleRun with 8 elements"),
        row<ScheduleRun>("Late", R"({"dueAt":5,"firedAt":6,"outcome":"Late"})",
                         "error: unknown variant `Late`, expected one of `onTime`, `late`, `missed`, `failed`, "
                         "`manual` at line 1 column 39",
                         "error: unknown variant `Late`, expected one of `onTime`, `late`, `missed`, `failed`, `manual`"),
        row<ScheduleRun>("late as an object, lateReason null, sessionID unknown",
                         R"({"dueAt":5,"firedAt":6,"outcome":{"late":null},"lateReason":null,"sessionID":"s"})",
                         R"({"dueAt":5.0,"firedAt":6.0,"outcome":"late"})"),
        row<ScheduleRun>("outcome null", R"({"dueAt":5,"firedAt":6,"outcome":null})",
                         "error: expected value at line 1 column 34",
                         "error: invalid type: null, expected string or map"),
        row<ScheduleRun>("collapsed too wide", R"({"dueAt":5,"firedAt":6,"outcome":"late","collapsed":4294967296})",
                         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 62",
                         "error: invalid value: integer `4294967296`, expected u32"),
        row<ScheduleRun>("every key", R"({"dueAt":5,"firedAt":6,"outcome":"late","lateReason":"notRunning","collapsed":2,)"
                                      R"("sessionId":"s","error":"e","files":["/a"]})",
                         R"({"dueAt":5.0,"firedAt":6.0,"outcome":"late","lateReason":"notRunning","collapsed":2,)"
                         R"("sessionId":"s","error":"e","files":["/a"]})"),
        row<ScheduledRunInfo>("no wake keys", R"({"scheduleId":"i","title":"t","dueAt":1})",
                              R"({"scheduleId":"i","title":"t","dueAt":1.0,"wakeMac":false,"wokeMac":false})"),
        row<ScheduledRunInfo>("wakeMac null", R"({"scheduleId":"i","title":"t","dueAt":1,"wakeMac":null})",
                              "error: invalid type: null, expected a boolean at line 1 column 54",
                              "error: invalid type: null, expected a boolean"),
    };
    table::run(cases);
}

// Update parameters behave like the stored record, with the schedule's fields beside the id: an
// array is refused and a numeric kind is accepted. The plain id parameters do accept an array.
TEST(ScheduleParams, UpdateAndIdParams) {
    // A missing key is known only once the object has ended, so the error for the absent id points
    // at column 84, the final brace. The array is refused at column 0, before any of it is
    // consumed. A revision sent with an update is an unknown key here and does not come back in
    // the output.
    static const table::Case cases[] = {
        row<ScheduleUpdateParams>("only id", R"({"id":"i"})", "error: missing field `title` at line 1 column 10",
                                  "error: missing field `title`"),
        row<ScheduleUpdateParams>("no id", R"({"title":"t","when":{"kind":"cron","expr":"x"},)" SPAWN "}",
                                  "error: missing field `id` at line 1 column 84", "error: missing field `id`"),
        row<ScheduleUpdateParams>("an array", "[]",
                                  "error: invalid type: sequence, expected struct ScheduleUpdateParams at line 1 column 0",
                                  "error: invalid type: sequence, expected struct ScheduleUpdateParams"),
        row<ScheduleUpdateParams>("revision ignored, enabled defaulted, kind index",
                                  R"({"id":"i","revision":4,"title":"t","when":{"kind":1,"expr":"x"},)" SPAWN "}",
                                  R"({"id":"i","title":"t","when":{"kind":"cron","expr":"x"},)" SPAWN_OUT
                                  R"(,"catchUpWindowMs":43200000,"keepAwake":false,"wakeMac":false,"enabled":true})"),
        row<ScheduleIdParams>("no id", "{}", "error: missing field `id` at line 1 column 2", "error: missing field `id`"),
        row<ScheduleIdParams>("an array", R"(["i"])", R"({"id":"i"})"),
    };
    table::run(cases);
}

}  // namespace
}  // namespace schedules_test
}  // namespace pemu::proto

// Unity builds put later test files in the same translation unit.
#undef SPAWN
#undef SPAWN_OUT
