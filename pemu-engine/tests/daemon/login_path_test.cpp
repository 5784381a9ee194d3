// The login shell's PATH: the line picked from its output, and real bash and
// zsh login shells run with start files in a temporary home.

#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "pemu/engine/daemon/login_path.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/environment.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::daemon {
namespace {

using namespace std::chrono_literals;

TEST(LastPathLine, PicksTheLastLineWithASlash) {
    struct Case {
        std::string output;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"/usr/bin:/bin\n", "/usr/bin:/bin"},
        {"/usr/bin:/bin", "/usr/bin:/bin"},                        // no final line feed
        {"/usr/bin:/bin\r\n", "/usr/bin:/bin"},                    // CRLF
        {"  \t/a:/b  \n", "/a:/b"},                                // blanks trimmed
        {"/a:/b\nWelcome back\n\n", "/a:/b"},                      // banner after it skipped
        {"/a:/b\nsee /etc/motd\n", "see /etc/motd"},               // a later line with "/" wins
        {"motd\r\n/x:/y\r\nbye\r\n", "/x:/y"},
        {"no slash here\nnor here\n", std::nullopt},
        {"", std::nullopt},
        {"\n\n\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(last_path_line(c.output), c.expected) << c.output;
}

class LoginShell : public ::testing::Test {
protected:
    void write_start_file(const std::string& name, const std::string& body) {
        std::ofstream(home.path() / name) << body;
    }

    pemu::test::TempDir home{"pemu-login-home"};
    pemu::test::EnvVar home_var{"HOME", home.path().string()};
    pemu::test::EnvVar zdotdir{"ZDOTDIR", std::nullopt};
    pemu::test::EnvVar bash_env{"BASH_ENV", std::nullopt};
    pemu::test::EnvVar env_var{"ENV", std::nullopt};
};

TEST_F(LoginShell, RealBashAndZshGiveThePathTheirStartFilesSet) {
    write_start_file(".bash_profile", "export PATH=/pemu-login-bash:$PATH\necho 'Hello from bash'\n");
    write_start_file(".zprofile", "export PATH=/pemu-login-zsh:$PATH\necho 'Hello from zsh'\n");
    for (const auto& [shell, folder] : {std::pair{"/usr/bin/bash", "/pemu-login-bash"},
                                        std::pair{"/usr/bin/zsh", "/pemu-login-zsh"}}) {
        const auto capture = capture_login_path_with(shell);
        ASSERT_TRUE(capture.path.has_value()) << shell;
        EXPECT_TRUE(capture.path->starts_with(std::string(folder) + ":")) << *capture.path;
        EXPECT_EQ(capture.shell, shell);
    }
}

TEST_F(LoginShell, BannerAfterThePathLineIsSkipped) {
    // Printed by an exit trap, after printenv.
    write_start_file(".bash_profile", "export PATH=/pemu-banner:/bin\ntrap 'echo Goodbye, see you soon' EXIT\n");
    const auto capture = capture_login_path_with("/usr/bin/bash");
    EXPECT_EQ(capture.path, "/pemu-banner:/bin");
}

TEST_F(LoginShell, NonZeroExitGivesNoPath) {
    // The PATH is printed, then an exit trap fails the shell.
    write_start_file(".bash_profile", "export PATH=/pemu-failing:/bin\ntrap 'exit 3' EXIT\n");
    const auto capture = capture_login_path_with("/usr/bin/bash");
    EXPECT_FALSE(capture.path.has_value());
}

TEST_F(LoginShell, ShellWaitingForInputGetsEndOfInput) {
    write_start_file(".bash_profile", "read answer\nexport PATH=/pemu-after-read:/bin\n");
    const auto capture = capture_login_path_with("/usr/bin/bash", 20s);
    EXPECT_EQ(capture.path, "/pemu-after-read:/bin");
    EXPECT_LT(capture.elapsed, 15s);
}

TEST_F(LoginShell, HangingShellIsKilledWithItsWholeGroupAtTheLimit) {
    // The start file leaves a background job behind and then hangs.
    const std::string pid_file = home / "job.pid";
    write_start_file(".bash_profile", "sleep 300 &\necho $! > " + pid_file + "\nsleep 300\n");
    const auto capture = capture_login_path_with("/usr/bin/bash");
    EXPECT_FALSE(capture.path.has_value());
    EXPECT_GE(capture.elapsed, login_capture_limit);
    EXPECT_LT(capture.elapsed, 30s);
    std::ifstream in(pid_file);
    pid_t job = 0;
    ASSERT_TRUE(in >> job);
    // The job was in the shell's group: gone with it (reaped by init).
    EXPECT_TRUE(pemu::test::eventually([&] { return ::kill(job, 0) != 0; }));
}

TEST_F(LoginShell, OutputIsCutAtOneMebibyte) {
    // 2 MiB of lines holding "/" and then the PATH line: only the first
    // mebibyte is looked at, so the answer is one of the filler lines.
    write_start_file(".bash_profile",
                     "export PATH=/pemu-too-late:/bin\n"
                     "head -c 2097152 /dev/zero | tr '\\0' '/' | fold -w 64\n");
    const auto capture = capture_login_path_with("/usr/bin/bash", 30s);
    ASSERT_TRUE(capture.path.has_value());
    EXPECT_EQ(capture.path->find_first_not_of('/'), std::string::npos);
}

TEST_F(LoginShell, ShellThatCannotStartGivesNoPath) {
    const auto capture = capture_login_path_with(home / "no-such-shell");
    EXPECT_FALSE(capture.path.has_value());
}

TEST(ChooseLoginShell, PasswordDatabaseShellWinsAndSetsShell) {
    pemu::test::EnvVar shell("SHELL", "/nonexistent/shell");
    const std::string chosen = choose_login_shell();
    // Our user's database entry names a shell that exists.
    struct stat facts{};
    EXPECT_EQ(::stat(chosen.c_str(), &facts), 0) << chosen;
    EXPECT_NE(chosen, "/nonexistent/shell");
    EXPECT_STREQ(std::getenv("SHELL"), chosen.c_str());
}

TEST_F(LoginShell, CaptureFileLeavesNothingBehind) {
    const pemu::test::TempDir tmp("pemu-login-tmp");
    pemu::test::EnvVar tmpdir("TMPDIR", tmp.path().string());
    write_start_file(".bash_profile", "export PATH=/pemu-tmp:/bin\n");
    EXPECT_EQ(capture_login_path_with("/usr/bin/bash").path, "/pemu-tmp:/bin");
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

}  // namespace
}  // namespace pemu::engine::daemon
