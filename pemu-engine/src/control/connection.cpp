// One control connection from its first line to its end: the line reader,
// the first-line modes, control messages answered inline or from background
// request threads, and the event stream.

#include <array>
#include <atomic>
#include <memory>
#include <span>
#include <system_error>
#include <thread>

#include "pemu/engine/attach/attach_hub.hpp"
#include "pemu/engine/attach/preview_mux.hpp"
#include "pemu/engine/control/method_table.hpp"
#include "pemu/engine/control/server.hpp"
#include "pemu/engine/control/write.hpp"
#include "pemu/engine/registry/registered_session.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/json/json.hpp"
#include "pemu/platform/diagnostics.hpp"
#include "pemu/platform/file_facts.hpp"
#include "pemu/platform/peer_credentials.hpp"
#include "pemu/platform/allocator.hpp"
#include "pemu/platform/stream_socket.hpp"
#include "pemu/platform/thread_name.hpp"
#include "pemu/proto/methods/engine_params.hpp"
#include "pemu/proto/methods/terminal_input.hpp"
#include "pemu/telemetry/metrics.hpp"
#include "pemu/wire/frames.hpp"

namespace pemu::engine::control {

namespace {

inline constexpr std::size_t read_buffer_bytes = 8192;
inline constexpr std::size_t max_line_bytes = 4'194'304;
inline constexpr std::uint64_t max_background_requests = 32;
// What a connection's line keeps between requests; a longer one (a large
// request, or one refused at the maximum) is let go after its answer.
inline constexpr std::size_t steady_line_bytes = 65'536;
inline constexpr auto event_poll = std::chrono::milliseconds(250);

// Lines of one connection: at most max_line_bytes before the newline; bytes
// left at the end of the input without one are a last line.
class LineReader {
public:
    explicit LineReader(platform::UniqueFd fd) : fd_(std::move(fd)) {}

    enum class Status : std::uint8_t { line, end };

    platform::Result<Status> next(std::string& line) {
        line.clear();
        if (ended_) return Status::end;
        while (true) {
            if (start_ == filled_) {
                auto n = platform::stream_socket::receive(fd_.get(), std::span<char>(buffer_));
                if (!n) return std::unexpected(n.error());
                if (*n == 0) {
                    ended_ = true;
                    return line.empty() ? Status::end : Status::line;
                }
                start_ = 0;
                filled_ = *n;
            }
            const std::string_view available(buffer_.data() + start_, filled_ - start_);
            const std::size_t newline = available.find('\n');
            const std::string_view chunk = available.substr(0, newline);
            if (line.size() + chunk.size() > max_line_bytes) {
                return platform::fail(platform::ErrorKind::invalid_data,
                                      "control line exceeded the protocol maximum");
            }
            line.append(chunk);
            if (newline == std::string_view::npos) {
                start_ = filled_;
                continue;
            }
            start_ += newline + 1;
            return Status::line;
        }
    }

    // What was read after the current line: handed to a stream that takes
    // the connection over.
    std::string_view buffered() const {
        return std::string_view(buffer_.data() + start_, filled_ - start_);
    }
    // The connection's reading descriptor, for a stream that takes over.
    int fd() const noexcept { return fd_.get(); }

private:
    platform::UniqueFd fd_;
    std::array<char, read_buffer_bytes> buffer_{};
    std::size_t start_ = 0;
    std::size_t filled_ = 0;
    bool ended_ = false;
};

// The line of a connection. After a burst (a line above the steady size)
// the allocator is asked to give the freed memory back, once the line itself
// is gone: at the next request, or when the connection ends.
class ConnectionLine {
public:
    ConnectionLine() = default;
    ~ConnectionLine() {
        const bool burst = text.capacity() > steady_line_bytes;
        std::string().swap(text);
        if (burst) platform::allocator::release_free_memory();
    }
    ConnectionLine(const ConnectionLine&) = delete;
    ConnectionLine& operator=(const ConnectionLine&) = delete;

    void settle() {
        if (text.capacity() <= steady_line_bytes) return;
        std::string().swap(text);
        platform::allocator::release_free_memory();
    }

    std::string text;
};

// Counts the connection for as long as it lives.
struct ConnectionCount {
    std::shared_ptr<std::atomic<std::uint64_t>> counter;
    explicit ConnectionCount(std::shared_ptr<std::atomic<std::uint64_t>> c) : counter(std::move(c)) {
        counter->fetch_add(1);
    }
    ~ConnectionCount() { counter->fetch_sub(1); }
    ConnectionCount(const ConnectionCount&) = delete;
    ConnectionCount& operator=(const ConnectionCount&) = delete;
};

// Names each connection for the app-action hub; never reused in one run.
std::atomic<std::uint64_t> connection_ids{0};

// Starts a named thread of the server running `body`; nothing `body`
// throws escapes it. A server that is stopping starts nothing and says so
// as a thread that could not start.
void start_member(ControlServer& server, std::string_view name, ThreadSet::Body body) {
    if (!server.threads()->start(name, std::move(body))) {
        throw std::system_error(std::make_error_code(std::errc::operation_canceled),
                                "the engine is stopping");
    }
}

bool has_member(const json::Value& value, std::string_view key) {
    const json::Object* object = value.if_object();
    return object != nullptr && object->contains(key);
}

}  // namespace

struct ConnectionLoop {
    struct Subscription {
        std::shared_ptr<std::atomic<bool>> stop;
    };

