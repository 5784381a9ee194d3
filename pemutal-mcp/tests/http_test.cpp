// The MCP HTTP endpoint over real TCP connections: exact heads, the checks
// in their order, the request limits, per-caller lanes and event streams.
// A stand-in daemon on a real Unix socket holds the tools' control requests
// until a test lets them go, so that the tests can see which request runs
// when.

#include "pemu/mcp/http.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/mcp/protocol.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/tcp_socket.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/test/conditions.hpp"
#include "pemu/test/temp_dir.hpp"

namespace pemu::mcp {
namespace http_test {
namespace {

using namespace std::chrono_literals;
namespace ss = platform::stream_socket;

constexpr auto patience = 120s;

// A daemon that says hello like the real one and holds every other request
// until the gate opens; what arrived, in order, is kept.
class HoldingDaemon {
  public:
    struct Arrival {
        std::string method;
        json::Value params;
        platform::UniqueFd connection;  // a second handle, to see the client go
        bool earlier_still_open = false;
    };
    using Responder = std::function<json::Value(const std::string& method, const json::Value&)>;

    HoldingDaemon() {
        auto listener = ss::listen(path());
        EXPECT_TRUE(listener.has_value());
        listener_ = std::move(*listener);
        std::thread([this] {
            while (true) {
                auto connection = ss::accept(listener_.get());
                if (!connection) return;
                std::thread([this, fd = connection->release()] {
                    serve(platform::UniqueFd(fd));
                }).detach();
            }
        }).detach();
    }
    std::string path() const { return (dir_.path() / "control.sock").string(); }

    void open_gate() {
        std::lock_guard lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    void respond_with(Responder responder) {
        std::lock_guard lock(mutex_);
        responder_ = std::move(responder);
    }
    std::size_t count(const std::string& method) {
        std::lock_guard lock(mutex_);
        std::size_t n = 0;
        for (const Arrival& arrival : arrivals_) n += arrival.method == method ? 1u : 0u;
        return n;
    }
    bool wait_count(const std::string& method, std::size_t n) {
        return pemu::test::eventually([&] { return count(method) >= n; }, patience);
    }
    // The "text" argument of each voice.speak, in arrival order.
    std::vector<std::string> spoken() {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const Arrival& arrival : arrivals_) {
            if (arrival.method != "voice.speak") continue;
            const json::Value* text = arrival.params.find("text");
            texts.push_back(text && text->is_string() ? text->as_string() : "?");
        }
        return texts;
    }
    // Whether a changing request arrived while an earlier one's client
    // still had its connection open.
    bool any_overlap() {
        std::lock_guard lock(mutex_);
        for (const Arrival& arrival : arrivals_) {
            if (arrival.earlier_still_open) return true;
        }
        return false;
    }

  private:
    static bool still_open(int fd) {
        char byte = 0;
        const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n != 0;
    }

    void serve(platform::UniqueFd connection) {
        while (true) {
            auto line = platform::unix_socket::read_line_until(
                connection.get(), platform::Clock::now() + 600s, control_frame_limit + 1);
            (void)platform::poll::set_nonblocking(connection, false);
            if (!line || line->empty()) return;
            auto request = json::parse(*line);
            if (!request || !request->is_object()) return;
            const json::Value id = request->as_object().at("id");
            const std::string method = request->as_object().at("method").as_string();
            const json::Value params = request->as_object().at("params");
            json::Value ok;
            if (method == "hello") {
                ok = json::Object{{"proto", std::uint64_t{1}},
                                  {"engineKind", std::string(proto::engine_kind)}};
            } else {
                Responder responder;
                {
                    std::unique_lock lock(mutex_);
                    Arrival arrival{method, params, {}, false};
                    if (auto copy = connection.duplicate()) arrival.connection = std::move(*copy);
                    for (const Arrival& earlier : arrivals_) {
                        if (earlier.method == "voice.speak" && method == "voice.speak" &&
                            still_open(earlier.connection.get())) {
                            arrival.earlier_still_open = true;
                        }
                    }
                    arrivals_.push_back(std::move(arrival));
                    changed_.wait(lock, [&] { return open_; });
                    responder = responder_;
                }
                ok = responder ? responder(method, params) : json::Value(json::Object{});
            }
            const json::Value reply(json::Object{{"id", id}, {"ok", std::move(ok)}});
            if (!ss::send_all(connection.get(), json::to_text(reply) + "\n")) return;
        }
    }

    pemu::test::TempDir dir_{"pemu-http-peer"};
    platform::UniqueFd listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool open_ = false;
    Responder responder_;
    std::vector<Arrival> arrivals_;
};

class Tokens : public Authenticator {
  public:
    std::optional<std::string> session(std::string_view token) const override {
        if (token.starts_with("tok-")) return std::string("s_") + std::string(token.substr(4));
        return std::nullopt;
    }
};

// A server on a free loopback port with its own stand-in daemon. The accept
// loop never returns, so both live for the rest of the test program.
struct Rig {
    HoldingDaemon* daemon = nullptr;
    std::shared_ptr<HttpServer> server;
    std::uint16_t port = 0;

