/*
 * Starts a child through posix_spawn with the streams, folder, environment and session its command
 * asks for, and follows it until it is reaped. spawn_child hands back a ChildProcess with the pid
 * and the parent's pipe ends; try_wait, wait and kill share its status_, which stays empty until
 * one of the two waits has reaped the child. replace_image instead turns the calling process
 * itself into another program.
 */
#include "pemu/platform/child.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "pemu/platform/signals.hpp"

extern char** environ;

namespace pemu::platform {
namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
};

struct Attributes {
    posix_spawnattr_t attr;
    Attributes() { posix_spawnattr_init(&attr); }
    ~Attributes() { posix_spawnattr_destroy(&attr); }
    Attributes(const Attributes&) = delete;
    Attributes& operator=(const Attributes&) = delete;
};

}  // namespace

Result<ChildProcess> spawn_child(const ChildCommand& command) {
    // Everything the child needs is built here, before the process exists.
    std::vector<std::string> env_strings;
    // Both arrays only borrow their text: argv points into command and envp into env_strings, so
    // neither may change before the spawn call.
    std::vector<char*> argv;
    std::vector<char*> envp;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    if (command.env) {
        for (const auto& [name, value] : *command.env) env_strings.push_back(name + "=" + value);
        // A second loop, because push_back may move the strings and would leave pointers taken
        // earlier dangling.
        for (auto& entry : env_strings) envp.push_back(entry.data());
        envp.push_back(nullptr);
    }

    FileActions files;
    Pipe pipes[3];
    const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
    for (int fd = 0; fd < 3; ++fd) {
        if (fd == 2 && command.stderr_fd) {
            posix_spawn_file_actions_adddup2(&files.actions, *command.stderr_fd, 2);
            continue;
        }
        switch (modes[fd]) {
            case Stdio::inherit:
                break;
            case Stdio::null:
                posix_spawn_file_actions_addopen(&files.actions, fd, "/dev/null",
                                                 fd == 0 ? O_RDONLY : O_WRONLY, 0);
                break;
            case Stdio::pipe: {
                auto made = make_pipe();
                if (!made) return std::unexpected(made.error());
                pipes[fd] = std::move(*made);
                const int child_end = fd == 0 ? pipes[fd].read.get() : pipes[fd].write.get();
                // dup2 onto 0-2 clears close-on-exec on the copy only.
                posix_spawn_file_actions_adddup2(&files.actions, child_end, fd);
                break;
            }
        }
    }
    if (command.cwd) posix_spawn_file_actions_addchdir_np(&files.actions, command.cwd->c_str());
    // File actions run in the order they were added, so this must stay behind the dup2 actions:
    // closing from 3 up any earlier would close the pipe ends and stderr_fd before they are
    // duplicated.
    posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);

    Attributes attributes;
    sigset_t all;
    sigfillset(&all);
    sigset_t none;
    sigemptyset(&none);
    // Ignored signals and the blocked mask survive exec; without this reset the child would
    // inherit whatever this process ignores and the calling thread blocks.
    posix_spawnattr_setsigdefault(&attributes.attr, &all);
    posix_spawnattr_setsigmask(&attributes.attr, &none);
    short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
    if (command.new_session) flags = static_cast<short>(flags | POSIX_SPAWN_SETSID);
    // A session leader already leads its own group and setpgid on it would fail, so new_session
    // wins when both are asked for.
    if (command.new_process_group && !command.new_session) {
        posix_spawnattr_setpgroup(&attributes.attr, 0);
        flags = static_cast<short>(flags | POSIX_SPAWN_SETPGROUP);
    }
    posix_spawnattr_setflags(&attributes.attr, flags);

    pid_t pid = -1;
    char** env = command.env ? envp.data() : environ;
    // Only a bare name is searched for, and in this process's PATH, not in the one command.env may
    // carry.
    const bool has_slash = command.program.find('/') != std::string::npos;
    const int error =
        has_slash ? posix_spawn(&pid, argv[0], &files.actions, &attributes.attr, argv.data(), env)
                  : posix_spawnp(&pid, argv[0], &files.actions, &attributes.attr, argv.data(), env);
    if (error != 0) return os_error(error);

    ChildProcess child;
    child.pid_ = pid;
    if (modes[0] == Stdio::pipe) child.stdin_ = std::move(pipes[0].write);
    if (modes[1] == Stdio::pipe) child.stdout_ = std::move(pipes[1].read);
    // With stderr_fd given, no pipe was made for stream 2, whatever its mode says.
    if (modes[2] == Stdio::pipe && !command.stderr_fd) child.stderr_ = std::move(pipes[2].read);
    return child;
}

Result<void> replace_image(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> strings{program};
    strings.insert(strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : strings) argv.push_back(text.data());
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    // Reached only when execv failed; after a success nothing of this program is left to return
    // to.
    return last_os_error();
}

// Takes the raw status from waitpid, not an exit code: 256 gives "exit status: 1", and 9 gives a
// text that starts with "signal: 9".
std::string describe_wait_status(int status) {
    if (WIFSIGNALED(status)) {
        std::string text = "signal: " + std::to_string(WTERMSIG(status));
        if (auto name = signals::name_of(WTERMSIG(status)); !name.empty()) {
            text += " (" + std::string(name) + ")";
        }
        return text;
    }
    return "exit status: " + std::to_string(WEXITSTATUS(status));
}

Result<std::optional<int>> ChildProcess::try_wait() {
    // Once the child is reaped its pid may belong to another process, so the stored status answers
    // and waitpid is not called again.
    if (status_) return status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return last_os_error();
    if (done == 0) return std::optional<int>{};
    status_ = status;
    return status_;
}

Result<int> ChildProcess::wait() {
    if (status_) return *status_;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(pid_, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done < 0) return last_os_error();
    status_ = status;
    return status;
}

Result<void> ChildProcess::kill(int signal) {
    // A reaped child's pid may have been reused, so no signal is sent; having nothing left to
    // signal counts as success, as ESRCH does below.
    if (status_) return {};
    if (::kill(pid_, signal) != 0 && errno != ESRCH) return last_os_error();
    return {};
}

}  // namespace pemu::platform
