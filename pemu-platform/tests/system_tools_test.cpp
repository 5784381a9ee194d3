/*
 * Checks how programs are found and started: tool lookup, the home folder, PATH search, the
 * environment snapshot and child processes. Lookup tests build small folders with chosen modes and
 * pass the environment and working folder as arguments, so the machine's own PATH plays no part in
 * them. Tests that must change the real environment hold a guard that puts the old value back.
 * Child tests run real programs, read the output pipe to its end and only then collect the exit
 * status.
 */
#include "pemu/platform/system_tools.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>

#include "pemu/platform/child.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace system_tools_test {

using namespace pemu::platform;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

// Restores an environment variable when the test ends.
class EnvGuard {
  public:
    // Copies the value, since a later setenv may invalidate the pointer from getenv. An unset
    // variable leaves saved_ empty, which differs from a variable set to "".
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* value = std::getenv(name)) saved_ = value;
    }
    ~EnvGuard() {
        if (saved_)
            ::setenv(name_, saved_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

  private:
    // Only the pointer is kept, so the name must outlive the guard; the string literals used here
    // do.
    const char* name_;
    std::optional<std::string> saved_;
};

// Reads until end of file, which comes only when every write end of the pipe is closed. A read
// error also ends the loop and returns what came so far.
std::string read_all(UniqueFd& fd) {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(fd.get(), buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    return text;
}

}  // namespace

TEST(SystemTool, ExplicitPathThenBinFolderThenBareName) {
    TempDir bin;
    write_file(bin / "curl", "", 0755);
    EXPECT_EQ(system_tool("curl", "/opt/curl", bin.path().string()), "/opt/curl");
    // An empty explicit path counts as none, just like nullopt below, and the search moves on to
    // the bin folder.
    EXPECT_EQ(system_tool("curl", "", bin.path().string()), bin / "curl");
    EXPECT_EQ(system_tool("curl", std::nullopt, bin.path().string()), bin / "curl");
    // The bin folder holds no gzip, so the bare name is left for a later PATH search.
    EXPECT_EQ(system_tool("gzip", std::nullopt, bin.path().string()), "gzip");
    EXPECT_EQ(&curl_executable(), &curl_executable());  // computed once
    EXPECT_EQ(executable_name("pemutal"), "pemutal");
    EXPECT_EQ(launch::maintenance_shell(), "/bin/sh");
}

TEST(HomeDir, OnlyAnAbsoluteHomeCounts) {
    // Must come before the first setenv, or it would save the test's value instead of the real
    // one.
    EnvGuard guard("HOME");
    ::setenv("HOME", "/home/someone", 1);
    EXPECT_EQ(home_dir(), "/home/someone");
    for (const char* value : {"", "relative/home"}) {
        ::setenv("HOME", value, 1);
        EXPECT_FALSE(home_dir()) << value;
    }
    ::unsetenv("HOME");
    EXPECT_FALSE(home_dir());
}

TEST(FindExecutable, PathVariableRules) {
    TempDir root;
    std::filesystem::create_directories(root / "a");
    std::filesystem::create_directories(root / "b");
    write_file(root / "a/tool", "", 0644);  // not executable: skipped
    write_file(root / "b/tool", "", 0755);
    const std::string path = "relative:" + (root / "a") + ":" + (root / "b");

    // The key is "path" in lower case: the variable's name is matched without regard to case. The
    // search passes over the relative entry and the file in a without an execute bit, and ends in
    // b.
    auto found = launch::find_executable("tool", {{"path", path}}, "/");
    ASSERT_TRUE(found) << found.error().message;
    EXPECT_EQ(*found, root / "b/tool");

    // The lookup uses only the environment it is given and does not fall back to this process's
    // own PATH.
    auto no_path = launch::find_executable("tool", {{"HOME", "/"}}, "/");
    ASSERT_FALSE(no_path);
    EXPECT_EQ(no_path.error().kind, ErrorKind::not_found);
    EXPECT_EQ(no_path.error().message, "launch PATH is unavailable");

    auto missing = launch::find_executable("nothere", {{"PATH", path}}, "/");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "executable not found: nothere");

    // Relative folders of PATH are ignored even when they would match.
    auto relative = launch::find_executable("tool", {{"PATH", "b"}}, root.path());
    // root/b/tool exists and is executable, so joining "b" to the working folder would have found
    // it.
    EXPECT_FALSE(relative);
}

TEST(FindExecutable, PathsWithComponentsResolveAgainstTheWorkingFolder) {
    TempDir root;
    std::filesystem::create_directories(root / "bin");
    write_file(root / "bin/run", "", 0755);
    // A name with a slash needs no PATH, which is why the empty environment is enough.
    EXPECT_EQ(launch::find_executable("bin/run", {}, root.path()).value(), root / "bin/run");
    // An absolute path ignores the working folder.
    EXPECT_EQ(launch::find_executable(root / "bin/run", {}, "/elsewhere").value(),
              root / "bin/run");
    EXPECT_FALSE(launch::find_executable("bin/run", {}, "/elsewhere"));
}

