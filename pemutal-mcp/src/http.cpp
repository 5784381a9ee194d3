// The HTTP side of the MCP endpoint: accepting, reading one request within
// its limits, the checks in their fixed order, response heads, and which
// messages go to the lanes and which straight to the message handler.

#include "pemu/mcp/http.hpp"

#include <poll.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <span>
#include <thread>

#include "pemu/json/json.hpp"
#include "pemu/mcp/protocol.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/tcp_socket.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/platform/utf8.hpp"

namespace pemu::mcp {

namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reason {
    int status;
    std::string_view phrase;
};
constexpr std::array<Reason, 12> reasons = {{
    {100, "Continue"},
    {200, "OK"},
    {202, "Accepted"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {413, "Content Too Large"},
    {431, "Request Header Fields Too Large"},
    {503, "Service Unavailable"},
    {505, "HTTP Version Not Supported"},
}};

constexpr std::array<std::string_view, 3> local_hosts = {"localhost", "127.0.0.1", "::1"};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_header_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

std::unexpected<HttpRefusal> refuse(int status, std::string_view message) {
    return std::unexpected(HttpRefusal{status, std::string(message)});
}

// An unsigned number in `base`: an optional "+", then digits only; none when
// anything else is there or it does not fit in 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view text, int base) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::vector<std::string_view> split_white(std::string_view text) {
    std::vector<std::string_view> tokens;
    std::size_t at = 0;
    while (at < text.size()) {
        while (at < text.size() && is_space(text[at])) ++at;
        const std::size_t start = at;
        while (at < text.size() && !is_space(text[at])) ++at;
        if (at > start) tokens.push_back(text.substr(start, at - start));
    }
    return tokens;
}

// A head with a plain-text message as its body.
platform::Result<void> write_plain(int fd, int status, const Headers& headers,
                                   std::string_view body) {
    if (auto head = write_head(fd, status, headers, body.size()); !head) return head;
    if (body.empty()) return {};
    return platform::stream_socket::send_all(fd, body);
}

void acknowledge(int fd) { (void)write_head(fd, 202, {{"Content-Type", "application/json"}}, 0); }

}  // namespace

std::optional<std::string_view> Request::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_header_name(key, name)) return std::string_view(value);
    }
    return std::nullopt;
}

platform::Result<bool> HttpReader::fill() {
    std::size_t got = 0;
    if (deadline_) {
        auto n = platform::stream_socket::receive_before(fd_, {buffer_.get(), http_reader_buffer},
                                                         *deadline_);
        if (!n) return std::unexpected(std::move(n.error()));
        if (!*n) return platform::fail(platform::ErrorKind::timed_out, "request head too slow");
        got = **n;
    } else {
        auto n = platform::stream_socket::receive(fd_, {buffer_.get(), http_reader_buffer});
        if (!n) return std::unexpected(std::move(n.error()));
        got = *n;
    }
    start_ = 0;
    end_ = got;
    return got > 0;
}

platform::Result<HttpReader::Line> HttpReader::read_line(std::size_t limit) {
    Line line;
    while (line.bytes.size() < limit) {
        if (start_ == end_) {
            auto more = fill();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) {
                line.end = LineEnd::end_of_input;
                return line;
            }
        }
        const std::size_t room = std::min(end_ - start_, limit - line.bytes.size());
        const char* from = buffer_.get() + start_;
        const void* feed = std::memchr(from, '\n', room);
        const std::size_t take =
            feed ? static_cast<std::size_t>(static_cast<const char*>(feed) - from) + 1 : room;
        line.bytes.append(from, take);
        start_ += take;
        if (feed) return line;
    }
    line.end = LineEnd::limit;
    return line;
}

platform::Result<bool> HttpReader::read_exact(std::size_t count, std::string& out) {
    out.reserve(out.size() + count);
    while (count > 0) {
        if (start_ == end_) {
            auto more = fill();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) return false;
        }
        const std::size_t take = std::min(end_ - start_, count);
        out.append(buffer_.get() + start_, take);
        start_ += take;
        count -= take;
    }
    return true;
}

