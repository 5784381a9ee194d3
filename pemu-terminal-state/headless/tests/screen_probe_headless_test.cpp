// screen-probe --headless: the visible lines match tmux's capture of the
// same bytes, whatever the chunk size, and the readings it prints.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <pemu/test/paths.hpp>
#include <pemu/test/temp_dir.hpp>
#include <pemu/test/term_support.hpp>

namespace {

namespace fs = std::filesystem;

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

ProbeRun probe(const std::string& args, const fs::path& input) {
    const pemu::test::TempDir scratch("screen-probe-headless");
    const std::string cmd = pemu::test::binary_dir() +
                            "/pemu-terminal-state/probe/screen-probe --headless " + args + " < " +
                            input.string() + " > " + (scratch / "out") + " 2> " +
                            (scratch / "err");
    ProbeRun r;
    const int raw = std::system(cmd.c_str());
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
    std::sort(inputs.begin(), inputs.end());
    ASSERT_GE(inputs.size(), 6u);
    for (const fs::path& input : inputs) {
        fs::path base = input;
        base.replace_extension(".screen");
        const std::string expected = slurp(base);
        for (const char* chunk : {"", "--chunk 1", "--chunk 7", "--chunk 4096"}) {
            const ProbeRun r = probe(std::string("--cols 80 --rows 24 ") + chunk, input);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(pemu::test::as_line_drawing_letters(r.out), expected) << input << " " << chunk;
        }
    }
}

TEST(ScreenProbeHeadless, AnAgentSessionsSideChannels) {
    const fs::path input = fs::path(pemu::test::test_data_dir()) / "reference/agent_session.in";
    for (const char* chunk : {"", "--chunk 1", "--chunk 3"}) {
        const ProbeRun r = probe(std::string("--notifications ") + chunk, input);
        EXPECT_NE(r.err.find("progress: {\"state\":0,\"percent\":null,\"counter\":31}\n"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("notifications: [{\"title\":\"\",\"body\":\"build finished\"},"
                             "{\"title\":\"Agent\",\"body\":\"needs input\"}]\n"),
                  std::string::npos) << r.err;
        EXPECT_NE(r.err.find("\"summary\":{\"state\":\"working\",\"app\":\"demo\""),
                  std::string::npos) << r.err;
    }
}

TEST(ScreenProbeHeadless, PrintsRepliesProgressSideChannelsAndTheFirstGridUpdate) {
    const pemu::test::TempDir scratch("screen-probe-headless-in");
    const fs::path in = scratch / "in";
    std::ofstream(in, std::ios::binary)
        << "hi\x1b]9;4;1;20\a\x1b[c\x1b]9;yo\a\x1b]7501;state=working:app=x\a\x1b]4;200;?\a";
    const ProbeRun r = probe("--cols 10 --rows 2 --host-replies v1 --notifications --chunk 3", in);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "hi\n\n");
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

}  // namespace
