// screen-probe --headless: the visible lines match tmux's capture of the
// same bytes, whatever the chunk size, and the readings it prints.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <pemu/test/paths.hpp>
#include <pemu/test/temp_dir.hpp>
#include <pemu/test/term_support.hpp>

#include "image_fixtures.hpp"

namespace {

namespace fs = std::filesystem;

// Runs the screen-probe binary through the shell and checks its exit status, the screen text on
// its standard output and the labelled readings on its standard error. A test picks or writes an
// input file and hands it to probe(), which returns all three in a ProbeRun; the image tests go
// through ScreenProbeImages::run, which adds --images and blanks ids that vary. The recurring
// check is that the same bytes give the same result however --chunk cuts them. Tests share no
// state, since each run gets its own scratch directory.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct ProbeRun {
    int status = -1;
    std::string out, err;
};

// The shell splits args into options, so one string can carry several. Both output files are read
// into the result before scratch goes out of scope.
ProbeRun probe(const std::string& args, const fs::path& input) {
    const pemu::test::TempDir scratch("screen-probe-headless");
    const std::string cmd = pemu::test::binary_dir() +
                            "/pemu-terminal-state/probe/screen-probe --headless " + args + " < " +
                            input.string() + " > " + (scratch / "out") + " 2> " +
                            (scratch / "err");
    ProbeRun r;
    const int raw = std::system(cmd.c_str());
    // std::system returns a wait status, not an exit code. A run that did not exit normally
    // becomes -1, which no exit code (0 to 255) can equal.
    r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    r.out = slurp(scratch / "out");
    r.err = slurp(scratch / "err");
    return r;
}

// The emulator's reference captures, and an agent session's output recorded
// here with script(1) from data/reference/agent_session.py, each replayed
// through tmux 3.3a at 80x24 once and its pane captured (as the terminal
// tests' make_reference.sh does) into the .screen beside it.
TEST(ScreenProbeHeadless, ReferenceCapturesMatchTmux) {
    std::vector<fs::path> inputs;
    for (const fs::path& dir :
         {fs::path(pemu::test::source_dir()) / "pemu-terminal-state/tests/data/reference",
          fs::path(pemu::test::test_data_dir()) / "reference"}) {
        for (const auto& e : fs::directory_iterator(dir)) {
            if (e.path().extension() == ".in") inputs.push_back(e.path());
        }
    }
    // Directory iteration has no specified order; sorting makes failures come out in the same
    // order each time.
    std::sort(inputs.begin(), inputs.end());
    // Without this, a missing set of captures would leave the loop with nothing to compare and the
    // test would pass.
    ASSERT_GE(inputs.size(), 6u);
    for (const fs::path& input : inputs) {
        fs::path base = input;
        base.replace_extension(".screen");
        const std::string expected = slurp(base);
        // The empty string leaves the option out and so tests the probe's default; a chunk of 1
        // cuts every escape sequence and multibyte character apart.
        for (const char* chunk : {"", "--chunk 1", "--chunk 7", "--chunk 4096"}) {
            const ProbeRun r = probe(std::string("--cols 80 --rows 24 ") + chunk, input);
            EXPECT_EQ(r.status, 0);
            // Only the probe's side is converted; the .screen file is compared exactly as stored.
            EXPECT_EQ(pemu::test::as_line_drawing_letters(r.out), expected) << input << " " << chunk;
        }
    }
}