std::expected<std::string, HttpRefusal> read_chunked(HttpReader& reader) {
    std::string body;
    while (true) {
        auto line = reader.read_line(http_chunk_line_limit);
        if (!line || !platform::utf8::valid(line->bytes)) return refuse(400, "bad chunk");
        std::string_view text = trim(line->bytes);
        text = text.substr(0, text.find(';'));
        const std::optional<std::uint64_t> size = parse_unsigned(text, 16);
        if (!size) return refuse(400, "bad chunk");
        if (*size == 0) break;
        if (*size > http_body_limit - body.size()) {
            return refuse(413, "MCP message exceeds the frame limit");
        }
        auto complete = reader.read_exact(*size, body);
        if (!complete || !*complete) return refuse(400, "truncated chunk");
        // The line end after the data; its bytes are not looked at.
        std::string line_end;
        auto ended = reader.read_exact(2, line_end);
        if (!ended || !*ended) return refuse(400, "bad chunk");
    }
    while (true) {
        auto trailer = reader.read_line(http_chunk_line_limit);
        if (!trailer || !platform::utf8::valid(trailer->bytes)) return refuse(400, "bad chunk");
        if (trim(trailer->bytes).empty()) return body;
    }
}

std::expected<Request, HttpRefusal> read_request(HttpReader& reader, int write_fd) {
    auto request = read_head(reader);
    if (!request) return request;
    if (auto body = read_body(reader, write_fd, *request); !body) {
        return std::unexpected(std::move(body.error()));
    }
    return request;
}

std::expected<Request, HttpRefusal> read_head(HttpReader& reader) {
    std::size_t remaining = http_head_limit;
    auto first = reader.read_line(remaining);
    if (!first || first->end != HttpReader::LineEnd::line_feed ||
        !platform::utf8::valid(first->bytes)) {
        return refuse(400, "bad request");
    }
    remaining -= first->bytes.size();
    const std::vector<std::string_view> tokens = split_white(first->bytes);
    if (tokens.size() < 3) return refuse(400, "bad request");
    if (!tokens[2].starts_with("HTTP/1.")) return refuse(505, "HTTP/1.1 only");
    Request request;
    request.method = tokens[0];
    request.target = tokens[1];

    while (true) {
        auto line = reader.read_line(remaining);
        if (!line || !platform::utf8::valid(line->bytes)) return refuse(400, "bad request");
        if (line->end != HttpReader::LineEnd::line_feed) {
            return refuse(431, "request head too large");
        }
        remaining -= line->bytes.size();
        std::string_view text = line->bytes;
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
        if (text.empty()) break;
        if (request.headers.size() >= http_header_limit) return refuse(431, "too many headers");
        const std::size_t colon = text.find(':');
        if (colon == std::string_view::npos) return refuse(400, "bad header");
        request.headers.emplace_back(trim(text.substr(0, colon)), trim(text.substr(colon + 1)));
    }
    return request;
}

std::expected<void, HttpRefusal> read_body(HttpReader& reader, int write_fd, Request& request) {
    if (auto expect = request.header("expect");
        expect && same_header_name(*expect, "100-continue")) {
        (void)platform::stream_socket::send_all(write_fd, "HTTP/1.1 100 Continue\r\n\r\n");
    }
    if (auto coding = request.header("transfer-encoding")) {
        std::string lowered(*coding);
        for (char& c : lowered) c = lower(c);
        if (lowered.find("chunked") != std::string::npos) {
            auto body = read_chunked(reader);
            if (!body) return std::unexpected(std::move(body.error()));
            request.body = std::move(*body);
            return {};
        }
    }
    if (auto length_text = request.header("content-length")) {
        const std::optional<std::uint64_t> length = parse_unsigned(*length_text, 10);
        if (!length) return refuse(400, "bad content-length");
        if (*length > http_body_limit) return refuse(413, "MCP message exceeds the frame limit");
        auto complete = reader.read_exact(*length, request.body);
        if (!complete || !*complete) return refuse(400, "truncated body");
    }
    return {};
}

std::string_view reason_phrase(int status) {
    for (const Reason& reason : reasons) {
        if (reason.status == status) return reason.phrase;
    }
    return "Error";
}

std::string head_text(int status, const Headers& headers,
                      std::optional<std::size_t> content_length) {
    std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
    head += reason_phrase(status);
    head += "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    if (content_length) head += "Content-Length: " + std::to_string(*content_length) + "\r\n";
    head += "Cache-Control: no-store\r\nConnection: close\r\n\r\n";
    return head;
}

