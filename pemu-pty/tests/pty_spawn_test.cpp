/*
 * Follows a spawn from its plan to the running child. The first tests look at the plan alone:
 * which files will be tried for a program, which specs are refused, and what text and status
 * belong to an exec error. The others start real programs in a terminal and let them report what
 * they received, such as environment, folder, window size, signal state and open descriptors. A
 * program that cannot be executed still counts as a successful spawn, and its error arrives as
 * terminal output and an exit status; a folder that cannot be entered makes the spawn itself fail.
 */
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <thread>

#include "pemu/platform/procfs.hpp"
#include "pemu/pty/pty.hpp"
#include "pty_test_support.hpp"

namespace pty_spawn_test {

using namespace pemu::pty;
using pemu::test::eventually;
using pemu::test::Running;
using pemu::test::spec_of;
using pemu::test::TempDir;
using pemu::test::write_file;

TEST(ExecPlan, CandidatesFollowTheLastPathPair) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> env;
        std::string program;
        std::vector<std::string> candidates;
        bool searched;
    };
    // With several PATH pairs the last one wins, and the name is case-sensitive, so "path" leaves
    // the four default folders in use. An empty PATH is not the same as none: it is searched and
    // offers no candidates. Empty entries are skipped instead of meaning the current folder, so
    // ":/a::rel:" gives just /a/x and rel/x. A slash in the program name turns the search off.
    const std::vector<Case> cases = {
        {{}, "ls", {"/usr/bin/ls", "/bin/ls", "/usr/sbin/ls", "/sbin/ls"}, true},
        {{{"PATH", "/a:/b"}}, "ls", {"/a/ls", "/b/ls"}, true},
        {{{"PATH", "/a"}, {"PATH", "/b"}}, "x", {"/b/x"}, true},
        {{{"path", "/a"}}, "x", {"/usr/bin/x", "/bin/x", "/usr/sbin/x", "/sbin/x"}, true},
        {{{"PATH", ""}}, "x", {}, true},
        {{{"PATH", ":::"}}, "x", {}, true},
        {{{"PATH", ":/a::rel:"}}, "x", {"/a/x", "rel/x"}, true},
        {{{"PATH", "/a"}}, "./x", {"./x"}, false},
        {{{"PATH", "/a"}}, "/bin/sh", {"/bin/sh"}, false},
    };
    for (const auto& c : cases) {
        PtySpec spec({c.program}, "/");
        spec.env = c.env;
        auto plan = ExecPlan::from_spec(spec);
        ASSERT_TRUE(plan);
        EXPECT_EQ(plan->candidates(), c.candidates) << c.program;
        EXPECT_EQ(plan->searched(), c.searched) << c.program;
        EXPECT_EQ(plan->program(), c.program);
    }
}

TEST(ExecPlan, SpecErrorsComeBeforeAnyDescriptor) {
    struct Case {
        PtySpec spec;
        std::string message;
    };
    // The explicit length keeps the NUL inside the string. Passed on as a C string, such a value
    // would end at the NUL, so "/tmp" would be entered in place of the full text below; the spec
    // is refused instead of being cut.
    PtySpec nul_arg({"echo", std::string("a\0b", 3)}, "/");
    PtySpec empty({}, "/");
    PtySpec nul_env({"echo"}, "/");
    nul_env.env = {{"A", std::string("x\0y", 3)}};
    PtySpec nul_name({"echo"}, "/");
    nul_name.env = {{std::string("A\0B", 3), "x"}};
    PtySpec nul_cwd({"echo"}, std::string("/tmp\0/etc", 9));
    PtySpec no_cols({"echo"}, "/");
    no_cols.cols = 0;
    PtySpec no_rows({"echo"}, "/");
    no_rows.rows = 0;
    const std::vector<Case> cases = {
        {nul_arg, "launch contains a NUL byte"},      {empty, "empty argv"},
        {nul_env, "launch contains a NUL byte"},      {nul_name, "launch contains a NUL byte"},
        {nul_cwd, "launch contains a NUL byte"},      {no_cols, "PTY dimensions must be non-zero"},
        {no_rows, "PTY dimensions must be non-zero"},
    };
    for (const auto& c : cases) {
        auto pty = Pty::spawn(c.spec);
        ASSERT_FALSE(pty) << c.message;
        EXPECT_EQ(pty.error().kind, ErrorKind::invalid_input);
        EXPECT_EQ(pty.error().message, c.message);
    }
    // The lower-level call checks for an empty argv by itself, with its own wording, so it does
    // not rely on spawn having looked first.
    EXPECT_EQ(posix::open_pair(empty).error().message, "argv is empty");
}

