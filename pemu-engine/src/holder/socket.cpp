#include "pemu/engine/holder/socket.hpp"

#include <array>

#include "pemu/platform/files.hpp"
#include "pemu/platform/private_files.hpp"
#include "pemu/platform/utf8.hpp"
#include "pemu/platform/stream_socket.hpp"

namespace pemu::engine::socket {

std::expected<std::string, LineError> read_line(int fd, std::optional<platform::Deadline> deadline) {
    namespace ss = platform::stream_socket;
    std::string line;
    std::array<char, read_piece_bytes> piece;
    while (true) {
        if (line.size() >= max_line_bytes) {
            return std::unexpected(
                LineError{"NDJSON line exceeds " + std::to_string(max_line_bytes) + " bytes"});
        }
        std::size_t n = 0;
        if (deadline) {
            auto got = ss::receive_before(fd, piece, *deadline);
            if (!got) return std::unexpected(LineError{"read: " + got.error().message});
            if (!*got) return std::unexpected(LineError{"read: timed out", true});
            n = **got;
        } else {
            auto got = ss::receive(fd, piece);
            if (!got) return std::unexpected(LineError{"read: " + got.error().message});
            n = *got;
        }
        if (n == 0) return line;
        const std::string_view data(piece.data(), n);
        const auto newline = data.find('\n');
        if (newline != std::string_view::npos) {
            line.append(data.substr(0, newline));
            return line;
        }
        line.append(data);
    }
}

HolderError decode_error(const json::Error& error, std::string_view line) {
    return HolderError::invalid_request("decode: " + error.display() + " in " +
                                        platform::utf8::lossy(line.substr(0, quoted_line_bytes)));
}

HolderResult<void> write_line(int fd, std::string_view line) {
    if (auto sent = platform::stream_socket::send_all(fd, line); !sent) {
        return std::unexpected(HolderError::transport("write: " + sent.error().message));
    }
    return {};
}

HolderResult<platform::UniqueFd> listen(const std::string& path) {
    (void)platform::remove_file(path);
    auto listener = platform::stream_socket::listen(path);
    if (!listener) return std::unexpected(HolderError::transport("bind: " + listener.error().message));
    (void)platform::security::owner_only(path, false);
    return std::move(*listener);
}

}  // namespace pemu::engine::socket
