// Descriptions of the terminal input parameters.

#include "pemu/proto/methods/terminal_input.hpp"

#include "pemu/platform/utf8.hpp"

namespace pemu::proto {

namespace {

// Gives text only to the keys that stand for one control character. Backspace sends DEL (0x7F),
// not 0x08, and Enter a carriage return, not a line feed.
std::optional<std::string> named_key_text(NamedKey k) {
    switch (k) {
        case NamedKey::tab: return "\t";
        case NamedKey::enter: return "\r";
        case NamedKey::escape: return "\x1b";
        case NamedKey::backspace: return "\x7f";
        // The remaining keys have no text at this level; the event still carries the key itself,
        // so this is not an error.
        default: return std::nullopt;
    }
}

std::string keypad_key_text(KeypadKey k) {
    // Indexed by the enumerator's value, so the order must match KeypadKey: 0 to 9 are the digits,
    // 10 is `.`, and 17, the last, is a carriage return. The assertion below catches a missing
    // entry but not two that are swapped.
    static constexpr std::string_view texts[] = {"0", "1", "2", "3", "4", "5", "6",
                                                 "7", "8", "9", ".", "/", "*", "-",
                                                 "+", "=", ",", "\r"};
    static_assert(std::size(texts) == keypad_key_count);
    return std::string(texts[static_cast<std::size_t>(k)]);
}

// Accepts exactly one printable character and returns the text to send for it, or one of the error
// texts of SendKeyParams.
std::expected<std::string, std::string_view> character_text(const std::string& s, bool shift) {
    if (s.empty()) return std::unexpected(SendKeyParams::empty_character);
    const platform::utf8::Decoded d = platform::utf8::decode(s);
    // `decode` reads one character, and its length must cover the whole string. `ab` fails because
    // length 1 differs from size 2, and so does a letter followed by a separate combining accent.
    if (d.kind != platform::utf8::Decoded::Valid || d.length != s.size()) {
        return std::unexpected(SendKeyParams::unprintable_character);
    }
    const char32_t c = d.scalar;
    // Leaves out the control ranges 0x00 to 0x1F and 0x7F to 0x9F. A tab must therefore arrive as
    // `NamedKey::tab`, not as a character.
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
        return std::unexpected(SendKeyParams::unprintable_character);
    }
    // Shift is applied to ASCII lowercase only: `q` is 0x71 - 0x61 + 0x41 = 0x51, `Q`. Other
    // characters, such as `1` or `é`, pass unchanged, as their shifted form depends on the
    // keyboard layout.
    if (shift && c >= U'a' && c <= U'z') {
        return std::string(1, static_cast<char>(c - U'a' + U'A'));
    }
    return s;
}

}  // namespace

// Pairs the original key with its text. Only a character key can fail; named and keypad keys
// always give an event.
std::expected<KeyEvent, std::string_view> SendKeyParams::event() const {
    if (const auto* named = std::get_if<NamedKey>(&key.value)) {
        return KeyEvent{key, named_key_text(*named)};
    }
    if (const auto* keypad = std::get_if<KeypadKey>(&key.value)) {
        return KeyEvent{key, keypad_key_text(*keypad)};
    }
    // With the other two alternatives ruled out above, the variant must hold a string. A further
    // alternative would need its own branch before this line, or `std::get` would throw. Shift is
    // the only modifier used for the text.
    auto text = character_text(std::get<std::string>(key.value), modifiers.shift);
    if (!text) return std::unexpected(text.error());
    return KeyEvent{key, std::move(*text)};
}

// `modifiers` and `action` are marked as defaulted, while the session and the key have to be
// given.
PEMU_RECORD(SendKeyParams) {
    // The one input record that refuses unknown keys.
    static const record::RecordDesc d = record::Record<SendKeyParams>("SendKeyParams")
                                            .description("One key event; ordinary Enter is a carriage return, never pasted text.")
                                            .field("sessionID", &SendKeyParams::session_id)
                                            .field("key", &SendKeyParams::key)
                                            .field("modifiers", &SendKeyParams::modifiers,
                                                   record::defaulted)
                                            .field("action", &SendKeyParams::action,
                                                   record::defaulted)
                                            .refuse_unknown();
    return d;
}

