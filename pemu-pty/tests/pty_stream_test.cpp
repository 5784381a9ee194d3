#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "pemu/platform/procfs.hpp"
#include "pemu/pty/line_wait.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/test/paths.hpp"
#include "pty_test_support.hpp"

namespace pty_stream_test {

using namespace pemu::pty;
using namespace std::chrono_literals;
using pemu::test::eventually;
using pemu::test::Running;
using pemu::test::spec_of;

namespace {

// An interactive bash without start-up files.
PtySpec interactive_bash() {
    PtySpec spec({"/bin/bash", "--norc", "--noprofile", "-i"}, "/");
    spec.env = {{"PATH", pemu::test::test_path}, {"TERM", "dumb"}, {"PS1", "PROMPT$ "}};
    return spec;
}

// True once the foreground job is `processes` processes, all running
// `program` (not a shell that has forked but not yet started it) and all in
// `state`: a job that has settled.
bool job_settled(const Pty& pty, std::size_t processes, std::string_view program, char state) {
    auto group = pty.foreground_pgid();
    if (!group || *group == pty.child_pid()) return false;
    pemu::platform::ProcFs procfs;
    auto members = procfs.group_members(*group, 64);
    if (!members || members->size() != processes) return false;
    for (const auto& member : *members) {
        auto stat = procfs.stat(member.pid);
        if (!stat || stat->comm != program || stat->state != state) return false;
    }
    return true;
}

// True once the foreground job's one process has all its threads asleep in
// a system call other than a read (where it starts up): the program reached
// its wait.
bool job_waits_past_start(const Pty& pty, std::string_view program) {
    if (!job_settled(pty, 1, program, 'S')) return false;
    const pid_t pid = *pty.foreground_pgid();
    pemu::platform::ProcFs procfs;
    auto threads = procfs.thread_states(pid, 64);
    if (!threads || threads->empty()) return false;
    return std::all_of(threads->begin(), threads->end(), [&](const auto& thread) {
        auto call = procfs.thread_syscall(pid, thread.tid);
        return call && !call->running && call->number > 0 && call->number != SYS_read;
    });
}

}  // namespace

TEST(PtyStream, WaitTimeoutsAreWholeMillisecondsCapped) {
    struct Case {
        std::uint64_t seconds;
        std::uint32_t nanos;
        int ms;
    };
    const Case cases[] = {
        {0, 500000, 0},
        {0, 999999, 0},
        {0, 1000000, 1},
        {1, 500000000, 1500},
        {30 * 24 * 3600, 0, 2147483647},
        {2147483, 647000000, 2147483647},
        {2147483, 646999999, 2147483646},
        {UINT64_MAX, 999999999, 2147483647},
        {UINT64_MAX / 1000 + 1, 0, 2147483647},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(wait_timeout_ms(c.seconds, c.nanos), c.ms) << c.seconds << " " << c.nanos;
    }
}

TEST(PtyStream, HalfAMillisecondPollsWithoutWaiting) {
    PEMU_START(running, spec_of({"sleep", "60"}));
    const auto start_time = std::chrono::steady_clock::now();
    auto ready = running.stream().wait_readable(0, 500000);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(*ready);
    EXPECT_LT(std::chrono::steady_clock::now() - start_time, 2s);
}

TEST(PtyStream, WritesEchoAndEndOfStreamReadsAsZero) {
    PEMU_START(running, spec_of({"/bin/cat"}));
    ASSERT_TRUE(running.stream().write_all("hello\n"));
    // The terminal echoes the line, then cat writes it back.
    ASSERT_TRUE(running.read_until("hello\r\nhello\r\n")) << running.output();
    ASSERT_TRUE(running.stream().write_all("\x04"));
    EXPECT_TRUE(running.read_all());
    char buffer[16];
    auto n = running.stream().read(buffer, sizeof buffer);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 0u);
    auto exit = running.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, (Exit{Exit::Kind::code, 0}));
}

TEST(PtyExit, CodesAndSignalsAreTold) {
    {
        PEMU_START(running, spec_of({"/bin/sh", "-c", "exit 3"}));
        EXPECT_EQ(running.wait_exit(), (Exit{Exit::Kind::code, 3}));
        // Collected once, told again.
        EXPECT_EQ(running.pty().try_wait().value(), (Exit{Exit::Kind::code, 3}));
    }
    {
        PEMU_START(running, spec_of({"/bin/sh", "-c", "kill -TERM $$"}));
        EXPECT_EQ(running.wait_exit(), (Exit{Exit::Kind::signal, SIGTERM}));
    }
    EXPECT_EQ(Exit::from_wait_status(0x7f), (Exit{Exit::Kind::code, -1}));  // stopped form
    EXPECT_EQ(Exit::from_wait_status(9), (Exit{Exit::Kind::signal, 9}));
    EXPECT_EQ(Exit::from_wait_status(2 << 8), (Exit{Exit::Kind::code, 2}));
}

