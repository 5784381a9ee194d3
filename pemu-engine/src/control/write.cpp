/*
 * Writes newline-ended JSON messages and event frames to a control connection, and turns engine
 * errors into the codes a client sees. Messages and frames are built completely in memory and then
 * handed over as one line, so the writer's mutex keeps lines from different threads from mixing.
 * Once the writer is marked poisoned, later writes are refused, because the peer could no longer
 * tell where a line begins. The error overloads feed into one another, from the most detailed kind
 * down to the plain platform error.
 */
#include "pemu/engine/control/write.hpp"

#include <array>
#include <charconv>

#include "pemu/engine/events/event_bus.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine::control {

platform::Result<void> ConnectionWriter::write_line(std::string_view bytes) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return platform::fail(platform::ErrorKind::other, "writer poisoned");
    try {
        return platform::stream_socket::send_all(socket_.get(), bytes);
    } catch (...) {
        // A line may have gone out in part: nothing later can be framed.
        poisoned_ = true;
        return platform::fail(platform::ErrorKind::other, "writer poisoned");
    }
}

// As write_line, but with a time limit, and here any failed send poisons the writer. The deadline
// is computed after the mutex is taken, so time spent waiting for another writer does not count
// against the limit.
platform::Result<void> ConnectionWriter::write_within(std::string_view bytes,
                                                      std::chrono::milliseconds limit) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return platform::fail(platform::ErrorKind::other, "writer poisoned");
    auto sent = platform::stream_socket::send_all_until(socket_.get(), bytes,
                                                        std::chrono::steady_clock::now() + limit);
    // A frame cut short cannot be followed by anything framed.
    if (!sent) poisoned_ = true;
    return sent;
}

platform::Result<platform::UniqueFd> ConnectionWriter::duplicate_socket() {
    std::lock_guard lock(mutex_);
    return socket_.duplicate();
}

// The newline is the frame's end mark, so it is added before the single write; sent separately,
// another thread's line could slip in ahead of it.
platform::Result<void> write_message(ConnectionWriter& writer, const proto::ControlMessage& message) {
    std::string line;
    line.reserve(128);
    json::StringWriter w(line);
    proto::write_control_message(w, message);
    line.push_back('\n');
    return writer.write_line(line);
}

platform::Result<void> write_answer(ConnectionWriter& writer, std::uint64_t id,
                                    std::expected<json::Value, proto::ControlError> outcome) {
    proto::ControlMessage message{proto::ControlMessage::Response{id, std::move(outcome)}};
    return write_message(writer, message);
}

// Builds the frame by hand so that a payload already serialized is not parsed again. The name is
// escaped, but params goes in as it is and must be valid JSON without a raw line break. Name a,
// sequence 7 and params null give {"event":"a","seq":7,"params":null} and a newline.
std::string event_frame(std::string_view name, std::uint64_t seq, std::string_view params) {
    std::string line;
    // The fixed text takes 30 of the 48 extra bytes, leaving 18 for digits. A longer number or an
    // escaped name just makes the string grow.
    line.reserve(name.size() + params.size() + 48);
    line.append(R"({"event":")");
    json::append_escaped(line, name);
    line.append(R"(","seq":)");
    // The largest 64-bit value has 20 digits, so the conversion cannot run out of room and its
    // error code needs no check.
    std::array<char, 24> digits{};
    auto [end, ec] = std::to_chars(digits.data(), digits.data() + digits.size(), seq);
    (void)ec;
    line.append(digits.data(), end);
    line.append(R"(,"params":)");
    line.append(params);
    line.append("}\n");
    return line;
}

platform::Result<void> write_event_frame(ConnectionWriter& writer, const Event& event) {
    const std::string_view params = event.payload ? std::string_view(*event.payload) : "null";
    return writer.write_line(event_frame(event.name, event.seq, params));
}

// The payload is examined before the plain error because it says more: a transport, SSH or input
// mode failure keeps its own code, where the fallback knows just not_found and internal.
proto::ControlError io_control_error(IoError error) {
    if (std::holds_alternative<RemoteTransportFailed>(error.payload)) {
        return {proto::ControlCode::remote_transport_failed,
                "Remote transport failed; the Agent's last state is preserved."};
    }
    if (auto* ssh = std::get_if<SshFailure>(&error.payload)) {
        return {remote::class_code(ssh->failure_class), std::move(ssh->user_message)};
    }
    if (auto* modes = std::get_if<InputModesUnavailable>(&error.payload)) {
        return {proto::ControlCode::input_modes_unavailable, std::move(modes->text)};
    }
    return io_control_error(std::move(error.error));
}

proto::ControlError io_control_error(platform::Error error) {
    if (error.kind == platform::ErrorKind::not_found) {
        return {proto::ControlCode::not_found, std::move(error.message)};
    }
    return {proto::ControlCode::internal, std::move(error.message)};
}

// An SSH classification wins over the general transport flag when both are set, since it carries a
// message for the user. With neither, the payload stays empty and the plain error decides.
proto::ControlError io_control_error(remote::Failure failure) {
    IoError error{static_cast<platform::Error>(failure), std::monostate{}};
    if (failure.ssh) {
        error.payload = SshFailure{failure.ssh->failure_class, failure.ssh->user_message()};
    } else if (failure.transport_failed) {
        error.payload = RemoteTransportFailed{};
    }
    return io_control_error(std::move(error));
}

// Every kind other than internal is reported as a bad request.
proto::ControlError migrate_control_error(MigrateError error) {
    if (error.kind == MigrateError::Kind::internal)
        return {proto::ControlCode::internal, std::move(error.message)};
    return {proto::ControlCode::bad_request, std::move(error.message)};
}

}  // namespace pemu::engine::control