    SharedServer server;
    SharedWriter writer;
    std::optional<Subscription> subscription;
    std::uint64_t connection_id = connection_ids.fetch_add(1) + 1;

    ~ConnectionLoop() {
        if (subscription) subscription->stop->store(true);
        // An app that leaves takes its actions with it, and nobody waits
        // for answers it will never send.
        server->app_actions_.withdraw(connection_id);
    }

    // The first line of the connection, when it opens one of the streams.
    // None: the line is a control message after all.
    std::optional<platform::Result<void>> first_line_mode(const std::string& line,
                                                          const LineReader& reader);
    platform::Result<void> attach(const proto::AttachRequest& request, const LineReader& reader);

    // The answer to one control message line, or none when nothing is
    // answered here.
    std::optional<MethodResult> handle(std::uint64_t id, std::string method,
                                       std::optional<json::Value> params);
    MethodResult subscribe(const std::optional<json::Value>& params);
    std::optional<MethodResult> start_background(std::uint64_t id, std::string method,
                                                 std::optional<json::Value> params);
};

std::optional<platform::Result<void>> ConnectionLoop::first_line_mode(const std::string& line,
                                                                     const LineReader& reader) {
    auto value = json::parse(line);
    // A preview set is tried first and taken only as version 1 with the
    // flag set; any other line goes on to the next form.
    if (value && has_member(*value, "preview_set")) {
        auto request = record::read_value<proto::PreviewSetRequest>(*value);
        if (request && request->version == 1 && request->preview_set) {
            auto served = preview_mux::serve(server->attach_hub(), server->registry(), reader.fd(),
                                             reader.buffered());
            // The client learns nothing more than the closed connection; the
            // reason goes to the daemon's diagnostics.
            if (!served) {
                platform::diagnostic_as_is("pemu-engine: preview set closed: " + served.error().message);
            }
            return served;
        }
    }
    if (value && has_member(*value, "preview")) {
        // Any other version, or a request that does not read, is closed
        // without an answer.
        auto request = record::read_value<proto::PreviewRequest>(*value);
        if (request && request->version == 1) {
            server->attach_hub()->serve_kind(server->registry(), request->preview.value, reader.fd(),
                                             reader.buffered(), writer, AttachKind{.preview = true});
        }
        return platform::Result<void>();
    }
    if (auto request = record::read_bytes<proto::AttachRequest>(line)) return attach(*request, reader);
    return std::nullopt;
}

platform::Result<void> ConnectionLoop::attach(const proto::AttachRequest& request,
                                              const LineReader& reader) {
    const std::string& id = request.attach.value;
    const auto& hub = server->attach_hub();
    {
        auto registry = server->registry()->lock_unless_poisoned();
        if (!registry) return {};
        if ((*registry)->is_note(id)) {
            registry->unlock();
            hub->reject(*writer, id, proto::AttachRejection::not_terminal());
            return {};
        }
        if (auto session = engine_session((*registry)->get(id));
            session && !session->allows_keyboard_controller(request.enhanced_keyboard)) {
            registry->unlock();
            hub->reject(*writer, id, proto::AttachRejection::keyboard_unsupported());
            return {};
        }
        (void)(*registry)->ensure_session_awake(id);
        (void)(*registry)->mark_seen(id);
        (*registry)->mark_dirty();
        if (auto record = (*registry)->record(id)) {
            server->events().publish_encoded("session.updated", *record, record->id.value);
        }
    }
    hub->serve_kind(server->registry(), id, reader.fd(), reader.buffered(), writer,
                    AttachKind{.preview = false,
                               .enhanced_keyboard = request.enhanced_keyboard,
                               .styles = request.terminal_styles,
                               .history = request.grid_history});
    return {};
}

MethodResult ConnectionLoop::subscribe(const std::optional<json::Value>& params) {
    proto::EventsSubscribeParams p;
    if (auto read = decode<proto::EventsSubscribeParams>(params)) p = std::move(*read);
    if (subscription) {
        subscription->stop->store(true);
        subscription.reset();
    }
    std::optional<std::vector<std::string>> sessions;
    if (p.sessions) {
        sessions.emplace();
        for (auto& s : *p.sessions) sessions->push_back(std::move(s.value));
    }
    auto stream = std::make_shared<EventStream>(
        server->events().subscribe(p.since_seq, Filter(sessions, p.kinds)));
    auto stop = std::make_shared<std::atomic<bool>>(false);
    try {
        start_member(*server, "pemu-control-events",
                     [stop, stream, w = writer](std::stop_token ending) {
                         while (!stop->load() && !ending.stop_requested()) {
                             auto event = stream->recv(event_poll, ending);
                             // A stream replaced while it waited delivers nothing more.
                             if (!event || stop->load()) continue;
                             if (!write_event_frame(*w, *event)) return;
                         }
                     });
    } catch (const std::system_error& e) {
        return std::unexpected(proto::ControlError(proto::ControlCode::internal, e.what()));
    }
    subscription = Subscription{stop};
    return json::Value(json::Object{{"subscribed", json::Value(true)}});
}

std::optional<MethodResult> ConnectionLoop::start_background(std::uint64_t id, std::string method,
                                                             std::optional<json::Value> params) {
    // The limit is daemon-wide: of two connections racing for the last slot
    // one gets it and the other is refused.
    auto& counter = *server->background_requests_;
    std::uint64_t running = counter.load();
    do {
        if (running >= max_background_requests) {
            return MethodResult(std::unexpected(proto::ControlError(
                proto::ControlCode::busy,
                "Too many operations are starting. Wait for one to finish and retry.")));
        }
    } while (!counter.compare_exchange_weak(running, running + 1));

    auto slot = std::shared_ptr<std::atomic<std::uint64_t>>(server->background_requests_);
    try {
        start_member(*server, "pemutald-background-request",
                     [server = server, w = writer, slot, id, method = std::move(method),
                      params = std::move(params)](std::stop_token) mutable {
                         // The slot goes back once, whatever happens below.
                         struct Release {
                             std::shared_ptr<std::atomic<std::uint64_t>> slot;
                             ~Release() { slot->fetch_sub(1); }
                         } release{slot};
                         MethodResult result = server->dispatch(method, std::move(params));
                         // A client that left loses its answer; nothing else.
                         (void)write_answer(*w, id, std::move(result));
                     });
    } catch (const std::system_error& e) {
        slot->fetch_sub(1);
        return MethodResult(std::unexpected(proto::ControlError(
            proto::ControlCode::internal,
            std::string("could not start the background request: ") + e.what())));
    }
    return std::nullopt;
}

std::optional<MethodResult> ConnectionLoop::handle(std::uint64_t id, std::string method,
                                                   std::optional<json::Value> params) {
    if (const MethodSpec* spec = find_spec(method); spec != nullptr && spec->per_connection()) {
        switch (spec->binding.connection) {
            case ConnectionMethod::events_subscribe: return subscribe(params);
            case ConnectionMethod::app_actions_publish: {
                auto p = decode<proto::AppActionsPublishParams>(params);
                if (!p) return MethodResult(std::unexpected(std::move(p.error())));
                return server->app_actions_.publish_params(connection_id, std::move(*p), writer);
            }
            case ConnectionMethod::app_reply: {
                auto p = decode<proto::AppReplyParams>(params);
                if (!p) return MethodResult(std::unexpected(std::move(p.error())));
                return server->app_actions_.reply(connection_id, std::move(*p));
            }
            case ConnectionMethod::none:
                return MethodResult(std::unexpected(unknown_method(method)));
        }
    }
    if (runs_in_background(method, params ? &*params : nullptr)) {
        return start_background(id, std::move(method), std::move(params));
    }
    return server->dispatch(method, std::move(params));
}

platform::Result<void> ControlServer::serve(const std::shared_ptr<ControlServer>& server,
                                            platform::UniqueFd connection) {
    // Only this user's programs may drive the daemon.
    if (auto peer = platform::peer_credentials(connection.get());
        !peer || peer->uid != platform::files::effective_uid()) {
        platform::diagnostic_as_is("pemu-engine: refused control connection from uid " +
                                   (peer ? std::to_string(peer->uid) : std::string("unknown")));
        return {};
    }
    ConnectionCount counted(server->connections_);
    pemu::telemetry::metrics::count("engine.connections", 1);
    auto reading = connection.duplicate();
    if (!reading) return std::unexpected(reading.error());

    try {
        ConnectionLoop loop{server, std::make_shared<ConnectionWriter>(std::move(connection)), {}};
        LineReader reader(std::move(*reading));
        bool first_line = true;
        ConnectionLine held_line;
        std::string& line = held_line.text;
        while (true) {
            held_line.settle();
            auto status = reader.next(line);
            if (!status) return std::unexpected(status.error());
            if (*status == LineReader::Status::end) return {};
            if (line.empty()) continue;

            if (first_line) {
                if (auto ended = loop.first_line_mode(line, reader)) return *ended;
            }
            first_line = false;

            auto message = proto::read_control_message(line);
            std::optional<MethodResult> answer;
            std::uint64_t id = 0;
            if (!message) {
                answer = std::unexpected(proto::ControlError(
                    proto::ControlCode::bad_request,
                    "could not parse control message: " + message.error().display()));
            } else if (auto* request = std::get_if<proto::ControlMessage::Request>(&message->value)) {
                id = request->id;
                answer = loop.handle(id, std::move(request->method), std::move(request->params));
            }
            if (!answer) continue;
            if (auto written = write_answer(*loop.writer, id, std::move(*answer)); !written) {
                return std::unexpected(written.error());
            }
        }
    } catch (const std::exception& e) {
        return platform::fail(platform::ErrorKind::other, e.what());
    } catch (...) {
        return platform::fail(platform::ErrorKind::other, "connection ended by an unknown failure");
    }
}

}  // namespace pemu::engine::control