TEST(PtyKill, GroupIsSignalledAndAGoneGroupIsNoError) {
    // The background sleep is in the child's group: both must go.
    PEMU_START(running, spec_of({"/bin/sh", "-c", "sleep 60 & echo started; wait"}));
    ASSERT_TRUE(running.read_until("started"));
    const pid_t pid = running.pty().child_pid();
    ASSERT_TRUE(running.pty().kill_group(SIGTERM));
    EXPECT_EQ(running.wait_exit(), (Exit{Exit::Kind::signal, SIGTERM}));
    // Ended members may linger as zombies until whoever adopted them reaps them.
    EXPECT_TRUE(eventually([&] {
        pemu::platform::ProcFs procfs;
        auto members = procfs.group_members(pid, 64);
        if (!members) return false;
        for (const auto& member : *members) {
            auto stat = procfs.stat(member.pid);
            if (stat && stat->state != 'Z') return false;
        }
        return true;
    }));
    EXPECT_TRUE(running.pty().kill_group(SIGTERM));
}

TEST(PtyResize, NewSizeIsSetAndZeroIsRefused) {
    PEMU_START(running, spec_of({"sleep", "60"}));
    ASSERT_TRUE(running.pty().resize_with_pixels(120, 40, 960, 640));
    winsize size{};
    ASSERT_EQ(::ioctl(running.pty().master_fd(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, 120);
    EXPECT_EQ(size.ws_row, 40);
    EXPECT_EQ(size.ws_xpixel, 960);
    EXPECT_EQ(size.ws_ypixel, 640);
    for (auto [cols, rows] : {std::pair<int, int>{0, 10}, {10, 0}}) {
        auto refused = running.pty().resize_with_pixels(static_cast<std::uint16_t>(cols),
                                                        static_cast<std::uint16_t>(rows), 0, 0);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(refused.error().message, "PTY dimensions must be non-zero");
    }
    ASSERT_EQ(::ioctl(running.pty().master_fd(), TIOCGWINSZ, &size), 0);
    EXPECT_EQ(size.ws_col, 120);
    EXPECT_EQ(size.ws_row, 40);
}

TEST(SecretInput, ReadWithoutEchoIsSecretRawModeIsNot) {
    PEMU_START(running, spec_of({"/bin/bash", "--norc", "--noprofile", "-c",
                                 "read -s secret; echo got:$secret"}));
    ASSERT_TRUE(eventually([&] { return running.pty().secret_input(); }));
    ASSERT_TRUE(running.stream().write_all("hunter2\n"));
    ASSERT_TRUE(running.read_until("got:hunter2")) << running.output();
    // The secret was not echoed.
    EXPECT_EQ(running.output().find("hunter2"), running.output().find("got:hunter2") + 4);

    PEMU_START(raw, spec_of({"/bin/sh", "-c", "stty raw -echo -echonl; echo ready; sleep 60"}));
    ASSERT_TRUE(raw.read_until("ready"));
    EXPECT_FALSE(raw.pty().secret_input());
    PEMU_START(plain, spec_of({"sleep", "60"}));
    EXPECT_FALSE(plain.pty().secret_input());
}

TEST(JobAwaitsLine, CatWaitingInAnInteractiveShell) {
    PEMU_START(bash, interactive_bash());
    ASSERT_TRUE(bash.read_until("PROMPT$ ")) << bash.output();
    // At its own prompt the shell is the foreground group.
    EXPECT_FALSE(bash.pty().job_awaits_line());
    const std::size_t mark = bash.output().size();
    ASSERT_TRUE(bash.stream().write_all("cat\n"));
    ASSERT_TRUE(eventually([&] { return bash.pty().job_awaits_line(); }));
    ASSERT_TRUE(bash.stream().write_all("\x04"));
    ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));
    EXPECT_TRUE(eventually([&] { return !bash.pty().job_awaits_line(); }));
}

