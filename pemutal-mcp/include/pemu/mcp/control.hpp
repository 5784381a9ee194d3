#pragma once
// The MCP server's client of the daemon's control socket: requests with
// process-wide ids and deadlines, event subscriptions fed to an observer,
// one line of at most 4 MiB in each direction, and a Cancellation that ends
// any of it from another thread.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/value.hpp"
#include "pemu/mcp/cancellation.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/expected.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/control/control_message.hpp"

namespace pemu::mcp {

// One line including its line feed, in both directions.
inline constexpr std::size_t control_frame_limit = 4u * 1024u * 1024u;

// Ids of every control request of this process, shared by all clients and
// threads; the first is 1.
extern std::atomic<std::uint64_t> NEXT_REQUEST_ID;

struct ControlFailure {
    enum class Kind { Io, Message, Remote, TimedOut, Cancelled };
    Kind kind = Kind::Io;
    platform::Error io;          // Io
    std::string message;         // Message
    proto::ControlError remote;  // Remote

    static ControlFailure from_os(platform::Error error);
    static ControlFailure text(std::string message);
    static ControlFailure timed_out() { return ControlFailure{Kind::TimedOut, {}, {}, {}}; }
    static ControlFailure cancelled() { return ControlFailure{Kind::Cancelled, {}, {}, {}}; }
    // For logs and agents: the message, "<code>: <message>", the system's
    // text, "timed out", "cancelled".
    std::string describe() const;
};

template <class T>
using ControlResult = platform::Expected<T, ControlFailure>;

// Called with nothing right after the subscription is acknowledged, then
// with each event; true to go on observing, false when done.
using EventObserver = std::function<ControlResult<bool>(const proto::ControlMessage::Event* event)>;

class ControlClient {
  public:
    using Deadline = platform::Deadline;

    static ControlResult<ControlClient> connect(std::string_view path,
                                                std::chrono::nanoseconds timeout);
    // The client registered with `cancellation` (in place of an earlier
    // registration); Cancelled when it has already fired.
    static ControlResult<ControlClient> with_cancellation(ControlClient client,
                                                          Cancellation cancellation);

    ControlResult<json::Value> request(std::string_view method, json::Value params);
    ControlResult<json::Value> request_until(std::string_view method, json::Value params,
                                             Deadline deadline,
                                             std::vector<proto::ControlMessage::Event>* early_events = nullptr);
    ControlResult<proto::ControlMessage> read_message_until(Deadline deadline);
    ControlResult<void> subscribe_observing(json::Value params, Deadline deadline,
                                            const EventObserver& observer);

  private:
    ControlClient(platform::UniqueFd stream, std::chrono::nanoseconds timeout)
        : timeout_(timeout),
          stream_(std::move(stream)),
          buffer_(std::make_unique<std::array<char, 8192>>()) {}
    ControlFailure io_failure(platform::Error error) const;

    std::chrono::nanoseconds timeout_;
    platform::UniqueFd stream_;
    std::unique_ptr<std::array<char, 8192>> buffer_;
    std::size_t buffered_begin_ = 0;
    std::size_t buffered_end_ = 0;
    Cancellation cancellation_;
    std::optional<Registration> registration_;
};

}  // namespace pemu::mcp
