/*
 * Checks the /proc readers first against made-up text whose answers are known, then against the
 * machine itself. stat_line builds one stat record; the parser tests hand such text straight to
 * parse_proc_stat, while the table tests write it below a temporary folder that ProcFs takes as
 * its root. write_processes adds per-thread child lists to such a table, and member_pids reduces a
 * result to process ids for comparison. A default ProcFs reads the real system. The last two tests
 * ask who holds the other end of a socket.
 */
#include "pemu/platform/procfs.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <optional>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace procfs_test {

using namespace pemu::platform;
using pemu::test::TempDir;
using pemu::test::write_file;

namespace {

// The group id is written three times: as group, as session and as the terminal's foreground
// group, which is why the first test expects tpgid to equal pgrp. In the run 1 to 8, which fills
// fields 10 to 17, the 5 and 6 land in fields 14 and 15, the user and system ticks that the same
// test reads back.
std::string stat_line(int pid, std::string_view comm, char state, int ppid, int pgrp,
                      std::uint64_t start) {
    // Fields 9 to 21 do not matter here; 22 is the start time.
    return std::to_string(pid) + " (" + std::string(comm) + ") " + state + " " +
           std::to_string(ppid) + " " + std::to_string(pgrp) + " " + std::to_string(pgrp) +
           " 34816 " + std::to_string(pgrp) + " 4194560 1 2 3 4 5 6 7 8 20 0 1 0 " +
           std::to_string(start) + " 1000 100 18446744073709551615\n";
}

}  // namespace

TEST(ProcStat, CommandNamesWithBlanksAndParenthesesParse) {
    // The name itself holds ") (", so the record reads "42 (we ird) (name) S 7 ...". Only the last
    // closing parenthesis ends the name; a parser that stopped at the first would take "(" for the
    // state and shift every later field.
    auto stat = parse_proc_stat(stat_line(42, "we ird) (name", 'S', 7, 40, 123456789));
    ASSERT_TRUE(stat) << stat.error().message;
    EXPECT_EQ(stat->pid, 42);
    EXPECT_EQ(stat->comm, "we ird) (name");
    EXPECT_EQ(stat->state, 'S');
    EXPECT_EQ(stat->ppid, 7);
    EXPECT_EQ(stat->pgrp, 40);
    EXPECT_EQ(stat->tpgid, 40);
    EXPECT_EQ(stat->start_ticks, 123456789u);
    EXPECT_EQ(stat->user_ticks, 5u);
    EXPECT_EQ(stat->system_ticks, 6u);
    // User and system ticks are added before the conversion: 5 + 6 = 11 ticks, which is
    // 110,000,000 ns on a system with 100 ticks a second. The rate is asked for at run time
    // because it belongs to the system.
    EXPECT_EQ(cpu_nanoseconds(*stat), 11ULL * 1'000'000'000ULL / clock_ticks_per_second());
}

TEST(ProcStat, MalformedRecordsAreInvalidData) {
    // In order: nothing at all, a name that is never closed, a record that ends long before the
    // start time, and one with enough fields whose process id is not a number.
    for (std::string_view text :
         {"", "12 (x", "12 (x) S 1 2", "x (y) S 1 2 3 4 5 6 7 8 9 0 1 2 3 4 5 6 7 8 9 0"}) {
        auto stat = parse_proc_stat(text);
        ASSERT_FALSE(stat) << text;
        EXPECT_EQ(stat.error().kind, ErrorKind::invalid_data);
    }
}

TEST(ProcFs, OwnRecordMatchesTheSystemCalls) {
    ProcFs procfs;
    auto stat = procfs.stat(::getpid());
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->pid, ::getpid());
    EXPECT_EQ(stat->ppid, ::getppid());
    EXPECT_EQ(stat->pgrp, ::getpgrp());
    auto ids = procfs.user_ids(::getpid());
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->real, ::getuid());
    EXPECT_EQ(ids->effective, ::geteuid());
    auto exe = procfs.executable(::getpid());
    ASSERT_TRUE(exe);
    // Both sides resolve the same link, once by process id and once through "self", so the test
    // needs no knowledge of where the binary lies.
    EXPECT_EQ(*exe, read_link("/proc/self/exe").value());
    auto boot = procfs.boot_id_text();
    ASSERT_TRUE(boot);
    // A boot id is a 36-character UUID, and the kernel ends it with a newline: 36 + 1 = 37. The
    // text is therefore returned untrimmed.
    EXPECT_EQ(boot->size(), 37u);
    EXPECT_GT(clock_ticks_per_second(), 0u);
}

