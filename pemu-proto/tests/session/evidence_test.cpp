// Status evidence and needs-input detail: keys, defaults, both writers' key
// orders and the positional form.

#include "pemu/proto/session/evidence.hpp"

#include <gtest/gtest.h>

#include "record_table.hpp"

namespace pemu::proto {
namespace evidence_test {
namespace {

using table::row;

// Runs StatusEvidence and NeedsInputDetail through the shared record table. Each row gives a JSON
// text and expects either the text the record is written back as or the error it fails with,
// followed by a position-free wording of that error. Inputs often list their keys out of order, so
// a matching output also proves the fixed order of the writer. Both records share the same rules
// for unknown spellings, null and short arrays, but differ in which fields may be missing and
// which defaults are written out.
TEST(EvidenceRecords, StatusEvidenceFromEachSource) {
    // Only status, source and signalAt are required. The two flags default to false and are
    // written even then, while the four optional strings are left out when absent or null. Null is
    // accepted for those optionals alone: on a flag or the time it is a type error. A source or
    // fallbackReason with an unrecognized spelling, even one that differs only in case like
    // "Hook", reads as unknown, but a source of another JSON type fails. The status has to be a
    // keyed object; the bare string "idle" is refused.
    const table::Case cases[] = {
        row<StatusEvidence>(
            "required keys only", R"({"signalAt":5,"source":"hook","status":{"idle":{}}})",
            R"({"status":{"idle":{}},"source":"hook","signalAt":5.0,"startupGraceActive":false,"antiFlickerActive":false})"),
        row<StatusEvidence>(
            "every key",
            R"({"fallbackReason":"startupGrace","manifestVersion":"3","manifestId":"codex","antiFlickerActive":true,"startupGraceActive":true,"matchedRuleId":"r1","signalAt":1.5,"source":"screenRule","status":{"starting":{}}})",
            R"({"status":{"starting":{}},"source":"screenRule","signalAt":1.5,"matchedRuleId":"r1","startupGraceActive":true,"antiFlickerActive":true,"manifestId":"codex","manifestVersion":"3","fallbackReason":"startupGrace"})"),
        row<StatusEvidence>(
            "null optionals are absent",
            R"({"status":{"idle":{}},"source":"hook","signalAt":5,"matchedRuleId":null,"manifestId":null,"manifestVersion":null,"fallbackReason":null})",
            R"({"status":{"idle":{}},"source":"hook","signalAt":5.0,"startupGraceActive":false,"antiFlickerActive":false})"),
        row<StatusEvidence>(
            "unknown spellings",
            R"({"status":{"idle":{}},"source":"Hook","signalAt":-5,"fallbackReason":"idle"})",
            R"({"status":{"idle":{}},"source":"unknown","signalAt":-5.0,"startupGraceActive":false,"antiFlickerActive":false,"fallbackReason":"unknown"})"),
        row<StatusEvidence>(
            "key of the other record skipped",
            R"({"status":{"idle":{}},"source":"hook","signalAt":5,"kind":"auth"})",
            R"({"status":{"idle":{}},"source":"hook","signalAt":5.0,"startupGraceActive":false,"antiFlickerActive":false})"),
        row<StatusEvidence>("missing signalAt", R"({"source":"hook","status":{"idle":{}}})",
                            "error: missing field `signalAt` at line 1 column 38",
                            "error: missing field `signalAt`"),
        row<StatusEvidence>("missing source and signalAt names source", R"({"status":{"idle":{}}})",
                            "error: missing field `source` at line 1 column 22",
                            "error: missing field `source`"),
        row<StatusEvidence>("missing status", R"({"source":"hook","signalAt":1})",
                            "error: missing field `status` at line 1 column 30",
                            "error: missing field `status`"),
        row<StatusEvidence>(
            "null flag",
            R"({"status":{"idle":{}},"source":"hook","signalAt":5,"startupGraceActive":null})",
            "error: invalid type: null, expected a boolean at line 1 column 76",
            "error: invalid type: null, expected a boolean"),
        row<StatusEvidence>("null time",
                            R"({"status":{"idle":{}},"source":"hook","signalAt":null})",
                            "error: invalid type: null, expected f64 at line 1 column 53",
                            "error: invalid type: null, expected f64"),
        row<StatusEvidence>(
            "source a number", R"({"status":{"idle":{}},"source":1,"signalAt":5})",
            "error: invalid type: integer `1`, expected a string at line 1 column 32",
            "error: invalid type: integer `1`, expected a string"),
        row<StatusEvidence>("status as a bare string",
                            R"({"status":"idle","source":"hook","signalAt":5})",
                            "error: Swift enum must be a keyed JSON object at line 1 column 16",
                            "error: Swift enum must be a keyed JSON object"),
        row<StatusEvidence>(
            "positional, three elements", R"([{"working":{}},"transport",7])",
            R"({"status":{"working":{}},"source":"transport","signalAt":7.0,"startupGraceActive":false,"antiFlickerActive":false})"),
        row<StatusEvidence>(
            "positional, two elements", R"([{"working":{}},"transport"])",
            "error: invalid length 2, expected struct StatusEvidence with 9 elements at line 1 "
            "column 28",
            "error: invalid length 2, expected struct StatusEvidence with 9 elements"),
        row<StatusEvidence>("positional, ten elements",
                            R"([{"idle":{}},"hook",1,null,false,false,null,null,null,1])",
                            "error: trailing characters at line 1 column 55",
                            "error: invalid length 10, expected fewer elements in array"),
        row<StatusEvidence>(
            "a string", R"("x")",
            "error: invalid type: string \"x\", expected struct StatusEvidence at line 1 column 3",
            "error: invalid type: string \"x\", expected struct StatusEvidence"),
    };
    // The positional form needs its first three elements, and the other six fall back to their
    // defaults. With two elements signalAt at index 2 is missing, hence the reported length of 2.
    // With ten, the text form stops at the first element beyond the ninth, column 55, and reports
    // trailing characters, while the position-free form gives the full length of 10. A keyed text
    // that lacks both source and signalAt names source, the earlier field.
    table::run(cases);
}

// Five fields are required here: kind, source, summary, riskHint and occurredAt. Unlike the flags
// of StatusEvidence, secret is written only when it is true, and then as the last key. Keys that
// belong to the other record, such as signalAt, are skipped along with any nested value they hold.
// The same spelling can also differ in meaning between the two records: "hook" is a known source
// for StatusEvidence but reads as unknown here.
TEST(EvidenceRecords, NeedsInputDetailFromEachSource) {
    // An empty options list and a missing one are different values: [] is written back as [],
    // while null leaves the key out. An empty summary is valid, because the key only has to be
    // present. An unrecognized string for kind, source or riskHint becomes unknown, so
    // "Permission" and "Network" lose their meaning through the capital letter alone. Null is not
    // treated that way: a null riskHint is a type error, just as a missing one is an error. One
    // number among the options fails the whole record.
    const table::Case cases[] = {
        row<NeedsInputDetail>(
            "required keys only",
            R"({"occurredAt":2,"riskHint":"neutral","summary":"","source":"screenScrape","kind":"question"})",
            R"({"kind":"question","source":"screenScrape","summary":"","riskHint":"neutral","occurredAt":2.0})"),
        row<NeedsInputDetail>(
            "every key, secret last",
            R"({"secret":true,"occurredAt":2.5,"riskHint":"fileWrite","options":["Yes","No"],"promptExcerpt":"Edit a.txt?","summary":"Wants to edit a file","toolName":"Edit","source":"claudePermissionHook","kind":"permission"})",
            R"({"kind":"permission","source":"claudePermissionHook","toolName":"Edit","summary":"Wants to edit a file","promptExcerpt":"Edit a.txt?","options":["Yes","No"],"riskHint":"fileWrite","occurredAt":2.5,"secret":true})"),
        row<NeedsInputDetail>(
            "empty options written back, secret false left out",
            R"({"kind":"auth","source":"terminalLine","summary":"s","options":[],"riskHint":"network","occurredAt":1,"secret":false})",
            R"({"kind":"auth","source":"terminalLine","summary":"s","options":[],"riskHint":"network","occurredAt":1.0})"),
        row<NeedsInputDetail>(
            "null optionals",
            R"({"kind":"auth","source":"codexNotify","toolName":null,"summary":"s","promptExcerpt":null,"options":null,"riskHint":"destructive","occurredAt":1})",
            R"({"kind":"auth","source":"codexNotify","summary":"s","riskHint":"destructive","occurredAt":1.0})"),
        row<NeedsInputDetail>(
            "unknown spellings and skipped keys",
            R"({"kind":"Permission","source":"x","summary":"s","riskHint":"Network","occurredAt":1,"signalAt":3,"extra":{"a":1}})",
            R"({"kind":"unknown","source":"unknown","summary":"s","riskHint":"unknown","occurredAt":1.0})"),
        row<NeedsInputDetail>("missing riskHint",
                              R"({"kind":"auth","source":"hook","summary":"s","occurredAt":1})",
                              "error: missing field `riskHint` at line 1 column 60",
                              "error: missing field `riskHint`"),
        row<NeedsInputDetail>(
            "null riskHint",
            R"({"kind":"auth","source":"hook","summary":"s","riskHint":null,"occurredAt":1})",
            "error: invalid type: null, expected a string at line 1 column 60",
            "error: invalid type: null, expected a string"),
        row<NeedsInputDetail>(
            "option not a string",
            R"({"kind":"permission","source":"screenScrape","summary":"s","riskHint":"neutral","occurredAt":1,"options":["Yes",2]})",
            "error: invalid type: integer `2`, expected a string at line 1 column 113",
            "error: invalid type: integer `2`, expected a string"),
        row<NeedsInputDetail>(
            "repeated toolName, first null",
            R"({"kind":"permission","source":"screenScrape","toolName":"Bash","toolName":null})",
            "error: duplicate field `toolName` at line 1 column 73",
            "error: missing field `summary`"),
        row<NeedsInputDetail>(
            "positional, eight elements",
            R"(["permission","claudePermissionHook",null,"s",null,["a"],"neutral",4])",
            R"({"kind":"permission","source":"claudePermissionHook","summary":"s","options":["a"],"riskHint":"neutral","occurredAt":4.0})"),
        row<NeedsInputDetail>(
            "positional, nine elements", R"(["auth","hook","T","s","p",null,"network",4,true])",
            R"({"kind":"auth","source":"unknown","toolName":"T","summary":"s","promptExcerpt":"p","riskHint":"network","occurredAt":4.0,"secret":true})"),
        row<NeedsInputDetail>(
            "positional, seven elements",
            R"(["permission","claudePermissionHook",null,"s",null,null,"neutral"])",
            "error: invalid length 7, expected struct NeedsInputDetail with 9 elements at line 1 "
            "column 66",
            "error: invalid length 7, expected struct NeedsInputDetail with 9 elements"),
    };
    // The row with toolName twice is where the two expected errors differ in substance. Reading
    // the text sees both keys and stops at the end of the second, column 73, before looking at its
    // value. The position-free case does not see the repeat and goes on to the first required
    // field that is absent, summary. In the positional rows, eight elements are enough because
    // secret at index 8 defaults to false, while seven leave out occurredAt at index 7 and fail
    // with that length.
    table::run(cases);
}

}  // namespace
}  // namespace evidence_test
}  // namespace pemu::proto
