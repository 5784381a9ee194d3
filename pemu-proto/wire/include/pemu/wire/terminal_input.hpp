#pragma once
// The records of a key to press and of a terminal's keyboard modes.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "pemu/record/record.hpp"
#include "pemu/wire/enhanced.hpp"

namespace pemu::proto {

enum class NamedKey : std::uint8_t {
    arrow_up, arrow_down, arrow_right, arrow_left, home, end, page_up, page_down, insert,
    delete_, tab, enter, escape, backspace,
    f1, f2, f3, f4, f5, f6, f7, f8, f9, f10, f11, f12,
    f13, f14, f15, f16, f17, f18, f19, f20, f21, f22, f23, f24,
};
PEMU_ENUM(NamedKey);
inline constexpr std::size_t named_key_count = 38;

enum class KeypadKey : std::uint8_t {
    zero, one, two, three, four, five, six, seven, eight, nine,
    decimal, divide, multiply, subtract, add, equal, separator, enter,
};
PEMU_ENUM(KeypadKey);
inline constexpr std::size_t keypad_key_count = 18;

// A key event's logical key: a character (its text), a named key or a
// keypad key. {"character": …} | {"named": …} | {"keypad": …} on the wire.
struct Key {
    std::variant<std::string, NamedKey, KeypadKey> value;

    static Key character(std::string text) { return Key{std::move(text)}; }
    static Key named(NamedKey k) { return Key{k}; }
    static Key keypad(KeypadKey k) { return Key{k}; }

    friend bool operator==(const Key&, const Key&) = default;
};
PEMU_CODEC(Key);

struct Modifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool cmd = false;
    friend bool operator==(const Modifiers&, const Modifiers&) = default;
};
PEMU_RECORD(Modifiers);

enum class KeyAction : std::uint8_t { press, repeat, release };
PEMU_ENUM(KeyAction);

// What a key does: the key and the text it types. In memory only.
struct KeyEvent {
    Key key;
    std::optional<std::string> text;
    friend bool operator==(const KeyEvent&, const KeyEvent&) = default;
};

struct KeyboardState {
    std::optional<KeyboardEnhancements> enhancements;  // absent: no kitty protocol
    bool application_cursor_keys = false;              // DEC private mode 1
    bool application_keypad = false;
    friend bool operator==(const KeyboardState&, const KeyboardState&) = default;
};
PEMU_RECORD(KeyboardState);

}  // namespace pemu::proto