    Rig() {
        // Kept in a list that is never freed: the daemon's detached threads
        // use it until the program ends.
        static auto* daemons = new std::vector<HoldingDaemon*>();
        daemon = new HoldingDaemon();
        daemons->push_back(daemon);
        HttpConfig config;
        config.socket = daemon->path();
        config.authenticator = std::make_unique<Tokens>();
        server = HttpServer::create(std::move(config));
        auto listener = platform::tcp_socket::listen_loopback(0);
        EXPECT_TRUE(listener.has_value());
        port = *platform::tcp_socket::local_port(listener->get());
        std::thread([server = server, fd = listener->release()] {
            HttpServer::serve(server, platform::UniqueFd(fd));
        }).detach();
    }

    platform::UniqueFd send(std::string_view bytes) const {
        auto connection = platform::tcp_socket::connect_loopback(port);
        EXPECT_TRUE(connection.has_value());
        EXPECT_TRUE(ss::send_all(connection->get(), bytes).has_value());
        return std::move(*connection);
    }
    // The whole answer, up to the server's close.
    std::string exchange(std::string_view bytes, bool end_input = false) const {
        platform::UniqueFd connection = send(bytes);
        if (end_input) ::shutdown(connection.get(), SHUT_WR);
        return read_to_end(connection);
    }

