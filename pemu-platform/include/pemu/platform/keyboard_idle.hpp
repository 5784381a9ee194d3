#pragma once

// How long the person has not typed, for waits that must not land in the
// middle of their words.

#include <optional>

namespace pemu::platform {

// Seconds since the last keyboard or pointer input the display server saw
// (the XScreenSaver extension of the X server named by DISPLAY, through
// Debian's libXss, loaded when first needed). None without a display, the
// library or the extension: then nobody can be interrupted and waits end at
// once.
std::optional<double> keyboard_idle_seconds();

}  // namespace pemu::platform