platform::Result<void> write_head(int fd, int status, const Headers& headers,
                                  std::optional<std::size_t> content_length) {
    return platform::stream_socket::send_all(fd, head_text(status, headers, content_length));
}

platform::Result<void> write_json(int fd, int status, const json::Value& value) {
    const std::string body = json::to_text(value);
    if (auto head = write_head(fd, status, {{"Content-Type", "application/json"}}, body.size());
        !head) {
        return head;
    }
    return platform::stream_socket::send_all(fd, body);
}

platform::Result<void> write_text(int fd, int status, std::string_view message) {
    return write_plain(fd, status, {{"Content-Type", "text/plain"}}, message);
}

bool local_origin(std::string_view origin) {
    std::string_view rest;
    if (origin.starts_with("http://")) {
        rest = origin.substr(7);
    } else if (origin.starts_with("https://")) {
        rest = origin.substr(8);
    } else {
        return false;
    }
    const std::string_view authority = rest.substr(0, rest.find('/'));
    std::string_view host;
    if (authority.starts_with("[")) {
        host = authority.substr(1);
        host = host.substr(0, host.find(']'));
    } else {
        host = authority.substr(0, authority.rfind(':'));
    }
    for (std::string_view local : local_hosts) {
        if (host == local) return true;
    }
    return false;
}

std::optional<std::string> bearer_token(std::string_view authorization) {
    const std::string_view value = trim(authorization);
    const std::size_t blank = value.find(' ');
    if (blank == std::string_view::npos) return std::nullopt;
    if (!same_header_name(value.substr(0, blank), "bearer")) return std::nullopt;
    const std::string_view token = trim(value.substr(blank + 1));
    if (token.empty()) return std::nullopt;
    return std::string(token);
}

std::string id_key(const json::Value* id) { return id ? json::to_text(*id) : "null"; }

std::shared_ptr<HttpServer> HttpServer::create(HttpConfig config) {
    return std::shared_ptr<HttpServer>(new HttpServer(std::move(config)));
}

namespace {

// Who is at the other end: the owning user of the peer's socket. Peers the
// system cannot name share one key, so they cannot get more than one user.
std::string peer_key(int fd) {
    auto owner = platform::peer_owner(fd);
    return owner ? "uid " + std::to_string(*owner) : std::string("unknown");
}

void refuse_busy(int fd) { (void)write_head(fd, 503, {{"Content-Type", "application/json"}}, 0); }

}  // namespace

bool HttpServer::admit_unauthenticated(const std::string& peer) {
    std::lock_guard lock(unauthenticated_mutex_);
    std::size_t& count = unauthenticated_[peer];
    if (count >= http_unauthenticated_per_peer) return false;
    ++count;
    return true;
}

void HttpServer::release_unauthenticated(const std::string& peer) {
    std::lock_guard lock(unauthenticated_mutex_);
    auto found = unauthenticated_.find(peer);
    if (found == unauthenticated_.end()) return;
    if (--found->second == 0) unauthenticated_.erase(found);
}

std::size_t HttpServer::unauthenticated() const {
    std::lock_guard lock(unauthenticated_mutex_);
    std::size_t total = 0;
    for (const auto& [peer, count] : unauthenticated_) total += count;
    return total;
}

std::size_t HttpServer::parked() const {
    std::lock_guard lock(parked_mutex_);
    return parked_;
}

bool HttpServer::park(platform::UniqueFd& connection, std::chrono::steady_clock::time_point until) {
    std::lock_guard lock(parked_mutex_);
    if (parked_ >= http_parked_limit) return false;
    if (!parking_) {
        try {
            std::thread([server = shared_from_this()] {
                platform::set_current_thread_name("pemu-mcp-http-park");
                server->hold_parked();
            }).detach();
        } catch (...) {
            return false;
        }
        parking_ = true;
    }
    arriving_.emplace_back(std::move(connection), until);
    ++parked_;
    parked_arrived_.notify_one();
    return true;
}

