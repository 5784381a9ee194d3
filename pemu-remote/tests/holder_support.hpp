#pragma once
// A real Holder for tests: the built remote agent started with `__holder`
// and a start record on its standard input, in a state root and runtime
// folder of its own; and a controller speaking the attach protocol to it.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "pemu/platform/stream_socket.hpp"
#include "pemu/proto/remote_pty/remote_codec.hpp"
#include "pemu/remote/json_io.hpp"
#include "pemu/remote/session_state.hpp"
#include "pemu/remote/state.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/paths.hpp"
#include "pemu/test/temp_dir.hpp"
#include "remote_program.hpp"

extern char** environ;

namespace pemu::remote::testing {

inline constexpr std::string_view test_token = "holder-test-token-0123456789";
inline constexpr std::string_view test_incarnation = "0123456789abcdef0123456789abcdef";

inline std::string probe_program() {
    return pemu::test::binary_dir() + "/pemu-remote/remote-probe";
}

// Spawns `program args` with exactly `env`, standard streams from and to
// files; not waited for.
inline pid_t spawn_with(const std::string& program, const std::vector<std::string>& args,
                        const std::map<std::string, std::string>& env, const std::string& in_path,
                        const std::string& out_path, const std::string& err_path) {
    const int in = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text;
    for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    pid_t pid = -1;
    const int rc =
        ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in);
    ::close(out);
    ::close(err);
    return rc == 0 ? pid : -1;
}

// The exit status once the process ended within the limit (-1: by a signal).
inline std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (done < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

inline bool group_gone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

class HolderRun {
  public:
    explicit HolderRun(std::string session = "sess-1") : session_(std::move(session)) {}
    ~HolderRun() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGKILL);
            (void)wait_for_exit(pid_, std::chrono::seconds(10));
        }
    }
    HolderRun(const HolderRun&) = delete;
    HolderRun& operator=(const HolderRun&) = delete;

    std::map<std::string, std::string> env() const {
        return {{"PEMU_REMOTE_STATE_DIR", dir_ / "state"},
                {"XDG_RUNTIME_DIR", dir_ / "run"},
                {"HOME", dir_.path().string()},
                {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
    }

    proto::LaunchRequest request(std::vector<std::string> argv, std::uint16_t cols = 80,
                                 std::uint16_t rows = 24) const {
        proto::LaunchRequest r;
        r.session_id = session_;
        r.session_token = proto::SessionToken(test_token);
        r.argv = std::move(argv);
        r.cwd = dir_.path().string();
        r.environment = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                         {"TERM", "xterm-256color"},
                         {"HOME", dir_.path().string()}};
        r.cols = cols;
        r.rows = rows;
        return r;
    }

    // Starts `__holder` with the record; true once it serves.
    bool start_with(const proto::LaunchRequest& request) {
        test::write_file(dir_ / "start.json",
                         encode_holder_start(request, test_incarnation).value());
        pid_ = spawn_with(remote_program(), {"__holder"}, env(), dir_ / "start.json",
                          dir_ / "holder.out", dir_ / "holder.err");
        return pid_ > 0 && test::eventually(
                               [&] {
                                   auto state = load_session_state(session_json());
                                   return state && state->session_incarnation == test_incarnation &&
                                          ::access(socket().c_str(), F_OK) == 0;
                               },
                               std::chrono::seconds(20));
    }
    bool start(std::vector<std::string> argv, std::uint16_t cols = 80, std::uint16_t rows = 24) {
        return start_with(request(std::move(argv), cols, rows));
    }

    std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto status = wait_for_exit(pid_, limit);
        if (status) exited_ = true;
        return status;
    }

    pid_t pid() const { return pid_; }
    const std::string& session() const { return session_; }
    std::string socket() const { return dir_ / ("run/pemu/" + short_digest(session_) + ".sock"); }
    std::string session_dir() const { return dir_ / ("state/sessions/" + session_); }
    std::string session_json() const { return session_dir() + "/session.json"; }
    std::string output_log() const { return session_dir() + "/output.log"; }
    std::string err() const { return test::file_bytes(dir_ / "holder.err"); }
    SessionState state() const { return load_session_state(session_json()).value(); }
    pid_t agent_pid() const {
        return static_cast<pid_t>(
            std::get<proto::RemoteProcessRunning>(state().process_state.value).pid);
    }
    const test::TempDir& dir() const { return dir_; }

  private:
    test::TempDir dir_{"pemu-holder"};
    std::string session_;
    pid_t pid_ = -1;
    bool exited_ = false;
};

// The message's name, for checking the order of what arrives.
inline std::string name_of(const proto::RemoteMessage& m) {
    if (const auto* frame = std::get_if<proto::Frame>(&m)) {
        return "Frame" + std::to_string(frame->frame_type);
    }
    static const char* const names[] = {"Frame",
                                        "Hello",
                                        "HelloAck",
                                        "GridSnapshot",
                                        "ProcessExit",
                                        "Signal",
                                        "AcquireControl",
                                        "ControlGranted",
                                        "ControlRevoked",
                                        "ReleaseControl",
                                        "RemoteError",
                                        "GridDelta",
                                        "ScrollbackRequest",
                                        "ScrollbackResponse",
                                        "ForegroundProcess",
                                        "InputModes",
                                        "StopSession",
                                        "TerminalReset",
                                        "TerminalResetState",
                                        "ImageRequest",
                                        "ImageResponse",
                                        "TerminalPalette",
                                        "TerminalClear"};
    return names[m.index()];
}

