#pragma once

// The real wake helper started the way its service manager starts it: by
// systemd-socket-activate, which listens on a socket in a temporary folder,
// hands it over under the name "Listeners" on the first connection and execs
// the helper in its own place. The helper's state folder and its sleep
// command (a script that records each call) live in the same temporary
// folder; the run is killed when the object goes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/engine/wake/wake.hpp"
#include "pemu/platform/child.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/command.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::wake_helper::test {

using pemu::test::TempDir;

// Whether a local socket listens at `path` (the kernel's socket table marks
// listening sockets with the accepting flag).
inline bool listening(const std::string& path) {
    const std::string table = pemu::test::file_bytes("/proc/net/unix");
    std::size_t start = 0;
    while (start < table.size()) {
        const std::size_t end = std::min(table.find('\n', start), table.size());
        const std::string_view line(table.data() + start, end - start);
        if (line.ends_with(" " + path) && line.find(" 00010000 ") != std::string_view::npos) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

// The helper program as built, beside its sources' build folder.
inline std::string helper_program() {
    return pemu::test::binary_dir() + "/wake-helper/pemu-wake-helper";
}

// A user id that exists nowhere: the helper knows callers only by number.
inline constexpr uid_t other_user = 42424;

struct HelperOptions {
    // The sockets handed over and their names, in order; the first is the
    // one the run's requests go to unless `served` says otherwise.
    std::vector<std::string> sockets = {"wake.sock"};
    std::string names = "Listeners";
    std::size_t served = 0;
    // None: the recording script.
    std::optional<std::string> sleep_command;
};

class HelperRun {
  public:
    explicit HelperRun(HelperOptions options = {}) : options_(std::move(options)) {
        // Other users must reach the socket inside.
        ::chmod(dir_.path().c_str(), 0711);
        state_dir_ = dir_ / "state";
        sleep_calls_ = dir_ / "sleep-calls";
        sleep_status_ = dir_ / "sleep-status";
        const std::string script = dir_ / "sleep-command";
        pemu::test::write_file(script,
                               "#!/bin/sh\necho called >> '" + sleep_calls_ +
                                   "'\n"
                                   "exit $(cat '" +
                                   sleep_status_ + "' 2>/dev/null || echo 0)\n",
                               0755);
        platform::ChildCommand command;
        command.program = "systemd-socket-activate";
        for (const auto& name : options_.sockets) {
            command.args.push_back("-l");
            command.args.push_back(dir_ / name);
        }
        command.args.push_back("--fdname=" + options_.names);
        command.args.push_back("-E");
        command.args.push_back("PEMU_WAKE_STATE_DIR=" + state_dir_);
        command.args.push_back("-E");
        command.args.push_back("PEMU_WAKE_SLEEP_COMMAND=" +
                               options_.sleep_command.value_or(script));
        command.args.push_back(helper_program());
        command.stdin_mode = platform::Stdio::null;
        command.stdout_mode = platform::Stdio::null;
        command.stderr_mode = platform::Stdio::null;
        auto child = platform::spawn_child(command);
        if (!child) {
            ADD_FAILURE() << "cannot start systemd-socket-activate: " << child.error().message;
            return;
        }
        child_ = std::move(*child);
        for (const auto& name : options_.sockets) {
            const std::string path = dir_ / name;
            // The file appears at bind, a moment before the socket listens.
            if (!pemu::test::eventually([&] { return listening(path); },
                                        std::chrono::seconds(30))) {
                ADD_FAILURE() << "no socket listens at " << path;
            }
            ::chmod(path.c_str(), 0666);
        }
    }
    ~HelperRun() {
        (void)child_.kill(SIGKILL);
        if (child_.pid() > 0) (void)child_.wait();
    }
    HelperRun(const HelperRun&) = delete;
    HelperRun& operator=(const HelperRun&) = delete;

    std::string socket(std::size_t i) const { return dir_ / options_.sockets.at(i); }
    std::string socket() const { return socket(options_.served); }
    const std::string& state_dir() const { return state_dir_; }
    std::string state_file(std::string_view name) const {
        return state_dir_ + "/" + std::string(name);
    }
    const TempDir& dir() const { return dir_; }

    // Puts a file of the power layer in place (none: removes it).
    void set_state(std::string_view name, const std::optional<std::string>& bytes) const {
        ::mkdir(state_dir_.c_str(), 0700);
        const std::string path = state_file(name);
        if (bytes) {
            pemu::test::write_file(path, *bytes);
        } else {
            ::unlink(path.c_str());
        }
    }
    int sleep_calls() const {
        const std::string calls = pemu::test::file_bytes(sleep_calls_);
        return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
    }
    void set_sleep_status(int status) const {
        pemu::test::write_file(sleep_status_, std::to_string(status) + "\n");
    }

    // One connection as this process's user: writes `bytes` (then, with
    // `end_writing`, ends its side) and reads all the helper sends until it
    // closes. A reset by the helper counts as its close.
    std::string exchange(std::string_view bytes, bool end_writing = false) const {
        auto fd = platform::stream_socket::connect(socket());
        if (!fd) {
            ADD_FAILURE() << "cannot connect: " << fd.error().message;
            return "<no connection>";
        }
        (void)platform::stream_socket::send_all(fd->get(), bytes);
        if (end_writing) ::shutdown(fd->get(), SHUT_WR);
        std::string reply;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        char buffer[4096];
        for (;;) {
            auto got = platform::stream_socket::receive_before(fd->get(), buffer, deadline);
            if (!got) break;  // reset: the helper closed with our bytes unread
            if (!got->has_value()) {
                ADD_FAILURE() << "the helper kept the connection open";
                break;
            }
            if (**got == 0) break;
            reply.append(buffer, **got);
        }
        return reply;
    }

    // One request as the daemon's client makes it: the request record's line,
    // the reply read with the shared frame reader and its record reader.
    std::expected<engine::wake::Response, std::string> call(
        const engine::wake::Request& request) const {
        auto fd = platform::stream_socket::connect(socket());
        if (!fd) return std::unexpected(fd.error().message);
        const std::string line = engine::wake::encode_request(request) + "\n";
        if (auto sent = platform::stream_socket::send_all(fd->get(), line); !sent) {
            return std::unexpected(sent.error().message);
        }
        auto frame = engine::wake::read_frame(fd->get());
        if (!frame) return std::unexpected(frame.error());
        return engine::wake::parse_response(*frame);
    }

    // The same exchange made by another user, through socat under setpriv.
    std::string exchange_as(uid_t uid, std::string_view bytes) const {
        const std::string id = std::to_string(uid);
        return pemu::test::run_with_input(
                   "setpriv --reuid=" + id + " --regid=" + id +
                       " --clear-groups socat -t 60 - UNIX-CONNECT:" + socket(),
                   bytes)
            .out;
    }

    // The helper's exit status once it ended by itself within the limit.
    std::optional<int> wait_exit(std::chrono::seconds limit) {
        std::optional<int> status;
        pemu::test::eventually(
            [&] {
                auto done = child_.try_wait();
                if (done && done->has_value()) status = **done;
                return status.has_value();
            },
            limit);
        return status;
    }
    bool running() {
        auto done = child_.try_wait();
        return done && !done->has_value();
    }

  private:
    HelperOptions options_;
    TempDir dir_{"pemu-wake"};
    std::string state_dir_;
    std::string sleep_calls_;
    std::string sleep_status_;
    platform::ChildProcess child_;
};

}  // namespace pemu::wake_helper::test