TEST(ExecPlan, MessagesAndStatusesByErrorNumber) {
    struct Case {
        int error;
        bool searched;
        std::string_view message;
        int status;
    };
    // A missing file or path component gives 127 and the other errors here give 126, the
    // convention of shells. Whether PATH was searched changes the text for a missing program but
    // not the status. An error with no text of its own, here EIO, falls back to "cannot execute".
    const Case cases[] = {
        {ENOENT, true, "command not found", 127},
        {ENOTDIR, true, "command not found", 127},
        {ENOENT, false, "No such file or directory", 127},
        {ENOTDIR, false, "Not a directory", 127},
        {EACCES, true, "Permission denied", 126},
        {EPERM, false, "Operation not permitted", 126},
        {E2BIG, false, "Argument list too long", 126},
        {ENOEXEC, false, "Exec format error", 126},
        {ENOMEM, false, "Cannot allocate memory", 126},
        {EISDIR, false, "Is a directory", 126},
        {ETXTBSY, false, "Text file busy", 126},
        {ELOOP, false, "Too many levels of symbolic links", 126},
        {ENAMETOOLONG, false, "File name too long", 126},
        {EIO, false, "cannot execute", 126},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ExecPlan::message_for(c.error, c.searched), c.message) << c.error;
        EXPECT_EQ(ExecPlan::status_for(c.error), c.status) << c.error;
    }
}

TEST(PtySpawn, ExecFailuresAreWrittenIntoTheTerminal) {
    TempDir dir;
    // The file has no execute bit at all, so the exec is refused even when the tests run as root,
    // who needs at least one such bit.
    write_file(dir / "plain", "#!/bin/sh\necho never\n", 0644);
    std::filesystem::create_directories(dir / "a");
    std::filesystem::create_directories(dir / "b");
    write_file(dir / "a/tool", "#!/bin/sh\n", 0644);
    struct Case {
        std::vector<std::string> argv;
        std::string path;
        std::string line;
        int status;
    };
    // The expected lines end in \r\n because the terminal turns each newline into that pair on
    // output. In the "tool" case the search goes on to the second folder and finds nothing, but
    // the earlier refusal is what gets reported: 126, not 127.
    const std::vector<Case> cases = {
        {{"nosuchcmd"}, "/usr/bin:/bin", "pemu: nosuchcmd: command not found\r\n", 127},
        {{"/nonexistent/program"},
         "/usr/bin:/bin",
         "pemu: /nonexistent/program: No such file or directory\r\n",
         127},
        {{dir / "plain"},
         "/usr/bin:/bin",
         "pemu: " + (dir / "plain") + ": Permission denied\r\n",
         126},
        // Found but not executable in one folder, absent from the next.
        {{"tool", "arg"},
         (dir / "a") + ":" + (dir / "b"),
         "pemu: tool: Permission denied\r\n",
         126},
        {{"sh"}, "", "pemu: sh: command not found\r\n", 127},
        {{"sh"}, ":::", "pemu: sh: command not found\r\n", 127},
        {{dir.path().string()},
         "/usr/bin:/bin",
         "pemu: " + dir.path().string() + ": Permission denied\r\n",
         126},
    };
    for (const auto& c : cases) {
        PtySpec spec(c.argv, "/");
        spec.env = {{"PATH", c.path}};
        PEMU_START(running, spec);
        EXPECT_TRUE(running.read_all()) << c.line;
        EXPECT_EQ(running.output(), c.line);
        auto exit = running.wait_exit();
        ASSERT_TRUE(exit) << c.line;
        EXPECT_EQ(*exit, (Exit{Exit::Kind::code, c.status})) << c.line;
    }
}