    static std::string read_to_end(const platform::UniqueFd& connection) {
        std::string out;
        char buffer[65536];
        const auto deadline = platform::Clock::now() + patience;
        while (true) {
            auto n = ss::receive_before(connection.get(), buffer, deadline);
            if (!n || !*n || **n == 0) return out;
            out.append(buffer, **n);
        }
    }
    // Reads until `needle` has arrived; everything read so far.
    static std::string read_until(const platform::UniqueFd& connection, std::string_view needle) {
        std::string out;
        char byte = 0;
        const auto deadline = platform::Clock::now() + patience;
        while (out.find(needle) == std::string::npos) {
            auto n = ss::receive_before(connection.get(), {&byte, 1}, deadline);
            if (!n || !*n || **n == 0) return out;
            out.push_back(byte);
        }
        return out;
    }
};

std::string post(std::string_view body,
                 std::string_view headers = "Authorization: Bearer tok-a\r\n",
                 std::string_view target = "/mcp", std::string_view version = "HTTP/1.1") {
    return "POST " + std::string(target) + " " + std::string(version) + "\r\n" +
           std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
           std::string(body);
}

std::string call(std::string_view id, std::string_view tool, std::string_view arguments,
                 std::string_view caller = "a", bool stream = false, std::string_view meta = "") {
    const std::string body = R"({"jsonrpc":"2.0","id":)" + std::string(id) +
                             R"(,"method":"tools/call","params":{"name":")" + std::string(tool) +
                             R"(","arguments":)" + std::string(arguments) + std::string(meta) +
                             "}}";
    std::string headers = "Authorization: Bearer tok-" + std::string(caller) + "\r\n";
    if (stream) headers += "Accept: application/json, text/event-stream\r\n";
    return post(body, headers);
}

std::string speak(std::string_view id, std::string_view text, std::string_view caller = "a",
                  bool stream = false) {
    return call(id, "speak", R"({"text":")" + std::string(text) + R"("})", caller, stream);
}

std::string status_of(const std::string& answer) {
    return answer.size() >= 12 ? answer.substr(9, 3) : answer;
}
std::string body_of(const std::string& answer) {
    const auto end = answer.find("\r\n\r\n");
    return end == std::string::npos ? "" : answer.substr(end + 4);
}
json::Value json_body(const std::string& answer) {
    auto value = json::parse(body_of(answer));
    EXPECT_TRUE(value.has_value()) << answer;
    return value ? *value : json::Value();
}

// The data lines of an event stream's events, in order.
std::vector<json::Value> events_of(const std::string& body) {
    std::vector<json::Value> events;
    std::size_t at = 0;
    while ((at = body.find("data: ", at)) != std::string::npos) {
        const std::size_t end = body.find('\n', at);
        auto value = json::parse(body.substr(at + 6, end - at - 6));
        EXPECT_TRUE(value.has_value());
        if (value) events.push_back(*value);
        at = end;
    }
    return events;
}

std::string tool_text(const json::Value& answer) {
    const json::Value* result = answer.find("result");
    const json::Value* content = result ? result->find("content") : nullptr;
    if (!content || !content->is_array() || content->as_array().empty()) return "";
    const json::Value* text = content->as_array()[0].find("text");
    return text && text->is_string() ? text->as_string() : "";
}

const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
std::string hex(std::size_t n) {
    char text[32];
    std::snprintf(text, sizeof text, "%zx", n);
    return text;
}
const std::string pong = R"({"id":1,"jsonrpc":"2.0","result":{}})";

Rig& shared_rig() {
    static Rig* rig = new Rig();
    return *rig;
}

TEST(HttpEndpoint, RefusalsAndAcknowledgementsHaveTheirExactBytes) {
    const Rig& rig = shared_rig();
    struct Case {
        std::string request;
        std::string answer;
    };
    const std::string tail = "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    const std::vector<Case> cases = {
        {"GET /other HTTP/1.1\r\n\r\n",
         "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\nContent-Length: 9\r\n" + tail +
             "not found"},
        {post(ping, ""),
         "HTTP/1.1 401 Unauthorized\r\nContent-Type: text/plain\r\nWWW-Authenticate: Bearer "
         "realm=\"pemu\"\r\nContent-Length: 0\r\n" +
             tail},
        {"GET /mcp HTTP/1.1\r\nAuthorization: Bearer tok-a\r\n\r\n",
         "HTTP/1.1 405 Method Not Allowed\r\nAllow: POST\r\nContent-Type: text/plain\r\n"
         "Content-Length: 0\r\n" +
             tail},
        {"POST /mcp HTTP/2\r\n\r\n",
         "HTTP/1.1 505 HTTP Version Not Supported\r\nContent-Type: text/plain\r\n"
         "Content-Length: 13\r\n" +
             tail + "HTTP/1.1 only"},
        {post(R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
         "HTTP/1.1 202 Accepted\r\nContent-Type: application/json\r\nContent-Length: 0\r\n" + tail},
        {post(ping), "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(pong.size()) + "\r\n" + tail + pong},
    };
    for (const Case& c : cases) EXPECT_EQ(rig.exchange(c.request), c.answer) << c.request;
}

TEST(HttpEndpoint, ChecksRunInTheirOrderAndLimitsHold) {
    const Rig& rig = shared_rig();
    const std::string token = "Authorization: Bearer tok-a\r\n";
    // With the token and the length, 64 headers.
    std::string headers64;
    for (int i = 0; i < 62; ++i) headers64 += "X-H" + std::to_string(i) + ": v\r\n";
    const std::string huge_line(http_head_limit, 'a');
    struct Case {
        std::string name;
        std::string request;
        std::string status;
        std::string body;  // empty: not compared
        bool end_input = false;
    };
    const std::vector<Case> cases = {
        // Path first, whatever else is wrong.
        {"slash after the path", post(ping, "", "/mcp/"), "404", "not found"},
        {"path in capitals", post(ping, token, "/MCP"), "404", "not found"},
        {"query is ignored", post(ping, token, "/mcp?x=1"), "200", pong},
        // Origin before the token.
        {"foreign origin without token", post(ping, "Origin: http://evil.test\r\n"), "403",
         "forbidden origin"},
        {"origin null", post(ping, token + "Origin: null\r\n"), "403", "forbidden origin"},
        {"origin host in capitals", post(ping, token + "Origin: http://LOCALHOST\r\n"), "403", ""},
        {"origin scheme in capitals", post(ping, token + "Origin: HTTP://localhost\r\n"), "403",
         ""},
        {"origin with user part", post(ping, token + "Origin: http://u@localhost:1\r\n"), "403",
         ""},
        {"origin localhost with port", post(ping, token + "Origin: http://localhost:5173\r\n"),
         "200", pong},
        {"origin 127.0.0.1 over https", post(ping, token + "Origin: https://127.0.0.1\r\n"), "200",
         pong},
        {"origin ::1 with port and path", post(ping, token + "Origin: http://[::1]:8/x\r\n"), "200",
         pong},
        {"only the first origin counts",
         post(ping, token + "Origin: http://localhost\r\nOrigin: http://evil.test\r\n"), "200",
         pong},
        // The token.
        {"scheme in lower case", post(ping, "Authorization: bearer tok-a\r\n"), "200", pong},
        {"scheme without token", post(ping, "Authorization: Bearer\r\n"), "401", ""},
        {"other scheme", post(ping, "Authorization: Basic tok-a\r\n"), "401", ""},
        {"unknown token", post(ping, "Authorization: Bearer nope\r\n"), "401", ""},
        {"good token after a bad first header",
         post(ping, "Authorization: Bearer nope\r\nAuthorization: Bearer tok-a\r\n"), "401", ""},
        {"DELETE without token", "DELETE /mcp HTTP/1.1\r\n\r\n", "401", ""},
        {"DELETE with token", "DELETE /mcp HTTP/1.1\r\n" + token + "\r\n", "405", ""},
        // The request line and the head.
        {"HTTP/1.0 is served", post(ping, token, "/mcp", "HTTP/1.0"), "200", pong},
        {"two tokens on the request line", "POST /mcp\r\n\r\n", "400", "bad request"},
        {"64 headers", post(ping, token + headers64), "200", pong},
        {"65 headers", post(ping, token + headers64 + "X-Last: v\r\n"), "431", "too many headers"},
        {"header without colon", post(ping, token + "Broken\r\n"), "400", "bad header"},
        {"head past its limit", "POST /mcp HTTP/1.1\r\nX: " + huge_line + "\r\n\r\n", "431",
         "request head too large"},
        {"request line past the limit", "POST /" + huge_line + " HTTP/1.1\r\n\r\n", "400",
         "bad request"},
        {"input ends inside the head", "POST /mcp HTTP/1.1\r\nX: y\r\n", "431",
         "request head too large", true},
        // The body.
        {"length that is no number",
         "POST /mcp HTTP/1.1\r\n" + token + "Content-Length: 1x\r\n\r\n", "400",
         "bad content-length"},
        {"length with a plus",
         "POST /mcp HTTP/1.1\r\n" + token + "Content-Length: +" + std::to_string(ping.size()) +
             "\r\n\r\n" + ping,
         "200", pong},
        {"length of 4 MiB and one byte",
         "POST /mcp HTTP/1.1\r\n" + token + "Content-Length: 4194305\r\n\r\n", "413",
         "MCP message exceeds the frame limit"},
        {"body shorter than announced",
         "POST /mcp HTTP/1.1\r\n" + token + "Content-Length: 50\r\n\r\n{", "400", "truncated body",
         true},
        {"empty body", post("", token), "400",
         R"({"error":{"code":-32700,"message":"Parse error"},"id":null,"jsonrpc":"2.0"})"},
        {"empty batch", post("[]", token), "400",
         R"({"error":{"code":-32600,"message":"JSON-RPC batches are not supported"},"id":null,"jsonrpc":"2.0"})"},
        {"batch of one", post("[" + ping + "]", token), "400", ""},
        // Chunks: an extension, line ends that are not looked at, a last
        // chunk without trailer at the end of input.
        {"chunked with extension",
         "POST /mcp HTTP/1.1\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n1a;name=v\r\n" +
             ping.substr(0, 26) + "XY" + hex(ping.size() - 26) + "\r\n" + ping.substr(26) +
             "\r\n0\r\n\r\n",
         "200", pong},
        {"chunked ending after the last size line",
         "POST /mcp HTTP/1.1\r\n" + token + "Transfer-Encoding: chunked\r\n\r\n" +
             hex(ping.size()) + "\r\n" + ping + "\r\n0\r\n",
         "200", pong, true},
        {"chunk size close to the largest number",
         "POST /mcp HTTP/1.1\r\n" + token +
             "Transfer-Encoding: chunked\r\n\r\n1\r\n{\r\nfffffffffffffff0\r\n",
         "413", "MCP message exceeds the frame limit"},
        {"chunk size that is no number",
         "POST /mcp HTTP/1.1\r\n" + token + "Transfer-Encoding: chunked\r\n\r\nzz\r\n", "400",
         "bad chunk"},
        {"chunked wins over a length",
         "POST /mcp HTTP/1.1\r\n" + token +
             "Content-Length: 3\r\nTransfer-Encoding: gzip, chunked\r\n\r\n" + hex(ping.size()) +
             "\r\n" + ping + "\r\n0\r\n\r\n",
         "200", pong},
    };
    for (const Case& c : cases) {
        const std::string answer = rig.exchange(c.request, c.end_input);
        EXPECT_EQ(status_of(answer), c.status) << c.name << "\n" << answer;
        if (!c.body.empty()) {
            EXPECT_EQ(body_of(answer), c.body) << c.name;
        }
    }
}

TEST(HttpEndpoint, MessagesAreClassifiedBeforeTheHandler) {
    const Rig& rig = shared_rig();
    struct Case {
        std::string name;
        std::string body;
        std::string status;
        std::string answer;  // empty for 202
    };
    const auto initialize = [](std::string_view version) {
        return R"({"jsonrpc":"2.0","id":"i","method":"initialize","params":{"protocolVersion":")" +
               std::string(version) +
               R"(","capabilities":{},"clientInfo":{"name":"t","version":"1"}}})";
    };
    const std::vector<Case> cases = {
        {"client response", R"({"jsonrpc":"2.0","id":4,"result":{}})", "202", ""},
        {"client error response", R"({"id":4,"error":{"code":1,"message":"m"}})", "202", ""},
        {"call without id", R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"speak"}})",
         "202", ""},
        {"initialize without id",
         R"({"jsonrpc":"2.0","method":"initialize","params":{"protocolVersion":"2025-06-18"}})",
         "202", ""},
        {"initialize without client version",
         R"({"jsonrpc":"2.0","id":7,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"t"}}})",
         "200",
         R"({"error":{"code":-32602,"message":"initialize requires protocolVersion, capabilities, and clientInfo"},"id":7,"jsonrpc":"2.0"})"},
        {"params that are no object",
         R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":[]})", "200",
         R"({"error":{"code":-32602,"message":"params must be an object"},"id":2,"jsonrpc":"2.0"})"},
    };
    for (const Case& c : cases) {
        const std::string answer = rig.exchange(post(c.body));
        EXPECT_EQ(status_of(answer), c.status) << c.name;
        EXPECT_EQ(body_of(answer), c.answer) << c.name;
    }
    for (std::string_view version : {"2024-11-05", "2025-03-26", "2025-06-18"}) {
        const json::Value answer = json_body(rig.exchange(post(initialize(version))));
        const json::Value* result = answer.find("result");
        ASSERT_NE(result, nullptr);
        EXPECT_EQ(result->find("protocolVersion")->as_string(), version);
    }
}

