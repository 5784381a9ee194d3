#pragma once
// All of standard input, for the probe's commands.

#include <unistd.h>

#include <string>

namespace pemu::probe {

inline std::string read_all_stdin() {
    std::string s;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        s.append(buf, static_cast<std::size_t>(n));
    }
    return s;
}

}  // namespace pemu::probe
