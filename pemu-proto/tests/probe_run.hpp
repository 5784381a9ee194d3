#pragma once
// Runs proto-probe, or any program, the way the acceptance lines do from a
// shell: input on standard input, standard output and exit status back.

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace pemu::proto::shell {

struct ProbeRun {
    std::string out;
    int status = -1;
};

// Runs a shell command line with `input` on its standard input.
inline ProbeRun run_program(const std::string& command_line, const std::string& input) {
    char path[] = "/tmp/pemu-probe-input-XXXXXX";
    const int fd = mkstemp(path);
    if (fd < 0) return {};
    FILE* f = fdopen(fd, "w");
    std::fwrite(input.data(), 1, input.size(), f);
    std::fclose(f);
    const std::string cmd = command_line + " < " + path;
    ProbeRun r;
    FILE* p = popen(cmd.c_str(), "r");
    if (p) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
        const int st = pclose(p);
        r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    }
    std::remove(path);
    return r;
}

inline ProbeRun run_probe(const std::string& input, const std::string& args) {
    return run_program(std::string(PEMU_BINARY_DIR) + "/pemu-proto/probe/proto-probe " + args,
                       input);
}

}  // namespace pemu::proto::shell
