/*
 * Program output enters through Processor::advance, which hands it to the parser; the parser calls
 * back a Performer, and that turns text runs, controls and escape sequences into operations on the
 * handler. A Performer lives for one parser call, so whatever must last longer (the DCS capture,
 * the last printed character, the synchronized-update deadline) sits in the ProcessorState it
 * shares with the processor. Setting private mode 2026 sets that deadline, and while it stands
 * advance sends bytes to advance_sync, which holds them until an end marker or the size limit.
 * release_held then replays them through the same parser, so a sequence cut between chunks still
 * parses as one.
 */
#pragma once

// The dispatch of the sequence processor, for any handler: the library
// compiles it once for CoreHandler; a program that runs the processor over a
// handler of its own (the tests' recording handler) includes this header.

#include <algorithm>
#include <cstdint>
#include <pemu/platform/utf8.hpp>
#include <pemu/term/processor.hpp>
#include <pemu/term/replies.hpp>
#include <pemu/term/sgr.hpp>
#include <string>
#include <string_view>

namespace pemu::term {
namespace dispatch {

// The last character of a run of valid UTF-8.
char32_t last_char(std::string_view run);
// The diagnostics texts of sequences the dispatch does not know.
std::string describe_csi(const Params& params, std::string_view ints, std::uint8_t f);
std::string describe_hook(const Params& params);
// "4;<index>": what a palette colour query's reply starts with.
std::string palette_prefix(std::size_t index);

// Gives each parser call its meaning on the handler.
template <class H>
class Performer final : public Perform {
  public:
    // Both references must outlive the parser call. Building one costs no more than two
    // references, which is why the processor makes a fresh one whenever it needs it.
    Performer(H& handler, ProcessorState& state) : handler_(handler), state_(state) {}

    BulkResult print_bulk(std::string_view bytes) override {
        const BulkResult r = handler_.input_bytes(bytes);
        // The bulk path may take bytes that end without a printable character, or take nothing; in
        // both cases the earlier character stays the one that CSI b repeats.
        if (r.consumed != 0 && r.last != kNoChar) state_.preceding = r.last;
        return r;
    }
    void print_ascii(std::string_view run) override {
        handler_.input_ascii(run);
        // The run must not be empty, since back() needs a byte. Going through unsigned char keeps
        // the value from being sign-extended on its way to char32_t.
        state_.preceding = static_cast<unsigned char>(run.back());
    }
    void print_text(std::string_view run) override {
        handler_.input_text(run);
        // The last byte of a UTF-8 run may be just the tail of a character, so the whole last
        // character is decoded instead of taking run.back().
        state_.preceding = last_char(run);
    }
    void print(char32_t c) override {
        handler_.input(c);
        state_.preceding = c;
    }

    void execute(std::uint8_t byte) override {
        switch (byte) {
            case 0x07:
                handler_.bell();
                return;
            case 0x08:
                handler_.backspace();
                return;
            case 0x09:
                handler_.put_tab(1);
                return;
            // Line feed, vertical tab and form feed all act as a line feed; whether the column
            // changes too is left to the handler.
            case 0x0A:
            case 0x0B:
            case 0x0C:
                handler_.linefeed();
                return;
            case 0x0D:
                handler_.carriage_return();
                return;
            case 0x0E:
                handler_.set_active_charset(1);
                return;
            case 0x0F:
                handler_.set_active_charset(0);
                return;
            // SUB is accepted without effect, so it does not fall into the diagnostics below.
            case 0x1A:
                return;
            default: {
                if (!handler_.wants_diagnostics()) return;
                static const char* digits = "0123456789abcdef";
                // The byte is written as two hex digits, high half first: 0x05 becomes "05".
                std::string msg = "[unhandled] execute byte=";
                msg += digits[byte >> 4];
                msg += digits[byte & 0xF];
                handler_.unhandled(msg);
                return;
            }
        }
    }

