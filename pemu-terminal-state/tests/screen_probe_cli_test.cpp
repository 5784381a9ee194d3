// The screen-probe command as the reference comparison runs it.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <pemu/test/paths.hpp>
#include <pemu/test/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;

// The status stays -1 unless the shell exits normally, so it cannot be mistaken for an expected
// exit code.
struct ProbeRun {
    int status = -1;
    std::string out;
    std::string err;
};

// Binary mode keeps escape bytes and line ends as written. A file that cannot be opened reads as
// an empty string.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

ProbeRun probe(const std::string& args, const std::string& input) {
    const pemu::test::TempDir scratch("screen-probe-test");
    const fs::path& dir = scratch.path();
    { std::ofstream(dir / "in", std::ios::binary) << input; }
    // The unnamed stream above closes at the end of its statement, so the input is complete before
    // the shell opens it. The arguments are inserted unquoted and the shell splits them.
    const std::string cmd =
        pemu::test::binary_dir() + "/pemu-terminal-state/probe/screen-probe " + args + " < " +
        (dir / "in").string() + " > " + (dir / "out").string() + " 2> " + (dir / "err").string();
    ProbeRun r;
    const int raw = std::system(cmd.c_str());
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(dir / "out");
    r.err = slurp(dir / "err");
    return r;
}

// Trailing blanks are trimmed and the unused third row still prints as an empty line. After
// "world" the cursor is on row 2, column 6, which is what the position reply reports.
TEST(ScreenProbe, PrintsTheVisibleLinesAndSendsRepliesToStandardError) {
    ProbeRun r = probe("--cols 10 --rows 3", "hello   \r\n\x1b[31mworld\x1b[m\x1b[6n\x1b[c");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hello\nworld\n\n");
    EXPECT_EQ(r.err, "\x1b[2;6R\x1b[?6c");
}

TEST(ScreenProbe, HistoryLinesComeFirst) {
    ProbeRun r = probe("--rows 2 --cols 5 --history", "1\r\n2\r\n3\r\n4");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "1\n2\n3\n4\n");
    EXPECT_EQ(probe("--rows 2 --cols 5", "1\r\n2\r\n3\r\n4").out, "3\n4\n");
}

TEST(ScreenProbe, WrapsAtTheGivenWidth) {
    EXPECT_EQ(probe("--cols 4 --rows 3", "abcdefghij").out, "abcd\nefgh\nij\n");
}

// Bad arguments must give status 2 and the usage text, even with empty input. As a size, 0x5 means
// zero columns.
TEST(ScreenProbe, RefusesBadArguments) {
    for (const char* args :
         {"", "--cols 10", "--cols 0 --rows 5", "--cols x --rows 5", "--rows 5 --cols 5 --colour",
          "--rows 5 --cols 5 --resize 10", "--rows 5 --cols 5 --resize 0x5",
          "--rows 5 --cols 5 --resize 5x", "--rows 5 --cols 5 --history-limit -1",
          "--rows 5 --cols 5 --resize"}) {
        ProbeRun r = probe(args, "");
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_NE(r.err.find("usage: screen-probe --cols C --rows R [--history]"),
                  std::string::npos)
            << args;
    }
}

// At 10 columns the long line takes two rows and pushes its first half into the history. That half
// is printed only with --history, so the last case starts at "klmnopqrst".
TEST(ScreenProbe, ResizesApplyAfterTheInputInOrder) {
    const std::string input = "abcdefghijklmnopqrst\r\nxy";
    EXPECT_EQ(probe("--cols 20 --rows 3 --resize 10x3 --history", input).out,
              "abcdefghij\nklmnopqrst\nxy\n\n");
    // Narrowing then widening rejoins the line.
    EXPECT_EQ(probe("--cols 20 --rows 3 --resize 10x3 --resize 20x3 --history", input).out,
              "abcdefghijklmnopqrst\nxy\n\n");
    EXPECT_EQ(probe("--cols 20 --rows 3 --resize 10x2", input).out, "klmnopqrst\nxy\n");
}

// Two rows show 4 and 5, leaving 1 to 3 for the history. A limit of 1 keeps the newest of them, 3.
TEST(ScreenProbe, HistoryLimitBoundsTheHistoryLines) {
    const std::string input = "1\r\n2\r\n3\r\n4\r\n5";
    EXPECT_EQ(probe("--cols 5 --rows 2 --history-limit 1 --history", input).out, "3\n4\n5\n");
    EXPECT_EQ(probe("--cols 5 --rows 2 --history-limit 0 --history", input).out, "4\n5\n");
}

}  // namespace
