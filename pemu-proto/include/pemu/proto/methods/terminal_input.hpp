#pragma once
// What clients type into a session's terminal: text, delivered messages and
// resizes. The readers take a request's `params` value; sessions are named
// by `sessionID` and not checked here (the methods do that).

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::proto {

// How long a submitting key waits after the text before it: a program that
// takes input arriving together as one paste (an Enter in it a newline)
// has taken the text whole by then, and the Enter is a key press of its own.
inline constexpr std::chrono::milliseconds submit_pause{80};

// `session.send_text`: `submit` pastes the text and follows it with a
// carriage return; without it the text is typed input only.
struct SendTextParams {
    SessionId session_id;
    std::string text;
    bool submit = false;

    friend bool operator==(const SendTextParams&, const SendTextParams&) = default;
};
PEMU_RECORD(SendTextParams);

// `session.send_key`: one key press. Unknown keys are refused, so a client
// that misspells `modifiers` learns it instead of typing the wrong key.
struct SendKeyParams {
    SessionId session_id;
    Key key;
    Modifiers modifiers;
    KeyAction action = KeyAction::press;

    // The key and the text it types; modifiers and action are the key
    // encoder's. Only a character key can fail: empty
    // (`empty_character`), more than one scalar or not printable
    // (`unprintable_character`). Shift upper-cases an ASCII letter's text,
    // never the key itself.
    std::expected<KeyEvent, std::string_view> event() const;

    static constexpr std::string_view empty_character = "a character key must contain one scalar";
    static constexpr std::string_view unprintable_character =
        "use one printable character or a named key";

    friend bool operator==(const SendKeyParams&, const SendKeyParams&) = default;
};
PEMU_RECORD(SendKeyParams);

// The answer of `session.send_key`: how many input bytes the key's encoding
// produced and the session accepted.
struct SendKeyResult {
    std::uint64_t bytes_accepted = 0;

    friend bool operator==(const SendKeyResult&, const SendKeyResult&) = default;
};
PEMU_RECORD(SendKeyResult);

// `session.deliver_message`: an at-most-once message; sender, message id and
// target identify the delivery.
struct DeliverMessageParams {
    SessionId session_id;
    std::string sender_id;
    std::string message_id;
    std::string text;
    bool submit = false;

    friend bool operator==(const DeliverMessageParams&, const DeliverMessageParams&) = default;
};
PEMU_RECORD(DeliverMessageParams);

// `session.resize`: carried as it comes, zero and negatives included; the
// method applies its own limits.
struct ResizeParams {
    SessionId session_id;
    std::int64_t cols = 0;
    std::int64_t rows = 0;

    friend bool operator==(const ResizeParams&, const ResizeParams&) = default;
};
PEMU_RECORD(ResizeParams);

// What kind of client attaches. Any role name this daemon does not know
// is an unrecognised client rather than an error, so newer clients can still
// attach.
enum class ClientRole : std::uint8_t { desktop, mobile, unrecognised };
PEMU_ENUM(ClientRole);

// The first line of a control connection that wants a session's live
// terminal stream. Read from that one line of text, never written by the
// daemon (record::read_bytes over the line, so a repeated key is refused
// with its position). `token` is held for the connection only.
struct AttachRequest {
    bool enhanced_keyboard = false;
    bool terminal_styles = false;
    bool grid_history = false;
    SessionId attach;
    std::optional<std::uint64_t> from_offset;
    std::optional<std::string> token;
    ClientRole role = ClientRole::desktop;

    friend bool operator==(const AttachRequest&, const AttachRequest&) = default;
};
PEMU_RECORD(AttachRequest);

// The first line of a connection that wants one session's preview stream.
// Unknown keys are refused.
struct PreviewRequest {
    std::uint16_t version = 0;
    SessionId preview;

    friend bool operator==(const PreviewRequest&, const PreviewRequest&) = default;
};
PEMU_RECORD(PreviewRequest);

// The first line of a connection that wants a preview set. Unknown keys are
// refused.
struct PreviewSetRequest {
    std::uint16_t version = 0;
    bool preview_set = false;
    bool terminal_graphics = false;

    friend bool operator==(const PreviewSetRequest&, const PreviewSetRequest&) = default;
};
PEMU_RECORD(PreviewSetRequest);

}  // namespace pemu::proto