TEST(JobAwaitsLine, PipesSocketsAndBusyJobs) {
    PEMU_START(bash, interactive_bash());
    ASSERT_TRUE(bash.read_until("PROMPT$ ")) << bash.output();
    // The end of the pipeline waits on the pipe; its head sleeps.
    ASSERT_TRUE(bash.stream().write_all("sleep 60 | cat\n"));
    ASSERT_TRUE(eventually([&] {
        auto group = bash.pty().foreground_pgid();
        if (!group || *group == bash.pty().child_pid()) return false;
        auto members = pemu::platform::ProcFs().group_members(*group, 64);
        return members && members->size() == 2 &&
               std::all_of(members->begin(), members->end(), [](const auto& member) {
                   auto stat = pemu::platform::ProcFs().stat(member.pid);
                   return stat && (stat->comm == "sleep" || stat->comm == "cat") &&
                          stat->state == 'S';
               });
    }));
    EXPECT_FALSE(bash.pty().job_awaits_line());
    ASSERT_TRUE(bash.stream().write_all("\x03"));

    std::size_t mark = bash.output().size();
    ASSERT_TRUE(bash.stream().write_all("echo again\n"));
    ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));

    // The head of this one reads the terminal: the person is asked for a line,
    // whatever the rest of the pipeline holds.
    ASSERT_TRUE(bash.stream().write_all("cat | cat\n"));
    EXPECT_TRUE(eventually([&] { return bash.pty().job_awaits_line(); }));
    ASSERT_TRUE(bash.stream().write_all("\x03"));
    mark = bash.output().size();
    ASSERT_TRUE(bash.stream().write_all("echo again\n"));
    ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));

    if (std::filesystem::exists("/usr/bin/python3")) {
        // Waiting on a socket is not waiting for the person.
        ASSERT_TRUE(bash.stream().write_all(
            "python3 -c 'import socket; a, b = socket.socketpair(); a.recv(1)'\n"));
        ASSERT_TRUE(eventually([&] { return job_waits_past_start(bash.pty(), "python3"); }));
        EXPECT_FALSE(bash.pty().job_awaits_line());
        ASSERT_TRUE(bash.stream().write_all("\x03"));
        mark = bash.output().size();
        ASSERT_TRUE(bash.stream().write_all("echo again\n"));
        ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));
        // Reading the terminal while a socket is open is.
        ASSERT_TRUE(bash.stream().write_all(
            "python3 -c 'import socket,sys; s=socket.socket(); sys.stdin.readline()'\n"));
        EXPECT_TRUE(eventually([&] { return bash.pty().job_awaits_line(); }));
        ASSERT_TRUE(bash.stream().write_all("\n"));
    } else {
        ADD_FAILURE() << "/usr/bin/python3 is missing: run scripts/setup";
    }

    mark = bash.output().size();
    ASSERT_TRUE(bash.stream().write_all("echo busy\n"));
    ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));
    ASSERT_TRUE(bash.stream().write_all("sh -c 'while :; do :; done'\n"));
    ASSERT_TRUE(eventually([&] { return job_settled(bash.pty(), 1, "sh", 'R'); }));
    EXPECT_FALSE(bash.pty().job_awaits_line());
}


TEST(JobAwaitsLine, OnlyAReadOfTheTerminalWaitsForALine) {
    if (!std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "/usr/bin/python3 is missing: run scripts/setup";
    }
    const std::string condition_wait =
        pemu::test::binary_dir() + "/pemu-pty/pemu-test-condition-wait";
    struct Case {
        std::string command;
        std::string program;  // as the process table names it
        bool awaits;
    };
    const std::vector<Case> cases = {
        {"sleep 60", "sleep", false},
        {"sleep 60 </dev/null", "sleep", false},
        {"python3 -c 'import time; time.sleep(60)'", "python3", false},
        {condition_wait + " 60", "pemu-test-condi", false},
        {"cat", "cat", true},
        {"python3 -c 'import time; time.sleep(0.2); input()'", "python3", true},
        // Waits on a set of descriptors count when the set is the terminal alone.
        {"python3 -c 'import select, sys; select.select([sys.stdin], [], [])'", "python3", true},
        {"python3 -c 'import select; p = select.poll(); p.register(0, select.POLLIN); p.poll()'", "python3", true},
        {"python3 -c 'import select; e = select.epoll(); e.register(0, select.EPOLLIN); e.poll()'",
         "python3", true},
        {"python3 -c 'import select, socket, sys; a, b = socket.socketpair(); "
         "select.select([sys.stdin, a], [], [])'",
         "python3", false},
        {"python3 -c 'import select, socket; a, b = socket.socketpair(); p = select.poll(); "
         "p.register(0, select.POLLIN); p.register(a, select.POLLIN); p.poll()'",
         "python3", false},
    };
    PEMU_START(bash, interactive_bash());
    ASSERT_TRUE(bash.read_until("PROMPT$ ")) << bash.output();
    for (const auto& c : cases) {
        const std::size_t mark = bash.output().size();
        ASSERT_TRUE(bash.stream().write_all(c.command + "\n"));
        if (c.awaits) {
            EXPECT_TRUE(eventually([&] { return bash.pty().job_awaits_line(); })) << c.command;
        } else {
            ASSERT_TRUE(eventually([&] { return job_waits_past_start(bash.pty(), c.program); }))
                << c.command;
            for (int probe = 0; probe < 5; ++probe) {
                EXPECT_FALSE(bash.pty().job_awaits_line()) << c.command;
            }
        }
        ASSERT_TRUE(bash.stream().write_all("\x03"));
        ASSERT_TRUE(bash.read_until("PROMPT$ ", mark)) << c.command << bash.output();
    }
}

