#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/record/record.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace {

using table::from_value;

// The methods read their parameters from a request's parsed `params`.
struct Row {
    std::string (*read)(std::string_view);
    std::string_view in, want;
};

void run(std::initializer_list<Row> rows) {
    for (const Row& r : rows) EXPECT_EQ(r.read(r.in), r.want) << r.in;
}

TEST(TerminalInput, Readers) {
    run({
        {from_value<SendTextParams>, R"({"sessionID":"s","text":"ls\n","submit":true})",
         R"({"sessionID":"s","text":"ls\n","submit":true})"},
        {from_value<SendTextParams>, R"({"sessionID":"s","text":"x"})",
         "error: missing field `submit`"},
        {from_value<SendTextParams>, R"({"text":"x","submit":false})",
         "error: missing field `sessionID`"},
        {from_value<SendTextParams>, R"(["s","x",false])",
         R"({"sessionID":"s","text":"x","submit":false})"},
        {from_value<SendTextParams>, R"(["s","x"])",
         "error: invalid length 2, expected struct SendTextParams with 3 elements"},
        {from_value<SendTextParams>, "5",
         "error: invalid type: integer `5`, expected struct SendTextParams"},
        {from_value<DeliverMessageParams>,
         R"({"submit":true,"text":"hi","messageID":"m","senderID":"o","sessionID":"s"})",
         R"({"sessionID":"s","senderID":"o","messageID":"m","text":"hi","submit":true})"},
        {from_value<DeliverMessageParams>, R"(["s","o","m","hi"])",
         "error: invalid length 4, expected struct DeliverMessageParams with 5 elements"},
        {from_value<SendKeyResult>, R"({"bytesAccepted":3})", R"({"bytesAccepted":3})"},
        {from_value<SendKeyResult>, R"({"bytesAccepted":-3})",
         "error: invalid value: integer `-3`, expected usize"},
        {from_value<ResizeParams>, R"({"sessionID":"s","cols":-1,"rows":0})",
         R"({"sessionID":"s","cols":-1,"rows":0})"},
        {from_value<ResizeParams>, R"({"sessionID":"s","cols":80.0,"rows":24})",
         "error: invalid type: floating point `80.0`, expected i64"},
        {from_value<ResizeParams>, R"({"sessionID":"s","cols":9223372036854775808,"rows":24})",
         "error: invalid value: integer `9223372036854775808`, expected i64"},
    });
    EXPECT_EQ(table::from_bytes<SendTextParams>(R"({"sessionID":"s","text":"x"})"),
              "error: missing field `submit` at line 1 column 28");
}

TEST(TerminalReads, ScreenImageAndTitle) {
    run({
        {from_value<ReadScreenParams>, R"({"sessionID":"s"})",
         R"({"sessionID":"s","unwrap":false,"ansi":false,"scrollback":false})"},
        {from_value<ReadScreenParams>, R"(["s",true])",
         R"({"sessionID":"s","unwrap":true,"ansi":false,"scrollback":false})"},
        {from_value<ReadScreenParams>, "[]",
         "error: invalid length 0, expected struct ReadScreenParams with 4 elements"},
        {from_value<ReadScreenParams>, R"({"sessionID":"s","ansi":null})",
         "error: invalid type: null, expected a boolean"},
        {from_value<ReadScreenResult>, R"({"text":"a\nb","cols":80,"rows":24})",
         R"({"text":"a\nb","cols":80,"rows":24})"},
        {from_value<ReadScreenResult>, R"({"text":"","cols":80.0,"rows":24})",
         "error: invalid type: floating point `80.0`, expected i64"},
        {from_value<SessionReadImageParams>, R"({"sessionID":"s","key":"k"})",
         R"({"sessionID":"s","key":"k","offset":0})"},
        {from_value<SessionReadImageParams>, R"(["s","k"])",
         R"({"sessionID":"s","key":"k","offset":0})"},
        {from_value<SessionReadImageParams>, R"(["s"])",
         "error: invalid length 1, expected struct SessionReadImageParams with 3 elements"},
        {from_value<SessionReadImageParams>, R"({"sessionID":"s","key":"k","offset":-1})",
         "error: invalid value: integer `-1`, expected u64"},
        {from_value<SessionTerminalTitleResult>, R"({"sessionID":"s"})",
         R"({"sessionID":"s","title":null})"},
        {from_value<SessionTerminalTitleResult>, R"({"sessionID":"s","title":"vim"})",
         R"({"sessionID":"s","title":"vim"})"},
    });
    EXPECT_EQ(json::to_text(
                  record::write_value(SessionTerminalTitleResult{SessionId{"s"}, std::nullopt})),
              R"({"sessionID":"s","title":null})");
}

