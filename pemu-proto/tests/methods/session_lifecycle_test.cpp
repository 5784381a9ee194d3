// The spawn parameters and the other lifecycle records: readers from every
// source, the positional form's lengths, and what the writers keep apart.

#include "pemu/proto/methods/session_lifecycle.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/session_spawn.hpp"
#include "pemu/test/paths.hpp"
#include "command_run.hpp"
#include "read_rows.hpp"

namespace pemu::proto {
namespace session_lifecycle_test {
namespace {

using rows::check;

// An optional field given as null counts as absent, but `""`, `0`, `false` and `[]` are values and
// are written back. Unknown keys are passed over. Column sizes must be written as integers: `8e1`
// is refused just as `80.0` is, and both are quoted as `80.0`. A missing field is reported at the
// end of the object, as column 14 is the closing brace of `{"cwd":"/tmp"}`. The doubled `kind` has
// several answers because the readers differ: a parsed value keeps only the last one, so codex is
// read there.
TEST(SessionSpawnParams, KeyedForm) {
    check<SessionSpawnParams>({
        {R"({"kind":"codex","cwd":"/tmp"})", R"(ok {"kind":{"codex":{}},"cwd":"/tmp"})"},
        {"{}", "error: missing field `kind` at line 1 column 2"},
        {R"({"cwd":"/tmp"})", "error: missing field `kind` at line 1 column 14"},
        {R"({"kind":"shell"})", "error: missing field `cwd` at line 1 column 16"},
        {R"({"kind":"shell","cwd":null})",
         "error: invalid type: null, expected a string at line 1 column 26"},
        {R"({"kind":"shell","cwd":"/tmp","initialCols":null,"keepOpen":null,"appearance":null})",
         R"(ok {"kind":{"shell":{}},"cwd":"/tmp"})"},
        {R"({"kind":"shell","cwd":"/tmp","pane":{"tabId":"t"},"cols":1,"sessionId":"x"})",
         R"(ok {"kind":{"shell":{}},"cwd":"/tmp"})"},
        {R"({"kind":"shell","cwd":"/tmp","initialCols":-1,"initialRows":0})",
         R"(ok {"kind":{"shell":{}},"cwd":"/tmp","initialCols":-1,"initialRows":0})"},
        {R"({"kind":"shell","cwd":"/","initialCols":80.0})",
         "error: invalid type: floating point `80.0`, expected i64 at line 1 column 44"},
        {R"({"kind":"shell","cwd":"/","initialCols":8e1})",
         "error: invalid type: floating point `80.0`, expected i64 at line 1 column 43"},
        {R"({"kind":"shell","cwd":"/","initialCols":"80"})",
         R"(error: invalid type: string "80", expected i64 at line 1 column 44)"},
        {R"({"kind":"shell","cwd":"/","initialRows":18446744073709551615})",
         "error: invalid value: integer `18446744073709551615`, expected i64 at line 1 column 60"},
        {R"({"kind":"shell","cwd":"/","accountProfileId":""})",
         R"(ok {"accountProfileId":"","kind":{"shell":{}},"cwd":"/"})"},
        {R"({"kind":"shell","cwd":"/","accountProfileId":null})",
         R"(ok {"kind":{"shell":{}},"cwd":"/"})"},
        {R"({"kind":"shell","cwd":"/","argv":[]})",
         R"(ok {"kind":{"shell":{}},"cwd":"/","argv":[]})"},
        {R"({"kind":"shell","cwd":"/","argv":["ls",1]})",
         "error: invalid type: integer `1`, expected a string at line 1 column 40"},
        {R"({"kind":"shell","cwd":"/","appearance":"Dark"})",
         "error: unknown variant `Dark`, expected `light` or `dark` at line 1 column 45"},
        {R"({"kind":{"claudeCode":{}},"cwd":"/","appearance":{"dark":null}})",
         R"(ok {"kind":{"claudeCode":{}},"cwd":"/","appearance":"dark"})"},
        {R"({"kind":"","cwd":"/"})", R"(ok {"kind":{"agent":{"id":""}},"cwd":"/"})"},
        {R"({"kind":5,"cwd":"/"})",
         "error: Swift enum must be a keyed JSON object at line 1 column 9"},
        {R"({"kind":"shell","kind":"codex","cwd":"/"})",
         "error: duplicate field `kind` at line 1 column 22",
         R"(ok {"kind":{"codex":{}},"cwd":"/"})", "error: duplicate field `kind`"},
        {"null",
         "error: invalid type: null, expected struct SessionSpawnParams at line 1 column 4"},
    });
}

// [null,"shell","/tmp",null,…] cut to `length` elements.
std::string spawn_array(std::size_t length) {
    // Slots 1 and 2, the kind and the working directory, are the two that cannot be null, so they
    // get real values and the rest null. A length of 0 gives `[]` and 3 gives
    // `[null,"shell","/tmp"]`.
    std::string s = "[";
    for (std::size_t i = 0; i < length; ++i) {
        if (i) s += ',';
        s += i == 1 ? R"("shell")" : i == 2 ? R"("/tmp")" : "null";
    }
    return s + "]";
}

TEST(SessionSpawnParams, PositionalLengths) {
    const std::string whole = R"(ok {"kind":{"shell":{}},"cwd":"/tmp"})";
    // Goes one past the 18 slots of the record, so that each length too short, each accepted one
    // and the first too long are all met.
    for (std::size_t n = 0; n <= 19; ++n) {
        SCOPED_TRACE(n);
        const std::string input = spawn_array(n);
        std::string want_value;
        // From slot 13 on the fields may be left off the end, so 13 elements are enough. Before
        // that most optional fields still need their null in an array, though the keyed form lets
        // them be missing.
        if (n >= 13 && n <= 18) {
            want_value = whole;
        } else if (n == 19) {
            want_value = "error: invalid length 19, expected fewer elements in array";
        } else {
            // Positions 0 and 5 may be left off: the next one reports.
            const std::size_t at = n == 0 ? 1 : n == 5 ? 6 : n;
            want_value = "error: invalid length " + std::to_string(at) +
                         ", expected struct SessionSpawnParams with 18 elements";
        }
        EXPECT_EQ(rows::from_value<SessionSpawnParams>(input), want_value);
        // For the surplus element the buffered reader has its own sentence; for the other lengths
        // it must agree with the reader from a value.
        EXPECT_EQ(
            rows::from_buffered<SessionSpawnParams>(input),
            n == 19 ? "error: invalid length 19, expected 18 elements in sequence" : want_value);
        const std::string text = rows::from_bytes<SessionSpawnParams>(input);
        if (n == 19) {
            // Reading from text, the record is full after 18 elements and the closing bracket is
            // due. Those elements end at column 95, the comma is 96, and column 97 is the start of
            // the nineteenth.
            EXPECT_EQ(text, "error: trailing characters at line 1 column 97");
        } else {
            EXPECT_EQ(rows::without_position(text), want_value);
        }
    }
}

// Sets all 18 fields, with values a careless writer could take for nothing: an empty account, an
// empty argument list, false flags, and sizes of 0 and -1. The title has characters beyond ASCII
// and the prompt a quote and a newline, to exercise escaping. A field added to the record should
// be set here too, or the round trip no longer covers it.
SessionSpawnParams full_spawn() {
    SessionSpawnParams p;
    p.account_profile_id = "";
    p.kind = AgentKind("generic", std::string("make watch"));
    p.cwd = "/srv/app";
    p.new_worktree = false;
    p.worktree_branch = "feature/x";
    p.worktree_base = "origin/main";
    p.title = "Büild ✓";
    p.initial_prompt = "fix \"it\"\n";
    p.parent = SessionId{"s_1"};
    p.initial_cols = -1;
    p.initial_rows = 0;
    p.host = "box";
    p.same_repo_as = SessionId{"s_2"};
    p.start_directory = "/srv/app/sub";
    p.note_id = "n1";
    p.appearance = TerminalAppearance::light;
    // A list that is present but empty, which is not the same as no list: it must come out as
    // `"argv":[]`.
    p.argv = std::vector<std::string>{};
    p.keep_open = false;
    return p;
}

TEST(SessionSpawnParams, WritersReadBackEqualThroughBothReaders) {
    SessionSpawnParams bare;
    bare.kind = AgentKind("codex");
    bare.cwd = "/tmp";
    // Differs from `bare` in one point only, an account id that is present but empty, so that the
    // comparison after the loop rests on nothing else.
    SessionSpawnParams empty_account = bare;
    empty_account.account_profile_id = "";
    for (const SessionSpawnParams& p : {full_spawn(), bare, empty_account}) {
        const std::string text = record::write_text(p);
        const json::Value value = record::write_value(p);
        // The count is worked out apart from the text and must match its length in bytes, which
        // the title's multibyte characters and the prompt's escapes put to the test.
        EXPECT_EQ(record::write_count(p), text.size());
        // Takes the value made directly from the record and the one parsed from its text. Both
        // must read back to the same record, so the two writers cannot drift apart unnoticed.
        for (const json::Value& v : {value, *json::parse(text)}) {
            EXPECT_EQ(record::read_value<SessionSpawnParams>(v), p) << text;
            EXPECT_EQ(record::read_buffered<SessionSpawnParams>(json::Content::from_value(v)), p)
                << text;
        }
        // This goes from text to buffered content without a value in between, so the reader meets
        // the keys in the order of the text and not sorted.
        EXPECT_EQ(record::read_buffered<SessionSpawnParams>(*json::parse_content(text)), p) << text;
        EXPECT_EQ(record::read_bytes<SessionSpawnParams>(text), p) << text;
    }
    // The loop shows that each record equals itself after the trip; this shows that two different
    // ones stay different. It would catch an empty account being dropped on the way, or an
    // equality that takes it for none.
    EXPECT_NE(record::read_value<SessionSpawnParams>(record::write_value(bare)),
              record::read_value<SessionSpawnParams>(record::write_value(empty_account)));
    EXPECT_EQ(record::write_text(bare), R"({"kind":{"codex":{}},"cwd":"/tmp"})");
    // Text keeps the table's order; a value holds its keys sorted.
    EXPECT_EQ(
        record::write_text(full_spawn()),
        R"({"accountProfileId":"","kind":{"generic":{"command":"make watch"}},"cwd":"/srv/app",)"
        R"("newWorktree":false,"worktreeBranch":"feature/x","worktreeBase":"origin/main",)"
        R"("title":"Büild ✓","initialPrompt":"fix \"it\"\n","parent":"s_1","initialCols":-1,)"
        R"("initialRows":0,"host":"box","sameRepoAs":"s_2","startDirectory":"/srv/app/sub",)"
        R"("noteId":"n1","appearance":"light","argv":[],"keepOpen":false})");
    // The same fields as above in another order: `appearance` and `argv` move up next to the
    // account id. Comparing a record's text with a value's text therefore fails even when both are
    // right.
    EXPECT_EQ(json::to_text(record::write_value(full_spawn())),
              R"({"accountProfileId":"","appearance":"light","argv":[],"cwd":"/srv/app",)"
              R"("host":"box","initialCols":-1,"initialPrompt":"fix \"it\"\n","initialRows":0,)"
              R"("keepOpen":false,"kind":{"generic":{"command":"make watch"}},"newWorktree":false,)"
              R"("noteId":"n1","parent":"s_1","sameRepoAs":"s_2","startDirectory":"/srv/app/sub",)"
              R"("title":"Büild ✓","worktreeBase":"origin/main","worktreeBranch":"feature/x"})");
}

// The five-element case again, this time through the command. It reports 6 because slot 5 may be
// left off, prints the sentence without a prefix or position, and ends with status 1.
TEST(SessionSpawnParams, ProbeAcceptanceLine) {
    const auto run = pemu::proto::testing::probe("[null,\"shell\",\"/srv\",null,null]\n",
                                      "read SessionSpawnParams --from value");
    EXPECT_EQ(run.out, "invalid length 6, expected struct SessionSpawnParams with 18 elements\n");
    EXPECT_EQ(run.status, 1);
}

TEST(SessionLifecycle, ForkMigrateRenameContinue) {
    // The parent may be null, missing, or left off the end of an array, and it is not written in
    // any of these cases. The session id allows none of them.
    check<SessionForkParams>({
        {R"({"sessionID":"s","parent":null})", R"(ok {"sessionID":"s"})"},
        {R"({"sessionID":null})",
         "error: invalid type: null, expected a string at line 1 column 17"},
        {R"(["s"])", R"(ok {"sessionID":"s"})"},
        {"[]",
         "error: invalid length 0, expected struct SessionForkParams with 2 elements at line 1 "
         "column 2"},
    });
    // The target host may be null, but an array must still have a slot for it: `["s"]` is refused
    // and `["s",null]` is accepted. Key names are matched by case, so `sessionId` is an unknown
    // key and `sessionID` is reported missing.
    check<SessionMigrateParams>({
        {R"({"sessionID":"s","targetHost":"box"})", R"(ok {"sessionID":"s","targetHost":"box"})"},
        {R"(["s"])",
         "error: invalid length 1, expected struct SessionMigrateParams with 2 elements at line 1 "
         "column 5"},
        {R"(["s",null])", R"(ok {"sessionID":"s"})"},
        {R"({"sessionId":"s"})", "error: missing field `sessionID` at line 1 column 17"},
    });
    // The author is read as a plain word or in the keyed form with a null inside, and is written
    // as the plain word. Case counts, and `user` is not among the accepted words. For a number the
    // reader from bytes fails at the digit itself, column 35, before it has a type to name, so its
    // message differs from that of the reader from a value.
    check<SessionRenameParams>({
        {R"({"sessionID":"s","title":"t","by":"agentForUser"})",
         R"(ok {"sessionID":"s","title":"t","by":"agentForUser"})"},
        {R"({"sessionID":"s","title":"t","by":"Agent"})",
         "error: unknown variant `Agent`, expected `agent` or `agentForUser` at line 1 column 41"},
        {R"({"sessionID":"s","title":"t","by":"user"})",
         "error: unknown variant `user`, expected `agent` or `agentForUser` at line 1 column 40"},
        {R"({"sessionID":"s","title":"t","by":{"agent":null}})",
         R"(ok {"sessionID":"s","title":"t","by":"agent"})"},
        {R"({"sessionID":"s","title":"t","by":null})", R"(ok {"sessionID":"s","title":"t"})"},
        {R"({"sessionID":"s","title":"t","by":5})", "error: expected value at line 1 column 35",
         "error: invalid type: integer `5`, expected string or map", ""},
        {R"(["s","t"])", R"(ok {"sessionID":"s","title":"t"})"},
        {R"(["s"])",
         "error: invalid length 1, expected struct SessionRenameParams with 3 elements at line 1 "
         "column 5"},
        {R"({"sessionID":"s"})", "error: missing field `title` at line 1 column 17"},
    });
    // None of the three fields has a default, so an array with two elements already fails at the
    // third.
    check<SessionReparentWorktreeParams>({
        {R"({"sessionID":"s","projectRoot":"/p","worktreePath":"/w"})",
         R"(ok {"sessionID":"s","projectRoot":"/p","worktreePath":"/w"})"},
        {R"(["s","/p"])",
         "error: invalid length 2, expected struct SessionReparentWorktreeParams with 3 elements "
         "at line 1 column 10"},
    });
    // Here the account id is required, unlike in the spawn parameters. An empty one is accepted
    // and kept, so only leaving the field out is an error.
    check<ContinueAccountParams>({
        {R"({"sessionID":"s","accountProfileId":""})",
         R"(ok {"sessionID":"s","accountProfileId":""})"},
        {R"({"sessionID":"s"})", "error: missing field `accountProfileId` at line 1 column 17"},
        {R"(["s"])",
         "error: invalid length 1, expected struct ContinueAccountParams with 2 elements at line 1 "
         "column 5"},
    });
}

// An entry with neither title nor creation time. Its kind is spelled `claude-code` and its time is
// an integer; both are written back in another form, as `{"claudeCode":{}}` and with `.0`.
constexpr std::string_view kEntry =
    R"({"id":"c1","kind":"claude-code","cwd":"/w","transcriptPath":"/t.jsonl","lastActiveAt":1700000000000,"cwdExists":true})";

TEST(SessionLifecycle, HistoryEntryAndResume) {
    // `createdAt` may be null but `lastActiveAt` may not, and whole numbers are taken for it and
    // written as floating point, `1` as `1.0`. The last slot, `cwdExists`, is required, so seven
    // elements of eight are refused and no slot may be left off. When several fields are missing
    // the first in the record's order is named, which is why `{"kind":"codex"}` reports `id`.
    check<HistoryEntry>({
        {kEntry,
         R"(ok {"id":"c1","kind":{"claudeCode":{}},"cwd":"/w","transcriptPath":"/t.jsonl","lastActiveAt":1700000000000.0,"cwdExists":true})"},
        {R"({"id":"c","kind":"codex","cwd":"/w","transcriptPath":"/t","lastActiveAt":null,"cwdExists":true})",
         "error: invalid type: null, expected f64 at line 1 column 77"},
        {R"({"id":"c","kind":"codex","cwd":"/w","transcriptPath":"/t","lastActiveAt":1.5,"createdAt":null,"cwdExists":false})",
         R"(ok {"id":"c","kind":{"codex":{}},"cwd":"/w","transcriptPath":"/t","lastActiveAt":1.5,"cwdExists":false})"},
        {R"({"kind":"codex"})", "error: missing field `id` at line 1 column 16"},
        {R"({"id":"c","cwd":"/w"})", "error: missing field `kind` at line 1 column 21"},
        {R"(["c","codex","/w",null,"/t",1,null])",
         "error: invalid length 7, expected struct HistoryEntry with 8 elements at line 1 column "
         "35"},
        {R"(["c","codex","/w",null,"/t",1,null,true])",
         R"(ok {"id":"c","kind":{"codex":{}},"cwd":"/w","transcriptPath":"/t","lastActiveAt":1.0,"cwdExists":true})"},
    });
    // A string made from the view, since the inputs below are put together with `+`, which does
    // not join a literal to a string_view.
    const std::string entry(kEntry);
    // The expected record is built from what the entry's own reader gives, so the nested entry
    // must read just as it does alone. `substr(3)` cuts the leading "ok " from that answer.
    check<ResumeFromHistoryParams>({
        {"[" + entry + "]",
         R"(ok {"entry":)" + rows::from_bytes<HistoryEntry>(entry).substr(3) + "}"},
        {R"({"entry":null})",
         "error: invalid type: null, expected struct HistoryEntry at line 1 column 13"},
        {"{}", "error: missing field `entry` at line 1 column 2"},
    });
    // Without title and creation time the entry writes six keys.
    const json::Value v = record::write_value(*record::read_bytes<HistoryEntry>(kEntry));
    // Counting the keys shows that the two absent fields are left out altogether and not written
    // as null.
    EXPECT_EQ(v.as_object().size(), 6u);
    // An empty history still writes its list, so a client finds `entries` whether or not there is
    // anything in it.
    EXPECT_EQ(record::write_text(SessionHistoryResult{}), R"({"entries":[]})");
}

TEST(SessionLifecycle, Answers) {
    EXPECT_EQ(record::write_text(AgentRenameResult{true, "Fix login", std::nullopt}),
              R"({"applied":true,"title":"Fix login"})");
    // Written through a value the keys are sorted, so `reason` comes before `title`. It appears
    // only when there is one, as the line above without a reason shows.
    EXPECT_EQ(json::to_text(record::write_value(AgentRenameResult{false, "Mine", "userNamed"})),
              R"({"applied":false,"reason":"userNamed","title":"Mine"})");
    EXPECT_EQ(record::write_text(SessionRenameParams{SessionId{"s"}, "t", std::nullopt}),
              R"({"sessionID":"s","title":"t"})");
    EXPECT_EQ(record::write_text(SessionRenameParams{SessionId{"s"}, "t", RenameAuthor::agent}),
              R"({"sessionID":"s","title":"t","by":"agent"})");

    std::ifstream in(pemu::test::test_data_dir() + "/full_session_record.json");
    std::stringstream s;
    s << in.rdbuf();
    // A stored record is used in place of one built here, so the answers below carry a full
    // session. If the file cannot be opened the text is empty, the read fails, and the assertion
    // stops the test before the record is used.
    auto session = record::read_bytes<SessionRecord>(s.str());
    ASSERT_TRUE(session.has_value()) << session.error().display();
    // The session is written through a value because the answers below are as well. Both sides
    // then have their keys sorted, and this text can be pasted into the expected ones as it is.
    const std::string session_text = json::to_text(record::write_value(*session));
    const json::Value migrated =
        record::write_value(SessionMigrateResult{*session, true, std::nullopt});
    // The missing third member leaves no trace in the text: there is no key for it and no null.
    EXPECT_EQ(json::to_text(migrated),
              R"({"session":)" + session_text + R"(,"transcriptMigrated":true})");
    const json::Value reconnected =
        record::write_value(SessionReconnectResult{*session, false, false, std::nullopt, false});
    // The two false flags here are written out, while the absent `uncertainInput` and the false
    // `inputLineCleared` are not. A false flag is thus treated differently from field to field,
    // and a client must not take a missing `inputLineCleared` for an error.
    EXPECT_EQ(
        json::to_text(reconnected),
        R"({"session":)" + session_text + R"(,"started":false,"uncertainInputDiscarded":false})");
    // What the Holder said of input in doubt is told only when there was
    // some; the cleared line only when it was cleared.
    const json::Value settled = record::write_value(
        SessionReconnectResult{*session, true, false, UncertainInput::delivered, true});
    const std::string settled_text = json::to_text(settled);
    // Only the fragments are looked for, since the whole text was settled by the comparison above.
    EXPECT_NE(settled_text.find(R"("inputLineCleared":true)"), std::string::npos) << settled_text;
    EXPECT_NE(settled_text.find(R"("uncertainInput":"delivered")"), std::string::npos) << settled_text;
    // Reads the answer back to show that the two fields which are written only at times are also
    // understood, and not merely put out.
    auto read_back = record::read_value<SessionReconnectResult>(settled);
    ASSERT_TRUE(read_back) << read_back.error().display();
    EXPECT_EQ(read_back->uncertain_input, UncertainInput::delivered);
    EXPECT_TRUE(read_back->input_line_cleared);
    const json::Value partly = record::write_value(
        SessionReconnectResult{*session, true, true, UncertainInput::partly_delivered, false});
    EXPECT_NE(json::to_text(partly).find(R"("uncertainInput":"partlyDelivered")"), std::string::npos);
    // The input was in doubt here but the line was not cleared, so the two fields do not depend on
    // each other: one is written and the other is left out.
    EXPECT_EQ(json::to_text(partly).find("inputLineCleared"), std::string::npos);
}

}  // namespace
}  // namespace session_lifecycle_test
}  // namespace pemu::proto
