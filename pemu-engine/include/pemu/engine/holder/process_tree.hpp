#pragma once

// Snapshots of the machine's processes and the holder's operations on one
// session's process tree: list it, signal it, stop and resume it, kill it
// with a grace period, and kill what is left of a group after its leader
// ended. A process is named by pid and start second; every signal sent to one
// process individually is preceded by a check that the pid still names the
// process of the snapshot, so a reused pid is never hit. Signals are local
// signal numbers here; the wire's numbering is translated at the socket.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/procfs.hpp"

namespace pemu::engine {

// One process of a snapshot.
struct ObservedProcess {
    std::uint64_t start_seconds = 0;  // whole seconds since the epoch
    std::int32_t pid = 0;
    std::int32_t ppid = 0;
    std::int32_t pgid = 0;
    bool stopped = false;
    // Ended and waiting to be reaped: no longer a process to wait for.
    bool zombie = false;
};

// The start of a process in whole seconds since the epoch: the boot time plus
// its start ticks. The daemon and the holder share this one definition, so
// their samples of one process agree. The boot time is read once per process.
std::optional<ObservedProcess> observe_process(int pid, const platform::ProcFs& procfs);
std::optional<ObservedProcess> observe_process(int pid);

class ProcessTable {
  public:
    // Every readable process above 1, in the table's order; empty when the
    // table cannot be listed.
    static ProcessTable capture();
    static ProcessTable capture(const platform::ProcFs& procfs);
    static ProcessTable of(std::vector<ObservedProcess> processes) {
        ProcessTable table;
        table.processes_ = std::move(processes);
        return table;
    }

    const std::vector<ObservedProcess>& processes() const { return processes_; }

  private:
    std::vector<ObservedProcess> processes_;
};

namespace process_tree {

// The roots and every process reachable from them through children and
// process-group membership, never our own pid nor a pid of 1 or less, each
// sampled again now (processes gone meanwhile are left out).
std::vector<HolderProcessSample> walk(const ProcessTable& table, const std::vector<pid_t>& roots);
// The walk from `root` over a fresh table; empty for a root of 1 or less.
std::vector<HolderProcessSample> enumerate(pid_t root);
// The pid still names the sampled process (same start second).
bool is_alive(const HolderProcessSample& sample);
// is_alive, and it has not ended (a zombie waiting for its parent has).
bool is_running(const HolderProcessSample& sample);
// SIGKILL then SIGCONT to a still-same process; whether it was sent.
bool kill_verified(const HolderProcessSample& sample);

// A signal to the tree: SIGSTOP stops every member (at most six rounds),
// SIGCONT resumes children first; others go to the group and to every member
// of a snapshot. The samples it targeted.
std::vector<HolderProcessSample> signal(pid_t root, int signal);
// Continues stopped processes that left the tree, then the tree's members
// deepest first, then the root's group.
std::vector<HolderProcessSample> resume(pid_t root, const std::vector<HolderProcessSample>& stopped);
// Hang-up, terminate and continue; after 500 ms of grace, SIGKILL to the group
// and to every remaining member.
void kill_tree(pid_t root);
// While the root is an unreaped zombie: kills what remains of its group and
// the extra samples; the processes killed individually.
std::vector<HolderProcessSample> kill_stragglers(pid_t root,
                                                 const std::vector<HolderProcessSample>& extra);

}  // namespace process_tree

}  // namespace pemu::engine
