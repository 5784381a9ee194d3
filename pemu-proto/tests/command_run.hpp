#pragma once
// Runs a shell command with bytes on its standard input and collects its
// standard output and exit status: for proto-probe as the acceptance lines
// use it, and for the system tools some tests take as their oracle.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

namespace pemu::proto::testing {

struct CommandRun {
    std::string out;
    int status = -1;
};

inline CommandRun run_command(const std::string& command, std::string_view input) {
    char path[] = "/tmp/pemu-command-input-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "w");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    const std::string cmd = command + " < " + path;
    CommandRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::remove(path);
    return r;
}

// proto-probe of this build with `args`, fed `input`.
inline CommandRun probe(std::string_view input, const std::string& args) {
    return run_command(std::string(PEMU_BINARY_DIR) + "/pemu-proto/probe/proto-probe " + args,
                       input);
}

}  // namespace pemu::proto::testing
