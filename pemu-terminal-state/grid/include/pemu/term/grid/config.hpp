#pragma once
// The options of one emulator.

#include <cstdint>
#include <optional>
#include <string>

namespace pemu::term {

// A cursor style: shape code (0 block, 1 underline, 2 bar) and blinking.
struct CursorStyle {
    enum Shape : std::uint8_t { kBlock = 0, kUnderline = 1, kBar = 2 };
    std::uint8_t shape = kBlock;
    bool blinking = false;
    friend bool operator==(const CursorStyle&, const CursorStyle&) = default;
};

struct Config {
    // Characters that end a word: , │ ` | : " ' space ( ) [ ] { } < > tab
    std::string word_separators = ",\u2502`|:\"' ()[]{}<>\t";
    std::optional<std::string> version_text;
    std::uint64_t scrollback_rows = 10000;
    CursorStyle cursor_style;
    std::optional<CursorStyle> alternate_cursor_style;
    bool kitty_keyboard = false;
    // OSC 52 policy: 0 none, 1 programs may set the clipboard, 2 programs may
    // read it, 3 both.
    std::uint8_t clipboard_access = 1;
};

}  // namespace pemu::term
