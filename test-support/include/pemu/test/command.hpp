#pragma once

// Runs a command line through the shell, as a user types it, for tests that
// check a program's output and exit status from the outside.

#include <sys/wait.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

struct CommandRun {
    std::string out;  // standard output
    int status = -1;  // exit status; -1 when it did not start or a signal ended it
};

inline CommandRun run_shell(const std::string& command) {
    CommandRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// Runs `command` with `input` on its standard input (from a file, so a
// program that reads to the end sees a real end of input).
inline CommandRun run_with_input(const std::string& command, std::string_view input) {
    const TempDir dir{"pemu-command-input"};
    const std::string input_path = dir / "input";
    std::ofstream(input_path, std::ios::binary) << input;
    return run_shell(command + " < " + input_path);
}

// Standard output and standard error kept apart, for programs that must
// never mix the two.
struct SplitRun {
    std::string out;
    std::string err;
    int status = -1;
};

inline SplitRun run_shell_split(const std::string& command) {
    const TempDir dir{"pemu-command-err"};
    const std::string err_path = dir / "err";
    CommandRun run = run_shell("{ " + command + "\n} 2> " + err_path);
    return SplitRun{std::move(run.out), file_bytes(err_path), run.status};
}

}  // namespace pemu::test
