#pragma once

// The emulator operations that the sequence dispatch calls. The dispatch
// (Processor<H>) gives sequences their meaning; a Handler carries them out on
// a screen. CoreHandler implements it over the emulator core. The processor
// takes its handler's type as a parameter, so over a final handler the calls
// need no virtual dispatch.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <pemu/term/grid/config.hpp>
#include <pemu/term/grid/core.hpp>
#include <pemu/term/grid/event.hpp>
#include <pemu/term/grid/pages.hpp>
#include <pemu/term/parser/parser.hpp>
#include <pemu/term/grid/style.hpp>
#include <span>
#include <string>
#include <string_view>

namespace pemu::term {

// How CSI = flags ; how u combines the flags with the active ones.
enum class KeyboardApply : std::uint8_t { Replace = 0, Union = 1, Difference = 2 };

// Colour override slots beyond the palette.
inline constexpr std::size_t kForegroundSlot = 256;
inline constexpr std::size_t kBackgroundSlot = 257;
inline constexpr std::size_t kCursorSlot = 258;

class Handler {
  public:
    virtual ~Handler() = default;

    // ---- text ----
    // The screen's own bulk path over raw ground bytes; may take nothing.
    virtual Perform::BulkResult input_bytes(std::string_view bytes) {
        (void)bytes;
        return {};
    }
    virtual void input_ascii(std::string_view run) = 0;
    virtual void input_text(std::string_view run) = 0;
    virtual void input(char32_t c) = 0;
    virtual void input_repeat(char32_t c, std::size_t count) = 0;

    // ---- single controls and escape sequences ----
    virtual void bell() = 0;
    virtual void backspace() = 0;
    virtual void put_tab(std::size_t count) = 0;
    virtual void linefeed() = 0;
    virtual void carriage_return() = 0;
    virtual void set_active_charset(std::size_t index) = 0;
    virtual void configure_charset(std::size_t slot, std::uint8_t charset) = 0;
    virtual void save_cursor_position() = 0;
    virtual void restore_cursor_position() = 0;
    virtual void decaln() = 0;
    virtual void set_keypad_application_mode(bool on) = 0;
    virtual void set_tab_stop() = 0;
    virtual void reverse_index() = 0;
    virtual void reset_state() = 0;
    virtual void soft_reset() = 0;

    // ---- cursor motion and editing (counts already defaulted) ----
    virtual void insert_blank(std::size_t count) = 0;              // ICH
    virtual void move_up(std::size_t count) = 0;                   // CUU
    virtual void move_down(std::size_t count) = 0;                 // CUD, VPR
    virtual void move_forward(std::size_t count) = 0;              // CUF, HPR
    virtual void move_backward(std::size_t count) = 0;             // CUB
    virtual void move_down_to_start(std::size_t count) = 0;        // CNL: relative, then column 0
    virtual void move_up_to_start(std::size_t count) = 0;          // CPL
    virtual void goto_col(std::size_t col) = 0;                    // 0-based
    virtual void goto_line(std::size_t line) = 0;                  // 0-based
    virtual void goto_pos(std::size_t line, std::size_t col) = 0;  // CUP: origin mode applies
    virtual void move_forward_tabs(std::size_t count) = 0;
    virtual void move_backward_tabs(std::size_t count) = 0;
    virtual void clear_screen(std::size_t mode) = 0;  // 0 below, 1 above, 2 all, 3 saved lines
    virtual void clear_line(std::size_t mode) = 0;    // 0 right, 1 left, 2 all
    virtual void clear_tabs(std::size_t mode) = 0;    // 0 current column, 1 all
    virtual void insert_blank_lines(std::size_t count) = 0;
    virtual void delete_lines(std::size_t count) = 0;
    virtual void delete_chars(std::size_t count) = 0;
    virtual void scroll_up(std::size_t count) = 0;  // SU: from the region top
    virtual void scroll_down(std::size_t count) = 0;
    virtual void erase_chars(std::size_t count) = 0;  // ECH
    virtual void set_scrolling_region(std::size_t top, std::optional<std::size_t> bottom) = 0;

    // ---- modes, pen and cursor style ----
    virtual void set_mode(std::uint16_t mode, bool on) = 0;          // ANSI: 4 and 20
    virtual void set_private_mode(std::uint16_t mode, bool on) = 0;  // DEC private
    virtual const Style& pen() const = 0;
    virtual void set_pen(const Style& style) = 0;
    // DECSCUSR: none goes back to the configured default.
    virtual void set_cursor_style(std::optional<CursorStyle> style) = 0;
    // OSC 50: the shape only; sends no event.
    virtual void set_cursor_shape(std::uint8_t shape) = 0;

    // ---- replies and reports ----
    virtual void identify_terminal(std::optional<char> intermediate) = 0;
    virtual void device_status(std::uint16_t n) = 0;
    virtual void private_device_status(std::uint16_t n) = 0;
    virtual void report_version() = 0;
    virtual void report_mode(std::uint16_t mode) = 0;
    virtual void report_private_mode(std::uint16_t mode) = 0;
    virtual void request_setting(std::string_view payload) = 0;
    // Finished reply bytes (capability replies, DECID).
    virtual void send_reply(std::string bytes) = 0;
    virtual void text_area_size_pixels() = 0;
    virtual void cell_size_pixels() = 0;
    virtual void text_area_size_chars() = 0;
    virtual void screen_size_chars() = 0;
    virtual void push_title() = 0;
    virtual void pop_title() = 0;
    virtual void push_keyboard_mode(std::uint8_t flags) = 0;
    virtual void pop_keyboard_modes(std::uint16_t count) = 0;
    virtual void set_keyboard_mode(std::uint8_t flags, KeyboardApply how) = 0;
    virtual void report_keyboard_mode() = 0;

    // ---- operating-system commands ----
    virtual void set_title(std::optional<std::string> title) = 0;
    virtual void set_color(std::size_t slot, Rgb rgb) = 0;
    virtual void reset_color(std::size_t slot) = 0;
    virtual void reset_palette() = 0;  // all 256 palette entries
    virtual void dynamic_color_sequence(std::string prefix, std::size_t slot,
                                        std::string terminator) = 0;
    virtual void set_hyperlink(std::optional<Link> link) = 0;
    virtual void clipboard_store(char selector, std::string_view base64) = 0;
    virtual void clipboard_load(char selector, std::string terminator) = 0;
    virtual void mark_prompt() = 0;
    virtual void mark_shell_command(ShellMark kind, std::optional<std::int32_t> exit_status) = 0;
    // An OSC the emulator does not act on (7, 9, 99, 777, the wrappers'
    // private ones …): handed to the layer above, which may watch for it.
    virtual void other_osc(std::span<const std::string_view> params, bool bell_terminated) {
        (void)params;
        (void)bell_terminated;
    }
    // Whether unhandled() wants to hear about unknown sequences; the texts
    // are only built when it does, so unknown input costs nothing otherwise.
    virtual bool wants_diagnostics() const { return false; }
    // A sequence the emulator does not know; only for diagnostics.
    virtual void unhandled(std::string_view description) { (void)description; }
};

}  // namespace pemu::term