TEST(IsExecutable, RegularFilesWithAnExecuteBitOnly) {
    TempDir root;
    write_file(root / "x", "", 0700);
    write_file(root / "n", "", 0600);
    ::symlink((root / "x").c_str(), (root / "l").c_str());
    EXPECT_TRUE(launch::is_executable(root / "x"));
    // The link is followed, and its target has the execute bit.
    EXPECT_TRUE(launch::is_executable(root / "l"));
    EXPECT_FALSE(launch::is_executable(root / "n"));
    EXPECT_FALSE(launch::is_executable(root.path()));  // a folder with execute bits
    EXPECT_FALSE(launch::is_executable(root / "absent"));
}

// The value holds an equals sign itself, so an entry must be split at the first one only:
// "PEMU_TEST_MARKER=a=b" gives the value "a=b".
TEST(LocalEnvironment, SnapshotHoldsOurVariables) {
    EnvGuard guard("PEMU_TEST_MARKER");
    ::setenv("PEMU_TEST_MARKER", "a=b", 1);
    auto env = launch::local_environment();
    EXPECT_NE(std::find(env.begin(), env.end(),
                        std::pair<std::string, std::string>("PEMU_TEST_MARKER", "a=b")),
              env.end());
}

TEST(Child, ExplicitEnvironmentPipesAndNoInheritedDescriptors) {
    TempDir dir;
    // A descriptor of ours without close-on-exec must still not reach the child.
    int leaky = ::open((dir / ".").c_str(), O_RDONLY);
    ChildCommand command;
    command.program = "/bin/sh";
    // Prints FOO in brackets, then the numbers of the open descriptors on one line, with newlines
    // turned into spaces.
    command.args = {"-c", "echo \"[$FOO]\"; ls /proc/self/fd | tr '\\n' ' '"};
    command.env = {{"FOO", "bar"}, {"PATH", "/usr/bin:/bin"}};
    command.stdin_mode = Stdio::null;
    command.stdout_mode = Stdio::pipe;
    command.stderr_mode = Stdio::null;
    auto child = spawn_child(command);
    ::close(leaky);
    ASSERT_TRUE(child) << child.error().message;
    // Read before waiting: a child that fills the pipe blocks until someone reads, and a wait
    // placed first could then never end.
    const std::string out = read_all(child->stdout_pipe());
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, 0);
    // sh's own listing descriptor (3) is the only one past standard I/O.
    EXPECT_EQ(out, "[bar]\n0 1 2 3 ");
}

TEST(Child, StartFailureAndExitStatus) {
    ChildCommand missing;
    missing.program = "/nonexistent/program";
    // A program that cannot be started is reported by spawn_child itself, with the system's error,
    // and not as a child that exits at once.
    auto failed = spawn_child(missing);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().os_error, ENOENT);

    ChildCommand sleeper;
    sleeper.program = "sleep";
    sleeper.args = {"30"};
    auto child = spawn_child(sleeper);
    ASSERT_TRUE(child);
    // The outer result is a success; the empty value inside means that the child is still running.
    EXPECT_FALSE(child->try_wait().value());
    ASSERT_TRUE(child->kill(SIGKILL));
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGKILL);
    EXPECT_EQ(child->try_wait().value(), *status);  // kept once collected
    EXPECT_TRUE(child->kill(SIGKILL));              // no signal to a reused pid
}

// Runs the same command without and with a new session and compares the group and session that the
// shell reports for itself.
TEST(Child, ANewSessionLeavesTheParentsGroupAndSession) {
    ChildCommand command;
    command.program = "/bin/sh";
    // Fields 5 and 6 of the shell's stat record: its group and session.
    command.args = {"-c", "cut -d' ' -f5,6 /proc/$$/stat"};
    command.stdout_mode = Stdio::pipe;
    for (const bool new_session : {false, true}) {
        command.new_session = new_session;
        auto child = spawn_child(command);
        ASSERT_TRUE(child) << child.error().message;
        const std::string out = read_all(child->stdout_pipe());
        ASSERT_TRUE(child->wait());
        const std::string own = std::to_string(child->pid());
        // The leader of a new session has its own pid as group and session: pid 4321 would print
        // "4321 4321".
        const std::string leader = own + " " + own;
        if (new_session) {
            EXPECT_EQ(out, leader + "\n");
        } else {
            // Without a new session the child inherits both numbers from this process.
            EXPECT_EQ(out, std::to_string(::getpgrp()) + " " + std::to_string(::getsid(0)) + "\n");
        }
    }
}

// These are raw wait statuses. The exit code sits in the second byte, so 3 << 8 is 768 and reads
// as 3; the signal is in the low seven bits, and 0x80 marks a core dump, so 143 still reads as 15.
TEST(Child, WaitStatusesReadAsPeopleReadThem) {
    EXPECT_EQ(describe_wait_status(0), "exit status: 0");
    EXPECT_EQ(describe_wait_status(3 << 8), "exit status: 3");
    EXPECT_EQ(describe_wait_status(SIGKILL), "signal: 9 (SIGKILL)");
    EXPECT_EQ(describe_wait_status(SIGTERM | 0x80), "signal: 15 (SIGTERM)");  // with a core
}

}  // namespace system_tools_test