TEST(HttpEndpoint, ExpectationIsAnsweredBeforeAnyCheck) {
    const Rig& rig = shared_rig();
    const std::string answer =
        rig.exchange("POST /mcp HTTP/1.1\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\n{}");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 401 Unauthorized\r\n"))
        << answer;
}

TEST(HttpEndpoint, SilentClientsGetBadRequestAfterTheReadTimeout) {
    const Rig& rig = shared_rig();
    // Nothing at all, and a body that stops half-way: each ends with the
    // read time-out, not with the client.
    platform::UniqueFd silent = rig.send("");
    platform::UniqueFd stalled =
        rig.send("POST /mcp HTTP/1.1\r\nAuthorization: Bearer tok-a\r\nContent-Length: 9\r\n\r\n{");
    const std::string first = Rig::read_to_end(silent);
    const std::string second = Rig::read_to_end(stalled);
    EXPECT_EQ(status_of(first), "400");
    EXPECT_EQ(body_of(first), "bad request");
    EXPECT_EQ(status_of(second), "400");
    EXPECT_EQ(body_of(second), "truncated body");
}

// Only connections that showed a valid token can fill the server: each is
// held in the middle of its body once its head was read. A byte of the body
// every second keeps each one within the read time-out, however long a busy
// machine takes to open all of them.
TEST(HttpEndpoint, TheConnectionPastTheLimitGets503) {
    const Rig rig;
    std::mutex held_lock;
    std::vector<platform::UniqueFd> held;
    std::jthread trickle([&](std::stop_token stop) {
        while (!stop.stop_requested()) {
            {
                std::lock_guard lock(held_lock);
                for (const platform::UniqueFd& fd : held) (void)ss::send_all(fd.get(), " ");
            }
            std::this_thread::sleep_for(1s);
        }
    });
    const std::string stalled =
        "POST /mcp HTTP/1.1\r\nAuthorization: Bearer tok-a\r\nContent-Length: 100000\r\n\r\n{";
    for (std::uint64_t i = 0; i < http_connection_limit; ++i) {
        platform::UniqueFd connection = rig.send(stalled);
        {
            std::lock_guard lock(held_lock);
            held.push_back(std::move(connection));
        }
        ASSERT_TRUE(pemu::test::eventually(
            [&] { return rig.server->connections() == i + 1 && rig.server->unauthenticated() == 0; },
            patience));
    }
    EXPECT_EQ(rig.exchange(post(ping)),
              "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
              "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n");
    trickle.request_stop();
    trickle.join();
    held.clear();
    ASSERT_TRUE(pemu::test::eventually([&] { return rig.server->connections() == 0; }, patience));
    EXPECT_EQ(body_of(rig.exchange(post(ping))), pong);
}