TEST(ProcFs, MissingProcessIsNotFound) {
    TempDir root;
    // The root is an empty folder, so the process is missing whatever happens to run on this
    // machine.
    ProcFs procfs(root.path());
    auto stat = procfs.stat(4242);
    ASSERT_FALSE(stat);
    EXPECT_EQ(stat.error().kind, ErrorKind::not_found);
    EXPECT_EQ(stat.error().os_error, ENOENT);
}

TEST(ProcFs, GroupMembersAreFoundAndBounded) {
    TempDir root;
    for (int pid = 100; pid < 110; ++pid) {
        std::filesystem::create_directories(root / std::to_string(pid));
        // Processes 100 to 104 are in group 100 and 105 to 109 in group 200, so exactly five of
        // the ten match below.
        write_file(root / (std::to_string(pid) + "/stat"),
                   stat_line(pid, "p", 'S', pid == 100 ? 1 : 100, pid < 105 ? 100 : 200, 5));
    }
    // A real /proc also has entries that are not process ids. This one has no stat file, and the
    // scan must pass over it without an error.
    std::filesystem::create_directories(root / "self");
    ProcFs procfs(root.path());
    auto members = procfs.group_members(100, 64);
    ASSERT_TRUE(members);
    EXPECT_EQ(members->size(), 5u);
    auto bounded = procfs.group_members(100, 3);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), 4u);  // one past the limit says "more"
}

namespace {

// A process of a fake table: its stat line and, per thread, its children.
struct FakeProcess {
    int pid;
    int ppid;
    int pgrp;
    // Each pair is a thread id and the exact text of that thread's children file: process ids,
    // each followed by a blank, or an empty string for a thread that has forked nothing.
    std::vector<std::pair<int, std::string>> task_children;
};

// Lays the processes out as /proc does: <pid>/stat and <pid>/task/<tid>/children. A thread id gets
// no top-level folder of its own unless it is also listed as a process.
void write_processes(const TempDir& root, const std::vector<FakeProcess>& processes) {
    for (const FakeProcess& p : processes) {
        const std::string dir = std::to_string(p.pid);
        std::filesystem::create_directories(root / dir);
        write_file(root / (dir + "/stat"), stat_line(p.pid, "p", 'S', p.ppid, p.pgrp, 5));
        for (const auto& [tid, children] : p.task_children) {
            const std::string task = dir + "/task/" + std::to_string(tid);
            std::filesystem::create_directories(root / task);
            write_file(root / (task + "/children"), children);
        }
    }
}

std::vector<int> member_pids(const std::vector<GroupMember>& members) {
    std::vector<int> pids;
    for (const GroupMember& m : members) pids.push_back(m.pid);
    return pids;
}

}  // namespace

TEST(ProcFs, GroupMembersBelowARootWalkOnlyItsTree) {
    TempDir root;
    // 100 leads group 100; 102 runs a job of its own (group 200) under which
    // 104 joined group 100 again; 101 has a second thread that forked 108;
    // 105 is in the group but was left to process 1; 106 is unrelated.
    write_processes(root, {{100, 1, 100, {{100, "101 102 "}}},
                           {101, 100, 100, {{101, "103 "}, {107, "108 "}}},
                           {102, 100, 200, {{102, "104 "}}},
                           {103, 101, 100, {{103, ""}}},
                           {104, 102, 100, {{104, ""}}},
                           {105, 1, 100, {{105, ""}}},
                           {106, 1, 300, {{106, ""}}},
                           {108, 101, 100, {{108, ""}}}});
    ProcFs procfs(root.path());
    // The walk has to go through 102 although its group does not match, or 104 below it would be
    // lost. It also has to read the lists of both threads of 101, since 108 stands only in that of
    // thread 107. 105 matches the group but hangs below process 1, so it stays out.
    auto below = procfs.group_members_below(100, 100, 64);
    ASSERT_TRUE(below) << below.error().message;
    auto pids = member_pids(*below);
    // Sorted because the test fixes which processes are found, not the order in which the walk
    // meets them.
    std::sort(pids.begin(), pids.end());
    EXPECT_EQ(pids, (std::vector<int>{100, 101, 103, 104, 108}));
    for (const GroupMember& m : *below) {
        if (m.pid == 108) {
            // The parent is the process 101, as in the stat record, and not the thread 107 whose
            // list led to it.
            EXPECT_EQ(m.ppid, 101);
        }
    }
    auto bounded = procfs.group_members_below(100, 100, 2);
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->size(), 3u);  // one past the limit says "more"
    // The starting process is held to the same group filter as the rest: 100 is not in group 200
    // and is left out, while its child 102 is reported.
    auto job = procfs.group_members_below(100, 200, 64);
    ASSERT_TRUE(job);
    EXPECT_EQ(member_pids(*job), (std::vector<int>{102}));
}

