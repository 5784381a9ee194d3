#include "pemu/mcp/control.hpp"

#include <span>
#include <utility>

#include "pemu/platform/stream_socket.hpp"

namespace pemu::mcp {

std::atomic<std::uint64_t> NEXT_REQUEST_ID{1};

namespace {

constexpr std::string_view closed_text = "daemon closed the control connection";

}  // namespace

ControlFailure ControlFailure::from_os(platform::Error error) {
    if (error.kind == platform::ErrorKind::would_block ||
        error.kind == platform::ErrorKind::timed_out) {
        return timed_out();
    }
    return ControlFailure{Kind::Io, std::move(error), {}, {}};
}

ControlFailure ControlFailure::text(std::string message) {
    return ControlFailure{Kind::Message, {}, std::move(message), {}};
}

std::string ControlFailure::describe() const {
    switch (kind) {
        case Kind::Io:
            return io.message;
        case Kind::Message:
            return message;
        case Kind::Remote:
            return remote.code + ": " + remote.message;
        case Kind::TimedOut:
            return "timed out";
        case Kind::Cancelled:
            return "cancelled";
    }
    return {};
}

ControlResult<ControlClient> ControlClient::connect(std::string_view path,
                                                    std::chrono::nanoseconds timeout) {
    if (timeout <= std::chrono::nanoseconds::zero()) {
        return std::unexpected(ControlFailure::from_os(
            platform::Error::invalid_input("the control timeout must be positive")));
    }
    // A timeout too long to add to the clock is the client's budget all the
    // same; only its first request finds it unusable.
    const auto now = platform::Clock::now();
    const Deadline deadline = timeout > Deadline::max() - now ? Deadline::max() : now + timeout;
    auto stream = platform::unix_socket::connect_until(path, deadline);
    if (!stream) return std::unexpected(ControlFailure::from_os(std::move(stream.error())));
    return ControlClient(std::move(*stream), timeout);
}

ControlResult<ControlClient> ControlClient::with_cancellation(ControlClient client,
                                                              Cancellation cancellation) {
    auto registration = Registration::make(cancellation, client.stream_);
    if (!registration) {
        return std::unexpected(ControlFailure::from_os(std::move(registration.error())));
    }
    if (!*registration) return std::unexpected(ControlFailure::cancelled());
    client.registration_ = std::move(**registration);
    client.cancellation_ = std::move(cancellation);
    return client;
}

ControlFailure ControlClient::io_failure(platform::Error error) const {
    if (cancellation_.is_cancelled()) return ControlFailure::cancelled();
    return ControlFailure::from_os(std::move(error));
}

ControlResult<json::Value> ControlClient::request(std::string_view method, json::Value params) {
    const auto now = platform::Clock::now();
    if (timeout_ > Deadline::max() - now) {
        return std::unexpected(ControlFailure::text("invalid request timeout"));
    }
    return request_until(method, std::move(params), now + timeout_);
}

ControlResult<json::Value> ControlClient::request_until(std::string_view method, json::Value params,
                                                        Deadline deadline,
                                                        std::vector<proto::ControlMessage::Event>* early_events) {
    const std::uint64_t id = NEXT_REQUEST_ID.fetch_add(1);
    std::string line = proto::write_control_message(proto::ControlMessage{
        proto::ControlMessage::Request{id, std::string(method), std::move(params)}});
    if (line.size() >= control_frame_limit) {
        return std::unexpected(
            ControlFailure::text("daemon request exceeds the frame limit; nothing was sent"));
    }
    line += '\n';
    if (cancellation_.is_cancelled()) return std::unexpected(ControlFailure::cancelled());
    if (platform::Clock::now() >= deadline) return std::unexpected(ControlFailure::timed_out());
    if (auto sent = platform::stream_socket::send_all_until(stream_.get(), line, deadline); !sent) {
        if (sent.error().kind == platform::ErrorKind::write_zero && !cancellation_.is_cancelled()) {
            return std::unexpected(ControlFailure::text(std::string(closed_text)));
        }
        return std::unexpected(io_failure(std::move(sent.error())));
    }
    if (cancellation_.is_cancelled()) return std::unexpected(ControlFailure::cancelled());

    while (true) {
        auto message = read_message_until(deadline);
        if (!message) return std::unexpected(std::move(message.error()));
        if (auto* event = std::get_if<proto::ControlMessage::Event>(&message->value)) {
            // A subscription's first events may come before its answer.
            if (early_events != nullptr) early_events->push_back(std::move(*event));
            continue;
        }
        auto* response = std::get_if<proto::ControlMessage::Response>(&message->value);
        if (!response || response->id != id) {
            return std::unexpected(
                ControlFailure::text("unexpected daemon message while waiting for a response"));
        }
        if (!response->outcome) {
            return std::unexpected(ControlFailure{
                ControlFailure::Kind::Remote, {}, {}, std::move(response->outcome.error())});
        }
        return std::move(*response->outcome);
    }
}

ControlResult<proto::ControlMessage> ControlClient::read_message_until(Deadline deadline) {
    if (cancellation_.is_cancelled()) return std::unexpected(ControlFailure::cancelled());
    std::string line;
    while (true) {
        if (platform::Clock::now() >= deadline) return std::unexpected(ControlFailure::timed_out());
        if (buffered_begin_ == buffered_end_) {
            auto got = platform::stream_socket::receive_before(
                stream_.get(), std::span<char>(buffer_->data(), buffer_->size()), deadline);
            if (!got) return std::unexpected(io_failure(std::move(got.error())));
            if (!*got) {
                if (cancellation_.is_cancelled()) {
                    return std::unexpected(ControlFailure::cancelled());
                }
                return std::unexpected(ControlFailure::timed_out());
            }
            if (**got == 0) return std::unexpected(ControlFailure::text(std::string(closed_text)));
            buffered_begin_ = 0;
            buffered_end_ = **got;
        }
        const std::string_view available(buffer_->data() + buffered_begin_,
                                         buffered_end_ - buffered_begin_);
        const std::size_t feed = available.find('\n');
        const std::size_t take = feed == std::string_view::npos ? available.size() : feed + 1;
        if (line.size() + take > control_frame_limit) {
            return std::unexpected(ControlFailure::text("daemon message exceeds the frame limit"));
        }
        line.append(available.substr(0, take));
        buffered_begin_ += take;
        if (feed != std::string_view::npos) {
            line.pop_back();
            auto message = proto::read_control_message(line);
            if (!message) return std::unexpected(ControlFailure::text("invalid daemon response"));
            return std::move(*message);
        }
        if (cancellation_.is_cancelled()) return std::unexpected(ControlFailure::cancelled());
    }
}

ControlResult<void> ControlClient::subscribe_observing(json::Value params, Deadline deadline,
                                                       const EventObserver& observer) {
    std::vector<proto::ControlMessage::Event> early;
    auto acknowledged = request_until("events.subscribe", std::move(params), deadline, &early);
    if (!acknowledged) return std::unexpected(std::move(acknowledged.error()));
    const json::Value* subscribed = acknowledged->find("subscribed");
    if (!subscribed || !subscribed->is_bool() || !subscribed->as_bool()) {
        return std::unexpected(
            ControlFailure::text("daemon did not acknowledge the event subscription"));
    }
    auto keep_going = observer(nullptr);
    if (!keep_going) return std::unexpected(std::move(keep_going.error()));
    for (auto& event : early) {
        if (!*keep_going) return {};
        keep_going = observer(&event);
        if (!keep_going) return std::unexpected(std::move(keep_going.error()));
    }
    while (*keep_going) {
        auto message = read_message_until(deadline);
        if (!message) return std::unexpected(std::move(message.error()));
        if (auto* event = std::get_if<proto::ControlMessage::Event>(&message->value)) {
            keep_going = observer(event);
            if (!keep_going) return std::unexpected(std::move(keep_going.error()));
        } else if (std::holds_alternative<proto::ControlMessage::Request>(message->value)) {
            return std::unexpected(
                ControlFailure::text("daemon sent a request on an event subscription"));
        }
    }
    return {};
}

}  // namespace pemu::mcp