TEST(PtySpawn, LastPathPairIsSearchedAndNoPathUsesTheDefault) {
    // The first environment works only if the second PATH pair is used. The second one is empty,
    // so the program can be found only through the default folders.
    for (auto env : std::vector<std::vector<std::pair<std::string, std::string>>>{
             {{"PATH", "/nonexistent"}, {"PATH", "/usr/bin:/bin"}}, {}}) {
        PtySpec spec({"true"}, "/");
        spec.env = env;
        PEMU_START(running, spec);
        auto exit = running.wait_exit();
        ASSERT_TRUE(exit);
        EXPECT_EQ(*exit, (Exit{Exit::Kind::code, 0}));
    }
    // The same pairs the other way round: the last one has no such program, and the search does
    // not fall back to the earlier pair that would have found it.
    PtySpec reversed({"true"}, "/");
    reversed.env = {{"PATH", "/usr/bin:/bin"}, {"PATH", "/nonexistent"}};
    PEMU_START(running, reversed);
    running.read_all();
    EXPECT_EQ(running.output(), "pemu: true: command not found\r\n");
}

TEST(PtySpawn, EnvironmentIsExactlyTheSpecsPairs) {
    ::setenv("PEMU_PARENT_ONLY", "1", 1);
    // The variable is set in the test program before the spawn and removed after it, so it exists
    // at the moment the child is made and would show up if the parent's environment were passed
    // on.
    PtySpec spec({"/usr/bin/env"}, "/");
    spec.env = {{"A", "1"}, {"EMPTY", ""}, {"PATH", "/usr/bin:/bin"}};
    PEMU_START(running, spec);
    ::unsetenv("PEMU_PARENT_ONLY");
    running.read_all();
    // Comparing the whole output also fixes the order of the pairs and shows that an empty value
    // is kept as a pair.
    EXPECT_EQ(running.output(), "A=1\r\nEMPTY=\r\nPATH=/usr/bin:/bin\r\n");
}