TEST(ProcFs, GroupMembersBelowFallBackToTheTableWithoutChildLists) {
    TempDir root;
    // Tasks without children lists, and a root without a task folder at all.
    for (int pid : {100, 101, 105}) {
        std::filesystem::create_directories(root / (std::to_string(pid) + "/task/" + std::to_string(pid)));
        write_file(root / (std::to_string(pid) + "/stat"),
                   stat_line(pid, "p", 'S', pid == 101 ? 100 : 1, 100, 5));
    }
    std::filesystem::create_directories(root / "200");
    write_file(root / "200/stat", stat_line(200, "p", 'S', 1, 100, 5));
    ProcFs procfs(root.path());
    // Leader 100 has a task folder without a children file, and 200 has no task folder. Either way
    // the answer comes from the whole table, so it also holds group members outside the leader's
    // tree, such as 105, whose parent is process 1.
    for (int leader : {100, 200}) {
        auto members = procfs.group_members_below(leader, 100, 64);
        ASSERT_TRUE(members) << leader;
        auto pids = member_pids(*members);
        std::sort(pids.begin(), pids.end());
        EXPECT_EQ(pids, (std::vector<int>{100, 101, 105, 200})) << leader;
    }
}

TEST(ProcFs, GroupMembersBelowFindAForkedChildOnThisMachine) {
    // The child inherits the group of this process and only waits to be killed. Should pause
    // return, _exit ends it without running the rest of the test program a second time.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    // The list is taken while the child still lives. Killing and reaping come before the first
    // assertion on the result, because a failed ASSERT returns at once and would leave the child
    // behind.
    auto members = ProcFs().group_members_below(::getpid(), ::getpgrp(), 64);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(members) << members.error().message;
    const auto pids = member_pids(*members);
    // Looks for the two known members instead of comparing the full list, since this process may
    // have other children in its group.
    EXPECT_NE(std::find(pids.begin(), pids.end(), ::getpid()), pids.end());
    EXPECT_NE(std::find(pids.begin(), pids.end(), child), pids.end());
}

TEST(ProcFs, StatusUidLineIsRead) {
    TempDir root;
    std::filesystem::create_directories(root / "77");
    // The Uid line lists real, effective, saved and file system ids. Real and effective differ
    // here, so swapping the two columns would show.
    write_file(root / "77/status",
               "Name:\tx\nPid:\t77\nUid:\t1000\t1001\t1001\t1001\nGid:\t5\t5\t5\t5\n");
    auto ids = ProcFs(root.path()).user_ids(77);
    ASSERT_TRUE(ids);
    EXPECT_EQ(ids->real, 1000u);
    EXPECT_EQ(ids->effective, 1001u);
    // Overwrites the file with one that lacks the line: a readable file without ids is invalid
    // data, not user 0.
    write_file(root / "77/status", "Name:\tx\n");
    EXPECT_EQ(ProcFs(root.path()).user_ids(77).error().kind, ErrorKind::invalid_data);
}

