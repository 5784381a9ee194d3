// checkpoint-probe: a session screen's checkpoint from a shell.
//
//   checkpoint-probe --checkpoint-out FILE [--cols C] [--rows R]
//       feeds standard input through a headless screen (C x R, default
//       80 x 24), writes its checkpoint to FILE and prints its lines
//   checkpoint-probe --checkpoint-in FILE
//       loads the checkpoint, restores a fresh screen of its size the way a
//       new daemon does, and prints its lines
//
// Lines go to standard output, one per line; "history: N" (the history
// rows the screen holds) goes to standard error. A refused or unreadable
// checkpoint prints its reason and exits with status 1; a misused command
// line exits with status 2.

#include <charconv>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/checkpoint/screen_checkpoint.hpp"
#include "pemu/platform/files.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace {

using pemu::engine::KeyboardEnhancements;
using pemu::engine::ScreenCheckpoint;
using pemu::term::HeadlessScreen;
using pemu::term::ScreenKeyboardState;
namespace termmode = pemu::term::termmode;

int usage() {
    std::fputs(
        "usage: checkpoint-probe --checkpoint-out FILE [--cols C] [--rows R] | "
        "--checkpoint-in FILE\n",
        stderr);
    return 2;
}

bool parse_size(std::string_view text, std::size_t& out) {
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out);
    return error == std::errc{} && end == text.data() + text.size() && out > 0 && out <= 10000;
}

void print(const HeadlessScreen& s) {
    std::string out;
    for (const std::string& line : s.lines()) out += line + "\n";
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fprintf(stderr, "history: %llu\n", static_cast<unsigned long long>(s.history_rows()));
}

// The checkpoint of a screen, as the session engine takes it.
ScreenCheckpoint checkpoint_of(HeadlessScreen& s) {
    ScreenCheckpoint c;
    c.grid = s.full_snapshot();
    c.history_metadata = s.history_metadata();
    const std::uint32_t mode = s.screen().core().mode;
    c.alt_screen = (mode & termmode::kAltScreen) != 0;
    c.bracketed_paste = (mode & termmode::kBracketedPaste) != 0;
    c.mouse_tracking = (mode & termmode::kMouseMotion) ? 3
                       : (mode & termmode::kMouseDrag) ? 2
                       : (mode & termmode::kMouseClick) ? 1
                                                        : 0;
    c.mouse_encoding = (mode & termmode::kSgrPixelMouse) ? 3 : (mode & termmode::kSgrMouse) ? 1 : 0;
    const ScreenKeyboardState k = s.keyboard_state();
    c.application_cursor_keys = k.application_cursor_keys;
    c.application_keypad = k.application_keypad;
    if (auto snapshot = s.keyboard_snapshot()) {
        c.keyboard_enhancements = KeyboardEnhancements::present;
        c.keyboard_flags = snapshot->active;
        c.keyboard_snapshot = std::move(*snapshot);
    } else {
        c.keyboard_enhancements = KeyboardEnhancements::absent;
    }
    return c;
}

int write_out(const std::string& path, std::size_t cols, std::size_t rows) {
    HeadlessScreen s = HeadlessScreen::new_with_keyboard_enhancements(cols, rows);
    auto input = pemu::platform::read_all(0);
    if (!input) {
        std::fprintf(stderr, "checkpoint-probe: %s\n", input.error().message.c_str());
        return 1;
    }
    s.feed(*input);
    s.flush_expired_sync_at(std::chrono::steady_clock::time_point::max());
    const ScreenCheckpoint c = checkpoint_of(s);
    const auto [count, payload] = s.history_payload();
    auto written = ScreenCheckpoint::write_with_history(c, path, count, payload);
    if (!written) {
        std::fprintf(stderr, "checkpoint-probe: %s\n", written.error().message.c_str());
        return 1;
    }
    print(s);
    return 0;
}

int read_in(const std::string& path) {
    const std::optional<ScreenCheckpoint> c = ScreenCheckpoint::load(path);
    if (!c) {
        std::fputs("checkpoint-probe: no usable checkpoint\n", stderr);
        return 1;
    }
    HeadlessScreen s = HeadlessScreen::new_with_keyboard_enhancements(c->grid.cols, c->grid.rows);
    // The order a new daemon follows.
    if (c->keyboard_snapshot && !s.can_restore_keyboard_snapshot(*c->keyboard_snapshot)) {
        std::fputs("checkpoint-probe: keyboard snapshot cannot be restored\n", stderr);
        return 1;
    }
    if (!s.restore(c->history_rows, c->history_rows.size(), c->grid, c->alt_screen,
                   c->bracketed_paste, c->mouse_encoding, c->mouse_tracking)) {
        std::fputs("checkpoint-probe: checkpoint refused\n", stderr);
        return 1;
    }
    if (c->keyboard_enhancements != KeyboardEnhancements::unknown) {
        ScreenKeyboardState word;
        word.application_cursor_keys = c->application_cursor_keys;
        word.application_keypad = c->application_keypad;
        s.restore_keyboard_state(word.word());
        if (c->keyboard_snapshot) {
            s.restore_keyboard_snapshot(*c->keyboard_snapshot);
        } else {
            s.mark_keyboard_never_negotiated();
        }
    }
    s.restore_history_metadata(c->history_metadata, c->history_metadata.size());
    print(s);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> out, in;
    std::size_t cols = 80, rows = 24;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 >= argc) return usage();
        const std::string_view value = argv[++i];
        if (arg == "--checkpoint-out") {
            out = std::string(value);
        } else if (arg == "--checkpoint-in") {
            in = std::string(value);
        } else if (arg == "--cols") {
            if (!parse_size(value, cols)) return usage();
        } else if (arg == "--rows") {
            if (!parse_size(value, rows)) return usage();
        } else {
            return usage();
        }
    }
    if (out.has_value() == in.has_value()) return usage();
    return out ? write_out(*out, cols, rows) : read_in(*in);
}
