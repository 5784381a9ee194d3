#pragma once
// The error of every refused control request: a short snake_case code a
// program may branch on, and a full sentence for the person or the agent.

#include <string>
#include <string_view>

#include "pemu/record/describe.hpp"

namespace pemu::proto {

struct ControlError {
    std::string code;
    std::string message;

    ControlError() = default;
    // Neither part is checked: each method chooses its own codes.
    ControlError(std::string_view error_code, std::string error_message)
        : code(error_code), message(std::move(error_message)) {}

    // "code: message", as logs and printing clients show it.
    std::string text() const;

    friend bool operator==(const ControlError&, const ControlError&) = default;
};
// Written {"code":…,"message":…}; read from that object (other keys
// skipped) or from ["code","message"].
PEMU_RECORD(ControlError);

}  // namespace pemu::proto
