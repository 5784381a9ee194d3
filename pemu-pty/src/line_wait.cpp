#include "pemu/pty/line_wait.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cstring>
#include <string_view>

namespace pemu::pty::line_wait {

namespace {

using platform::GroupMember;
using platform::ProcFs;

// How a leaf's waiting threads read, as their syscall files say.
enum class LeafRead { terminal, elsewhere, uninspectable };

// Each thread's wait names at most this many descriptors; a wider set is
// not a wait on the terminal alone.
constexpr std::size_t max_waited_descriptors = 64;

bool is_terminal(const GroupMember& leaf, int fd, const ProcFs& procfs) {
    if (fd < 0) return false;
    auto device = procfs.descriptor_device(leaf.pid, fd);
    if (!device || !*device) return false;
    // /dev/tty is whichever terminal controls the process: a password
    // prompt opens it rather than reading its standard input.
    if (major(static_cast<dev_t>(**device)) == 5 && minor(static_cast<dev_t>(**device)) == 0) {
        return true;
    }
    return platform::same_terminal(**device, leaf.tty_nr);
}

// A set of waited descriptors answers terminal only when it names the
// terminal and nothing else.
LeafRead all_terminal(const GroupMember& leaf, const std::vector<int>& fds, const ProcFs& procfs) {
    if (fds.empty() || fds.size() > max_waited_descriptors) return LeafRead::elsewhere;
    for (const int fd : fds) {
        if (!is_terminal(leaf, fd, procfs)) return LeafRead::elsewhere;
    }
    return LeafRead::terminal;
}

LeafRead poll_set(const GroupMember& leaf, const platform::ThreadSyscall& call,
                  const ProcFs& procfs) {
    const std::uint64_t count = call.args[1];
    if (count == 0 || count > max_waited_descriptors) return LeafRead::elsewhere;
    auto bytes = procfs.read_memory(leaf.pid, call.args[0], count * sizeof(pollfd));
    if (!bytes) return LeafRead::uninspectable;
    std::vector<int> fds;
    for (std::uint64_t i = 0; i < count; ++i) {
        pollfd entry{};
        std::memcpy(&entry, bytes->data() + i * sizeof(pollfd), sizeof entry);
        // poll skips negative descriptors.
        if (entry.fd >= 0) fds.push_back(entry.fd);
    }
    return all_terminal(leaf, fds, procfs);
}

LeafRead select_sets(const GroupMember& leaf, const platform::ThreadSyscall& call,
                     const ProcFs& procfs) {
    const std::uint64_t count = call.args[0];
    if (count == 0 || count > 1024 || call.args[1] == 0) return LeafRead::elsewhere;
    const std::size_t words = static_cast<std::size_t>((count + 63) / 64);
    std::vector<int> fds;
    // The read, write and exception sets.
    for (std::size_t set = 1; set <= 3; ++set) {
        if (call.args[set] == 0) continue;
        auto bytes = procfs.read_memory(leaf.pid, call.args[set], words * 8);
        if (!bytes) return LeafRead::uninspectable;
        for (std::size_t word = 0; word < words; ++word) {
            std::uint64_t bits = 0;
            std::memcpy(&bits, bytes->data() + word * 8, sizeof bits);
            for (int bit = 0; bits != 0 && bit < 64; ++bit, bits >>= 1) {
                const std::uint64_t fd = word * 64 + static_cast<std::uint64_t>(bit);
                if ((bits & 1U) == 0 || fd >= count) continue;
                if (fds.size() >= max_waited_descriptors) return LeafRead::elsewhere;
                fds.push_back(static_cast<int>(fd));
            }
        }
    }
    return all_terminal(leaf, fds, procfs);
}

LeafRead epoll_set(const GroupMember& leaf, const platform::ThreadSyscall& call,
                   const ProcFs& procfs) {
    auto fds = procfs.epoll_targets(leaf.pid, static_cast<int>(call.args[0]),
                                    max_waited_descriptors);
    if (!fds) return LeafRead::uninspectable;
    return all_terminal(leaf, *fds, procfs);
}

// What one blocked system call waits on.
LeafRead call_reads(const GroupMember& leaf, const platform::ThreadSyscall& call,
                    const ProcFs& procfs) {
    switch (call.number) {
        case SYS_read:
        case SYS_readv:
        case SYS_pread64:
        case SYS_preadv:
#ifdef SYS_preadv2
        case SYS_preadv2:
#endif
            return is_terminal(leaf, static_cast<int>(call.args[0]), procfs) ? LeafRead::terminal
                                                                             : LeafRead::elsewhere;
#ifdef SYS_poll
        case SYS_poll:
#endif
        case SYS_ppoll:
            return poll_set(leaf, call, procfs);
#ifdef SYS_select
        case SYS_select:
#endif
        case SYS_pselect6:
            return select_sets(leaf, call, procfs);
#ifdef SYS_epoll_wait
        case SYS_epoll_wait:
#endif
        case SYS_epoll_pwait:
#ifdef SYS_epoll_pwait2
        case SYS_epoll_pwait2:
#endif
            return epoll_set(leaf, call, procfs);
        default:
            // A timer, a futex, a child's exit, a sleep: not the terminal.
            return LeafRead::elsewhere;
    }
}

// The system calls the leaf's sleeping threads are blocked in decide
// whether one of them reads the terminal.
LeafRead leaf_reads(const GroupMember& leaf, const std::vector<platform::ThreadState>& threads,
                    const ProcFs& procfs) {
    LeafRead answer = LeafRead::elsewhere;
    for (const auto& thread : threads) {
        if (thread.state != 'S') continue;
        auto call = procfs.thread_syscall(leaf.pid, thread.tid);
        if (!call) {
            answer = LeafRead::uninspectable;
            continue;
        }
        if (call->running || call->number < 0) continue;
        switch (call_reads(leaf, *call, procfs)) {
            case LeafRead::terminal:
                return LeafRead::terminal;
            case LeafRead::uninspectable:
                answer = LeafRead::uninspectable;
                break;
            case LeafRead::elsewhere:
                break;
        }
    }
    return answer;
}

// Where the system calls cannot be read: a sleeping leaf without a pipe or
// socket open (only the terminal and files) is taken as reading the
// terminal. Linux does not say whether a pipe has a waiting reader, so any
// pipe or socket means the process may be waiting on something else.
bool descriptors_suggest_terminal(const GroupMember& leaf, const ProcFs& procfs) {
    auto targets = procfs.descriptor_targets(leaf.pid, max_descriptors);
    if (!targets || targets->empty() || targets->size() > max_descriptors) return false;
    return std::none_of(targets->begin(), targets->end(), [](const std::string& target) {
        return target.starts_with("pipe:") || target.starts_with("socket:");
    });
}

GroupRead members_read_terminal(const platform::Result<std::vector<GroupMember>>& members,
                                const ProcFs& procfs) {
    if (!members || members->empty() || members->size() > max_group_processes) {
        return GroupRead::not_blocked;
    }
    GroupRead answer = GroupRead::not_blocked;
    for (const auto& member : *members) {
        // Only the leaves of the group's tree are looked at: a parent in the
        // group is usually just waiting for its child.
        const bool is_parent =
            std::any_of(members->begin(), members->end(),
                        [&](const GroupMember& other) { return other.ppid == member.pid; });
        if (is_parent) continue;

        auto threads = procfs.thread_states(member.pid, max_threads);
        if (!threads || threads->empty()) {
            answer = GroupRead::unknown;
            continue;
        }
        // Interruptible sleep is where a read of the terminal waits.
        const bool sleeping = std::any_of(threads->begin(), threads->end(),
                                          [](const auto& thread) { return thread.state == 'S'; });
        if (!sleeping) continue;

        switch (leaf_reads(member, *threads, procfs)) {
            case LeafRead::terminal:
                return GroupRead::blocked;
            case LeafRead::elsewhere:
                continue;
            case LeafRead::uninspectable:
                if (descriptors_suggest_terminal(member, procfs)) return GroupRead::blocked;
                continue;
        }
    }
    return answer;
}

}  // namespace

GroupRead group_reads_terminal(pid_t pgid, const ProcFs& procfs) {
    return members_read_terminal(procfs.group_members(pgid, max_group_processes), procfs);
}

GroupRead group_reads_terminal_below(pid_t leader, pid_t pgid, const ProcFs& procfs) {
    return members_read_terminal(procfs.group_members_below(leader, pgid, max_group_processes),
                                 procfs);
}

}  // namespace pemu::pty::line_wait
