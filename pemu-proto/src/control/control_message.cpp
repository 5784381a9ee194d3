// The control line: its writer (keys in each case's fixed order) and its
// reader (parse, classify by presence, read the members, then the rest of
// the line).

#include "pemu/proto/control/control_message.hpp"

#include "pemu/json/reader.hpp"
#include "pemu/json/writer.hpp"

namespace pemu::proto {

namespace rec = pemu::record;

// The 2 reserves room for ": ". Code "busy" and message "wait" give "busy: wait", 4 + 2 + 4 = 10
// bytes.
std::string ControlError::text() const {
    std::string out;
    out.reserve(code.size() + 2 + message.size());
    out.append(code).append(": ").append(message);
    return out;
}

PEMU_RECORD(ControlError) {
    static const rec::RecordDesc d = rec::Record<ControlError>("ControlError")
                                         .field("code", &ControlError::code)
                                         .field("message", &ControlError::message);
    return d;
}

// An explicit null counts as missing, so {"method": null, "event": "x", "seq": 1} is classified as
// an event, not a request.
bool present(const json::Object& object, std::string_view key) {
    const json::Value* v = object.find(key);
    return v && !v->is_null();
}

namespace {

// Writes only the members; the braces around them come from write_control_message(), so it must
// run inside an open object.
struct LineWriter {
    json::Writer& w;

    void operator()(const ControlMessage::Request& r) const {
        w.key("id");
        w.u64(r.id);
        w.key("method");
        w.string(r.method);
        // A request without params omits the key, whereas an event writes "params" even when the
        // value is null.
        if (r.params) {
            w.key("params");
            w.value(*r.params);
        }
    }
    void operator()(const ControlMessage::Event& e) const {
        w.key("event");
        w.string(e.event);
        w.key("seq");
        w.u64(e.seq);
        w.key("params");
        w.value(e.params);
    }
    void operator()(const ControlMessage::Response& r) const {
        w.key("id");
        w.u64(r.id);
        // Exactly one of "ok" and "err" is written. A null result is written as "ok": null, which
        // classify() reads back as a null success.
        if (r.outcome) {
            w.key("ok");
            w.value(*r.outcome);
        } else {
            w.key("err");
            rec::write_to(w, r.outcome.error());
        }
    }
};

// A JSON value member taken out of the parsed line: none when absent or
// null. The line's value is ours, so it is moved, not copied.
std::optional<json::Value> take_optional(json::Object& object, std::string_view key) {
    json::Value* v = object.find(key);
    if (!v || v->is_null()) return std::nullopt;
    // The emptied member stays in the object, so each key should be taken only once.
    return std::move(*v);
}

// The order of the tests decides lines that fit several cases: "method" wins over "event", and
// either wins over a response. The object is consumed along the way, as the JSON values are moved
// out of it.
std::expected<ControlMessage, json::Error> classify(json::Object& o) {
    if (present(o, "method")) {
        auto id = decode_required<std::uint64_t>(o, "id");
        if (!id) return std::unexpected(std::move(id.error()));
        auto method = decode_required<std::string>(o, "method");
        if (!method) return std::unexpected(std::move(method.error()));
        return ControlMessage{
            ControlMessage::Request{*id, std::move(*method), take_optional(o, "params")}};
    }
    if (present(o, "event")) {
        auto event = decode_required<std::string>(o, "event");
        if (!event) return std::unexpected(std::move(event.error()));
        auto seq = decode_required<std::uint64_t>(o, "seq");
        if (!seq) return std::unexpected(std::move(seq.error()));
        return ControlMessage{ControlMessage::Event{std::move(*event), *seq,
                                                    take_optional(o, "params").value_or(nullptr)}};
    }
    // A line with neither "method" nor "event" must be a response, so a missing id is an error
    // here.
    auto id = decode_required<std::uint64_t>(o, "id");
    if (!id) return std::unexpected(std::move(id.error()));
    // An error wins when both "err" and "ok" are present.
    if (present(o, "err")) {
        auto err = decode_required<ControlError>(o, "err");
        if (!err) return std::unexpected(std::move(err.error()));
        return ControlMessage{ControlMessage::Response{*id, std::unexpected(std::move(*err))}};
    }
    // {"id": 7} alone reads as a success with a null result.
    return ControlMessage{ControlMessage::Response{*id, take_optional(o, "ok").value_or(nullptr)}};
}

}  // namespace

void write_control_message(json::Writer& w, const ControlMessage& message) {
    w.begin_object();
    std::visit(LineWriter{w}, message.value);
    w.end_object();
}

// The writer appends straight into `out`, which is complete once the inner call returns.
std::string write_control_message(const ControlMessage& message) {
    std::string out;
    json::StringWriter w(out);
    write_control_message(w, message);
    return out;
}

// Errors are reported in a fixed order: bad JSON, a value that is not an object, a bad envelope,
// then text after the value. So "{} x" reports the missing id, while "{\"id\": 1} x" gets as far
// as the trailing text and is refused for that.
std::expected<ControlMessage, json::Error> read_control_message(std::string_view line) {
    json::TextReader r(line);
    json::Value parsed;
    json::Error err;
    if (!r.parse_value(parsed, err)) return std::unexpected(std::move(err));
    json::Object* o = parsed.if_object();
    if (!o) return std::unexpected(json::Error::custom("control message must be a JSON object"));
    auto message = classify(*o);
    // What follows the value is looked at only once the envelope has read.
    if (message && !r.finish(err)) return std::unexpected(std::move(err));
    return message;
}

}  // namespace pemu::proto