TEST(TerminalReads, Transcripts) {
    run({
        {from_value<ReadTranscriptParams>, R"({"sessionID":"s","turns":null})",
         R"({"sessionID":"s"})"},
        {from_value<ReadTranscriptParams>, R"({"sessionID":"s","turns":0})",
         R"({"sessionID":"s","turns":0})"},
        {from_value<ReadTranscriptParams>, R"(["s"])", R"({"sessionID":"s"})"},
        {from_value<ReadTranscriptParams>, R"({"sessionID":"s","turns":4294967296})",
         "error: invalid value: integer `4294967296`, expected u32"},
        {from_value<ReadTranscriptResult>, "[false]",
         "error: invalid length 2, expected struct ReadTranscriptResult with 3 elements"},
        {from_value<ReadTranscriptResult>, R"([false,"no transcript",[]])",
         R"({"available":false,"reason":"no transcript","turns":[]})"},
        {from_value<ReadTranscriptResult>,
         R"({"available":true,"reason":null,"turns":[["user","hi"],{"role":"agent","text":"ok","turn":3}]})",
         R"({"available":true,"turns":[{"role":"user","text":"hi"},{"role":"agent","text":"ok","turn":3}]})"},
        {from_value<ReadTranscriptResult>, R"({"available":true})", "error: missing field `turns`"},
        {from_value<TranscriptTurnRecord>, R"({"role":"user","text":"hi","turn":null})",
         R"({"role":"user","text":"hi"})"},
        {from_value<TranscriptTurnRecord>, R"(["user"])",
         "error: invalid length 1, expected struct TranscriptTurnRecord with 3 elements"},
    });
    const ReadTranscriptResult unavailable{false, "transcript unavailable", {}};
    EXPECT_EQ(json::to_text(record::write_value(unavailable)),
              R"({"available":false,"reason":"transcript unavailable","turns":[]})");

    struct Speaker {
        std::string_view speaker, role;
    };
    for (const Speaker s :
         {Speaker{"You", "user"}, Speaker{"Claude", "agent"}, Speaker{"Codex", "agent"},
          Speaker{"you", "agent"}, Speaker{"You ", "agent"}}) {
        const TranscriptTurnRecord turn = project_transcript_turn(s.speaker, "text");
        EXPECT_EQ(turn.role, s.role) << s.speaker;
        EXPECT_EQ(turn.text, "text");
        EXPECT_FALSE(turn.turn.has_value());
    }
}

TEST(TerminalReads, Diffs) {
    run({
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s"})", R"({"sessionID":"s"})"},
        {from_value<SessionReadDiffParams>, R"(["s",null])", R"({"sessionID":"s"})"},
        {from_value<SessionReadDiffParams>, R"(["s"])",
         "error: invalid length 1, expected struct SessionReadDiffParams with 2 elements"},
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s","base":"head"})",
         R"({"sessionID":"s","base":"head"})"},
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s","base":{"head":null}})",
         R"({"sessionID":"s","base":"head"})"},
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s","base":"tip"})",
         "error: unknown variant `tip`, expected `defaultBranch` or `head`"},
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s","base":5})",
         "error: invalid type: integer `5`, expected string or map"},
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s","base":{"head":1}})",
         "error: invalid type: integer `1`, expected unit"},
        {from_value<SessionReadDiffParams>, R"({"sessionID":"s","base":{}})",
         "error: invalid value: map, expected map with a single key"},
        {from_value<SessionReadDiffResult>,
         R"({"patch":"ZGlmZgo=","repoRoot":"/r","truncated":false,"baseRef":"main"})",
         R"({"patch":"ZGlmZgo=","repoRoot":"/r","truncated":false,"baseRef":"main"})"},
        {from_value<SessionReadDiffResult>, R"({"patch":"","repoRoot":"/r","truncated":true})",
         R"({"patch":"","repoRoot":"/r","truncated":true})"},
        {from_value<SessionReadDiffResult>, R"({"patch":"abc","repoRoot":"/r","truncated":true})",
         "error: base64 length must be a multiple of four"},
        {from_value<SessionReadDiffResult>, R"({"truncated":true})",
         "error: missing field `patch`"},
        {from_value<SessionReadDiffResult>, R"(["","/r",false])",
         "error: invalid length 3, expected struct SessionReadDiffResult with 4 elements"},
    });
    EXPECT_EQ(SessionReadDiffParams{}.base_or_default(), SessionDiffBase::default_branch);
    // Patch bytes need not be text.
    const SessionReadDiffResult binary{{0xff, 0x00, 0xfe}, "/r", false, std::nullopt};
    EXPECT_EQ(record::write_text(binary), R"({"patch":"/wD+","repoRoot":"/r","truncated":false})");
    EXPECT_EQ(*record::read_bytes<SessionReadDiffResult>(record::write_text(binary)), binary);
}

TEST(TerminalReads, ListDirQueryIsFlattened) {
    run({
        {from_value<SessionListDirParams>, R"({"sessionID":"s"})",
         R"({"sessionID":"s","path":"","includeFiles":false,"prefix":"","limit":2000})"},
        {from_value<SessionListDirParams>, R"({"sessionID":"s","limit":5,"extra":[1]})",
         R"({"sessionID":"s","path":"","includeFiles":false,"prefix":"","limit":5})"},
        {from_value<SessionListDirParams>,
         R"({"sessionID":"s","limit":0,"path":"~/src","includeFiles":true,"prefix":"a"})",
         R"({"sessionID":"s","path":"~/src","includeFiles":true,"prefix":"a","limit":0})"},
        {from_value<SessionListDirParams>, R"(["s"])",
         "error: invalid type: sequence, expected struct SessionListDirParams"},
        {from_value<SessionListDirParams>, "null",
         "error: invalid type: null, expected struct SessionListDirParams"},
        {from_value<SessionListDirParams>, R"({"sessionID":"s","limit":-1})",
         "error: invalid value: integer `-1`, expected u32"},
        {from_value<SessionListDirParams>, R"({"sessionID":"s","path":null})",
         "error: invalid type: null, expected a string"},
        // A wrong sessionID, then a missing one, then a wrong query value;
        // of two wrong query values, the smaller key.
        {from_value<SessionListDirParams>, R"({"sessionID":5,"limit":-1})",
         "error: invalid type: integer `5`, expected a string"},
        {from_value<SessionListDirParams>, R"({"limit":-1})", "error: missing field `sessionID`"},
        {from_value<SessionListDirParams>,
         R"({"sessionID":"s","prefix":1,"includeFiles":1,"limit":-1})",
         "error: invalid type: integer `1`, expected a boolean"},
    });
}

}  // namespace
}  // namespace pemu::proto
