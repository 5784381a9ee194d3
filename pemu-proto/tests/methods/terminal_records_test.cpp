#include <gtest/gtest.h>

#include <string>

#include "pemu/json/json.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/proto/methods/terminal_reads.hpp"
#include "pemu/record/record.hpp"
#include "record_table.hpp"

namespace pemu::proto {
namespace terminal_records_test {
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
         "error: invalid length 0, expected struct ReadScreenParams with 6 elements"},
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

TEST(TerminalReads, ScrollbackTextCells) {
    const std::string tail =
        R"("firstRow":-2,"visibleStartRow":0,"cols":80,"rows":24,"contentSeq":7,"isAltScreen":false})";
    const auto with_cells = [&](std::string_view cells) {
        return R"({"lines":["界a"],"textCells":)" + std::string(cells) + "," + tail;
    };
    const std::string plain = R"({"lines":["界a"],)" + tail;
    struct CellsRow {
        std::string_view cells, want_bytes, want_value;
    };
    const CellsRow cell_rows[] = {
        {R"({"x":[]})",
         "error: invalid value: expected key to be a number in quotes at line 1 column 32",
         "error: invalid value: expected key to be a number in quotes"},
        {"null", "error: invalid type: null, expected a map at line 1 column 34",
         "error: invalid type: null, expected a map"},
        {"[]", "error: invalid type: sequence, expected a map at line 1 column 30",
         "error: invalid type: sequence, expected a map"},
        {R"({"-1":[]})", "error: invalid value: integer `-1`, expected usize at line 1 column 34",
         "error: invalid value: integer `-1`, expected usize"},
        {R"({"0":[[0,1,2]]})",
         "error: trailing characters at line 1 column 42",
         "error: invalid length 3, expected fewer elements in array"},
        {R"({"0":[[0,65536]]})", "error: invalid value: integer `65536`, expected u16 at line 1 column 44",
         "error: invalid value: integer `65536`, expected u16"},
        {R"({"0":[[0]]})",
         "error: invalid length 1, expected an array of length 2 at line 1 column 39",
         "error: invalid length 1, expected an array of length 2"},
    };
    for (const CellsRow& r : cell_rows) {
        EXPECT_EQ(table::from_bytes<ReadScrollbackResult>(with_cells(r.cells)), r.want_bytes) << r.cells;
        EXPECT_EQ(from_value<ReadScrollbackResult>(with_cells(r.cells)), r.want_value) << r.cells;
    }
    EXPECT_EQ(from_value<ReadScrollbackResult>(R"([["x"]])"),
              "error: invalid length 2, expected struct ReadScrollbackResult with 8 elements");
    // An empty map writes no key; a present one keeps its pairs.
    EXPECT_EQ(from_value<ReadScrollbackResult>(with_cells("{}")), plain);
    EXPECT_EQ(from_value<ReadScrollbackResult>(plain), plain);
    EXPECT_EQ(from_value<ReadScrollbackResult>(with_cells(R"({"0":[[0,2],[2,3]]})")),
              with_cells(R"({"0":[[0,2],[2,3]]})"));
    // Unknown keys are ignored, the answer is read back by the bridge.
    EXPECT_EQ(table::from_bytes<ReadScrollbackResult>(R"({"more":{"a":[1]},)" + plain.substr(1)), plain);

    ReadScrollbackResult r;
    r.lines = {"a", "b"};
    r.text_cells[10] = {{0, 2}};
    r.text_cells[9] = {{1, 2}, {1, 2}};
    // In a value the keys sort as strings; in text they keep line order.
    EXPECT_EQ(json::to_text(record::write_value(r)),
              R"({"cols":0,"contentSeq":0,"firstRow":0,"isAltScreen":false,"lines":["a","b"],"rows":0,"textCells":{"10":[[0,2]],"9":[[1,2],[1,2]]},"visibleStartRow":0})");
    EXPECT_EQ(record::write_text(r),
              R"({"lines":["a","b"],"textCells":{"9":[[1,2],[1,2]],"10":[[0,2]]},"firstRow":0,"visibleStartRow":0,"cols":0,"rows":0,"contentSeq":0,"isAltScreen":false})");
    EXPECT_EQ(*record::read_bytes<ReadScrollbackResult>(record::write_text(r)), r);
    EXPECT_EQ(*record::read_value<ReadScrollbackResult>(record::write_value(r)), r);
}

TEST(TerminalReads, ScrollbackCells) {
    run({
        {from_value<ReadScrollbackCellsParams>, R"({"sessionID":"s","firstRow":-5,"maxRows":10})",
         R"({"sessionID":"s","firstRow":-5,"maxRows":10,"styles":false})"},
        {from_value<ReadScrollbackCellsParams>, R"(["s",1,2,true])",
         R"({"sessionID":"s","firstRow":1,"maxRows":2,"styles":true})"},
        {from_value<ReadScrollbackCellsParams>, R"(["s",1])",
         "error: invalid length 2, expected struct ReadScrollbackCellsParams with 4 elements"},
        {from_value<ReadScrollbackCellsParams>, R"({"sessionID":"s","firstRow":1})",
         "error: missing field `maxRows`"},
        {from_value<ReadScrollbackCellsResult>,
         R"({"payload":"","firstRow":0,"rowCount":0,"totalRows":0,"liveStartRow":0,"cols":80,"contentSeq":1})",
         R"({"payload":"","firstRow":0,"rowCount":0,"totalRows":0,"liveStartRow":0,"cols":80,"contentSeq":1})"},
        {from_value<ReadScrollbackCellsResult>,
         R"({"metadata":[],"payload":"AQI=","firstRow":0,"rowCount":1,"totalRows":1,"liveStartRow":0,"cols":80,"contentSeq":1})",
         R"({"payload":"AQI=","firstRow":0,"rowCount":1,"totalRows":1,"liveStartRow":0,"cols":80,"contentSeq":1})"},
        {from_value<ReadScrollbackCellsResult>,
         R"({"metadata":[{"links":[[0,2,"https://x"]]},{}],"payload":"AQI=","firstRow":0,"rowCount":2,"totalRows":2,"liveStartRow":0,"cols":80,"contentSeq":1})",
         R"({"metadata":[{"links":[{"start":0,"end":2,"uri":"https://x"}]},{}],"payload":"AQI=","firstRow":0,"rowCount":2,"totalRows":2,"liveStartRow":0,"cols":80,"contentSeq":1})"},
        {from_value<ReadScrollbackCellsResult>,
         R"({"payload":"AQI","firstRow":0,"rowCount":0,"totalRows":0,"liveStartRow":0,"cols":80,"contentSeq":1})",
         "error: base64 length must be a multiple of four"},
        {from_value<ReadScrollbackCellsResult>, R"({"payload":""})", "error: missing field `firstRow`"},
    });
    // The remote side's response carries the compact text and reads it back.
    ReadScrollbackCellsResult r;
    r.metadata.resize(2);
    r.metadata[1].graphemes.push_back({});
    r.payload = {0, 1, 2, 255};
    r.first_row = -1;
    r.row_count = 2;
    r.cols = 3;
    r.content_seq = 18446744073709551615u;
    const std::string text = record::write_text(r);
    EXPECT_EQ(*record::read_bytes<ReadScrollbackCellsResult>(text), r) << text;
    EXPECT_EQ(*record::read_value<ReadScrollbackCellsResult>(record::write_value(r)), r);
    EXPECT_EQ(table::from_bytes<ReadScrollbackCellsResult>(R"({"unknown":[[[]]],)" + text.substr(1)),
              text);
}

TEST(TerminalReads, CaptureFind) {
    const std::string cells =
        R"({"payload":"","firstRow":0,"rowCount":0,"totalRows":0,"liveStartRow":0,"cols":80,"contentSeq":1})";
    const std::string whole = R"({"owner":"find","captureRevision":3,"sessionId":"s","isAltScreen":true,"visibleRows":24,"partial":false,"cells":)" +
                              cells + "}";
    EXPECT_EQ(from_value<CaptureFindResult>(whole), whole);
    const std::string with_origin = whole.substr(0, whole.size() - 1) + R"(,"historyOrigin":-40})";
    EXPECT_EQ(from_value<CaptureFindResult>(with_origin), with_origin);
    std::string upper = whole;
    upper.replace(upper.find("sessionId"), 9, "sessionID");
    EXPECT_EQ(from_value<CaptureFindResult>(upper), "error: missing field `sessionId`");
}

TEST(TerminalReads, ImageChunks) {
    run({
        {from_value<SessionReadImageResult>,
         R"({"format":"png","compressed":false,"width":1,"height":2,"total":3,"offset":0,"data":"YWJj"})",
         R"({"format":"png","width":1,"height":2,"total":3,"offset":0,"data":"YWJj"})"},
        {from_value<SessionReadImageResult>,
         R"({"format":{"rgb":null},"compressed":true,"width":4294967295,"height":2,"total":3,"offset":1,"data":""})",
         R"({"format":"rgb","compressed":true,"width":4294967295,"height":2,"total":3,"offset":1,"data":""})"},
        {from_value<SessionReadImageResult>,
         R"({"format":"webp","width":1,"height":2,"total":3,"offset":0,"data":""})",
         "error: unknown variant `webp`, expected one of `png`, `jpeg`, `gif`, `rgba`, `rgb`"},
        {from_value<SessionReadImageResult>,
         R"({"format":"PNG","width":1,"height":2,"total":3,"offset":0,"data":""})",
         "error: unknown variant `PNG`, expected one of `png`, `jpeg`, `gif`, `rgba`, `rgb`"},
        {from_value<SessionReadImageResult>,
         R"({"format":"gif","width":4294967296,"height":2,"total":3,"offset":0,"data":""})",
         "error: invalid value: integer `4294967296`, expected u32"},
    });
    const SessionReadImageResult chunk{InlineImageFormat::rgba, true, 2, 1, 8, 4, {1, 2, 3, 4}};
    EXPECT_EQ(json::to_text(record::write_value(chunk)),
              R"({"compressed":true,"data":"AQIDBA==","format":"rgba","height":1,"offset":4,"total":8,"width":2})");
}

TEST(TerminalReads, ListDirAnswer) {
    SessionListDirResult r;
    r.session_id = SessionId{"s"};
    r.cwd = "/home/u";
    r.path = "/home/u/src";
    r.entries = {{"a", ListDirEntryKind::directory, false}, {"l", ListDirEntryKind::other, true},
                 {"f", ListDirEntryKind::file, false}};
    EXPECT_EQ(record::write_text(r),
              R"({"sessionID":"s","cwd":"/home/u","path":"/home/u/src","entries":[{"name":"a","kind":"directory"},{"name":"l","kind":"other","symlink":true},{"name":"f","kind":"file"}],"truncated":false})");
    r.host = "build-box";
    r.entries.clear();
    r.truncated = true;
    r.failure = ListDirFailure::not_a_directory;
    EXPECT_EQ(json::to_text(record::write_value(r)),
              R"({"cwd":"/home/u","entries":[],"failure":"not_a_directory","host":"build-box","path":"/home/u/src","sessionID":"s","truncated":true})");
    EXPECT_EQ(*record::read_value<SessionListDirResult>(record::write_value(r)), r);
    table::expect_writers_agree(r);
}

}  // namespace
}  // namespace terminal_records_test
}  // namespace pemu::proto