inline std::uint64_t frame_offset(const proto::Frame& frame) {
    std::uint64_t offset = 0;
    for (std::size_t i = 0; i < 8; ++i) offset = (offset << 8) | frame.payload.at(i);
    return offset;
}

// A controller over the real socket and codec.
class TestClient {
  public:
    explicit TestClient(const std::string& socket) {
        auto fd = platform::stream_socket::connect(socket);
        if (fd) fd_ = std::move(*fd);
    }
    bool connected() const { return fd_.valid(); }

    void send(const proto::RemoteMessage& message) {
        send_raw(proto::RemoteCodec::encode(message).value());
    }
    void send_raw(const std::vector<std::uint8_t>& bytes) {
        (void)platform::stream_socket::send_all(
            fd_.get(), std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    }
    void hello_with(proto::Hello h) { send(h); }
    void hello(std::uint16_t minor = 23, std::vector<proto::RemoteCapability> caps = {},
               std::optional<std::uint64_t> replay = std::nullopt,
               std::string_view token = test_token, std::string session = "sess-1") {
        proto::Hello h;
        h.protocol = {1, minor};
        h.local_build_id = "test";
        h.session_id = std::move(session);
        h.session_token = proto::SessionToken(token);
        h.client_nonce = "n";
        h.required_capabilities = std::move(caps);
        h.last_acknowledged_output_offset = replay;
        send(h);
    }

    // The next message; none once the Holder closed or nothing came in time.
    std::optional<proto::RemoteMessage> next(
        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (inbox_.empty() && !closed_) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return std::nullopt;
            pollfd p{fd_.get(), POLLIN, 0};
            const int ms =
                static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
            if (::poll(&p, 1, ms) <= 0) continue;
            std::vector<std::uint8_t> buffer(65536);
            const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n <= 0) {
                closed_ = true;
                break;
            }
            auto messages = codec_.feed(
                std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
            if (!messages) {
                closed_ = true;
                break;
            }
            for (auto& m : *messages) inbox_.push_back(std::move(m));
        }
        if (inbox_.empty()) return std::nullopt;
        auto m = std::move(inbox_.front());
        inbox_.pop_front();
        return m;
    }

    // Messages up to and including the first one `stop` accepts.
    template <class Stop>
    std::vector<proto::RemoteMessage> until(
        Stop stop, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
        std::vector<proto::RemoteMessage> got;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            auto m = next(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
            if (!m) break;
            got.push_back(std::move(*m));
            if (stop(got.back())) break;
        }
        return got;
    }
    std::vector<proto::RemoteMessage> until_named(const std::string& name) {
        return until([&](const proto::RemoteMessage& m) { return name_of(m) == name; });
    }
    bool closed() {
        while (next(std::chrono::seconds(20))) {
        }
        return closed_;
    }

  private:
    platform::UniqueFd fd_;
    proto::RemoteCodec codec_;
    std::deque<proto::RemoteMessage> inbox_;
    bool closed_ = false;
};

// The visible text of a grid kept from snapshots and deltas.
class GridText {
  public:
    void apply(const proto::RemoteMessage& m) {
        const proto::GridUpdate* u = nullptr;
        if (const auto* s = std::get_if<proto::GridSnapshot>(&m)) u = &s->update;
        if (const auto* d = std::get_if<proto::GridDelta>(&m)) u = &d->update;
        if (!u) return;
        if (cols_ != u->cols || rows_ != u->rows) {
            cols_ = u->cols;
            rows_ = u->rows;
            cells_.assign(std::size_t{cols_} * rows_, proto::GridCell{});
        }
        u->apply(cells_);
    }
    std::vector<std::string> rows() const {
        std::vector<std::string> out;
        for (std::size_t r = 0; r < rows_; ++r) {
            std::string line;
            for (std::size_t c = 0; c < cols_; ++c) {
                const auto ch = cells_[r * cols_ + c].ch;
                line += ch < 0x80 && ch != 0 ? static_cast<char>(ch) : ' ';
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            out.push_back(line);
        }
        return out;
    }
    // Every row's resume digest under `key`.
    std::vector<std::uint64_t> digests(const proto::GridDigestKey& key) const {
        std::vector<std::uint64_t> out;
        for (std::size_t r = 0; r < rows_; ++r) {
            out.push_back(proto::grid_resume_row_digest(
                key, cols_, std::span<const proto::GridCell>(cells_.data() + r * cols_, cols_),
                proto::RowMetadata{}));
        }
        return out;
    }
    bool shows(std::string_view text) const {
        for (const auto& row : rows())
            if (row.find(text) != std::string::npos) return true;
        return false;
    }

  private:
    std::uint16_t cols_ = 0, rows_ = 0;
    std::vector<proto::GridCell> cells_;
};

}  // namespace pemu::remote::testing
