#pragma once

// Readers of the kernel's process tables under /proc. Every read has a fixed
// size bound. The root is a parameter so that tests can stand up a table of
// their own (a pid reused between two reads, a group of a given shape).

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/platform/error.hpp"

namespace pemu::platform {

// The fields of /proc/<pid>/stat that the system uses.
struct ProcStat {
    int pid = 0;
    std::string comm;
    char state = '?';
    int ppid = 0;
    int pgrp = 0;
    int session = 0;
    int tty_nr = 0;
    int tpgid = 0;
    std::uint64_t user_ticks = 0;    // field 14: time in user mode, clock ticks
    std::uint64_t system_ticks = 0;  // field 15: time in kernel mode, clock ticks
    std::uint64_t start_ticks = 0;  // field 22: start time in clock ticks after boot
};

// User plus system time of a stat record in nanoseconds.
std::uint64_t cpu_nanoseconds(const ProcStat& stat) noexcept;

// Parses the text of a stat record; invalid data when it is not one.
Result<ProcStat> parse_proc_stat(std::string_view text);

struct ProcUserIds {
    std::uint32_t real = 0;
    std::uint32_t effective = 0;
};

// One member of a process group: its pid and its parent's.
struct GroupMember {
    int pid = 0;
    int ppid = 0;
    int tty_nr = 0;  // the controlling terminal as the stat record encodes it
};

// One thread of a process: its id and run state.
struct ThreadState {
    int tid = 0;
    char state = '?';
};

// What a thread's syscall file says: running, or the number of the system
// call it is blocked in (-1: blocked outside one) with its six arguments.
struct ThreadSyscall {
    bool running = false;
    long number = -1;
    std::array<std::uint64_t, 6> args{};
};

// Parses the text of a syscall file; invalid data when it is not one.
Result<ThreadSyscall> parse_thread_syscall(std::string_view text);

// Whether a device number of a stat call is the terminal that a stat
// record's tty_nr field names.
bool same_terminal(std::uint64_t rdev, int tty_nr) noexcept;

class ProcFs {
  public:
    ProcFs();  // the system's /proc
    explicit ProcFs(std::string root);

    const std::string& root() const noexcept { return root_; }
    // "<root>/<pid>/<leaf>" and the boot identifier file.
    std::string entry_path(int pid, std::string_view leaf) const { return path(pid, leaf); }
    std::string boot_id_path() const { return root_ + "/sys/kernel/random/boot_id"; }

    // Missing process: kind not found.
    Result<ProcStat> stat(int pid) const;
    Result<ProcUserIds> user_ids(int pid) const;
    // The targets of the exe and cwd links, as raw bytes.
    Result<std::string> executable(int pid) const;
    Result<std::string> working_directory(int pid) const;

    // The values of the named variables in a process's environment as it
    // was at its start, one slot per name in the order asked (none: absent).
    // Another user's process is permission denied.
    Result<std::vector<std::optional<std::string>>> environment_values(
        int pid, const std::vector<std::string_view>& names) const;

    // The raw content of the boot identifier file (sys/kernel/random/boot_id),
    // at most `bound` bytes read.
    Result<std::string> boot_id_text(std::size_t bound = 64) const;

    // Every process id listed in the table, in the table's order.
    Result<std::vector<int>> pids() const;

    // The physical memory a process uses, in bytes: its proportional set
    // size (the "Pss" line of smaps_rollup, which shares pages fairly
    // between the processes that map them), or its resident set ("VmRSS"
    // of status) on kernels without that file.
    Result<std::uint64_t> memory_footprint(int pid) const;

    // The machine's physical memory in bytes (the "MemTotal" line of
    // meminfo).
    Result<std::uint64_t> physical_memory() const;

    // The boot time in whole seconds since the epoch (the "btime" line of
    // the stat file).
    Result<std::uint64_t> boot_time() const;

    // Members of a process group, in the order of the process table. Reads at
    // most `limit` + 1 members: a result longer than `limit` means "more".
    Result<std::vector<GroupMember>> group_members(int pgid, std::size_t limit) const;
    // The same for a group whose members all descend from `root` (a
    // terminal's session leader and its jobs): only that tree is read,
    // through the threads' lists of children, which costs a few files where
    // the whole table costs a lookup of every process on the machine. A
    // member whose parent ended and left it to another process is not
    // below `root` and is not found. Falls back to the whole table where
    // the kernel keeps no lists of children; the same bound as above.
    Result<std::vector<GroupMember>> group_members_below(int root, int pgid,
                                                         std::size_t limit) const;
    // The most processes one walk below a root reads.
    static constexpr std::size_t max_tree_walk = 1024;

    // The ids and run states of a process's threads (at most `limit`).
    Result<std::vector<ThreadState>> thread_states(int pid, std::size_t limit) const;
    // The system call a thread waits in. Reading it takes the right to trace
    // the process: another user's process, or under a ptrace scope one that
    // does not descend from the reader, is permission denied.
    Result<ThreadSyscall> thread_syscall(int pid, int tid) const;
    // The device number of the character device a descriptor is open on;
    // none for any other kind of file.
    Result<std::optional<std::uint64_t>> descriptor_device(int pid, int fd) const;
    // `length` bytes of a process's memory from `address` (the same right as
    // the syscall file); a short read is invalid data.
    Result<std::string> read_memory(int pid, std::uint64_t address, std::size_t length) const;
    // The descriptors an epoll descriptor watches, as its fdinfo lists them
    // (at most `limit` + 1); a listing too long to read is invalid data.
    Result<std::vector<int>> epoll_targets(int pid, int epoll_fd, std::size_t limit) const;

    // The link targets of a process's descriptors ("/dev/pts/3", "pipe:[123]",
    // "socket:[456]"). Reads at most `limit` + 1 entries.
    Result<std::vector<std::string>> descriptor_targets(int pid, std::size_t limit) const;

  private:
    std::string path(int pid, std::string_view leaf) const;
    std::string root_;
};

// The rate in which start ticks count (sysconf(_SC_CLK_TCK)).
std::uint32_t clock_ticks_per_second() noexcept;
// The same setting as the system answers it (0 or less when it has none).
long clock_tick_setting() noexcept;

// At most `limit` bytes from the start of a file; a longer file is cut, so a
// caller that asks for its bound + 1 learns that the file is too long.
Result<std::string> read_file_prefix(const std::string& path, std::size_t limit);

// Reads a small file whole, failing with invalid data past `bound` bytes.
Result<std::string> read_bounded_file(const std::string& path, std::size_t bound);

// readlink with a bound; invalid data when the target does not fit.
Result<std::string> read_link(const std::string& path, std::size_t bound = 4096);

// The first ten fields of each row of a /proc/net/tcp or tcp6 table ("sl
// local rem st tx:rx tr:when retrnsmt uid timeout inode"), after its header
// line; shorter rows are skipped. `row` answers true to stop the walk.
using SocketTableRow = std::array<std::string_view, 10>;
void for_each_socket_row(std::string_view table, const std::function<bool(const SocketTableRow&)>& row);

}  // namespace pemu::platform
