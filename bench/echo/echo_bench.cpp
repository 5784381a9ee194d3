// A typed character, from the keyboard to the screen a client shows: through
// the real daemon, an attach connection's input frame until that connection's
// next grid frame; through tmux 3.3a, a control-mode client's
// `send-keys -l` until its `%output`. Both run `stty raw -echo; exec cat` in
// an 80x24 terminal, and the two are timed in turns, one character every 50
// to 150 ms, so that the machine's load falls on both alike. Prints p50, p90
// and p99 of each and their ratios.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "../support/daemon_bench.hpp"
#include "pemu/test/daemon.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "pemu/wire/frames.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pemu::bench::steady;
namespace b = pemu::bench;
namespace proto = pemu::proto;
namespace platform = pemu::platform;

// The p99 of 400 is the fourth slowest character, which two or three host
// stalls on either side set (a run of 1000 meets about two stalls of a
// millisecond or more a side); of 1000 it is the tenth.
int samples = 1000;
const std::string cat_command = "stty raw -echo; exec cat";

// The daemon's side: a session running cat, and one attach connection.
class PemuSide {
  public:
    bool start(const fs::path& root) {
        const fs::path home = root / "home";
        support_ = root / "as";
        fs::create_directories(home);
        pemu::test::DaemonRun::Options options;
        options.env["SHELL"] = "/bin/bash";
        run_ = std::make_unique<pemu::test::DaemonRun>(pemu::test::binary_dir() + "/bin/pemutald-svc", home,
                                                       support_, options);
        if (!run_->wait_serving()) return false;
        const std::string socket = (support_ / "daemon.sock").string();
        b::LineConnection control(socket);
        const std::string session = b::member_text(control.call(b::spawn_line(1)), "ok", "id");
        if (session.empty()) return false;
        const auto limit = steady::now() + 60s;
        while (!b::shows_prompt(b::member_text(control.call(b::read_screen_line(2, session)), "ok", "text"))) {
            if (steady::now() > limit) return false;
            std::this_thread::sleep_for(5ms);
        }
        (void)control.call(R"({"id":3,"method":"session.send_text","params":{"sessionID":")" + session +
                           R"(","text":")" + cat_command + R"(","submit":true}})");
        std::this_thread::sleep_for(500ms);
        attach_ = std::make_unique<b::LineConnection>(socket);
        if (!attach_->send(R"({"attach":")" + session + R"(","enhancedKeyboard":true,"terminalStyles":true})" + "\n"))
            return false;
        // The first screen, then quiet.
        if (!next_grid(10s)) return false;
        while (next_grid(300ms)) {
        }
        return true;
    }

    // Microseconds from the input frame to the next grid frame.
    std::optional<double> type(char c) {
        proto::Frame input{proto::frame_type::input, {static_cast<std::uint8_t>(c)}};
        auto bytes = proto::FrameCodec::encode(input);
        if (!bytes) return std::nullopt;
        const auto start = steady::now();
        if (!attach_->send(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
            return std::nullopt;
        if (!next_grid(2s)) return std::nullopt;
        const double us = std::chrono::duration<double, std::micro>(steady::now() - start).count();
        // A second grid frame for the same character is not the next one's.
        while (next_grid(20ms)) {
        }
        return us;
    }

    void stop() {
        attach_.reset();
        if (run_) run_.reset();
        b::end_holders(support_ / "holders");
    }

  private:
    bool next_grid(std::chrono::milliseconds limit) {
        const auto deadline = steady::now() + limit;
        while (true) {
            while (!frames_.empty()) {
                const auto type = frames_.front().frame_type;
                frames_.erase(frames_.begin());
                if (type == proto::frame_type::grid) return true;
            }
            char buffer[65536];
            auto n = platform::stream_socket::receive_before(attach_->fd(), buffer, deadline);
            if (!n || !*n || **n == 0) return false;
            auto cut = codec_.feed(std::span(reinterpret_cast<const std::uint8_t*>(buffer), **n));
            if (!cut) return false;
            for (auto& f : *cut) frames_.push_back(std::move(f));
        }
    }

    fs::path support_;
    std::unique_ptr<pemu::test::DaemonRun> run_;
    std::unique_ptr<b::LineConnection> attach_;
    proto::FrameCodec codec_;
    std::vector<proto::Frame> frames_;
};

// tmux's side: a server with cat in one pane and a control-mode client on
// pipes.
class TmuxSide {
  public:
    bool start(const fs::path& root) {
        const fs::path home = root / "home-tmux";
        fs::create_directories(home);
        socket_ = (root / "tmux.sock").string();
        const std::string tmux = "HOME='" + home.string() + "' tmux -S '" + socket_ + "' -f /dev/null";
        if (b::run_command(tmux + " new-session -d -x 80 -y 24 \"" + cat_command + "\"") != 0) return false;
        int to_child[2];
        int from_child[2];
        if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, to_child[0], 0);
        posix_spawn_file_actions_adddup2(&actions, from_child[1], 1);
        std::vector<std::string> args{"tmux", "-S", socket_, "-f", "/dev/null", "-C", "attach"};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int spawned = ::posix_spawnp(&pid_, "tmux", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(to_child[0]);
        ::close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        if (spawned != 0) return false;
        std::this_thread::sleep_for(500ms);
        drain(300ms);
        return true;
    }

    std::optional<double> type(char c) {
        const std::string command = std::string("send-keys -l ") + c + "\n";
        const auto start = steady::now();
        if (::write(in_, command.data(), command.size()) != static_cast<ssize_t>(command.size())) return std::nullopt;
        const auto deadline = start + 2s;
        while (true) {
            const auto at = pending_.find("%output ");
            if (at != std::string::npos && pending_.find('\n', at) != std::string::npos) break;
            if (!receive(deadline)) return std::nullopt;
        }
        const double us = std::chrono::duration<double, std::micro>(steady::now() - start).count();
        drain(20ms);
        return us;
    }

    void stop() {
        if (in_ >= 0) ::close(in_);
        if (out_ >= 0) ::close(out_);
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
        (void)b::run_command("tmux -S '" + socket_ + "' kill-server 2>/dev/null");
    }

  private:
    bool receive(steady::time_point deadline) {
        // A pipe, not a socket: poll and read.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now());
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()))) <= 0) return false;
        char buffer[4096];
        const ssize_t n = ::read(out_, buffer, sizeof buffer);
        if (n <= 0) return false;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return true;
    }
    void drain(std::chrono::milliseconds quiet) {
        while (receive(steady::now() + quiet)) {
        }
        pending_.clear();
    }

    std::string socket_;
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string pending_;
};