    void esc_dispatch(std::string_view ints, std::uint8_t f) override {
        // Designates a character set: the intermediate picks one of four slots and the final byte
        // the set, so ESC ) 0 puts the DEC special set in slot 1. Slot 4 stands for an
        // intermediate that names no slot; such a sequence goes on to the tests below and ends in
        // the diagnostics.
        if (ints.size() == 1 && (f == '0' || f == 'B')) {
            std::size_t slot;
            switch (ints[0]) {
                case '(':
                    slot = 0;
                    break;
                case ')':
                    slot = 1;
                    break;
                case '*':
                    slot = 2;
                    break;
                case '+':
                    slot = 3;
                    break;
                default:
                    slot = 4;
                    break;
            }
            if (slot < 4) {
                handler_.configure_charset(slot, f == '0' ? kCharsetDecSpecial : kCharsetAscii);
                return;
            }
        }
        // The intermediate matters here: ESC # 8 is the alignment test, while a bare ESC 8
        // restores the cursor further down.
        if (ints.size() == 1 && ints[0] == '#' && f == '8') {
            handler_.decaln();
            return;
        }
        if (ints.empty()) {
            switch (f) {
                case '7':
                    handler_.save_cursor_position();
                    return;
                case '8':
                    handler_.restore_cursor_position();
                    return;
                case '=':
                    handler_.set_keypad_application_mode(true);
                    return;
                case '>':
                    handler_.set_keypad_application_mode(false);
                    return;
                case 'D':
                    handler_.linefeed();
                    return;
                case 'E':
                    handler_.linefeed();
                    handler_.carriage_return();
                    return;
                case 'H':
                    handler_.set_tab_stop();
                    return;
                case 'M':
                    handler_.reverse_index();
                    return;
                case 'Z':
                    handler_.send_reply(primary_device_attributes());
                    return;
                // This is the string terminator. The string it closes is dealt with in unhook or
                // osc_dispatch, so nothing is left to do, and it must not be reported as unknown.
                case '\\':
                    return;
                case 'c':
                    handler_.reset_state();
                    return;
                default:
                    break;
            }
        }
        if (!handler_.wants_diagnostics()) return;
        std::string msg = "[unhandled] esc_dispatch ints=[";
        for (std::size_t i = 0; i < ints.size(); ++i) {
            if (i) msg += ", ";
            msg += std::to_string(static_cast<unsigned char>(ints[i]));
        }
        static const char* digits = "0123456789abcdef";
        msg += "], byte='";
        msg += static_cast<char>(f);
        msg += "' (";
        msg += digits[f >> 4];
        msg += digits[f & 0xF];
        msg += ")";
        handler_.unhandled(msg);
    }

    void csi_dispatch(const Params& params, std::string_view ints, bool ignoring,
                      std::uint8_t f) override {
        // What full-screen programs send most (SGR, cursor position, erase
        // in line) is decided here, with the same effect as the general
        // dispatch. Everything else is out of line, so that these need no
        // stack frame of their own.
        if (!ignoring && ints.empty()) {
            switch (f) {
                case 'm':
                    sgr(params);
                    return;
                case 'H':
                    // count_arg gives at least 1, so taking 1 away cannot wrap below zero. CSI H
                    // goes to (0, 0) and CSI 5;10 H to (4, 9).
                    handler_.goto_pos(count_arg(params, 0) - 1, count_arg(params, 1) - 1);
                    return;
                case 'K': {
                    const std::uint16_t p0 = params.first();
                    // A mode above 2 leaves the switch for csi_general, which refuses it and makes
                    // the report, so there is one place for that.
                    if (p0 > 2) break;
                    handler_.clear_line(p0);
                    return;
                }
                default:
                    break;
            }
        }
        csi_general(params, ints, ignoring, f);
    }

    void hook(const Params& params, std::string_view ints, bool ignoring, std::uint8_t f) override {
        // Two requests have their payload collected: $ q asks for a setting, + q for capabilities.
        // The kind is stored now because unhook is not given the intermediates again.
        if (!ignoring && f == 'q' && ints.size() == 1 && (ints[0] == '$' || ints[0] == '+')) {
            ProcessorState::DcsCapture capture;
            capture.kind = ints[0] == '$' ? ProcessorState::DcsKind::Setting
                                          : ProcessorState::DcsKind::Capability;
            state_.dcs = std::move(capture);
            return;
        }
        // With no capture in the state, put and unhook ignore the payload of this string, and
        // nothing from an earlier one can leak into it.
        state_.dcs.reset();
        if (handler_.wants_diagnostics()) {
            handler_.unhandled(describe_hook(params));
        }
    }

