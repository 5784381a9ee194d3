#include "pemu/engine/daemon/login_path.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <vector>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/platform/hex.hpp"
#include "pemu/platform/processes.hpp"
#include "pemu/platform/utf8.hpp"

extern char** environ;

namespace pemu::engine::daemon {
namespace {

using Clock = std::chrono::steady_clock;

std::string temporary_folder() {
    const char* tmpdir = std::getenv("TMPDIR");
    if (tmpdir != nullptr && tmpdir[0] == '/') return tmpdir;
    return "/tmp";
}

// The capture file, created exclusively 0600 and unlinked at once, so only
// the descriptor refers to it and nothing is left behind whatever happens.
platform::UniqueFd create_capture_file() {
    const std::string folder = temporary_folder();
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned char random[8];
        if (!platform::random_bytes(random, sizeof random)) return {};
        std::string name = folder + "/pemutal-path-" + std::to_string(::getpid()) + "-";
        platform::append_hex(name, random);
        auto file = platform::open_file(name, O_RDWR | O_CREAT | O_EXCL, 0600);
        if (!file) {
            if (file.error().os_error == EEXIST) continue;
            return {};
        }
        if (!platform::remove_file(name)) return {};
        return std::move(*file);
    }
    return {};
}

std::string_view trim(std::string_view s) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

void kill_group_and_reap(pid_t pid) {
    (void)platform::processes::signal_group(pid, SIGKILL);
    (void)platform::processes::send_signal(pid, SIGKILL);
    (void)platform::processes::wait_for_child(pid);
}

std::optional<std::string> run_capture(const std::string& shell, Clock::time_point deadline) {
    platform::UniqueFd file = create_capture_file();
    if (!file) return std::nullopt;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, file.get(), 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // A group of its own, so a shell that times out is killed together with
    // everything its start files left running.
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF));

    std::vector<char*> argv{const_cast<char*>(shell.c_str()), const_cast<char*>("-i"),
                            const_cast<char*>("-l"), const_cast<char*>("-c"),
                            const_cast<char*>("printenv PATH"), nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) return std::nullopt;

    while (true) {
        const auto done = platform::processes::try_wait_child(pid);
        const auto now = Clock::now();
        if (!done || (!*done && now >= deadline)) {
            kill_group_and_reap(pid);
            return std::nullopt;
        }
        if (!*done) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(left, login_capture_poll));
            continue;
        }
        const int status = **done;
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || now >= deadline) return std::nullopt;
        break;
    }

    std::string bytes;
    bytes.resize(login_capture_max_bytes);
    std::size_t got = 0;
    while (got < bytes.size()) {
        const auto n = platform::read_at(file.get(), bytes.data() + got, bytes.size() - got, got);
        if (!n || *n == 0) break;  // a read error keeps what was read so far
        got += *n;
    }
    bytes.resize(got);
    return last_path_line(platform::utf8::lossy(bytes));
}

}  // namespace

std::string choose_login_shell() {
    std::string shell;
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_shell != nullptr) {
        const std::string candidate = found->pw_shell;
        if (!candidate.empty() && platform::utf8::valid(candidate) &&
            platform::files::facts_following(candidate)) {
            shell = candidate;
        }
    }
    if (shell.empty()) {
        const char* env = std::getenv("SHELL");
        if (env != nullptr && platform::utf8::valid(env)) {
            shell = env;
        } else {
            shell = "/bin/zsh";
        }
    }
    ::setenv("SHELL", shell.c_str(), 1);
    return shell;
}

std::optional<std::string> last_path_line(std::string_view output) {
    while (!output.empty()) {
        std::size_t start = 0;
        std::size_t end = output.size();
        // A final line feed ends the last line rather than starting an empty one.
        if (output.back() == '\n') {
            output.remove_suffix(1);
            end = output.size();
        }
        const std::size_t newline = output.rfind('\n');
        if (newline != std::string_view::npos) start = newline + 1;
        std::string_view line = output.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim(line);
        if (line.find('/') != std::string_view::npos) return std::string(line);
        if (newline == std::string_view::npos) break;
        output = output.substr(0, newline + 1);
    }
    return std::nullopt;
}

LoginPathCapture capture_login_path_with(const std::string& shell, std::chrono::milliseconds limit) {
    LoginPathCapture capture;
    capture.shell = shell;
    const auto start = Clock::now();
    capture.path = run_capture(shell, start + limit);
    capture.elapsed = Clock::now() - start;
    return capture;
}

LoginPathCapture capture_login_path() { return capture_login_path_with(choose_login_shell()); }

}  // namespace pemu::engine::daemon
