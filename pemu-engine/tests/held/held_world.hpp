#pragma once

// A held session for the pump tests: the real pemu-holder holding a real
// bash on a real pseudo-terminal in a private folder, the session's shared
// record over a read-only view of the holder's output log, and pumps run on
// threads of their own. Everything the world started is stopped and
// collected at its end, whatever the test's outcome.

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/held/held_pump.hpp"
#include "pemu/engine/holder/protocol.hpp"
#include "pemu/engine/log/output_log.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/record/record.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"

extern char** environ;

namespace pemu::engine::testing {

inline const std::string holder_program = pemu::test::binary_dir() + "/holder/pemu-holder";

class HeldWorld {
  public:
    explicit HeldWorld(std::string script, std::string id = "s_0000000000a1") : id_(std::move(id)) {
        start_holder(std::move(script));
    }
    ~HeldWorld() {
        stop_pump();
        kill_holder();
    }
    HeldWorld(const HeldWorld&) = delete;
    HeldWorld& operator=(const HeldWorld&) = delete;

    // Starts (another) holder for the session in the same folder; its child
    // appends to the same log.
    void start_holder(std::string script) {
        kill_holder();
        HolderLaunchSpec spec;
        spec.session_id = id_;
        spec.socket_path = socket_path();
        spec.pid_file_path = dir / (id_ + ".pid");
        spec.log_file_path = dir / (id_ + ".bin");
        spec.argv = {"/bin/bash", "--norc", "--noprofile", "-c", std::move(script)};
        spec.cwd = "/";
        spec.environment = {{"PATH", "/usr/bin:/bin"}, {"LC_ALL", "C"}, {"TERM", "xterm-256color"}};
        spec.cols = 80;
        spec.rows = 24;
        const std::string spec_path = dir / "launch.json";
        test::write_file(spec_path, record::write_text(spec));
        std::vector<std::string> args{holder_program, "--spec", spec_path};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (::posix_spawn(&holder_pid_, holder_program.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
            holder_pid_ = -1;
        }
    }

    // Waits until the holder answers; its stat.
    std::optional<HolderStat> wait_ready() {
        std::optional<HolderStat> got;
        test::eventually([&] {
            auto stat = client().stat();
            if (!stat) return false;
            got = *stat;
            return true;
        }, std::chrono::seconds(20));
        return got;
    }

    HolderClient client() const { return HolderClient(socket_path()); }
    std::string socket_path() const { return dir / (id_ + ".sock"); }
    std::string log_path() const { return dir / (id_ + ".bin"); }
    std::string checkpoint_path() const { return dir / (id_ + ".screen.plist"); }

    // A new shared record over a fresh view of the log.
    SharedHandle make_shared_record(bool fresh) {
        SessionSpec spec;
        spec.session_id = id_;
        spec.agent_id = "shell";
        spec.cols = 80;
        spec.rows = 24;
        spec.log_folder = dir.path().string();
        spec.holder = HolderConfig{dir.path().string(), holder_program};
        auto log = OutputLog::reader_before_launch(spec.log_folder, id_);
        if (!log) std::abort();
        return new_shared(spec, std::move(*log), manifests, fresh);
    }

    // Runs a pump on its own thread over a new shared record.
    SharedHandle start_pump(std::uint64_t epoch, bool fresh) {
        stop_pump();
        shared = make_shared_record(fresh);
        pump_thread = std::thread([s = shared, this, epoch, fresh] {
            pump_held(s, manifests, client(), epoch, "shell", fresh);
        });
        return shared;
    }

    void stop_pump() {
        if (!shared) return;
        shared->stop.store(true);
        shared->pump_wake.ring();
        if (pump_thread.joinable()) pump_thread.join();
        // A parked pump ends on a thread of its own.
        shared->held_pump.wait_ended();
    }

    void kill_holder() {
        if (holder_pid_ <= 0) return;
        // The holder's child runs in a session of its own.
        if (auto stat = client().stat(); stat && stat->child_pid > 0) ::kill(-stat->child_pid, SIGKILL);
        ::kill(holder_pid_, SIGKILL);
        int status = 0;
        ::waitpid(holder_pid_, &status, 0);
        holder_pid_ = -1;
    }

    // Ends the holder process alone, the way a crash would: no exit marker.
    void crash_holder() {
        std::int32_t child = 0;
        if (auto stat = client().stat()) child = stat->child_pid;
        ::kill(holder_pid_, SIGKILL);
        int status = 0;
        ::waitpid(holder_pid_, &status, 0);
        holder_pid_ = -1;
        if (child > 0) ::kill(-child, SIGKILL);
        std::filesystem::remove(socket_path());
    }

    // Closes every connection of this process to the holder's socket: the
    // pump's output stream among them.
    int cut_connections_to_holder() {
        int cut = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            const int fd = std::stoi(entry.path().filename().string());
            sockaddr_un peer{};
            socklen_t length = sizeof peer;
            if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
            if (peer.sun_family != AF_UNIX || socket_path() != peer.sun_path) continue;
            ::shutdown(fd, SHUT_RDWR);
            ++cut;
        }
        return cut;
    }

    std::string screen_and_history() {
        auto screen = shared->screen.lock();
        std::string all;
        for (const auto& line : screen->scrollback().lines) all += line + "\n";
        return all;
    }

    pid_t holder_pid() const { return holder_pid_; }

    test::TempDir dir{"pemu-held"};
    detect::ManifestEngine manifests;
    SharedHandle shared;
    std::thread pump_thread;

  private:
    std::string id_;
    pid_t holder_pid_ = -1;
};

}  // namespace pemu::engine::testing