    void put(std::string_view bytes) override {
        if (!state_.dcs) return;
        auto& capture = *state_.dcs;
        // The inner min keeps the subtraction from wrapping. With 1000 bytes held, 24 are free: a
        // 30-byte piece stores 24 and sets overflow. Once the limit is reached room is 0, so a
        // long string cannot make the capture grow further.
        std::size_t room = kDcsPayloadLimit - std::min(kDcsPayloadLimit, capture.bytes.size());
        if (bytes.size() > room) capture.overflow = true;
        capture.bytes.append(bytes.substr(0, room));
    }

    void unhook() override {
        if (!state_.dcs) return;
        // The capture is moved out and the state cleared before anything else, so every way out of
        // this method leaves no capture behind.
        ProcessorState::DcsCapture capture = std::move(*state_.dcs);
        state_.dcs.reset();
        // A payload that was cut off gets no answer at all, rather than an answer to a shortened
        // request.
        if (capture.overflow) return;
        if (capture.kind == ProcessorState::DcsKind::Setting) {
            handler_.request_setting(capture.bytes);
            return;
        }
        // One capability request may name several capabilities separated by semicolons, and each
        // gets a reply of its own, in order. When no semicolon is left, substr(0, npos) takes the
        // whole remainder and the loop ends after that reply; an empty payload therefore still
        // gives one reply call.
        std::string_view rest = capture.bytes;
        while (true) {
            std::size_t semi = rest.find(';');
            handler_.send_reply(xtgettcap_reply(rest.substr(0, semi)));
            if (semi == std::string_view::npos) break;
            rest = rest.substr(semi + 1);
        }
    }

    void osc_dispatch(std::span<const std::string_view> params, bool bell) override;

  private:
    // The first value of a group, or 0 past the last group.
    static std::uint16_t arg(const Params& params, std::size_t group) {
        // Values lie flat, with the subparameters of a group side by side, so a group is reached
        // by stepping over the lengths of those before it. For 4:3;7 the flat values are 4, 3, 7;
        // group 1 starts at index 2 and gives 7, not 3.
        std::size_t i = 0;
        for (; group > 0 && i < params.size(); --group) i += params.group_len(i);
        return i < params.size() ? params.value(i) : 0;
    }
    // A missing count and an explicit 0 both mean 1. Callers rely on the result never being 0 when
    // they subtract 1 to get a 0-based position.
    static std::size_t count_arg(const Params& params, std::size_t group) {
        std::uint16_t v = arg(params, group);
        return v == 0 ? 1 : v;
    }

    // Setting the deadline alone would not hold back the rest of the chunk, as the parser is in
    // the middle of it. The stop request makes it return early, so that advance sees the deadline
    // and sends the remaining bytes to advance_sync.
    void begin_sync() {
        state_.sync_deadline = ProcessorState::Clock::now() + kSyncTimeout;
        request_stop();
    }

    [[gnu::noinline]] void sgr(const Params& params) {
        // The changes are made on a copy, and the handler's pen is replaced once, after the whole
        // sequence has been read; if apply_sgr returns false the pen is left alone.
        Style pen = handler_.pen();
        if (apply_sgr(pen, params)) handler_.set_pen(pen);
    }
    [[gnu::noinline]] void csi_general(const Params& params, std::string_view ints, bool ignoring,
                                       std::uint8_t f);
    bool dispatch_csi(const Params& params, std::string_view ints, std::uint8_t f);

