#pragma once
// A peer on a real Unix socket that plays one script per connection: what
// a healthy daemon never sends, sent on purpose.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/mcp/control.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {

class ScriptedPeer {
  public:
    using Script = std::function<void(platform::UniqueFd&)>;
    explicit ScriptedPeer(Script script, int connections = 1) : script_(std::move(script)) {
        auto listener = platform::stream_socket::listen(path());
        EXPECT_TRUE(listener.has_value());
        listener_ = std::move(*listener);
        thread_ = std::thread([this, connections] {
            for (int i = 0; i < connections; ++i) {
                auto conn = platform::stream_socket::accept(listener_.get());
                if (conn) script_(*conn);
            }
        });
    }
    ~ScriptedPeer() { thread_.join(); }
    std::string path() const { return (dir_.path() / "control.sock").string(); }

  private:
    pemu::test::TempDir dir_{"pemu-mcp-control"};
    platform::UniqueFd listener_;
    Script script_;
    std::thread thread_;
};

// One request line as the peer reads it; empty at the end of the stream.
inline std::string read_request(platform::UniqueFd& conn) {
    using namespace std::chrono_literals;
    auto line = platform::unix_socket::read_line_until(conn.get(), platform::Clock::now() + 10s,
                                                       control_frame_limit + 1);
    (void)platform::poll::set_nonblocking(conn, false);
    return line ? *line : std::string();
}

inline std::uint64_t request_id(const std::string& line) {
    auto v = json::parse(line);
    return v ? v->as_object().at("id").as_number().u64() : 0;
}

inline void send(platform::UniqueFd& conn, std::string_view bytes) {
    (void)platform::stream_socket::send_all(conn.get(), bytes);
}

// Waits until the client closes its end.
inline void drain(platform::UniqueFd& conn) {
    char buf[4096];
    while (true) {
        auto n = platform::stream_socket::receive(conn.get(), buf);
        if (!n || *n == 0) return;
    }
}

}  // namespace pemu::mcp
