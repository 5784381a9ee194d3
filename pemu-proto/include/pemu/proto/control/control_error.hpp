#pragma once
// The error of every refused control request: a short snake_case code a
// program may branch on, and a full sentence for the person or the agent.

#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/control/control_code.hpp"
#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct ControlError {
    // The code's wire text. The daemon only ever writes one of its own codes;
    // an error read off the wire keeps whatever text the peer sent.
    std::string code;
    std::string message;

    ControlError() = default;
    ControlError(ControlCode error_code, std::string error_message)
        : code(wire_text(error_code)), message(std::move(error_message)) {}

    // An error as a peer wrote it, its code kept even when this build does not
    // know it.
    static ControlError from_wire(std::string wire_code, std::string error_message) {
        ControlError error;
        error.code = std::move(wire_code);
        error.message = std::move(error_message);
        return error;
    }

    // The code, when it is one this build knows.
    std::optional<ControlCode> known_code() const noexcept { return parse_control_code(code); }
    bool is(ControlCode expected) const noexcept { return code == wire_text(expected); }

    // "code: message", as logs and printing clients show it.
    std::string text() const;

    friend bool operator==(const ControlError&, const ControlError&) = default;
};
// Written {"code":…,"message":…}; read from that object (other keys
// skipped) or from ["code","message"].
PEMU_RECORD(ControlError);

}  // namespace pemu::proto
