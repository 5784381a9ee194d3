#pragma once
// MCP over HTTP: a small HTTP/1.1 server on a loopback port that answers
// POST on "/mcp", one request per connection. A bearer token names the
// calling session; "tools/list" and "tools/call" run in the caller's lane
// (read-only calls side by side, the others one at a time in order), and a
// "tools/call" whose client accepts event streams is answered as one, with
// heartbeats while a waiting or spawning tool runs.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/bridge.hpp"
#include "pemu/mcp/cancellation.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"

namespace pemu::mcp {

// The limits of one request.
inline constexpr std::size_t http_head_limit = 16384;
inline constexpr std::size_t http_header_limit = 64;
inline constexpr std::size_t http_body_limit = 4 * 1024 * 1024;
inline constexpr std::size_t http_chunk_line_limit = 1024;
inline constexpr std::size_t http_reader_buffer = 8192;
// At most this many connections are served at once; the next gets a 503.
inline constexpr std::uint64_t http_connection_limit = 256;
// Every read and every write of a connection; a client that goes silent or
// stops reading gives its thread (and its lane) back after this.
inline constexpr std::chrono::seconds http_io_timeout{10};
// Any local user can reach the port, so a connection that has not shown a
// valid token is held on a short rein: its whole request head within this
// time of being accepted, and at most this many such connections from one
// user at once. Past either it is refused, and the others' slots stay free.
inline constexpr std::chrono::seconds http_head_deadline{5};
inline constexpr std::size_t http_unauthenticated_per_peer = 16;
// A connection refused for its user's share gets its 503 at once but is
// closed only when its client closes it or its head deadline passes (held
// without a thread, at most this many at once; past that, closed at once).
// A user who keeps connections open and opens a new one whenever one is
// closed then waits out the deadline instead of filling the queue of
// connections to accept, where the agents' own would wait behind them.
inline constexpr std::size_t http_parked_limit = 1024;
inline constexpr std::chrono::seconds heartbeat_interval{10};
// A caller's read-only requests that run at once, and the others admitted
// at once (the running one and those waiting).
inline constexpr std::uint64_t lane_readers_limit = 8;
inline constexpr std::uint64_t lane_writers_limit = 9;

inline constexpr std::string_view busy_text = "MCP is busy; this request was not dispatched";
inline constexpr std::string_view duplicate_text =
    "request ID is already in progress; duplicate was not dispatched";
inline constexpr std::string_view unexpected_failure_text =
    "Tool failed unexpectedly. An action may already have reached the Engine; inspect its "
    "state before repeating it.";

// Names the session a bearer token was issued for. Called from many
// connection threads at once.
class Authenticator {
  public:
    virtual ~Authenticator() = default;
    // The caller's session id, or none when the token may not call.
    virtual std::optional<std::string> session(std::string_view token) const = 0;
};

struct HttpConfig {
    std::filesystem::path socket;
    std::optional<std::filesystem::path> notes_dir;
    std::unique_ptr<Authenticator> authenticator;
};

struct Request {
    std::string method;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (ASCII case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
};

// A request that cannot be served: the status and the plain-text message.
struct HttpRefusal {
    int status = 400;
    std::string message;
    bool operator==(const HttpRefusal&) const = default;
};

// Reads a connection through a buffer of its own.
class HttpReader {
  public:
    explicit HttpReader(int fd) : fd_(fd) {}

    // Reads after this time fail as timed out; none: only the socket's own
    // time-outs apply.
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) {
        deadline_ = deadline;
    }

    enum class LineEnd : std::uint8_t { line_feed, limit, end_of_input };
    struct Line {
        std::string bytes;  // with its line feed when it has one
        LineEnd end = LineEnd::line_feed;
    };
    // Bytes up to and including a line feed, at most `limit` of them.
    platform::Result<Line> read_line(std::size_t limit);
    // Exactly `count` bytes appended to `out`; false when the input ends first.
    platform::Result<bool> read_exact(std::size_t count, std::string& out);

  private:
    platform::Result<bool> fill();
    int fd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::unique_ptr<char[]> buffer_ = std::make_unique<char[]>(http_reader_buffer);
    std::size_t start_ = 0;
    std::size_t end_ = 0;
};

// One request: head, the interim answer to "Expect: 100-continue", body.
std::expected<Request, HttpRefusal> read_request(HttpReader& reader, int write_fd);
// The two halves of read_request: the request line and headers, then the
// interim answer and the body into `request`.
std::expected<Request, HttpRefusal> read_head(HttpReader& reader);
std::expected<void, HttpRefusal> read_body(HttpReader& reader, int write_fd, Request& request);
std::expected<std::string, HttpRefusal> read_chunked(HttpReader& reader);

std::string_view reason_phrase(int status);
// The head as one text, and written with one write.
std::string head_text(int status, const std::vector<std::pair<std::string, std::string>>& headers,
                      std::optional<std::size_t> content_length);
platform::Result<void> write_head(int fd, int status,
                                  const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::optional<std::size_t> content_length);
platform::Result<void> write_json(int fd, int status, const json::Value& value);
platform::Result<void> write_text(int fd, int status, std::string_view message);

// Whether an Origin header names this machine.
bool local_origin(std::string_view origin);
// The token of an Authorization header's value, when it carries a bearer one.
std::optional<std::string> bearer_token(std::string_view authorization);

// The key a request id is known by in its lane: its compact JSON text, so
// the number 5 and the string "5" differ; "null" without an id.
std::string id_key(const json::Value* id);

// One framed event of a stream.
std::string event(const json::Value& value);

// An answer sent as a server-sent event stream. Every write after the head
// goes through one mutex, which the heartbeat thread shares.
class EventStream {
  public:
    struct Shared {
        std::mutex mutex;
        platform::UniqueFd fd;
    };

