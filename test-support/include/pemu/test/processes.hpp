#pragma once

// The processes of the machine that a test started indirectly (managers,
// holders, job supervisors), found by an argument of their command line.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

// The processes with `needle` as one whole argument.
inline std::vector<pid_t> processes_with_argument(const std::string& needle) {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = file_bytes(entry.path() / "cmdline");
        std::size_t start = 0;
        while (start < cmdline.size()) {
            const auto end = cmdline.find('\0', start);
            if (cmdline.substr(start, end - start) == needle) {
                found.push_back(static_cast<pid_t>(std::stol(name)));
                break;
            }
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return found;
}

}  // namespace pemu::test
