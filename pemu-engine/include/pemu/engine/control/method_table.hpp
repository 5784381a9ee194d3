#pragma once
// The method table: which of the catalog's 112 methods is admitted how, and
// how its params and results cross the wire. A name is matched exactly
// (length, then bytes); a method whose handler has not landed yet answers
// the same `not_found` as a name the catalog does not have.
//
// Admission, in this order, before any handler runs: the note check, the
// account gate (writer or reader, only tried), the session operation guard;
// what was taken is released in reverse order whatever the handler answers.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/proto/control/method_catalog.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::control {

class ControlServer;

// The admission steps and the threading of one method.
struct MethodGates {
    bool note_checked = false;  // refused for a note session
    bool account_writer = false;
    bool account_reader = false;
    bool operation_guarded = false;  // one at a time per "sessionID"
    bool per_connection = false;     // answered by the connection loop itself
    bool background = false;         // runs on a background request thread
    bool background_with_host = false;  // ... when params hold "host" as a string
};

// The gates of the catalog entry `index`; all off for method_count.
MethodGates gates_of(std::size_t index) noexcept;
MethodGates gates_of(std::string_view method) noexcept;

// Whether a request runs on a background request thread.
bool runs_in_background(std::string_view method, const json::Value* params) noexcept;

// "method \"<name>\" is not implemented by this engine yet", the name
// escaped as a JSON string.
proto::ControlError unknown_method(std::string_view method);

// A method's handler alone, for callers inside the daemon that already hold
// what the admission steps would take (the account gate, the session's
// reservation); a method without a handler answers `unknown_method`.
std::expected<json::Value, proto::ControlError> call_handler(ControlServer& server,
                                                            std::string_view method,
                                                            std::optional<json::Value> params);

// The texts of the admission refusals.
inline constexpr std::string_view account_writer_refusal =
    "An account or session operation is already in progress. Retry when it finishes.";
inline constexpr std::string_view account_reader_refusal =
    "An account switch is in progress. Retry when it finishes.";
inline constexpr std::string_view session_busy_refusal =
    "Another operation is already changing this session. Wait for it to finish.";

// The params as T: absent params read as an empty object; a failure is
// `bad_request` with the reader's text.
template <class T>
std::expected<T, proto::ControlError> decode(const std::optional<json::Value>& params) {
    static const json::Value empty{json::Object{}};
    auto read = record::read_value<T>(params ? *params : empty);
    if (!read)
        return std::unexpected(
            proto::ControlError(proto::ControlCode::bad_request, read.error().display()));
    return std::move(*read);
}

// A refusal: the code and the message the client reads.
inline std::unexpected<proto::ControlError> fail(proto::ControlCode code, std::string message) {
    return std::unexpected(proto::ControlError(code, std::move(message)));
}

// A result record in its wire form.
template <class T>
std::expected<json::Value, proto::ControlError> encode(const T& result) {
    return record::write_value(result);
}

// A reservation of one session id in the server's busy set, released when
// the guard goes away.
class SessionOperation {
public:
    SessionOperation() = default;
    SessionOperation(SessionOperation&& other) noexcept;
    SessionOperation& operator=(SessionOperation&&) = delete;
    ~SessionOperation();

    // For the twelve operation-guarded methods whose params hold
    // "sessionID" as a string: reserves it; for every other request a guard
    // that holds nothing.
    static std::expected<SessionOperation, proto::ControlError> acquire(
        ControlServer& server, std::string_view method, const std::optional<json::Value>& params);
    static std::expected<SessionOperation, proto::ControlError> reserve(
        ControlServer& server, std::optional<std::string> session_id);

    const std::optional<std::string>& session() const { return session_; }

private:
    ControlServer* server_ = nullptr;
    std::optional<std::string> session_;
};

}  // namespace pemu::engine::control
