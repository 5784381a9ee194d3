#pragma once

// Whether a process has set a signal to be ignored, read from its status,
// so that a test signals a program only once it has set itself up.

#include <sys/types.h>

#include <fstream>
#include <string>

namespace pemu::test {

inline bool ignores_signal(pid_t pid, int signal) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigIgn:")) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        return ((mask >> (signal - 1)) & 1u) != 0;
    }
    return false;
}

}  // namespace pemu::test
