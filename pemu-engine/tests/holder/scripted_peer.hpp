#pragma once

// A scripted holder for the client tests: a thread that serves a Unix socket
// in a temporary holders folder and runs the test's script on every
// connection it accepts, each on a thread of its own. It can do what a real
// holder never does (close early, answer garbage, split a header with a
// pause), which is what the client must survive.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::test {

// One accepted connection, seen from the holder's side.
class PeerConnection {
  public:
    explicit PeerConnection(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    // One line without its newline; empty at the end of the stream.
    std::string read_line() {
        std::string line;
        char c = 0;
        while (true) {
            auto n = platform::stream_socket::receive(fd_.get(), std::span<char>(&c, 1));
            if (!n || *n == 0 || c == '\n') return line;
            line.push_back(c);
        }
    }
    // Exactly `count` bytes, or fewer at the end of the stream.
    std::string read_exact(std::size_t count) {
        std::string out(count, '\0');
        std::size_t got = 0;
        while (got < count) {
            auto n = platform::stream_socket::receive(fd_.get(),
                                                      std::span<char>(out.data() + got, count - got));
            if (!n || *n == 0) break;
            got += *n;
        }
        out.resize(got);
        return out;
    }
    bool send(std::string_view bytes) {
        return platform::stream_socket::send_all(fd_.get(), bytes).has_value();
    }
    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

  private:
    platform::UniqueFd fd_;
};

// A temporary application-support folder with a holders folder in it.
class HoldersFolder {
  public:
    HoldersFolder() {
        ::setenv("PEMUTAL_APP_SUPPORT", dir_.path().c_str(), 1);
        std::filesystem::create_directory(dir_ / "holders");
    }
    std::string path() const { return dir_ / "holders"; }
    std::string socket(std::string_view session) const {
        return path() + "/" + std::string(session) + ".sock";
    }

  private:
    TempDir dir_;
};

class ScriptedPeer {
  public:
    using Script = std::function<void(std::size_t index, PeerConnection&)>;

    ScriptedPeer(const std::string& path, Script script) : script_(std::move(script)) {
        auto listener = platform::stream_socket::listen(path);
        EXPECT_TRUE(listener) << (listener ? "" : listener.error().message);
        if (listener) listener_ = std::move(*listener);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedPeer() {
        stopping_ = true;
        // Wakes accept(): a listening socket that is shut down fails it.
        (void)platform::stream_socket::shutdown_both(listener_.get());
        thread_.join();
        // Joined without the lock: a worker is never waited for while
        // holding what another thread may take.
        std::vector<std::thread> workers;
        {
            std::lock_guard lock(mutex_);
            workers.swap(workers_);
        }
        for (auto& t : workers) t.join();
    }
    std::size_t connections() const { return count_.load(); }

  private:
    void serve() {
        while (!stopping_) {
            auto fd = platform::stream_socket::accept(listener_.get());
            if (!fd || stopping_) return;
            const std::size_t index = count_++;
            std::lock_guard lock(mutex_);
            workers_.emplace_back([this, index, raw = fd->release()] {
                PeerConnection connection{platform::UniqueFd(raw)};
                script_(index, connection);
            });
        }
    }

    platform::UniqueFd listener_;
    Script script_;
    std::atomic<bool> stopping_{false};
    std::atomic<std::size_t> count_{0};
    std::mutex mutex_;
    std::vector<std::thread> workers_;  // one per connection
    std::thread thread_;
};

// A holder that answers every request line with the same reply and keeps
// the request lines it saw.
struct OneReply {
    explicit OneReply(std::string r) : reply(std::move(r)) {}

    std::string reply;
    std::mutex mutex;
    std::vector<std::string> requests;

    void set_reply(std::string r) {
        std::lock_guard lock(mutex);
        reply = std::move(r);
    }

    ScriptedPeer::Script script() {
        return [this](std::size_t, PeerConnection& c) {
            std::string line = c.read_line();
            std::string answer;
            {
                std::lock_guard lock(mutex);
                requests.push_back(line);
                answer = reply;
            }
            c.send(answer);
        };
    }
    std::string last() {
        std::lock_guard lock(mutex);
        return requests.empty() ? "" : requests.back();
    }
};

}  // namespace pemu::test
