#pragma once

// JSON-line framing of the holder protocol: one compact record and a newline
// per line. The session client, the input stream, the manager client and the
// holder program all speak through these.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "pemu/engine/holder/protocol.hpp"
#include "pemu/platform/local_socket.hpp"
#include "pemu/record/record.hpp"

namespace pemu::engine::socket {

// The longest line read; a line that reaches it without a newline fails.
inline constexpr std::size_t max_line_bytes = 16'777'216;
// Lines are read in pieces of at most this many bytes.
inline constexpr std::size_t read_piece_bytes = 4096;
// A decode error quotes at most this many bytes of the line.
inline constexpr std::size_t quoted_line_bytes = 200;

struct LineError {
    std::string message;
    bool timed_out = false;  // only with a deadline
};

// One line without its newline. The peer closing ends the line (even empty,
// even without a newline); bytes after the first newline of the last piece
// are dropped, so it serves exchanges where the peer sends one line and then
// waits. With a deadline, a line not complete by then fails with `timed_out`.
std::expected<std::string, LineError> read_line(
    int fd, std::optional<platform::Deadline> deadline = std::nullopt);

// "decode: <reader's message> in <first 200 bytes of the line>", invalid
// UTF-8 of the quote shown as U+FFFD.
HolderError decode_error(const json::Error& error, std::string_view line);

// The line as the record T, or the invalid-request decode error.
template <class T>
HolderResult<T> decode_line(std::string_view line) {
    auto record = record::read_bytes<T>(line);
    if (!record) return std::unexpected(decode_error(record.error(), line));
    return std::move(*record);
}

// read_line, then decode_line; a failed read is a transport error with its
// message.
template <class T>
HolderResult<T> read_json_line(int fd) {
    auto line = read_line(fd);
    if (!line) return std::unexpected(HolderError::transport(std::move(line.error().message)));
    return decode_line<T>(*line);
}

// The record's compact JSON and a newline, all of it written; a failure is the
// transport error "write: " and the error's text. (The record writer cannot
// fail, so the "encode: " error of other encoders never arises here.)
std::string json_line(const auto& record) {
    std::string line = record::write_text(record);
    line.push_back('\n');
    return line;
}
HolderResult<void> write_line(int fd, std::string_view line);

// A fresh listening socket at `path`, owner-only (0600): whatever file was
// there is removed first, so callers that must not replace a live server ask
// it first. A failed bind is the transport error "bind: " and its text. The
// socket is blocking.
HolderResult<platform::UniqueFd> listen(const std::string& path);
template <class T>
HolderResult<void> write_json_line(int fd, const T& record) {
    return write_line(fd, json_line(record));
}

}  // namespace pemu::engine::socket
