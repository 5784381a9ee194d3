// The kitty keyboard protocol's key sequences.

#include <string>
#include <vector>

#include "pemu/platform/utf8.hpp"
#include "pemu/wire/key_encoding.hpp"

namespace pemu::proto::enhanced {

namespace {

// Bits of KeyboardEnhancements that encode tests. Flag 4 has no constant because nothing here
// depends on it.
constexpr std::uint8_t flag_disambiguate = 1;
constexpr std::uint8_t flag_event_types = 2;
constexpr std::uint8_t flag_all_as_escapes = 8;
constexpr std::uint8_t flag_associated_text = 16;

// The scalar values of a text; nothing when it is not well-formed UTF-8.
std::optional<std::vector<char32_t>> scalars(std::string_view text) {
    std::vector<char32_t> out;
    for (std::size_t pos = 0; pos < text.size();) {
        const platform::utf8::Decoded d = platform::utf8::decode(text, pos);
        if (d.kind != platform::utf8::Decoded::Valid) return std::nullopt;
        out.push_back(d.scalar);
        pos += d.length;
    }
    return out;
}

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A character key's number: its one printable scalar, exactly as given.
std::optional<std::uint32_t> character_number(const std::string& character) {
    // The number is the scalar itself, with no change of case: "a" gives 97 and "A" gives 65. A
    // letter followed by a combining mark is two scalars and has no number.
    auto values = scalars(character);
    if (!values || values->size() != 1 || is_control(values->front())) return std::nullopt;
    return static_cast<std::uint32_t>(values->front());
}

// The text appended under flags 8 and 16: printable text only, never a
// control such as enter's CR.
std::optional<std::string> associated_text(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    auto values = scalars(*text);
    if (!values) return std::nullopt;
    // One control anywhere drops the whole text, not just that character.
    for (char32_t c : *values) {
        if (is_control(c)) return std::nullopt;
    }
    return text;
}

// These three keys keep their classic bytes in more cases than other named keys, so encode asks
// about them separately, both for releases and for choosing the form.
bool text_like(const Key& key) {
    const auto* named = std::get_if<NamedKey>(&key.value);
    return named != nullptr &&
           (*named == NamedKey::tab || *named == NamedKey::enter || *named == NamedKey::backspace);
}

}  // namespace

EnhancedKeyEvent EnhancedKeyEvent::from(const KeyEvent& event) {
    return EnhancedKeyEvent{event.key, event.text};
}

// One bit per modifier, as the protocol numbers them. Shift with ctrl is 1 + 4 = 5, which sequence
// writes as 6.
std::uint8_t EnhancedModifiers::bits() const noexcept {
    return static_cast<std::uint8_t>((shift ? 1 : 0) | (alt ? 2 : 0) | (ctrl ? 4 : 0) |
                                     (super ? 8 : 0) | (hyper ? 16 : 0) | (meta ? 32 : 0) |
                                     (caps_lock ? 64 : 0) | (num_lock ? 128 : 0));
}

// Pairs each key with its number and final byte. Keys ending in a letter carry the number 1, which
// sequence may leave out. F3 takes 13 with '~' because a sequence ending in R would look like a
// cursor position report.
NamedCode named_code(NamedKey key) noexcept {
    switch (key) {
        case NamedKey::arrow_up:
            return {1, 'A'};
        case NamedKey::arrow_down:
            return {1, 'B'};
        case NamedKey::arrow_right:
            return {1, 'C'};
        case NamedKey::arrow_left:
            return {1, 'D'};
        case NamedKey::home:
            return {1, 'H'};
        case NamedKey::end:
            return {1, 'F'};
        case NamedKey::page_up:
            return {5, '~'};
        case NamedKey::page_down:
            return {6, '~'};
        case NamedKey::insert:
            return {2, '~'};
        case NamedKey::delete_:
            return {3, '~'};
        case NamedKey::tab:
            return {9, 'u'};
        case NamedKey::enter:
            return {13, 'u'};
        case NamedKey::escape:
            return {27, 'u'};
        case NamedKey::backspace:
            return {127, 'u'};
        case NamedKey::f1:
            return {1, 'P'};
        case NamedKey::f2:
            return {1, 'Q'};
        case NamedKey::f3:
            return {13, '~'};
        case NamedKey::f4:
            return {1, 'S'};
        case NamedKey::f5:
            return {15, '~'};
        case NamedKey::f6:
            return {17, '~'};
        case NamedKey::f7:
            return {18, '~'};
        case NamedKey::f8:
            return {19, '~'};
        case NamedKey::f9:
            return {20, '~'};
        case NamedKey::f10:
            return {21, '~'};
        case NamedKey::f11:
            return {23, '~'};
        case NamedKey::f12:
            return {24, '~'};
        // Works only while f13 to f24 are declared in one unbroken run: f13 gives 57376 and f24
        // gives 57387. A new NamedKey without its own case would also land here and get a number
        // from this sum.
        default:
            // f13 to f24 follow one another from 57376.
            return {static_cast<std::uint16_t>(57376 + static_cast<unsigned>(key) -
                                               static_cast<unsigned>(NamedKey::f13)),
                    'u'};
    }
}

std::uint16_t keypad_code(KeypadKey key) noexcept {
    // zero … separator are 57399 … 57416 in order; the keypad's enter
    // comes last among the keys here but is 57414 in the protocol.
    switch (key) {
        case KeypadKey::enter:
            return 57414;
        case KeypadKey::equal:
            return 57415;
        case KeypadKey::separator:
            return 57416;
        // Here the declaration order of KeypadKey sets the code: a key with the underlying value 5
        // gives 57404. Reordering the keys would change what is sent.
        default:
            return static_cast<std::uint16_t>(57399 + static_cast<unsigned>(key));
    }
}

// Builds ESC [ number ; modifiers : event type ; text, then the final byte, leaving out the parts
// that are not needed. Releasing ctrl+a with event types on gives ESC [97;5:3u.
std::string sequence(std::uint32_t number, char final_byte, std::uint8_t modifier_bits,
                     KeyAction action, bool event_types, const std::optional<std::string>& text) {
    const bool write_type = event_types && action != KeyAction::press;
    // Text that is not well-formed UTF-8 counts as no text, so the sequence is still produced
    // without it.
    const auto text_values = text ? scalars(*text) : std::nullopt;
    const bool write_text = text_values && !text_values->empty();
    // The event type and the text both come after the modifiers, so either one forces that field
    // even with no modifier held: "a" with its text is ESC [97;1;97u.
    const bool modifier_field = write_type || modifier_bits != 0 || write_text;

    std::string out = "\x1b[";
    const bool letter_final =
        std::string_view("ABCDFHPQS").find(final_byte) != std::string_view::npos;
    // The number goes only when it is 1, the final byte is a letter and no field follows: a plain
    // up arrow is ESC [A, with shift it is ESC [1;2A. Sequences ending in '~' or 'u' keep their
    // number.
    if (!(number == 1 && letter_final && !modifier_field)) out += std::to_string(number);
    if (modifier_field) {
        out += ';';
        out += std::to_string(static_cast<unsigned>(modifier_bits) + 1);
        if (write_type) {
            out += ':';
            // A press is never marked, so only repeat (2) and release (3) remain here.
            out += action == KeyAction::repeat ? '2' : '3';
        }
    }
    if (write_text) {
        bool first = true;
        for (char32_t c : *text_values) {
            out += first ? ';' : ':';
            out += std::to_string(static_cast<std::uint32_t>(c));
            first = false;
        }
    }
    out += final_byte;
    return out;
}

// Chooses between the classic bytes and an escape sequence for one key event. The two application
// modes matter only on the classic path. An empty result means nothing is to be sent.
std::string encode(const EnhancedKeyEvent& event, const EnhancedModifiers& modifiers,
                   bool application_cursor_keys, bool application_keypad,
                   KeyboardEnhancements flags, KeyAction action) {
    const auto has = [&](std::uint8_t flag) { return (flags.bits & flag) != 0; };
    const bool release = action == KeyAction::release;
    const bool textual = text_like(event.key);
    // Releases need flag 2, and tab, enter and backspace need flag 8 as well. This early return is
    // why a release seen further down can be written as a sequence without testing the flags
    // again.
    if (release && !(has(flag_event_types) && (has(flag_all_as_escapes) || !textual))) return {};

    // The classic encoder receives only shift, ctrl and alt; the other modifiers are lost on this
    // path.
    const auto legacy = [&] {
        Modifiers classic;
        classic.shift = modifiers.shift;
        classic.ctrl = modifiers.ctrl;
        classic.alt = modifiers.alt;
        return encode_key(KeyEvent{event.key, event.text}, classic, application_cursor_keys,
                          application_keypad);
    };

    std::uint32_t number = 0;
    char final_byte = 'u';
    bool as_sequence = false;
    if (const auto* character = std::get_if<std::string>(&event.key.value)) {
        const auto code = character_number(*character);
        // A character key that is not one printable scalar has no number:
        // nothing for its release, the classic bytes otherwise.
        if (!code) return release ? std::string() : legacy();
        number = *code;
        // Shift alone does not force a sequence, so a shifted letter stays classic unless flag 8
        // is set.
        as_sequence = has(flag_all_as_escapes) || release || modifiers.alt || modifiers.ctrl;
    } else if (const auto* keypad = std::get_if<KeypadKey>(&event.key.value)) {
        number = keypad_code(*keypad);
        as_sequence = true;
    } else {
        const NamedCode code = named_code(std::get<NamedKey>(event.key.value));
        number = code.number;
        final_byte = code.final_byte;
        // Arrows, function keys and the like always become sequences. Tab, enter and backspace do
        // so under flag 8, on release, or under flag 1 with shift, alt or ctrl: shift+tab is then
        // ESC [9;2u, while plain tab stays classic.
        as_sequence =
            !textual || has(flag_all_as_escapes) || release ||
            (has(flag_disambiguate) && (modifiers.shift || modifiers.alt || modifiers.ctrl));
    }
    if (!as_sequence) return legacy();

    std::optional<std::string> text;
    // Text needs both flags, and it is left out for releases and for alt or ctrl combinations.
    // Shift does not prevent it.
    if (has(flag_all_as_escapes) && has(flag_associated_text) && !release && !modifiers.alt &&
        !modifiers.ctrl) {
        text = associated_text(event.text);
    }
    return sequence(number, final_byte, modifiers.bits(), action, has(flag_event_types), text);
}

}  // namespace pemu::proto::enhanced