    H& handler_;
    ProcessorState& state_;
};

template <class H>
void Performer<H>::csi_general(const Params& params, std::string_view ints, bool ignoring,
                               std::uint8_t f) {
    // The order of the tests matters: a sequence that the parser flagged as ignoring never reaches
    // dispatch_csi, but is still reported. The text is built only after the handler has said it
    // wants it.
    if ((ignoring || !dispatch_csi(params, ints, f)) && handler_.wants_diagnostics()) {
        handler_.unhandled(describe_csi(params, ints, f));
    }
}

// Returns whether the sequence is known, which includes some that are accepted without effect.
// False makes csi_general report it, and no path calls a handler operation and then returns false,
// so a reported sequence has changed nothing.
template <class H>
bool Performer<H>::dispatch_csi(const Params& params, std::string_view ints, std::uint8_t f) {
    const bool none = ints.empty();
    auto only = [&ints](char c) { return ints.size() == 1 && ints[0] == c; };
    // Both come from the first group. n is for counts and 1-based positions, where 0 means 1; p0
    // is the raw value, for sequences in which 0 is a choice of its own.
    const std::size_t n = count_arg(params, 0);
    const std::uint16_t p0 = arg(params, 0);

    // This test stands before the ones on the intermediates because it accepts all of them; the
    // handler is given the first one, or none.
    if (f == 'c') {  // any intermediates
        if (p0 != 0) return false;
        handler_.identify_terminal(ints.empty() ? std::nullopt : std::optional<char>(ints[0]));
        return true;
    }
    if (none) {
        switch (f) {
            case '@':
                handler_.insert_blank(n);
                return true;
            case 'A':
                handler_.move_up(n);
                return true;
            case 'B':
            case 'e':
                handler_.move_down(n);
                return true;
            case 'C':
            case 'a':
                handler_.move_forward(n);
                return true;
            case 'D':
                handler_.move_backward(n);
                return true;
            case 'E':
                handler_.move_down_to_start(n);
                return true;
            case 'F':
                handler_.move_up_to_start(n);
                return true;
            case 'G':
            case '`':
                // n is at least 1, so the 0-based column cannot wrap.
                handler_.goto_col(n - 1);
                return true;
            case 'H':
            case 'f':
                handler_.goto_pos(n - 1, count_arg(params, 1) - 1);
                return true;
            case 'I':
                handler_.move_forward_tabs(n);
                return true;
            case 'J':
                if (p0 > 3) return false;
                handler_.clear_screen(p0);
                return true;
            case 'K':
                if (p0 > 2) return false;
                handler_.clear_line(p0);
                return true;
            case 'L':
                handler_.insert_blank_lines(n);
                return true;
            case 'M':
                handler_.delete_lines(n);
                return true;
            case 'P':
                handler_.delete_chars(n);
                return true;
            case 'S':
                handler_.scroll_up(n);
                return true;
            case 'T':
                handler_.scroll_down(n);
                return true;
            case 'X':
                handler_.erase_chars(n);
                return true;
            case 'Z':
                handler_.move_backward_tabs(n);
                return true;
            case 'b':
                // Returns true even with nothing to repeat, because this case makes its own
                // report; false would add a second one for the same sequence.
                if (!state_.preceding) {
                    if (handler_.wants_diagnostics()) {
                        handler_.unhandled("tried to repeat with no preceding char");
                    }
                    return true;
                }
                // The remembered character is left as it is, so another CSI b straight after
                // repeats the same one.
                handler_.input_repeat(*state_.preceding, n);
                return true;
            case 'd':
                handler_.goto_line(n - 1);
                return true;
            case 'g':
                // The sequence's numbers differ from the handler's: 3 in the sequence is mode 1 of
                // clear_tabs. Any other value is refused.
                if (p0 == 0)
                    handler_.clear_tabs(0);
                else if (p0 == 3)
                    handler_.clear_tabs(1);
                else
                    return false;
                return true;
            case 'h':
            case 'l': {
                // One sequence may carry several modes: CSI 4;20 h sets both. Modes other than
                // these two are passed over without a report, and the sequence still counts as
                // known.
                auto it = params.iter();
                while (auto g = it.next()) {
                    std::uint16_t m = (*g)[0];
                    if (m == 4 || m == 20) handler_.set_mode(m, f == 'h');
                }
                return true;
            }
            case 'm': {
                Style pen = handler_.pen();
                if (apply_sgr(pen, params)) handler_.set_pen(pen);
                return true;
            }
            case 'n':
                handler_.device_status(p0);
                return true;
            case 'r': {
                // Unlike cursor positions, the rows are passed on as sent, 1-based. CSI 5;20 r
                // gives 5 and 20; CSI r gives 1 and no bottom, as a missing or zero bottom becomes
                // none.
                std::uint16_t bottom = params.group_count() > 1 ? arg(params, 1) : 0;
                handler_.set_scrolling_region(
                    n, bottom ? std::optional<std::size_t>(bottom) : std::nullopt);
                return true;
            }
            case 's':
                handler_.save_cursor_position();
                return true;
            case 't':
                // The reports and the title stack are the window operations taken here. For 22 and
                // 23 a second parameter, which would tell icon from window title, is not looked
                // at.
                switch (p0) {
                    case 14:
                        handler_.text_area_size_pixels();
                        return true;
                    case 16:
                        handler_.cell_size_pixels();
                        return true;
                    case 18:
                        handler_.text_area_size_chars();
                        return true;
                    case 19:
                        handler_.screen_size_chars();
                        return true;
                    case 22:
                        handler_.push_title();
                        return true;
                    case 23:
                        handler_.pop_title();
                        return true;
                    default:
                        return false;
                }
            // Without an intermediate this is the partner of CSI s. The same final byte after ?,
            // >, < or = belongs to the keyboard modes and is handled further down.
            case 'u':
                handler_.restore_cursor_position();
                return true;
            default:
                return false;
        }
    }
    if (only('?')) {
        switch (f) {
            case 'h': {
                auto it = params.iter();
                while (auto g = it.next()) {
                    std::uint16_t m = (*g)[0];
                    // The deadline is set before the handler learns of the mode. The stop request
                    // acts on the parser, not on this loop, so further modes in the same sequence
                    // are still set.
                    if (m == 2026) begin_sync();
                    handler_.set_private_mode(m, true);
                }
                return true;
            }
            case 'l': {
                // Mode 2026 gets no special treatment here: the deadline is cleared in
                // release_held, which also replays the end marker through this loop.
                auto it = params.iter();
                while (auto g = it.next()) handler_.set_private_mode((*g)[0], false);
                return true;
            }
            // A case that returns a bare comparison calls no operation; the comparison only
            // decides whether the sequence counts as known. CSI ? 5 W passes in silence, CSI ? 4 W
            // is reported.
            case 'W':
                return p0 == 5;
            case 'm':
                return params.group_count() == 1 && params.size() == 1 && p0 == 4;
            case 'n':
                handler_.private_device_status(p0);
                return true;
            case 'u':
                handler_.report_keyboard_mode();
                return true;
            default:
                return false;
        }
    }
    if (only('>')) {
        switch (f) {
            case 'm':
                return p0 == 4 && (params.group_count() < 2 || arg(params, 1) < 3);
            case 'q':
                if (p0 != 0) return false;
                handler_.report_version();
                return true;
            case 'u':
                // Five flag bits exist, so higher ones are dropped before the value is narrowed:
                // 33 becomes 1.
                handler_.push_keyboard_mode(static_cast<std::uint8_t>(p0 & 0x1F));
                return true;
            default:
                return false;
        }
    }
    if (only(' ')) {
        if (f == 'k') return p0 < 3 && arg(params, 1) < 3;
        if (f == 'q') {
            if (p0 > 6) return false;
            if (p0 == 0) {
                handler_.set_cursor_style(std::nullopt);
            } else {
                CursorStyle style;
                // Styles come in pairs, blinking first: 1 and 2 give shape 0, 3 and 4 shape 1, 5
                // and 6 shape 2. For 4, (4 - 1) / 2 is 1 and the even number means steady. Zero is
                // handled above, so the subtraction cannot go negative.
                style.shape = static_cast<std::uint8_t>((p0 - 1) / 2);
                style.blinking = (p0 % 2) == 1;
                handler_.set_cursor_style(style);
            }
            return true;
        }
        return false;
    }
    if (only('!') && f == 'p') {
        handler_.soft_reset();
        return true;
    }
    if (only('$') && f == 'p') {
        handler_.report_mode(p0);
        return true;
    }
    // Two intermediates, which the one-character helper cannot match, so the string is compared
    // whole.
    if (ints == "?$" && f == 'p') {
        handler_.report_private_mode(p0);
        return true;
    }
    if (only('<') && f == 'u') {
        // n is used instead of p0 so that a missing or zero count pops one entry. It came from a
        // 16-bit value, so the cast loses nothing.
        handler_.pop_keyboard_modes(static_cast<std::uint16_t>(n));
        return true;
    }
    if (only('=') && f == 'u') {
        std::uint16_t how = arg(params, 1);
        // 2 adds the flags and 3 removes them; everything else, including a missing second
        // parameter, replaces the active ones.
        KeyboardApply apply = how == 3   ? KeyboardApply::Difference
                              : how == 2 ? KeyboardApply::Union
                                         : KeyboardApply::Replace;
        handler_.set_keyboard_mode(static_cast<std::uint8_t>(p0 & 0x1F), apply);
        return true;
    }
    return false;
}

// Dispatches on the command number, compared as text, so "02" is not "2". A command with an empty
// number is dropped without a report. In commands that carry several items, a bad item is reported
// alone and does not undo those already applied.
template <class H>
void Performer<H>::osc_dispatch(std::span<const std::string_view> params, bool bell) {
    if (params.empty() || params[0].empty()) return;
    const std::string_view number = params[0];
    // A query is answered with the terminator it was sent with, so it travels along with the
    // requests that produce a reply.
    const std::string terminator = bell ? "\x07" : "\x1b\\";
    auto unhandled = [&] {
        if (!handler_.wants_diagnostics()) return;
        std::string msg = "[unhandled osc_dispatch]: [";
        for (auto p : params) {
            msg += "[";
            for (char c : p) {
                msg += '\'';
                msg += c;
                msg += "', ";
            }
            msg += "],";
        }
        msg += "] at line 1612";
        handler_.unhandled(msg);
    };

    if (number == "0" || number == "2") {
        if (params.size() < 2) return unhandled();
        // A title may itself contain semicolons, at which it has been split, so all the fields
        // after the number are handed over.
        handler_.set_title(title_from_fields(params.subspan(1)));
        return;
    }
    if (number == "4") {
        // The number plus whole index and colour pairs makes an odd count, at least 3. An even
        // count means that a colour is missing, and then the whole command is refused before any
        // pair is applied.
        if (params.size() < 3 || params.size() % 2 == 0) return unhandled();
        for (std::size_t i = 1; i + 1 < params.size(); i += 2) {
            auto index = parse_number(params[i]);
            if (!index) {
                unhandled();
                // Skips just this pair: in 4;x;red;2;blue, entry 2 is still set.
                continue;
            }
            if (auto rgb = xparse_color(params[i + 1])) {
                handler_.set_color(*index, *rgb);
            } else if (params[i + 1] == "?") {
                handler_.dynamic_color_sequence(palette_prefix(*index), *index, terminator);
            } else {
                unhandled();
            }
        }
        return;
    }
    if (number == "8") {
        if (params.size() < 3) return unhandled();
        std::string uri;
        // A URI may contain semicolons, so its fields are joined again: 8;;a;b gives "a;b". Fields
        // that are not valid UTF-8 are left out, which keeps the stored text valid.
        for (std::size_t i = 2; i < params.size(); ++i) {
            if (!platform::utf8::valid(params[i])) continue;
            if (i > 2) uri += ';';
            uri += params[i];
        }
        // An empty URI closes the open link.
        if (uri.empty()) {
            handler_.set_hyperlink(std::nullopt);
            return;
        }
        std::optional<std::string> id;
        std::string_view link_params = params[1];
        // Link parameters are key=value pieces separated by colons, and the first id= decides:
        // "x=1:id=a" gives "a". If its value is not valid UTF-8 the search still stops there, and
        // the link is made without an id.
        while (true) {
            std::size_t colon = link_params.find(':');
            std::string_view piece = link_params.substr(0, colon);
            if (piece.substr(0, 3) == "id=") {
                if (platform::utf8::valid(piece.substr(3))) id = std::string(piece.substr(3));
                break;
            }
            if (colon == std::string_view::npos) break;
            link_params = link_params.substr(colon + 1);
        }
        handler_.set_hyperlink(Link{std::move(uri), std::move(id)});
        return;
    }
    if (number == "10" || number == "11" || number == "12") {
        if (params.size() < 2) return unhandled();
        std::size_t target = number == "10" ? 10 : number == "11" ? 11 : 12;
        // Further values go to the following targets: 10;red;? sets the foreground and queries the
        // background. A value that would fall past 12 is reported once and ends the loop.
        for (std::size_t i = 1; i < params.size(); ++i, ++target) {
            if (target > 12) {
                unhandled();
                break;
            }
            // Targets 10, 11 and 12 map to slots 256, 257 and 258, which works because the three
            // slot constants are consecutive and in this order.
            const std::size_t slot = kForegroundSlot + (target - 10);
            if (auto rgb = xparse_color(params[i])) {
                handler_.set_color(slot, *rgb);
            } else if (params[i] == "?") {
                handler_.dynamic_color_sequence(std::to_string(target), slot, terminator);
            } else {
                unhandled();
            }
        }
        return;
    }
    if (number == "22") {
        if (params.size() != 2) return unhandled();
        return;  // pointer shapes have no effect on a headless screen
    }
    if (number == "50") {
        // "CursorShape=" is 12 characters long, so more than 12 are required: that makes index 12,
        // the shape digit read below, exist. Whatever follows the digit is ignored.
        if (params.size() < 2 || params[1].size() <= 12 ||
            params[1].substr(0, 12) != "CursorShape=")
            return unhandled();
        switch (params[1][12]) {
            case '0':
                handler_.set_cursor_shape(CursorStyle::kBlock);
                return;
            case '1':
                handler_.set_cursor_shape(CursorStyle::kBar);
                return;
            case '2':
                handler_.set_cursor_shape(CursorStyle::kUnderline);
                return;
            default:
                return unhandled();
        }
    }
    if (number == "52") {
        if (params.size() < 3) return unhandled();
        // An empty selector means the clipboard, 'c'; when several are given, the first one
        // counts.
        const char selector = params[1].empty() ? 'c' : params[1][0];
        if (params[2] == "?") {
            handler_.clipboard_load(selector, terminator);
        } else {
            // The data goes on still encoded in base64; decoding it, and dealing with malformed
            // data, is up to the handler.
            handler_.clipboard_store(selector, params[2]);
        }
        return;
    }
    if (number == "104") {
        // Without an index, or with an empty first one, the whole palette is reset. Otherwise the
        // listed entries are reset one by one.
        if (params.size() == 1 || params[1].empty()) {
            handler_.reset_palette();
            return;
        }
        for (std::size_t i = 1; i < params.size(); ++i) {
            if (auto index = parse_number(params[i])) {
                handler_.reset_color(*index);
            } else {
                unhandled();
            }
        }
        return;
    }
    if (number == "110" || number == "111" || number == "112") {
        handler_.reset_color(number == "110"   ? kForegroundSlot
                             : number == "111" ? kBackgroundSlot
                                               : kCursorSlot);
        return;
    }
    if (number == "133") {
        // The mark must be a single letter in a field of its own. Extra fields after it do no
        // harm: 133;A;k=v is still a prompt mark, while 133;AB is reported.
        if (params.size() < 2 || params[1].size() != 1) return unhandled();
        switch (params[1][0]) {
            case 'A':
                handler_.mark_prompt();
                return;
            case 'B':
                handler_.mark_shell_command(ShellMark::InputStart, std::nullopt);
                return;
            case 'C':
                handler_.mark_shell_command(ShellMark::OutputStart, std::nullopt);
                return;
            case 'D': {
                // The status stays empty when it is missing, not a number or outside the 32-bit
                // range. The end of the command is marked all the same, so a bad status does not
                // lose the mark.
                std::optional<std::int32_t> status;
                if (params.size() > 2) {
                    std::string_view s = params[2];
                    bool negative = false;
                    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
                        negative = s[0] == '-';
                        s.remove_prefix(1);
                    }
                    std::int64_t v = 0;
                    bool ok = !s.empty();
                    for (char c : s) {
                        // The size is tested before the next digit is added, so v is at most
                        // 2147483648 at the multiplication and the result fits easily in 64 bits.
                        // The exact range is checked after the sign is applied, because 2147483648
                        // is valid only when negative.
                        if (c < '0' || c > '9' || v > 0x80000000LL) {
                            ok = false;
                            break;
                        }
                        v = v * 10 + (c - '0');
                    }
                    if (negative) v = -v;
                    if (ok && v >= INT32_MIN && v <= INT32_MAX)
                        status = static_cast<std::int32_t>(v);
                }
                handler_.mark_shell_command(ShellMark::CommandEnd, status);
                return;
            }
            default:
                return unhandled();
        }
    }
    // Numbers not handled above are not reported as unknown; the layer above gets them with their
    // fields and the kind of terminator.
    handler_.other_osc(params, bell);
}

}  // namespace dispatch

