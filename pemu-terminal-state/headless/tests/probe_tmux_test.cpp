// screen-probe --headless --text-lines and --scrollback against tmux's
// capture-pane of the same bytes on an 80x24 pane; the resize, wheel and
// scrollback actions of the probe.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <pemu/test/paths.hpp>
#include <pemu/test/temp_dir.hpp>

namespace {

namespace fs = std::filesystem;

// Runs the screen-probe program on files of raw terminal bytes and checks what it prints. One test
// replays the same bytes in a private tmux server and expects the probe's joined lines and
// scrollback to equal tmux's captures, once trailing blanks and empty end lines are cut. The other
// needs no tmux and checks the resize, wheel and clear actions against fixed text. Both run their
// commands through the shell, with output and errors caught in files of a temporary directory.
void write(const fs::path& p, const std::string& bytes) {
    std::ofstream out(p, std::ios::binary);
    out << bytes;
}

// Lines with trailing blanks cut, trailing empty lines dropped.
std::vector<std::string> normalised(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        // For a line of blanks the search returns npos, and adding 1 wraps it to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        lines.push_back(line);
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

struct ShellRun {
    // Stays -1 when the command did not exit normally, for instance when a signal ended it.
    int status = -1;
    std::string out, err;
};

// The redirections are appended to the command text, so in a list of commands they would catch
// only the last one. Each call overwrites the same two files, which is why their contents are read
// back at once. Paths are put in single quotes and must not contain one.
ShellRun sh(const std::string& cmd, const fs::path& scratch) {
    const std::string full = cmd + " > '" + (scratch / "out").string() + "' 2> '" +
                             (scratch / "err").string() + "'";
    const int raw = std::system(full.c_str());
    return ShellRun{WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, pemu::test::file_bytes(scratch / "out"),
                    pemu::test::file_bytes(scratch / "err")};
}

std::string probe_cmd(const std::string& args, const fs::path& input) {
    return pemu::test::binary_dir() + "/pemu-terminal-state/probe/screen-probe --headless " + args +
           " < '" + input.string() + "'";
}

// tmux's captures of `input` replayed on an 80x24 pane: joined visible
// lines (-J) and every line from the start of history (-S -).
std::pair<std::string, std::string> tmux_captures(const fs::path& input, const fs::path& scratch) {
    const fs::path conf = scratch / "tmux.conf";
    // Without the status line the pane keeps all 24 rows, and the history limit has to exceed the
    // 5000 lines of the longest case.
    write(conf, "set -g status off\nset -g history-limit 20000\n");
    // A socket named after the process keeps this server apart from the user's own and from other
    // test runs.
    const std::string sock = "pemu-h24-" + std::to_string(::getpid());
    const std::string t = "tmux -L " + sock + " -f '" + conf.string() + "' ";
    // Raw mode without output processing lets the bytes reach tmux unchanged, with no line feeds
    // rewritten. The trailing sleep keeps the pane alive for the captures, as it would close when
    // its command ended.
    const std::string start = t + "new-session -d -s ref -x 80 -y 24 \"stty raw -echo -opost; cat '" +
                              input.string() + "'; tmux -L " + sock + " wait-for -S done; sleep 60\"";
    EXPECT_EQ(std::system(start.c_str()), 0);
    EXPECT_EQ(std::system((t + "wait-for done").c_str()), 0);
    // The signal only says that cat has written everything, not that tmux has drawn it yet, hence
    // the pause.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const std::string joined = sh(t + "capture-pane -p -J -t ref", scratch).out;
    const std::string history = sh(t + "capture-pane -p -S - -t ref", scratch).out;
    std::system((t + "kill-server").c_str());
    return {joined, history};
}

TEST(ScreenProbeTmux, TextLinesAndScrollbackMatchCapturePane) {
    const pemu::test::TempDir scratch("probe-tmux");
    const std::string prompt = "user@host:~/work$ ";
    std::string command = "printf '%s\\n' ";
    // Twelve arguments with double-width characters bring the command line to about 226 columns,
    // so it wraps over three rows of 80 and tests the joining of lines.
    for (int i = 0; i < 12; ++i) command += "argument-" + std::to_string(i) + "-\xe4\xb8\xad\xe6\x96\x87 ";
    std::string seq;
    for (int i = 1; i <= 5000; ++i) seq += std::to_string(i) + "\r\n";
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"wrapped", prompt + command + "\r\nout\r\n" + prompt + command},
        {"seq", prompt + "seq 1 5000\r\n" + seq + prompt + command},
    };
    for (const Case& c : cases) {
        const fs::path input = scratch.path() / (std::string(c.name) + ".in");
        write(input, c.bytes);
        const auto [joined, history] = tmux_captures(input, scratch.path());
        const ShellRun text = sh(probe_cmd("--text-lines 1", input), scratch.path());
        ASSERT_EQ(text.status, 0) << text.err;
        EXPECT_EQ(normalised(text.out), normalised(joined)) << c.name;
        const ShellRun back = sh(probe_cmd("--scrollback", input), scratch.path());
        ASSERT_EQ(back.status, 0) << back.err;
        EXPECT_EQ(normalised(back.out), normalised(history)) << c.name;
        // Guards against two empty captures passing as equal. The name is a character pointer, so
        // it is turned into a string to compare text and not addresses.
        EXPECT_GT(normalised(history).size(), c.name == std::string("seq") ? 5000u : 3u);
    }
}

TEST(ScreenProbeActions, ResizeReportWheelAndClear) {
    const pemu::test::TempDir scratch("probe-actions");
    const fs::path input = scratch.path() / "in";
    // Mode 2048 asks for a report on each resize. The expected one gives rows, columns and then
    // pixels: 30 * 34 = 1020 high and 100 * 16 = 1600 wide.
    write(input, "\x1b[?2048h");
    ShellRun r = sh(probe_cmd("--images --host-replies v --resize 100x30", input), scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string report = "\\e[48;30;100;1020;1600t";
    const std::size_t at = r.err.find(report);
    ASSERT_NE(at, std::string::npos) << r.err;
    // Exactly one report may be sent for one resize.
    EXPECT_EQ(r.err.find(report, at + 1), std::string::npos) << r.err;

    // On the alternate screen with mode 1007 set, wheel steps are sent as cursor keys, so three
    // steps up become three up arrows.
    write(input, "\x1b[?1049h\x1b[?1007h");
    r = sh(probe_cmd("--wheel up 3", input), scratch.path());
    EXPECT_NE(r.err.find("wheel: \\e[A\\e[A\\e[A\n"), std::string::npos) << r.err;

    std::string lines;
    for (int i = 0; i < 40; ++i) lines += "row " + std::to_string(i) + "\r\n";
    write(input, lines + "$ ");
    r = sh(probe_cmd("--rows 5 --chunk 100000 --clear-scrollback --scrollback", input), scratch.path());
    // Clearing leaves just the prompt line, moved to the top of the 5 rows, and neither history
    // nor the older visible rows are printed.
    EXPECT_EQ(r.out, "$\n\n\n\n\n");
    r = sh(probe_cmd("--cols 10 --rows 5 --resize 5x5 --text-lines 1", input), scratch.path());
    // At 5 columns "row 38" and "row 39" wrap onto two rows each, which with the prompt fills the
    // 5 rows exactly. The text output joins them back into whole lines.
    EXPECT_EQ(normalised(r.out), (std::vector<std::string>{"row 38", "row 39", "$"}));
    // A size without a height is refused with exit status 2.
    EXPECT_EQ(sh(probe_cmd("--resize 5", input), scratch.path()).status, 2);
}

}  // namespace
