#pragma once

// One key press through the X server's XTEST extension, with modifier keys
// held around it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::voice {

inline constexpr std::string_view press_usage =
    "usage: pemu-voice press --code KEYCODE [--modifiers cmd,ctrl,alt,shift,fn]";

// Decimal digits with an optional leading plus sign, 0..65535.
std::optional<std::uint16_t> parse_key_code(std::string_view text);

// The X key names to hold for a comma-separated modifier list, each once, in
// a fixed order: plain names first, then the side names. Unknown names and
// `fn` (which has no X key) add nothing.
std::vector<std::string> modifier_keys(std::string_view list);

// The press command.
void run_press(const std::vector<std::string>& args);

}  // namespace pemu::voice
