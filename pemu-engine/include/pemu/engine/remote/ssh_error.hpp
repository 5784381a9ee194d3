#pragma once
// What went wrong when `ssh` itself failed (exit status 255): its standard
// error sorted into one of eleven classes, each with the error kind callers
// test and a sentence that tells the user what to check. The class names are
// also the control error codes under which such a failure is reported.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"
#include "pemu/proto/control/control_code.hpp"

namespace pemu::engine::remote {

enum class SshFailureClass : std::uint8_t {
    unresolved_host,
    refused,
    unreachable,
    timeout,
    auth_failed,
    host_key,
    host_key_changed,
    connection_closed,
    config,
    control_master,
    other,
};

// The control error code a failure of this class is reported under.
proto::ControlCode class_code(SshFailureClass c) noexcept;
// "ssh_refused" and so on: the code's text, also the telemetry class.
std::string_view class_name(SshFailureClass c) noexcept;
// The kind of the error that carries a failure of this class.
platform::ErrorKind class_error_kind(SshFailureClass c) noexcept;
// The fixed sentence for the user.
std::string_view class_user_text(SshFailureClass c) noexcept;

// The class of a whole standard error; `other` when no line tells.
SshFailureClass classify(std::string_view stderr_bytes);
// The class one line tells, if any.
std::optional<SshFailureClass> classify_line(std::string_view line);
// Lines that are noise and never decide a class (`trimmed` already trimmed).
bool is_benign(std::string_view trimmed);

struct SshFailure {
    SshFailureClass failure_class = SshFailureClass::other;
    std::string_view phase;             // a literal naming the step
    std::optional<std::string> detail;  // the last telling line, at most 300 characters

    static SshFailure make(SshFailureClass c, std::string_view phase, std::string_view stderr_bytes);
    std::string user_message() const;
    // The phase, " failed: " and the user message.
    std::string display() const;
    // SshFailure { class: Refused, phase: "...", detail: Some("...") }
    std::string debug() const;
    friend bool operator==(const SshFailure&, const SshFailure&) = default;
};

// The longest detail kept, in characters.
inline constexpr std::size_t ssh_detail_chars = 300;

}  // namespace pemu::engine::remote
