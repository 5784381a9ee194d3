#pragma once
// The vocabulary both ends of the remote protocol share: the one error type
// of the remote-PTY codec and of every remote record check, the identifier,
// token and terminal-size rules, the protocol version, the state of a remote
// session's program and one environment variable.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "pemu/platform/expected.hpp"
#include "pemu/record/record.hpp"
#include "pemu/wire/grid.hpp"

namespace pemu::proto {

// Writes `text` in double quotes with quotes, backslashes and control bytes
// escaped, so a rejected value can be shown whatever it holds.
std::string debug_quoted(std::string_view text);

struct RemoteCodecError {
    enum class Kind : std::uint8_t {
        UnknownMessageType,
        FrameTooLarge,
        ControlFrameTooLarge,
        InvalidControlPayload,
        InvalidFullSnapshot,
        InvalidIdentifier,
        InvalidSessionToken,
        InvalidLaunch,
        Grid,
    };
    Kind kind = Kind::UnknownMessageType;
    std::uint8_t type = 0;     // UnknownMessageType; the message type of InvalidControlPayload
    std::size_t length = 0;    // FrameTooLarge, ControlFrameTooLarge
    std::size_t max = 0;       // FrameTooLarge, ControlFrameTooLarge
    std::string detail;        // InvalidControlPayload, InvalidFullSnapshot, InvalidLaunch
    std::string_view field;    // InvalidIdentifier: a fixed name
    std::string value;         // InvalidIdentifier: the rejected text
    std::optional<GridCodecError> grid;  // Grid

    static RemoteCodecError unknown_message_type(std::uint8_t type);
    static RemoteCodecError frame_too_large(std::size_t length, std::size_t max);
    static RemoteCodecError control_frame_too_large(std::size_t length, std::size_t max);
    static RemoteCodecError invalid_control_payload(std::uint8_t kind, std::string detail);
    static RemoteCodecError invalid_full_snapshot(std::string detail);
    static RemoteCodecError invalid_identifier(std::string_view field, std::string_view value);
    static RemoteCodecError invalid_session_token();
    static RemoteCodecError invalid_launch(std::string detail);
    static RemoteCodecError from_grid(GridCodecError error);

    // The sentence shown to users and peers.
    std::string display() const;
    // The case and its fields, for logs and test failures.
    std::string debug() const;
    // The error this one wraps: only `Grid` has one.
    const GridCodecError* source() const { return grid ? &*grid : nullptr; }

    friend bool operator==(const RemoteCodecError&, const RemoteCodecError&) = default;
};

template <class T = void>
using RemoteResult = platform::Expected<T, RemoteCodecError>;

// 1 to 128 bytes of ASCII letters, digits, '-', '.' and '_'.
RemoteResult<> check_identifier(std::string_view field, std::string_view text);

// The secret that admits a client to one remote session. Every copy wipes
// its whole storage when it lets go of it, and no error or debug text ever
// carries it.
class SessionToken {
public:
    SessionToken() = default;
    explicit SessionToken(std::string_view text) : value_(text) {}
    SessionToken(const SessionToken& other) : value_(other.value_) {}
    SessionToken(SessionToken&& other);
    SessionToken& operator=(const SessionToken& other);
    SessionToken& operator=(SessionToken&& other);
    ~SessionToken() { release(); }

    std::string_view value() const { return value_; }
    // Zeroes every byte of the storage, capacity included, and empties the
    // token; the storage itself is kept until the token goes.
    void release() noexcept;
    // The whole storage, for tests that check a released token left zeros.
    std::span<const char> storage_for_test() const {
        return {value_.data(), value_.capacity()};
    }

    friend bool operator==(const SessionToken& a, const SessionToken& b) {
        return a.value_ == b.value_;
    }

private:
    std::string value_;
};
PEMU_CODEC(SessionToken);

// 16 to 512 bytes without a zero byte.
RemoteResult<> check_session_token(const SessionToken& token);

struct ProtocolVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    friend bool operator==(const ProtocolVersion&, const ProtocolVersion&) = default;
};
PEMU_RECORD(ProtocolVersion);

inline constexpr std::uint16_t max_terminal_side = 4096;
inline constexpr std::uint32_t max_terminal_cells = 1'000'000;

RemoteResult<> validate_terminal_dimensions(std::uint16_t cols, std::uint16_t rows);

struct RemoteProcessRunning {
    std::uint32_t pid = 0;
    friend bool operator==(const RemoteProcessRunning&, const RemoteProcessRunning&) = default;
};
PEMU_RECORD(RemoteProcessRunning);

struct RemoteProcessExited {
    std::optional<std::int32_t> code;
    std::optional<std::int32_t> signal;
    friend bool operator==(const RemoteProcessExited&, const RemoteProcessExited&) = default;
};
PEMU_RECORD(RemoteProcessExited);

struct RemoteProcessState {
    std::variant<RemoteProcessRunning, RemoteProcessExited> value;
    friend bool operator==(const RemoteProcessState&, const RemoteProcessState&) = default;
};
PEMU_CODEC(RemoteProcessState);

struct EnvironmentVariable {
    std::string name;
    std::string value;
    friend bool operator==(const EnvironmentVariable&, const EnvironmentVariable&) = default;
};
PEMU_RECORD(EnvironmentVariable);

}  // namespace pemu::proto