void HttpServer::hold_parked() {
    using Clock = std::chrono::steady_clock;
    std::vector<std::pair<platform::UniqueFd, Clock::time_point>> held;
    std::vector<int> fds;
    while (true) {
        {
            std::unique_lock lock(parked_mutex_);
            if (held.empty()) parked_arrived_.wait(lock, [&] { return !arriving_.empty(); });
            for (auto& entry : arriving_) held.push_back(std::move(entry));
            arriving_.clear();
        }
        fds.clear();
        for (const auto& [fd, until] : held) fds.push_back(fd.get());
        // Short polls, so that new arrivals join soon.
        auto ready = platform::stream_socket::poll_ready(std::span<const int>(fds), POLLIN,
                                                         std::chrono::milliseconds(50));
        const auto now = Clock::now();
        std::size_t let_go = 0;
        std::size_t kept = 0;
        for (std::size_t i = 0; i < held.size(); ++i) {
            bool done = !ready || now >= held[i].second ||
                        (*ready)[i] == platform::stream_socket::Readiness::failed;
            if (!done && (*ready)[i] == platform::stream_socket::Readiness::ready) {
                // What the client sends is read and dropped; its end of the
                // connection closing (or failing) lets the connection go.
                std::array<char, 4096> drained{};
                auto got = platform::stream_socket::receive_before(held[i].first.get(), drained,
                                                                   Clock::now());
                done = !got || (*got && **got == 0);
            }
            if (done) {
                held[i].first.reset();
                ++let_go;
            } else {
                if (kept != i) held[kept] = std::move(held[i]);
                ++kept;
            }
        }
        held.resize(kept);
        if (let_go != 0) {
            std::lock_guard lock(parked_mutex_);
            parked_ -= std::min(parked_, let_go);
        }
    }
}

