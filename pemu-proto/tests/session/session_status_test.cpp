// Session status in its keyed form, exit information and the small
// enumerations with their catch-all case.

#include "pemu/proto/session/session_status.hpp"

#include <gtest/gtest.h>

#include "record_table.hpp"

namespace pemu::proto {
namespace session_status_test {
namespace {

using table::row;

// A status is written as an object with one key, its case name. Cases without a payload ignore
// whatever stands under the key, so `1`, `[]` and `null` all read well and come back as `{}`.
// needsInput and exited do look: their payload must be an object holding `_0`, other keys beside
// it are dropped, and the key `0` does not stand in for `_0`. An unfamiliar case name becomes
// unknown and its spelling is lost, so `{"sleeping":{}}` is written back as `{"unknown":{}}`.
TEST(SessionStatusRecords, KeyedStatusFromEachSource) {
    // The texts in a row are its label, the input and the expected result; a further text is the
    // result from the second source where the two differ. Errors about the shape of a status carry
    // no line or column, so one text serves both sources, and the broken JSON row needs two
    // because the second source fails while parsing. Exit info inside a status comes out with its
    // keys sorted, code before reason, unlike the same record written alone in
    // ExitInfoFromEachSource.
    const table::Case cases[] = {
        row<SessionStatus>("unit case", R"({"idle":{}})", R"({"idle":{}})"),
        row<SessionStatus>("payload of a unit case ignored", R"({"idle":{"_0":1}})",
                           R"({"idle":{}})"),
        row<SessionStatus>("array payload ignored", R"({"working":[]})", R"({"working":{}})"),
        row<SessionStatus>("null payload ignored", R"({"starting":null})", R"({"starting":{}})"),
        row<SessionStatus>("unknown written back", R"({"unknown":{}})", R"({"unknown":{}})"),
        row<SessionStatus>("unknown case name", R"({"sleeping":{}})", R"({"unknown":{}})"),
        row<SessionStatus>("case differs in letter case", R"({"Working":{}})", R"({"unknown":{}})"),
        row<SessionStatus>("bare string", R"("idle")",
                           "error: Swift enum must be a keyed JSON object"),
        row<SessionStatus>("array", R"([])",
                           "error: Swift enum must be a keyed JSON object"),
        row<SessionStatus>(
            "no case", R"({})",
            "error: Swift enum object must contain exactly one case"),
        row<SessionStatus>(
            "two cases", R"({"idle":{},"working":{}})",
            "error: Swift enum object must contain exactly one case"),
        row<SessionStatus>("needs input", R"({"needsInput":{"_0":"question","extra":1}})",
                           R"({"needsInput":{"_0":"question"}})"),
        row<SessionStatus>("needs input of an unknown kind", R"({"needsInput":{"_0":"later"}})",
                           R"({"needsInput":{"_0":"unknown"}})"),
        row<SessionStatus>("needs input without _0", R"({"needsInput":{}})",
                           "error: associated-value payload is missing _0"),
        row<SessionStatus>("needs input with key 0", R"({"needsInput":{"0":"question"}})",
                           "error: associated-value payload is missing _0"),
        row<SessionStatus>("needs input payload a string", R"({"needsInput":"question"})",
                           "error: associated-value payload must be an object"),
        row<SessionStatus>("needs input payload an array", R"({"needsInput":[]})",
                           "error: associated-value payload must be an object"),
        row<SessionStatus>("needs input kind a map", R"({"needsInput":{"_0":{"question":{}}}})",
                           "error: invalid type: map, expected a string"),
        row<SessionStatus>("exited without _0", R"({"exited":{}})",
                           "error: associated-value payload is missing _0"),
        row<SessionStatus>("exit info sorted inside the keyed form",
                           R"({"exited":{"_0":{"reason":"exited","code":0}}})",
                           R"({"exited":{"_0":{"code":0,"reason":"exited"}}})"),
        row<SessionStatus>(
            "every exit member sorted",
            R"({"exited":{"_0":{"reason":"daemonRestart","systemRestart":true,"interrupted":true,"signal":9,"code":1}}})",
            R"({"exited":{"_0":{"code":1,"interrupted":true,"reason":"daemonRestart","signal":9,"systemRestart":true}}})"),
        row<SessionStatus>("exit info error passes through", R"({"exited":{"_0":{"code":1}}})",
                           "error: missing field `reason`"),
        row<SessionStatus>("broken JSON", R"({"idle":)",
                           "error: EOF while parsing a value at line 1 column 8",
                           "parse error: EOF while parsing a value at line 1 column 8"),
    };
    table::run(cases);
}

// Standing alone, exit info is written in field order with reason first, and members that are
// absent or false are left out. Only reason is required: a null code counts as absent, but a null
// flag is an error because a flag is a plain boolean and not an optional one.
TEST(SessionStatusRecords, ExitInfoFromEachSource) {
    // Columns count from 1 and point at the last character read. In
    // `{"reason":"exited","code":2147483648}` the number, one above the largest i32, ends at
    // column 36. A map of the wrong type is reported one column before its brace, hence 10 for the
    // keyed reason. A repeated key fails at its closing quote in text, while the second source
    // keeps the last value, signaled. In positional form the first three elements must be there,
    // even as null, and the flags and launch error may be left off: `["exited",0,null]` reads,
    // `["exited",0]` does not.
    const table::Case cases[] = {
        row<ExitInfo>("code only", R"({"reason":"exited","code":0})",
                      R"({"reason":"exited","code":0})"),
        row<ExitInfo>("signal, flags false", R"({"signal":15,"reason":"signaled"})",
                      R"({"reason":"signaled","signal":15})"),
        row<ExitInfo>(
            "flags written only when true, in table order",
            R"({"interrupted":true,"systemRestart":true,"signal":9,"code":1,"reason":"daemonRestart"})",
            R"({"reason":"daemonRestart","code":1,"signal":9,"systemRestart":true,"interrupted":true})"),
        row<ExitInfo>("explicit false flags",
                      R"({"reason":"external","systemRestart":false,"interrupted":false})",
                      R"({"reason":"external"})"),
        row<ExitInfo>("null code is absent", R"({"reason":"archived","code":null})",
                      R"({"reason":"archived"})"),
        row<ExitInfo>("unknown reason", R"({"reason":"whatever"})", R"({"reason":"unknown"})"),
        row<ExitInfo>("unknown key skipped", R"({"reason":"exited","extra":{"a":[1,2]}})",
                      R"({"reason":"exited"})"),
        row<ExitInfo>("missing reason", R"({"code":1})",
                      "error: missing field `reason` at line 1 column 10",
                      "error: missing field `reason`"),
        row<ExitInfo>("null flag", R"({"reason":"exited","interrupted":null})",
                      "error: invalid type: null, expected a boolean at line 1 column 37",
                      "error: invalid type: null, expected a boolean"),
        row<ExitInfo>("reason in keyed form", R"({"reason":{"exited":null}})",
                      "error: invalid type: map, expected a string at line 1 column 10",
                      "error: invalid type: map, expected a string"),
        row<ExitInfo>(
            "code beyond 32 bits", R"({"reason":"exited","code":2147483648})",
            "error: invalid value: integer `2147483648`, expected i32 at line 1 column 36",
            "error: invalid value: integer `2147483648`, expected i32"),
        row<ExitInfo>("repeated key", R"({"reason":"exited","reason":"signaled"})",
                      "error: duplicate field `reason` at line 1 column 27",
                      R"({"reason":"signaled"})"),
        row<ExitInfo>("positional, flags left off", R"(["exited",0,null])",
                      R"({"reason":"exited","code":0})"),
        row<ExitInfo>("positional, all five", R"(["signaled",null,15,true,false])",
                      R"({"reason":"signaled","signal":15,"systemRestart":true})"),
        row<ExitInfo>("launch error kept", R"({"reason":"exited","code":127,"launchError":"no room"})",
                      R"({"reason":"exited","code":127,"launchError":"no room"})"),
        row<ExitInfo>(
            "positional too short", R"(["exited",0])",
            "error: invalid length 2, expected struct ExitInfo with 6 elements at line 1 column 12",
            "error: invalid length 2, expected struct ExitInfo with 6 elements"),
        row<ExitInfo>(
            "not a record", "5",
            "error: invalid type: integer `5`, expected struct ExitInfo at line 1 column 1",
            "error: invalid type: integer `5`, expected struct ExitInfo"),
    };
    table::run(cases);
}

// Two statuses are equal when their cases match and, for a case that carries a payload, the
// payloads match too. Each kind of difference gets a check of its own: another case, another input
// kind, another exit record.
TEST(SessionStatusRecords, EqualityLooksAtThePayloadOfTheCaseOnly) {
    EXPECT_EQ(SessionStatus::idle(), SessionStatus::idle());
    EXPECT_NE(SessionStatus::idle(), SessionStatus::working());
    EXPECT_EQ(SessionStatus::needs_input(NeedsInputKind::auth),
              SessionStatus::needs_input(NeedsInputKind::auth));
    EXPECT_NE(SessionStatus::needs_input(NeedsInputKind::auth),
              SessionStatus::needs_input(NeedsInputKind::question));
    ExitInfo without_code;
    without_code.reason = ExitReason::exited;
    // Copied from the first record so that code is the one member in which the two differ.
    ExitInfo with_code = without_code;
    // Zero is a real exit code and must stay distinct from no code at all; a comparison that took
    // an absent code as 0 would call these two equal.
    with_code.code = 0;
    EXPECT_NE(SessionStatus::exited(with_code), SessionStatus::exited(without_code));
    EXPECT_EQ(SessionStatus::exited(without_code), SessionStatus::exited(without_code));
    // The cases are compared first, so an exited status differs from idle, which has no exit
    // record to compare with.
    EXPECT_NE(SessionStatus::exited(without_code), SessionStatus::idle());
}

TEST(SessionStatusRecords, StringEnumerationsReadUnknownSpellingsAsTheCatchAll) {
    // The lenient reading covers spelling only. A string that matches no name, be it `Network`
    // with a capital or the empty string, becomes unknown, but a value that is not a string is
    // still an error. That sets these enumerations apart from SessionStatus, which refuses a bare
    // string and wants the keyed form. The map at the top level is reported at column 0, since the
    // column before its brace is the one named and nothing comes before it.
    const table::Case cases[] = {
        row<RiskHint>("known", R"("fileWrite")", R"("fileWrite")"),
        row<RiskHint>("capitalised", R"("Network")", R"("unknown")"),
        row<RiskHint>("empty", R"("")", R"("unknown")"),
        row<RiskHint>("keyed form", R"({"network":{}})",
                      "error: invalid type: map, expected a string at line 1 column 0",
                      "error: invalid type: map, expected a string"),
        row<RiskHint>("null", "null",
                      "error: invalid type: null, expected a string at line 1 column 4",
                      "error: invalid type: null, expected a string"),
        row<ExitReason>("catch-all itself", R"("unknown")", R"("unknown")"),
        row<Resumability>("known", R"("transcriptMissing")", R"("transcriptMissing")"),
    };
    table::run(cases);
}

// Every case, the catch-all included, survives a write and a read.
template <class E, std::size_t N>
void expect_every_case_round_trips(const char* (&names)[N]) {
    // N is deduced from the array, so the loop covers just the names given. An enumerator added to
    // E is tested once its name is added to the caller's array too.
    for (std::size_t i = 0; i < N; ++i) {
        // The index is turned into the enumerator, so names must follow the declaration order of
        // E, counted from 0 without gaps. For RiskHint, index 2 has to be fileWrite.
        const E e = static_cast<E>(i);
        const std::string text = record::write_text(e);
        // Checking the written text against the list matters as well as the round trip: a
        // misspelled name used by both writer and reader would still come back equal.
        EXPECT_EQ(text, "\"" + std::string(names[i]) + "\"");
        auto back = record::read_bytes<E>(text);
        // Must stop here on an error, because the next check dereferences the result. ASSERT_TRUE
        // returns from this function only, so the calling test goes on with its other
        // enumerations; it also needs the function to return void.
        ASSERT_TRUE(back.has_value()) << text;
        EXPECT_EQ(*back, e) << text;
    }
}

TEST(SessionStatusRecords, EveryCaseRoundTrips) {
    // Each array below lists one enumeration in declaration order, with unknown last. Swapping two
    // names makes the text check fail for both of them.
    const char* risk[] = {"destructive", "network", "fileWrite", "neutral", "unknown"};
    const char* exit[] = {"exited", "signaled", "daemonRestart", "external", "archived", "unknown"};
    const char* source[] = {
        "claudePermissionHook", "claudeNotificationHook", "codexNotify",    "screenScrape",
        "terminalLine",         "programStatus",          "claudeStopHook", "unknown"};
    const char* kind[] = {"permission", "question", "auth", "unknown"};
    const char* evidence[] = {"hook",      "notify",    "screenRule",    "processLiveness",
                              "staleness", "transport", "programStatus", "unknown"};
    const char* fallback[] = {"startupGrace",  "processOnly",          "staleSignals",
                              "processExited", "transportUnavailable", "unknown"};
    const char* resume[] = {"live", "resumable", "transcriptMissing", "notResumable", "unknown"};
    const char* artifact[] = {"pullRequest", "linearIssue", "preview", "link", "unknown"};
    const char* hibernation[] = {"idle", "memoryPressure", "manual", "unknown"};
    const char* activity[] = {"started", "needsInput", "finished", "exited", "unknown"};
    // The enumeration has to be named, as it cannot be deduced from an array of strings; the array
    // size can.
    expect_every_case_round_trips<RiskHint>(risk);
    expect_every_case_round_trips<ExitReason>(exit);
    expect_every_case_round_trips<NeedsInputSource>(source);
    expect_every_case_round_trips<NeedsInputKind>(kind);
    expect_every_case_round_trips<StatusEvidenceSource>(evidence);
    expect_every_case_round_trips<StatusFallbackReason>(fallback);
    expect_every_case_round_trips<Resumability>(resume);
    expect_every_case_round_trips<ArtifactKind>(artifact);
    expect_every_case_round_trips<HibernationReason>(hibernation);
    expect_every_case_round_trips<ActivityKind>(activity);

    // Statuses have no index to run over because some carry a payload, so they are built one by
    // one. Two different unknowns are among them: needs_input with an unknown kind keeps its case
    // and is written as `{"needsInput":{"_0":"unknown"}}`, while SessionStatus::unknown() is
    // `{"unknown":{}}`. They must not fall together on reading.
    for (const SessionStatus& status :
         {SessionStatus::starting(), SessionStatus::idle(), SessionStatus::working(),
          SessionStatus::needs_input(NeedsInputKind::unknown), SessionStatus::unknown()}) {
        auto back = record::read_bytes<SessionStatus>(record::write_text(status));
        // Leaves the whole test on an error, before the result is dereferenced below.
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, status);
    }
}

}  // namespace
}  // namespace session_status_test
}  // namespace pemu::proto
