#include "pemu/platform/terminal_prompt.hpp"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>

#include "pemu/platform/fd.hpp"
#include "pemu/platform/files.hpp"

namespace pemu::platform::terminal {

namespace {

// Signals that end or stop a process by default. While a secret is asked
// for, each of them first puts the terminal's settings back, so that no way
// of ending the question leaves the user's terminal without echo.
constexpr std::array<int, 11> kGuarded = {SIGINT,  SIGTERM, SIGHUP,  SIGQUIT, SIGTSTP, SIGTTIN,
                                          SIGTTOU, SIGPIPE, SIGALRM, SIGUSR1, SIGUSR2};

// Plain data for the handler, which may read nothing else. Only one
// question is asked at a time.
int g_tty = -1;
termios g_saved{};
termios g_quiet{};

extern "C" void put_terminal_back(int signal) {
    const int saved_errno = errno;
    (void)::tcsetattr(g_tty, TCSAFLUSH, &g_saved);
    // The signal's own default action now: the process ends, or stops.
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    (void)::sigaction(signal, &plain, nullptr);
    sigset_t only{};
    sigemptyset(&only);
    sigaddset(&only, signal);
    (void)::sigprocmask(SIG_UNBLOCK, &only, nullptr);
    (void)::raise(signal);
    // Continued after a stop: the question goes on as it was.
    struct sigaction again {};
    again.sa_handler = put_terminal_back;
    sigemptyset(&again.sa_mask);
    (void)::sigaction(signal, &again, nullptr);
    (void)::tcsetattr(g_tty, TCSAFLUSH, &g_quiet);
    errno = saved_errno;
}

// Installs the handler for the guarded signals still at their default
// action (an ignored signal stays ignored, a program's own handler stays
// its own) and gives the previous actions back when it goes.
class TerminalGuard {
  public:
    TerminalGuard(int tty, const termios& saved, const termios& quiet) {
        g_tty = tty;
        g_saved = saved;
        g_quiet = quiet;
        for (std::size_t i = 0; i < kGuarded.size(); ++i) {
            struct sigaction previous {};
            if (::sigaction(kGuarded[i], nullptr, &previous) != 0) continue;
            if ((previous.sa_flags & SA_SIGINFO) != 0 || previous.sa_handler != SIG_DFL) continue;
            struct sigaction ours {};
            ours.sa_handler = put_terminal_back;
            sigemptyset(&ours.sa_mask);
            if (::sigaction(kGuarded[i], &ours, &previous_[i]) == 0) installed_[i] = true;
        }
    }
    ~TerminalGuard() {
        for (std::size_t i = 0; i < kGuarded.size(); ++i) {
            if (installed_[i]) (void)::sigaction(kGuarded[i], &previous_[i], nullptr);
        }
    }
    TerminalGuard(const TerminalGuard&) = delete;
    TerminalGuard& operator=(const TerminalGuard&) = delete;

  private:
    std::array<struct sigaction, kGuarded.size()> previous_{};
    std::array<bool, kGuarded.size()> installed_{};
};

}  // namespace

Result<std::optional<std::string>> ask(std::string_view text, bool secret) {
    UniqueFd tty(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!tty) {
        if (errno == ENXIO || errno == ENOENT || errno == ENOTTY || errno == EACCES) {
            return std::optional<std::string>{};
        }
        return last_os_error();
    }
    termios saved{};
    const bool quiet_input = secret && ::tcgetattr(tty.get(), &saved) == 0;
    std::optional<TerminalGuard> guard;
    if (quiet_input) {
        termios quiet = saved;
        quiet.c_lflag &= static_cast<tcflag_t>(~(ECHO | ECHONL));
        quiet.c_lflag |= ICANON;
        guard.emplace(tty.get(), saved, quiet);
        if (::tcsetattr(tty.get(), TCSAFLUSH, &quiet) != 0) return last_os_error();
    }
    const auto restore = [&] {
        if (quiet_input) (void)::tcsetattr(tty.get(), TCSAFLUSH, &saved);
    };
    if (auto written = write_all(tty.get(), text); !written) {
        restore();
        return std::unexpected(written.error());
    }
    std::string line;
    bool ended = false;  // the input ended (end of file) before a line feed
    char c = 0;
    while (true) {
        auto n = read_some(tty.get(), &c, 1);
        if (!n) {
            restore();
            return std::unexpected(n.error());
        }
        if (*n == 0) {
            ended = true;
            break;
        }
        if (c == '\n') break;
        line.push_back(c);
    }
    restore();
    // The typed line feed was not echoed: end the prompt's line ourselves.
    if (secret) (void)write_all(tty.get(), "\n");
    if (ended) return std::optional<std::string>{};
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return std::optional<std::string>(std::move(line));
}

}  // namespace pemu::platform::terminal
