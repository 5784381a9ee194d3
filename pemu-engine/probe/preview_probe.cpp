// preview-probe: a preview-set client from a shell.
//
//   preview-probe SOCKET [MEMBERSHIP]...   opens a preview set on the control
//                                          socket and sends each membership
//                                          line (or, with none given, the
//                                          lines of standard input)
//
// Prints the ready line, every header line as it came, and for each chunk
// "frame TYPE LENGTH" of the frame that followed it; "end" when the daemon
// closed the connection, "quiet" when nothing came for a second. A broken
// stream prints its reason and exits with status 1; a misused command line
// exits with status 2.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pemu/json/json.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace ss = pemu::platform::stream_socket;

namespace {

constexpr auto kQuiet = std::chrono::seconds(1);

struct Stream {
    int fd;
    std::string buffer;
    bool ended = false;

    // More bytes, false when the stream ended or went quiet.
    bool more() {
        std::vector<char> chunk(65536);
        auto got = ss::receive_before(fd, chunk, std::chrono::steady_clock::now() + kQuiet);
        if (!got || !*got) return false;
        if (**got == 0) {
            ended = true;
            return false;
        }
        buffer.append(chunk.data(), **got);
        return true;
    }
};

void print(const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fputs("usage: preview-probe SOCKET [MEMBERSHIP]...\n", stderr);
        return 2;
    }
    auto socket = ss::connect(argv[1]);
    if (!socket) {
        std::fprintf(stderr, "preview-probe: %s\n", socket.error().message.c_str());
        return 1;
    }
    std::string out = "{\"preview_set\":true,\"version\":1}\n";
    if (argc > 2) {
        for (int i = 2; i < argc; ++i) out += std::string(argv[i]) + "\n";
    } else {
        for (std::string line; std::getline(std::cin, line);) out += line + "\n";
    }
    if (auto sent = ss::send_all(socket->get(), out); !sent) {
        std::fprintf(stderr, "preview-probe: %s\n", sent.error().message.c_str());
        return 1;
    }
    Stream s{socket->get(), {}};
    while (true) {
        const std::size_t newline = s.buffer.find('\n');
        if (newline == std::string::npos) {
            if (!s.more()) break;
            continue;
        }
        const std::string line = s.buffer.substr(0, newline);
        s.buffer.erase(0, newline + 1);
        print(line);
        auto header = pemu::json::parse(line);
        if (!header || !header->if_object()) {
            std::fprintf(stderr, "preview-probe: not a header: %s\n", line.c_str());
            return 1;
        }
        const auto& object = *header->if_object();
        const pemu::json::Value* bytes = object.find("frame_bytes");
        if (!bytes) continue;
        const pemu::json::Number* number = bytes->if_number();
        if (!number || !number->is_u64() || number->u64() < 5) return 1;
        const std::optional<std::size_t> n = number->u64();
        while (s.buffer.size() < *n) {
            if (!s.more()) {
                std::fputs("preview-probe: the stream ended inside a frame\n", stderr);
                return 1;
            }
        }
        const auto type = static_cast<unsigned char>(s.buffer[0]);
        print("frame " + std::to_string(type) + " " + std::to_string(*n));
        s.buffer.erase(0, *n);
    }
    print(s.ended ? "end" : "quiet");
    return 0;
}
