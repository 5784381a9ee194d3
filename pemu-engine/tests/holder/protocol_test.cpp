/*
 * Checks the formats a holder exchanges or stores: JSON records, error texts, the exit marker
 * inside terminal output and the child record file. Record tests compare complete JSON when
 * writing and look for a telling fragment of the error when reading. Marker tests append bytes to
 * a pending buffer and call drain, which hands out decided bytes and leaves an undecided tail, so
 * the same buffer must be used for the next call. Child record tests use real files, because type,
 * size and owner decide whether one is read.
 */
#include "pemu/engine/holder/protocol.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "pemu/record/record.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace protocol_test {

using namespace pemu::engine;
namespace rec = pemu::record;
using pemu::test::TempDir;

namespace {

// Gives the expected marker without calling the encoder, so an encoder mistake cannot hide in the
// expectation. A text that is not in the table yields an empty string, which matches no marker.
std::string marker(std::string_view json) {
    // The Base64 of a few fixed JSON texts, worked out by hand once.
    struct Row {
        std::string_view json;
        std::string_view base64;
    };
    static const Row rows[] = {
        {R"({"reason":"exited","code":0})", "eyJyZWFzb24iOiJleGl0ZWQiLCJjb2RlIjowfQ=="},
    };
    for (const auto& row : rows) {
        if (row.json == json) {
            return std::string(HolderExitMarker::prefix) + std::string(row.base64) + "\x07";
        }
    }
    return {};
}

// An exit fills the code and leaves the signal empty; the helper below does the reverse. The empty
// one is left out of the JSON.
HolderExitStatus exited(int code) { return {HolderExitReason::exited, code, std::nullopt}; }
HolderExitStatus signaled(int sig) { return {HolderExitReason::signaled, std::nullopt, sig}; }

}  // namespace

// ---------------------------------------------------------------------------
// Records

TEST(HolderRecords, WritersKeepTheListedKeyOrderAndLeaveAbsentOptionalsOut) {
    // Every other optional is unset, so just the two keys appear.
    HolderRequest stat;
    stat.op = HolderOperation::stat;
    stat.line_probe = true;
    EXPECT_EQ(rec::write_text(stat), R"({"op":"stat","lineProbe":true})");

    // The values follow the order of the members. lineProbe is false here and still written:
    // absent means unset, not false or zero.
    HolderRequest all{HolderOperation::output_stream, 1, "QQ==", 80, 24, 15, false, 7};
    EXPECT_EQ(rec::write_text(all),
              R"({"op":"output-stream","streamVersion":1,"data":"QQ==","cols":80,"rows":24,)"
              R"("sig":15,"lineProbe":false,"resumeFrom":7})");

    // The operation is spelled with a hyphen in the JSON, unlike the enumerator.
    HolderRequest kill;
    kill.op = HolderOperation::kill_tree;
    EXPECT_EQ(rec::write_text(kill), R"({"op":"kill-tree"})");

    // The version in the expected text is not set here; it comes from the record's default. The
    // disk capacity of 0 is written like any other number.
    HolderManagerRequest launch;
    launch.op = HolderManagerOperation::launch;
    launch.spec = HolderLaunchSpec{"s_1", "/h/s_1.sock", "/h/s_1.pid", "/l/s_1.log", {"sh", "-c", "x"},
                                   "/w", {{"A", "1"}}, 80, 24, 0};
    launch.engine_pid = 42;
    EXPECT_EQ(rec::write_text(launch),
              R"({"version":2,"op":"launch","spec":{"sessionID":"s_1","socketPath":"/h/s_1.sock",)"
              R"("pidFilePath":"/h/s_1.pid","logFilePath":"/l/s_1.log","argv":["sh","-c","x"],)"
              R"("cwd":"/w","environment":{"A":"1"},"cols":80,"rows":24,"diskCapacity":0},)"
              R"("enginePID":42})");

    // Optionals that were not set leave no null behind, so the epoch offset follows the log offset
    // directly.
    HolderStat s;
    s.child_pid = 9;
    s.alive = true;
    s.log_offset = 100;
    s.epoch_offset = 4;
    EXPECT_EQ(rec::write_text(s), R"({"childPID":9,"alive":true,"logOffset":100,"epochOffset":4})");
    // The unset value in the middle is skipped, and the keys around it keep their order.
    EXPECT_EQ(rec::write_text(HolderChildRecord{7, std::nullopt, 3}),
              R"({"childPID":7,"epochOffset":3})");
}

