// session-probe's attach and mirror commands, from the outside: a reading
// client prints its frames and rebuilds the screen the session shows.

#include <gtest/gtest.h>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"

namespace {

const std::string session_probe = pemu::test::binary_dir() + "/pemu-engine/probe/session-probe";

// The block a command printed: the lines after `from` up to ".".
std::string block_after(const std::string& out, std::string_view from) {
    const auto at = out.find(from);
    if (at == std::string::npos) return "";
    const auto start = at + from.size();
    const auto end = out.find("\n.\n", start);
    return end == std::string::npos ? "" : out.substr(start, end - start);
}

TEST(ProbeAttach, AClientPrintsItsFramesAndItsMirrorShowsTheScreen) {
    const auto run = pemu::test::run_with_input(
        "env PS1='$ ' " + session_probe + " --rows 8 -- /bin/bash --norc --noprofile -i 2>&1",
        "wait $\n"
        "attach --styles --history\n"
        "attach --no-read\n"
        "type echo alpha; seq 1 30; echo end-$((6*7))\\r\n"
        // The prompt after the output, so the screen has settled before it is read twice.
        "wait end-42\\n$\n"
        "lines\n"
        "mirror 1\n"
        "attach --bogus\n"
        "exit\n");
    ASSERT_EQ(run.status, 0) << run.out;
    EXPECT_NE(run.out.find("attached 1\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("attached 2\n"), std::string::npos) << run.out;
    // A grid frame and a modes frame with its payload in hexadecimal.
    EXPECT_NE(run.out.find("frame 1 8 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("frame 1 10 3 "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("frame 2 "), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("error: attach takes"), std::string::npos) << run.out;

    // `lines` and `mirror` print the same screen.
    const auto wait_ok = run.out.find("ok\n", run.out.find("ok\n") + 3);
    ASSERT_NE(wait_ok, std::string::npos) << run.out;
    const std::string screen = block_after(run.out.substr(wait_ok), "ok\n");
    EXPECT_NE(screen.find("30\nend-42\n$"), std::string::npos) << run.out;
    const auto frames_removed = [](const std::string& text) {
        std::string kept;
        std::size_t at = 0;
        while (at < text.size()) {
            auto end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            const std::string line = text.substr(at, end - at);
            if (!line.starts_with("frame ")) kept += line + "\n";
            at = end + 1;
        }
        return kept;
    };
    const std::string printed = frames_removed(run.out.substr(wait_ok + 3));
    const auto first_end = printed.find("\n.\n");
    ASSERT_NE(first_end, std::string::npos) << run.out;
    // The mirror keeps the blank rows below the prompt.
    const auto trimmed = [](std::string text) {
        while (text.ends_with("\n")) text.pop_back();
        return text;
    };
    const std::string lines = trimmed(printed.substr(0, first_end));
    const std::string mirror = trimmed(block_after(printed.substr(first_end), "\n.\n"));
    EXPECT_EQ(mirror, lines) << run.out;
}

}  // namespace
