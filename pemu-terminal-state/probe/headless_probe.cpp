// screen-probe --headless [--cols C] [--rows R] [--host-replies VERSION]
//              [--notifications] [--images] [--chunk N] [--resize CxR]...
//              [--clear-scrollback]... [--wheel up|down N]
//              [--text-lines FLAGS | --scrollback]
// Feeds standard input through a session's headless screen, N bytes at a
// time (default: as read), and prints every visible row, right-trimmed, one
// per line, on standard output; with --text-lines the lines `text_lines`
// gives for FLAGS (decimal or 0x hexadecimal), with --scrollback the lines
// of `scrollback`. Each --resize and --clear-scrollback is an action, taken
// in the order given: the first after the first chunk, the next after the
// second, and those left after the last chunk. --wheel prints "wheel: " and
// the bytes a wheel turn of N steps at the top left cell sends. Standard error gets one labelled line per
// reading: "replies: " and the answers C-escaped (with --host-replies or
// --notifications, or whenever there are any), "progress: " and the last
// progress report as JSON, with --notifications "notifications: " and
// "program-status: " as JSON, with --images "images: " and every stored
// picture as JSON (store id, image id, kitty id and number, format, pixel
// size, the visible cells anchored to it) and "cursor: " row,column, and
// "grid: " with the first grid update as JSON.

#include <unistd.h>

#include <charconv>
#include <pemu/platform/utf8.hpp>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "headless_probe.hpp"
#include "pemu/term/headless/headless_screen.hpp"