// One user's connections without a valid token: at most sixteen at once;
// the next is refused at once, and a slot comes back when one of them ends
// or shows a valid token. (The test is a single user, so its own requests
// stand for the other user's here; the key per user is tested where users
// can differ.)
TEST(HttpEndpoint, OneUserHoldsAtMostSixteenConnectionsWithoutAToken) {
    const Rig rig;
    const std::string refused =
        "HTTP/1.1 503 Service Unavailable\r\nContent-Type: application/json\r\n"
        "Content-Length: 0\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    std::vector<platform::UniqueFd> held;
    for (std::size_t i = 0; i < http_unauthenticated_per_peer; ++i) {
        held.push_back(rig.send("POST /mcp HTTP/1.1\r\n"));
    }
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return rig.server->unauthenticated() == http_unauthenticated_per_peer; }, patience));
    // Refused at once; the connection itself is held until its client lets
    // go of it (or its head deadline passes), so that one re-opened as soon
    // as it is closed cannot keep the queue of connections to accept busy.
    for (const std::string& request : {std::string("POST /mcp HTTP/1.1\r\n"), post(ping)}) {
        platform::UniqueFd connection = rig.send(request);
        EXPECT_EQ(Rig::read_until(connection, "\r\n\r\n"), refused);
        EXPECT_TRUE(pemu::test::eventually([&] { return rig.server->parked() == 1; }, patience));
        connection.reset();
        EXPECT_TRUE(pemu::test::eventually([&] { return rig.server->parked() == 0; }, patience));
    }

    // One of them shows a valid token: its slot is free while its body is
    // still on the way.
    ASSERT_TRUE(ss::send_all(held.front().get(),
                             "Authorization: Bearer tok-a\r\nContent-Length: 40\r\n\r\n{"));
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return rig.server->unauthenticated() == http_unauthenticated_per_peer - 1; },
        patience));
    EXPECT_EQ(body_of(rig.exchange(post(ping))), pong);
    // Another ends: a second slot.
    held.back().reset();
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return rig.server->unauthenticated() == http_unauthenticated_per_peer - 2; },
        patience));
    EXPECT_EQ(status_of(rig.exchange(post(ping, ""))), "401");
    EXPECT_EQ(body_of(rig.exchange(post(ping))), pong);
}

