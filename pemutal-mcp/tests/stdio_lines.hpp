#pragma once
// Both ends of an MCP server that speaks one JSON message per line over a
// pair of pipes: lines go in, messages come out and are kept, so a test can
// look for an answer by id whatever order the answers arrive in. Every wait
// has a generous limit; none is an assertion about speed.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::mcp::test {

using namespace std::chrono_literals;

struct PipePair {
    platform::UniqueFd read;
    platform::UniqueFd write;
    static PipePair make() {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        return PipePair{platform::UniqueFd(fds[0]), platform::UniqueFd(fds[1])};
    }
};

class LineExchange {
  public:
    LineExchange() = default;
    LineExchange(platform::UniqueFd to_server, platform::UniqueFd from_server)
        : to_server_(std::move(to_server)), from_server_(std::move(from_server)) {}

    void send_raw(std::string_view bytes) {
        ASSERT_TRUE(to_server_.valid());
        ASSERT_TRUE(platform::write_all_to_pipe(to_server_.get(), bytes).has_value());
    }
    void send_line(std::string_view line) { send_raw(std::string(line) + "\n"); }
    void send(const json::Value& message) { send_line(json::to_text(message)); }
    void close_input() { to_server_.reset(); }
    void close_output() { from_server_.reset(); }

    // The next line (without its line feed); nothing at the end of the
    // output or when the limit passes.
    std::optional<std::string> next_line(std::chrono::milliseconds limit = 60s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            if (auto lf = pending_.find('\n'); lf != std::string::npos) {
                std::string line = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                lines_.push_back(line);
                return line;
            }
            if (ended_) return std::nullopt;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{from_server_.get(), POLLIN, 0};
            const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
            if (ready <= 0) continue;
            char buffer[65536];
            auto n = platform::read_some(from_server_.get(), buffer, sizeof buffer);
            if (!n || *n == 0) {
                ended_ = true;
                continue;
            }
            pending_.append(buffer, *n);
        }
    }

    // The first message, read so far or still to come, that satisfies
    // `match`; nothing when the output ends or the limit passes first.
    std::optional<json::Value> find(const std::function<bool(const json::Value&)>& match,
                                    std::chrono::milliseconds limit = 60s) {
        for (const std::string& line : lines_) {
            if (auto v = json::parse(line); v && match(*v)) return *v;
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (true) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            auto line = next_line(left);
            if (!line) return std::nullopt;
            if (auto v = json::parse(*line); v && match(*v)) return *v;
        }
    }
    // The answer to the request with this id (its compact JSON text).
    std::optional<json::Value> answer(std::string_view id_text,
                                      std::chrono::milliseconds limit = 60s) {
        return find([&](const json::Value& v) { return answers(v, id_text); }, limit);
    }
    static bool answers(const json::Value& message, std::string_view id_text) {
        const json::Value* id = message.find("id");
        return id && message.find("method") == nullptr && json::to_text(*id) == id_text;
    }

    // Every line until the output ends.
    const std::vector<std::string>& drain(std::chrono::milliseconds limit = 120s) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!ended_ && std::chrono::steady_clock::now() < deadline) {
            (void)next_line(std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now()));
        }
        EXPECT_TRUE(ended_) << "the output did not end";
        return lines_;
    }
    bool ended() const { return ended_; }
    const std::vector<std::string>& lines() const { return lines_; }
    // How many lines read so far answer the id.
    std::size_t count_answers(std::string_view id_text) const {
        std::size_t n = 0;
        for (const std::string& line : lines_) {
            if (auto v = json::parse(line); v && answers(*v, id_text)) ++n;
        }
        return n;
    }

  private:
    platform::UniqueFd to_server_;
    platform::UniqueFd from_server_;
    std::string pending_;
    std::vector<std::string> lines_;
    bool ended_ = false;
};

// The messages of a conversation, as a client writes them.
inline json::Value request(json::Value id, std::string_view method,
                           json::Value params = json::Object{}) {
    return json::Object{{"jsonrpc", "2.0"},
                        {"id", std::move(id)},
                        {"method", method},
                        {"params", std::move(params)}};
}
inline json::Value notification(std::string_view method, json::Value params = json::Object{}) {
    return json::Object{{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
}
inline json::Value initialize_request(json::Value id = 0) {
    return request(std::move(id), "initialize",
                   json::Object{{"protocolVersion", "2025-06-18"},
                                {"capabilities", json::Object{}},
                                {"clientInfo", json::Object{{"name", "test"}, {"version", "1"}}}});
}
inline json::Value tool_call(json::Value id, std::string_view name,
                             json::Value arguments = json::Object{}, json::Value meta = nullptr) {
    json::Object params{{"name", name}, {"arguments", std::move(arguments)}};
    if (!meta.is_null()) params["_meta"] = std::move(meta);
    return request(std::move(id), "tools/call", std::move(params));
}
inline json::Value cancel_notice(json::Value request_id) {
    return notification("notifications/cancelled",
                        json::Object{{"requestId", std::move(request_id)}});
}

// The text of a tool result's first content item, and its error flag.
inline std::string result_text(const json::Value& answer) {
    const json::Value* result = answer.find("result");
    if (!result) return {};
    const json::Value* content = result->find("content");
    if (!content || !content->is_array() || content->as_array().empty()) return {};
    const json::Value* text = content->as_array().front().find("text");
    return text && text->is_string() ? text->as_string() : std::string();
}
inline bool result_is_error(const json::Value& answer) {
    const json::Value* result = answer.find("result");
    const json::Value* flag = result ? result->find("isError") : nullptr;
    return flag && flag->is_bool() && flag->as_bool();
}

}  // namespace pemu::mcp::test