namespace pemu::term::probe {

namespace {

// Keeps the replies on a single line of plain ASCII. Bytes above 0x7e are escaped one at a time,
// so a two-byte character such as c3 a9 comes out as \xc3\xa9.
std::string c_escape(std::string_view bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (char ch : bytes) {
        // Without the cast, bytes from 0x80 up could be negative, and `c >> 4` would index outside
        // the digit table.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case 0x07: out += "\\a"; break;
            case 0x1b: out += "\\e"; break;
            default:
                if (c < 0x20 || c >= 0x7f) {
                    out += "\\x";
                    out += hex[c >> 4];
                    out += hex[c & 15];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out;
}

// A JSON string of UTF-8 text.
std::string json_string(std::string_view text) {
    static const char* hex = "0123456789abcdef";
    std::string out = "\"";
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

// A missing value becomes a bare null, which a reader can tell from an empty string, written as
// "".
std::string json_opt(const std::optional<std::string>& s) { return s ? json_string(*s) : "null"; }

std::string json_opt(const std::optional<std::uint8_t>& v) {
    return v ? std::to_string(*v) : "null";
}

// The percent is null when the report carries none, which keeps "no percentage" apart from 0.
std::string progress_json(const HeadlessScreen& s) {
    if (!s.progress()) return "null";
    const ProgressReport& p = *s.progress();
    return "{\"state\":" + std::to_string(p.state) + ",\"percent\":" +
           (p.has_percent ? std::to_string(p.percent) : "null") +
           ",\"counter\":" + std::to_string(s.progress_counter()) + "}";
}

std::string status_json(const HeadlessScreen& s) {
    // Indexed by the numeric value of the state, so the order here must match that of the enum.
    static const char* states[] = {"idle", "done", "error", "working", "blocked"};
    const auto st = s.program_status();
    if (!st) {
        // The two shapes differ: with no status the object carries the removal counter, otherwise
        // it carries the generation.
        return "{\"summary\":null,\"removal\":" + std::to_string(s.program_status_removal()) + "}";
    }
    return "{\"summary\":{\"state\":\"" + std::string(states[static_cast<int>(st->state)]) +
           "\",\"app\":" + json_opt(st->app) + ",\"title\":" + json_opt(st->title) +
           ",\"msg\":" + json_opt(st->msg) + ",\"progress\":" + json_opt(st->progress) +
           ",\"kind\":" + json_opt(st->kind) + "},\"generation\":" +
           std::to_string(s.program_status_generation()) + "}";
}

// Writes each changed row as trimmed text plus the number of its links, graphemes and styles, not
// their contents.
std::string grid_json(const proto::GridUpdate& u) {
    std::string out = "{\"full\":" + std::string(u.full ? "true" : "false") +
                      ",\"cols\":" + std::to_string(u.cols) + ",\"rows\":" + std::to_string(u.rows) +
                      ",\"cursor\":[" + std::to_string(u.cursor_col) + "," +
                      std::to_string(u.cursor_row) + "],\"cursorVisible\":" +
                      (u.cursor_visible ? "true" : "false") +
                      ",\"cursorShape\":" + std::to_string(u.cursor_shape) +
                      ",\"cursorSteady\":" + (u.cursor_steady ? "true" : "false") + ",\"history\":";
    out += u.history ? "{\"origin\":" + std::to_string(u.history->origin) +
                           ",\"rows\":" + std::to_string(u.history->rows) + "}"
                     : "null";
    out += ",\"changedRows\":[";
    for (std::size_t i = 0; i < u.changed_rows.size(); ++i) {
        const proto::ChangedRow& r = u.changed_rows[i];
        std::string text;
        for (const proto::GridCell& c : r.cells) {
            // Cells with the value 0 add nothing, so the text can have fewer characters than the
            // row has columns.
            if (c.ch != 0) platform::utf8::append(text, static_cast<char32_t>(c.ch));
        }
        // For a blank row the search gives npos, and npos + 1 wraps to 0, so the whole text is
        // erased. For "ab" and two spaces it gives 1, and erasing from 2 leaves "ab".
        text.erase(text.find_last_not_of(' ') + 1);
        if (i) out += ',';
        out += "{\"row\":" + std::to_string(r.row) + ",\"text\":" + json_string(text) +
               ",\"links\":" + std::to_string(r.metadata.links.size()) +
               ",\"graphemes\":" + std::to_string(r.metadata.graphemes.size()) +
               ",\"styles\":" + std::to_string(r.metadata.styles.size()) + "}";
    }
    return out + "]}";
}

// Every stored picture: its key parts, kitty id and number, format, pixel
// size, and the rectangle of visible cells anchored to it (null when none).
std::string images_json(const HeadlessScreen& s) {
    // Also indexed by enum value, so a new image format needs its name at the matching place.
    static const char* formats[] = {"png", "jpeg", "gif", "rgba", "rgb"};
    const InlineImages* im = s.inline_images();
    if (!im) return "[]";
    const ImageStore& store = im->store;
    struct Rect {
        // Starts inside out, with the largest top and left and the smallest bottom and right, so
        // the first cell found sets all four edges.
        std::size_t top = SIZE_MAX, left = SIZE_MAX, bottom = 0, right = 0;
    };
    std::map<std::uint32_t, Rect> rects;
    for (std::size_t row = 0; row < s.rows(); ++row) {
        // A picture is tied to its cells through their link targets, so the visible rows are
        // searched for links that parse as image anchors.
        s.screen().each_link_target(static_cast<std::int32_t>(row), [&](std::uint16_t col, std::string_view uri) {
            const auto anchor = ImageAnchor::parse(uri);
            const auto id = anchor ? store.internal(anchor->key) : std::nullopt;
            // Skips ordinary links and anchors whose key the store does not know.
            if (!id) return;
            // The entry is created at the first matching cell, so a picture with no visible cells
            // has none and is written with null cells. A picture shown in two places gets one
            // rectangle around both.
            Rect& r = rects[*id];
            r.top = std::min(r.top, row);
            r.bottom = std::max(r.bottom, row);
            r.left = std::min<std::size_t>(r.left, col);
            r.right = std::max<std::size_t>(r.right, col);
        });
    }
    std::string out = "[";
    for (const std::uint32_t id : store.order()) {
        const StoredImage* image = store.find(id);
        if (!image) continue;
        std::optional<std::uint32_t> number;
        // The map leads from number to kitty id, so the number is found by searching backwards. If
        // several numbers lead to the same id, the last one visited is kept.
        for (const auto& [n, kitty_id] : store.kitty_numbers) {
            if (image->kitty && kitty_id == image->kitty_id) number = n;
        }
        char store_hex[16];
        std::snprintf(store_hex, sizeof store_hex, "%x", store.store_id());
        // `out` holds only the opening bracket until the first picture is written. Testing its
        // length rather than a loop counter stays right when an id is skipped above.
        if (out.size() > 1) out += ',';
        out += "{\"store\":\"" + std::string(store_hex) + "\",\"id\":" + std::to_string(id) +
               ",\"kittyId\":" + (image->kitty ? std::to_string(image->kitty_id) : "null") +
               ",\"number\":" + (number ? std::to_string(*number) : "null") + ",\"format\":\"" +
               formats[static_cast<int>(image->format)] + "\",\"width\":" + std::to_string(image->width) +
               ",\"height\":" + std::to_string(image->height) + ",\"cells\":";
        const auto r = rects.find(id);
        if (r == rects.end()) {
            out += "null}";
        } else {
            const Rect& c = r->second;
            // Both edges are inclusive, hence the + 1: top 2 and bottom 4 make 3 rows.
            out += "{\"row\":" + std::to_string(c.top) + ",\"col\":" + std::to_string(c.left) +
                   ",\"rows\":" + std::to_string(c.bottom - c.top + 1) +
                   ",\"cols\":" + std::to_string(c.right - c.left + 1) + "}}";
        }
    }
    return out + "]";
}

// Accepts a decimal number from 1 to `max` that fills the whole text, so "12a", "0" and an
// overflowing number all fail. `out` may already be changed when the result is false, so callers
// must give up rather than go on with it.
bool parse_number(const char* text, std::size_t& out, std::size_t max) {
    std::string_view s(text);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size() && out > 0 && out <= max;
}

int usage() {
    std::fputs(
        "screen-probe: usage: screen-probe --headless [--cols C] [--rows R] "
        "[--host-replies VERSION] [--notifications] [--images] [--chunk N] [--resize CxR] "
        "[--clear-scrollback] [--wheel up|down N] [--text-lines FLAGS | --scrollback]\n",
        stderr);
    // Returned instead of exiting, so that argument errors can be written as `return usage()`.
    return 2;
}

void print_err(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fputc('\n', stderr);
}

// "CxR" with both parts between 1 and 10,000.
bool parse_size(std::string_view text, std::pair<std::size_t, std::size_t>& out) {
    // Splits at the first x. In "80x24x1" the second part is "24x1", which `parse_number` rejects
    // because of the trailing characters.
    const std::size_t x = text.find('x');
    if (x == std::string_view::npos) return false;
    // The parts are copied because `parse_number` needs terminated strings, and the first part of
    // the view is followed by the x.
    const std::string c(text.substr(0, x)), r(text.substr(x + 1));
    return parse_number(c.c_str(), out.first, 10000) && parse_number(r.c_str(), out.second, 10000);
}

// Unlike `parse_number` this accepts 0. "0x1f" gives 31, while "0x" alone fails because nothing is
// left after the prefix. Only a lowercase x marks hexadecimal.
bool parse_flags(std::string_view text, std::uint32_t& out) {
    int base = 10;
    if (text.starts_with("0x")) {
        text.remove_prefix(2);
        base = 16;
    }
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && ec == std::errc() && ptr == text.data() + text.size();
}

// A resize (cols, rows), or clearing the scrollback when empty.
using Action = std::optional<std::pair<std::size_t, std::size_t>>;

}  // namespace

// Reads the arguments, feeds standard input to the screen until it ends, then prints the rows and
// the readings. Returns 0 on success, 1 when reading fails and 2 on wrong arguments.
int run_headless(int argc, char** argv) {
    std::size_t cols = 80, rows = 24, chunk = 0;
    std::optional<std::string> version;
    bool notifications = false, images = false, scrollback = false;
    std::optional<std::uint32_t> text_flags;
    std::vector<Action> actions;
    std::optional<std::pair<proto::WheelDirection, std::size_t>> wheel;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (arg == "--headless") continue;
        // An option without its value fails the `i + 1 < argc` test, matches no other branch and
        // ends in the usage message.
        if (arg == "--cols" && i + 1 < argc) {
            if (!parse_number(argv[++i], cols, 10000)) return usage();
        } else if (arg == "--rows" && i + 1 < argc) {
            if (!parse_number(argv[++i], rows, 10000)) return usage();
        } else if (arg == "--chunk" && i + 1 < argc) {
            if (!parse_number(argv[++i], chunk, 1u << 24)) return usage();
        } else if (arg == "--host-replies" && i + 1 < argc) {
            version = argv[++i];
        } else if (arg == "--notifications") {
            notifications = true;
        } else if (arg == "--images") {
            images = true;
        } else if (arg == "--resize" && i + 1 < argc) {
            std::pair<std::size_t, std::size_t> size;
            if (!parse_size(argv[++i], size)) return usage();
            // A resize and a clear share one list, which is what keeps them in the order given on
            // the command line.
            actions.emplace_back(size);
        } else if (arg == "--clear-scrollback") {
            actions.emplace_back(std::nullopt);
        } else if (arg == "--wheel" && i + 2 < argc) {
            const std::string_view dir(argv[++i]);
            std::size_t steps = 0;
            // The direction is checked before `++i` moves on to the count. The upper bound of
            // 0xFFFF lets the count be narrowed to 16 bits later without loss.
            if ((dir != "up" && dir != "down") || !parse_number(argv[++i], steps, 0xFFFF)) return usage();
            wheel.emplace(dir == "up" ? proto::WheelDirection::up : proto::WheelDirection::down, steps);
        } else if (arg == "--text-lines" && i + 1 < argc) {
            std::uint32_t flags = 0;
            if (!parse_flags(argv[++i], flags)) return usage();
            text_flags = flags;
        } else if (arg == "--scrollback") {
            scrollback = true;
        } else {
            return usage();
        }
    }
    HeadlessScreen screen = HeadlessScreen::new_screen(cols, rows);
    // Each of these steps consumes the screen and hands one back, so the result has to be assigned
    // again.
    if (version) screen = std::move(screen).with_host_replies(*version);
    if (notifications) screen = std::move(screen).with_notifications();
    if (images) screen = std::move(screen).with_inline_images();
    // The two options choose different contents for standard output, so giving both is refused
    // before any input is read.
    if (text_flags && scrollback) return usage();

    std::size_t next_action = 0;
    auto act = [&] {
        // Does nothing once the actions are used up, so `feed` can call it after every chunk.
        if (next_action >= actions.size()) return;
        const Action& a = actions[next_action++];
        if (a) {
            screen.resize(a->first, a->second);
        } else {
            screen.clear_scrollback();
        }
    };
    auto feed = [&](std::string_view piece) {
        screen.feed(piece);
        act();
    };

    std::string replies;
    // With no chunk size given, each read is fed as it comes, up to 65536 bytes at a time.
    std::vector<char> buf(chunk ? chunk : 65536);
    std::string carry;
    while (true) {
        const ssize_t n = ::read(STDIN_FILENO, buf.data(), buf.size());
        if (n < 0) {
            std::perror("screen-probe: reading standard input");
            return 1;
        }
        if (n == 0) break;
        const std::string_view got(buf.data(), static_cast<std::size_t>(n));
        if (!chunk) {
            feed(got);
        } else {
            // Exactly `chunk` bytes a feed, whatever the reads return.
            carry.append(got);
            std::size_t at = 0;
            // With 5 bytes carried and a chunk of 2, this feeds bytes 0-1 and 2-3 and leaves one
            // byte for the next read.
            for (; carry.size() - at >= chunk; at += chunk) feed(std::string_view(carry).substr(at, chunk));
            // Erased once after the loop, since the views passed to `feed` point into `carry`.
            carry.erase(0, at);
        }
        // Collected after every read and appended, so the replies stay in the order they were
        // given.
        replies += screen.take_replies();
    }
    // The last, shorter chunk goes through `feed` too, so it also takes one action.
    if (!carry.empty()) feed(carry);
    // No deadline lies beyond this time, so a synchronized update still open at the end of input
    // is flushed before the remaining actions run and the rows are read.
    screen.flush_expired_sync_at(std::chrono::steady_clock::time_point::max());
    while (next_action < actions.size()) act();
    // Picks up replies to the last partial chunk, which was fed after the loop had ended.
    replies += screen.take_replies();

    std::string out;
    if (text_flags) {
        for (const std::string& line : screen.text_lines(*text_flags)) out += line + "\n";
    } else if (scrollback) {
        for (const std::string& line : screen.scrollback().lines) out += line + "\n";
    } else {
        for (std::size_t r = 0; r < screen.rows(); ++r) out += screen.row_text(r) + "\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    // When replies were asked for, the line is printed even if empty, which shows that there were
    // none.
    if (version || notifications || !replies.empty()) print_err("replies: " + c_escape(replies));
    print_err("progress: " + progress_json(screen));
    if (notifications) {
        std::string list = "[";
        const auto notes = screen.take_notifications();
        for (std::size_t i = 0; i < notes.size(); ++i) {
            if (i) list += ',';
            list += "{\"title\":" + json_string(notes[i].title) + ",\"body\":" +
                    json_string(notes[i].body) + "}";
        }
        print_err("notifications: " + list + "]");
        print_err("program-status: " + status_json(screen));
    }
    if (wheel) {
        // The two zeros are the top left cell. The wheel turn comes after the replies were
        // collected, so its bytes appear only on this line.
        print_err("wheel: " + c_escape(screen.mouse_wheel(wheel->first,
                                                          static_cast<std::uint16_t>(wheel->second), 0, 0)));
    }
    if (images) {
        print_err("images: " + images_json(screen));
        const CursorPosition cursor = screen.cursor();
        print_err("cursor: " + std::to_string(cursor.row) + "," + std::to_string(cursor.col));
    }
    // This is the only grid update asked for in the run, so it reflects the screen after all
    // chunks and actions.
    print_err("grid: " + grid_json(screen.grid_update(false)));
    return 0;
}

}  // namespace pemu::term::probe
