// checkpoint-probe: a screen written as a checkpoint and restored by a
// fresh screen shows the same lines; Python's plistlib reads the file.

#include <gtest/gtest.h>

#include <string>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace {

using pemu::test::TempDir;

const std::string probe = pemu::test::binary_dir() + "/pemu-engine/probe/checkpoint-probe";

// Each line has a colour, a character two columns wide, an accent that combines with the letter
// before it, and a link. Every ninth line adds 70 signs and so wraps on a screen of 60 columns.
std::string session_output() {
    std::string out;
    for (int i = 0; i < 400; ++i) {
        out += "\x1b[3" + std::to_string(i % 8) + "mline " + std::to_string(i) +
               "\x1b[0m \xe4\xb8\xad e\xcc\x81 \x1b]8;;https://example.com/" + std::to_string(i) +
               "\x1b\\link\x1b]8;;\x1b\\";
        if (i % 9 == 0) out += std::string(70, '=');
        out += "\r\n";
    }
    // The closing sequences push keyboard flags and turn on application cursor keys and bracketed
    // paste, which the test looks for in the file.
    return out + "\x1b[>3u\x1b[?1h\x1b[?2004h$ ";
}

TEST(CheckpointProbe, RestoredScreenShowsTheSameLines) {
    TempDir dir;
    const std::string file = dir / "s.screen.plist";
    const std::string out_err = dir / "out.err", in_err = dir / "in.err";
    const auto out = pemu::test::run_with_input(
        probe + " --checkpoint-out " + file + " --cols 60 --rows 20 2> " + out_err, session_output());
    ASSERT_EQ(out.status, 0) << pemu::test::file_bytes(out_err);
    EXPECT_NE(out.out.find("line 399"), std::string::npos);
    // Only the first digit is checked. By the widths above, 45 of the 400 lines take two rows;
    // with the prompt that is 446 rows, of which 20 stay on the screen and 426 are history.
    EXPECT_NE(pemu::test::file_bytes(out_err).find("history: 4"), std::string::npos);

    const auto in = pemu::test::run_shell(probe + " --checkpoint-in " + file + " 2> " + in_err);
    ASSERT_EQ(in.status, 0) << pemu::test::file_bytes(in_err);
    EXPECT_EQ(in.out, out.out);
    EXPECT_EQ(pemu::test::file_bytes(in_err), pemu::test::file_bytes(out_err))
        << "the same number of history rows";

    const auto py = pemu::test::run_shell(
        "python3 -c \"import plistlib,sys; d=plistlib.load(open(sys.argv[1],'rb')); "
        "print(d['version'], 'keyboardSnapshot' in d, d['keyboardState']['applicationCursorKeys'], "
        "d['bracketedPaste'], d['historyRowCount'])\" " + file);
    ASSERT_EQ(py.status, 0);
    // The pushed keyboard flags bring a snapshot and with it version 6. The row count after the
    // last space is left open.
    EXPECT_TRUE(py.out.starts_with("6 True True True ")) << py.out;
}

TEST(CheckpointProbe, MissingOrDamagedFilesAndMisuse) {
    TempDir dir;
    const std::string file = dir / "s.screen.plist";
    EXPECT_EQ(pemu::test::run_shell(probe + " --checkpoint-in " + file + " 2>/dev/null").status, 1);
    pemu::test::run_shell("printf 'bplist00 damaged' > " + file);
    EXPECT_EQ(pemu::test::run_shell(probe + " --checkpoint-in " + file + " 2>/dev/null").status, 1);
    // Status 2 means wrong usage, here no mode or both modes at once; status 1 means the file
    // could not be loaded.
    EXPECT_EQ(pemu::test::run_shell(probe + " 2>/dev/null").status, 2);
    EXPECT_EQ(pemu::test::run_shell(probe + " --checkpoint-in a --checkpoint-out b 2>/dev/null").status, 2);
}

}  // namespace
