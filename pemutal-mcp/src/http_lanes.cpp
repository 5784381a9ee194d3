// Per-caller lanes: which "tools/list" and "tools/call" requests run, and
// when. Read-only requests of a caller run side by side; the others run one
// at a time in the order they were admitted, each after the previous one's
// answer was written. One mutex guards every lane and is never held while a
// tool runs or an answer is written.

#include <optional>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/http.hpp"
#include "pemu/mcp/protocol.hpp"

namespace pemu::mcp {

// Gives the request's place in its lane back on every way out of dispatch.
struct HttpServer::Finish {
    HttpServer& server;
    std::string caller;
    std::string key;
    std::optional<std::uint64_t> ticket;
    ~Finish() { server.release(caller, key, ticket); }
};

void HttpServer::release(const std::string& caller, const std::string& key,
                         std::optional<std::uint64_t> ticket) {
    {
        std::lock_guard lock(lanes_mutex_);
        auto lane = lanes_.find(caller);
        if (lane == lanes_.end()) return;
        lane->second.active.erase(key);
        if (ticket) {
            ++lane->second.now_serving;
        } else {
            --lane->second.readers;
        }
        const Lane& left = lane->second;
        if (left.active.empty() && left.readers == 0 && left.next_ticket == left.now_serving) {
            lanes_.erase(lane);
        }
    }
    if (ticket) lane_turns_.notify_all();
}

void HttpServer::cancel(const std::string& caller, const std::string& key) {
    std::lock_guard lock(lanes_mutex_);
    auto lane = lanes_.find(caller);
    if (lane == lanes_.end()) return;
    auto request = lane->second.active.find(key);
    if (request == lane->second.active.end()) return;
    // A change that has started runs to its end: stopping it half-way would
    // leave the engine in a state nobody asked for.
    if (!request->second.read_only && request->second.started) return;
    request->second.cancellation.cancel();
    lane_turns_.notify_all();
}

std::size_t HttpServer::lane_count() const {
    std::lock_guard lock(lanes_mutex_);
    return lanes_.size();
}

void HttpServer::dispatch(const std::string& caller, json::Value message, bool accepts_event_stream,
                          int write_fd) {
    const json::Value* raw_id = message.find("id");
    const json::Value id = raw_id ? *raw_id : json::Value(nullptr);
    const std::string key = id_key(raw_id);
    const bool is_read_only = read_only(message);
    const json::Value* method = message.find("method");
    const bool is_call = method && method->is_string() && method->as_string() == "tools/call";
    const Cancellation cancellation;

    std::optional<std::uint64_t> ticket;
    {
        std::unique_lock lock(lanes_mutex_);
        Lane& lane = lanes_[caller];
        if (lane.active.contains(key)) {
            lock.unlock();
            (void)write_json(write_fd, 200, error(id, -32600, duplicate_text));
            return;
        }
        const bool admitted = is_read_only
                                  ? lane.readers < lane_readers_limit
                                  : lane.next_ticket - lane.now_serving < lane_writers_limit;
        if (!admitted) {
            lock.unlock();
            (void)write_json(write_fd, 200,
                             success(id, tool_content(std::unexpected(std::string(busy_text)))));
            return;
        }
        lane.active.emplace(key, ActiveRequest{cancellation, is_read_only, false});
        if (is_read_only) {
            ++lane.readers;
        } else {
            ticket = lane.next_ticket++;
        }
    }
    const Finish finish{*this, caller, key, ticket};

    // The stream opens before the turn comes, so the client sees its head
    // (and heartbeats) while the request waits.
    std::optional<EventStream> stream;
    if (accepts_event_stream && is_call) {
        auto opened = EventStream::open(write_fd, message, cancellation, is_read_only);
        if (opened) {
            stream.emplace(std::move(*opened));
        } else {
            cancellation.cancel();
        }
    }

    {
        std::unique_lock lock(lanes_mutex_);
        if (ticket) {
            lane_turns_.wait(lock, [&] {
                auto lane = lanes_.find(caller);
                return lane == lanes_.end() || lane->second.now_serving == *ticket;
            });
        }
        auto lane = lanes_.find(caller);
        if (lane != lanes_.end()) {
            auto request = lane->second.active.find(key);
            if (request != lane->second.active.end()) {
                request->second.started = !cancellation.is_cancelled();
            }
        }
    }

    std::optional<json::Value> reply;
    if (!cancellation.is_cancelled()) {
        try {
            DirectBackend backend{bridge(caller, cancellation)};
            reply = mcp::handle_message(backend, std::move(message));
        } catch (...) {
            reply =
                success(id, tool_content(std::unexpected(std::string(unexpected_failure_text))));
        }
    }

    if (stream) {
        if (reply && !cancellation.is_cancelled()) stream->write_final(*reply);
        stream.reset();
    } else {
        (void)write_json(write_fd, 200, reply ? *reply : error(id, -32800, "Request cancelled"));
    }
}

}  // namespace pemu::mcp
