#pragma once
// The terminal settings the desktop app owns (`terminal.configure`, stored
// as `terminal.json`), the colour palette they carry, and the light or dark
// appearance that the palette and the spawn parameters name.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pemu/record/describe.hpp"

namespace pemu::proto {

// Written "light" or "dark"; read from that string or {"dark":null} ({} too
// from buffered content); any other name is an unknown variant.
enum class TerminalAppearance : std::uint8_t { light, dark };
PEMU_ENUM(TerminalAppearance);

// Red, green, blue: [r,g,b] on the wire.
using TerminalColor = std::array<std::uint8_t, 3>;

// The colours local terminals are painted with. Closed: any other key is
// refused. Colours 16 to 255 are the fixed xterm cube and ramp, not carried.
struct TerminalPalette {
    TerminalAppearance appearance = TerminalAppearance::dark;
    TerminalColor foreground{};
    TerminalColor background{};
    TerminalColor cursor{};
    std::array<TerminalColor, 16> ansi{};  // ANSI colours 0 to 15

    friend bool operator==(const TerminalPalette&, const TerminalPalette&) = default;
};
PEMU_RECORD(TerminalPalette);

struct TerminalConfigureParams {
    bool shell_integration = true;           // OSC 133 marks for new zsh and bash terminals
    std::optional<TerminalPalette> palette;  // none: colour queries stay unanswered
    // What a new local terminal executes instead of the login shell; an
    // empty list is a value of its own, distinct from none.
    std::optional<std::vector<std::string>> shell_command;

    friend bool operator==(const TerminalConfigureParams&,
                           const TerminalConfigureParams&) = default;
};
PEMU_RECORD(TerminalConfigureParams);

// The exact bytes of `terminal.json`: the pretty form, two-space indent,
// keys in field order, no line feed at the end.
std::string terminal_settings_text(const TerminalConfigureParams& settings);

// The body of the remote palette message: compact, keys in field order.
std::string compact_palette_text(const TerminalPalette& palette);

}  // namespace pemu::proto
