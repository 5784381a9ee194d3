// A program started on a terminal by the remote agent's terminal layer, seen
// from inside with stty, ps and /proc: its size, its own session and group
// in the foreground, only descriptors 0 to 2, and how failed execs end.

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "pemu/test/command.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::remote {
namespace spawn_probe_test {
namespace {

std::string probe() { return pemu::test::binary_dir() + "/pemu-remote/remote-probe"; }

struct SpawnRun {
    std::string terminal;
    std::string exit;
};

SpawnRun spawn(const std::string& sizes, const std::string& command, const std::string& dir = "/") {
    const test::TempDir out{"pemu-spawn"};
    // The caller ignores signals; the child must not inherit that.
    const auto run = test::run_shell("trap '' INT TERM HUP; cd " + dir + " && " + probe() +
                                     " spawn " + sizes + " -- " + command + " 2>" + (out / "err"));
    return {run.out, test::file_bytes(out / "err")};
}

TEST(RemoteSpawn, TheChildLeadsItsOwnSessionOnItsTerminal) {
    // The shell reads its signal state itself, before it runs a command:
    // dash blocks every signal while it starts one, which a command reading
    // the shell's status can catch, and clears its mask after, which would
    // hide a mask the spawn left blocked.
    const auto run = spawn("100 30",
                           "sh -c 'while read -r line; do case $line in SigBlk*|SigIgn*) "
                           "echo \"$line\";; esac; done </proc/$$/status; "
                           "stty size; ps -o pid=,pgid=,sid=,tpgid= -p $$; ls /proc/$$/fd'");
    EXPECT_EQ(run.exit, "exit code 0\n");
    std::istringstream lines(run.terminal);
    std::string size, ids, fds, blocked, ignored;
    std::getline(lines, blocked);
    std::getline(lines, ignored);
    std::getline(lines, size);
    std::getline(lines, ids);
    std::getline(lines, fds);
    EXPECT_EQ(size, "30 100\r");
    std::istringstream numbers(ids);
    long pid = 0, pgid = 0, sid = 0, tpgid = 0;
    numbers >> pid >> pgid >> sid >> tpgid;
    EXPECT_GT(pid, 0);
    EXPECT_EQ(pgid, pid);
    EXPECT_EQ(sid, pid);
    EXPECT_EQ(tpgid, pid);
    EXPECT_EQ(fds, "0  1  2\r");
    EXPECT_EQ(blocked, "SigBlk:\t0000000000000000\r");
    // The standard signals are back at their defaults; the two the C library
    // keeps for itself (32 and 33) cannot be changed from a program.
    ASSERT_TRUE(ignored.starts_with("SigIgn:\t")) << ignored;
    const auto mask = std::stoull(ignored.substr(8), nullptr, 16);
    EXPECT_EQ(mask & 0x7fffffffULL, 0u) << ignored;
}

TEST(RemoteSpawn, FailedExecsEndAsTheShellWould) {
    const test::TempDir dir{"pemu-spawn-exec"};
    test::write_file(dir / "noexec", "#!/bin/sh\n", 0644);
    test::write_file(dir / "garbage",
                     std::string("\x7f"
                                 "ELF garbage",
                                 12),
                     0755);
    struct Case {
        std::string command;
        std::string terminal;
        std::string exit;
    };
    const Case cases[] = {
        {"nosuchcmd", "pemu: nosuchcmd: command not found\r\n", "exit code 127\n"},
        {"./nosuchfile", "pemu: ./nosuchfile: No such file or directory\r\n", "exit code 127\n"},
        {"./noexec", "pemu: ./noexec: Permission denied\r\n", "exit code 126\n"},
        {"./garbage", "pemu: ./garbage: Exec format error\r\n", "exit code 126\n"},
        {"sh -c 'kill -9 $$'", "", "exit signal 9\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto run = spawn("80 24", c.command, dir.path().string());
        EXPECT_EQ(run.terminal, c.terminal);
        EXPECT_EQ(run.exit, c.exit);
    }
}

}  // namespace
}  // namespace spawn_probe_test
}  // namespace pemu::remote
