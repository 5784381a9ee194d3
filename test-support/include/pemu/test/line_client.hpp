#pragma once

// One JSON-lines connection to a daemon's socket, for tests that play a
// peer (an app, a viewer) by hand: send a line, read the next one.

#include <chrono>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::test {

class LineClient {
  public:
    explicit LineClient(const std::string& socket) {
        auto fd = platform::stream_socket::connect(socket);
        EXPECT_TRUE(fd.has_value()) << socket;
        if (fd) fd_ = std::move(*fd);
    }

    void send_line(std::string_view line) {
        (void)platform::stream_socket::send_all(fd_.get(), std::string(line) + "\n");
    }

    // The next line without its line feed; empty when none comes in time
    // or the daemon closed the connection.
    std::string read_line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pending_.find('\n') == std::string::npos) {
            char buffer[4096];
            auto n = platform::stream_socket::receive_before(fd_.get(), buffer, deadline);
            if (!n || !*n || **n == 0) return {};
            pending_.append(buffer, **n);
        }
        const std::size_t at = pending_.find('\n');
        std::string line = pending_.substr(0, at);
        pending_.erase(0, at + 1);
        return line;
    }

  private:
    platform::UniqueFd fd_;
    std::string pending_;
};

}  // namespace pemu::test