PEMU_RECORD(SendTextParams) {
    static const record::RecordDesc d = record::Record<SendTextParams>("SendTextParams")
                                            .field("sessionID", &SendTextParams::session_id)
                                            .field("text", &SendTextParams::text)
                                            .field("submit", &SendTextParams::submit);
    return d;
}

PEMU_RECORD(SendKeyResult) {
    // A count of the machine word.
    static const record::RecordDesc d = record::Record<SendKeyResult>("SendKeyResult")
                                            .field("bytesAccepted", &SendKeyResult::bytes_accepted,
                                                   record::int_codec(record::IntKind::usize));
    return d;
}

// Has the fields of SendTextParams plus `senderID` and `messageID`, which supply the identity
// needed to recognise a repeated delivery.
PEMU_RECORD(DeliverMessageParams) {
    static const record::RecordDesc d = record::Record<DeliverMessageParams>("DeliverMessageParams")
                                            .description(
                                                "Idempotent orchestration input. The identity is scoped to sender and target\n"
                                                "session and retained across Engine restarts. Raw interactive input uses SendText.")
                                            .field("sessionID", &DeliverMessageParams::session_id)
                                            .field("senderID", &DeliverMessageParams::sender_id)
                                            .field("messageID", &DeliverMessageParams::message_id)
                                            .field("text", &DeliverMessageParams::text)
                                            .field("submit", &DeliverMessageParams::submit);
    return d;
}

PEMU_RECORD(ResizeParams) {
    static const record::RecordDesc d = record::Record<ResizeParams>("ResizeParams")
                                            .field("sessionID", &ResizeParams::session_id)
                                            .field("cols", &ResizeParams::cols)
                                            .field("rows", &ResizeParams::rows);
    return d;
}

// `unrecognised` appears both in the list of names and as the separate last argument, so renaming
// it means changing both.
PEMU_ENUM(ClientRole) {
    static const record::EnumDesc d = record::string_enum(
        "ClientRole", {"desktop", "mobile", "unrecognised"}, ClientRole::unrecognised);
    return d;
}

// Order decides the slot in the array form: the flags take the first three, then `attach` is
// fourth, `fromOffset` fifth and `token` sixth. Reordering the calls would move them.
PEMU_RECORD(AttachRequest) {
    // The flags may be left off the end of an array, which then fails at
    // `attach`; the offset and token slots must be there (null allowed).
    static const record::RecordDesc d =
        record::Record<AttachRequest>("AttachRequest")
            .field("enhancedKeyboard", &AttachRequest::enhanced_keyboard, record::defaulted)
            .field("terminalStyles", &AttachRequest::terminal_styles, record::defaulted)
            .field("gridHistory", &AttachRequest::grid_history, record::defaulted)
            .field("attach", &AttachRequest::attach)
            .field("fromOffset", &AttachRequest::from_offset)
            .field("token", &AttachRequest::token)
            .field("role", &AttachRequest::role, record::defaulted);
    return d;
}

// Told apart from PreviewSetRequest by its keys: since unknown keys are refused, an object with
// `preview_set` cannot pass as this record.
PEMU_RECORD(PreviewRequest) {
    static const record::RecordDesc d = record::Record<PreviewRequest>("PreviewRequest")
                                            .field("version", &PreviewRequest::version)
                                            .field("preview", &PreviewRequest::preview)
                                            .refuse_unknown();
    return d;
}

// `terminal_graphics` alone is defaulted, so a request with only the first two keys still fits.
// These keys use underscores, unlike most others here, and are part of the format.
PEMU_RECORD(PreviewSetRequest) {
    static const record::RecordDesc d =
        record::Record<PreviewSetRequest>("PreviewSetRequest")
            .field("version", &PreviewSetRequest::version)
            .field("preview_set", &PreviewSetRequest::preview_set)
            .field("terminal_graphics", &PreviewSetRequest::terminal_graphics, record::defaulted)
            .refuse_unknown();
    return d;
}

}  // namespace pemu::proto