TEST(JobAwaitsLine, APasswordPromptOnDevTtyWaitsForALine) {
    if (!std::filesystem::exists("/usr/bin/python3")) {
        GTEST_SKIP() << "/usr/bin/python3 is missing: run scripts/setup";
    }
    PEMU_START(bash, interactive_bash());
    ASSERT_TRUE(bash.read_until("PROMPT$ ")) << bash.output();
    // getpass opens /dev/tty rather than reading its standard input, here a pipe's.
    ASSERT_TRUE(bash.stream().write_all(
        "true | python3 -c 'import getpass; print(\"got:\" + getpass.getpass(\"Secret: \"))'\n"));
    ASSERT_TRUE(bash.read_until("Secret: ")) << bash.output();
    ASSERT_TRUE(eventually([&] { return bash.pty().secret_input(); }));
    EXPECT_TRUE(eventually([&] { return bash.pty().job_awaits_line(); }));
    ASSERT_TRUE(bash.stream().write_all("hunter2\n"));
    ASSERT_TRUE(bash.read_until("got:hunter2")) << bash.output();
}

TEST(GroupReadsTerminal, TheShellReadingALineAndTheShellWaitingForItsJob) {
    PEMU_START(bash, interactive_bash());
    ASSERT_TRUE(bash.read_until("PROMPT$ ")) << bash.output();
    const pid_t shell = bash.pty().child_pid();
    const auto shell_reads = [&] {
        return line_wait::group_reads_terminal_below(shell, shell, pemu::platform::ProcFs());
    };
    // The read builtin is the shell itself reading the terminal.
    std::size_t mark = bash.output().size();
    ASSERT_TRUE(bash.stream().write_all("read x; echo \"got:$x\"\n"));
    EXPECT_TRUE(eventually([&] { return shell_reads() == line_wait::GroupRead::blocked; }));
    ASSERT_TRUE(bash.stream().write_all("abc\n"));
    ASSERT_TRUE(bash.read_until("got:abc", mark)) << bash.output();
    ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));

    // While its job sleeps, the shell waits for the job, not for the terminal.
    mark = bash.output().size();
    ASSERT_TRUE(bash.stream().write_all("sleep 60\n"));
    ASSERT_TRUE(eventually([&] { return job_waits_past_start(bash.pty(), "sleep"); }));
    ASSERT_TRUE(eventually([&] {
        auto threads = pemu::platform::ProcFs().thread_states(shell, 4);
        return threads && threads->size() == 1 && threads->front().state == 'S';
    }));
    EXPECT_EQ(shell_reads(), line_wait::GroupRead::not_blocked);
    ASSERT_TRUE(bash.stream().write_all("\x03"));
    ASSERT_TRUE(bash.read_until("PROMPT$ ", mark));
}

TEST(ThreadSyscall, TheSyscallFileIsRead) {
    using pemu::platform::parse_thread_syscall;
    auto running = parse_thread_syscall("running\n");
    ASSERT_TRUE(running);
    EXPECT_TRUE(running->running);
    auto outside = parse_thread_syscall("-1 0x7ffd0 0x4010\n");
    ASSERT_TRUE(outside);
    EXPECT_FALSE(outside->running);
    EXPECT_EQ(outside->number, -1);
    auto read = parse_thread_syscall("0 0x3 0x7ffc1000 0x400 0x0 0x0 0x0 0x7ffd0 0x4010\n");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->number, 0);
    EXPECT_EQ(read->args[0], 3u);
    EXPECT_EQ(read->args[1], 0x7ffc1000u);
    EXPECT_EQ(read->args[2], 0x400u);
    for (const char* bad : {"", "x 0x1", "7 0x1 0x2", "7 1 2 3 4 5 6 0x0 0x0", "-2 0x0 0x0"}) {
        EXPECT_FALSE(parse_thread_syscall(bad)) << bad;
    }
    // The stat record's packing of a terminal's device number.
    EXPECT_TRUE(pemu::platform::same_terminal(makedev(136, 3), 34819));
    EXPECT_TRUE(pemu::platform::same_terminal(makedev(136, 300), (136 << 8) | 44 | (1 << 20)));
    EXPECT_FALSE(pemu::platform::same_terminal(makedev(136, 4), 34819));
    EXPECT_FALSE(pemu::platform::same_terminal(makedev(0, 0), 0));
}

