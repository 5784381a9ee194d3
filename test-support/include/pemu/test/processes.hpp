#pragma once

// The processes of the machine that a test started indirectly (managers,
// holders, job supervisors): found by an argument of their command line, or
// remembered when they start and ended by pid.

#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

// The processes with an argument for which `wanted` holds.
template <typename Wanted>
std::vector<pid_t> processes_with_argument_where(Wanted wanted) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        // A process that ends while it is read fails the read (ESRCH): it
        // has no command line any more.
        std::string cmdline;
        try {
            cmdline = file_bytes(entry.path() / "cmdline");
        } catch (const std::exception&) {
            continue;
        }
        std::size_t start = 0;
        while (start < cmdline.size()) {
            const auto end = cmdline.find('\0', start);
            if (wanted(std::string_view(cmdline).substr(start, end - start))) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return found;
}

// The processes with `needle` as one whole argument.
inline std::vector<pid_t> processes_with_argument(const std::string& needle) {
    return processes_with_argument_where([&](std::string_view arg) { return arg == needle; });
}

// The processes with `folder`, or a path in it, as one whole argument.
inline std::vector<pid_t> processes_with_argument_in(const std::string& folder) {
    return processes_with_argument_where([&](std::string_view arg) {
        return arg.starts_with(folder) && (arg.size() == folder.size() || arg[folder.size()] == '/');
    });
}

// The process groups a test started, ended by pid when the test ends,
// whatever the test did meanwhile to the files that name them. Each leader
// is remembered with its start time: a pid the system handed to another
// process by then is left alone.
class StartedGroups {
  public:
    StartedGroups() = default;
    StartedGroups(const StartedGroups&) = delete;
    StartedGroups& operator=(const StartedGroups&) = delete;
    ~StartedGroups() { end_all(); }

    // `leader`, when it runs and leads a group other than the test's own.
    void remember(pid_t leader) {
        if (leader <= 1 || ::getpgid(leader) != leader || leader == ::getpgrp()) return;
        const auto ticks = start_ticks(leader);
        if (!ticks) return;
        for (const auto& known : groups_) {
            if (known.leader == leader && known.ticks == *ticks) return;
        }
        groups_.push_back({leader, *ticks});
    }

    // `parent` and each of its children that leads a group of its own (an
    // agent started in a session of its own, a guard watching it).
    void remember_with_children(pid_t parent) {
        remember(parent);
        for (pid_t child : children_of(parent)) remember(child);
    }

    // Waits (a bounded time) until every remembered leader has ended by
    // itself or become a zombie.
    void wait_ended(std::chrono::milliseconds limit) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (const auto& group : groups_) {
            while (start_ticks(group.leader) == group.ticks &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

    // Kills every remembered group that is still the one remembered, then
    // waits (a bounded time) until each leader is gone or a zombie.
    void end_all() {
        std::vector<pid_t> killed;
        for (const auto& group : groups_) {
            if (start_ticks(group.leader) != group.ticks) continue;
            ::kill(-group.leader, SIGKILL);
            killed.push_back(group.leader);
        }
        groups_.clear();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (pid_t leader : killed) {
            while (std::chrono::steady_clock::now() < deadline) {
                const std::string stat = file_bytes("/proc/" + std::to_string(leader) + "/stat");
                const auto close = stat.rfind(") ");
                if (close == std::string::npos || stat.compare(close, 4, ") Z ") == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
    }

  private:
    struct Group {
        pid_t leader;
        std::uint64_t ticks;
    };

    // Field 22 of /proc/<pid>/stat, the start time; none for a process gone
    // or already a zombie.
    static std::optional<std::uint64_t> start_ticks(pid_t pid) {
        const std::string stat = file_bytes("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(") ");
        if (close == std::string::npos) return std::nullopt;
        std::istringstream fields(stat.substr(close + 2));
        std::string field;
        std::uint64_t ticks = 0;
        for (int i = 3; i <= 22 && fields >> field; ++i) {
            if (i == 3 && field == "Z") return std::nullopt;
            if (i == 22) ticks = std::stoull(field);
        }
        return ticks == 0 ? std::nullopt : std::optional<std::uint64_t>(ticks);
    }

    static std::vector<pid_t> children_of(pid_t parent) {
        std::vector<pid_t> found;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const std::string stat = file_bytes(entry.path() / "stat");
            const auto close = stat.rfind(") ");
            if (close == std::string::npos) continue;
            std::istringstream fields(stat.substr(close + 2));
            std::string state;
            pid_t ppid = 0;
            if (fields >> state >> ppid && ppid == parent) found.push_back(static_cast<pid_t>(std::stol(name)));
        }
        return found;
    }

    std::vector<Group> groups_;
};

// Ends what runs from `folder` (a daemon's holders folder): job supervisors,
// relays and holder managers, which live outside every process group a test
// knows and may start after any file that names them was read, as a launch
// under way when the daemon ended carries on without it. Each of them has an
// argument in the folder, and so has a child between its fork and its exec:
// each round kills what it finds, until two rounds a moment apart find
// nothing. The guards of the managers killed are given time to end their
// agents and themselves, and are killed when they outstay it.
inline void end_processes_in(const std::filesystem::path& folder) {
    std::vector<std::string> names{folder.string()};
    std::error_code ec;
    if (const auto real = std::filesystem::weakly_canonical(folder, ec); !ec && real != folder) {
        names.push_back(real.string());
    }
    StartedGroups started;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < deadline;) {
        std::vector<pid_t> found;
        for (const auto& name : names) {
            for (pid_t pid : processes_with_argument_in(name)) found.push_back(pid);
        }
        quiet = found.empty() ? quiet + 1 : 0;
        for (pid_t pid : found) started.remember_with_children(pid);
        for (pid_t pid : found) ::kill(pid, SIGKILL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    started.wait_ended(std::chrono::seconds(10));
}

// Whether a process of the group still runs; zombies waiting for their
// reaper do not count.
inline bool group_alive(pid_t pgid) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string stat = file_bytes(entry.path() / "stat");
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 > stat.size()) continue;
        std::istringstream rest(stat.substr(close + 2));
        std::string state;
        long parent = 0;
        long group = 0;
        rest >> state >> parent >> group;
        if (group == pgid && state != "Z" && state != "X") return true;
    }
    return false;
}

}  // namespace pemu::test
