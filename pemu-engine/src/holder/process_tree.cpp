#include "pemu/engine/holder/process_tree.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "pemu/platform/processes.hpp"

namespace pemu::engine {

namespace {

namespace procs = platform::processes;

constexpr int max_stop_rounds = 6;
constexpr auto kill_grace = std::chrono::milliseconds(500);
constexpr auto grace_poll = std::chrono::milliseconds(20);

std::optional<std::uint64_t> boot_time_of(const platform::ProcFs& procfs) {
    // The kernel derives btime from the clock and the uptime, so it may move
    // by a second between reads; one value per process keeps samples stable.
    if (procfs.root() == "/proc") {
        static const std::optional<std::uint64_t> cached = [&]() -> std::optional<std::uint64_t> {
            auto value = procfs.boot_time();
            if (!value) return std::nullopt;
            return *value;
        }();
        return cached;
    }
    auto value = procfs.boot_time();
    if (!value) return std::nullopt;
    return *value;
}

// Signals the group, or the root alone when no such group exists.
void signal_group_or_root(pid_t root, int sig) {
    auto sent = procs::signal_group(root, sig);
    if (!sent && sent.error().kind == platform::ErrorKind::not_found) {
        (void)procs::send_signal(root, sig);
    }
}

void signal_if_same(const HolderProcessSample& sample, int sig) {
    if (sample.pid <= 1) return;
    if (process_tree::is_alive(sample)) (void)procs::send_signal(sample.pid, sig);
}

std::vector<HolderProcessSample> stop_tree(pid_t root) {
    (void)procs::send_signal(root, SIGSTOP);
    std::vector<HolderProcessSample> members;
    for (int round = 0; round < max_stop_rounds; ++round) {
        members = process_tree::enumerate(root);
        if (members.empty()) return {};
        bool all_stopped = true;
        for (const auto& member : members) {
            auto observed = observe_process(member.pid);
            if (!observed || observed->stopped) continue;
            if (static_cast<std::int64_t>(observed->start_seconds) != member.start_sec) continue;
            all_stopped = false;
            (void)procs::send_signal(member.pid, SIGSTOP);
        }
        if (all_stopped) break;
    }
    std::erase_if(members, [](const auto& m) { return !process_tree::is_alive(m); });
    return members;
}

}  // namespace

std::optional<ObservedProcess> observe_process(int pid, const platform::ProcFs& procfs) {
    auto stat = procfs.stat(pid);
    if (!stat) return std::nullopt;
    const auto boot = boot_time_of(procfs);
    const std::uint32_t ticks = platform::clock_ticks_per_second();
    if (!boot || ticks == 0) return std::nullopt;
    ObservedProcess out;
    out.start_seconds = *boot + stat->start_ticks / ticks;
    out.pid = stat->pid;
    out.ppid = stat->ppid;
    out.pgid = stat->pgrp;
    out.stopped = stat->state == 'T' || stat->state == 't';
    out.zombie = stat->state == 'Z';
    return out;
}

std::optional<ObservedProcess> observe_process(int pid) {
    static const platform::ProcFs procfs;
    return observe_process(pid, procfs);
}

ProcessTable ProcessTable::capture() {
    static const platform::ProcFs procfs;
    return capture(procfs);
}

ProcessTable ProcessTable::capture(const platform::ProcFs& procfs) {
    ProcessTable table;
    auto pids = procfs.pids();
    if (!pids) return table;
    table.processes_.reserve(pids->size());
    for (const int pid : *pids) {
        if (pid < 2) continue;
        if (auto observed = observe_process(pid, procfs)) table.processes_.push_back(*observed);
    }
    return table;
}

namespace process_tree {

std::vector<HolderProcessSample> walk(const ProcessTable& table, const std::vector<pid_t>& roots) {
    const pid_t own = ::getpid();
    std::set<pid_t> visited;
    std::unordered_set<pid_t> groups;
    std::vector<pid_t> stack(roots.begin(), roots.end());
    const auto& processes = table.processes();
    while (!stack.empty()) {
        const pid_t pid = stack.back();
        stack.pop_back();
        if (pid <= 1 || pid == own || visited.contains(pid)) continue;
        visited.insert(pid);
        for (const auto& p : processes) {
            if (p.ppid == pid) stack.push_back(p.pid);
        }
        const auto entry = std::ranges::find(processes, pid, &ObservedProcess::pid);
        if (entry != processes.end() && entry->pgid > 1 && groups.insert(entry->pgid).second) {
            for (const auto& p : processes) {
                if (p.pgid == entry->pgid) stack.push_back(p.pid);
            }
        }
    }
    std::vector<HolderProcessSample> out;
    out.reserve(visited.size());
    for (const pid_t pid : visited) {
        if (auto now = observe_process(pid)) {
            out.push_back({pid, static_cast<std::int64_t>(now->start_seconds)});
        }
    }
    return out;
}

std::vector<HolderProcessSample> enumerate(pid_t root) {
    if (root <= 1) return {};
    return walk(ProcessTable::capture(), {root});
}

bool is_alive(const HolderProcessSample& sample) {
    if (sample.pid <= 0) return false;
    auto now = observe_process(sample.pid);
    return now && static_cast<std::int64_t>(now->start_seconds) == sample.start_sec;
}

bool is_running(const HolderProcessSample& sample) {
    if (sample.pid <= 0) return false;
    auto now = observe_process(sample.pid);
    return now && !now->zombie && static_cast<std::int64_t>(now->start_seconds) == sample.start_sec;
}

bool kill_verified(const HolderProcessSample& sample) {
    if (sample.pid <= 1 || !is_alive(sample)) return false;
    (void)procs::send_signal(sample.pid, SIGKILL);
    (void)procs::send_signal(sample.pid, SIGCONT);
    return true;
}

std::vector<HolderProcessSample> signal(pid_t root, int sig) {
    if (sig == SIGCONT) return resume(root, {});
    if (sig == SIGSTOP) return stop_tree(root);
    auto snapshot = enumerate(root);
    signal_group_or_root(root, sig);
    for (const auto& member : snapshot) signal_if_same(member, sig);
    return snapshot;
}

std::vector<HolderProcessSample> resume(pid_t root,
                                       const std::vector<HolderProcessSample>& stopped) {
    const ProcessTable table = ProcessTable::capture();
    std::vector<HolderProcessSample> tree;
    if (root > 1) tree = walk(table, {root});

    std::unordered_set<pid_t> in_tree;
    for (const auto& s : tree) in_tree.insert(s.pid);
    std::vector<HolderProcessSample> orphans;
    for (const auto& s : stopped) {
        if (!in_tree.contains(s.pid)) orphans.push_back(s);
    }
    std::ranges::stable_sort(orphans, std::greater<>{}, &HolderProcessSample::start_sec);

    // Depth by the recorded parent links that stay inside the tree; bounded
    // by the number of links so a loop in them cannot run for ever.
    std::unordered_map<pid_t, pid_t> parent;
    for (const auto& p : table.processes()) {
        if (in_tree.contains(p.pid) && in_tree.contains(p.ppid)) parent[p.pid] = p.ppid;
    }
    auto depth_of = [&](pid_t pid) {
        std::size_t depth = 0;
        for (auto it = parent.find(pid); it != parent.end() && depth < parent.size();
             it = parent.find(it->second)) {
            ++depth;
        }
        return depth;
    };
    struct Entry {
        HolderProcessSample sample;
        std::size_t depth;
        std::size_t order;
    };
    std::vector<Entry> descendants;
    std::optional<HolderProcessSample> root_entry;
    for (std::size_t i = 0; i < tree.size(); ++i) {
        if (tree[i].pid == root) {
            root_entry = tree[i];
            continue;
        }
        descendants.push_back({tree[i], depth_of(tree[i].pid), i});
    }
    std::ranges::sort(descendants, [](const Entry& a, const Entry& b) {
        if (a.depth != b.depth) return a.depth > b.depth;
        if (a.sample.start_sec != b.sample.start_sec) return a.sample.start_sec > b.sample.start_sec;
        return a.order < b.order;
    });

    std::vector<HolderProcessSample> out;
    for (const auto& o : orphans) {
        signal_if_same(o, SIGCONT);
        out.push_back(o);
    }
    for (const auto& d : descendants) {
        signal_if_same(d.sample, SIGCONT);
        out.push_back(d.sample);
    }
    if (root > 1) signal_group_or_root(root, SIGCONT);
    if (root_entry) out.push_back(*root_entry);
    return out;
}

void kill_tree(pid_t root) {
    auto snapshot = enumerate(root);
    (void)signal(root, SIGHUP);
    (void)signal(root, SIGTERM);
    (void)resume(root, {});
    const auto until = std::chrono::steady_clock::now() + kill_grace;
    for (;;) {
        // Ended processes waiting to be reaped need no more grace.
        if (std::ranges::none_of(snapshot, is_running)) return;
        if (std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(grace_poll);
    }
    auto later = enumerate(root);
    snapshot.insert(snapshot.end(), later.begin(), later.end());
    if (root > 1) signal_group_or_root(root, SIGKILL);
    std::set<std::pair<std::int32_t, std::int64_t>> seen;
    for (const auto& s : snapshot) {
        if (!seen.insert({s.pid, s.start_sec}).second) continue;
        (void)kill_verified(s);
    }
}

std::vector<HolderProcessSample> kill_stragglers(pid_t root,
                                                 const std::vector<HolderProcessSample>& extra) {
    if (root <= 1) return {};
    const ProcessTable table = ProcessTable::capture();
    std::vector<pid_t> seeds;
    for (const auto& p : table.processes()) {
        if (p.pgid == root && p.pid != root) seeds.push_back(p.pid);
    }
    std::set<std::pair<std::int32_t, std::int64_t>> targets;
    for (const auto& s : walk(table, seeds)) targets.insert({s.pid, s.start_sec});
    for (const auto& s : extra) targets.insert({s.pid, s.start_sec});
    (void)procs::signal_group(root, SIGKILL);
    std::vector<HolderProcessSample> killed;
    for (const auto& [pid, start] : targets) {
        if (pid == root) continue;
        const HolderProcessSample sample{pid, start};
        if (kill_verified(sample)) killed.push_back(sample);
    }
    return killed;
}

}  // namespace process_tree

}  // namespace pemu::engine