namespace {

// A process table of our own making for the group walk.
class FakeTable {
  public:
    void add(int pid, int ppid, int pgrp, std::string states,
             std::vector<std::string> descriptors) {
        const std::string dir = root_ / std::to_string(pid);
        std::filesystem::create_directories(dir + "/fd");
        pemu::test::write_file(dir + "/stat",
                               stat(pid, ppid, pgrp, states.empty() ? 'S' : states[0]));
        for (std::size_t i = 0; i < states.size(); ++i) {
            const std::string task =
                dir + "/task/" + std::to_string(pid * 100 + static_cast<int>(i));
            std::filesystem::create_directories(task);
            pemu::test::write_file(task + "/stat", stat(pid, ppid, pgrp, states[i]));
        }
        for (std::size_t i = 0; i < descriptors.size(); ++i) {
            ::symlink(descriptors[i].c_str(), (dir + "/fd/" + std::to_string(i)).c_str());
        }
    }
    pemu::platform::ProcFs procfs() const { return pemu::platform::ProcFs(root_.path()); }

  private:
    static std::string stat(int pid, int ppid, int pgrp, char state) {
        return std::to_string(pid) + " (p) " + state + " " + std::to_string(ppid) + " " +
               std::to_string(pgrp) + " 1 34816 " + std::to_string(pgrp) +
               " 0 0 0 0 0 0 0 0 0 20 0 1 0 100 0 0\n";
    }
    pemu::test::TempDir root_;
};

const std::vector<std::string> tty_only = {"/dev/pts/3", "/dev/pts/3", "/dev/pts/3"};

}  // namespace

TEST(GroupReadsTerminal, LeavesDecide) {
    using line_wait::group_reads_terminal;
    using line_wait::GroupRead;
    struct Case {
        std::string name;
        std::function<void(FakeTable&)> build;
        GroupRead expected;
    };
    const std::vector<Case> cases = {
        {"sleeping leaf on the terminal", [](FakeTable& t) { t.add(10, 1, 10, "S", tty_only); },
         GroupRead::blocked},
        {"leaf holding a pipe",
         [](FakeTable& t) {
             t.add(10, 1, 10, "S", {"/dev/pts/3", "pipe:[77]", "/dev/pts/3"});
         },
         GroupRead::not_blocked},
        {"leaf holding a socket",
         [](FakeTable& t) {
             t.add(10, 1, 10, "SS", {"/dev/pts/3", "socket:[9]"});
         },
         GroupRead::not_blocked},
        {"running leaf", [](FakeTable& t) { t.add(10, 1, 10, "R", tty_only); },
         GroupRead::not_blocked},
        {"sleeping parent of a running child",
         [](FakeTable& t) {
             t.add(10, 1, 10, "S", tty_only);
             t.add(11, 10, 10, "R", tty_only);
         },
         GroupRead::not_blocked},
        {"one of several threads sleeping", [](FakeTable& t) { t.add(10, 1, 10, "RRS", tty_only); },
         GroupRead::blocked},
        {"threads unreadable", [](FakeTable& t) { t.add(10, 1, 10, "", tty_only); },
         GroupRead::unknown},
        {"no descriptors", [](FakeTable& t) { t.add(10, 1, 10, "S", {}); }, GroupRead::not_blocked},
        {"second leaf qualifies",
         [](FakeTable& t) {
             t.add(10, 1, 10, "S", {"pipe:[1]"});
             t.add(12, 1, 10, "S", tty_only);
         },
         GroupRead::blocked},
        {"other groups do not count", [](FakeTable& t) { t.add(20, 1, 20, "S", tty_only); },
         GroupRead::not_blocked},
        {"more than 64 processes",
         [](FakeTable& t) {
             for (int pid = 100; pid < 165; ++pid) t.add(pid, 1, 10, "S", tty_only);
         },
         GroupRead::not_blocked},
        {"exactly 64 processes",
         [](FakeTable& t) {
             for (int pid = 100; pid < 164; ++pid) t.add(pid, 1, 10, "S", tty_only);
         },
         GroupRead::blocked},
    };
    for (const auto& c : cases) {
        FakeTable table;
        c.build(table);
        EXPECT_EQ(group_reads_terminal(10, table.procfs()), c.expected) << c.name;
    }
}

}  // namespace pty_stream_test
