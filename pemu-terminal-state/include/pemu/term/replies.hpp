#pragma once

// The terminal's answers to programs' queries, composed as finished bytes,
// and the small parsers and bounded stacks behind them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pemu/term/grid/config.hpp>
#include <pemu/term/grid/event.hpp>
#include <pemu/term/grid/style.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pemu::term {

inline constexpr std::size_t kTitleStackLimit = 4096;
inline constexpr std::size_t kKeyboardStackLimit = 4096;
// Longest title kept, in bytes; a longer one is cut at a character boundary
// so that 4096 stacked titles stay small.
inline constexpr std::size_t kTitleLimit = 4096;

// ---- colour specifications and numbers of OSC 4, 10-12, 104 ----
// "#rgb" forms (1 to 4 hex digits per component) and "rgb:r/g/b".
std::optional<Rgb> xparse_color(std::string_view spec);
// A decimal 0..255.
std::optional<std::uint8_t> parse_number(std::string_view text);

// ---- fixed replies ----
std::string primary_device_attributes();    // ESC [ ? 6 c
std::string secondary_device_attributes();  // ESC [ > 0 ; 2600 ; 1 c
std::uint32_t version_number(std::string_view version);
std::uint32_t da2_version();
std::string cursor_position_report(std::size_t line, std::size_t col);          // 0-based in
std::string private_cursor_position_report(std::size_t line, std::size_t col);  // 0-based in
std::string mode_report(std::uint16_t mode, std::uint8_t state);
std::string private_mode_report(std::uint16_t mode, std::uint8_t state);
std::string xtversion_reply(std::string_view version_text);
std::string keyboard_mode_report(std::uint8_t flags);
std::string text_area_size_chars_reply(std::size_t lines, std::size_t columns);
std::string screen_size_chars_reply(std::size_t lines, std::size_t columns);
std::string text_area_size_pixels_reply(WindowSize size);
std::string cell_size_pixels_reply(WindowSize size);
std::string color_reply(std::string_view prefix, Rgb rgb, std::string_view terminator);

// Whether DEC private mode `mode` is one the emulator knows.
bool is_named_private_mode(std::uint16_t mode);
// DECRQM states: 0 not recognised, 1 set, 2 reset, 3 permanently set,
// 4 permanently reset.
std::uint8_t private_mode_state(std::uint16_t mode, std::uint32_t mode_word, bool cursor_blinks);
std::uint8_t ansi_mode_state(std::uint16_t mode, std::uint32_t mode_word);

// ---- DECRQSS ----
// The pen as SGR parameters, "0;1;31m".
std::string sgr_report(const Style& pen);
void sgr_report_color(std::string& out, const Color& color, int base, int bright_base,
                      int extended);
// The whole reply to DCS $ q payload ST.
std::string setting_reply(std::string_view payload, const Style& pen, std::size_t scroll_top,
                          std::size_t scroll_bottom, CursorStyle cursor_style);
// DECSCUSR number of a style: 1 blinking block … 6 steady bar.
int cursor_style_number(CursorStyle style);

// ---- XTGETTCAP ----
std::string xtgettcap_reply(std::string_view hex_text);
std::string hex_name(std::string_view hex_text);
std::string encode_hex(std::string_view bytes);

// ---- OSC 52 ----
std::string base64_encode(std::string_view bytes);
// Standard alphabet, canonical padding and zero trailing bits required.
std::optional<std::string> base64_decode(std::string_view text);
std::string osc52_load_reply(char selector, std::string_view text, std::string_view terminator);
std::optional<std::string> osc52_store_text(std::string_view base64);

// ---- titles ----
// The OSC 0/2 title: the fields that are valid UTF-8 joined by ";", trimmed
// of white space, cut to kTitleLimit bytes.
std::string title_from_fields(std::span<const std::string_view> fields);
void push_title(std::vector<std::optional<std::string>>& stack, std::optional<std::string> title);

// ---- kitty keyboard-mode stack ----
void push_keyboard_mode(std::vector<std::uint8_t>& stack, std::uint8_t flags);
void pop_keyboard_modes(std::vector<std::uint8_t>& stack, std::size_t count);
// Returns the new active flags.
std::uint8_t set_keyboard_mode(std::vector<std::uint8_t>& stack, std::uint8_t active,
                               std::uint8_t flags, std::uint8_t how);
inline std::uint8_t active_keyboard_flags(const std::vector<std::uint8_t>& stack) {
    return stack.empty() ? 0 : stack.back();
}

}  // namespace pemu::term
