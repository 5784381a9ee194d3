/*
 * Turns Handler calls into readable lines and keeps their order. Text calls only add to a pending
 * string, while the other recorded calls go through line(), which first writes that string out as
 * one "text" line. A test feeds a processor and then calls take(), which writes out the remaining
 * text and hands over the list. Apart from the last pen no terminal state is kept, so the lines
 * show what the processor passed and not what a screen would make of it.
 */
#pragma once

// A Handler that writes every call as one line, joining adjacent text, so
// dispatch tests compare lists of lines. The processor runs over it with the
// same dispatch as over the emulator's CoreHandler.

#include <pemu/platform/utf8.hpp>
#include <pemu/term/handler.hpp>
#include <pemu/term/processor_dispatch.hpp>
#include <string>
#include <vector>

namespace pemu::term::testing {



class RecordingHandler final : public Handler {
  public:
    // May lack the latest text, which stays in text_ until another line or take() flushes it;
    // tests should read through take().
    std::vector<std::string> lines;
    // Backs the reference that pen() returns, so changes built on the current pen see the last one
    // set. reset_state and soft_reset only write a line and leave it as it is.
    Style pen_;
    // Off by default, so a sequence the processor does not handle leaves no trace unless a test
    // asks for it.
    bool record_unhandled = false;
    bool record_sync_mode = true;  // set_private_mode(2026, …)

    // Flushes first so text at the end of the input is included. Moving the vector out leaves it
    // empty, so the next take() returns only what came later.
    std::vector<std::string> take() {
        flush();
        return std::move(lines);
    }

