// holder-test-manager: a stand-in for the holder program in the launcher's
// tests, speaking just enough of its relay and manager modes.
//
//   holder-test-manager [FLAG...] --relay LABEL ARGS...
//       submits a job LABEL running this program with the flags and ARGS
//       (the description goes to the folder after "--manager" in ARGS, else
//       the temporary folder); when the submission fails it says so and
//       replaces itself with this program run directly with them.
//   holder-test-manager [FLAG...] --manager DIR [OPTION...]
//       listens on DIR/manager-v2.sock and answers ping, launch (the session
//       id is appended to DIR/test-manager.launches) and shutdown-if-idle.
//       Each start appends "PID ARGS..." to DIR/test-manager.starts.
//
// Flags: --exit-at-once (a manager that ends at once), --exit-first (only
// the first manager started in DIR ends at once), --never-answer (reads
// requests and never replies).
//
// A manager ends on its own once its socket is gone or replaced (its test
// folder was removed) or after PEMU_HOLDER_IDLE_SECONDS (default 300)
// without a request.

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/holder/paths.hpp"
#include "pemu/engine/holder/socket.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/program_path.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/pty/detached.hpp"

namespace {

using namespace pemu::engine;
namespace platform = pemu::platform;

struct Flags {
    std::vector<std::string> given;
    bool exit_at_once = false;
    bool exit_first = false;
    bool never_answer = false;
};

void append_line(const std::string& path, const std::string& line) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const std::string text = line + "\n";
    (void)!::write(fd, text.data(), text.size());
    ::close(fd);
}

std::string self_path() { return platform::current_executable().value_or("/proc/self/exe"); }

int relay(const Flags& flags, const std::vector<std::string>& rest) {
    if (rest.empty()) {
        std::fputs("relay needs a label\n", stderr);
        return 2;
    }
    const std::string& label = rest.front();
    std::vector<std::string> job_args{self_path()};
    job_args.insert(job_args.end(), flags.given.begin(), flags.given.end());
    job_args.insert(job_args.end(), rest.begin() + 1, rest.end());
    std::string folder = std::filesystem::temp_directory_path().string();
    for (std::size_t i = 1; i + 1 < rest.size(); ++i) {
        if (rest[i] == "--manager") folder = rest[i + 1];
    }
    auto submitted = pemu::pty::detached::bootstrap_job(label, job_args,
                                                        launcher_detail::job_environment(), folder);
    if (submitted) return 0;
    std::fprintf(stderr, "relay: %s\n", submitted.error().message.c_str());
    std::vector<char*> argv;
    for (auto& arg : job_args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    std::perror("relay: exec");
    return 1;
}

struct SocketIdentity {
    dev_t device = 0;
    ino_t inode = 0;
};

bool still_ours(const std::string& path, const SocketIdentity& id) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && st.st_dev == id.device && st.st_ino == id.inode;
}

int manager(const Flags& flags, const std::vector<std::string>& args) {
    const std::string folder = args.at(1);
    std::string start = std::to_string(::getpid());
    for (const auto& arg : args) start += " " + arg;
    append_line(folder + "/test-manager.starts", start);
    if (flags.exit_at_once) return 0;
    if (flags.exit_first) {
        const int fd = ::open((folder + "/test-manager.exited").c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return 0;
        }
    }

    const std::string path = HolderManagerPaths(folder).socket();
    ::unlink(path.c_str());
    auto listener = platform::stream_socket::listen(path);
    if (!listener) {
        std::fprintf(stderr, "listen %s: %s\n", path.c_str(), listener.error().message.c_str());
        return 1;
    }
    SocketIdentity id;
    if (struct stat st {}; ::lstat(path.c_str(), &st) == 0) id = {st.st_dev, st.st_ino};

    long idle_seconds = 300;
    if (const char* set = std::getenv("PEMU_HOLDER_IDLE_SECONDS")) idle_seconds = std::atol(set);
    auto last_request = std::chrono::steady_clock::now();
    std::size_t sessions = 0;
    std::vector<platform::UniqueFd> unanswered;
    while (true) {
        pollfd p{listener->get(), POLLIN, 0};
        const int ready = ::poll(&p, 1, 250);
        if (!still_ours(path, id)) return 0;
        if (ready <= 0) {
            if (std::chrono::steady_clock::now() - last_request > std::chrono::seconds(idle_seconds)) {
                break;
            }
            continue;
        }
        auto fd = platform::stream_socket::accept(listener->get());
        if (!fd) continue;
        last_request = std::chrono::steady_clock::now();
        auto line = socket::read_line(fd->get(), platform::Clock::now() + std::chrono::seconds(5));
        if (!line) continue;
        if (flags.never_answer) {
            unanswered.push_back(std::move(*fd));
            continue;
        }
        auto request = socket::decode_line<HolderManagerRequest>(*line);
        HolderManagerResponse reply;
        bool end = false;
        if (!request) {
            reply.error = request.error().message();
        } else if (request->op == HolderManagerOperation::launch && request->spec) {
            append_line(folder + "/test-manager.launches", request->spec->session_id);
            ++sessions;
            reply.ok = true;
        } else if (request->op == HolderManagerOperation::shutdown_if_idle && sessions > 0) {
            reply.error = "holder manager still owns live sessions";
        } else {
            reply.ok = true;
            end = request->op == HolderManagerOperation::shutdown_if_idle;
        }
        if (reply.ok) reply.manager_pid = static_cast<std::int32_t>(::getpid());
        (void)socket::write_json_line(fd->get(), reply);
        if (end) break;
    }
    if (still_ours(path, id)) ::unlink(path.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Flags flags;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--exit-at-once") {
            flags.exit_at_once = true;
        } else if (arg == "--exit-first") {
            flags.exit_first = true;
        } else if (arg == "--never-answer") {
            flags.never_answer = true;
        } else {
            break;
        }
        flags.given.push_back(arg);
    }
    const std::vector<std::string> rest(argv + i, argv + argc);
    if (!rest.empty() && rest[0] == "--relay") {
        return relay(flags, std::vector<std::string>(rest.begin() + 1, rest.end()));
    }
    if (rest.size() >= 2 && rest[0] == "--manager") return manager(flags, rest);
    std::fputs("usage: holder-test-manager [FLAG...] --relay LABEL ARGS... | --manager DIR\n",
               stderr);
    return 2;
}
