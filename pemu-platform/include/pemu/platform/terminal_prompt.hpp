#pragma once

// One question on the controlling terminal (/dev/tty), whatever the standard
// streams are: the text is written there and one line is read back, with
// echo off for a secret. The terminal's settings are put back afterwards,
// also when a signal ends or stops the process meanwhile (signals left at
// their default action are caught for that while the secret is asked).

#include <optional>
#include <string>
#include <string_view>

#include "pemu/platform/error.hpp"

namespace pemu::platform::terminal {

// None when the process has no controlling terminal or the input ended
// (end of file) before a line feed; the line without its line feed
// otherwise.
Result<std::optional<std::string>> ask(std::string_view text, bool secret);

}  // namespace pemu::platform::terminal
