// The classic xterm keyboard, and the choice between it and the kitty
// protocol.

#include "pemu/wire/key_encoding.hpp"

#include <string>

namespace pemu::proto {

namespace {

constexpr char esc = '\x1b';

// 1 + shift + 2 alt + 4 ctrl; cmd never counts, terminals have no bit for it.
std::uint8_t modifier_parameter(const Modifiers& m) {
    // Plain keys give 1, which the encoders below read as no parameter at all. Shift with ctrl
    // gives 1 + 1 + 4 = 6, and all three together give 8, the largest value.
    return static_cast<std::uint8_t>(1 + (m.shift ? 1 : 0) + (m.alt ? 2 : 0) + (m.ctrl ? 4 : 0));
}

// ESC [ n ~ or ESC [ n ; m ~.
std::string tilde_key(unsigned n, std::uint8_t m) {
    std::string out = "\x1b[";
    out += std::to_string(n);
    // An m of 1 is left out, so delete_ sends ESC [ 3 ~ alone and ESC [ 3 ; 5 ~ with ctrl.
    if (m > 1) {
        out += ';';
        out += std::to_string(m);
    }
    out += '~';
    return out;
}

// The number of f5 to f24 in their tilde sequences; the gaps are xterm's.
unsigned function_key_number(NamedKey key) {
    // The index is the distance from f5, so f5 to f24 must stay consecutive in NamedKey and in
    // this order here. f5 gives 15, f6 gives 17 and f24, at index 19, gives 45. An earlier key
    // would wrap to a huge index, so callers must pass only this range.
    static constexpr unsigned numbers[] = {15, 17, 18, 19, 20, 21, 23, 24, 25, 26,
                                           28, 29, 31, 32, 33, 34, 42, 43, 44, 45};
    return numbers[static_cast<std::size_t>(key) - static_cast<std::size_t>(NamedKey::f5)];
}

// The fixed sequence of a named key, or nothing for tab, enter, escape and
// backspace, whose bytes depend on more than m.
std::optional<std::string> fixed_sequence(NamedKey key, std::uint8_t m, bool app_cursor) {
    switch (key) {
        case NamedKey::arrow_up:
            return encode_csi_key(m, app_cursor, 'A');
        case NamedKey::arrow_down:
            return encode_csi_key(m, app_cursor, 'B');
        case NamedKey::arrow_right:
            return encode_csi_key(m, app_cursor, 'C');
        case NamedKey::arrow_left:
            return encode_csi_key(m, app_cursor, 'D');
        case NamedKey::home:
            return encode_csi_key(m, app_cursor, 'H');
        case NamedKey::end:
            return encode_csi_key(m, app_cursor, 'F');
        case NamedKey::insert:
            return tilde_key(2, m);
        case NamedKey::delete_:
            return tilde_key(3, m);
        case NamedKey::page_up:
            return tilde_key(5, m);
        case NamedKey::page_down:
            return tilde_key(6, m);
        case NamedKey::f1:
            // The SS3 form has no place for a parameter, so f1 to f4 change to CSI once a modifier
            // is held: f1 is ESC O P alone and ESC [ 1 ; 2 P with shift.
            return m > 1 ? csi_modified(m, 'P') : ss3('P');
        case NamedKey::f2:
            return m > 1 ? csi_modified(m, 'Q') : ss3('Q');
        case NamedKey::f3:
            return m > 1 ? csi_modified(m, 'R') : ss3('R');
        case NamedKey::f4:
            return m > 1 ? csi_modified(m, 'S') : ss3('S');
        case NamedKey::tab:
        case NamedKey::enter:
        case NamedKey::escape:
        case NamedKey::backspace:
            return std::nullopt;
        default:
            // What reaches the default is f5 to f24. A new named key needs a case of its own
            // above, or it would index outside the number table.
            return tilde_key(function_key_number(key), m);
    }
}

// The control byte Ctrl makes of an ASCII character, when it makes one.
std::optional<char> control_byte(std::string_view character) {
    // An empty string or a multi-byte UTF-8 character has no control byte.
    if (character.size() != 1) return std::nullopt;
    const char c = character[0];
    // Both cases of a letter give the same byte, so c and C both become 3 and shift makes no
    // difference.
    if (c >= 'a' && c <= 'z') return static_cast<char>(c - 'a' + 1);
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 1);
    switch (c) {
        case ' ':
        case '2':
        case '@':
            return '\x00';
        case '3':
        case '[':
            return '\x1b';
        case '4':
        case '\\':
            return '\x1c';
        case '5':
        case ']':
            return '\x1d';
        case '6':
        case '^':
            return '\x1e';
        case '/':
        case '7':
        case '_':
            return '\x1f';
        case '8':
        case '?':
            return '\x7f';
        default:
            return std::nullopt;
    }
}

// Alt sends ESC before what the key sends.
std::string with_alt(bool alt, std::string bytes) {
    // Empty bytes stay empty, so alt with a key that sends nothing does not leave a lone ESC.
    if (alt && !bytes.empty()) bytes.insert(bytes.begin(), esc);
    return bytes;
}

// These are the keys to which fixed_sequence passes app_cursor; the two lists must agree.
// Modifiers are not considered, although a modified key sends the same bytes in both modes.
bool needs_cursor_mode(const Key& key) {
    const auto* named = std::get_if<NamedKey>(&key.value);
    if (named == nullptr) return false;
    switch (*named) {
        case NamedKey::arrow_up:
        case NamedKey::arrow_down:
        case NamedKey::arrow_right:
        case NamedKey::arrow_left:
        case NamedKey::home:
        case NamedKey::end:
            return true;
        default:
            return false;
    }
}

bool is_named(const Key& key, NamedKey which) {
    const auto* named = std::get_if<NamedKey>(&key.value);
    return named != nullptr && *named == which;
}

}  // namespace

