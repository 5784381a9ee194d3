#pragma once
// Everything the daemon sends on a control connection goes out through here:
// one whole line at a time under the connection's writer mutex, so that the
// connection thread, its background request threads and its event stream
// never interleave inside a line. Also the one mapping from I/O errors to
// control errors that handlers use, and the byte counter that sizes answers
// without building them.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/engine/remote/failure.hpp"
#include "pemu/engine/remote/ssh_error.hpp"
#include "pemu/json/writer.hpp"
#include "pemu/platform/error.hpp"
#include "pemu/platform/fd.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/control/control_message.hpp"

namespace pemu::engine {
struct Event;
}

namespace pemu::engine::control {

// One connection's writing side. Shared by every thread that writes to the
// connection; the socket closes when the last of them lets go.
class ConnectionWriter {
public:
    explicit ConnectionWriter(platform::UniqueFd socket) : socket_(std::move(socket)) {}

    // Writes the bytes whole under the mutex. After a writer failed while
    // holding the mutex every later write fails with "writer poisoned".
    platform::Result<void> write_line(std::string_view bytes);

    // Writes the bytes whole under the mutex unless that takes longer than
    // `limit` (a refusal to a client that does not read).
    platform::Result<void> write_within(std::string_view bytes, std::chrono::milliseconds limit);
    // A duplicate of the socket, taken under the mutex (for a stream that
    // writes through its own queue from then on).
    platform::Result<platform::UniqueFd> duplicate_socket();

    int fd() const noexcept { return socket_.get(); }

private:
    std::mutex mutex_;
    bool poisoned_ = false;
    platform::UniqueFd socket_;
};

using SharedWriter = std::shared_ptr<ConnectionWriter>;

// The message as compact JSON and a line feed, encoded before the lock is
// taken.
platform::Result<void> write_message(ConnectionWriter& writer, const proto::ControlMessage& message);

// The answer to request `id`.
platform::Result<void> write_answer(ConnectionWriter& writer, std::uint64_t id,
                                    std::expected<json::Value, proto::ControlError> outcome);

// {"event":<name>,"seq":<seq>,"params":<payload>} and a line feed, built
// around the bus's bytes without parsing them again.
std::string event_frame(std::string_view name, std::uint64_t seq, std::string_view params);
platform::Result<void> write_event_frame(ConnectionWriter& writer, const Event& event);

// The failures that reach handlers from remote hosts and sessions, carried
// beside the I/O error they came with.
struct RemoteTransportFailed {};

using remote::SshFailureClass;

struct SshFailure {
    SshFailureClass failure_class = SshFailureClass::other;
    std::string user_message;
};

struct InputModesUnavailable {
    std::string text;
};

struct IoError {
    platform::Error error;
    std::variant<std::monostate, RemoteTransportFailed, SshFailure, InputModesUnavailable> payload;
};

// The payload decides first; then not found gives "not_found" and every
// other kind "internal", with the error's text.
proto::ControlError io_control_error(IoError error);
proto::ControlError io_control_error(platform::Error error);
// A remote host client's failure keeps what it carries: an SSH failure
// answers its class's code, a failed transport "remote_transport_failed".
proto::ControlError io_control_error(remote::Failure failure);

// A failed session migration: its internal kind is "internal", every other
// kind "bad_request"; the message is kept.
struct MigrateError {
    enum class Kind : std::uint8_t { internal, invalid, unsupported, not_found };
    Kind kind = Kind::internal;
    std::string message;
};
proto::ControlError migrate_control_error(MigrateError error);

namespace encoded_len {

// A writer that only counts: encoding a value into it leaves the exact
// length of the value's compact text, and nothing is stored.
class Count final : public json::Writer {
public:
    std::uint64_t count() const noexcept { return counter_.count(); }

    void null() override { counter_.null(); }
    void boolean(bool b) override { counter_.boolean(b); }
    void number(json::Number n) override { counter_.number(n); }
    void string(std::string_view s) override { counter_.string(s); }
    void begin_array() override { counter_.begin_array(); }
    void end_array() override { counter_.end_array(); }
    void begin_object() override { counter_.begin_object(); }
    void key(std::string_view k) override { counter_.key(k); }
    void end_object() override { counter_.end_object(); }

private:
    json::CountWriter counter_;
};

}  // namespace encoded_len

}  // namespace pemu::engine::control
