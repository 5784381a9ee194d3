#pragma once

// Whether a process group is blocked on something that can only be its
// terminal, read from the process table with fixed bounds.

#include <sys/types.h>

#include <cstddef>

#include "pemu/platform/procfs.hpp"

namespace pemu::pty::line_wait {

enum class GroupRead { blocked, not_blocked, unknown };

inline constexpr std::size_t max_group_processes = 64;
inline constexpr std::size_t max_threads = 256;
inline constexpr std::size_t max_descriptors = 512;

// Looks at the leaves of the group's process tree: a leaf is reading the
// terminal when one of its sleeping threads is blocked in a read of its
// controlling terminal (or /dev/tty), or in a poll, select or epoll wait on
// that terminal alone, as the thread's syscall file and the process's
// descriptors say. A sleeping leaf whose system calls cannot be read (another
// user's process, a ptrace scope that hides it) is taken as reading the
// terminal when it has no pipe or socket open. Any doubt answers not
// blocked, or unknown when a leaf's threads cannot be read.
GroupRead group_reads_terminal(pid_t pgid, const platform::ProcFs& procfs);
// The same for a group that descends from the terminal's session leader
// `leader`: only the leader's tree is read, not the whole process table.
GroupRead group_reads_terminal_below(pid_t leader, pid_t pgid, const platform::ProcFs& procfs);

}  // namespace pemu::pty::line_wait
