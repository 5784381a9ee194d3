// proto-probe's commands over the terminal wire codecs, as the acceptance
// lines use them.

#include <gtest/gtest.h>

#include <string>

#include "command_run.hpp"

namespace terminal_wire_probe_test {
namespace {

using ProbeRun = pemu::proto::testing::CommandRun;
using pemu::proto::testing::probe;

using namespace std::string_literals;

// Wheel rows ask for a number of steps and get one report per step, so three steps up give the
// same ten bytes three times. Cells count from one on the wire: the legacy row's column 9 is sent
// as 32 + 1 + 9 = 42, or 0x2a.
TEST(TerminalWireProbe, AcceptanceLines) {
    struct Row {
        std::string input, args, out;
        int status;
    };
    // The s suffix keeps the zero bytes: a string built from the plain literal would end at the
    // first one. A frame is a type byte, a four-byte big-endian length and a payload, so 02 01 00
    // 00 01 announces 16777217 bytes and is refused on its header alone. With --chunk 5 the first
    // frame is whole after one chunk and is printed before the next one fails; read in one go,
    // only the error comes out.
    const Row rows[] = {
        {"\x00\x50\x00\x18\x00\x00\x00\x00\x01\x00\x00"s, "grid recode", "0050001800000000010000\n", 0},
        {"\x00\x50\x00\x18\x00\x00\x00\x00"s, "grid recode",
         "truncated grid payload at byte 8: need 1 bytes, have 0\n", 1},
        // Styles off drops the shape bits (0x10: underline).
        {"\x00\x50\x00\x18\x00\x00\x00\x00\x11\x00\x00"s, "grid recode --styles off",
         "0050001800000000010000\n", 0},
        {"\x00\x01\x00\x01\x00\x00\x00\x00\x40\x00\x00\x05\x07"s, "grid recode --history off",
         "0001000100000000000000\n", 0},
        {"\x02\x01\x00\x00\x01"s, "frames", "frame payload is 16777217 bytes; maximum is 16777216\n", 1},
        {"\x06\x00\x00\x00\x00\x02\x00\x00\x00\x02hi\x01"s, "frames --chunk 1", "6:\n2:6869\n", 0},
        {"\x06\x00\x00\x00\x00\x0d\x00\x00\x00\x00"s, "frames", "unknown frame type 13\n", 1},
        {"\x06\x00\x00\x00\x00\x0d\x00\x00\x00\x00"s, "frames --chunk 5", "6:\nunknown frame type 13\n", 1},
        {"", "mouse-wheel sgr any-motion up 0 0 3",
         "1b5b3c36343b313b314d1b5b3c36343b313b314d1b5b3c36343b313b314d\n", 0},
        {"", "mouse-wheel legacy button-events down 9 4 1", "1b5b4d612a25\n", 0},
        {"", "mouse-wheel sgr off up 0 0 3", "\n", 0},
        {"{\"shift\":1}\n", "read Modifiers --from value", "invalid type: integer `1`, expected a boolean\n", 1},
        {"\"named\"", "read Key --from value", "invalid type: unit variant, expected newtype variant\n", 1},
        {R"({"applicationCursorKeys":true,"applicationKeypad":false,"enhancements":32})",
         "read KeyboardState --from value", "unknown keyboard enhancement flags\n", 1},
        {R"({"styles":[{"start":0,"end":2,"overline":true,"x":1}]})", "read RowMetadata --from bytes",
         R"({"styles":[{"start":0,"end":2,"overline":true}]})"
         "\n",
         0},
    };
    for (const Row& r : rows) {
        const ProbeRun run = probe(r.input, r.args);
        EXPECT_EQ(run.out, r.out) << r.args;
        EXPECT_EQ(run.status, r.status) << r.args;
    }
}

}  // namespace
}  // namespace terminal_wire_probe_test