// The deadline is tested again on each turn because one chunk may begin and end several updates:
// the parser returns early at a begin marker, and what follows it in the same chunk must be held.
template <std::derived_from<Handler> H>
void Processor<H>::advance(H& handler, std::string_view bytes, const C0Index* index) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        std::string_view rest = bytes.substr(done);
        if (state_.sync_deadline) {
            done += advance_sync(handler, rest);
            continue;
        }
        dispatch::Performer<H> performer(handler, state_);
        if (index) {
            // The listed positions count from the start of the chunk, but the parser now sees only
            // its tail, so the base moves by what is done. With base 0 and 100 bytes done,
            // position 130 is offset 30 in rest.
            C0Index rebased{index->positions, index->base + done};
            done += parser_.advance_until_terminated(performer, rest, &rebased);
        } else {
            done += parser_.advance_until_terminated(performer, rest, nullptr);
        }
    }
}

template <std::derived_from<Handler> H>
std::size_t Processor<H>::advance_sync(H& handler, std::string_view bytes) {
    std::string& buf = state_.sync_buffer;
    // When the new bytes would pass the limit, the update is ended, what it held is drawn, and the
    // new bytes are parsed at once. The parser may stop early if they begin another update; the
    // count returned is then less than their size, and advance goes on from there.
    // completed_updates is not raised, as it counts updates closed by an end marker.
    if (buf.size() + bytes.size() > kSyncBufferLimit) {
        stop_sync(handler);
        dispatch::Performer<H> performer(handler, state_);
        return parser_.advance_until_terminated(performer, bytes, nullptr);
    }
    // An end marker wholly within the new bytes ends the update there: what
    // is held, then the new bytes up to any later begin marker, are applied
    // from where they lie, without copying the new bytes into the buffer
    // first. The parser gives the same result for output in two pieces.
    const SyncMarks in_new = find_sync_marks(state_, bytes, 0, bytes.size());
    if (in_new.ended) {
        // The begin offset counts over held and new bytes together, so it is shifted by the held
        // size: with 20 bytes held, a begin marker at 5 in the new bytes is at 25. That sum must
        // be taken before release_held empties the buffer.
        ++state_.completed_updates;
        release_held(
            handler, bytes,
            in_new.begin ? std::optional<std::size_t>(buf.size() + *in_new.begin) : std::nullopt);
        return bytes.size();
    }
    const std::size_t old_len = buf.size();
    buf.append(bytes);
    // An end marker may still start in the held bytes and end in the new.
    const SyncMarks edge = find_sync_marks(state_, buf, old_len >= 7 ? old_len - 7 : 0, old_len);
    if (edge.ended) {
        ++state_.completed_updates;
        // A later begin marker can come only from the new bytes, since two 8-byte markers cannot
        // both start within 7 offsets. Its position is shifted by the old length because the
        // buffer now holds both pieces.
        stop_sync(handler, in_new.begin ? std::optional<std::size_t>(old_len + *in_new.begin)
                                        : std::nullopt);
    }
    return bytes.size();
}

