#include "pemu/platform/terminal_prompt.hpp"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::platform::terminal {

Result<std::optional<std::string>> ask(std::string_view text, bool secret) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) {
        if (errno == ENXIO || errno == ENOENT || errno == ENOTTY || errno == EACCES) {
            return std::optional<std::string>{};
        }
        return last_os_error();
    }
    termios saved{};
    const bool has_settings = ::tcgetattr(tty.get(), &saved) == 0;
    if (secret && has_settings) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) return last_os_error();
    }
    const auto restore = [&] {
        if (secret && has_settings) (void)::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    };
    if (auto written = write_all(tty.get(), text); !written) {
        restore();
        return std::unexpected(written.error());
    }
    std::string line;
    char c = 0;
    while (true) {
        auto n = read_some(tty.get(), &c, 1);
        if (!n) {
            restore();
            return std::unexpected(n.error());
        }
        if (*n == 0 || c == '\n') break;
        line.push_back(c);
    }
    restore();
    // The typed line feed was not echoed: end the prompt's line ourselves.
    if (secret) (void)write_all(tty.get(), "\n");
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
}

}  // namespace pemu::platform::terminal
