/*
 * Joins the sequence dispatch, which calls the Handler overrides, to the Core that holds the
 * screen. Many overrides pass their arguments straight on, so ranges and defaults are settled in
 * the core and not here. The handler keeps no terminal state of its own, only a reference to the
 * core and one callback. OSCs that have no operation here go out through that callback to the
 * layer above.
 */
#pragma once

// Carries out the dispatch's operations on an emulator core, and composes the
// replies and reports from the core's state. Replies leave through the core's
// event listener. Final, so that the processor's dispatch over it calls the
// core's operations directly (most of them inline).

#include <functional>
#include <pemu/term/grid/core.hpp>
#include <pemu/term/handler.hpp>

namespace pemu::term {

class CoreHandler final : public Handler {
  public:
    // Only a reference is kept, so the core must outlive the handler.
    explicit CoreHandler(Core& core) : core_(core) {}

    // The core the operations act on.
    Core& core() const { return core_; }

    // OSCs the emulator does not act on; the layer above may watch for its
    // own (the wrappers' status and exit reports, notifications).
    std::function<void(std::span<const std::string_view>, bool)> on_other_osc;

    Perform::BulkResult input_bytes(std::string_view bytes) override {
        // The last character is copied from the core's result into the dispatch's without
        // translation. If the two markers for "no character" differed, the core's marker would be
        // taken for a real character.
        static_assert(Core::kNoCharacter == Perform::kNoChar);
        const auto [consumed, last] = core_.input_bytes(bytes);
        return {consumed, last};
    }
    void input_ascii(std::string_view run) override { core_.input_ascii(run); }
    void input_text(std::string_view run) override { core_.input_text(run); }
    void input(char32_t c) override { core_.input(c); }
    void input_repeat(char32_t c, std::size_t count) override { core_.input_repeat(c, count); }

    void bell() override;
    void backspace() override { core_.backspace(); }
    void put_tab(std::size_t count) override { core_.put_tab(count); }
    void linefeed() override { core_.linefeed(); }
    void carriage_return() override { core_.carriage_return(); }
    void set_active_charset(std::size_t index) override { core_.set_active_charset(index); }
    void configure_charset(std::size_t slot, std::uint8_t charset) override {
        core_.configure_charset(slot, charset);
    }
    void save_cursor_position() override { core_.save_cursor_position(); }
    void restore_cursor_position() override { core_.restore_cursor_position(); }
    void decaln() override { core_.decaln(); }
    void set_keypad_application_mode(bool on) override;
    void set_tab_stop() override { core_.set_tab_stop(); }
    void reverse_index() override { core_.reverse_index(); }
    // Both resets act on the core alone; on_other_osc stays set across them.
    void reset_state() override { core_.reset_state(); }
    void soft_reset() override { core_.soft_reset(); }

    void insert_blank(std::size_t count) override { core_.insert_blank_chars(count); }
    void move_up(std::size_t count) override { core_.move_up(count); }
    void move_down(std::size_t count) override { core_.move_down(count); }
    void move_forward(std::size_t count) override;
    void move_backward(std::size_t count) override;
    void move_down_to_start(std::size_t count) override;
    void move_up_to_start(std::size_t count) override;
    void goto_col(std::size_t col) override { core_.goto_col(col); }
    void goto_line(std::size_t line) override { core_.goto_line(line); }
    void goto_pos(std::size_t line, std::size_t col) override { core_.goto_pos(line, col); }
    void move_forward_tabs(std::size_t count) override { core_.move_forward_tabs(count); }
    void move_backward_tabs(std::size_t count) override { core_.move_backward_tabs(count); }
    // The mode number of the clear operations is passed on as it came, so its meaning is decided
    // in the core.
    void clear_screen(std::size_t mode) override { core_.clear_screen(mode); }
    void clear_line(std::size_t mode) override { core_.clear_line(mode); }
    void clear_tabs(std::size_t mode) override { core_.clear_tabs(mode); }
    void insert_blank_lines(std::size_t count) override { core_.insert_blank_lines(count); }
    void delete_lines(std::size_t count) override { core_.delete_lines(count); }
    void delete_chars(std::size_t count) override { core_.delete_chars(count); }
    // The core's scroll_top is read at the time of the call, so the scroll starts at the current
    // top of the region, whereas scroll_down passes only the count.
    void scroll_up(std::size_t count) override { core_.scroll_up_from(core_.scroll_top, count); }
    void scroll_down(std::size_t count) override { core_.scroll_down(count); }
    void erase_chars(std::size_t count) override;
    // An absent bottom is handed on as absent and not replaced by a line number here.
    void set_scrolling_region(std::size_t top, std::optional<std::size_t> bottom) override {
        core_.set_scrolling_region(top, bottom);
    }

