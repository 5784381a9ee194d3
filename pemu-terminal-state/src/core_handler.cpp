/*
 * Turns the parser's calls into changes on the shared Core and into events for its listener.
 * Replies that the core's own state can answer leave through send_reply as PtyReply events.
 * Questions about pixel sizes, colours or the clipboard leave as events carrying a formatter,
 * which turns the listener's answer into the reply bytes later. The kitty keyboard calls edit a
 * stack of flags and then copy the active flags into core_.mode, where the other code here reads
 * them.
 */
#include <algorithm>
#include <pemu/term/core_handler.hpp>
#include <pemu/term/replies.hpp>

namespace pemu::term {

// With no listener set the event is dropped, not queued, so replies made before a listener is
// attached are lost.
void CoreHandler::send(Event event) {
    if (core_.listener) core_.listener->send_event(std::move(event));
}

void CoreHandler::send_reply(std::string bytes) {
    Event e = Event::simple(EventKind::PtyReply);
    e.text = std::move(bytes);
    send(std::move(e));
}

void CoreHandler::bell() { send(Event::simple(EventKind::Bell)); }

void CoreHandler::set_keypad_application_mode(bool on) {
    if (on) {
        core_.mode |= termmode::kAppKeypad;
    } else {
        core_.mode &= ~termmode::kAppKeypad;
    }
}

// Stops at the last column: with 80 columns, column 75 plus 10 gives 79. Clearing pending_wrap
// matters even if the column stays the same, because a wrap left over from printing in the last
// column must not outlive a cursor move.
void CoreHandler::move_forward(std::size_t count) {
    core_.cursor_col = std::min(core_.cursor_col + count, core_.cols - 1);
    core_.pending_wrap = false;
}

void CoreHandler::move_backward(std::size_t count) {
    // The count is capped at the current column because the subtraction is unsigned: from column
    // 3, moving back 5 subtracts 3 and ends at 0 instead of wrapping round.
    core_.cursor_col -= std::min(count, core_.cursor_col);
    core_.pending_wrap = false;
}

// Next and previous line move relative to the cursor's own row, so origin
// mode adds no offset; they stop at the region bottom in origin mode and at
// the screen otherwise.
void CoreHandler::move_down_to_start(std::size_t count) {
    // scroll_bottom is one past the region's last row, hence the minus one.
    const std::size_t limit =
        (core_.mode & termmode::kOrigin) ? core_.scroll_bottom - 1 : core_.rows - 1;
    // Capping the count at the screen height first keeps the sum small for huge counts. With 24
    // rows and no origin mode, row 20 plus 100 becomes 20 + 24, then 23.
    core_.cursor_row = std::min(core_.cursor_row + std::min(count, core_.rows), limit);
    core_.cursor_col = 0;
    core_.pending_wrap = false;
}

void CoreHandler::move_up_to_start(std::size_t count) {
    const std::size_t limit =
        (core_.mode & termmode::kOrigin) ? core_.scroll_bottom - 1 : core_.rows - 1;
    // The inner min keeps the unsigned row from going below 0. The outer one takes effect in
    // origin mode when the cursor started beneath the region: with scroll_bottom 10, row 20 up 3
    // gives 17, which is pulled to 9.
    core_.cursor_row = std::min(core_.cursor_row - std::min(count, core_.cursor_row), limit);
    core_.cursor_col = 0;
    core_.pending_wrap = false;
}

void CoreHandler::erase_chars(std::size_t count) {
    core_.erase_cells(core_.cursor_row, core_.cursor_col,
                      std::min(core_.cursor_col + count, core_.cols));
}

// An empty style means the configured default applies again, which is why readers fall back to
// core_.config.cursor_style.
void CoreHandler::set_cursor_style(std::optional<CursorStyle> style) {
    core_.cursor_style = style;
    send(Event::simple(EventKind::CursorBlinkingChanged));
}

// Changes the shape alone. If no style is set yet, the blinking part is taken from the
// configuration, so blinking stays as it was and no event is needed.
void CoreHandler::set_cursor_shape(std::uint8_t shape) {
    if (!core_.cursor_style) {
        core_.cursor_style = CursorStyle{shape, core_.config.cursor_style.blinking};
    } else {
        core_.cursor_style->shape = shape;
    }
}

void CoreHandler::identify_terminal(std::optional<char> intermediate) {
    if (!intermediate) {
        send_reply(primary_device_attributes());
    } else if (*intermediate == '>') {
        send_reply(secondary_device_attributes());
    }
}

void CoreHandler::device_status(std::uint16_t n) {
    if (n == 5) {
        send_reply("\x1b[0n");
    } else if (n == 6) {
        send_reply(cursor_position_report(core_.cursor_row, core_.cursor_col));
    }
}

void CoreHandler::private_device_status(std::uint16_t n) {
    if (n == 6) {
        send_reply(private_cursor_position_report(core_.cursor_row, core_.cursor_col));
    } else if (n == 996) {
        send(Event::simple(EventKind::ColorSchemeQuery));
    }
}

void CoreHandler::report_version() {
    if (core_.config.version_text) send_reply(xtversion_reply(*core_.config.version_text));
}

void CoreHandler::report_mode(std::uint16_t mode) {
    send_reply(mode_report(mode, ansi_mode_state(mode, core_.mode)));
}

// Blinking for mode 12 is kept in the cursor style, not in core_.mode, so it is passed separately.
// Asking for it has a side effect: an unset cursor_style is filled from the configuration and from
// then on counts as set.
void CoreHandler::report_private_mode(std::uint16_t mode) {
    bool blinks = false;
    if (mode == 12) {
        if (!core_.cursor_style) core_.cursor_style = core_.config.cursor_style;
        blinks = core_.cursor_style->blinking;
    }
    send_reply(private_mode_report(mode, private_mode_state(mode, core_.mode, blinks)));
}

// Reads the configured cursor style as a fallback without storing it, unlike report_private_mode.
void CoreHandler::request_setting(std::string_view payload) {
    send_reply(setting_reply(payload, core_.pen, core_.scroll_top, core_.scroll_bottom,
                             core_.cursor_style.value_or(core_.config.cursor_style)));
}

// The core knows rows and columns but not pixels, so the reply is built only when the listener
// calls the formatter with a WindowSize.
void CoreHandler::text_area_size_pixels() {
    Event e = Event::simple(EventKind::TextAreaSizeQuery);
    e.size_formatter = std::make_shared<const std::function<std::string(WindowSize)>>(
        [](WindowSize size) { return text_area_size_pixels_reply(size); });
    send(std::move(e));
}

void CoreHandler::cell_size_pixels() {
    Event e = Event::simple(EventKind::CellSizeQuery);
    e.size_formatter = std::make_shared<const std::function<std::string(WindowSize)>>(
        [](WindowSize size) { return cell_size_pixels_reply(size); });
    send(std::move(e));
}

void CoreHandler::text_area_size_chars() {
    send_reply(text_area_size_chars_reply(core_.rows, core_.cols));
}

void CoreHandler::screen_size_chars() {
    send_reply(screen_size_chars_reply(core_.rows, core_.cols));
}

// The term:: qualifier is needed: inside the class the member's name hides the free function of
// the same name.
void CoreHandler::push_title() { term::push_title(core_.title_stack, core_.title); }

void CoreHandler::pop_title() {
    if (core_.title_stack.empty()) return;
    std::optional<std::string> top = std::move(core_.title_stack.back());
    core_.title_stack.pop_back();
    core_.set_title(std::move(top));
}

// Must run after each change to the keyboard stack, since set_keyboard_mode and
// report_keyboard_mode read the active flags from core_.mode, not from the stack. The old bits are
// masked out first so that dropped flags don't linger.
void CoreHandler::sync_keyboard_mode_bits() {
    const std::uint32_t flags = active_keyboard_flags(core_.keyboard_modes);
    core_.mode = (core_.mode & ~termmode::kKeyboardMask) | (flags << termmode::kKeyboardShift);
}

void CoreHandler::push_keyboard_mode(std::uint8_t flags) {
    if (!core_.config.kitty_keyboard) return;
    term::push_keyboard_mode(core_.keyboard_modes, flags);
    sync_keyboard_mode_bits();
}

void CoreHandler::pop_keyboard_modes(std::uint16_t count) {
    if (!core_.config.kitty_keyboard) return;
    term::pop_keyboard_modes(core_.keyboard_modes, count);
    sync_keyboard_mode_bits();
}

void CoreHandler::set_keyboard_mode(std::uint8_t flags, KeyboardApply how) {
    if (!core_.config.kitty_keyboard) return;
    const auto active = static_cast<std::uint8_t>((core_.mode & termmode::kKeyboardMask) >>
                                                  termmode::kKeyboardShift);
    term::set_keyboard_mode(core_.keyboard_modes, active, flags, static_cast<std::uint8_t>(how));
    sync_keyboard_mode_bits();
}

void CoreHandler::report_keyboard_mode() {
    if (!core_.config.kitty_keyboard) return;
    send_reply(keyboard_mode_report(static_cast<std::uint8_t>(
        (core_.mode & termmode::kKeyboardMask) >> termmode::kKeyboardShift)));
}

void CoreHandler::set_title(std::optional<std::string> title) {
    core_.set_title(std::move(title));
}

// The colour generation moves on when a palette, foreground or background
// entry actually changes; the cursor colour is not counted.
void CoreHandler::set_color(std::size_t slot, Rgb rgb) {
    if (slot >= core_.colors.size()) return;
    if (core_.colors[slot] == rgb) return;
    core_.colors[slot] = rgb;
    if (slot != kCursorSlot) ++core_.color_generation;
}

void CoreHandler::reset_color(std::size_t slot) {
    // A slot that is already unset counts as no change and leaves the generation alone.
    if (slot >= core_.colors.size() || !core_.colors[slot]) return;
    core_.colors[slot].reset();
    if (slot != kCursorSlot) ++core_.color_generation;
}

// Covers slots 0 to 255 only; later slots keep their colours. However many entries are cleared,
// the generation moves on once.
void CoreHandler::reset_palette() {
    bool changed = false;
    for (std::size_t i = 0; i < 256; ++i) {
        if (core_.colors[i]) {
            core_.colors[i].reset();
            changed = true;
        }
    }
    if (changed) ++core_.color_generation;
}

void CoreHandler::dynamic_color_sequence(std::string prefix, std::size_t slot,
                                         std::string terminator) {
    Event e = Event::simple(EventKind::ColorQuery);
    e.color_index = slot;
    // The formatter may run after this call has returned, so it owns the prefix and terminator
    // instead of referring to the parameters.
    e.color_formatter = std::make_shared<const std::function<std::string(Rgb)>>(
        [prefix = std::move(prefix), terminator = std::move(terminator)](Rgb rgb) {
            return color_reply(prefix, rgb, terminator);
        });
    send(std::move(e));
}

namespace {
std::optional<ClipboardKind> clipboard_kind(char selector) {
    if (selector == 'c') return ClipboardKind::Clipboard;
    if (selector == 's' || selector == 'p') return ClipboardKind::Selection;
    return std::nullopt;
}
}  // namespace

// Access values 1 and 3 permit storing, 2 and 3 permit loading; with other values the request is
// dropped silently. An unknown selector or a payload that osc52_store_text turns down also
// produces no event.
void CoreHandler::clipboard_store(char selector, std::string_view base64) {
    const std::uint8_t access = core_.config.clipboard_access;
    if (access != 1 && access != 3) return;
    auto kind = clipboard_kind(selector);
    if (!kind) return;
    auto text = osc52_store_text(base64);
    if (!text) return;
    Event e = Event::simple(EventKind::ClipboardWrite);
    e.clipboard = *kind;
    e.text = std::move(*text);
    send(std::move(e));
}

void CoreHandler::clipboard_load(char selector, std::string terminator) {
    const std::uint8_t access = core_.config.clipboard_access;
    if (access != 2 && access != 3) return;
    auto kind = clipboard_kind(selector);
    if (!kind) return;
    Event e = Event::simple(EventKind::ClipboardRead);
    e.clipboard = *kind;
    // The reply echoes the original selector: 's' and 'p' both read the Selection, but each is
    // answered under its own letter.
    e.text_formatter = std::make_shared<const std::function<std::string(std::string_view)>>(
        [selector, terminator = std::move(terminator)](std::string_view text) {
            return osc52_load_reply(selector, text, terminator);
        });
    send(std::move(e));
}

}  // namespace pemu::term