TEST(ProcFs, MemoryFootprintPrefersTheProportionalSet) {
    struct Case {
        const char* name;
        std::optional<std::string> rollup;
        std::optional<std::string> status;
        std::optional<std::uint64_t> bytes;  // none: an error
    };
    const std::string status = "Name:\tx\nVmPeak:\t  9999 kB\nVmRSS:\t    300 kB\n";
    // The Pss line of the rollup wins over VmRSS, and the larger Rss and VmPeak beside them must
    // not be picked up: 120 kB gives 122,880 bytes. Without a usable Pss the answer falls back to
    // VmRSS, 300 kB or 307,200 bytes. A status file without VmRSS means 0 bytes, and only the
    // absence of both files is an error.
    const std::vector<Case> cases = {
        {"rollup", "00400000-7fff [rollup]\nRss:  900 kB\nPss:   120 kB\n", status, 120 * 1024},
        {"no rollup", std::nullopt, status, 300 * 1024},
        {"rollup without Pss", "Rss:  900 kB\n", status, 300 * 1024},
        {"kernel thread", std::nullopt, "Name:\tkthreadd\n", 0},
        {"gone", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // A fresh folder for each case, so that a file written for one case cannot answer for the
        // next.
        TempDir root;
        std::filesystem::create_directories(root / "9");
        if (c.rollup) write_file(root / "9/smaps_rollup", *c.rollup);
        if (c.status) write_file(root / "9/status", *c.status);
        auto bytes = ProcFs(root.path()).memory_footprint(9);
        if (c.bytes) {
            ASSERT_TRUE(bytes) << c.name;
            EXPECT_EQ(*bytes, *c.bytes) << c.name;
        } else {
            EXPECT_FALSE(bytes) << c.name;
        }
    }
}

TEST(ProcFs, PhysicalMemoryIsTheTotalOfMeminfo) {
    TempDir root;
    // MemTotalX comes first to catch a match on the bare prefix, which would yield 1 kB. The right
    // line gives 16,318,412 * 1024 = 16,710,053,888 bytes.
    write_file(root / "meminfo", "MemTotalX:  1 kB\nMemTotal:       16318412 kB\nMemFree: 3 kB\n");
    EXPECT_EQ(ProcFs(root.path()).physical_memory().value(), 16318412ULL * 1024);
    write_file(root / "meminfo", "MemFree: 3 kB\n");
    EXPECT_EQ(ProcFs(root.path()).physical_memory().error().kind, ErrorKind::invalid_data);

    ProcFs system;
    EXPECT_GT(system.physical_memory().value(), 0u);
    EXPECT_GT(system.memory_footprint(::getpid()).value(), 0u);
}

TEST(ProcFs, ReadsAreBounded) {
    TempDir dir;
    write_file(dir / "big", std::string(5000, 'x'));
    // A file of 5000 bytes against a limit of 4096 is an error; the caller does not get the first
    // 4096 bytes as if they were the whole.
    auto text = read_bounded_file(dir / "big", 4096);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().kind, ErrorKind::invalid_data);
    ASSERT_EQ(::symlink(std::string(300, 'a').c_str(), (dir / "link").c_str()), 0);
    // readlink does not say when it cuts a target short, so a completely filled buffer proves
    // nothing. A target of 300 bytes therefore fails with a limit of 300 and needs 301.
    EXPECT_FALSE(read_link(dir / "link", 300));
    EXPECT_EQ(read_link(dir / "link", 301).value().size(), 300u);
}

TEST(PeerCredentials, TheOtherEndOfALocalSocketIsUs) {
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    // This process made both ends, so the peer must carry its own process id and effective ids.
    // The ends are closed before the assertions, so a failure leaks no descriptor.
    auto cred = peer_credentials(pair[0]);
    ::close(pair[0]);
    ::close(pair[1]);
    ASSERT_TRUE(cred);
    EXPECT_EQ(cred->pid, ::getpid());
    EXPECT_EQ(cred->uid, ::geteuid());
    EXPECT_EQ(cred->gid, ::getegid());
}

TEST(PeerCredentials, NotASocketFails) {
    TempDir dir;
    write_file(dir / "f", "x");
    // A valid, open descriptor of the wrong kind: the error has to be ENOTSOCK, passed on from the
    // system.
    pemu::platform::UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
    auto cred = peer_credentials(fd.get());
    ASSERT_FALSE(cred);
    EXPECT_EQ(cred.error().os_error, ENOTSOCK);
}

}  // namespace procfs_test
