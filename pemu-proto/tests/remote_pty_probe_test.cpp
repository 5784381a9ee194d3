// proto-probe's commands over the remote-PTY codec as the acceptance lines
// use them, with python3 recomputing digests and frames from the wire
// layouts independently of our writers.

#include <gtest/gtest.h>

#include <string>

#include "command_run.hpp"
#include "pemu/test/paths.hpp"

namespace {

using pemu::proto::testing::probe;
using pemu::proto::testing::run_command;

using namespace std::string_literals;

// A frame is one type byte, a four-byte big-endian payload length and the payload. Errors are
// expected in the same captured output as decoded messages, with status 1.
TEST(RemotePtyProbe, AcceptanceLines) {
    struct Row {
        std::string input, args, out;
        int status;
    };
    // The s suffix keeps embedded zero bytes, where a plain literal would end at the first one. In
    // the first row the length bytes 00 01 00 01 make 65537, and the refusal needs no payload. The
    // second row stops inside the header and yields no output and status 0. In the scrollback row
    // 0x2b is type 43 and 0x29 announces 41 bytes of JSON. A type 2 payload is printed as hex, so
    // "hi" becomes 6869.
    const Row rows[] = {
        {"\x24\x00\x01\x00\x01"s, "remote-frames",
         "remote control frame is 65537 bytes; maximum is 65536\n", 1},
        {"\x24\x00\x01\x00"s, "remote-frames", "", 0},
        {"\x0c\x00\x00\x00\x00"s, "remote-frames", "unknown remote message type 12\n", 1},
        {"\x22\x00\x00\x00\x08\x00\x00\x00\x00\x00\x00\x00\x00"s, "remote-frames",
         "invalid full snapshot: need at least 9 bytes, got 8\n", 1},
        {"\x2b\x00\x00\x00\x29{\"requestId\":1,\"firstRow\":-1,\"maxRows\":1}"s, "remote-frames",
         "invalid remote control payload for type 43: scrollback request id/range is invalid\n", 1},
        {"\x02\x00\x00\x00\x02hi\x26\x00\x00\x00\x15{\"controllerEpoch\":7}"s, "remote-frames",
         "{\"type\":2,\"payload\":\"6869\"}\n{\"type\":38,\"message\":{\"controllerEpoch\":7}}\n", 0},
        {R"({"controllerEpoch":1,"expectedIncarnation":"a b"})", "remote-encode TerminalReset",
         "invalid reset incarnation \"a b\"\n", 1},
        {R"({"requestId":1,"key":"k","offset":25165825})", "remote-encode ImageRequest",
         "invalid remote control payload for type 50: image request id, key or offset is invalid\n",
         1},
    };
    for (const auto& r : rows) {
        const auto run = probe(r.input, r.args);
        EXPECT_EQ(run.out, r.out) << r.args;
        EXPECT_EQ(run.status, r.status) << r.args;
    }
}

TEST(RemotePtyProbe, HandshakeChecks) {
    // The token has 15 bytes, one fewer than the minimum of 16.
    const std::string hello =
        R"({"protocol":{"major":1,"minor":17},"localBuildId":"b1","sessionId":"s1",)"
        R"("sessionToken":"123456789012345","expectedIncarnation":null,)"
        R"("requestedRole":"controller","clientNonce":"n1","requiredCapabilities":[],)"
        R"("lastAcknowledgedOutputOffset":null,"lastAcknowledgedGridSequence":null})";
    std::string frame = "\x20"s + std::string(4, '\0') + hello;
    // Only the two low length bytes are filled in, which is enough below 65536. The JSON here is
    // 278 bytes, so index 3 gets 1 and index 4 gets 22, and 1 * 256 + 22 = 278.
    frame[3] = static_cast<char>(hello.size() >> 8);
    frame[4] = static_cast<char>(hello.size() & 0xFF);
    const auto read = probe(frame, "remote-frames");
    EXPECT_EQ(read.out, "invalid session token\n");
    EXPECT_EQ(read.status, 1);

    // The process state and the child identity both name PID 42, so the refusal cannot come from a
    // mismatch between those two numbers. It also shows that encoding applies the payload checks
    // before any frame is written.
    const std::string ack =
        R"({"protocol":{"major":1,"minor":9},"holderBuildId":"h1","sessionIncarnation":"i1",)"
        R"("capabilities":["process-identity-v1"],"controllerEpoch":1,)"
        R"("processState":{"state":"running","pid":42},)"
        R"("childIdentity":{"pid":42,"birth":{"platform":"linux",)"
        R"("bootId":"0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0","startTicks":5,)"
        R"("clockTicksPerSecond":100}},"outputOffset":0,"snapshotSequence":0})";
    const auto encoded = probe(ack, "remote-encode HelloAck");
    EXPECT_EQ(encoded.out,
              "invalid remote control payload for type 33: child birth identity is inconsistent "
              "with Holder capabilities or PID\n");
    EXPECT_EQ(encoded.status, 1);
}

// The digest input of one row of default-coloured text, from the layout:
// prefix, key, width, the run-length row, then 0x00 for no annotations.
const char* const digest_oracle = R"(python3 -c '
import hashlib, struct, sys
key = bytes(range(16)); cols = 4
cells = [ord(c) for c in sys.argv[1]][:cols]
cells += [0x20] * (cols - len(cells))
runs = []
for ch in cells:
    if runs and runs[-1][1] == ch: runs[-1][0] += 1
    else: runs.append([1, ch])
row = struct.pack(">H", len(runs)) + b"".join(struct.pack(">HIIIH", n, ch, 0, 0x01000000, 0) for n, ch in runs)
data = b"pemu-grid-resume-v1\x00" + key + struct.pack(">H", cols) + row + b"\x00"
print(hashlib.sha256(data).hexdigest()[:16])' )";

// The oracle pads or cuts the text to four cells and merges equal neighbours: "aab" becomes the
// runs 2 a, 1 b and 1 space, while "abcdef" is cut to "abcd". Its key, bytes 0 to 15, is the hex
// argument given to the probe, and both sides print the first 16 hex digits.
TEST(RemotePtyProbe, RowDigestMatchesAnIndependentSha256) {
    for (const std::string text : {"hi", "", "abcdef", "aab"}) {
        // The text goes into a single-quoted shell argument, so a text added to the list must not
        // contain a single quote.
        const auto expected = run_command(std::string(digest_oracle) + "'" + text + "'", "");
        ASSERT_EQ(expected.status, 0);
        const auto got = probe(text, "grid-digest 000102030405060708090a0b0c0d0e0f 4");
        EXPECT_EQ(got.status, 0);
        EXPECT_EQ(got.out, expected.out) << text;
    }
    // Padding makes an empty row and four spaces the same cells, so their digests must match.
    EXPECT_EQ(probe("", "grid-digest 000102030405060708090a0b0c0d0e0f 4").out,
              probe("    ", "grid-digest 000102030405060708090a0b0c0d0e0f 4").out);
}

TEST(RemotePtyProbe, FramesBuiltByPythonReadBack) {
    // Type 0x27 is 39. The body has an unknown key and the opposite key order, and the output
    // drops the first and prints controllerEpoch ahead of reason.
    const auto bytes = pemu::test::run_shell(R"(python3 -c '
import json, struct, sys
body = json.dumps({"reason": "taken", "controllerEpoch": 5, "extra": [1]}).encode()
sys.stdout.buffer.write(struct.pack(">BI", 0x27, len(body)) + body)' | )" +
                                       pemu::test::binary_dir() +
                                       "/pemu-proto/probe/proto-probe remote-frames");
    EXPECT_EQ(bytes.status, 0);
    EXPECT_EQ(bytes.out,
              "{\"type\":39,\"message\":{\"controllerEpoch\":5,\"reason\":\"taken\"}}\n");

    // The opposite direction: python unpacks a frame that the probe encoded. The final True means
    // that the frame ends right after its 24 payload bytes.
    const auto encoded = pemu::test::run_shell(
        "echo '{\"code\":null,\"signal\":9}' | " + pemu::test::binary_dir() +
            "/pemu-proto/probe/proto-probe remote-encode ProcessExit | python3 -c '\n"
            "import struct, sys\n"
            "b = sys.stdin.buffer.read()\n"
            "t, n = struct.unpack(\">BI\", b[:5])\n"
            "print(t, n, b[5:].decode(), len(b) == 5 + n)'");
    EXPECT_EQ(encoded.out, "35 24 {\"code\":null,\"signal\":9} True\n");
}

}  // namespace
