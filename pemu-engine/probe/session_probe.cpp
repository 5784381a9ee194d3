// session-probe: one session from a shell.
//
//   session-probe [--held FOLDER] [--defer] [--cols C --rows R] -- PROGRAM ARGS...
//
// Starts PROGRAM as a session (on the probe's own pseudo-terminal, or with
// --held inside the holder manager of the holders folder FOLDER; --defer
// waits for the first size, which `resize` gives) and takes commands, one a
// line, on standard input:
//
//   type TEXT      typed input; TEXT takes C escapes (\r \n \t \e \xHH \\ ...)
//   paste TEXT     pasted text, with the same escapes
//   resize C R     a new window size
//   signal NAME    KILL, TERM, INT, HUP, WINCH, ... to the process tree
//   wait TEXT      until the screen shows TEXT (at most 10 s): "ok" or "timeout"
//   lines          the screen's lines, then "."
//   status         "running", or "exited" with "code N" or "signal N"
//   attach [--styles] [--history] [--enhanced] [--no-read] [--preview]
//                  a client on one end of a socket pair, registered with an
//                  attach hub: prints "attached N" (its sink id), then, from
//                  its reader thread, "frame N TYPE LENGTH" for each frame it
//                  receives (with the payload in hexadecimal for modes
//                  frames); grid frames are applied to the client's mirror.
//                  With --no-read nobody reads its socket.
//   mirror [N]     the lines of client N's mirror (the last client's by
//                  default) once it shows the session's screen (at most
//                  10 s), then "."
//   exit           ends the probe (a held program is left to its holder)
//
// A failing command prints "error: " and the message; a misused command line
// exits with status 2, a failed launch with status 1.

#include <unistd.h>

#include <atomic>
#include <charconv>
#include <memory>
#include <mutex>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/live_sessions.hpp"
#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/platform/signals.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/term/headless/grid_mirror.hpp"

extern char** environ;

