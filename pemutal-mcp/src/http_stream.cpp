// Answers as server-sent event streams, with a heartbeat thread that keeps
// a long wait or spawn visible to the client (progress notifications when
// the request carried a progress token, comments otherwise).

#include <chrono>
#include <utility>

#include "pemu/json/json.hpp"
#include "pemu/mcp/http.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"

namespace pemu::mcp {

namespace {

// Only calls to these tools get a heartbeat thread. The prefix test takes in each name that begins
// with "wait_", while the spawn tools must match exactly.
bool beats_for(std::string_view tool) {
    return tool.starts_with("wait_") || tool == "spawn_agents" || tool == "spawn_agent";
}

// The temporary UniqueFd exists only to reach its duplicate() method. It must release the number
// on success and failure alike, or its destructor would close a descriptor that still belongs to
// the caller.
platform::Result<platform::UniqueFd> duplicate(int fd) {
    platform::UniqueFd borrowed(fd);
    auto copy = borrowed.duplicate();
    (void)borrowed.release();
    return copy;
}

}  // namespace

// The blank line ends the event. The payload has to stay on one line, because a raw line break in
// it would end the data field early.
std::string event(const json::Value& value) {
    return "event: message\ndata: " + json::to_text(value) + "\n\n";
}

// The head goes out before the heartbeat thread exists, so that write needs no lock. Errors come
// only from duplicating the descriptor or writing the head; past that point a stream is returned,
// with or without heartbeats.
platform::Result<EventStream> EventStream::open(int write_fd, const json::Value& message,
                                                const Cancellation& cancellation, bool read_only) {
    auto handle = duplicate(write_fd);
    if (!handle) return std::unexpected(std::move(handle.error()));
    if (auto head =
            write_head(handle->get(), 200, {{"Content-Type", "text/event-stream"}}, std::nullopt);
        !head) {
        return std::unexpected(std::move(head.error()));
    }
    EventStream stream;
    stream.stream_ = std::make_shared<Shared>();
    stream.stream_->fd = std::move(*handle);

    const json::Value* params = message.find("params");
    const json::Value* name = params ? params->find("name") : nullptr;
    if (name == nullptr || !name->is_string() || !beats_for(name->as_string())) return stream;
    // The token is copied because the thread outlives this call, and dispatch moves the message
    // away while the thread may still be beating.
    std::optional<json::Value> token;
    if (const json::Value* meta = params->find("_meta")) {
        if (const json::Value* found = meta->find("progressToken")) token = *found;
    }
    stream.heartbeat_ = std::make_shared<Stop>();
    try {
        stream.thread_ = std::thread(&EventStream::beat, stream.heartbeat_, stream.stream_,
                                     name->as_string(), std::move(token), cancellation, read_only);
    } catch (...) {
        // Without a thread the request goes on without heartbeats.
    }
    return stream;
}

// Each round sleeps one interval and then writes, so a call that ends within the first interval
// sends no heartbeat.
void EventStream::beat(std::shared_ptr<Stop> stop, std::shared_ptr<Shared> stream, std::string tool,
                       std::optional<json::Value> token, Cancellation cancellation,
                       bool read_only) {
    platform::set_current_thread_name("pemu-mcp-http-progress");
    const auto started = std::chrono::steady_clock::now();
    while (true) {
        {
            std::unique_lock lock(stop->mutex);
            // True means stopped, false means the interval has passed. The lock is dropped before
            // the socket write, so a slow send does not keep stop_heartbeat from setting the flag.
            if (stop->wake.wait_for(lock, heartbeat_interval, [&] { return stop->stopped; })) {
                return;
            }
        }
        // Whole seconds, rounded down: 14.9 s of waiting is reported as 14.
        const auto seconds =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
        std::string bytes;
        if (token) {
            json::Value notification(json::Object{
                {"jsonrpc", "2.0"},
                {"method", "notifications/progress"},
                {"params", json::Object{{"message", tool + ": still waiting after " +
                                                        std::to_string(seconds) + "s"},
                                        {"progress", seconds},
                                        {"progressToken", *token}}},
            });
            bytes = event(notification);
        } else {
            bytes = ": waiting\n\n";
        }
        platform::Result<void> written;
        {
            std::lock_guard lock(stream->mutex);
            written = platform::stream_socket::send_all(stream->fd.get(), bytes);
        }
        if (!written) {
            // A client that has gone cannot use what a read goes on to find;
            // a change, once started, runs to its end all the same.
            if (read_only) cancellation.cancel();
            return;
        }
    }
}

// The lock ends with the if block, before the join; holding it longer would deadlock, since the
// thread needs the mutex to see the flag. A second call finds no Stop and no joinable thread and
// does nothing.
void EventStream::stop_heartbeat() {
    if (std::shared_ptr<Stop> stop = std::exchange(heartbeat_, nullptr)) {
        std::lock_guard lock(stop->mutex);
        stop->stopped = true;
        stop->wake.notify_all();
    }
    if (thread_.joinable()) thread_.join();
}

void EventStream::write_final(const json::Value& answer) {
    // The heartbeat has ended before the final event, so none follows it.
    stop_heartbeat();
    if (!stream_) return;
    const std::string bytes = event(answer);
    std::lock_guard lock(stream_->mutex);
    (void)platform::stream_socket::send_all(stream_->fd.get(), bytes);
}

}  // namespace pemu::mcp
