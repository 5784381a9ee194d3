// The screen answering a real program on a real pseudo-terminal: a Python
// program asks the usual questions and reports what came back; the test
// plays the session's pump (read the master, feed the screen, write the
// screen's replies back).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "pemu/pty/pty.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term {
namespace {

// Spawns Python on a pseudo-terminal, feeds its output to a HeadlessScreen and writes the replies
// back until a report line has arrived whole. The program uses raw mode so that replies reach it
// unechoed and without waiting for a line end. Its last query is OSC 7501, whose reply is the
// query itself and so marks the end of the answers. Reporting in hex keeps the answers from acting
// on the screen as escape sequences.
constexpr const char* kProgram = R"PY(
import os, select, sys, time, tty
tty.setraw(0)
queries = [b"\x1b[c", b"\x1b]4;200;?\x1b\\", b"\x1b]10;?\x1b\\", b"\x1b[14t", b"\x1b[>q",
           b"\x1b]7501;?\x1b\\"]
os.write(1, b"".join(queries))
got = b""
deadline = time.time() + 10
while not got.endswith(b"\x1b]7501;?\x1b\\") and time.time() < deadline:
    r, _, _ = select.select([0], [], [], 0.5)
    if r:
        got += os.read(0, 4096)
os.write(1, b"\r\nANSWERS " + got.hex().encode() + b"\r\n")
)PY";

std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

TEST(RealPty, ThePumpAnswersAProgramsQueriesInOrder) {
    if (!std::filesystem::exists("/usr/bin/python3")) FAIL() << "/usr/bin/python3 is missing: run scripts/setup";
    pty::PtySpec spec({"/usr/bin/python3", "-c", kProgram}, "/");
    spec.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm-256color"}};
    spec.cols = 100;
    spec.rows = 10;
    auto spawned = pty::Pty::spawn(spec);
    ASSERT_TRUE(spawned) << spawned.error().message;
    pty::Pty child = std::move(*spawned);
    auto stream = child.writer();
    ASSERT_TRUE(stream);

    TerminalPalette palette;
    palette.foreground = Rgb{0xaa, 0xbb, 0xcc};
    HeadlessScreen screen = std::move(HeadlessScreen::new_screen(100, 10))
                                .with_host_replies("pemu-test 1")
                                .with_notifications();
    screen.set_palette(palette);

    std::string output;
    // Twice the program's own ten seconds, so when a reply is lost the report can still arrive and
    // show which one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
        // Waiting at most 200 ms at a time lets the loop look at the deadline even when the
        // program is silent.
        auto ready = stream->wait_readable(0, 200'000'000);
        ASSERT_TRUE(ready);
        if (!*ready) continue;
        auto n = stream->read(buf, sizeof buf);
        if (!n || *n == 0) break;
        const std::string_view chunk(buf, *n);
        output.append(chunk);
        screen.feed(chunk);
        const std::string replies = screen.take_replies();
        if (!replies.empty()) {
            ASSERT_TRUE(stream->write_all(replies));
        }
        // The search covers the output so far, not the chunk, since a read may split the report;
        // the line end shows that the hex is complete.
        if (output.find("ANSWERS ") != std::string::npos &&
            output.find("\r\n", output.find("ANSWERS ")) != std::string::npos)
            break;
    }
    const std::size_t at = output.find("ANSWERS ");
    ASSERT_NE(at, std::string::npos) << output;
    const std::size_t end = output.find("\r\n", at);
    const std::string answers = unhex(std::string_view(output).substr(at + 8, end - at - 8));
    // Replies must come in query order. Colours are given with 16 bits a channel, so 0xaa is
    // reported as aaaa.
    EXPECT_EQ(answers,
              "\x1b[?6c"
              "\x1b]4;200;rgb:ffff/0000/d7d7\x1b\\"
              "\x1b]10;rgb:aaaa/bbbb/cccc\x1b\\"
              "\x1b[4;0;0t"
              "\x1bP>|pemu-test 1\x1b\\"
              "\x1b]7501;?\x1b\\");
    // The screen shows the program's report line too.
    bool shown = false;
    for (const std::string& line : screen.lines()) shown = shown || line.starts_with("ANSWERS ");
    EXPECT_TRUE(shown);
    (void)child.kill_group(9);
}

}  // namespace
}  // namespace pemu::term
