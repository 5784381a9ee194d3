// screen-probe --cols C --rows R [--history]
// Feeds standard input through the parser and the emulator core, then prints
// the visible lines (after the history lines with --history), right-trimmed,
// one per line. Replies the terminal would send go to standard error.

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "screen_probe.hpp"

namespace {

bool parse_size(const char* text, std::size_t& out) {
    std::string_view s(text);
    auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && ptr == s.data() + s.size() && out > 0 && out <= 10000;
}

int usage() {
    std::fputs("screen-probe: usage: screen-probe --cols C --rows R [--history]\n", stderr);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::size_t cols = 0;
    std::size_t rows = 0;
    bool history = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg(argv[i]);
        if (arg == "--history") {
            history = true;
        } else if (arg == "--cols" && i + 1 < argc) {
            if (!parse_size(argv[++i], cols)) return usage();
        } else if (arg == "--rows" && i + 1 < argc) {
            if (!parse_size(argv[++i], rows)) return usage();
        } else {
            return usage();
        }
    }
    if (cols == 0 || rows == 0) return usage();

    pemu::term::probe::ProbeScreen screen(rows, cols);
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
    const std::string text = screen.render(history);
    std::fwrite(text.data(), 1, text.size(), stdout);
    const std::string& replies = screen.replies();
    std::fwrite(replies.data(), 1, replies.size(), stderr);
    return 0;
}