namespace {

using namespace pemu::engine;

int usage() {
    std::cerr << "usage: session-probe [--held FOLDER] [--defer] [--cols C --rows R] -- PROGRAM "
                 "ARGS...\n";
    return 2;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'a': out.push_back('\a'); break;
            case 'e': out.push_back('\x1b'); break;
            case '0': out.push_back('\0'); break;
            case 'x': {
                int value = 0;
                int digits = 0;
                while (digits < 2 && i + 1 < text.size() && hex_digit(text[i + 1]) >= 0) {
                    value = value * 16 + hex_digit(text[++i]);
                    ++digits;
                }
                if (digits == 0) {
                    out += "\\x";
                } else {
                    out.push_back(static_cast<char>(value));
                }
                break;
            }
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::optional<int> signal_named(std::string_view name) {
    if (!name.starts_with("SIG")) {
        for (const auto& row : pemu::platform::signals::table()) {
            if (row.local != 0 && row.name.substr(3) == name) return row.local;
        }
    } else {
        for (const auto& row : pemu::platform::signals::table()) {
            if (row.local != 0 && row.name == name) return row.local;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> number(std::string_view text) {
    std::uint16_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::vector<std::string_view> split_words(std::string_view text) {
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const auto space = text.find(' ');
        if (space != 0) words.push_back(text.substr(0, space));
        if (space == std::string_view::npos) break;
        text.remove_prefix(space + 1);
    }
    return words;
}

std::string screen_text(const Session& session) {
    std::string all;
    auto screen = session.shared()->screen.lock();
    for (const auto& line : screen->lines()) all += line + "\n";
    return all;
}

// Lines from the clients' reader threads and from the command loop.
std::mutex out_mutex;

void say(const std::string& line) {
    std::lock_guard lock(out_mutex);
    std::cout << line << std::endl;
}

void print_error(const pemu::platform::Error& error) { say("error: " + error.message); }

// One attached client: its sink, the peer end of its socket and the mirror
// its reader thread builds.
class ProbeClient {
  public:
    ProbeClient(std::uint64_t id, pemu::platform::UniqueFd peer) : id_(id), peer_(std::move(peer)) {}
    ~ProbeClient() {
        stop_ = true;
        if (reader_.joinable()) reader_.join();
    }
    void start() {
        reader_ = std::thread([this] { read_loop(); });
    }
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return mirror_.lines();
    }
    // Whether the mirror shows the snapshot's cells and cursor.
    bool matches(const pemu::proto::GridUpdate& snapshot) {
        std::lock_guard lock(mutex_);
        auto mine = mirror_.full_update();
        if (!mine || mine->cols != snapshot.cols || mine->rows != snapshot.rows ||
            mine->cursor_col != snapshot.cursor_col || mine->cursor_row != snapshot.cursor_row) {
            return false;
        }
        for (std::size_t r = 0; r < snapshot.changed_rows.size(); ++r) {
            if (mine->changed_rows[r].cells != snapshot.changed_rows[r].cells) return false;
        }
        return true;
    }
    std::uint64_t id() const { return id_; }

  private:
    void read_loop() {
        namespace ss = pemu::platform::stream_socket;
        pemu::proto::FrameCodec codec;
        std::vector<char> buffer(1 << 16);
        std::uint64_t sequence = 0;
        while (!stop_) {
            auto n = ss::receive_before(peer_.get(), buffer,
                                        std::chrono::steady_clock::now() + std::chrono::milliseconds(20));
            if (!n) break;
            if (!*n) continue;
            if (**n == 0) {
                say("closed " + std::to_string(id_));
                break;
            }
            auto frames = codec.feed(std::span<const std::uint8_t>(
                reinterpret_cast<const std::uint8_t*>(buffer.data()), **n));
            if (!frames) {
                say("error: " + frames.error().display());
                break;
            }
            for (const pemu::proto::Frame& f : *frames) {
                std::string line = "frame " + std::to_string(id_) + " " +
                                   std::to_string(f.frame_type) + " " +
                                   std::to_string(f.payload.size());
                if (f.frame_type == pemu::proto::frame_type::modes) {
                    static constexpr char hex[] = "0123456789abcdef";
                    line += ' ';
                    for (std::uint8_t b : f.payload) {
                        line += hex[b >> 4];
                        line += hex[b & 15];
                    }
                }
                say(line);
                if (f.frame_type != pemu::proto::frame_type::grid) continue;
                auto update = pemu::proto::GridUpdate::decode(f.payload);
                if (!update) {
                    say("error: " + update.error().display());
                    continue;
                }
                std::lock_guard lock(mutex_);
                ++sequence;
                auto applied = update->full ? mirror_.apply_snapshot(sequence, *update, {})
                                            : mirror_.apply_delta(sequence, *update, {});
                if (!applied) say("error: " + applied.error().display());
            }
        }
    }

    std::uint64_t id_;
    pemu::platform::UniqueFd peer_;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    pemu::term::GridMirror mirror_;
};

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> held;
    bool defer = false;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::vector<std::string> program;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--held" && i + 1 < argc) {
            held = argv[++i];
        } else if (arg == "--defer") {
            defer = true;
        } else if ((arg == "--cols" || arg == "--rows") && i + 1 < argc) {
            const auto n = number(argv[++i]);
            if (!n) return usage();
            (arg == "--cols" ? cols : rows) = *n;
        } else {
            return usage();
        }
    }
    for (; i < argc; ++i) program.emplace_back(argv[i]);
    if (program.empty() || (defer && !held)) return usage();

    char scratch[] = "/tmp/pemu-session-probe-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
        std::perror("session-probe: mkdtemp");
        return 1;
    }
    SessionSpec spec;
    spec.session_id = "s_probe" + std::to_string(::getpid());
    spec.argv = program;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        spec.env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    if (std::getenv("TERM") == nullptr) spec.env.emplace_back("TERM", "xterm-256color");
    char cwd[4096];
    spec.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    spec.cols = cols;
    spec.rows = rows;
    spec.agent_id = "shell";
    spec.log_folder = std::string(scratch) + "/logs";
    if (held) {
        spec.holder = HolderConfig{*held, HolderLauncher::default_executable_path()};
        spec.deferred = defer;
    }
    auto manifests = std::make_shared<const pemu::engine::detect::ManifestEngine>();
    auto session = Session::spawn(spec, manifests);
    if (!session) {
        std::cerr << "session-probe: " << session.error().message << "\n";
        return 1;
    }