    static platform::Result<EventStream> open(int write_fd, const json::Value& message,
                                              const Cancellation& cancellation, bool read_only);
    EventStream(EventStream&& other) noexcept = default;
    EventStream& operator=(EventStream&&) = delete;
    EventStream(const EventStream&) = delete;
    ~EventStream() { stop_heartbeat(); }

    // Ends the heartbeat thread and waits for it; nothing when there is
    // none or it was stopped already.
    void stop_heartbeat();
    // The final answer; a failed write is ignored.
    void write_final(const json::Value& answer);

  private:
    struct Stop {
        std::mutex mutex;
        std::condition_variable wake;
        bool stopped = false;
    };
    EventStream() = default;
    static void beat(std::shared_ptr<Stop> stop, std::shared_ptr<Shared> stream, std::string tool,
                     std::optional<json::Value> token, Cancellation cancellation, bool read_only);

    std::shared_ptr<Stop> heartbeat_;
    std::shared_ptr<Shared> stream_;
    std::thread thread_;
};

class HttpServer : public std::enable_shared_from_this<HttpServer> {
  public:
    struct ActiveRequest {
        Cancellation cancellation;
        bool read_only = false;
        bool started = false;
    };
    struct Lane {
        std::map<std::string, ActiveRequest> active;
        std::uint64_t readers = 0;
        std::uint64_t next_ticket = 0;
        std::uint64_t now_serving = 0;
    };

    static std::shared_ptr<HttpServer> create(HttpConfig config);

    // Accepts on the calling thread for ever.
    static void serve(const std::shared_ptr<HttpServer>& server, platform::UniqueFd listener);
    // Serves one accepted connection; `peer` names the user at its other end
    // and holds one of that user's slots for connections without a valid
    // token, given back once the head shows one or the connection ends.
    void handle_connection(platform::UniqueFd connection, const std::string& peer,
                           std::chrono::steady_clock::time_point accepted_at);
    void handle_message(const std::string& caller, json::Value message, bool accepts_event_stream,
                        int write_fd);
    void dispatch(const std::string& caller, json::Value message, bool accepts_event_stream,
                  int write_fd);
    // Fires the cancellation of the caller's request with that key when it
    // is read-only or has not started yet.
    void cancel(const std::string& caller, const std::string& key);
    Bridge bridge(const std::string& caller, const Cancellation& cancellation) const;

    // Callers that have a lane now (requests in flight).
    std::size_t lane_count() const;
    std::uint64_t connections() const { return connections_.load(); }
    // Connections being served that have not shown a valid token yet.
    std::size_t unauthenticated() const;
    // Refused connections held until their client closes them.
    std::size_t parked() const;

  private:
    explicit HttpServer(HttpConfig config) : config_(std::move(config)) {}
    struct Finish;
    void release(const std::string& caller, const std::string& key,
                 std::optional<std::uint64_t> ticket);
    // The request's checks in their fixed order, `caller` being what the
    // head's token named.
    void answer(const Request& request, const std::optional<std::string>& caller, int write_fd);
    // The session the request's bearer token names, if any.
    std::optional<std::string> caller_of(const Request& request) const;
    // Takes one of the peer's slots for unauthenticated connections; false
    // when it has none left.
    bool admit_unauthenticated(const std::string& peer);
    void release_unauthenticated(const std::string& peer);

    // Holds a refused connection until `until` or its client closes it;
    // false when the limit is reached (the caller closes it then).
    bool park(platform::UniqueFd& connection, std::chrono::steady_clock::time_point until);
    void hold_parked();

    HttpConfig config_;
    mutable std::mutex parked_mutex_;
    std::condition_variable parked_arrived_;
    std::vector<std::pair<platform::UniqueFd, std::chrono::steady_clock::time_point>> arriving_;
    std::size_t parked_ = 0;  // arriving and held, under parked_mutex_
    bool parking_ = false;    // the holding thread runs
    mutable std::mutex lanes_mutex_;
    std::condition_variable lane_turns_;
    std::map<std::string, Lane> lanes_;
    std::atomic<std::uint64_t> connections_{0};
    mutable std::mutex unauthenticated_mutex_;
    std::map<std::string, std::size_t> unauthenticated_;
};

}  // namespace pemu::mcp