void report(const char* name, const std::vector<double>& us) {
    std::printf("%s: p50 %.0f us, p90 %.0f us, p99 %.0f us (%zu)\n", name, b::percentile(us, 0.5),
                b::percentile(us, 0.9), b::percentile(us, 0.99), us.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) samples = std::max(10, std::atoi(argv[1]));
    pemu::test::TempDir root{"pemu-bench-echo"};
    PemuSide pemu;
    TmuxSide tmux;
    if (!pemu.start(root.path())) {
        std::fprintf(stderr, "the daemon's session did not start\n");
        pemu.stop();
        return 1;
    }
    if (!tmux.start(root.path())) {
        std::fprintf(stderr, "tmux did not start\n");
        pemu.stop();
        tmux.stop();
        return 1;
    }
    std::mt19937 random(12345);
    std::uniform_int_distribution<int> pause_ms(50, 150);
    std::vector<double> pemu_us;
    std::vector<double> tmux_us;
    for (int i = 0; i < samples; ++i) {
        const char c = static_cast<char>('a' + i % 26);
        // Which goes first alternates, so neither always follows the other.
        for (int side = 0; side < 2; ++side) {
            const bool pemu_turn = (side == 0) == (i % 2 == 0);
            auto us = pemu_turn ? pemu.type(c) : tmux.type(c);
            if (us) (pemu_turn ? pemu_us : tmux_us).push_back(*us);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
        }
    }
    pemu.stop();
    tmux.stop();
    report("pemu attach input frame to grid frame", pemu_us);
    report("tmux control mode send-keys -l to %output", tmux_us);
    const auto ratio = [&](double p) {
        const double t = b::percentile(tmux_us, p);
        return t > 0 ? b::percentile(pemu_us, p) / t : 0.0;
    };
    std::printf("pemu/tmux: p50 %.2fx, p90 %.2fx, p99 %.2fx (goal: at most 1.3x at p50 and p99)\n", ratio(0.5),
                ratio(0.9), ratio(0.99));
    return 0;
}