void HttpServer::serve(const std::shared_ptr<HttpServer>& server, platform::UniqueFd listener) {
    while (true) {
        auto accepted = platform::stream_socket::accept(listener.get());
        if (!accepted) {
            platform::diagnostic("pemutal-mcp http: accept: " + accepted.error().message);
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        const auto accepted_at = std::chrono::steady_clock::now();
        platform::UniqueFd connection = std::move(*accepted);
        std::string peer = peer_key(connection.get());
        if (!server->admit_unauthenticated(peer)) {
            refuse_busy(connection.get());
            (void)server->park(connection, accepted_at + http_head_deadline);
            continue;
        }
        if (server->connections_.fetch_add(1) >= http_connection_limit) {
            server->connections_.fetch_sub(1);
            server->release_unauthenticated(peer);
            refuse_busy(connection.get());
            continue;
        }
        const int fd = connection.release();
        try {
            std::thread([server, fd, peer, accepted_at] {
                platform::set_current_thread_name("pemu-mcp-http");
                try {
                    server->handle_connection(platform::UniqueFd(fd), peer, accepted_at);
                } catch (...) {
                    // A connection's failure ends that connection only.
                }
                server->connections_.fetch_sub(1);
            }).detach();
        } catch (...) {
            server->connections_.fetch_sub(1);
            server->release_unauthenticated(peer);
            platform::UniqueFd closed(fd);
        }
    }
}

void HttpServer::handle_connection(platform::UniqueFd connection, const std::string& peer,
                                   std::chrono::steady_clock::time_point accepted_at) {
    // The peer's slot goes back exactly once, whichever way this ends.
    struct Slot {
        HttpServer& server;
        const std::string& peer;
        bool held = true;
        void release() {
            if (held) server.release_unauthenticated(peer);
            held = false;
        }
        ~Slot() { release(); }
    } slot{*this, peer};

    // A send time-out as well as the read one: a client that stops reading
    // cannot keep this thread, nor the turn its request holds in its lane.
    (void)platform::stream_socket::set_timeouts(
        connection.get(), std::chrono::duration_cast<std::chrono::milliseconds>(http_io_timeout));
    (void)platform::tcp_socket::set_no_delay(connection.get());
    auto writer = connection.duplicate();
    if (!writer) return;
    HttpReader reader(connection.get());
    reader.set_deadline(accepted_at + http_head_deadline);
    auto request = read_head(reader);
    reader.set_deadline(std::nullopt);
    if (!request) {
        (void)write_text(writer->get(), request.error().status, request.error().message);
        return;
    }
    // Once the head shows a valid token the connection is an agent's and
    // keeps the ordinary limits; without one it stays counted until it ends.
    const std::optional<std::string> caller = caller_of(*request);
    if (caller) slot.release();
    if (auto body = read_body(reader, writer->get(), *request); !body) {
        (void)write_text(writer->get(), body.error().status, body.error().message);
        return;
    }
    answer(*request, caller, writer->get());
    (void)platform::stream_socket::shutdown_both(connection.get());
}

std::optional<std::string> HttpServer::caller_of(const Request& request) const {
    auto authorization = request.header("authorization");
    if (!authorization) return std::nullopt;
    auto token = bearer_token(*authorization);
    if (!token) return std::nullopt;
    return config_.authenticator->session(*token);
}

void HttpServer::answer(const Request& request, const std::optional<std::string>& caller,
                        int write_fd) {
    const std::string_view target = request.target;
    if (target.substr(0, target.find('?')) != "/mcp") {
        (void)write_text(write_fd, 404, "not found");
        return;
    }
    if (auto origin = request.header("origin"); origin && !local_origin(*origin)) {
        (void)write_text(write_fd, 403, "forbidden origin");
        return;
    }
    if (!caller) {
        (void)write_plain(
            write_fd, 401,
            {{"Content-Type", "text/plain"}, {"WWW-Authenticate", "Bearer realm=\"pemu\""}}, "");
        return;
    }
    if (request.method != "POST") {
        (void)write_plain(write_fd, 405, {{"Allow", "POST"}, {"Content-Type", "text/plain"}}, "");
        return;
    }
    auto message = json::parse(request.body);
    if (!message) {
        (void)write_json(write_fd, 400, error(nullptr, -32700, "Parse error"));
        return;
    }
    if (message->is_array()) {
        (void)write_json(write_fd, 400,
                         error(nullptr, -32600, "JSON-RPC batches are not supported"));
        return;
    }
    const auto accept = request.header("accept");
    const bool accepts_event_stream =
        accept && accept->find("text/event-stream") != std::string_view::npos;
    handle_message(*caller, std::move(*message), accepts_event_stream, write_fd);
}

void HttpServer::handle_message(const std::string& caller, json::Value message,
                                bool accepts_event_stream, int write_fd) {
    const json::Object* object = message.if_object();
    const json::Value* version = object ? object->find("jsonrpc") : nullptr;
    const json::Value* method = object ? object->find("method") : nullptr;
    const json::Value* id = object ? object->find("id") : nullptr;
    const json::Value* params = object ? object->find("params") : nullptr;
    const bool id_ok =
        id == nullptr || id->is_string() || (id->is_number() && id->as_number().is_integer());
    const bool well_formed = version && version->if_string() && *version->if_string() == "2.0" &&
                             method && method->is_string() && id_ok &&
                             (params == nullptr || params->is_object());
    if (well_formed) {
        const std::string& name = method->as_string();
        if (id == nullptr) {
            if (name == "notifications/cancelled") {
                cancel(caller, id_key(params ? params->find("requestId") : nullptr));
            }
            acknowledge(write_fd);
            return;
        }
        if (name == "initialize") {
            const auto is_string = [](const json::Value* v) { return v && v->is_string(); };
            const json::Value* info = params ? params->find("clientInfo") : nullptr;
            const json::Value* capabilities = params ? params->find("capabilities") : nullptr;
            const bool complete = params && is_string(params->find("protocolVersion")) &&
                                  capabilities && capabilities->is_object() && info &&
                                  info->is_object() && is_string(info->find("name")) &&
                                  is_string(info->find("version"));
            if (!complete) {
                (void)write_json(
                    write_fd, 200,
                    error(*id, -32602,
                          "initialize requires protocolVersion, capabilities, and clientInfo"));
                return;
            }
        } else if (name == "tools/list" || name == "tools/call") {
            dispatch(caller, std::move(message), accepts_event_stream, write_fd);
            return;
        }
    } else if (object && !(method && method->is_string()) &&
               (object->contains("result") || object->contains("error"))) {
        acknowledge(write_fd);
        return;
    }
    const Cancellation cancellation;
    DirectBackend backend{bridge(caller, cancellation)};
    const std::optional<json::Value> reply = mcp::handle_message(backend, std::move(message));
    if (reply) {
        (void)write_json(write_fd, 200, *reply);
    } else {
        acknowledge(write_fd);
    }
}

Bridge HttpServer::bridge(const std::string& caller, const Cancellation& cancellation) const {
    Bridge bridge;
    bridge.socket_path = config_.socket;
    bridge.caller = caller;
    bridge.notes_folder = config_.notes_dir;
    bridge.cancellation = cancellation;
    return bridge;
}

}  // namespace pemu::mcp