    // Plain and private modes are separate number spaces and must not be merged: mode 4 is insert
    // mode here, but smooth scrolling as a private mode.
    void set_mode(std::uint16_t mode, bool on) override { core_.set_mode(mode, on); }
    void set_private_mode(std::uint16_t mode, bool on) override {
        core_.set_private_mode(mode, on);
    }
    // This refers to the core's live pen, so a later set_pen shows through a reference taken
    // earlier. Copy it first to keep or alter a style.
    const Style& pen() const override { return core_.pen; }
    // The whole style is replaced. To change one attribute, start from a copy of pen(), or the
    // others are lost.
    void set_pen(const Style& style) override { core_.set_pen(style); }
    void set_cursor_style(std::optional<CursorStyle> style) override;
    void set_cursor_shape(std::uint8_t shape) override;

    void identify_terminal(std::optional<char> intermediate) override;
    void device_status(std::uint16_t n) override;
    void private_device_status(std::uint16_t n) override;
    void report_version() override;
    void report_mode(std::uint16_t mode) override;
    void report_private_mode(std::uint16_t mode) override;
    void request_setting(std::string_view payload) override;
    void send_reply(std::string bytes) override;
    void text_area_size_pixels() override;
    void cell_size_pixels() override;
    void text_area_size_chars() override;
    void screen_size_chars() override;
    void push_title() override;
    void pop_title() override;
    void push_keyboard_mode(std::uint8_t flags) override;
    void pop_keyboard_modes(std::uint16_t count) override;
    void set_keyboard_mode(std::uint8_t flags, KeyboardApply how) override;
    void report_keyboard_mode() override;

    void set_title(std::optional<std::string> title) override;
    void set_color(std::size_t slot, Rgb rgb) override;
    void reset_color(std::size_t slot) override;
    void reset_palette() override;
    void dynamic_color_sequence(std::string prefix, std::size_t slot,
                                std::string terminator) override;
    // The link is taken by value and moved on, which spares a copy of its strings; an empty
    // optional is passed on too.
    void set_hyperlink(std::optional<Link> link) override { core_.set_hyperlink(std::move(link)); }
    void clipboard_store(char selector, std::string_view base64) override;
    void clipboard_load(char selector, std::string terminator) override;
    void mark_prompt() override { core_.mark_prompt(); }
    // The exit status is optional because a mark can come without one, and absent stays distinct
    // from 0.
    void mark_shell_command(ShellMark kind, std::optional<std::int32_t> exit_status) override {
        core_.mark_shell_command(kind, exit_status);
    }
    void other_osc(std::span<const std::string_view> params, bool bell_terminated) override {
        // Calling an empty std::function throws std::bad_function_call, hence the test first.
        if (on_other_osc) on_other_osc(params, bell_terminated);
    }

  private:
    void send(Event event);
    void sync_keyboard_mode_bits();

    // Being a reference, it cannot be pointed at another core, and the handler cannot be assigned.
    // A copy of the handler acts on the same core.
    Core& core_;
};

}  // namespace pemu::term