template <std::derived_from<Handler> H>
void Processor<H>::stop_sync(H& handler, std::optional<std::size_t> begin_offset) {
    // No further output is passed along, so here the offset counts within the buffer alone.
    release_held(handler, {}, begin_offset);
}

template <std::derived_from<Handler> H>
void Processor<H>::release_held(H& handler, std::string_view more,
                                std::optional<std::size_t> begin_offset) {
    // The local string owns the bytes while the parser reads views into them. A moved-from string
    // has no specified content, hence the explicit empty one.
    std::string held = std::move(state_.sync_buffer);
    state_.sync_buffer = std::string();
    const std::size_t total = held.size() + more.size();
    // Splits the two pieces at the begin marker. With 20 held, 30 new and the marker at 25, upto
    // is 25 and from_held 20: the parser gets 20 held and 5 new bytes. A marker at 10 in the held
    // bytes gives from_held 10 and nothing from the new ones.
    const std::size_t upto = begin_offset ? std::min(*begin_offset, total) : total;
    const std::size_t from_held = std::min(upto, held.size());
    {
        dispatch::Performer<H> performer(handler, state_);
        parser_.advance(performer, std::string_view(held).substr(0, from_held));
        parser_.advance(performer, more.substr(0, upto - from_held));
    }
    // What was applied is cut off and the rest kept, so the buffer now starts with the later begin
    // marker. The deadline stays set, which keeps advance in its buffering path.
    if (begin_offset) {
        held.erase(0, from_held);
        held.append(more.substr(upto - from_held));
    } else {
        // The mode is switched off directly because an update ended by timeout or by the size
        // limit has no end marker to do it. The deadline must be cleared after the replay, not
        // before: a begin marker among the replayed bytes sets it again through begin_sync.
        handler.set_private_mode(2026, false);
        state_.sync_deadline.reset();
        held.clear();
    }
    // After a finished update this string is empty but normally keeps its storage for the next
    // one, until release_idle_storage gives it back.
    state_.sync_buffer = std::move(held);
}

}  // namespace pemu::term
