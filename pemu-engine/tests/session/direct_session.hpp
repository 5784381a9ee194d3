/*
 * Runs a program on a pseudo-terminal for tests and gives them its keyboard, its screen and its
 * log. The constructor makes the log and the shared record, spawns the program, then starts the
 * pump that carries its output into that record. Tests type, wait for the exit and read back what
 * arrived, taking the matching lock each time because the pump works at the same moment. A failed
 * setup aborts the test program.
 */
#pragma once

// A direct session for the pump tests: a real program on a real
// pseudo-terminal, its shared record, and the pump on its own thread. The
// session is released (stop, SIGKILL of the group unless it exited, pump
// joined) whatever the test's outcome.

#include <signal.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "pemu/engine/detect/engine.hpp"
#include "pemu/engine/session/pump.hpp"
#include "pemu/engine/session/release.hpp"
#include "pemu/engine/session/shared.hpp"
#include "pemu/pty/pty.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::testing {

// Formats n as twelve hex digits with leading zeros, so 1 becomes s_000000000001.
inline std::string session_id_for(int n) {
    char text[32];
    std::snprintf(text, sizeof text, "s_%012x", n);
    return text;
}

class DirectSession {
  public:
    explicit DirectSession(std::vector<std::string> argv, std::string agent = "shell",
                           std::uint16_t cols = 80, std::uint16_t rows = 24,
                           std::string cwd = "/") {
        // Counts through the whole test process, so sessions that exist together have different
        // ids.
        static int next = 1;
        SessionSpec spec;
        spec.session_id = session_id_for(next++);
        spec.agent_id = agent;
        spec.cols = cols;
        spec.rows = rows;
        spec.log_folder = folder.path().string();
        auto log = OutputLog::writer(spec.log_folder, spec.session_id);
        if (!log) std::abort();
        shared = new_shared(spec, std::move(*log), manifests, true);

        pty::PtySpec pty_spec(std::move(argv), std::move(cwd));
        pty_spec.cols = cols;
        pty_spec.rows = rows;
        // A fixed prompt and the C locale keep the program's output the same from one machine to
        // the next, so tests can match text exactly.
        pty_spec.env = {{"PATH", "/usr/local/bin:/usr/bin:/bin"},
                        {"TERM", "xterm-256color"},
                        {"HOME", folder.path().string()},
                        {"PS1", "$ "},
                        {"LC_ALL", "C"}};
        auto spawned = pty::Pty::spawn(pty_spec);
        if (!spawned) std::abort();
        // The pid and the copy of the master descriptor must be taken before spawned is moved into
        // the shared mutex below.
        shared->child_pid.store(spawned->child_pid());
        platform::UniqueFd master = copy_of(spawned->master_fd());
        terminal = std::make_shared<NamedMutex<pty::Pty>>("pty", std::move(*spawned));
        parts.direct = terminal;
        // The thread shares ownership of the record and the terminal but holds a plain pointer to
        // manifests, so this object must stay where it is until the pump is joined. mutable lets
        // the body move the descriptor out.
        parts.pump = PumpThread([shared = shared, terminal = terminal, fd = std::move(master),
                                manifests = &manifests, agent]() mutable {
            (void)run_guarded([&] { pump(shared, *manifests, terminal, std::move(fd), agent); });
        });
    }

    // Runs before the members are destroyed, so the pump is joined while manifests and the log
    // folder still exist.
    ~DirectSession() { release(); }

    void release() { release_session(*shared, parts); }

    // Returns false when the limit passes with the program still running.
    bool wait_exited(std::chrono::milliseconds limit = std::chrono::seconds(15)) {
        return test::eventually([&] { return shared->exited.load(); }, limit);
    }

    // Holds the terminal's lock for the whole write. Errors are dropped, so a failed write shows
    // up in the test as output that does not come.
    void type(std::string_view bytes) {
        auto held = terminal->lock();
        auto writer = held->writer();
        if (writer) (void)writer->write_all(bytes);
    }

    // Ends every row with a newline, so text that wraps on the screen is split in the result.
    std::string screen_text() {
        auto screen = shared->screen.lock();
        std::string all;
        for (const auto& line : screen->lines()) all += line + "\n";
        return all;
    }

    // Reads in pieces of up to 1 MiB. The next position comes from the offset the log returned,
    // not from the one asked for: a piece at offset 100 with 50 bytes leads on to 150. An empty
    // piece ends the loop, which would otherwise repeat the same read.
    std::string log_bytes() {
        auto log = shared->log.lock();
        std::string all;
        std::uint64_t at = 0;
        while (at < log->end()) {
            auto got = log->read(at, 1 << 20);
            if (got.bytes.empty()) break;
            all += got.bytes;
            at = got.offset + got.bytes.size();
        }
        return all;
    }

    // Declared first so that it is destroyed last, after the shared record that writes its log
    // there.
    test::TempDir folder{"pemu-pump"};
    detect::ManifestEngine manifests;
    SharedHandle shared;
    std::shared_ptr<NamedMutex<pty::Pty>> terminal;
    SessionParts parts;

  private:
    // The pump's own read descriptor: a close-on-exec copy of the master.
    static platform::UniqueFd copy_of(int fd) {
        // UniqueFd closes what it holds, and this descriptor still belongs to the Pty. It is
        // wrapped just to reach duplicate(), then released before anything can close it.
        platform::UniqueFd borrowed(fd);
        auto copy = borrowed.duplicate();
        (void)borrowed.release();
        if (!copy) std::abort();
        return std::move(*copy);
    }
};

}  // namespace pemu::engine::testing
