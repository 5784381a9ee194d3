#pragma once
// One line of the control socket: a request, an event or a response, with
// its compact writer and its reader. Framing is the caller's: the reader is
// given one line without its line end, the writer's text gets one appended.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/json/error.hpp"
#include "pemu/json/value.hpp"
#include "pemu/proto/control/control_error.hpp"
#include "pemu/record/record.hpp"

namespace pemu::json {
class Writer;
}

namespace pemu::proto {

struct ControlMessage {
    // A call of `method`; the caller chooses `id`.
    struct Request {
        std::uint64_t id = 0;
        std::string method;
        std::optional<json::Value> params;  // none: written without "params"
        friend bool operator==(const Request&, const Request&) = default;
    };
    // Pushed by the daemon; `seq` is the event bus's counter.
    struct Event {
        std::string event;
        std::uint64_t seq = 0;
        json::Value params;  // null when the event has none; always written
        friend bool operator==(const Event&, const Event&) = default;
    };
    // The answer to the request with the same `id`: a result ("ok", null
    // when the method returns nothing) or an error ("err").
    struct Response {
        std::uint64_t id = 0;
        std::expected<json::Value, ControlError> outcome;
        friend bool operator==(const Response&, const Response&) = default;
    };

    std::variant<Request, Event, Response> value;

    friend bool operator==(const ControlMessage&, const ControlMessage&) = default;
};

// True when the object has `key` and its value is not null.
bool present(const json::Object& object, std::string_view key);

// The member under `key` read with T's reader ("missing field `key`" when
// the key is absent; null is handed to the reader).
template <class T>
std::expected<T, json::Error> decode_required(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v) return std::unexpected(json::missing_field(key));
    return record::read_value<T>(*v);
}

// None when the key is absent or null; otherwise read as decode_required.
template <class T>
std::expected<std::optional<T>, json::Error> decode_optional(const json::Object& object,
                                                             std::string_view key) {
    const json::Value* v = object.find(key);
    if (!v || v->is_null()) return std::optional<T>();
    auto read = record::read_value<T>(*v);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<T>(std::move(*read));
}

// One line of compact JSON (no line end). Keys per case: "id", "method",
// "params" (only when present); "id", "ok" or "err"; "event", "seq",
// "params" (always).
std::string write_control_message(const ControlMessage& message);
void write_control_message(json::Writer& w, const ControlMessage& message);

// Reads one line: parses it whole (nesting limit, syntax errors with their
// position), classifies it by the presence of "method", then "event", else
// takes it as a response, reads the members, and only then checks that
// nothing but blanks follows. Envelope errors carry no position. A failed
// read yields no message at all.
std::expected<ControlMessage, json::Error> read_control_message(std::string_view line);

}  // namespace pemu::proto