TEST(HolderRecords, ReadersFollowTheCommonRules) {
    struct Case {
        const char* name;
        std::string_view json;
        std::string_view error;  // empty: reads
    };
    // Null reads as absent, and unknown keys are skipped even when their values are nested. A
    // repeated key is an error and does not let the last one win. 65536 is one more than 16 bits
    // can hold. The identity row shows that nested records are checked for meaning too: its JSON
    // is well formed, but pid 0 is refused.
    const Case cases[] = {
        {"stat without logOffset", R"({"ok":true,"stat":{"childPID":1,"alive":true}})",
         "missing field `logOffset`"},
        {"null and unknown keys", R"({"ok":true,"stat":{"childPID":1,"alive":true,"logOffset":0,)"
                                  R"("foregroundPID":null,"fresh":[1,{"x":2}]},"later":1})", ""},
        {"key given twice", R"({"ok":true,"ok":false})", "duplicate field `ok`"},
        {"wrong type names the record", R"({"ok":true,"stat":5})", "expected struct HolderStat"},
        {"u16 out of range", R"({"ok":true,"streamVersion":65536})", "u16"},
        {"negative u64", R"({"ok":true,"startOffset":-1})", "u64"},
        {"identity checked", R"({"ok":true,"stat":{"childPID":1,"alive":true,"logOffset":0,)"
                             R"("childIdentity":{"pid":0,"birth":{"platform":"linux",)"
                             R"("bootId":"12345678-1234-1234-1234-123456789abc","startTicks":1,)"
                             R"("clockTicksPerSecond":100}}}})",
         "invalid process PID"},
        {"unknown operation", R"({"op":"dance"})", "unknown variant `dance`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The operation belongs to requests and not to responses, so this one row is read as the
        // other record type.
        if (std::string_view(c.name) == "unknown operation") {
            auto r = rec::read_bytes<HolderRequest>(c.json);
            ASSERT_FALSE(r);
            // Only a fragment is compared, because the full message also contains text around it.
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
            continue;
        }
        auto r = rec::read_bytes<HolderResponse>(c.json);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error().display();
            ASSERT_TRUE(r->stat);
            // Holds for the row that gives foregroundPID as null: the value must be missing, not
            // zero.
            EXPECT_EQ(r->stat->foreground_pid, std::nullopt);
        } else {
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().display().find(c.error), std::string::npos) << r.error().display();
        }
    }
}

TEST(HolderRecords, ExitStatusReasonIsOneOfTwo) {
    // A signaled status carries no code, and reading it must not ask for one.
    EXPECT_TRUE(rec::read_bytes<HolderExitStatus>(R"({"reason":"signaled","signal":9})"));
    // An unknown reason fails the whole read, which is what lets the marker reader pass such
    // payloads through as output.
    EXPECT_FALSE(rec::read_bytes<HolderExitStatus>(R"({"reason":"vanished"})"));
    EXPECT_EQ(rec::write_text(signaled(15)), R"({"reason":"signaled","signal":15})");
}

