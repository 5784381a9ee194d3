#pragma once

// The saved form of the kitty keyboard-mode state: both screens' stacks and
// the active flags, in a small versioned byte format.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::term {

struct KeyboardSnapshot {
    std::vector<std::uint8_t> stack;        // shown screen, oldest first
    std::vector<std::uint8_t> other_stack;  // kept inactive screen
    std::uint8_t active = 0;

    // Version 1: version, active, u16 LE lengths of both stacks, the stacks.
    std::string encode() const;
    static std::optional<KeyboardSnapshot> decode(std::string_view bytes);
    bool has_enhancements() const;

    friend bool operator==(const KeyboardSnapshot&, const KeyboardSnapshot&) = default;
};

// The kitty flags held in a mode word (bits 18 to 22).
inline std::uint8_t keyboard_modes_from(std::uint32_t mode_word) {
    return static_cast<std::uint8_t>((mode_word >> 18) & 0x1F);
}

}  // namespace pemu::term
