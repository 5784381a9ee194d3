// session-probe: one session from a shell.
//
//   session-probe [--held FOLDER] [--defer] [--cols C --rows R] -- PROGRAM ARGS...
//
// Starts PROGRAM as a session (on the probe's own pseudo-terminal, or with
// --held inside the holder manager of the holders folder FOLDER; --defer
// waits for the first size, which `resize` gives) and takes commands, one a
// line, on standard input:
//
//   type TEXT      typed input; TEXT takes C escapes (\r \n \t \e \xHH \\ ...)
//   paste TEXT     pasted text, with the same escapes
//   resize C R     a new window size
//   signal NAME    KILL, TERM, INT, HUP, WINCH, ... to the process tree
//   wait TEXT      until the screen shows TEXT (at most 10 s): "ok" or "timeout"
//   lines          the screen's lines, then "."
//   status         "running", or "exited" with "code N" or "signal N"
//   exit           ends the probe (a held program is left to its holder)
//
// A failing command prints "error: " and the message; a misused command line
// exits with status 2, a failed launch with status 1.

#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pemu/engine/holder/launcher.hpp"
#include "pemu/engine/session/session.hpp"
#include "pemu/platform/signals.hpp"

extern char** environ;

namespace {

using namespace pemu::engine;

int usage() {
    std::cerr << "usage: session-probe [--held FOLDER] [--defer] [--cols C --rows R] -- PROGRAM "
                 "ARGS...\n";
    return 2;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string unescape(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 == text.size()) {
            out.push_back(text[i]);
            continue;
        }
        const char c = text[++i];
        switch (c) {
            case 'r': out.push_back('\r'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'b': out.push_back('\b'); break;
            case 'a': out.push_back('\a'); break;
            case 'e': out.push_back('\x1b'); break;
            case '0': out.push_back('\0'); break;
            case 'x': {
                int value = 0;
                int digits = 0;
                while (digits < 2 && i + 1 < text.size() && hex_digit(text[i + 1]) >= 0) {
                    value = value * 16 + hex_digit(text[++i]);
                    ++digits;
                }
                if (digits == 0) {
                    out += "\\x";
                } else {
                    out.push_back(static_cast<char>(value));
                }
                break;
            }
            default: out.push_back(c); break;
        }
    }
    return out;
}

std::optional<int> signal_named(std::string_view name) {
    if (!name.starts_with("SIG")) {
        for (const auto& row : pemu::platform::signals::table()) {
            if (row.local != 0 && row.name.substr(3) == name) return row.local;
        }
    } else {
        for (const auto& row : pemu::platform::signals::table()) {
            if (row.local != 0 && row.name == name) return row.local;
        }
    }
    return std::nullopt;
}

std::optional<std::uint16_t> number(std::string_view text) {
    std::uint16_t n = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
    return n;
}

std::string screen_text(const Session& session) {
    std::string all;
    auto screen = session.shared()->screen.lock();
    for (const auto& line : screen->lines()) all += line + "\n";
    return all;
}

void print_error(const pemu::platform::Error& error) {
    std::cout << "error: " << error.message << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
    std::optional<std::string> held;
    bool defer = false;
    std::uint16_t cols = 80;
    std::uint16_t rows = 24;
    std::vector<std::string> program;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (arg == "--held" && i + 1 < argc) {
            held = argv[++i];
        } else if (arg == "--defer") {
            defer = true;
        } else if ((arg == "--cols" || arg == "--rows") && i + 1 < argc) {
            const auto n = number(argv[++i]);
            if (!n) return usage();
            (arg == "--cols" ? cols : rows) = *n;
        } else {
            return usage();
        }
    }
    for (; i < argc; ++i) program.emplace_back(argv[i]);
    if (program.empty() || (defer && !held)) return usage();

    char scratch[] = "/tmp/pemu-session-probe-XXXXXX";
    if (::mkdtemp(scratch) == nullptr) {
        std::perror("session-probe: mkdtemp");
        return 1;
    }
    SessionSpec spec;
    spec.session_id = "s_probe" + std::to_string(::getpid());
    spec.argv = program;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string_view entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        spec.env.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    if (std::getenv("TERM") == nullptr) spec.env.emplace_back("TERM", "xterm-256color");
    char cwd[4096];
    spec.cwd = ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "/";
    spec.cols = cols;
    spec.rows = rows;
    spec.agent_id = "shell";
    spec.log_folder = std::string(scratch) + "/logs";
    if (held) {
        spec.holder = HolderConfig{*held, HolderLauncher::default_executable_path()};
        spec.deferred = defer;
    }
    auto manifests = std::make_shared<const pemu::engine::detect::ManifestEngine>();
    auto session = Session::spawn(spec, manifests);
    if (!session) {
        std::cerr << "session-probe: " << session.error().message << "\n";
        return 1;
    }

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto space = line.find(' ');
        const std::string_view command = std::string_view(line).substr(0, space);
        const std::string_view rest =
            space == std::string::npos ? std::string_view() : std::string_view(line).substr(space + 1);
        if (command == "type" || command == "paste") {
            const std::string text = unescape(rest);
            auto sent = command == "type" ? session->write_input(text) : session->paste_text(text);
            if (!sent) print_error(sent.error());
        } else if (command == "resize") {
            const auto split = rest.find(' ');
            const auto c = number(rest.substr(0, split));
            const auto r = split == std::string_view::npos ? std::nullopt
                                                            : number(rest.substr(split + 1));
            if (!c || !r) {
                std::cout << "error: resize takes columns and rows" << std::endl;
                continue;
            }
            auto resized = session->resize_pty(*c, *r);
            if (!resized) {
                print_error(resized.error());
            } else if (*resized) {
                session->write_reports(std::move(**resized).apply());
            }
        } else if (command == "signal") {
            const auto sig = signal_named(rest);
            if (!sig) {
                std::cout << "error: unknown signal " << rest << std::endl;
                continue;
            }
            auto sent = session->signal_tree(*sig);
            if (!sent) print_error(sent.error());
        } else if (command == "wait") {
            const std::string text = unescape(rest);
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            bool seen = false;
            while (!(seen = screen_text(*session).find(text) != std::string::npos) &&
                   std::chrono::steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
            std::cout << (seen ? "ok" : "timeout") << std::endl;
        } else if (command == "lines") {
            std::cout << screen_text(*session) << "." << std::endl;
        } else if (command == "status") {
            auto& shared = *session->shared();
            if (!shared.exited.load()) {
                std::cout << "running" << std::endl;
                continue;
            }
            const std::optional<ChildExit> exit = *shared.exit.lock();
            std::cout << "exited";
            if (exit && exit->code) std::cout << " code " << *exit->code;
            if (exit && exit->signal) std::cout << " signal " << *exit->signal;
            std::cout << std::endl;
        } else if (command == "exit") {
            break;
        } else if (!command.empty()) {
            std::cout << "error: unknown command " << command << std::endl;
        }
    }
    {
        // Released here: the pump is joined before the folder goes.
        const Session released = std::move(*session);
    }
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
    return 0;
}