TEST(ScreenProbeHeadless, AnAgentSessionsSideChannels) {
    const fs::path input = fs::path(pemu::test::test_data_dir()) / "reference/agent_session.in";
    for (const char* chunk : {"", "--chunk 1", "--chunk 3"}) {
        const ProbeRun r = probe(std::string("--notifications ") + chunk, input);
        // The counter must be 31 at each chunk size, so a report that is cut in two may be neither
        // lost nor counted twice.
        EXPECT_NE(r.err.find("progress: {\"state\":0,\"percent\":null,\"counter\":31}\n"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("notifications: [{\"title\":\"\",\"body\":\"build finished\"},"
                             "{\"title\":\"Agent\",\"body\":\"needs input\"}]\n"),
                  std::string::npos) << r.err;
        // Only the start of the summary is matched, which leaves its later fields open.
        EXPECT_NE(r.err.find("\"summary\":{\"state\":\"working\",\"app\":\"demo\""),
                  std::string::npos) << r.err;
    }
}

TEST(ScreenProbeHeadless, PrintsRepliesProgressSideChannelsAndTheFirstGridUpdate) {
    const pemu::test::TempDir scratch("screen-probe-headless-in");
    const fs::path in = scratch / "in";
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before the probe reads it.
    std::ofstream(in, std::ios::binary)
        << "hi\x1b]9;4;1;20\a\x1b[c\x1b]9;yo\a\x1b]7501;state=working:app=x\a\x1b]4;200;?\a";
    const ProbeRun r = probe("--cols 10 --rows 2 --host-replies v1 --notifications --chunk 3", in);
    EXPECT_EQ(r.status, 0);
    // Each of the two rows ends in a newline, the empty second one included.
    EXPECT_EQ(r.out, "hi\n\n");
    // The whole text is compared, so the order of the lines counts and no further line may appear.
    // Replies follow the order of the queries. Colour 200 is 16 + 5*36 + 0*6 + 4 in the 256-colour
    // cube, levels 5, 0 and 4, hence ff, 00 and d7, each doubled to 16 bits. The cursor here is
    // column first: "hi" leaves it at column 2 of row 0.
    EXPECT_EQ(r.err,
              "replies: \\e[?6c\\e]4;200;rgb:ffff/0000/d7d7\\a\n"
              "progress: {\"state\":1,\"percent\":20,\"counter\":1}\n"
              "notifications: [{\"title\":\"\",\"body\":\"yo\"}]\n"
              "program-status: {\"summary\":{\"state\":\"working\",\"app\":\"x\",\"title\":null,"
              "\"msg\":null,\"progress\":null,\"kind\":null},\"generation\":1}\n"
              "grid: {\"full\":true,\"cols\":10,\"rows\":2,\"cursor\":[2,0],\"cursorVisible\":true,"
              "\"cursorShape\":0,\"cursorSteady\":false,\"history\":{\"origin\":0,\"rows\":0},"
              "\"changedRows\":[{\"row\":0,\"text\":\"hi\",\"links\":0,\"graphemes\":0,\"styles\":0},"
              "{\"row\":1,\"text\":\"\",\"links\":0,\"graphemes\":0,\"styles\":0}]}\n");
    EXPECT_EQ(probe("--cols 0", in).status, 2);
}

// A padded progress report longer than an open report may keep as bytes is
// read the same whole and at every chunk size.
TEST(ScreenProbeHeadless, ALongProgressReportAtEveryChunkSize) {
    const pemu::test::TempDir scratch("screen-probe-headless-in");
    const fs::path in = scratch / "in";
    // The percent has 5000 digits, 4998 zeros and then 42, and must still read as 42.
    std::ofstream(in, std::ios::binary) << "\x1b]9;4;1;" << std::string(4998, '0') << "42\a";
    const ProbeRun whole = probe("", in);
    EXPECT_EQ(whole.status, 0);
    EXPECT_NE(whole.err.find("progress: {\"state\":1,\"percent\":42,\"counter\":1}\n"),
              std::string::npos)
        << whole.err;
    // The sequence is 5009 bytes long: 8 of introducer, 5000 digits and the BEL. A chunk of 4096
    // therefore ends among the zeros and leaves 913 bytes for the next.
    for (const char* chunk : {"1", "7", "100", "4096", "4097"}) {
        const ProbeRun r = probe(std::string("--chunk ") + chunk, in);
        EXPECT_EQ(r.status, 0) << chunk;
        EXPECT_EQ(r.out, whole.out) << chunk;
        EXPECT_EQ(r.err, whole.err) << chunk;
    }
}

class ScreenProbeImages : public pemu::term::ImageFixtures {
  protected:
    // The probe's run on `input` with the store ids, which differ from run
    // to run, blanked.
    static ProbeRun run(const std::string& args, const std::string& input) {
        const pemu::test::TempDir scratch("screen-probe-images-in");
        const fs::path in = scratch / "in";
        std::ofstream(in, std::ios::binary) << input;
        ProbeRun r = probe("--images " + args, in);
        // With the ids blanked, the readings of two runs can be compared as whole strings and the
        // expected lists written as literals.
        r.err = std::regex_replace(r.err, std::regex("\"store\":\"[0-9a-f]+\""), "\"store\":\"-\"");
        return r;
    }
    // Returns what follows the first "label: " up to the end of that line: "cursor: 1,3" gives
    // "1,3". An absent label gives an empty string, the same as a label with nothing after it. If
    // no newline follows, the oversized count makes substr stop at the end of the text.
    static std::string line(const std::string& err, std::string_view label) {
        const std::size_t at = err.find(std::string(label) + ": ");
        if (at == std::string::npos) return {};
        const std::size_t start = at + label.size() + 2;
        return err.substr(start, err.find('\n', start) - start);
    }
};

TEST_F(ScreenProbeImages, KittyAnswersAndAnchors) {
    const std::string png = base64("small.png");
    auto kitty = [&](const std::string& control) { return "\x1b_G" + control + ";" + png + "\x1b\\"; };
    // The cursor is row first here. A picture of 2 rows and 3 columns placed at 0,0 leaves it at
    // 1,3, on the last row just past the picture; C=1 keeps it where it was, q=1 silences the OK,
    // and a refused picture does not move it. With only a number (I=9) the answer also names an
    // assigned id, 2130706432 or 0x7f000000.
    const struct {
        std::string control, replies, cursor;
    } cases[] = {
        {"a=T,f=100,i=5", "\\e_Gi=5;OK\\e\\\\", "1,3"},
        {"a=T,f=100,i=5,C=1", "\\e_Gi=5;OK\\e\\\\", "0,0"},
        {"a=T,f=100,i=5,q=1", "", "1,3"},
        {"a=T,f=100,i=5,x=10", "\\e_Gi=5;ENOTSUP:source rectangles are not supported\\e\\\\", "0,0"},
        {"a=T,f=100,I=9", "\\e_Gi=2130706432,I=9;OK\\e\\\\", "1,3"},
    };
    for (const auto& c : cases) {
        const ProbeRun r = run("--host-replies 9", kitty(c.control));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(line(r.err, "replies"), c.replies) << c.control;
        EXPECT_EQ(line(r.err, "cursor"), c.cursor) << c.control;
    }
    // The 40 by 68 pixel picture fits cells of 16 by 34: 40/16 rounds up to 3 columns and 68/34 is
    // 2 rows.
    EXPECT_EQ(line(run("--host-replies 9", kitty("a=T,f=100,i=5")).err, "images"),
              "[{\"store\":\"-\",\"id\":1,\"kittyId\":5,\"number\":null,\"format\":\"png\",\"width\":40,"
              "\"height\":68,\"cells\":{\"row\":0,\"col\":0,\"rows\":2,\"cols\":3}}]");
    // a=t stores the picture without showing it, so it is listed with no cells.
    EXPECT_EQ(line(run("", kitty("a=t,f=100,I=9")).err, "images"),
              "[{\"store\":\"-\",\"id\":1,\"kittyId\":2130706432,\"number\":9,\"format\":\"png\",\"width\":40,"
              "\"height\":68,\"cells\":null}]");
    // A refused picture must not stay in the store.
    EXPECT_EQ(line(run("", kitty("a=T,f=100,i=5,x=10")).err, "images"), "[]");
}

TEST_F(ScreenProbeImages, ItermWidthAndCellSize) {
    // Half of 80 columns is 40, or 640 pixels at 16 a cell. The 1600 by 100 picture shrinks to 640
    // by 40, and 40 pixels at 34 a cell need 2 rows. The cell size reply gives height before
    // width.
    const ProbeRun r = run("--cols 80", "\x1b]1337;File=inline=1;width=50%:" + base64("wide.png") +
                                            "\a\x1b]1337;ReportCellSize\a");
    EXPECT_EQ(line(r.err, "replies"), "\\e]1337;ReportCellSize=34.0;16.0;1.0\\e\\\\");
    EXPECT_NE(line(r.err, "images").find("\"format\":\"png\",\"width\":1600,\"height\":100,"
                                         "\"cells\":{\"row\":0,\"col\":0,\"rows\":2,\"cols\":40}"),
              std::string::npos)
        << r.err;
}

// Random bytes among image sequences, whole and pictures too, come out the
// same at every chunk size.
TEST_F(ScreenProbeImages, RandomBytesAtAnyChunkSize) {
    // The seed is fixed and the values are reduced with % rather than a library distribution, so
    // the input is the same on each run.
    std::mt19937 rng(88);
    // Besides whole pictures there are transfers in parts, which other bytes may interrupt, and
    // bare introducers that leave a sequence open to swallow what follows. The cut at 30
    // characters falls inside a base64 group of four.
    const std::string pieces[] = {
        "\x1b_Ga=T,f=100,i=7;" + base64("small.png") + "\x1b\\",
        "\x1b]1337;File=inline=1:" + base64("small.gif") + "\a",
        "\x1b_Ga=t,f=100,m=1,i=2;" + base64("small.png").substr(0, 30),
        "\x1b_Gm=0;" + base64("small.png").substr(30) + "\x1b\\",
        "\x1b]1337;MultipartFile=inline=1\a", "\x1b]1337;FilePart=" + base64("progressive.jpg") + "\a",
        "\x1b]1337;FileEnd\a", "\x1b_Ga=d,d=A\x1b\\", "\x1b_Ga=q,i=3;AAAA\x1b\\",
        "\x1b]1337;ReportCellSize\x1b\\", "\x1b_G", "\x1b]1337;", "\x1b]133;A\a", "\x1b[c", "\r\n",
    };
    std::string input;
    for (int i = 0; i < 300; ++i) {
        // About one step in three adds a piece; the others add 0 to 11 random bytes.
        if (rng() % 3 == 0) {
            input += pieces[rng() % std::size(pieces)];
        } else {
            for (auto n = rng() % 12; n > 0; --n) input += static_cast<char>(rng() % 256);
        }
    }
    const ProbeRun whole = run("--host-replies 9", input);
    ASSERT_EQ(whole.status, 0);
    // A listed picture is wanted at the end, so that the comparisons below cover picture state as
    // well as text.
    EXPECT_NE(line(whole.err, "images"), "[]");
    for (const int chunk : {1, 2, 3, 7, 64, 1000}) {
        const ProbeRun r = run("--host-replies 9 --chunk " + std::to_string(chunk), input);
        EXPECT_EQ(r.status, 0) << chunk;
        EXPECT_EQ(r.out, whole.out) << chunk;
        EXPECT_EQ(r.err, whole.err) << chunk;
    }
}

}  // namespace