    // The three plain text calls share one buffer, so it does not matter how the processor divides
    // a run: "ab" and then "c" still give "text abc". Tests that split the input depend on this.
    void input_ascii(std::string_view run) override { text_ += run; }
    void input_text(std::string_view run) override { text_ += run; }
    // Stored as UTF-8, so U+00E9 adds the bytes C3 A9, just as if they had come through
    // input_text.
    void input(char32_t c) override { platform::utf8::append(text_, c); }
    // Written as a line of its own and not expanded into text: 'x' with 3 gives "repeat x 3".
    void input_repeat(char32_t c, std::size_t n) override {
        std::string s = "repeat ";
        platform::utf8::append(s, c);
        line(s + " " + std::to_string(n));
    }
    void bell() override { line("bell"); }
    void backspace() override { line("backspace"); }
    void put_tab(std::size_t n) override { line("tab " + std::to_string(n)); }
    void linefeed() override { line("lf"); }
    void carriage_return() override { line("cr"); }
    void set_active_charset(std::size_t i) override { line("charset " + std::to_string(i)); }
    void configure_charset(std::size_t slot, std::uint8_t cs) override {
        line("designate " + std::to_string(slot) + " " + std::to_string(cs));
    }
    void save_cursor_position() override { line("save"); }
    void restore_cursor_position() override { line("restore"); }
    void decaln() override { line("decaln"); }
    void set_keypad_application_mode(bool on) override { line(on ? "keypad app" : "keypad num"); }
    void set_tab_stop() override { line("hts"); }
    void reverse_index() override { line("ri"); }
    void reset_state() override { line("ris"); }
    void soft_reset() override { line("decstr"); }
    void insert_blank(std::size_t n) override { line("ich " + std::to_string(n)); }
    void move_up(std::size_t n) override { line("up " + std::to_string(n)); }
    void move_down(std::size_t n) override { line("down " + std::to_string(n)); }
    void move_forward(std::size_t n) override { line("forward " + std::to_string(n)); }
    void move_backward(std::size_t n) override { line("backward " + std::to_string(n)); }
    void move_down_to_start(std::size_t n) override { line("cnl " + std::to_string(n)); }
    void move_up_to_start(std::size_t n) override { line("cpl " + std::to_string(n)); }
    void goto_col(std::size_t c) override { line("col " + std::to_string(c)); }
    void goto_line(std::size_t l) override { line("line " + std::to_string(l)); }
    // Numbers are written as received, counted from zero: "\x1b[5;7H" shows up as "goto 4,6".
    void goto_pos(std::size_t l, std::size_t c) override {
        line("goto " + std::to_string(l) + "," + std::to_string(c));
    }
    void move_forward_tabs(std::size_t n) override { line("cht " + std::to_string(n)); }
    void move_backward_tabs(std::size_t n) override { line("cbt " + std::to_string(n)); }
    void clear_screen(std::size_t m) override { line("ed " + std::to_string(m)); }
    void clear_line(std::size_t m) override { line("el " + std::to_string(m)); }
    void clear_tabs(std::size_t m) override { line("tbc " + std::to_string(m)); }
    void insert_blank_lines(std::size_t n) override { line("il " + std::to_string(n)); }
    void delete_lines(std::size_t n) override { line("dl " + std::to_string(n)); }
    void delete_chars(std::size_t n) override { line("dch " + std::to_string(n)); }
    void scroll_up(std::size_t n) override { line("su " + std::to_string(n)); }
    void scroll_down(std::size_t n) override { line("sd " + std::to_string(n)); }
    void erase_chars(std::size_t n) override { line("ech " + std::to_string(n)); }
    // A region without a bottom is written with "-", as in "region 0,-", so it can't be mistaken
    // for one with a number.
    void set_scrolling_region(std::size_t top, std::optional<std::size_t> bottom) override {
        line("region " + std::to_string(top) + "," + (bottom ? std::to_string(*bottom) : "-"));
    }
    void set_mode(std::uint16_t m, bool on) override {
        line(std::string(on ? "sm " : "rm ") + std::to_string(m));
    }
    void set_private_mode(std::uint16_t m, bool on) override {
        // Returns before line(), so pending text is not flushed and the text before and after the
        // mode change stays on one line.
        if (m == 2026 && !record_sync_mode) return;
        line(std::string(on ? "decset " : "decrst ") + std::to_string(m));
    }
    const Style& pen() const override { return pen_; }
    // The line says only that the pen changed. A test that cares about colors or flags has to read
    // pen_, which holds just the latest style.
    void set_pen(const Style& s) override {
        pen_ = s;
        line("pen");
    }
    void set_cursor_style(std::optional<CursorStyle> s) override {
        line(s ? "cursor " + std::to_string(s->shape) + (s->blinking ? " blink" : " steady")
               : std::string("cursor default"));
    }
    void set_cursor_shape(std::uint8_t shape) override { line("shape " + std::to_string(shape)); }
    // The intermediate character, if there is one, follows the name: '>' gives "da >", none gives
    // "da".
    void identify_terminal(std::optional<char> i) override {
        line(i ? std::string("da ") + *i : std::string("da"));
    }
    void device_status(std::uint16_t n) override { line("dsr " + std::to_string(n)); }
    // The "?" keeps the private form apart from the plain one: 6 gives "dsr ?6" here and "dsr 6"
    // above.
    void private_device_status(std::uint16_t n) override { line("dsr ?" + std::to_string(n)); }
    void report_version() override { line("xtversion"); }
    void report_mode(std::uint16_t m) override { line("decrqm " + std::to_string(m)); }
    void report_private_mode(std::uint16_t m) override { line("decrqm ?" + std::to_string(m)); }
    // The view is copied into the line, which may be read long after the bytes it points to are
    // gone.
    void request_setting(std::string_view p) override { line("decrqss " + std::string(p)); }
    void send_reply(std::string bytes) override { line("reply " + bytes); }
    void text_area_size_pixels() override { line("size 14"); }
    void cell_size_pixels() override { line("size 16"); }
    void text_area_size_chars() override { line("size 18"); }
    void screen_size_chars() override { line("size 19"); }
    void push_title() override { line("push title"); }
    void pop_title() override { line("pop title"); }
    void push_keyboard_mode(std::uint8_t f) override { line("kbd push " + std::to_string(f)); }
    void pop_keyboard_modes(std::uint16_t n) override { line("kbd pop " + std::to_string(n)); }
    // The enum is written as its number, so reordering KeyboardApply would change the expected
    // lines.
    void set_keyboard_mode(std::uint8_t f, KeyboardApply how) override {
        line("kbd set " + std::to_string(f) + " " + std::to_string(static_cast<int>(how)));
    }
    void report_keyboard_mode() override { line("kbd report"); }
    void set_title(std::optional<std::string> t) override { line("title " + t.value_or("<none>")); }
    void set_color(std::size_t slot, Rgb c) override {
        line("color " + std::to_string(slot) + " " + std::to_string(c.r) + "," +
             std::to_string(c.g) + "," + std::to_string(c.b));
    }
    void reset_color(std::size_t slot) override { line("reset color " + std::to_string(slot)); }
    void reset_palette() override { line("reset palette"); }
    void dynamic_color_sequence(std::string prefix, std::size_t slot,
                                std::string terminator) override {
        // Only a lone BEL counts as "bel"; whatever else ended the query is written as "st".
        line("query color " + prefix + " " + std::to_string(slot) +
             (terminator == "\x07" ? " bel" : " st"));
    }
    void set_hyperlink(std::optional<Link> link) override {
        // A link without an id gets "-" in its place, so the URI stays the third word; no link at
        // all means the current one ends.
        line(link ? "link " + link->id.value_or("-") + " " + link->uri : std::string("link end"));
    }
    void clipboard_store(char sel, std::string_view data) override {
        line(std::string("clip store ") + sel + " " + std::string(data));
    }
    void clipboard_load(char sel, std::string terminator) override {
        line(std::string("clip load ") + sel + (terminator == "\x07" ? " bel" : " st"));
    }
    void mark_prompt() override { line("mark A"); }
    // The mark is written as its enum number, and a missing status as "-", which keeps it apart
    // from a status of 0.
    void mark_shell_command(ShellMark kind, std::optional<std::int32_t> status) override {
        line("mark " + std::to_string(static_cast<int>(kind)) + " " +
             (status ? std::to_string(*status) : "-"));
    }
    // Parameters are joined with spaces, and the flag is not recorded, so calls that differ only
    // in it give equal lines.
    void other_osc(std::span<const std::string_view> params, bool) override {
        std::string s = "other osc";
        for (auto p : params) s += " " + std::string(p);
        line(s);
    }
    bool wants_diagnostics() const override { return record_unhandled; }
    // The flag is checked here as well as in wants_diagnostics, so a call made while it is off
    // adds no line and does not break up pending text.
    void unhandled(std::string_view d) override {
        if (record_unhandled) line("unhandled " + std::string(d));
    }

  private:
    // Skips empty text, so two control calls in a row have no blank "text" line between them. The
    // clear keeps the same text from being written again by the next flush.
    void flush() {
        if (!text_.empty()) {
            lines.push_back("text " + text_);
            text_.clear();
        }
    }
    // Flushing before the push is what keeps the order of calls: "a", BEL, "b" gives "text a",
    // "bell", "text b".
    void line(std::string s) {
        flush();
        lines.push_back(std::move(s));
    }
    std::string text_;
};

}  // namespace pemu::term::testing
