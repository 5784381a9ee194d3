#pragma once
// Attach frames: the type-and-length framing of the attach channel (and of
// frames carried inside the remote stream), their constructors and payload
// readers, and the codec that cuts a byte stream into frames.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "pemu/wire/grid.hpp"
#include "pemu/wire/terminal.hpp"
#include "pemu/wire/terminal_input.hpp"

namespace pemu::proto {

namespace frame_type {
inline constexpr std::uint8_t output = 1;
inline constexpr std::uint8_t input = 2;
inline constexpr std::uint8_t resize = 3;
inline constexpr std::uint8_t notify_reset = 4;
inline constexpr std::uint8_t notify_reset_end = 5;
inline constexpr std::uint8_t ping = 6;
inline constexpr std::uint8_t pong = 7;
inline constexpr std::uint8_t grid = 8;
inline constexpr std::uint8_t scroll = 9;
inline constexpr std::uint8_t modes = 10;
inline constexpr std::uint8_t mouse = 11;
inline constexpr std::uint8_t attach_rejected = 12;
inline constexpr std::uint8_t last = attach_rejected;
}  // namespace frame_type

inline constexpr std::size_t frame_header_bytes = 5;
inline constexpr std::size_t max_frame_payload = 16'777'216;

// Why the daemon refuses an attach.
struct AttachRejection {
    enum class Kind : std::uint8_t { NotTerminal, SessionNotFound, KeyboardUnsupported, Other };
    Kind kind = Kind::Other;
    std::uint8_t raw = 0;  // Other's reason byte

    static AttachRejection not_terminal() { return {Kind::NotTerminal, 1}; }
    static AttachRejection session_not_found() { return {Kind::SessionNotFound, 2}; }
    static AttachRejection keyboard_unsupported() { return {Kind::KeyboardUnsupported, 3}; }
    static AttachRejection other(std::uint8_t reason) { return {Kind::Other, reason}; }
    // 1, 2, 3, or Other's raw byte.
    std::uint8_t byte() const;
    // The reason word recorded in telemetry.
    const char* word() const;

    friend bool operator==(const AttachRejection&, const AttachRejection&) = default;
};

struct OutputPayload {
    std::uint64_t offset = 0;
    std::span<const std::uint8_t> bytes;
};
struct ScrollPayload {
    std::uint8_t direction = 0;  // 0 up, anything else down; as stored
    std::uint16_t count = 0;
    std::uint16_t column = 0;
    std::uint16_t row = 0;
    friend bool operator==(const ScrollPayload&, const ScrollPayload&) = default;
};
struct ResizePayload {
    std::uint16_t columns = 0;
    std::uint16_t rows = 0;
    friend bool operator==(const ResizePayload&, const ResizePayload&) = default;
};

struct Frame {
    std::uint8_t frame_type = 0;
    std::vector<std::uint8_t> payload;

    static Frame resize(std::uint16_t columns, std::uint16_t rows);
    static Frame scroll(std::uint8_t direction, std::uint16_t count, std::uint16_t column,
                        std::uint16_t row);
    static Frame attach_rejected(AttachRejection reason);
    static GridResult<Frame> grid(const GridUpdate& update);
    static GridResult<Frame> grid_without_history(const GridUpdate& update);
    static GridResult<Frame> grid_without_styles(const GridUpdate& update);
    static Frame modes_with_keyboard(bool alternate_screen, bool bracketed_paste,
                                     MouseEncoding encoding, MouseTrackingMode tracking,
                                     const std::optional<KeyboardState>& keyboard);
    static Frame modes_with_keyboard_capability(bool alternate_screen, bool bracketed_paste,
                                                MouseEncoding encoding,
                                                MouseTrackingMode tracking,
                                                const std::optional<KeyboardState>& keyboard,
                                                bool kitty_capability);

    // None when the frame has another type or the payload is too short.
    std::optional<OutputPayload> output_payload() const;
    std::optional<ResizePayload> resize_payload() const;
    std::optional<ScrollPayload> scroll_payload() const;

    friend bool operator==(const Frame&, const Frame&) = default;
};

struct FrameCodecError {
    enum class Kind : std::uint8_t { UnknownType, PayloadTooLarge };
    Kind kind = Kind::UnknownType;
    std::uint8_t type = 0;    // UnknownType
    std::size_t length = 0;   // PayloadTooLarge
    std::size_t maximum = 0;  // PayloadTooLarge: always max_frame_payload

    std::string display() const;
    friend bool operator==(const FrameCodecError&, const FrameCodecError&) = default;
};

// Cuts one connection's byte stream into frames. After an error it refuses
// every later feed with that error: the stream cannot be resynchronised.
class FrameCodec {
public:
    std::expected<std::vector<Frame>, FrameCodecError> feed(std::span<const std::uint8_t> input);
    static std::expected<std::vector<std::uint8_t>, FrameCodecError> encode(const Frame& frame);

    // Bytes received and not yet cut into a frame.
    std::size_t pending() const { return buffer_.size(); }
    std::size_t buffer_capacity() const { return buffer_.capacity(); }

private:
    static std::optional<FrameCodecError> check_header(const std::uint8_t* header,
                                                       std::size_t& length);
    std::vector<std::uint8_t> buffer_;  // the start of one incomplete frame
    std::optional<FrameCodecError> failed_;
};

}  // namespace pemu::proto
