/*
 * Checks how a key press, repeat or release becomes the bytes a terminal program reads, in the
 * classic encoding and under the kitty keyboard protocol. Small builders make the key event, the
 * modifiers and the keyboard state of a table row, and run feeds them to encode_action and
 * compares the outcome with the row's last column. Errors are turned into text first, so bytes and
 * failures share that column. The tables start with the classic encoding and then turn on kitty
 * flags step by step. Two further tests call the sequence builders directly, and one compares
 * pairs of flag sets with each other instead of with fixed bytes.
 */
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "pemu/wire/key_encoding.hpp"

namespace pemu::proto {
namespace key_encoding_test {
namespace {

// Events as the send-key parameters make them: the named keys that type
// something carry their byte, a character its text (upper-cased by shift
// for a to z), a keypad key its character.
KeyEvent named(NamedKey k) {
    // Stays nullopt for arrows, function keys and the other named keys not listed below, so the
    // encoder has to find their bytes from the key alone.
    std::optional<std::string> text;
    if (k == NamedKey::tab) text = "\t";
    if (k == NamedKey::enter) text = "\r";
    if (k == NamedKey::escape) text = "\x1b";
    // Backspace carries DEL (0x7f). BS (0x08) appears in the tables as the expected result when
    // ctrl is held.
    if (k == NamedKey::backspace) text = "\x7f";
    return KeyEvent{Key::named(k), text};
}
// Key and text are separate because shift changes the text but not the key: shift+a is
// character("a", "A"), and the kitty rows expect key code 97 from the first and text code 65 from
// the second.
KeyEvent character(std::string c, std::string text) { return KeyEvent{Key::character(c), text}; }
KeyEvent character(const std::string& c) { return character(c, c); }
// The text is not derived from the key, so a row must pass the matching one itself, such as "\r"
// for keypad enter.
KeyEvent keypad(KeypadKey k, std::string text) { return KeyEvent{Key::keypad(k), text}; }

// "s" shift, "c" ctrl, "a" alt, "m" cmd.
Modifiers mods(std::string_view spec) {
    // Letters may come in any order, so "mc" and "cm" mean the same. An empty spec clears all
    // four, and a letter outside the four is ignored without a failure, so a typo in a row goes
    // unnoticed here.
    Modifiers m;
    m.shift = spec.find('s') != std::string_view::npos;
    m.ctrl = spec.find('c') != std::string_view::npos;
    m.alt = spec.find('a') != std::string_view::npos;
    m.cmd = spec.find('m') != std::string_view::npos;
    return m;
}

// Flattens a result to one string: bytes pass through unchanged, an error becomes "error: " and
// its text. An empty string therefore means success with nothing to send, which many release rows
// rely on.
std::string shown(const std::expected<std::string, KeyEncodingError>& r) {
    if (!r) return "error: " + std::string(key_encoding_error_text(r.error()));
    return *r;
}

// One table row. Rows are filled by position, so the order of these fields is the column order of
// the tables and cannot change without rewriting them.
struct Case {
    const char* label;
    KeyEvent event;
    const char* modifiers;
    // nullopt means the terminal's modes are not known, which differs from a default
    // KeyboardState: an arrow key gives an error with the first and bytes with the second.
    std::optional<KeyboardState> state;
    KeyAction action;
    // A std::string rather than a char pointer, because ctrl+space expects a single NUL byte.
    // Built from a literal "\0" it would come out empty, hence std::string(1, '\0') in those rows.
    std::string expected;  // bytes, or "error: " and the error's text
};

const KeyboardState normal{};
// The second field is the application cursor mode, which turns a plain up arrow from ESC [ A into
// ESC O A.
const KeyboardState app_cursor{std::nullopt, true, false};
// The third field is the application keypad mode. The rows that use it expect the same text as
// they would get in normal mode.
const KeyboardState app_keypad{std::nullopt, false, true};
// An empty optional, passed where a row needs the state to be missing altogether.
const std::optional<KeyboardState> unknown;
constexpr auto press = KeyAction::press;
constexpr auto repeat = KeyAction::repeat;
constexpr auto release = KeyAction::release;

// Flags add up as bits, so 3 is 1 + 2, 20 is 4 + 16 and 26 is 2 + 8 + 16. The keypad mode is fixed
// to false; the cursor mode can be set to check whether the flags override it.
KeyboardState kitty(std::uint8_t flags, bool cursor = false) {
    return KeyboardState{KeyboardEnhancements{flags}, cursor, false};
}

// These three must match the text from key_encoding_error_text word for word, after the "error: "
// that shown puts in front.
const std::string release_error = "error: key release requires an unsupported keyboard protocol";
const std::string modes_error = "error: terminal input modes are unavailable for this key";
const std::string command_error = "error: Command shortcut is owned by the application";

// EXPECT_EQ does not stop the loop, so one bad row still lets the later ones run. The label is
// what tells rows apart in the failure output.
void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        EXPECT_EQ(shown(encode_action(c.event, mods(c.modifiers), c.state, c.action)), c.expected)
            << c.label;
    }
}

// The cursor mode picks between ESC [ and ESC O for a bare arrow, home or end. Once a modifier is
// held, the mode no longer matters and both give ESC [ 1 ; n and the key's letter.
TEST(LegacyKeys, CursorKeysFollowTheModeUnlessModified) {
    // The modifier number n is 1 plus 1 for shift, 2 for alt and 4 for ctrl. Ctrl+alt+shift is 1 +
    // 4 + 2 + 1 = 8, ctrl+alt is 7 and ctrl alone is 5.
    run({
        {"up", named(NamedKey::arrow_up), "", normal, press, "\x1b[A"},
        {"up app", named(NamedKey::arrow_up), "", app_cursor, press, "\x1bOA"},
        {"shift up", named(NamedKey::arrow_up), "s", normal, press, "\x1b[1;2A"},
        {"shift up app", named(NamedKey::arrow_up), "s", app_cursor, press, "\x1b[1;2A"},
        {"ctrl alt up", named(NamedKey::arrow_up), "ca", normal, press, "\x1b[1;7A"},
        {"ctrl alt shift up", named(NamedKey::arrow_up), "cas", normal, press, "\x1b[1;8A"},
        {"down app", named(NamedKey::arrow_down), "", app_cursor, press, "\x1bOB"},
        {"right", named(NamedKey::arrow_right), "", normal, press, "\x1b[C"},
        {"left ctrl", named(NamedKey::arrow_left), "c", normal, press, "\x1b[1;5D"},
        {"home app", named(NamedKey::home), "", app_cursor, press, "\x1bOH"},
        {"end", named(NamedKey::end), "", normal, press, "\x1b[F"},
    });
}

// Editing keys and F5 upwards use ESC [ number ~, with the modifier as a second number:
// shift+delete is 3;2. F1 to F4 use ESC O and a letter whatever the cursor mode, and a modifier
// moves them to the ESC [ 1 ; n form.
TEST(LegacyKeys, EditingAndFunctionKeys) {
    // The function key numbers have gaps, so they cannot be computed from the key's index: F5 is
    // 15 but F6 is 17, and F20 is 34 but F21 is 42. Alt goes into the modifier number here, as in
    // 45;3 for alt+F24, while alt on a typed character is an ESC in front.
    run({
        {"insert", named(NamedKey::insert), "", normal, press, "\x1b[2~"},
        {"delete shift", named(NamedKey::delete_), "s", normal, press, "\x1b[3;2~"},
        {"page up", named(NamedKey::page_up), "", normal, press, "\x1b[5~"},
        {"page down alt", named(NamedKey::page_down), "a", normal, press, "\x1b[6;3~"},
        {"f1", named(NamedKey::f1), "", normal, press, "\x1bOP"},
        {"ctrl f1", named(NamedKey::f1), "c", normal, press, "\x1b[1;5P"},
        {"f2", named(NamedKey::f2), "", normal, press, "\x1bOQ"},
        {"f3", named(NamedKey::f3), "", normal, press, "\x1bOR"},
        {"f4 app cursor", named(NamedKey::f4), "", app_cursor, press, "\x1bOS"},
        {"f5", named(NamedKey::f5), "", normal, press, "\x1b[15~"},
        {"f6", named(NamedKey::f6), "", normal, press, "\x1b[17~"},
        {"f11", named(NamedKey::f11), "", normal, press, "\x1b[23~"},
        {"f12", named(NamedKey::f12), "", normal, press, "\x1b[24~"},
        {"shift f13", named(NamedKey::f13), "s", normal, press, "\x1b[25;2~"},
        {"f15", named(NamedKey::f15), "", normal, press, "\x1b[28~"},
        {"f17", named(NamedKey::f17), "", normal, press, "\x1b[31~"},
        {"f20", named(NamedKey::f20), "", normal, press, "\x1b[34~"},
        {"f21", named(NamedKey::f21), "", normal, press, "\x1b[42~"},
        {"alt f24 has no ESC prefix", named(NamedKey::f24), "a", normal, press, "\x1b[45;3~"},
        {"f24", named(NamedKey::f24), "", normal, press, "\x1b[45~"},
    });
}

// These keys are single bytes with a few exceptions. Shift+tab becomes ESC [ Z, with or without
// ctrl, and shift+enter becomes ESC [ 13 ; n u, where ctrl does count: 1 + 1 + 4 = 6. Ctrl alone
// leaves tab and enter unchanged but turns backspace from 0x7f into 0x08. Alt then puts ESC in
// front of whatever byte results.
TEST(LegacyKeys, TabEnterEscapeBackspace) {
    // Cmd+backspace is the one Cmd shortcut here that sends a byte, 0x15. Shift may be held with
    // it, but adding ctrl or alt gives the command error, as do Cmd+a and Cmd+up.
    run({
        {"tab", named(NamedKey::tab), "", normal, press, "\t"},
        {"shift tab", named(NamedKey::tab), "s", normal, press, "\x1b[Z"},
        {"ctrl shift tab", named(NamedKey::tab), "cs", normal, press, "\x1b[Z"},
        {"ctrl tab", named(NamedKey::tab), "c", normal, press, "\t"},
        {"alt tab", named(NamedKey::tab), "a", normal, press, "\x1b\t"},
        {"enter", named(NamedKey::enter), "", normal, press, "\r"},
        {"shift enter", named(NamedKey::enter), "s", normal, press, "\x1b[13;2u"},
        {"ctrl shift enter", named(NamedKey::enter), "cs", normal, press, "\x1b[13;6u"},
        {"ctrl enter", named(NamedKey::enter), "c", normal, press, "\r"},
        {"alt enter", named(NamedKey::enter), "a", normal, press, "\x1b\r"},
        {"escape", named(NamedKey::escape), "", normal, press, "\x1b"},
        {"alt escape", named(NamedKey::escape), "a", normal, press, "\x1b\x1b"},
        {"backspace", named(NamedKey::backspace), "", normal, press, "\x7f"},
        {"ctrl backspace", named(NamedKey::backspace), "c", normal, press, "\x08"},
        {"alt backspace", named(NamedKey::backspace), "a", normal, press, "\x1b\x7f"},
        {"ctrl alt backspace", named(NamedKey::backspace), "ca", normal, press, "\x1b\x08"},
        {"cmd backspace", named(NamedKey::backspace), "m", normal, press, "\x15"},
        {"cmd shift backspace", named(NamedKey::backspace), "ms", normal, press, "\x15"},
        {"cmd ctrl backspace", named(NamedKey::backspace), "mc", normal, press, command_error},
        {"cmd alt backspace", named(NamedKey::backspace), "ma", normal, press, command_error},
        {"cmd a", character("a"), "m", normal, press, command_error},
        {"cmd up", named(NamedKey::arrow_up), "m", normal, press, command_error},
    });
}

// Without ctrl the event's text is sent. With ctrl a letter becomes its low five bits, so c (0x63)
// gives 0x03, and neither the case of the key nor shift changes that. Space, 2 and @ give NUL, 3
// to 7 give 0x1b to 0x1f, and 8 and ? give 0x7f. A character with no control code, such as 1, 9 or
// é, keeps its text.
TEST(LegacyKeys, CharactersAndCtrl) {
    // Literals such as "\x1b" "a" must stay split: a hex escape takes in all the hex digits that
    // follow, so "\x1ba" would be read as one number too large for a char. The last row shows that
    // alt with empty text sends nothing, not a lone ESC.
    run({
        {"a", character("a"), "", normal, press, "a"},
        {"shift a types A", character("a", "A"), "s", normal, press, "A"},
        {"alt a", character("a"), "a", normal, press, "\x1b" "a"},
        {"alt shift a", character("a", "A"), "as", normal, press, "\x1b" "A"},
        {"ctrl a", character("a"), "c", normal, press, "\x01"},
        {"ctrl A", character("A"), "c", normal, press, "\x01"},
        {"ctrl shift a", character("a", "A"), "cs", normal, press, "\x01"},
        {"ctrl z", character("z"), "c", normal, press, "\x1a"},
        {"ctrl c", character("c"), "c", normal, press, "\x03"},
        {"ctrl alt c", character("c"), "ca", normal, press, "\x1b\x03"},
        {"ctrl space", character(" "), "c", normal, press, std::string(1, '\0')},
        {"ctrl 2", character("2"), "c", normal, press, std::string(1, '\0')},
        {"ctrl @", character("@"), "c", normal, press, std::string(1, '\0')},
        {"ctrl [", character("["), "c", normal, press, "\x1b"},
        {"ctrl 3", character("3"), "c", normal, press, "\x1b"},
        {"ctrl backslash", character("\\"), "c", normal, press, "\x1c"},
        {"ctrl 4", character("4"), "c", normal, press, "\x1c"},
        {"ctrl ]", character("]"), "c", normal, press, "\x1d"},
        {"ctrl 5", character("5"), "c", normal, press, "\x1d"},
        {"ctrl ^", character("^"), "c", normal, press, "\x1e"},
        {"ctrl 6", character("6"), "c", normal, press, "\x1e"},
        {"ctrl /", character("/"), "c", normal, press, "\x1f"},
        {"ctrl 7", character("7"), "c", normal, press, "\x1f"},
        {"ctrl _", character("_"), "c", normal, press, "\x1f"},
        {"ctrl 8", character("8"), "c", normal, press, "\x7f"},
        {"ctrl ?", character("?"), "c", normal, press, "\x7f"},
        {"ctrl 1 is the digit", character("1"), "c", normal, press, "1"},
        {"ctrl 9 is the digit", character("9"), "c", normal, press, "9"},
        {"ctrl é is its text", character("\u00e9"), "c", normal, press, "\u00e9"},
        {"ctrl alt é", character("\u00e9"), "ca", normal, press, "\x1b\u00e9"},
        {"empty text sends nothing", character("a", ""), "a", normal, press, ""},
    });
}

// The keypad ignores ctrl and shift: ctrl+5 here is still "5", while the character key 5 with ctrl
// gives 0x1d. Alt still adds ESC. A keypad key without text succeeds with no bytes instead of
// giving an error.
TEST(LegacyKeys, KeypadSendsItsTextInEveryMode) {
    run({
        {"five", keypad(KeypadKey::five, "5"), "", normal, press, "5"},
        {"five app keypad", keypad(KeypadKey::five, "5"), "", app_keypad, press, "5"},
        {"ctrl five", keypad(KeypadKey::five, "5"), "c", app_keypad, press, "5"},
        {"shift five", keypad(KeypadKey::five, "5"), "s", normal, press, "5"},
        {"alt five", keypad(KeypadKey::five, "5"), "a", normal, press, "\x1b" "5"},
        {"keypad enter", keypad(KeypadKey::enter, "\r"), "", app_keypad, press, "\r"},
        {"no text", KeyEvent{Key::keypad(KeypadKey::add), std::nullopt}, "", normal, press, ""},
    });
}

// A release is refused before the other checks count: it gives the release error even with Cmd
// held or with the state unknown. A repeat is encoded like a press.
TEST(LegacyKeys, ActionsAndUnknownModes) {
    // With the state unknown, arrows, home and end fail because their bytes may depend on the
    // cursor mode. Shift+end fails too, although modified cursor keys look the same in both modes.
    // Page up, F1 and ctrl+c do not depend on the mode and still work.
    run({
        {"repeat is a press", named(NamedKey::arrow_up), "", app_cursor, repeat, "\x1bOA"},
        {"repeat of a", character("a"), "", normal, repeat, "a"},
        {"release", character("a"), "", normal, release, release_error},
        {"release with cmd", character("a"), "m", normal, release, release_error},
        {"release, state unknown", named(NamedKey::arrow_up), "", unknown, release, release_error},
        {"left unknown", named(NamedKey::arrow_left), "", unknown, press, modes_error},
        {"home unknown", named(NamedKey::home), "", unknown, press, modes_error},
        {"end unknown", named(NamedKey::end), "s", unknown, press, modes_error},
        {"page up unknown", named(NamedKey::page_up), "", unknown, press, "\x1b[5~"},
        {"f1 unknown", named(NamedKey::f1), "", unknown, press, "\x1bOP"},
        {"ctrl c unknown", character("c"), "c", unknown, press, "\x03"},
        {"cmd a unknown", character("a"), "m", unknown, press, command_error},
        // Flags 4 and 16 alone leave the classic keyboard in charge.
        {"flag 4", named(NamedKey::escape), "", kitty(4), press, "\x1b"},
        {"flag 16", character("a"), "c", kitty(16), press, "\x01"},
        {"flags 4+16 release", character("a"), "", kitty(20), release, release_error},
        {"flags 4+16 app cursor", named(NamedKey::arrow_up), "", kitty(20, true), press, "\x1bOA"},
        // Cmd keeps the classic path even under the kitty protocol.
        {"cmd backspace, kitty", named(NamedKey::backspace), "m", kitty(1), press, "\x15"},
        {"cmd a, kitty", character("a"), "m", kitty(1), press, command_error},
    });
}

TEST(LegacyKeys, SequenceBuilders) {
    // The first argument is the finished modifier number, already offset by one, so 5 means ctrl.
    EXPECT_EQ(csi_modified(5, 'P'), "\x1b[1;5P");
    EXPECT_EQ(ss3('R'), "\x1bOR");
    // A modifier number of 1 means nothing is held, and only then does the application flag choose
    // ESC O.
    EXPECT_EQ(encode_csi_key(1, true, 'A'), "\x1bOA");
    EXPECT_EQ(encode_csi_key(1, false, 'A'), "\x1b[A");
    // With 3 (alt) the flag is still true, yet the ESC [ 1 ; 3 form wins.
    EXPECT_EQ(encode_csi_key(3, true, 'A'), "\x1b[1;3A");
    // Cmd has no bit in the modifier parameter.
    EXPECT_EQ(encode_key(named(NamedKey::arrow_up), mods("sm"), false, false), "\x1b[1;2A");
}

// Flag 1 moves the ambiguous keys to ESC [ code ; modifiers u. A bare escape becomes 27u because a
// lone ESC could also be the start of a sequence. Plain and shifted text, enter, tab and backspace
// keep their classic bytes, and arrows no longer follow the application cursor mode.
TEST(KittyKeys, DisambiguateOnly) {
    // Named after the flag value, not the function key F1, which this table also tests.
    const KeyboardState f1 = kitty(1);
    // F13 to F24 and the keypad have codes that count up: F24 is 57376 + 11 = 57387 and keypad 5
    // is 57399 + 5 = 57404. A character reports the key, not the text, so ctrl+shift+a is 97;6
    // with the code of small a. A release succeeds with no bytes, since flag 2 is off, where the
    // classic encoding gives an error.
    run({
        {"escape", named(NamedKey::escape), "", f1, press, "\x1b[27u"},
        {"alt escape", named(NamedKey::escape), "a", f1, press, "\x1b[27;3u"},
        {"up", named(NamedKey::arrow_up), "", f1, press, "\x1b[A"},
        {"up app cursor", named(NamedKey::arrow_up), "", kitty(1, true), press, "\x1b[A"},
        {"shift up", named(NamedKey::arrow_up), "s", f1, press, "\x1b[1;2A"},
        {"f1", named(NamedKey::f1), "", f1, press, "\x1b[P"},
        {"f3", named(NamedKey::f3), "", f1, press, "\x1b[13~"},
        {"ctrl f5", named(NamedKey::f5), "c", f1, press, "\x1b[15;5~"},
        {"f13", named(NamedKey::f13), "", f1, press, "\x1b[57376u"},
        {"f24", named(NamedKey::f24), "", f1, press, "\x1b[57387u"},
        {"page down", named(NamedKey::page_down), "", f1, press, "\x1b[6~"},
        {"keypad five", keypad(KeypadKey::five, "5"), "", f1, press, "\x1b[57404u"},
        {"keypad zero", keypad(KeypadKey::zero, "0"), "", f1, press, "\x1b[57399u"},
        {"keypad add", keypad(KeypadKey::add, "+"), "", f1, press, "\x1b[57413u"},
        {"keypad enter", keypad(KeypadKey::enter, "\r"), "", f1, press, "\x1b[57414u"},
        {"keypad equal", keypad(KeypadKey::equal, "="), "", f1, press, "\x1b[57415u"},
        {"keypad separator", keypad(KeypadKey::separator, ","), "", f1, press, "\x1b[57416u"},
        {"enter", named(NamedKey::enter), "", f1, press, "\r"},
        {"shift enter", named(NamedKey::enter), "s", f1, press, "\x1b[13;2u"},
        {"tab", named(NamedKey::tab), "", f1, press, "\t"},
        {"shift tab", named(NamedKey::tab), "s", f1, press, "\x1b[9;2u"},
        {"backspace", named(NamedKey::backspace), "", f1, press, "\x7f"},
        {"ctrl backspace", named(NamedKey::backspace), "c", f1, press, "\x1b[127;5u"},
        {"a", character("a"), "", f1, press, "a"},
        {"shift a", character("a", "A"), "s", f1, press, "A"},
        {"ctrl a", character("a"), "c", f1, press, "\x1b[97;5u"},
        {"alt a", character("a"), "a", f1, press, "\x1b[97;3u"},
        {"ctrl shift a", character("a", "A"), "cs", f1, press, "\x1b[97;6u"},
        {"key A keeps its case", character("A"), "c", f1, press, "\x1b[65;5u"},
        {"ctrl é", character("\u00e9"), "c", f1, press, "\x1b[233;5u"},
        {"release a", character("a"), "", f1, release, ""},
        {"release up", named(NamedKey::arrow_up), "", f1, release, ""},
        // A key that is not one printable scalar: classic bytes, or nothing.
        {"two scalars", character("ab"), "c", f1, press, "ab"},
        {"two scalars released", character("ab"), "", kitty(3), release, ""},
    });
}

// Flag 2 adds the event after a colon, 2 for repeat and 3 for release, while a press has no mark.
// The event hangs on the modifier number, so that number is written even when nothing is held:
// releasing a gives 97;1:3. Enter and backspace releases stay silent without flag 8, and a
// repeated plain a is still sent as text.
TEST(KittyKeys, EventTypes) {
    const KeyboardState f3 = kitty(3);
    // Flag 2 without flag 1 is a mixed case: escape and ctrl+a use the u form, but shift+tab and
    // ctrl+backspace keep their classic bytes.
    const KeyboardState f2 = kitty(2);
    run({
        {"release a", character("a"), "", f3, release, "\x1b[97;1:3u"},
        {"repeat a", character("a"), "", f3, repeat, "a"},
        {"repeat up", named(NamedKey::arrow_up), "", f3, repeat, "\x1b[1;1:2A"},
        {"press up", named(NamedKey::arrow_up), "", f3, press, "\x1b[A"},
        {"release escape", named(NamedKey::escape), "", f3, release, "\x1b[27;1:3u"},
        {"release shift escape", named(NamedKey::escape), "s", f3, release, "\x1b[27;2:3u"},
        {"release enter", named(NamedKey::enter), "", f3, release, ""},
        {"repeat shift enter", named(NamedKey::enter), "s", f3, repeat, "\x1b[13;2:2u"},
        {"flag 2: ctrl a", character("a"), "c", f2, press, "\x1b[97;5u"},
        {"flag 2: shift tab", named(NamedKey::tab), "s", f2, press, "\x1b[Z"},
        {"flag 2: ctrl backspace", named(NamedKey::backspace), "c", f2, press, "\x08"},
        {"flag 2: escape", named(NamedKey::escape), "", f2, press, "\x1b[27u"},
        {"flag 2: release backspace", named(NamedKey::backspace), "", f2, release, ""},
    });
}

// Flag 8 turns plain text, enter, tab and backspace into escapes as well. Releases still need flag
// 2, so releasing a under 8 alone sends nothing.
TEST(KittyKeys, AllKeysAsEscapes) {
    const KeyboardState f8 = kitty(8);
    // 8 + 2: with both set, releasing enter is reported, unlike under flags 1 + 2.
    const KeyboardState f10 = kitty(10);
    // 8 + 16: flag 16 adds the typed text as a third parameter. Shift+a is 97;2;65, that is key a,
    // shift, text A.
    const KeyboardState f24 = kitty(24);
    // The text needs the modifier number before it, so a plain a is 97;1;97. It is left out with
    // ctrl or alt, for enter and arrows, and on release, but kept on repeat. The last row uses 16
    // + 1 and shows that 16 has no effect on a plain a without 8.
    run({
        {"a", character("a"), "", f8, press, "\x1b[97u"},
        {"enter", named(NamedKey::enter), "", f8, press, "\x1b[13u"},
        {"tab", named(NamedKey::tab), "", f8, press, "\x1b[9u"},
        {"backspace", named(NamedKey::backspace), "", f8, press, "\x1b[127u"},
        {"shift a", character("a", "A"), "s", f8, press, "\x1b[97;2u"},
        {"release a, no event types", character("a"), "", f8, release, ""},
        {"release enter", named(NamedKey::enter), "", f10, release, "\x1b[13;1:3u"},
        {"repeat tab", named(NamedKey::tab), "", f10, repeat, "\x1b[9;1:2u"},
        {"text: shift a", character("a", "A"), "s", f24, press, "\x1b[97;2;65u"},
        {"text: a", character("a"), "", f24, press, "\x1b[97;1;97u"},
        {"text: ctrl a", character("a"), "c", f24, press, "\x1b[97;5u"},
        {"text: alt a", character("a"), "a", f24, press, "\x1b[97;3u"},
        {"text: enter", named(NamedKey::enter), "", f24, press, "\x1b[13u"},
        {"text: up", named(NamedKey::arrow_up), "", f24, press, "\x1b[A"},
        {"text: é", character("\u00e9"), "", f24, press, "\x1b[233;1;233u"},
        {"text: keypad five", keypad(KeypadKey::five, "5"), "", f24, press, "\x1b[57404;1;53u"},
        {"text: release", character("a"), "", kitty(26), release, "\x1b[97;1:3u"},
        {"text: repeat", character("a"), "", kitty(26), repeat, "\x1b[97;1:2;97u"},
        {"16 without 8", character("a"), "", kitty(17), press, "a"},
    });
}

// Compares outputs in pairs instead of listing bytes: a flag set without bit 4 must give the same
// result as that set with bit 4 added, for example 3 against 7.
TEST(KittyKeys, FlagFourNeverChangesOutput) {
    const KeyEvent events[] = {character("a"), character("a", "A"), named(NamedKey::enter),
                               named(NamedKey::arrow_left), named(NamedKey::f13),
                               keypad(KeypadKey::nine, "9")};
    // Cmd is not among these, so this test says nothing about Cmd shortcuts.
    const char* modifiers[] = {"", "s", "c", "a", "csa"};
    const KeyAction actions[] = {press, repeat, release};
    // The five flags fill the values 0 to 31. Since shown turns errors into text, flag sets that
    // refuse a release are compared too, not skipped.
    for (std::uint8_t flags = 0; flags < 32; ++flags) {
        // Sets that hold bit 4 already appear as the right-hand side of a pair.
        if ((flags & 4) != 0) continue;
        for (const KeyEvent& e : events)
            for (const char* m : modifiers)
                for (KeyAction a : actions)
                    EXPECT_EQ(shown(encode_action(e, mods(m), kitty(flags), a)),
                              shown(encode_action(e, mods(m), kitty(flags | 4), a)))
                        << int(flags) << " " << m << " " << int(a);
    }
}

TEST(KittyKeys, SequenceLayout) {
    using enhanced::sequence;
    // The arguments are number, final byte, modifier bits, action, whether to report event types,
    // and text. A number of 1 before a letter is dropped when nothing follows it.
    EXPECT_EQ(sequence(1, 'A', 0, press, false, std::nullopt), "\x1b[A");
    // With event reporting off, a repeat looks the same as a press.
    EXPECT_EQ(sequence(1, 'A', 0, repeat, false, std::nullopt), "\x1b[A");
    EXPECT_EQ(sequence(1, 'A', 0, repeat, true, std::nullopt), "\x1b[1;1:2A");
    // Before ~ the number names the key, so even 1 must be written.
    EXPECT_EQ(sequence(1, '~', 0, press, false, std::nullopt), "\x1b[1~");
    // The bits are passed without the offset: 255 is written as 256, which no longer fits in a
    // byte.
    EXPECT_EQ(sequence(97, 'u', 255, press, false, std::nullopt), "\x1b[97;256u");
    // Text is written as character codes joined by colons, and the modifier slot is filled with 1
    // to keep the positions right.
    EXPECT_EQ(sequence(97, 'u', 0, press, false, std::string("ab")), "\x1b[97;1;97:98u");
    EXPECT_EQ(sequence(1, 'P', 0, press, false, std::string("x")), "\x1b[1;1;120P");

    // Eight modifiers, one bit apiece, add up to 255. The legacy tests use just the lowest three
    // of these bits.
    enhanced::EnhancedModifiers all{true, true, true, true, true, true, true, true};
    EXPECT_EQ(all.bits(), 255);
    enhanced::EnhancedModifiers ctrl_alt;
    ctrl_alt.ctrl = ctrl_alt.alt = true;
    // Alt is 2 and ctrl is 4. In a sequence this would be written as 7.
    EXPECT_EQ(ctrl_alt.bits(), 6);
    EXPECT_EQ(enhanced::named_code(NamedKey::f12), (enhanced::NamedCode{24, '~'}));
    // The codes after the digits run on in order: 9 is 57408, then decimal, divide, multiply and
    // subtract, with add at 57413 in the flag 1 table.
    EXPECT_EQ(enhanced::keypad_code(KeypadKey::decimal), 57409);
    EXPECT_EQ(enhanced::keypad_code(KeypadKey::divide), 57410);
    EXPECT_EQ(enhanced::keypad_code(KeypadKey::multiply), 57411);
    EXPECT_EQ(enhanced::keypad_code(KeypadKey::subtract), 57412);
}

}  // namespace
}  // namespace key_encoding_test
}  // namespace pemu::proto
