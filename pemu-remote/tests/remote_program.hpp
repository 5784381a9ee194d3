#pragma once
// Runs the built remote agent as a real process: arguments, bytes on its
// standard input, an environment of the test's choosing, and both output
// streams kept apart with the exit status.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::remote::testing {

inline std::string remote_program() {
    return pemu::test::binary_dir() + "/pemu-remote/pemu-remote";
}

struct ProgramRun {
    std::string out;
    std::string err;
    int status = -1;  // -1: ended by a signal or never started
};

struct ProgramSpec {
    std::string program = remote_program();
    std::vector<std::string> args;
    std::string input;
    // Replaces the whole environment when set; otherwise the test's own.
    std::optional<std::map<std::string, std::string>> env;
    // A descriptor to use as standard output instead of a capture file.
    int stdout_fd = -1;
};

inline ProgramRun run_program(const ProgramSpec& spec) {
    const test::TempDir dir{"pemu-remote-run"};
    const std::string in_path = dir / "in", out_path = dir / "out", err_path = dir / "err";
    test::write_file(in_path, spec.input);
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = spec.stdout_fd >= 0
                        ? spec.stdout_fd
                        : ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> argv_text{spec.program};
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    std::vector<char*> envp;
    if (spec.env) {
        for (const auto& [k, v] : *spec.env) env_text.push_back(k + "=" + v);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
    pid_t pid = -1;
    const int rc = ::posix_spawn(&pid, spec.program.c_str(), &actions, nullptr, argv.data(),
                                 spec.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    if (spec.stdout_fd < 0) ::close(out);
    ::close(err);
    ProgramRun run;
    if (rc != 0) return run;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = test::file_bytes(out_path);
    run.err = test::file_bytes(err_path);
    return run;
}

inline ProgramRun run_remote(std::vector<std::string> args, std::string input = {}) {
    ProgramSpec spec;
    spec.args = std::move(args);
    spec.input = std::move(input);
    return run_program(spec);
}

// `program` (a copy of the agent) with its own arguments and, when given,
// exactly this environment.
inline ProgramRun run_copy(std::string program, std::vector<std::string> args,
                           std::optional<std::map<std::string, std::string>> env = std::nullopt) {
    ProgramSpec spec;
    spec.program = std::move(program);
    spec.args = std::move(args);
    spec.env = std::move(env);
    return run_program(spec);
}

}  // namespace pemu::remote::testing