    // The probe's one live session, reached by the hub under this lock as
    // the daemon's sessions are under the registry's.
    std::mutex registry;
    bool session_gone = false;  // under `registry`
    const std::string session_id = spec.session_id;
    auto hub = AttachHub::create();
    auto live = std::make_shared<LiveAttachSessions>(
        [&](const std::string& id, const std::function<void(const Session*)>& with) {
            std::lock_guard lock(registry);
            with(id == session_id && !session_gone ? &*session : nullptr);
        });
    std::vector<std::unique_ptr<ProbeClient>> clients;

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string_view command = std::string_view(line).substr(0, space);
        const std::string_view rest =
            space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
        if (command == "type" || command == "paste") {
            const std::string text = unescape(rest);
            auto sent = command == "type" ? session->write_input(text) : session->paste_text(text);
            if (!sent) print_error(sent.error());
        } else if (command == "resize") {
            const auto split = rest.find(' ');
            const auto c = number(rest.substr(0, split));
            const auto r = split == std::string_view::npos ? std::nullopt
                                                            : number(rest.substr(split + 1));
            if (!c || !r) {
                say("error: resize takes columns and rows");
                continue;
            }
            auto resized = session->resize_pty(*c, *r);
            if (!resized) {
                print_error(resized.error());
            } else if (*resized) {
                session->write_reports(std::move(**resized).apply());
            }
        } else if (command == "signal") {
            const auto sig = signal_named(rest);
            if (!sig) {
                say("error: unknown signal " + std::string(rest));
                continue;
            }
            auto sent = session->signal_tree(*sig);
            if (!sent) print_error(sent.error());
        } else if (command == "wait") {
            const std::string text = unescape(rest);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool seen = false;
            while (!(seen = screen_text(*session).find(text) != std::string::npos) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            say(seen ? "ok" : "timeout");
        } else if (command == "lines") {
            say(screen_text(*session) + ".");
        } else if (command == "status") {
            auto& shared = *session->shared();
            if (!shared.exited.load()) {
                say("running");
                continue;
            }
            const std::optional<ChildExit> exit = *shared.exit.lock();
            std::string text = "exited";
            if (exit && exit->code) text += " code " + std::to_string(*exit->code);
            if (exit && exit->signal) text += " signal " + std::to_string(*exit->signal);
            say(text);
        } else if (command == "attach") {
            SinkOptions options;
            bool reading = true;
            bool bad = false;
            for (std::string_view word : split_words(rest)) {
                if (word == "--styles") {
                    options.styles = true;
                } else if (word == "--history") {
                    options.history = true;
                } else if (word == "--enhanced") {
                    options.enhanced_keyboard = true;
                } else if (word == "--preview") {
                    options.preview = true;
                } else if (word == "--no-read") {
                    reading = false;
                } else {
                    bad = true;
                }
            }
            if (bad || (options.history && !options.styles)) {
                say("error: attach takes --styles [--history], --enhanced, --preview, --no-read");
                continue;
            }
            auto sockets = pemu::platform::stream_socket::pair();
            if (!sockets) {
                print_error(sockets.error());
                continue;
            }
            auto queue = std::make_shared<SinkQueue>(SinkOutput(std::move(sockets->first), options));
            std::shared_ptr<GridWake> wake;
            std::uint64_t id = 0;
            {
                std::lock_guard lock(registry);
                AttachmentSeed seed = options.preview ? session->preview_seed()
                                                      : session->attachment_seed();
                auto frames = seed_frames(seed, options);
                if (!frames) {
                    print_error(frames.error());
                    continue;
                }
                {
                    std::lock_guard queue_lock(queue->mutex);
                    for (auto& f : *frames) queue->output.enqueue(f);
                }
                id = hub->next_sink_id();
                wake = seed.wake;
                hub->register_sink(live, session_id, id, PublicationOutput(queue), std::move(seed),
                                   options.preview);
            }
            auto client = std::make_unique<ProbeClient>(id, std::move(sockets->second));
            say("attached " + std::to_string(id));
            if (reading) client->start();
            clients.push_back(std::move(client));
            wake->notify();
        } else if (command == "mirror") {
            ProbeClient* chosen = clients.empty() ? nullptr : clients.back().get();
            if (!rest.empty()) {
                chosen = nullptr;
                const auto n = number(rest);
                for (auto& c : clients) {
                    if (n && c->id() == *n) chosen = c.get();
                }
            }
            if (chosen == nullptr) {
                say("error: no such client");
                continue;
            }
            // What the client shows once it caught up with the screen (at
            // most 10 s; a client that does not read never does).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (!chosen->matches(session->shared()->screen.lock()->full_snapshot()) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::string all;
            for (const auto& l : chosen->lines()) all += l + "\n";
            say(all + ".");
        } else if (command == "exit") {
            break;
        } else if (!command.empty()) {
            say("error: unknown command " + std::string(command));
        }
    }
    for (auto& c : clients) hub->deregister(session_id, c->id());
    clients.clear();
    // The pump ends at the end of its cycle; it must not outlive the session.
    const auto pump_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hub->pumped(session_id) && std::chrono::steady_clock::now() < pump_deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    {
        std::lock_guard lock(registry);
        session_gone = true;
    }
    {
        // Released here: the pump is joined before the folder goes.
        const Session released = std::move(*session);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