// A refused connection its client keeps open is let go with its head
// deadline, like the ones that were admitted.
TEST(HttpEndpoint, ARefusedConnectionIsClosedByItsHeadDeadline) {
    const Rig rig;
    std::vector<platform::UniqueFd> held;
    for (std::size_t i = 0; i < http_unauthenticated_per_peer; ++i) {
        held.push_back(rig.send("POST /mcp HTTP/1.1\r\n"));
    }
    ASSERT_TRUE(pemu::test::eventually(
        [&] { return rig.server->unauthenticated() == http_unauthenticated_per_peer; }, patience));
    const auto started = std::chrono::steady_clock::now();
    platform::UniqueFd refused = rig.send("");
    EXPECT_EQ(status_of(Rig::read_to_end(refused)), "503");
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, http_head_deadline - std::chrono::milliseconds(500));
    EXPECT_LT(took, http_io_timeout);
    EXPECT_TRUE(pemu::test::eventually([&] { return rig.server->parked() == 0; }, patience));
}

// A head trickled in byte by byte, each byte well within the read time-out:
// the connection still ends once its head is late.
TEST(HttpEndpoint, ARequestHeadIsDueWithinItsDeadline) {
    const Rig& rig = shared_rig();
    const auto started = std::chrono::steady_clock::now();
    platform::UniqueFd slow = rig.send("P");
    const std::string head = "OST /mcp HTTP/1.1\r\nAuthorization: Bearer tok-a\r\n";
    std::string answer;
    for (const char byte : head) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        char got[256];
        auto n = ss::receive_before(slow.get(), got, platform::Clock::now());
        if (n && *n && **n > 0) {
            answer.append(got, **n);
            break;
        }
        if (!ss::send_all(slow.get(), std::string_view(&byte, 1))) break;
    }
    answer += Rig::read_to_end(slow);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(status_of(answer), "400") << answer;
    EXPECT_GE(took, http_head_deadline - std::chrono::milliseconds(500));
    EXPECT_LT(took, http_io_timeout);
}

TEST(HttpLanes, EightReadOnlyCallsRunAndTheNinthIsRefused) {
    const Rig rig;
    const std::string list = post(R"({"jsonrpc":"2.0","id":0,"method":"tools/list"})");
    std::vector<platform::UniqueFd> running;
    for (int i = 0; i < 8; ++i) {
        running.push_back(rig.send(
            post(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) + R"(,"method":"tools/list"})")));
    }
    ASSERT_TRUE(rig.daemon->wait_count("agent.readiness", 8));
    const json::Value refused =
        json_body(rig.exchange(post(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})")));
    EXPECT_EQ(tool_text(refused), busy_text);
    EXPECT_EQ(refused.find("result")->find("isError")->as_bool(), true);
    // Another caller has a lane of its own.
    platform::UniqueFd other = rig.send(post(R"({"jsonrpc":"2.0","id":9,"method":"tools/list"})",
                                             "Authorization: Bearer tok-b\r\n"));
    ASSERT_TRUE(rig.daemon->wait_count("agent.readiness", 9));
    rig.daemon->open_gate();
    for (const auto& connection : running) {
        EXPECT_EQ(status_of(Rig::read_to_end(connection)), "200");
    }
    EXPECT_EQ(status_of(Rig::read_to_end(other)), "200");
    EXPECT_TRUE(pemu::test::eventually([&] { return rig.server->lane_count() == 0; }, patience));
}

TEST(HttpLanes, ChangingCallsRunOneAtATimeInAdmissionOrder) {
    const Rig rig;
    platform::UniqueFd first = rig.send(speak("1", "one"));
    ASSERT_TRUE(rig.daemon->wait_count("voice.speak", 1));
    // The stream's head shows that a call was admitted; each is admitted
    // before the next is sent.
    std::vector<platform::UniqueFd> waiting;
    for (const char* text : {"two", "three", "four"}) {
        waiting.push_back(rig.send(speak(std::string("\"") + text + "\"", text, "a", true)));
        EXPECT_EQ(status_of(Rig::read_until(waiting.back(), "\r\n\r\n")), "200");
    }
    // A read-only call of the same caller does not wait for them.
    const json::Value skill =
        json_body(rig.exchange(call("7", "get_skill", R"({"name":"notes"})")));
    EXPECT_EQ(skill.find("result")->find("isError")->as_bool(), false);
    EXPECT_EQ(rig.daemon->count("voice.speak"), 1u);

    rig.daemon->open_gate();
    EXPECT_EQ(status_of(Rig::read_to_end(first)), "200");
    for (const auto& connection : waiting) {
        const std::vector<json::Value> events = events_of(Rig::read_to_end(connection));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_NE(events[0].find("result"), nullptr);
    }
    EXPECT_EQ(rig.daemon->spoken(), (std::vector<std::string>{"one", "two", "three", "four"}));
    EXPECT_FALSE(rig.daemon->any_overlap());
    EXPECT_TRUE(pemu::test::eventually([&] { return rig.server->lane_count() == 0; }, patience));
}

