// screen-probe --cols C --rows R [--history] [--history-limit N] [--resize CxR]...
// Feeds standard input through the parser and the emulator core, applies the
// resizes in the order given, then prints the visible lines (after the
// history lines with --history), right-trimmed, one per line. Replies the
// terminal would send go to standard error. With --headless the input goes
// through a session's headless screen instead (headless_probe.cpp).

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "screen_probe.hpp"
#include "headless_probe.hpp"

namespace {

bool parse_size(const char* text, std::size_t& out) {
    std::string_view s(text);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size() && out > 0 && out <= 10000;
}

bool parse_count(const char* text, std::size_t& out) {
    std::string_view s(text);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size() && out <= 1000000;
}

// "CxR": columns, then rows.
bool parse_geometry(const char* text, std::pair<std::size_t, std::size_t>& out) {
    std::string_view s(text);
    const std::size_t x = s.find('x');
    if (x == std::string_view::npos) return false;
    const std::string cols(s.substr(0, x));
    const std::string rows(s.substr(x + 1));
    return parse_size(cols.c_str(), out.first) && parse_size(rows.c_str(), out.second);
}

int usage() {
    std::fputs(
        "screen-probe: usage: screen-probe --cols C --rows R [--history] "
        "[--history-limit N] [--resize CxR]...\n",
        stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--headless") return pemu::term::probe::run_headless(argc, argv);
    }
    std::size_t cols = 0;
    std::size_t rows = 0;
    bool history = false;
    std::size_t history_limit = 10000;
    std::vector<std::pair<std::size_t, std::size_t>> resizes;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--history") {
            history = true;
        } else if (arg == "--cols" && i + 1 < argc) {
            if (!parse_size(argv[++i], cols)) return usage();
        } else if (arg == "--rows" && i + 1 < argc) {
            if (!parse_size(argv[++i], rows)) return usage();
        } else if (arg == "--history-limit" && i + 1 < argc) {
            if (!parse_count(argv[++i], history_limit)) return usage();
        } else if (arg == "--resize" && i + 1 < argc) {
            std::pair<std::size_t, std::size_t> size;
            if (!parse_geometry(argv[++i], size)) return usage();
            resizes.push_back(size);
        } else {
            return usage();
        }
    }
    if (cols == 0 || rows == 0) return usage();

    pemu::term::probe::ProbeScreen screen(rows, cols, history_limit);
    char buf[65536];
    while (true) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0) {
            std::perror("screen-probe: reading standard input");
            return 1;
        }
        if (n == 0) break;
        screen.feed(std::string_view(buf, static_cast<std::size_t>(n)));
    }
    screen.finish();
    for (const auto& [c, r] : resizes) screen.core().resize(r, c);
    const std::string text = screen.render(history);
    std::fwrite(text.data(), 1, text.size(), stdout);
    const std::string& replies = screen.replies();
    std::fwrite(replies.data(), 1, replies.size(), stderr);
    return 0;
}
