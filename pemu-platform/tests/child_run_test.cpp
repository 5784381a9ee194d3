/*
 * Runs real shell children and checks what comes back: output, exit status, dropped bytes and
 * errors. The cases separate a run that took place but went badly, which still yields a result,
 * from one that could not start or ran out of time, which yields an error. The last two look at
 * process groups and sessions through the kernel's own view of the pids.
 */
#include "pemu/platform/child_run.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::platform {
namespace {

ChildCommand shell(std::string script) {
    ChildCommand command;
    command.program = "/bin/sh";
    // The script is one argument, so the shell parses it and no quoting is needed on this side.
    command.args = {"-c", std::move(script)};
    return command;
}

TEST(RunChild, FeedsAndDrainsBothWaysAtOnce) {
    // Far more than a pipe holds in every direction: a runner that wrote all
    // input before reading would wait forever on the child.
    std::string input;
    // Every line is a different number, so a lost, repeated or swapped piece changes the text.
    for (int i = 0; input.size() < 3 * 1024 * 1024; ++i) input += std::to_string(i) + "\n";
    ChildRunOptions options;
    options.input = input;
    // tee sends its input to standard output and, by way of the named file, to standard error, so
    // all three pipes are busy together.
    auto ran = run_child(shell("tee /dev/stderr"), options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_TRUE(ran->succeeded());
    EXPECT_EQ(ran->out, input);
    EXPECT_EQ(ran->err, input);
    EXPECT_FALSE(ran->input_error);
}

TEST(RunChild, ACloseOfStandardInputIsReportedNotFatal) {
    ChildRunOptions options;
    // Too much for a pipe to hold, so the writer still has bytes left when the child closes its
    // end.
    const std::string input(4 * 1024 * 1024, 'x');
    options.input = input;
    auto ran = run_child(shell("exec 0<&-; echo done; exit 4"), options);
    ASSERT_TRUE(ran) << ran.error().message;
    ASSERT_TRUE(ran->input_error);
    EXPECT_EQ(ran->input_error->kind, ErrorKind::broken_pipe);
    EXPECT_EQ(ran->out, "done\n");
    EXPECT_EQ(ran->exit_code(), 4);
    EXPECT_FALSE(ran->succeeded());
}

TEST(RunChild, CapsStatusesAndNoInput) {
    ChildRunOptions options;
    options.stdout_cap = 5;
    options.stderr_cap = 0;
    // With no input, read meets end of file at once and "eof" is printed. Standard output totals
    // 14 bytes; the cap of 5 keeps "eof", its line feed and the first "0". A cap of 0 keeps
    // nothing but still reports the loss.
    auto ran = run_child(shell("read line || echo eof; printf 0123456789; echo e >&2"), options);
    ASSERT_TRUE(ran) << ran.error().message;
    EXPECT_EQ(ran->out, "eof\n0");
    EXPECT_TRUE(ran->out_dropped);
    EXPECT_EQ(ran->err, "");
    EXPECT_TRUE(ran->err_dropped);

    auto killed = run_child(shell("kill -9 $$"));
    ASSERT_TRUE(killed);
    // A child ended by a signal has no exit code, which shows as -1.
    EXPECT_EQ(killed->exit_code(), -1);
    EXPECT_FALSE(killed->succeeded());

    ChildCommand missing;
    missing.program = "/nonexistent/program";
    auto start = run_child(missing);
    ASSERT_FALSE(start);
    EXPECT_EQ(start.error().kind, ErrorKind::not_found);
}

TEST(RunChild, TheTimeLimitEndsTheWholeGroup) {
    const pemu::test::TempDir dir("pemu-child-run");
    const std::string pid_file = dir / "pid";
    // The sleeper is a grandchild, which killing the shell alone would leave running. wait keeps
    // the shell alive until the limit strikes.
    ChildCommand command = shell("sleep 300 & echo $! > '" + pid_file + "'; wait");
    command.new_session = true;
    // A machine so busy that the shell has not started its child within the
    // limit leaves nothing to look for: the limit grows until it has.
    std::string written;
    for (const int seconds : {1, 4, 16}) {
        ChildRunOptions options;
        options.time_limit = std::chrono::seconds(seconds);
        auto ran = run_child(command, options);
        ASSERT_FALSE(ran);
        EXPECT_EQ(ran.error().kind, ErrorKind::timed_out);
        written = pemu::test::file_bytes(pid_file);
        // The redirection creates the file before echo writes to it, so only the line feed proves
        // that the pid is complete.
        if (written.find('\n') != std::string::npos) break;
    }
    ASSERT_NE(written.find('\n'), std::string::npos) << "the shell never started its child";
    const pid_t sleeper = static_cast<pid_t>(std::stol(written));
    // The sleeper's death may lag behind the return. A zombie still answers signal 0 until its
    // parent reaps it, so state Z in its stat file counts as ended too.
    EXPECT_TRUE(pemu::test::eventually([&] {
        return ::kill(sleeper, 0) != 0 ||
               pemu::test::file_bytes("/proc/" + std::to_string(sleeper) + "/stat").find(") Z") !=
                   std::string::npos;
    }));
}

TEST(SpawnChild, ANewProcessGroupKeepsTheSession) {
    // exec replaces the shell, so the pid checked and killed below is that of sleep itself.
    ChildCommand command = shell("exec sleep 30");
    command.new_process_group = true;
    auto child = spawn_child(command);
    ASSERT_TRUE(child) << child.error().message;
    const pid_t pid = child->pid();
    EXPECT_EQ(::getpgid(pid), pid);
    // The child leads its own group yet shares the test's session.
    EXPECT_EQ(::getsid(pid), ::getsid(0));
    ASSERT_TRUE(child->kill(SIGKILL));
    ASSERT_TRUE(child->wait());
}

}  // namespace
}  // namespace pemu::platform