TEST(HttpLanes, NineChangingCallsAreAdmittedAndTheTenthIsRefused) {
    const Rig rig;
    std::vector<platform::UniqueFd> admitted;
    admitted.push_back(rig.send(speak("0", "t0", "a", true)));
    ASSERT_TRUE(rig.daemon->wait_count("voice.speak", 1));
    for (int i = 1; i < 9; ++i) {
        admitted.push_back(rig.send(speak(std::to_string(i), "t" + std::to_string(i), "a", true)));
        EXPECT_EQ(status_of(Rig::read_until(admitted.back(), "\r\n\r\n")), "200");
    }
    const json::Value refused = json_body(rig.exchange(speak("9", "t9")));
    EXPECT_EQ(tool_text(refused), busy_text);
    rig.daemon->open_gate();
    for (const auto& connection : admitted) Rig::read_to_end(connection);
    EXPECT_EQ(rig.daemon->count("voice.speak"), 9u);
}

TEST(HttpLanes, DuplicatesAreRefusedAndACancelledWaitingCallGivesItsTurnOn) {
    const Rig rig;
    platform::UniqueFd running = rig.send(speak("1", "running"));
    ASSERT_TRUE(rig.daemon->wait_count("voice.speak", 1));
    // The same id twice: whichever comes second is refused, the other waits.
    platform::UniqueFd twin_a = rig.send(speak("2", "twin"));
    platform::UniqueFd twin_b = rig.send(speak("2", "twin"));
    std::vector<platform::UniqueFd*> twins = {&twin_a, &twin_b};
    const std::vector<int> fds = {twin_a.get(), twin_b.get()};
    auto ready = ss::poll_ready(std::span<const int>(fds), POLLIN, patience);
    ASSERT_TRUE(ready.has_value());
    const std::size_t refused_at = (*ready)[0] == ss::Readiness::ready ? 0 : 1;
    const json::Value duplicate = json_body(Rig::read_to_end(*twins[refused_at]));
    EXPECT_EQ(json::to_text(duplicate), R"({"error":{"code":-32600,"message":")" +
                                            std::string(duplicate_text) +
                                            R"("},"id":2,"jsonrpc":"2.0"})");
    platform::UniqueFd& waiting = *twins[1 - refused_at];

    // The string id "2" is another request; the same id of another caller runs.
    platform::UniqueFd string_id = rig.send(speak("\"2\"", "string id", "a", true));
    EXPECT_EQ(status_of(Rig::read_until(string_id, "\r\n\r\n")), "200");
    platform::UniqueFd other_caller = rig.send(speak("2", "other caller", "b"));
    ASSERT_TRUE(rig.daemon->wait_count("voice.speak", 2));

    EXPECT_EQ(
        status_of(rig.exchange(post(
            R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"))),
        "202");
    rig.daemon->open_gate();
    EXPECT_EQ(json::to_text(json_body(Rig::read_to_end(waiting))),
              R"({"error":{"code":-32800,"message":"Request cancelled"},"id":2,"jsonrpc":"2.0"})");
    EXPECT_EQ(events_of(Rig::read_to_end(string_id)).size(), 1u);
    EXPECT_EQ(status_of(Rig::read_to_end(running)), "200");
    EXPECT_EQ(status_of(Rig::read_to_end(other_caller)), "200");
    EXPECT_EQ(rig.daemon->spoken(),
              (std::vector<std::string>{"running", "other caller", "string id"}));
    EXPECT_TRUE(pemu::test::eventually([&] { return rig.server->lane_count() == 0; }, patience));
}

TEST(HttpLanes, CancellingReachesARunningReadButNeverARunningChange) {
    const Rig rig;
    platform::UniqueFd reading =
        rig.send(post(R"({"jsonrpc":"2.0","id":5,"method":"tools/list"})"));
    platform::UniqueFd changing = rig.send(speak("6", "keep going"));
    ASSERT_TRUE(rig.daemon->wait_count("agent.readiness", 1));
    ASSERT_TRUE(rig.daemon->wait_count("voice.speak", 1));
    for (int id : {5, 6}) {
        rig.exchange(
            post(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" +
                 std::to_string(id) + "}}"));
    }
    // The read ends while its daemon request is still held.
    const json::Value read_answer = json_body(Rig::read_to_end(reading));
    const json::Value* failure = read_answer.find("error");
    ASSERT_NE(failure, nullptr) << json::to_text(read_answer);
    EXPECT_EQ(failure->find("code")->as_number().i64(), -32603);
    EXPECT_EQ(failure->find("message")->as_string().find("timed out"), std::string::npos);

    rig.daemon->respond_with([](const std::string&, const json::Value&) {
        return json::Value(json::Object{{"spoken", true}});
    });
    rig.daemon->open_gate();
    const json::Value change_answer = json_body(Rig::read_to_end(changing));
    EXPECT_EQ(json::to_text(*change_answer.find("result")->find("structuredContent")),
              R"({"spoken":true})");
}

// A client that never reads its large answer: the send time-out ends that
// write, and the caller's next change runs.
TEST(HttpLanes, AClientThatStopsReadingDoesNotHoldItsLane) {
    const Rig rig;
    // Quote marks are escaped twice in the answer (its text is the reply as
    // JSON) and once more in its structured copy: some 11 MiB for a reply
    // within the control socket's frame limit, more than the buffers take.
    const std::string large((control_frame_limit - 4096) / 2, '"');
    rig.daemon->respond_with([&](const std::string&, const json::Value& params) {
        const json::Value* text = params.find("text");
        return text && text->as_string() == "large" ? json::Value(json::Object{{"t", large}})
                                                    : json::Value(json::Object{{"ok", true}});
    });
    rig.daemon->open_gate();
    auto stuck = platform::tcp_socket::connect_loopback(rig.port);
    ASSERT_TRUE(stuck.has_value());
    ASSERT_TRUE(ss::set_receive_buffer(stuck->get(), 4096));
    ASSERT_TRUE(ss::send_all(stuck->get(), speak("1", "large")));
    ASSERT_TRUE(rig.daemon->wait_count("voice.speak", 1));
    const json::Value next = json_body(rig.exchange(speak("2", "next")));
    EXPECT_EQ(next.find("result")->find("isError")->as_bool(), false);
    EXPECT_EQ(rig.daemon->spoken(), (std::vector<std::string>{"large", "next"}));
}

// Spawning calls queued behind changes that take longer than a heartbeat
// interval: the stream is open at once, beats while the call waits, and
// ends with one final event.
TEST(HttpEventStreams, AWaitingSpawnCallBeatsThenEndsWithOneFinalEvent) {
    const Rig rig;  // the gate stays shut: every speak runs into its time-out
    struct Case {
        std::string caller;
        std::string meta;
        std::optional<json::Value> token;
    };
    const std::vector<Case> cases = {
        {"s", R"(,"_meta":{"progressToken":"p-1"})", json::Value("p-1")},
        {"n", R"(,"_meta":{"progressToken":7})", json::Value(7)},
        {"c", "", std::nullopt},
    };
    // Four changes ahead of each spawn, each admitted (its stream's head
    // came back) before the next is sent.
    std::vector<platform::UniqueFd> ahead;
    std::vector<platform::UniqueFd> spawns;
    for (const Case& c : cases) {
        for (int i = 0; i < 4; ++i) {
            ahead.push_back(rig.send(speak(std::to_string(i), "ahead", c.caller, true)));
            ASSERT_EQ(status_of(Rig::read_until(ahead.back(), "\r\n\r\n")), "200");
        }
        spawns.push_back(rig.send(call("9", "spawn_agent", "{}", c.caller, true, c.meta)));
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const std::string answer = Rig::read_to_end(spawns[i]);
        ASSERT_TRUE(
            answer.starts_with("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                               "Cache-Control: no-store\r\nConnection: close\r\n\r\n"))
            << answer;
        const std::vector<json::Value> events = events_of(answer);
        ASSERT_GE(events.size(), 1u) << answer;
        // The last event is the answer; nothing follows it.
        EXPECT_EQ(events.back().find("id")->as_number().u64(), 9u);
        EXPECT_TRUE(body_of(answer).ends_with("\n\n"));
        EXPECT_EQ(body_of(answer).substr(body_of(answer).rfind("event: message")),
                  event(events.back()));
        if (cases[i].token) {
            ASSERT_GE(events.size(), 2u) << answer;
            for (std::size_t e = 0; e + 1 < events.size(); ++e) {
                const json::Value* params = events[e].find("params");
                ASSERT_NE(params, nullptr);
                EXPECT_EQ(events[e].find("method")->as_string(), "notifications/progress");
                EXPECT_EQ(*params->find("progressToken"), *cases[i].token);
                const std::uint64_t progress = params->find("progress")->as_number().u64();
                EXPECT_GE(progress, 10u);
                EXPECT_EQ(params->find("message")->as_string(),
                          "spawn_agent: still waiting after " + std::to_string(progress) + "s");
            }
        } else {
            EXPECT_EQ(events.size(), 1u);
            EXPECT_NE(body_of(answer).find(": waiting\n\n"), std::string::npos) << answer;
        }
    }
}

TEST(HttpEventStreams, AFailedHeartbeatCancelsOnlyARead) {
    auto reading = ss::pair();
    auto changing = ss::pair();
    ASSERT_TRUE(reading && changing);
    const json::Value wait(
        json::Object{{"params", json::Object{{"name", "wait_for_task"},
                                             {"_meta", json::Object{{"progressToken", 1}}}}}});
    const json::Value spawn(json::Object{{"params", json::Object{{"name", "spawn_agents"}}}});
    const Cancellation read_cancel;
    const Cancellation change_cancel;
    auto read_stream = EventStream::open(reading->first.get(), wait, read_cancel, true);
    auto change_stream = EventStream::open(changing->first.get(), spawn, change_cancel, false);
    ASSERT_TRUE(read_stream && change_stream);
    reading->first.reset();
    changing->first.reset();
    reading->second.reset();
    changing->second.reset();
    EXPECT_TRUE(pemu::test::eventually([&] { return read_cancel.is_cancelled(); }, patience));
    change_stream->stop_heartbeat();
    EXPECT_FALSE(change_cancel.is_cancelled());
}

}  // namespace
}  // namespace http_test
}  // namespace pemu::mcp
