#include "pemu/pty/line_wait.hpp"

#include <algorithm>
#include <string_view>

namespace pemu::pty::line_wait {

namespace {

GroupRead members_read_terminal(const platform::Result<std::vector<platform::GroupMember>>& members,
                                const platform::ProcFs& procfs) {
    if (!members || members->empty() || members->size() > max_group_processes) {
        return GroupRead::not_blocked;
    }
    GroupRead answer = GroupRead::not_blocked;
    for (const auto& member : *members) {
        // Only the leaves of the group's tree are looked at: a parent in the
        // group is usually just waiting for its child.
        const bool is_parent = std::any_of(
            members->begin(), members->end(),
            [&](const platform::GroupMember& other) { return other.ppid == member.pid; });
        if (is_parent) continue;

        auto states = procfs.thread_states(member.pid, max_threads);
        if (!states || states->empty()) {
            answer = GroupRead::unknown;
            continue;
        }
        // Interruptible sleep is where a read of the terminal waits.
        if (std::find(states->begin(), states->end(), 'S') == states->end()) continue;

        auto targets = procfs.descriptor_targets(member.pid, max_descriptors);
        if (!targets || targets->empty() || targets->size() > max_descriptors) continue;
        // Linux does not say whether a pipe has a waiting reader, so any pipe or
        // socket means the process may be waiting on something else.
        const bool elsewhere =
            std::any_of(targets->begin(), targets->end(), [](const std::string& target) {
                return target.starts_with("pipe:") || target.starts_with("socket:");
            });
        if (!elsewhere) return GroupRead::blocked;
    }
    return answer;
}

}  // namespace

GroupRead group_reads_terminal(pid_t pgid, const platform::ProcFs& procfs) {
    return members_read_terminal(procfs.group_members(pgid, max_group_processes), procfs);
}

GroupRead group_reads_terminal_below(pid_t leader, pid_t pgid, const platform::ProcFs& procfs) {
    return members_read_terminal(procfs.group_members_below(leader, pgid, max_group_processes),
                                 procfs);
}

}  // namespace pemu::pty::line_wait
