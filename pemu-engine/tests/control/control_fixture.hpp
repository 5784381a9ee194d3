#pragma once
// A real control server in this process: a registry, a bound socket in a
// temporary root and the accept loop on its own thread; and a client that
// speaks lines to it over a real connection.

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "pemu/engine/control/accept_loop.hpp"
#include "pemu/engine/control/handler_context.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::engine::control::test {

using namespace std::chrono_literals;

class Client {
public:
    explicit Client(const std::string& path) {
        auto fd = platform::stream_socket::connect(path);
        EXPECT_TRUE(fd.has_value());
        if (fd) fd_ = std::move(*fd);
    }

    void send(std::string_view bytes) {
        auto sent = platform::stream_socket::send_all(fd_.get(), bytes);
        EXPECT_TRUE(sent.has_value()) << (sent ? "" : sent.error().message);
    }
    void send_line(std::string_view line) { send(std::string(line) + "\n"); }

    // The next line without its newline; none when the time ran out or the
    // connection ended first.
    std::optional<std::string> read_line(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto at = pending_.find('\n'); at != std::string::npos) {
                std::string line = pending_.substr(0, at);
                pending_.erase(0, at + 1);
                return line;
            }
            char buffer[65536];
            auto n = platform::stream_socket::receive_before(fd_.get(), buffer, deadline);
            if (!n || !*n || **n == 0) return std::nullopt;
            pending_.append(buffer, **n);
        }
    }

    json::Value read_json(std::chrono::milliseconds limit = 10s) {
        auto line = read_line(limit);
        EXPECT_TRUE(line.has_value()) << "no line";
        if (!line) return json::Value();
        auto value = json::parse(*line);
        EXPECT_TRUE(value.has_value()) << *line;
        return value ? *value : json::Value();
    }

    // Sends a request and reads the next line.
    json::Value call(std::string_view line, std::chrono::milliseconds limit = 10s) {
        send_line(line);
        return read_json(limit);
    }

    // True when the daemon closed the connection without sending anything.
    bool closed_silently(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (true) {
            auto n = platform::stream_socket::receive_before(fd_.get(), buffer, deadline);
            if (!n) return pending_.empty();  // reset: closed
            if (!*n) return false;            // still open at the deadline
            if (**n == 0) return pending_.empty();
            pending_.append(buffer, **n);
        }
    }

    // Everything the daemon sends until it closes.
    std::string read_to_end(std::chrono::milliseconds limit = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        char buffer[4096];
        while (true) {
            auto n = platform::stream_socket::receive_before(fd_.get(), buffer, deadline);
            if (!n || !*n || **n == 0) break;
            pending_.append(buffer, **n);
        }
        return std::exchange(pending_, {});
    }

    void close() { fd_.reset(); }
    int fd() const { return fd_.get(); }

private:
    platform::UniqueFd fd_;
    std::string pending_;
};

// Members of an answer line.
inline const json::Value* member(const json::Value& v, std::string_view key) {
    const json::Object* o = v.if_object();
    return o ? o->find(key) : nullptr;
}
inline std::string error_code(const json::Value& answer) {
    const json::Value* err = member(answer, "err");
    const json::Value* code = err ? member(*err, "code") : nullptr;
    return code && code->is_string() ? code->as_string() : std::string();
}
inline std::string error_message(const json::Value& answer) {
    const json::Value* err = member(answer, "err");
    const json::Value* message = err ? member(*err, "message") : nullptr;
    return message && message->is_string() ? message->as_string() : std::string();
}
inline std::uint64_t answer_id(const json::Value& answer) {
    const json::Value* id = member(answer, "id");
    return id && id->is_number() ? id->as_number().u64() : ~0ULL;
}

// Handlers held inside the dispatcher until the test opens the gate: the
// requests of the methods in `held` wait in their handler; every other
// method is answered "admitted" at once, or, without `answer_others`, by its
// real handler. Counts the requests that reached the stand-in.
class HeldHandlers {
public:
    ControlServer::HandlerOverride override_for(std::set<std::string> held, bool answer_others = true) {
        return [this, held = std::move(held), answer_others](
                   std::string_view method, const std::optional<json::Value>&) -> std::optional<MethodResult> {
            const bool holds = held.contains(std::string(method));
            if (!holds && !answer_others) return std::nullopt;
            std::unique_lock lock(mutex_);
            ++entered_;
            changed_.notify_all();
            if (holds) changed_.wait(lock, [&] { return open_; });
            return MethodResult(json::Value("admitted"));
        };
    }
    bool wait_entered(int n) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_ >= n; });
    }
    void open() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int entered_ = 0;
    bool open_ = false;
};

// Holds the registry's lock on a thread of its own until released, as
// another connection or the persist flusher would.
class RegistryHolder {
public:
    explicit RegistryHolder(SharedRegistry registry) {
        thread_ = std::thread([this, registry] {
            auto guard = registry->lock();
            std::unique_lock lock(mutex_);
            held_ = true;
            changed_.notify_all();
            changed_.wait(lock, [&] { return released_; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return held_; });
    }
    ~RegistryHolder() { release(); }
    RegistryHolder(const RegistryHolder&) = delete;
    RegistryHolder& operator=(const RegistryHolder&) = delete;

    // Returns once the lock is free again.
    void release() {
        {
            std::lock_guard lock(mutex_);
            released_ = true;
            changed_.notify_all();
        }
        if (thread_.joinable()) thread_.join();
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool held_ = false;
    bool released_ = false;
    std::thread thread_;
};

// Poisons the registry's lock the way a failing thread would.
inline void poison(const SharedRegistry& registry) {
    std::thread([&] {
        try {
            auto guard = registry->lock();
            throw std::runtime_error("a thread failed while holding the registry");
        } catch (const std::runtime_error&) {
        }
    }).join();
}

// A session.kill request line.
inline std::string kill_request(int id, std::string_view session) {
    return R"({"id":)" + std::to_string(id) + R"(,"method":"session.kill","params":{"sessionID":")" +
           std::string(session) + R"("}})";
}

class ServerFixture : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void TearDown() override { stop(); }

    // Builds the server; `prepare` may set seams before it is shared.
    void start(const std::function<void(ControlServer&)>& prepare = {}) {
        registry = make_registry();
        auto built = ControlServer::create(registry, root.path() / "run" / "daemon.sock").value();
        built->with_logs_dir(root.path() / "state" / "logs");
        if (prepare) prepare(*built);
        server = SharedServer(std::move(built));
        auto bound = server->bind();
        ASSERT_TRUE(bound.has_value()) << bound.error().message;
        listener = std::move(*bound);
        acceptor = std::thread([this] { run_accept_loop(server, listener); });
    }

    void stop() {
        if (!acceptor.joinable()) return;
        ::shutdown(listener.get(), SHUT_RDWR);
        acceptor.join();
        listener.reset();
    }

    std::string socket() const { return server->socket_path().string(); }

    pemu::test::TempDir root{"pemu-control"};
    SharedRegistry registry;
    SharedServer server;
    platform::UniqueFd listener;
    std::thread acceptor;
};

}  // namespace pemu::engine::control::test
