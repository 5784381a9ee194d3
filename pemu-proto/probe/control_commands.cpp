// proto-probe control: one control line on standard input; prints the
// message written back, or the reader's message with exit status 1.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/proto/control/control_message.hpp"

namespace pemu::probe::control {

std::optional<int> run(int argc, char** argv) {
    if (argc != 2 || std::string_view(argv[1]) != "control") return std::nullopt;
    std::string input;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n <= 0) break;
        input.append(buf, static_cast<std::size_t>(n));
    }
    // The socket hands the reader one line without its line end.
    if (const auto end = input.find('\n'); end != std::string::npos) input.resize(end);
    auto message = proto::read_control_message(input);
    const std::string out =
        message ? proto::write_control_message(*message) : message.error().display();
    std::fwrite(out.data(), 1, out.size(), stdout);
    std::fputc('\n', stdout);
    return message ? 0 : 1;
}

}  // namespace pemu::probe::control
