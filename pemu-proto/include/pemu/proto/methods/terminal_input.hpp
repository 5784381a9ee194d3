#pragma once
// What clients type into a session's terminal: text, delivered messages and
// resizes. The readers take a request's `params` value; sessions are named
// by `sessionID` and not checked here (the methods do that).

#include <cstdint>
#include <string>

#include "pemu/proto/core/wire.hpp"
#include "pemu/record/record.hpp"

namespace pemu::proto {

// `session.send_text`: `submit` pastes the text and follows it with a
// carriage return; without it the text is typed input only.
struct SendTextParams {
    SessionId session_id;
    std::string text;
    bool submit = false;

    friend bool operator==(const SendTextParams&, const SendTextParams&) = default;
};
PEMU_RECORD(SendTextParams);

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

}  // namespace pemu::proto