std::string_view key_encoding_error_text(KeyEncodingError error) noexcept {
    switch (error) {
        case KeyEncodingError::unsupported_release:
            return "key release requires an unsupported keyboard protocol";
        case KeyEncodingError::modes_unavailable:
            return "terminal input modes are unavailable for this key";
        case KeyEncodingError::command_shortcut:
            return "Command shortcut is owned by the application";
        case KeyEncodingError::modified_application_keypad:
            return "modified application-keypad input is unsupported";
    }
    return "key cannot be encoded";
}

std::string csi_modified(std::uint8_t m, char final_byte) {
    return "\x1b[1;" + std::to_string(m) + final_byte;
}

std::string ss3(char final_byte) { return std::string{esc, 'O', final_byte}; }

std::string encode_csi_key(std::uint8_t m, bool application_cursor_keys, char final_byte) {
    // A modifier forces the CSI form in either mode: ctrl with arrow_up gives ESC [ 1 ; 5 A. Only
    // the plain key differs, ESC O A against ESC [ A.
    if (m > 1) return csi_modified(m, final_byte);
    return std::string{esc, application_cursor_keys ? 'O' : '[', final_byte};
}

std::string encode_key(const KeyEvent& event, const Modifiers& modifiers,
                       bool application_cursor_keys, bool /*application_keypad*/) {
    // Keypad keys send their text in both keypad modes: only the kitty
    // protocol gives them codes of their own.
    const std::uint8_t m = modifier_parameter(modifiers);
    if (const auto* named = std::get_if<NamedKey>(&event.key.value)) {
        // This must come before the general backspace branch, which does not look at cmd. It is
        // the one cmd combination encode_action lets through, and shift does not change it.
        if (*named == NamedKey::backspace && modifiers.cmd && !modifiers.ctrl && !modifiers.alt) {
            return "\x15";  // delete to the start of the line, as Ctrl+U
        }
        if (auto fixed = fixed_sequence(*named, m, application_cursor_keys)) return *fixed;
        // Back-tab carries no parameter, so ctrl or alt held with shift leave no trace in the
        // bytes.
        if (modifiers.shift && *named == NamedKey::tab) return "\x1b[Z";
        if (modifiers.shift && *named == NamedKey::enter)
            return "\x1b[13;" + std::to_string(m) + "u";
        if (*named == NamedKey::backspace) {
            return with_alt(modifiers.alt, modifiers.ctrl ? "\x08" : "\x7f");
        }
    } else if (const auto* character = std::get_if<std::string>(&event.key.value);
               character != nullptr && modifiers.ctrl) {
        // A character without a control byte falls through and sends its text.
        if (auto control = control_byte(*character)) {
            return with_alt(modifiers.alt, std::string(1, *control));
        }
    }
    // Unshifted tab and enter, escape, keypad keys and ordinary characters end here. An event
    // without text gives an empty string, not an error.
    return with_alt(modifiers.alt, event.text.value_or(std::string()));
}

std::expected<std::string, KeyEncodingError> encode_action(
    const KeyEvent& event, const Modifiers& modifiers, const std::optional<KeyboardState>& state,
    KeyAction action) {
    // Bits 4 and 16 alone do not select the enhanced encoder: 20 & 11 is 0, so such a state still
    // uses the classic keyboard.
    constexpr std::uint8_t selecting_flags = 1 | 2 | 8;
    if (state && !modifiers.cmd && state->enhancements &&
        (state->enhancements->bits & selecting_flags) != 0) {
        enhanced::EnhancedModifiers enhanced_modifiers;
        enhanced_modifiers.shift = modifiers.shift;
        enhanced_modifiers.ctrl = modifiers.ctrl;
        enhanced_modifiers.alt = modifiers.alt;
        return enhanced::encode(enhanced::EnhancedKeyEvent::from(event), enhanced_modifiers,
                                state->application_cursor_keys, state->application_keypad,
                                *state->enhancements, action);
    }
    // Press and repeat go on alike, since encode_key is not told the action.
    if (action == KeyAction::release) return std::unexpected(KeyEncodingError::unsupported_release);
    if (!state && needs_cursor_mode(event.key)) {
        return std::unexpected(KeyEncodingError::modes_unavailable);
    }
    // This follows the mode check, so cmd with an arrow and no state reports modes_unavailable,
    // not command_shortcut.
    if (modifiers.cmd &&
        !(is_named(event.key, NamedKey::backspace) && !modifiers.ctrl && !modifiers.alt)) {
        return std::unexpected(KeyEncodingError::command_shortcut);
    }
    // The default modes stand in only for keys that do not depend on cursor mode; the others have
    // already returned when the state is missing.
    const KeyboardState modes = state.value_or(KeyboardState{});
    return encode_key(event, modifiers, modes.application_cursor_keys, modes.application_keypad);
}

}  // namespace pemu::proto
