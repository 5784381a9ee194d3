#pragma once
// The bytes a terminal sends for one key: the classic xterm keyboard, and
// the kitty keyboard protocol for programs that switch it on. Pure
// functions; the caller writes the bytes into the terminal.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/wire/enhanced.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::proto {

// Why a key could not be encoded. Nothing is sent in any of these cases.
enum class KeyEncodingError : std::uint8_t {
    unsupported_release,  // a release with no protocol that can report it
    modes_unavailable,    // the key depends on a cursor mode nobody knows
    command_shortcut,     // cmd belongs to the application, not the terminal
    // Kept for callers that map every kind; no encoding path raises it.
    modified_application_keypad,
};

// The error's sentence, as answered to clients.
std::string_view key_encoding_error_text(KeyEncodingError error) noexcept;

// ESC [ 1 ; m final.
std::string csi_modified(std::uint8_t m, char final_byte);
// ESC O final.
std::string ss3(char final_byte);
// Without modifiers (m 1): ESC O final in application cursor mode, ESC [
// final otherwise; with modifiers the modified CSI form in either mode.
std::string encode_csi_key(std::uint8_t m, bool application_cursor_keys, char final_byte);

// The classic encoding of one key. Never fails; may be empty.
std::string encode_key(const KeyEvent& event, const Modifiers& modifiers,
                       bool application_cursor_keys, bool application_keypad);

// The one entry point: the kitty encoder when the program asked for it,
// otherwise the classic encoding after refusing what it cannot express.
// `state` absent means the terminal's modes are not known.
std::expected<std::string, KeyEncodingError> encode_action(
    const KeyEvent& event, const Modifiers& modifiers, const std::optional<KeyboardState>& state,
    KeyAction action);

namespace enhanced {

// The event as the kitty encoder sees it.
struct EnhancedKeyEvent {
    Key key;
    std::optional<std::string> text;

    static EnhancedKeyEvent from(const KeyEvent& event);
};

struct EnhancedModifiers {
    bool shift = false;
    bool ctrl = false;
    bool alt = false;
    bool super = false;
    bool hyper = false;
    bool meta = false;
    bool caps_lock = false;
    bool num_lock = false;

    // The protocol's bits: shift 1, alt 2, ctrl 4, super 8, hyper 16,
    // meta 32, caps lock 64, num lock 128.
    std::uint8_t bits() const noexcept;
};

struct NamedCode {
    std::uint16_t number = 0;
    char final_byte = 'u';
    friend bool operator==(const NamedCode&, const NamedCode&) = default;
};

NamedCode named_code(NamedKey key) noexcept;
std::uint16_t keypad_code(KeypadKey key) noexcept;

// CSI number ; modifiers+1 [: event type] [; text code points] final, with
// the number left out for an unmodified number-1 key with a letter final.
std::string sequence(std::uint32_t number, char final_byte, std::uint8_t modifier_bits,
                     KeyAction action, bool event_types, const std::optional<std::string>& text);

// The kitty encoding of one key under `flags`; falls back to the classic
// bytes where the protocol keeps them. Empty for an unreported release.
std::string encode(const EnhancedKeyEvent& event, const EnhancedModifiers& modifiers,
                   bool application_cursor_keys, bool application_keypad,
                   KeyboardEnhancements flags, KeyAction action);

}  // namespace enhanced

}  // namespace pemu::proto
