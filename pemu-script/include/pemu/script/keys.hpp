#pragma once
// Key chord text as scripts write it: modifiers joined by "-", a key name,
// strokes separated by blanks ("cmd-shift-d", "ctrl-a c", "ctrl--").
#include <optional>
#include <string>
#include <string_view>

namespace pemu::script::keys {

// "cmd", "ctrl", "alt", "shift", "fn", "super", "win" or "secondary", in any
// ASCII case.
bool modifier(std::string_view piece);
// A key name, already lower-cased: one character, a named key, f1 to f24.
bool known_key(std::string_view key);
// Nothing when the chord is acceptable; otherwise the message that names the
// text and the reason.
std::optional<std::string> check(std::string_view text);

}  // namespace pemu::script::keys