TEST(PtySpawn, WorkingFolderSizeAndFailureToEnterTheFolder) {
    TempDir dir;
    auto spec = spec_of({"/bin/sh", "-c", "pwd; stty size"}, dir.path());
    spec.cols = 100;
    spec.rows = 30;
    PEMU_START(running, spec);
    running.read_all();
    // stty prints rows before columns, so 100 columns and 30 rows read as "30 100".
    EXPECT_EQ(running.output(), dir.path().string() + "\r\n30 100\r\n");

    // Unlike a failed exec, this is known before spawn returns, and the caller receives the
    // system's error number with no terminal to read.
    auto missing = Pty::spawn(spec_of({"/bin/true"}, dir / "absent"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().os_error, ENOENT);
}

TEST(PtySpawn, SignalsStartUnblockedAndAtTheirDefaults) {
    sigset_t block, saved;
    sigemptyset(&block);
    sigaddset(&block, SIGUSR1);
    sigaddset(&block, SIGTERM);
    // A blocked-signal mask and ignored signals both survive an exec, so the child has them unless
    // they are reset on the way. The test sets up both kinds in itself first; otherwise the zeros
    // expected below could hold without any reset.
    ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &saved), 0);
    struct sigaction ignore {
    }, old_pipe{}, old_hup{};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old_pipe);
    sigaction(SIGHUP, &ignore, &old_hup);

    // grep is started directly and reads its own status, so no shell in between can alter the
    // signal state being reported.
    PEMU_START(running, spec_of({"/bin/grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}));

    // The mask and handlers belong to the whole test program or thread, so they are put back as
    // soon as the child has been made.
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    sigaction(SIGPIPE, &old_pipe, nullptr);
    sigaction(SIGHUP, &old_hup, nullptr);
    running.read_all();
    EXPECT_EQ(running.output(), "SigBlk:\t0000000000000000\r\nSigIgn:\t0000000000000000\r\n");
}

TEST(PtySpawn, ChildHoldsOnlyItsTerminalAndLeadsTheForeground) {
    // A descriptor of ours without close-on-exec, as a careless library might leave.
    int leaky = ::open("/", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(leaky, 0);
    PEMU_START(running, spec_of({"sleep", "60"}));
    ::close(leaky);
    const pid_t pid = running.pty().child_pid();
    const std::string proc = "/proc/" + std::to_string(pid);
    ASSERT_TRUE(eventually([&] {
        auto exe = pemu::platform::read_link(proc + "/exe");
        return exe && exe->ends_with("/sleep");
    }));

    char name[128];
    // The name of the terminal's other end, which the child's three standard descriptors must all
    // point to.
    ASSERT_EQ(::ptsname_r(running.pty().master_fd(), name, sizeof name), 0);
    // The dynamic loader and the locale set-up open files for a moment after
    // the exec, so the descriptors are read once sleep blocks in its sleep
    // (x86-64 system calls 35, nanosleep, and 230, clock_nanosleep).
    const auto asleep = [&] {
        const std::string call = pemu::test::file_bytes(proc + "/syscall");
        return call.starts_with("230 ") || call.starts_with("35 ");
    };
    ASSERT_TRUE(eventually(asleep));
    const auto open_fds = [&] {
        std::map<std::string, std::string> fds;
        DIR* dir = ::opendir((proc + "/fd").c_str());
        // An empty map cannot equal the expected one, so a folder that cannot be opened makes the
        // comparison fail instead of passing unnoticed.
        if (dir == nullptr) return fds;
        while (dirent* entry = ::readdir(dir)) {
            std::string fd = entry->d_name;
            if (fd == "." || fd == "..") continue;
            fds[fd] = pemu::platform::read_link(proc + "/fd/" + fd).value_or("");
        }
        ::closedir(dir);
        return fds;
    };
    const std::map<std::string, std::string> expected{{"0", name}, {"1", name}, {"2", name}};
    EXPECT_EQ(open_fds(), expected);

    auto stat = pemu::platform::ProcFs().stat(pid);
    ASSERT_TRUE(stat);
    // Session, process group and foreground group all carry the child's pid: it leads a session of
    // its own and holds the terminal's foreground. The question put to the terminal itself below
    // must give the same answer.
    EXPECT_EQ(stat->session, pid);
    EXPECT_EQ(stat->pgrp, pid);
    EXPECT_EQ(stat->tpgid, pid);
    EXPECT_EQ(running.pty().foreground_pgid(), pid);

    // Every descriptor we hold for the terminal is close-on-exec.
    EXPECT_NE(::fcntl(running.pty().master_fd(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_NE(::fcntl(running.stream().fd(), F_GETFD) & FD_CLOEXEC, 0);

    ASSERT_TRUE(running.pty().identity());
    EXPECT_EQ(running.pty().identity()->pid, pid);
}

TEST(PtySpawn, SpawnsFromManyThreadsAtOnce) {
    std::vector<std::thread> threads;
    // Shared by the four threads, so it has to be atomic. A failed spawn or a wrong count just
    // adds nothing, and the shortfall shows in the total.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                // Spawns overlap here, so one child may be forked while another thread is still
                // setting up its terminal. A descriptor slipping through would make the listing
                // longer than four lines.
                auto pty = Pty::spawn(spec_of({"/bin/sh", "-c", "ls /proc/self/fd | wc -l"}));
                if (!pty) continue;
                Running running(std::move(*pty));
                running.read_all();
                // 0, 1, 2 and the listing's own descriptor: nothing of the
                // other threads' terminals leaks in.
                if (running.output() == "4\r\n") ++good;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Read after all threads have joined: 4 threads with 5 spawns each give 20, so a single miss
    // fails the test.
    EXPECT_EQ(good.load(), 20);
}

}  // namespace pty_spawn_test