// The name is a fixed word for each kind, while the display puts a readable prefix before the
// message. They differ for invalid_request, which displays as "holder request".
TEST(HolderErrorTest, KindsHaveNamesAndDisplayPrefixes) {
    struct Case {
        HolderError error;
        std::string_view name;
        std::string_view display;
    };
    const Case cases[] = {
        {HolderError::invalid_request("m"), "invalid_request", "holder request: m"},
        {HolderError::transport("m"), "transport", "holder transport: m"},
        {HolderError::rejected("unknown error"), "rejected", "holder rejected: unknown error"},
        {HolderError::launch("m"), "launch", "holder launch: m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.name(), c.name);
        EXPECT_EQ(c.error.display(), c.display);
    }
}

// ---------------------------------------------------------------------------
// Exit marker

TEST(HolderExitMarkerTest, EncodeWritesPrefixBase64JsonAndBel) {
    // Compared with bytes worked out apart from the encoder; the signaled case below is checked by
    // draining it again.
    EXPECT_EQ(HolderExitMarker::encode(exited(0)), marker(R"({"reason":"exited","code":0})"));
    std::string pending = HolderExitMarker::encode(signaled(9));
    auto drained = HolderExitMarker::drain(pending);
    // The marker was the whole input, so nothing may be left to show.
    EXPECT_EQ(drained.output, "");
    EXPECT_EQ(drained.status, signaled(9));
}

TEST(HolderExitMarkerTest, DrainEdgeCases) {
    const std::string m0 = HolderExitMarker::encode(exited(0));
    const std::string m3 = HolderExitMarker::encode(exited(3));
    const std::string prefix(HolderExitMarker::prefix);
    // These are all valid Base64 characters, so only the missing BEL can keep this from being a
    // marker.
    const std::string b64_200(200, 'A');
    // The Base64 and the JSON are both sound here; only the reason is unknown.
    const std::string bogus = prefix + "eyJyZWFzb24iOiJib2d1cyJ9" + "\x07";  // {"reason":"bogus"}
    // One input piece and what must hold after it: the bytes handed out, the status found and how
    // many bytes are still held back.
    struct Step {
        std::string input;
        std::string output;
        std::optional<HolderExitStatus> status;
        std::size_t pending_after;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A tail is held back only while it can still become a marker. ESC and "]777;pem" are 9 bytes,
    // and m3.substr(9) supplies the rest. An exclamation mark after the prefix is not Base64, so
    // everything passes at once. The 19 prefix bytes with 4 payload characters are kept, but with
    // 200 they are given up as output. "abc" fails because Base64 comes in groups of four.
    const std::vector<Case> cases = {
        {"plain output", {{"hello", "hello", std::nullopt, 0}}},
        {"whole marker between text", {{"a" + m0 + "b", "ab", exited(0), 0}}},
        {"ESC and ]777;pem stay pending, then the rest",
         {{"ab\x1b]777;pem", "ab", std::nullopt, 9},
          {m3.substr(9) + "z", "z", exited(3), 0}}},
        {"lone ESC pending, then output with the next byte",
         {{"x\x1b", "x", std::nullopt, 1}, {"y", "\x1by", std::nullopt, 0}}},
        {"prefix and an exclamation mark",
         {{prefix + "!rest\x07", prefix + "!rest\x07", std::nullopt, 0}}},
        {"200 Base64 characters without BEL", {{prefix + b64_200, prefix + b64_200, std::nullopt, 0}}},
        {"begun payload stays pending below the window",
         {{"q" + prefix + "eyJy", "q", std::nullopt, prefix.size() + 4}}},
        {"unknown reason passes through", {{bogus, bogus, std::nullopt, 0}}},
        {"two markers: the later status", {{m0 + "mid" + m3, "mid", exited(3), 0}}},
        {"payload that is not canonical Base64",
         {{prefix + "abc\x07", prefix + "abc\x07", std::nullopt, 0}}},
        {"a ] at the start", {{"]x", "]x", std::nullopt, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One buffer serves all steps of a case, so the tail from one step meets the input of the
        // next.
        std::string pending;
        for (const auto& step : c.steps) {
            pending += step.input;
            auto drained = HolderExitMarker::drain(pending);
            EXPECT_EQ(drained.output, step.output);
            EXPECT_EQ(drained.status, step.status);
            EXPECT_EQ(pending.size(), step.pending_after);
        }
    }
}

TEST(HolderExitMarkerTest, PayloadsDecodingToMoreThan128BytesPassThrough) {
    // A valid status padded to 129 bytes; its marker just fits the window.
    const std::string b64 = "eyJyZWFzb24iOiJleGl0ZWQiLCJjb2RlIjoxICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgICB9";
    // 129 bytes are 43 groups of three and become 172 Base64 characters. With the 19 prefix bytes
    // and the BEL the marker is 192 bytes long.
    const std::string sequence = std::string(HolderExitMarker::prefix) + b64 + "\x07";
    // Rules out the window as the cause, so the refusal below must come from the limit on decoded
    // bytes.
    ASSERT_LE(sequence.size(), HolderExitMarker::window);
    std::string pending = sequence;
    auto drained = HolderExitMarker::drain(pending);
    // A refused marker is handed out unchanged, so no terminal output is lost.
    EXPECT_EQ(drained.output, sequence);
    EXPECT_FALSE(drained.status);
}

TEST(HolderExitMarkerTest, EverySplitOfAMarkerGivesTheSameResult) {
    const std::string stream = "before" + HolderExitMarker::encode(signaled(15)) + "after";
    // The bounds include both ends: at 0 the first piece is empty, and at the full length the
    // second one is.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        SCOPED_TRACE(cut);
        std::string pending = stream.substr(0, cut);
        auto first = HolderExitMarker::drain(pending);
        pending += stream.substr(cut);
        auto second = HolderExitMarker::drain(pending);
        // How the text is shared between the two calls depends on the cut, so only the joined
        // output is compared.
        EXPECT_EQ(first.output + second.output, "beforeafter");
        // The status comes from the call that saw the BEL. When the marker was already complete in
        // the first piece, the second call has none to report.
        EXPECT_EQ(second.status ? second.status : first.status, signaled(15));
        EXPECT_TRUE(pending.empty());
    }
}

TEST(HolderExitMarkerTest, AbsentFromIsTheCheapTest) {
    const std::string prefix(HolderExitMarker::prefix);
    struct Case {
        std::string bytes;
        bool absent;
    };
    // False means that a marker, or the beginning of one at the very end, may be there, so the
    // bytes need a full drain. A lone ESC at the end is enough. "\x1b]778" differs in its last
    // digit, and the title sequence differs right after the bracket, so neither can become a
    // marker.
    const Case cases[] = {
        {"", true},
        {"plain text ] with a bracket", true},
        {"]", true},
        {"x\x1b", false},
        {"x\x1b]", false},
        {"ab\x1b]777;pem", false},
        {"ab" + prefix + "AAAA", false},
        {"\x1b]778", true},
        {"\x1b]0;title\x07", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HolderExitMarker::absent_from(c.bytes), c.absent) << c.bytes;
    }
}

TEST(HolderExitMarkerTest, PendingBufferShrinksFromCapacity383) {
    std::string pending;
    // Starts far above the shrink limit. Assigning the short text keeps this capacity, so a
    // smaller one afterwards is the work of drain.
    pending.reserve(1000);
    pending = "text";
    HolderExitMarker::drain(pending);
    EXPECT_LT(pending.capacity(), HolderExitMarker::shrink_capacity);

    std::string kept;
    kept.reserve(1000);
    // Here a tail stays pending, so the buffer has to shrink without losing those five bytes.
    kept = "text\x1b]777";
    HolderExitMarker::drain(kept);
    EXPECT_EQ(kept, "\x1b]777");
    EXPECT_LT(kept.capacity(), HolderExitMarker::shrink_capacity);
}

// ---------------------------------------------------------------------------
// Child record

TEST(HolderChildRecordTest, WriteThenReadGivesTheRecordInAPrivateFile) {
    TempDir dir;
    const std::string path = dir / "s_1.child";
    HolderChildRecord record{1234, std::nullopt, 77};
    ASSERT_TRUE(HolderChildRecord::write(record, path));
    EXPECT_EQ(pemu::test::mode_of(path), 0600u);
    // No helper file named after our own pid may be left beside the record once the write has
    // succeeded.
    EXPECT_FALSE(std::filesystem::exists(path + "." + std::to_string(::getpid())));
    auto back = HolderChildRecord::read(path);
    ASSERT_TRUE(back) << back.error().message;
    // The comparison includes the identity that was left empty, so it has to come back empty.
    EXPECT_EQ(*back, record);
}

TEST(HolderChildRecordTest, ReadRefusesWhatIsNotAPrivateRecord) {
    TempDir dir;
    pemu::test::write_file(dir / "real", R"({"childPID":5,"epochOffset":0})");
    ::symlink((dir / "real").c_str(), (dir / "link").c_str());
    // 4097 spaces are refused for their size before the content matters: the error is the file
    // check's message and not a JSON one.
    pemu::test::write_file(dir / "big", std::string(4097, ' '));
    pemu::test::write_file(dir / "noepoch", R"({"childPID":5})");

    auto link = HolderChildRecord::read(dir / "link");
    ASSERT_FALSE(link);
    // Opening must fail on the link itself. Its target is a good record, as the read of "real"
    // further down shows.
    EXPECT_EQ(link.error().os_error, ELOOP);

    auto big = HolderChildRecord::read(dir / "big");
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().message, "child record is not a private regular file");

    auto missing = HolderChildRecord::read(dir / "absent");
    ASSERT_FALSE(missing);
    // A missing file keeps its own error kind, so a caller can tell it from a file that is there
    // but refused.
    EXPECT_EQ(missing.error().kind, pemu::platform::ErrorKind::not_found);

    auto no_epoch = HolderChildRecord::read(dir / "noepoch");
    ASSERT_FALSE(no_epoch);
    // The file itself is accepted here and its content is at fault, so the error comes from the
    // record reader.
    EXPECT_NE(no_epoch.error().message.find("missing field `epochOffset`"), std::string::npos);

    auto plain = HolderChildRecord::read(dir / "real");
    ASSERT_TRUE(plain);
    // The identity may be missing from a record, unlike the epoch offset.
    EXPECT_FALSE(plain->child_identity);

    // Only root can give a file to another user. Root can also open such a file, so the refusal
    // has to come from the owner check and not from the file's permissions.
    if (pemu::test::running_as_root()) {
        ASSERT_EQ(::chown((dir / "real").c_str(), pemu::test::other_uid, 0), 0);
        auto foreign = HolderChildRecord::read(dir / "real");
        ASSERT_FALSE(foreign);
        EXPECT_EQ(foreign.error().message, "child record is not a private regular file");
    }
}

}  // namespace protocol_test
